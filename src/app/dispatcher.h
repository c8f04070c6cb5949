#pragma once
// The one dispatcher of page commands: exact name match against the command table, argument
// decoding in declared order, synchronous commands on one serial command thread (arrival
// order, one at a time), asynchronous ones on a bounded blocking pool, main-loop ones (the
// native dialogs) started on the main thread and answered by the platform; every answer is
// handed back to the main thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace vl {

struct App;
struct CommandSpec;

class Dispatcher {
 public:
  // Dispatches against command_table().
  explicit Dispatcher(App& app);
  // Dispatches against the given rows instead (tests use small tables of their own).
  Dispatcher(App& app, std::vector<CommandSpec> table);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Takes one page call. `reply` is called exactly once, on the main thread (through the
  // desktop's post_to_main): with the answer's JSON text, or with the error sentence (an
  // unknown name answers "command {} not found"). Returns false for an unknown name.
  bool invoke(const std::string& cmd, const nlohmann::json& args, platform::ReplyFn reply);

  // Runs blocking work of a command body on the pool (for bodies that start more work and do
  // not wait for it: asynchronous bodies already run on the pool, so one that waits for work it
  // spawned could wait for a free thread forever when every thread does the same).
  void spawn_blocking(std::function<void()> work);

  // At most this many pool threads; further work waits in the queue.
  static constexpr size_t kMaxPoolThreads = 64;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl
