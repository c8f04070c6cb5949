// Reopening a job one of whose files is damaged: the file is kept aside under a new name, the
// newest good copy takes its place (or the job opens from what is left), the user hears of it in
// one sentence, and only a job with nothing good left is refused. Also what killed runs left in
// a job folder, removed when the job is opened.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/privtmp.h"
#include "core/paths.h"
#include "support/driver.h"
#include "support/fixtures.h"
#include "support/portable_jobs.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kTx = "0b5e8c2a-3d4f-4a6b-9c1d-2e3f4a5b6c7d";

json row(const std::string& file, const std::string& moment, int seq) {
  return json{{"file", file}, {"clip", "a.mov"}, {"moment", moment}, {"seq", seq}, {"flag", "ok"}, {"inS", 0.2},
              {"outS", 0.6},  {"srcFps", 25},    {"srcDuration", 1},  {"score", 0.5}, {"confident", true}};
}

json manifest(double fps, const std::string& source) {
  return json{{"format", "vlmoments"},
              {"conformFps", fps},
              {"moments", json::array({{{"source", source}, {"clip", "a.mov"}, {"moment", "A"}, {"srcFps", 25},
                                        {"srcDurationSeconds", 1}, {"inSeconds", 0.2}, {"outSeconds", 0.6},
                                        {"score", 0.5}}})}};
}

// A saved job root/Job: a session with one row, the manifest Shoot.vlmoments and originals records.
struct Job {
  std::string root, job, clip;
};

Job saved_job(const std::string& label) {
  Job j;
  j.root = vl::canonical_or_given(vltest::fresh_dir(label));
  j.job = j.root + "/Job";
  j.clip = j.root + "/footage/a.mov";
  fs::create_directories(j.job + "/data");
  vltest::place_source(j.clip, 0);
  vltest::place_file(j.job + "/data/session.json", json{{"rows", json::array({row(j.clip, "A", 1)})}, {"projectName", "Shoot"}}.dump());
  vltest::place_file(j.job + "/Shoot.vlmoments", manifest(25, j.clip).dump());
  vltest::place_file(j.job + "/data/originals.json", R"({"version":1,"originals":{},"links":{}})");
  return j;
}

// The names in the folder that begin with `name` followed by the set-aside marker.
std::vector<std::string> set_aside(const std::string& folder, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string n = entry.path().filename().string();
    if (n.rfind(name + ".damaged-", 0) == 0) found.push_back(n);
  }
  return found;
}

struct Damage {
  const char* label;
  std::function<void(const std::string& path)> apply;
};

void write_bytes(const std::string& path, const std::string& bytes) {
  fs::remove_all(path);
  vltest::place_file(path, bytes);
}

