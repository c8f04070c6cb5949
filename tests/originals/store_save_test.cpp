// Saving an originals store with the session's needsProxies, merging and carrying stores.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "jobfiles/originals_store.h"
#include "originals/store_save.h"
#include "jobfiles/jobfiles_support.h"
#include "support/fixtures.h"

namespace {

// Both originals have a link, but a.mov points to /o/a.R3D while the key is /o/A.R3D. Paths are
// compared by exact case, so A still counts as waiting for proxies and B does not. The expected
// lists in the tests below rest on this.
vl::OriginalsStore two_originals() {
  vl::OriginalsStore store;
  store.originals["/o/A.R3D"] = {"/o/A.R3D", "a", "/o", 1, false, std::nullopt, "RED REDCODE RAW (.R3D)", "", ""};
  store.originals["/o/B.R3D"] = {"/o/B.R3D", "b", "/o", 1, false, std::nullopt, "RED REDCODE RAW (.R3D)", "", ""};
  store.links["/p/a.mov"] = {"/o/a.R3D", "stem", "2026-01-01T00:00:00+00:00", "probable"};  // case differs
  store.links["/p/b.mov"] = {"/o/B.R3D", "stem", "2026-01-01T00:00:00+00:00", "probable"};
  return store;
}

// A job folder with data/; job-file rewrites read existing files through the staged worker.
std::string job(const std::string& label) {
  vltest::use_staged_worker();
  std::string dir = vltest::fresh_dir(label);
  mkdir((dir + "/data").c_str(), 0755);
  return dir;
}

TEST(SaveOriginalsStore, WritesTheSessionAsTheJobHoldsIt) {
  // The opening of the expected session, left without its closing brace so that each row can add
  // its own remaining keys. The raw string needs the j delimiter because the format label itself
  // contains a parenthesis followed by a quote.
  const std::string needs_a =
      R"j({"needsProxies":[{"file":"/o/A.R3D","folder":"/o","format":"RED REDCODE RAW (.R3D)"}])j";
  struct Case {
    std::string label;
    std::string session;      // data/session.json content ("-": none)
    std::string legacy;       // Velloran_session.json content ("-": none)
    bool report_csv;
    std::string expected;     // data/session.json afterwards ("-": none)
    bool run_report = false;  // a per-run engine report already in data/
  };
  // Keys are expected in sorted order, nested ones too, as the legacy row shows with y before z.
  // There substr(1) drops the opening brace so the list can sit between b and rows. A null session
  // gains only needsProxies, while a missing one also gets empty rows and runReportsSeen. A
  // report.csv without a session keeps any session from being written.
  const std::vector<Case> cases = {
      {"no session, no report", "-", "-", false, needs_a + R"(,"rows":[],"runReportsSeen":[]})"},
      // The new session holds none of that report's rows: it has seen none, so they join it later.
      {"no session, a per-run report", "-", "-", false, needs_a + R"(,"rows":[],"runReportsSeen":[]})", true},
      {"report.csv without session", "-", "-", true, "-"},
      {"legacy session", "-", R"({"rows":[1],"b":2,"a":{"z":1,"y":2}})", false,
       R"({"a":{"y":2,"z":1},"b":2,)" + needs_a.substr(1) + R"(,"rows":[1]})"},
      {"null session", "null", "-", false, needs_a + "}"},
      {"session with an old list", R"({"needsProxies":[1,2],"rows":[]})", "-", false, needs_a + R"(,"rows":[]})"},
  };
  for (const auto& c : cases) {
    // The label is the same for every row, so this relies on getting an emptied folder: a session
    // left by an earlier row would break the rows that expect none.
    std::string dir = job("orig-save");
    if (c.session != "-") vltest::write_file(dir + "/data/session.json", c.session);
    if (c.legacy != "-") vltest::write_file(dir + "/Velloran_session.json", c.legacy);
    if (c.report_csv) vltest::write_file(dir + "/data/report.csv", "a,b\n");
    if (c.run_report) vltest::write_file(dir + "/data/report-w1.csv", "a,b\n");
    auto saved = vl::save_originals_store(dir, two_originals());
    ASSERT_TRUE(saved) << c.label << ": " << saved.error();
    // Compared as text with a freshly serialised store, so a change in key order or spacing fails
    // here as well.
    EXPECT_EQ(vltest::read_file(dir + "/data/originals.json"), *vl::originals_store_json(two_originals())) << c.label;
    if (c.expected == "-") {
      EXPECT_FALSE(vltest::file_exists(dir + "/data/session.json")) << c.label;
    } else {
      EXPECT_EQ(vltest::read_file(dir + "/data/session.json"), c.expected) << c.label;
    }
    // The legacy session is only read. The merged result goes to data/session.json and the old
    // file must keep its exact bytes.
    if (c.legacy != "-") {
      EXPECT_EQ(vltest::read_file(dir + "/Velloran_session.json"), c.legacy) << c.label;
    }
  }
}

TEST(SaveOriginalsStore, EmptyStoreSavesAnEmptyList) {
  vltest::use_staged_worker();
  std::string dir = vltest::fresh_dir("orig-save-empty");  // no data/ yet
  // The save has to create data/ itself, and an empty store still writes a session with an empty
  // list instead of skipping it.
  ASSERT_TRUE(vl::save_originals_store(dir, vl::OriginalsStore{}));
  EXPECT_EQ(vltest::read_file(dir + "/data/session.json"), R"({"needsProxies":[],"rows":[],"runReportsSeen":[]})");
}

TEST(SaveOriginalsStore, DamagedSessionBlocksTheWholeSave) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"rows\": [", "parse error at line 1"},
      {"[1,2]", "does not hold a session object"},
      {"\"text\"", "does not hold a session object"},
  };
  for (const auto& [session, words] : cases) {
    std::string dir = job("orig-save-bad");
    vltest::write_file(dir + "/data/session.json", session);
    auto saved = vl::save_originals_store(dir, two_originals());
    ASSERT_FALSE(saved) << session;
    EXPECT_NE(saved.error().find(words), std::string::npos) << saved.error();
    EXPECT_FALSE(vltest::file_exists(dir + "/data/originals.json")) << session;
    EXPECT_EQ(vltest::read_file(dir + "/data/session.json"), session);
  }
}

