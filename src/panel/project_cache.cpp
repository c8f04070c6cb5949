// The panel's project cache routes: sizes of a project's cached data, and clearing one kind.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/runtime_state.h"
#include "panel/panel.h"
#include "sessions/cache_entries.h"
#include "jobfiles/manifest_locate.h"
#include "sessions/project_create.h"
#include "core/paths.h"

namespace vl {

namespace {

// Turns a caller's folder into a canonical project folder, measures the cached data under its data
// folder, and deletes one kind of it. The manifest check sits in resolve_panel_project_folder;
// sizing and clearing do not call it, so resolve the folder first. Clearing "remembered" works
// from disk to memory: the runtime state of a loaded job is reset only after the deletions went
// through, while "analysis" leaves that state alone.
std::string data_path(const std::string& folder, const char* entry) { return folder + "/data/" + entry; }

PanelFailure failure_project_cache(uint16_t status, std::string message) { return PanelFailure{status, std::move(message)}; }

// False when no job is loaded. same_path catches the same folder spelled differently.
bool is_loaded_job(RuntimeState& state, const std::string& folder) {
  auto loaded = state.output_folder.snapshot();
  return loaded && (*loaded == folder || same_path(*loaded, folder));
}

}  // namespace

std::variant<std::string, PanelFailure> resolve_panel_project_folder(const std::string& output_dir) {
  if (output_dir.empty() || output_dir.front() != '/') return failure_project_cache(400, "Project output folder must be absolute.");
  auto canonical = canonical_path(output_dir);
  if (!canonical) return failure_project_cache(400, "Project output folder is missing.");
  const char* no_manifest = "That folder does not contain an imported Velloran project manifest.";
  if (!stat_is_folder(*canonical)) return failure_project_cache(400, no_manifest);
  // Two different outcomes: the lookup itself can fail, or succeed with an empty path because the
  // folder holds no manifest.
  auto manifest = locate_job_manifest(*canonical);
  if (!manifest) return failure_project_cache(400, "Project manifest could not be inspected.");
  if (!manifest->path) return failure_project_cache(400, no_manifest);
  return *canonical;
}

nlohmann::json project_cache_sizes(const std::string& folder) {
  uint64_t remembered = 0;
  // The same four entries that clearing "remembered" removes; keep the lists in step, or the size
  // shown will not match what is freed.
  for (const char* entry : {"relink", "relinked", "originals-decisions.json", "originals.json"}) {
    remembered += directory_size(data_path(folder, entry));
  }
  // The figures overlap, so do not add them up: projectDataBytes measures the whole data folder,
  // where the other two kinds live.
  return nlohmann::json{{"analysisBytes", directory_size(data_path(folder, "analysis-cache"))},
                        {"projectDataBytes", directory_size(folder + "/data")},
                        {"rememberedBytes", remembered}};
}

std::variant<uint64_t, PanelFailure> panel_clear_project_cache(RuntimeState& state, const std::string& folder,
                                                               const std::string& kind) {
  // Everything is deleted relative to the opened job folder: a link in place of "data" or of a
  // cache folder is refused, never followed out of the job.
  if (kind == "analysis") {
    auto cleared = clear_job_cache_entry(folder, "analysis-cache");
    if (!cleared) return failure_project_cache(500, cleared.error());
    return *cleared;
  }
  if (kind != "remembered") return failure_project_cache(400, "Cache kind must be remembered or analysis.");
  uint64_t freed = 0;
  for (const char* entry : {"relink", "relinked"}) {
    auto cleared = clear_job_cache_entry(folder, entry);
    if (!cleared) return failure_project_cache(500, cleared.error());
    freed += *cleared;
  }
  // The lambda's error carries only text, so a refusal travels here with its status, which keeps a
  // 400 apart from a 500.
  std::optional<PanelFailure> refused;
  auto files = with_job_data_folder(folder, [&](int data) -> Result<uint64_t> {
    uint64_t bytes = 0;
    for (const char* entry : {"originals-decisions.json", "originals.json"}) {
      struct stat followed {};
      // This stat follows links: a missing file or a dangling link is skipped as nothing to clear.
      if (::fstatat(data, entry, &followed, 0) != 0) continue;
      struct stat own {};
      // Looks at the entry itself, so a link to a regular file passes the stat above but is
      // refused below.
      if (::fstatat(data, entry, &own, AT_SYMLINK_NOFOLLOW) != 0) {
        refused = failure_project_cache(500, std::string("Could not inspect project cache: ") + std::strerror(errno));
        break;
      }
      if (!S_ISREG(own.st_mode)) {
        refused = failure_project_cache(400, "Refusing to clear an unsafe project cache path.");
        break;
      }
      if (::unlinkat(data, entry, 0) != 0) {
        refused = failure_project_cache(500, std::string("Could not clear project cache: ") + std::strerror(errno));
        break;
      }
      bytes += static_cast<uint64_t>(own.st_size);
    }
    return bytes;
  });
  if (!files) return failure_project_cache(500, files.error());
  freed += *files;
  if (refused) return *refused;
  if (is_loaded_job(state, folder)) {
    {
      // The inner scope releases the originals_store lock before set_working_list runs.
      auto lock = state.originals_store.lock();
      forget_job_originals_state(state.originals_store.value, folder);
    }
    set_working_list(state, {}, {});
  }
  return freed;
}

}  // namespace vl
