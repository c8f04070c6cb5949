// The pieces the portability gate drives, called directly: the finders of historical artifacts,
// the job's XML listing, the well-formedness check, the asset relink of timeline XML and the
// resolution cache, and the listing of the guard folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/files.h"
#include "jobfiles/artifacts.h"
#include "jobfiles/guard_scan.h"
#include "jobfiles/identity.h"
#include "jobfiles/jobfiles_support.h"
#include "core/json_text.h"
#include "jobfiles/journal.h"
#include "jobfiles/relink_rewrite.h"
#include "jobfiles/resolution_cache.h"
#include "jobfiles/xml_assets.h"
#include "jobfiles/xml_listing.h"
#include "core/paths.h"
#include "support/portable_jobs.h"

namespace {

using nlohmann::json;
using vltest::read_file;
using vltest::write_file;

// A lower-case id of 36 characters: hex digits with hyphens. The rejected names below bend just
// this shape, with one character more or a g in place of the last hex digit.
constexpr const char* kTx = "0123abcd-89ef-4a5b-8c6d-0e1f2a3b4c5d";

// Cuts the base and the slash after it, so with the base /t/Job the path /t/Job/XML/a.xml becomes
// XML/a.xml. A path without that prefix is kept whole. A path equal to the base must not be
// passed, since substr would start past its end and throw.
std::vector<std::string> relative(const std::vector<std::string>& paths, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(path.substr(0, base.size()) == base ? path.substr(base.size() + 1) : path);
  return out;
}

TEST(PortabilityArtifacts, NamesThatCountAsHistoricalArtifacts) {
  std::string root = vltest::fresh_dir("artifacts");
  std::string job = root + "/Job";
  vltest::make_dirs(job + "/data/guards");
  struct Case {
    std::string name;
    bool reported;
  } cases[] = {
      {"data/Session.json.BAK", true},
      {std::string("data/session.json.bak-") + kTx, false},   // a legacy backup
      {"data/session.json.bak-2021", true},
      {"notes.bak.json", true},
      {"data/anything.BAK.json", true},
      {"data/guards/g.bak.json", false},                       // one level too deep
      {std::string(".bak-") + kTx, true},                       // empty name before the marker
      {std::string("x.json.bak-") + kTx + "0", true},          // a 37th character
      {"x.json.bak-0123abcd-89ef-4a5b-8c6d-0e1f2a3b4c5g", true}, // not hex
      {".velloran-portable-rewrite.json", true},
      {".VELLORAN-PORTABLE-COPY.json", true},
      {"session.json", false},
      // The session save's own backups in the data folder are the job's, not debris; other
      // spellings and the same name at the top stay artifacts.
      {"data/session-20250102-030405-006.bak.json", false},
      {"session-20250102-030405-006.bak.json", true},
      {"data/session-2025010-030405-006.bak.json", true},
      {"data/session-20250102-030405-006.BAK.json", true},
      {"data/session-x.bak.json", true},
  };
  for (const auto& c : cases) write_file(job + "/" + c.name, "x");
  // Portable working copies beside the job: a folder holding the copy manifest counts as a whole;
  // a sibling file with the manifest's name does not.
  vltest::make_dirs(root + "/Job copy");
  write_file(root + "/Job copy/.velloran-portable-copy.json", "{}");
  write_file(root + "/.velloran-portable-copy.json", "{}");

  auto found = vl::find_historical_artifacts(job);
  std::vector<std::string> expected;
  for (const auto& c : cases)
    if (c.reported) expected.push_back(job + "/" + c.name);
  expected.push_back(root + "/Job copy");
  vl::sort_paths(expected);
  EXPECT_EQ(found, expected);
}

TEST(PortabilityArtifacts, LegacyBackupsOldestFirstAndStageFiles) {
  std::string job = vltest::fresh_dir("legacy-backups");
  vltest::make_dirs(job + "/data/guards");
  vltest::make_dirs(job + "/data/backups/.stage");
  // This id sorts after kTx, as f comes after 0. An order by id would therefore put kTx first, the
  // opposite of what the checks on the backups expect.
  const std::string other = "fedcba98-7654-4321-8abc-def012345678";
  write_file(job + "/data/guards/g.json.bak-" + other, "new");
  write_file(job + "/session.json.bak-" + std::string(kTx), "old");
  // Older modification time for the guard backup: it comes first.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (job + "/data/guards/g.json.bak-" + other).c_str(), times, 0), 0);
  auto backups = vl::find_legacy_backups(job);
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[0].backed_up_name, "g.json");
  EXPECT_EQ(backups[0].transaction_id, other);
  EXPECT_EQ(backups[1].path, job + "/session.json.bak-" + std::string(kTx));

