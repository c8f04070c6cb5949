// The recent moments manifests the panel lists: the recent-jobs registry, refreshed and written
// back at every request.
#include <sys/stat.h>

#include "core/events.h"
#include "panel/panel.h"
#include "panel/routes.h"
#include "sessions/recent_jobs.h"

namespace vl {

Result<RecentJobsRegistry> panel_recent_manifests(App& app) {
  auto path = recent_jobs_path();
  if (!path) return err(path.error());
  auto registry = rewrite_recent_jobs(*path, [](RecentJobsRegistry& registry) -> Status {
    for (auto& job : registry.jobs) {
      struct stat st {};
      const bool present = ::stat(job.manifest_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      job.missing = !present;
      if (present) job.missing_reason.reset();
      else job.missing_reason = "drive not connected / file moved";
    }
    return {};
  });
  // A damaged registry set aside now: the window says so once (the Recent menus are empty).
  if (registry && registry->set_aside_notice) {
    (void)emit_event(app, Event::batch_warning, nlohmann::ordered_json{{"message", *registry->set_aside_notice}});
  }
  return registry;
}

Outcome recent_manifests(App& app, const CallArgs&) {
  auto registry = panel_recent_manifests(app);
  if (!registry) return Outcome::fail(registry.error());
  return Outcome::value_of(recent_jobs_json(*registry));
}

PanelReply panel_recent_manifests_reply(App& app) {
  auto registry = panel_recent_manifests(app);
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
