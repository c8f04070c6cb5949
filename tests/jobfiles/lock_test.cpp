// The job lock: the owner record, waits and busy descriptions against real holders (a second
// driver, util-linux flock, a killed holder, a second thread), and the lock file's guards.
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "jobfiles/jobfiles_support.h"
#include "jobfiles/lock.h"
#include "support/driver.h"
#include "support/fixtures.h"
#include "base/process.h"

namespace {

using nlohmann::json;

// Exercises the job lock from both sides: a holder takes it through a driver process, util-linux
// flock or a direct call, then a contender asks for the same folder and its exact error sentence
// or the resulting record is compared. Every contended case needs the holder in place first, so
// the tests wait for the holder's answer or poll the lock file before starting the contender. The
// record in the lock file links the two sides, since busy sentences quote its host, pid and start
// time. The last tests call the record parser, host name lookup and id generator directly.
constexpr const char* kHost = "studio-mac-7";

vltest::DriverOptions with_host() { return vltest::DriverOptions{.env = {std::string("HOSTNAME=") + kHost}}; }

json lock_record(const std::string& job) { return json::parse(vltest::read_file(job + "/.velloran-portable.lock")); }

// Holds the kernel lock of the file with util-linux flock, in a process group of its own.
struct FlockHolder {
  // Stays -1 when the spawn fails, and the destructor then neither signals nor waits.
  pid_t pid = -1;
  explicit FlockHolder(const std::string& file) {
    vl::SpawnOptions options;
    // flock runs sleep as a child that inherits the locked descriptor, so killing flock alone
    // would leave the lock held until sleep ends. A separate group lets the destructor end both
    // with one signal.
    options.new_process_group = true;
    auto started = vl::spawn_tool("/usr/bin/flock", {"-n", file, "sleep", "60"}, {-1, -1, -1}, options);
    if (started.ok()) pid = *started;
  }
  ~FlockHolder() {
    // A negative argument signals a whole group. With pid 1 it would become -1 and reach every
    // process the test may signal, and with the test's own group it would end the test run.
    if (pid > 1 && pid != ::getpgrp()) ::kill(-pid, SIGKILL);
    int status = 0;
    if (pid > 0) vl::wait_child(pid, status);
  }
};

// Waits until the lock file is locked by someone else (flock needs a moment to start).
bool wait_until_locked(const std::string& file) {
  // 3000 tries with 10 ms between them give flock about 30 seconds to take the lock.
  for (int i = 0; i < 3000; ++i) {
    // Opened without O_CREAT, so a file that does not exist yet counts as not locked and is tried
    // again.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // A successful probe takes the lock itself; the close that follows drops it again.
      bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      if (busy) return true;
    }
    ::usleep(10000);
  }
  return false;
}

TEST(JobLock, SecondDriverWaitsTenSecondsAndNamesTheActiveWriter) {
  std::string job = vltest::fresh_dir("lock-active");
  vltest::Driver holder(with_host());
  // 11500 ms outlasts the contender's wait of 10000 ms, so the second driver gives up while the
  // lock is still held.
  auto held = holder.fn("hold_job_lock", {{"job", job}, {"ms", 11500}});
  ASSERT_TRUE(held.ok) << held.error;
  EXPECT_EQ(held.value, json({{"acquired", true}}));
  // Read while the first driver holds the lock, so the pid and start time expected in the busy
  // sentence are the holder's own.
  json owner = lock_record(job);

  vltest::Driver second(with_host());
  auto busy = second.fn("hold_job_lock", {{"job", job}, {"ms", 0}});
  EXPECT_EQ(busy.error, "Job in use by active writer; host " + std::string(kHost) + ", pid " +
                            std::to_string(owner["pid"].get<uint32_t>()) + ", since " +
                            std::to_string(owner["startedUnixMs"].get<uint64_t>()) +
                            "; waited 10000ms (Resource temporarily unavailable).");
  // A loser never writes the record.
  EXPECT_EQ(lock_record(job), owner);
}

