#include "originals/watch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "core/app.h"
#include "core/events.h"
#include "core/runtime_state.h"
#include "base/result.h"
#include "mediatools/classify.h"
#include "originals/batch_pass.h"
#include "mediatools/raw_format.h"
#include "core/paths.h"
#include "base/utf8.h"

namespace vl {

namespace {

constexpr int64_t kPassIntervalMs = 5000;

// Route folders: the ramp kinds and the paces, in table order.
constexpr std::array<std::pair<const char*, const char*>, 4> kRampKinds{{
    {"Ease In", "easein"},
    {"Ease Out", "easeout"},
    {"Ease In and Out", "easeinout"},
    {"Middle", "middle"},
}};
constexpr std::array<std::pair<const char*, const char*>, 3> kPaces{{
    {"Slow", "slow"},
    {"Medium", "medium"},
    {"Fast", "fast"},
}};

// The status of a path (links followed) as a stamp, and whether it is a regular file; none when
// it cannot be read or its time lies before 1970.
struct PathStatus {
  FileChangeStamp stamp;
  bool regular = false;
};
std::optional<PathStatus> read_status(const std::string& path) {
  auto stamp = file_change_stamp(path);
  if (!stamp) return std::nullopt;
  PathStatus status;
  status.stamp = *stamp;
  status.regular = stat_is_regular(path);
  return status;
}

// The raw entry names of one listing with the types the listing gives ("." and ".." left out),
// in listing order or sorted by name (raw bytes; a name that begins another comes first);
// nothing when the folder cannot be listed.
struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};
std::optional<std::vector<Entry>> list_entries(const std::string& folder, bool by_name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<Entry> entries;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::move(name), entry->d_type});
  }
  ::closedir(dir);
  if (by_name) {
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  }
  return entries;
}

