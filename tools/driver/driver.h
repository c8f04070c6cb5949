#pragma once
// What the test driver's adapter files share: the registration of an internal operation ("fn"),
// the argument readers, and the readers and writers of the types that several subsystems'
// operations take (batch settings and clip jobs, session rows).
//
// Each subsystem's operations are written in tools/driver/<subsystem>.cpp, each registered where
// it is written:
//
//   VL_DRIVER_FN("create_job_directory", [](App&, RecordingPlatform&, const json& args) {
//     …
//   });
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/batch_settings.h"
#include "core/clip_job.h"
#include "core/command.h"
#include "core/session_types.h"
#include "core/unicode_text.h"
#include "recording_platform.h"

namespace vl::driver {

using nlohmann::json;
using nlohmann::ordered_json;
using recording::RecordingPlatform;

// An internal operation: answered like a page command, each call on a thread of its own.
using DriverFn = std::function<Outcome(App& app, RecordingPlatform& rec, const json& args)>;

// Adds an operation under its name when the driver starts; a second one of the same name stops
// the driver with a sentence that names it.
struct Registration {
  Registration(const char* name, DriverFn fn);
};

// The operation of that name; none when no file registers it.
const DriverFn* find_driver_fn(const std::string& name);

#define VL_DRIVER_CAT_(a, b) a##b
#define VL_DRIVER_CAT(a, b) VL_DRIVER_CAT_(a, b)
#define VL_DRIVER_FN(name, ...) \
  static const ::vl::driver::Registration VL_DRIVER_CAT(registered_fn_, __COUNTER__)(name, __VA_ARGS__)

// An operation whose effect may end the process sets this; it runs after its answer is written.
extern thread_local std::function<void()> t_after_answer;

// Runs fn on the main loop and waits for it (for operations whose handlers the product calls
// on the main thread).
template <class Fn>
auto on_main(RecordingPlatform& rec, Fn fn) -> decltype(fn()) {
  using R = decltype(fn());
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  rec.desktop.post_to_main([fn = std::move(fn), done]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      done->set_value();
    } else {
      done->set_value(fn());
    }
  });
  return result.get();
}

// ---- argument readers (args.cpp) ----

bool read_bool(const json& args, const char* key, bool* out);
bool read_texts(const json& args, const char* key, std::vector<std::string>* out);
// A text argument; none when it is missing or not a string.
std::optional<std::string> text_arg(const json& args, const char* key);
// "<fn> needs <what>": the answer to arguments an operation cannot use.
Outcome needs(const std::string& fn, const std::string& what);
ordered_json optional_text(const std::optional<std::string>& text);
// A value, or null when there is none.
template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}
Outcome status_outcome(const Status& status);
Outcome texts_outcome(const Result<std::vector<std::string>>& result);

template <class T>
Outcome text_or_error(const Result<T>& result) {
  return result ? Outcome::value_of(ordered_json(utf8_lossy(*result))) : Outcome::fail(result.error());
}

// ---- batch settings and clip jobs (core.cpp) ----

ordered_json settings_json(const BatchSettings& s);
// Settings given as a JSON value (or a JSON text); none when they are refused.
std::optional<BatchSettings> settings_arg(const json& value, std::string* error);
// {source, relativeDir, sequence, rampsOnly, momentLabel, panelRampId, hasSettings or settings,
// duration, width, height}: missing keys keep the job's defaults.
ClipJob job_arg(const json& j);
std::vector<ClipJob> jobs_arg(const json& list);

// ---- session rows as the timeline writers take them (timeline.cpp) ----

// The "rows" of args (inS, outS, srcDuration, extra, …) as moments.
std::vector<MomentResult> timeline_rows(const json& args);

}  // namespace vl::driver
