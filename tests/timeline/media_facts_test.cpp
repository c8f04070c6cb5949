// Source media facts: real probes of lavfi clips, derivation from probe JSON, the rtmd
// drop-frame bit, the cache and the deadline of a probe that never ends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fixtures.h"
#include "support/render_fixtures.h"
#include "timeline/media_facts.h"

namespace {

using nlohmann::json;

// Checks how facts about a source file are obtained, from running the probe program down to
// reading single JSON members. Real clips are generated and probed, while hand-written probe JSON
// goes straight to the derivation step, which needs no process. A script that wraps the probe and
// records its calls shows when a result came from the cache. The last test uses an input that
// blocks for good, to prove that the deadline ends the probe and that its empty result is
// remembered.
std::string probe_program() { return vltest::stage_dir() + "/vl-probe"; }

std::vector<std::string> clip_args(const std::string& rate, const std::vector<std::string>& audio_inputs,
                                   const std::vector<std::string>& tail) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=" + rate + ":duration=1"};
  for (const auto& input : audio_inputs) {
    args.insert(args.end(), {"-f", "lavfi", "-i", input});
  }
  // Explicit maps are needed because ffmpeg by default keeps only one audio stream. Input 0 is the
  // video, so audio input i is input i + 1.
  args.insert(args.end(), {"-map", "0:v"});
  for (size_t i = 0; i < audio_inputs.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i + 1) + ":a"});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  // Each sine input is mono and is made stereo here, so two inputs give 4 channels in 2 tracks.
  if (!audio_inputs.empty()) args.insert(args.end(), {"-c:a", "aac", "-ac", "2", "-ar", "48000"});
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

TEST(MediaFacts, RealClipsGiveTheirTimecodeAndAudio) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    vl::MediaFacts expected;
  };
  const std::string sine = "sine=frequency=440:duration=1:sample_rate=48000";
  // One hour at 25 fps is 90000 frames. For 00:59:59;29 the plain count is 3599 * 30 + 29 =
  // 107999; drop-frame skips 2 numbers in each of the 54 minutes not divisible by ten, and 107999
  // - 108 = 107891. The clip without timecode or audio gives the default facts.
  const Case cases[] = {
      {"tl-facts-25p-stereo.mov", clip_args("25", {sine}, {"-timecode", "01:00:00:00"}),
       vl::MediaFacts{90000, vl::MediaAudio{2, 48000}, false, false, 1}},
      {"tl-facts-2997-df.mov", clip_args("30000/1001", {}, {"-timecode", "00:59:59;29"}),
       vl::MediaFacts{107891, std::nullopt, true, false, 0}},
      {"tl-facts-two-aac.mov", clip_args("25", {sine, sine}, {}),
       vl::MediaFacts{0, vl::MediaAudio{4, 48000}, false, false, 2}},
      {"tl-facts-silent.mp4", clip_args("25", {}, {}), vl::MediaFacts{}},
  };
  for (const auto& c : cases) {
    std::string path = vltest::make_clip(c.name, c.args);
    vl::MediaFacts facts = vl::probe_media_facts_with(probe_program(), path);
    EXPECT_EQ(facts.timecode_frames, c.expected.timecode_frames) << c.name;
    EXPECT_EQ(facts.drop_frame, c.expected.drop_frame) << c.name;
    EXPECT_EQ(facts.rtmd_timecode, c.expected.rtmd_timecode) << c.name;
    EXPECT_EQ(facts.audio, c.expected.audio) << c.name;
    EXPECT_EQ(facts.audio_tracks, c.expected.audio_tracks) << c.name;
  }
}

