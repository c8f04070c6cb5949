/*
 * Measures camera motion by running an external decoder with an analysis filter, then condenses
 * the result file into one record per frame. run_analysis_tool works out the input arguments and
 * hands them to run_analysis_pass, which lets the filter write to a fresh temporary file and
 * copies that to the destination. The parse functions read either result format into frame slots,
 * reduce each frame's local motion fields with evaluate_frame and fill gaps from neighbouring
 * frames. encode_vlm and decode_vlm turn the finished records into cache bytes and back. The
 * answer to whether a decoder is modern is kept in the run context, so each program is asked for
 * its version once it has answered.
 */
#include "measure/measure.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "media/cache.h"
#include "setup/context.h"
#include "base/jsarr.h"
#include "base/jsnum.h"
#include "media/media.h"
#include "base/privtmp.h"
#include "base/files.h"
#include "base/process.h"
#include "base/result.h"
#include "base/text.h"
#include "base/utf8.h"

namespace vl {

namespace {

// Texts stored scrambled (restored with unscramble_literal).
constexpr std::string_view kFilterName = "\x2c\x33\x3e\x29\x2e\x3b\x38\x3e\x3f\x2e\x3f\x39\x2e";
constexpr std::string_view kFilterHead =
    "\x2c\x33\x3e\x29\x2e\x3b\x38\x3e\x3f\x2e\x3f\x39\x2e\x67\x29\x32\x3b\x31\x33\x34\x3f\x29"
    "\x29\x67\x6f\x60\x3b\x39\x39\x2f\x28\x3b\x39\x23\x67";
constexpr std::string_view kResultOption = "\x60\x28\x3f\x29\x2f\x36\x2e\x67";
constexpr std::string_view kExtension = "\x74\x2e\x28\x3c";
constexpr std::string_view kTempPrefix = "\x2c\x36\x05\x2c\x29\x3e\x05";
constexpr std::string_view kArcHead =
    "\x2c\x33\x3e\x29\x2e\x3b\x38\x3e\x3f\x2e\x3f\x39\x2e\x67\x29\x32\x3b\x31\x33\x34\x3f\x29"
    "\x29\x67\x6f\x60\x3b\x39\x39\x2f\x28\x3b\x39\x23\x67\x63\x60\x29\x2e\x3f\x2a\x29\x33\x20"
    "\x3f\x67\x6c\x60\x28\x3f\x29\x2f\x36\x2e\x67";
// Result file signatures: the block layout and the filter's text form.
constexpr std::string_view kBinarySignature = "\x0e\x08\x1c";
constexpr std::string_view kTextSignature = "\x0c\x13\x1e\x74\x09\x0e\x1b\x18";

// Stable ascending sort with plain less-than (insertion sort for short lists, merging beyond).
void stable_sort_less(std::vector<double>& v) {
  if (v.size() <= 20) {
    for (size_t i = 1; i < v.size(); ++i) {
      double x = v[i];
      size_t j = i;
      // The strict comparison stops at an equal value, so equal entries keep their order. Moving 1
      // into {2, 3} shifts 3 and then 2 to the right before 1 is stored in front.
      while (j > 0 && x < v[j - 1]) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
    return;
  }
  std::stable_sort(v.begin(), v.end(), [](double a, double b) { return a < b; });
}

// Takes its list by value, so sorting leaves the caller's order alone. An even count averages the
// two middle values: {1, 2, 4, 9} gives 3. An empty list gives NaN, which is why most callers test
// for emptiness first.
double median_of_list(std::vector<double> v) {
  if (v.empty()) return NAN;
  stable_sort_less(v);
  size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

int32_t read_i32(const unsigned char* p) {
  // Bytes are joined lowest first, whatever the host's byte order. Unsigned arithmetic is needed
  // because shifting a high top byte by 24 would not fit a signed int; FF FF FF FF ends up as -1.
  uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(u);
}

int16_t read_i16(const unsigned char* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

// Frame slots while reading: a frame or a missing mark.
struct Slots {
  std::vector<AnalysisFrame> frames;
  std::vector<char> present;
  // Grows the list to reach the frame number, leaving skipped frames marked missing. If a number
  // comes twice the later block wins, even when it only carries a missing mark.
  void store(size_t f, const AnalysisFrame* frame) {
    if (f >= frames.size()) {
      frames.resize(f + 1);
      present.resize(f + 1, 0);
    }
    if (frame != nullptr) {
      frames[f] = *frame;
      present[f] = 1;
    } else {
      frames[f] = AnalysisFrame{};
      present[f] = 0;
    }
  }
};

// One block: frame number and its fields. Returns false when the parse must stop.
bool take_block(Slots& slots, int64_t f, const std::vector<MotionField>& fields, double W,
                double H, size_t max_frames) {
  // The limit is checked before store can grow the lists, so one damaged frame number cannot cause
  // a huge allocation.
  if (f < 0 || static_cast<uint64_t>(f) >= max_frames) return false;
  // A frame without fields still takes its slot and is filled from a neighbour later;
  // evaluate_frame therefore never gets an empty list from here.
  if (fields.empty()) {
    slots.store(static_cast<size_t>(f), nullptr);
  } else {
    AnalysisFrame fr = evaluate_frame(fields, W, H);
    slots.store(static_cast<size_t>(f), &fr);
  }
  return true;
}

void read_binary_blocks(std::string_view bytes, Slots& slots, double W, double H,
                        size_t max_frames) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t size = bytes.size();
  // Blocks begin after 24 header bytes. Each has an 8-byte head (frame number, field count)
  // followed by its entries.
  size_t pos = 24;
  std::vector<MotionField> fields;
  while (pos + 8 <= size) {
    int32_t f = read_i32(data + pos);
    int32_t c = read_i32(data + pos + 4);
    // A negative count must be refused before the cast to size_t, where it would become enormous.
    if (c > 1000000 || c < 0 || f < 0) break;
    // Each entry takes 26 bytes, of which only the first four 16-bit values are used. A block with
    // two entries spans 8 + 52 = 60 bytes.
    size_t need = static_cast<size_t>(c) * 26;
    // The subtraction cannot wrap, since the loop condition guarantees 8 bytes from pos. A block
    // cut short ends the parse, and the frames before it are kept.
    if (need > size - pos - 8) break;
    fields.clear();
    const unsigned char* e = data + pos + 8;
    for (int32_t i = 0; i < c; ++i, e += 26)
      fields.push_back({static_cast<double>(read_i16(e)), static_cast<double>(read_i16(e + 2)),
                        static_cast<double>(read_i16(e + 4)), static_cast<double>(read_i16(e + 6))});
    if (!take_block(slots, f, fields, W, H, max_frames)) break;
    pos += 8 + need;
  }
}

// Text form: "Frame N (List C [(LM vx vy fx fy size contrast match),...])" per line.
class TextCursor {
 public:
  explicit TextCursor(std::string_view s) : s_(s) {}
  // Moves on only after a full match. The position thus never passes the end of the text, which
  // substr requires.
  bool lit(std::string_view t) {
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool integer(int64_t& out) {
    // from_chars does not skip leading blanks itself, so they are passed over first.
    blanks();
    const char* b = s_.data() + i_;
    auto r = std::from_chars(b, s_.data() + s_.size(), out);
    if (r.ec != std::errc()) return false;
    i_ += static_cast<size_t>(r.ptr - b);
    return true;
  }
  // Passes over any run of characters that can occur in a number, including the letters of nan and
  // inf, without checking its form; at least one is required.
  bool skip_number() {
    blanks();
    size_t start = i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' ||
                              s_[i_] == '-' || s_[i_] == '+' || s_[i_] == 'e' || s_[i_] == 'E' ||
                              s_[i_] == 'n' || s_[i_] == 'a' || s_[i_] == 'i' || s_[i_] == 'f'))
      ++i_;
    return i_ > start;
  }
  bool at_end() const { return i_ >= s_.size(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// On false, f and fields may already be partly filled, so the caller must not use them. Text after
// the closing "])" is ignored.
bool parse_text_line(std::string_view line, int64_t& f, std::vector<MotionField>& fields) {
  TextCursor c(line);
  int64_t count = 0;
  if (!c.lit("Frame") || !c.integer(f)) return false;
  c.blanks();
  if (!c.lit("(List") || !c.integer(count)) return false;
  if (count < 0 || count > 1000000) return false;
  c.blanks();
  if (!c.lit("[")) return false;
  fields.clear();
  for (int64_t i = 0; i < count; ++i) {
    if (i > 0 && !c.lit(",")) return false;
    int64_t v[4];
    if (!c.lit("(LM")) return false;
    for (auto& x : v)
      if (!c.integer(x)) return false;
    // size, contrast and match are not read.
    for (int k = 0; k < 3; ++k)
      if (!c.skip_number()) return false;
    if (!c.lit(")")) return false;
    fields.push_back({static_cast<double>(v[0]), static_cast<double>(v[1]),
                      static_cast<double>(v[2]), static_cast<double>(v[3])});
  }
  return c.lit("])");
}

void read_text_blocks(std::string_view bytes, Slots& slots, double W, double H,
                      size_t max_frames) {
  std::vector<MotionField> fields;
  // The first line carries the signature and is skipped; without a line break there are no frames
  // to read.
  size_t pos = bytes.find('\n');
  if (pos == std::string_view::npos) return;
  ++pos;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Advanced before the checks below so that skipping a blank or comment line cannot loop
    // forever. For a last line without a break this goes past the end and stops the loop.
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    int64_t f = 0;
    if (!parse_text_line(line, f, fields)) break;  // a damaged line ends the parse
    if (!take_block(slots, f, fields, W, H, max_frames)) break;
  }
}

std::string sys_error(int code) { return std::strerror(code); }

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_f64(std::string& out, double d) {
  // Copying the bit pattern keeps the value exact, including negative zero, and the shifts fix the
  // byte order as lowest first.
  uint64_t u;
  std::memcpy(&u, &d, 8);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}
uint32_t get_u32(const unsigned char* p) { return static_cast<uint32_t>(read_i32(p)); }
double get_f64(const unsigned char* p) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

}  // namespace

std::string analysis_filter_name() { return unscramble_literal(kFilterName); }
std::string analysis_filter_head() { return unscramble_literal(kFilterHead); }
std::string analysis_result_option() { return unscramble_literal(kResultOption); }
std::string analysis_result_extension() { return unscramble_literal(kExtension); }
std::string analysis_temp_prefix() { return unscramble_literal(kTempPrefix); }
std::string arc_filter_head() { return unscramble_literal(kArcHead); }
std::string analysis_binary_signature() { return unscramble_literal(kBinarySignature); }

// Takes the median motion as the movement of the whole frame, then measures what each field does
// beyond it: outward motion as zoom, turning as rotation, and the size of the remainder as
// deviation. Medians keep a few fields on moving objects from dominating.
AnalysisFrame evaluate_frame(const std::vector<MotionField>& fl, double W, double H) {
  AnalysisFrame fr;
  double cx = W / 2, cy = H / 2;
  // NaN is tested explicitly because the result of std::min with a NaN depends on the argument
  // order.
  double m = (std::isnan(W) || std::isnan(H)) ? NAN : std::min(W, H);
  // For 640 x 360, inner is 60, outer is 136.8 and q is 160 pixels.
  double inner = m / 6, outer = 0.38 * m, q = W / 4;

  std::vector<double> xs, ys;
  xs.reserve(fl.size());
  ys.reserve(fl.size());
  for (const auto& f : fl) {
    xs.push_back(f.motion_x);
    ys.push_back(f.motion_y);
  }
  // Both medians must be known before the next loop, which subtracts them from every field.
  fr.motionX = median_of_list(xs);
  fr.motionY = median_of_list(ys);

  std::vector<double> zooms, rots, devs;
  std::vector<double> side[4];  // left, right, top, bottom
  struct Cell {
    double key;
    std::vector<double> mx, my;
  };
  std::vector<Cell> cells;
  double cw = W / 4, ch = H / 3;
  for (const auto& f : fl) {
    double dx = f.pos_x - cx, dy = f.pos_y - cy;
    double r2 = dx * dx + dy * dy;
    double r = std::sqrt(r2);
    double rx = f.motion_x - fr.motionX, ry = f.motion_y - fr.motionY;
    // Close to the centre a small r2 would magnify noise, so those fields count for neither zoom
    // nor rotation. The negated test lets fields through when the bound is NaN.
    if (!(r < inner)) {
      // Dividing the projection by r2 gives motion per pixel of radius, and q scales that to a
      // quarter width from the centre. With q = 160, a field at dx = 100, dy = 0 moving 5 outward
      // gives 160 * 500 / 10000 = 8.
      zooms.push_back(q * (dx * rx + dy * ry) / r2);
      rots.push_back(q * (dy * rx - dx * ry) / r2);
    }
    devs.push_back(std::hypot(rx, ry));
    double col = std::floor(f.pos_x / cw), row = std::floor(f.pos_y / ch);
    // The grid has 4 columns and 3 rows, with keys 0 to 11. Clamping keeps border positions
    // inside: at 640 x 360, a field at (640, 359) has column 4, taken as 3, and row 2, so its key
    // is 11.
    double key = 3 * std::clamp(col, 0.0, 3.0) + std::clamp(row, 0.0, 2.0);
    // NaN equals nothing, itself included, so each field with such a key opens a cell of its own.
    if (std::isnan(col) || std::isnan(row)) key = NAN;
    Cell* cell = nullptr;
    for (auto& c : cells)
      if (c.key == key) {
        cell = &c;
        break;
      }
    if (cell == nullptr) {
      cells.push_back({key, {}, {}});
      // The pointer holds only until the next push_back on cells, so it is used within this pass
      // of the loop and then dropped.
      cell = &cells.back();
    }
    cell->mx.push_back(f.motion_x);
    cell->my.push_back(f.motion_y);
    if (r > outer) {
      double v = q * (dx * rx + dy * ry) / r2;
      // The larger offset decides the side, and a tie goes to top or bottom. Positive values mean
      // motion away from the centre.
      if (std::fabs(dx) > std::fabs(dy)) side[dx < 0 ? 0 : 1].push_back(v);
      else side[dy < 0 ? 2 : 3].push_back(v);
    }
  }
  fr.zoom = zooms.empty() ? 0 : median_of_list(zooms);
  fr.rotation = rots.empty() ? 0 : median_of_list(rots);
  fr.fieldDeviation = devs.empty() ? 0 : median_of_list(devs);
  // Cells exist only where a field fell, so 9 occupied ones give 9 / 12 = 0.75.
  fr.gridCoverage = static_cast<double>(cells.size()) / 12;
  double spread = 0;
  for (const auto& c : cells) {
    // With one or two fields a cell's median is little more than a single reading, so it does not
    // affect the spread.
    if (c.mx.size() < 3) continue;
    double d = std::hypot(median_of_list(c.mx) - fr.motionX, median_of_list(c.my) - fr.motionY);
    spread = js_max(spread, d);
  }
  fr.regionSpread = spread;
  std::vector<double> edge;
  for (const auto& s : side) edge.insert(edge.end(), s.begin(), s.end());
  fr.edgeRadial = edge.empty() ? 0 : median_of_list(edge);
  double signs = 0;
  int sides = 0;
  for (const auto& s : side) {
    if (s.size() < 3) continue;
    // A median of exactly 0 counts as inward. Three sides outward and one inward give |3 - 1| / 4
    // = 0.5; full agreement in either direction gives 1.
    signs += median_of_list(s) > 0 ? 1 : -1;
    ++sides;
  }
  fr.sideAgreement = sides == 0 ? 0 : std::fabs(signs) / sides;
  fr.fields = static_cast<double>(fl.size());
  fr.state = 1;
  return fr;
}

Result<std::vector<AnalysisFrame>> parse_analysis_bytes(std::string_view bytes, double W,
                                                        double H, size_t max_frames) {
  // substr shortens itself to the available bytes, so a short input simply fails to match.
  bool text = bytes.substr(0, kTextSignature.size()) == unscramble_literal(kTextSignature);
  bool binary = bytes.size() > 3 && bytes.substr(0, 3) == unscramble_literal(kBinarySignature);
  if (bytes.size() <= 3 || (!text && !binary)) return err("analysis file not readable");
  // 32 bytes are the binary header plus one block head; the same minimum applies to the text form.
  if (bytes.size() < 32) return err("analysis gave no result");
  Slots slots;
  if (text) read_text_blocks(bytes, slots, W, H, max_frames);
  else read_binary_blocks(bytes, slots, W, H, max_frames);
  if (slots.frames.empty()) return err("analysis gave no result");
  auto& fr = slots.frames;
  auto& has = slots.present;
  // Frame 0 has no predecessor, so it borrows from frame 1 if that was measured and is otherwise
  // zero-filled. This must come first because the loop below copies forward: if 5 and 6 are
  // missing, both end up equal to 4.
  if (!has[0]) {
    if (fr.size() > 1 && has[1]) fr[0] = fr[1];
    else fr[0] = AnalysisFrame{};
  }
  for (size_t i = 1; i < fr.size(); ++i)
    if (!has[i]) fr[i] = fr[i - 1];
  // The list is a member of a local object and would be copied without the explicit move.
  return std::move(slots.frames);
}

Result<std::vector<AnalysisFrame>> parse_analysis_result(const std::string& path, double W,
                                                         double H, size_t max_frames) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(sys_error(errno));
  int e = 0;
  std::string bytes = read_to_end(fd, &e);
  ::close(fd);
  if (e != 0) return err(sys_error(e));
  return parse_analysis_bytes(bytes, W, H, max_frames);
}

bool frame_values_plausible(const AnalysisFrame& f) {
  // Fields hold 16-bit displacements, frames are at most 1920 wide and a million fields long:
  // no measured value comes near this.
  constexpr double kLimit = 1e12;
  // Written as a negated less-than so that NaN, which fails every comparison, is rejected together
  // with infinity and oversized values.
  for (double x : {f.fields, f.gridCoverage, f.fieldDeviation, f.regionSpread, f.edgeRadial,
                   f.sideAgreement, f.motionX, f.motionY, f.zoom, f.rotation})
    if (!(std::fabs(x) < kLimit)) return false;
  return true;
}

std::string encode_vlm(const std::vector<AnalysisFrame>& frames) {
  // A single measured frame selects the layout with ten values per frame; otherwise only the four
  // motion values are stored and there are no state bytes.
  bool any = std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.state != 0; });
  uint32_t v = any ? 10 : 4;
  std::string out = "VLM1";
  put_u32(out, v);
  put_u32(out, static_cast<uint32_t>(frames.size()));
  // States come as one block before all values. Three frames in the long layout take 12 + 3 + 3 *
  // 80 = 255 bytes.
  if (v == 10)
    for (const auto& f : frames) out += static_cast<char>(f.state == 1 ? 1 : 0);
  for (const auto& f : frames) {
    put_f64(out, f.motionX);
    put_f64(out, f.motionY);
    put_f64(out, f.zoom);
    put_f64(out, f.rotation);
    if (v == 10) {
      bool on = f.state == 1;
      put_f64(out, on ? f.fields : 0);
      put_f64(out, on ? f.gridCoverage : 0);
      put_f64(out, on ? f.fieldDeviation : 0);
      put_f64(out, on ? f.regionSpread : 0);
      put_f64(out, on ? f.edgeRadial : 0);
      put_f64(out, on ? f.sideAgreement : 0);
    }
  }
  return out;
}

std::optional<std::vector<AnalysisFrame>> decode_vlm(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "VLM1") return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Widened to 64 bits so the size calculation below cannot overflow, even for the largest 32-bit
  // count.
  uint64_t v = get_u32(p + 4), n = get_u32(p + 8);
  if (v != 10 && v != 4) return std::nullopt;
  uint64_t expect = 12 + (v == 10 ? n : 0) + 8 * v * n;
  // The exact length is checked before the list is allocated, so the claimed count must be backed
  // by real bytes and all later reads stay in range.
  if (bytes.size() != expect) return std::nullopt;
  std::vector<AnalysisFrame> out(n);
  const unsigned char* states = p + 12;
  const unsigned char* vals = p + 12 + (v == 10 ? n : 0);
  for (uint64_t i = 0; i < n; ++i, vals += 8 * v) {
    AnalysisFrame& f = out[i];
    // Only 0 and 1 are ever written; any other state byte is damage.
    if (v == 10 && states[i] > 1) return std::nullopt;
    f.state = (v == 10 && states[i] == 1) ? 1 : 0;
    f.motionX = get_f64(vals);
    f.motionY = get_f64(vals + 8);
    f.zoom = get_f64(vals + 16);
    f.rotation = get_f64(vals + 24);
    if (v == 10) {
      f.fields = get_f64(vals + 32);
      f.gridCoverage = get_f64(vals + 40);
      f.fieldDeviation = get_f64(vals + 48);
      f.regionSpread = get_f64(vals + 56);
      f.edgeRadial = get_f64(vals + 64);
      f.sideAgreement = get_f64(vals + 72);
    }
    if (!frame_values_plausible(f)) return std::nullopt;
  }
  return out;
}

