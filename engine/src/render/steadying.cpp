#include "render/steadying.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "setup/context.h"
#include "media/encode.h"
#include "media/ffmpeg.h"
#include "base/jsarr.h"
#include "base/jsnum.h"
#include "measure/measure.h"
#include "media/media.h"
#include "base/privtmp.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"

namespace vl {

namespace {

// Texts stored scrambled (restored with unscramble_literal): the analysis filter with its
// fixed options up to the result option, the transform filter up to its input option, the
// transform's further options, and the signature of the filter's result file.
constexpr std::string_view kAnalysisHead =
    "\x2c\x33\x3e\x29\x2e\x3b\x38\x3e\x3f\x2e\x3f\x39\x2e\x67\x29\x32\x3b\x31\x33\x34\x3f\x29"
    "\x29\x67\x62\x60\x3b\x39\x39\x2f\x28\x3b\x39\x23\x67\x6b\x6f\x60\x28\x3f\x29\x2f\x36\x2e"
    "\x67";
constexpr std::string_view kTransformHead =
    "\x2c\x33\x3e\x29\x2e\x3b\x38\x2e\x28\x3b\x34\x29\x3c\x35\x28\x37\x67\x33\x34\x2a\x2f\x2e"
    "\x67";
constexpr std::string_view kTransformTail =
    "\x60\x29\x37\x35\x35\x2e\x32\x33\x34\x3d\x67\x69\x6a\x60\x35\x2a\x2e\x20\x35\x35\x37\x67"
    "\x6b\x60\x33\x34\x2e\x3f\x28\x2a\x35\x36\x67\x38\x33\x39\x2f\x38\x33\x39";
constexpr std::string_view kResultSignature = "\x0c\x13\x1e\x74";

constexpr double kMaxAnalysisWidth = 1920;

// Removes a file when it goes out of scope, unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void remove_now() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// The temporary result file "vl_stab_{pid}_{8 hex}{extension}" in the private temporary
// folder, created exclusively (empty).
Result<std::string> make_steadying_temp(unsigned pid) { return make_result_temp("vl_stab_", pid); }

// The folder part of a path ("." when there is none).
std::string parent_folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> read_whole_steadying(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return err(std::strerror(errno));
  int e = 0;
  std::string bytes = read_to_end(fd, &e);
  ::close(fd);
  if (e != 0) return err(std::strerror(e));
  return bytes;
}

Status write_whole(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return err(std::strerror(errno));
  if (!write_all_fd(fd, bytes)) {
    int e = errno;
    ::close(fd);
    return err(std::strerror(e));
  }
  if (::close(fd) != 0) return err(std::strerror(errno));
  return {};
}

// round(factor · v) as Math.round, NaN as 0, limited to ±32767.
long scaled_value(double factor, long v) {
  double x = js_round(factor * static_cast<double>(v));
  if (std::isnan(x)) return 0;
  if (x > 32767) return 32767;
  if (x < -32767) return -32767;
  return static_cast<long>(x);
}

// Reads an optionally signed decimal integer at `pos`; false when none is there or it does
// not fit a 16-bit value.
bool read_int16(std::string_view text, size_t& pos, long& value) {
  size_t p = pos;
  bool negative = false;
  if (p < text.size() && text[p] == '-') {
    negative = true;
    ++p;
  }
  size_t digits = 0;
  long v = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    v = v * 10 + (text[p] - '0');
    if (v > 32768) return false;
    ++p;
    ++digits;
  }
  if (digits == 0) return false;
  value = negative ? -v : v;
  if (value < -32768 || value > 32767) return false;
  pos = p;
  return true;
}

}  // namespace

std::vector<std::string> steadying_start_args(double duration, double keep_seconds) {
  const double s = duration - keep_seconds - 0.001;
  if (s > 0.001) return {"-ss", format_js_fixed(s, 3)};
  return {};
}

SteadyingScale steadying_scale(double width) {
  SteadyingScale out;
  const double s = std::isnan(width) ? width : std::min(width, kMaxAnalysisWidth);
  out.factor = width / s;
  out.rescale = out.factor > 1.001;
  if (out.rescale) out.scale_part = "scale=" + format_js_number(s) + ":-2,";
  return out;
}

std::string steadying_analysis_filter(const std::string& scale_part, const std::string& result_path) {
  return scale_part + unscramble_literal(kAnalysisHead) + "'" + escape_filter_quote(result_path) + "'";
}

std::string steadying_transform_filter(const std::string& result_path, const std::string& setparams) {
  return unscramble_literal(kTransformHead) + "'" + escape_filter_quote(result_path) + "'" +
         unscramble_literal(kTransformTail) + setparams;
}

