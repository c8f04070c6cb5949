// The per-clip pipeline: manual windows, the guard record, result-file removal and whole
// engine runs on a generated clip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "measure/measure.h"
#include "setup/options.h"
#include "run/pipeline.h"
#include "support/fixtures.h"
#include "support/render_fixtures.h"
#include "base/writer.h"

namespace vl {
namespace {

// Calls manual_window() directly and compares its label and its optional warning. For a 6 s clip,
// a pick of 5.8 to 6.02 comes back as 5.70 to 6.00: the start is moved back to leave 0.3 s, and
// that is reported. An end at 6.02 with a start of 1 is cut to 6.00 without a warning, and a pick
// of 2 to 2.1 is quietly stretched to 0.2 s.
TEST(PipelineManual, PickClamping) {
  struct Case {
    double in, out, duration;
    const char* label;
    bool warned;
  };
  // The literals are split after the dash because a hex escape takes in all the hex digits that
  // follow it; "\x936" would be read as one escape that is too large for a char.
  std::vector<Case> cases = {
      {5, 9, 6, "manual pick 5.00\xE2\x80\x93" "6.00s", true},
      {5.8, 6.02, 6, "manual pick 5.70\xE2\x80\x93" "6.00s", true},
      {1, 6.02, 6, "manual pick 1.00\xE2\x80\x93" "6.00s", false},
      {2, 2.1, 6, "manual pick 2.00\xE2\x80\x93" "2.20s", false},
  };
  for (const auto& c : cases) {
    EngineOptions o;
    o.pick = std::make_pair(c.in, c.out);
    ManualWindow w = manual_window(o, c.duration);
    EXPECT_EQ(w.label, c.label) << c.in << "," << c.out;
    EXPECT_EQ(w.clamp_line.has_value(), c.warned) << c.in << "," << c.out;
  }
  EngineOptions o;
  o.pick = std::make_pair(5.0, 9.0);
  // The label gives the window after clamping, while this line has to show the pick as typed, the
  // clip length and the result. The dereference relies on 9 s being far enough past the end to
  // produce a warning.
  EXPECT_EQ(*manual_window(o, 6).clamp_line,
            "   \xE2\x9A\xA0 pick 5.00-9.00s exceeds this clip (6.00s) \xE2\x80\x94 clamped to 5.00-6.00s");
  // With rampAsIs and no pick, the window spans the clip from 0 to its duration, and the label
  // names the mode instead of the times.
  EngineOptions whole;
  whole.rampAsIs = true;
  ManualWindow w = manual_window(whole, 7.5);
  EXPECT_EQ(w.in, 0);
  EXPECT_EQ(w.out, 7.5);
  EXPECT_EQ(w.label, "ramp-as-is (whole clip)");
}

// Compares the whole JSON text, so a renamed, moved or added member fails here. The mid is written
// twice, as "mid" and as "fingerprint", and the duration also appears twice, as "srcDuration" and
// "durationSeconds".
TEST(PipelineGuardRecord, MemberOrder) {
  GuardRecordInput in;
  in.display_name = "a.mov";
  in.clip_path = "/f/a.mov";
  in.mid = "0123456789ab";
  in.size_bytes = 1234;
  in.duration = 12.5;
  in.fps = 25;
  in.auto_preset = "action";
  in.auto_stepped_up = true;
  in.full_fingerprint_sha256 = std::string(64, 'e');
  in.source_relative = "../f/a.mov";
  in.original_source = "/orig/a.mov";
  EXPECT_EQ(to_json_text(guard_record(in)),
            R"({"clip":"a.mov","file":"/f/a.mov","mid":"0123456789ab","midContract":2,)"
            R"("engine":"3.135-standalone","srcDuration":12.5,"srcFps":25,"autoPreset":"action",)"
            R"("autoSteppedUp":true,"fingerprint":"0123456789ab","fullFingerprintSha256":")" +
                std::string(64, 'e') +
                R"(","sizeBytes":1234,"durationSeconds":12.5,"sourceRelative":"../f/a.mov",)"
                R"("originalSource":"/orig/a.mov"})");
  // Starts from the full record to show which members depend on others. Without a mid the text
  // says "nomid", and both fingerprint members go, although the SHA-256 is still set. Without a
  // preset "autoSteppedUp" goes too, although it is still true. A size of 0 is still written.
  GuardRecordInput failed = in;
  failed.mid.reset();
  failed.size_bytes = 0;
  failed.auto_preset.reset();
  EXPECT_EQ(to_json_text(guard_record(failed)),
            R"({"clip":"a.mov","file":"/f/a.mov","mid":"nomid","midContract":2,)"
            R"("engine":"3.135-standalone","srcDuration":12.5,"srcFps":25,"sizeBytes":0,)"
            R"("durationSeconds":12.5,"sourceRelative":"../f/a.mov","originalSource":"/orig/a.mov"})");
}

