// Crash safety: a driver rewriting a 20 MB job file is killed with SIGKILL at random moments;
// after recovery the target is always exactly the old or the new content.
#include <signal.h>

#include <chrono>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "base/files.h"
#include "jobfiles/jobfiles_support.h"
#include "support/driver.h"

namespace {

std::string content_for(int version) {
  std::string bytes(20 * 1000 * 1000, '\0');
  std::mt19937 fill(static_cast<unsigned>(version));
  for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(fill());
  bytes.replace(0, 16, "version " + std::to_string(version) + "        ", 0, 16);
  return bytes;
}

TEST(CrashLoop, KilledRewritesRecoverToOldOrNewContent) {
  std::string job = vltest::fresh_dir("crash-job");
  std::string scratch = vltest::fresh_dir("crash-scratch");
  std::string target = job + "/data/session.json";
  ASSERT_TRUE(vl::make_folders(job + "/data").ok());
  std::string current = content_for(0);
  vltest::write_file(target, current);

  // Workers run the driver's own copy of the worker mode: the same code as the app's, without
  // loading the desktop libraries at every start.
  const vltest::DriverOptions options{.exe = VL_TEST_DRIVER};
  auto write_request = [&](const std::string& file) {
    return nlohmann::json{{"job", job}, {"target", target}, {"contentFile", file}};
  };
  // One undisturbed rewrite gives the span in which the kills land.
  std::string first = content_for(1);
  vltest::write_file(scratch + "/next", first);
  auto start = std::chrono::steady_clock::now();
  {
    vltest::Driver driver(options);
    auto done = driver.fn("write_job_file", write_request(scratch + "/next"));
    ASSERT_TRUE(done.ok) << done.error;
  }
  auto span_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  current = first;
  ASSERT_EQ(vl::sha256_hex(vltest::read_file(target)), vl::sha256_hex(current));

  std::mt19937 rng(20240611);
  int finished = 0, interrupted = 0;
  for (int round = 2; round < 22; ++round) {
    std::string next = content_for(round);
    vltest::write_file(scratch + "/next", next);
    int delay_ms = std::uniform_int_distribution<int>(0, static_cast<int>(span_ms))(rng);
    {
      vltest::Driver driver(options);
      auto answer = std::async(std::launch::async, [&] { return driver.fn("write_job_file", write_request(scratch + "/next")); });
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ::kill(driver.pid(), SIGKILL);
      answer.get();
      driver.wait_exit();
    }
    vltest::Driver recovery(options);
    auto recovered = recovery.fn("recover_rewrite_journal", {{"job", job}});
    ASSERT_TRUE(recovered.ok) << "round " << round << " after " << delay_ms << " ms: " << recovered.error;
    std::string digest = vl::sha256_hex(vltest::read_file(target));
    if (digest == vl::sha256_hex(next)) {
      current = next;
      ++finished;
    } else {
      ASSERT_EQ(digest, vl::sha256_hex(current)) << "round " << round << " after " << delay_ms << " ms";
      ++interrupted;
    }
    EXPECT_TRUE(vltest::names_with_prefix(job, ".velloran-portable-rewrite-").size() <= 1u);  // at most a .json.tmp
  }
  std::cout << "crash loop: " << finished << " rewrites finished, " << interrupted << " left the old content\n";
}

}  // namespace
