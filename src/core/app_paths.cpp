/*
 * Appends a fixed subfolder to the home directory, adding a slash only when needed, and passes a
 * failed lookup on.
 */
#include "core/app_paths.h"

namespace vl {

Result<std::string> app_support_dir() {
  auto home = home_dir();
  if (!home) return home;
  std::string dir = *home;
  if (dir.back() != '/') dir += '/';
  return dir + "Library/Application Support/com.dorwen.velloran.standalone";
}

}  // namespace vl
