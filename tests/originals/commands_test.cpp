// The originals commands and operations through the test driver: answers per proxy folder,
// matching against chosen folders, the originals review and the proxy signal of real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

// Folds both outcomes into one JSON value: null when the answer was stored, otherwise the error
// text as a string. Tests can then compare a single value for either case.
json answer(vltest::Driver& d, const std::string& job, const std::string& folder, const std::string& decision,
            const std::vector<std::string>& folders = {}) {
  auto a = d.cmd("answer_proxy_set", {{"outputDir", job}, {"folder", folder}, {"decision", decision}, {"originalsFolders", folders}});
  return a.ok ? a.value : json(a.error);
}

TEST(AnswerProxySet, StoresAnswersSafelyAndCarriesThemIntoTheStore) {
  vltest::Driver d;
  std::string job = vltest::fresh_dir("answers");
  // Decisions are matched exactly, so a different case or an empty text is refused. The check
  // comes before any writing, which is why the job has no data folder afterwards.
  for (const std::string bad : {"Asked", "", "ASKED"}) {
    EXPECT_EQ(answer(d, job, "/B", bad), "Unknown proxy-folder answer.");
  }
  EXPECT_FALSE(vltest::file_exists(job + "/data"));

  // A link planted at the temporary name is replaced, never followed.
  mkdir((job + "/data").c_str(), 0755);
  // The victim lies outside the job. If the save opened the temporary name and wrote through the
  // link, this text would change.
  std::string outside = vltest::fresh_dir("answers-outside") + "/victim.txt";
  vltest::write_file(outside, "keep me");
  ASSERT_EQ(symlink(outside.c_str(), (job + "/data/originals-decisions.json.tmp").c_str()), 0);

  // A store with reviews in and below the proxy folder and a proxy set for it.
  ASSERT_EQ(d.fn("originals.save_store",
                 {{"outputDir", job},
                  {"store", {{"version", 2},
                             {"reviews", {{"/Shoot/Proxy/A001.mov", {{"analysedPath", "/Shoot/Proxy/A001.mov"}}},
                                          {"/Shoot/Proxy/sub/A002.mov", {{"analysedPath", "/Shoot/Proxy/sub/A002.mov"}}},
                                          {"/Shoot/Other/A003.mov", {{"analysedPath", "/Shoot/Other/A003.mov"}}}}},
                             {"proxySets", {{"/Shoot/Proxy", {{"folder", "/Shoot/Proxy"}, {"signal", "folder"}}}}},
                             {"manualFolders", {"/a"}}}}})
                .value,
            json(nullptr));

  // The decisions file keeps the folders just as given, with order and duplicates intact. The
  // store merges them instead: its /a and this /b, /a, /b end up as /a, /b in the review below.
  EXPECT_EQ(answer(d, job, "/B", "asked", {"/b", "/a", "/b"}), json(nullptr));
  EXPECT_EQ(answer(d, job, "/a", "originals"), json(nullptr));
  EXPECT_EQ(vltest::read_file(outside), "keep me");
  EXPECT_FALSE(vltest::file_exists(job + "/data/originals-decisions.json.tmp"));
  // Compares the whole text, so the two-space indent, the key order and the missing final newline
  // are all part of the stored format.
  EXPECT_EQ(vltest::read_file(job + "/data/originals-decisions.json"),
            "{\n  \"/B\": {\n    \"decision\": \"asked\",\n    \"originalsFolders\": [\n      \"/b\",\n      \"/a\",\n"
            "      \"/b\"\n    ]\n  },\n  \"/a\": {\n    \"decision\": \"originals\",\n    \"originalsFolders\": []\n  }\n}");

  // Answering for a folder that has a proxy set records the answer on that set and drops the
  // reviews of files directly inside it. A001.mov lies in /Shoot/Proxy and loses its review;
  // sub/A002.mov is one level deeper and keeps its own.
  EXPECT_EQ(answer(d, job, "/Shoot/Proxy", "originals"), json(nullptr));
  auto review = d.cmd("originals_review", {{"outputDir", job}});
  ASSERT_TRUE(review.ok) << review.error;
  EXPECT_EQ(review.value["manualFolders"], json({"/a", "/b"}));
  EXPECT_EQ(review.value["proxySets"]["/Shoot/Proxy"]["answer"], "originals");
  EXPECT_FALSE(review.value["reviews"].contains("/Shoot/Proxy/A001.mov"));
  EXPECT_TRUE(review.value["reviews"].contains("/Shoot/Proxy/sub/A002.mov"));
  EXPECT_TRUE(review.value["reviews"].contains("/Shoot/Other/A003.mov"));

  // The loaded answers are a cache: a change made behind the job's back is not read again.
  vltest::write_file(job + "/data/originals-decisions.json", "[]");
  // The save writes the full set of answers held in memory. Had the file been read again, the
  // empty array would have wiped out /Shoot/Proxy.
  EXPECT_EQ(answer(d, job, "/C", "located"), json(nullptr));
  EXPECT_NE(vltest::read_file(job + "/data/originals-decisions.json").find("\"/Shoot/Proxy\""), std::string::npos);

  // Another job with a damaged file fails without writing; a linked data/ folder is refused.
  std::string damaged = vltest::fresh_dir("answers-damaged");
  mkdir((damaged + "/data").c_str(), 0755);
  // A complete object followed by extra text must fail as a whole. Accepting the valid beginning
  // would let the next save overwrite the rest of the file.
  vltest::write_file(damaged + "/data/originals-decisions.json", "{\"/x\":{}} trailing");
  json failed = answer(d, damaged, "/x", "asked");
  ASSERT_TRUE(failed.is_string());
  EXPECT_NE(failed.get<std::string>().find("line 1"), std::string::npos) << failed;
  EXPECT_EQ(vltest::read_file(damaged + "/data/originals-decisions.json"), "{\"/x\":{}} trailing");

  // The whole data folder is a link here, not just one file in it. The target has to stay empty,
  // so the refusal must come before even a temporary file is created.
  std::string linked = vltest::fresh_dir("answers-linked");
  std::string elsewhere = vltest::fresh_dir("answers-elsewhere");
  ASSERT_EQ(symlink(elsewhere.c_str(), (linked + "/data").c_str()), 0);
  json refused = answer(d, linked, "/x", "asked");
  EXPECT_TRUE(refused.is_string()) << refused;
  EXPECT_EQ(vltest::list_dir(elsewhere), std::vector<std::string>{});
}

