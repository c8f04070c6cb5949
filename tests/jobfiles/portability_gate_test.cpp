// Opening a moved, copied or shared job through the portability gate (driven headless): the
// switch, shared refusals, repair and recovery of local jobs, the guard scan's preflight, the
// resolution cache, relinking with a search root, and saving relinked paths into the job.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "jobfiles/digest.h"
#include "jobfiles/journal.h"
#include "jobfiles/portability_worker.h"
#include "jobfiles/jobfiles_support.h"
#include "support/driver.h"
#include "core/paths.h"
#include "support/portable_jobs.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vltest::file_exists;
using vltest::read_file;
using vltest::write_file;

// The id recurs in the backup folder, the stage names and the journal path of an interrupted
// transaction; these belong together only through it.
constexpr const char* kTxPortabilityGate = "22222222-2222-4222-8222-222222222222";

// Every entry below the folder with its kind and (for files) its bytes' digest.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  // The iterator does not follow links to folders by default, so what lies behind one is not part
  // of the snapshot.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string path = entry.path().string();
    // Links are asked about first, since is_regular_file looks through a link and would record the
    // target's bytes as if it were a file of its own.
    if (entry.is_symlink()) {
      out[path] = "link";
    } else if (entry.is_regular_file()) {
      out[path] = vl::sha256_hex(read_file(path));
    } else {
      out[path] = "folder";
    }
  }
  return out;
}

vltest::DriverOptions driver_env(std::vector<std::string> env = {}) {
  vltest::DriverOptions options;
  options.env = std::move(env);
  return options;
}

// Opens the job and returns the report. The extra arguments are taken by value, so adding the job
// key leaves the caller's object alone. A refused open is recorded as a failure and the value
// still returned, since ASSERT cannot be used in a function that returns something.
json open_job(vltest::Driver& d, const std::string& job, json extra = json::object()) {
  extra["job"] = job;
  auto answer = d.fn("check_portable_job", extra);
  EXPECT_TRUE(answer.ok) << answer.error;
  return answer.value;
}

// The counterpart for a refusal: an open that succeeds is the failure here, and its report is
// printed to show what was accepted.
std::string open_error(vltest::Driver& d, const std::string& job, json extra = json::object()) {
  extra["job"] = job;
  auto answer = d.fn("check_portable_job", extra);
  EXPECT_FALSE(answer.ok) << answer.value.dump();
  return answer.error;
}

vltest::PortableJobOptions sources(int count) {
  vltest::PortableJobOptions options;
  options.sources = count;
  return options;
}

// Without the manifest the report has an empty jobIdentity and cachePath and no resolution cache
// is written, so a test built on such a job must not expect one.
vltest::PortableJobOptions without_manifest() {
  vltest::PortableJobOptions options;
  options.manifest = false;
  return options;
}

// The file stays behind after the open that took the lock, so its presence afterwards tells that
// the gate went into repair or saving, and its absence that neither took place.
std::string lock_file(const std::string& job) { return job + "/.velloran-portable.lock"; }

// A backup folder of the job with the given modification time.
void backup_folder(const std::string& job, const std::string& name, time_t when) {
  std::string folder = job + "/data/backups/" + name;
  vltest::make_dirs(folder);
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

// The job holds several kinds of debris, and the request even asks for a save with a search root.
// Switched off by the environment variable, the gate must answer without touching any of it, which
// the two snapshots of the whole root compare.
TEST(PortabilityGate, SwitchedOffLeavesEvenDebrisUntouched) {
  auto j = vltest::make_portable_job("gate-off");
  write_file(j.job + "/.velloran-portable-rewrite.json", "{}");
  write_file(j.job + "/data/resolution-cache.json", "{broken");
  // Seven is more than the five backup folders the gate keeps when it prunes.
  for (int i = 0; i < 7; ++i) backup_folder(j.job, "b" + std::to_string(i), 1000 + i);
  vltest::make_dirs(j.job + "/data/backups/.stage");
  write_file(j.job + "/data/backups/.stage/.x.json.vl-portable-" + std::string(kTxPortabilityGate) + "-0.tmp", "s");
  auto before = snapshot(j.root);

  vltest::Driver d(driver_env({"VL_PORTABLE_PATHS=off"}));
  json report = open_job(d, j.job, {{"searchRoot", j.root}, {"mode", 2}});
  // The whole report is compared, so a field added to it has to be added here too.
  json expected = json::parse(R"({"enabled":false,"totalSources":0,"resolvedSources":0,"unresolvedSources":[],
    "upgraded":false,"rewrittenFiles":[],"resolvedPaths":[],"resolutionIssues":[],"searchTruncated":false,
    "searchNotes":[],"effectiveRoot":"","cloudJob":false,"cacheUpdated":false,"cachePath":"","jobIdentity":"",
    "canPersistIntoJob":false,"artifactWarnings":[],"resolvedSourcePaths":{},"sampledChecks":0,"fullHashes":0,
    "cacheHits":0})");
  EXPECT_EQ(report, expected);
  EXPECT_EQ(snapshot(j.root), before);
  EXPECT_EQ(d.err().find("reopen-resolve: "), std::string::npos);
}

