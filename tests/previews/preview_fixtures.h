#pragma once
// Test support for the preview tests: small lavfi clips, a loaded job, and a copy of the staged
// bundle whose vl-render logs its calls and can be told to hold, fail on audio, or write a
// too-small file.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/driver.h"

namespace pvtest {

// 4 s 320×240 testsrc2 at 25 fps with a sine track (H.264 + AAC).
std::string clip_with_audio();
// 2 s 320×240 testsrc2 at 25 fps, no audio.
std::string clip_without_audio();
// 5 s 1920×1080 at 25 fps whose frame n has the grey level 2n (125 frames).
std::string grey_ramp_clip();

// A job folder O with its source folder: O/<...> is the output folder, S copies are made by
// the caller. The driver is told the job (output folder, working list, generated media).
struct Job {
  std::string root;    // scratch folder holding everything
  std::string output;  // O
  std::string proxies; // O/data/cache/proxies
};
Job load_job(vltest::Driver& driver, const std::string& label, const std::vector<std::string>& working_list,
             const std::vector<std::string>& generated_media = {});

// A copy of the bundle: …/Velloran.app/Contents/MacOS/{velloran, vl-analysis, vl-render,
// vl-probe}; vl-render appends its arguments to calls.log, then obeys the switch files beside it:
//   "hold"      a run with an input waits while the file exists;
//   "fail-aac"  a run whose arguments contain "aac" fails with "aac encoder unavailable";
//   "tiny"      a run with an input writes 1,024 bytes to its last argument and exits 0.
struct Bundle {
  std::string macos;  // the Contents/MacOS folder
  std::string exe;
  void set(const std::string& name, bool on) const;
  // Every call, in order (each a list of arguments).
  std::vector<std::vector<std::string>> calls() const;
  // Only the calls that open an input ("-i"): the encodes, grabs and joins.
  std::vector<std::vector<std::string>> runs() const;
};
Bundle make_bundle(const std::string& label);
vltest::DriverOptions with_bundle(const Bundle& bundle);

// ffprobe entries of a file: one text per stream, "codec_type,codec_name,width,height".
std::vector<std::string> stream_lines(const std::string& path);
// The average luma of every decoded frame, in order.
std::vector<double> frame_lumas(const std::string& path);
int decoded_frames(const std::string& path);

// A private copy of a clip (its own path and modification time): folder/name.
std::string copy_clip(const std::string& clip, const std::string& folder, const std::string& name);
// A file's modification time in whole milliseconds, as the cache key takes it.
uint64_t mtime_ms(const std::string& path);

// The lowercase SHA-1 of a text.
std::string sha1_hex(const std::string& text);

// Whether the list holds the value.
bool has(const std::vector<std::string>& list, const std::string& value);

}  // namespace pvtest
