/*
 * Pins the exact text of ramp job lines and done lines, and checks the file append that stores
 * such lines. One sample job feeds the JSON and key checks; these compare whole strings, so a
 * change in member order or number format fails here. The append checks write real files in fresh
 * folders, and the last one forks several processes onto one file to show that every line lands
 * whole.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "render/rampjobs.h"
#include "support/fixtures.h"

namespace vl {
namespace {

RampJob sample_job() {
  RampJob j;
  j.clip = "clip.mov (A)";
  j.file = "/in/clip.mov";
  j.dest = "/out/footage/trims/clip_trimA.mov";
  j.M = "A";
  j.inS = 1.25;
  j.outS = 4;
  j.srcFps = 29.97002997002997;
  j.srcDuration = 12;
  j.outDur = 2.75;
  j.score = 0.123;
  j.conf = "REVIEW";
  j.floorRelaxed = true;
  j.analysisWidth = 1280;
  return j;
}

TEST(RampJobLine, FifteenMembersInOrder) {
  RampJob j = sample_job();
  EXPECT_EQ(ramp_job_json(j),
            "{\"clip\":\"clip.mov (A)\",\"file\":\"/in/clip.mov\",\"dest\":\"/out/footage/trims/clip_trimA.mov\","
            "\"M\":\"A\",\"inS\":1.25,\"outS\":4,\"srcFps\":29.97002997002997,\"srcDuration\":12,"
            "\"conformSpd\":null,\"stabDur\":null,\"outDur\":2.75,\"score\":0.123,\"conf\":\"REVIEW\","
            "\"floorRelaxed\":true,\"analysisWidth\":1280}");
  // Set values replace the two nulls seen above; 1e-7 must keep its short exponent, not 1e-07 or
  // 0.0000001.
  j.conformSpd = std::vector<double>{0.5, 1e-7, 2};
  j.stabDur = 2.5;
  std::string line = ramp_job_json(j);
  EXPECT_NE(line.find("\"conformSpd\":[0.5,1e-7,2],\"stabDur\":2.5,"), std::string::npos) << line;
  EXPECT_EQ(ramp_job_key(j), "clip.mov (A)|A|/out/footage/trims/clip_trimA.mov");
}

TEST(RampDoneLines, ShortAndInlineForms) {
  EXPECT_EQ(ramp_done_line("c|A|/t.mov"), "{\"key\":\"c|A|/t.mov\"}");
  using namespace std::chrono;
  auto t = system_clock::time_point(milliseconds(1709283907042));  // 2024-03-01T09:05:07.042Z
  EXPECT_EQ(ramp_done_inline_line("k", t), "{\"key\":\"k\",\"ts\":\"2024-03-01T09:05:07.042Z\",\"by\":\"inline-manual-bake\"}");
}

TEST(RampDoneLines, ClockTextIsZeroPadded) {
  using namespace std::chrono;
  // The -1 case needs flooring to the second: one millisecond before the epoch is 23:59:59 plus
  // 999 ms, not zero seconds with a negative fraction.
  struct Case {
    long long ms;
    std::string want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {4102444799999, "2099-12-31T23:59:59.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rfc3339_utc_millis(system_clock::time_point(milliseconds(c.ms))), c.want);
}

TEST(AppendLine, CreatesAndAppends) {
  std::string dir = vltest::fresh_dir("append");
  std::string path = dir + "/ramp-jobs.jsonl";
  ASSERT_TRUE(append_line(path, "one").ok());
  ASSERT_TRUE(append_line(path, "two").ok());
  EXPECT_EQ(vltest::read_file(path), "one\ntwo\n");
  // Appending creates the file but not its parent folders.
  EXPECT_FALSE(append_line(dir + "/no/such/file", "x").ok());
}

TEST(AppendLine, ConcurrentWritersNeverInterleave) {
  std::string dir = vltest::fresh_dir("append-race");
  std::string path = dir + "/ramp-jobs.jsonl";
  constexpr int kWriters = 6;
  constexpr int kLines = 200;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Long lines make a split write visible.
      std::string body(6000, static_cast<char>('a' + w));
      // The result is dropped because a child cannot report to gtest; a lost line shows up in the
      // parent's count of 1200.
      for (int i = 0; i < kLines; ++i) (void)append_line(path, std::to_string(w) + ":" + body);
      // _exit ends the child without running the exit handlers it inherited from the test process.
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
  }
  auto lines = vltest::split_lines(vltest::read_file(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kLines));
  for (const auto& l : lines) {
    // One digit, a colon and 6000 letters; this holds only while kWriters stays at ten or below.
    ASSERT_EQ(l.size(), 6002u);
    char c = l.back();
    // The search starts after the "2:" style prefix, so a letter from another writer is found; the
    // next check ties digit 2 to letter c.
    EXPECT_EQ(l.find_first_not_of(c, 2), std::string::npos);
    EXPECT_EQ(l[0] - '0', c - 'a');
  }
}

}  // namespace
}  // namespace vl
