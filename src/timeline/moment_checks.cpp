/*
 * Decides whether a moment may enter a timeline, shortens one whose Out runs slightly past the
 * clip's end, and builds the label for one that is left out. clamp_moment_out asks
 * moment_exportable twice, about the moment as given and about the shortened copy, so whatever it
 * returns meets the full set of rules.
 */
#include "timeline/moment_checks.h"

#include <algorithm>
#include <cmath>

#include "base/utf8.h"

namespace vl {

namespace {

bool zero_or_positive(double value) { return value == 0 || (std::isfinite(value) && value > 0); }

}  // namespace

bool is_absolute_source_path(const std::string& file) {
  if (!file.empty() && file.front() == '/') return true;
  if (file.size() >= 2 && file[0] == '\\' && file[1] == '\\') return true;
  if (file.size() >= 3) {
    const unsigned char drive = static_cast<unsigned char>(file[0]);
    const bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
    return letter && file[1] == ':' && (file[2] == '\\' || file[2] == '/');
  }
  return false;
}

bool moment_exportable(const MomentResult& m) {
  if (!is_absolute_source_path(m.file)) return false;
  if (trim_unicode_space(m.clip).empty()) return false;
  if (!std::isfinite(m.src_fps) || !(m.src_fps > 0)) return false;
  if (!zero_or_positive(m.src_duration) || !zero_or_positive(m.in)) return false;
  if (!(m.in < m.out) || !std::isfinite(m.out) || m.out > m.src_duration) return false;
  if (!std::isfinite(m.score)) return false;
  return m.flag == "ok" || m.flag == "low" || m.flag == "xml" || m.flag == "review";
}

std::optional<MomentResult> clamp_moment_out(const MomentResult& m) {
  if (moment_exportable(m)) return m;
  const double overrun = m.out - m.src_duration;
  // At 50 fps a frame lasts 0.02 s, so the constant of about 0.0417 s applies; at 10 fps the
  // source's own 0.1 s does. A src_fps of 0 makes the limit infinite, but the final check still
  // refuses the copy.
  const double frame = std::max(1.0 / m.src_fps, 0.04170837504170838);
  if (!(overrun > 0) || !(overrun <= frame + 0.000001)) return std::nullopt;
  MomentResult clamped = m;
  clamped.out = m.src_duration;
  if (moment_exportable(clamped)) return clamped;
  return std::nullopt;
}

std::string left_out_label(const MomentResult& m) {
  std::string name(trim_unicode_space(m.clip));
  if (name.empty()) {
    const size_t slash = m.file.find_last_of('/');
    name = slash == std::string::npos ? m.file : std::string(trim_unicode_space(m.file.substr(slash + 1)));
    if (name.empty()) name = m.file;
  }
  return name + " (" + (m.moment.empty() ? std::string("A") : m.moment) + ")";
}

}  // namespace vl
