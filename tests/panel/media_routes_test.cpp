// The panel's media routes over real loopback sockets: media info, verification, thumbnails and
// song tempo, with the real FFmpeg programs (behind logging wrappers) and the portability worker.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "jobfiles/digest.h"
#include "panel/panel_bundle.h"
#include "panel/panel_client.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using MediaRoutesService = pmtest::BundleService;

// The assertions lean on this shape: 25 fps and 320x240 are the exact media-info answer, and a
// 160-wide thumbnail of it must be 120 high.
std::string clip_320x240() {
  return vltest::make_clip("panel-media-2s-320x240.mov", {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=2", "-c:v",
                                                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

// Audio with no picture stream, so a thumbnail request decodes no frame however it seeks.
std::string tone_wav() {
  return vltest::make_clip("panel-media-tone-2s.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"});
}

// A 1 kHz blip of 30 ms on every beat.
std::string click_track(int bpm, int seconds) {
  // Seconds per beat: 120 bpm gives 0.5, and the gate lt(mod(t,0.5),0.03) lets the sine through
  // for the first 30 ms of each half second.
  const double beat = 60.0 / bpm;
  // The commas inside the expression are escaped because a bare comma separates filters in an
  // FFmpeg filter graph.
  return vltest::make_clip(fmt::format("panel-click-{}bpm-{}s.wav", bpm, seconds),
                           {"-f", "lavfi", "-i",
                            fmt::format("aevalsrc=0.8*sin(2*PI*1000*t)*lt(mod(t\\,{})\\,0.03):s=44100:d={}", beat, seconds)});
}

// Audio that decodes normally but has no beat, which separates "no tempo found" from "could not
// decode".
std::string silence(int seconds) {
  return vltest::make_clip(fmt::format("panel-silence-{}s.wav", seconds),
                           {"-f", "lavfi", "-i", fmt::format("anullsrc=r=44100:cl=mono:d={}", seconds)});
}

std::string error_of(const vltest::PanelResponse& r) { return r.json().value("error", std::string()); }

// Collects six bits per character and emits a byte once eight are waiting. For "/9j/" the values
// 63, 61, 35, 63 come out as FF D8 FF, the start of a JPEG.
std::string decode_base64(const std::string& text) {
  std::string out;
  int bits = 0;
  uint32_t acc = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
          : c == '+' ? 62 : c == '/' ? 63 : -1;
    // Characters outside the alphabet are skipped, '=' padding included; the fewer than eight bits
    // left at the end are dropped.
    if (v < 0) continue;
    // Old bits stay in the upper part of the accumulator and fall off the top. That is harmless,
    // since it is unsigned and each output byte is masked with 0xff.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

TEST(PanelMedia, MediaInfoAnswersSizeAndRate) {
  MediaRoutesService service("panel-media-info");
  std::string clip = clip_320x240();
  auto r = service.post("/v1/media-info", {{"sourcePath", clip}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, so the key order and the "25.0" form of the rate are pinned as well as the
  // values.
  EXPECT_EQ(r.body, R"({"fps":25.0,"height":240,"width":320})");
  auto calls = service.bundle.calls("vl-probe");
  ASSERT_FALSE(calls.empty());
  // The clip's path must come last, after the options, as a single argument.
  EXPECT_EQ(calls.back(),
            (std::vector<std::string>{"-v", "error", "-show_entries",
                                      "stream=codec_type,codec_name,pix_fmt,width,height,avg_frame_rate,r_frame_rate,"
                                      "duration,color_primaries,color_transfer,color_space,channels,sample_rate:format="
                                      "format_name,duration:format_tags=creation_time",
                                      "-of", "json", clip}));

  // A directory, a relative path and an absent file get the same message.
  const std::pair<json, std::string> refusals[] = {
      {{{"sourcePath", fs::path(clip).parent_path().string()}}, "sourcePath must be an absolute path to a media file."},
      {{{"sourcePath", "relative.mov"}}, "sourcePath must be an absolute path to a media file."},
      {{{"sourcePath", "/no/such/clip.mov"}}, "sourcePath must be an absolute path to a media file."},
  };
  for (const auto& [body, error] : refusals) {
    auto refused = service.post("/v1/media-info", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_of(refused), error);
  }
  EXPECT_EQ(service.post("/v1/media-info", json::object()).status, 400);
  // rfind with position 0 is a prefix test; the parser's own wording after the colon is left open.
  EXPECT_EQ(error_of(service.post("/v1/media-info", json::object())).rfind("Invalid media info JSON: ", 0), 0u);

  // With this switch the wrapper prints 1,572,864 bytes and exits 0, so the 500 can come only from
  // the amount of output, not from the exit status.
  service.bundle.set("vl-probe", "huge", true);
  auto huge = service.post("/v1/media-info", {{"sourcePath", clip}});
  EXPECT_EQ(huge.status, 500);
  EXPECT_EQ(huge.body, R"({"error":"Media probe output exceeded its safety limit."})");
  // Cleared first so that a single switch is in force; the text after "Media probe failed: " is
  // what the wrapper wrote to standard error.
  service.bundle.set("vl-probe", "huge", false);
  service.bundle.set("vl-probe", "fail", true);
  auto failed = service.post("/v1/media-info", {{"sourcePath", clip}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(error_of(failed), "Media probe failed: wrapper failure");
}

TEST(PanelMedia, ThumbnailIsASmallInlineJpeg) {
  MediaRoutesService service("panel-thumbnail");
  std::string clip = clip_320x240();
  // A negative time is raised to the start: the logged -ss below is "0.000", not "-2.000".
  auto r = service.post("/v1/thumbnail", {{"sourcePath", clip}, {"atSeconds", -2}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string url = r.json()["jpeg"];
  ASSERT_EQ(url.rfind("data:image/jpeg;base64,/9j/", 0), 0u) << url.substr(0, 40);
  auto calls = service.bundle.calls("vl-analysis");
  ASSERT_EQ(calls.size(), 1u);
  // In scale=160:-2 the height follows the aspect ratio, rounded to an even number: 320x240
  // becomes 160x120.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-hide_banner", "-v", "error", "-ss", "0.000", "-i", clip, "-frames:v",
                                                "1", "-vf", "scale=160:-2", "-q:v", "6", "-f", "mjpeg", "-"}));
  std::string jpeg = vltest::fresh_dir("panel-thumb-out") + "/t.jpg";
  vltest::write_file(jpeg, decode_base64(url.substr(std::string("data:image/jpeg;base64,").size())));
  // Runs the staged probe directly, not the bundle's wrapper, so this check leaves no entry in the
  // bundle's call log.
  auto probe = vltest::run_process(vltest::stage_dir() + "/vl-probe",
                                   {"-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", jpeg});
  EXPECT_EQ(probe.out, "160,120\n");

  // Past the end nothing decodes; the grab at the start follows.
  auto late = service.post("/v1/thumbnail", {{"sourcePath", clip}, {"atSeconds", 100.25}});
  EXPECT_EQ(late.status, 200) << late.body;
  calls = service.bundle.calls("vl-analysis");
  // One run from the first request plus two from this one. Index 4 is the value after -ss.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1][4], "100.250");
  EXPECT_EQ(calls[2][4], "0.000");

  std::string wav = tone_wav();
  // Without atSeconds the first try is already at 0, so there is no earlier point to fall back to.
  auto none = service.post("/v1/thumbnail", {{"sourcePath", wav}});
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.body, R"({"error":"No frame could be decoded from this clip."})");
  EXPECT_EQ(service.bundle.calls("vl-analysis").size(), 4u);  // one run at 0
  // Starting at 1 s allows the second try at 0, which takes the log from four runs to six.
  EXPECT_EQ(service.post("/v1/thumbnail", {{"sourcePath", wav}, {"atSeconds", 1}}).status, 422);
  EXPECT_EQ(service.bundle.calls("vl-analysis").size(), 6u);  // two runs
  EXPECT_EQ(error_of(service.post("/v1/thumbnail", {{"sourcePath", "/tmp"}})),
            "sourcePath must be an absolute path to the clip's media.");
}

TEST(PanelMedia, VerificationAnswers) {
  MediaRoutesService service("panel-verify");
  std::string dir = vltest::fresh_dir("panel-verify-files");
  std::string file = dir + "/a.mov";
  vltest::write_file(file, std::string(200000, 'v') + "tail");
  const uint64_t size = 200004;
  const std::string full = vl::sha256_hex(vltest::read_file(file));
  // The sampled digest is taken from the worker itself, so the cases check how the route compares
  // digests, not how the sample is computed.
  auto sampled = service.driver.fn("run_portability_worker", {{"op", "sample"}, {"path", file}, {"deadlineMs", 8000}});
  ASSERT_TRUE(sampled.ok) << sampled.error;
  std::string fingerprint = sampled.value["digest"];
  // Upper-cased digests must still match. The cast to unsigned char is needed because toupper is
  // undefined for negative char values.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    json body;
    const char* result;
  };
  // A right size alone proves nothing and gives "unavailable", while a wrong size gives "mismatch"
  // even beside the right fingerprint. A missing file or a directory is "unavailable", not an
  // error.
  const Case cases[] = {
      {{{"candidatePath", file}, {"sizeBytes", size}}, "unavailable"},
      {{{"candidatePath", file}, {"sizeBytes", size + 1}, {"fingerprint", fingerprint}}, "mismatch"},
      {{{"candidatePath", file}, {"fingerprint", upper(fingerprint)}}, "match"},
      {{{"candidatePath", file}, {"fingerprint", fingerprint + "0"}}, "mismatch"},
      {{{"candidatePath", file}, {"fingerprint", ""}, {"sizeBytes", size}}, "unavailable"},
      {{{"candidatePath", file}, {"fullFingerprintSha256", upper(full)}, {"sizeBytes", size}}, "match"},
      {{{"candidatePath", file}, {"fingerprint", fingerprint}, {"fullFingerprintSha256", std::string(64, '0')}}, "mismatch"},
      {{{"candidatePath", dir + "/missing.mov"}, {"fingerprint", fingerprint}}, "unavailable"},
      {{{"candidatePath", dir}, {"fingerprint", fingerprint}}, "unavailable"},
  };
  // The verdict is carried in the body, so the status is 200 for each of these cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = service.post("/v1/verify-media", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), json({{"result", c.result}}));
  }
  EXPECT_EQ(error_of(service.post("/v1/verify-media", {{"candidatePath", "a.mov"}})), "candidatePath must be absolute.");

  // A cloud placeholder is never read.
  ASSERT_TRUE(service.driver.fn("file_flags_mark", {{"path", file}, {"flags", 0x40000000}}).ok);
  // The same digest matched above in upper case, so the change of answer comes from the flags just
  // marked.
  EXPECT_EQ(service.post("/v1/verify-media", {{"candidatePath", file}, {"fingerprint", fingerprint}}).json(),
            json({{"result", "unavailable"}}));
}

TEST(PanelMedia, VerificationBudget) {
  MediaRoutesService service("panel-verify-budget");
  std::string dir = vltest::fresh_dir("panel-verify-budget-files");
  // 40 GiB without the bytes: with a full fingerprint it costs 80 GiB, refused before any read.
  std::string sparse = dir + "/huge.mov";
  // ftruncate sets the length without writing data. The ll suffix matters: 40 << 30 is
  // 42,949,672,960, too large for an int.
  int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 40ll << 30), 0);
  ::close(fd);
  // A budget refusal is also a 200, told apart from a plain "unavailable" by its reason.
  const json refused = {{"reason", "verification budget unavailable"}, {"result", "unavailable"}};
  auto r = service.post("/v1/verify-media", {{"candidatePath", sparse}, {"fullFingerprintSha256", std::string(64, 'a')}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), refused);

  std::string small = dir + "/small.mov";
  // Five bytes, so sizeBytes 5 below is the true size and 4 is a wrong one.
  vltest::write_file(small, "small");
  // Two slots are taken at cost 0, so the refusal that follows is due to the number of holders and
  // not to the bytes they reserve.
  ASSERT_EQ(service.driver.fn("verification_acquire", {{"cost", 0}}).value, true);
  ASSERT_EQ(service.driver.fn("verification_acquire", {{"cost", 0}}).value, true);
  EXPECT_EQ(service.post("/v1/verify-media", {{"candidatePath", small}, {"sizeBytes", 5}}).json(), refused);
  ASSERT_TRUE(service.driver.fn("verification_release").ok);
  // Whole-object comparison: with a slot free the answer must have no reason, which shows that the
  // file was looked at this time.
  EXPECT_EQ(service.post("/v1/verify-media", {{"candidatePath", small}, {"sizeBytes", 5}}).json(),
            json({{"result", "unavailable"}}));
  // The request gave its slot back: one more still fits beside the one held.
  EXPECT_EQ(service.post("/v1/verify-media", {{"candidatePath", small}, {"sizeBytes", 4}}).json(),
            json({{"result", "mismatch"}}));
}

TEST(PanelMedia, SongTempo) {
  MediaRoutesService service("panel-tempo");
  // Two minutes long, so the 90 s window starting at 15 s ends at 105 s, inside the song.
  std::string song = click_track(120, 120);
  auto r = service.post("/v1/song-tempo", {{"sourcePath", song}});
  ASSERT_EQ(r.status, 200) << r.body;
  json reply = r.json();
  double bpm = reply["bpm"];
  EXPECT_GE(bpm, 119.9);
  EXPECT_LE(bpm, 120.1);
  // A bar is four beats of 60 / bpm seconds, about 2 s at 120 bpm.
  EXPECT_DOUBLE_EQ(reply["barSeconds"].get<double>(), 240.0 / bpm);
  EXPECT_EQ(reply["analyzed"], true);
  EXPECT_EQ(reply["source"], fs::path(song).filename().string());
  auto calls = service.bundle.calls("vl-analysis");
  ASSERT_EQ(calls.size(), 1u);
  // One pass is enough here: mono 32-bit float samples at 11025 Hz, read from 15 s in.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-hide_banner", "-v", "error", "-ss", "15", "-t", "90", "-i", song, "-ac",
                                                "1", "-ar", "11025", "-f", "f32le", "-"}));
  // Cached and verified tempos are both filed under the SHA-256 of the song's bytes, so the key
  // does not depend on its name or folder.
  const std::string key = vl::sha256_hex(vltest::read_file(song));
  const std::string cached =
      vltest::read_file(vltest::panel_support_dir(service.driver.home()) + "/analyzed-tempos/" + key + ".json");
  // The file must match byte for byte, with two-space indentation. It holds no barSeconds, so a
  // cached reply has to work that out again from bpm.
  EXPECT_EQ(cached, json({{"analysisMode", "unhinted"}, {"analyzed", true}, {"bpm", bpm}, {"source", reply["source"]}}).dump(2));

  // Again from the cache, without a decode; a tapped request analyses afresh.
  auto again = service.post("/v1/song-tempo", {{"sourcePath", song}});
  // Equality of the whole reply requires the measured bpm to survive the trip through the JSON
  // file without rounding.
  EXPECT_EQ(again.json(), reply);
  EXPECT_EQ(service.bundle.calls("vl-analysis").size(), 1u);
  // The tap is near the true tempo but not on it; the answer must be the measured 120, not the
  // tapped 118.
  auto tapped = service.post("/v1/song-tempo", {{"sourcePath", song}, {"tapBpm", 118}});
  ASSERT_EQ(tapped.status, 200) << tapped.body;
  EXPECT_NEAR(tapped.json()["bpm"].get<double>(), 120.0, 0.1);
  EXPECT_EQ(service.bundle.calls("vl-analysis").size(), 2u);

  // Each value lies 0.1 outside one end of the accepted range.
  for (double tap : {39.9, 300.1}) {
    auto refused = service.post("/v1/song-tempo", {{"sourcePath", song}, {"tapBpm", tap}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"tapBpm must be between 40 and 300."})");
  }
  EXPECT_EQ(error_of(service.post("/v1/song-tempo", {{"sourcePath", "song.wav"}})),
            "sourcePath must be an absolute path to the selected song file.");

  // A verified tempo wins; one with bpm 0 falls through to the cache.
  const std::string verified = service.driver.home() + "/Library/Application Support/Velloran/verified-tempos";
  fs::create_directories(verified);
  vltest::write_file(verified + "/" + key + ".json", R"({"bpm":0,"source":"nope"})");
  // Had the zero entry been used, its source "nope" would show up in this reply.
  EXPECT_EQ(service.post("/v1/song-tempo", {{"sourcePath", song}}).json(), reply);
  vltest::write_file(verified + "/" + key + ".json", R"({"bpm":100})");
  // The tap of 140 does not override the verified 100: 240 / 100 gives the 2.4 s bar. The file has
  // no source, so the reply's text comes from the service.
  auto known = service.post("/v1/song-tempo", {{"sourcePath", song}, {"tapBpm", 140}});
  EXPECT_EQ(known.body, R"({"barSeconds":2.4,"bpm":100,"source":"verified song","verified":true})");
}

TEST(PanelMedia, SongTempoWithoutATempo) {
  MediaRoutesService service("panel-tempo-none");
  // Silence decodes, so the failure is a 422 asking for a typed BPM, unlike the 500 for the short
  // song.
  auto quiet = service.post("/v1/song-tempo", {{"sourcePath", silence(60)}});
  EXPECT_EQ(quiet.status, 422);
  EXPECT_EQ(error_of(quiet), "No steady tempo found in this song \u2014 type the BPM instead.");
  // 10 s: too short after the skip, and too short from the start.
  auto short_song = service.post("/v1/song-tempo", {{"sourcePath", click_track(120, 10)}});
  EXPECT_EQ(short_song.status, 500);
  EXPECT_EQ(error_of(short_song), "Could not decode the song's audio for analysis.");
  auto calls = service.bundle.calls("vl-analysis");
  // One run for the silence and two for the short song: the skip to 15 s lies past its 10 s end,
  // so a second run starts at 0.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1][4], "15");
  EXPECT_EQ(calls[2][4], "0");
}

}  // namespace
