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
  return rewrite_recent_jobs(*path, [](RecentJobsRegistry& registry) -> Status {
    for (auto& job : registry.jobs) {
      struct stat st {};
      const bool present = ::stat(job.manifest_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      job.missing = !present;
      if (present) job.missing_reason.reset();
      else job.missing_reason = "drive not connected / file moved";
    }
    return {};
  });
}

Outcome recent_manifests(App&, const CallArgs&) {
  auto registry = panel_recent_manifests();
  if (!registry) return Outcome::fail(registry.error());
  return Outcome::value_of(recent_jobs_json(*registry));
}

PanelReply panel_recent_manifests_reply(App&) {
  auto registry = panel_recent_manifests();
  if (!registry) return PanelReply::failure(500, "Recent manifests are unavailable.");
  nlohmann::json reply = recent_jobs_json(*registry);
  try {
    (void)reply.dump();
  } catch (const nlohmann::json::exception&) {
    return PanelReply::failure(500, "Recent manifests could not be encoded.");
  }
  return PanelReply::success(200, std::move(reply));
}

}  // namespace vl
