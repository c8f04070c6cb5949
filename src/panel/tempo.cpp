// The tempo of a song for the panel: a verified tempo when one is known for the song's content,
// else an earlier analysis from our cache, else a fresh detection on decoded mono audio.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "core/app.h"
#include "jobfiles/digest.h"
#include "jobfiles/lock.h"
#include "base/utf8.h"
#include "core/media_tool.h"
#include "mediatools/sidecar.h"
#include "jobfiles/lock.h"
#include "panel/media.h"
#include "panel/panel.h"
#include "core/json_text.h"
#include "core/paths.h"

namespace vl {

namespace {

// One onset value covers a hop of 256 samples at 11025 Hz, about 43.07 values per second. The hop
// in detect_song_tempo and the rate in decode_song_samples must change together with this, or
// every reported tempo is scaled wrongly.
constexpr double kEnvelopeRate = 11025.0 / 256.0;         // envelope values per second
constexpr double kLagToBpm = 60.0 * kEnvelopeRate;         // 2583.984375 / lag
// Without a tapped tempo the search covers lags 12 to 52, which is about 215.3 down to 49.7 BPM.
constexpr int kMinLag = 12;
constexpr int kMaxLag = 52;
// Ninety seconds of mono floats at 11025 Hz take 3969000 bytes, so a full excerpt fits well under
// this cap.
constexpr size_t kDecodeCap = 8388608;
constexpr size_t kMinDecodedBytes = 882000;               // 20 s of samples
constexpr size_t kKeyChunk = 1048576;

// The key is a hash of the file's bytes, so a renamed or moved song still finds its entries, while
// an edited one gets a new key. Reading in chunks keeps memory constant for large files.
std::optional<std::string> song_content_key(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Sha256 hash;
  std::vector<char> buffer(kKeyChunk);
  bool ok = hash.ok();
  while (ok) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read has delivered nothing, so it is repeated; any other error drops the key
    // instead of hashing part of a file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    hash.update(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  std::string key = hash.hex();
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// An entry's usable tempo and source label (the fallback label when it has none).
std::optional<SongTempo> read_tempo_entry(const std::string& path, const char* fallback_source) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  nlohmann::json doc = parse_json_or_discarded(*text);
  if (!doc.is_object()) return std::nullopt;
  auto bpm = doc.find("bpm");
  if (bpm == doc.end() || !bpm->is_number()) return std::nullopt;
  double value = bpm->get<double>();
  if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
  auto source = doc.find("source");
  // The parsed number travels along beside the double so that a reply can repeat it as stored: an
  // entry holding 120 is not turned into 120.0.
  return SongTempo{value, source != doc.end() && source->is_string() ? source->get<std::string>() : fallback_source,
                   *bpm};
}

// A bar is taken as four beats of 60 / bpm seconds, so 120 BPM gives 2.0. A tiny positive tempo
// can overflow the division, and JSON has no infinity, hence the null.
nlohmann::json bar_seconds_of(double bpm) {
  double bar = 240.0 / bpm;
  return std::isfinite(bar) ? nlohmann::json(bar) : nlohmann::json(nullptr);
}

// The exit code means something only after a normal exit, so WIFEXITED comes first. A clean exit
// with too little audio is refused too, which lets decode_song_samples try its other start
// position.
bool accepted_decode(const MediaToolOutput& run) {
  return WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0 && !run.stdout_truncated &&
         !run.stderr_truncated && run.stdout_bytes.size() >= kMinDecodedBytes;
}

// The detector's autocorrelation of the smoothed onset envelope.
struct Autocorrelation {
  // This is a reference to the caller's vector, which must outlive the object.
  const std::vector<double>& s;
  std::vector<double> values;  // index L, for 1 <= L < N
  // Computing every lag is quadratic: 90 s of audio gives 3873 values and about 7.5 million
  // products. Dividing by the number of pairs makes long lags, which have fewer of them,
  // comparable with short ones.
  explicit Autocorrelation(const std::vector<double>& smoothed) : s(smoothed), values(smoothed.size(), 0.0) {
    const long n = static_cast<long>(s.size());
    for (long lag = 1; lag < n; ++lag) {
      double sum = 0;
      for (long k = 0; k + lag < n; ++k) sum += s[k] * s[k + lag];
      values[lag] = sum / static_cast<double>(n - lag);
    }
  }
  // Lags outside the table read as zero, so callers can probe doubled lags and neighbours without
  // checking bounds.
  double operator()(long lag) const {
    if (lag < 1 || lag >= static_cast<long>(values.size())) return 0.0;
    return values[lag];
  }
};

// Fits a parabola through the peak and its two neighbours and returns the vertex's distance from
// lag. With 1, 3, 2 the result is (1 - 2) / (2 * -3), about 0.17 towards the larger neighbour. A
// nearly straight line has no usable vertex and gives 0.
double refine_offset(const Autocorrelation& a, long lag) {
  double left = a(lag - 1), mid = a(lag), right = a(lag + 1);
  double d = left - 2 * mid + right;
  if (std::fabs(d) <= 1e-12) return 0.0;
  return std::clamp((left - right) / (2 * d), -0.5, 0.5);
}

// The phase with the greatest sum of S over the period, and that sum.
std::pair<long, double> strongest_phase(const std::vector<double>& s, long period) {
  long best = 0;
  // The sums of S are never negative, so starting at -1 makes phase 0 a valid result even if all
  // are zero; ties keep the earliest phase.
  double best_sum = -1;
  for (long p = 0; p < period; ++p) {
    double sum = 0;
    for (long k = p; k < static_cast<long>(s.size()); k += period) sum += s[k];
    if (sum > best_sum) {
      best_sum = sum;
      best = p;
    }
  }
  return {best, best_sum};
}

double phase_sum(const std::vector<double>& s, long start, long period) {
  double sum = 0;
  for (long k = start; k < static_cast<long>(s.size()); k += period) sum += s[k];
  return sum;
}

}  // namespace

// Turns loudness rises into an onset curve, finds the lag at which that curve best repeats, then
// sharpens the lag using its multiples. A tapped tempo narrows the search to within 12 percent and
// switches off both the preference for middling tempos and the halving step. The result is empty
// for audio that is too short, has no rises or lands outside 40 to 300 BPM.
std::optional<double> detect_song_tempo(const std::vector<float>& samples, std::optional<double> tap_bpm) {
  const size_t n = samples.size();
  // This also keeps the unsigned n - 512 below from wrapping; 4096 samples give 15 frames.
  if (n < 4096) return std::nullopt;
  const size_t frames = (n - 512) / 256 + 1;
  std::vector<double> energy(frames, 0.0);
  for (size_t k = 0; k < frames; ++k) {
    double sum = 0;
    for (size_t i = 256 * k; i < 256 * k + 512; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    energy[k] = sum;
  }
  const long count = static_cast<long>(frames) - 1;
  std::vector<double> onset(count);
  double mean = 0;
  for (long k = 0; k < count; ++k) {
    onset[k] = std::max(energy[k + 1] - energy[k], 0.0);
    mean += onset[k];
  }
  mean /= static_cast<double>(count);
  // Silence or steadily falling energy has no rises and would divide by zero. The negated form
  // also catches a NaN mean from bad samples.
  if (!(mean > 0)) return std::nullopt;
  for (double& v : onset) v /= mean;
  auto o = [&](long k) { return k < 0 || k >= count ? 0.0 : onset[k]; };
  std::vector<double> s(count);
  for (long k = 0; k < count; ++k) {
    // A 1-2-3-2-1 weighted average, so onsets that fall a frame or two off the grid still line up
    // in the autocorrelation.
    s[k] = (o(k - 2) + 2 * o(k - 1) + 3 * o(k) + 2 * o(k + 1) + o(k + 2)) / 9.0;
  }
  Autocorrelation a(s);

  long low = kMinLag, high = kMaxLag;
  if (tap_bpm) {
    const double t = *tap_bpm;
    // The faster limit gives the shorter lag. A tap of 120 yields lags 19 to 24, around the exact
    // 21.53.
    low = static_cast<long>(std::round(60.0 / (1.12 * t) * kEnvelopeRate));
    high = static_cast<long>(std::round(60.0 / (0.88 * t) * kEnvelopeRate));
    // The lag after the longest candidate must exist, since refine_offset reads it. The untapped
    // branch asks the same: 52 + 1 < count means at least 54 values.
    if (!(high + 1 < count) || low > high) return std::nullopt;
  } else if (count < 54) {
    return std::nullopt;
  }

  long h = low;
  double best = -INFINITY;
  for (long lag = low; lag <= high; ++lag) {
    // A true beat also repeats at twice its lag and often at half of it. An odd lag has no exact
    // half, so the better of both roundings counts: 21 tries 11 and 10.
    double score = a(lag) + 0.4 * a(2 * lag) + 0.4 * std::max(a((lag + 1) / 2), a(lag / 2));
    double weight = 1.0;
    if (!tap_bpm) {
      // The distance from 120 BPM is measured in log terms, so 60 and 240 are treated alike, both
      // weighing about 0.55 against 1.0 at 120. The weight stays above 0.35, so a strong peak far
      // away can still win.
      double x = std::log(kLagToBpm / static_cast<double>(lag) / 120.0);
      weight = 0.35 + 0.65 * std::exp(-(x * x) / 0.405);
    }
    double value = score * weight;
    if (value > best) {
      best = value;
      h = lag;
    }
  }

  if (!tap_bpm) {
    const long k2 = 2 * h;
    // The peak may sit on half beats. Doubling the lag is considered only if the slower pulse
    // stays at 55 BPM or above and repeats nearly as well; h = 13 (198.8 BPM) would become 26
    // (99.4 BPM).
    if (k2 <= kMaxLag && kLagToBpm / k2 >= 55 && a(k2) >= 0.8 * a(h) && k2 < count / 4) {
      auto [phase, top] = strongest_phase(s, k2);
      // Compares the strongest pulse train at the doubled lag with the hits halfway between. If
      // those are clearly weaker, they are subdivisions and the slower pulse is the beat; if about
      // equal, the faster lag stays.
      double off_beat = phase_sum(s, phase + h, k2);
      if (off_beat < 0.8 * top) {
        const long k4 = 4 * h;
        if (k4 > kMaxLag || kLagToBpm / k4 < 55) {
          h = k2;
        } else if (a(k4) >= 0.8 * a(k2) && k4 < count / 4) {
          auto [phase4, top4] = strongest_phase(s, k4);
          h = phase_sum(s, phase4 + k2, k4) < 0.8 * top4 ? k4 : k2;
        } else {
          h = k2;
        }
      }
    }
  }

  double u = static_cast<double>(h) + refine_offset(a, h);
  double lower = -INFINITY, upper = INFINITY;
  if (tap_bpm) {
    lower = kLagToBpm / (1.12 * *tap_bpm);
    upper = kLagToBpm / (0.88 * *tap_bpm);
  }
  // Only lags within the first third of the curve are used, where enough pairs remain to average,
  // and at most the eighth multiple.
  const long harmonics = std::min<long>((count / 3) / h, 8);
  for (long order = 2; order <= harmonics; ++order) {
    long centre = static_cast<long>(std::round(u * static_cast<double>(order)));
    long peak = std::max(centre - 2, 0L);
    for (long lag = peak + 1; lag <= centre + 2; ++lag) {
      if (a(lag) >= a(peak)) peak = lag;
    }
    // Dividing a peak at a multiple by its order shrinks the rounding error by the same factor.
    // From u = 21.5, order 2 searches 41 to 45, and a refined peak at 43.1 gives 21.55. Each order
    // starts from the improved value, so they must run in ascending order.
    double refined = (static_cast<double>(peak) + refine_offset(a, peak)) / static_cast<double>(order);
    // A multiple that drifts outside the tapped range ends the refinement and keeps the last good
    // lag; without a tap the limits are infinite.
    if (refined < lower || refined > upper) break;
    u = refined;
  }
  double bpm = kLagToBpm / u;
  if (!std::isfinite(bpm) || bpm < 40 || bpm > 300) return std::nullopt;
  return std::round(bpm * 100.0) / 100.0;
}

std::optional<std::vector<float>> decode_song_samples(const std::string& analysis_program, const std::string& song,
                                                      PanelClock::time_point deadline) {
  // Starting 15 s in passes over an intro. A 30 s song then yields only 15 s, under the 20 s
  // minimum, so the second attempt starts from the beginning. Both share one deadline.
  for (const char* skip : {"15", "0"}) {
    MediaToolCommand command{analysis_program,
                             {"-hide_banner", "-v", "error", "-ss", skip, "-t", "90", "-i", song, "-ac", "1", "-ar",
                              "11025", "-f", "f32le", "-"}};
    MediaToolResult run = run_media_tool(command, deadline, kDecodeCap);
    // No result at all from the tool ends the search, whereas a result that is refused moves on to
    // the next start.
    if (!run) return std::nullopt;
    if (!accepted_decode(*run)) continue;
    const std::string& bytes = run->stdout_bytes;
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);  // little-endian, as the host
    return samples;
  }
  return std::nullopt;
}

std::optional<SongTempo> read_analyzed_tempo(const std::string& folder, const std::string& key) {
  return read_tempo_entry(child_path(folder, key + ".json"), "analyzed song");
}

void write_analyzed_tempo(const std::string& folder, const std::string& key, const std::string& file_name, bool tapped,
                          double bpm) {
  // The key holds only the song's content, so a tempo steered by a tap must not be stored as the
  // song's own.
  if (tapped) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  nlohmann::ordered_json entry;
  entry["analysisMode"] = "unhinted";
  entry["analyzed"] = true;
  entry["bpm"] = bpm;
  entry["source"] = file_name;
  // The replace handler substitutes invalid UTF-8 in the file name, which would otherwise make
  // dump throw.
  const std::string text = entry.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const std::string target = child_path(folder, key + ".json");
  (void)replace_file_synced(folder, target, text);  // a cache entry that cannot be kept is analysed again
}

PanelReply panel_song_tempo(const SongTempoRequest& request, App& app, PanelClock::time_point deadline) {
  const std::string& path = request.source_path;
  struct stat st {};
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return PanelReply::failure(400, "sourcePath must be an absolute path to the selected song file.");
  }
  const char* home = std::getenv("HOME");
  const std::string verified_folder = std::string(home ? home : "") + (home ? "/" : "") +
                                      "Library/Application Support/Velloran/verified-tempos";
  const std::optional<double> tap = request.tap_bpm;
  if (tap && !(std::isfinite(*tap) && *tap >= 40 && *tap <= 300)) {
    return PanelReply::failure(400, "tapBpm must be between 40 and 300.");
  }
  auto key = song_content_key(path);
  if (!key) return PanelReply::failure(500, "Could not read the song file.");
  // A verified tempo wins even over a tap, and answers before any tool is located or audio
  // decoded.
  if (auto verified = read_tempo_entry(child_path(verified_folder, *key + ".json"), "verified song")) {
    return PanelReply::success(200, nlohmann::json{{"barSeconds", bar_seconds_of(verified->bpm)},
                                                   {"bpm", verified->bpm_value},
                                                   {"source", verified->source},
                                                   {"verified", true}});
  }
  auto support = resolve_app_support_dir();
  if (!support) return PanelReply::failure(500, support.error());
  const std::string analyzed_folder = child_path(*support, "analyzed-tempos");
  // A tap asks for a new detection near it, so the cached unhinted result is passed over.
  if (!tap) {
    if (auto cached = read_analyzed_tempo(analyzed_folder, *key)) {
      return PanelReply::success(200, nlohmann::json{{"analyzed", true},
                                                     {"barSeconds", bar_seconds_of(cached->bpm)},
                                                     {"bpm", cached->bpm_value},
                                                     {"source", cached->source}});
    }
  }
  auto tools = locate_sidecar(app);
  if (!tools) return PanelReply::failure(500, tools.error());
  auto samples = decode_song_samples(tools->analysis, path, deadline);
  if (!samples) return PanelReply::failure(500, "Could not decode the song's audio for analysis.");
  auto bpm = detect_song_tempo(*samples, tap);
  if (!bpm) return PanelReply::failure(422, "No steady tempo found in this song \u2014 type the BPM instead.");
  std::string name;
  if (auto file_name = file_name_of(path)) name = utf8_lossy(*file_name);
  if (!tap) write_analyzed_tempo(analyzed_folder, *key, name, false, *bpm);
  return PanelReply::success(
      200, nlohmann::json{{"analyzed", true}, {"barSeconds", bar_seconds_of(*bpm)}, {"bpm", *bpm}, {"source", name}});
}

}  // namespace vl