  // A stage name needs the marker in lower case, then an id, a hyphen, at least one digit and
  // nothing but digits up to .tmp. Thus -3.tmp and -12.tmp count, while -.tmp and -3a.tmp do not.
  struct Case {
    std::string name;
    bool stage;
  } names[] = {
      {std::string("x.json.vl-portable-") + kTx + "-3.tmp", true},
      {std::string(".y.json.vl-portable-") + other + "-12.tmp", true},
      {std::string("x.json.vl-portable-") + kTx + "-.tmp", false},
      {std::string("x.json.vl-portable-") + kTx + "-3a.tmp", false},
      {std::string("x.json.VL-PORTABLE-") + kTx + "-3.tmp", false},
  };
  for (const auto& c : names) write_file(job + "/data/backups/.stage/" + c.name, "s");
  auto stages = vl::find_stage_files(job);
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].transaction_id, other);  // ".y…" sorts before "x…"
  EXPECT_EQ(stages[1].transaction_id, kTx);

  // A stage whose transaction still has a journal survives; the orphan goes.
  vltest::use_staged_worker();
  // The journal is an empty object without entries, so what keeps the stage is a journal at the
  // path made from its id, not an entry that names the file.
  write_file(vl::rewrite_journal_path(job, kTx), "{}");
  auto removed = vl::remove_orphan_stage_files(job);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_TRUE(vltest::file_exists(stages[1].path));
  EXPECT_FALSE(vltest::file_exists(stages[0].path));
}

// The searched places are the job's top folder, the tier folders below XML and the application
// folders below those. A listed name contains _selects in either letter case and ends in .xml or
// .fcpxml; text between _selects and the extension, such as _v2, is allowed.
TEST(PortabilityXmlListing, SelectsFilesInTheExportLayoutOnly) {
  std::string root = vltest::fresh_dir("xml-listing");
  std::string job = root + "/Job";
  vltest::make_dirs(job + "/XML/Tier A/Final Cut Pro");
  vltest::make_dirs(job + "/XML/Tier A/Premiere Pro");
  vltest::make_dirs(root + "/elsewhere");
  write_file(job + "/Job_selects.xml", "<a/>");
  write_file(job + "/XML/Tier A/Final Cut Pro/Project_SELECTS.FCPXML", "<a/>");
  write_file(job + "/XML/Tier A/Final Cut Pro/Project_fullclips.xml", "<a/>");
  write_file(job + "/XML/Tier A/Premiere Pro/Job_selects_v2.xml", "<a/>");
  write_file(job + "/XML/Tier A/Job_selects.fcpxml", "<a/>");
  write_file(job + "/XML/direct_selects.xml", "<a/>");  // the XML folder itself is not searched
  write_file(root + "/elsewhere/Linked_selects.xml", "<a/>");
  // A linked folder below XML is not entered, so Linked_selects.xml must not appear through it.
  // The linked file made next is listed, under the name of the link.
  ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (job + "/XML/Linked tier").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/elsewhere/Linked_selects.xml").c_str(), (job + "/Link_selects.xml").c_str()), 0);

  EXPECT_EQ(relative(vl::list_job_xml_files(job), job),
            (std::vector<std::string>{"Job_selects.xml", "Link_selects.xml", "XML/Tier A/Final Cut Pro/Project_SELECTS.FCPXML",
                                      "XML/Tier A/Job_selects.fcpxml", "XML/Tier A/Premiere Pro/Job_selects_v2.xml"}));
  EXPECT_TRUE(vl::list_job_xml_outputs(job).ok());
  auto missing = vl::list_job_xml_outputs(root + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), root + "/nope: No such file or directory");
}

