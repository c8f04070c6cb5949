// Random ids, the diagnostics switch, the event log, the install id, the ring and the panel context.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "core/log.h"
#include "diagnostics/panel_context.h"
#include "panel/neighbour_fakes.h"
#include "support/fixtures.h"

namespace {

TEST(RandomHexId, SixteenBytesAsLowercaseHex) {
  vltest::FakeEntropy entropy;
  entropy.next = 0xf0;  // 0xf0 .. 0xff: every digit above 9 shows up in lower case
  auto id = vl::make_random_hex_id(entropy);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

// A failed entropy source has to surface as an error with a text, so a caller never gets an id
// built from bytes that were not filled in.
TEST(RandomHexId, FailsWithoutRandomBytes) {
  vltest::FakeEntropy entropy;
  entropy.works = false;
  auto id = vl::make_random_hex_id(entropy);
  ASSERT_FALSE(id);
  EXPECT_FALSE(id.error().empty());
}

// Each id is 32 hex digits, or 128 random bits, so a repeat among the 1,225 pairs that 50 ids form
// is practically impossible and the test does not fail by chance.
TEST(RandomHexId, SystemIdsDiffer) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto id = vl::make_random_hex_id(vl::platform::system_entropy());
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    ids.insert(*id);
  }
  // The set drops duplicates, so a size of 50 means that no two ids were equal.
  EXPECT_EQ(ids.size(), 50u);
}

}  // namespace

namespace {

// Sets VL_LADYBUG (or removes it) for one test and restores it afterwards.
class LadybugEnv {
 public:
  // The old value is copied into a string before the variable changes, because the pointer from
  // getenv may no longer be valid after setenv or unsetenv. A null value removes the variable,
  // while an empty string sets it to empty; the switch test uses both.
  explicit LadybugEnv(const char* value) {
    if (const char* old = std::getenv("VL_LADYBUG")) saved_ = old;
    if (value) ::setenv("VL_LADYBUG", value, 1);
    else ::unsetenv("VL_LADYBUG");
  }
  // Guards may be nested: destructors run in reverse order, so an inner guard puts back the outer
  // guard's value before the outer one restores what the process started with.
  ~LadybugEnv() {
    if (saved_) ::setenv("VL_LADYBUG", saved_->c_str(), 1);
    else ::unsetenv("VL_LADYBUG");
  }

 private:
  // Empty means the variable was not set at all. That differs from a saved empty string, which the
  // destructor writes back as an empty value.
  std::optional<std::string> saved_;
};

// Spellings are compared exactly: "OFF" and "off" turn the log off, but "Off", "no", "false", an
// empty value and an unset variable all leave it on.
TEST(Ladybug, SwitchIsOffOnlyForItsThreeSpellings) {
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"0", false}, {"OFF", false}, {"off", false},
                                                {"Off", true},  {"no", true}, {"false", true}, {"", true},
                                                {"1", true}};
  for (const auto& [value, on] : cases) {
    // The guard lives for one pass of the loop, so each case starts from the original environment.
    LadybugEnv env(value);
    EXPECT_EQ(vl::ladybug_enabled(), on) << (value ? value : "<unset>");
  }
}

std::string log_path(const std::string& folder) { return folder + "/ladybug-events.log"; }

