// The recent moments manifests the panel lists: the recent-jobs registry, refreshed and written
// back at every request.
#include <sys/stat.h>

#include "panel/panel.h"
#include "panel/routes.h"
#include "sessions/recent_jobs.h"

namespace vl {

Result<RecentJobsRegistry> panel_recent_manifests() {
  auto path = recent_jobs_path();
  if (!path) return err(path.error());
  // Two refreshes at once (panel and page) would each rewrite the whole file: one at a time.
  std::lock_guard<std::mutex> lock(recent_jobs_mutex());
  auto registry = read_recent_jobs(*path);
  if (!registry) return registry;
  for (auto& job : registry->jobs) {
    struct stat st {};
    bool present = ::stat(job.manifest_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    job.missing = !present;
    if (present) job.missing_reason.reset();
    else job.missing_reason = "drive not connected / file moved";
  }
  merge_recent_jobs(registry->jobs);
  fill_recent_job_labels(registry->jobs);
  if (Status written = write_recent_jobs(*path, *registry); !written) return err(written.error());
  return registry;
}

Outcome recent_manifests(App&, const CallArgs&) {
  auto registry = panel_recent_manifests();
  if (!registry) return Outcome::fail(registry.error());
  nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
  for (const auto& job : registry->jobs) jobs.push_back(nlohmann::ordered_json(recent_job_json(job)));
  return Outcome::value_of(nlohmann::ordered_json{{"version", registry->version}, {"jobs", std::move(jobs)}});
}

PanelReply panel_recent_manifests_reply(App&) {
  auto registry = panel_recent_manifests();
  if (!registry) return PanelReply::failure(500, "Recent manifests are unavailable.");
  nlohmann::json jobs = nlohmann::json::array();
  for (const auto& job : registry->jobs) jobs.push_back(recent_job_json(job));
  nlohmann::json reply = {{"jobs", std::move(jobs)}, {"version", registry->version}};
  try {
    (void)reply.dump();
  } catch (const nlohmann::json::exception&) {
    return PanelReply::failure(500, "Recent manifests could not be encoded.");
  }
  return PanelReply::success(200, std::move(reply));
}

}  // namespace vl
