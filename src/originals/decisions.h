#pragma once
// The job's answers per folder of proxies (data/originals-decisions.json) and the command that
// stores one.
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/originals_types.h"

namespace vl {

struct App;
struct CallArgs;
struct Outcome;
struct RuntimeState;

// Reads the decisions file text: one object of folder → FolderAnswer ({"decision",
// "originalsFolders"} or the two-element array [decision, folders]). Unknown members of an
// answer are skipped, a repeated folder keeps the later answer; a repeated member inside one
// answer, a top level other than an object and text after it are errors naming line and column.
Result<std::map<std::string, FolderAnswer>> parse_originals_decisions(std::string_view text);

// The file's bytes: two-space indented, folders in byte order, no final line feed.
std::string originals_decisions_json(const std::map<std::string, FolderAnswer>& answers);

// Makes `runtime.folder_answers` hold the answers of the job (the caller holds the originals
// lock). Nothing is read when they are already loaded; a missing file loads as no answers. On
// failure the cache is unchanged.
Status read_originals_decisions(OriginalsRuntime& runtime, const std::string& job_folder);

// Stores one answer in the decisions file and carries it into the job's originals store.
Status apply_proxy_set_answer(RuntimeState& state, const std::string& job_folder, const std::string& folder,
                              const std::string& decision, const std::vector<std::string>& originals_folders);

// The command {outputDir, folder, decision, originalsFolders} → null.
Outcome answer_proxy_set(App& app, const CallArgs& args);

}  // namespace vl