TEST(PortabilityGate, SharedJobWithDebrisIsRefusedAndWithoutOpensUnlocked) {
  auto j = vltest::make_portable_job("gate-shared", without_manifest());
  vltest::make_dirs(j.root + "/Job copy");
  write_file(j.root + "/Job copy/.velloran-portable-copy.json", "{}");
  vltest::Driver d;
  // The given and the canonical path differ if the temporary folder lies behind a link, so both
  // are marked and the job counts as shared whichever one is compared.
  ASSERT_TRUE(d.fn("set_placeholder_paths", {{"paths", {j.job, vl::canonical_or_given(j.job)}}}).ok);

  EXPECT_EQ(open_error(d, j.job),
            "Shared/cloud job not opened: historical Velloran working-copy or transaction debris was found (" + j.root +
                "/Job copy). Copy the job to a local folder and reopen it to quarantine/migrate these artifacts, then "
                "replace the shared copy only after reviewing the recovered job.");
  EXPECT_TRUE(file_exists(j.root + "/Job copy/.velloran-portable-copy.json"));

  fs::remove_all(j.root + "/Job copy");
  json report = open_job(d, j.job);
  EXPECT_EQ(report["cloudJob"], true);
  // A shared job still resolves its source, yet it gets no cache path and no lock file, and the
  // report says that relinked paths cannot be saved into it.
  EXPECT_EQ(report["canPersistIntoJob"], false);
  EXPECT_EQ(report["cachePath"], "");
  EXPECT_EQ(report["resolvedSources"], 1);
  EXPECT_FALSE(file_exists(lock_file(j.job)));
}

TEST(PortabilityGate, SixBackupFoldersTakeTheLockAndArePrunedToFive) {
  auto j = vltest::make_portable_job("gate-backups", without_manifest());
  vltest::make_dirs(j.job + "/data/backups/.stage");
  // These folders have the times 2000 to 2004, so the one named old, added later with 1000, is the
  // oldest although its name sorts last. That it is the one to go shows that pruning follows the
  // time and not the name.
  for (int i = 0; i < 5; ++i) backup_folder(j.job, "b" + std::to_string(i), 2000 + i);
  vltest::Driver d;
  json report = open_job(d, j.job);
  EXPECT_EQ(report["cachePath"], "");
  EXPECT_EQ(report["jobIdentity"], "");
  EXPECT_FALSE(file_exists(lock_file(j.job))) << "five folders and .stage: no repair";

  backup_folder(j.job, "old", 1000);
  open_job(d, j.job);
  EXPECT_TRUE(file_exists(lock_file(j.job)));
  EXPECT_EQ(vltest::list_dir(j.job + "/data/backups"),
            (std::vector<std::string>{".stage", "b0", "b1", "b2", "b3", "b4"}));
  EXPECT_FALSE(file_exists(j.job + "/data/resolution-cache.json"));
  // Its footage would otherwise be a candidate for the nearby searches of later jobs.
  fs::remove_all(j.root);
}

TEST(PortabilityGate, HistoricalArtifactsAreQuarantinedAndLegacyBackupsMoved) {
  vltest::Driver d;
  {
    auto j = vltest::make_portable_job("gate-legacy-journal", without_manifest());
    write_file(j.job + "/.velloran-portable-rewrite.json", "{\"old\":true}");
    json report = open_job(d, j.job);
    EXPECT_EQ(report["artifactWarnings"][0],
              "Quarantined 1 historical portability artifact(s) in " + j.job + "/_velloran-migration.");
    EXPECT_EQ(read_file(j.job + "/_velloran-migration/.velloran-portable-rewrite.json"), "{\"old\":true}");
    EXPECT_FALSE(file_exists(j.job + "/.velloran-portable-rewrite.json"));
  }
  {
    auto j = vltest::make_portable_job("gate-same-names", without_manifest());
    // Two files of one name from different folders meet in the single quarantine folder. The first
    // in path order keeps its name; the second gets an id of 36 characters and a hyphen in front,
    // so neither overwrites the other.
    write_file(j.job + "/notes.bak", "top");
    write_file(j.job + "/data/notes.bak", "data");
    json report = open_job(d, j.job);
    EXPECT_EQ(report["artifactWarnings"][0],
              "Quarantined 2 historical portability artifact(s) in " + j.job + "/_velloran-migration.");
    auto names = vltest::list_dir(j.job + "/_velloran-migration");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(read_file(j.job + "/_velloran-migration/notes.bak"), "data");  // "data/…" sorts first
    // The prefixed name comes first in the listing, because every hex digit sorts before the n of
    // notes.
    EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9a-f-]{36}-notes\\.bak"))) << names[0];
    EXPECT_EQ(read_file(j.job + "/_velloran-migration/" + names[0]), "top");
  }
  {
    auto j = vltest::make_portable_job("gate-legacy-backup", without_manifest());
    const std::string source = j.job + "/data/session.json.bak-" + kTxPortabilityGate;
    // The new place drops the folder the backup lay in as well as the suffix:
    // data/session.json.bak- plus the id becomes session.json directly below the folder of that
    // id.
    const std::string destination = j.job + "/data/backups/" + kTxPortabilityGate + "/session.json";
    write_file(source, "old bytes");
    vltest::make_dirs(j.job + "/data/backups/" + kTxPortabilityGate);
    write_file(destination, "other bytes");
    EXPECT_EQ(open_error(d, j.job),
              "Cannot migrate immutable backup " + source + ": " + destination + " already contains different bytes.");
    EXPECT_TRUE(file_exists(source));
    // With equal bytes at the destination there is nothing to lose, so the source is removed and
    // counted as moved.
    write_file(destination, "old bytes");
    json report = open_job(d, j.job);
    EXPECT_EQ(report["artifactWarnings"],
              json::array({"Moved 1 legacy transaction backup(s) into " + j.job + "/data/backups."}));
    EXPECT_FALSE(file_exists(source));
  }
  {
    // A linked data/backups never takes a migrated backup outside the job.
    auto j = vltest::make_portable_job("gate-linked-backups", without_manifest());
    vltest::make_dirs(j.root + "/outside");
    // The link is data/backups itself, so creating the folder of the id would follow it out of the
    // job. The open fails instead, the folder outside stays empty and the backup stays where it
    // was.
    ASSERT_EQ(::symlink((j.root + "/outside").c_str(), (j.job + "/data/backups").c_str()), 0);
    const std::string source = j.job + "/data/session.json.bak-" + kTxPortabilityGate;
    write_file(source, "old bytes");
    std::string error = open_error(d, j.job);
    EXPECT_EQ(error.rfind("Cannot create migrated backup directory " + j.job + "/data/backups/" + kTxPortabilityGate + ": ", 0), 0u)
        << error;
    EXPECT_EQ(vltest::list_dir(j.root + "/outside"), std::vector<std::string>{});
    EXPECT_TRUE(file_exists(source));
  }
}

