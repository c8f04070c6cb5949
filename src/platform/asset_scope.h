#pragma once
// The local-media side of the web view: which files the page may load (served by MediaServer),
// how an escaped path is decoded, and how Range requests are answered.
// No toolkit code here, so all of it can be tested without a display.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vl::platform {

// Decodes %XX escapes. None for a broken escape or an encoded NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

// The folders and single files the page may load. Thread-safe. Entries are kept in canonical
// form, taken when they are allowed (an entry that does not exist yet is resolved once, the
// first time a request is checked after it appears), so a link swapped in later cannot move
// an allowed entry elsewhere.
class AssetScope {
 public:
  void allow_folder(const std::string& folder);
  void allow_file(const std::string& file);
  // The canonical path when `path` resolves (links and ".." resolved) to a regular file inside
  // an allowed folder, by whole path components, or equal to an allowed file; none otherwise
  // (missing and unresolvable paths included).
  std::optional<std::string> resolve(const std::string& path) const;
  // Whether an already canonical path lies in the scope (no file-system checks).
  bool covers(const std::string& canonical) const;

 private:
  void settle_pending() const;  // with mutex_ held

  mutable std::mutex mutex_;
  mutable std::vector<std::string> folders_;  // canonical
  mutable std::vector<std::string> files_;    // canonical
  mutable std::vector<std::string> pending_folders_;
  mutable std::vector<std::string> pending_files_;
};

// A byte range of a file of known size, both ends included.
struct ByteRange {
  enum class Kind { whole, partial, unsatisfiable };
  Kind kind = Kind::whole;
  uint64_t first = 0;
  uint64_t last = 0;  // only for partial
};

// Reads a Range header ("bytes=a-b", "bytes=a-", "bytes=-n") against a file of `size` bytes.
// A missing, malformed or multi-range header asks for the whole file (the header may be ignored);
// a single range that starts past the end, or an empty suffix, cannot be satisfied.
ByteRange parse_range(std::string_view header, uint64_t size);

// A scope-checked file opened for reading.
struct OpenedAsset {
  int fd = -1;  // owned by the caller
  uint64_t size = 0;
  std::string path;  // canonical
  std::string mime;
};

// Opens the file `path` names when the scope allows it. The check is repeated on the path of the
// descriptor actually opened, so a link swapped in between cannot widen the scope. The error is
// "forbidden" for anything outside the scope or not a regular file.
Result<OpenedAsset> open_asset(const AssetScope& scope, const std::string& path);

// The MIME type served for a file name (by extension; "application/octet-stream" otherwise).
std::string asset_mime_type(std::string_view path);

}  // namespace vl::platform
