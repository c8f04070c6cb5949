#pragma once
// Plain text helpers: paths joined and named as text, splitting, joining and searching, stored
// literals, hex digits. They never touch the file system.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

std::string join_path(const std::vector<std::string>& parts);
std::string base_name(std::string_view path);
std::vector<std::string> split_parts(std::string_view text, char sep1, char sep2);
// Every piece between separators, empty ones included (as text.split(sep) does).
std::vector<std::string_view> split_at(std::string_view text, char sep);
// The last n of the text's "\n"-separated lines, joined by single spaces.
std::string last_lines(std::string_view text, size_t n);
std::string join_texts(const std::vector<std::string>& texts, std::string_view sep);
std::string join_strs(const std::vector<std::string_view>& texts, std::string_view sep);
bool contains_text(std::string_view text, std::string_view searched);
// True for the ASCII digits 0-9.
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The text without the ASCII white space (space, tab, CR, LF, FF, VT) at either end.
std::string_view trim_ascii_space(std::string_view text);
std::string unscramble_literal(std::string_view stored);
std::string repeat_zero(size_t n);
// Lowercase hex of bytes.
std::string hex_text(const unsigned char* bytes, size_t n);

}  // namespace vl
