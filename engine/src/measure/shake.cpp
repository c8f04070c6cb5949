/*
 * Measures how far the picture moves from frame to frame in a stream of small grey frames piped
 * from an external decoder. In measure_shake one thread collects the decoder's error text, another
 * fills a FrameRelay, and the calling thread hands the frames to a ShakeMeter. The meter removes
 * the coarse brightness of each frame and compares its spectrum with the previous frame's, over
 * the whole picture and in tiles, which yields one ShakePair per step. It keeps the previous
 * frame's data, so frames must arrive in stream order. shake_series turns the pairs into a
 * smoothed curve of uneven motion, and the cache functions store the pairs as plain floats.
 */
#include "measure/shake.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "setup/context.h"
#include "media/ffmpeg.h"
#include "base/jsnum.h"
#include "measure/shake_fft.h"
#include "base/stats.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"

// Builds the function twice, with and without AVX2, and the right version is picked at run time
// for the processor, so the program still starts on machines without AVX2.
#define VL_SIMD_CLONES __attribute__((target_clones("avx2", "default")))

namespace vl {

namespace {

// Four doubles handled as one value; arithmetic on it works on each of the four separately.
typedef double Vec4 __attribute__((vector_size(32)));

// Must stay 2 * kRadius + 1: the padding and the mirror tables are sized from the radius, the blur
// loops from the tap count.
constexpr size_t kTaps = 49;
constexpr size_t kRadius = 24;
constexpr size_t kTileCols = 4;
constexpr size_t kTileRows = 3;
constexpr size_t kTiles = kTileCols * kTileRows;
constexpr size_t kTileWidth = kShakeFrameWidth / kTileCols;
// Measured in grey levels after the high pass. A flatter tile has too little texture for a
// reliable match and is skipped.
constexpr double kTileMinDeviation = 1.0;
constexpr double kTileMinConfidence = 0.08;
// Converts shifts in a 384-wide frame to pixels of a 1920-wide picture: 384 * 5 = 1920, so a shift
// of 0.4 is reported as 2.
constexpr double kTo1920 = 5.0;

// A Gaussian with sigma 6, as 2 * 6 * 6 = 72, cut off at four sigmas (24 samples). Dividing by the
// sum makes the weights add up to 1, so an evenly lit area blurs to itself and the high pass turns
// it into zero, apart from rounding.
std::array<double, kTaps> gaussian_kernel() {
  std::array<double, kTaps> k{};
  double sum = 0;
  for (size_t i = 0; i < kTaps; ++i) {
    const double d = static_cast<double>(i) - static_cast<double>(kRadius);
    k[i] = std::exp(-(d * d) / 72.0);
    sum += k[i];
  }
  for (auto& v : k) v /= sum;
  return k;
}

// Index i of a line of n samples, mirrored at both ends without repeating the edge sample.
size_t mirror_index(long i, long n) {
  // The loop repeats because one reflection may not be enough for a short line: with n = 12, index
  // -24 becomes 24, then 22 - 24 = -2, then 2. With n = 1 it would never end, hence the early
  // return.
  if (n <= 1) return 0;  // a line of one sample (or none) mirrors onto its start
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * n - 2 - i;
  return static_cast<size_t>(i);
}

// Row blur of one line: out[x] = Σ_i k[i] · padded[x + i], with `padded` holding the mirrored
// line from 24 samples before its start. `n` is a multiple of 16; sixteen outputs are summed
// side by side, each in tap order.
VL_SIMD_CLONES void blur_line(const double* padded, const double* kernel, double* out, size_t n) {
  for (size_t x = 0; x < n; x += 16) {
    Vec4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    const double* p = padded + x;
    for (size_t i = 0; i < kTaps; ++i) {
      const double k = kernel[i];
      Vec4 v0, v1, v2, v3;
      // memcpy loads from addresses that advance one sample per tap and so are mostly not aligned
      // to 32 bytes, which direct access through a Vec4 would require. The last block reads up to
      // padded[n + 47], the end of a line padded by 24 on both sides.
      std::memcpy(&v0, p + i, sizeof v0);
      std::memcpy(&v1, p + i + 4, sizeof v1);
      std::memcpy(&v2, p + i + 8, sizeof v2);
      std::memcpy(&v3, p + i + 12, sizeof v3);
      a0 = a0 + k * v0;
      a1 = a1 + k * v1;
      a2 = a2 + k * v2;
      a3 = a3 + k * v3;
    }
    std::memcpy(out + x, &a0, sizeof a0);
    std::memcpy(out + x + 4, &a1, sizeof a1);
    std::memcpy(out + x + 8, &a2, sizeof a2);
    std::memcpy(out + x + 12, &a3, sizeof a3);
  }
}

// Column blur of one output row, subtracted from the unblurred values in `hp` (in place):
// hp[x] = hp[x] − Σ_i k[i] · rows[i][x]. `w` is a multiple of 16.
VL_SIMD_CLONES void column_blur_subtract(const double* const* rows, const double* kernel, double* hp,
                                         size_t w) {
  // Steps down all 49 rows for sixteen columns at a time, so the sums stay in four vector
  // variables and hp is read and written once per block.
  for (size_t x = 0; x < w; x += 16) {
    Vec4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    for (size_t i = 0; i < kTaps; ++i) {
      const double k = kernel[i];
      Vec4 v0, v1, v2, v3;
      std::memcpy(&v0, rows[i] + x, sizeof v0);
      std::memcpy(&v1, rows[i] + x + 4, sizeof v1);
      std::memcpy(&v2, rows[i] + x + 8, sizeof v2);
      std::memcpy(&v3, rows[i] + x + 12, sizeof v3);
      a0 = a0 + k * v0;
      a1 = a1 + k * v1;
      a2 = a2 + k * v2;
      a3 = a3 + k * v3;
    }
    Vec4 h0, h1, h2, h3;
    std::memcpy(&h0, hp + x, sizeof h0);
    std::memcpy(&h1, hp + x + 4, sizeof h1);
    std::memcpy(&h2, hp + x + 8, sizeof h2);
    std::memcpy(&h3, hp + x + 12, sizeof h3);
    h0 = h0 - a0;
    h1 = h1 - a1;
    h2 = h2 - a2;
    h3 = h3 - a3;
    std::memcpy(hp + x, &h0, sizeof h0);
    std::memcpy(hp + x + 4, &h1, sizeof h1);
    std::memcpy(hp + x + 8, &h2, sizeof h2);
    std::memcpy(hp + x + 12, &h3, sizeof h3);
  }
}

}  // namespace

// Keeps the aspect ratio at width 384 and rounds to a multiple of 12, so the three tile rows
// divide the height evenly: 1920x1080 gives 216, and 1080x1920 gives 682.7, rounded to 684.
// Unknown or NaN sizes fall back to 216, and extreme shapes are held between 12 and 1296.
uint32_t shake_frame_height(double width, double height) {
  if (!(width > 0) || !(height > 0)) return 216;
  double h = std::round(height * 384.0 / width / 12.0) * 12.0;
  h = std::clamp(h, 12.0, 1296.0);
  return static_cast<uint32_t>(h);
}

// The scaled size must match the height given to ShakeMeter: one grey byte per pixel and no
// headers means that frames are told apart only by their byte count.
std::string shake_filter_chain(uint32_t h) {
  return "fps=25,scale=" + std::to_string(kShakeFrameWidth) + ":" + std::to_string(h) +
         ":flags=area,format=gray";
}

// ---------------------------------------------------------------------------------------------
// The per-frame measurement.

struct ShakeMeter::State {
  explicit State(uint32_t h)
      : height(h),
        pixels(size_t{kShakeFrameWidth} * h),
        tile_height(h / kTileRows),
        kernel(gaussian_kernel()),
        previous_bytes(pixels),
        padded(kShakeFrameWidth + 2 * kRadius),
        row_blurred(pixels),
        full(kShakeFrameWidth, h),
        tile(kTileWidth, h / kTileRows) {
    for (auto& b : high_passed) b = DoubleBuffer(pixels);
    for (auto& s : spectrum) s = DoubleBuffer(full.spectrum_size());
    for (auto& side : tile_spectrum) {
      for (auto& s : side) s = DoubleBuffer(tile.spectrum_size());
    }
    // Both mirror tables are worked out once, for 24 positions before and after the picture, so
    // the blur needs no edge tests per frame.
    column_rows.resize(size_t{h} + 2 * kRadius);
    for (size_t p = 0; p < column_rows.size(); ++p) {
      column_rows[p] = mirror_index(static_cast<long>(p) - static_cast<long>(kRadius), h);
    }
    row_mirror.resize(kShakeFrameWidth + 2 * kRadius);
    for (size_t p = 0; p < row_mirror.size(); ++p) {
      row_mirror[p] = mirror_index(static_cast<long>(p) - static_cast<long>(kRadius), kShakeFrameWidth);
    }
    // Room for one minute at 25 frames a second; longer clips just make the vector grow.
    result.pairs.reserve(25 * 60);
  }

