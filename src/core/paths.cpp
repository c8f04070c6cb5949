/*
 * Works on paths in two ways: by their text alone, and by asking the file system. The text side
 * splits a path into components; comparing, sorting and taking a parent, a file name or a relative
 * rest build on that split, so repeated slashes and "." make no difference to them. The disk side
 * follows links with stat and resolves a path to its canonical form, which the working-list check
 * then looks up under the list's lock.
 */
#include "core/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <fmt/core.h>

#include "core/runtime_state.h"
#include "core/unicode_text.h"

namespace vl {

std::string canonical_or_given(const std::string& path) {
  auto canonical = canonical_path(path);
  return canonical.ok() ? *canonical : path;
}

// A failed stat of whatever cause reads as false, so a dangling link or a folder that may not be
// searched looks the same as a missing path.
bool stat_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool stat_is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool stat_is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string child_path(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// The views point into the caller's text (the root into a literal), so that text must outlive the
// list. "/a//b/" gives "/", "a", "b".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.push_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(i, next - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = next + 1;
  }
  return parts;
}


namespace {

// Steps through a path's components in the order path_components lists them, without building the list:
// sorting thousands of paths compares them many times over.
class ComponentCursor {
 public:
  // The root is handed out from this flag, because the scan in next() sees a leading "/" as an
  // empty part and skips it.
  explicit ComponentCursor(std::string_view path) : path_(path), root_pending_(!path.empty() && path.front() == '/') {}

  bool next(std::string_view& out) {
    if (root_pending_) {
      root_pending_ = false;
      out = "/";
      return true;
    }
    while (pos_ < path_.size()) {
      size_t end = path_.find('/', pos_);
      if (end == std::string_view::npos) end = path_.size();
      std::string_view part = path_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (!part.empty() && part != ".") {
        out = part;
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view path_;
  size_t pos_ = 0;
  bool root_pending_;
};

// <0, 0 or >0 as a's components order before, equal to or after b's.
int compare_components(std::string_view a, std::string_view b) {
  ComponentCursor ca(a), cb(b);
  std::string_view x, y;
  for (;;) {
    bool has_x = ca.next(x);
    bool has_y = cb.next(y);
    // A path that runs out first sorts first: "/a" against "/a/b" gives 0 - 1 = -1, and two paths
    // that end together give 0.
    if (!has_x || !has_y) return int(has_x) - int(has_y);
    if (int c = x.compare(y); c != 0) return c;
  }
}

}  // namespace

bool path_order_less(std::string_view a, std::string_view b) { return compare_components(a, b) < 0; }

bool same_path(std::string_view a, std::string_view b) { return compare_components(a, b) == 0; }

void sort_paths(std::vector<std::string>& paths) {
  // Paths spelled differently can compare equal, such as "a//b" and "a/b"; a stable sort keeps
  // those in their given order.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
}

std::optional<std::string> parent_path(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  parts.pop_back();
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The root brings its own separator: "/a/b/c" loses "c", then grows as "/", "/a", "/a/b".
    if (parts[i] == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[i];
  }
  return out;
}

std::optional<std::string> file_name_of(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

std::optional<std::string> name_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // ".." needs its own test, as its last dot is at index 1; ".profile" is turned away by dot == 0.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string lower_extension(std::string_view name) { return ascii_lower(name_extension(name).value_or("")); }

std::optional<std::string> path_below(std::string_view path, std::string_view base) {
  auto whole = path_components(path);
  auto front = path_components(base);
  // The length test comes first, since std::equal would otherwise read past the end of a path
  // shorter than the base.
  if (front.size() > whole.size() || !std::equal(front.begin(), front.end(), whole.begin())) return std::nullopt;
  std::string rest;
  // "/a/b/c" below "/a" builds "b", then "b/c"; child_path adds no slash while the rest is empty.
  for (size_t i = front.size(); i < whole.size(); ++i) rest = child_path(rest, whole[i]);
  return rest;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The NUL test goes before stat, because c_str() is read up to the first NUL and a shorter path
// would be looked up instead.
Result<std::string> resolve_existing_path(const std::string& path, const std::string& label) {
  struct stat st{};
  // A dangling link or a missing file counts as gone; the system's reason is not shown.
  if (path.find('\0') != std::string::npos) return err(fmt::format("Cannot resolve {}: {}", label, std::strerror(EINVAL)));
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return err(fmt::format("{} no longer exists.", label));
  auto canonical = canonical_path(path);
  if (!canonical) return err(fmt::format("Cannot resolve {}: {}", label, canonical.error()));
  return canonical;
}

std::string non_utf8_name_refusal(std::string_view what, std::string_view again, const std::vector<std::string>& paths) {
  std::string names;
  for (const auto& path : paths) names += (names.empty() ? "" : ", ") + utf8_lossy(path);
  return fmt::format("Velloran cannot {} whose name is not UTF-8; rename it and {}: {}.", what, again, names);
}

Status require_utf8_name(const std::string& path, std::string_view what, std::string_view again) {
  if (is_valid_utf8(path)) return {};
  return err(non_utf8_name_refusal(what, again, {path}));
}

// The list is searched for the exact canonical string, so a link passes when it resolves to a
// listed entry. The lock covers just the lookup, so the answer can be out of date once the list
// changes.
Result<std::string> is_working_list_source(RuntimeState& state, const std::string& path) {
  auto canonical = resolve_existing_path(path, "Source");
  if (!canonical) return canonical;
  bool member = false;
  {
    auto lock = state.working_list.lock();
    member = state.working_list.value.count(*canonical) > 0;
  }
  if (!member) return err("Source is not part of the current working list.");
  return canonical;
}

}  // namespace vl