// Each closing name must equal the last one still open, letter case and prefix included, so a
// closing B does not end b. With nothing open it is unexpected, and names left open at the end are
// unclosed. A closing tag inside CDATA is plain text.
TEST(PortabilityXmlCheck, StackOfQualifiedNames) {
  struct Case {
    const char* xml;
    const char* error;  // "" for well formed
  } cases[] = {
      {"<a/>", ""},
      {"<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"&e;&e;\">]><a>&e;<b x=\"1\"/><![CDATA[</a>]]></a>", ""},
      {"<fcp:a><fcp:b></fcp:b></fcp:a>", ""},
      {"<a><b></B></a>", "f.xml: mismatched closing element"},
      {"<a><b></b>", "f.xml: unclosed XML element"},
      {"</a>", "f.xml: unexpected closing element"},
      {"<a></a></a>", "f.xml: unexpected closing element"},
      {"<a>\xff</a>", "f.xml: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto checked = vl::check_xml_text_well_formed("f.xml", c.xml);
    EXPECT_EQ(checked.ok() ? "" : checked.error(), c.error) << c.xml;
  }
  auto reader_error = vl::check_xml_text_well_formed("f.xml", "<a><b</a>");
  ASSERT_FALSE(reader_error.ok());
  // Searching backwards from position 0 can match only at the beginning, so a result of 0 means
  // that the text starts with the prefix.
  EXPECT_EQ(reader_error.error().rfind("f.xml: ", 0), 0u);

  vltest::use_staged_worker();
  std::string dir = vltest::fresh_dir("xml-check");
  write_file(dir + "/ok_selects.xml", "<a><b/></a>");
  EXPECT_TRUE(vl::check_xml_well_formed(dir + "/ok_selects.xml").ok());
  EXPECT_FALSE(vl::check_xml_well_formed(dir + "/missing.xml").ok());
}

// The guard folder's listing, read by read: an entry that cannot be read is noted and the listing
// goes on; a reader that fails again at once ends it; only names with the extension json count.
TEST(PortabilityGuardListing, UnreadableEntriesAreSkipped) {
  using Read = vl::ListingRead;
  const Read eio{Read::Kind::failed, "", EIO};
  auto name = [](const char* n) { return Read{Read::Kind::entry, n, 0}; };
  const std::string folder = "/job/data/guards";
  const std::string skipped = "Skipped diagnostic guard entry in /job/data/guards: Input/output error";
  // Each case is a script of reads. In the stuck case the second fault in a row ends the listing
  // without a second message, so never.json is not reached; in the case before it a good read lies
  // between the faults and both are noted. Among the names, .json is a dot file without an
  // extension.
  struct Case {
    const char* name;
    std::vector<Read> reads;  // the listing ends after them
    std::vector<std::string> guards;
    std::vector<std::string> messages;
  } cases[] = {
      {"a fault between two guards", {name("a.json"), eio, name("b.json")}, {"a.json", "b.json"}, {skipped}},
      {"two faults apart", {eio, name("a.json"), eio, name("c.json")}, {"a.json", "c.json"}, {skipped, skipped}},
      {"a reader stuck on its fault", {name("a.json"), eio, eio, name("never.json")}, {"a.json"}, {skipped}},
      {"names", {name("."), name(".."), name(".json"), name("x.JSON"), name("y.json.bak"), name("z.json")}, {"z.json"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t at = 0;
    vl::GuardScan scan;
    std::vector<vl::GuardEntry> entries;
    // The reader hands out one read per call and, once the script is used up, a default Read,
    // which has to mean the end of the listing or collect_guard_listing would not stop.
    vl::collect_guard_listing(folder, [&] { return at < c.reads.size() ? c.reads[at++] : Read{}; }, scan, entries);
    std::vector<std::string> guards;
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.kind, "guard");
      guards.push_back(entry.path.substr(folder.size() + 1));
    }
    EXPECT_EQ(guards, c.guards);
    EXPECT_EQ(scan.messages, c.messages);
  }
}

TEST(PortabilityXmlAssets, TextHelpers) {
  EXPECT_EQ(vl::xml_unescape("&amp;lt; &lt;&gt;&quot;&apos; &bogus; &"), "&lt; <>\"' &bogus; &");
  EXPECT_EQ(vl::read_asset_metadata("<md key=\"k\" value=\"a&amp;b\"/>", "k"), "a&b");
  EXPECT_EQ(vl::read_asset_metadata("<md key=\"other\" value=\"1\"/><md key=\"k\" x=\"y\" value=\"2\"/>", "k"), "2");
  EXPECT_EQ(vl::read_asset_metadata("<md key=\"k\"/>", "k"), std::nullopt);
  // The value is looked for after the key, so an element with the two attributes in reverse order
  // yields nothing. Other attributes between them, as in the second check, are skipped.
  EXPECT_EQ(vl::read_asset_metadata("<md value=\"1\" key=\"k\"/>", "k"), std::nullopt);

  // No path comes back for a host other than an empty one or localhost, for another scheme or
  // none, or for a path that decodes to a zero byte. Scheme and host match in any letter case, and
  // query and fragment are cut, so x?q=1#f gives /x.
  struct Case {
    const char* url;
    std::optional<std::string> path;
  } urls[] = {
      {"file:///Volumes/A%20B/c.mov", "/Volumes/A B/c.mov"},
      {"FILE://localhost/x/y.mov", "/x/y.mov"},
      {"file://LOCALHOST/x?q=1#f", "/x"},
      {"file://server/x.mov", std::nullopt},
      {"http://localhost/x.mov", std::nullopt},
      {"relative/x.mov", std::nullopt},
      {"file:///x%00y", std::nullopt},
  };
  for (const auto& c : urls) EXPECT_EQ(vl::path_from_file_url(c.url), c.path) << c.url;
}

// A job folder with a single rendered trim, plus the size and fingerprint that timeline XML would
// record for it. The tests write XML naming an old place and see whether rewrite_xml_assets finds
// this trim again. The root must stay declared before job, which is built from it.
struct AssetJob {
  std::string root = vltest::fresh_dir("xml-assets");
  std::string job = root + "/Job";
  std::string trim;         // a rendered trim inside the moved job
  std::string fingerprint;  // its sampled fingerprint
  std::string size;

  AssetJob() {
    vltest::use_staged_worker();
    // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(vl::make_folders(job + "/Trims/a").ok());
    trim = job + "/Trims/a/Clip_trim1.mov";
    vltest::place_source(trim, 7);
    fingerprint = vl::fingerprint_cache_lookup(trim).value_or("");
    size = std::to_string(vltest::read_file(trim).size());
  }
};

TEST(PortabilityXmlAssets, MissingRenderedTrimFoundOnceInsideTheMovedJob) {
  AssetJob a;
  ASSERT_FALSE(a.fingerprint.empty());
  std::string upper = a.fingerprint;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string old_path = "/old/Mac/Job/Trims/a/clip_TRIM1.mov";  // other letter case
  // The size carries a plus sign and the fingerprint is in capitals, yet both must match the file,
  // so the size cannot be compared as plain text nor the fingerprint by exact letter case.
  std::string xml = vltest::selects_fcpxml({{old_path, "+" + a.size, upper}});
  // The resolution map is empty, so the new place can come only from the search through the job by
  // name, size and fingerprint. An empty result means that nothing was rewritten.
  auto out = vl::rewrite_xml_assets(xml, a.job, {});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("src=\"" + vl::file_url_from_path(vl::canonical_or_given(a.trim)).value() + "\""),
            std::string::npos);

  // A wrong size, a fingerprint of another length, or a second match leave it unchanged.
  EXPECT_FALSE(vl::rewrite_xml_assets(vltest::selects_fcpxml({{old_path, "1", a.fingerprint}}), a.job, {}));
  EXPECT_FALSE(vl::rewrite_xml_assets(vltest::selects_fcpxml({{old_path, a.size, a.fingerprint + "0"}}), a.job, {}));
  EXPECT_FALSE(vl::rewrite_xml_assets(vltest::selects_fcpxml({{old_path, "", ""}}), a.job, {}));
  ASSERT_TRUE(vl::make_folders(a.job + "/Trims/b").ok());
  // The hard link gives a second file with the same name, size and bytes in another folder. With
  // two equal candidates there is no single answer, so the XML that was rewritten above is now
  // left alone.
  ASSERT_EQ(::link(a.trim.c_str(), (a.job + "/Trims/b/Clip_trim1.mov").c_str()), 0);
  EXPECT_FALSE(vl::rewrite_xml_assets(xml, a.job, {}));
}

