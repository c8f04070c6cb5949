#pragma once
// What the page learns about engines: how many this machine may run, and why the count is what
// it is (the last change and the largest memory users).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/command.h"

namespace vl {

// {physicalCores, defaultCeiling, maxCeiling} for a core count.
nlohmann::ordered_json engine_capacity_reply(unsigned physical_cores);

// Reads a process list of "rss path" lines (rss in KiB) one line at a time.
class PsMemoryRows {
 public:
  explicit PsMemoryRows(std::string_view text) : rest_(text) {}
  // The next process that is not one of ours, as (name, KiB); our own processes add their
  // memory to own_kib() instead. None when the list is exhausted.
  std::optional<std::pair<std::string, uint64_t>> next_ps_memory_row();
  uint64_t own_kib() const { return own_kib_; }

 private:
  std::string_view rest_;
  uint64_t own_kib_ = 0;
};

// The five largest memory users of a process list, ours counted as one "Velloran" row:
// [{name, gigabytes}], gigabytes cut to one decimal.
nlohmann::ordered_json memory_users(std::string_view ps_text);

Outcome engine_capacity(App& app, const CallArgs& args);
Outcome engine_diagnostic(App& app, const CallArgs& args);

}  // namespace vl