  void high_pass(const uint8_t* frame, double* hp);
  void tile_deviations(const double* hp, double* out) const;
  void tile_forward(size_t side, size_t t);
  void add(const uint8_t* frame);

  uint32_t height;
  // Must be declared before the buffers, since members are initialised in declaration order and
  // several of them take their size from it.
  size_t pixels;
  size_t tile_height;
  std::array<double, kTaps> kernel;
  std::vector<uint8_t> previous_bytes;
  bool have_previous = false;
  std::vector<size_t> row_mirror;      // padded column → source column
  std::vector<size_t> column_rows;     // padded row → source row
  DoubleBuffer padded;
  DoubleBuffer row_blurred;
  std::array<DoubleBuffer, 2> high_passed;
  std::array<DoubleBuffer, 2> spectrum;
  std::array<std::array<DoubleBuffer, kTiles>, 2> tile_spectrum;
  // Tells whether a tile's spectrum belongs to the frame now held on that side. It has to be
  // cleared whenever that side gets a new frame.
  std::array<std::array<bool, kTiles>, 2> tile_ready{};
  std::array<std::array<double, kTiles>, 2> tile_deviation{};
  size_t current = 0;  // index of the current frame's buffers; the other holds the previous
  PhaseCorrelator full;
  PhaseCorrelator tile;
  ShakeMeasurement result;
};

// Subtracts a Gaussian blur from the frame, leaving edges and texture. Slow brightness changes
// would otherwise dominate the correlation. The blur is split into a row pass and a column pass,
// 49 + 49 products per pixel instead of 49 * 49.
void ShakeMeter::State::high_pass(const uint8_t* frame, double* hp) {
  const size_t w = kShakeFrameWidth;
  const double* k = kernel.data();
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* src = frame + y * w;
    double* orig = hp + y * w;
    for (size_t x = 0; x < w; ++x) orig[x] = static_cast<double>(src[x]);
    for (size_t p = 0; p < row_mirror.size(); ++p) padded[p] = orig[row_mirror[p]];
    blur_line(padded.data(), k, row_blurred.data() + y * w, w);
  }
  // The column pass can start only when every row is blurred, because it looks up to 24 rows
  // ahead. Mirrored rows are just repeated pointers to the same blurred row, so nothing is copied.
  const double* rows[kTaps];
  for (size_t y = 0; y < height; ++y) {
    for (size_t i = 0; i < kTaps; ++i) rows[i] = row_blurred.data() + column_rows[y + i] * w;
    column_blur_subtract(rows, k, hp + y * w, w);
  }
}

