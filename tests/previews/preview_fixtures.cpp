/*
 * Sets up what the preview tests run against: small generated clips, a loaded job, and an
 * application folder whose vl-render is a shell script that logs its arguments before it hands
 * over to the staged tool. A test makes a bundle, passes it to its driver through with_bundle, and
 * reads the logged command lines back with calls() or runs(). The switch files share the script's
 * folder and are looked up during each run, so a test can change the behaviour while its driver is
 * alive. The other helpers inspect finished files or compute expected values.
 */
#include "previews/preview_fixtures.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <openssl/evp.h>

#include "support/fixtures.h"
#include "support/render_fixtures.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pvtest {

std::string clip_with_audio() {
  return vltest::make_clip("pv-av-320x240-4s.mp4",
                           {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=4", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=48000:duration=4", "-c:v", "libx264", "-preset", "ultrafast",
                            "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
}

std::string clip_without_audio() {
  return vltest::make_clip("pv-v-320x240-2s.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=2", "-c:v", "libx264",
                                                   "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

// Frame N has luma 2N, so brightness tells which frame is shown: 125 frames run from 0 to 248 and
// stay within 8 bits. Quantizer 0 keeps the encode from blurring neighbouring steps.
std::string grey_ramp_clip() {
  return vltest::make_clip("pv-grey-ramp-1080-5s.mp4",
                           {"-f", "lavfi", "-i", "color=black:s=64x64:r=25:d=5", "-vf",
                            "geq=lum='N*2':cb=128:cr=128,scale=1920:1080", "-c:v", "libx264", "-preset", "ultrafast",
                            "-qp", "0", "-pix_fmt", "yuv420p"});
}

Job load_job(vltest::Driver& driver, const std::string& label, const std::vector<std::string>& working_list,
             const std::vector<std::string>& generated_media) {
  Job job;
  job.root = vltest::fresh_dir(label);
  job.output = job.root + "/Job";
  // Only data is created; a test that puts its own files into proxies has to create that folder
  // first.
  fs::create_directories(job.output + "/data");
  job.proxies = job.output + "/data/cache/proxies";
  auto set = driver.fn("set_loaded_job",
                       {{"outputDir", job.output}, {"workingList", working_list}, {"generatedMedia", generated_media}});
  // GoogleTest's ASSERT macros need a void function, so a refused job is reported by throwing.
  if (!set.ok) throw std::runtime_error(set.error);
  return job;
}

// The file's existence is the switch and its content is ignored. Turning off a switch that is not
// set does nothing.
void Bundle::set(const std::string& name, bool on) const {
  std::string path = macos + "/" + name;
  if (on) {
    vltest::write_file(path, "");
  } else {
    fs::remove(path);
  }
}

std::vector<std::vector<std::string>> Bundle::calls() const { return vltest::read_tool_calls(macos + "/calls.log"); }

std::vector<std::vector<std::string>> Bundle::runs() const {
  std::vector<std::vector<std::string>> out;
  for (auto& call : calls()) {
    // Only calls with an input count as runs, the same test the script applies before it looks at
    // its switches.
    if (has(call, "-i")) out.push_back(call);
  }
  return out;
}

Bundle make_bundle(const std::string& label) {
  Bundle bundle;
  std::string root = vltest::fresh_dir(label);
  bundle.macos = root + "/Velloran.app/Contents/MacOS";
  fs::create_directories(bundle.macos);
  bundle.exe = bundle.macos + "/velloran";
  vltest::write_file(bundle.exe, "#!/bin/sh\nexit 1\n");
  const std::string stage = vltest::stage_dir();
  // Paths are pasted between single quotes in the scripts, so they may contain spaces but no
  // single quote.
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = bundle.macos + "/" + name;
    vltest::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  };
  script("vl-analysis", "exec '" + stage + "/vl-analysis' \"$@\"\n");
  script("vl-probe", "exec '" + stage + "/vl-probe' \"$@\"\n");
  // Each argument is logged on its own line and @@END@@ closes the call. Logging comes before the
  // hold loop, so a held run already shows up in runs(). With tiny set, the last argument, the
  // output path, receives 1,024 zero bytes and the run reports success.
  script("vl-render",
         "dir='" + bundle.macos + "'\n"
         "rec=''\n"
         "input=no; aac=no\n"
         "for a in \"$@\"; do rec=\"$rec$a\n\"; [ \"$a\" = -i ] && input=yes; [ \"$a\" = aac ] && aac=yes; done\n"
         "printf '%s@@END@@\\n' \"$rec\" >> \"$dir/calls.log\"\n"
         "if [ $input = yes ]; then\n"
         "  while [ -f \"$dir/hold\" ]; do sleep 0.05; done\n"
         "  if [ $aac = yes ] && [ -f \"$dir/fail-aac\" ]; then echo 'aac encoder unavailable' >&2; exit 1; fi\n"
         "  if [ -f \"$dir/tiny\" ]; then for last; do :; done; head -c 1024 /dev/zero > \"$last\"; exit 0; fi\n"
         "fi\n"
         "exec '" + stage + "/vl-render' \"$@\"\n");
  return bundle;
}

vltest::DriverOptions with_bundle(const Bundle& bundle) {
  vltest::DriverOptions options;
  options.exe = bundle.exe;
  return options;
}

std::vector<std::string> stream_lines(const std::string& path) {
  auto run = vltest::run_process(vltest::stage_dir() + "/vl-probe",
                                 {"-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height", "-of",
                                  "csv=p=0", path});
  std::vector<std::string> lines;
  for (auto& line : vltest::split_lines(run.out)) {
    while (!line.empty() && line.back() == ',') line.pop_back();
    // Empty trailing fields are gone by now: "aac,audio," is stored as "aac,audio".
    lines.push_back(line);
  }
  return lines;
}

// Returns the average luma of each frame, in the order the movie source delivers them. The path
// sits inside a quoted filter argument, so it must not contain a single quote.
std::vector<double> frame_lumas(const std::string& path) {
  auto run = vltest::run_process(vltest::stage_dir() + "/vl-probe",
                                 {"-v", "error", "-f", "lavfi", "-i",
                                  "movie='" + path + "',signalstats", "-show_entries", "frame_tags=lavfi.signalstats.YAVG",
                                  "-of", "csv=p=0"});
  std::vector<double> out;
  for (const auto& line : vltest::split_lines(run.out)) {
    // std::stod throws on an empty string, hence the check.
    if (!line.empty()) out.push_back(std::stod(line));
  }
  return out;
}

// Counts by decoding the stream instead of relying on the container's frame count; -1 means the
// probe printed nothing.
int decoded_frames(const std::string& path) {
  auto run = vltest::run_process(vltest::stage_dir() + "/vl-probe",
                                 {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                  "stream=nb_read_frames", "-of", "csv=p=0", path});
  auto lines = vltest::split_lines(run.out);
  return lines.empty() ? -1 : std::stoi(lines[0]);
}

std::string sha1_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: byte 0xa9 gives 'a', then '9', so a 20-byte digest becomes 40 characters.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string copy_clip(const std::string& clip, const std::string& folder, const std::string& name) {
  fs::create_directories(folder);
  std::string path = folder + "/" + name;
  fs::copy_file(clip, path, fs::copy_options::overwrite_existing);
  return path;
}

uint64_t mtime_ms(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Nanoseconds are cut, not rounded: 123,999,999 ns adds 123 ms. If stat fails, the zeroed struct
  // yields 0.
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

bool has(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace pvtest