TEST(MediaFacts, DeriveFallsBackMemberByMember) {
  struct Case {
    const char* what;
    const char* probe;
    vl::MediaFacts expected;
  };
  // A bad member falls back alone and leaves the others standing. Channels add up over usable
  // audio streams, so the apac stream's 4 are not counted, and the sample rate is the first
  // stream's. Missing channels count as 2 but zero as 1, and an unusable rate becomes 48000. A
  // malformed timecode gives 0 frames. A stream's timecode is preferred over the format's, and one
  // second at 29.97 counts as 30 frames.
  const Case cases[] = {
      {"two aac and apac",
       R"({"streams":[{"codec_type":"video","r_frame_rate":"25/1"},
           {"codec_type":"audio","codec_name":"aac","channels":2,"sample_rate":"44100"},
           {"codec_type":"audio","codec_name":"aac","channels":2,"sample_rate":"48000"},
           {"codec_type":"audio","codec_name":"apac","codec_tag_string":"apac","channels":4}]})",
       vl::MediaFacts{0, vl::MediaAudio{4, 44100}, false, false, 2}},
      {"codec none is not usable",
       R"({"streams":[{"codec_type":"audio","codec_name":"none","channels":2}]})", vl::MediaFacts{}},
      {"sample rate 0, channels missing",
       R"({"streams":[{"codec_type":"audio","sample_rate":"0"}]})",
       vl::MediaFacts{0, vl::MediaAudio{2, 48000}, false, false, 1}},
      {"sample rate letters, channels 0",
       R"({"streams":[{"codec_type":"audio","codec_name":"pcm_s16le","sample_rate":"abc","channels":0}]})",
       vl::MediaFacts{0, vl::MediaAudio{1, 48000}, false, false, 1}},
      {"three-part timecode",
       R"({"streams":[{"codec_type":"video","r_frame_rate":"25/1","tags":{"timecode":"1:2:3"}}]})", vl::MediaFacts{}},
      {"letters in the timecode",
       R"({"streams":[{"codec_type":"video","r_frame_rate":"25/1","tags":{"timecode":"aa:00:00:00"}}]})",
       vl::MediaFacts{}},
      {"drop-frame text at 25 counts plainly",
       R"({"streams":[{"codec_type":"video","r_frame_rate":"25/1","tags":{"timecode":"01:00:00;00"}}]})",
       vl::MediaFacts{90000, std::nullopt, true, false, 0}},
      {"format-only timecode",
       R"({"streams":[{"codec_type":"video","r_frame_rate":"25/1"}],"format":{"tags":{"timecode":"00:00:01:00"}}})",
       vl::MediaFacts{25, std::nullopt, false, false, 0}},
      {"data stream beats the format",
       R"({"streams":[{"codec_type":"video","r_frame_rate":"25/1"},
           {"codec_type":"data","codec_tag_string":"tmcd","tags":{"timecode":"00:00:02:00"}}],
           "format":{"tags":{"timecode":"00:00:01:00"}}})",
       vl::MediaFacts{50, std::nullopt, false, false, 0}},
      {"rtmd stream timecode",
       R"({"streams":[{"codec_type":"video","r_frame_rate":"30000/1001"},
           {"codec_type":"data","codec_tag_string":"rtmd","tags":{"timecode":"00:00:01:00"}}]})",
       vl::MediaFacts{30, std::nullopt, false, true, 0}},
      {"no rate gives 25", R"({"streams":[{"codec_type":"video","r_frame_rate":"0/0","tags":{"timecode":"00:00:01:00"}}]})",
       vl::MediaFacts{25, std::nullopt, false, false, 0}},
      {"not an object", R"([1,2])", vl::MediaFacts{}},
  };
  for (const auto& c : cases) {
    vl::MediaFacts facts = vl::derive_media_facts(json::parse(c.probe));
    EXPECT_EQ(facts, c.expected) << c.what;
  }
}

TEST(MediaFacts, MarkDropFrameRewritesTheLastColon) {
  // The walk goes through arrays and nested objects. A timecode that is not a string, or has no
  // colon, must come through unchanged.
  json value = json::parse(R"({"streams":[{"tags":{"timecode":"01:00:00:00"}}],"timecode":5,"x":{"timecode":"1"}})");
  vl::mark_drop_frame_timecodes(value);
  EXPECT_EQ(value["streams"][0]["tags"]["timecode"], "01:00:00;00");
  EXPECT_EQ(value["timecode"], 5);
  EXPECT_EQ(value["x"]["timecode"], "1");
}

TEST(MediaFacts, RtmdDropFrameBitFromTailThenHead) {
  std::string dir = vltest::fresh_dir("tl-rtmd");
  const std::string marker = "<LtcChange frameCount=\"0\" value=\"";
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<bool> expected;
  };
  // The filler is longer than the region read from the end, so the tail search finds nothing and
  // the head must be searched too.
  std::string big_head = marker + "40" + std::string(1100000, 'x');  // only the head region holds it
  // The first two hex digits after the marker form a byte, and its 0x40 bit decides: 4A has it, 0F
  // does not. In the second row the first marker wins over the later one. One digit, a non-hex
  // digit or no marker gives no answer, which is distinct from false.
  const Case cases[] = {
      {"set.bin", "abc" + marker + "4A1B\"/>", true},
      {"clear.bin", marker + "0F" + marker + "40", false},
      {"short.bin", "abc" + marker + "4", std::nullopt},
      {"nohex.bin", marker + "G0", std::nullopt},
      {"none.bin", "nothing here", std::nullopt},
      {"head.bin", big_head, true},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/" + c.name;
    vltest::write_file(path, c.bytes);
    EXPECT_EQ(vl::rtmd_drop_frame(path), c.expected) << c.name;
  }
  // A file that cannot be opened also gives no answer, not false.
  EXPECT_EQ(vl::rtmd_drop_frame(dir + "/missing.bin"), std::nullopt);
}

