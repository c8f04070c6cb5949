// An engine run that is stopped or killed leaves no process running and nothing piling up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/leftovers.h"
#include "measure/measure.h"
#include "support/batch_fixtures.h"
#include "support/fixtures.h"
#include "support/render_fixtures.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

std::string small_clip() {
  return vltest::make_clip("stop-clip-6s.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=6", "-c:v",
                                             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

// The analysis program: the real one, except that the clip's decode records its pid and hangs.
// With `grandchild` it hangs in a child of its own (a group stop must reach that one too).
vltest::ToolScript hanging_ffmpeg(const std::string& label, const std::string& pids, bool grandchild) {
  std::string hang = grandchild ? "sleep 60 &\necho $! >> '" + pids + "'\nwait\n" : "exec sleep 60\n";
  return vltest::ToolScript(label, "case \"$*\" in *-filter_complex*) ;; *) exec '" + vltest::stage_dir() +
                                       "/vl-analysis' \"$@\";; esac\necho $$ >> '" + pids + "'\n" + hang);
}

struct Engine {
  pid_t pid = -1;
  std::string dir;
  std::string tmp;  // the engine's TMPDIR: its private folder is below it

  // Starts the engine on the inputs in a process group of its own (so the test can always clean
  // up after itself) without waiting for it. Output, cache and temporary folders are below `dir`.
  Engine(std::string folder, const std::string& ffmpeg, const std::vector<std::string>& inputs)
      : dir(std::move(folder)), tmp(dir + "/tmp") {
    ::mkdir(tmp.c_str(), 0700);
    std::vector<std::string> env = vltest::environment_with(
        {"FFMPEG=" + ffmpeg, "FFPROBE=" + vltest::stage_dir() + "/vl-probe",
         "FFMPEG_ENC=" + vltest::stage_dir() + "/vl-render", "VELLORAN_CACHE_DIR=" + dir + "/cache",
         "TMPDIR=" + tmp});
    std::vector<std::string> args = {vltest::staged_exe(), "--engine-child", "--out", dir + "/out"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGINT);
    sigaddset(&dfl, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Engine() {
    if (pid > 1) {
      ::kill(-pid, SIGKILL);  // the group this test created for the engine
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  std::string private_dir() const { return tmp + "/velloran-" + std::to_string(::getuid()); }
};

std::vector<pid_t> read_pids(const std::string& path) {
  std::vector<pid_t> out;
  for (const auto& line : vltest::split_lines(vltest::file_exists(path) ? vltest::read_file(path) : ""))
    if (!line.empty()) out.push_back(static_cast<pid_t>(std::stol(line)));
  return out;
}

// Waits until the file lists `n` process ids (at most 30 s).
std::vector<pid_t> wait_for_pids(const std::string& path, size_t n) {
  for (int i = 0; i < 300; ++i) {
    auto pids = read_pids(path);
    if (pids.size() >= n) return pids;
    std::this_thread::sleep_for(100ms);
  }
  return read_pids(path);
}

// A process that has ended (and been reaped by whoever inherited it) within `limit`.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited <= limit; waited += 50ms) {
    if (!process_exists(pid)) return true;
    std::string stat = vltest::file_exists("/proc/" + std::to_string(pid) + "/stat")
                           ? vltest::read_file("/proc/" + std::to_string(pid) + "/stat")
                           : "";
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::vector<std::string> files_of(const std::string& folder, pid_t pid) {
  std::vector<std::string> out;
  for (const auto& name : vltest::list_dir(folder))
    if (name.find(std::to_string(pid)) != std::string::npos) out.push_back(name);
  return out;
}

TEST(EngineStop, SignalEndsChildGroupsRemovesFilesAndEndsWithTheSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::string pids = vltest::fresh_dir("stop-pids") + "/pids";
    auto tool = hanging_ffmpeg("stop-ffmpeg", pids, true);
    Engine engine(vltest::fresh_dir("stop-term"), tool.path, {small_clip()});
    auto children = wait_for_pids(pids, 2);
    ASSERT_EQ(children.size(), 2u) << "the decode never started";
    // The analysis result the decode writes to is there while it runs.
    ASSERT_FALSE(files_of(engine.private_dir(), engine.pid).empty());

    ASSERT_EQ(::kill(engine.pid, sig), 0);
    pid_t engine_pid = engine.pid;
    int status = engine.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    for (pid_t child : children) EXPECT_TRUE(gone_within(child, 3000ms)) << "child " << child << " runs on";
    EXPECT_EQ(files_of(engine.private_dir(), engine_pid), std::vector<std::string>{});
    EXPECT_FALSE(vltest::file_exists(engine.dir + "/out/data/report.csv"));
  }
}

// The output folder moved away (renamed, its disk unplugged) while a trim renders, then the run
// stopped: the render's work file goes in the folder where it is now, and no output folder is
// made again at the old place.
TEST(EngineStop, AStopAfterTheOutputFolderMovedRemovesItsWorkFilesThere) {
  std::string pids = vltest::fresh_dir("stop-moved-pids") + "/pids";
  vltest::ToolScript tool("stop-moved-ffmpeg", "case \"$*\" in *avoid_negative_ts*) echo $$ >> '" + pids +
                                                   "'; exec sleep 60;; esac\nexec '" + vltest::stage_dir() +
                                                   "/vl-analysis' \"$@\"\n");
  const std::string dir = vltest::fresh_dir("stop-moved");
  Engine engine(dir, tool.path, {vltest::shoot_clip()});
  auto renders = wait_for_pids(pids, 1);
  ASSERT_EQ(renders.size(), 1u) << "no trim render started";
  auto parts = [](const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& name : vltest::list_dir(folder))
      if (name.size() > 9 && name.compare(name.size() - 9, 9, ".part.mov") == 0) found.push_back(name);
    return found;
  };
  ASSERT_EQ(parts(dir + "/out/footage/trims").size(), 1u);
  ASSERT_EQ(::rename((dir + "/out").c_str(), (dir + "/moved").c_str()), 0);

  ASSERT_EQ(::kill(engine.pid, SIGTERM), 0);
  int status = engine.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(gone_within(renders[0], 3000ms));
  EXPECT_EQ(parts(dir + "/moved/footage/trims"), std::vector<std::string>{});
  struct stat st {};
  EXPECT_NE(::lstat((dir + "/out").c_str(), &st), 0) << "the output folder was made again";
}

TEST(EngineStop, KilledOutrightChildrenDieAndTheNextRunClearsLeftovers) {
  std::string pids = vltest::fresh_dir("stop-kill-pids") + "/pids";
  auto tool = hanging_ffmpeg("stop-kill-ffmpeg", pids, false);
  Engine engine(vltest::fresh_dir("stop-kill"), tool.path, {small_clip()});
  auto children = wait_for_pids(pids, 1);
  ASSERT_EQ(children.size(), 1u) << "the decode never started";
  ASSERT_EQ(::kill(engine.pid, SIGKILL), 0);
  pid_t dead = engine.pid;
  engine.wait();
  EXPECT_TRUE(gone_within(children[0], 3000ms)) << "the decoder outlived the engine";
  const std::string priv = engine.private_dir();
  ASSERT_FALSE(files_of(priv, dead).empty());  // nobody could remove these

  // More of what killed runs leave, next to files of a process that is still running (ours).
  const std::string ext = analysis_result_extension();
  const std::string alive = std::to_string(::getpid());
  const std::string gone = std::to_string(dead);
  const std::string hex24 = "0123456789abcdef01234567";
  ::mkdir((engine.dir + "/cache").c_str(), 0755);
  const std::vector<std::string> leftovers = {
      priv + "/vl_stab_" + gone + "_00c0ffee" + ext,
      engine.dir + "/cache/0123456789abcdef.vlm." + gone + ".part",
      engine.dir + "/out/data/.report.csv." + gone + "." + hex24 + ".tmp",
  };
  const std::vector<std::string> kept = {
      priv + "/" + analysis_temp_prefix() + alive + "_00c0ffee" + ext,
      engine.dir + "/cache/0123456789abcdef.vlm." + alive + ".part",
      engine.dir + "/out/data/.report.csv." + alive + "." + hex24 + ".tmp",
      engine.dir + "/cache/0123456789abcdef.vlm",
      engine.dir + "/out/data/notes.tmp",
  };
  for (const auto& f : leftovers) vltest::write_file(f, "x");
  for (const auto& f : kept) vltest::write_file(f, "x");

  // The next run (here on a file that is no clip) clears what dead processes left.
  vltest::write_file(engine.dir + "/notes.txt", "");
  Engine next(engine.dir, vltest::stage_dir() + "/vl-analysis", {engine.dir + "/notes.txt"});
  EXPECT_EQ(next.wait(), 0);
  EXPECT_EQ(files_of(priv, dead), std::vector<std::string>{});
  for (const auto& f : leftovers) EXPECT_FALSE(vltest::file_exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(vltest::file_exists(f)) << f;
}

}  // namespace
}  // namespace vl
