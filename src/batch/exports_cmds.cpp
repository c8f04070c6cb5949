#include "batch/exports_cmds.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/window_events.h"
#include "batch/settings.h"
#include "sessions/export_hand_off.h"
#include "timeline/exports_queue.h"

namespace vl {

namespace {

// The settings a queued request carries, back in settings form.
BatchSettings request_settings(const nlohmann::json& wanted) {
  BatchSettings settings = default_batch_settings();
  if (!wanted.is_object()) return settings;
  settings.project_name = wanted.value("projectName", settings.project_name);
  settings.output_mode = wanted.value("outputMode", settings.output_mode);
  settings.conform_fps = wanted.value("conformFps", settings.conform_fps);
  settings.media_original = wanted.value("mediaOriginal", settings.media_original);
  settings.xml_layout = wanted.value("xmlLayout", settings.xml_layout);
  settings.xml_timelines = wanted.value("xmlTimelines", settings.xml_timelines);
  return settings;
}

}  // namespace

Outcome flush_exports(App& app, const CallArgs&) {
  // Asynchronous commands already run on the blocking pool: the wait runs right here.
  try {
    return Outcome::value_of(wait_for_exports_idle(app, app.state->exports_monitor, app.platform.clock->now_ms()));
  } catch (const std::exception& error) {
    return Outcome::fail(fmt::format("Waiting for the XML files stopped: {}", error.what()));
  }
}

Outcome retry_exports(App& app, const CallArgs&) {
  std::optional<nlohmann::json> last;
  {
    std::lock_guard<std::mutex> lock(app.state->exports_monitor.mutex);
    last = app.state->exports_monitor.last_finished;
  }
  if (!last) return Outcome::value_of(false);
  const nlohmann::json& request = *last;
  std::lock_guard<std::mutex> hand_off(export_queue_lock());
  const uint64_t seq = next_exports_seq(app.state->exports_monitor);
  queue_exports(app.state, request.value("outputDir", std::string()),
                request.value("jobFolders", std::vector<std::string>()), request.value("content", nlohmann::json::object()),
                request_settings(request.value("settings", nlohmann::json::object())), seq);
  return Outcome::value_of(true);
}

}  // namespace vl