TEST(JobLock, HolderWithoutRecordAndOwnersThatCannotBeAlive) {
  // util-linux flock holds the kernel lock and writes nothing: whatever the file says is all
  // a loser can report. A pid of 0 or above INT_MAX is never probed (it would reach groups).
  struct Case {
    // Written to the lock file before flock starts. 4294967295 fits an unsigned 32-bit field but
    // is above INT_MAX (2147483647) and would turn into -1 as a signed pid. The last record is
    // valid JSON except that it repeats the pid key, and it is reported like the broken text.
    std::string content;
    std::string description;
  } cases[] = {
      {"{bad", "owner metadata unavailable"},
      {R"({"pid":0,"host":"studio-mac-7","startedUnixMs":5,"heartbeatUnixMs":5,"transactionId":"t"})",
       "stale owner metadata (kernel lock still respected); host studio-mac-7, pid 0, since 5"},
      {R"({"pid":4294967295,"host":"studio-mac-7","startedUnixMs":7,"heartbeatUnixMs":0,"transactionId":"t"})",
       "stale owner metadata (kernel lock still respected); host studio-mac-7, pid 4294967295, since 7"},
      {R"({"pid":1,"pid":1,"host":"x","startedUnixMs":7,"heartbeatUnixMs":0,"transactionId":"t"})",
       "owner metadata unavailable"},
  };
  vltest::Driver driver(with_host());
  // Destruction runs in reverse order: the futures go first and block until their requests end,
  // then the flock holders, then the driver that the requests use by reference. An early exit from
  // a failed assertion is covered by the same order.
  std::vector<std::unique_ptr<FlockHolder>> holders;
  std::vector<std::future<vltest::DriverAnswer>> answers;
  for (const auto& c : cases) {
    std::string job = vltest::fresh_dir("lock-flock");
    std::string file = job + "/.velloran-portable.lock";
    vltest::write_file(file, c.content);
    holders.push_back(std::make_unique<FlockHolder>(file));
    ASSERT_TRUE(wait_until_locked(file));
    // Each request gets its own thread, so the loop can set up the next folder without sitting
    // through a ten-second wait.
    answers.push_back(std::async(std::launch::async, [&driver, job] {
      return driver.fn("hold_job_lock", {{"job", job}, {"ms", 0}});
    }));
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].get().error,
              "Job in use by " + cases[i].description + "; waited 10000ms (Resource temporarily unavailable).");
  }
}