TEST(PortabilityXmlAssets, BackupsAndDeepFoldersAreNeverCandidates) {
  AssetJob a;
  const std::string name = "Clip_trim1.mov";
  const std::string xml = vltest::selects_fcpxml({{"/old/" + name, a.size, a.fingerprint}});
  // Move the only copy into data/backups, then six levels down: neither is found.
  ASSERT_TRUE(vl::make_folders(a.job + "/data/backups/tx").ok());
  ASSERT_EQ(::rename(a.trim.c_str(), (a.job + "/data/backups/tx/" + name).c_str()), 0);
  EXPECT_FALSE(vl::rewrite_xml_assets(xml, a.job, {}));
  ASSERT_TRUE(vl::make_folders(a.job + "/1/2/3/4/5/6").ok());
  ASSERT_EQ(::rename((a.job + "/data/backups/tx/" + name).c_str(), (a.job + "/1/2/3/4/5/6/" + name).c_str()), 0);
  EXPECT_FALSE(vl::rewrite_xml_assets(xml, a.job, {}));
  // Folder 5 is the fifth level below the job and is still searched, folder 6 the first beyond the
  // limit. Success here also shows that the two refusals above came from the place and not from a
  // size or fingerprint that does not match.
  ASSERT_EQ(::rename((a.job + "/1/2/3/4/5/6/" + name).c_str(), (a.job + "/1/2/3/4/5/" + name).c_str()), 0);
  EXPECT_TRUE(vl::rewrite_xml_assets(xml, a.job, {})) << "level 5 is still read";
}

