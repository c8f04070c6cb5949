#pragma once
// The 25 events the core sends to the page, and the one way to send them.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/event_script.h"  // event_dispatch_script

namespace vl {

struct App;

enum class Event {
  engine_event,
  engine_log,
  job_complete,
  job_skipped,
  job_included,
  job_paused,
  queue_jumped,
  substrate_trims_erased,
  trims_ready,
  batch_state,
  batch_finished,
  batch_warning,
  engine_count,
  exports_state,
  preview_prefetch_progress,
  preview_preparing,
  prepared_preview,
  prepared_preview_error,
  proxy_progress,
  proxy_error,
  proxy_ready,
  originals_state,
  needs_proxies,
  watch_ready,
  ladybug_open,
};
constexpr int kEventCount = 25;

// The kebab-case name ("engine-event", …).
const char* event_name(Event event);

// Serialises the payload once and posts it to the main loop, where events are delivered to the
// page in emission order (several per main-loop turn in one evaluation). Fails when there is no
// window or page; callers may ignore that.
Status emit_event(App& app, Event event, const nlohmann::ordered_json& payload);


}  // namespace vl
