/*
 * Checks the engine from its choice of input files through start-up to the finished report. Two
 * tests call the sorting and extension functions directly; the others start the program as a child
 * process and judge its exit status, its output and the files it leaves. Many clips here are empty
 * files: they fail to decode, which gives an error line and a report row but leaves the run's
 * status at 0. Where the calls to the decoder matter, a shell script takes its place, logs or
 * alters the call and hands the rest to the real tool.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/json.h"
#include "run/runner.h"
#include "support/fixtures.h"
#include "support/render_fixtures.h"

namespace vl {
namespace {

using vltest::ProcessResult;

std::vector<std::string> tool_env() {
  // FFMPEG has to stay the first entry, because the overload below replaces env[0].
  return {"FFMPEG=" + vltest::stage_dir() + "/vl-analysis", "FFPROBE=" + vltest::stage_dir() + "/vl-probe",
          "FFMPEG_ENC=" + vltest::stage_dir() + "/vl-render", "VELLORAN_CACHE_DIR="};
}

// The engine's programs with `analysis` in place of vl-analysis and an empty cache under `dir`,
// so the clip decodes.
std::vector<std::string> tool_env(const std::string& analysis, const std::string& dir) {
  auto env = tool_env();
  env[0] = "FFMPEG=" + analysis;
  // tool_env() already holds an entry for this variable, so the cache lands under `dir` through
  // the later entry taking effect.
  env.push_back("VELLORAN_CACHE_DIR=" + dir + "/cache");
  return env;
}

// Puts --engine-child in front of the test's arguments. An environment passed in replaces the
// default list instead of adding to it, so a test that still needs the staged tools has to start
// from tool_env().
ProcessResult engine(std::vector<std::string> args, std::vector<std::string> env = tool_env()) {
  args.insert(args.begin(), "--engine-child");
  return vltest::run_velloran(args, env);
}

// Splits at every comma and knows no quoting, so "a,,b" gives three fields with an empty one in
// the middle, and an empty row gives one empty field. The field counts in the tests below rely on
// this: a stray comma in a value shows up as a sixteenth field.
std::vector<std::string> csv_fields(const std::string& row) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = row.find(',', start);
    out.push_back(row.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Creates an empty file and any missing parent folders.
void touch(const std::string& path) {
  // Makes each parent in turn, so "/t/in/a.mp4" creates "/t" and then "/t/in". The search starts
  // at 1 to skip the leading slash. Results are ignored because the folders often exist already; a
  // real failure shows up when the file is written.
  for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1))
    ::mkdir(path.substr(0, i).c_str(), 0777);
  vltest::write_file(path, "");
}

// Capitals sort before small letters, since the comparison goes by code and not by alphabet:
// "B.mov" comes before "a.mkv".
TEST(ClipOrder, NamesSortByUtf16CodeUnits) {
  std::vector<std::string> names = {"b.MOV", "a.mkv", "A.mp4", "\xEF\xBD\xA1.mp4", "\xF0\x9F\x98\x80.mp4", "B.mov"};
  sort_names_js_order(names);
  // U+1F600 is a surrogate pair (D83D ...) and sorts before U+FF61, unlike in UTF-8 byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"A.mp4", "B.mov", "a.mkv", "b.MOV", "\xF0\x9F\x98\x80.mp4",
                                             "\xEF\xBD\xA1.mp4"}));
}

// The letter case of the extension doesn't matter and just the last one counts, so "a.mp4.txt" is
// no video. A name needs something before the dot: ".mp4" is refused.
TEST(ClipOrder, VideoExtensions) {
  struct Case {
    std::string name;
    bool video;
  } cases[] = {
      {"a.mp4", true},  {"a.MOV", true},   {"a.m4v", true},  {"a.Mts", true}, {"a.mxf", true},
      {"a.avi", true},  {"a.mkv", true},   {"a.M2TS", true}, {".mp4", false}, {"a.txt", false},
      {"mp4", false},   {"a.mp4.txt", false}, {"a.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_video_extension(c.name), c.video) << c.name;
}

TEST(EngineStart, FatalStartUpMessages) {
  std::string dir = vltest::fresh_dir("engine-fatal");
  touch(dir + "/a.mp4");
  std::string only = dir + "/only";
  // Gives the folder one entry that is not accepted as a video, so the message is tested on a
  // folder that isn't empty.
  touch(only + "/.mp4");
  // Here env stands in for the whole default list. A bare name such as "HOME" unsets the variable,
  // so the fallback path begins at "/.local". /bin/false fails when run and counts as not
  // runnable; /bin/true runs but lists no filters, so it gets as far as the check for the analysis
  // tool.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{}, tool_env(), "No input given.\n"},
      {{"--out", dir + "/o"}, tool_env(), "No input given.\n"},
      {{"--speed", "warp", dir + "/a.mp4"}, tool_env(), "--speed must be slow, medium or fast\n"},
      {{dir + "/a.mp4", dir + "/missing.mp4"}, tool_env(), "Input not found: " + dir + "/missing.mp4\n"},
      {{only}, tool_env(), "No video files in input(s).\n"},
      {{dir + "/a.mp4"}, {"FFMPEG=", "HOME"}, "/.local/bin/ffmpeg failed to start: No such file or directory\n"},
      {{dir + "/a.mp4"}, {"FFMPEG=/bin/false"}, "ffmpeg not runnable at /bin/false (set FFMPEG env var)\n"},
      {{dir + "/a.mp4"}, {"FFMPEG=/bin/true"}, "Analysis tool unavailable in this ffmpeg build.\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = engine(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.err;
    // The error text is compared as a whole and stdout has to be empty: a refused start prints
    // neither the banner nor any event.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
}

// Follows three failing clips through the places that report them: the error line, the JSON event
// and the row in the report. All three have to agree on the names and the order.
TEST(EngineRun, MixedFolderGivesFailedClipsEventsAndReport) {
  std::string dir = vltest::fresh_dir("engine-mixed");
  std::string in = dir + "/in";
  // Three of the five files become clips. The hidden file is left out despite its extension and
  // notes.txt because of it; the rest come out in the order A.mp4, a.mkv, b.MOV.
  for (const char* n : {"b.MOV", "A.mp4", ".hidden.mp4", "notes.txt", "a.mkv"}) touch(in + "/" + n);
  std::string out = dir + "/out";
  ProcessResult r = engine({"--json", "--dry-run", "--out", out, in});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = vltest::split_lines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "velloran v3.135-standalone — 3 clip(s) → " + out + "  [dry-run]");
  EXPECT_EQ(lines[1], "");

  std::vector<std::string> failed, events;
  for (const auto& l : lines) {
    if (l.rfind("   ✗ ", 0) == 0) failed.push_back(l);
    if (l.rfind("@JSON ", 0) != 0) continue;
    auto ev = parse_json(l.substr(6));
    ASSERT_TRUE(ev.ok()) << l;  // every event line is valid JSON
    // Progress events carry a "stage" and error events do not, which is how the two are told
    // apart. The 6 is the length of "@JSON ", the prefix before the object.
    if (ev->get("stage") == nullptr) events.push_back(l.substr(6));  // the error events
  }
  std::vector<std::string> names = {"A.mp4", "a.mkv", "b.MOV"};
  // These counts have to stop the test, because the loop below indexes both lists up to 2.
  ASSERT_EQ(failed.size(), 3u) << r.out;
  ASSERT_EQ(events.size(), 3u) << r.out;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(failed[i].rfind("   ✗ " + names[i] + ": ", 0), 0u) << failed[i];
    auto ev = parse_json(events[i]);
    ASSERT_TRUE(ev.ok()) << events[i];
    ASSERT_TRUE(ev->is_object());
    ASSERT_EQ(ev->members.size(), 3u);
    EXPECT_EQ(ev->members[0].key, "file");
    EXPECT_EQ(ev->members[0].value.text, in + "/" + names[i]);
    EXPECT_EQ(ev->members[1].key, "clip");
    EXPECT_EQ(ev->members[1].value.text, names[i]);
    EXPECT_EQ(ev->members[2].key, "error");
    // The printed line and the event have to carry the same message, word for word.
    EXPECT_EQ(failed[i], "   ✗ " + names[i] + ": " + ev->members[2].value.text);
  }
  std::string report = out + "/data/report.csv";
  EXPECT_EQ(lines.back(), "report → " + report);
  EXPECT_EQ(lines[lines.size() - 2], "");
  auto rows = vltest::split_lines(vltest::read_file(report));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0],
            "clip,src_fps,src_dur_s,in_s,out_s,keep_src_s,out_dur_s,score,confident,floor_relaxed,ramp_type,"
            "target_secs,effective_speed_ratio,qc,analysis_width");
  for (size_t i = 0; i < 3; ++i) {
    auto f = csv_fields(rows[i + 1]);
    // Field 8 is the "confident" column, which carries "ERROR: " and the message for a failed
    // clip. Exactly 15 fields also means that the message brought no comma into the row. The last
    // field is the default analysis width.
    ASSERT_EQ(f.size(), 15u) << rows[i + 1];
    EXPECT_EQ(f[0], names[i]);
    EXPECT_EQ(f[8].rfind("ERROR: ", 0), 0u);
    EXPECT_EQ(f[14], "1280");
  }
  // The folders for trims and ramps are there even though this was a dry run and each clip failed.
  EXPECT_TRUE(vltest::file_exists(out + "/footage/trims"));
  EXPECT_TRUE(vltest::file_exists(out + "/footage/ramps"));
}

// Decoder children wait passively (no spinning worker threads) unless the user chose otherwise.
TEST(EngineRun, DecodersWaitPassivelyUnlessTheUserChose) {
  std::string clip = vltest::tiny_clip(vltest::ClipKind::Fps25);
  for (const char* chosen : {"", "ACTIVE"}) {
    SCOPED_TRACE(chosen);
    std::string dir = vltest::fresh_dir("engine-omp");
    std::string log = dir + "/policy.log";
    // The script writes down the policy it was started with and then becomes the real tool through
    // exec, so the run goes on as usual. "${...-unset}" prints "unset" when the variable is
    // missing, which would differ from the expected "PASSIVE".
    vltest::ToolScript tool("omp", "printf '%s\\n' \"${OMP_WAIT_POLICY-unset}\" >> '" + log +
                                       "'; exec " + vltest::stage_dir() + "/vl-analysis \"$@\"");
    auto env = tool_env(tool.path, dir);
    env.push_back(*chosen ? std::string("OMP_WAIT_POLICY=") + chosen : "OMP_WAIT_POLICY");  // or unset
    ProcessResult r = engine({"--dry-run", "--out", dir + "/o", clip}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    auto seen = vltest::split_lines(vltest::read_file(log));
    ASSERT_GE(seen.size(), 3u);  // the build check and the clip's decodes
    // An empty `chosen` stands for a user who set nothing, where each child has to see PASSIVE.
    // With ACTIVE set, the engine has to pass the user's value on unchanged.
    for (const auto& s : seen) EXPECT_EQ(s, *chosen ? chosen : "PASSIVE");
  }
}

// The keyframe luma runs beside the clip's decode; when the clip then fails, its answer is
// dropped: no luma cache file appears that a run in turn would not have written.
TEST(EngineRun, FailedClipLeavesNoLumaCache) {
  std::string clip = vltest::tiny_clip(vltest::ClipKind::Fps25);
  std::string dir = vltest::fresh_dir("engine-luma-ahead");
  // The spaces around $* let an option match as a whole word, even as the first or last argument.
  // Keyframe, filter and version calls go to the real tool; other calls, the clip's decode among
  // them, print an error and exit with 1.
  vltest::ToolScript tool("ana", "case \" $* \" in *' -skip_frame '*|*' -filters '*|*' -version '*) exec " +
                                     vltest::stage_dir() + "/vl-analysis \"$@\";; esac; "
                                     "echo 'Invalid data found when processing input' >&2; exit 1");
  auto env = tool_env(tool.path, dir);
  ProcessResult r = engine({"--dry-run", "--out", dir + "/o", clip}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("   \xE2\x9C\x97 "), std::string::npos) << r.out;  // the clip failed
  bool luma_ran = false;
  for (const auto& call : tool.calls())
    for (const auto& a : call) luma_ran = luma_ran || a == "-skip_frame";
  // Without this the test could pass for the wrong reason: if the luma call had not run, there
  // would be no cache file to find either.
  EXPECT_TRUE(luma_ran);
  for (const auto& name : vltest::list_dir(dir + "/cache"))
    EXPECT_EQ(name.find(".luma.json"), std::string::npos) << name;
}

// The build check's banner names the decoder's version, which decides how a clip is opened; a
// decoder that shows no version line there is asked once with -version.
TEST(EngineRun, DecoderVersionComesWithTheBuildCheck) {
  std::string clip = vltest::tiny_clip(vltest::ClipKind::Fps25);
  const std::string real = vltest::stage_dir() + "/vl-analysis";
  struct Case {
    const char* label;
    std::string filters;  // what the tool does for "-filters"
    size_t version_runs;
    std::vector<std::string> input;  // how the clip's decode opens it
  } cases[] = {
      {"real banner", "exec " + real + " \"$@\"", 0, {"-autorotate", "1", "-i", clip}},
      {"no banner", "exec " + real + " -hide_banner \"$@\"", 1, {"-autorotate", "1", "-i", clip}},
      {"newer version", "echo 'ffmpeg version 7.1 Copyright' >&2; exec " + real + " -hide_banner \"$@\"", 0,
       {"-autorotate", "-i", clip}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string dir = vltest::fresh_dir("engine-version");
    // Just the "-filters" call is altered. Each replacement command ends in exec, so the script
    // doesn't fall through to the plain call after esac.
    vltest::ToolScript tool("ana", "case \" $* \" in *' -filters '*) " + c.filters + ";; esac; exec " + real +
                                       " \"$@\"");
    auto env = tool_env(tool.path, dir);
    ProcessResult r = engine({"--dry-run", "--out", dir + "/o", clip}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t versions = 0;
    bool decoded = false;
    for (const auto& call : tool.calls()) {
      // Counts calls whose whole argument list is "-version", so a call that has it next to other
      // options is left out.
      versions += call == std::vector<std::string>{"-version"} ? 1 : 0;
      auto at = std::find(call.begin(), call.end(), "-filter_complex");
      if (at == call.end()) continue;
      decoded = true;
      auto from = std::find(call.begin(), call.end(), "-autorotate");
      // Takes the arguments from -autorotate up to -filter_complex, which is how the clip is
      // opened. With the banner that says 7.1 the option stands alone; in the other two cases it
      // is followed by the value 1.
      EXPECT_EQ(std::vector<std::string>(from, at), c.input);
    }
    EXPECT_EQ(versions, c.version_runs);
    EXPECT_TRUE(decoded);
  }
}

TEST(EngineRun, BannerMarksAndNoEventsWithoutJson) {
  std::string dir = vltest::fresh_dir("engine-banner");
  touch(dir + "/clip.txt");  // any file named directly is a clip
  // Without --json the error line still appears but no event does. The ramp choice has to show up
  // in the banner and the analysis width in the last column of the report.
  ProcessResult r = engine({"--dry-run", "--ramp", "easein,middle", "--analysis-width", "1920", "--out",
                            dir + "/o", dir + "/clip.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = vltest::split_lines(r.out);
  EXPECT_EQ(lines[0], "velloran v3.135-standalone — 1 clip(s) → " + dir + "/o  [dry-run]  [ramps: easein,middle]");
  EXPECT_EQ(r.out.find("@JSON "), std::string::npos);
  EXPECT_NE(r.out.find("   ✗ clip.txt: "), std::string::npos);
  auto rows = vltest::split_lines(vltest::read_file(dir + "/o/data/report.csv"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(csv_fields(rows[1])[14], "1920");
}

// The comma in the name is replaced by a space instead of being quoted, so a plain split at commas
// still finds 15 fields.
TEST(EngineRun, ClipNameWithCommaKeepsFifteenFields) {
  std::string dir = vltest::fresh_dir("engine-comma");
  touch(dir + "/in/a,b.mp4");
  ProcessResult r = engine({"--out", dir + "/o", dir + "/in"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = vltest::split_lines(vltest::read_file(dir + "/o/data/report.csv"));
  ASSERT_EQ(rows.size(), 2u);
  auto f = csv_fields(rows[1]);
  ASSERT_EQ(f.size(), 15u) << rows[1];
  EXPECT_EQ(f[0], "a b.mp4");
}

// Just the last part of the name given to --report is kept. Followed literally from o/data,
// "../../escape.csv" would land beside the output folder; that place and the one a single level up
// are both checked to be empty.
TEST(EngineRun, ReportNameCannotClimbOutOfTheDataFolder) {
  std::string dir = vltest::fresh_dir("engine-report");
  touch(dir + "/in/a.mp4");
  ProcessResult r = engine({"--report", "../../escape.csv", "--out", dir + "/o", dir + "/in"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(vltest::file_exists(dir + "/o/data/escape.csv"));
  EXPECT_FALSE(vltest::file_exists(dir + "/escape.csv"));
  EXPECT_FALSE(vltest::file_exists(dir + "/o/escape.csv"));
  EXPECT_EQ(vltest::split_lines(r.out).back(), "report → " + dir + "/o/data/escape.csv");
}

TEST(EngineRun, UnwrittenReportEndsWithStatusOne) {
  // A folder where the report goes stands for a full disk: the run must not claim a report.
  std::string dir = vltest::fresh_dir("engine-report-fails");
  touch(dir + "/in/a.mp4");
  // mkdir makes one level at a time, so the parents come first. The asserts matter: without the
  // folder in the report's place, the write would succeed and the test would check nothing.
  ASSERT_EQ(::mkdir((dir + "/o").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir + "/o/data").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir + "/o/data/report.csv").c_str(), 0777), 0);
  ProcessResult r = engine({"--out", dir + "/o", dir + "/in"});
  // An unwritten report fails the run, while the failed clip alone would not: compare the other
  // tests, where such clips end with status 0.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "could not write the report " + dir + "/o/data/report.csv: Is a directory\n");
  EXPECT_EQ(r.out.find("report →"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   ✗ a.mp4: "), std::string::npos) << r.out;
  // Nothing half-written is left beside it.
  for (const auto& name : vltest::list_dir(dir + "/o/data")) EXPECT_EQ(name, "report.csv");
}

// Without --out the results go to "trimmed" inside the input folder, or beside the clip when a
// single file is given. The trailing slash on the folder makes no difference to the path.
TEST(EngineRun, DefaultOutputFolderAndRelativeDir) {
  std::string dir = vltest::fresh_dir("engine-outdir");
  touch(dir + "/in/a.mp4");
  ProcessResult folder = engine({dir + "/in/"});
  ASSERT_EQ(folder.status, 0) << folder.err;
  EXPECT_TRUE(vltest::file_exists(dir + "/in/trimmed/data/report.csv"));
  // The ".." and "." parts of the relative folder are dropped, leaving "Day 1/B" below both
  // footage folders. The last part gets the suffix that tells trims from ramps.
  ProcessResult file = engine({"--relative-dir", "../Day 1/./B", dir + "/in/a.mp4"});
  ASSERT_EQ(file.status, 0) << file.err;
  EXPECT_TRUE(vltest::file_exists(dir + "/in/trimmed/footage/trims/Day 1/B — trims"));
  EXPECT_TRUE(vltest::file_exists(dir + "/in/trimmed/footage/ramps/Day 1/B — ramps"));
}

// The empty clip would give an error line if it were processed, so the missing line shows that the
// clip phase was skipped. The banner still counts the clip, but no report is announced.
TEST(EngineRun, RampsOnlyRunsThePhaseInsteadOfClips) {
  std::string dir = vltest::fresh_dir("engine-ramps-only");
  touch(dir + "/in/a.mp4");
  ProcessResult r = engine({"--ramps-only", "--out", dir + "/o", dir + "/in"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = vltest::split_lines(r.out);
  EXPECT_EQ(lines[0], "velloran v3.135-standalone — 1 clip(s) → " + dir + "/o");
  EXPECT_EQ(r.out.find("   ✗ a.mp4"), std::string::npos);
  EXPECT_EQ(r.out.find("report → " + dir + "/o/data/report.csv\n"), std::string::npos);
}

}  // namespace
}  // namespace vl