// The entry's own type: from the listing, or from lstat when the file system did not say.
unsigned char own_type(const std::string& path, unsigned char listed) {
  if (listed != DT_UNKNOWN) return listed;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

bool scan_over(MediaScan& scan) {
  if (scan.entries >= MediaScan::kEntryLimit || std::chrono::steady_clock::now() - scan.start > MediaScan::kTimeLimit) {
    scan.truncated = true;
    return true;
  }
  return false;
}

// The folder's path without trailing separators, so that one folder is listed once per scan.
std::string folder_key(const std::string& folder) {
  std::string key = folder;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// The supported video files of one listing of the folder, in listing order.
void add_folder_videos(const std::string& folder, const std::optional<std::string>& ramp,
                       const std::optional<std::string>& pace, std::vector<WatchCandidate>& out) {
  auto entries = list_entries(folder, false);
  if (!entries) return;
  for (const auto& entry : *entries) {
    std::string path = child_path(folder, entry.name);
    if (is_supported_video_file(path)) out.push_back({std::move(path), ramp, pace, std::nullopt});
  }
}

bool dropped_as_raw(const std::string& path) {
  auto name = file_name_of(path);
  std::string extension = lower_extension(name.value_or(""));
  if (extension == "braw" || extension == "ari" || extension == "crm" || extension == "r3d") return true;
  return extension == "mxf" && raw_format_label(path).has_value();
}

// Ended passes of the task, for the test driver.
struct PassCount {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t ended = 0;
};
PassCount& pass_count() {
  static auto* count = new PassCount;  // the task outlives static destruction
  return *count;
}

void run_watch_task(App& app, RuntimeState& state) {
  platform::Clock& clock = app.platform.clock ? *app.platform.clock : platform::system_clock();
  WatchTask task;
  std::mutex nap_mutex;
  std::condition_variable nap;  // never signalled: the wait ends with the clock
  for (;;) {
    std::vector<WatchCandidate> ready = task.run_pass(state);
    if (!ready.empty()) {
      nlohmann::ordered_json items = nlohmann::ordered_json::array();
      for (const auto& item : ready) items.push_back(watch_item_json(item));
      (void)emit_event(app, Event::watch_ready, items);
    }
    if (!task.refused().empty()) {
      const std::string sentence =
          non_utf8_name_refusal("analyse footage", "let the watch folder pick it up again", task.refused());
      std::fprintf(stderr, "Velloran: %s\n", sentence.c_str());
      (void)emit_event(app, Event::batch_warning, nlohmann::ordered_json{{"message", sentence}});
    }
    // The wait starts when the pass ends; the wake time is fixed before the pass is counted, so
    // a clock moved right after the count is not missed.
    const int64_t wake = clock.now_ms() + kPassIntervalMs;
    {
      PassCount& count = pass_count();
      std::lock_guard<std::mutex> lock(count.mutex);
      ++count.ended;
      count.changed.notify_all();
    }
    std::unique_lock<std::mutex> lock(nap_mutex);
    while (clock.now_ms() < wake) clock.wait_until(nap, lock, wake);
  }
}

}  // namespace

bool PathOrder::operator()(const std::string& a, const std::string& b) const { return path_order_less(a, b); }

void scan_folder_tree(MediaScan& scan, const std::string& folder, int depth) {
  if (scan_over(scan)) return;
  if (!stat_is_folder(folder)) return;
  if (!scan.visited.insert(folder_key(folder)).second) return;
  auto entries = list_entries(folder, true);
  if (!entries) return;
  for (const auto& entry : *entries) {
    ++scan.entries;
    if (scan_over(scan)) return;
    const std::string name = ascii_lower(utf8_lossy(entry.name));
    if (name.empty() || name[0] == '.' || name.rfind("velloran output", 0) == 0) continue;
    const std::string path = child_path(folder, entry.name);
    switch (own_type(path, entry.type)) {
      case DT_DIR:
        if (depth > 0) {
          scan_folder_tree(scan, path, depth - 1);
          if (scan.truncated) return;
        }
        break;
      case DT_REG:
        if (is_supported_video_file(path)) scan.found.insert(path);
        break;
      default:
        break;  // links and other kinds are neither followed nor collected
    }
  }
}

void find_media_files(const std::string& folder, MediaScan& scan) {
  scan_folder_tree(scan, folder, 0);
  for (const auto& proxies : list_proxy_folders(folder)) scan_folder_tree(scan, proxies, 2);
  if (auto parent = parent_path(folder); parent && !parent->empty()) {
    for (const auto& proxies : list_proxy_folders(*parent)) scan_folder_tree(scan, proxies, 2);
    scan_folder_tree(scan, *parent, 0);
  }
}

std::vector<std::string> list_proxy_folders(const std::string& folder) {
  std::vector<std::string> found;
  auto entries = list_entries(folder, true);
  if (!entries) return found;
  for (const auto& entry : *entries) {
    if (!is_proxy_folder(entry.name)) continue;
    std::string path = child_path(folder, entry.name);
    if (own_type(path, entry.type) == DT_LNK || !stat_is_folder(path)) continue;
    found.push_back(std::move(path));
  }
  return found;
}

bool is_proxy_folder(std::string_view path) {
  auto name = file_name_of(path);
  if (!name) return false;
  std::string lower = ascii_lower(*name);
  return lower == "proxy" || lower == "proxies";
}

std::vector<WatchCandidate> list_watch_candidates(const WatchConfig& config) {
  std::vector<WatchCandidate> out;
  if (!config.route_by_folder) {
    add_folder_videos(config.folder, std::nullopt, std::nullopt, out);
    return out;
  }
  for (const auto& [ramp_name, ramp_key] : kRampKinds) {
    const std::string ramp_folder = child_path(config.folder, ramp_name);
    for (const auto& [pace_name, pace_key] : kPaces) {
      const std::string pace_folder = child_path(ramp_folder, fmt::format("{} - {}", ramp_name, pace_name));
      // Created inside the watch folder only: a watch folder that has gone (an ejected card)
      // is not made again. Failures are ignored.
      (void)::mkdir(ramp_folder.c_str(), 0777);
      (void)::mkdir(pace_folder.c_str(), 0777);
      add_folder_videos(pace_folder, std::string(ramp_key), std::string(pace_key), out);
    }
    add_folder_videos(ramp_folder, std::string(ramp_key), std::nullopt, out);
  }
  return out;
}

nlohmann::ordered_json watch_item_json(const WatchCandidate& item) {
  nlohmann::ordered_json json{{"path", utf8_lossy(item.path)}};
  json["ramp"] = item.ramp ? nlohmann::ordered_json(*item.ramp) : nlohmann::ordered_json(nullptr);
  if (item.pace) json["pace"] = *item.pace;
  if (item.output_dir) json["outputDir"] = *item.output_dir;
  return json;
}

std::vector<WatchCandidate> WatchTask::run_pass(RuntimeState& state) {
  // The configuration and its generation are read together: `start_watch` changes both under the
  // same lock, so a new baseline never meets the old generation or the other way round.
  uint64_t generation = 0;
  std::optional<WatchConfig> config;
  {
    auto guard = state.watch_folder.lock();
    generation = state.watch_generation.load();
    config = state.watch_folder.value;
  }

  std::vector<WatchCandidate> listed;
  if (config) listed = list_watch_candidates(*config);

  if (generation_ != generation) {
    reported_.clear();
    last_seen_.clear();
    generation_ = generation;
    if (config && config->baseline) {
      reported_.insert(config->baseline->begin(), config->baseline->end());
    } else {
      for (const auto& file : listed) {
        if (auto status = read_status(file.path)) reported_[file.path] = status->stamp;
      }
    }
  }

  std::map<std::string, WatchCandidate, PathOrder> candidates;
  for (auto& file : listed) candidates.emplace(file.path, std::move(file));

  // Proxies near camera originals that wait for them; the first job to claim a file keeps it.
  std::map<std::string, std::string, PathOrder> proxies;
  {
    auto guard = state.originals_store.lock();
    const OriginalsRuntime& originals = state.originals_store.value;
    std::vector<const std::pair<const std::string, OriginalsStore>*> jobs;
    for (const auto& job : originals.job_stores) jobs.push_back(&job);
    std::stable_sort(jobs.begin(), jobs.end(), [](auto* a, auto* b) { return path_order_less(a->first, b->first); });
    for (const auto* job : jobs) {
      MediaScan scan;
      std::vector<const Original*> in_order;
      for (const auto& [path, original] : job->second.originals) in_order.push_back(&original);
      std::stable_sort(in_order.begin(), in_order.end(),
                       [](const Original* a, const Original* b) { return path_order_less(a->path, b->path); });
      // Originals share folders: a folder searched once in this scan has nothing more to give,
      // and a scan at its limit takes nothing more.
      std::set<std::string> searched;
      for (const Original* original : in_order) {
        if (scan.truncated) break;
        if (searched.insert(original->folder).second) find_media_files(original->folder, scan);
      }
      for (const auto& file : scan.found) {
        if (dropped_as_raw(file)) continue;
        if (auto known = originals.seen_files.find(file); known != originals.seen_files.end()) {
          auto status = read_status(file);
          if (status && status->stamp == known->second) continue;
        }
        proxies.emplace(file, job->first);
      }
    }
  }
  for (auto& [file, output_dir] : proxies) {
    auto [it, added] = candidates.try_emplace(file, WatchCandidate{file, std::nullopt, std::nullopt, std::nullopt});
    it->second.output_dir = utf8_lossy(output_dir);
  }

  std::vector<WatchCandidate> ready;
  refused_.clear();
  for (auto& [path, candidate] : candidates) {
    auto status = read_status(path);
    // Only regular files: a folder or pipe with a clip's name is not footage.
    if (!status || !status->regular) continue;
    const FileChangeStamp now = status->stamp;
    if (auto it = reported_.find(path); it != reported_.end() && it->second == now) continue;
    auto [seen, first_sight] = last_seen_.try_emplace(path, now);
    const bool settled = !first_sight && seen->second == now;
    seen->second = now;
    if (now.size != 0 && settled) {
      reported_[path] = now;
      // The page and the batch take paths as UTF-8 text: a lossy name would lead nowhere.
      if (is_valid_utf8(path)) ready.push_back(std::move(candidate));
      else refused_.push_back(path);
    }
  }
  return ready;
}

void spawn_watch_task(App& app, RuntimeState& state) {
  if (state.watch_task_started.exchange(true)) return;
  std::thread([&app, &state] { run_watch_task(app, state); }).detach();
}

uint64_t wait_for_watch_pass(uint64_t after, int64_t timeout_ms) {
  PassCount& count = pass_count();
  std::unique_lock<std::mutex> lock(count.mutex);
  count.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count.ended > after; });
  return count.ended;
}