TEST(JobLock, KilledHolderLeavesTheLockToTheNextWriterAtOnce) {
  std::string job = vltest::fresh_dir("lock-killed");
  vltest::Driver holder(with_host());
  // The hold of 60 seconds is far longer than the test needs, so it is the kill that ends it and
  // not the timer.
  ASSERT_TRUE(holder.fn("hold_job_lock", {{"job", job}, {"ms", 60000}}).ok);
  json old = lock_record(job);
  ASSERT_EQ(old["pid"].get<pid_t>(), holder.pid());
  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  // The kernel drops a flock when the last descriptor for it is closed, which for a killed process
  // happens during its exit. Waiting here keeps the next driver from meeting a holder that is
  // still dying.
  holder.wait_exit();

  vltest::Driver next(with_host());
  auto taken = next.fn("hold_job_lock", {{"job", job}, {"ms", 0}});
  ASSERT_TRUE(taken.ok) << taken.error;
  std::string text = vltest::read_file(job + "/.velloran-portable.lock");
  json record = json::parse(text);
  EXPECT_EQ(record["pid"].get<pid_t>(), next.pid());
  // A record that has just been written carries one time in both fields.
  EXPECT_EQ(record["heartbeatUnixMs"], record["startedUnixMs"]);
  std::string tx = record["transactionId"];
  // The fixed 4 is the UUID version digit, and [89ab] covers the four values the variant bits
  // allow.
  EXPECT_TRUE(std::regex_match(tx, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << tx;
  // Two-space JSON, keys in their declared order.
  std::string expected = "{\n  \"pid\": " + std::to_string(next.pid()) + ",\n  \"host\": \"" + kHost +
                         "\",\n  \"startedUnixMs\": " + std::to_string(record["startedUnixMs"].get<uint64_t>()) +
                         ",\n  \"heartbeatUnixMs\": " + std::to_string(record["startedUnixMs"].get<uint64_t>()) +
                         ",\n  \"transactionId\": \"" + tx + "\"\n}";
  // Compared as raw text because parsing would lose spacing and key order. It also pins that no
  // newline follows the closing brace.
  EXPECT_EQ(text, expected);
}

TEST(JobLock, SecondThreadOfOneProcessWaitsTenSeconds) {
  std::string job = vltest::fresh_dir("lock-threads");
  vltest::Driver driver(with_host());
  ASSERT_TRUE(driver.fn("hold_job_lock", {{"job", job}, {"ms", 12000}}).ok);
  auto second = driver.fn("hold_job_lock", {{"job", job + "/."}, {"ms", 0}});  // same folder, other spelling
  // Unlike the sentence for a holder in another process, this one has no host, pid or system error
  // text.
  EXPECT_EQ(second.error, "Job in use by another Velloran task; waited 10000ms.");
}

// Whether the thread of this process sleeps in the kernel (a thread that waits for the lock
// sleeps in a futex wait; nothing else it does before then sleeps).
bool thread_sleeps(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  const std::string stat = vltest::file_exists(task + "/stat") ? vltest::read_file(task + "/stat") : "";
  // The thread name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one is searched for. In "12 (a) b) S 1" the state letter S is two characters after
  // it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
  const std::string wchan = vltest::file_exists(task + "/wchan") ? vltest::read_file(task + "/wchan") : "";
  // The kernel may hide the wait channel, giving an empty text or "0"; the sleeping state alone
  // then decides.
  return wchan.empty() || wchan == "0" || wchan.find("futex") != std::string::npos;
}

TEST(JobLock, ReleasedLockWakesTheWaitingThread) {
  vltest::use_staged_worker();
  std::string job = vltest::fresh_dir("lock-wake");
  auto first = vl::acquire_portable_lock(job, "tx-1");
  ASSERT_TRUE(first.ok()) << first.error();
  // Zero means the second thread has not yet published its id, and the poll below must not look at
  // /proc before it has.
  std::atomic<pid_t> waiter_tid{0};
  auto waiter = std::async(std::launch::async, [&] {
    waiter_tid = static_cast<pid_t>(::gettid());
    return vl::acquire_portable_lock(job, "tx-2").ok();
  });
  // Released only once the second thread waits for it.
  ASSERT_TRUE(vltest::eventually([&] { return waiter_tid.load() != 0 && thread_sleeps(waiter_tid.load()); }));
  { auto released = std::move(*first); }
  // The waiter's lock is a temporary that is released as soon as ok() has been read. The record
  // stays in the file after that, so the next line can still find tx-2.
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(lock_record(job)["transactionId"], "tx-2");
}

TEST(JobLock, LockFileThatIsALinkIsNeverWrittenThrough) {
  std::string job = vltest::fresh_dir("lock-link");
  std::string outside = vltest::fresh_dir("lock-link-target") + "/precious.txt";
  vltest::write_file(outside, "keep me");
  // The link points at an existing ordinary file, so an open that followed it would succeed and
  // could overwrite the content.
  ASSERT_EQ(::symlink(outside.c_str(), (job + "/.velloran-portable.lock").c_str()), 0);
  auto lock = vl::acquire_portable_lock(job, "tx");
  ASSERT_FALSE(lock.ok());
  // This is the text of ELOOP, which open also returns under O_NOFOLLOW when the last path
  // component is a link, with no loop involved.
  EXPECT_EQ(lock.error(), "Cannot open portable job lock " + job +
                              "/.velloran-portable.lock: Too many levels of symbolic links");
  EXPECT_EQ(vltest::read_file(outside), "keep me");
  // The failure left nothing registered: a later attempt on a clean folder is not held up.
  ASSERT_EQ(::unlink((job + "/.velloran-portable.lock").c_str()), 0);
  EXPECT_TRUE(vl::acquire_portable_lock(job, "tx").ok());
}

TEST(JobLock, OwnerRecordReadingRules) {
  const std::string good = R"({"pid":1,"host":"h","startedUnixMs":2,"heartbeatUnixMs":3,"transactionId":"t"})";
  auto owner = vl::parse_lock_owner(good);
  ASSERT_TRUE(owner.ok()) << owner.error();
  EXPECT_EQ(owner->heartbeat_unix_ms, 3u);
  // Writing a record, reading it back and writing it again must give the same result, so no field
  // is lost or altered on the way.
  EXPECT_EQ(vl::lock_owner_json(*owner), vl::lock_owner_json(*vl::parse_lock_owner(vl::lock_owner_json(*owner))));
  const char* bad[] = {
      R"({"pid":1,"host":"h","startedUnixMs":2,"heartbeatUnixMs":3})",                                  // missing
      R"({"pid":1,"host":"h","host":"g","startedUnixMs":2,"heartbeatUnixMs":3,"transactionId":"t"})",  // twice
      R"({"pid":-1,"host":"h","startedUnixMs":2,"heartbeatUnixMs":3,"transactionId":"t"})",            // signed
      R"({"pid":1,"host":"h","startedUnixMs":2,"heartbeatUnixMs":3,"transactionId":"t"} {})",         // trailing
  };
  for (const char* text : bad) EXPECT_FALSE(vl::parse_lock_owner(text).ok()) << text;
}

TEST(JobLock, HostNameFallsBackFromBlankHostnameToTheSystemName) {
  char system_name[256] = {};
  // One byte is held back so the zeroed buffer stays terminated even if the name is cut.
  ASSERT_EQ(::gethostname(system_name, sizeof system_name - 1), 0);
  {
    // A value of only a space and a tab counts as no host name at all.
    vltest::ScopedEnv env("HOSTNAME", std::string(" \t "));
    EXPECT_EQ(vl::local_host_name(), system_name);
  }
  {
    vltest::ScopedEnv env("HOSTNAME", std::string(" edit-bay "));
    EXPECT_EQ(vl::local_host_name(), " edit-bay ");  // not blank: used untrimmed
  }
}

TEST(JobLock, TransactionIdsAreVersionFourUuids) {
  // The set drops duplicates, so a size of 50 at the end proves that all ids differ.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = vl::new_transaction_id();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
