/*
 * Cuts, joins and cleans up text, with paths treated as plain strings. split_at and join_strs are
 * the base that join_path, last_lines and join_texts build on. split_at returns views into its
 * argument, so the source text has to outlive the pieces, while the joining functions return
 * strings of their own.
 */
#include "base/text.h"

#include <cstddef>

namespace vl {

std::string join_path(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    // Empty parts add no slash, so an empty first part cannot turn a relative path into an
    // absolute one.
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  bool absolute = !joined.empty() && joined[0] == '/';
  std::vector<std::string> kept;
  for (std::string_view piece : split_at(joined, '/')) {
    std::string comp(piece);
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // A ".." cancels the component before it, unless that is itself a kept "..". With nothing to
      // cancel, a relative path keeps it and an absolute one drops it: "a/../../b" gives "../b",
      // "/../b" gives "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(comp);
      }
      continue;
    }
    kept.push_back(comp);
  }
  // A relative path that cancels out, such as "a/..", becomes "." instead of an empty text.
  if (!absolute && kept.empty()) return std::string(".");
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out;
}

// Slashes at the end are removed first, so "/a/b/" gives "b"; a path of slashes alone gives an
// empty name.
std::string base_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::vector<std::string> split_parts(std::string_view text, char sep1, char sep2) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep1 || text[i] == sep2) {
      std::string_view comp = text.substr(start, i - start);
      // Here ".." is dropped without removing the component before it: "a/../b" gives a and b.
      if (!comp.empty() && comp != "." && comp != "..") out.emplace_back(comp);
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string_view> split_at(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    // Treating the end as a separator yields the last piece too, so an empty text gives one empty
    // piece.
    if (i == text.size() || text[i] == sep) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string last_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines = split_at(text, '\n');
  // A line feed at the end leaves an empty last piece that counts as a line: "a\nb\n" with n = 2
  // gives "b ".
  size_t first = lines.size() > n ? lines.size() - n : 0;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  return join_strs(lines, " ");
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view sep) {
  return join_strs(std::vector<std::string_view>(texts.begin(), texts.end()), sep);
}

std::string join_strs(const std::vector<std::string_view>& texts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += sep;
    out += texts[i];
  }
  return out;
}

bool contains_text(std::string_view text, std::string_view searched) {
  return text.find(searched) != std::string_view::npos;
}

// Stored literals are kept XOR-ed with a fixed byte so they do not show up as plain text.
std::string unscramble_literal(std::string_view stored) {
  std::string out(stored);
  for (auto& c : out) c = static_cast<char>(static_cast<unsigned char>(c) ^ 0x5Au);
  return out;
}

std::string repeat_zero(size_t n) { return std::string(n, '0'); }

std::string hex_text(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first, so 15 is written "0f".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string_view trim_ascii_space(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(space);
  // Without this return, a text of white space alone would pass npos to substr, which throws
  // std::out_of_range.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace vl
