// get_proxy through the test driver: real encodes with the staged FFmpeg, the cache, the events,
// the refusals, and a logging vl-render for call counts, the audio retry, the size test and the
// reversed chunks.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "previews/preview_fixtures.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Drives get_proxy end to end and checks its answer, the cache folder, the events and the
// in-flight counter against each other. Tests copy a clip into a fresh folder, so its path and
// modification time are their own, and list it in a job before asking for a preview. Those that
// count encodes run on a copied bundle, set its switch files between requests and read its log
// back. Event lists and the log keep growing through a test, so later counts include earlier
// steps. Expected paths go through fs::canonical because keys and events carry the resolved path.
std::string canonical(const std::string& path) { return fs::canonical(path).string(); }

// Leaves out window and reversed; tests that need them write the whole object themselves.
json request(const std::string& source, const std::string& kind = "source", const std::string& quality = "proxy") {
  return json{{"sourcePath", source}, {"kind", kind}, {"quality", quality}};
}

TEST(ProxyRequests, EncodesOnceThenAnswersFromTheCache) {
  vltest::Driver driver;
  std::string root = vltest::fresh_dir("pv-get-proxy");
  std::string source = pvtest::copy_clip(pvtest::clip_with_audio(), root + "/Footage", "A001.mp4");
  auto job = pvtest::load_job(driver, "pv-get-proxy-job", {source});

  auto answer = driver.cmd("get_proxy", request(source));
  ASSERT_TRUE(answer.ok) << answer.error;
  // Rebuilds the cache key by hand: schema name, resolved path, modification time in milliseconds,
  // kind and quality, joined by colons. Changing the format or the schema name in the program has
  // to be followed here, and in the thumbnail test, which uses the same prefix.
  std::string stem = pvtest::sha1_hex("v5-display-oriented-gop6:" + canonical(source) + ":" +
                                      std::to_string(pvtest::mtime_ms(source)) + ":source:proxy");
  EXPECT_EQ(answer.value, job.proxies + "/" + stem + ".mp4");
  auto progress = driver.events("proxy-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0], json({{"sourcePath", canonical(source)}, {"kind", "source"}, {"quality", "proxy"},
                               {"state", "generating"}}));
  auto ready = driver.events("proxy-ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], json({{"sourcePath", canonical(source)}, {"kind", "source"}, {"quality", "proxy"},
                            {"path", answer.value}}));
  std::string path = answer.value.get<std::string>();
  EXPECT_GT(fs::file_size(path), 1024u);
  // The 320 pixel wide clip keeps its size, so a proxy is not enlarged. The codec name comes
  // before the stream type in these lines.
  EXPECT_EQ(pvtest::stream_lines(path), (std::vector<std::string>{"h264,video,320,240", "aac,audio"}));
  EXPECT_EQ(vltest::read_file(job.proxies + "/.schema"), "v5-display-oriented-gop6");
  // The list is compared whole, so a partial file left beside the finished preview would fail here
  // as well.
  EXPECT_EQ(vltest::list_dir(job.proxies), (std::vector<std::string>{".schema", stem + ".mp4"}));

  // Again: the same path, no event; the folder is in the web view's scope.
  auto again = driver.cmd("get_proxy", request(source));
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value, answer.value);
  // Both counts still stand at one, which shows that the second answer came from the cache without
  // generating anything.
  EXPECT_EQ(driver.events("proxy-progress").size(), 1u);
  EXPECT_EQ(driver.events("proxy-ready").size(), 1u);
  EXPECT_EQ(driver.fn("asset_scope_check", {{"path", path}}).value["allowed"], true);

  // Result previews carry no audio; the same source gives another stem per kind.
  auto result = driver.cmd("get_proxy", request(source, "result"));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_NE(result.value, answer.value);
  EXPECT_EQ(pvtest::stream_lines(result.value.get<std::string>()), std::vector<std::string>{"h264,video,320,240"});
}