Result<std::string> rescale_motion_result(std::string_view bytes, double factor) {
  const std::string signature = unscramble_literal(kResultSignature);
  if (bytes.size() < signature.size() || bytes.substr(0, signature.size()) != signature) {
    return err("analysis file not readable");
  }
  // The text form: one line per frame, "Frame n (List c [(LM vx vy px py size contrast
  // match),...])"; the first five numbers of each local motion are scaled.
  static constexpr std::string_view kEntry = "(LM ";
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  size_t pos = 0;
  for (;;) {
    size_t at = bytes.find(kEntry, pos);
    if (at == std::string_view::npos) break;
    size_t p = at + kEntry.size();
    long values[5];
    bool whole = true;
    for (int i = 0; i < 5 && whole; ++i) {
      if (i > 0) {
        if (p < bytes.size() && bytes[p] == ' ') {
          ++p;
        } else {
          whole = false;
          break;
        }
      }
      whole = read_int16(bytes, p, values[i]);
    }
    // An entry must go on after its fifth number and close before the end of the file.
    const size_t close = bytes.find(')', p);
    if (!whole || p >= bytes.size() || bytes[p] != ' ' || close == std::string_view::npos) break;
    out.append(bytes.substr(pos, at + kEntry.size() - pos));
    for (int i = 0; i < 5; ++i) {
      if (i > 0) out += ' ';
      out += std::to_string(scaled_value(factor, values[i]));
    }
    pos = p;
  }
  out.append(bytes.substr(pos));
  return out;
}

Result<double> steady_clip(EngineRunContext& ctx, const EncodeSource& source,
                           const std::string& input, double keep_seconds) {
  auto probe = probe_media(ctx, input);
  if (!probe.ok()) return err(probe.error());
  const std::vector<std::string> start = steadying_start_args(probe->duration, keep_seconds);
  const SteadyingScale scale = steadying_scale(probe->width);

  auto temp = make_steadying_temp(static_cast<unsigned>(ctx.pid));
  if (!temp.ok()) return err(temp.error());
  RemoveOnExit temp_guard(temp.value());

  auto input_args = run_ffmpeg(ctx, input, ctx.encoder_program);
  if (!input_args.ok()) return err(input_args.error());

  // Pass 1: the analysis filter writes the motion result.
  std::vector<std::string> pass1{"-hide_banner", "-y"};
  pass1.insert(pass1.end(), start.begin(), start.end());
  pass1.insert(pass1.end(), input_args->begin(), input_args->end());
  pass1.push_back("-vf");
  pass1.push_back(steadying_analysis_filter(scale.scale_part, temp.value()));
  for (const char* a : {"-f", "null", "-"}) pass1.push_back(a);
  auto first = run_tool(ctx.encoder_program, pass1);
  if (!first.ok()) return err(first.error());
  if (!first->success()) {
    return err("steadying pass 1 failed: " + tool_error_excerpt(utf8_lossy(first->stderr_bytes), 3));
  }

  // A downscaled analysis is taken back to full size before the transform reads it.
  if (scale.rescale) {
    auto bytes = read_whole_steadying(temp.value());
    if (!bytes.ok()) return err(bytes.error());
    auto scaled = rescale_motion_result(bytes.value(), scale.factor);
    if (!scaled.ok()) return err(scaled.error());
    auto written = write_whole(temp.value(), scaled.value());
    if (!written.ok()) return err(written.error());
  }

  // Pass 2: the transform at full resolution, encoded beside the input.
  const std::string base = base_name(input);
  auto staged = make_temp_file(parent_folder(input), base + ".stab.", ".mov");
  if (!staged.ok()) return err(staged.error());
  RemoveOnExit staged_guard(staged.value());

  std::vector<std::string> pass2{"-hide_banner", "-y"};
  pass2.insert(pass2.end(), start.begin(), start.end());
  pass2.insert(pass2.end(), input_args->begin(), input_args->end());
  pass2.push_back("-vf");
  pass2.push_back(steadying_transform_filter(temp.value(), setparams_filter(source)));
  for (auto& a : encoder_args(source, ctx, "150M")) pass2.push_back(std::move(a));
  for (auto& a : color_args(source)) pass2.push_back(std::move(a));
  for (const char* a : {"-an", "-map_metadata", "0"}) pass2.push_back(a);
  for (auto& a : container_args()) pass2.push_back(std::move(a));
  for (const char* a : {"-movflags", "+faststart+write_colr"}) pass2.push_back(a);
  pass2.push_back(staged.value());
  auto second = run_encode(ctx, pass2);
  temp_guard.remove_now();
  if (!second.ok()) return err(second.error());
  if (!second->success()) {
    return err("steadying pass 2 failed: " + tool_error_excerpt(utf8_lossy(second->stderr_bytes), 3));
  }

  if (::rename(staged.value().c_str(), input.c_str()) != 0) return err(std::strerror(errno));
  staged_guard.release();

  auto after = probe_media(ctx, input);
  if (!after.ok()) return err(after.error());
  return after->duration;
}

}  // namespace vl