TEST(PortabilityGate, InterruptedTransactionIsRolledForwardOrRefused) {
  for (bool edited : {false, true}) {
    auto j = vltest::make_portable_job("gate-recovery", without_manifest());
    const std::string target = j.job + "/data/notes.json";
    const std::string stage = j.job + "/data/backups/.stage/.notes.json.vl-portable-" + std::string(kTxPortabilityGate) + "-0.tmp";
    const std::string backup = vl::transaction_backup_path(j.job, kTxPortabilityGate, target);
    vltest::make_dirs(j.job + "/data/backups/.stage");
    vltest::make_dirs(j.job + "/data/backups/" + std::string(kTxPortabilityGate) + "/data");
    // The two runs differ only here. The journal records the digests of before and after. With
    // before in the target, the staged bytes take its place; edited matches neither digest, so the
    // open refuses rather than overwrite a later change.
    write_file(target, edited ? "edited" : "before");
    write_file(backup, "before");
    write_file(stage, "after");
    vl::RewriteJournal journal{kTxPortabilityGate, 1, "host", 1, {}};
    journal.entries.push_back(
        {target, stage, backup, vl::sha256_hex("before"), vl::sha256_hex("after"), true, false});
    write_file(vl::rewrite_journal_path(j.job, kTxPortabilityGate), vl::rewrite_journal_json(journal));

    vltest::Driver d;
    if (edited) {
      EXPECT_EQ(open_error(d, j.job), "Recovery conflict for " + target +
                                          ": the file changed after the interrupted relink; the staged file was not "
                                          "applied.");
      EXPECT_EQ(read_file(target), "edited");
      // The journal stays along with the edited target, so the unfinished transaction is still on
      // record after the refusal.
      EXPECT_TRUE(file_exists(vl::rewrite_journal_path(j.job, kTxPortabilityGate)));
    } else {
      open_job(d, j.job);
      EXPECT_EQ(read_file(target), "after");
      EXPECT_FALSE(file_exists(vl::rewrite_journal_path(j.job, kTxPortabilityGate)));
      EXPECT_FALSE(file_exists(stage));
    }
  }
}

