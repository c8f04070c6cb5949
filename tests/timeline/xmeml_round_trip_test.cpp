// The application's own xmeml read back: every tier, both layouts, every timeline rate, conformed
// and at the sources' own rates, against 23.976, 25, 29.97 and 50 fps sources; each moment's
// source window comes back within one frame, and each clip carries the sequence's rate.
#include <algorithm>
#include <cmath>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

struct Source {
  std::string rate;  // the lavfi rate
  double fps;
  std::string path;
};

std::vector<Source> sources() {
  std::vector<Source> list = {{"24000/1001", 24000.0 / 1001, ""}, {"25", 25, ""}, {"30000/1001", 30000.0 / 1001, ""}, {"50", 50, ""}};
  for (Source& s : list) {
    std::string name = "roundtrip_" + s.rate + ".mov";
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    s.path = vltest::make_clip(name, {"-f", "lavfi", "-i", "testsrc2=r=" + s.rate + ":s=160x90", "-t", "4", "-c:v", "mpeg4"});
  }
  return list;
}

TEST(XmemlRoundTrip, EveryTierLayoutAndRateGivesBackTheSourceWindows) {
  const std::vector<Source> clips = sources();
  const double in = 0.77, out = 3.27;
  json rows = json::array();
  for (const Source& s : clips) {
    rows.push_back({{"file", s.path}, {"clip", s.path.substr(s.path.rfind('/') + 1)}, {"moment", "A"}, {"flag", "ok"},
                    {"inS", in}, {"outS", out}, {"srcFps", s.fps}, {"srcDuration", 4.0}, {"width", 160}, {"height", 90},
                    {"score", 0.9}, {"confident", true}});
  }
  const std::string dir = vltest::fresh_dir("xmeml-round-trip");
  const std::string job = vltest::fresh_dir("xmeml-round-trip-job");
  vltest::Driver driver;
  int written = 0;
  const std::vector<std::pair<std::string, double>> rates = {{"23.976", 24000.0 / 1001}, {"24", 24}, {"25", 25},
                                                             {"29.97", 30000.0 / 1001}, {"30", 30}, {"50", 50},
                                                             {"59.94", 60000.0 / 1001}, {"60", 60}};
  for (const auto& [rate, timeline_fps] : rates) {
    for (bool media_original : {false, true}) {
      for (const char* layout : {"selects", "fullClips"}) {
        for (int tier = 0; tier < 3; ++tier) {
          const std::string label = rate + (media_original ? " original " : " conform ") + layout +
                                    " tier " + std::to_string(tier);
          auto files = driver.fn("timeline.write_xmeml", {{"rows", rows}, {"conformFps", rate}, {"projectName", "Trip"},
                                                          {"layout", layout}, {"mediaOriginal", media_original},
                                                          {"tier", tier}, {"timelines", "master"},
                                                          {"mainPath", dir + "/Trip.xml"}});
          ASSERT_TRUE(files.ok) << label << ": " << files.error;
          for (const auto& file : files.value) {
            const std::string path = dir + "/doc" + std::to_string(++written) + ".xml";
            vltest::write_file(path, file["text"].get<std::string>());
            auto imported = driver.cmd("import_xmeml", {{"path", path}, {"outputDir", job}});
            ASSERT_TRUE(imported.ok) << label << ": " << imported.error;
            EXPECT_EQ(imported.value["skipped"], 0) << label << ": " << imported.value.dump();
            for (const Source& s : clips) {
              // One frame of the source, or of the timeline when its frames are longer: the
              // timeline cannot place a cut more finely.
              const double frame = std::max(1.0 / s.fps, media_original ? 1.0 / timeline_fps : 0.0) + 1e-9;
              bool window_found = false;
              std::string windows;
              for (const auto& clip : imported.value["clips"]) {
                if (clip["file"] != s.path) continue;
                const double got_in = clip["inS"].get<double>(), got_out = clip["outS"].get<double>();
                windows += " " + std::to_string(got_in) + "-" + std::to_string(got_out);
                // The clip is labelled with the sequence's rate, not its own.
                EXPECT_NEAR(clip["timelineFps"].get<double>(), timeline_fps, 1e-9) << label << " " << s.rate;
                EXPECT_GE(got_in, -frame) << label << " " << s.rate;
                EXPECT_LE(got_out, 4.0 + frame) << label << " " << s.rate;
                if (std::fabs(got_in - in) <= frame && std::fabs(got_out - out) <= frame) window_found = true;
              }
              EXPECT_TRUE(window_found) << label << " " << s.rate << ":" << windows;
            }
          }
        }
      }
    }
  }
}

}  // namespace
