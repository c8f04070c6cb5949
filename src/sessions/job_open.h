#pragma once
// Opening a saved job: the job folder found from any path inside it, the job read from its
// session file, its report table or its originals records, moved sources applied, the results
// rebuilt and the job installed as the loaded job.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vl {

struct App;
struct ExportsMonitor;

// The job folder that a dropped or chosen path belongs to (the folder, its data folder, a data
// file, the legacy session file, a manifest, an exported selects timeline); none otherwise.
std::optional<std::string> recognise_job_root(const std::string& path);

// Null when the path holds no job; else the job reply, after the job was installed (or merged).
// One sentence on failure.
Result<nlohmann::json> open_job_session(App& app, const std::string& path, const std::optional<std::string>& search_root,
                                        bool merge);

// The recorded text when it names the same existing file as the relinked one, else the
// relinked text.
std::string prefer_recorded_path(const std::string& recorded, const std::string& relinked);

// {"conformFps", "mediaRate": "conform"} from the manifest's rate, else {"unrecorded": true}.
nlohmann::json session_timeline_from_json(const std::optional<std::string>& manifest);

// The recent-jobs entry's project name for the manifest (labelled, not written back); none when
// no entry knows it or the registry cannot be read.
std::optional<std::string> recorded_project_name(const std::string& manifest);

// The "seq" of data/exports-written.json; 0 when it cannot be read.
uint64_t read_exports_written_seq(const std::string& job_folder);

// Raises the last issued and the highest queued exports sequence to at least `value`.
void raise_exports_seq(ExportsMonitor& monitor, uint64_t value);
// Keeps the first application handle the exports monitor is given.
void remember_app_handle(ExportsMonitor& monitor, App& app);

}  // namespace vl
