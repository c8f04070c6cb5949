// The engine child's command line as a pure function of the job, its settings and the run's
// inputs: presets, rates, the Auto list, manual windows, xml and ramps, and the settings text.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "batch/engine_args.h"

namespace {

using vl::BatchSettings;
using vl::ClipJob;
using Args = std::vector<std::string>;

// The fixed part with the given rate pair and score numbers.
Args fixed(const std::string& rate_flag, const std::string& rate, const Args& numbers,
           const std::string& source = "/in/A001/clip.mov") {
  // The folder and the 7 in the report name match the run root and report number that the test
  // sets for every case.
  Args a = {source, "--json", "--out", "/job", "--report", "report-w7.csv", rate_flag, rate};
  const char* names[] = {"--floor", "--dirweight", "--barmax", "--maxscore"};
  // Each flag is followed at once by its number, so the numbers must hold four entries in the
  // order of the names above.
  for (size_t i = 0; i < 4; ++i) a.insert(a.end(), {names[i], numbers[i]});
  return a;
}

// The first list is taken by value, so shared lists such as best_tail are extended in a copy and
// stay the same for the next case.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The four numbers follow the flag order in fixed(): floor, dirweight, barmax, maxscore. The
// default settings give this row.
const Args kSmooth = {"1.00", "1.00", "2.50", "4.00"};
// Auto with several names gives this row, even when a stored choice narrows the list to a single
// name.
const Args kModerate = {"1.60", "0.00", "3.50", "6.00"};
// Used for loose and for an Auto list that holds only shaky. Custom under the legacy gate differs
// from it in the dirweight alone, 0.30 in place of 0.00.
const Args kShaky = {"3.50", "0.00", "7.00", "12.00"};
const Args kFilters = {"--no-false-start", "--flash-filter", "--keep-short", "--end-blank"};

// A case starts from the defaults and changes only what it is about; the expected list is the
// complete command line, so a flag too many or in another place fails too.
struct Case {
  const char* name;
  std::function<void(BatchSettings&, ClipJob&, vl::EngineArgsInputs&)> change;
  Args expected;
};

// An Auto list is written in lower case, so "Shaky" becomes shaky, and an empty list stands for
// all four names. A stored choice replaces the list only if it is one of its names: action is
// taken from smooth and action, while shaky is ignored there. A manual window, or a ramp taken as
// is, leaves out the skip, moment and qc flags.
TEST(EngineArgs, EveryBranchOfTheCommandLine) {
  // The ending shared by the cases that keep the default moments. A drone clip has 3.0 as its
  // minimum instead of 2, and the custom and Auto cases pass no minimum.
  const Args best_tail = {"--skip-ptc", "--moment-min-src", "2", "--qc"};
  // A conform rate of 25, also when written as 25/1 or unreadable, goes out as --fps 25, and
  // another rate as --conform-fps. With original media and a standard clip rate, the clip's own
  // rate becomes --fps, and the conform rate follows as --analysis-fps only if it differs: 23.976
  // gives 24000/1001 with 25 for analysis, while 24 with 24 gives one flag. A rate of 27.3 is not
  // standard, so the conform rate of 50 is used.
  const std::vector<Case> cases = {
      {"defaults", [](auto&, auto&, auto&) {}, concat(fixed("--fps", "25", kSmooth), concat({"--relative-dir", "A001"}, best_tail))},
      {"conform 29.97", [](auto& s, auto&, auto&) { s.conform_fps = "29.97"; },
       concat(fixed("--conform-fps", "30000/1001", kSmooth), concat({"--relative-dir", "A001"}, best_tail))},
      {"unreadable conform", [](auto& s, auto&, auto&) { s.conform_fps = "abc"; },
       concat(fixed("--fps", "25", kSmooth), concat({"--relative-dir", "A001"}, best_tail))},
      {"25 spelled as a fraction", [](auto& s, auto&, auto&) { s.conform_fps = " 25/1 "; },
       concat(fixed("--fps", "25", kSmooth), concat({"--relative-dir", "A001"}, best_tail))},
      {"original 23.976 conform 25",
       [](auto& s, auto& j, auto&) { s.media_original = true; j.media.fps = 23.976; },
       concat(fixed("--fps", "24000/1001", kSmooth), concat({"--analysis-fps", "25", "--relative-dir", "A001"}, best_tail))},
      {"original 24 conform 24",
       [](auto& s, auto& j, auto&) { s.media_original = true; s.conform_fps = "24"; j.media.fps = 24.0; },
       concat(fixed("--fps", "24", kSmooth), concat({"--relative-dir", "A001"}, best_tail))},
      {"original 27.3 is not standard",
       [](auto& s, auto& j, auto&) { s.media_original = true; s.conform_fps = "50"; j.media.fps = 27.3; },
       concat(fixed("--conform-fps", "50", kSmooth), concat({"--relative-dir", "A001"}, best_tail))},
      {"custom with the defaults", [](auto& s, auto&, auto&) { s.preset = "custom"; },
       concat(fixed("--fps", "25", {"1.00", "1.00", "2.50", "4.00"}), {"--relative-dir", "A001", "--skip-ptc", "--qc"})},
      {"custom wobble 2 direction -1",
       [](auto& s, auto&, auto&) { s.preset = "custom"; s.wobble_sensitivity = 2.0; s.direction_sensitivity = -1; },
       concat(fixed("--fps", "25", {"0.30", "0.00", "2.50", "4.00"}), {"--relative-dir", "A001", "--skip-ptc", "--qc"})},
      {"custom under the legacy gate",
       [](auto& s, auto&, auto& in) { s.preset = "custom"; in.legacy_custom_gate = true; },
       concat(fixed("--fps", "25", {"3.50", "0.30", "7.00", "12.00"}), {"--relative-dir", "A001", "--skip-ptc", "--qc"})},
      {"loose takes the shaky row and its filters", [](auto& s, auto&, auto&) { s.preset = "loose"; },
       concat(fixed("--fps", "25", kShaky),
              concat(concat({"--relative-dir", "A001", "--skip-ptc", "--moment-min-src", "2"}, kFilters), {"--qc"}))},
      {"auto with one name, all moments",
       [](auto& s, auto&, auto&) { s.preset = "auto"; s.auto_presets = {"Shaky"}; s.moments = "all"; },
       concat(fixed("--fps", "25", kShaky), {"--relative-dir", "A001", "--moments", "all", "--keep-weak-moments",
                                              "--skip-ptc", "--auto", "shaky", "--no-extras", "--qc"})},
      {"auto with an empty list",
       [](auto& s, auto&, auto&) { s.preset = "auto"; s.auto_presets = {}; },
       concat(fixed("--fps", "25", kModerate),
              {"--relative-dir", "A001", "--skip-ptc", "--auto", "smooth,moderate,action,shaky", "--qc"})},
      {"auto uses the stored choice of its list",
       [](auto& s, auto&, auto& in) { s.preset = "auto"; s.auto_presets = {"smooth", "action"}; in.stored_auto_choice = "action"; },
       concat(fixed("--fps", "25", kModerate), {"--relative-dir", "A001", "--skip-ptc", "--auto", "action", "--qc"})},
      {"auto ignores a stored choice outside its list",
       [](auto& s, auto&, auto& in) { s.preset = "auto"; s.auto_presets = {"smooth", "action"}; in.stored_auto_choice = "shaky"; },
       concat(fixed("--fps", "25", kModerate), {"--relative-dir", "A001", "--skip-ptc", "--auto", "smooth,action", "--qc"})},
      {"pick with all moments",
       [](auto& s, auto&, auto&) { s.moments = "all"; s.pick = vl::PickRange{1.25, 3.5}; },
       concat(fixed("--fps", "25", kSmooth), {"--relative-dir", "A001", "--pick", "1.250,3.500"})},
      {"ramp as is, label, drone root clip",
       [](auto& s, auto& j, auto&) { s.ramp_as_is = true; j.moment_label = "B"; j.media.drone = true; j.relative_dir = ""; },
       concat(fixed("--fps", "25", kSmooth), {"--ramp-as-is", "--moment-label", "B"})},
      {"drone clip", [](auto&, auto& j, auto&) { j.media.drone = true; },
       concat(fixed("--fps", "25", kSmooth), {"--relative-dir", "A001", "--skip-ptc", "--moment-min-src", "3.0", "--drone", "--qc"})},
      {"xml without ramps ends the list",
       [](auto& s, auto&, auto&) { s.output_mode = "xml"; s.codec = "source"; s.stabilization = "all"; },
       concat(fixed("--fps", "25", kSmooth), {"--relative-dir", "A001", "--skip-ptc", "--moment-min-src", "2", "--dry-run"})},
      {"xml with ramps",
       [](auto& s, auto&, auto&) {
         // The stride is rounded and loses its trailing zeros, so 1.50004 is passed as 1.5 and a
         // bar of 2.0 as 2. With ramps, an xml run ends in --trims-only; without them it ends in
         // --dry-run and the stabilization setting is not passed.
         s.output_mode = "xml"; s.ramps = {"easein", "easeout"}; s.ramp_pace = "slow"; s.play_stride = 1.50004;
         s.reverse_play = true; s.bar_seconds = 2.0; s.color_tag = "rec709"; s.stabilization = "auto";
       },
       concat(fixed("--fps", "25", kSmooth),
              {"--relative-dir", "A001", "--skip-ptc", "--moment-min-src", "2", "--stabilize-auto", "--ramp",
               "easein,easeout", "--speed", "slow", "--play-stride", "1.5", "--reverse", "--bar", "2",
               "--color-tag", "rec709", "--trims-only"})},
      {"ramps-only job with ramps",
       [](auto& s, auto& j, auto&) { s.ramps = {"easein"}; j.ramps_only = true; s.force_stabilize = true; },
       concat(fixed("--fps", "25", kSmooth), {"--relative-dir", "A001", "--skip-ptc", "--moment-min-src", "2", "--qc",
                                              "--stabilize", "--ramp", "easein", "--speed", "fast", "--ramps-only"})},
      {"no ramps passes no ramp options",
       [](auto& s, auto& j, auto&) {
         // Stride, reverse, bar and color tag describe ramps, so with an empty ramp list none of
         // them is passed. The ramps-only flag comes from the job and remains.
         s.play_stride = 4; s.reverse_play = true; s.bar_seconds = 3; s.color_tag = "rec709"; j.ramps_only = true;
       },
       concat(fixed("--fps", "25", kSmooth), concat({"--relative-dir", "A001"}, concat(best_tail, {"--ramps-only"})))},
      {"fingerprint and a nested folder",
       [](auto&, auto& j, auto& in) { in.full_fingerprint = std::string(64, 'a'); j.relative_dir = "Day 1//Card A/"; },
       concat(fixed("--fps", "25", kSmooth),
              concat({"--full-fingerprint-sha256", std::string(64, 'a'), "--relative-dir", "Day 1/Card A"}, best_tail))},
  };
  for (const auto& c : cases) {
    // Settings, job and inputs are built anew for each case, so a change made by one cannot reach
    // the next.
    BatchSettings settings = vl::default_batch_settings();
    ClipJob job;
    job.source = "/in/A001/clip.mov";
    // The relative folder is tidied before it is passed: "Day 1//Card A/" becomes "Day 1/Card A",
    // and an empty one leaves the flag out.
    job.relative_dir = "A001";
    vl::EngineArgsInputs inputs;
    inputs.run_root = "/job";
    inputs.report_number = 7;
    c.change(settings, job, inputs);
    EXPECT_EQ(vl::build_engine_args(settings, job, inputs), c.expected) << c.name;
  }
}

TEST(EngineArgs, ReportNumbersAreUniqueAndGrow) {
  uint64_t first = vl::next_engine_report_number();
  uint64_t second = vl::next_engine_report_number();
  // Only growth is checked, not a step of one or a first value, because the counter belongs to the
  // whole process and other code may have taken numbers before.
  EXPECT_GT(second, first);
  EXPECT_EQ(vl::engine_report_name(12), "report-w12.csv");
}

// The text is worked out from the arguments alone. The floor number names the preset, 1.00 being
// Smooth and 1.60 Moderate, but an Auto list takes precedence over it, and without a floor the
// name is a question mark. The moments read as Best unless --moments all is given.
TEST(EngineArgs, SettingsTextReadsTheList) {
  // An Auto list with two names reads as multi-shot and one with a single name as single shot;
  // --no-extras only changes the words in brackets.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"x", "--fps", "25", "--floor", "1.00"}, "setting=Smooth · Best, fps=25"},
      {{"x", "--conform-fps", "30000/1001", "--floor", "1.60", "--analysis-fps", "25"},
       "setting=Moderate · Best, conform=30000/1001, analysis-fps=25"},
      {{"x", "--floor", "0.30", "--moments", "all", "--keep-weak-moments", "--drone"},
       "setting=Custom · All, keep weak, drone"},
      {{"x", "--floor", "1.60", "--moments", "all", "--auto", "smooth,shaky", "--no-extras"},
       "setting=Auto (smooth,shaky) · All, multi-shot (no extras)"},
      {{"x", "--floor", "3.50", "--moments", "all", "--auto", "shaky"}, "setting=Auto (shaky) · All, single shot (extras)"},
      {{"x", "--pick", "1.000,2.000"}, "setting=? · Best, manual window"},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(vl::engine_settings_text(args), text);
}

}  // namespace