const std::vector<Damage>& damages() {
  static const std::vector<Damage> table = {
      {"truncated", [](const std::string& p) { write_bytes(p, R"({"rows":[{"file":"/a.mov","cl)"); }},
      {"empty", [](const std::string& p) { write_bytes(p, ""); }},
      {"not UTF-8", [](const std::string& p) { write_bytes(p, "{\"rows\":[],\"x\":\"\xff\xfe\"}"); }},
      {"not an object", [](const std::string& p) { write_bytes(p, "[1,2,3]"); }},
      {"a key twice", [](const std::string& p) { write_bytes(p, R"({"version":1,"version":1})"); }},
      {"text after the value", [](const std::string& p) { write_bytes(p, R"({"version":1} trailing)"); }},
      {"dangling link", [](const std::string& p) { fs::remove_all(p); fs::create_symlink(p + ".gone", p); }},
      {"a folder", [](const std::string& p) { fs::remove_all(p); fs::create_directories(p + "/inside"); }},
      // A link to a good-looking file outside the job: not the job's file, wherever it points.
      {"link out of the job",
       [](const std::string& p) {
         const std::string outside = vltest::fresh_dir("damaged-outside") + "/elsewhere.json";
         vltest::place_file(outside, R"({"rows":[]})");
         fs::remove_all(p);
         fs::create_symlink(outside, p);
       }},
  };
  return table;
}

// Each job file damaged in each way, with a good copy beside it: the job opens from the copy,
// which is put back in place, and the damaged file is kept under a new name.
TEST(DamagedJobFiles, EachFileDamagedEachWayOpensFromItsGoodCopy) {
  vltest::Driver driver;
  struct Kind {
    std::string file;          // inside the job
    std::string backup;        // the good copy, inside the job
    std::function<std::string(const Job&)> good;  // its bytes
    std::function<void(const Job&, const json& reply)> check;
  };
  const std::vector<Kind> kinds = {
      {"data/session.json", "data/session-20260101-101010-000.bak.json",
       [](const Job& j) {
         return json{{"rows", json::array({row(j.clip, "A", 1), row(j.clip, "B", 2)})}, {"projectName", "Shoot"}}.dump();
       },
       [](const Job&, const json& reply) {
         EXPECT_EQ(reply["source"], "snapshot");
         EXPECT_EQ(reply["rows"].size(), 2u);
       }},
      {"Shoot.vlmoments", "data/backups/" + kTx + "/Shoot.vlmoments",
       [](const Job& j) { return manifest(29.97, j.clip).dump(); },
       [](const Job& j, const json& reply) {
         EXPECT_EQ(reply["manifestPath"], j.job + "/Shoot.vlmoments");
         EXPECT_EQ(reply["timeline"], (json{{"conformFps", "30000/1001"}, {"mediaRate", "conform"}}));
       }},
      {"data/originals.json", "data/backups/" + kTx + "/data/originals.json",
       [](const Job&) { return std::string(R"({"version":1,"originals":{},"links":{}} )"); },
       [](const Job&, const json& reply) { EXPECT_TRUE(reply.contains("originalsStore")); }},
  };
  int n = 0;
  for (const auto& kind : kinds) {
    for (const auto& damage : damages()) {
      SCOPED_TRACE(kind.file + " " + damage.label);
      Job j = saved_job("damaged-" + std::to_string(n++));
      const std::string good = kind.good(j);
      vltest::place_file(j.job + "/" + kind.backup, good);
      damage.apply(j.job + "/" + kind.file);

      auto reply = driver.cmd("reopen_session", {{"path", j.job}});
      ASSERT_TRUE(reply.ok) << reply.error;
      ASSERT_TRUE(reply.value.is_object());
      ASSERT_EQ(reply.value["damagedFiles"].size(), 1u) << reply.value.dump();
      const std::string note = reply.value["damagedFiles"][0];
      EXPECT_EQ(note.rfind(kind.file + " was damaged (", 0), 0u) << note;
      EXPECT_NE(note.find("replaced by its backup " + kind.backup + "."), std::string::npos) << note;
      EXPECT_EQ(vltest::read_file(j.job + "/" + kind.file), good);
      const fs::path damaged(j.job + "/" + kind.file);
      EXPECT_EQ(set_aside(damaged.parent_path().string(), damaged.filename().string()).size(), 1u);
      kind.check(j, reply.value);
      // Opening again finds nothing more to mend.
      auto again = driver.cmd("reopen_session", {{"path", j.job}});
      ASSERT_TRUE(again.ok) << again.error;
      EXPECT_FALSE(again.value.contains("damagedFiles"));
    }
  }
}

// The session's rows that cannot be read are reported, never opened as an empty job.
TEST(DamagedJobFiles, MalformedRowsAreReportedAndTheBackupOpens) {
  vltest::Driver driver;
  for (const char* rows : {R"({"rows":{"file":"/a.mov"}})", R"({"rows":"none"})", R"({"rows":[1,2]})"}) {
    SCOPED_TRACE(rows);
    Job j = saved_job("damaged-rows");
    vltest::place_file(j.job + "/data/session-20260101-101010-000.bak.json",
        json{{"rows", json::array({row(j.clip, "A", 1), row(j.clip, "B", 2)})}}.dump());
    vltest::place_file(j.job + "/data/session.json", rows);
    auto reply = driver.cmd("reopen_session", {{"path", j.job}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["rows"].size(), 2u);
    ASSERT_EQ(reply.value["damagedFiles"].size(), 1u);
    EXPECT_NE(reply.value["damagedFiles"][0].get<std::string>().find("rows"), std::string::npos);
  }
}

// Of several good copies the newest is taken; a copy that is itself damaged is passed over.
TEST(DamagedJobFiles, TheNewestGoodCopyWins) {
  vltest::Driver driver;
  Job j = saved_job("damaged-newest");
  const std::string older = json{{"rows", json::array({row(j.clip, "A", 1)})}}.dump();
  const std::string newer = json{{"rows", json::array({row(j.clip, "A", 1), row(j.clip, "B", 2)})}}.dump();
  vltest::place_file(j.job + "/data/session-20260101-101010-000.bak.json", older);
  vltest::place_file(j.job + "/data/backups/" + kTx + "/data/session.json", newer);
  vltest::place_file(j.job + "/data/session-20260102-101010-000.bak.json", "{broken");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(j.job + "/data/session-20260101-101010-000.bak.json", now - std::chrono::hours(2));
  fs::last_write_time(j.job + "/data/backups/" + kTx + "/data/session.json", now - std::chrono::hours(1));
  vltest::place_file(j.job + "/data/session.json", "{");
  auto reply = driver.cmd("reopen_session", {{"path", j.job}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(vltest::read_file(j.job + "/data/session.json"), newer);
  EXPECT_EQ(reply.value["rows"].size(), 2u);
}

// Without a backup the job opens from what is left: the report table, else the manifest; with
// nothing left it is refused and nothing is moved.
TEST(DamagedJobFiles, WithoutABackupTheReportThenTheManifestThenARefusal) {
  vltest::Driver driver;
  {
    Job j = saved_job("damaged-report");
    vltest::place_file(j.job + "/data/report.csv",
        "clip,source_fps,source_duration,in,out,keep,score,confident,flag,relative_dir,destination\n"
        "a.mov (A),25,1,0.2,0.6,0.4,0.5,true,ok,,\n");
    vltest::place_file(j.job + "/data/session.json", "{\"rows\":[");
    auto reply = driver.cmd("reopen_session", {{"path", j.job}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["source"], "report");
    EXPECT_EQ(reply.value["rows"].size(), 1u);
    ASSERT_EQ(reply.value["damagedFiles"].size(), 1u);
    EXPECT_EQ(reply.value["damagedFiles"][0],
              "data/session.json was damaged (it is not valid JSON); it was kept as " +
                  set_aside(j.job + "/data", "session.json").at(0) + " and the job opened from data/report.csv.");
    EXPECT_FALSE(vltest::file_exists(j.job + "/data/session.json"));
  }
  {
    Job j = saved_job("damaged-manifest-only");
    vltest::place_file(j.job + "/data/session.json", "\xff");
    auto reply = driver.cmd("reopen_session", {{"path", j.job}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["source"], "manifest");
    ASSERT_EQ(reply.value["rows"].size(), 1u);
    EXPECT_EQ(reply.value["rows"][0]["file"], j.clip);
    EXPECT_NE(reply.value["damagedFiles"][0].get<std::string>().find("opened from its moments manifest"),
              std::string::npos);
  }
  {
    Job j = saved_job("damaged-nothing-left");
    fs::remove(j.job + "/Shoot.vlmoments");
    fs::remove(j.job + "/data/originals.json");
    vltest::place_file(j.job + "/data/session.json", "{broken");
    auto reply = driver.cmd("reopen_session", {{"path", j.job}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Cannot open " + j.job +
                               ": its data/session.json is damaged (it is not valid JSON) and no backup, report.csv "
                               "or manifest holds the job's moments.");
    EXPECT_EQ(vltest::read_file(j.job + "/data/session.json"), "{broken");
    EXPECT_TRUE(set_aside(j.job + "/data", "session.json").empty());
  }
}

// A session that is a link to nothing is set aside, so the next save writes a real file.
TEST(DamagedJobFiles, DanglingSessionLinkIsReportedAndSavesWorkAfterwards) {
  vltest::Driver driver;
  Job j = saved_job("damaged-link");
  vltest::place_file(j.job + "/data/report.csv",
      "clip,source_fps,source_duration,in,out,keep,score,confident,flag,relative_dir,destination\n"
      "a.mov (A),25,1,0.2,0.6,0.4,0.5,true,ok,,\n");
  fs::remove(j.job + "/data/session.json");
  fs::create_symlink(j.root + "/elsewhere/session.json", j.job + "/data/session.json");
  auto reply = driver.cmd("reopen_session", {{"path", j.job}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["source"], "report");
  EXPECT_NE(reply.value["damagedFiles"][0].get<std::string>().find("it is a link to a missing file"),
            std::string::npos);
  auto saved = driver.cmd("save_session", {{"outputDir", j.job}, {"snapshot", {{"rows", json::array()}}}});
  ASSERT_TRUE(saved.ok) << saved.error;
  struct stat st {};
  ASSERT_EQ(::lstat((j.job + "/data/session.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A damaged legacy session file in the data folder (which the relink check reads) no longer
// blocks a job whose own session is good; one at the top is set aside the same way.
TEST(DamagedJobFiles, DamagedLegacySessionFilesAreSetAside) {
  vltest::Driver driver;
  for (const std::string legacy : {"data/Velloran_session.json", "Velloran_session.json"}) {
    SCOPED_TRACE(legacy);
    Job j = saved_job("damaged-legacy");
    vltest::place_file(j.job + "/" + legacy, R"({"rows":[{"file")");
    auto reply = driver.cmd("reopen_session", {{"path", j.job}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["sessionPath"], j.job + "/data/session.json");
    EXPECT_EQ(reply.value["rows"].size(), 1u);
    ASSERT_EQ(reply.value["damagedFiles"].size(), 1u);
    EXPECT_EQ(reply.value["damagedFiles"][0].get<std::string>().rfind(legacy + " was damaged (it is not valid JSON)", 0), 0u);
    EXPECT_FALSE(vltest::file_exists(j.job + "/" + legacy));
  }
}

// A rewrite journal that cannot be read no longer blocks the job.
TEST(DamagedJobFiles, UnreadableJournalIsSetAside) {
  vltest::Driver driver;
  Job j = saved_job("damaged-journal");
  const std::string journal = ".velloran-portable-rewrite-" + kTx + ".json";
  vltest::place_file(j.job + "/" + journal, R"({"transactionId":")");
  auto reply = driver.cmd("reopen_session", {{"path", j.job}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["rows"].size(), 1u);
  ASSERT_EQ(reply.value["damagedFiles"].size(), 1u);
  EXPECT_NE(reply.value["damagedFiles"][0].get<std::string>().find(journal + " was damaged"), std::string::npos);
  EXPECT_FALSE(vltest::file_exists(j.job + "/" + journal));
  EXPECT_EQ(set_aside(j.job, journal).size(), 1u);
}

// A job lock file that cannot be locked (every write of the job would fail on it) is set aside
// and made anew, so the job saves again.
TEST(DamagedJobFiles, ALockFileThatIsNoFileIsSetAsideAndMadeAnew) {
  vltest::Driver driver;
  const std::vector<Damage> kinds = {
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"folder", [](const std::string& p) { fs::create_directories(p + "/inside"); }},
      {"dangling link", [](const std::string& p) { fs::create_symlink(p + ".gone", p); }},
      {"link to an unreadable file",
       [](const std::string& p) {
         vltest::place_file(p + ".target", "{}");
         fs::permissions(p + ".target", fs::perms::none);
         fs::create_symlink(p + ".target", p);
       }},
  };
  const std::map<std::string, std::string> reasons = {{"named pipe", "it is a named pipe"},
                                                      {"folder", "it is a folder"},
                                                      {"dangling link", "it is a link to a missing file"},
                                                      {"link to an unreadable file", "it is a link, not a file"}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.label);
    Job j = saved_job("damaged-lock");
    const std::string lock = j.job + "/.velloran-portable.lock";
    kind.apply(lock);
    auto reply = driver.cmd("reopen_session", {{"path", j.job}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["rows"].size(), 1u);
    const auto aside = set_aside(j.job, ".velloran-portable.lock");
    ASSERT_EQ(aside.size(), 1u);
    ASSERT_EQ(reply.value["damagedFiles"].size(), 1u) << reply.value.dump();
    EXPECT_EQ(reply.value["damagedFiles"][0], ".velloran-portable.lock was damaged (" + reasons.at(kind.label) +
                                                  "); it was kept as " + aside[0] + " and a new lock file was made.");
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    auto saved = driver.cmd("save_session", {{"outputDir", j.job}, {"snapshot", {{"rows", json::array()}, {"x", 1}}}});
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_NE(vltest::read_file(j.job + "/data/session.json").find("\"x\""), std::string::npos);
    auto again = driver.cmd("reopen_session", {{"path", j.job}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_FALSE(again.value.contains("damagedFiles"));
  }
}

// The report table and the manifest as links to good files outside the job: both are set aside
// (what they point at is left alone), the manifest comes back from its backup, the table is
// written again, and the next save and its exports write both as files of the job.
TEST(DamagedJobFiles, LinksInPlaceOfTheReportAndTheManifestAreSetAside) {
  vltest::Driver driver;
  Job j = saved_job("damaged-links");
  const std::string outside = vltest::fresh_dir("damaged-links-outside");
  const std::string report_text =
      "clip,source_fps,source_duration,in,out,keep,score,confident,flag,relative_dir,destination\n"
      "a.mov (A),25,1,0.2,0.6,0.4,0.5,true,ok,,\n";
  const std::string manifest_text = manifest(25, j.clip).dump();
  vltest::place_file(outside + "/report.csv", report_text);
  vltest::place_file(outside + "/Shoot.vlmoments", manifest_text);
  const std::string backup = "data/backups/" + kTx + "/Shoot.vlmoments";
  vltest::place_file(j.job + "/" + backup, vltest::read_file(j.job + "/Shoot.vlmoments"));
  fs::remove(j.job + "/Shoot.vlmoments");
  fs::create_symlink(outside + "/report.csv", j.job + "/data/report.csv");
  fs::create_symlink(outside + "/Shoot.vlmoments", j.job + "/Shoot.vlmoments");

  auto reply = driver.cmd("reopen_session", {{"path", j.job}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["rows"].size(), 1u);
  const auto report_aside = set_aside(j.job + "/data", "report.csv");
  const auto manifest_aside = set_aside(j.job, "Shoot.vlmoments");
  ASSERT_EQ(report_aside.size(), 1u);
  ASSERT_EQ(manifest_aside.size(), 1u);
  EXPECT_EQ(reply.value["damagedFiles"],
            (json{"Shoot.vlmoments was damaged (it is a link, not a file); it was kept as " + manifest_aside[0] +
                      " and replaced by its backup " + backup + ".",
                  "data/report.csv was damaged (it is a link, not a file); it was kept as " + report_aside[0] +
                      " and written again from the job's moments."}));
  auto is_file = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  EXPECT_TRUE(is_file(j.job + "/data/report.csv"));
  EXPECT_TRUE(is_file(j.job + "/Shoot.vlmoments"));
  ASSERT_TRUE(driver.fn("runtime_set", {{"working_list", {j.clip}}}).ok);
  auto saved = driver.cmd("save_session", {{"outputDir", j.job}, {"snapshot", {{"projectName", "Shoot"}, {"rows", json::array({row(j.clip, "A", 1)})}}}});
  ASSERT_TRUE(saved.ok) << saved.error;
  ASSERT_TRUE(driver.cmd("flush_exports").ok);
  EXPECT_TRUE(is_file(j.job + "/Shoot.vlmoments"));
  EXPECT_TRUE(is_file(j.job + "/data/report.csv"));
  EXPECT_EQ(vltest::read_file(outside + "/report.csv"), report_text);
  EXPECT_EQ(vltest::read_file(outside + "/Shoot.vlmoments"), manifest_text);
}

// A damaged report table is set aside and written again from the session's moments; without
// anything else to open from, the table is read for what it still holds.
TEST(DamagedJobFiles, ADamagedReportIsWrittenAgainFromTheSession) {
  vltest::Driver driver;
  const std::string header = "clip,source_fps,source_duration,in,out,keep,score,confident,flag,relative_dir,destination,analysis_width\n";
  const std::string line = "\"a.mov (A)\",25.000,1.000,0.200,0.600,0.400,0.500,true,\"ok\",\"\",\"\",1920\n";
  struct ReportDamage {
    const char* label;
    std::function<void(const std::string& path)> apply;
    std::string reason;
  };
  const std::vector<ReportDamage> kinds = {
      {"truncated", [&](const std::string& p) { vltest::place_file(p, header + "\"a.mov (A)\",25.000,1.0"); },
       "it ends in the middle of a line"},
      {"binary", [&](const std::string& p) { vltest::place_file(p, header + std::string(64, '\0') + "\n"); }, "it holds binary data"},
      {"empty", [](const std::string& p) { vltest::place_file(p, ""); }, "it is empty"},
      {"huge",
       [&](const std::string& p) {
         vltest::place_file(p, header);
         fs::resize_file(p, (uint64_t{128} << 20) + 1);
       },
       "it cannot be read: This job file is too large to open safely."},
      {"not UTF-8", [&](const std::string& p) { vltest::place_file(p, header + "\"a\xff.mov\",25\n"); }, "it is not UTF-8 text"},
      {"no header", [&](const std::string& p) { vltest::place_file(p, line); }, "it has no header line"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.label);
    Job j = saved_job("damaged-report-table");
    const std::string report = j.job + "/data/report.csv";
    kind.apply(report);
    const auto size = fs::file_size(report);
    auto reply = driver.cmd("reopen_session", {{"path", j.job}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["source"], "snapshot");
    const auto aside = set_aside(j.job + "/data", "report.csv");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(j.job + "/data/" + aside[0]), size);
    ASSERT_EQ(reply.value["damagedFiles"].size(), 1u) << reply.value.dump();
    EXPECT_EQ(reply.value["damagedFiles"][0], "data/report.csv was damaged (" + kind.reason + "); it was kept as " +
                                                  aside[0] + " and written again from the job's moments.");
    EXPECT_EQ(vltest::read_file(report), header + line);
    auto again = driver.cmd("reopen_session", {{"path", j.job}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_FALSE(again.value.contains("damagedFiles"));
  }
  // A table a spreadsheet saved, with a byte-order mark and CR LF line ends, is no damage.
  {
    Job j = saved_job("report-from-a-spreadsheet");
    const std::string saved = "\xEF\xBB\xBF" + header.substr(0, header.size() - 1) + "\r\n" + line.substr(0, line.size() - 1) + "\r\n";
    vltest::place_file(j.job + "/data/report.csv", saved);
    auto reply = driver.cmd("reopen_session", {{"path", j.job}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_FALSE(reply.value.contains("damagedFiles"));
    EXPECT_EQ(vltest::read_file(j.job + "/data/report.csv"), saved);
  }
  // The table alone: its whole lines still open the job, and it stays as it is.
  Job j = saved_job("damaged-report-alone");
  fs::remove(j.job + "/data/session.json");
  fs::remove(j.job + "/Shoot.vlmoments");
  fs::remove(j.job + "/data/originals.json");
  const std::string cut = header + line + "\"a.mov (B)\",25.000,1.0";
  vltest::place_file(j.job + "/data/report.csv", cut);
  auto reply = driver.cmd("reopen_session", {{"path", j.job}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["source"], "report");
  EXPECT_EQ(reply.value["rows"].size(), 1u);
  EXPECT_FALSE(reply.value.contains("damagedFiles"));
  EXPECT_EQ(vltest::read_file(j.job + "/data/report.csv"), cut);
}

// The resolution cache and the record of the last export are small; a huge one is set aside
// unread instead of holding up the open.
TEST(DamagedJobFiles, OversizedRecordsAreSetAsideUnread) {
  vltest::Driver driver;
  for (const std::string name : {"resolution-cache.json", "exports-written.json"}) {
    SCOPED_TRACE(name);
    Job j = saved_job("damaged-oversized");
    const std::string path = j.job + "/data/" + name;
    vltest::place_file(path, "{\"seq\":1}\n");
    fs::resize_file(path, uint64_t{1} << 30);
    auto reply = driver.cmd("reopen_session", {{"path", j.job}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["rows"].size(), 1u);
    const auto aside = set_aside(j.job + "/data", name);
    ASSERT_EQ(aside.size(), 1u);
    ASSERT_EQ(reply.value["damagedFiles"].size(), 1u) << reply.value.dump();
    EXPECT_EQ(reply.value["damagedFiles"][0], "data/" + name + " was damaged (it is 1073741824 bytes, too large to read); "
                                                  "it was kept as " + aside[0] + " and the job opened without it.");
    EXPECT_FALSE(vltest::file_exists(path) && fs::file_size(path) > (uint64_t{1} << 20));
  }
}

// What killed runs left in the job and in the private temporary folder goes at the next open;
// files of other names (a finished preview among them), and results of workers still running,
// stay. Per-run reports are not leftovers: the open folds them into the report table.
TEST(JobLeftovers, OpeningRemovesWhatKilledRunsLeft) {
  vltest::Driver driver;
  Job j = saved_job("leftovers");
  const std::vector<std::string> leftovers = {
      j.job + "/.velloran-portable-rewrite-" + kTx + ".json.tmp",
      j.job + "/data/.session.json.vl-write-0123456789abcdef01234567.tmp",
      j.job + "/data/.session.json.vl-portable-" + kTx + "-0.tmp",
      j.job + "/data/.resolution-cache.json." + kTx + ".tmp",
      j.job + "/XML/Shoot/Premiere Pro/.Shoot_selects.xml.vl-write-89abcdef0123456789abcdef.tmp",
      j.job + "/footage/trims/.a — A.part.mov",
      j.job + "/footage/trims/Day 1 — trims/a — A.mov.qcfix.mov",
      j.job + "/footage/trims/Day 1 — trims/.a — A.4242.qcfix.part.mov",
      j.job + "/data/cache/proxies/0123abcd.partial.mp4",
  };
  const std::vector<std::string> kept = {
      j.job + "/footage/trims/a — A.mov",
      j.job + "/data/notes.tmp",
      j.job + "/data/cache/proxies/0123abcd.mp4",
      j.job + "/XML/Shoot/Premiere Pro/Shoot_selects.xml",
  };
  for (const auto& path : leftovers) vltest::place_file(path, "x");
  for (const auto& path : kept) vltest::place_file(path, "x");
  // A worker result of a process that is gone, and one of a process still running (this one).
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string temp = vl::private_temp_dir();
  const std::string dead = temp + "/velloran-portability-" + std::to_string(gone) + "-0123456789abcdef01234567.tmp";
  const std::string live = temp + "/velloran-portability-" + std::to_string(::getpid()) + "-0123456789abcdef01234567.tmp";
  vltest::place_file(dead, "copy of a job file");
  vltest::place_file(live, "copy of a job file");

  auto reply = driver.cmd("reopen_session", {{"path", j.job}});
  ASSERT_TRUE(reply.ok) << reply.error;
  for (const auto& path : leftovers) EXPECT_FALSE(vltest::file_exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(vltest::file_exists(path)) << path;
  EXPECT_FALSE(vltest::file_exists(dead));
  EXPECT_TRUE(vltest::file_exists(live));
  fs::remove(live);
}

}  // namespace