// A save that keeps a backup of the session writes both in one transaction, the backup (a new
// file) first. Killed after the backup was linked into place and before the session was
// exchanged, the job opens with the save finished and the backup kept where it was written: the
// session save's own backups are no debris, and a file that a pending journal names is settled
// by recovery, never moved aside first. A shared job holding such a backup still opens.
TEST(PortabilityGate, SaveKilledAfterItsBackupIsFinishedOnOpen) {
  const std::string own = "data/session-20250102-030405-006.bak.json";
  const std::string foreign = "data/notes.bak.json";  // debris by name, but part of the journal
  for (const std::string& name : {own, foreign}) {
    SCOPED_TRACE(name);
    auto j = vltest::make_portable_job("gate-save-kill", without_manifest());
    const std::string session = j.job + "/data/session.json";
    const std::string backup_file = j.job + "/" + name;
    const std::string old_text = read_file(session);
    const std::string new_text = R"({"rows":[]})";
    const std::string stage_dir = j.job + "/data/backups/.stage/";
    // The number before .tmp follows the entry's place in the journal: 0 for the backup, 1 for the
    // session.
    const std::string session_stage = stage_dir + ".session.json.vl-portable-" + std::string(kTxPortabilityGate) + "-1.tmp";
    const std::string session_backup = vl::transaction_backup_path(j.job, kTxPortabilityGate, session);
    vltest::make_dirs(j.job + "/data/backups/" + std::string(kTxPortabilityGate) + "/data");
    vltest::make_dirs(stage_dir);
    write_file(backup_file, old_text);  // linked into place; its stage name already removed
    write_file(session_backup, old_text);
    write_file(session_stage, new_text);
    vl::RewriteJournal journal{kTxPortabilityGate, 1, "host", 1, {}};
    // Taking five characters off removes data/, so data/notes.bak.json gives a stage whose name
    // begins with .notes.bak.json. The path goes only into the journal; no such file is written,
    // matching a kill after the stage name was removed.
    const std::string backup_stage = stage_dir + "." + name.substr(5) + ".vl-portable-" + std::string(kTxPortabilityGate) + "-0.tmp";
    // The marker stands where the old digest would be, since the backup did not exist before. The
    // file already holds the bytes of the new digest, so this entry is finished even though its
    // stage is gone.
    journal.entries.push_back({backup_file, backup_stage, vl::transaction_backup_path(j.job, kTxPortabilityGate, backup_file),
                               vl::kMissingMarker, vl::sha256_hex(old_text), false, false});
    // The session still matches its old digest and its stage is there, so this is the half that
    // recovery has to carry out.
    journal.entries.push_back(
        {session, session_stage, session_backup, vl::sha256_hex(old_text), vl::sha256_hex(new_text), true, false});
    write_file(vl::rewrite_journal_path(j.job, kTxPortabilityGate), vl::rewrite_journal_json(journal));

    vltest::Driver d;
    json report = open_job(d, j.job);
    EXPECT_EQ(read_file(session), new_text);
    EXPECT_EQ(read_file(backup_file), old_text);
    EXPECT_FALSE(file_exists(vl::rewrite_journal_path(j.job, kTxPortabilityGate)));
    EXPECT_FALSE(file_exists(session_stage));
    // If the quarantine ran before the recovery, data/notes.bak.json would have been moved for its
    // name and this folder would exist.
    EXPECT_FALSE(file_exists(j.job + "/_velloran-migration"));
    // Only the session save's own name is opened again: the other is debris by name, and its
    // journal is gone by now.
    if (name == own) {
      // Opened again: nothing left to repair, nothing moved.
      report = open_job(d, j.job);
      EXPECT_TRUE(file_exists(backup_file));
      EXPECT_EQ(report["artifactWarnings"], json::array());
      ASSERT_TRUE(d.fn("set_placeholder_paths", {{"paths", {j.job, vl::canonical_or_given(j.job)}}}).ok);
      EXPECT_EQ(open_job(d, j.job)["cloudJob"], true);
    }
  }
}

// A broken line in a diagnostic log costs only a warning, while broken JSON in the moments file
// stops the open before anything is changed.
TEST(PortabilityGate, PreflightStopsOnAManifestAndSkipsBadDiagnostics) {
  vltest::Driver d;
  auto j = vltest::make_portable_job("gate-preflight", sources(1));
  write_file(j.job + "/data/correction-notes.jsonl", "{\"file\":\"/a\"}\n\n{\n");
  json report = open_job(d, j.job);
  ASSERT_GE(report["artifactWarnings"].size(), 1u);
  std::string warning = report["artifactWarnings"][0];
  EXPECT_EQ(warning.rfind("Skipped malformed diagnostic artifact: " + j.job + "/data/correction-notes.jsonl line 3: ", 0),
            0u)
      << warning;
  EXPECT_EQ(report["resolvedSources"], 1);

  write_file(j.job + "/Job.vlmoments", "{\"moments\": [");
  std::string error = open_error(d, j.job);
  EXPECT_EQ(error.rfind("Portable relink preflight failed; no files were changed: " + j.job + "/Job.vlmoments: ", 0), 0u)
      << error;
}