// Standard deviation of each tile, stored row by row, so tile t lies in row t / 4 and column t %
// 4; tile_forward takes the index apart in the same way.
void ShakeMeter::State::tile_deviations(const double* hp, double* out) const {
  const size_t w = kShakeFrameWidth;
  const double n = static_cast<double>(kTileWidth * tile_height);
  for (size_t tr = 0; tr < kTileRows; ++tr) {
    for (size_t tc = 0; tc < kTileCols; ++tc) {
      const double* base = hp + tr * tile_height * w + tc * kTileWidth;
      double sum = 0;
      for (size_t y = 0; y < tile_height; ++y) {
        for (size_t x = 0; x < kTileWidth; ++x) sum += base[y * w + x];
      }
      const double mean = sum / n;
      double squares = 0;
      for (size_t y = 0; y < tile_height; ++y) {
        for (size_t x = 0; x < kTileWidth; ++x) {
          const double d = base[y * w + x] - mean;
          squares += d * d;
        }
      }
      out[tr * kTileCols + tc] = std::sqrt(squares / n);
    }
  }
}

void ShakeMeter::State::tile_forward(size_t side, size_t t) {
  // A tile's spectrum is computed on first use and kept while its frame is held. The one made for
  // the current frame in this pair serves as the previous one in the next pair, so no tile is
  // transformed twice.
  if (tile_ready[side][t]) return;
  const size_t tr = t / kTileCols, tc = t % kTileCols;
  const double* base = high_passed[side].data() + tr * tile_height * kShakeFrameWidth + tc * kTileWidth;
  tile.forward(base, kShakeFrameWidth, tile_spectrum[side][t].data());
  tile_ready[side][t] = true;
}

