// The session file's rules that need no running app: row identities and the backup decision,
// backup pruning, row deduplication, identity fields switched off, and originals still waiting
// for proxies.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "jobfiles/jobfiles_support.h"
#include "base/files.h"
#include "jobfiles/needs_proxies.h"
#include "sessions/session_file.h"
#include "sessions/session_save.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

json rows_of_session_file(const std::vector<json>& rows) { return json{{"rows", json(rows)}}; }

// The out point is always one second after the in point, so 5 gives 5 and 6. A new `in` changes
// only the times, never the identity, which comes from file and moment.
json row_session_file(const std::string& file, const std::string& moment, double in = 1) {
  return json{{"file", file}, {"moment", moment}, {"inS", in}, {"outS", in + 1}};
}

// A row's key is its identity when it has one; otherwise file, or clip, is joined to moment by
// "::". A moment with no path gives no identity.
TEST(SessionFile, RowIdentities) {
  EXPECT_EQ(vl::session_row_identity(json{{"key", "k"}, {"file", "/a"}}).value_or(""), "k");
  // An empty key counts as missing, and a moment that is not a string counts as empty, so nothing
  // follows the separator.
  EXPECT_EQ(vl::session_row_identity(json{{"key", ""}, {"file", "/a"}, {"moment", 3}}).value_or(""), "/a::");
  EXPECT_EQ(vl::session_row_identity(json{{"clip", "c"}, {"moment", "B"}}).value_or(""), "c::B");
  EXPECT_FALSE(vl::session_row_identity(json{{"moment", "B"}}));
  EXPECT_FALSE(vl::session_row_identity(json::array()));
}

