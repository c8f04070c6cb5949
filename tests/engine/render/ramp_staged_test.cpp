#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/result.h"
#include "base/writer.h"
#include "base/json.h"
#include "render/ramp_staged.h"
#include "render/report.h"
#include "support/fixtures.h"
#include "support/ramps_fixtures.h"
#include "support/render_fixtures.h"

namespace vl {
namespace {

bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : vltest::split_lines(text))
    if (l == line) return true;
  return false;
}

std::vector<std::string> event_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : vltest::split_lines(text))
    if (l.rfind("@JSON ", 0) == 0) out.push_back(l.substr(6));
  return out;
}

bool called_with(const vltest::ToolScript& tool, const std::string& fragment) {
  for (const auto& call : tool.calls())
    for (const auto& a : call)
      if (a.find(fragment) != std::string::npos) return true;
  return false;
}

struct StagedFixture : ::testing::Test {
  std::string clip = vltest::ramp_clip();
  EncodeSource src = vltest::ramp_source(clip);
  std::string root = vltest::fresh_dir("ramp-staged");
  std::string ramps = root + "/ramps";
  EngineRunContext ctx = vltest::ramp_context();
  EngineOptions options;
  RampSettings settings;
  StringWriter out;
  std::vector<std::string> rows{report_header_line()};

  RampJob job(double in, double out_s, const std::string& label = "") {
    RampJob j;
    j.clip = label.empty() ? "clip.mov" : "clip.mov (" + label + ")";
    j.file = clip;
    j.dest = root + "/trim.mov";
    j.M = label;
    j.inS = in;
    j.outS = out_s;
    j.srcFps = 25;
    j.srcDuration = 6;
    j.score = 0.4567;
    j.conf = "yes";
    j.analysisWidth = 1280;
    return j;
  }
  Status render(const RampJob& j, bool staging = true) {
    return render_ramps_staged(options, ctx, out, settings, src, ramps, j, rows, staging);
  }
  // A tool that logs its calls and runs the real FFmpeg unless `fail_when` matches its
  // arguments; then it prints `message` on standard error and exits 1.
  vltest::ToolScript tool(const std::string& fail_when, const std::string& message = "boom") {
    vltest::ToolScript t("vl-render", "case \"$*\" in " + fail_when + ") echo '" + message +
                                          "' >&2; exit 1;; esac; exec " + vltest::stage_dir() + "/vl-render \"$@\"");
    ctx.encoder_program = t.path;
    return t;
  }
};

TEST_F(StagedFixture, OneKindTooShortOtherRenderedPartByPart) {
  options.ramps = {"easein", "middle"};
  options.json = true;
  auto logged = tool("*@never@*");
  // 2.5 s: the easein whip covers 1.5 s, the middle whip only 0.5 s.
  ASSERT_TRUE(render(job(0.5, 3.0)).ok()) << out.text;
  EXPECT_TRUE(has_line(out.text, "   ⤳ middle skipped — too_short_for_ramp (window shorter than anchors + 1s)"))
      << out.text;
  EXPECT_TRUE(has_line(out.text, "   ⤳ ramp-25-6s_trim_easein_fast.mov  (2.00s fixed, whip 1.5×)  [short window: anchors 1s]"))
      << out.text;
  EXPECT_TRUE(called_with(logged, "pipe:0"));             // the part-by-part render
  EXPECT_FALSE(called_with(logged, "-filter_complex"));   // not the batch
  EXPECT_EQ(vltest::list_dir(ramps), (std::vector<std::string>{".staging.lock", "ramp-25-6s_trim_easein_fast.mov"}));
  EXPECT_EQ(vltest::count_frames(ramps + "/ramp-25-6s_trim_easein_fast.mov"), 50);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], "clip.mov,25.00,6.00,0.50,3.00,2.50,,0.457,yes,false,middle,,too_short_for_ramp,,1280");
  EXPECT_EQ(rows[2], "clip.mov,25.00,6.00,0.50,3.00,2.50,2.00,0.457,yes,false,easein,2.00,1.52,,1280");
  auto events = event_lines(out.text);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "{\"file\":\"" + clip + "\",\"clip\":\"clip.mov\",\"ramp\":\"middle\",\"skipped\":\"too_short_for_ramp\",\"moment\":\"\"}");
  EXPECT_EQ(events[1], "{\"file\":\"" + clip + "\",\"clip\":\"clip.mov\",\"ramp\":\"easein\",\"dest\":\"" + ramps +
                           "/ramp-25-6s_trim_easein_fast.mov\",\"outDur\":2,\"speedRatio\":1.52,\"moment\":\"\"}");
}

