// data/originals.json: reading the current and legacy forms, refusing wrong shapes, and writing
// the fixed layout back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include "jobfiles/originals_store.h"
#include "support/fixtures.h"

namespace {

// A job folder whose data/originals.json holds `bytes`.
std::string job_with(const std::string& bytes) {
  // Takes raw text instead of a store, so the tests can supply old, sparse and broken forms that
  // the writer would not produce.
  std::string job = vltest::fresh_dir("originals-store");
  std::filesystem::create_directories(job + "/data");
  vltest::write_file(job + "/data/originals.json", bytes);
  return job;
}

// What this system writes: every member, both record kinds with nulls, an upper-case key first.
const char* const kWritten = R"json({
  "version": 2,
  "originals": {
    "/Shoot/A001/A001C002.R3D": {
      "path": "/Shoot/A001/A001C002.R3D",
      "stem": "a001c002",
      "folder": "/Shoot/A001",
      "size": 18446744073709551615,
      "sidecarPresent": true,
      "sidecarPath": "/Shoot/A001/A001C002.RMD",
      "format": "RED REDCODE RAW (.R3D)",
      "timecode": "01:00:00:00",
      "reel": "a001"
    },
    "/shoot/b.braw": {
      "path": "/shoot/b.braw",
      "stem": "b",
      "folder": "/shoot",
      "size": 0,
      "sidecarPresent": false,
      "sidecarPath": null,
      "format": "Blackmagic RAW (.BRAW)",
      "timecode": "",
      "reel": ""
    }
  },
  "links": {
    "/Proxy/a \"q\".mov": {
      "originalPath": "/Shoot/A001/A001C002.R3D",
      "matchedBy": "stem",
      "confirmedAt": "2026-03-01T10:00:00.250+00:00",
      "confidence": "probable"
    }
  },
  "reviews": {
    "/Proxy/b.mov": {
      "analysedPath": "/Proxy/b.mov",
      "originalPath": null,
      "matchedBy": "unmatched",
      "confidence": "unmatched",
      "candidates": [],
      "sidecarPresent": false,
      "reviewed": true,
      "searchScope": "outward"
    }
  },
  "proxySets": {
    "/Proxy": {
      "folder": "/Proxy",
      "signal": "recorded-original",
      "answer": "asked"
    }
  },
  "searchNotes": [
    "Tab\there — été"
  ],
  "manualFolders": []
})json";

// The size 18446744073709551615 is the largest unsigned 64-bit value, so a detour through a signed
// or floating type would change it. The text also holds an escaped quote and tab beside unescaped
// accented letters and a dash, and null members that must be written as null and not left out.
TEST(OriginalsStore, WrittenFileReadsBackToTheSameBytes) {
  std::string job = job_with(kWritten);
  auto store = vl::read_originals_registry(job);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->originals.begin()->first, "/Shoot/A001/A001C002.R3D");  // upper case sorts first
  EXPECT_EQ(store->links.at("/Proxy/a \"q\".mov").confidence, "probable");
  // A JSON null reads as an absent value, which is different from an empty path.
  EXPECT_FALSE(store->reviews.at("/Proxy/b.mov").original_path.has_value());
  auto bytes = vl::originals_store_json(*store);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, kWritten);
  EXPECT_NE(bytes->back(), '\n');
}