// Reading a job that has no store yields every section empty and creates nothing on disk. The
// ordered dump also fixes the sequence of the keys, which a plain JSON comparison would ignore.
TEST(OriginalsReview, EmptyStoreAndEscapedTexts) {
  vltest::Driver d;
  std::string never = vltest::fresh_dir("review-never");
  auto empty = d.cmd("originals_review", {{"outputDir", never}});
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.ordered.dump(),
            R"({"version":2,"originals":{},"links":{},"reviews":{},"proxySets":{},"searchNotes":[],"manualFolders":[]})");
  EXPECT_FALSE(vltest::file_exists(never + "/data"));

  std::string job = vltest::fresh_dir("review-escape");
  // Holds a quote, a backslash, a control character and a two-byte UTF-8 letter. The hex escape
  // \x01 ends before the t because t is no hex digit; a letter from a to f there would become part
  // of the escape.
  const std::string odd = "/o/q\"b\\s\x01t\xc3\xa9.R3D";
  json store = {{"version", 2}, {"originals", json::object()}};
  // Only the path is given, so the other fields come from defaults on loading; the missing sidecar
  // path has to appear as an explicit null.
  store["originals"][odd] = {{"path", odd}};
  ASSERT_EQ(d.fn("originals.save_store", {{"outputDir", job}, {"store", store}}).value, json(nullptr));
  auto review = d.cmd("originals_review", {{"outputDir", job}});
  ASSERT_TRUE(review.ok) << review.error;
  const std::string text = review.ordered.dump();
  EXPECT_NE(text.find(R"("/o/q\"b\\s\u0001t)" "\xc3\xa9" R"(.R3D":{"path":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sidecarPath":null)"), std::string::npos);

  vltest::write_file(job + "/data/originals.json", "{\"links\": 5, ");
  auto broken = d.cmd("originals_review", {{"outputDir", job}});
  ASSERT_FALSE(broken.ok);
  // A result of 0 from rfind with start 0 means the message begins with this text. What follows it
  // is left open, as it depends on the parser.
  EXPECT_EQ(broken.error.rfind("Cannot read originals.json: ", 0), 0u) << broken.error;
}