TEST(MediaFacts, OneProbePerFileVersion) {
  std::string dir = vltest::fresh_dir("tl-facts-cache");
  std::string path = dir + "/clip.mp4";
  // The test changes this file's timestamp later, so it works on its own copy and leaves the
  // shared fixture untouched.
  vltest::write_file(path, vltest::read_file(vltest::make_clip("tl-facts-silent.mp4", clip_args("25", {}, {}))));
  vltest::ToolScript probe("tl-facts-probe", "exec " + vltest::stage_dir() + "/vl-probe \"$@\"");
  vl::probe_media_facts_with(probe.path, path);
  vl::probe_media_facts_with(probe.path, path);
  EXPECT_EQ(probe.calls().size(), 1u);
  // UTIME_OMIT leaves the access time alone and only the modification time changes. The bytes and
  // size stay the same, so the new probe is due to that time alone.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 89}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  vl::probe_media_facts_with(probe.path, path);
  EXPECT_EQ(probe.calls().size(), 2u);
  // A failing run is remembered like any other.
  std::string bad = dir + "/bad.mov";
  // Both calls give default facts, but the count rises only from 2 to 3, so the second answer came
  // from the cache.
  vltest::write_file(bad, "not a video");
  EXPECT_EQ(vl::probe_media_facts_with(probe.path, bad), vl::MediaFacts{});
  EXPECT_EQ(vl::probe_media_facts_with(probe.path, bad), vl::MediaFacts{});
  EXPECT_EQ(probe.calls().size(), 3u);
  // No probe program: nothing runs and nothing is stored.
  std::string other = dir + "/other.mp4";
  vltest::write_file(other, vltest::read_file(path));
  // This call must come before the real one: had its empty result been stored, the next call would
  // run nothing and the count would stay at 3.
  EXPECT_EQ(vl::probe_media_facts_with("", other), vl::MediaFacts{});
  vl::probe_media_facts_with(probe.path, other);
  EXPECT_EQ(probe.calls().size(), 4u);
}

bool process_mentions(const std::string& text) {
  DIR* proc = ::opendir("/proc");
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    // Entries in /proc that are not processes have no cmdline file; the stream then fails to open
    // and reads as empty.
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arguments in cmdline are separated by null bytes, but a path is one argument and so stays in
    // one piece for the search.
    if (cmdline.find(text) != std::string::npos) found = true;
  }
  ::closedir(proc);
  return found;
}

// A concat list naming a FIFO makes the probe wait forever; the deadline ends it.
TEST(MediaFacts, HungProbeEndsAtTheDeadline) {
  std::string dir = vltest::fresh_dir("tl-facts-fifo");
  // Opening a FIFO for reading blocks until something opens it for writing, and nothing here does.
  ASSERT_EQ(::mkfifo((dir + "/pipe0").c_str(), 0600), 0);
  std::string path = dir + "/clip.mov";
  vltest::write_file(path, "ffconcat version 1.0\nfile pipe0\n");
  // exec replaces the shell with the probe, so the process being timed is the probe itself and not
  // a parent that could end and leave it running.
  vltest::ToolScript probe("tl-facts-fifo-probe", "exec " + vltest::stage_dir() + "/vl-probe \"$@\"");
  auto start = std::chrono::steady_clock::now();
  vl::MediaFacts facts = vl::probe_media_facts_with(probe.path, path);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(facts, vl::MediaFacts{});
  // The lower bound, with a second of slack, shows that the probe really hung and did not just
  // fail early.
  EXPECT_GE(seconds, vl::kMediaFactsProbeSeconds - 1);
  // The path is in a fresh folder and was passed to the probe as an argument, so a match would
  // mean that the process outlived its deadline.
  EXPECT_FALSE(process_mentions(path));
  // Stored like a failed run: the second ask runs nothing.
  EXPECT_EQ(vl::probe_media_facts_with(probe.path, path), vl::MediaFacts{});
  EXPECT_EQ(probe.calls().size(), 1u);
}

}  // namespace