TEST(ProxyRequests, RefusalsInTheirOrder) {
  vltest::Driver driver;
  std::string root = vltest::fresh_dir("pv-refusals");
  std::string source = pvtest::copy_clip(pvtest::clip_without_audio(), root + "/Footage", "A.mp4");
  std::string outside = pvtest::copy_clip(pvtest::clip_without_audio(), root + "/Elsewhere", "B.mp4");
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  // The cases also pin which check comes first. The third has a wrong kind and a wrong quality and
  // still gets the window message, so that check precedes both. gone.mp4 is not in the working
  // list either, yet it is reported as missing, so existence is tested before membership.
  const std::vector<Case> cases = {
      {"kind compared exactly", request(source, "Source"), "Preview kind must be result, ramp, or source."},
      {"quality compared exactly", request(source, "source", "Proxy"), "Preview quality must be proxy, half, or full."},
      {"reversed needs a window", json{{"sourcePath", source}, {"kind", "Source"}, {"quality", "x"}, {"reversed", true}},
       "Reversed previews are window-scoped — pass the pick window."},
      {"outside the job", request(outside),
       "Preview source is not part of the current working list or this job's generated media."},
      {"missing file", request(root + "/Footage/gone.mp4"), "Preview source no longer exists."},
      {"window of one number", json{{"sourcePath", source}, {"kind", "source"}, {"quality", "proxy"}, {"window", {1}}},
       "invalid args `window` for command `get_proxy`: expected two numbers, found [1]"},
      {"window holding text", json{{"sourcePath", source}, {"kind", "source"}, {"quality", "proxy"}, {"window", {1, "2"}}},
       "invalid args `window` for command `get_proxy`: expected two numbers, found [1,\"2\"]"},
  };
  // With the source listed but no output folder the generator refuses before encoding.
  ASSERT_TRUE(driver.fn("set_loaded_job", {{"outputDir", nullptr}, {"workingList", {source}}, {"generatedMedia", json::array()}}).ok);
  // Has to run before load_job below, which gives the job an output folder and so removes this
  // refusal.
  auto no_job = driver.cmd("get_proxy", request(source));
  EXPECT_EQ(no_job.error, "Open or create a project before generating previews.");
  pvtest::load_job(driver, "pv-refusals-job", {source});
  for (const auto& c : cases) {
    auto answer = driver.cmd("get_proxy", c.args);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.error, c.error) << c.name;
  }
  // Every refusal above must leave the counter at zero and send no event; the caller learns of it
  // from the answer alone.
  EXPECT_EQ(driver.fn("preview_state").value["foregroundPreviewsInFlight"], 0);
  EXPECT_TRUE(driver.events("proxy-progress").empty());
  EXPECT_TRUE(driver.events("proxy-error").empty());
}

TEST(ProxyRequests, TwoIdenticalRequestsMakeOneEncode) {
  auto bundle = pvtest::make_bundle("pv-bundle-twice");
  vltest::Driver driver(pvtest::with_bundle(bundle));
  std::string root = vltest::fresh_dir("pv-twice");
  std::string source = pvtest::copy_clip(pvtest::clip_without_audio(), root + "/Footage", "A.mp4");
  pvtest::load_job(driver, "pv-twice-job", {source});
  // Set before the first request. Otherwise the encode could finish before the second request
  // arrives, which would then be a plain cache hit and never meet the lock.
  bundle.set("hold", true);
  auto first = std::async(std::launch::async, [&] { return driver.cmd("get_proxy", request(source)); });
  // The event shows that the first request has reached the generating stage, so the second one
  // cannot overtake it.
  ASSERT_TRUE(driver.wait_event("proxy-progress", 30000).ok);
  auto second = std::async(std::launch::async, [&] { return driver.cmd("get_proxy", request(source)); });
  // The second request counts itself, then waits for the lock the first one holds.
  bool both_waiting = false;
  // Polls for up to 600 × 50 ms = 30 s, as no event tells that a request is waiting.
  for (int i = 0; i < 600 && !both_waiting; ++i) {
    both_waiting = driver.fn("preview_state").value["foregroundPreviewsInFlight"] == 2;
    if (!both_waiting) ::usleep(50000);
  }
  ASSERT_TRUE(both_waiting);
  bundle.set("hold", false);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(a.value, b.value);
  // Once the lock is free, the second request finds the finished file and starts no run of its
  // own.
  EXPECT_EQ(bundle.runs().size(), 1u);
  EXPECT_EQ(driver.events("proxy-progress").size(), 1u);
  EXPECT_EQ(driver.events("proxy-ready").size(), 1u);
  EXPECT_EQ(driver.fn("preview_state").value["foregroundPreviewsInFlight"], 0);
  // The runs are those of the installed FFmpeg: "-autorotate 1" and the software encoder.
  auto run = bundle.runs()[0];
  EXPECT_TRUE(pvtest::has(run, "libx264"));
  EXPECT_FALSE(pvtest::has(run, "-realtime"));
  // The iterator's [1] is the argument after the option, that is, its value.
  EXPECT_EQ(std::find(run.begin(), run.end(), "-autorotate")[1], "1");
  // The version and the encoder were asked once each.
  EXPECT_EQ(bundle.calls().size(), 3u);
}