TEST(PortabilityGate, CorruptCacheIsRebuiltAndJobsWithoutIdentityHaveNone) {
  vltest::Driver d;
  // What data/resolution-cache.json holds before the open (given the job's recorded sources), and
  // whether the open refuses it with the warning. The job identity follows the moment list, so the
  // job's own cache from before a batch changed that list carries an earlier identity: it is read
  // silently and rewritten; one naming another job's sources is refused.
  struct Case {
    const char* label;
    std::function<std::string(const std::vector<std::string>&)> cache;
    bool warns;
  };
  // Builds a cache that is valid in form, with one source recorded and resolved to itself, so that
  // a refusal can come only from the identity and the source it names.
  auto cache_text = [](const std::string& identity, const std::string& recorded) {
    return json{{"version", 1}, {"jobIdentity", identity}, {"updatedUnixMs", 1}, {"resolvedPaths", {{recorded, recorded}}}}
        .dump();
  };
  // The last two cases both carry an identity that is not the job's. They differ in the recorded
  // path: a foreign clip leads to the warning, one of the job's own sources does not.
  const std::vector<Case> cases = {
      {"broken", [](const auto&) { return std::string("{broken"); }, true},
      {"version 2", [](const auto&) { return std::string("{\"version\": 2}"); }, true},
      {"another job's", [&](const auto&) { return cache_text(std::string(64, 'a'), "/elsewhere/clip.mov"); }, true},
      {"this job's, before its moments changed",
       [&](const auto& recorded) { return cache_text(std::string(64, 'b'), recorded[0]); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto j = vltest::make_portable_job("gate-cache-" + std::to_string(n++), sources(2));
    const std::string cache = j.job + "/data/resolution-cache.json";
    write_file(cache, c.cache(j.sources));
    json report = open_job(d, j.job);
    EXPECT_EQ(report["artifactWarnings"],
              c.warns ? json::array({"Ignored corrupt relink cache " + cache + "; it will be rebuilt."}) : json::array());
    EXPECT_EQ(report["cachePath"], cache);
    EXPECT_EQ(report["cacheUpdated"], true);
    json written = json::parse(read_file(cache));
    EXPECT_EQ(written["version"], 1);
    EXPECT_EQ(written["jobIdentity"], report["jobIdentity"]);
    EXPECT_EQ(written["resolvedPaths"].size(), 2u);
    // The same open again reads the cache it wrote and changes nothing in it.
    report = open_job(d, j.job);
    EXPECT_EQ(report["cacheUpdated"], false);
    EXPECT_EQ(report["artifactWarnings"], json::array());
    // Its footage would otherwise be a candidate for the nearby searches of later jobs.
    fs::remove_all(j.root);
  }

  auto bare = vltest::make_portable_job("gate-no-identity", without_manifest());
  json report = open_job(d, bare.job);
  EXPECT_EQ(report["cachePath"], "");
  EXPECT_EQ(report["jobIdentity"], "");
  EXPECT_FALSE(file_exists(bare.job + "/data/resolution-cache.json"));
}

TEST(PortabilityGate, RelinkWithASearchRootFindsTheMovedSource) {
  auto j = vltest::make_portable_job("gate-relink", sources(2));
  // The footage moves to a folder two levels below the root, and the root is also where the search
  // starts. The recorded paths no longer exist, so both sources have to be found again.
  auto moved = vltest::move_footage(j, "Moved footage/deeper");
  vltest::Driver d;
  json report = open_job(d, j.job, {{"searchRoot", j.root}, {"probe", true}});
  EXPECT_EQ(report["totalSources"], 2);
  EXPECT_EQ(report["resolvedSources"], 2);
  // The report maps each recorded path to the present one; the map of relink_state further down is
  // keyed the other way, by the present path.
  EXPECT_EQ(report["resolvedSourcePaths"][j.sources[0]], moved[0]);
  EXPECT_EQ(report["resolvedSourcePaths"][j.sources[1]], moved[1]);
  EXPECT_EQ(report["unresolvedSources"], json::array());
  EXPECT_EQ(report["cacheUpdated"], true);
  EXPECT_TRUE(report.contains("elapsedMs"));
  json cache = json::parse(read_file(j.job + "/data/resolution-cache.json"));
  EXPECT_EQ(cache["resolvedPaths"][j.sources[0]], moved[0]);

  std::regex line("reopen-resolve: sources=\\d+ sampled=\\d+ full=\\d+ cache-hits=\\d+ ms=\\d+");
  // The summary line travels on the error stream, apart from the answer, so it may arrive later
  // and is waited for.
  ASSERT_TRUE(d.wait_err("reopen-resolve: "));
  int matching = 0;
  for (const auto& text : d.err_lines()) matching += std::regex_match(text, line) ? 1 : 0;
  EXPECT_EQ(matching, 1) << d.err();

  auto state = d.fn("relink_state", {{"job", j.job}});
  ASSERT_TRUE(state.ok) << state.error;
  json target = state.value["map"][moved[0]];
  EXPECT_EQ(target["recordedPath"], j.sources[0]);
  json recorded = vltest::recorded_identity(moved[0], j.job);
  EXPECT_EQ(target["fingerprint"], recorded["fingerprint"]);
  EXPECT_EQ(target["sizeBytes"], recorded["sizeBytes"]);
  EXPECT_EQ(state.value["identity"], report["jobIdentity"]);

  // The next open resolves from the cache, without a search root.
  report = open_job(d, j.job);
  EXPECT_EQ(report["resolvedSources"], 2);
  // Both sources count as cache hits, which shows that their new places came from the cache
  // written by the first open.
  EXPECT_EQ(report["cacheHits"], 2);
}

TEST(PortabilityGate, DirectoryBudgetStopsTheSearch) {
  auto j = vltest::make_portable_job("gate-budget", without_manifest());
  std::string haystack = j.root + "/haystack";
  // With 8300 folders, 108 more than the budget of 8192, the limit is reached whatever order the
  // folders are read in. The source itself is deleted next, so no match can end the search before
  // that.
  for (int i = 0; i < 8300; ++i) vltest::make_dirs(haystack + "/d" + std::to_string(i));
  ::unlink(j.sources[0].c_str());
  vltest::Driver d;
  json report = open_job(d, j.job, {{"searchRoot", haystack}});
  EXPECT_EQ(report["searchTruncated"], true);
  EXPECT_EQ(report["searchNotes"], json::array({"search directory budget reached (8192)"}));
  EXPECT_EQ(report["unresolvedSources"], json::array({j.sources[0]}));
  EXPECT_EQ(report["resolutionIssues"].size(), 1u);
}

// A job of `count` plain sources beside it (small files of their own bytes), its session rows and
// manifest moments recording each one's identity; then sources 1, 2 and 3 are spoiled: the
// first rewritten with other bytes of the same size, the second removed, the third grown.
struct ManySourcesJob {
  std::string root, job;
  std::vector<std::string> sources;

  // The order matters: every fingerprint and size is taken and written to the session and the
  // moments before the spoiling, so the records describe the former bytes. The count must be at
  // least 4, as the indexes 1 to 3 are used.
  ManySourcesJob(const std::string& label, int count) {
    root = vltest::fresh_dir(label);
    job = root + "/Job";
    vltest::make_dirs(job + "/data");
    vltest::make_dirs(root + "/footage");
    json rows = json::array();
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "clip%03d.mov", i);
      std::string path = root + "/footage/" + name;
      // Size, filler letter and the name at the end keep the bytes of each clip distinct. Clip 8
      // is 4097 times the letter i followed by its name of 11 characters, 4108 bytes in all.
      write_file(path, std::string(4096 + i % 7, static_cast<char>('a' + i % 26)) + name);
      auto fingerprint = vl::portability_payload("sample", path);
      EXPECT_TRUE(fingerprint.ok()) << path;
      rows.push_back({{"file", path},
                      {"source", path},
                      {"fingerprint", fingerprint.ok() ? *fingerprint : ""},
                      {"sizeBytes", vltest::read_file(path).size()},
                      {"durationSeconds", 1.0},
                      {"sourceRelative", std::string("../footage/") + name},
                      {"originalSource", path}});
      sources.push_back(path);
    }
    write_file(job + "/data/session.json", json{{"rows", rows}}.dump());
    write_file(job + "/Job.vlmoments", json{{"moments", rows}}.dump());
    std::string changed = read_file(sources[1]);
    // The size stays the same, so only the fingerprint can tell. The test for x makes sure that
    // the byte really changes, whatever it was.
    changed[0] = changed[0] == 'x' ? 'y' : 'x';
    write_file(sources[1], changed);
    ::unlink(sources[2].c_str());
    write_file(sources[3], read_file(sources[3]) + "more");
  }
};

