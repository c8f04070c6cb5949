// A cold engine run leaves exactly the outputs recorded in cold_outputs.golden: its standard
// output (lines and events), the report rows, the guard records and the content of every cache
// file it writes. Work on how the run is scheduled (which child starts when, how pipes are read,
// thread counts) must leave all of these byte for byte as they were.
//
// The clips are generated here with the staged FFmpeg (single-threaded x264, so the bytes do not
// depend on the core count); the recorded outputs depend on that FFmpeg build, whose version line
// heads the golden file: under another build the comparison is skipped, not failed.
//
// To record the outputs again after a deliberate change of what the engine computes, run
//   VL_RECORD_GOLDEN=1 build/velloran_tests --gtest_filter='EngineColdOutputs.*'
// and commit the rewritten tests/engine/run/cold_outputs.golden with the change.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

std::string texture_png() {
  return vltest::make_clip("golden-texture.png",
                           {"-f", "lavfi", "-i",
                            "color=gray:s=240x135,noise=alls=100:allf=u:all_seed=5,scale=960:540:flags=bicubic",
                            "-frames:v", "1"});
}

// The texture cropped to 640x360 along x(t), y(t), encoded single-threaded.
std::string crop_clip(const std::string& name, int seconds, const std::string& rate, const std::string& x,
                      const std::string& y, const std::string& tail = "") {
  return vltest::make_clip(name, {"-loop", "1", "-framerate", rate, "-t", std::to_string(seconds), "-i",
                                  texture_png(), "-vf",
                                  "crop=640:360:x='" + x + "':y='" + y + "'" + tail + ",format=yuv420p",
                                  "-c:v", "libx264", "-threads", "1", "-preset", "ultrafast", "-g", "25"});
}

struct ColdCase {
  const char* label;
  std::string (*clip)();
  std::vector<std::string> flags;
};

// Light grain in time, as a camera sensor gives: no two frames are the same.
const std::string kGrain = ",noise=alls=6:allf=t:all_seed=9";

// Still 0-3.5 s, 4.5-8 s and 9-12 s, shaken in between: several moments, the whole-clip shake
// data stored.
std::string moments_clip() {
  const std::string shaky = "between(t,3.5,4.5)+between(t,8,9)";
  return crop_clip("golden-moments.mp4", 12, "25", "160+if(" + shaky + ",40*sin(t*37),0)",
                   "90+if(" + shaky + ",25*cos(t*29),0)", kGrain);
}
// A pan in steps of five frames: the grey frames repeat, so no whole-clip shake data is stored and
// every moment decodes its own stretch.
std::string repeats_clip() { return crop_clip("golden-repeats.mp4", 8, "25", "40+8*floor(t*5)", "90"); }
// 24 frames a second: the 25 fps chains duplicate a frame each second by design.
std::string rate24_clip() {
  return crop_clip("golden-24fps.mp4", 8, "24", "60+20*t+if(gt(t,5),30*sin(t*31),0)", "90", kGrain);
}
// Almost flat grey: no fields on the first pass, measured again with contrast normalisation.
std::string flat_clip() {
  return vltest::make_clip("golden-flat.mp4",
                           {"-f", "lavfi", "-i", "color=0x808080:s=640x360:r=25:d=6,noise=alls=2:allf=t:all_seed=3",
                            "-vf", "format=yuv420p", "-c:v", "libx264", "-threads", "1", "-preset", "ultrafast",
                            "-g", "25"});
}

// Moderate movement numbers and every moment.
const std::vector<std::string> kMoments = {"--floor", "1.6", "--barmax", "3.5", "--maxscore", "6.0",
                                           "--dirweight", "0", "--no-false-start", "--moments", "all"};

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The run's measured duration is the one value that differs between identical runs.
std::string without_durations(std::string text) {
  const std::string key = "\"analysisMs\":";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size())) {
    size_t from = at + key.size(), to = from;
    while (to < text.size() && text[to] != ',' && text[to] != '}') ++to;
    text.replace(from, to - from, "_");
  }
  return text;
}