// Takes three failures in turn through one driver. Each step asks for a key that is not cached
// yet, since a cached preview would be returned without a run.
TEST(ProxyRequests, AudioRetryAndTooSmallOutput) {
  auto bundle = pvtest::make_bundle("pv-bundle-fail");
  vltest::Driver driver(pvtest::with_bundle(bundle));
  std::string root = vltest::fresh_dir("pv-fail");
  std::string source = pvtest::copy_clip(pvtest::clip_with_audio(), root + "/Footage", "A.mp4");
  auto job = pvtest::load_job(driver, "pv-fail-job", {source});

  // Audio that cannot be encoded: a second run without audio, and the preview is ready.
  bundle.set("fail-aac", true);
  auto retried = driver.cmd("get_proxy", request(source));
  ASSERT_TRUE(retried.ok) << retried.error;
  auto runs = bundle.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(pvtest::has(runs[0], "aac"));
  EXPECT_TRUE(pvtest::has(runs[1], "-an"));
  // The failed first run is not announced: the page sees one ready event and no error.
  EXPECT_EQ(driver.events("proxy-ready").size(), 1u);
  EXPECT_TRUE(driver.events("proxy-error").empty());
  EXPECT_EQ(pvtest::stream_lines(retried.value.get<std::string>()), std::vector<std::string>{"h264,video,320,240"});

  // A run that "succeeds" with 1,024 bytes has failed: no file remains, the error is empty.
  bundle.set("fail-aac", false);
  // The switch writes exactly 1,024 bytes, which is the edge: a preview has to be larger than that
  // to count.
  bundle.set("tiny", true);
  // Asks for half quality because the retry above has already cached the proxy quality of this
  // source.
  auto tiny = driver.cmd("get_proxy", json{{"sourcePath", source}, {"kind", "source"}, {"quality", "half"}});
  EXPECT_EQ(tiny.error, "Preview proxy generation failed.");
  auto errors = driver.events("proxy-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], json({{"sourcePath", canonical(source)}, {"kind", "source"}, {"quality", "half"}, {"error", ""}}));
  EXPECT_EQ(vltest::list_dir(job.proxies).size(), 2u);  // the marker and the retried preview

  // A run that fails reports FFmpeg's error output.
  bundle.set("tiny", false);
  std::string broken = root + "/Footage/broken.mp4";
  vltest::write_file(broken, std::string(4096, 'x'));
  // The broken file must be in the working list, or the request would be refused before FFmpeg
  // ever opens it.
  pvtest::load_job(driver, "pv-fail-job2", {source, broken});
  auto failed = driver.cmd("get_proxy", request(broken, "result"));
  ASSERT_FALSE(failed.ok);
  // rfind with position 0 tests only the start of the text, so this reads as "begins with".
  EXPECT_EQ(failed.error.rfind("Preview proxy generation failed: ", 0), 0u) << failed.error;
  EXPECT_NE(failed.error.find("Invalid data found when processing input"), std::string::npos) << failed.error;
  errors = driver.events("proxy-error");
  // The first entry is still the one from the too-small run; the new failure is entry 1.
  ASSERT_EQ(errors.size(), 2u);
  // The event carries FFmpeg's text alone, while the answer puts the fixed sentence in front of
  // it.
  EXPECT_EQ("Preview proxy generation failed: " + errors[1]["error"].get<std::string>(), failed.error);
  EXPECT_EQ(driver.fn("preview_state").value["foregroundPreviewsInFlight"], 0);
}

// The frame count of each reversed run ("-t" before "-i" times the rate) and the joins.
struct ReverseRuns {
  // Kept in the order the runs were logged.
  std::vector<long> chunk_frames;
  int joins = 0;
};

// Sorts the logged runs into joins and chunks. The concat test comes first because a join opens an
// input too and must not be taken for a chunk.
ReverseRuns reverse_runs(const pvtest::Bundle& bundle, double fps) {
  ReverseRuns out;
  for (const auto& run : bundle.runs()) {
    auto input = std::find(run.begin(), run.end(), "-i");
    // Searches only up to "-i", where the options apply to the input. A search that finds nothing
    // returns its end, so a result equal to input means the option is absent.
    auto t = std::find(run.begin(), input, "-t");
    auto ss = std::find(run.begin(), input, "-ss");
    if (pvtest::has(run, "concat")) {
      ++out.joins;
    } else if (t != input && ss != input) {
      // Frames whose times fall in [ss, ss + t).
      double from = std::stod(ss[1]);
      double to = from + std::stod(t[1]);
      // Counts the frames from the first at or after the start up to, but not including, the end.
      // At 25 fps, from 1 s for 0.5 s gives ceil(37.5) − ceil(25) = 38 − 25 = 13 frames. Taking
      // off 1e-6 keeps a product that rounds to just above 25 from being raised to 26.
      out.chunk_frames.push_back(std::lround(std::ceil(to * fps - 1e-6) - std::ceil(from * fps - 1e-6)));
    }
  }
  return out;
}

TEST(ProxyRequests, ReversedWindowsRunInChunksAndKeepEveryFrame) {
  auto bundle = pvtest::make_bundle("pv-bundle-reverse");
  vltest::Driver driver(pvtest::with_bundle(bundle));
  std::string root = vltest::fresh_dir("pv-reverse");
  std::string grey = pvtest::copy_clip(pvtest::grey_ramp_clip(), root + "/Footage", "grey.mp4");
  auto job = pvtest::load_job(driver, "pv-reverse-job", {grey});

  auto answer = driver.cmd("get_proxy", json{{"sourcePath", grey}, {"kind", "source"}, {"quality", "full"},
                                             {"window", {0, 5}}, {"reversed", true}});
  ASSERT_TRUE(answer.ok) << answer.error;
  auto runs = reverse_runs(bundle, 25);
  // 86 + 39 = 125, the 5 s window at 25 fps, so the chunks neither overlap nor leave a gap.
  EXPECT_EQ(runs.chunk_frames, (std::vector<long>{86, 39}));
  EXPECT_EQ(runs.joins, 1);
  auto lumas = pvtest::frame_lumas(answer.value.get<std::string>());
  ASSERT_EQ(lumas.size(), 125u);
  // Frame n of the source has grey level 2n, so reversed playback must get darker at each step. A
  // repeated frame or swapped chunks would break the strict order, and a lost frame fails the
  // count above.
  for (size_t i = 1; i < lumas.size(); ++i) EXPECT_LT(lumas[i], lumas[i - 1]) << "frame " << i;
  // The chunks and the join count as one preview for the events.
  EXPECT_EQ(driver.events("proxy-progress").size(), 1u);
  EXPECT_EQ(driver.events("proxy-ready").size(), 1u);
  // Chunks and their list are gone; the preview has the full-size picture without audio.
  EXPECT_EQ(vltest::list_dir(job.proxies).size(), 2u);
  EXPECT_EQ(pvtest::stream_lines(answer.value.get<std::string>()), std::vector<std::string>{"h264,video,1920,1080"});

  // A window that fits one run is the one command line, as written.
  auto small = driver.cmd("get_proxy", json{{"sourcePath", grey}, {"kind", "source"}, {"quality", "proxy"},
                                            {"window", {1, 2}}, {"reversed", true}});
  ASSERT_TRUE(small.ok) << small.error;
  // The latest run is the encode itself only because this window needs no join after it.
  auto last = bundle.runs().back();
  // Takes the argument after "-vf". The width becomes min(640, 1920) = 640 and -2 gives an even
  // height in proportion, 360. The reverse filter holds all its frames in memory, so it comes
  // last, after they have been made smaller.
  EXPECT_EQ(last[std::find(last.begin(), last.end(), "-vf") - last.begin() + 1],
            "scale=w='min(640,iw)':h=-2:flags=bicubic,format=yuv420p,reverse");
  // The window is a start and a length, not a start and an end: {1, 2} covers 2 s, which is 50
  // frames at 25 fps. Read as an end it would give 25.
  EXPECT_EQ(pvtest::decoded_frames(small.value.get<std::string>()), 50);
}

}  // namespace