void ShakeMeter::State::add(const uint8_t* frame) {
  ++result.frames;
  // Has to run before the copy below, which overwrites the bytes it compares with. The first frame
  // has no predecessor and is never counted as identical.
  if (have_previous && std::memcmp(frame, previous_bytes.data(), pixels) == 0) ++result.identical_frames;
  std::memcpy(previous_bytes.data(), frame, pixels);

  // The two buffer sets swap roles after each frame: the new frame overwrites the older set, while
  // the other still holds the previous frame.
  const size_t cur = current, prev = 1 - current;
  high_pass(frame, high_passed[cur].data());
  tile_deviations(high_passed[cur].data(), tile_deviation[cur].data());
  // Without this, tile_forward would take the spectra of the frame that used this side before for
  // those of the new one.
  tile_ready[cur].fill(false);
  full.forward(high_passed[cur].data(), kShakeFrameWidth, spectrum[cur].data());

  if (have_previous) {
    PhaseShift whole = full.correlate(spectrum[prev].data(), spectrum[cur].data());
    double dx = whole.dx, dy = whole.dy;
    std::array<double, kTiles> tile_dx{}, tile_dy{};
    size_t accepted = 0;
    for (size_t t = 0; t < kTiles; ++t) {
      // Tested on the previous frame only, before any transform, so flat tiles cost no Fourier
      // work.
      if (tile_deviation[prev][t] < kTileMinDeviation) continue;
      tile_forward(prev, t);
      tile_forward(cur, t);
      PhaseShift s = tile.correlate(tile_spectrum[prev][t].data(), tile_spectrum[cur][t].data());
      if (s.confidence > kTileMinConfidence) {
        tile_dx[accepted] = s.dx;
        tile_dy[accepted] = s.dy;
        ++accepted;
      }
    }
    // At least four of the twelve tiles must agree to being used. Their median then replaces the
    // whole-frame shift, so a moving object that covers a few tiles has little pull on the result;
    // with fewer tiles the whole-frame shift stands.
    if (accepted > 3) {
      dx = median_of(tile_dx.data(), accepted);
      dy = median_of(tile_dy.data(), accepted);
    }
    result.pairs.push_back({kTo1920 * dx, kTo1920 * dy});
  }
  // The first frame only fills the buffers, so a run of N frames yields N - 1 pairs.
  have_previous = true;
  current = prev;
}

ShakeMeter::ShakeMeter(uint32_t height) : state_(std::make_unique<State>(height)) {}
ShakeMeter::~ShakeMeter() = default;
ShakeMeter::ShakeMeter(ShakeMeter&&) noexcept = default;
ShakeMeter& ShakeMeter::operator=(ShakeMeter&&) noexcept = default;
uint32_t ShakeMeter::height() const { return state_->height; }
size_t ShakeMeter::frame_bytes() const { return state_->pixels; }
void ShakeMeter::add_frame(const uint8_t* frame) { state_->add(frame); }
const ShakeMeasurement& ShakeMeter::measurement() const { return state_->result; }