TEST(SessionFile, BackupOnlyWhenMoreThanTwoRowsGo) {
  // Five rows with five different identities. Keeping /a, /b and /c loses two and needs no backup;
  // keeping only /a and /b loses three and does. New times lose none, as identities ignore them.
  const json before = rows_of_session_file({row_session_file("/a", ""), row_session_file("/b", ""), row_session_file("/c", ""), row_session_file("/d", "B"), row_session_file("/e", "")});
  const std::string bytes = before.dump();
  struct Case {
    const char* name;
    json after;
    bool backup;
  } cases[] = {
      {"two dropped", rows_of_session_file({row_session_file("/a", ""), row_session_file("/b", ""), row_session_file("/c", "")}), false},
      {"three dropped", rows_of_session_file({row_session_file("/a", ""), row_session_file("/b", "")}), true},
      {"in and out edits only", rows_of_session_file({row_session_file("/a", "", 5), row_session_file("/b", "", 6), row_session_file("/c", "", 7), row_session_file("/d", "B", 8), row_session_file("/e", "", 9)}), false},
      {"rows not a list", json{{"rows", "gone"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::session_backup_needed(bytes, c.after), c.backup) << c.name;
  // Earlier bytes that do not parse give false rather than an exception, even when the new session
  // has no rows.
  EXPECT_FALSE(vl::session_backup_needed("{not json", rows_of_session_file({})));
}

TEST(SessionFile, PruningKeepsTheTenNewest) {
  vltest::use_staged_worker();
  // One and two files over the limit, so a call that removed just one file would fail the second
  // pass.
  for (int count : {11, 12}) {
    std::string job = vltest::fresh_dir("prune-backups");
    ASSERT_TRUE(vl::make_folders(job + "/data").ok());
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      // Starting at 10 keeps the seconds two digits wide (10 to 21 for twelve files), so the names
      // sort as text in time order.
      names.push_back("session-20250102-0304" + std::to_string(10 + i) + "-000.bak.json");
      vltest::write_file(job + "/data/" + names.back(), "{}");
    }
    // Shares the folder and the "session-" prefix, yet must survive without taking one of the ten
    // places.
    vltest::write_file(job + "/data/session-notes.txt", "not a backup");
    ASSERT_TRUE(vl::prune_session_backups(job).ok());
    auto left = vltest::list_dir(job + "/data");
    // Names were added oldest first, so the last ten are the newest; of twelve, those with seconds
    // 10 and 11 go.
    std::vector<std::string> expected(names.end() - 10, names.end());
    expected.push_back("session-notes.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << count;
  }
  EXPECT_EQ(vl::session_backup_name(std::chrono::system_clock::time_point{}).size(),
            std::string("session-19700101-000000-000.bak.json").size());
}

TEST(SessionFile, DedupeKeepsTheHighestSequenceInPlace) {
  std::string dir = vltest::fresh_dir("dedupe");
  vltest::write_file(dir + "/clip.mov", "x");
  // Rows 1 and 3 spell the same file differently, one with "/./", yet must count as duplicates.
  // Rows 5 and 6 show that a missing moment equals an empty one.
  json session{{"other", 1},
               {"rows", json::array({{{"id", 1}, {"file", dir + "/clip.mov"}, {"moment", "A"}, {"seq", 3}},
                                     {{"id", 2}, {"file", dir + "/other.mov"}, {"moment", "A"}},
                                     {{"id", 3}, {"file", dir + "/./clip.mov"}, {"moment", "A"}, {"seq", 7}},
                                     {{"id", 4}, {"file", dir + "/other.mov"}, {"moment", "A"}, {"seq", 2.0}},
                                     {{"id", 5}, {"file", dir + "/x.mov"}, {"seq", 5}},
                                     {{"id", 6}, {"file", dir + "/x.mov"}, {"moment", ""}, {"seq", 5}},
                                     {{"id", 7}, {"file", dir + "/y.mov"}, {"seq", 18446744073709551615u}},
                                     {{"id", 8}, {"file", dir + "/y.mov"}, {"seq", 0}},
                                     "not a row",
                                     42})}};
  vl::dedupe_session_rows(session);
  std::vector<json> ids;
  // A row that is not an object has no id and goes in whole, so the 42 expected below is the
  // surviving row itself.
  for (const json& r : session["rows"]) ids.push_back(r.is_object() ? r["id"] : r);
  // 3 beats 1 (7 > 3); 4 ties 2 at -1 and is later; 6 ties 5 and is later; 8 (0) beats 7 (out of
  // range, -1); the two non-objects share the empty key, the later stays.
  EXPECT_EQ(json(ids), json::array({3, 4, 6, 8, 42}));
  EXPECT_EQ(session["other"], 1);
  json not_rows{{"rows", "x"}};
  vl::dedupe_session_rows(not_rows);
  EXPECT_EQ(not_rows["rows"], "x");
}

TEST(SessionFile, IdentityFieldsRemovedWithPortablePathsOff) {
  json session = rows_of_session_file({json{{"file", "/a"}, {"fingerprint", "f"}, {"fullFingerprintSha256", "h"}, {"sizeBytes", 1},
                               {"durationSeconds", 2}, {"sourceRelative", "a"}, {"originalSource", "/a"}, {"keep", 1}}});
  // With false as the last argument the call strips six identity fields, while file and the
  // unrelated keep stay.
  vl::refresh_row_identities(session, "/job", false);
  EXPECT_EQ(session["rows"][0], (json{{"file", "/a"}, {"keep", 1}}));
}

vl::Original original(const std::string& path, const std::string& folder, const std::string& format) {
  vl::Original o;
  o.path = path;
  o.folder = folder;
  o.format = format;
  return o;
}

vl::Link link_to(const std::string& original_path) {
  vl::Link link;
  link.original_path = original_path;
  return link;
}

TEST(NeedsProxies, OriginalsThatNoLinkPointsTo) {
  vl::OriginalsStore store;
  store.originals["b"] = original("/raw/B.R3D", "/raw", "r3d");
  store.originals["a"] = original("/raw/A.BRAW", "/raw", "braw");
  store.originals["c"] = original("/raw/C.ARI", "/raw", "ari");
  store.originals["d"] = original("/raw/C.ARI", "/raw2", "ari");  // same path under another key
  // With no links yet, every original gives a row. Rows go by key, so c and d both appear though
  // they share a path.
  auto rows = vl::originals_store_rows(store);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].file, "/raw/A.BRAW");  // key order
  store.links["1"] = link_to("/raw/B.R3D");
  store.links["2"] = link_to("/raw/c.ari");         // case differs: no match
  store.links["3"] = link_to("/raw/A.BRAW/");       // trailing slash differs: no match
  store.links["4"] = link_to("/raw/nothing.mov");   // names no original
  // Only b has a link with exactly its path, so it alone drops out.
  EXPECT_EQ(vl::needs_proxies_json(vl::originals_store_rows(store)),
            json::parse(R"([{"file":"/raw/A.BRAW","folder":"/raw","format":"braw"},)"
                        R"({"file":"/raw/C.ARI","folder":"/raw","format":"ari"},)"
                        R"({"file":"/raw/C.ARI","folder":"/raw2","format":"ari"}])"));
  store.links["5"] = link_to("/raw/A.BRAW");
  // Matching goes by path, so this one link settles both c and d.
  store.links["6"] = link_to("/raw/C.ARI");
  EXPECT_EQ(vl::needs_proxies_json(vl::originals_store_rows(store)), json::array());
}

}  // namespace