// Walks remove_analysis_result() through its outcomes: a missing file is a success with a note, a
// removed file is a success with no output, and a file that can't be removed depends on the two
// flags passed last.
TEST(PipelineResultFile, VanishedFileKeepsTheAnalysis) {
  std::string dir = vltest::fresh_dir("pipe-result");
  StringWriter out;
  // Read, then gone before removal: only a note.
  auto gone = remove_analysis_result(out, dir + "/clip.123.vsr", true, true);
  EXPECT_TRUE(gone.ok());
  EXPECT_NE(out.text.find("analysis result file was already gone"), std::string::npos);
  // Present: removed quietly.
  vltest::write_file(dir + "/r", "x");
  // A fresh writer, because `out` already holds the note from the missing file and the check below
  // expects no text at all.
  StringWriter quiet;
  EXPECT_TRUE(remove_analysis_result(quiet, dir + "/r", true, true).ok());
  EXPECT_FALSE(vltest::file_exists(dir + "/r"));
  EXPECT_EQ(quiet.text, "");
  // Another failure of a freshly decoded result still fails the clip.
  if (geteuid() != 0) {
    // Removing a file needs write permission on its folder, not on the file, so a read-only folder
    // makes the removal fail. Root is not held back by those mode bits, hence the check on the
    // user id.
    std::string ro = dir + "/ro";
    mkdir(ro.c_str(), 0755);
    vltest::write_file(ro + "/r", "x");
    chmod(ro.c_str(), 0555);
    EXPECT_FALSE(remove_analysis_result(quiet, ro + "/r", true, true).ok());
    EXPECT_TRUE(remove_analysis_result(quiet, ro + "/r", false, false).ok());  // cached data
    // Gives write permission back, so that the folder and the file left in it can be deleted
    // later.
    chmod(ro.c_str(), 0755);
  }
  // The name is built from the clip's file name without folder and extension, then the number
  // passed in. Just the first 11 characters, "My Clip.77.", are compared; what follows them is
  // left open.
  EXPECT_EQ(analysis_result_name("/x/My Clip.MOV", 77).substr(0, 11), "My Clip.77.");
}

// Counts the arguments, over all logged calls, that hold both the analysis filter's name and
// "fps=". A call that mentions the filter without "fps=" in the same argument is not counted as a
// decode.
int decodes(const vltest::ToolScript& tool) {
  int n = 0;
  for (const auto& call : tool.calls())
    for (const auto& a : call)
      if (a.find(analysis_filter_name()) != std::string::npos &&
          (a.find("fps=") != std::string::npos))
        ++n;
  return n;
}

