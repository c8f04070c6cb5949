/*
 * Checks the shell commands at two levels: pure helpers are fed tables of input and expected
 * result, while whole commands run through a CallHarness, after which their answer text, log file,
 * standard error or recorded platform lines are compared. Tests that need a loaded job or a
 * working list put it into the harness's app state before the call, because the commands answer
 * from that state. Files live in folders from fresh_dir, and changes to HOME and TZ are undone
 * when their guard object leaves scope.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "app/call_harness.h"
#include "app/shell_commands.h"
#include "support/fixtures.h"
#include "base/files.h"

namespace {

using nlohmann::json;
using vltest::Answer;
using vltest::CallHarness;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
    // The C library caches the time zone, so a new TZ is sure to take effect only after this call;
    // for other variables it changes nothing.
    tzset();
  }
  // Unset and empty are kept apart, so a variable that did not exist is removed again. Nested
  // guards for one name unwind in reverse order, each restoring what it found.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
    tzset();
  }

 private:
  // Only the pointer is stored, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(OverrideWords, SplitsAtUnicodeWhiteSpaceAndKeepsExactWords) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // A piece counts only when it equals a known word exactly, with case and punctuation included,
  // and repeats and order are kept. "theme: classic, notes" splits into "theme:", "classic," and
  // "notes", and only the last one matches.
  const std::vector<Case> cases = {
      {"classic\nnotes\n", {"classic", "notes"}},
      {"Classic", {}},
      {"notes notes", {"notes", "notes"}},
      {"notes;", {}},
      {"notesclassic", {}},
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"\tnotes\r\nclassic\f", {"notes", "classic"}},
      // the other white space of Unicode separates words too
      {"notes\u0085classic\u00A0notes\u1680classic", {"notes", "classic", "notes", "classic"}},
      {"notes\u2000classic\u200Anotes\u2028classic\u2029notes", {"notes", "classic", "notes", "classic", "notes"}},
      {"notes\u202Fclassic\u205Fnotes\u3000classic", {"notes", "classic", "notes", "classic"}},
      // a zero-width space is not white space
      {"notes\u200Bclassic", {}},
      {"theme: classic, notes", {"notes"}},
      // text that is not UTF-8 gives nothing at all
      {"classic notes \xFF", {}},
      {"classic \xC3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::override_words(c.text), c.words) << c.text;
}

TEST(UiOverrides, ReadsTheOverrideFileOfTheSupportFolder) {
  std::string home = vltest::fresh_dir("a1-home");
  ScopedEnv env("HOME", home);
  CallHarness h;
  // Each use calls the command again, so a change to the file must show without a new harness. The
  // ok check also means that an unreadable file has to give an empty list and not an error.
  auto overrides = [&] {
    Answer a = h.call("ui_overrides", json::object());
    EXPECT_TRUE(a.ok) << a.text;
    return a.value();
  };
  // No folder, no file.
  EXPECT_EQ(overrides(), json::array());
  std::string dir = vltest::app_support_dir(home);
  ASSERT_TRUE(vl::make_folders(dir).ok());
  std::string file = dir + "/.zivazor";
  vltest::write_file(file, "classic\nnotes\nnotes\n");
  EXPECT_EQ(overrides(), json::array({"classic", "notes", "notes"}));
  // The lone byte 0x80 is not valid UTF-8, so even the good word before it is dropped.
  vltest::write_file(file, "notes \x80\n");
  EXPECT_EQ(overrides(), json::array());
  // Larger than the cap: not read.
  vltest::write_file(file, "classic" + std::string(1024 * 1024, ' '));
  // The file is 7 + 1048576 bytes, and its text would split into the single word "classic", so an
  // empty list can only come from the size limit.
  EXPECT_EQ(overrides(), json::array());
  // A link to a regular file is read; a folder is not a file.
  ASSERT_EQ(unlink(file.c_str()), 0);
  vltest::write_file(home + "/words", "notes");
  ASSERT_EQ(symlink((home + "/words").c_str(), file.c_str()), 0);
  EXPECT_EQ(overrides(), json::array({"notes"}));
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  EXPECT_EQ(overrides(), json::array());
}

TEST(TimingText, RemovesControlCharactersAndKeeps600Characters) {
  struct Case {
    std::string text;
    std::string kept;
  };
  // This letter takes two bytes in UTF-8. The 600 that are kept fill 1200 bytes, where a cut at
  // 600 bytes would leave only 300 letters.
  std::string e_acute = "\u00e9";
  std::string seven_hundred_e, six_hundred_e;
  for (int i = 0; i < 700; ++i) seven_hundred_e += e_acute;
  for (int i = 0; i < 600; ++i) six_hundred_e += e_acute;
  // Removal comes before counting: ten newlines, 600 b and a c give exactly the 600 b. U+0080 to
  // U+009F count as control characters, but U+00A0 stays. The NUL case passes its length, and the
  // literal after \x7F is split so that the b is not read as another hex digit.
  const std::vector<Case> cases = {
      {std::string(1000, 'a'), std::string(600, 'a')},
      {"a\tb\nc\rd", "abcd"},
      {"", ""},
      {std::string("x\0y", 3), "xy"},
      {"a\x7F" "b\u0080c\u009Fd\u00A0e", "abcd\u00A0e"},
      // characters, not bytes
      {seven_hundred_e, six_hundred_e},
      // removed characters do not count
      {std::string(10, '\n') + std::string(600, 'b') + "c", std::string(600, 'b')},
      {"lap 1 \u00B7 12ms", "lap 1 \u00B7 12ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::sanitize_timing_text(c.text), c.kept) << c.text.substr(0, 20);
}

TEST(TimingText, LineHasLocalTimeAndMiddleDot) {
  ScopedEnv tz("TZ", "UTC");
  // The time is one day plus 3661 seconds, which is 1 hour, 1 minute and 1 second into 2 January.
  EXPECT_EQ(vl::refresh_timing_line("list 12ms", 86400 + 3661), "1970-01-02 01:01:01 \u00B7 list 12ms\n");
  EXPECT_EQ(vl::refresh_timing_line("", 0), "1970-01-01 00:00:00 \u00B7 \n");
  // In a POSIX TZ value the sign counts westward, so "UTC-2" is two hours ahead of UTC and time 0
  // reads 02:00.
  ScopedEnv tz2("TZ", "UTC-2");
  EXPECT_EQ(vl::refresh_timing_line("x", 0), "1970-01-01 02:00:00 \u00B7 x\n");
}

TEST(LogUiTiming, AppendsOneLinePerCallToTheLoadedJob) {
  CallHarness h;
  std::string job = vltest::fresh_dir("a1-job");
  std::string log = job + "/data/refresh-timings.log";
  // No loaded job, then a job without a data folder: nothing is written.
  EXPECT_EQ(h.call("log_ui_timing", {{"line", "lap"}}).text, "null");
  h.app.state->job_folders.set({job});
  EXPECT_EQ(h.call("log_ui_timing", {{"line", "lap"}}).text, "null");
  EXPECT_FALSE(vltest::file_exists(job + "/data"));

  ASSERT_TRUE(vl::make_folders(job + "/data").ok());
  EXPECT_EQ(h.call("log_ui_timing", {{"line", std::string(1000, 'z')}}).text, "null");
  EXPECT_EQ(h.call("log_ui_timing", {{"line", "first\tsecond\nthird\r"}}).text, "null");
  EXPECT_EQ(h.call("log_ui_timing", {{"line", ""}}).text, "null");
  auto lines = vltest::split_lines(vltest::read_file(log));
  // Three lines for three calls also shows that the two earlier calls left nothing behind, and
  // that the newline inside the second text did not split it.
  ASSERT_EQ(lines.size(), 3u);
  // The two hex escapes are the UTF-8 bytes of the middle dot, since the pattern is matched byte
  // by byte. The trailing space belongs to the stamp, so an empty text still leaves it.
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \xC2\xB7 )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + std::string(600, 'z')))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "firstsecondthird"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp))) << lines[2];
  EXPECT_EQ(vltest::read_file(log).back(), '\n');
}

TEST(LogUiTiming, NeverWritesThroughALinkOrIntoAPipe) {
  std::string job = vltest::fresh_dir("a1-job-link");
  ASSERT_TRUE(vl::make_folders(job + "/data").ok());
  std::string log = job + "/data/refresh-timings.log";
  std::string elsewhere = job + "/elsewhere.txt";
  vltest::write_file(elsewhere, "keep\n");
  ASSERT_EQ(symlink(elsewhere.c_str(), log.c_str()), 0);
  EXPECT_FALSE(vl::append_refresh_timing_line(job, "line\n").ok());
  EXPECT_EQ(vltest::read_file(elsewhere), "keep\n");

  // A FIFO at the name: refused at once instead of waiting for a reader.
  ASSERT_EQ(unlink(log.c_str()), 0);
  ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
  EXPECT_FALSE(vl::append_refresh_timing_line(job, "line\n").ok());

  // The command answers null all the same.
  CallHarness h;
  // The FIFO still stands at the log's name, so this call meets the same refusal.
  h.app.state->job_folders.set({job});
  EXPECT_EQ(h.call("log_ui_timing", {{"line", "lap"}}).text, "null");
}

TEST(RecordStartupTiming, WritesOneLineToStandardError) {
  CallHarness h;
  struct Case {
    json args;
    std::string line;
  };
  // The largest unsigned 64-bit number is parsed from JSON text and must print in full, without
  // turning negative or rounding. An extra key is ignored.
  const std::vector<Case> cases = {
      {{{"shellMs", 12}, {"settingsMs", 0}, {"reopenMs", 0}, {"firstRowsMs", 0}},
       "startup-timing: shell=12 settings=0 reopen=0 first-rows=0 ms\n"},
      {{{"shellMs", 0}, {"settingsMs", 0}, {"reopenMs", 0}, {"firstRowsMs", 0}, {"extra", true}},
       "startup-timing: shell=0 settings=0 reopen=0 first-rows=0 ms\n"},
      {json::parse(R"({"shellMs":18446744073709551615,"settingsMs":3,"reopenMs":40,"firstRowsMs":512})"),
       "startup-timing: shell=18446744073709551615 settings=3 reopen=40 first-rows=512 ms\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    Answer a = h.call("record_startup_timing", c.args);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(err, c.line);
  }
}

TEST(RevealSelects, ExistingPathsAndNamesWithAnExtension) {
  std::string dir = vltest::fresh_dir("a1-reveal-select");
  struct Case {
    std::string path;
    bool select;
  };
  // An existing path is selected whatever its name; a vanished one only if its last component has
  // a full stop after the first character, even with nothing behind it, as in "clip.".
  const std::vector<Case> cases = {
      {dir, true},                      // an existing folder
      {dir + "/gone.mov", true},        // vanished, with an extension
      {dir + "/gone", false},           // vanished, without one
      {dir + "/.hidden", false},        // a leading full stop is no extension
      {dir + "/gone/..", false},
      {dir + "/clip.", true},
      {dir + "/archive.tar.gz", true},
      {dir + "/gone.d/clip", false},    // only the last component counts
  };
  for (const auto& c : cases) EXPECT_EQ(vl::reveal_selects(c.path), c.select) << c.path;
}

TEST(Reveal, ShowsOnlyFilesOfTheJobAndItsWorkingList) {
  CallHarness h;
  std::string root = vltest::fresh_dir("a1-reveal");
  std::string source = root + "/footage/clip.mov";
  std::string job = root + "/job";
  std::string trim = job + "/trims/clip_trim1.mov";
  std::string outside = root + "/other.mov";
  ASSERT_TRUE(vl::make_folders(root + "/footage").ok());
  ASSERT_TRUE(vl::make_folders(job + "/trims").ok());
  vltest::write_file(source, "s");
  vltest::write_file(trim, "t");
  vltest::write_file(outside, "o");
  ASSERT_EQ(symlink(trim.c_str(), (root + "/trim-link.mov").c_str()), 0);
  h.app.state->working_list.set({source});
  h.app.state->job_folders.set({job});

  struct Case {
    std::string command;
    std::string path;
    std::string answer;    // "null" or the error sentence
    std::string revealed;  // the path handed to the file manager ("" for none)
  };
  // Links and ".." are resolved before the check, so the link outside the job reveals the trim
  // itself. A missing path is reported as missing, not as foreign. reveal_source accepts less than
  // reveal_path: the trim lies in the job folder but is refused as a source.
  const std::vector<Case> cases = {
      {"reveal_path", source, "null", source},
      {"reveal_path", trim, "null", trim},
      {"reveal_path", job + "/trims", "null", job + "/trims"},
      {"reveal_path", root + "/trim-link.mov", "null", trim},
      {"reveal_path", "/etc", "Output path is not part of the current working list or this job's generated media.", ""},
      {"reveal_path", outside, "Output path is not part of the current working list or this job's generated media.", ""},
      {"reveal_path", root + "/missing.mov", "Output path no longer exists.", ""},
      {"reveal_source", source, "null", source},
      {"reveal_source", root + "/footage/../footage/clip.mov", "null", source},
      {"reveal_source", trim, "Source is not part of the current working list.", ""},
      {"reveal_source", root + "/missing.mov", "Source no longer exists.", ""},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    Answer a = h.call(c.command, {{"path", c.path}});
    EXPECT_EQ(a.text, c.answer) << c.command << " " << c.path;
    EXPECT_EQ(a.ok, c.answer == "null");
    auto reveals = h.lines_with("platform");
    // The harness returns the platform lines of all calls so far, so those already seen are
    // skipped. The min keeps the start iterator in range should the list ever be shorter.
    std::vector<json> fresh(reveals.begin() + std::min(seen, reveals.size()), reveals.end());
    seen = reveals.size();
    if (c.revealed.empty()) {
      EXPECT_TRUE(fresh.empty()) << c.path;
    } else {
      ASSERT_EQ(fresh.size(), 1u) << c.path;
      EXPECT_EQ(fresh[0], json({{"platform", "reveal"}, {"path", c.revealed}, {"select", true}}));
    }
  }
}

class FailingRevealer final : public vl::platform::Revealer {
 public:
  std::optional<std::string> reveal(const std::string&, bool) override { return "No such file or directory"; }
};

TEST(Reveal, AnswersTheFileManagersFailure) {
  CallHarness h;
  FailingRevealer failing;
  h.app.platform.revealer = &failing;
  std::string dir = vltest::fresh_dir("a1-reveal-fail");
  h.app.state->job_folders.set({dir});
  // The folder exists and is the loaded job's own, so the path checks pass and the error can only
  // come from the revealer.
  Answer a = h.call("reveal_path", {{"path", dir}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "No such file or directory");
}

}  // namespace
