/*
 * Decides which local files may be served, and opens them along with their size, type and
 * requested byte range. Allowed folders and files are kept in canonical form, and entries that do
 * not resolve yet wait in pending lists that are retried on each coverage check. A request path is
 * canonicalised, must be a regular file and must be covered; open_asset then checks the opened
 * descriptor again. One mutex guards all the lists.
 */
#include "platform/asset_scope.h"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "platform/file_ops.h"

namespace vl::platform {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of at most 19 digits (no sign, no blanks).
std::optional<uint64_t> parse_count(std::string_view text) {
  // Nineteen nines are still below 2 to the power 64, so the sum cannot overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Adds the entry's canonical form, or keeps it pending while it does not resolve.
void add_entry(const std::string& entry, std::vector<std::string>& canonical, std::vector<std::string>& pending) {
  auto resolved = canonical_path(entry);
  auto& list = resolved ? canonical : pending;
  const std::string& value = resolved ? *resolved : entry;
  // The list stays free of duplicates, so allowing the same path again has no effect.
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Moves the pending entries that resolve now into the canonical list.
void settle(std::vector<std::string>& pending, std::vector<std::string>& canonical) {
  std::vector<std::string> still;
  for (const auto& entry : pending) {
    auto resolved = canonical_path(entry);
    if (!resolved) {
      still.push_back(entry);
    } else if (std::find(canonical.begin(), canonical.end(), *resolved) == canonical.end()) {
      canonical.push_back(*resolved);
    }
  }
  pending.swap(still);
}

}  // namespace

// Decodes each escape once and leaves a plus sign as it is. A cut-off or non-hex escape fails the
// whole text, as does "%00", since a zero byte would end the path early in C calls.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\0') return std::nullopt;
    out.push_back(decoded);
    // Skips the two hex digits, so a decoded percent sign is not read as the start of another
    // escape.
    i += 2;
  }
  return out;
}

void AssetScope::allow_folder(const std::string& folder) {
  if (folder.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  add_entry(folder, folders_, pending_folders_);
}

void AssetScope::allow_file(const std::string& file) {
  if (file.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  add_entry(file, files_, pending_files_);
}

// The caller must hold mutex_, as covers does; this changes the lists even though it is const.
void AssetScope::settle_pending() const {
  if (!pending_folders_.empty()) settle(pending_folders_, folders_);
  if (!pending_files_.empty()) settle(pending_files_, files_);
}

bool AssetScope::covers(const std::string& canonical) const {
  std::lock_guard<std::mutex> lock(mutex_);
  settle_pending();
  for (const auto& file : files_) {
    if (file == canonical) return true;
  }
  for (const auto& folder : folders_) {
    // A folder covers what lies inside it, not itself.
    if (canonical != folder && path_within(canonical, folder)) return true;
  }
  return false;
}

std::optional<std::string> AssetScope::resolve(const std::string& path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Links and dot segments are resolved before the coverage check, so a link inside an allowed
  // folder counts by where it points.
  auto canonical = canonical_path(path);
  if (!canonical) return std::nullopt;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!covers(*canonical)) return std::nullopt;
  return *canonical;
}

// Header forms that are not understood, including several ranges at once, return the default
// range. Only a well-formed range that cannot match the size is unsatisfiable.
ByteRange parse_range(std::string_view header, uint64_t size) {
  ByteRange whole;
  header = trim_blanks(header);
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return whole;
  std::string_view spec = trim_blanks(header.substr(unit.size()));
  if (spec.find(',') != std::string_view::npos) return whole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first_text = trim_blanks(spec.substr(0, dash));
  std::string_view last_text = trim_blanks(spec.substr(dash + 1));
  ByteRange out;
  out.kind = ByteRange::Kind::partial;
  if (first_text.empty()) {
    // The last n bytes.
    auto count = parse_count(last_text);
    if (!count) return whole;
    if (*count == 0 || size == 0) return {ByteRange::Kind::unsatisfiable, 0, 0};
    // For size 1000, "bytes=-200" gives 800 to 999; asking for more than the size starts at 0.
    uint64_t n = std::min(*count, size);
    out.first = size - n;
    out.last = size - 1;
    return out;
  }
  auto first = parse_count(first_text);
  if (!first) return whole;
  std::optional<uint64_t> last;
  if (!last_text.empty()) {
    last = parse_count(last_text);
    if (!last || *last < *first) return whole;
  }
  // This also refuses every start in an empty file, so size - 1 below cannot wrap.
  if (*first >= size) return {ByteRange::Kind::unsatisfiable, 0, 0};
  out.first = *first;
  // The end is inclusive and capped: "bytes=900-2000" of 1000 bytes gives 900 to 999.
  out.last = last ? std::min(*last, size - 1) : size - 1;
  return out;
}

Result<OpenedAsset> open_asset(const AssetScope& scope, const std::string& path) {
  auto canonical = scope.resolve(path);
  if (!canonical) return err("forbidden");
  // Without O_NONBLOCK, opening a pipe put in the file's place could hang; O_NOFOLLOW refuses a
  // link as the last component.
  int fd = ::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return err("forbidden");
  struct stat st {};
  char link[PATH_MAX + 1];
  // The path may change between resolve and open, so the kernel's own link for the descriptor
  // tells which file was really opened. A different name passes only if the scope covers it too.
  std::string proc = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(proc.c_str(), link, PATH_MAX);
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && n > 0;
  if (ok) {
    std::string opened(link, static_cast<size_t>(n));
    ok = opened == *canonical || scope.covers(opened);
  }
  if (!ok) {
    ::close(fd);
    return err("forbidden");
  }
  // Reads should block normally from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The descriptor passes to the caller, who has to close it.
  OpenedAsset out;
  out.fd = fd;
  out.size = static_cast<uint64_t>(st.st_size);
  out.path = *canonical;
  out.mime = asset_mime_type(*canonical);
  return out;
}

std::string asset_mime_type(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext;
  // Only the text after the last dot counts, in lower case: "clip.final.MOV" is looked up as
  // "mov".
  for (char c : name.substr(dot + 1)) ext.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  static const std::pair<const char*, const char*> table[] = {
      {"mp4", "video/mp4"},        {"m4v", "video/mp4"},       {"mov", "video/quicktime"},
      {"webm", "video/webm"},      {"mkv", "video/x-matroska"}, {"mxf", "application/mxf"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},      {"png", "image/png"},
      {"gif", "image/gif"},        {"webp", "image/webp"},      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},       {"m4a", "audio/mp4"},        {"aac", "audio/aac"},
      {"json", "application/json"}, {"txt", "text/plain"},
  };
  for (const auto& [e, mime] : table) {
    if (ext == e) return mime;
  }
  return "application/octet-stream";
}

}  // namespace vl::platform
