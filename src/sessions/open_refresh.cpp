#include "sessions/open_refresh.h"

#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/core.h>

#include "core/runtime_state.h"
#include "jobfiles/append.h"
#include "jobfiles/identity.h"
#include "core/paths.h"
#include "core/time_text.h"
#include "timeline/media_facts.h"

namespace vl {

namespace {

bool job_still_loaded(const RuntimeState& state, const std::string& job_folder) {
  std::optional<std::string> loaded = state.output_folder.snapshot();
  return loaded && same_path(*loaded, job_folder);
}

std::string local_time_text() { return local_log_stamp(std::time(nullptr)); }

}  // namespace

std::map<std::string, nlohmann::json> first_rows_by_file(const nlohmann::json& rows) {
  std::map<std::string, nlohmann::json> out;
  if (!rows.is_array()) return out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto file = row.find("file");
    if (file == row.end() || !file->is_string()) continue;
    out.emplace(file->get<std::string>(), row);
  }
  return out;
}

void refresh_identities_on_open(const IdentityRefresh& refresh) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t clips = 0;
  uint64_t full_hashes = 0;
  for (const auto& source : refresh.sources) {
    if (!refresh.state || !job_still_loaded(*refresh.state, refresh.job_folder)) return;
    if (!stat_is_regular(source)) continue;
    (void)fingerprint_cache_lookup(source);
    probe_media_facts(source);
    auto row = refresh.rows.find(source);
    bool recorded = false;
    if (row != refresh.rows.end() && row->second.is_object()) {
      auto full = row->second.find("fullFingerprintSha256");
      recorded = full != row->second.end() && full->is_string() && !full->get_ref<const std::string&>().empty();
    }
    if (recorded) {
      adopt_recorded_full_hash(row->second, source);
    } else {
      (void)full_source_hash(source);
      ++full_hashes;
    }
    ++clips;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::string line = fmt::format(
      "{} \xC2\xB7 [project opened] fingerprints and timecodes ready for {} clips, {} full hashes made, in background "
      "\xC2\xB7 total {} ms\n",
      local_time_text(), clips, full_hashes, ms);
  std::string data = child_path(refresh.job_folder, "data");
  if (!stat_is_folder(data)) return;
  (void)append_job_line(refresh.job_folder, child_path(data, "refresh-timings.log"), line);
}

void start_identity_refresh(IdentityRefresh refresh) {
  std::thread([refresh = std::move(refresh)] { refresh_identities_on_open(refresh); }).detach();
}

}  // namespace vl