TEST_F(StagedFixture, BatchFailureFallsBackPerTypeAndStopsAtFirstFailure) {
  options.ramps = {"easein", "easeout", "easeinout"};
  const std::string long_message(300, 'x');
  auto logged = tool("*split=*) echo '" + long_message + "' >&2; exit 1;; *_easeout_*", "easeout broke");
  std::filesystem::create_directories(ramps);
  vltest::write_file(ramps + "/ramp-25-6s_trim_easein_fast.mov", "older good file");
  Status st = render(job(0.5, 5.5));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "ramp easeout failed: easeout broke ");
  // The warning carries the first 140 units of the batch message.
  std::string batch_msg = "ramp batch failed: " + long_message + " ";
  EXPECT_TRUE(has_line(out.text, "   ⚠ single-pass ramp render failed — falling back to per-type (" +
                                     batch_msg.substr(0, 140) + ")"))
      << out.text;
  // easein rendered one pass, easeout failed (hardware try and software retry), easeinout never tried.
  EXPECT_TRUE(called_with(logged, "_easein_fast.mov"));
  size_t easeinout_alone = 0;
  for (const auto& call : logged.calls()) {
    bool batch = false, names = false;
    for (const auto& a : call) {
      batch = batch || a.find("split=") != std::string::npos;
      names = names || a.find("_easeinout_") != std::string::npos;
    }
    if (names && !batch) ++easeinout_alone;
  }
  EXPECT_EQ(easeinout_alone, 0u);
  // No rows, no lines and nothing published for the rendered easein; the older file is intact.
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(out.text.find("⤳ ramp-25"), std::string::npos);
  EXPECT_EQ(vltest::read_file(ramps + "/ramp-25-6s_trim_easein_fast.mov"), "older good file");
  // The failed attempt takes its staged files with it.
  EXPECT_FALSE(vltest::file_exists(ramps + "/.staging/ramp-25-6s_trim_easein_fast.mov"));
  // The next staged render publishes its own files.
  ctx.encoder_program = vltest::stage_dir() + "/vl-render";
  options.ramps = {"easein", "easeout"};
  out.text.clear();
  ASSERT_TRUE(render(job(0.5, 5.5)).ok()) << out.text;
  EXPECT_EQ(vltest::list_dir(ramps), (std::vector<std::string>{".staging.lock", "ramp-25-6s_trim_easein_fast.mov",
                                                                "ramp-25-6s_trim_easeout_fast.mov"}));
  EXPECT_EQ(vltest::count_frames(ramps + "/ramp-25-6s_trim_easein_fast.mov"), 50);
  EXPECT_EQ(vltest::count_frames(ramps + "/ramp-25-6s_trim_easeout_fast.mov"), 50);
  EXPECT_EQ(rows.size(), 3u);
}

TEST_F(StagedFixture, InlineRenderNeverLeavesBrokenOrRemovesGoodFiles) {
  // Right after the trim (no staging asked) a failing one-pass render used to leave a partial
  // file under the final name, and a failing part-by-part render removed the good one.
  options.ramps = {"easein"};
  std::filesystem::create_directories(ramps);
  const std::string final_name = ramps + "/ramp-25-6s_trim_easein_fast.mov";
  vltest::write_file(final_name, "older good file");
  // Writes some bytes to its output, then fails.
  vltest::ToolScript partial("vl-render",
                             "case \"$*\" in *-version*) exec " + vltest::stage_dir() +
                                 "/vl-render \"$@\";; *pipe:1) exec " + vltest::stage_dir() +
                                 "/vl-render \"$@\";; esac; for a; do last=$a; done; echo partial > \"$last\"; "
                                 "echo 'encoder died' >&2; exit 1");
  ctx.encoder_program = partial.path;
  Status st = render(job(0.5, 5.5), false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "ramp easein failed: encoder died ");
  EXPECT_TRUE(has_line(out.text, "   ⚠ part-by-part ramp render failed — falling back to one pass (ramp easein failed: encoder died )"))
      << out.text;
  EXPECT_EQ(vltest::read_file(final_name), "older good file");
  ctx.encoder_program = vltest::stage_dir() + "/vl-render";
  ASSERT_TRUE(render(job(0.5, 5.5), false).ok());
  EXPECT_EQ(vltest::count_frames(final_name), 50);
  EXPECT_FALSE(vltest::file_exists(ramps + "/.staging"));
}

