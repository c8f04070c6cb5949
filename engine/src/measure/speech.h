#pragma once
// Speech in a clip's audio: the voiced-block check and the band loudness probe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vl {

struct EngineRunContext;

// Mean volume (dB) of the clip's audio band-passed to [low, high] Hz; absent without a
// reading. Fails only when vl-analysis cannot be started.
Result<std::optional<double>> probe_speech(const EngineRunContext& ctx, const std::string& clip,
                                           uint32_t low, uint32_t high);
// The reading of one volumedetect output text (standard error, then standard output).
std::optional<double> mean_volume_reading(std::string_view text);
// "highpass=f={low},lowpass=f={high},volumedetect"
std::string speech_band_filter(uint32_t low, uint32_t high);

// The voiced-block decision over 8 kHz mono float samples (little-endian bytes).
struct SpeechVerdict {
  bool speech = false;
  double share = 0;       // voiced blocks / blocks
  double modulation = 0;  // spread of the voiced block levels relative to their mean
};
SpeechVerdict judge_speech_samples(std::string_view f32le_bytes);

// The whole check of a clip: its audio as 8 kHz mono floats, the verdict, and for speech the
// band levels. Fails when vl-analysis cannot start or a band probe fails.
struct SpeechCheck {
  bool speech = false;
  double percent = 0;     // Number(share.toFixed(2)) * 100
  double modulation = 0;  // Number(modulation.toFixed(2))
  bool has_bands = false;
  std::optional<double> fundamental, presence;
  std::optional<double> eq[4];  // 60-100, 100-200, 200-400, 400-800
};
Result<SpeechCheck> check_speech(const EngineRunContext& ctx, const std::string& clip);

}  // namespace vl
