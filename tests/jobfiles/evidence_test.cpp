// Evidence of recorded sources and the verification of a moved source, through the test
// driver: conflicts, a source in place, several matches, durations of fingerprint-free sources,
// the corridor of relative hints, cached candidates and a search cut short by its time budget.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "jobfiles/identity_support.h"
#include "jobfiles/jobfiles_support.h"
#include "support/driver.h"

namespace {

using nlohmann::json;

// An 8-bit mono PCM WAV of `samples` samples at `rate`: its duration is samples / rate.
std::string wav_bytes(uint32_t samples, uint32_t rate) {
  // Writes a 44-byte header followed by one byte per sample, so the file size is 44 + samples
  // whatever the rate. Two files can therefore share a size and differ in duration.
  std::string out;
  auto u32 = [&](uint32_t v) {
    // RIFF numbers are little-endian, so the lowest byte goes out first on any host.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&](uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  };
  out += "RIFF";
  // The RIFF size leaves out the first 8 bytes of the file: 44 + samples - 8.
  u32(36 + samples);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  // The second value is the bytes per second, equal to the sample rate because a mono 8-bit frame
  // is one byte.
  u32(rate);
  u16(1);
  u16(8);
  out += "data";
  u32(samples);
  // Unsigned 8-bit PCM has its zero level at 0x80, so this is silence.
  out += std::string(samples, '\x80');
  return out;
}

// Gives each case its own driver, temporary folder and folder tree, and wraps the driver calls the
// cases share. Declaration order matters: the driver is built from log and tmp, and job from root.
struct Verifier {
  vltest::WorkerLog log;
  std::string tmp = vltest::fresh_dir("verify-tmp");
  vltest::Driver driver{log.driver_options(tmp)};
  std::string root = vltest::fresh_dir("verify");
  // Three steps up from the job is root/a and four is root itself. The cases use this depth to put
  // sources inside or outside the folder that relative hints may reach.
  std::string job = root + "/a/b/c/Job";
  std::string probe = std::string(VL_STAGE_DIR) + "/vl-probe";

  Verifier() { vltest::make_dirs(job + "/data"); }

  // Makes the parent folders as needed and returns the absolute path, ready to be used as evidence
  // or as an index entry.
  std::string file(const std::string& relative, const std::string& bytes) {
    std::string path = root + "/" + relative;
    vltest::make_dirs(path.substr(0, path.rfind('/')));
    vltest::write_file(path, bytes);
    return path;
  }
  // Asks the driver for the sampled fingerprint, so the evidence matches what verification
  // computes. A failed lookup is recorded as a test failure and yields an empty string, so the
  // case runs on.
  std::string sample(const std::string& path) {
    auto answer = driver.fn("fingerprint_cache_lookup", {{"path", path}});
    EXPECT_TRUE(answer.ok && answer.value.is_string()) << answer.error;
    return answer.value.is_string() ? answer.value.get<std::string>() : "";
  }
  // Without a time budget unless the case gives one: worker starts on a busy machine must not
  // cut a search short.
  json verify(const json& evidence, json extra = json::object()) {
    // The options are taken by value, so the caller's object stays unchanged; a budget it gives is
    // kept, while job and evidence are set on each call.
    if (!extra.contains("budget")) extra["budget"] = {{"kind", "reopen"}, {"timed", false}};
    extra["job"] = job;
    extra["evidence"] = evidence;
    auto answer = driver.fn("verify_source_identity", extra);
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.value;
  }
  // Looks in the per-user folder under this case's own tmp, so leftovers of other runs cannot
  // count.
  std::vector<std::string> private_leftovers() const {
    return vltest::names_with_prefix(tmp + "/velloran-" + std::to_string(::getuid()), "velloran-portability-");
  }
};

TEST(SourceEvidence, MergedReferencesAndTheirContradictions) {
  Verifier v;
  // The key tells the driver which field of each object holds the source path; the answer is keyed
  // by that path.
  auto collect = [&](const json& objects) {
    auto answer = v.driver.fn("collect_source_evidence", {{"objects", objects}, {"key", "file"}});
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.value;
  };
  // Every reference gets the same path, so the driver merges them into one entry.
  auto ref = [](const std::string& place, json object) {
    object["file"] = "/gone/a.mov";
    return json{{"place", place}, {"object", object}};
  };
  json sizes = collect({ref("session.json", {{"sizeBytes", 10}}), ref("guard.json", {{"sizeBytes", 11}})});
  const std::string conflict = "/gone/a.mov has contradictory sizeBytes evidence between session.json and guard.json";
  EXPECT_EQ(sizes["/gone/a.mov"]["conflicts"], json::array({conflict}));
  EXPECT_EQ(sizes["/gone/a.mov"]["places"], json::array({"session.json", "guard.json"}));
  json verdict = v.verify(sizes["/gone/a.mov"]);
  EXPECT_EQ(verdict["error"], "Identity conflict: " + conflict);
  // A conflict found while collecting ends the verification before any file is sampled.
  EXPECT_EQ(verdict["budget"]["sampledChecks"], 0);

  // Durations 0.02 s apart agree and 0.03 s apart do not. Hashes are compared with letter case, so
  // "AB" contradicts "ab". Two contradictions between the same places share one message, their
  // kinds joined by a slash.
  struct Case {
    json a, b;
    std::string kinds;  // "" for no contradiction
  } cases[] = {
      {{{"durationSeconds", 10.00}}, {{"srcDuration", 10.02}}, ""},
      {{{"durationSeconds", 10.00}}, {{"srcDurationSeconds", 10.03}}, "duration"},
      {{{"fingerprint", "aaa"}, {"sizeBytes", 1}}, {{"fingerprint", "bbb"}, {"sizeBytes", 2}}, "sampled fingerprint/sizeBytes"},
      {{{"fullFingerprintSha256", "AB"}}, {{"fullFingerprintSha256", "ab"}}, "full SHA-256"},
      {{{"midContract", 2}, {"mid", "m1"}}, {{"fingerprint", "m1"}}, ""},
      {{{"sizeBytes", 5.0}}, {{"sizeBytes", 6}}, ""},  // a fractional form is no size evidence
  };
  for (const auto& c : cases) {
    json merged = collect({ref("A", c.a), ref("B", c.b)})["/gone/a.mov"];
    json want = c.kinds.empty() ? json::array()
                                : json::array({"/gone/a.mov has contradictory " + c.kinds + " evidence between A and B"});
    EXPECT_EQ(merged["conflicts"], want) << c.a.dump() << " " << c.b.dump();
  }
  // Empty strings and a null duration count as not recorded and leave the entry complete, and the
  // relative path loses its "./" step.
  json complete = collect(json::array({ref("A", {{"fingerprint", ""}, {"fullFingerprintSha256", ""}, {"sizeBytes", 1},
                                     {"durationSeconds", nullptr}, {"sourceRelative", "x/./a.mov"}, {"originalSource", ""}})}));
  EXPECT_TRUE(complete["/gone/a.mov"]["complete"]);
  EXPECT_EQ(complete["/gone/a.mov"]["sourceRelative"], "x/a.mov");
  EXPECT_TRUE(complete["/gone/a.mov"]["durationSeconds"].is_null());
}

TEST(SourceVerification, SourceInPlaceAndSeveralMatches) {
  Verifier v;
  std::string clip = v.file("a/b/c/Job/clips/a.mov", "clip bytes");
  std::string fp = v.sample(clip);
  json evidence = {{"path", clip}, {"sizeBytes", 10}, {"fingerprint", fp}, {"fullFingerprintSha256", std::string(64, '0')}};
  json quick = v.verify(evidence);
  ASSERT_TRUE(quick.contains("resolved")) << quick.dump();
  EXPECT_EQ(quick["resolved"]["path"], clip);
  EXPECT_EQ(quick["resolved"]["sourceRelative"], "clips/a.mov");
  EXPECT_EQ(quick["resolved"]["originalSource"], clip);
  // One sampled check is enough here: the recorded whole-file hash is not even computed, which is
  // why its mismatch only shows in the thorough run.
  EXPECT_EQ(quick["budget"]["sampledChecks"], 1);
  EXPECT_EQ(quick["budget"]["fullHashes"], 0);
  // Thorough: the whole-file hash decides, and it differs.
  json thorough = v.verify(evidence, {{"thorough", true}});
  EXPECT_EQ(thorough["error"], clip + ": no identity-verified candidate found");
  EXPECT_EQ(thorough["budget"]["fullHashes"], 1);

  // Moved: two copies with the same sampled fingerprint.
  std::string first = v.file("a/Footage/a.mov", "clip bytes");
  std::string second = v.file("a/b/a.mov", "clip bytes");
  // The recorded name has a capital A while the index key is lower case, so the lookup has to
  // ignore letter case.
  json moved = {{"path", "/gone/A.mov"}, {"sizeBytes", 10}, {"fingerprint", fp}};
  // The index lists the copies against path order, so the order in the answers below comes from
  // sorting: "Footage" precedes "b" because capitals come first in byte order.
  json index = {{"a.mov", {second, first}}};
  json many = v.verify(moved, {{"index", index}});
  EXPECT_EQ(many["error"], "/gone/A.mov: sampled fingerprint matched multiple files; choose a folder containing only "
                           "the intended source: " + first + ", " + second);
  // Both copies also match the full hash. Being byte-identical, either will do, so the first in
  // path order is taken instead of an error.
  moved["fullFingerprintSha256"] = vl::sha256_hex("clip bytes");
  json picked = v.verify(moved, {{"index", index}});
  ASSERT_TRUE(picked.contains("resolved")) << picked.dump();
  EXPECT_EQ(picked["resolved"]["path"], first);
  EXPECT_EQ(picked["resolved"]["originalSource"], "/gone/A.mov");
  // The path is relative to the job folder: three steps up to root/a, then down into Footage.
  EXPECT_EQ(picked["resolved"]["sourceRelative"], "../../../Footage/a.mov");
  // Of byte-identical copies, the one whose folders end like the recorded path's, whatever the
  // path order (the folder names compared as the name keys are: without letter case).
  json placed = moved;
  // The parent folder B matches a/b without letter case, which outranks path order, so the second
  // copy wins.
  placed["path"] = "/gone/B/a.mov";
  json by_place = v.verify(placed, {{"index", index}});
  ASSERT_TRUE(by_place.contains("resolved")) << by_place.dump();
  EXPECT_EQ(by_place["resolved"]["path"], second);

  // Cached candidates: an absolute one counts as a cache hit, a relative one is never tried.
  json cached = v.verify(moved, {{"cached", second}});
  EXPECT_EQ(cached["resolved"]["path"], second);
  EXPECT_EQ(cached["budget"]["cacheHits"], 1);
  json relative = v.verify(moved, {{"cached", "a.mov"}});
  // The only reason given is the missing recorded path, so the relative candidate leaves no trace
  // in the message.
  EXPECT_EQ(relative["error"], "/gone/A.mov: No such file or directory");
  EXPECT_EQ(relative["budget"]["cacheHits"], 0);
  // A cached path that no longer exists is not fatal in itself; its reason is added to the error,
  // hence the search for a substring.
  json wrong = v.verify(moved, {{"cached", clip + "x"}});
  EXPECT_NE(wrong["error"].get<std::string>().find(clip + "x: No such file or directory"), std::string::npos);
}

TEST(SourceVerification, RelativeHintStaysInsideTheCorridor) {
  Verifier v;
  // Both files hold the same bytes, so the fingerprint taken from one fits the other and only the
  // location can decide.
  std::string outside = v.file("elsewhere/a.mov", "hint bytes");
  std::string inside = v.file("a/Footage/a.mov", "hint bytes");
  std::string fp = v.sample(outside);
  json evidence = {{"path", "/gone/a.mov"}, {"sizeBytes", 10}, {"fingerprint", fp},
                   {"sourceRelative", "../../../../elsewhere/a.mov"}};
  // Four steps up reach root and then a file that exists and would match, so the refusal comes
  // from the corridor root/a alone.
  json escaped = v.verify(evidence);
  EXPECT_EQ(escaped["error"], "/gone/a.mov: No such file or directory; /gone/a.mov: relative hint escapes the allowed "
                              "automatic corridor " + v.root + "/a");
  // A hint naming nothing on disk adds nothing to the reasons.
  evidence["sourceRelative"] = "../../../Missing/a.mov";
  EXPECT_EQ(v.verify(evidence)["error"], "/gone/a.mov: No such file or directory");
  evidence["sourceRelative"] = "../../../Footage/a.mov";
  json kept = v.verify(evidence);
  EXPECT_EQ(kept["resolved"]["path"], inside);
  // The missing recorded path costs no sampled check; the single one is for the hinted file.
  EXPECT_EQ(kept["budget"]["sampledChecks"], 1);
}

TEST(SourceVerification, TruncatedSearchNeverPicks) {
  Verifier v;
  std::string only = v.file("a/Footage/a.mov", "one copy");
  json evidence = {{"path", "/gone/a.mov"}, {"sizeBytes", 8}, {"fingerprint", v.sample(only)}};
  // The budget starts with 6 s already spent, over the 5 s limit. The one indexed file would
  // match, but a cut search cannot rule out a second match, so nothing is picked.
  json late = v.verify(evidence, {{"index", {{"a.mov", {only}}}}, {"budget", {{"kind", "reopen"}, {"elapsedMs", 6000}}}});
  EXPECT_EQ(late["error"], "/gone/a.mov: search was truncated before candidate uniqueness could be established "
                           "(search time budget reached (5s))");
  // The same 6 s do not exhaust a budget of the relink kind, so the file is accepted.
  json relink = v.verify(evidence, {{"index", {{"a.mov", {only}}}}, {"budget", {{"kind", "relink"}, {"elapsedMs", 6000}}}});
  EXPECT_EQ(relink["resolved"]["path"], only);
}

TEST(SourceVerification, FingerprintFreeSourcesByDuration) {
  Verifier v;
  // A one-second clip made by the media tools, recorded in place.
  std::string clip = vltest::make_clip("identity-1s.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1",
                                                           "-c:a", "pcm_u8", "-map_metadata", "-1", "-fflags", "+bitexact"});
  // The size is read from the clip itself, so in the calls below only the duration can fail.
  uint64_t size = vltest::read_file(clip).size();
  auto in_place = [&](double recorded, json extra = json::object()) {
    return v.verify({{"path", clip}, {"sizeBytes", size}, {"durationSeconds", recorded}}, extra);
  };
  // The clip lasts 1 s, so 0.75 is exactly 0.25 s off and still accepted, while 0.749 is 0.251 s
  // off and refused.
  json close = in_place(0.75, {{"probe", v.probe}});
  EXPECT_EQ(close["resolved"]["path"], clip) << close.dump();
  // The answer keeps the recorded duration, not the measured 1 s.
  EXPECT_EQ(close["resolved"]["durationSeconds"], 0.75);
  EXPECT_EQ(in_place(0.749, {{"probe", v.probe}})["error"], clip + ": closest duration differs by 0.251s");
  // Without a probe the duration cannot be measured, and the source is refused, not accepted on
  // its size alone.
  EXPECT_EQ(in_place(0.75)["error"], clip + ": the media reader is unavailable to verify this older project");
  EXPECT_EQ(v.verify({{"path", clip}, {"durationSeconds", 1.0}}, {{"probe", v.probe}})["error"],
            clip + ": fingerprint-free source has no size evidence");
  // A recorded duration of zero counts as no evidence.
  EXPECT_EQ(in_place(0.0, {{"probe", v.probe}})["error"], clip + ": fingerprint-free source has no duration evidence");

  // A probe that prints nothing, and one that prints 0.
  std::string silent = v.file("tools/silent-probe", "#!/bin/sh\nexit 0\n");
  std::string zero = v.file("tools/zero-probe", "#!/bin/sh\necho 0\n");
  ::chmod(silent.c_str(), 0755);
  ::chmod(zero.c_str(), 0755);
  EXPECT_EQ(in_place(1.0, {{"probe", silent}})["error"], "Couldn't read the duration of " + clip);
  // A printed 0 is a real reading, unlike empty output: it is 0.2 s from the recorded value and so
  // within 0.25 s.
  EXPECT_TRUE(in_place(0.2, {{"probe", zero}}).contains("resolved"));
  EXPECT_TRUE(v.private_leftovers().empty()) << "duration probe outputs are deleted";

  // Searched candidates of one size: 0.10 s and 0.11 s away tie, 0.10 s and 0.13 s do not.
  struct Case {
    // The sample count doubles as the first file's rate, so that file lasts exactly 1 s. At rate
    // 10000 the other lasts 1.01 s or 1.03 s. Against the recorded 0.9 s, a gap of 0.01 s between
    // candidates is a tie and 0.03 s is a clear winner.
    uint32_t samples, slow_rate;
    const char* want;  // "tie" or "first"
  } cases[] = {{10100, 10000, "tie"}, {10300, 10000, "first"}};
  for (const auto& c : cases) {
    std::string exact = v.file("a/b/" + std::to_string(c.samples) + "/take.wav", wav_bytes(c.samples, c.samples));
    // With the same number of samples as the other file its size is equal too, so size cannot tell
    // them apart.
    std::string longer = v.file("a/Footage/" + std::to_string(c.samples) + "/take.wav", wav_bytes(c.samples, c.slow_rate));
    // The recorded object uses srcDuration, so it goes through the collector to become evidence in
    // the form the verifier takes.
    json collected = v.driver.fn("collect_source_evidence",
                                 {{"objects", {{{"place", "s"}, {"object", {{"file", "/gone/take.wav"}, {"sizeBytes", 44 + c.samples}, {"srcDuration", 0.9}}}}}},
                                  {"key", "file"}})
                         .value["/gone/take.wav"];
    // The longer file is listed first, so choosing the exact one cannot come from index order.
    json answer = v.verify(collected, {{"probe", v.probe}, {"index", {{"take.wav", {longer, exact}}}}});
    if (std::string(c.want) == "tie") {
      // The tie message names the closer file first, although path order would put Footage ahead
      // of b.
      EXPECT_EQ(answer["error"], "/gone/take.wav: duration verification tied across " + exact + ", " + longer);
    } else {
      EXPECT_EQ(answer["resolved"]["path"], exact) << answer.dump();
      // The evidence had no fingerprint, so the 12 characters were computed during this
      // verification.
      EXPECT_EQ(answer["resolved"]["fingerprint"].get<std::string>().size(), 12u) << "a fresh sampled fingerprint";
    }
  }
}

}  // namespace