// Hands over the result and forgets the previous frame, so the next frame starts a new series and
// is not paired with the last one of this run.
ShakeMeasurement ShakeMeter::take() {
  ShakeMeasurement out = std::move(state_->result);
  state_->result = ShakeMeasurement{};
  state_->have_previous = false;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The decoder run.

namespace {

// The last three lines of a text, newest first, joined by single spaces.
std::string last_lines_newest_first(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  std::string out;
  for (size_t k = 0; k < 3 && k < lines.size(); ++k) {
    if (k > 0) out += ' ';
    out += lines[lines.size() - 1 - k];
  }
  return out;
}

constexpr std::string_view kReportEnvName = "FFREPORT=";

// Whole frames from the decoder's pipe, read on a thread of their own into a bounded queue, so
// that the decoder never waits on the measurement while it catches up (a busy machine may leave
// the measuring thread without a core for a while; the pipe alone holds only a dozen frames).
// Frames reach the measurement in pipe order; a partial last frame is dropped.
class FrameRelay {
 public:
  explicit FrameRelay(size_t frame_bytes)
      : frame_bytes_(frame_bytes),
        capacity_(std::max<size_t>(2, frame_bytes == 0 ? 2 : kQueueBytes / frame_bytes)) {}

  // Reads until the end of the data (or a read error), then marks the end.
  void read_from(int fd) {
    // Waits for room before reading, so the queue never exceeds its capacity. A 384x216 frame has
    // 82,944 bytes, which lets 32 MiB hold 404 frames. The read itself runs without the lock, so
    // next() can go on taking frames meanwhile.
    for (;;) {
      std::vector<uint8_t> frame;
      {
        std::unique_lock<std::mutex> lock(mu_);
        room_.wait(lock, [this] { return queue_.size() < capacity_; });
        // Reuses a buffer that next() has handed back, which saves an allocation per frame once
        // the relay is running.
        if (!spare_.empty()) {
          frame = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      frame.resize(frame_bytes_);
      if (frame.empty() || read_fully(fd, frame.data(), frame.size()) != frame.size()) break;
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(frame));
      ready_.notify_one();
    }
    // The end is flagged under the lock and signalled, or a consumer waiting on an empty queue
    // would sleep forever. Frames still queued are delivered before next() returns null.
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    ready_.notify_one();
  }

  // The next frame (valid until the following call), or null after the last one.
  const uint8_t* next() {
    std::unique_lock<std::mutex> lock(mu_);
    // Only now is the frame given out last no longer in use, so its buffer can go back to the
    // reader. The caller must keep calling until null; if it stopped early, a full queue would
    // block the reader and the join with it.
    if (!current_.empty()) spare_.push_back(std::move(current_));
    ready_.wait(lock, [this] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return nullptr;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return current_.data();
  }

 private:
  static constexpr size_t kQueueBytes = 32u << 20;
  const size_t frame_bytes_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<std::vector<uint8_t>> spare_;
  std::vector<uint8_t> current_;
  bool ended_ = false;
};

// The decoder's own lines about a log report ("… started on …", "Report written to …",
// "Log level: …") at the start of its standard error.
std::string without_report_lines(const std::string& text) {
  static constexpr std::string_view kLeads[3] = {"", "Report written to ", "Log level: "};
  size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return text;
    std::string_view line(text.data() + at, end - at);
    bool ours = k == 0 ? line.find(" started on ") != std::string_view::npos
                       : line.substr(0, kLeads[k].size()) == kLeads[k];
    // All three lines must match in order; otherwise the whole text is returned unchanged, so a
    // real error message is never cut.
    if (!ours) return text;
    at = end + 1;
  }
  return text.substr(at);
}

// The unsigned number directly before the first `suffix` in `text`.
std::optional<uint64_t> count_before(std::string_view text, std::string_view suffix) {
  size_t at = text.find(suffix);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  size_t from = at;
  while (from > 0 && text[from - 1] >= '0' && text[from - 1] <= '9') --from;
  // Up to 18 digits fit in 64 bits even when signed, so neither the sum below nor the cast in
  // rate_filter_duplicates can overflow.
  if (from == at || at - from > 18) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = from; i < at; ++i) v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  return v;
}

}  // namespace

std::string decoder_report_env(const std::string& path) {
  // The value is a list of key=value pairs: ':' and quotes are escaped, '%' doubled.
  std::string escaped;
  for (char c : path) {
    if (c == '%') escaped += "%%";
    else if (c == ':' || c == '\\' || c == '\'') escaped += std::string("\\") + c;
    else escaped += c;
  }
  return std::string(kReportEnvName) + "file=" + escaped + ":level=40";
}

std::optional<uint64_t> rate_filter_duplicates(std::string_view report, uint64_t frames_read) {
  // "[Parsed_fps_N @ 0x…] I frames in, O frames out; D frames dropped, U frames duplicated."
  // Filters are numbered in graph order: the highest N is the last rate filter. A graph that
  // was set up more than once logs a line per set-up; their counts add up.
  static constexpr std::string_view kHead = "[Parsed_fps_";
  int64_t best = -1;
  uint64_t out_sum = 0, dup_sum = 0;
  for (std::string_view line : split_at(report, '\n')) {
    if (line.substr(0, kHead.size()) != kHead) continue;
    auto index = count_before(line, " @ ");
    auto out = count_before(line, " frames out;");
    auto dup = count_before(line, " frames duplicated.");
    if (!index || !out || !dup) continue;
    auto n = static_cast<int64_t>(*index);
    // A higher filter number discards the totals so far: with lines for filters 1 and 4, only
    // those for 4 count, whichever order they come in.
    if (n > best) {
      best = n;
      out_sum = 0;
      dup_sum = 0;
    }
    if (n == best) {
      out_sum += *out;
      dup_sum += *dup;
    }
  }
  // The filter's output total must equal the frames really read. A mismatch means that the report
  // covers another filter or is incomplete, and no count is better than a wrong one.
  if (best < 0 || out_sum != frames_read || dup_sum > frames_read) return std::nullopt;
  return dup_sum;
}

Result<ShakeMeasurement> measure_shake(const std::string& program,
                                       const std::vector<std::string>& args, uint32_t h,
                                       const std::vector<std::string>& extra_env) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of any other program started by the process. A stray
  // copy of a write end would keep the pipe open and the readers would wait for an end that never
  // comes.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return err("no stdout");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return err("no stderr");
  }
  // Room for a dozen frames in the pipe: the decoder goes on filtering while a frame is
  // measured here instead of waiting for each read (best effort).
  (void)::fcntl(out_pipe[0], F_SETPIPE_SZ, 1 << 20);
  SpawnOptions spawn;
  spawn.extra_env = extra_env;
  // The parent's write ends are closed right after the start for the same reason: end of data
  // arrives only when the last writer has closed.
  auto pid = spawn_tool(program, args, {-1, out_pipe[1], err_pipe[1]}, spawn);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid.ok()) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return err(pid.error());
  }

  std::string stderr_bytes;
  const int err_fd = err_pipe[0];
  // Error output is drained in parallel. If it were read only after the frames, a talkative
  // decoder could fill that pipe and stop, and the frame loop would wait for it forever.
  std::thread err_reader([&stderr_bytes, err_fd] { stderr_bytes = read_to_end(err_fd); });

  ShakeMeter meter(h);
  {
    FrameRelay relay(meter.frame_bytes());
    const int out_fd = out_pipe[0];
    std::thread reader([&relay, out_fd] { relay.read_from(out_fd); });
    while (const uint8_t* frame = relay.next()) meter.add_frame(frame);
    // The reader uses the relay by reference, so it must be finished before the relay goes out of
    // scope.
    reader.join();
  }
  ::close(out_pipe[0]);

  int status = 0;
  // errno is saved at once, as the join and close that follow may change it.
  int wait_error = wait_child(pid.value(), status) ? 0 : errno;
  err_reader.join();
  ::close(err_fd);
  if (wait_error != 0) return err(std::strerror(wait_error));
  // A decoder that ends with an error code or by a signal makes the whole run fail, even if frames
  // were measured, because the series may be cut short.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bool reported = false;
    for (const auto& e : extra_env) reported = reported || e.rfind(kReportEnvName, 0) == 0;
    std::string text = utf8_lossy(stderr_bytes);
    if (reported) text = without_report_lines(text);
    return err("shake decode failed: " + last_lines_newest_first(text));
  }
  return meter.take();
}