std::string temp_dir() {
  const char* env = std::getenv("TMPDIR");
  if (env == nullptr || env[0] == '\0') return "/tmp";
  // A value that utf8_lossy would alter is not used. Trailing slashes are dropped, but a lone "/"
  // stays: "/var/tmp//" becomes "/var/tmp".
  std::string t = env;
  if (utf8_lossy(t) != t) return "/tmp";
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t;
}

std::string escape_filter_quote(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A quote cannot be escaped inside single quotes, so the quoted part is closed, an escaped
    // quote added and a new part opened: a'b becomes a'\''b.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out;
}

uint32_t temp_name_value(unsigned pid) {
  uint64_t ns = 0;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  if (count > 0) ns = static_cast<uint64_t>(count);
  // The process id goes into the upper half so it does not overlap the fast-changing low clock
  // bits. The upper half of the product is returned because it is influenced by the low input bits
  // too.
  uint64_t x = (ns ^ (static_cast<uint64_t>(pid) << 32)) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(x >> 32);
}

Result<std::string> make_result_temp(unsigned pid) {
  return make_result_temp(analysis_temp_prefix(), pid);
}

Result<std::string> make_result_temp(const std::string& prefix, unsigned pid) {
  std::string dir = private_temp_dir();
  std::string last_error;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char hex[9];
    // Adding the attempt number changes the name even if the clock reads the same twice. Eight hex
    // digits and the terminator fill the 9 bytes.
    std::snprintf(hex, sizeof hex, "%08x", temp_name_value(pid) + static_cast<uint32_t>(attempt));
    std::string path = dir + "/" + prefix + std::to_string(pid) + "_" + hex +
                       analysis_result_extension();
    auto fd = create_exclusive(path);
    // Only the name is needed, so the descriptor is closed at once; the empty file stays to hold
    // the name until the filter writes to it.
    if (fd.ok()) {
      ::close(fd.value());
      return path;
    }
    last_error = fd.error();
    // Only a name already in use is worth another try; other errors would just repeat. errno must
    // still be the one from create_exclusive here.
    if (errno != EEXIST) break;
  }
  return err(last_error);
}

