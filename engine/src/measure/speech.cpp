/*
 * Decides whether a clip's audio holds speech and, if so, how loud chosen frequency bands are.
 * check_speech first has the analysis program decode the audio to raw samples, which
 * judge_speech_samples cuts into blocks and judges by their levels. For speech, probe_speech then
 * runs the program again for each band, and mean_volume_reading picks the level out of the printed
 * text. A run that cannot start ends the check with an error, while a missing reading just leaves
 * a value empty.
 */
#include "measure/speech.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "setup/context.h"
#include "base/jsnum.h"
#include "media/media.h"
#include "base/stats.h"
#include "base/process.h"
#include "base/result.h"
#include "base/utf8.h"

namespace vl {

std::string speech_band_filter(uint32_t low, uint32_t high) {
  return "highpass=f=" + std::to_string(low) + ",lowpass=f=" + std::to_string(high) +
         ",volumedetect";
}

// Uses the first occurrence of the key: "mean_volume: -23.5 dB" gives -23.5, as the scan stops at
// the space.
std::optional<double> mean_volume_reading(std::string_view text) {
  static constexpr std::string_view kKey = "mean_volume:";
  size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = text.substr(at + kKey.size());
  // Skip leading ECMAScript white space.
  std::string_view trimmed = trim_js_space(after);
  if (trimmed.empty()) return std::nullopt;
  size_t skip = static_cast<size_t>(trimmed.data() - after.data());
  std::string_view s = after.substr(skip);
  std::string number;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    number += '-';
    ++i;
  }
  size_t run = i;
  while (run < s.size() && (std::isdigit(static_cast<unsigned char>(s[run])) || s[run] == '.')) ++run;
  // A sign with no digits after it, as in "-inf", counts as no reading.
  if (run == i) return std::nullopt;
  number.append(s.substr(i, run - i));
  return parse_js_number(number);
}

Result<std::optional<double>> probe_speech(const EngineRunContext& ctx, const std::string& clip,
                                           uint32_t low, uint32_t high) {
  auto run = run_tool(ctx.analysis_program, {"-hide_banner", "-i", clip, "-vn", "-af",
                                             speech_band_filter(low, high), "-f", "null", "-"});
  if (!run.ok()) return err(run.error());
  // The exit status is not examined; a run that printed no level ends as an empty reading.
  std::string text = utf8_lossy(run.value().stderr_bytes) + utf8_lossy(run.value().stdout_bytes);
  return mean_volume_reading(text);
}

SpeechVerdict judge_speech_samples(std::string_view bytes) {
  SpeechVerdict v;
  if (bytes.size() < 8000) return v;
  size_t samples = bytes.size() / 4;
  // At 8 kHz this asks for two seconds, so n below is at least 8.
  if (samples < 16000) return v;
  // Blocks last a quarter of a second; samples after the last full block are ignored.
  size_t n = samples / 2000;
  std::vector<double> rms(n);
  for (size_t b = 0; b < n; ++b) {
    double sum = 0;
    for (size_t k = 0; k < 2000; ++k) {
      float f;
      // Copied because the bytes need not be aligned for a float.
      std::memcpy(&f, bytes.data() + 4 * (b * 2000 + k), 4);
      double x = f;
      sum += x * x;
    }
    rms[b] = std::sqrt(sum / 2000);
  }
  std::vector<double> sorted = sorted_copy(rms);
  // The index stays below n: 8 blocks take element 0, 25 take element 2.
  double p10 = sorted[static_cast<size_t>(std::floor(static_cast<double>(n) * 0.1))];
  // The threshold follows the clip's own quiet level: 0.002 gives about 0.008, while 0.0005 would
  // give 0.002 and is raised to 0.004.
  double threshold = (p10 + 1e-9) * 4;
  if (threshold < 0.004) threshold = 0.004;
  std::vector<double> voiced;
  for (double r : rms)
    if (r > threshold) voiced.push_back(r);
  // Also keeps the divisions by the voiced count and mean away from zero.
  if (voiced.size() < 5) return v;
  double share = static_cast<double>(voiced.size()) / static_cast<double>(n);
  double mean = 0;
  for (double r : voiced) mean += r;
  mean /= static_cast<double>(voiced.size());
  double var = 0;
  for (double r : voiced) var += (r - mean) * (r - mean);
  // Standard deviation over mean: levels split evenly between 0.02 and 0.06 give 0.02 / 0.04 =
  // 0.5.
  double modulation = std::sqrt(var / static_cast<double>(voiced.size())) / mean;
  v.share = share;
  v.modulation = modulation;
  v.speech = share > 0.35 && mean > 0.01 && modulation > 0.25;
  return v;
}

Result<SpeechCheck> check_speech(const EngineRunContext& ctx, const std::string& clip) {
  SpeechCheck c;
  auto run = run_tool(ctx.analysis_program,
                      {"-hide_banner", "-loglevel", "error", "-i", clip, "-vn", "-af",
                       "highpass=f=300,lowpass=f=3400", "-ac", "1", "-ar", "8000", "-f", "f32le",
                       "-"});
  if (!run.ok()) return err(run.error());
  // A run that started but failed reports no speech, not an error.
  if (!run.value().success()) return c;
  SpeechVerdict v = judge_speech_samples(run.value().stdout_bytes);
  if (!v.speech) return c;
  c.speech = true;
  // Rounding comes before the multiplication, so the percentage may not be whole: 0.57 becomes
  // 56.99999999999999.
  c.percent = parse_js_number(format_js_fixed(v.share, 2)) * 100;
  c.modulation = parse_js_number(format_js_fixed(v.modulation, 2));
  auto fund = probe_speech(ctx, clip, 85, 300);
  if (!fund.ok()) return err(fund.error());
  auto pres = probe_speech(ctx, clip, 1000, 3000);
  if (!pres.ok()) return err(pres.error());
  if (!fund.value()) return c;
  static const uint32_t kBands[4][2] = {{60, 100}, {100, 200}, {200, 400}, {400, 800}};
  for (int i = 0; i < 4; ++i) {
    auto eq = probe_speech(ctx, clip, kBands[i][0], kBands[i][1]);
    if (!eq.ok()) return err(eq.error());
    c.eq[i] = eq.value();
  }
  // The four eq levels are already stored here, so they can be present while has_bands is false.
  if (!pres.value()) return c;
  c.has_bands = true;
  c.fundamental = fund.value();
  c.presence = pres.value();
  return c;
}

}  // namespace vl
