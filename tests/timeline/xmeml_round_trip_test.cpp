// The application's own xmeml read back: every tier, both layouts, every timeline rate, conformed
// and at the sources' own rates, against 23.976, 25, 29.97 and 50 fps sources; each moment's
// source window comes back within one frame, and each clip carries the sequence's rate. Then, at
// every media rate, each moment comes back on its very frame with its letter and grade, and a
// clip item that starts inside a transition takes its place on the timeline.
#include <algorithm>
#include <map>
#include <cmath>
#include <tuple>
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

// The app's own selects and stringout, copied outside the job and read back: at every media rate,
// conformed or at the sources' own rates, each moment comes back on the very frame it was cut at
// (on the source's frames, or on the sequence's where the timeline counts its own), with its
// letter and its grade, and a stringout's full clip plays on from piece to pick without a frame
// skipped or repeated.
struct TripSource {
  const char* rate;  // the lavfi rate
  double fps;
  std::vector<std::tuple<const char*, int, int, const char*, bool>> moments;  // letter, in, out frame, flag, confident
  std::string path;
};

constexpr int kTripFrames = 120;

std::vector<TripSource> trip_sources() {
  // The last moment of a clip ends on its last frame; a clip with one moment still names it A.
  std::vector<TripSource> list = {
      {"25", 25, {{"A", 5, 30, "ok", true}, {"B", 41, 70, "review", false}, {"C", 90, kTripFrames, "low", false}}, ""},
      {"30000/1001", 30000.0 / 1001, {{"A", 7, 33, "ok", false}, {"B", 50, 77, "review", false}, {"C", 91, kTripFrames, "ok", true}}, ""},
      {"24000/1001", 24000.0 / 1001, {{"A", 3, 29, "low", false}, {"B", 37, 61, "ok", true}, {"C", 80, 118, "review", false}}, ""},
      {"50", 50, {{"A", 11, 97, "ok", false}}, ""},
      {"60000/1001", 60000.0 / 1001, {{"A", 13, 45, "ok", true}, {"B", 59, kTripFrames, "review", false}}, ""},
  };
  for (TripSource& s : list) {
    std::string name = std::string("exact_trip_") + s.rate + ".mov";
    std::replace(name.begin(), name.end(), '/', '_');
    s.path = vltest::make_clip(name, {"-f", "lavfi", "-i", std::string("testsrc2=r=") + s.rate + ":s=160x90", "-frames:v",
                                      std::to_string(kTripFrames), "-c:v", "mpeg4"});
  }
  return list;
}

struct TripCase {
  const char* conform;
  double timeline_fps;
  bool media_original;
  const char* layout;
};