// "-ss" stands before the input arguments and so seeks in the input, while "-t" after them limits
// the output. Times are written with three decimals, that is to the millisecond.
std::vector<std::string> shake_decoder_args(double start, double duration, uint32_t h,
                                            bool hardware_decoding,
                                            const std::vector<std::string>& input_args) {
  std::vector<std::string> args{"-hide_banner"};
  if (hardware_decoding) {
    args.push_back("-hwaccel");
    args.push_back("videotoolbox");
  }
  args.push_back("-ss");
  args.push_back(format_js_fixed(start, 3));
  args.insert(args.end(), input_args.begin(), input_args.end());
  args.push_back("-t");
  args.push_back(format_js_fixed(duration, 3));
  args.push_back("-vf");
  args.push_back(shake_filter_chain(h));
  for (const char* a : {"-an", "-f", "rawvideo", "pipe:1"}) args.push_back(a);
  return args;
}

// Measures one section of a clip. It passes no extra environment, so no decoder report is
// requested and the error text is used without stripping report lines.
Result<ShakeMeasurement> shake_args(const ShakeRequest& request, bool hardware_decoding) {
  EngineRunContext& ctx = *request.context;
  auto input = run_ffmpeg(ctx, request.clip, ctx.analysis_program);
  if (!input.ok()) return err(input.error());
  return measure_shake(ctx.analysis_program,
                       shake_decoder_args(request.start, request.duration, request.height,
                                          hardware_decoding, input.value()),
                       request.height);
}