namespace {

// The width always follows the list: the engine's own default is the Turbo width, so a batch at
// full width must say so.
TEST(EngineArgs, ChildArgvAlwaysCarriesTheAnalysisWidth) {
  // The list starts with the source, as build_engine_args returns it. The child marker must come
  // in front of it and the width goes at the end, with the rest unchanged.
  const Args list = {"/in/clip.mov", "--json"};
  // A width of 0 means that none was set and is passed as the full 1920.
  const std::vector<std::pair<uint32_t, Args>> cases = {
      {1920, {"--engine-child", "/in/clip.mov", "--json", "--analysis-width", "1920"}},
      {1280, {"--engine-child", "/in/clip.mov", "--json", "--analysis-width", "1280"}},
      {0, {"--engine-child", "/in/clip.mov", "--json", "--analysis-width", "1920"}},
  };
  for (const auto& [width, expected] : cases) EXPECT_EQ(vl::engine_child_argv(list, width), expected) << width;
}

}  // namespace

namespace {

// The analysis filter's threads per engine: the processors per engine, given to the library as
// the OpenMP count whose four fifths (cut to a whole number) come out at it; nothing set where the
// library's own share of all processors is no more than that.
TEST(AnalysisThreadsEnv, FollowsTheProcessorsPerEngine) {
  // No value in want means that the variable is not set at all, which leaves the library to its
  // own share.
  struct Case {
    unsigned cpus;
    uint64_t engines;
    std::optional<std::string> want;
  } cases[] = {
      {15, 1, std::nullopt},          // one engine: the library's 12 of 15
      {15, 4, "OMP_NUM_THREADS=4"},   // 3 each
      {15, 8, "OMP_NUM_THREADS=2"},   // 1 each
      {15, 30, "OMP_NUM_THREADS=2"},  // more engines than processors: still 1 each
      {16, 2, "OMP_NUM_THREADS=10"},  // 8 each, below the library's 12
      {2, 2, std::nullopt},           // 1 each is the library's own share of 2
      {8, 0, std::nullopt},           // no target yet counts as one engine
  };
  // With 15 processors and 4 engines each engine gets 15 / 4 = 3. A count of 4 gives 4 * 0.8 =
  // 3.2, cut to 3, so 4 is what is set.
  for (const auto& c : cases)
    EXPECT_EQ(vl::analysis_threads_env(c.cpus, c.engines), c.want) << c.cpus << " cpus, " << c.engines << " engines";
  // Every count the library can be given comes back out of its four fifths exactly.
  for (unsigned cpus = 2; cpus <= 256; ++cpus) {
    // The loop starts at two engines because a single one may use all processors, and the
    // library's four fifths of them is no more than that.
    for (uint64_t engines = 2; engines <= 16; ++engines) {
      auto text = vl::analysis_threads_env(cpus, engines);
      // Without a value there is no count to turn back; the table above covers when that is right.
      if (!text) continue;
      const int m = std::stoi(text->substr(std::string("OMP_NUM_THREADS=").size()));
      // The cut to a whole number makes 2 * 0.8 = 1.6 into 1, and the lower bound keeps at least
      // one thread when the product falls below 1.
      const int library = std::max(static_cast<int>(m * 0.8), 1);  // the library's own rule
      // The share is raised to 1 where engines outnumber processors, as with 15 processors and 16
      // engines, where the whole division gives 0.
      EXPECT_EQ(static_cast<uint64_t>(library), std::max<uint64_t>(1, cpus / engines)) << cpus << " " << engines;
    }
  }
}

}  // namespace
