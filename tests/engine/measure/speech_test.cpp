// Speech in a clip's audio: volume readings, the voiced-block decision and real clips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "setup/context.h"
#include "setup/options.h"
#include "measure/speech.h"
#include "support/fixtures.h"

namespace vl {
namespace {

// Covers the text parser and the filter string without running any program. A missing or infinite
// level must give an empty result, while a malformed number gives a NaN that is still present.
TEST(SpeechReading, MeanVolumeTexts) {
  struct Case {
    const char* text;
    std::optional<double> expect;
  };
  // The space after the colon is optional and the first match wins: with -23.4 followed by -1.0,
  // the reading is -23.4.
  std::vector<Case> cases = {
      {"[Parsed_volumedetect_2 @ 0x1] mean_volume: -91.0 dB\n", -91},
      {"mean_volume:-5 dB", -5},
      {"mean_volume: 0.0 dB", 0},
      {"mean_volume: -23.4 dB\nmean_volume: -1.0 dB", -23.4},
      {"mean_volume: -inf dB", std::nullopt},
      {"mean_volume:", std::nullopt},
      {"max_volume: -3.0 dB", std::nullopt},
      {"mean_volume:\xC2\xA0-7.5 dB", -7.5},  // ECMAScript white space includes U+00A0
  };
  for (const auto& c : cases) {
    auto r = mean_volume_reading(c.text);
    // Presence is compared first, so a one-sided result fails here and the optionals are
    // dereferenced only when both hold a value.
    EXPECT_EQ(r.has_value(), c.expect.has_value()) << c.text;
    if (r && c.expect) {
      EXPECT_EQ(*r, *c.expect) << c.text;
    }
  }
  // This case sits outside the table because NaN compares unequal to itself, so EXPECT_EQ could
  // not check it.
  auto nan = mean_volume_reading("mean_volume: 1.2.3 dB");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  // The cutoffs print without decimals, and volumedetect comes last so that it measures only what
  // the two filters let through.
  EXPECT_EQ(speech_band_filter(85, 300), "highpass=f=85,lowpass=f=300,volumedetect");
}

// Builds raw 32-bit float audio, one block of 2000 samples (8000 bytes) per level. The sign flips
// on each sample, so a level of 0.2 gives squares of 0.04 throughout and an RMS of 0.2.
std::string samples(const std::vector<double>& block_levels, size_t extra = 0) {
  std::string out;
  for (double level : block_levels)
    for (int k = 0; k < 2000; ++k) {
      float f = static_cast<float>((k % 2 == 0) ? level : -level);  // rms = level
      out.append(reinterpret_cast<const char*>(&f), 4);
    }
  out.append(extra, '\0');
  return out;
}

TEST(SpeechVerdict, BlockRules) {
  // Eight blocks: five voiced with varied levels, three silent.
  std::vector<double> levels = {0.0, 0.05, 0.2, 0.0, 0.08, 0.3, 0.0, 0.1};
  // Eight blocks make exactly 16000 samples; the next check drops one sample from the same data
  // and the verdict flips.
  EXPECT_TRUE(judge_speech_samples(samples(levels)).speech);
  // 15999 samples: too few.
  std::string cut = samples(levels).substr(0, 15999 * 4);
  EXPECT_FALSE(judge_speech_samples(cut).speech);
  // One byte short of a single block and not a multiple of four, so the input also ends inside a
  // float.
  EXPECT_FALSE(judge_speech_samples(std::string(7999, '\0')).speech);
  // Four voiced blocks are too few, whatever their levels.
  EXPECT_FALSE(judge_speech_samples(samples({0, 0.05, 0.2, 0, 0.08, 0.3, 0, 0})).speech);
  // Steady levels (no modulation) are not speech.
  EXPECT_FALSE(judge_speech_samples(samples({0, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0})).speech);
  // Quiet voiced blocks (mean not above 0.01) are not speech.
  EXPECT_FALSE(judge_speech_samples(samples({0, 0.005, 0.009, 0.005, 0.009, 0.005, 0.009, 0})).speech);
}

EngineRunContext context() {
  std::string s = vltest::stage_dir();
  return make_engine_context(s + "/vl-analysis", s + "/vl-probe", s + "/vl-render", frame_rate_25(),
                             EngineOptions{});
}

// The volume expression repeats every 1.5 seconds: full level for the first second, then 0.01. At
// t=1.2 the remainder is 1.2, so the sound is quiet; at t=1.6 it is 0.1, so it is loud again.
TEST(SpeechClip, SpeechNoiseAndSilence) {
  // Synthesised speech gated into phrases, pink noise, and a clip without audio.
  std::string speech = vltest::make_clip(
      "measure-speech.mkv",
      {"-f", "lavfi", "-i",
       "flite=text='Hello there. This is a short piece to camera about the weather and the sea. "
       "We will be back after the break with more news.',"
       "volume='if(lt(mod(t\\,1.5)\\,1)\\,1\\,0.01)':eval=frame",
       "-f", "lavfi", "-i", "color=gray:s=64x36:r=25", "-shortest", "-c:v", "libx264", "-preset",
       "ultrafast", "-c:a", "flac"},
      "ffmpeg");  // the flite source is not in the bundle's FFmpeg
  std::string noise = vltest::make_clip(
      "measure-noise.mkv", {"-f", "lavfi", "-i", "anoisesrc=d=6:c=pink:a=0.3", "-f", "lavfi", "-i",
                            "color=gray:s=64x36:r=25", "-shortest", "-c:v", "libx264", "-preset",
                            "ultrafast", "-c:a", "flac"});
  // With no audio input for -shortest to follow, the colour source needs its own duration or the
  // encode would not end.
  std::string mute = vltest::make_clip(
      "measure-mute.mkv", {"-f", "lavfi", "-i", "color=gray:s=64x36:r=25:d=2", "-c:v", "libx264",
                           "-preset", "ultrafast"});
  EngineRunContext ctx = context();
  auto s = check_speech(ctx, speech);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(s.value().speech);
  EXPECT_GT(s.value().percent, 35);
  EXPECT_GT(s.value().modulation, 0.25);
  // Must hold before the band optionals below are dereferenced.
  ASSERT_TRUE(s.value().has_bands);
  EXPECT_LT(*s.value().fundamental, 0);
  EXPECT_LT(*s.value().presence, 0);
  for (const auto& eq : s.value().eq) EXPECT_TRUE(eq.has_value());

  auto n = check_speech(ctx, noise);
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n.value().speech);
  // A clip without audio is a successful check with a negative verdict, not an error.
  auto m = check_speech(ctx, mute);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m.value().speech);

  // The result has two layers: ok() says whether the probe ran, and the inner optional whether it
  // found a level. The mute clip gives success with an empty optional.
  auto band = probe_speech(ctx, noise, 85, 300);
  ASSERT_TRUE(band.ok());
  ASSERT_TRUE(band.value());
  EXPECT_LT(*band.value(), 0);
  auto none = probe_speech(ctx, mute, 85, 300);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());

  // Keep this last, since it changes the shared context. A program that cannot be started must
  // surface as an error, not as "no speech".
  ctx.analysis_program = "/nonexistent/vl-analysis";
  EXPECT_FALSE(check_speech(ctx, speech).ok());
  EXPECT_FALSE(probe_speech(ctx, speech, 85, 300).ok());
}

}  // namespace
}  // namespace vl