TEST(XmemlRoundTrip, EveryMediaRateModeAndLayoutComesBackOnItsFrameWithItsLetterAndGrade) {
  const std::vector<TripSource> clips = trip_sources();
  json rows = json::array();
  for (const TripSource& s : clips) {
    for (const auto& [letter, in, out, flag, confident] : s.moments) {
      rows.push_back({{"file", s.path}, {"clip", s.path.substr(s.path.rfind('/') + 1)}, {"moment", letter}, {"flag", flag},
                      {"inS", in / s.fps}, {"outS", out / s.fps}, {"srcFps", s.fps}, {"srcDuration", kTripFrames / s.fps},
                      {"width", 160}, {"height", 90}, {"score", 0.9}, {"confident", confident}});
    }
  }
  std::vector<TripCase> cases;
  for (const auto& [conform, fps] : std::vector<std::pair<const char*, double>>{
           {"25", 25}, {"23.976", 24000.0 / 1001}, {"29.97", 30000.0 / 1001}, {"59.94", 60000.0 / 1001}}) {
    for (bool original : {false, true}) {
      for (const char* layout : {"selects", "fullClips"}) cases.push_back({conform, fps, original, layout});
    }
  }
  const std::string written_dir = vltest::fresh_dir("xmeml-exact-trip-written");
  const std::string copies = vltest::fresh_dir("xmeml-exact-trip-elsewhere");
  vltest::Driver driver;
  int count = 0;
  for (const TripCase& c : cases) {
    const std::string label = std::string(c.conform) + (c.media_original ? " original " : " conform ") + c.layout;
    auto files = driver.fn("timeline.write_xmeml", {{"rows", rows}, {"conformFps", c.conform}, {"projectName", "Trip"},
                                                    {"layout", c.layout}, {"mediaOriginal", c.media_original}, {"tier", 0},
                                                    {"timelines", "master"}, {"mainPath", written_dir + "/Trip.xml"}});
    ASSERT_TRUE(files.ok) << label << ": " << files.error;
    ASSERT_EQ(files.value.size(), 1u) << label;
    // Copied outside the job, as an editor hands a timeline back.
    const std::string path = copies + "/returned" + std::to_string(++count) + ".xml";
    vltest::write_file(path, files.value[0]["text"].get<std::string>());
    auto imported = driver.cmd("import_xmeml", {{"path", path}, {"outputDir", vltest::fresh_dir("xmeml-exact-trip-job")}});
    ASSERT_TRUE(imported.ok) << label << ": " << imported.error;
    EXPECT_EQ(imported.value["skipped"], 0) << label << ": " << imported.value.dump();
    const json& back = imported.value["clips"];
    for (const TripSource& s : clips) {
      // The frames the timeline cuts on: the source's own, or the sequence's where it plays the
      // source at its own rate and the two rates differ.
      const bool sequence_frames = c.media_original && std::fabs(s.fps - c.timeline_fps) > 1e-6;
      const double grid = sequence_frames ? c.timeline_fps : s.fps;
      const double end = sequence_frames ? std::floor(kTripFrames / s.fps * c.timeline_fps + 1e-9) / grid : kTripFrames / s.fps;
      auto on_grid = [&](double seconds) { return std::min(std::floor(seconds * grid + 0.5) / grid, end); };
      const std::string where = label + " " + s.rate;
      for (const auto& [letter, in, out, flag, confident] : s.moments) {
        std::vector<const json*> found;
        for (const json& clip : back) {
          if (clip["file"] == s.path && clip["moment"] == letter) found.push_back(&clip);
        }
        ASSERT_EQ(found.size(), 1u) << where << " moment " << letter << ": " << back.dump();
        const json& clip = *found[0];
        EXPECT_NEAR(clip["inS"].get<double>(), on_grid(in / s.fps), 1e-9) << where << " " << letter << " in";
        EXPECT_NEAR(clip["outS"].get<double>(), on_grid(out / s.fps), 1e-9) << where << " " << letter << " out";
        EXPECT_EQ(clip.value("flag", "xml"), flag) << where << " " << letter;
      }
      if (std::string(c.layout) != "fullClips") continue;
      // The full clip on V1 and its picks above: together they cover the clip end to end.
      std::vector<std::pair<double, double>> windows;
      for (const json& clip : back) {
        if (clip["file"] == s.path) windows.emplace_back(clip["inS"].get<double>(), clip["outS"].get<double>());
      }
      std::sort(windows.begin(), windows.end());
      ASSERT_FALSE(windows.empty()) << where;
      EXPECT_NEAR(windows.front().first, 0.0, 1e-9) << where;
      for (size_t i = 1; i < windows.size(); ++i) {
        EXPECT_NEAR(windows[i].first, windows[i - 1].second, 1e-9) << where << ": window " << i << " of " << windows.size();
      }
      EXPECT_NEAR(windows.back().second, end, 1e-9) << where;
    }
  }
}

// A clip item that starts inside a transition carries start -1: it takes its place at the
// transition, between the clips around it, and the letters follow the timeline.
TEST(XmemlRoundTrip, AClipStartingInsideATransitionSortsByItsPlace) {
  const std::string clip = vltest::make_clip("transition_trip.mov", {"-f", "lavfi", "-i", "testsrc2=r=25:s=160x90",
                                                                     "-frames:v", "100", "-c:v", "mpeg4"});
  auto item = [&](const std::string& id, const std::string& start, const std::string& end, int in, int out) {
    return "<clipitem id=\"" + id + "\"><name>take</name><duration>100</duration><rate><timebase>25</timebase>"
           "<ntsc>FALSE</ntsc></rate><start>" + start + "</start><end>" + end + "</end><in>" + std::to_string(in) +
           "</in><out>" + std::to_string(out) + "</out><file id=\"file-1\"><name>transition_trip.mov</name><pathurl>" +
           clip + "</pathurl><duration>100</duration></file></clipitem>";
  };
  const std::string xml =
      "<?xml version=\"1.0\"?><xmeml version=\"4\"><sequence><name>Cut</name><rate><timebase>25</timebase></rate>"
      "<media><video><track>" + item("a", "0", "20", 0, 20) + "<transitionitem><start>15</start><end>25</end>"
      "<name>Cross Dissolve</name></transitionitem>" + item("b", "-1", "40", 30, 50) + item("c", "40", "60", 60, 80) +
      "</track></video></media></sequence></xmeml>";
  const std::string path = vltest::fresh_dir("xmeml-transition") + "/cut.xml";
  vltest::write_file(path, xml);
  vltest::Driver driver;
  auto imported = driver.cmd("import_xmeml", {{"path", path}, {"outputDir", vltest::fresh_dir("xmeml-transition-job")}});
  ASSERT_TRUE(imported.ok) << imported.error;
  std::vector<std::pair<std::string, double>> got;
  for (const json& c : imported.value["clips"]) got.emplace_back(c["moment"].get<std::string>(), c["inS"].get<double>());
  const std::vector<std::pair<std::string, double>> want = {{"A", 0.0}, {"B", 1.2}, {"C", 2.4}};
  EXPECT_EQ(got, want) << imported.value.dump();
}

}  // namespace
