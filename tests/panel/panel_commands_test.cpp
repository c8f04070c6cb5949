// The queue of commands waiting for the panel.
#include <gtest/gtest.h>

#include "panel/panel.h"
#include "panel/neighbour_fakes.h"

namespace {

using nlohmann::ordered_json;

// Copies the ids while holding the queue's lock, front first, so callers can compare them after
// the lock is released.
std::vector<uint64_t> queued_ids(vl::App& app) {
  std::vector<uint64_t> ids;
  auto lock = app.state->panel_state.pending_commands.lock();
  for (const auto& entry : app.state->panel_state.pending_commands.value) ids.push_back(entry.id);
  return ids;
}

TEST(PanelCommands, IdsCountUpAndTheCommandCarriesIdAndTarget) {
  vltest::FakeApp fake;
  EXPECT_EQ(vl::enqueue_panel_command(fake.app, {{"command", "fit-clips"}}), 1u);
  EXPECT_EQ(vl::enqueue_panel_command(fake.app, {{"type", "hotkey"}, {"chord", "Cmd+K"}}), 2u);
  // A command that is no object still takes the next id; it is delivered below with nothing but id
  // and target.
  EXPECT_EQ(vl::enqueue_panel_command(fake.app, ordered_json("not an object")), 3u);

  // The panel receives the oldest, members in ascending key order with id and target set; taking
  // removes nothing.
  EXPECT_EQ(vl::take_pending_command(fake.app, "panel").dump(), R"({"command":"fit-clips","id":1,"target":"panel"})");
  EXPECT_EQ(vl::take_pending_command(fake.app, "panel").dump(), R"({"command":"fit-clips","id":1,"target":"panel"})");
  // Commands wait per target: nothing was queued for "recovery", so it gets a null command
  // although the panel has three waiting.
  EXPECT_EQ(vl::take_pending_command(fake.app, "recovery").dump(), R"({"command":null})");
  EXPECT_TRUE(vl::acknowledge_panel_command(fake.app, 1));
  EXPECT_EQ(vl::take_pending_command(fake.app, "panel").dump(), R"({"chord":"Cmd+K","id":2,"target":"panel","type":"hotkey"})");
  EXPECT_TRUE(vl::acknowledge_panel_command(fake.app, 2));
  EXPECT_EQ(vl::take_pending_command(fake.app, "panel").dump(), R"({"id":3,"target":"panel"})");
  // Id 2 left the queue with its first acknowledgement, so a second one finds nothing and says so.
  EXPECT_FALSE(vl::acknowledge_panel_command(fake.app, 2));

  auto lock = fake.app.state->panel_state.pending_commands.lock();
  const auto& queue = fake.app.state->panel_state.pending_commands.value;
  ASSERT_EQ(queue.size(), 1u);
  for (const auto& entry : queue) {
    EXPECT_EQ(entry.target, "panel");
    // The test does not move the fake clock, so the time of queueing still equals its present
    // reading.
    EXPECT_EQ(entry.queued_at_ms, fake.clock.now.load());
  }
}

TEST(PanelCommands, AtMost256StayAndTheOldestGo) {
  vltest::FakeApp fake;
  for (int i = 0; i < 300; ++i) vl::enqueue_panel_command(fake.app, {{"command", "fit-clips"}});
  auto ids = queued_ids(fake.app);
  ASSERT_EQ(ids.size(), 256u);
  // 300 commands into 256 places push out 300 - 256 = 44, ids 1 to 44, so the queue starts at 45.
  EXPECT_EQ(ids.front(), 45u);
  EXPECT_EQ(ids.back(), 300u);
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
}

TEST(PanelCommands, CommandsTenSecondsOldAreDroppedAtTheNextEnqueue) {
  vltest::FakeApp fake;
  vl::enqueue_panel_command(fake.app, {{"command", "a"}});  // id 1 at t0
  fake.clock.now += 5000;
  vl::enqueue_panel_command(fake.app, {{"command", "b"}});  // id 2 at t0 + 5 s
  // Id 1 is now 5000 + 4999 = 9999 ms old, one short of the limit. One more millisecond makes it
  // 10000 and drops it, while id 2 is then 5000 ms old and stays.
  fake.clock.now += 4999;
  vl::enqueue_panel_command(fake.app, {{"command", "c"}});  // t0 + 9.999 s: nothing is old enough
  EXPECT_EQ(queued_ids(fake.app), (std::vector<uint64_t>{1, 2, 3}));
  fake.clock.now += 1;
  vl::enqueue_panel_command(fake.app, {{"command", "d"}});  // t0 + 10 s: the first goes
  EXPECT_EQ(queued_ids(fake.app), (std::vector<uint64_t>{2, 3, 4}));
  fake.clock.now += 60000;
  // A take sweeps as well.
  EXPECT_EQ(vl::take_pending_command(fake.app, "panel").dump(), R"({"command":null})");
  EXPECT_TRUE(queued_ids(fake.app).empty());
  vl::enqueue_panel_command(fake.app, {{"command", "e"}});
  // Ids go on from the last one given even after the queue has emptied, so a late acknowledgement
  // of an old id cannot hit a new command.
  EXPECT_EQ(queued_ids(fake.app), (std::vector<uint64_t>{5}));
}

}  // namespace
