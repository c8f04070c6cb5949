// The staged FFmpeg programs are the project's own build: FFmpeg's libraries linked in, a few
// shared libraries at start, the system's version line (the recorded outputs are compared only
// under it), and every codec, filter and container the app and camera footage need.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

// Runs the staged programs and judges them by the text they print. One test reads the shared
// libraries from ldd, then the build configuration and the version line; the other looks for
// required names in the lists of vl-render. The two helpers record a failed run as a test failure
// but carry on, so the checks after them still report.
std::vector<std::string> shared_libraries(const std::string& program) {
  auto run = vltest::run_process("ldd", {program});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> names;
  for (const std::string& line : vltest::split_lines(run.out)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    // Keeps the first word, so "libm.so.6 => /lib/libm.so.6" gives "libm.so.6". Without a later
    // blank the length is huge and substr stops at the end of the line.
    names.push_back(line.substr(start, line.find_first_of(" \t", start) - start));
  }
  return names;
}

std::string first_line(const std::string& program) {
  auto run = vltest::run_process(program, {"-version"});
  EXPECT_EQ(run.status, 0) << program << ": " << run.err;
  return run.out.substr(0, run.out.find('\n'));
}

TEST(BundledFfmpeg, ProgramsAreOurOwnBuildWithTheSystemsVersion) {
  const std::string stage = vltest::stage_dir();
  // The version line begins with the program's own name, so vl-probe has to be compared with
  // ffprobe and the other two with ffmpeg.
  for (const auto& [name, system] : {std::pair{"vl-analysis", "ffmpeg"}, std::pair{"vl-render", "ffmpeg"},
                                     std::pair{"vl-probe", "ffprobe"}}) {
    const std::string program = stage + "/" + name;
    SCOPED_TRACE(name);
    const std::vector<std::string> libraries = shared_libraries(program);
    EXPECT_LE(libraries.size(), 16u);
    for (const std::string& library : libraries) {
      // The two prefixes cover libavcodec, libavformat, libavutil, libswscale and libswresample;
      // one of them in the list would mean FFmpeg was linked dynamically.
      EXPECT_EQ(library.find("libav"), std::string::npos) << library;
      EXPECT_EQ(library.find("libsw"), std::string::npos) << library;
    }
    auto conf = vltest::run_process(program, {"-hide_banner", "-buildconf"});
    // This configure option stops the build from picking up whatever external libraries the build
    // machine happens to have.
    EXPECT_NE(conf.out.find("--disable-autodetect"), std::string::npos) << conf.out;
    EXPECT_EQ(first_line(program), first_line(system));
  }
}

TEST(BundledFfmpeg, KeepsWhatTheAppAndCameraFootageNeed) {
  struct Listed {
    const char* list;
    std::vector<std::string> names;
  };
  // Names must equal the whole listed word. The MOV demuxer is therefore given with all its
  // comma-joined names, while the muxers mov and mp4 are listed singly.
  const std::vector<Listed> cases = {
      {"-encoders", {"libx264", "libx265", "prores_ks", "aac", "pcm_s16le", "png", "mjpeg"}},
      {"-decoders", {"h264", "hevc", "prores", "dnxhd", "libdav1d", "mjpeg", "aac", "opus", "mp3", "pcm_s24le"}},
      {"-filters", {"vidstabdetect", "vidstabtransform", "scale", "hue", "select", "signalstats"}},
      {"-demuxers", {"mov,mp4,m4a,3gp,3g2,mj2", "mxf", "mpegts", "matroska,webm", "avi", "lavfi"}},
      {"-muxers", {"mov", "mp4", "matroska", "image2", "null"}},
  };
  const std::string program = vltest::stage_dir() + "/vl-render";
  for (const Listed& c : cases) {
    auto run = vltest::run_process(program, {"-hide_banner", c.list});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> listed;
    for (const std::string& line : vltest::split_lines(run.out)) {
      // " V....D libx264   description": the second word names it.
      const size_t flags = line.find_first_not_of(' ');
      const size_t gap = line.find(' ', flags);
      // A line with no second word leaves start at npos and is skipped.
      const size_t start = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
      if (start != std::string::npos) listed.push_back(line.substr(start, line.find(' ', start) - start));
    }
    for (const std::string& name : c.names)
      EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << c.list << " lacks " << name;
  }
}

}  // namespace