std::string extension_of(const std::string& name) {
  size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(dot);
}

// Everything a cold run of the clip leaves, with its folders named by placeholders.
std::string cold_outputs(const ColdCase& c) {
  const std::string clip = c.clip();
  const std::string root = vltest::fresh_dir("cold-outputs");
  const std::string out = root + "/out", cache = root + "/cache";
  const std::string stage = vltest::stage_dir();
  std::vector<std::string> args = {"--engine-child", "--json", "--dry-run", "--out", out};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  args.push_back(clip);
  auto run = vltest::run_velloran(args,
                                  {"FFMPEG=" + stage + "/vl-analysis", "FFPROBE=" + stage + "/vl-probe",
                                   "FFMPEG_ENC=" + stage + "/vl-render", "VELLORAN_CACHE_DIR=" + cache,
                                   // The analysis filter's worker threads hand back their fields in
                                   // the order they finish, which moves the measured values a little
                                   // from run to run; one worker makes the filter's answer repeatable.
                                   "OMP_NUM_THREADS=1"});
  std::string text = "== " + std::string(c.label) + " exit " + std::to_string(run.status) + "\n";
  text += "-- stdout\n" + without_durations(run.out);
  text += "-- stderr\n" + run.err;
  for (const std::string& name : vltest::list_dir(out + "/data")) {
    if (name == "guards") continue;
    text += "-- data/" + name + "\n" + vltest::read_file(out + "/data/" + name);
  }
  for (const std::string& name : vltest::list_dir(out + "/data/guards"))
    text += "-- guard record\n" + vltest::read_file(out + "/data/guards/" + name) + "\n";
  // Cache file names hash the clip's file stamp (its time of change); their content does not.
  std::vector<std::string> entries;
  for (const std::string& name : vltest::list_dir(cache))
    entries.push_back(extension_of(name) + " " + sha256_hex(vltest::read_file(cache + "/" + name)));
  std::sort(entries.begin(), entries.end());
  text += "-- cache files\n";
  for (const std::string& e : entries) text += e + "\n";
  replace_all(text, out, "{out}");
  replace_all(text, clip, "{clip}");
  return text;
}

std::string ffmpeg_version_line() {
  auto run = vltest::run_process(vltest::stage_dir() + "/vl-analysis", {"-version"});
  return run.out.substr(0, run.out.find('\n'));
}

TEST(EngineColdOutputs, MatchTheRecordedOutputs) {
  const std::vector<ColdCase> cases = {
      {"several moments", moments_clip, kMoments},
      {"repeated grey frames", repeats_clip, {}},
      {"24 fps source", rate24_clip, {}},
      {"low contrast", flat_clip, {}},
  };
  std::string text = "ffmpeg: " + ffmpeg_version_line() + "\n";
  for (const ColdCase& c : cases) text += cold_outputs(c);

  const std::string golden = vltest::source_dir() + "/tests/engine/run/cold_outputs.golden";
  if (const char* record = std::getenv("VL_RECORD_GOLDEN"); record != nullptr && std::string(record) == "1") {
    vltest::write_file(golden, text);
    GTEST_SKIP() << "recorded " << golden;
  }
  ASSERT_TRUE(vltest::file_exists(golden)) << golden;
  const std::string expected = vltest::read_file(golden);
  const std::string recorded_build = expected.substr(0, expected.find('\n') + 1);
  if (recorded_build != text.substr(0, text.find('\n') + 1))
    GTEST_SKIP() << "outputs were recorded under another FFmpeg build: " << recorded_build;
  // Compared per clip so that a failure names the clip and shows only its part.
  auto parts = [](const std::string& all) {
    std::vector<std::string> out;
    for (size_t at = all.find("== "); at != std::string::npos;) {
      size_t next = all.find("\n== ", at);
      out.push_back(all.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
      at = next == std::string::npos ? next : next + 1;
    }
    return out;
  };
  const auto want = parts(expected), got = parts(text);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], got[i]);
}

}  // namespace