// Covers two kinds of absence: no file at all, and a file that lacks members. Both end in the same
// defaults, with version 2.
TEST(OriginalsStore, MissingAndSparseFilesTakeTheDefaults) {
  std::string empty_job = vltest::fresh_dir("originals-none");
  auto missing = vl::read_originals_registry(empty_job);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, vl::OriginalsStore{});
  EXPECT_EQ(missing->version, 2);
  // Reading must have no side effects: neither the file nor its data folder may appear.
  EXPECT_FALSE(vltest::file_exists(empty_job + "/data/originals.json"));
  EXPECT_FALSE(vltest::file_exists(empty_job + "/data"));

  // The last text repeats the version and adds an unknown member; neither is an error, and neither
  // leaves a trace in the store.
  for (const char* text : {"{}", R"({"version": 2})", R"({"version": 2, "version": 2, "extra": [1]})"}) {
    auto store = vl::read_originals_registry(job_with(text));
    ASSERT_TRUE(store) << text << ": " << store.error();
    EXPECT_EQ(*store, vl::OriginalsStore{}) << text;
  }

  // Each record carries little more than its paths. The link leaves out only `confidence`, since a
  // link without `confirmedAt` or `originalPath` is refused.
  auto sparse = vl::read_originals_registry(job_with(R"({"version": 2,
      "originals": {"/o/a.R3D": {"path": "/o/a.R3D", "unknown": 1}},
      "links": {"/p/a.mov": {"originalPath": "/o/a.R3D", "matchedBy": "manual", "confirmedAt": "t"}},
      "reviews": {"/p/a.mov": {"analysedPath": "/p/a.mov", "originalPath": null, "madeUp": true}}})"));
  ASSERT_TRUE(sparse) << sparse.error();
  const vl::Original& original = sparse->originals.at("/o/a.R3D");
  EXPECT_EQ(original.size, 0u);
  EXPECT_FALSE(original.sidecar_present);
  EXPECT_FALSE(original.sidecar_path.has_value());
  EXPECT_EQ(original.stem, "");
  // A link without a confidence counts as confirmed, whereas a missing text such as the stem above
  // simply becomes empty.
  EXPECT_EQ(sparse->links.at("/p/a.mov").confidence, "confirmed");
  // Unknown members are gone after a write.
  auto bytes = vl::originals_store_json(*sparse);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->find("unknown"), std::string::npos);
  EXPECT_EQ(bytes->find("madeUp"), std::string::npos);
}

// This form has no version member. The whole top-level object is then read as the links, each key
// being a proxy path.
TEST(OriginalsStore, LegacyLinksOnlyFileBecomesVersionTwo) {
  auto store = vl::read_originals_registry(job_with(
      R"({"/p/b.mov": {"originalPath": "/o/b.R3D", "matchedBy": "stem", "confirmedAt": "2026-01-01T00:00:00+00:00"}})"));
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->version, 2);
  ASSERT_EQ(store->links.size(), 1u);
  EXPECT_EQ(store->links.at("/p/b.mov").original_path, "/o/b.R3D");
  EXPECT_TRUE(store->originals.empty());
  auto bytes = vl::originals_store_json(*store);
  ASSERT_TRUE(bytes);
  // Every section is written even when empty, and the version is now present, so the next read no
  // longer takes the file for a links-only one.
  for (const char* member : {"\"version\": 2", "\"originals\": {}", "\"reviews\": {}", "\"proxySets\": {}",
                             "\"searchNotes\": []", "\"manualFolders\": []"}) {
    EXPECT_NE(bytes->find(member), std::string::npos) << member;
  }
}

// A version other than 2 is carried through unchanged; only a file without one gets 2.
TEST(OriginalsStore, VersionIsKeptThroughASave) {
  auto store = vl::read_originals_registry(job_with(R"({"version": 7})"));
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->version, 7);
  auto bytes = vl::originals_store_json(*store);
  ASSERT_TRUE(bytes);
  // rfind with start 0 can only match at the beginning, so this checks that the version is the
  // first member of the output.
  EXPECT_EQ(bytes->rfind("{\n  \"version\": 7,\n", 0), 0u) << *bytes;
}

// `message_part` does double duty: it is searched for in the error, and its first word tells the
// test whether a syntax error is expected.
struct RefusedCase {
  std::string text;
  std::string message_part;
};