// ---------------------------------------------------------------------------------------------
// Series, statistics and the cache file.

std::vector<double> moving_mean(const std::vector<double>& values, size_t radius,
                                double divisor) {
  const size_t n = values.size();
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    // The window is clipped at both ends but the divisor stays fixed: with radius 2 and divisor 5,
    // a line of fives gives 15 / 5 = 3 at the first position and 5 from the third on. An empty
    // input skips the loop, so n - 1 is never computed for n = 0.
    const size_t lo = i >= radius ? i - radius : 0;
    const size_t hi = std::min(n - 1, i + radius);
    double sum = 0;
    for (size_t j = lo; j <= hi; ++j) sum += values[j];
    out[i] = sum / divisor;
  }
  return out;
}

std::vector<double> shake_series(const std::vector<ShakePair>& pairs) {
  const size_t n = pairs.size();
  std::vector<double> dx(n), dy(n);
  for (size_t i = 0; i < n; ++i) {
    dx[i] = pairs[i].dx;
    dy[i] = pairs[i].dy;
  }
  const std::vector<double> sx = moving_mean(dx, 2, 5);
  const std::vector<double> sy = moving_mean(dy, 2, 5);
  // Holds the squared change of the smoothed motion between neighbours. A steady pan adds nothing
  // away from the ends, while jerks do: a step from (2, 0) to (5, 4) gives 9 + 16 = 25. The first
  // entry has no predecessor and stays 0.
  std::vector<double> e(n, 0.0);
  for (size_t i = 1; i < n; ++i) {
    const double ddx = sx[i] - sx[i - 1];
    const double ddy = sy[i] - sy[i - 1];
    e[i] = ddx * ddx + ddy * ddy;
  }
  // Averaging squares over 25 values and taking the root afterwards gives a root mean square, one
  // value per pair, in which strong jerks weigh more than in a plain mean.
  std::vector<double> m = moving_mean(e, 12, 25);
  for (auto& v : m) v = std::sqrt(v);
  return m;
}

// Sorts the caller's array in place and needs at least one value. An even count averages the
// middle two: 1, 3, 4, 10 gives 3.5.
double median_of(double* values, size_t count) {
  sort_values(values, count);
  if (count % 2 == 1) return values[count / 2];
  return (values[count / 2 - 1] + values[count / 2]) / 2.0;
}

// Layout: the magic, then dx and dy of each pair as 32-bit floats, lowest byte first on any
// machine. No count is stored, as the file size gives it. Narrowing to float means that decoded
// values may differ slightly from the measured ones.
std::string encode_shake_cache(const std::vector<ShakePair>& pairs) {
  std::string out(kShakeCacheMagic);
  out.reserve(kShakeCacheMagic.size() + 8 * pairs.size());
  auto put = [&out](double v) {
    const float f = static_cast<float>(v);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int b = 0; b < 4; ++b) out += static_cast<char>((bits >> (8 * b)) & 0xFF);
  };
  for (const auto& p : pairs) {
    put(p.dx);
    put(p.dy);
  }
  return out;
}

std::optional<std::vector<ShakePair>> decode_shake_cache(std::string_view bytes) {
  // A file with the magic alone counts as invalid, so at least one pair is needed. The
  // multiple-of-8 test catches a file cut off inside a pair and, with a magic whose length is
  // itself a multiple of 8, keeps get() within the data.
  if (bytes.size() <= kShakeCacheMagic.size() || bytes.size() % 8 != 0) return std::nullopt;
  if (bytes.substr(0, kShakeCacheMagic.size()) != kShakeCacheMagic) return std::nullopt;
  auto get = [&bytes](size_t at) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= uint32_t{static_cast<unsigned char>(bytes[at + b])} << (8 * b);
    float f;
    std::memcpy(&f, &bits, 4);
    return static_cast<double>(f);
  };
  std::vector<ShakePair> pairs;
  pairs.reserve((bytes.size() - kShakeCacheMagic.size()) / 8);
  for (size_t at = kShakeCacheMagic.size(); at < bytes.size(); at += 8) {
    ShakePair p{get(at), get(at + 4)};
    if (!std::isfinite(p.dx) || !std::isfinite(p.dy)) return std::nullopt;  // never measured
    pairs.push_back(p);
  }
  return pairs;
}

}  // namespace vl
