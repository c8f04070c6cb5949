// Describing candidate originals, grading a proxy against them and recording the graded row.
#include <gtest/gtest.h>

#include <unistd.h>

#include "originals/candidates.h"
#include "support/fixtures.h"

namespace {

// The path need not name a real file: the record builder accepts a missing one and reports size 0.
// Timecode and reel are then set by hand, so a ranking case needs no sidecar on disk.
vl::Original candidate(const std::string& path, const std::string& timecode = "", const std::string& reel = "") {
  vl::Original o = vl::build_original_record(path, "RED REDCODE RAW (.R3D)");
  o.timecode = timecode;
  o.reel = reel;
  return o;
}

// Inputs and expected row of one ranking call. The table fills it by position, so a field that is
// moved or added here must be moved or added in the cases too.
struct GradeCase {
  std::string label;
  std::string analysed;
  // Given as origin names, timecode and reel. Origin names have to arrive in lower case:
  // a001c002.braw finds A001C002.braw, while A001C002.BRAW finds nothing.
  vl::OriginSignals signals;
  std::vector<vl::Original> candidates;
  std::string suffix;
  // Lets a match by folder alone happen. With it off, /s/A.R3D is not matched to /s/x.mov although
  // both lie in the same folder.
  bool proxy_like;
  std::string matched_by, confidence;
  std::vector<std::string> listed;  // candidates of the row; the first is originalPath
};

// A signal can also end the search without a match: where the metadata names a001c002.braw,
// A001C003.braw is not taken by folder, although it lies right beside the proxy. The folder signal
// keeps only the closest folder, so B.R3D at distance 0 is listed and A.R3D at distance 1 is left
// out.
TEST(RankOriginalCandidates, FirstSignalThatMatchesDecides) {
  // Equal matches make the row ambiguous and are listed nearest first. For /s/day1/Proxy/x.mov,
  // A.R3D is 1 step away and B.R3D is 4 (two up to /s, two down to other/far), so A leads though
  // it is given second. The suffix " _LO " is trimmed and compared without case, which leaves a001
  // as the stem of A001_LO.
  const std::vector<GradeCase> cases = {
      {"self only", "/s/Proxy/A001.mov", {}, {candidate("/s/Proxy//A001.mov")}, "", true, "unmatched", "unmatched", {}},
      {"metadata names a missing original", "/s/Proxy/A001.mov", {{"a001c002.braw"}, "", ""},
       {candidate("/s/Proxy/A001C003.braw")}, "", true, "unmatched", "unmatched", {}},
      {"metadata name against an upper-case file", "/s/Proxy/x.mov", {{"a001c002.braw"}, "", ""},
       {candidate("/o/A001C002.braw")}, "", false, "xmp-origin", "confirmed", {"/o/A001C002.braw"}},
      {"metadata kept in upper case never matches", "/s/Proxy/x.mov", {{"A001C002.BRAW"}, "", ""},
       {candidate("/o/A001C002.braw")}, "", true, "unmatched", "unmatched", {}},
      {"timecode and reel with two candidates", "/s/day1/Proxy/x.mov", {{}, "01:00:00:00", "a001"},
       {candidate("/s/other/far/B.R3D", "01:00:00:00", "a001"), candidate("/s/day1/A.R3D", "01:00:00:00", "a001")}, "",
       false, "timecode-reel", "ambiguous", {"/s/day1/A.R3D", "/s/other/far/B.R3D"}},
      {"timecode without reel skips timecode", "/s/Proxy/x.mov", {{}, "01:00:00:00", ""},
       {candidate("/s/A.R3D", "01:00:00:00", "")}, "", false, "unmatched", "unmatched", {}},
      {"stem of Clip_Proxy", "/s/Proxy/Clip_Proxy.mov", {}, {candidate("/o/clip.R3D")}, "", false, "stem", "probable",
       {"/o/clip.R3D"}},
      {"custom suffix", "/s/A001_LO.mov", {}, {candidate("/o/A001.R3D")}, " _LO ", true, "stem", "probable",
       {"/o/A001.R3D"}},
      {"nearest folder only", "/s/Proxy/x.mov", {}, {candidate("/s/A.R3D"), candidate("/s/Proxy/B.R3D")}, "", true,
       "folder", "probable", {"/s/Proxy/B.R3D"}},
      {"three folder steps away", "/s/a/Proxy/x.mov", {}, {candidate("/s/b/c/A.R3D")}, "", true, "unmatched",
       "unmatched", {}},
      {"not proxy-like", "/s/x.mov", {}, {candidate("/s/A.R3D")}, "", false, "unmatched", "unmatched", {}},
  };
  for (const auto& c : cases) {
    vl::MatchRow row = vl::rank_original_candidates(c.analysed, c.signals, c.candidates, c.suffix, c.proxy_like);
    EXPECT_EQ(row.analysed_path, c.analysed) << c.label;
    EXPECT_EQ(row.matched_by, c.matched_by) << c.label;
    EXPECT_EQ(row.confidence, c.confidence) << c.label;
    EXPECT_EQ(row.candidates, c.listed) << c.label;
    EXPECT_EQ(row.original_path, c.listed.empty() ? std::nullopt : std::optional<std::string>(c.listed[0])) << c.label;
    // Ranking hands back an unreviewed row with an empty scope whether or not it found a match.
    EXPECT_FALSE(row.reviewed) << c.label;
    EXPECT_EQ(row.search_scope, "") << c.label;
  }
}

// The file name is dropped, then the steps up to the shared folder and down again are added: from
// /s/a/Proxy to /s/b it is two up and one down, so 3. Doubled slashes and a trailing dot do not
// count as steps.
TEST(FolderDistance, CountsStepsBetweenTheFilesFolderAndAFolder) {
  const std::vector<std::tuple<std::string, std::string, uint64_t>> cases = {
      {"/s/Proxy/x.mov", "/s/Proxy", 0}, {"/s/Proxy/x.mov", "/s//Proxy/.", 0}, {"/s/Proxy/x.mov", "/s", 1},
      {"/s/Proxy/x.mov", "/s/Proxy/sub", 1}, {"/s/Proxy/x.mov", "/s/Other", 2}, {"/s/a/Proxy/x.mov", "/s/b", 3},  {"/s/a/Proxy/x.mov", "/s/b/c", 4},
      {"/", "/", 0},
  };
  for (const auto& [path, folder, distance] : cases) EXPECT_EQ(vl::folder_distance(path, folder), distance) << path << " " << folder;
}

// Sidecars belong to a file by stem without regard to case, so A001.xmp and a001.XML both count
// and A002.xmp does not.
TEST(BuildOriginalRecord, ReadsEverySidecarOfTheStemInListingOrder) {
  std::string dir = vltest::fresh_dir("orig-sidecars");
  vltest::write_file(dir + "/A001.R3D", "RED1 frames");
  vltest::write_file(dir + "/A001.xmp",
                     "<x:xmpmeta><rdf:RDF><rdf:Description xmpDM:reelName=\"Reel1\" xmpDM:timecode=\"01:00:00:00\"/>"
                     "</rdf:RDF></x:xmpmeta>");
  // This one has a reel but no timecode. The timecode of A001.xmp must survive even when this file
  // is read after it, so an empty value may not overwrite a found one.
  vltest::write_file(dir + "/a001.XML", "<x:xmpmeta><reel>R2</reel></x:xmpmeta>");
  vltest::write_file(dir + "/A002.xmp", "<x:xmpmeta><reel>other</reel></x:xmpmeta>");
  // A dangling link shows up in a folder listing but fails to open, which gives a sidecar that is
  // present yet unreadable.
  ASSERT_EQ(symlink("/nonexistent/target", (dir + "/B001.rmd").c_str()), 0);
  // Shared by both builds below, so the folder is read once. Files have to be in place before the
  // first build, because later ones would be missing from the kept listing.
  vl::FolderListings listings;
  vl::Original o = vl::build_original_record(dir + "/A001.R3D", "RED REDCODE RAW (.R3D)", listings);
  EXPECT_EQ(o.path, dir + "/A001.R3D");
  EXPECT_EQ(o.stem, "a001");
  EXPECT_EQ(o.folder, dir);
  EXPECT_EQ(o.size, 11u);
  EXPECT_TRUE(o.sidecar_present);
  ASSERT_TRUE(o.sidecar_path);
  EXPECT_TRUE(*o.sidecar_path == dir + "/A001.xmp" || *o.sidecar_path == dir + "/a001.XML");
  EXPECT_EQ(o.timecode, "01:00:00:00");
  // Whichever sidecar is listed last gives its non-empty reel.
  EXPECT_EQ(o.reel, *o.sidecar_path == dir + "/a001.XML" ? "r2" : "reel1");

  // A sidecar that cannot be opened still counts as present; the folder was listed once.
  vl::Original b = vl::build_original_record(dir + "/B001.braw", "Blackmagic RAW (.BRAW)", listings);
  EXPECT_TRUE(b.sidecar_present);
  EXPECT_EQ(b.sidecar_path, dir + "/B001.rmd");
  EXPECT_EQ(b.size, 0u);  // the file itself does not exist
  EXPECT_EQ(listings.listings_made(), 1u);

  vl::Original none = vl::build_original_record(dir + "/C.R3D", "x");
  EXPECT_FALSE(none.sidecar_present);
  EXPECT_FALSE(none.sidecar_path);
}

// The store starts with a reviewed row and three links, one for each way of recording: a reviewed
// row is kept, an unmatched one leaves its link alone, and an ambiguous one removes it.
TEST(RecordMatchRow, KeepsReviewedRowsAndLinksAsThePartSays) {
  vl::OriginalsStore store;
  vl::MatchRow reviewed;
  reviewed.analysed_path = "/p/r.mov";
  reviewed.reviewed = true;
  reviewed.original_path = "/o/R.R3D";
  store.reviews["/p/r.mov"] = reviewed;
  store.links["/p/r.mov"] = {"/o/R.R3D", "manual", "2026-01-01T00:00:00+00:00", "confirmed"};
  store.links["/p/u.mov"] = {"/o/U.R3D", "stem", "2026-01-01T00:00:00+00:00", "probable"};
  store.links["/p/a.mov"] = {"/o/A.R3D", "stem", "2026-01-01T00:00:00+00:00", "probable"};

  // With no candidates this row is unmatched, so writing it would visibly replace the reviewed
  // one.
  vl::MatchRow over = vl::rank_original_candidates("/p/r.mov", {}, {}, "", true);
  vl::record_match_row(store, over);
  EXPECT_EQ(store.reviews["/p/r.mov"], reviewed);
  EXPECT_EQ(store.links.count("/p/r.mov"), 1u);

  vl::record_match_row(store, vl::rank_original_candidates("/p/u.mov", {}, {}, "", true));
  EXPECT_EQ(store.links.at("/p/u.mov").original_path, "/o/U.R3D");  // unmatched keeps the link
  EXPECT_EQ(store.reviews.at("/p/u.mov").confidence, "unmatched");

  // Names the same original as the stored link, so the link goes because of the confidence and not
  // because of a different path.
  vl::MatchRow ambiguous;
  ambiguous.analysed_path = "/p/a.mov";
  ambiguous.original_path = "/o/A.R3D";
  ambiguous.confidence = "ambiguous";
  vl::record_match_row(store, ambiguous);
  EXPECT_EQ(store.links.count("/p/a.mov"), 0u);

  vl::MatchRow found;
  found.analysed_path = "/p/n.mov";
  found.original_path = "/o/N.R3D";
  found.matched_by = "xmp-origin";
  found.confidence = "confirmed";
  vl::record_match_row(store, found);
  const vl::Link& link = store.links.at("/p/n.mov");
  EXPECT_EQ(link.original_path, "/o/N.R3D");
  EXPECT_EQ(link.matched_by, "xmp-origin");
  EXPECT_EQ(link.confidence, "confirmed");
  // The time of confirmation is written with an explicit UTC offset.
  EXPECT_NE(link.confirmed_at.find("+00:00"), std::string::npos);

  store.originals["/o/N.R3D"] = {"/o/N.R3D", "n", "/o", 1, false, std::nullopt, "RED", "", ""};
  store.originals["/o/Z.R3D"] = {"/o/Z.R3D", "z", "/o", 1, false, std::nullopt, "RED", "", ""};
  // N is linked above and also named in the set passed here, Z is neither, so Z alone is returned.
  auto waiting = vl::originals_without_proxies(store, {"/o/N.R3D"});
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].file, "/o/Z.R3D");
}

}  // namespace
