/*
 * Turns a source file and a time into the path of a cached JPEG. A request checks the source,
 * builds a stem from its canonical path, modification time and quarter-second slot, and holds that
 * stem in a process-wide set while it looks for the finished file or runs the tool. The tool
 * writes to a partial name, which is renamed only after a clean exit with a non-empty file, so a
 * half-written picture does not appear under the finished name.
 */
#include "previews/thumbnails.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "core/app.h"
#include "core/runtime_state.h"
#include "base/utf8.h"
#include "base/result.h"
#include "core/media_tool.h"
#include "mediatools/sidecar.h"
#include "mediatools/working_list.h"
#include "previews/cache.h"
#include "core/paths.h"

namespace vl {
namespace {

constexpr auto kGrabAllowance = std::chrono::seconds(60);
constexpr size_t kGrabStdoutCap = 65536;

// Stems being grabbed in this process: a second request for the same stem waits for the first
// and then finds its file.
class GrabSlots {
 public:
  void take(const std::string& stem) {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return busy_.count(stem) == 0; });
    busy_.insert(stem);
  }
  void give_back(const std::string& stem) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_.erase(stem);
    }
    // Waiters for different stems share this one condition; waking a single thread could pick one
    // whose stem is still busy and leave the right one asleep.
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> busy_;
};

GrabSlots& grab_slots() {
  static GrabSlots slots;
  return slots;
}

struct SlotHold {
  std::string stem;
  // Blocks until the stem is free; the destructor then gives it back on every return path, errors
  // included.
  explicit SlotHold(std::string s) : stem(std::move(s)) { grab_slots().take(stem); }
  ~SlotHold() { grab_slots().give_back(stem); }
};

// NaN needs its own test because NaN < 0 is false.
double non_negative(double seconds) { return std::isnan(seconds) || seconds < 0 ? 0.0 : seconds; }

}  // namespace

// For example 1.2 s gives 4.8 and 1.3 s gives 5.2, both slot 5, so they share one picture.
int64_t thumbnail_slot(double at_seconds) { return window_key_number(non_negative(at_seconds) * 4); }

std::vector<std::string> thumbnail_grab_args(double at_seconds, const std::string& source, const std::string& partial) {
  // The seek uses the requested time, not the slot's, so the first request in a slot decides its
  // frame. A height of -2 keeps the aspect ratio with an even number.
  return {"-hide_banner", "-loglevel", "error", "-y", "-ss", fmt::format("{:.3f}", non_negative(at_seconds)), "-i",
          source, "-frames:v", "1", "-vf", "scale=320:-2", "-q:v", "4", partial};
}

Result<std::string> get_thumbnail(App& app, RuntimeState& state, const std::string& source_path, double at_seconds) {
  auto tools = locate_sidecar(app);
  if (!tools) return err(tools.error());
  auto checked = check_working_list_path(state, source_path, true, "Thumbnail source");
  if (!checked) return err(checked.error());
  struct stat status {};
  if (::stat(checked->c_str(), &status) != 0) return err(std::strerror(errno));
  auto canonical = canonical_path(*checked);
  if (!canonical) return err("Cannot resolve thumbnail source: " + canonical.error());
  auto mtime = preview_source_mtime_ms(status);
  if (!mtime) return err(mtime.error());
  // With the modification time in the key, a changed source gets a new stem instead of its old
  // picture.
  const std::string stem =
      preview_cache_key(utf8_lossy(*canonical), *mtime, "thumb", std::to_string(thumbnail_slot(at_seconds)));

  auto folder = job_cache_dir(state, "thumbnails");
  if (!folder) return err(folder.error());
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return err(ec.message());
  Status allowed = authorize_preview_cache(app, *folder);
  if (!allowed) return err(allowed.error());

  SlotHold hold(*folder + "/" + stem);
  const std::string finished = child_path(*folder, stem + ".jpg");
  const std::string partial = child_path(*folder, stem + ".partial.jpg");
  // Looked up only once the stem is held, so a request that waited finds the file the first one
  // made.
  if (stat_is_regular(finished)) {
    touch_preview_file(finished);
    return utf8_lossy(finished);
  }
  ::unlink(partial.c_str());
  auto run = run_media_tool(MediaToolCommand{tools->render, thumbnail_grab_args(at_seconds, *canonical, partial)},
                            std::chrono::steady_clock::now() + kGrabAllowance, kGrabStdoutCap);
  if (!run.ok()) {
    ::unlink(partial.c_str());
    const std::string& message = run.error().message;
    if (message.rfind(kMediaToolStartFailed, 0) == 0) {
      return err("Thumbnail grab failed to start: " + message.substr(std::string_view(kMediaToolStartFailed).size()));
    }
    return err("Thumbnail grab failed: " + message);
  }
  struct stat grabbed {};
  bool exited_ok = WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0;
  if (!exited_ok || ::stat(partial.c_str(), &grabbed) != 0 || grabbed.st_size == 0) {
    ::unlink(partial.c_str());
    std::string detail(trim_unicode_space(utf8_lossy(run->stderr_bytes)));
    if (detail.empty()) return err("Thumbnail grab failed.");
    return err("Thumbnail grab failed: " + detail);
  }
  if (::rename(partial.c_str(), finished.c_str()) != 0) {
    // Read before the unlink, which may overwrite errno.
    std::string message = std::strerror(errno);
    ::unlink(partial.c_str());
    return err("Cannot finish thumbnail: " + message);
  }
  touch_preview_file(finished);
  return utf8_lossy(finished);
}

}  // namespace vl
