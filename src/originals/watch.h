#pragma once
// Watch folders: one background task per process that, every 5 seconds, looks at the watched
// folder and near the camera originals that still wait for proxies, waits until each new or
// changed media file has settled, and reports it to the page as `watch-ready`. The bounded
// folder scans of the proxy search are shared with the originals code.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command.h"
#include "core/watch_config.h"
#include "core/originals_types.h"

namespace vl {

struct App;
struct RuntimeState;

// Orders paths component by component (each compared bytewise).
struct PathOrder {
  bool operator()(const std::string& a, const std::string& b) const;
};

// One bounded search for media files: at most kEntryLimit directory entries examined and
// kTimeLimit since `start`; each folder listed once.
struct MediaScan {
  static constexpr uint64_t kEntryLimit = 20000;
  static constexpr std::chrono::milliseconds kTimeLimit{3000};

  explicit MediaScan(std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now())
      : start(started) {}

  std::chrono::steady_clock::time_point start;
  std::set<std::string> visited;
  std::set<std::string, PathOrder> found;
  uint64_t entries = 0;
  bool truncated = false;
};

// Adds the supported video files of `folder` (a folder or a link to one) to the scan and, while
// depth is above 0, of its subfolders. Entries go in file-name order; hidden names and
// "Velloran Output…" names are skipped; links inside are neither followed nor collected. Stops,
// marking the scan truncated, at the entry or time limit. Never fails.
void scan_folder_tree(MediaScan& scan, const std::string& folder, int depth);

// The media files near a camera original's folder: the folder's own files, its proxy folders
// (two levels deep), its parent's proxy folders (two levels deep) and the parent's own files.
void find_media_files(const std::string& folder, MediaScan& scan);

// The subfolders of `folder` (real folders, not links) that is_proxy_folder accepts, in name
// order.
std::vector<std::string> list_proxy_folders(const std::string& folder);

// Whether the path's last component is a plain name equal to "proxy" or "proxies" (ASCII case
// ignored).
bool is_proxy_folder(std::string_view path);

// A file the task considers in one pass.
struct WatchCandidate {
  std::string path;
  std::optional<std::string> ramp;        // ramp key of its route folder
  std::optional<std::string> pace;        // pace key of its route folder
  std::optional<std::string> output_dir;  // the job whose originals wait for this proxy
};

// The footage of the watched folder: without routing, the supported video files directly in it;
// with routing, those of each pace folder and each ramp folder (which are created inside the
// watch folder when missing), with their ramp and pace keys.
std::vector<WatchCandidate> list_watch_candidates(const WatchConfig& config);

// {"path", "ramp" (null when none), "pace" (left out when none), "outputDir" (left out when
// none)}.
nlohmann::ordered_json watch_item_json(const WatchCandidate& item);

// The task's memory and its pass. Kept apart from the timing so that a pass can be run alone.
class WatchTask {
 public:
  // One pass over the current configuration and the originals waiting for proxies: the files
  // that have settled since they were last reported, in path order. A settled file whose name is
  // not UTF-8 is not among them: it is left out (once per change) and listed by refused().
  std::vector<WatchCandidate> run_pass(RuntimeState& state);
  // The settled files of the last pass that were left out for a name that is not UTF-8.
  const std::vector<std::string>& refused() const { return refused_; }

 private:
  std::vector<std::string> refused_;
  std::optional<uint64_t> generation_;
  std::unordered_map<std::string, FileChangeStamp> reported_;
  std::unordered_map<std::string, FileChangeStamp> last_seen_;
};

// Starts the one watch task of the process unless it already runs. The task runs a pass at
// once and then one pass 5 seconds after the previous one ended, for the life of the process.
void spawn_watch_task(App& app, RuntimeState& state);

// Test driver support: waits (real time, at most timeout_ms) until more than `after` passes of
// the task have ended; answers the count of ended passes.
uint64_t wait_for_watch_pass(uint64_t after, int64_t timeout_ms);

// Commands.
Outcome start_watch(App& app, const CallArgs& args);
Outcome stop_watch(App& app, const CallArgs& args);

}  // namespace vl