TEST(Ladybug, EventLinesAndTheTrimAtTwentyMebibytes) {
  LadybugEnv env(nullptr);
  // The test does not create the "diagnostics" subfolder, so the first append has to make it
  // before it can write.
  std::string folder = vltest::fresh_dir("ladybug-log") + "/diagnostics";
  vl::append_ladybug_event(folder, "run1", vl::LogEventCode::SESSION_STARTED);
  vl::append_ladybug_event(folder, "run1", vl::LogEventCode::PANEL_IMPORT_TIMEOUT);
  EXPECT_EQ(vltest::read_file(log_path(folder)), "[\"run1\",\"SESSION_STARTED\"]\n[\"run1\",\"PANEL_IMPORT_TIMEOUT\"]\n");

  // One byte under the limit: kept whole.
  const size_t limit = 20971520;
  std::string almost(limit - 1, 'x');
  // Line feeds at bytes 99, 199 and so on make this a log of 100-byte lines, so a trim would have
  // places to cut and would show up as a smaller file.
  for (size_t i = 99; i < almost.size(); i += 100) almost[i] = '\n';
  vltest::write_file(log_path(folder), almost);
  vl::append_ladybug_event(folder, "r", vl::LogEventCode::RENDER_START);
  // The limit is compared with the size before the append. The 20,971,519 bytes are kept and 21
  // are added, which leaves 20,971,540 bytes, more than the limit, until a later append trims.
  EXPECT_EQ(vltest::read_file(log_path(folder)).size(), almost.size() + std::string("[\"r\",\"RENDER_START\"]\n").size());

  // At the limit: cut to the whole lines after the first line feed at or after byte 4,194,304.
  std::string full(limit, 'y');
  // The first feed sits at byte 4,194,341, so the kept part starts at 4,194,342 and is 16,777,178
  // bytes long. The second feed, 1,000 bytes further on, shows that the cut stops at the first one
  // it meets.
  const size_t first_feed = 4194304 + 37;
  full[first_feed] = '\n';
  full[first_feed + 1000] = '\n';
  vltest::write_file(log_path(folder), full);
  vl::append_ladybug_event(folder, "r", vl::LogEventCode::RENDER_EXIT0);
  std::string trimmed = vltest::read_file(log_path(folder));
  // The kept tail ends in 'y' without a line feed, and the new entry follows it directly: the
  // append adds no separator of its own.
  EXPECT_EQ(trimmed, full.substr(first_feed + 1) + "[\"r\",\"RENDER_EXIT0\"]\n");
  // The trim leaves nothing beside the log.
  EXPECT_EQ(vltest::list_dir(folder), std::vector<std::string>{"ladybug-events.log"});

  {
    // With the switch off the append must not touch the file. The inner block ends the guard, so
    // the variable is unset again afterwards.
    LadybugEnv off("off");
    vl::append_ladybug_event(folder, "r", vl::LogEventCode::RENDER_START);
  }
  EXPECT_EQ(vltest::read_file(log_path(folder)), trimmed);
}

TEST(Ladybug, ReadingTheLogSkipsLinesThatAreNotTwoStringsNamingACode) {
  // Blanks inside the array are accepted. The other lines fail one by one: one element, three
  // elements, an unknown name, a name in the wrong case, an object, and a last entry that breaks
  // off in the middle of its name.
  const std::string text =
      "[ \"a\" , \"SESSION_STARTED\" ]\n"
      "[\"a\"]\n"
      "[\"a\",\"MEDIA_PROBE_OK\",\"x\"]\n"
      "[\"a\",\"NOT_A_CODE\"]\n"
      "[\"b\",\"session_started\"]\n"
      "{\"a\":1}\n"
      "[\"b\",\"PANEL_IMPORT_OK\"]\n"
      "[\"c\",\"RENDER_ST";
  std::vector<std::string> codes;
  // The offset carries the reading position from call to call, so it must start at 0 and be left
  // alone between calls. Skipped lines do not end the loop; only an empty result does.
  size_t offset = 0;
  while (auto code = vl::next_logged_event_code(text, &offset)) codes.emplace_back(vl::log_event_code_name(*code));
  EXPECT_EQ(codes, (std::vector<std::string>{"SESSION_STARTED", "PANEL_IMPORT_OK"}));
}