TEST(PortabilityXmlAssets, ResolvedSourcesAndValuesLeftAlone) {
  AssetJob a;
  vl::ResolutionMap resolved;
  resolved[a.trim].path = "/new place/R&D \"cut\".mov";  // the old file still exists
  std::string xml = vltest::selects_fcpxml({{a.trim, "", ""}}) + "<clip src=\"https://example.com/a.mov\"/>" +
                    "<clip src=\"relative.mov\"/>" + "<clip src=\"" + vltest::file_url(a.job + "/Trims/a") + "\"/>";
  auto out = vl::rewrite_xml_assets(xml, a.job, resolved);
  ASSERT_TRUE(out);
  // Two escapings are stacked. In the URL the space becomes %20 and the quote %22, while the
  // ampersand stays; the attribute then needs the ampersand written as an XML entity.
  EXPECT_NE(out->find("src=\"file:///new%20place/R&amp;D%20%22cut%22.mov\""), std::string::npos) << *out;
  EXPECT_NE(out->find("src=\"https://example.com/a.mov\""), std::string::npos);
  EXPECT_NE(out->find("src=\"relative.mov\""), std::string::npos);
  EXPECT_NE(out->find("src=\"" + vltest::file_url(a.job + "/Trims/a") + "\""), std::string::npos);
  // A relative resolution keeps the decoded old value.
  resolved[a.trim].path = "relative & new.mov";
  out = vl::rewrite_xml_assets(vltest::selects_fcpxml({{a.trim, "", ""}}), a.job, resolved);
  // The call returns a text although the address in it is the old one, so a returned text does not
  // prove that an address changed.
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("src=\"" + vltest::file_url(a.trim) + "\""), std::string::npos);
  EXPECT_FALSE(vl::rewrite_xml_assets("<fcpxml><asset id=\"1\"/></fcpxml>", a.job, resolved));
  EXPECT_FALSE(vl::rewrite_xml_assets("<a src=\"file:///unterminated", a.job, resolved));
}