// The movie files hold plain text, so nothing can be read from their metadata and the matches have
// to come from names or stored links.
TEST(MatchOriginals, GradesProxiesAgainstChosenFolders) {
  vltest::Driver d;
  std::string root = vltest::fresh_dir("match");
  mkdir((root + "/Proxy").c_str(), 0755);
  mkdir((root + "/RAW").c_str(), 0755);
  mkdir((root + "/RAW/sub").c_str(), 0755);
  vltest::write_file(root + "/Proxy/Clip_Proxy.mov", "not a movie");
  vltest::write_file(root + "/Proxy/A001_LO.mov", "not a movie");
  ASSERT_EQ(vltest::run_process("mkdir", {"-p", root + "/far/a/b"}).status, 0);
  // Up three folders from far/a/b and down one into RAW makes the four steps. Its stem matches no
  // camera file either, so this proxy finds nothing by itself.
  vltest::write_file(root + "/far/a/b/Lost.mov", "not a movie");  // four folder steps from RAW
  vltest::write_file(root + "/RAW/clip.R3D", "RED1");
  vltest::write_file(root + "/RAW/sub/A001.R3D", "RED1");
  const std::string job = vltest::fresh_dir("match-job");

  // No outputDir is given, so this call works without a job. Clip_Proxy is reduced to clip, which
  // equals the stem of clip.R3D, and the built-in suffix needs no user suffix.
  auto rows = d.cmd("match_originals", {{"analysedPaths", {root + "/Proxy/Clip_Proxy.mov"}},
                                        {"folders", {root + "/RAW"}}, {"proxySuffix", ""}});
  ASSERT_TRUE(rows.ok) << rows.error;
  EXPECT_EQ(rows.ordered.dump(),
            nlohmann::ordered_json::array({nlohmann::ordered_json{{"analysedPath", root + "/Proxy/Clip_Proxy.mov"},
                                                {"originalPath", root + "/RAW/clip.R3D"},
                                                {"matchedBy", "stem"},
                                                {"confidence", "probable"},
                                                {"candidates", {root + "/RAW/clip.R3D"}},
                                                {"sidecarPresent", false},
                                                {"reviewed", false},
                                                {"searchScope", ""}}})
                .dump());

  // A user suffix, a folder given twice plus its subfolder, and a stored link for the proxy that
  // finds nothing.
  ASSERT_EQ(d.fn("originals.save_store",
                 {{"outputDir", job},
                  {"store", {{"version", 2},
                             {"links", {{root + "/far/a/b/Lost.mov",
                                         {{"originalPath", "/elsewhere/L.R3D"}, {"matchedBy", "manual"},
                                          {"confirmedAt", "2026-01-01T00:00:00+00:00"}}}}},
                             {"manualFolders", {"/zzz"}}}}})
                .value,
            json(nullptr));
  // Repeated and nested folders must not produce the same original twice: A001.R3D is reachable
  // through RAW and through RAW/sub, yet the row has to name it as its stem match.
  auto more = d.cmd("match_originals", {{"analysedPaths", {root + "/Proxy/A001_LO.mov", root + "/far/a/b/Lost.mov"}},
                                        {"folders", {root + "/RAW", root + "/RAW/sub", root + "/RAW"}},
                                        {"proxySuffix", " _LO "},
                                        {"outputDir", job}});
  ASSERT_TRUE(more.ok) << more.error;
  ASSERT_EQ(more.value.size(), 2u);
  EXPECT_EQ(more.value[0]["originalPath"], root + "/RAW/sub/A001.R3D");
  EXPECT_EQ(more.value[0]["matchedBy"], "stem");
  // A proxy that finds nothing is answered from its stored link. The link was saved without a
  // confidence and is reported as confirmed, while the candidates stay empty because this search
  // found none.
  EXPECT_EQ(more.value[1]["originalPath"], "/elsewhere/L.R3D");
  EXPECT_EQ(more.value[1]["matchedBy"], "manual");
  EXPECT_EQ(more.value[1]["confidence"], "confirmed");
  EXPECT_EQ(more.value[1]["candidates"], json::array());
  auto review = d.cmd("originals_review", {{"outputDir", job}});
  // The job's folder list gains the chosen folders once each and comes back sorted: /zzz was
  // stored first but is listed last.
  EXPECT_EQ(review.value["manualFolders"], json({root + "/RAW", root + "/RAW/sub", "/zzz"}));

  // The folders are checked even when there are no proxies to match, so a vanished folder gives an
  // error and not an empty result.
  auto missing = d.cmd("match_originals", {{"analysedPaths", json::array()}, {"folders", {root + "/gone"}},
                                           {"proxySuffix", ""}, {"outputDir", job}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "Originals folder no longer exists.");
}

// A scan cut short cannot rule out a second file with the same stem. The match is therefore still
// reported, but as ambiguous, where the same single stem match after a full scan is probable.
TEST(MatchOriginals, ScanBudgetMakesMatchesAmbiguous) {
  vltest::Driver d;
  std::string root = vltest::fresh_dir("match-budget");
  mkdir((root + "/Proxy").c_str(), 0755);
  mkdir((root + "/RAW").c_str(), 0755);
  vltest::write_file(root + "/Proxy/A0000.mov", "x");
  // 30,000 files: the scan stops at 20,000 entries. A0000.R3D sorts first, so it is found.
  for (int i = 0; i < 30000; ++i) {
    char name[32];
    // Numbers from 10000 on take five digits, so the longest name is /RAW/A29999.R3D with 15
    // characters, well inside the buffer.
    snprintf(name, sizeof name, "/RAW/A%04d.R3D", i);
    // The stream is a temporary that closes at the end of the statement, so the loop never holds
    // more than one of the files open.
    std::ofstream(root + name) << "";
  }
  auto rows = d.cmd("match_originals", {{"analysedPaths", {root + "/Proxy/A0000.mov"}}, {"folders", {root + "/RAW"}},
                                        {"proxySuffix", ""}});
  ASSERT_TRUE(rows.ok) << rows.error;
  EXPECT_EQ(rows.value[0]["originalPath"], root + "/RAW/A0000.R3D");
  EXPECT_EQ(rows.value[0]["matchedBy"], "stem");
  EXPECT_EQ(rows.value[0]["confidence"], "ambiguous");
}

// A 1920 x 1080 ProRes Proxy clip, grown by a top-level "free" atom to a given size.
std::string prores_proxy(const std::string& dir, const std::string& name, uint64_t grow_to) {
  // Profile 0 of prores_ks is ProRes Proxy. At 25 frames per second, 0.2 seconds gives five
  // frames, which keeps the encoding quick.
  std::string clip = vltest::make_clip("orig-prores-proxy-1080-0.2s.mov",
                                       {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=0.2", "-c:v",
                                        "prores_ks", "-profile:v", "0", "-vendor", "apl0", "-pix_fmt", "yuv422p10le"});
  std::string bytes = vltest::read_file(clip);
  // An atom needs eight bytes for its own size and type, so a clip that is already as large as
  // asked, or too close to it, is written unchanged. Otherwise the file ends up exactly grow_to
  // bytes long.
  if (grow_to > bytes.size() + 8) {
    uint64_t atom = grow_to - bytes.size();
    std::string free_atom(atom, '\0');
    // The atom size is stored with the highest byte first and includes the header. An atom of
    // 1,000,000 bytes is 0x000F4240, so the shifts by 24, 16, 8 and 0 write 00, 0F, 42 and 40.
    for (int i = 0; i < 4; ++i) free_atom[i] = static_cast<char>((atom >> (24 - 8 * i)) & 0xff);
    // Overwrites four bytes with four, straight after the size, so the length of the atom stays
    // true to the size just written.
    free_atom.replace(4, 4, "free");
    bytes += free_atom;
  }
  std::string path = dir + "/" + name;
  vltest::write_file(path, bytes);
  return path;
}

TEST(OriginalsDriverOperations, NamesAndSignalsOfRealFiles) {
  vltest::Driver d;
  std::string dir = vltest::fresh_dir("orig-ops");
  // 0.2 s: 2,400,000 bytes is the ProRes ceiling.
  // Both grown by a free atom, so the probe is seen reading such files (and their duration:
  // without it no file passes).
  std::string small = prores_proxy(dir, "small.mov", 2300000);
  std::string large = prores_proxy(dir, "large.mov", 2500000);
  // The ceiling works out at 12,000,000 bytes per second: 2,300,000 bytes over 0.2 seconds is
  // 11,500,000 and passes, while the large clip reaches 12,500,000 and gets no signal. Only the
  // padding differs between the two.
  EXPECT_EQ(d.fn("originals.proxy_signal", {{"path", small}}).value, "signature-probable");
  EXPECT_EQ(d.fn("originals.proxy_signal", {{"path", large}}).value, json(nullptr));
  // The folder name counts without regard to case, and it is enough on its own: the file inside is
  // not a readable movie.
  mkdir((dir + "/PROXIES").c_str(), 0755);
  vltest::write_file(dir + "/PROXIES/x.mov", "unreadable");
  EXPECT_EQ(d.fn("originals.proxy_signal", {{"path", dir + "/PROXIES/x.mov"}}).value, "folder");

  // The explicit length is needed because the text begins with zero bytes; without it the string
  // would end at once and the file would be empty. The RED2 mark sits at offset 4 and decides the
  // label, although the name ends in .mov.
  vltest::write_file(dir + "/clip.mov", std::string("\0\0\0\0RED2", 8));
  EXPECT_EQ(d.fn("originals.raw_format_label", {{"path", dir + "/clip.mov"}}).value, "RED REDCODE RAW (.R3D)");
  EXPECT_EQ(d.fn("originals.raw_format_label", {{"path", small}}).value, json(nullptr));
  EXPECT_EQ(d.fn("originals.camera_raw_class", {{"label", "ARRIRAW (.ARI)"}}).value, "ARRI");
  // The suffix is compared without case, and what remains is the lower-case stem without folder or
  // extension.
  EXPECT_EQ(d.fn("originals.strip_proxy_suffix", {{"path", "/x/A001_LO.mov"}, {"suffix", "_lo"}}).value, "a001");
  // No signal text is set and neither candidate shares the stem a001, so only the folder can
  // decide. C.R3D lies beside the proxy at distance 0 and B.R3D is one step up, so C wins though
  // it is given second.
  auto row = d.fn("originals.rank", {{"analysedPath", "/s/Proxy/A001.mov"},
                                     {"signals", {{"origins", json::array()}, {"timecode", ""}, {"reel", ""}}},
                                     {"candidates", {{{"path", "/s/B.R3D"}, {"format", "RED"}}, {{"path", "/s/Proxy/C.R3D"}, {"format", "RED"}}}},
                                     {"suffix", ""},
                                     {"proxyLike", true}});
  ASSERT_TRUE(row.ok) << row.error;
  EXPECT_EQ(row.value["matchedBy"], "folder");
  EXPECT_EQ(row.value["originalPath"], "/s/Proxy/C.R3D");
}

}  // namespace