// Many sources in place are fingerprinted over several workers side by side: the report is the
// one a small job gives source by source (the same unresolved names and the same messages), every
// other source resolves where it lies, and the identity is the manifest's.
TEST(PortabilityGate, ManySourcesInPlaceGiveTheReportOfOneByOne) {
  ManySourcesJob small("gate-few-sources", 5);
  ManySourcesJob big("gate-many-sources", 300);
  vltest::Driver d;
  json few = open_job(d, small.job);
  json many = open_job(d, big.job);
  const json spoiled = json::array({"clip001.mov", "clip002.mov", "clip003.mov"});
  auto names = [](const json& paths) {
    json out = json::array();
    for (const json& p : paths) out.push_back(p.get<std::string>().substr(p.get<std::string>().rfind('/') + 1));
    return out;
  };
  EXPECT_EQ(few["unresolvedSources"], json::array({small.sources[1], small.sources[2], small.sources[3]}));
  EXPECT_EQ(names(many["unresolvedSources"]), spoiled);
  ASSERT_EQ(few["resolutionIssues"].size(), 3u);
  ASSERT_EQ(many["resolutionIssues"].size(), 3u);
  // Replaces the job's own root in a message by a fixed mark, so that messages of two jobs in
  // different folders can be compared. The search resumes at the place of the mark.
  auto rooted = [](std::string text, const std::string& root) {
    for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) text.replace(at, root.size(), "<root>");
    return text;
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rooted(many["resolutionIssues"][i], big.root), rooted(few["resolutionIssues"][i], small.root)) << i;
  }
  EXPECT_EQ(many["totalSources"], 300);
  EXPECT_EQ(many["resolvedSources"], 297);
  // Both jobs have the same three spoiled sources, so whatever checks those cost cancels out. The
  // 295 sources more, 300 less 5, must cost exactly one sampled check each.
  EXPECT_EQ(many["sampledChecks"].get<int>() - few["sampledChecks"].get<int>(), 295);
  for (size_t i = 0; i < big.sources.size(); ++i) {
    if (i >= 1 && i <= 3) continue;
    // Sources in place are reported under their canonical path, which differs from the recorded
    // one if the root lies behind a link.
    EXPECT_EQ(many["resolvedSourcePaths"][big.sources[i]], vl::canonical_or_given(big.sources[i])) << i;
  }
  auto identity = d.fn("compute_job_identity", {{"job", big.job}});
  ASSERT_TRUE(identity.ok) << identity.error;
  EXPECT_EQ(many["jobIdentity"], identity.value);
  EXPECT_EQ(many["jobIdentity"].get<std::string>().size(), 64u);

  // Opened again with the cache in place, the job gives the same resolution.
  json again = open_job(d, big.job);
  EXPECT_EQ(again["resolvedSourcePaths"], many["resolvedSourcePaths"]);
  EXPECT_EQ(again["unresolvedSources"], many["unresolvedSources"]);
}

