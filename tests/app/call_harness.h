#pragma once
// An App over the recording platform with a real Dispatcher, and a way to make one page call
// and wait for its answer while pumping the recording desktop's main-thread queue.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "core/runtime_state.h"
#include "recording_platform.h"

namespace vltest {

struct Answer {
  bool ok = false;
  std::string text;  // JSON text when ok, else the error sentence
  nlohmann::json value() const { return nlohmann::json::parse(text); }
};

class CallHarness {
 public:
  CallHarness() : rec_(out_, {}) { init(nullptr); }
  explicit CallHarness(std::vector<vl::CommandSpec> table) : rec_(out_, {}) { init(&table); }
  ~CallHarness() { dispatcher.reset(); }

  vl::App app;
  std::unique_ptr<vl::Dispatcher> dispatcher;
  vl::recording::RecordingPlatform& rec() { return rec_; }

  // Makes the call and pumps the main-thread queue until it is answered.
  Answer call(const std::string& cmd, const nlohmann::json& args) {
    auto slot = std::make_shared<std::optional<Answer>>();
    dispatcher->invoke(cmd, args, [slot](bool ok, const std::string& text) { *slot = Answer{ok, text}; });
    pump_until([&] { return slot->has_value(); });
    return slot->value_or(Answer{false, "<no answer>"});
  }

  // Runs posted main-thread work until the condition holds (fails the test after a long guard
  // that only a hang reaches).
  template <class Pred>
  void pump_until(Pred done) {
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (rec_.desktop.run_pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (std::chrono::steady_clock::now() > guard) {
        ADD_FAILURE() << "no answer";
        return;
      }
    }
  }

  // Every recorded line as written (key order kept).
  std::vector<std::string> raw_lines() const { return out_.lines(); }

  // The recorded platform lines that start with the given JSON key ("platform", "event").
  std::vector<nlohmann::json> lines_with(const std::string& key) const {
    std::vector<nlohmann::json> found;
    for (const auto& line : out_.lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains(key)) found.push_back(j);
    }
    return found;
  }

 private:
  void init(std::vector<vl::CommandSpec>* table) {
    app.platform = rec_.platform();
    app.state = vl::create_runtime_state(rec_.entropy);
    dispatcher = table ? std::make_unique<vl::Dispatcher>(app, std::move(*table))
                       : std::make_unique<vl::Dispatcher>(app);
    app.dispatcher = dispatcher.get();
    vl::platform::WindowConfig config;
    rec_.desktop.create_window(config, {});
  }

  mutable vl::recording::LineWriter out_;
  vl::recording::RecordingPlatform rec_;
};

}  // namespace vltest