Status copy_result_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return err(sys_error(errno));
  auto out = create_exclusive(to);
  if (!out.ok() && errno == EEXIST) {
    // A leftover of an earlier run under the same name: remove the name, never a link target.
    ::unlink(to.c_str());
    out = create_exclusive(to);
  }
  if (!out.ok()) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(in);
    return err(sys_error(e));
  }
  int e = 0;
  // The kernel copies between the two files; plain reads and writes where it cannot.
  bool by_kernel = true;
  for (size_t copied = 0;;) {
    // With a null offset the call advances the read position of the source itself, so repeated
    // calls continue where the last one stopped until 0 marks the end.
    ssize_t n = ::sendfile(out.value(), in, nullptr, 1 << 30);
    if (n > 0) {
      copied += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // The plain copy takes over only if the kernel refused before moving any byte; a failure after
    // that is reported as an error.
    if (copied == 0 && (errno == EINVAL || errno == ENOSYS)) by_kernel = false;
    else e = errno;
    break;
  }
  char buf[65536];
  while (!by_kernel) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    if (n == 0) break;
    if (!write_all_fd(out.value(), std::string_view(buf, static_cast<size_t>(n)))) {
      e = errno;
      break;
    }
  }
  ::close(in);
  // Some write errors surface only at close, so its result counts too, but it never hides an
  // earlier error.
  if (::close(out.value()) != 0 && e == 0) e = errno;
  // A partial destination is removed so that it cannot be taken for a finished result.
  if (e != 0) {
    ::unlink(to.c_str());
    return err(sys_error(e));
  }
  return {};
}