// A job whose footage moved beside it, with every kind of file that records sources.
struct SaveJob {
  vltest::PortableJob j = vltest::make_portable_job("gate-save", sources(1));
  std::vector<std::string> moved;
  std::string guard, log, fcpxml, xmeml;

  SaveJob() {
    guard = j.job + "/data/guards/clip.json";
    log = j.job + "/data/ground-truth.jsonl";
    fcpxml = j.job + "/XML/Main/Final Cut Pro/Job_selects.fcpxml";
    xmeml = j.job + "/XML/Main/Premiere Pro/Job_selects.xml";
    EXPECT_TRUE(vl::make_folders(j.job + "/data/guards").ok());
    EXPECT_TRUE(vl::make_folders(j.job + "/XML/Main/Final Cut Pro").ok());
    EXPECT_TRUE(vl::make_folders(j.job + "/XML/Main/Premiere Pro").ok());
    write_file(guard, json{{"file", j.sources[0]}}.dump());
    // The log mixes what a rewrite has to cope with: a row with a source, an empty line, an array,
    // an object without a source, and no newline at the end.
    write_file(log, json{{"file", j.sources[0]}, {"at", 1.5}}.dump() + "\n\n[1, 2]\n{ \"other\": 1 }");
    // A log with a line that is not JSON is skipped as a whole, by the scan and by the save.
    write_file(j.job + "/data/correction-notes.jsonl", json{{"file", j.sources[0]}}.dump() + "\nnot json\n");
    write_file(fcpxml, vltest::selects_fcpxml({{j.sources[0], "", ""}}));
    write_file(xmeml, vltest::selects_xmeml({j.sources[0], "/elsewhere/other.mov"}));
  }
};

TEST(PortabilityGate, SaveModeRewritesEveryReferenceInOneTransaction) {
  SaveJob s;
  // The ampersand and the space in the folder name need escaping in the XML files but not in the
  // JSON ones.
  s.moved = vltest::move_footage(s.j, "R&D footage");
  const std::string now = s.moved[0];
  vltest::Driver d;
  json report = open_job(d, s.j.job, {{"mode", 2}});
  ASSERT_EQ(report["resolvedSources"], 1) << report.dump(1);
  std::vector<std::string> rewritten = report["rewrittenFiles"];
  // Both lists are sorted, so the order in which the files are rewritten is not fixed by the test.
  // The malformed correction notes are not among the six.
  std::sort(rewritten.begin(), rewritten.end());
  std::vector<std::string> expected{s.j.job + "/Job.vlmoments", s.fcpxml, s.xmeml, s.j.job + "/data/guards/clip.json",
                                    s.log, s.j.job + "/data/session.json"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rewritten, expected);

  json session = json::parse(read_file(s.j.job + "/data/session.json"));
  EXPECT_EQ(session["rows"][0]["file"], now);
  EXPECT_EQ(session["rows"][0]["sourceRelative"], "../R&D footage/clip0.mov");
  EXPECT_EQ(json::parse(read_file(s.j.job + "/Job.vlmoments"))["moments"][0]["source"], now);
  EXPECT_EQ(json::parse(read_file(s.guard))["file"], now);
  auto lines = vltest::split_lines(read_file(s.log));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(json::parse(lines[0])["file"], now);
  EXPECT_EQ(lines[1], "");
  // Lines without a source are written anew too, in compact form: [1, 2] becomes [1,2]. The empty
  // line is kept, so line numbers stay the same, and the last line gains a newline.
  EXPECT_EQ(lines[2], "[1,2]");
  EXPECT_EQ(lines[3], "{\"other\":1}");
  EXPECT_EQ(read_file(s.log).back(), '\n');
  const std::string notes = json{{"file", s.j.sources[0]}}.dump() + "\nnot json\n";
  EXPECT_EQ(read_file(s.j.job + "/data/correction-notes.jsonl"), notes);
  EXPECT_EQ(report["artifactWarnings"][0].get<std::string>().rfind(
                "Skipped malformed diagnostic artifact: " + s.j.job + "/data/correction-notes.jsonl line 2: ", 0),
            0u);
  // The space is encoded for the URL and the ampersand for XML only, the same in both formats.
  const std::string url = "file://" + s.j.root + "/R&amp;D%20footage/clip0.mov";
  EXPECT_NE(read_file(s.fcpxml).find("src=\"" + url + "\""), std::string::npos) << read_file(s.fcpxml);
  std::string xmeml = read_file(s.xmeml);
  EXPECT_NE(xmeml.find("<pathurl>" + url + "</pathurl>"), std::string::npos) << xmeml;
  EXPECT_NE(xmeml.find("<pathurl>file:///elsewhere/other.mov</pathurl>"), std::string::npos);
  EXPECT_TRUE(file_exists(lock_file(s.j.job)));
}