// Runs the engine twice with the same arguments, environment and cache folder, and compares the
// tool's call log after each run. The guard record is then read from the shared output folder, and
// a manual pick is run in folders of its own.
TEST(PipelineEngine, SecondRunReadsTheCacheWithoutDecoding) {
  // The loop filter repeats one noise frame and the crop window slides over it by sine curves, so
  // the picture holds camera-like movement and nothing else. 50 frames at 25 fps make a clip of 2
  // s.
  std::string clip = vltest::make_clip(
      "measure-engine.mp4",
      {"-f", "lavfi", "-i",
       "color=gray:s=120x68,noise=alls=100:allf=u,scale=960:544:flags=bicubic,loop=loop=-1:size=1,"
       "crop=480:270:'40+20*sin(n/4)':'40+10*sin(n/3)',fps=25",
       "-frames:v", "50", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  auto tool = vltest::logging_ffmpeg("pipe-engine");
  std::string dir = vltest::fresh_dir("pipe-engine");
  std::vector<std::string> env = {"FFMPEG=" + tool.path, "FFPROBE=" + vltest::stage_dir() + "/vl-probe",
                                  "VELLORAN_CACHE_DIR=" + dir + "/cache"};
  std::vector<std::string> args = {"--engine-child", "--json", "--dry-run", "--out", dir + "/out", clip};
  auto first = vltest::run_velloran(args, env);
  ASSERT_EQ(first.status, 0) << first.err;
  // The log keeps growing over both runs, so the count after the first is the baseline: an
  // unchanged total after the second means no further decode.
  int measured = decodes(tool);
  EXPECT_GE(measured, 1) << first.out;
  EXPECT_NE(first.out.find(R"(@JSON {"clip":"measure-engine.mp4","file":")" + clip + R"(","stage":"start"})"),
            std::string::npos)
      << first.out;
  // As a plain substring this also rules out "parse-cache-hit", so the first run may report
  // neither kind of hit.
  EXPECT_EQ(first.out.find("cache-hit"), std::string::npos);

  auto second = vltest::run_velloran(args, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(decodes(tool), measured) << second.out;  // the decoder did not run again
  EXPECT_NE(second.out.find(R"(@JSON {"clip":"measure-engine.mp4","file":")" + clip +
                            R"(","stage":"cache-hit"})"),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find(R"("stage":"parse-cache-hit"})"), std::string::npos);
  // No analysis result file is left in the data folder; no -hwaccel was ever passed.
  for (const auto& name : vltest::list_dir(dir + "/out/data"))
    EXPECT_EQ(name.find(".vsr"), std::string::npos) << name;
  for (const auto& call : tool.calls())
    for (const auto& a : call) EXPECT_NE(a, "-hwaccel");
  // The guard record of the automatic clip, members in their fixed order.
  auto guards = vltest::list_dir(dir + "/out/data/guards");
  // Has to stop the test on failure, since guards[0] is read next. It also shows that the second
  // run added no second record for the same clip.
  ASSERT_EQ(guards.size(), 1u);
  EXPECT_EQ(guards[0].rfind("measure-engine.", 0), 0u);
  std::string record = vltest::read_file(dir + "/out/data/guards/" + guards[0]);
  EXPECT_EQ(record.rfind(R"({"clip":"measure-engine.mp4","file":")" + clip + R"(","mid":")", 0), 0u) << record;
  size_t last = 0;
  for (const char* key : {"\"midContract\":2", "\"engine\":", "\"srcDuration\":", "\"srcFps\":25",
                          "\"fingerprint\":", "\"sizeBytes\":", "\"durationSeconds\":",
                          "\"sourceRelative\":", "\"originalSource\":"}) {
    // Each key is looked up from the start of the record and has to lie beyond the one before it.
    // Members between the listed ones are allowed, so this checks order, not completeness.
    size_t at = record.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }

  // A manual window: no analysis, no guard record, one moment event.
  std::string manual_dir = vltest::fresh_dir("pipe-manual");
  // The pick lies well inside the 2 s clip, so the label repeats it unchanged. The output folder
  // is manual_dir itself, which is why the guards folder is looked for directly under its data
  // folder.
  auto manual = vltest::run_velloran({"--engine-child", "--json", "--dry-run", "--pick", "0.5,1.5",
                                      "--out", manual_dir, clip},
                                     {"FFMPEG=" + vltest::stage_dir() + "/vl-analysis",
                                      "FFPROBE=" + vltest::stage_dir() + "/vl-probe",
                                      "VELLORAN_CACHE_DIR=" + manual_dir + "/cache"});
  ASSERT_EQ(manual.status, 0) << manual.err;
  EXPECT_NE(manual.out.find("manual pick 0.50\xE2\x80\x93" "1.50s\n@JSON {\"clip\""), std::string::npos)
      << manual.out;
  EXPECT_NE(manual.out.find(R"("score":0,"confident":true,"flag":"ok",)"), std::string::npos) << manual.out;
  EXPECT_EQ(manual.out.find(R"("primary")"), std::string::npos) << manual.out;
  EXPECT_FALSE(vltest::file_exists(manual_dir + "/data/guards"));
  EXPECT_EQ(manual.out.find("analyzing"), std::string::npos);
}

}  // namespace
}  // namespace vl