Result<double> run_analysis_pass(const DecodeSetup& setup, const std::string& dest,
                                 bool normalise, bool level, double a, double b) {
  // The clip is never enlarged: widths 1920 and 640 add ",scale=640:-2" and return 640, while 480
  // and 640 add nothing and return 480. The -2 keeps the aspect ratio with an even height.
  double w = js_min(a, b);
  std::string scale = (a > w) ? ",scale=" + format_js_number(w) + ":-2" : "";
  std::string norm = normalise ? ",normalize=smoothing=30,format=yuv420p" : "";
  auto temp = make_result_temp(setup.pid);
  if (!temp.ok()) return err(temp.error());
  // The filters run in the order written: frame rate, scaling, optional normalising, then
  // analysis, which therefore sees the frames at their final rate and size. The result path is
  // quoted because it may hold characters with a meaning in filter syntax.
  std::string filter = "fps=" + setup.rate_text + scale + norm + "," + analysis_filter_head() +
                       (level ? "8" : "15") + analysis_result_option() + "'" +
                       escape_filter_quote(temp.value()) + "'";
  std::vector<std::string> args = {"-hide_banner", "-y"};
  // No hardware decoder exists on this platform: never "-hwaccel".
  args.insert(args.end(), setup.input_args.begin(), setup.input_args.end());
  for (const char* x : {"-vf"}) args.push_back(x);
  args.push_back(filter);
  // Decoded frames are discarded by the null output; the pass is run only for the file the filter
  // writes.
  for (const char* x : {"-an", "-f", "null", "-"}) args.push_back(x);
  auto run = run_tool(setup.program, args);
  if (!run.ok()) {
    ::unlink(temp.value().c_str());
    return err(run.error());
  }
  if (run.value().success()) {
    // The temporary result goes whether or not the copy made it (a full disk, say): a failed
    // run leaves nothing behind in the temporary folder.
    auto copied = copy_result_file(temp.value(), dest);
    ::unlink(temp.value().c_str());
    if (!copied.ok()) return err(copied.error());
    return w;
  }
  ::unlink(temp.value().c_str());
  return err("analysis failed: " + tool_error_text(utf8_lossy(run.value().stderr_bytes), 4));
}

}  // namespace vl

