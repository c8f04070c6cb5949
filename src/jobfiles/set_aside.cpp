/*
 * Tells why an entry cannot serve as a job file, and renames an entry out of the way under a
 * time-stamped name.
 */
#include "jobfiles/set_aside.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/core.h>

#include "core/paths.h"
#include "platform/file_ops.h"

namespace vl {

std::string damaged_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

std::optional<std::string> not_a_file_damage(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return stat_exists(path) ? "it is a link, not a file" : "it is a link to a missing file";
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (S_ISFIFO(st.st_mode)) return "it is a named pipe";
  return "it is not a regular file";
}

Result<std::string> set_damaged_file_aside(const std::string& path, const std::string& stamp) {
  // The first name carries no number and the next ends in "-2", so up to 999 names are tried. Only
  // EEXIST leads to another try; a different error ends the loop at once.
  for (int n = 1; n < 1000; ++n) {
    std::string aside = path + kDamagedMarker + stamp + (n == 1 ? "" : fmt::format("-{}", n));
    int e = rename_no_replace(path, aside);
    if (e == 0) return aside;
    if (e != EEXIST) return err(std::strerror(e));
  }
  return err(std::strerror(EEXIST));
}

}  // namespace vl