TEST(PortabilityGate, SaveModeLimitsMediaReferencesAndWritesNothingWithoutResolutions) {
  for (int count : {50000, 50001}) {
    SaveJob s;
    s.moved = vltest::move_footage(s.j, "moved");
    std::string asset = "<asset src=\"" + vltest::file_url(s.j.sources[0]) + "\"/>\n";
    std::string xml = "<fcpxml><resources>\n";
    xml.reserve(asset.size() * count + 64);
    for (int i = 0; i < count; ++i) xml += asset;
    write_file(s.fcpxml, xml + "</resources></fcpxml>\n");
    auto session_before = read_file(s.j.job + "/data/session.json");
    vltest::Driver d;
    if (count == 50000) {
      json report = open_job(d, s.j.job, {{"mode", 2}});
      EXPECT_EQ(report["rewrittenFiles"].size(), 6u);
      EXPECT_EQ(read_file(s.fcpxml).find(vltest::file_url(s.j.sources[0])), std::string::npos);
    } else {
      EXPECT_EQ(open_error(d, s.j.job, {{"mode", 2}}), s.fcpxml + ": too many media references to be a Velloran XML.");
      // The refusal comes from one XML file, yet the session is unchanged too: one file over the
      // limit holds back the whole save.
      EXPECT_EQ(read_file(s.j.job + "/data/session.json"), session_before);
    }
  }
  SaveJob s;
  fs::remove_all(s.j.footage);
  auto before = snapshot(s.j.job);
  vltest::Driver d;
  json report = open_job(d, s.j.job, {{"mode", 2}});
  EXPECT_EQ(report["resolvedSources"], 0);
  EXPECT_EQ(report["rewrittenFiles"], json::array());
  EXPECT_FALSE(file_exists(lock_file(s.j.job)));
  auto after = snapshot(s.j.job);
  // The cache may be written even now, so it is left out; erase does nothing if the key is absent.
  after.erase(s.j.job + "/data/resolution-cache.json");
  EXPECT_EQ(after, before);
}

TEST(PortabilityGate, DriverRowsForTheFinders) {
  vltest::Driver d;
  auto j = vltest::make_portable_job("gate-rows", without_manifest());
  write_file(j.job + "/data/old.bak", "x");
  // This one belongs to the legacy backups and not to the artifacts, so each of the two finders
  // reports one file.
  write_file(j.job + "/session.json.bak-" + std::string(kTxPortabilityGate), "x");
  vltest::make_dirs(j.job + "/XML/T/Final Cut Pro");
  // Opened by a and closed by b, the text fails the check, while the listing, which goes by name
  // and place, still reports the file.
  write_file(j.job + "/XML/T/Final Cut Pro/J_selects.fcpxml", "<a></b>");
  EXPECT_EQ(d.fn("find_historical_artifacts", {{"job", j.job}}).value, json::array({j.job + "/data/old.bak"}));
  EXPECT_EQ(d.fn("find_legacy_backups", {{"job", j.job}}).value[0]["transactionId"], kTxPortabilityGate);
  EXPECT_EQ(d.fn("find_stage_files", {{"job", j.job}}).value, json::array());
  EXPECT_EQ(d.fn("list_job_xml_files", {{"job", j.job}}).value,
            json::array({j.job + "/XML/T/Final Cut Pro/J_selects.fcpxml"}));
  auto checked = d.fn("check_xml_well_formed", {{"path", j.job + "/XML/T/Final Cut Pro/J_selects.fcpxml"}});
  EXPECT_EQ(checked.error, j.job + "/XML/T/Final Cut Pro/J_selects.fcpxml: mismatched closing element");
  auto scan = d.fn("scan_job_guards", {{"job", j.job}});
  ASSERT_TRUE(scan.ok) << scan.error;
  // The session is the only entry, since the job has no manifest and the malformed XML file leaves
  // nothing but a message.
  EXPECT_EQ(scan.value["entries"], json::parse("[{\"path\":\"" + j.job + "/data/session.json\",\"kind\":\"session\"}]"));
  EXPECT_EQ(scan.value["messages"],
            json::array({"Skipped malformed diagnostic output: " + j.job +
                         "/XML/T/Final Cut Pro/J_selects.fcpxml: mismatched closing element"}));
  // The asset carries no size or fingerprint, so only the passed map can give it a new place; the
  // space is encoded on the way.
  auto rewritten = d.fn("rewrite_xml_assets", {{"xml", "<asset src=\"file:///a.mov\"/>"},
                                               {"job", j.job},
                                               {"resolved", {{"/a.mov", "/b c.mov"}}}});
  EXPECT_EQ(rewritten.value, "<asset src=\"file:///b%20c.mov\"/>");
  ASSERT_TRUE(d.fn("write_resolution_cache", {{"job", j.job}, {"identity", "id"}, {"map", {{"/a", "/b"}}}}).ok);
  EXPECT_EQ(json::parse(read_file(j.job + "/data/resolution-cache.json"))["resolvedPaths"]["/a"], "/b");
}

}  // namespace