namespace vl {

Result<std::vector<std::string>> clip_input_args(EngineRunContext& ctx, const std::string& clip,
                                                 const std::string& program) {
  // A failed version call returns before anything is stored, so the next call asks again.
  auto found = ctx.decoder_is_modern.find(program);
  bool modern = false;
  if (found != ctx.decoder_is_modern.end()) {
    modern = found->second;
  } else {
    auto run = run_tool(program, {"-version"});
    if (!run.ok()) return err(run.error());
    std::string text = utf8_lossy(run.value().stdout_bytes);
    size_t at = text.find("ffmpeg version");
    double major = NAN;
    if (at != std::string::npos) {
      // 14 is the length of "ffmpeg version". Other characters on that line are skipped up to the
      // first digit, so "ffmpeg version n7.1" gives 7.
      size_t i = at + 14;
      while (i < text.size() && (text[i] == ' ' || !std::isdigit(static_cast<unsigned char>(text[i]))) &&
             text[i] != '\n')
        ++i;
      size_t j = i;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j > i) major = parse_js_number(text.substr(i, j - i));
    }
    // With no number found major stays NaN, the comparison is false and the form with an explicit
    // value is used. Version 6.1 counts as 6 and also gets that form.
    modern = major > 6;
    ctx.decoder_is_modern[program] = modern;
  }
  // Both forms put the rotation option before -i, since it applies to the input that follows.
  if (modern) return std::vector<std::string>{"-autorotate", "-i", clip};
  return std::vector<std::string>{"-autorotate", "1", "-i", clip};
}