TEST(PortabilityResolutionCache, WrittenExactlyAndReadBack) {
  vltest::use_staged_worker();
  std::string job = vltest::fresh_dir("resolution-cache");
  const std::string cache_path = vl::resolution_cache_path(job);
  vl::ResolutionCache cache{1, "abc", 1700000000000, {{"/old/a.mov", "/new/a.mov"}}};
  ASSERT_TRUE(vl::write_resolution_cache(job, cache_path, cache).ok());
  // The bytes are pinned in full: the field order, an indent of two spaces and no newline after
  // the last brace.
  EXPECT_EQ(read_file(cache_path),
            "{\n  \"version\": 1,\n  \"jobIdentity\": \"abc\",\n  \"updatedUnixMs\": 1700000000000,\n"
            "  \"resolvedPaths\": {\n    \"/old/a.mov\": \"/new/a.mov\"\n  }\n}");
  auto back = vl::parse_resolution_cache(read_file(cache_path));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->resolved_paths, cache.resolved_paths);
  EXPECT_EQ(back->updated_unix_ms, 1700000000000u);
  // Rewritten with an empty map: an empty object.
  cache.resolved_paths.clear();
  ASSERT_TRUE(vl::write_resolution_cache(job, cache_path, cache).ok());
  EXPECT_NE(read_file(cache_path).find("\"resolvedPaths\": {}\n}"), std::string::npos);
  EXPECT_EQ(vltest::names_with_prefix(job + "/data", ".resolution-cache"), std::vector<std::string>{});

  // All four fields must be present, once each and of the right type: no negative version, no
  // number as a path. An array with the values in field order is also read, but one of three
  // values is too short.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"[1, \"abc\", 5, {\"/a\": \"/b\"}]", true},
      {"{\"version\": 1, \"jobIdentity\": \"abc\", \"resolvedPaths\": {}}", false},
      {"{\"version\": 1, \"version\": 1, \"jobIdentity\": \"abc\", \"updatedUnixMs\": 0, \"resolvedPaths\": {}}", false},
      {"{\"version\": -1, \"jobIdentity\": \"abc\", \"updatedUnixMs\": 0, \"resolvedPaths\": {}}", false},
      {"{\"version\": 1, \"jobIdentity\": \"abc\", \"updatedUnixMs\": 0, \"resolvedPaths\": {\"/a\": 3}}", false},
      {"[1, \"abc\", 5]", false},
      {"{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::parse_resolution_cache(c.text).ok(), c.ok) << c.text;
}

TEST(PortabilityResolutionCache, FailedReplacementTakesItsTemporaryWithIt) {
  vltest::use_staged_worker();
  std::string job = vltest::fresh_dir("resolution-cache-fail");
  const std::string cache_path = vl::resolution_cache_path(job);
  // A folder where the cache belongs: the temporary is written, then the swap fails.
  ASSERT_TRUE(vl::make_folders(cache_path).ok());
  auto written = vl::write_resolution_cache(job, cache_path, vl::ResolutionCache{1, "abc", 1, {}});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().rfind("Cannot replace resolution cache " + cache_path + ": ", 0), 0u) << written.error();
  EXPECT_EQ(vltest::names_with_prefix(job + "/data", ".resolution-cache"), std::vector<std::string>{});
}

TEST(PortabilityResolutionCache, JsonReferencesAndPrettyLines) {
  vl::ResolutionMap resolutions;
  vl::ResolvedSource moved;
  moved.path = "/new/a.mov";
  moved.fingerprint = "f1";
  moved.size_bytes = 10;
  moved.duration_seconds = 2.5;
  moved.source_relative = "../new/a.mov";
  moved.original_source = "/old/a.mov";
  resolutions["/old/a.mov"] = moved;
  // Filled by position, so the values must follow the field order of ResolvedSource. The path
  // equals its key: this source is still at its recorded place.
  resolutions["/same.mov"] = vl::ResolvedSource{"/same.mov", "f2", "", "same.mov", "/same.mov", 3, 1.0, {"/same.mov"}};

  json row = {{"file", "/old/a.mov"}};
  EXPECT_TRUE(vl::relink_json_reference(row, "file", resolutions));
  EXPECT_EQ(row["file"], "/new/a.mov");
  EXPECT_EQ(row["fingerprint"], "f1");
  EXPECT_EQ(row["sizeBytes"], 10);
  json same = {{"file", "/same.mov"}};
  EXPECT_TRUE(vl::relink_json_reference(same, "file", resolutions));
  EXPECT_FALSE(vl::relink_json_reference(same, "file", resolutions)) << "already carries the same fields";
  json other = {{"file", "/elsewhere.mov"}, {"source", 3}};
  EXPECT_FALSE(vl::relink_json_reference(other, "file", resolutions));
  EXPECT_FALSE(vl::relink_json_reference(other, "source", resolutions));

  auto [target, bytes] = vl::write_json_pretty_line("/j/data/session.json", json{{"rows", json::array({row})}});
  EXPECT_EQ(target, "/j/data/session.json");
  EXPECT_EQ(bytes.substr(0, 22), "{\n  \"rows\": [\n    {\n  ");
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_EQ(json::parse(bytes)["rows"][0]["durationSeconds"], 2.5);
  // A whole number held as a floating value keeps its .0, an empty array stays on one line, and
  // unlike write_json_pretty_line no newline is added at the end.
  EXPECT_EQ(vl::pretty_json(json{{"d", 25.0}, {"e", json::array()}}), "{\n  \"d\": 25.0,\n  \"e\": []\n}");
}

}  // namespace
