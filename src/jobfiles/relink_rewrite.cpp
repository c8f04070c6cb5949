/*
 * Puts recorded paths in place of mapped ones in job file content, and converts between local
 * paths and file URLs. relink_job_content tries the bytes as one JSON value, then as JSON lines,
 * then as plain text. The two JSON forms are walked by relink_json_value and
 * rewrite_manifest_paths, which call each other down the tree and change the value in place. The
 * plain-text form replaces substrings, including the URL spellings of each path. The relink state
 * is only read.
 */
#include "jobfiles/relink_rewrite.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/unicode_text.h"
#include "core/paths.h"

namespace vl {

namespace {

// Works on bytes, so each byte of a non-ASCII character is escaped. '%' is in the set because a
// literal one would otherwise be taken for an escape when decoded.
bool needs_escape(unsigned char c) {
  if (c <= 0x1F || c >= 0x7F) return true;
  switch (c) {
    case ' ': case '"': case '#': case '%': case '/': case '<': case '>': case '?': case '\\': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// "a b%" becomes "a%20b%25"; the high four bits give the first hex digit, the low four the second.
std::string percent_encode(std::string_view component) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : component) {
    if (needs_escape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern matches at each position without moving start, so the loop below would not
  // end.
  if (from.empty()) return;
  std::string out;
  size_t start = 0;
  // Searches the old text while building a new one, so inserted text is not searched again: "a" to
  // "aa" turns "aba" into "aabaa".
  for (size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out += to;
  }
  // A match moves start past zero, so zero means none was found and the text can stay.
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// Tries the path as written, then its canonical form; null when neither is a key. The pointer
// leads into state.map and holds only while that entry exists.
const RelinkTarget* find_target(const JobRelinkState& state, const std::string& path) {
  auto it = state.map.find(path);
  if (it != state.map.end()) return &it->second;
  auto canonical = canonical_path(path);
  if (!canonical.ok()) return nullptr;
  it = state.map.find(*canonical);
  return it != state.map.end() ? &it->second : nullptr;
}

// Lines at line feeds (a carriage return before one belongs to the separator); a final line
// feed starts no further line.
std::vector<std::string_view> json_lines(std::string_view text) {
  // The views point into the given text, which must outlive them. "a\r\n\nb\n" gives "a", an empty
  // line and "b".
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::optional<std::string> file_url_from_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto parts = path_components(path);
  std::string url = "file://";
  for (size_t i = 1; i < parts.size(); ++i) url += "/" + percent_encode(parts[i]);
  if (parts.size() <= 1) url += "/";
  return url;
}

std::string file_url_for_path(const std::string& path) {
  auto url = file_url_from_path(path);
  if (!url) return utf8_lossy(path);
  return "file://localhost/" + url->substr(std::string_view("file:///").size());
}

void rewrite_manifest_paths(nlohmann::json& object, const JobRelinkState& state) {
  // "file" comes before "source", and the first one with a target ends the loop, so a single
  // target supplies the object's members.
  for (const char* key : {"file", "source"}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) continue;
    const RelinkTarget* target = find_target(state, it->get<std::string>());
    if (target == nullptr) continue;
    object[key] = target->recorded_path;
    // A value the target lacks erases the member, so facts about the previous path do not stay
    // beside the new one.
    auto set_or_erase = [&object](const char* name, const auto& value, auto convert) {
      if (value) {
        object[name] = convert(*value);
      } else {
        object.erase(name);
      }
    };
    auto same = [](const auto& v) { return nlohmann::json(v); };
    set_or_erase("fingerprint", target->fingerprint, same);
    set_or_erase("fullFingerprintSha256", target->full_fingerprint_sha256, same);
    set_or_erase("sizeBytes", target->size_bytes, same);
    set_or_erase("durationSeconds", target->duration_seconds,
                 [](double d) { return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr); });
    set_or_erase("sourceRelative", target->source_relative, same);
    set_or_erase("originalSource", target->original_source, same);
    break;
  }
  // The walk begins after the members above are set or erased, since changing an object during
  // iteration can invalidate its iterators.
  for (auto& [key, value] : object.items()) {
    (void)key;
    relink_json_value(value, state);
  }
}

// Other values stay as they are: a mapped path is replaced as "file" or "source" of an object, but
// not as a bare string in an array.
void relink_json_value(nlohmann::json& value, const JobRelinkState& state) {
  if (value.is_array()) {
    for (auto& item : value) relink_json_value(item, state);
  } else if (value.is_object()) {
    rewrite_manifest_paths(value, state);
  }
}

std::string relink_job_content(const std::string& bytes, const JobRelinkState& state) {
  // Returning here also keeps the original formatting, which the JSON branches below would make
  // compact.
  if (state.map.empty()) return bytes;
  // Compact output has no line end of its own, so a final line feed is noted here and put back.
  bool final_line_feed = !bytes.empty() && bytes.back() == '\n';

  auto whole = parse_json_or_discarded(bytes);
  if (!whole.is_discarded()) {
    relink_json_value(whole, state);
    std::string out = compact_json(whole);
    if (final_line_feed) out += '\n';
    return out;
  }
  if (!is_valid_utf8(bytes)) return bytes;

  std::string lines_out;
  // A single line that does not parse discards the lines built so far, and the plain-text pass
  // starts again from the original bytes.
  bool all_json = true;
  for (std::string_view line : json_lines(bytes)) {
    if (trim_unicode_space(line).empty()) {
      // Blank lines are kept as bare line feeds, so the number of lines does not change.
      lines_out += '\n';
      continue;
    }
    auto value = parse_json_or_discarded(line);
    if (value.is_discarded()) {
      all_json = false;
      break;
    }
    relink_json_value(value, state);
    lines_out += compact_json(value);
    lines_out += '\n';
  }
  if (all_json) return lines_out;

  std::vector<const std::pair<const std::string, RelinkTarget>*> entries;
  for (const auto& entry : state.map) entries.push_back(&entry);
  // Longest first, so that with "/a" and "/a/b" both mapped, "/a/b/c" is matched by "/a/b". In the
  // other order "/a" would change the prefix and the longer path would not be found.
  std::stable_sort(entries.begin(), entries.end(),
                   [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  std::string text = bytes;
  for (const auto* entry : entries) {
    replace_all(text, entry->first, entry->second.recorded_path);
    auto from = file_url_from_path(entry->first);
    auto to = file_url_from_path(entry->second.recorded_path);
    // The raw path does not match a URL with escapes, such as a space written as %20, so both URL
    // spellings are replaced too. Relative paths have no such URL and are skipped.
    if (from && to) {
      replace_all(text, *from, *to);
      replace_all(text, file_url_for_path(entry->first), file_url_for_path(entry->second.recorded_path));
    }
  }
  return text;
}

std::optional<FileUrl> parse_file_url_text(std::string_view text) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const std::string_view scheme = "file:";
  if (text.size() < scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (lower(text[i]) != scheme[i]) return std::nullopt;
  std::string_view rest = text.substr(scheme.size());
  // Cut before the host and path are split, so a slash inside a query or fragment makes no
  // segment.
  if (size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  FileUrl url;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (host.find_first_of(" <>\\\"@") != std::string_view::npos) return std::nullopt;
    for (char c : host) url.host += lower(c);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  rest.remove_prefix(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == ".." || segment == "%2e%2e" || segment == "%2E%2E") {
      // "a/b/../c" leaves a and c; a ".." at the root has nothing to remove and is dropped.
      if (!url.segments.empty()) url.segments.pop_back();
    } else if (segment != "." && segment != "%2e" && segment != "%2E") {
      url.segments.emplace_back(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return url;
}

std::optional<std::string> path_from_file_url(const FileUrl& url) {
  if (!url.host.empty() && url.host != "localhost") return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string path;
  for (const std::string& segment : url.segments) {
    path += '/';
    for (size_t i = 0; i < segment.size(); ++i) {
      char c = segment[i];
      // Only a '%' with two hex digits after it is decoded: "%41" gives 4 * 16 + 1 = 65, 'A'. An
      // incomplete one such as "%4" or "%zz" stays as text.
      if (c == '%' && i + 2 < segment.size() && hex(segment[i + 1]) >= 0 && hex(segment[i + 2]) >= 0) {
        c = static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2]));
        i += 2;
        // A decoded slash would add a separator that the split into segments did not see, and a
        // NUL would end the path early in C calls.
        if (c == '/' || c == '\0') return std::nullopt;
      }
      path += c;
    }
  }
  if (path.empty()) path = "/";
  return path;
}

}  // namespace vl