// Two families of error are kept apart. Broken JSON gives the "Cannot read originals.json: "
// prefix with a line and column, while well-formed JSON of the wrong shape gives its own message
// without that prefix.
TEST(OriginalsStore, WrongShapesAndSyntaxAreRefused) {
  // Lacks `confirmedAt` on purpose and is placed in a versioned file; the case after it shows that
  // the links-only form is just as strict.
  const std::string link = R"("originalPath": "/o", "matchedBy": "stem")";
  // The version must be a whole number that fits one byte, so 300, -1, 2.5 and the text "2" all
  // fail alike. Sizes must be whole and not negative. Empty text is a syntax error, unlike a
  // missing file, which gives the defaults.
  const std::vector<RefusedCase> cases = {
      {R"({"version": 300})", "0 to 255"},
      {R"({"version": -1})", "0 to 255"},
      {R"({"version": 2.5})", "0 to 255"},
      {R"({"version": "2"})", "0 to 255"},
      {R"({"version": 2, "links": {"/p": {)" + link + "}}}", "missing field `confirmedAt`"},
      {R"({"/p": {"matchedBy": "stem", "confirmedAt": "t"}})", "missing field `originalPath`"},
      {R"({"version": 2, "reviews": {"/p": {"candidates": null}}})", "expected a sequence"},
      {R"({"version": 2, "originals": {"/o": {"size": -4}}})", "u64"},
      {R"({"version": 2, "originals": {"/o": {"size": 1.5}}})", "u64"},
      {R"({"version": 2, "originals": {"/o": {"stem": null}}})", "expected a string"},
      {R"({"version": 2, "originals": {"/o": [1]}})", "struct Original"},
      {R"({"version": 2, "links": {"/p": 3}})", "struct Link"},
      {R"({"version": 2, "proxySets": {"/p": "x"}})", "struct ProxySet"},
      {R"({"version": 2, "searchNotes": {}})", "expected a sequence"},
      {"[1, 2]", "expected a map"},
      {"", "Cannot read originals.json: "},
      {"{\n  \"version\": 2,\n  oops\n}", "Cannot read originals.json: "},
  };
  for (const auto& c : cases) {
    auto store = vl::read_originals_registry(job_with(c.text));
    ASSERT_FALSE(store) << c.text;
    EXPECT_NE(store.error().find(c.message_part), std::string::npos) << c.text << " → " << store.error();
    bool syntax = c.message_part.rfind("Cannot", 0) == 0;
    // The comparison works both ways. For "[1, 2]" the expected part is "expected a map", so
    // `syntax` is false and the error must not start with the prefix.
    EXPECT_EQ(store.error().rfind("Cannot read originals.json: ", 0) == 0, syntax) << store.error();
    if (syntax) {
      EXPECT_NE(store.error().find("line "), std::string::npos) << store.error();
      EXPECT_NE(store.error().find("column "), std::string::npos) << store.error();
    }
  }
}

// Of two version members the later counts, so 2 followed by 9 gives 9. Row names are matched
// exactly: a capital first letter or a trailing space gives no field.
TEST(OriginalsStore, LaterDuplicateKeyCountsAndMatchRowNamesAreExact) {
  auto store = vl::read_originals_registry(job_with(R"({"version": 2, "version": 9})"));
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->version, 9);
  EXPECT_EQ(vl::match_row_field("searchScope"), vl::MatchRowField::search_scope);
  EXPECT_EQ(vl::match_row_field("analysedPath"), vl::MatchRowField::analysed_path);
  EXPECT_FALSE(vl::match_row_field("SearchScope"));
  EXPECT_FALSE(vl::match_row_field("analysedPath "));
}

// Only a missing file may fall back to the defaults. Something that exists under that name but
// cannot be read as a file must fail, or it would pass for an empty store.
TEST(OriginalsStore, AFolderInPlaceOfTheFileIsAnError) {
  std::string job = vltest::fresh_dir("originals-dir");
  std::filesystem::create_directories(job + "/data/originals.json");
  EXPECT_FALSE(vl::read_originals_registry(job));
}

}  // namespace
