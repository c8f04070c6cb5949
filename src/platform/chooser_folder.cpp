/*
 * Picks a chooser's start folder by testing candidates on disk in order, and derives from a
 * finished choice the folder to offer as last used next time.
 */
#include "platform/chooser_folder.h"

#include <filesystem>
#include <system_error>

namespace vl::platform {
namespace {

bool is_folder(const std::filesystem::path& path) {
  // The error-code overload makes a path that cannot be examined count as no folder instead of
  // throwing.
  std::error_code ec;
  return !path.empty() && path.is_absolute() && std::filesystem::is_directory(path, ec);
}

}  // namespace

std::string chooser_start_folder(const std::string& default_path, const std::string& last_used, const std::string& home) {
  const std::filesystem::path given(default_path);
  if (is_folder(given)) return given.string();
  if (given.is_absolute() && is_folder(given.parent_path())) return given.parent_path().string();
  if (is_folder(last_used)) return last_used;
  return home;
}

std::string chooser_used_folder(const std::string& chosen, bool folder_chooser) {
  if (chosen.empty()) return "";
  if (folder_chooser) return chosen;
  return std::filesystem::path(chosen).parent_path().string();
}

}  // namespace vl::platform
