/*
 * Turns the physical core count into engine limits, and the platform's process table into a short
 * ranking of memory use. For the ranking, memory_users pulls rows from PsMemoryRows until none are
 * left; the reader does not hand out our own processes but sums them inside. That sum is complete
 * only after the last row, so it must be read after the loop. The diagnostic reply joins this
 * ranking with the last engine notice.
 */
#include "batch/engine_capacity.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/app.h"
#include "core/pressure.h"

namespace vl {

namespace {

constexpr unsigned kMaxCeiling = 8;
constexpr std::string_view kNoChange = "No engine changes this run.";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Our executable, its engine children and the FFmpeg programs, under any of the names and
// bundles the application ships with.
bool is_own_process(std::string_view path, std::string_view name) {
  for (std::string_view bundle : {"/Velloran.app/", "/Velloran-tessmark.app/"}) {
    if (path.find(bundle) != std::string_view::npos) return true;
  }
  static constexpr std::array<std::string_view, 8> kNames = {"velloran-standalone", "velloran-core", "vl-analysis",
                                                             "vl-render",           "vl-probe",      "ffmpeg-analysis",
                                                             "ffmpeg-encode",       "ffprobe"};
  for (std::string_view own : kNames) {
    if (name == own) return true;
    // A listed name followed by "-" and anything more also counts: "ffprobe-x" is ours, "ffprobe2"
    // is not.
    if (name.size() > own.size() && name.substr(0, own.size()) == own && name[own.size()] == '-') return true;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json engine_capacity_reply(unsigned physical_cores) {
  unsigned cores = std::max(physical_cores, 1u);
  // Half the cores, rounded down, held between 1 and 8: 1 core gives 1, 7 give 3, 16 or more give
  // 8.
  unsigned ceiling = cores <= 1 ? 1 : cores >= 16 ? 8 : cores / 2;
  return nlohmann::ordered_json{{"physicalCores", cores}, {"defaultCeiling", ceiling}, {"maxCeiling", kMaxCeiling}};
}

std::optional<std::pair<std::string, uint64_t>> PsMemoryRows::next_ps_memory_row() {
  while (!rest_.empty()) {
    size_t end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    line = trim(line);
    size_t gap = 0;
    while (gap < line.size() && !is_space(line[gap])) ++gap;
    // After trimming, a line with no inner white space has no path to report; blank lines are
    // dropped here too.
    if (gap == line.size()) continue;
    auto kib = parse_unsigned_text(line.substr(0, gap));
    std::string_view path = trim(line.substr(gap));
    if (!kib || path.empty()) continue;
    size_t slash = path.rfind('/');
    std::string_view name = path;
    // A path that ends in "/" keeps its full text as the name, since cutting it there would leave
    // an empty one.
    if (slash != std::string_view::npos && slash + 1 < path.size()) name = path.substr(slash + 1);
    if (is_own_process(path, name)) {
      own_kib_ += *kib;
      continue;
    }
    return std::pair{std::string(name), *kib};
  }
  return std::nullopt;
}

nlohmann::ordered_json memory_users(std::string_view ps_text) {
  PsMemoryRows rows(ps_text);
  std::vector<std::pair<std::string, uint64_t>> list;
  while (auto row = rows.next_ps_memory_row()) list.push_back(std::move(*row));
  if (rows.own_kib() > 0) list.emplace_back("Velloran", rows.own_kib());
  // Stable, so equal sizes keep their list order; our own row, added last, comes after others of
  // the same size.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (size_t i = 0; i < list.size() && i < 5; ++i) {
    uint64_t kib = list[i].second;
    // Integer division cuts instead of rounding: 2050000 KiB is 1 whole unit with 1001424 left,
    // which gives 9 tenths, so 1.9 and not 2.0.
    double gigabytes = static_cast<double>(kib / 1048576) + static_cast<double>(kib % 1048576 * 10 / 1048576) / 10.0;
    out.push_back(nlohmann::ordered_json{{"name", list[i].first}, {"gigabytes", gigabytes}});
  }
  return out;
}

Outcome engine_capacity(App&, const CallArgs&) { return Outcome::value_of(engine_capacity_reply(physical_cpu_count())); }

Outcome engine_diagnostic(App& app, const CallArgs&) {
  std::string last_change = app.state->last_engine_notice.snapshot().value_or(std::string(kNoChange));
  std::optional<std::string> table;
  if (app.platform.processes) table = app.platform.processes->memory_table();
  // Without a process source or a table the reply still carries an array, just an empty one.
  nlohmann::ordered_json processes = table ? memory_users(*table) : nlohmann::ordered_json::array();
  return Outcome::value_of(nlohmann::ordered_json{{"lastChange", last_change}, {"processes", processes}});
}

}  // namespace vl