TEST(Ladybug, InstallIdIsCreatedPrivateAndAnInvalidOneIsNeverOverwritten) {
  std::string folder = vltest::fresh_dir("ladybug-install") + "/diagnostics";
  vltest::FakeEntropy entropy;
  auto made = vl::ensure_install_id(folder, entropy);
  ASSERT_TRUE(made) << made.error();
  // The fake hands out 00, 01, 02 and so on, which makes the expected id predictable.
  EXPECT_EQ(*made, "000102030405060708090a0b0c0d0e0f");
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/ladybug-install-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*vl::ensure_install_id(folder, entropy), *made);  // stays across calls

  struct Case {
    std::string stored;
    const char* answer;  // null: refused as invalid
  };
  const Case cases[] = {
      {"abc", nullptr},
      {"abcd efgh", nullptr},
      {"abcdefgh-1234\n", "abcdefgh-1234"},
      {std::string(64, 'A'), nullptr},
      {std::string(65, 'A'), nullptr},
  };
  for (const auto& c : cases) {
    vltest::write_file(folder + "/ladybug-install-id", c.stored);
    auto id = vl::ensure_install_id(folder, entropy);
    // The row with 64 characters is handled here, before its null answer is looked at, and must
    // come back unchanged. With the 65-character row refused, 64 is the longest id accepted.
    if (c.stored.size() == 64) {
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, c.stored);
    } else if (c.answer) {
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, c.answer);
    } else {
      ASSERT_FALSE(id) << c.stored;
      EXPECT_EQ(id.error(), "Stored diagnostics install id is invalid");
      // A refused id stays on disk byte for byte; the call reports the error instead of replacing
      // the file with a new id.
      EXPECT_EQ(vltest::read_file(folder + "/ladybug-install-id"), c.stored);
    }
  }
}

TEST(Ladybug, RecentActionRingKeepsTheNewestSixtyFour) {
  LadybugEnv env(nullptr);
  vltest::FakeApp fake;
  // Pushing i % 16 for i = 0 to 64 makes 65 entries, one more than the ring holds. The entry for i
  // = 0 drops out, so the front is 1 and the back is 64 % 16 = 0.
  for (int i = 0; i < 65; ++i) vl::push_recent_action(*fake.app.state, static_cast<vl::RecentAction>(i % 16));
  auto ring = fake.app.state->diagnostics.snapshot().recent_actions;
  ASSERT_EQ(ring.size(), 64u);
  EXPECT_EQ(ring.front(), static_cast<vl::RecentAction>(1));
  EXPECT_EQ(ring.back(), static_cast<vl::RecentAction>(0));
  LadybugEnv off("0");
  // With the switch off the push is ignored, so the snapshot must equal the earlier one entry for
  // entry.
  vl::push_recent_action(*fake.app.state, vl::RecentAction::APP_STARTED);
  EXPECT_EQ(fake.app.state->diagnostics.snapshot().recent_actions, ring);
}

TEST(PanelContext, VersionsAreCheckedNamesFilteredAndListsCut) {
  EXPECT_FALSE(vl::merge_panel_diagnostic_context("beta1", std::nullopt, {}, {}));
  EXPECT_FALSE(vl::merge_panel_diagnostic_context("", std::nullopt, {}, {}));
  // This is 49 characters long and starts with a digit, so it is the length that gets it refused.
  EXPECT_FALSE(vl::merge_panel_diagnostic_context("1" + std::string(48, '0'), std::nullopt, {}, {}));
  EXPECT_EQ(vl::merge_panel_diagnostic_context("x", std::nullopt, {}, {}).error(), "Invalid panel version");
  std::vector<std::string> reasons(100, "too-short");
  std::vector<std::string> operations(40, "PANEL_SWAP");
  operations.insert(operations.begin(), "nope");
  // The 100 reasons are cut to 64 and the 41 operations to 32. Blanks around the panel version are
  // trimmed before it is stored.
  auto merged = vl::merge_panel_diagnostic_context("  2.1.0 (beta)  ", std::string("Premiere 25"), reasons, operations);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->panel_version, "2.1.0 (beta)");
  // A bad panel version refuses the whole merge, but a bad Premiere version is only left out:
  // "Premiere 25" does not start with a digit, and the merge still succeeds.
  EXPECT_FALSE(merged->premiere_version);
  EXPECT_EQ(merged->recent_reason_codes.size(), 64u);
  EXPECT_EQ(merged->last_operations.size(), 32u);
  EXPECT_EQ(vl::merge_panel_diagnostic_context("25.1", std::string(" 25.1 "), {}, {})->premiere_version, "25.1");
}

}  // namespace