Outcome start_watch(App& app, const CallArgs& args) {
  auto resolved = resolve_existing_path(args.text("folder"), "Watch folder");
  if (!resolved) return Outcome::fail(resolved.error());
  if (!stat_is_folder(*resolved)) return Outcome::fail("Watch folder is unavailable.");
  if (Status named = require_utf8_name(*resolved, "watch a folder"); !named) return Outcome::fail(named.error());
  RuntimeState& state = *app.state;
  WatchConfig config{*resolved, args.boolean("routeByFolder")};
  // What is there now is the baseline; a file that lands from this moment on is news, even one
  // copied in before the task's next pass looks.
  auto baseline = std::make_shared<std::unordered_map<std::string, FileChangeStamp>>();
  for (const auto& file : list_watch_candidates(config)) {
    if (auto status = read_status(file.path)) (*baseline)[file.path] = status->stamp;
  }
  config.baseline = std::move(baseline);
  {
    auto guard = state.watch_folder.lock();
    state.watch_folder.value = std::move(config);
    state.watch_generation.fetch_add(1);
  }
  spawn_watch_task(app, state);
  return Outcome::null();
}

Outcome stop_watch(App& app, const CallArgs&) {
  RuntimeState& state = *app.state;
  auto guard = state.watch_folder.lock();
  state.watch_folder.value = std::nullopt;
  state.watch_generation.fetch_add(1);
  return Outcome::null();
}

}  // namespace vl