std::string mask_tool_words(const std::string& text) {
  std::string out = text;
  for (const std::string& word : {analysis_filter_name(), std::string("vid.stab")}) {
    // The search runs on a lower-case copy while the pieces are cut from the original. Lowering
    // byte by byte keeps the length, so positions match in both: "see Vid.Stab log" becomes "see
    // [helper] log".
    std::string lower = out;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = 0;
    std::string result;
    size_t from = 0;
    while ((at = lower.find(word, from)) != std::string::npos) {
      result += out.substr(from, at - from) + "[helper]";
      from = at + word.size();
    }
    result += out.substr(from);
    out = result;
  }
  return out;
}

std::string tool_error_text(const std::string& text, size_t n) {
  return mask_tool_words(last_lines(text, n));
}

Result<double> run_analysis_tool(EngineRunContext& ctx, const std::string& clip,
                                 const std::string& dest, bool normalise, bool level,
                                 double source_width, double analysis_width) {
  // Done before the pass creates its temporary file, so a failure here leaves nothing to remove.
  auto input = clip_input_args(ctx, clip, ctx.analysis_program);
  if (!input.ok()) return err(input.error());
  DecodeSetup setup{ctx.analysis_program, ctx.rate.rational, static_cast<unsigned>(ctx.pid),
                    std::move(input.value())};
  return run_analysis_pass(setup, dest, normalise, level, source_width, analysis_width);
}

}  // namespace vl
