/*
 * Resolves and formats paths and clock times purely as text. Both path functions work on
 * components that are views, so the strings they were cut from must outlive the building of the
 * result. relative_report_path resolves both sides first, so that comparing components one by one
 * finds the shared folders.
 */
#include "base/relpath.h"

#include <cmath>
#include <vector>

#include "base/jsnum.h"
#include "base/text.h"

namespace vl {

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    // The end of the text counts as a separator, which keeps the last component; empty runs are
    // dropped, so "/a//b/" gives a and b.
    if (i == path.size() || path[i] == '/') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string pad_left(std::string text, size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

}  // namespace

std::string resolve_path(std::string_view path, std::string_view base) {
  std::string full;
  if (!path.empty() && path[0] == '/') {
    full = path;
  } else {
    full.append(base);
    full += '/';
    full.append(path);
  }
  std::vector<std::string_view> kept;
  for (auto c : components(full)) {
    if (c == ".") continue;
    if (c == "..") {
      // At the root there is nothing left to remove and ".." is ignored: "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  for (auto c : kept) {
    out += '/';
    out.append(c);
  }
  return out.empty() ? std::string("/") : out;
}

std::string relative_report_path(std::string_view from, std::string_view to, std::string_view base) {
  std::string a = resolve_path(from, base);
  std::string b = resolve_path(to, base);
  if (a == b) return "";
  auto ca = components(a);
  auto cb = components(b);
  size_t shared = 0;
  while (shared < ca.size() && shared < cb.size() && ca[shared] == cb[shared]) ++shared;
  // One ".." for each folder of from below the shared part, then the rest of to: /a/b to /a/c/d
  // gives "../c/d".
  std::vector<std::string_view> parts;
  for (size_t i = shared; i < ca.size(); ++i) parts.push_back("..");
  for (size_t i = shared; i < cb.size(); ++i) parts.push_back(cb[i]);
  return join_strs(parts, "/");
}

std::string file_stem_text(std::string_view path) {
  std::string name = base_name(path);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name;
}

std::string format_clock(double t) {
  // Width 5 covers two digits, the point and two decimals, so 5.5 seconds becomes "05.50".
  std::string secs = pad_left(format_js_fixed(std::fmod(t, 60.0), 2), 5);
  std::string mins = pad_left(format_js_number(std::floor(t / 60.0)), 2);
  return mins + ":" + secs;
}

}  // namespace vl
