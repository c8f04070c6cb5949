/*
 * Merges the sources held in memory with those named by the session on disk into one ordered set
 * without duplicates.
 */
#include "sessions/job_sources.h"

#include <nlohmann/json.hpp>

#include "core/runtime_state.h"
#include "jobfiles/job_file_read.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "jobfiles/job_folder.h"

namespace vl {

std::set<std::string> job_source_set(RuntimeState& state, const std::string& job_folder) {
  std::set<std::string> sources;
  {
    // Held only while the names are copied, so the file reading below does not keep other users of
    // the results waiting.
    auto lock = state.moment_results.lock();
    for (const auto& result : state.moment_results.value) {
      sources.insert(result.file);
    }
  }
  std::string session = session_file_path(job_folder).value_or(child_path(job_folder, "data/session.json"));
  auto bytes = read_job_file_limited(session, kJobFileReadCap);
  // From here on, each early return still hands back what memory gave; a bad session is not
  // reported.
  if (!bytes.ok()) return sources;
  nlohmann::json doc = parse_json_or_discarded(*bytes);
  if (doc.is_discarded() || !doc.is_object()) return sources;
  auto rows = doc.find("rows");
  if (rows == doc.end() || !rows->is_array()) return sources;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto file = row.find("file");
    if (file != row.end() && file->is_string()) sources.insert(file->get<std::string>());
  }
  return sources;
}

}  // namespace vl