TEST(MergeRecordedOriginals, FoldsByKeyAndSortsFolders) {
  std::string dir = job("orig-merge");
  vl::OriginalsStore mine = two_originals();
  mine.manual_folders = {"b", "a"};
  mine.search_notes = {"kept"};
  ASSERT_TRUE(vl::save_originals_store(dir, mine));

  // A store with only reviews and folders has no originals or links to record, so the merge must
  // leave the file byte for byte as it was. Even the folder z is not taken over.
  vl::OriginalsStore only_reviews;
  only_reviews.reviews["/p/x.mov"] = vl::MatchRow{};
  only_reviews.manual_folders = {"z"};
  const std::string before = vltest::read_file(dir + "/data/originals.json");
  ASSERT_TRUE(vl::merge_recorded_originals(dir, only_reviews));
  EXPECT_EQ(vltest::read_file(dir + "/data/originals.json"), before);

  // The link for b.mov replaces the saved one with the same key, while a.mov keeps its own. The
  // folders b, a and a, c become a, b, c without a repeat. Search notes and the version number of
  // the incoming store are ignored.
  vl::OriginalsStore incoming;
  incoming.links["/p/b.mov"] = {"/o/NEW.R3D", "xmp-origin", "2026-02-02T00:00:00+00:00", "confirmed"};
  incoming.manual_folders = {"a", "c"};
  incoming.search_notes = {"dropped"};
  incoming.version = 9;
  ASSERT_TRUE(vl::merge_recorded_originals(dir, incoming));
  auto merged = vl::read_originals_registry(dir);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->links.at("/p/b.mov").original_path, "/o/NEW.R3D");
  EXPECT_EQ(merged->links.at("/p/a.mov").original_path, "/o/a.R3D");
  EXPECT_EQ(merged->manual_folders, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(merged->search_notes, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(merged->version, 2);
  // B lost its link, so A and B both wait for proxies.
  auto session = nlohmann::json::parse(vltest::read_file(dir + "/data/session.json"));
  // NEW.R3D is not counted, because it is only the target of a link and has no entry among the
  // originals.
  EXPECT_EQ(session["needsProxies"].size(), 2u);
}

// The target job comes first and the source second. Trailing slashes do not make a folder a
// different one, and a source path ending in two of them can still be read.
TEST(CarryOriginalsStore, SameFolderDoesNothingOtherFolderMerges) {
  std::string source = job("orig-carry-src");
  std::string target = job("orig-carry-dst");
  ASSERT_TRUE(vl::save_originals_store(source, two_originals()));
  ASSERT_TRUE(vl::carry_originals_store(source + "/", source));
  ASSERT_TRUE(vl::carry_originals_store(target, source + "//"));
  auto carried = vl::read_originals_registry(target);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->originals, two_originals().originals);
  EXPECT_EQ(carried->links, two_originals().links);

  std::string empty_source = vltest::fresh_dir("orig-carry-empty");
  std::string untouched = vltest::fresh_dir("orig-carry-untouched");
  // A source without a store is a success that writes nothing, so not even the data folder appears
  // in the target.
  ASSERT_TRUE(vl::carry_originals_store(untouched, empty_source));
  EXPECT_FALSE(vltest::file_exists(untouched + "/data"));
}

}  // namespace
