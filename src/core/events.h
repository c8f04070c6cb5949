#pragma once
// The events the core sends to the page, and the one way to send them.
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/event_script.h"  // event_dispatch_script

namespace vl {

struct App;

// Every event once: its name in the code, its name on the wire and who hears it. The page
// listens to those marked `page`; `engine-log` and `proxy-ready` are sent all the same, and only
// the test driver's recordings read them.
#define VL_EVENTS(X)                                              \
  X(engine_event, "engine-event", page)                           \
  X(engine_log, "engine-log", driver)                             \
  X(job_complete, "job-complete", page)                           \
  X(job_skipped, "job-skipped", page)                             \
  X(job_included, "job-included", page)                           \
  X(job_paused, "job-paused", page)                               \
  X(queue_jumped, "queue-jumped", page)                           \
  X(substrate_trims_erased, "substrate-trims-erased", page)       \
  X(trims_ready, "trims-ready", page)                             \
  X(batch_state, "batch-state", page)                             \
  X(batch_finished, "batch-finished", page)                       \
  X(batch_warning, "batch-warning", page)                         \
  X(engine_count, "engine-count", page)                           \
  X(exports_state, "exports-state", page)                         \
  X(preview_prefetch_progress, "preview-prefetch-progress", page) \
  X(preview_preparing, "preview-preparing", page)                 \
  X(prepared_preview, "prepared-preview", page)                   \
  X(prepared_preview_error, "prepared-preview-error", page)       \
  X(proxy_progress, "proxy-progress", page)                       \
  X(proxy_error, "proxy-error", page)                             \
  X(proxy_ready, "proxy-ready", driver)                           \
  X(originals_state, "originals-state", page)                     \
  X(needs_proxies, "needs-proxies", page)                         \
  X(watch_ready, "watch-ready", page)                             \
  X(ladybug_open, "ladybug-open", page)

enum class Event {
#define VL_EVENT_ENUM(id, name, hearer) id,
  VL_EVENTS(VL_EVENT_ENUM)
#undef VL_EVENT_ENUM
};

// Who listens to an event: the page, or only the test driver (which records every event).
enum class Hearer { page, driver };

struct EventSpec {
  Event event;
  const char* name;
  Hearer hearer;
};

inline constexpr EventSpec kEvents[] = {
#define VL_EVENT_SPEC(id, name, hearer) {Event::id, name, Hearer::hearer},
    VL_EVENTS(VL_EVENT_SPEC)
#undef VL_EVENT_SPEC
};
constexpr int kEventCount = static_cast<int>(std::size(kEvents));

// The kebab-case name ("engine-event", …).
const char* event_name(Event event);

// Serialises the payload once and posts it to the main loop, where events are delivered to the
// page in emission order (several per main-loop turn in one evaluation). Fails when there is no
// window or page; callers may ignore that.
Status emit_event(App& app, Event event, const nlohmann::ordered_json& payload);


}  // namespace vl
