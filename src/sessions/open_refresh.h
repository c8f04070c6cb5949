#pragma once
// Warming the identity caches in the background when a job is opened: sampled fingerprints,
// media facts and whole-file hashes (reusing the hashes the job recorded for unchanged files).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vl {

struct RuntimeState;

// The opening code's hand-over: the job folder, its sources in list order and each source's
// first session row.
struct IdentityRefresh {
  std::shared_ptr<RuntimeState> state;
  std::string job_folder;
  std::vector<std::string> sources;
  std::map<std::string, nlohmann::json> rows;
};

// The first row of every "file" among session rows.
std::map<std::string, nlohmann::json> first_rows_by_file(const nlohmann::json& rows);

// Goes through the sources while the job stays loaded (stopping before the next source as soon
// as it is not), then appends one timing line to data/refresh-timings.log when data/ exists.
// Never reports an error.
void refresh_identities_on_open(const IdentityRefresh& refresh);

}  // namespace vl
