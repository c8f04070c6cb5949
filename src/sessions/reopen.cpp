/*
 * Decides from the file system alone whether a dropped path belongs to a saved job, without
 * opening or parsing any file. reopen_session turns that answer into null or a refusal.
 */
#include "sessions/reopen.h"

#include <filesystem>
#include <system_error>

namespace vl {

namespace {

bool is_regular(const std::filesystem::path& path) {
  // The error_code overload makes an unreadable or missing path answer false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool holds_session(const std::filesystem::path& job) { return is_regular(job / "data" / "session.json"); }

}  // namespace

bool looks_like_saved_job(const std::string& text) {
  if (text.empty()) return false;
  std::filesystem::path path(text);
  while (path.has_relative_path() && !path.has_filename()) path = path.parent_path();  // trailing "/"
  if (is_folder(path)) {
    if (holds_session(path)) return true;
    return path.filename() == "data" && holds_session(path.parent_path());
  }
  if (!is_regular(path)) return false;
  // A manifest counts by its extension alone, in exactly this letter case; other files need
  // data/session.json beside them.
  if (path.extension() == ".vlmoments") return true;
  const auto folder = path.parent_path();
  return folder.filename() == "data" && holds_session(folder.parent_path());
}

Outcome reopen_session(App&, const CallArgs& args) {
  const std::string path = args.text("path");
  if (!looks_like_saved_job(path)) return Outcome::null();
  return Outcome::fail("Opening a saved project is not available in this build of Velloran yet.");
}

}  // namespace vl