TEST_F(StagedFixture, HiddenStagedFilesAreNotPublished) {
  options.ramps = {"easein"};
  vltest::ToolScript dotfile("vl-render",
                             "for a; do last=$a; done; case \"$last\" in *.mov) touch \"$(dirname \"$last\")/.partial\";; esac; "
                             "exec " + vltest::stage_dir() + "/vl-render \"$@\"");
  ctx.encoder_program = dotfile.path;
  ASSERT_TRUE(render(job(0.5, 5.5)).ok()) << out.text;
  EXPECT_EQ(vltest::list_dir(ramps), (std::vector<std::string>{".staging.lock", "ramp-25-6s_trim_easein_fast.mov"}));
}

TEST_F(StagedFixture, SteadiedTrimIsTheRampInput) {
  options.ramps = {"easein"};
  options.json = true;
  RampJob j = job(10, 20, "_2");  // source window ignored: the steadied trim is the input
  j.dest = clip;                   // stands in for the steadied trim
  j.file = "/footage/source clip.mov";
  j.stabDur = 4.0;
  j.conformSpd = std::vector<double>(1000, 0.01);  // would give a "whip weak" note if nudged
  auto logged = tool("*@never@*");
  ASSERT_TRUE(render(j).ok()) << out.text;
  EXPECT_TRUE(has_line(out.text, "   ⤳ source clip_trim_2_easein_fast.mov  (2.00s fixed, whip 3.0×)  [short window: anchors 1s]"))
      << out.text;
  EXPECT_TRUE(called_with(logged, clip));
  auto events = event_lines(out.text);
  ASSERT_EQ(events.size(), 1u);
  auto ev = parse_json(events[0]);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->get("file")->text, "/footage/source clip.mov");
  EXPECT_EQ(ev->get("moment")->text, "_2");
  EXPECT_EQ(ev->get("speedRatio")->number, 3);
}

TEST_F(StagedFixture, WithoutJsonRowsButNoEvents) {
  options.ramps = {"easein", "middle"};
  ASSERT_TRUE(render(job(0.5, 3.0)).ok());
  EXPECT_TRUE(event_lines(out.text).empty());
  EXPECT_EQ(rows.size(), 3u);
}

TEST_F(StagedFixture, LabelsCannotLeadOutOfTheRampsFolder) {
  options.ramps = {"easein"};
  ASSERT_TRUE(render(job(0.5, 5.5, "/../../escape")).ok()) << out.text;
  EXPECT_EQ(vltest::list_dir(ramps), (std::vector<std::string>{".staging.lock", "ramp-25-6s_trim_.._.._escape_easein_fast.mov"}));
  EXPECT_FALSE(vltest::file_exists(root + "/escape_easein_fast.mov"));
  EXPECT_EQ(ramp_base_name("a", "A", "middle"), "a_trimA_middle");
}

TEST_F(StagedFixture, ConcurrentStagedRendersIntoOneFolderBothPublish) {
  options.ramps = {"easein", "easeout"};
  Status a, b;
  std::thread other([&] {
    EngineRunContext ctx2 = vltest::ramp_context();
    StringWriter out2;
    std::vector<std::string> rows2{report_header_line()};
    a = render_ramps_staged(options, ctx2, out2, settings, src, ramps, job(0.5, 5.5, "A"), rows2, true);
  });
  b = render(job(0.5, 5.5, "B"));
  other.join();
  EXPECT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(vltest::list_dir(ramps),
            (std::vector<std::string>{".staging.lock", "ramp-25-6s_trimA_easein_fast.mov", "ramp-25-6s_trimA_easeout_fast.mov",
                                      "ramp-25-6s_trimB_easein_fast.mov", "ramp-25-6s_trimB_easeout_fast.mov"}));
}

}  // namespace
}  // namespace vl