namespace vl {
namespace {

// Puts the cache below the test's own fresh folder, so a result cached by another test can't
// replace the analysis that is being checked.
std::vector<std::string> engine_env_pipeline(const std::string& dir) {
  return {"FFMPEG=" + vltest::stage_dir() + "/vl-analysis",
          "FFPROBE=" + vltest::stage_dir() + "/vl-probe", "VELLORAN_CACHE_DIR=" + dir + "/cache"};
}

// Noise of strength 1 on plain gray gives the analysis almost nothing to hold on to, which sets
// off the second pass with normalisation. The run still ends with status 0.
TEST(PipelineEngine, LowContrastClipIsReanalysedNormalised) {
  std::string clip = vltest::make_clip(
      "measure-pipe-flat.mp4", {"-f", "lavfi", "-i", "color=gray:s=320x180:r=25,noise=alls=1:allf=t",
                                "-frames:v", "25", "-c:v", "libx264", "-preset", "ultrafast",
                                "-pix_fmt", "yuv420p"});
  std::string dir = vltest::fresh_dir("pipe-flat");
  auto r = vltest::run_velloran({"--engine-child", "--json", "--dry-run", "--out", dir, clip},
                                engine_env_pipeline(dir));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\r\xE2\x96\xB8 measure-pipe-flat.mp4  low-contrast \xE2\x80\x94 reanalyzing "
                       "with contrast normalization"),
            std::string::npos)
      << r.out;
  // Every moment of such a clip is at best "review" and never confident.
  EXPECT_EQ(r.out.find(R"("flag":"ok")"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(R"("confident":true)"), std::string::npos) << r.out;
  // Both loads were cached under their own keys: plain and normalised.
  size_t vlm = 0;
  // The length test comes first because size() - 4 would wrap around for shorter names. Matching
  // the ending leaves out other files in the cache folder.
  for (const auto& name : vltest::list_dir(dir + "/cache"))
    if (name.size() > 4 && name.substr(name.size() - 4) == ".vlm") ++vlm;
  EXPECT_EQ(vlm, 2u);
}

TEST(PipelineEngine, SpeechIsFlaggedAsPieceToCamera) {
  std::string text =
      "Hello there. This is a short piece to camera about the weather and the sea. We will be "
      "back after the break with more news about the harbour, the boats and the fishing fleet.";
  // The volume expression gives 1 s of full speech, then 0.5 s at a hundredth of it: at t = 1.2
  // the factor is 0.01, at t = 1.6 it is 1 again. The looped picture has no end of its own, so
  // -shortest stops the clip with the speech.
  std::string clip = vltest::make_clip(
      "measure-pipe-speech.mkv",
      {"-f", "lavfi", "-i",
       "flite=text='" + text + " " + text + "',volume='if(lt(mod(t\\,1.5)\\,1)\\,1\\,0.01)':eval=frame",
       "-f", "lavfi", "-i",
       "color=gray:s=120x68,noise=alls=100:allf=u,scale=320:180:flags=bicubic,loop=loop=-1:size=1,"
       "crop=240:136:'20+10*sin(n/5)':20,fps=25",
       "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "flac"},
      "ffmpeg");  // the flite source is not in the bundle's FFmpeg
  std::string dir = vltest::fresh_dir("pipe-speech");
  auto r = vltest::run_velloran(
      {"--engine-child", "--json", "--dry-run", "--skip-ptc", "--out", dir, clip}, engine_env_pipeline(dir));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n   \xE2\x9A\x91 speech detected ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("possible piece to camera; kept, flagged review\n"), std::string::npos);
  EXPECT_EQ(r.out.find(R"("flag":"ok")"), std::string::npos) << r.out;
  // The list is tab-separated with the clip name first. The checks look for the start of the file,
  // single pieces and the line ending, because the measured numbers may vary.
  std::string ptc = vltest::read_file(dir + "/data/pieces-to-camera.txt");
  EXPECT_EQ(ptc.rfind("measure-pipe-speech.mkv\t", 0), 0u) << ptc;
  EXPECT_NE(ptc.find("\tspeech "), std::string::npos);
  EXPECT_NE(ptc.find("  fund "), std::string::npos);
  EXPECT_NE(ptc.find("\tkept-review\n"), std::string::npos);
  EXPECT_FALSE(vltest::file_exists(dir + "/footage/ptc"));  // no copies in a dry run
}

}  // namespace
}  // namespace vl
