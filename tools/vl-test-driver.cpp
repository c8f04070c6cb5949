// The test driver: the real start-up and dispatcher of the main mode over the recording
// platform, spoken to in JSON lines.
//
//   vl-test-driver [--exe <staged velloran>] [--no-entropy] [-- <process arguments>]
//
// Input, one JSON object per line:
//   {"id":1,"cmd":"<page command>","args":{…}}  → {"id":1,"reply":<value>} or {"id":1,"error":"…"}
//     ("plugin:dialog|…" and "plugin:window|…" go to the recording platform, everything else to
//     the dispatcher, both on the main loop)
//   {"id":2,"fn":"<internal operation>","args":{…}}  → same answers; each on its own thread
//   {"id":3,"cmd":"__wait_event","args":{"name":"…","timeoutMs":5000}}  → the payload of the
//     next event of that name (or one delivered since the last wait), else
//     "timed out waiting for <name>"
// Output: answers, {"event":…,"payload":…} for every delivered event and {"platform":…} for
// every platform act, each line written whole. End of input: once every request has been
// answered, the driver ends with status 0.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/command.h"
#include "app/dispatcher.h"
#include "app/entry.h"
#include "core/events.h"
#include "app/run_app.h"
#include "panel/window_events.h"
#include "jobfiles/append.h"
#include "jobfiles/artifacts.h"
#include "jobfiles/gate.h"
#include "core/json_text.h"
#include "jobfiles/guard_scan.h"
#include "jobfiles/resolution_cache.h"
#include "diagnostics/intake.h"
#include "diagnostics/seal.h"
#include "jobfiles/xml_assets.h"
#include "jobfiles/xml_listing.h"
#include "jobfiles/digest.h"
#include "jobfiles/cloud.h"
#include "jobfiles/evidence.h"
#include "jobfiles/guards.h"
#include "jobfiles/identity.h"
#include "jobfiles/job_identity.h"
#include "sessions/open_refresh.h"
#include "jobfiles/search.h"
#include "jobfiles/journal.h"
#include "jobfiles/lock.h"
#include "jobfiles/recovery.h"
#include "jobfiles/relink_rewrite.h"
#include "jobfiles/rename.h"
#include "jobfiles/worker_client.h"
#include "platform/file_flags.h"
#include "platform/self_path.h"
#include "sessions/moment_result.h"
#include "sessions/export_hand_off.h"
#include "timeline/builder.h"
#include "timeline/export_plan.h"
#include "sessions/exports_queue.h"
#include "timeline/manifest.h"
#include "sessions/note_frames.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/result.h"
#include "base/utf8.h"
#include "batch/clip_run.h"
#include "batch/engine_args.h"
#include "batch/engine_capacity.h"
#include "batch/engines_log.h"
#include "batch/governor.h"
#include "core/pressure.h"
#include "batch/relay.h"
#include "batch/queue_tables.h"
#include "core/batch_settings.h"
#include "mediatools/clip_cleanup.h"
#include "mediatools/output_folders.h"
#include "mediatools/report_merge.h"
#include "mediatools/size_estimate.h"
#include "mediatools/substrate_erase.h"
#include "originals/watch.h"
#include "mediatools/working_list.h"
#include "core/xmp.h"
#include "mediatools/classify.h"
#include "mediatools/footage_walk.h"
#include "mediatools/job_guards.h"
#include "core/media_tool.h"
#include "mediatools/sidecar.h"
#include "core/log.h"
#include "panel/panel.h"
#include "panel/media.h"
#include "panel/ramp_jobs.h"
#include "platform/free_space.h"
#include "previews/generate.h"
#include "recording_platform.h"
#include "mediatools/classify.h"
#include "mediatools/sidecar.h"
#include "originals/candidates.h"
#include "jobfiles/originals_store.h"
#include "originals/store_save.h"
#include "originals/raw_names.h"
#include "timeline/fcpxml.h"
#include "timeline/grouping.h"
#include "timeline/media_facts.h"
#include "timeline/rates.h"
#include "timeline/xml_text.h"
#include "timeline/xmeml_sequence.h"
#include "sessions/export_hand_off.h"
#include "sessions/moment_results.h"
#include "timeline/report_table.h"
#include "sessions/job_install.h"
#include "sessions/recent_jobs_updates.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using vl::App;
using vl::Outcome;
using vl::recording::RecordingPlatform;

// State shared by the input thread, the request threads and the main loop. The three pointers are
// set once, before any thread that reads them is started, so they are read without the lock; the
// two fields below the mutex change during the run and are touched only while it is held.
struct Driver {
  // Set by the start-up callback in main just before the input thread is started, so handle_line
  // can dereference it without a check.
  App* app = nullptr;
  RecordingPlatform* rec = nullptr;
  vl::recording::LineWriter* out = nullptr;
  // Guards in_flight and input_ended together: the decision to stop depends on both, and reading
  // them under separate locks could miss the moment when the last answer and the end of input
  // meet.
  std::mutex mutex;
  // Requests begun and not yet ended. Lines refused at once (not an object, unknown fn, no cmd)
  // are answered on the input thread and are never counted here.
  int in_flight = 0;
  // Turned true once, after the last input line has been handled, and never turned back. Until
  // then a count of zero only means the driver is idle, not finished.
  bool input_ended = false;
};

Driver g_driver;

// ---- answers and the end of input ----

void begin_request() {
  // Called on the input thread before the work is handed to another thread or to the main loop.
  // Counting inside the new thread instead would let the end of input see zero while a request was
  // still waiting to start, and the loop would stop without its answer.
  std::lock_guard<std::mutex> lock(g_driver.mutex);
  ++g_driver.in_flight;
}

// The caller must already hold g_driver.mutex, which is not recursive, so taking it here would
// deadlock. Both the end of input and the end of each request come through here, and whichever
// happens last finds both conditions true and stops the loop.
void stop_if_done_locked() {
  if (g_driver.input_ended && g_driver.in_flight == 0) g_driver.rec->desktop.stop_loop(0);
}

// Must run exactly once for each begin_request and after the answer is written. A missed call
// keeps the count above zero and the driver never ends; a second call takes the count below its
// true value and could stop the loop while another request is still running.
void end_request() {
  std::lock_guard<std::mutex> lock(g_driver.mutex);
  --g_driver.in_flight;
  stop_if_done_locked();
}

// Safe to call from any thread, since the whole line goes to the writer in one call and answers
// cannot mix within a line. The id is echoed in whatever JSON form it arrived, so the caller can
// match answers that come back out of order.
void answer(const json& id, const Outcome& outcome) {
  // An ordered object keeps insertion order, so id is always written first and the reply or error
  // after it; exactly one of those two keys is present.
  ordered_json line;
  line["id"] = id;
  if (outcome.ok) {
    line["reply"] = outcome.value;
  } else {
    line["error"] = outcome.error;
  }
  g_driver.out->write_line(line);
}

// A dispatcher or platform reply: the value arrives as JSON text.
vl::platform::ReplyFn reply_to(json id) {
  // The returned function both answers and ends the request, so it has to be called once for a
  // request that was begun. Creating it and never calling it has no effect on the count.
  return [id = std::move(id)](bool ok, const std::string& text) {
    if (ok) {
      // The last argument turns parse exceptions off, so text that is not JSON comes back as a
      // discarded value rather than a throw inside the reply.
      ordered_json value = ordered_json::parse(text, nullptr, false);
      // Text that does not parse is answered as a JSON string. For example {"a":1} is answered as
      // an object, while the bare word done is answered as "done".
      if (value.is_discarded()) value = text;
      answer(id, Outcome::value_of(std::move(value)));
    } else {
      answer(id, Outcome::fail(text));
    }
    // Comes after answer on both paths: if the count reached zero first, the loop could be stopped
    // before the line was out.
    end_request();
  };
}

// Runs fn on the main loop and waits for it (for operations whose handlers the product calls
// on the main thread).
template <class Fn>
auto on_main(Fn fn) -> decltype(fn()) {
  using R = decltype(fn());
  // The promise sits behind a shared pointer because the posted work becomes a std::function,
  // which must be copyable, and a promise can only be moved.
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  // The calling thread blocks until the main loop reaches this function. Never call it from the
  // main loop itself: the posted function could not run while the loop waits for it.
  g_driver.rec->desktop.post_to_main([fn = std::move(fn), done]() mutable {
    // A promise of void takes no argument, so the two result kinds need separate calls; if
    // constexpr keeps the wrong one from being compiled.
    if constexpr (std::is_void_v<R>) {
      fn();
      done->set_value();
    } else {
      done->set_value(fn());
    }
  });
  // Blocks until the posted function has set the promise, so the effects made on the main loop are
  // complete and visible when the caller continues.
  return result.get();
}

// ---- argument readers for the internal operations ----

bool read_bool(const json& args, const char* key, bool* out) {
  // On false the output keeps its old value, so a caller may set a default first and ignore the
  // result, as the optional flags do. Numbers and texts such as 1 or "true" are refused rather
  // than converted.
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_boolean()) return false;
  *out = args.at(key).get<bool>();
  return true;
}

// Appends to the list rather than replacing it, so callers pass an empty one. An empty array is
// accepted. A non-text item gives false with the items before it already appended, so the list
// must not be used after a refusal.
bool read_texts(const json& args, const char* key, std::vector<std::string>* out) {
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_array()) return false;
  for (const auto& item : args.at(key)) {
    if (!item.is_string()) return false;
    out->push_back(item.get<std::string>());
  }
  return true;
}

// Common form of a refusal for bad arguments: needs("full_source_hash", "path") gives the error
// "full_source_hash needs path".
Outcome needs(const std::string& fn, const std::string& what) {
  return Outcome::fail(fn + " needs " + what);
}

// An absent text becomes null instead of leaving its key out, so the answers keep the same set of
// keys and an empty text stays distinct from none.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}


// Text arguments of the job-file operations; none when one is missing or not a string.
std::optional<std::string> text_arg(const json& args, const char* key) {
  // The checks run in this order because at() throws on a missing key. An empty string counts as
  // given, so callers that test only for presence pass it on.
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_string()) return std::nullopt;
  return args.at(key).get<std::string>();
}

// Success carries no value, so it is answered as "reply":null; a failure becomes the "error" text.
Outcome status_outcome(const vl::Status& status) {
  return status.ok() ? Outcome::null() : Outcome::fail(status.error());
}

Outcome texts_outcome(const vl::Result<std::vector<std::string>>& result) {
  if (!result.ok()) return Outcome::fail(result.error());
  return Outcome::value_of(ordered_json(*result));
}

// [{"target":…,"content":…}, …] (or "contentFile": a test file holding the new bytes).
bool read_writes(const json& args, const char* key, std::vector<vl::WriteRequest>* out) {
  // The whole list is refused on the first bad item, but items before it may already be in the
  // output, so a caller must drop the list when this returns false. An empty array is accepted and
  // gives no writes.
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_array()) return false;
  for (const auto& item : args.at(key)) {
    auto target = text_arg(item, "target");
    if (!target) return false;
    // "content" wins when an item has both forms. "contentFile" exists beside it because JSON text
    // must be valid UTF-8, so arbitrary bytes can only be given through a file.
    if (auto content = text_arg(item, "content")) {
      out->push_back({*target, *content});
    } else if (auto file = text_arg(item, "contentFile")) {
      auto bytes = vl::read_regular_file(*file, UINT64_MAX, true);
      // A content file that cannot be read counts as a malformed request; nothing is written for
      // the other items, because the callers write only after the whole list has been read.
      if (!bytes) return false;
      out->push_back({*target, *bytes});
    } else {
      return false;
    }
  }
  return true;
}

// Only recordedPath is required. Every other field with a missing key or a value of the wrong type
// stays unset, so a partly filled target can be described without an error.
std::optional<vl::RelinkTarget> read_relink_target(const json& value) {
  auto recorded = text_arg(value, "recordedPath");
  // A failed text_arg also covers a value that is not an object, so the lookups below run on an
  // object only.
  if (!recorded) return std::nullopt;
  vl::RelinkTarget target;
  target.recorded_path = *recorded;
  target.fingerprint = text_arg(value, "fingerprint");
  target.full_fingerprint_sha256 = text_arg(value, "fullFingerprintSha256");
  // Takes whole numbers of zero and above. The parser stores -1 as a signed number and 1.5 as a
  // float, so both are skipped and the size stays unset.
  if (value.contains("sizeBytes") && value["sizeBytes"].is_number_unsigned()) {
    target.size_bytes = value["sizeBytes"].get<uint64_t>();
  }
  // Accepts whole numbers as well as fractions: 12 is read as 12.0.
  if (value.contains("durationSeconds") && value["durationSeconds"].is_number()) {
    target.duration_seconds = value["durationSeconds"].get<double>();
  }
  target.source_relative = text_arg(value, "sourceRelative");
  target.original_source = text_arg(value, "originalSource");
  return target;
}


// For results that are paths or other bytes: the JSON writer throws on invalid UTF-8, and a file
// name may hold it, so the text goes through utf8_lossy before it is put into the answer.
template <class T>
Outcome text_or_error(const vl::Result<T>& result) {
  return result ? Outcome::value_of(ordered_json(vl::utf8_lossy(*result))) : Outcome::fail(result.error());
}

ordered_json classification_json(const vl::MediaClassification& c) {
  // One generic lambda serves the codec, pixel format and container kinds; the overload of
  // kind_name is picked by each field's own type.
  auto kind = [](auto k) { return ordered_json(std::string(vl::kind_name(k))); };
  // Two levels of absence are kept apart: colour is null when the classification has no colour
  // record, while a record with missing parts gives an object whose parts are null.
  ordered_json colour = nullptr;
  if (c.colour) {
    colour = ordered_json{{"colour_primaries", optional_text(c.colour->colour_primaries)},
                          {"colour_transfer", optional_text(c.colour->colour_transfer)},
                          {"colour_matrix", optional_text(c.colour->colour_matrix)}};
  }
  ordered_json out;
  out["codec_name"] = c.codec_name;
  out["profile"] = c.profile;
  out["codec_tag_string"] = c.codec_tag_string;
  out["creation_time"] = optional_text(c.creation_time);
  out["colour"] = colour;
  out["duration_seconds"] = c.duration_seconds;
  out["fps"] = c.fps;
  out["width"] = c.width;
  out["height"] = c.height;
  out["audio_sample_rate_hz"] = c.audio_sample_rate_hz;
  out["has_audio"] = c.has_audio;
  out["drone"] = c.drone;
  out["audio_codec"] = kind(c.audio_codec);
  out["video_codec"] = kind(c.video_codec);
  out["pixel_format"] = kind(c.pixel_format);
  out["container"] = kind(c.container);
  out["audio_channels"] = c.audio_channels;
  // The hints about the clip's origin are grouped under one key with the same three names that
  // signals_json uses, so a test can compare both answers directly.
  out["signals"] = ordered_json{{"origins", c.signals.origins}, {"timecode", c.signals.timecode}, {"reel", c.signals.reel}};
  return out;
}

Outcome classification_or_error(const vl::Result<vl::MediaClassification>& result) {
  return result ? Outcome::value_of(classification_json(*result)) : Outcome::fail(result.error());
}

// ---- the internal operations: one registry, the rows of each subsystem together ----

using DriverFn = std::function<Outcome(App& app, RecordingPlatform& rec, const json& args)>;

// An operation whose effect may end the process sets this; it runs after its answer is written.
thread_local std::function<void()> t_after_answer;

// The job-file layer's operations, one row each.
// The items {op, path, deadlineMs} of a worker list; none when one is malformed.
std::optional<std::vector<vl::PortabilityItem>> read_portability_items(const json& args) {
  // contains() is false for anything but an object, so non-object arguments end here as well. An
  // empty list is accepted.
  if (!args.contains("items") || !args["items"].is_array()) return std::nullopt;
  std::vector<vl::PortabilityItem> items;
  for (const auto& item : args["items"]) {
    auto op = text_arg(item, "op");
    auto path = text_arg(item, "path");
    // One bad item refuses the whole list, since the answers are later matched to the items by
    // position. The deadline must be a whole number of zero or more; a negative one is stored as
    // signed and fails the test.
    if (!op || !path || !item.contains("deadlineMs") || !item["deadlineMs"].is_number_unsigned()) return std::nullopt;
    items.push_back({*op, *path, std::chrono::milliseconds(item["deadlineMs"].get<int64_t>())});
  }
  return items;
}

// One worker answer as the list rows give it: a digest, the bytes' size and digest, or the error.
ordered_json portability_answer_json(const vl::PortabilityItem& item, const vl::Result<std::string>& answer) {
  // An error is reported within the list as {"error":…}, so one failing item does not hide the
  // answers of the others.
  if (!answer.ok()) return {{"error", answer.error()}};
  // For "full" and "sample" the worker's answer already is a digest and is passed on as text. Any
  // other operation returns content, which is reported by its size and SHA-256 so that arbitrary
  // bytes never have to fit into JSON text.
  if (item.operation == "full" || item.operation == "sample") return {{"digest", *answer}};
  return {{"size", answer->size()}, {"sha256", vl::sha256_hex(*answer)}};
}

// Each row checks its arguments before it calls anything, and the rows run on a thread of their
// own for each request, so two of them can be at work on the same job folder at once. That is what
// lets a test hold a lock with one row and try to write with another.
void add_jobfile_fns(std::map<std::string, DriverFn>& fns) {
  fns["write_job_file"] = [](App&, RecordingPlatform&, const json& args) {
    std::vector<vl::WriteRequest> writes;
    auto job = text_arg(args, "job");
    // The single write is given flat, beside "job", while read_writes expects a list.
    json one = args;
    // Wrapping the arguments as the only entry of a "files" list reuses the list reader with both
    // its content forms: {"job":J,"target":T,"content":C} becomes one write of C to T. The extra
    // "job" key in the entry is ignored.
    if (!job || !read_writes(json{{"files", json::array({one})}}, "files", &writes)) {
      return needs("write_job_file", "job, target and content or contentFile");
    }
    // Index 0 exists here, because a successful read of a one-entry list yields exactly one write.
    return status_outcome(vl::write_job_file(*job, writes[0].target, writes[0].content));
  };
  fns["write_job_files"] = [](App&, RecordingPlatform&, const json& args) {
    std::vector<vl::WriteRequest> writes;
    auto job = text_arg(args, "job");
    // An empty file list passes this check and reaches the transactional write as it is; only a
    // missing or malformed list is refused.
    if (!job || !read_writes(args, "files", &writes)) return needs("write_job_files", "job and files ([{target, content}])");
    return texts_outcome(vl::write_job_file_transactional(*job, writes));
  };
  fns["append_job_line"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    auto path = text_arg(args, "path");
    auto text = text_arg(args, "text");
    if (!job || !path || !text) return needs("append_job_line", "job, path and text");
    return status_outcome(vl::append_job_line(*job, *path, *text));
  };
  fns["rename_project_files"] = [](App&, RecordingPlatform&, const json& args) {
    std::vector<vl::WriteRequest> writes;
    std::vector<std::string> deletes;
    auto job = text_arg(args, "job");
    // All three arguments are needed even when one of the lists is empty: a rename with nothing to
    // delete must send "deletes":[].
    if (!job || !read_writes(args, "writes", &writes) || !read_texts(args, "deletes", &deletes)) {
      return needs("rename_project_files", "job, writes and deletes");
    }
    return texts_outcome(vl::rename_project_files(*job, writes, deletes));
  };
  fns["recover_rewrite_journal"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job) return needs("recover_rewrite_journal", "job");
    return status_outcome(vl::recover_rewrite_journal(*job));
  };
  fns["prune_transaction_backups"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job) return needs("prune_transaction_backups", "job");
    return status_outcome(vl::prune_transaction_backups(*job));
  };
  fns["hold_job_lock"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job || !args.contains("ms") || !args["ms"].is_number_unsigned()) return needs("hold_job_lock", "job and ms");
    // The lock is taken in the name of a transaction, so a fresh id is made first; failing to get
    // an id is reported like failing to get the lock.
    auto tx = vl::new_transaction_id();
    if (!tx.ok()) return Outcome::fail(tx.error());
    auto guard = vl::acquire_portable_lock(*job, *tx);
    if (!guard.ok()) return Outcome::fail(guard.error());
    // Answered once held; released after the given time.
    auto held = std::make_shared<vl::PortableLockGuard>(std::move(*guard));
    int64_t ms = args["ms"].get<int64_t>();
    // Runs on this same thread once the answer is written. The request is still in flight during
    // the sleep, so the driver cannot end at end of input before the lock has been let go.
    t_after_answer = [held, ms]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      held.reset();
    };
    return Outcome::value_of(ordered_json{{"acquired", true}});
  };
  // {ms}: answered once the session lock is held; released after ms, then the event
  // "test-session-lock-released" marks the release.
  fns["hold_session_lock"] = [](App&, RecordingPlatform& rec, const json& args) {
    if (!args.is_object() || !args.contains("ms") || !args["ms"].is_number_unsigned()) return needs("hold_session_lock", "ms");
    // Blocks until the lock is free, so the answer is itself the proof that it is held. The shared
    // pointer makes the captured lock fit into a std::function, which must be copyable.
    auto held = std::make_shared<std::unique_lock<std::mutex>>(vl::export_queue_lock());
    int64_t ms = args["ms"].get<int64_t>();
    // A std::mutex must be unlocked by the thread that locked it. This holds because the function
    // stored here is run by the same thread that runs the row.
    t_after_answer = [held, ms, &rec]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      // Released before the event is delivered, so whoever waits for the event does not find this
      // thread still holding the lock.
      held.reset();
      std::string error;
      (void)rec.desktop.deliver_events({{"test-session-lock-released", "null"}}, &error);
    };
    return Outcome::value_of(ordered_json{{"acquired", true}});
  };
  // {outputDir, results: [session rows]}: the rows become moment results as a save rebuilds them.
  fns["write_report_csv"] = [](App&, RecordingPlatform&, const json& args) {
    auto folder = text_arg(args, "outputDir");
    if (!folder || !args.contains("results") || !args["results"].is_array()) return needs("write_report_csv", "outputDir and results");
    // The report is written only after every row has been rebuilt, so a bad row leaves the folder
    // untouched.
    std::vector<vl::MomentResult> results;
    for (const auto& row : args["results"]) {
      // Rows are rebuilt one at a time, each as a saved document with a single row. A row that
      // gives no moment can then be named in the error instead of quietly shortening the list.
      auto rebuilt = vl::rebuild_results("", json{{"rows", json::array({row})}}, {});
      if (rebuilt.empty()) return Outcome::fail("write_report_csv: a result row is not a moment: " + row.dump());
      results.push_back(std::move(rebuilt.front()));
    }
    vl::write_report_csv(*folder, results);
    return Outcome::null();
  };
  fns["read_report_csv"] = [](App&, RecordingPlatform&, const json& args) {
    auto folder = text_arg(args, "jobFolder");
    if (!folder) return needs("read_report_csv", "jobFolder");
    auto table = vl::read_report_csv(*folder);
    // The table is answered as read; a report that cannot be read gives the error text.
    return table ? Outcome::value_of(ordered_json(*table)) : Outcome::fail(table.error());
  };
  fns["run_portability_worker"] = [](App&, RecordingPlatform&, const json& args) {
    auto op = text_arg(args, "op");
    auto path = text_arg(args, "path");
    if (!op || !path || !args.contains("deadlineMs") || !args["deadlineMs"].is_number_unsigned()) {
      return needs("run_portability_worker", "op, path and deadlineMs");
    }
    auto deadline = std::chrono::milliseconds(args["deadlineMs"].get<int64_t>());
    // Fingerprints take the higher-level call, which returns a digest; every other operation goes
    // to the worker by name and its output is summarised. An unknown name is not checked here but
    // passed on.
    if (*op == "full" || *op == "sample") {
      auto kind = *op == "full" ? vl::FingerprintKind::full : vl::FingerprintKind::sampled;
      auto digest = vl::fingerprint_via_worker(*path, kind, deadline);
      if (!digest.ok()) return Outcome::fail(digest.error());
      return Outcome::value_of(ordered_json{{"digest", *digest}});
    }
    auto bytes = vl::run_portability_worker(*op, *path, deadline);
    if (!bytes.ok()) return Outcome::fail(bytes.error());
    return Outcome::value_of(ordered_json{{"size", bytes->size()}, {"sha256", vl::sha256_hex(*bytes)}});
  };
  // Items {op, path, deadlineMs} through one worker process serving them in turn (answering how
  // many processes it started), or with "workers" through the list runner's worker pool.
  fns["run_portability_worker_list"] = [](App&, RecordingPlatform&, const json& args) {
    auto items = read_portability_items(args);
    if (!items) return needs("run_portability_worker_list", "items of op, path and deadlineMs");
    std::vector<vl::Result<std::string>> answers;
    ordered_json out = ordered_json::object();
    // "workers" chooses the pool. Without it one session serves the items in order, which is the
    // form that can tell how many processes were needed.
    if (args.contains("workers") && args["workers"].is_number_unsigned()) {
      answers = vl::run_portability_worker_list(*items, args["workers"].get<int>());
    } else {
      // The session lives across the whole loop, so a later item can use a worker that an earlier
      // one left running. Making a session for each item would defeat what workersStarted
      // measures.
      vl::PortabilityWorkerSession session;
      for (const auto& item : *items) answers.push_back(session.run(item.operation, item.input, item.deadline));
      // Read after the last item, so the count includes workers started partway through the list.
      // The key is present in this form only.
      out["workersStarted"] = session.started();
    }
    ordered_json list = ordered_json::array();
    // Answers are matched to items by index, so both forms above must give one answer for each
    // item in the given order, failures included.
    for (size_t i = 0; i < items->size(); ++i) list.push_back(portability_answer_json((*items)[i], answers[i]));
    out["answers"] = std::move(list);
    return Outcome::value_of(out);
  };
  // The items run ahead within one worker scope (with "spares" workers started early, over
  // "workers" workers), then each taken in turn, the "changed" paths first given one more byte:
  // each taken answer as the list rows give it, or {"none": true} when there was none to take.
  fns["portability_answers_ahead"] = [](App&, RecordingPlatform&, const json& args) {
    auto items = read_portability_items(args);
    if (!items || !args.contains("workers") || !args["workers"].is_number_unsigned()) {
      return needs("portability_answers_ahead", "items of op, path and deadlineMs, and workers");
    }
    // Declared before the answers that run ahead, so it is destroyed after them: the run-ahead
    // work ends while its scope still exists.
    vl::PortabilityWorkerScope scope;
    // Spare workers are started before the run-ahead object is made, so that they are already
    // there when its work begins. Without "spares" none are started here.
    if (args.contains("spares") && args["spares"].is_number_unsigned()) {
      vl::start_spare_portability_workers(args["spares"].get<int>());
    }
    vl::PortabilityAnswersAhead ahead(*items, args["workers"].get<int>());
    // The files are changed between starting the work and taking the answers. The extra byte
    // changes size and content, so a digest worked out before the change no longer matches the
    // file.
    for (const auto& path : args.value("changed", json::array())) {
      if (!path.is_string()) continue;
      // Append mode leaves the existing bytes alone and adds one at the end; it would also create
      // a file that is missing. A path that cannot be opened is passed over.
      if (FILE* f = std::fopen(path.get<std::string>().c_str(), "ab")) {
        std::fputc('+', f);
        std::fclose(f);
      }
    }
    ordered_json list = ordered_json::array();
    // Answers are taken in the order of the items, each by operation and path. A missing answer is
    // kept as an entry of its own, so the list has the same length as the items.
    for (const auto& item : *items) {
      auto answer = ahead.take(item.operation, item.input);
      list.push_back(answer ? portability_answer_json(item, *answer) : ordered_json{{"none", true}});
    }
    return Outcome::value_of(ordered_json{{"answers", std::move(list)}});
  };
  fns["portable_paths_enabled"] = [](App&, RecordingPlatform&, const json&) {
    return Outcome::value_of(vl::portable_paths_enabled());
  };
  fns["is_shared_cloud_path"] = [](App&, RecordingPlatform&, const json& args) {
    auto path = text_arg(args, "path");
    if (!path) return needs("is_shared_cloud_path", "path");
    return Outcome::value_of(vl::is_shared_cloud_path(*path));
  };
  fns["is_shared_cloud_job"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job) return needs("is_shared_cloud_job", "job");
    return Outcome::value_of(vl::is_shared_cloud_job(*job));
  };
  fns["register_relink_state"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job) return needs("register_relink_state", "job");
    vl::JobRelinkState state;
    // Everything except the job is optional: identity falls back to an empty text, root to the
    // job's own path in canonical form where it has one, and shared to false.
    state.identity = text_arg(args, "identity").value_or("");
    state.root = text_arg(args, "root").value_or(vl::canonical_or_given(*job));
    state.shared = args.contains("shared") && args["shared"].is_boolean() && args["shared"].get<bool>();
    if (args.contains("map") && args["map"].is_object()) {
      // Keys are the paths as they are on this machine, and each value describes what the job's
      // files record for that path.
      for (const auto& [live, value] : args["map"].items()) {
        auto target = read_relink_target(value);
        // A bad entry ends the row before anything is stored, so the job keeps the relink state it
        // had.
        if (!target) return needs("register_relink_state", "map entries with recordedPath");
        state.map[live] = *target;
      }
    }
    // Stored under the canonical form of the job path, the same form the default root takes, so
    // two spellings of one folder lead to one state.
    vl::store_job_relink_state(vl::canonical_or_given(*job), std::move(state));
    return Outcome::null();
  };
  fns["create_job_directory"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    auto folder = text_arg(args, "folder");
    if (!job || !folder) return needs("create_job_directory", "job and folder");
    return status_outcome(vl::create_job_directory(*job, *folder));
  };
  fns["remove_job_directory"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    auto folder = text_arg(args, "folder");
    if (!job || !folder) return needs("remove_job_directory", "job and folder");
    return status_outcome(vl::remove_job_directory(*job, *folder));
  };
  fns["is_real_job_subfolder"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    auto folder = text_arg(args, "folder");
    if (!job || !folder) return needs("is_real_job_subfolder", "job and folder");
    return Outcome::value_of(vl::is_real_job_subfolder(*job, *folder));
  };
  fns["file_url_for_path"] = [](App&, RecordingPlatform&, const json& args) {
    auto path = text_arg(args, "path");
    if (!path) return needs("file_url_for_path", "path");
    return Outcome::value_of(vl::file_url_for_path(*path));
  };
  fns["relink_job_content"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    auto content = text_arg(args, "content");
    if (!job || !content) return needs("relink_job_content", "job and content");
    // Uses whatever relink state is registered for the job at this moment, so a test registers
    // that state first.
    return Outcome::value_of(vl::relink_job_content(*content, vl::job_relink_state(*job)));
  };
  fns["set_placeholder_paths"] = [](App&, RecordingPlatform&, const json& args) {
    std::vector<std::string> paths;
    if (!read_texts(args, "paths", &paths)) return needs("set_placeholder_paths", "paths (a list of paths)");
    // A set copied into the function below, so the marks outlive this request. Paths match by
    // exact text: another spelling of the same file is not marked.
    std::set<std::string> marked(paths.begin(), paths.end());
    vl::set_file_flags_source([marked](const std::string& path) -> std::optional<uint32_t> {
      // A path that cannot be read by stat answers none even when it is marked, so a missing file
      // is not taken for a placeholder.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return std::nullopt;
      // Marked files report this single flag bit and all other existing files report zero,
      // whatever flags the file system really holds for them.
      return marked.count(path) > 0 ? 0x40000000u : 0u;
    });
    return Outcome::null();
  };
}

// The shell's state and the stand-in for the panel service.
void add_shell_fns(std::map<std::string, DriverFn>& fns) {
  // {rows: [{file, moment}, …]}: the loaded job's moment results, in order.
  fns["set_moment_results"] = [](App& app, RecordingPlatform&, const json& args) {
    if (!args.is_object() || !args.contains("rows") || !args["rows"].is_array()) {
      return needs("set_moment_results", "rows (a list of {file, moment})");
    }
    // Built apart from the state and put in place in one step, so a bad row leaves the previous
    // results as they were and no reader sees a half-filled list.
    std::vector<vl::MomentResult> results;
    for (const auto& row : args["rows"]) {
      if (!row.is_object()) return needs("set_moment_results", "rows (a list of {file, moment})");
      results.push_back(vl::moment_result_from_json(row));
    }
    app.state->moment_results.set(std::move(results));
    return Outcome::null();
  };
  fns["set_swept_sources"] = [](App& app, RecordingPlatform&, const json& args) {
    std::vector<std::string> files;
    if (!read_texts(args, "files", &files)) return needs("set_swept_sources", "files (a list of paths)");
    // The list replaces the earlier one and duplicates collapse in the set. Paths are stored as
    // given, with no canonical form made here.
    app.state->swept_sources.set(std::set<std::string>(files.begin(), files.end()));
    return Outcome::null();
  };
  fns["ack_panel_command"] = [](App& app, RecordingPlatform&, const json& args) {
    if (!args.is_object() || !args.contains("id") || !args["id"].is_number_unsigned()) {
      return needs("ack_panel_command", "id (a whole number)");
    }
    // The answer is the result of the acknowledgement itself, so a test can see how an id that is
    // not queued is treated.
    return Outcome::value_of(vl::acknowledge_panel_command(app, args["id"].get<uint64_t>()));
  };
}

// ---- batch settings, output folders, queue tables and report merge ----

ordered_json settings_json(const vl::BatchSettings& s) {
  // Writes an unset number as null, so it can be told from 0.
  auto number_or_null = [](const std::optional<double>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json out;
  out["outputDir"] = optional_text(s.output_dir);
  out["projectName"] = s.project_name;
  out["rampsFolder"] = optional_text(s.ramps_folder);
  out["outputMode"] = s.output_mode;
  out["preset"] = s.preset;
  out["autoPresets"] = s.auto_presets;
  out["autoSingleShot"] = s.auto_single_shot;
  out["wobbleSensitivity"] = s.wobble_sensitivity;
  out["directionSensitivity"] = s.direction_sensitivity;
  out["shortestMoment"] = s.shortest_moment;
  out["conformFps"] = s.conform_fps;
  out["mediaOriginal"] = s.media_original;
  out["stabilization"] = s.stabilization;
  out["codec"] = s.codec;
  out["moments"] = s.moments;
  // Worker count has two forms in one key: the text "auto" when it is automatic, otherwise the
  // number. With automatic false and count 4 the answer holds 4; with automatic true the stored
  // count is not shown.
  out["workers"] = s.workers.automatic ? ordered_json("auto") : ordered_json(s.workers.count);
  out["workerCeiling"] = s.worker_ceiling;
  out["analysisWidth"] = s.analysis_width;
  out["ramps"] = s.ramps;
  out["rampPace"] = s.ramp_pace;
  out["rampAsIs"] = s.ramp_as_is;
  out["rampRequest"] = s.ramp_request;
  out["forceStabilize"] = s.force_stabilize;
  // A pick is both of its ends or nothing: null when unset, otherwise an object with inS and outS.
  out["pick"] = s.pick ? ordered_json{{"inS", s.pick->in_s}, {"outS", s.pick->out_s}} : ordered_json(nullptr);
  out["trimsFirst"] = s.trims_first;
  out["outputLayout"] = s.output_layout;
  out["playStride"] = s.play_stride;
  out["reversePlay"] = s.reverse_play;
  out["barSeconds"] = number_or_null(s.bar_seconds);
  out["xmlLayout"] = s.xml_layout;
  out["xmlTimelines"] = s.xml_timelines;
  out["colorTag"] = optional_text(s.color_tag);
  out["eraseSubstrate"] = s.erase_substrate;
  return out;
}

// Settings given as a JSON value (or a JSON text); none when they are refused.
std::optional<vl::BatchSettings> settings_arg(const json& value, std::string* error) {
  // A text value is taken to be JSON already and passed on unchanged; any other value is turned
  // into text first. The difference matters for repeated keys: a parsed object has already lost
  // them, while the text form still carries them to the reader.
  auto read = vl::deserialize_batch_settings(value.is_string() ? value.get<std::string>() : value.dump());
  // The error text is written only on refusal; on success the caller's string is left alone.
  if (!read) {
    *error = read.error();
    return std::nullopt;
  }
  return *read;
}

// The job's own settings are reduced to hasSettings. Feeding this output back through job_arg
// therefore gives a job with default settings in their place, not the original ones.
ordered_json job_json(const vl::ClipJob& job) {
  return ordered_json{{"source", job.source},
                      {"relativeDir", job.relative_dir},
                      {"sequence", job.sequence},
                      {"rampsOnly", job.ramps_only},
                      {"momentLabel", optional_text(job.moment_label)},
                      {"panelRampId", optional_text(job.panel_ramp_id)},
                      {"hasSettings", job.settings.has_value()}};
}

// {source, relativeDir, sequence, rampsOnly, momentLabel, panelRampId, hasSettings or settings,
// duration, width, height}: missing keys keep the job's defaults.
vl::ClipJob job_arg(const json& j) {
  vl::ClipJob job;
  // Anything but an object gives a default job rather than an error, so a list of jobs keeps its
  // length and positions.
  if (!j.is_object()) return job;
  job.source = text_arg(j, "source").value_or("");
  job.relative_dir = text_arg(j, "relativeDir").value_or("");
  if (j.contains("sequence") && j["sequence"].is_number_unsigned()) job.sequence = j["sequence"].get<uint64_t>();
  (void)read_bool(j, "rampsOnly", &job.ramps_only);
  job.moment_label = text_arg(j, "momentLabel");
  job.panel_ramp_id = text_arg(j, "panelRampId");
  // "settings" takes precedence over "hasSettings". The flag is looked at only when settings are
  // missing or null, and then true gives the job the default settings.
  bool has_settings = false;
  if (j.contains("settings") && !j["settings"].is_null()) {
    std::string error;
    // Settings that are refused leave the job with none of its own; the error text is not passed
    // on from here.
    job.settings = settings_arg(j["settings"], &error);
  } else if (read_bool(j, "hasSettings", &has_settings) && has_settings) {
    job.settings = vl::default_batch_settings();
  }
  // The media facts are set one by one where given, so a job can be described without probing a
  // file. Facts left out, or of the wrong type, keep the values of a fresh job.
  if (j.contains("duration") && j["duration"].is_number()) job.media.duration_seconds = j["duration"].get<double>();
  if (j.contains("width") && j["width"].is_number_unsigned()) job.media.width = j["width"].get<uint32_t>();
  if (j.contains("height") && j["height"].is_number_unsigned()) job.media.height = j["height"].get<uint32_t>();
  if (j.contains("fps") && j["fps"].is_number()) job.media.fps = j["fps"].get<double>();
  (void)read_bool(j, "drone", &job.media.drone);
  job.media.creation_time = text_arg(j, "creationTime");
  return job;
}

std::vector<vl::ClipJob> jobs_arg(const json& list) {
  std::vector<vl::ClipJob> jobs;
  // A value that is not a list gives no jobs, the same as an empty list.
  if (list.is_array()) {
    for (const auto& j : list) jobs.push_back(job_arg(j));
  }
  return jobs;
}

// Takes any container of jobs: the waiting batch is a deque while the deferred ramps and the
// skipped jobs are vectors. The order of the container is kept.
ordered_json jobs_json(const auto& jobs) {
  ordered_json list = ordered_json::array();
  for (const auto& job : jobs) list.push_back(job_json(job));
  return list;
}

ordered_json tally_json(const vl::SkipTally& t) {
  return ordered_json{{"skipped", t.skipped}, {"credited", t.credited}, {"carried", t.carried}};
}

// Path-keyed tables come out sorted by key so that answers are stable.
template <class Map, class Fn>
ordered_json keyed_json(const Map& map, Fn value) {
  // The source map may iterate in any order. Copying into a std::map sorts by key, and the ordered
  // JSON object then keeps the order in which the keys are inserted, so equal states give
  // identical text.
  std::map<std::string, ordered_json> sorted;
  for (const auto& [key, v] : map) sorted[key] = value(v);
  ordered_json out = ordered_json::object();
  for (auto& [key, v] : sorted) out[key] = std::move(v);
  return out;
}

// Same purpose as keyed_json but for sets: the items are copied out and sorted by bytes, so the
// answer does not depend on how the set stores them.
template <class Set>
ordered_json sorted_texts(const Set& set) {
  std::vector<std::string> texts(set.begin(), set.end());
  std::sort(texts.begin(), texts.end());
  return ordered_json(texts);
}

// The parts of the loaded job that sessions keep: generated-media roots, row order, job
// settings, footage folders, the generations and the save and export sequences.
std::optional<ordered_json> session_runtime_field(vl::RuntimeState& s, const std::string& name) {
  // Shares its storage with "generated_media_roots" in runtime_field: the two names read one
  // value.
  if (name == "working_list_companion") return ordered_json(s.working_list_companion.snapshot());
  // Two names for one field; either gives null when no job is active.
  if (name == "active_job" || name == "job_settings") {
    auto settings = s.active_job.snapshot();
    return settings ? settings_json(*settings) : ordered_json(nullptr);
  }
  if (name == "job_generation") return ordered_json(s.job_generation.load());
  if (name == "prefetch_generation") return ordered_json(s.prefetch_generation.load());
  if (name == "watch_generation") return ordered_json(s.watch_generation.load());
  if (name == "last_save_seq") return ordered_json(s.last_save_seq.load());
  if (name == "watch_folder") {
    auto watch = s.watch_folder.snapshot();
    return watch ? ordered_json(watch->folder) : ordered_json(nullptr);
  }
  if (name == "swept_sources") return sorted_texts(s.swept_sources.snapshot());
  // These three belong to the exports worker's monitor and are read under its mutex, unlike the
  // fields above, which are atomics or give a snapshot of their own.
  if (name == "last_exports_seq" || name == "queued_exports_seq" || name == "retry_export_request") {
    std::lock_guard<std::mutex> lock(s.exports_monitor.mutex);
    if (name == "last_exports_seq") return ordered_json(s.exports_monitor.last_seq);
    if (name == "queued_exports_seq") return ordered_json(s.exports_monitor.queued_seq);
    // Only a reference, so it is valid only while the lock is held; the rows are turned into JSON
    // before the function returns and lets go.
    const auto& last = s.exports_monitor.last_finished;
    if (!last) return ordered_json(nullptr);
    ordered_json rows = ordered_json::array();
    for (const auto& row : last->rows) rows.push_back(vl::moment_result_json(row));
    return ordered_json{{"outputDir", last->job_folder}, {"seq", last->seq}, {"rows", std::move(rows)}};
  }
  // Means the name is not one of these fields. It is not the same as a JSON null, which says that
  // the field is known but unset.
  return std::nullopt;
}

// Sets one of those parts: none for a name it does not know, "" when set, else the refusal.
std::optional<std::string> set_session_runtime_field(vl::RuntimeState& s, const std::string& name, const json& v) {
  std::vector<std::string> list;
  // Wraps the bare value in an object so that read_texts, which looks up a key, can check it:
  // ["a","b"] is read as {"v":["a","b"]}.
  auto texts = [&] { return read_texts(json{{"v", v}}, "v", &list); };
  if (name == "working_list_companion" || name == "generated_media_roots") {
    // The name has matched, so a wrong value is refused here with a precise message instead of
    // falling through to the general one.
    if (!texts()) return "runtime_set needs a list of folders for " + name;
    s.working_list_companion.set(list);
  } else if (name == "job_path_list") {
    if (!texts()) return "runtime_set needs a list of folders for " + name;
    s.job_path_list.set(list);
  } else if (name == "swept_sources") {
    if (!texts()) return "runtime_set needs a list of files for " + name;
    s.swept_sources.set(std::set<std::string>(list.begin(), list.end()));
  } else if (name == "watch_folder" && (v.is_null() || v.is_string())) {
    // Null clears the watch and a text starts a new configuration from that folder alone. This
    // only sets the field; nothing here starts a watcher.
    s.watch_folder.set(v.is_null() ? std::nullopt : std::optional<vl::WatchConfig>(vl::WatchConfig{v.get<std::string>()}));
  } else if (name == "job_clips" && v.is_array()) {
    // Pairs are collected first and set at the end, so one malformed pair leaves the stored clips
    // unchanged.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& pair : v) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return "runtime_set needs [file, moment] pairs for job_clips";
      }
      pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    s.job_clips.set(std::move(pairs));
  } else if (name == "active_job" || name == "job_settings") {
    // Null clears the active job. Other values go through the same settings reader as a batch, and
    // its error text is returned when they are refused.
    if (v.is_null()) {
      s.active_job.set(std::nullopt);
    } else {
      std::string error;
      auto settings = settings_arg(v, &error);
      if (!settings) return error;
      s.active_job.set(*settings);
    }
  } else if ((name == "job_generation" || name == "prefetch_generation" || name == "watch_generation" ||
              name == "last_save_seq") &&
             v.is_number_unsigned()) {
    (name == "job_generation"        ? s.job_generation
     : name == "prefetch_generation" ? s.prefetch_generation
     : name == "watch_generation"    ? s.watch_generation
                                     : s.last_save_seq)
        .store(v.get<uint64_t>());
  } else if ((name == "last_exports_seq" || name == "queued_exports_seq") && v.is_number_unsigned()) {
    // The two sequence numbers are plain fields of the monitor, so they are written under its
    // mutex and not with an atomic store as the generations above are.
    std::lock_guard<std::mutex> lock(s.exports_monitor.mutex);
    (name == "last_exports_seq" ? s.exports_monitor.last_seq : s.exports_monitor.queued_seq) = v.get<uint64_t>();
  } else {
    // Reached by unknown names and also by known names whose value has the wrong type, such as a
    // text for job_generation; the caller then makes the general error from the name and the
    // value.
    return std::nullopt;
  }
  // Empty text stands for success, because none already means "not handled". The caller has to
  // tell the two apart before it reports anything.
  return std::string();
}

// One field of the runtime state as JSON; none for an unknown name.
std::optional<ordered_json> runtime_field(vl::RuntimeState& s, const std::string& name) {
  // Each field is copied or loaded on its own, so two fields in one answer may come from slightly
  // different moments while a batch is running.
  if (name == "working_list") return sorted_texts(s.working_list.snapshot());
  if (name == "job_folders") return ordered_json(s.job_folders.snapshot());
  if (name == "output_folder") return optional_text(s.output_folder.snapshot());
  if (name == "generated_media_roots") return ordered_json(s.working_list_companion.snapshot());
  if (name == "working_list_order") {
    // Kept as a list of [path, folder] pairs because the order is the content here; a JSON object
    // keyed by path would allow only one entry for each path.
    ordered_json list = ordered_json::array();
    for (const auto& [path, folder] : s.working_list_order.snapshot()) list.push_back(ordered_json::array({path, folder}));
    return list;
  }
  if (name == "moment_results") {
    ordered_json rows = ordered_json::array();
    for (const auto& r : s.moment_results.snapshot()) rows.push_back(vl::moment_result_json(r));
    return rows;
  }
  if (name == "batch_phase") return ordered_json(s.batch_phase.load());
  if (name == "batch_total") return ordered_json(s.batch_total.load());
  if (name == "batch_completed") return ordered_json(s.batch_completed.load());
  if (name == "ramps_pass") return ordered_json(s.ramps_pass.load());
  if (name == "engine_target") return ordered_json(s.engine_target.load());
  // The same counter is also answered under "engines_running".
  if (name == "running_engines") return ordered_json(s.running_engines.load());
  if (name == "engines_auto") return ordered_json(s.engines_auto.load());
  if (name == "engines_running") return ordered_json(s.running_engines.load());
  if (name == "completed_clips") return ordered_json(s.completed_clips.load());
  if (name == "completion_targets") return ordered_json(s.completion_targets.snapshot());
  if (name == "last_engine_notice") return optional_text(s.last_engine_notice.snapshot());
  if (name == "engine_history") {
    ordered_json list = ordered_json::array();
    for (const auto& c : s.engine_history.snapshot()) {
      list.push_back({{"time", c.time}, {"cause", c.cause}, {"line", c.line}, {"from", c.from}, {"to", c.to}});
    }
    return list;
  }
  if (name == "batch_queue") return jobs_json(s.batch_queue.snapshot());
  if (name == "deferred_ramps") return jobs_json(s.deferred_ramps.snapshot());
  if (name == "skipped_files") return sorted_texts(s.skipped_files.snapshot());
  if (name == "skip_killed") return sorted_texts(s.skip_killed.snapshot());
  if (name == "queue_skipped") {
    // Groups the skipped jobs by path, with the paths sorted and the jobs within each path in
    // their stored order.
    return keyed_json(s.queue_skipped.snapshot(), [](const auto& jobs) { return jobs_json(jobs); });
  }
  if (name == "file_queue_state") return keyed_json(s.file_queue_state.snapshot(), tally_json);
  if (name == "batch_jobs") {
    // A running job is identified by its source together with the panel ramp id, so one source can
    // appear more than once; the id is null for an ordinary clip.
    ordered_json keys = ordered_json::array();
    for (const auto& key : s.batch_jobs.snapshot()) {
      keys.push_back(ordered_json{{"source", key.source}, {"panelRampId", optional_text(key.panel_ramp_id)}});
    }
    return keys;
  }
  if (name == "engine_children") {
    // Only the process id of each child is shown, keyed by path and sorted.
    return keyed_json(s.engine_children.snapshot(), [](const vl::EngineChild& c) { return ordered_json(c.pid); });
  }
  if (name == "live_analysis_width") return ordered_json(s.live_analysis_width.snapshot());
  if (name == "batch_output_folders") return ordered_json(s.batch_output_folders.snapshot());
  if (name == "job_path_list") return ordered_json(s.job_path_list.snapshot());
  if (name == "job_clips") {
    ordered_json list = ordered_json::array();
    for (const auto& [file, moment] : s.job_clips.snapshot()) list.push_back(ordered_json::array({file, moment}));
    return list;
  }
  if (name == "batch_settings") {
    auto settings = s.batch_settings.snapshot();
    return settings ? settings_json(*settings) : ordered_json(nullptr);
  }
  // The session fields are asked last, so a name that both functions know is answered by the
  // checks above.
  if (auto field = session_runtime_field(s, name)) return field;
  return std::nullopt;
}

// Sets one field from JSON; an error text for an unknown name or a value of the wrong form.
std::optional<std::string> set_runtime_field(vl::RuntimeState& s, const std::string& name, const json& v) {
  // The same wrapping as in set_session_runtime_field, with the output passed in.
  auto texts = [&](std::vector<std::string>* out) { return read_texts(json{{"v", v}}, "v", out); };
  std::vector<std::string> list;
  // The name is tested before the value, so the list is filled only for its own field. A value of
  // the wrong form makes the condition false, falls through the remaining branches and ends in the
  // general error at the bottom.
  if (name == "working_list" && texts(&list)) {
    s.working_list.set(std::set<std::string>(list.begin(), list.end()));
  } else if (name == "job_folders" && texts(&list)) {
    s.job_folders.set(list);
  } else if (name == "batch_output_folders" && texts(&list)) {
    s.batch_output_folders.set(list);
  } else if (name == "output_folder" && (v.is_null() || v.is_string())) {
    s.output_folder.set(v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>()));
  } else if (name == "moment_results" && v.is_array()) {
    std::vector<vl::MomentResult> rows;
    // Rows are read through the same conversion as the saved form, then stored in one step.
    for (const auto& row : v) rows.push_back(vl::moment_result_from_json(row));
    s.moment_results.set(std::move(rows));
  } else if ((name == "batch_phase" || name == "ramps_pass") && v.is_number_unsigned()) {
    (name == "batch_phase" ? s.batch_phase : s.ramps_pass).store(v.get<uint8_t>());
  } else if ((name == "batch_total" || name == "batch_completed" || name == "engine_target") && v.is_number_unsigned()) {
    (name == "batch_total" ? s.batch_total : name == "batch_completed" ? s.batch_completed : s.engine_target)
        .store(v.get<uint64_t>());
  } else if (name == "engines_auto" && v.is_boolean()) {
    s.engines_auto.store(v.get<bool>());
  } else if ((name == "engines_running" || name == "completed_clips") && v.is_number_unsigned()) {
    (name == "engines_running" ? s.running_engines : s.completed_clips).store(v.get<uint64_t>());
  } else if (name == "completion_targets" && v.is_array()) {
    std::vector<uint64_t> targets;
    // An entry that is not a whole number becomes 0 instead of being dropped, so the positions of
    // the other targets stay the same: [4,null,6] is stored as 4, 0, 6.
    for (const auto& t : v) targets.push_back(t.is_number_unsigned() ? t.get<uint64_t>() : 0);
    s.completion_targets.set(std::move(targets));
  } else if (name == "last_engine_notice" && (v.is_null() || v.is_string())) {
    s.last_engine_notice.set(v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>()));
  } else if (name == "engine_history" && v.is_array()) {
    std::vector<vl::EngineChange> history;
    for (const auto& c : v) {
      // Keys missing from an entry default to empty text and 0, so a test can give only the parts
      // it needs.
      history.push_back({c.value("time", ""), c.value("cause", ""), c.value("line", ""), c.value("from", uint64_t{0}),
                         c.value("to", uint64_t{0})});
    }
    s.engine_history.set(std::move(history));
  } else if (name == "batch_queue" && v.is_array()) {
    auto jobs = jobs_arg(v);
    // Converted to a deque, the form the waiting batch is stored in; the first job in the list is
    // at the front.
    s.batch_queue.set(std::deque<vl::ClipJob>(jobs.begin(), jobs.end()));
  } else if (name == "deferred_ramps" && v.is_array()) {
    s.deferred_ramps.set(jobs_arg(v));
  } else if ((name == "skipped_files" || name == "skip_killed") && texts(&list)) {
    (name == "skipped_files" ? s.skipped_files : s.skip_killed).set(vl::PathSet(list.begin(), list.end()));
  } else if (name == "queue_skipped" && v.is_object()) {
    vl::PathMap<std::vector<vl::ClipJob>> map;
    // Every key gets an entry, even when its value is not a list, in which case the entry holds no
    // jobs.
    for (const auto& [key, jobs] : v.items()) map[key] = jobs_arg(jobs);
    s.queue_skipped.set(std::move(map));
  } else if (name == "file_queue_state" && v.is_object()) {
    vl::PathMap<vl::SkipTally> map;
    for (const auto& [key, t] : v.items()) {
      vl::SkipTally tally;
      // Each tally field is a pair of counts. {"skipped":[1,2]} sets skipped to 1 and 2 and leaves
      // credited and carried at their defaults; an array of another length is passed over.
      for (auto [field, out] : {std::pair{"skipped", &tally.skipped}, {"credited", &tally.credited}, {"carried", &tally.carried}}) {
        if (t.contains(field) && t[field].is_array() && t[field].size() == 2) *out = t[field].get<std::array<uint64_t, 2>>();
      }
      map[key] = tally;
    }
    s.file_queue_state.set(std::move(map));
  } else if (name == "batch_jobs" && v.is_array()) {
    vl::RunningSet keys;
    // A missing source becomes an empty text, and a missing panelRampId stays unset, which is how
    // an ordinary clip is told from a panel ramp.
    for (const auto& k : v) keys.insert(vl::RunningKey{text_arg(k, "source").value_or(""), text_arg(k, "panelRampId")});
    s.batch_jobs.set(std::move(keys));
  } else if (name == "engine_children" && v.is_object()) {
    vl::PathMap<vl::EngineChild> map;
    // Only the process id can be given; the second member is always left unset. A value that is
    // not a whole number is stored as 0.
    for (const auto& [key, pid] : v.items()) map[key] = vl::EngineChild{pid.is_number_integer() ? pid.get<int>() : 0, std::nullopt};
    s.engine_children.set(std::move(map));
  } else if (name == "batch_settings") {
    // Null clears the settings, the state a finished or never started batch has for readers that
    // check for them.
    if (v.is_null()) {
      s.batch_settings.set(std::nullopt);
    } else {
      std::string error;
      auto settings = settings_arg(v, &error);
      if (!settings) return error;
      s.batch_settings.set(*settings);
    }
  } else if (auto handled = set_session_runtime_field(s, name, v)) {
    // An empty text from the session setter means the field was set, so it is turned into none,
    // the success value of this function. A non-empty text is the refusal and goes out as it is.
    return handled->empty() ? std::nullopt : handled;
  } else {
    // Names the field and shows the given value, because both an unknown name and a value of the
    // wrong type end here.
    return "runtime_set cannot set " + name + " from " + v.dump();
  }
  return std::nullopt;
}

void add_batch_fns(std::map<std::string, DriverFn>& fns) {
  // {text}: the settings JSON as text, so that repeated keys reach the reader.
  fns["deserialize_batch_settings"] = [](App&, RecordingPlatform&, const json& args) {
    auto text = text_arg(args, "text");
    if (!text) return needs("deserialize_batch_settings", "text (the settings as JSON text)");
    // Passed on without parsing it first, which would keep only one of several repeated keys.
    auto settings = vl::deserialize_batch_settings(*text);
    return settings ? Outcome::value_of(settings_json(*settings)) : Outcome::fail(settings.error());
  };
  fns["normalize_auto_presets"] = [](App&, RecordingPlatform&, const json& args) {
    std::vector<std::string> list;
    if (!read_texts(args, "list", &list)) return needs("normalize_auto_presets", "list (texts)");
    return Outcome::value_of(ordered_json(vl::normalize_auto_presets(list)));
  };
  fns["estimate_output_bytes"] = [](App&, RecordingPlatform&, const json& args) {
    if (!args.is_object() || !args.contains("clips") || !args.contains("settings")) {
      return needs("estimate_output_bytes", "clips and settings");
    }
    // The settings reader explains its own refusal, so that text is returned in place of the
    // general "needs" message.
    std::string error;
    auto settings = settings_arg(args["settings"], &error);
    if (!settings) return Outcome::fail(error);
    return Outcome::value_of(ordered_json(vl::estimate_output_bytes(jobs_arg(args["clips"]), *settings)));
  };
  fns["format_decimal_size"] = [](App&, RecordingPlatform&, const json& args) {
    if (!args.is_object() || !args.contains("bytes") || !args["bytes"].is_number_unsigned()) {
      return needs("format_decimal_size", "bytes (a whole number)");
    }
    return Outcome::value_of(ordered_json(vl::format_decimal_size(args["bytes"].get<uint64_t>())));
  };
  fns["choose_output_folder"] = [](App&, RecordingPlatform&, const json& args) {
    std::vector<std::string> paths;
    if (!read_texts(args, "paths", &paths)) return needs("choose_output_folder", "paths");
    // outputDir is optional, and leaving it out is passed on as none, so both the chosen and the
    // default folder can be tested.
    return text_or_error(vl::choose_output_folder(paths, text_arg(args, "outputDir")));
  };
  fns["clip_output_folder"] = [](App&, RecordingPlatform&, const json& args) {
    auto root = text_arg(args, "root");
    if (!root || !args.contains("job")) return needs("clip_output_folder", "root, settings and job");
    std::string error;
    // Missing settings are read as an empty object, so the settings reader decides what applies
    // when nothing is given.
    auto settings = settings_arg(args.contains("settings") ? args["settings"] : json::object(), &error);
    if (!settings) return Outcome::fail(error);
    auto [folder, relative] = vl::clip_output_folder(*root, *settings, job_arg(args["job"]));
    return Outcome::value_of(ordered_json{{"folder", folder}, {"relativeDir", relative}});
  };
  fns["ensure_job_folders"] = [](App&, RecordingPlatform&, const json& args) {
    auto folder = text_arg(args, "folder");
    if (!folder) return needs("ensure_job_folders", "folder");
    return status_outcome(vl::ensure_job_folders(*folder));
  };
  fns["discard_clip_outputs"] = [](App&, RecordingPlatform&, const json& args) {
    auto root = text_arg(args, "runRoot");
    if (!root || !args.contains("source")) return needs("discard_clip_outputs", "runRoot, source, relativeDir and report");
    // The job is read from the arguments themselves, since source and relativeDir already have the
    // names job_arg looks for. The report is optional.
    vl::discard_clip_outputs(*root, job_arg(args), text_arg(args, "report"));
    return Outcome::null();
  };
  fns["check_working_list_path"] = [](App& app, RecordingPlatform&, const json& args) {
    auto path = text_arg(args, "path");
    auto label = text_arg(args, "label");
    bool sources = false;
    // acceptSources has no default: leaving it out is refused, so a test always says which of the
    // two checks it means.
    if (!path || !label || !read_bool(args, "acceptSources", &sources)) {
      return needs("check_working_list_path", "path, acceptSources and label");
    }
    return text_or_error(vl::check_working_list_path(*app.state, *path, sources, *label));
  };
  fns["require_working_list_source"] = [](App& app, RecordingPlatform&, const json& args) {
    auto path = text_arg(args, "path");
    if (!path) return needs("require_working_list_source", "path");
    auto pair = vl::require_working_list_source(*app.state, *path);
    if (!pair) return Outcome::fail(pair.error());
    // The pair is answered as a two-item list, first and second in order.
    return Outcome::value_of(ordered_json::array({pair->first, pair->second}));
  };
  fns["merge_worker_reports"] = [](App&, RecordingPlatform&, const json& args) {
    auto folder = text_arg(args, "folder");
    if (!folder) return needs("merge_worker_reports", "folder");
    vl::merge_worker_reports(*folder);
    return Outcome::null();
  };
  fns["sort_report_rows"] = [](App&, RecordingPlatform&, const json& args) {
    if (!args.is_object() || !args.contains("rows") || !args["rows"].is_array()) return needs("sort_report_rows", "rows");
    std::vector<vl::MomentResult> rows;
    for (const auto& row : args["rows"]) rows.push_back(vl::moment_result_from_json(row));
    // Sorts in place. Only file and moment are answered, which is enough to see the resulting
    // order.
    vl::sort_report_rows(rows);
    ordered_json out = ordered_json::array();
    for (const auto& row : rows) out.push_back(ordered_json{{"file", row.file}, {"moment", row.moment}});
    return Outcome::value_of(std::move(out));
  };
  fns["erase_substrate_trims"] = [](App& app, RecordingPlatform&, const json& args) {
    auto clip = text_arg(args, "clip");
    if (!clip) return needs("erase_substrate_trims", "clip");
    vl::erase_substrate_trims(app, *clip);
    return Outcome::null();
  };
  fns["set_dock_progress"] = [](App& app, RecordingPlatform&, const json& args) {
    // A missing count is looked up as null, which is not a whole number, so absent and wrong
    // values are refused by one test.
    if (!args.is_object() || !args.value("completed", json()).is_number_unsigned() ||
        !args.value("total", json()).is_number_unsigned()) {
      return needs("set_dock_progress", "completed and total");
    }
    vl::set_dock_progress(app, args["completed"].get<uint64_t>(), args["total"].get<uint64_t>());
    return Outcome::null();
  };
  // {path, pass, n}
  fns["update_batch_progress"] = [](App& app, RecordingPlatform&, const json& args) {
    auto path = text_arg(args, "path");
    // text_arg has already refused arguments that are not an object by the time value() is
    // reached, and value() would throw on them; keep the path test first.
    if (!path || !args.value("pass", json()).is_number_unsigned() || !args.value("n", json()).is_number_unsigned()) {
      return needs("update_batch_progress", "path, pass and n");
    }
    vl::update_batch_progress(app, *path, args["pass"].get<unsigned>(), args["n"].get<uint64_t>());
    return Outcome::null();
  };
  fns["announce_engine_count"] = [](App& app, RecordingPlatform&, const json& args) {
    if (!args.is_object() || !args.value("running", json()).is_number_unsigned() ||
        !args.value("ceiling", json()).is_number_unsigned()) {
      return needs("announce_engine_count", "running and ceiling");
    }
    vl::announce_engine_count(app, args["running"].get<uint64_t>(), args["ceiling"].get<uint64_t>());
    return Outcome::null();
  };
  fns["reset_batch_runtime"] = [](App& app, RecordingPlatform&, const json&) {
    vl::reset_batch_runtime(app);
    return Outcome::null();
  };
  // {fields: [name, …]} → {name: value, …}
  fns["runtime_get"] = [](App& app, RecordingPlatform&, const json& args) {
    std::vector<std::string> fields;
    if (!read_texts(args, "fields", &fields)) return needs("runtime_get", "fields (names)");
    ordered_json out = ordered_json::object();
    // Values are collected in the order the names were asked for, and a name given twice is
    // answered once. A single unknown name fails the whole request.
    for (const auto& name : fields) {
      auto value = runtime_field(*app.state, name);
      if (!value) return Outcome::fail("runtime_get does not know " + name);
      out[name] = std::move(*value);
    }
    return Outcome::value_of(std::move(out));
  };
  // {name: value, …}
  fns["runtime_set"] = [](App& app, RecordingPlatform&, const json& args) {
    if (!args.is_object()) return needs("runtime_set", "an object of fields");
    // Fields are applied one after another, and a refusal stops there with the earlier ones
    // already set. The order is alphabetical, not the order of the request, because json keeps its
    // keys sorted: {"ramps_pass":1,"batch_total":5} sets batch_total first.
    for (const auto& [name, value] : args.items()) {
      if (auto error = set_runtime_field(*app.state, name, value)) return Outcome::fail(*error);
    }
    return Outcome::null();
  };
}

// ---- one clip through an engine: command line, relay, clip run, panel records, diagnostics ----

// Raw bytes from base64 text (standard alphabet, padding allowed); none when it is not base64.
std::optional<std::string> base64_bytes(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  // Four base64 characters hold at most three bytes, so a buffer as long as the text is always
  // large enough.
  std::string bytes(text.size(), '\0');
  size_t length = 0;
  // No characters are ignored and no end pointer is given, so anything left after the valid part,
  // a line break included, makes the call fail instead of being cut off quietly.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Shrinks the buffer to what was decoded: "aGk=" has four characters and gives the two bytes of
  // "hi". An empty text gives an empty result, not a refusal.
  bytes.resize(length);
  return bytes;
}

// The writer side of a real pipe: the bytes go in from a thread of their own, then it closes.
int feed_pipe(std::string bytes, std::thread* writer) {
  int fds[2];
  // Close-on-exec keeps the write end out of any child process started meanwhile. A child holding
  // a copy would keep the pipe open, and the reader would never see its end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  *writer = std::thread([fd = fds[1], bytes = std::move(bytes)] {
    (void)vl::write_all_fd(fd, bytes);
    ::close(fd);
  });
  // The caller gets the read end and must join the writer. A pipe holds a limited amount, so the
  // writer may block until someone reads; joining it before a reader runs could wait forever.
  return fds[0];
}

ordered_json preview_requests_json(const std::vector<vl::PreviewRequest>& requests) {
  ordered_json list = ordered_json::array();
  for (const auto& r : requests) {
    // Ramp and pace are null for requests that carry none, so every entry has the same keys.
    list.push_back(ordered_json{{"source", r.source}, {"moment", r.moment}, {"dest", r.dest}, {"kind", r.kind},
                                {"ramp", optional_text(r.ramp)}, {"pace", optional_text(r.pace)}});
  }
  return list;
}

ordered_json panel_ramp_job_json(const vl::PanelRampJob& job) {
  // The request as it was received is nested apart from the job's own fields, because some of
  // them, such as the source path and the in and out points, exist in both places and can be
  // compared.
  const auto& r = job.request;
  ordered_json request{{"sourcePath", r.source_path}, {"inSeconds", r.in_seconds},   {"outSeconds", r.out_seconds},
                       {"speed", r.speed},            {"speedFactor", r.speed_factor}, {"clock", optional_text(r.clock)},
                       {"conformFps", r.conform ? ordered_json(r.conform->fps) : ordered_json(nullptr)},
                       {"outputDir", optional_text(r.output_dir)}};
  return ordered_json{{"id", job.id},
                      {"label", job.label},
                      {"request", request},
                      {"sourcePath", job.source_path},
                      {"inSeconds", job.in_seconds},
                      {"outSeconds", job.out_seconds},
                      {"stagedOutputs", job.staged_outputs},
                      {"status", job.status},
                      {"outputs", job.outputs},
                      {"skipNotes", job.skip_notes},
                      {"stagingDir", optional_text(job.staging_dir)},
                      {"publishDir", optional_text(job.publish_dir)},
                      {"jobLog", optional_text(job.job_log)},
                      {"error", optional_text(job.error)},
                      {"notice", optional_text(job.notice)}};
}

void add_relay_fns(std::map<std::string, DriverFn>& fns) {

  // {settings, job, runRoot} → {args}
  fns["build_engine_args"] = [](App& app, RecordingPlatform&, const json& args) {
    std::string error;
    auto settings = settings_arg(args.contains("settings") ? args["settings"] : json::object(), &error);
    auto run_root = text_arg(args, "runRoot");
    // Refused settings end in this same message; the reader's own error text is not shown here.
    if (!settings || !run_root || !args.contains("job")) return needs("build_engine_args", "settings, job and runRoot");
    vl::ClipJob job = job_arg(args["job"]);
    // A panel ramp uses settings of its own. When the job brings none, the settings of the request
    // stand in for them; settings given with the job are kept.
    if (job.panel_ramp_id && !job.settings) job.settings = *settings;
    return Outcome::value_of(
        ordered_json{{"args", vl::engine_args_for_run(*app.state, *settings, job, *run_root, nullptr)}});
  };

  // {source, relativeDir, settings, clipFolder, momentLabel?, panelRampId?, rampsOnly?, media?}
  //   → {success, skipped, elapsed}; events stream out meanwhile.
  fns["run_clip"] = [](App& app, RecordingPlatform&, const json& args) {
    std::string error;
    auto settings = settings_arg(args.contains("settings") ? args["settings"] : json::object(), &error);
    auto source = text_arg(args, "source");
    auto clip_folder = text_arg(args, "clipFolder");
    if (!settings || !source || !clip_folder) return needs("run_clip", "source, settings and clipFolder");
    // job_arg reads one flat object, while this request keeps the media facts apart. Starting from
    // a copy of "media" lets both be read in one call.
    json job_fields = args.contains("media") && args["media"].is_object() ? args["media"] : json::object();
    // The top-level keys are laid over the media facts, so they win if a name is in both. A key
    // missing from the request is not added and keeps the job's default.
    for (const char* key : {"source", "relativeDir", "momentLabel", "panelRampId", "rampsOnly"}) {
      if (args.contains(key)) job_fields[key] = args[key];
    }
    vl::ClipJob job = job_arg(job_fields);
    // With media given no probe runs, so a clip can be tested without the tool or with facts that
    // differ from the file. The test is for the key alone.
    if (!args.contains("media")) {
      auto probe = vl::resolve_sidecar_tool(app, "vl-probe");
      if (!probe) return Outcome::fail(probe.error());
      auto media = vl::probe_media_streams(*probe, *source);
      if (!media) return Outcome::fail(media.error());
      job.media = *media;
    }
    // Unlike build_engine_args, the settings of the request always replace the panel ramp's own
    // here.
    if (job.panel_ramp_id) job.settings = *settings;
    auto tools = vl::locate_sidecar(app);
    if (!tools) return Outcome::fail(tools.error());
    // Runs to the end on this request's thread, so the answer comes after the clip is finished,
    // while the events it causes are written as they happen.
    auto outcome = vl::run_clip_job(*settings, job, app, *tools, *clip_folder, app.state);
    return Outcome::value_of(
        ordered_json{{"success", outcome.success}, {"skipped", outcome.skipped}, {"elapsed", outcome.elapsed}});
  };

  // {job, settings, batchSettings, stdout, stderr} (outputs as base64 of raw bytes)
  //   → {previewRequests, stderrTail}; both pumps read real pipes.
  fns["relay_replay"] = [](App& app, RecordingPlatform&, const json& args) {
    // An output that is left out counts as empty text and decodes to no bytes, so one stream can
    // be replayed without the other.
    auto out_bytes = base64_bytes(args.value("stdout", json("")));
    auto err_bytes = base64_bytes(args.value("stderr", json("")));
    if (!args.contains("job") || !out_bytes || !err_bytes) return needs("relay_replay", "job, stdout and stderr");
    vl::ClipJob job = job_arg(args["job"]);
    std::string error;
    // Settings given separately replace those read with the job; null or missing keeps what the
    // job brought.
    if (args.contains("settings") && !args["settings"].is_null()) {
      job.settings = settings_arg(args["settings"], &error);
      if (!job.settings) return Outcome::fail(error);
    }
    if (args.contains("batchSettings") && !args["batchSettings"].is_null()) {
      auto batch = settings_arg(args["batchSettings"], &error);
      if (!batch) return Outcome::fail(error);
      app.state->batch_settings.set(*batch);
    } else {
      // Cleared when none are given, so settings left by an earlier replay or batch cannot affect
      // this one.
      app.state->batch_settings.set(std::nullopt);
    }
    // Shared with the pump threads, which fill both; they are read here only after those threads
    // have been joined.
    auto previews = std::make_shared<vl::PreviewRequestList>();
    auto tail = std::make_shared<vl::StderrTail>();
    std::thread out_writer, err_writer;
    int out_fd = feed_pipe(std::move(*out_bytes), &out_writer);
    int err_fd = feed_pipe(std::move(*err_bytes), &err_writer);
    if (out_fd < 0 || err_fd < 0) return Outcome::fail("relay_replay could not make its pipes");
    // Both pumps run at the same time, as they do beside a real engine, so a large amount on one
    // stream cannot hold up the other.
    std::thread out_reader(vl::engine_stdout_pump, std::ref(app), job, app.state, previews, out_fd, nullptr);
    std::thread err_reader(vl::engine_stderr_pump, std::ref(app), job.source, job.panel_ramp_id, tail, err_fd);
    // All four are joined before the results are read. The order of joining does not matter,
    // because the readers are already draining the pipes and the writers can finish. After this no
    // thread touches the tail, so it is read without a lock.
    for (auto* t : {&out_writer, &err_writer, &out_reader, &err_reader}) t->join();
    return Outcome::value_of(ordered_json{{"previewRequests", preview_requests_json(previews->snapshot())},
                                          {"stderrTail", std::vector<std::string>(tail->value.begin(), tail->value.end())}});
  };

  fns["panel_ramp_job_add"] = [](App& app, RecordingPlatform&, const json& args) {
    auto id = text_arg(args, "id");
    if (!id) return needs("panel_ramp_job_add", "id");
    vl::PanelRampJob job;
    job.id = *id;
    job.staging_dir = text_arg(args, "stagingDir");
    // The guard has to be held for as long as the list behind it is touched, so it is taken before
    // the push and kept to the end of the row.
    auto guard = app.state->panel_state.ramp_jobs.lock();
    app.state->panel_state.ramp_jobs.value.push_back(std::move(job));
    return Outcome::null();
  };
  fns["panel_ramp_job_get"] = [](App& app, RecordingPlatform&, const json& args) {
    auto id = text_arg(args, "id");
    if (!id) return needs("panel_ramp_job_get", "id");
    // The job comes back as a pointer into the list, so the lock stays held until the JSON has
    // been built; released earlier, the list could change under the pointer.
    auto guard = app.state->panel_state.ramp_jobs.lock();
    auto* job = vl::find_panel_ramp_job(*app.state, *id);
    // An unknown id is answered as null, not as an error, so a test can check that a job is gone.
    return job ? Outcome::value_of(panel_ramp_job_json(*job)) : Outcome::null();
  };
  // The panel's verification budget, held from outside a request: {cost} → granted.
  fns["verification_acquire"] = [](App& app, RecordingPlatform&, const json& args) {
    if (!args.contains("cost") || !args["cost"].is_number_unsigned()) return needs("verification_acquire", "cost");
    // Takes a slot that stays taken after the answer. A test that is granted one should give it
    // back with verification_release, as nothing does so when this request ends.
    return Outcome::value_of(vl::acquire_verification_slot(*app.state, args["cost"].get<uint64_t>()));
  };
  fns["verification_release"] = [](App& app, RecordingPlatform&, const json&) {
    vl::release_verification_slot(*app.state);
    return Outcome::null();
  };
  // {path, flags}: the file-flags source answers these flags for the path (others as the system).
  fns["file_flags_mark"] = [](App&, RecordingPlatform&, const json& args) {
    auto path = text_arg(args, "path");
    if (!path || !args.contains("flags") || !args["flags"].is_number_unsigned()) return needs("file_flags_mark", "path and flags");
    const uint32_t flags = args["flags"].get<uint32_t>();
    // The mark is copied into the function and outlives the request. For other paths the function
    // itself answers: none when the file cannot be found, and zero flags when it exists.
    vl::set_file_flags_source([marked = *path, flags](const std::string& p) -> std::optional<uint32_t> {
      if (p == marked) return flags;
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return std::nullopt;
      return 0u;
    });
    return Outcome::null();
  };
  // Joins the identity refreshes that opening a job started (they would outlive the driver).
  fns["wait_identity_refresh"] = [](App&, RecordingPlatform&, const json& args) {
    // Thirty seconds unless the request says otherwise. This is real time, not the recording
    // platform's clock.
    const auto timeout = std::chrono::milliseconds(args.value("timeoutMs", 30000));
    return Outcome::value_of(ordered_json{{"idle", vl::wait_identity_refreshes(timeout)}});
  };
  // The export worker's registry update after a job's exports were written.
  fns["update_recent_jobs_after_export"] = [](App& app, RecordingPlatform&, const json& args) {
    vl::update_recent_jobs_after_export(app, args.at("jobFolder").get<std::string>());
    return Outcome::null();
  };
  // Test-only: the intake and support service of this driver process, and an extra trusted CA.
  // {intakeEndpoint, intakePublicKey, intakeKeyId, webServiceBases, caFile}
  fns["set_delivery_endpoints"] = [](App&, RecordingPlatform&, const json& args) {
    std::vector<std::string> bases;
    // The three texts and the list of bases are required. caFile is named in the message but is
    // optional.
    if (!args.is_object() || !args.value("intakeEndpoint", json()).is_string() ||
        !args.value("intakePublicKey", json()).is_string() || !args.value("intakeKeyId", json()).is_string() ||
        !read_texts(args, "webServiceBases", &bases))
      return needs("set_delivery_endpoints", "intakeEndpoint, intakePublicKey, intakeKeyId, webServiceBases, caFile");
    vl::set_intake_config_override(vl::IntakeConfig{args["intakeEndpoint"].get<std::string>(),
                                                    args["intakePublicKey"].get<std::string>(),
                                                    args["intakeKeyId"].get<std::string>()});
    // Unset when caFile is missing or not a text, and passed on as none rather than as an empty
    // path.
    std::optional<std::string> ca;
    if (args.value("caFile", json()).is_string()) ca = args["caFile"].get<std::string>();
    vl::set_delivery_endpoints_override(bases, ca);
    return Outcome::null();
  };
  // The diagnostics record, and the event codes this run wrote to the event log.
  fns["diagnostics_get"] = [](App& app, RecordingPlatform&, const json&) {
    // Works from a copy, so the slower steps below do not hold up code that is recording
    // diagnostics.
    auto record = app.state->diagnostics.snapshot();
    ordered_json summaries = ordered_json::array();
    for (const auto& m : record.media_summaries) {
      summaries.push_back(ordered_json{{"durationMs", m.duration_ms},
                                       {"width", m.width},
                                       {"height", m.height},
                                       {"fpsMilli", m.fps_milli},
                                       {"audioSampleRateHz", m.audio_sample_rate_hz},
                                       {"audioChannels", m.audio_channels},
                                       {"container", m.container},
                                       {"videoCodec", m.video_codec},
                                       {"pixelFormat", m.pixel_format},
                                       {"primariesCode", m.primaries_code},
                                       {"transferCode", m.transfer_code},
                                       {"matrixCode", m.matrix_code},
                                       {"audioCodec", m.audio_codec},
                                       {"hasAudio", m.has_audio}});
    }
    ordered_json actions = ordered_json::array();
    for (auto action : record.recent_actions) actions.push_back(vl::recent_action_name(action));
    // Stays null until a panel has given its context, so a test can tell that from a context with
    // empty lists.
    ordered_json context = nullptr;
    if (record.panel_context) {
      ordered_json reasons = ordered_json::array();
      for (auto code : record.panel_context->recent_reason_codes) reasons.push_back(vl::panel_reason_code_name(code));
      ordered_json operations = ordered_json::array();
      for (auto action : record.panel_context->last_operations) operations.push_back(vl::recent_action_name(action));
      context = ordered_json{{"panelVersion", record.panel_context->panel_version},
                             {"premiereVersion", optional_text(record.panel_context->premiere_version)},
                             {"recentReasonCodes", std::move(reasons)},
                             {"lastOperations", std::move(operations)}};
    }
    ordered_json events = ordered_json::array();
    if (auto folder = vl::diagnostics_dir()) {
      // Held while the log is read and split, so code that takes the same lock cannot act on the
      // record halfway through. It comes after the snapshot, which is already complete.
      auto guard = app.state->diagnostics.lock();
      auto text = vl::read_regular_file(*folder + "/ladybug-events.log", 64ull << 20, true);
      // A view into the text read above and valid only as long as that text; an unreadable or
      // missing log gives an empty view and so no events.
      std::string_view log = text ? std::string_view(*text) : std::string_view();
      // Splits the log at line breaks and also takes a last line without one. For "a\nb" the first
      // pass takes "a" and moves start to 2; the second finds no break, takes "b" and moves start
      // to the end.
      for (size_t start = 0; start < log.size();) {
        size_t nl = log.find('\n', start);
        std::string_view line = log.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? log.size() : nl + 1;
        // A line that is not valid JSON becomes a discarded value, fails the array test below and
        // is skipped, so one damaged line does not lose the others.
        json entry = json::parse(line, nullptr, false);
        // Entries are pairs of run id and event code. The log can hold entries of other runs, so
        // only those with this run's id are answered.
        if (entry.is_array() && entry.size() == 2 && entry[0] == record.run_id && entry[1].is_string()) events.push_back(entry[1].get<std::string>());
      }
    }
    return Outcome::value_of(ordered_json{{"runId", record.run_id},
                                          {"events", std::move(events)},
                                          {"processingStage", vl::processing_stage_name(record.processing_stage)},
                                          {"elapsedMs", record.elapsed_ms ? ordered_json(*record.elapsed_ms) : ordered_json(nullptr)},
                                          {"mediaSummaries", std::move(summaries)},
                                          {"recentActions", std::move(actions)},
                                          {"panelContext", std::move(context)}});
  };
}



// ---- timeline writers -------------------------------------------------------------------

ordered_json rate_json(const std::optional<vl::StandardRate>& rate) {
  // Null stands for a rate that was not recognised, which lets the callers pass an optional
  // straight through.
  if (!rate) return nullptr;
  return ordered_json{{"label", rate->label}, {"num", rate->num}, {"den", rate->den}, {"timebase", rate->timebase}, {"ntsc", rate->ntsc}};
}

// A session row (inS, outS, srcDuration, extra, …) as a moment.
vl::MomentResult timeline_row(const json& row) {
  vl::MomentResult m;
  // The four helpers assign only when the key is there with the right type. Otherwise the moment
  // keeps its default, so a test row needs to name only the fields that matter to it.
  auto text = [&](const char* key, std::string& out) { if (row.contains(key) && row[key].is_string()) out = row[key].get<std::string>(); };
  auto number = [&](const char* key, double& out) { if (row.contains(key) && row[key].is_number()) out = row[key].get<double>(); };
  auto flag = [&](const char* key, bool& out) { if (row.contains(key) && row[key].is_boolean()) out = row[key].get<bool>(); };
  auto u32 = [&](const char* key, uint32_t& out) { if (row.contains(key) && row[key].is_number_unsigned()) out = row[key].get<uint32_t>(); };
  text("file", m.file);
  text("clip", m.clip);
  text("moment", m.moment);
  text("flag", m.flag);
  text("relativeDir", m.relative_dir);
  // Several keys differ from the field they fill: inS and outS go to in and out, srcDuration to
  // src_duration, and "extra" below goes to aqua.
  number("inS", m.in);
  number("outS", m.out);
  number("srcFps", m.src_fps);
  number("srcDuration", m.src_duration);
  number("score", m.score);
  u32("width", m.width);
  u32("height", m.height);
  u32("analysisWidth", m.analysis_width);
  flag("confident", m.confident);
  flag("extra", m.aqua);
  flag("drone", m.drone);
  if (row.contains("primary") && row["primary"].is_boolean()) m.primary = row["primary"].get<bool>();
  if (row.contains("momentMin") && row["momentMin"].is_number()) m.moment_min = row["momentMin"].get<double>();
  if (row.contains("creationTime") && row["creationTime"].is_string()) m.creation_time = row["creationTime"].get<std::string>();
  return m;
}

std::vector<vl::MomentResult> timeline_rows(const json& args) {
  std::vector<vl::MomentResult> rows;
  // Without a list of rows the result is empty, so a timeline operation then runs on no moments
  // instead of refusing the request.
  if (args.contains("rows") && args["rows"].is_array()) {
    for (const auto& row : args["rows"]) rows.push_back(timeline_row(row));
  }
  return rows;
}

// The build context a timeline row asks for: mediaOriginal, tier, timelines.
vl::BuildContext timeline_context(const json& args) {
  vl::BuildContext context;
  if (args.contains("mediaOriginal") && args["mediaOriginal"].is_boolean()) context.media_original = args["mediaOriginal"].get<bool>();
  if (args.contains("tier") && args["tier"].is_number_integer()) context.tier = args["tier"].get<int>();
  std::string timelines = args.contains("timelines") && args["timelines"].is_string() ? args["timelines"].get<std::string>() : "";
  // Only "folders" and "both" are recognised; a missing or unknown text gives the master choice.
  context.timelines = timelines == "folders" ? vl::TimelinesChoice::folders
                      : timelines == "both"  ? vl::TimelinesChoice::both
                                             : vl::TimelinesChoice::master;
  return context;
}

vl::StandardRate timeline_conform(const json& args) {
  std::string text = args.contains("conformFps") && args["conformFps"].is_string() ? args["conformFps"].get<std::string>() : "";
  // A missing or unknown name falls back to 25 frames per second: label "25", 25 over 1, timebase
  // 25, not NTSC. A misspelt rate therefore gives no error here.
  return vl::conform_fps_name(text).value_or(vl::StandardRate{"25", 25, 1, 25, false});
}

// ---- source identity, job identity, search roots and verification ----

ordered_json identity_json(const vl::SourceIdentity& id) {
  return ordered_json{{"fingerprint", id.fingerprint},         {"fullFingerprintSha256", id.full_fingerprint_sha256},
                      {"sourceRelative", id.source_relative},  {"originalSource", id.original_source},
                      {"sizeBytes", id.size_bytes},            {"durationSeconds", id.duration_seconds}};
}

// The general form of optional_text, for any value that JSON can hold: null when unset.
template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json evidence_json(const vl::SourceEvidence& e) {
  return ordered_json{{"path", e.path},
                      {"sizeBytes", optional_json(e.size_bytes)},
                      {"durationSeconds", optional_json(e.duration_seconds)},
                      {"places", e.places},
                      {"conflicts", e.conflicts},
                      {"fingerprint", optional_json(e.fingerprint)},
                      {"fullFingerprintSha256", optional_json(e.full_fingerprint_sha256)},
                      {"sourceRelative", optional_json(e.source_relative)},
                      {"originalSource", optional_json(e.original_source)},
                      {"complete", e.complete}};
}

// The evidence record in the form evidence_json writes (absent keys and nulls: no value).
vl::SourceEvidence evidence_from(const json& j) {
  vl::SourceEvidence e;
  // Missing and null are treated alike, so the output of evidence_json can be given back here
  // unchanged and unset fields stay unset.
  auto has = [&](const char* key) { return j.is_object() && j.contains(key) && !j.at(key).is_null(); };
  if (has("path")) e.path = j.at("path").get<std::string>();
  if (has("sizeBytes")) e.size_bytes = j.at("sizeBytes").get<uint64_t>();
  if (has("durationSeconds")) e.duration_seconds = j.at("durationSeconds").get<double>();
  if (has("places")) e.places = j.at("places").get<std::vector<std::string>>();
  if (has("conflicts")) e.conflicts = j.at("conflicts").get<std::vector<std::string>>();
  if (has("fingerprint")) e.fingerprint = j.at("fingerprint").get<std::string>();
  if (has("fullFingerprintSha256")) e.full_fingerprint_sha256 = j.at("fullFingerprintSha256").get<std::string>();
  if (has("sourceRelative")) e.source_relative = j.at("sourceRelative").get<std::string>();
  if (has("originalSource")) e.original_source = j.at("originalSource").get<std::string>();
  if (has("complete")) e.complete = j.at("complete").get<bool>();
  return e;
}

void add_identity_fns(std::map<std::string, DriverFn>& fns) {
  fns["compute_source_identity"] = [](App&, RecordingPlatform&, const json& args) {
    auto path = text_arg(args, "path");
    auto base = text_arg(args, "base");
    if (!path || !base) return needs("compute_source_identity", "path, base, original and duration");
    // A missing duration is passed as not-a-number, which no real duration equals, so it stays
    // distinct from a duration of 0.
    double duration = args.contains("duration") && args["duration"].is_number() ? args["duration"].get<double>()
                                                                                 : std::nan("");
    auto id = vl::compute_source_identity(*path, *base, text_arg(args, "original"), duration);
    // Null means that no identity could be worked out, which is a valid answer and not an error.
    return Outcome::value_of(id ? identity_json(*id) : ordered_json(nullptr));
  };
  fns["fingerprint_cache_lookup"] = [](App&, RecordingPlatform&, const json& args) {
    auto path = text_arg(args, "path");
    if (!path) return needs("fingerprint_cache_lookup", "path");
    return Outcome::value_of(optional_text(vl::fingerprint_cache_lookup(*path)));
  };
  fns["full_source_hash"] = [](App&, RecordingPlatform&, const json& args) {
    auto path = text_arg(args, "path");
    if (!path) return needs("full_source_hash", "path");
    return Outcome::value_of(optional_text(vl::full_source_hash(*path)));
  };
  fns["adopt_recorded_full_hash"] = [](App&, RecordingPlatform&, const json& args) {
    auto path = text_arg(args, "path");
    if (!path || !args.contains("row")) return needs("adopt_recorded_full_hash", "row and path");
    vl::adopt_recorded_full_hash(args["row"], *path);
    return Outcome::null();
  };
  fns["write_identity_fields"] = [](App&, RecordingPlatform&, const json& args) {
    if (!args.contains("object") || !args.contains("identity")) return needs("write_identity_fields", "object and identity");
    const json& i = args["identity"];
    // Every field may be left out and then becomes an empty text or 0, so partial identities can
    // be written too.
    vl::SourceIdentity id{i.value("fingerprint", ""), i.value("fullFingerprintSha256", ""), i.value("sourceRelative", ""),
                          i.value("originalSource", ""), i.value("sizeBytes", uint64_t{0}), i.value("durationSeconds", 0.0)};
    // Works on a copy, because the arguments are read-only and the call changes the object it is
    // given. The changed copy is the answer.
    json object = args["object"];
    vl::write_identity_fields(object, id);
    return Outcome::value_of(ordered_json(object));
  };
  fns["relative_source_path"] = [](App&, RecordingPlatform&, const json& args) {
    auto base = text_arg(args, "base");
    auto target = text_arg(args, "target");
    if (!base || !target) return needs("relative_source_path", "base and target");
    return Outcome::value_of(optional_text(vl::relative_source_path(*base, *target)));
  };
  fns["normalize_relative_path"] = [](App&, RecordingPlatform&, const json& args) {
    auto text = text_arg(args, "text");
    if (!text) return needs("normalize_relative_path", "text");
    return Outcome::value_of(optional_text(vl::normalize_relative_path(*text)));
  };
  fns["compute_job_identity"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job) return needs("compute_job_identity", "job");
    auto identity = vl::compute_job_identity(*job);
    // Two layers are told apart: a failure is an error, while a job without an identity succeeds
    // and is answered as null.
    if (!identity.ok()) return Outcome::fail(identity.error());
    return Outcome::value_of(optional_text(*identity));
  };
  fns["choose_search_roots"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job) return needs("choose_search_roots", "job and searchRoot (optional)");
    // searchRoot is optional and passed on as none when left out. Answered are the chosen roots,
    // each with its own depth limit, and one directory budget for the whole search.
    auto plan = vl::choose_search_roots(*job, text_arg(args, "searchRoot"));
    ordered_json roots = ordered_json::array();
    for (const auto& root : plan.roots) roots.push_back(ordered_json{{"path", root.path}, {"maxDepth", root.max_depth}});
    return Outcome::value_of(ordered_json{{"roots", roots}, {"directoryBudget", plan.directory_budget}});
  };
  fns["verify_source_identity"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job || !args.contains("evidence")) return needs("verify_source_identity", "job, evidence and budget");
    vl::CandidateIndex index;
    if (args.contains("index") && args["index"].is_object()) {
      // The index is given ready-made, from key to candidate paths, so the check can be tested
      // without a search of the disk.
      for (const auto& [key, paths] : args["index"].items()) index[key] = paths.get<std::vector<std::string>>();
    }
    json budget_args = args.value("budget", json::object());
    // Only the text "relink" picks that kind of budget; anything else, or nothing, gives the one
    // for reopening a job.
    vl::SearchBudget budget = vl::search_budget_for(budget_args.value("kind", "reopen") == "relink");
    // Moves the start back to pretend that time has already been used: with elapsedMs 5000 the
    // budget looks five seconds old at the first check. No real waiting is needed to test a budget
    // that is nearly spent.
    budget.start = *budget.start - std::chrono::milliseconds(budget_args.value("elapsedMs", int64_t{0}));
    // Without a start there is no clock to run out. This has to follow the line above, which reads
    // the start that the budget came with.
    if (!budget_args.value("timed", true)) budget.start.reset();
    bool thorough = false;
    read_bool(args, "thorough", &thorough);
    auto resolved = vl::verify_source_identity(*job, evidence_from(args["evidence"]), index, text_arg(args, "probe"),
                                               text_arg(args, "cached"), budget, thorough);
    // Built after the check, which counts its work in the budget passed to it.
    ordered_json counters{{"sampledChecks", budget.sampled_checks}, {"fullHashes", budget.full_hashes},
                          {"cacheHits", budget.cache_hits},         {"notes", budget.notes},
                          {"truncated", budget.truncated}};
    // A failure is answered as a value and not as an error, because an error answer carries only a
    // text and the counters would be lost.
    if (!resolved.ok()) return Outcome::value_of(ordered_json{{"error", resolved.error()}, {"budget", counters}});
    return Outcome::value_of(ordered_json{{"resolved",
                                           ordered_json{{"path", resolved->path},
                                                        {"fingerprint", resolved->fingerprint},
                                                        {"fullFingerprintSha256", resolved->full_fingerprint_sha256},
                                                        {"sourceRelative", resolved->source_relative},
                                                        {"originalSource", resolved->original_source},
                                                        {"sizeBytes", resolved->size_bytes},
                                                        {"durationSeconds", resolved->duration_seconds}}},
                                          {"budget", counters}});
  };
  fns["collect_source_evidence"] = [](App&, RecordingPlatform&, const json& args) {
    auto key = text_arg(args, "key");
    if (!key || !args.contains("objects") || !args["objects"].is_array()) {
      return needs("collect_source_evidence", "objects ([{object, place}]) and key");
    }
    // One map gathers the evidence from all objects, so a source that appears in several places
    // ends up with one record.
    vl::SourceEvidenceMap map;
    for (const auto& item : args["objects"]) {
      vl::collect_source_evidence(item.value("object", json::object()), *key, item.value("place", ""), map);
    }
    ordered_json out = ordered_json::object();
    for (const auto& [path, evidence] : map) out[path] = evidence_json(evidence);
    return Outcome::value_of(out);
  };
  fns["refresh_identities_on_open"] = [](App& app, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    // Filled directly by read_texts, so the sources are in place before the other fields are set.
    vl::IdentityRefresh refresh;
    if (!job || !read_texts(args, "sources", &refresh.sources)) {
      return needs("refresh_identities_on_open", "job, sources and rows");
    }
    refresh.state = app.state;
    refresh.job_folder = *job;
    refresh.rows = vl::first_rows_by_file(args.value("rows", json::array()));
    vl::refresh_identities_on_open(refresh);
    return Outcome::null();
  };
  fns["set_output_folder"] = [](App& app, RecordingPlatform&, const json& args) {
    // Leaving out the folder, or giving a value that is not a text, clears the output folder.
    app.state->output_folder.set(text_arg(args, "folder"));
    return Outcome::null();
  };
  // {outputDir, sourcePath, atSeconds, deadlineMs}: a note frame grab with its own time limit.
  fns["capture_note_frame"] = [](App& app, RecordingPlatform&, const json& args) {
    auto output = text_arg(args, "outputDir");
    auto source = text_arg(args, "sourcePath");
    if (!output || !source || !args.contains("atSeconds") || !args["atSeconds"].is_number() ||
        !args.contains("deadlineMs") || !args["deadlineMs"].is_number_unsigned()) {
      return needs("capture_note_frame", "outputDir, sourcePath, atSeconds and deadlineMs");
    }
    // The time limit comes from the request, so the timeout can be tested with a short one. The
    // frame is answered, or the reason why there is none.
    auto frame = vl::capture_note_frame(app, *app.state, *output, *source, args["atSeconds"].get<double>(),
                                        std::chrono::milliseconds(args["deadlineMs"].get<uint64_t>()));
    if (!frame) return Outcome::fail(frame.error());
    return Outcome::value_of(ordered_json(*frame));
  };
}

// ---- previews ----

void add_preview_fns(std::map<std::string, DriverFn>& fns) {
  // {outputDir (or null), workingList, generatedMedia}: the loaded job as the previews see it.
  fns["set_loaded_job"] = [](App& app, RecordingPlatform&, const json& args) {
    std::vector<std::string> list, media;
    // outputDir must be named even when it is null, so a forgotten key is not mistaken for "no
    // folder". The two lists may be empty but not missing.
    if (!args.is_object() || !args.contains("outputDir") || !(args["outputDir"].is_null() || args["outputDir"].is_string()) ||
        !read_texts(args, "workingList", &list) || !read_texts(args, "generatedMedia", &media)) {
      return needs("set_loaded_job", "outputDir (a path or null), workingList and generatedMedia (lists of paths)");
    }
    // text_arg gives none for a null, which clears the folder; the check above has ruled out other
    // types.
    app.state->output_folder.set(text_arg(args, "outputDir"));
    app.state->working_list.set(std::set<std::string>(list.begin(), list.end()));
    // The generated media share their storage with the runtime fields "working_list_companion" and
    // "generated_media_roots", so either name reads this list back.
    app.state->working_list_companion.set(std::move(media));
    return Outcome::null();
  };
  fns["preview_state"] = [](App& app, RecordingPlatform&, const json&) {
    // The values are loaded one after another, so they need not belong to a single moment while
    // previews are being made.
    return Outcome::value_of(ordered_json{
        {"foregroundPreviewsInFlight", app.state->foreground_previews_in_flight.load()},
        {"prefetchGeneration", app.state->prefetch_generation.load()},
        {"previewPlayingSinceMs", app.state->preview_playing_since_ms.load()},
        {"previewLockQueue", app.state->preview_lock.queued()}});
  };
  // {running}: the flag alone, as a running batch sets it.
  fns["set_batch_running"] = [](App& app, RecordingPlatform&, const json& args) {
    bool running = false;
    if (!read_bool(args, "running", &running)) return needs("set_batch_running", "running (true or false)");
    // Nothing else of a batch is set up: no queue, no settings and no engines. Code that looks
    // only at this flag acts as if a batch were running.
    app.state->batch_running.store(running);
    return Outcome::null();
  };
  // {path} → {allowed}: the asset scheme's own check on the web view's scope.
  fns["asset_scope_check"] = [](App&, RecordingPlatform& rec, const json& args) {
    auto path = text_arg(args, "path");
    if (!path) return needs("asset_scope_check", "path (a string)");
    return Outcome::value_of(ordered_json{{"allowed", rec.desktop.asset_scope().resolve(*path).has_value()}});
  };
  // {on}: batch previews answered by a recording stand-in ("{file}.proxy.mp4") instead of encodes.
  fns["stub_previews"] = [](App&, RecordingPlatform&, const json& args) {
    bool on = false;
    if (!read_bool(args, "on", &on)) return needs("stub_previews", "on (true or false)");
    if (!on) {
      vl::install_preview_generator({});
    } else {
      vl::install_preview_generator([](App&, vl::RuntimeState&, const vl::PreviewOrder& order) -> vl::Result<std::string> {
        // Only a name is returned and no file is made: the source /a/clip.mov is answered as
        // /a/clip.mov.proxy.mp4.
        return order.source + ".proxy.mp4";
      });
    }
    return Outcome::null();
  };
  // {bytes (or null)}: the free space every volume reports from now on; null: the system's.
  fns["set_free_space"] = [](App&, RecordingPlatform&, const json& args) {
    if (!args.is_object() || !args.contains("bytes") || !(args["bytes"].is_null() || args["bytes"].is_number_unsigned())) {
      return needs("set_free_space", "bytes (a whole number or null)");
    }
    if (args["bytes"].is_null()) {
      vl::platform::set_free_space_source({});
    } else {
      uint64_t bytes = args["bytes"].get<uint64_t>();
      // The path is ignored, so every volume reports the same number. The value is copied into the
      // function and stays in force after this request.
      vl::platform::set_free_space_source([bytes](const std::string&) -> vl::Result<uint64_t> { return bytes; });
    }
    return Outcome::null();
  };
}

// ---- engine-count governor, engine log and engine diagnostic ----

// A sample in the replay's form: {pressure (level or null), swapUsed (bytes or null),
// cpu ({"idle":x}, {"load":x}, "warming-up" or "unavailable"), thermal (0–4)}.
vl::PressureSample sample_arg(const json& j) {
  vl::PressureSample s;
  if (!j.is_object()) return s;
  // A null or missing level leaves the reading marked as unknown, which is not the same as a known
  // level of 0.
  if (j.contains("pressure") && j["pressure"].is_number_unsigned()) {
    s.pressure_known = true;
    s.pressure_level = j["pressure"].get<uint8_t>();
  }
  if (j.contains("swapUsed") && j["swapUsed"].is_number_unsigned()) {
    s.swap_known = true;
    s.swap_used = j["swapUsed"].get<uint64_t>();
  }
  // Without a "cpu" key the reading counts as unavailable. A text other than "warming-up" changes
  // nothing, so the sample keeps its initial kind.
  const json cpu = j.value("cpu", json("unavailable"));
  if (cpu.is_object() && cpu.contains("idle")) {
    s.cpu = {vl::CpuReading::Kind::IdlePercent, cpu["idle"].get<double>()};
  } else if (cpu.is_object() && cpu.contains("load")) {
    s.cpu = {vl::CpuReading::Kind::LoadAverage, cpu["load"].get<double>()};
  } else if (cpu == "warming-up") {
    s.cpu.kind = vl::CpuReading::Kind::WarmingUp;
  }
  s.thermal = j.value("thermal", 0);
  return s;
}

// Writes the form that sample_arg reads, so a live sample can be used as a tick of a replay.
ordered_json sample_json(const vl::PressureSample& s) {
  ordered_json cpu;
  switch (s.cpu.kind) {
    case vl::CpuReading::Kind::IdlePercent: cpu = {{"idle", s.cpu.value}}; break;
    case vl::CpuReading::Kind::LoadAverage: cpu = {{"load", s.cpu.value}}; break;
    case vl::CpuReading::Kind::WarmingUp: cpu = "warming-up"; break;
    case vl::CpuReading::Kind::Unavailable: cpu = "unavailable"; break;
  }
  // The known flags decide between number and null; a stored 0 with the flag unset is shown as
  // null.
  return ordered_json{{"pressure", s.pressure_known ? ordered_json(s.pressure_level) : ordered_json(nullptr)},
                      {"swapUsed", s.swap_known ? ordered_json(s.swap_used) : ordered_json(nullptr)},
                      {"cpu", cpu},
                      {"thermal", s.thermal}};
}

// "HH:MM" advanced by whole seconds, round the clock.
std::string clock_after(const std::string& start, int64_t seconds) {
  int hours = 0, minutes = 0;
  // A text that does not parse leaves the hours and minutes at 0, so the count then starts at
  // midnight.
  std::sscanf(start.c_str(), "%d:%d", &hours, &minutes);
  // Counts in seconds, drops the part below a minute and wraps after 1440 minutes. "23:50" plus
  // 900 seconds is 85800 + 900 = 86700 seconds, or 1445 minutes, which wraps to 5 and gives
  // "00:05".
  int64_t total = ((hours * 60 + minutes) * 60 + seconds) / 60 % (24 * 60);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(total / 60), static_cast<int>(total % 60));
  return text;
}

void add_governor_fns(std::map<std::string, DriverFn>& fns) {
  // {ceiling, auto, running, windowFocused, startClock, ticks: [{at, completed, pressure, swapUsed, cpu, thermal}]}
  fns["governor_replay"] = [](App&, RecordingPlatform&, const json& args) {
    if (!args.is_object() || !args.contains("ticks") || !args["ticks"].is_array()) {
      return needs("governor_replay", "ticks (a list)");
    }
    // One state is carried through all ticks, as each decision depends on the ones before it.
    // Every request starts afresh, with a ceiling of 8 unless one is given.
    vl::GovernorState state = vl::start_governor(args.value("ceiling", uint64_t{8}));
    const bool focused = args.value("windowFocused", false);
    const std::string start = args.value("startClock", std::string("00:00"));
    ordered_json targets = ordered_json::array(), events = ordered_json::array(), err = ordered_json::array(),
                 log = ordered_json::array(), notes = ordered_json::array();
    std::optional<std::string> notice;
    for (const auto& t : args["ticks"]) {
      vl::GovernorTick tick;
      tick.sample = sample_arg(t);
      // Time comes only from the tick, so a replay of hours takes no real time. "at" is in seconds
      // and the monotonic time in milliseconds: 12 becomes 12000.
      tick.now = t.value("at", int64_t{0});
      tick.monotonic_ms = tick.now * 1000;
      tick.local_time = clock_after(start, tick.now);
      tick.completed = t.value("completed", uint64_t{0});
      // Automatic mode and the number of running engines are read from the request and not from
      // the tick, so they stay the same for the whole replay.
      tick.automatic = args.value("auto", true);
      tick.running = args.value("running", uint64_t{0});
      tick.window_focused = [focused] { return focused; };
      vl::GovernorActions actions = vl::govern_engine_count(state, tick);
      // Recorded for every tick, changed or not, so the nth target belongs to the nth tick. The
      // other lists grow only when something happens.
      targets.push_back(state.target);
      // The last character of each line, its line end, is dropped so that the answer holds the
      // bare text.
      for (const auto& line : actions.stderr_lines) err.push_back(line.substr(0, line.size() - 1));
      for (const auto& change : actions.changes) log.push_back(change.time + " · " + change.line);
      for (const auto& payload : actions.events) events.push_back(payload);
      if (actions.notification) {
        notes.push_back({{"title", actions.notification->title}, {"body", actions.notification->body}});
      }
      // Only the latest notice is kept; a tick without one does not clear it.
      if (actions.notice) notice = actions.notice;
    }
    return Outcome::value_of(ordered_json{{"targets", targets},
                                          {"events", events},
                                          {"stderr", err},
                                          {"enginesLog", log},
                                          {"notifications", notes},
                                          {"notice", optional_text(notice)}});
  };
  fns["format_pressure_metrics"] = [](App&, RecordingPlatform&, const json& args) {
    if (!args.is_object() || !args.contains("sample")) return needs("format_pressure_metrics", "sample");
    return Outcome::value_of(vl::format_pressure_metrics(sample_arg(args["sample"]), args.value("withGrowth", false),
                                                         args.value("growth", uint64_t{0})));
  };
  fns["sample_system_pressure"] = [](App&, RecordingPlatform&, const json&) {
    static vl::CpuBaseline baseline;  // kept between calls, as the governor keeps it between ticks
    return Outcome::value_of(sample_json(vl::sample_system_pressure(baseline)));
  };
  fns["engine_diagnostic_from_ps"] = [](App&, RecordingPlatform&, const json& args) {
    auto text = text_arg(args, "text");
    if (!text) return needs("engine_diagnostic_from_ps", "text");
    // Works on a process list given as text, so the parsing can be tested without depending on
    // what runs on the machine.
    return Outcome::value_of(ordered_json{{"processes", vl::memory_users(*text)}});
  };
  // {folder}: the end-of-batch rewrite of data/engines.log; answers the summary line.
  fns["batch_engine_log_line"] = [](App& app, RecordingPlatform&, const json& args) {
    auto folder = text_arg(args, "folder");
    if (!folder) return needs("batch_engine_log_line", "folder");
    return Outcome::value_of(vl::batch_engine_log_line(*folder, *app.state));
  };
  // {time, line}: one engine-log append to the current output folder.
  fns["append_engines_log"] = [](App& app, RecordingPlatform&, const json& args) {
    auto time = text_arg(args, "time");
    auto line = text_arg(args, "line");
    if (!time || !line) return needs("append_engines_log", "time and line");
    vl::append_engines_log(*app.state, *time, *line);
    return Outcome::null();
  };
}

ordered_json relink_state_json(const vl::JobRelinkState& state) {
  ordered_json map = ordered_json::object();
  for (const auto& [live, target] : state.map) {
    // The keys match those read by read_relink_target, and the outer ones those read by
    // register_relink_state, so an answer can be registered again once a job is added to it.
    ordered_json t;
    t["recordedPath"] = target.recorded_path;
    t["fingerprint"] = optional_text(target.fingerprint);
    t["fullFingerprintSha256"] = optional_text(target.full_fingerprint_sha256);
    t["sizeBytes"] = target.size_bytes ? ordered_json(*target.size_bytes) : ordered_json(nullptr);
    t["durationSeconds"] = target.duration_seconds ? ordered_json(*target.duration_seconds) : ordered_json(nullptr);
    t["sourceRelative"] = optional_text(target.source_relative);
    t["originalSource"] = optional_text(target.original_source);
    map[live] = std::move(t);
  }
  return ordered_json{{"identity", state.identity}, {"root", state.root}, {"shared", state.shared}, {"map", map}};
}

// {recorded path: resolved path} as resolutions with empty identity fields beyond the path.
vl::ResolutionMap resolutions_arg(const json& value) {
  vl::ResolutionMap map;
  if (!value.is_object()) return map;
  for (const auto& [recorded, resolved] : value.items()) {
    // A text gives only the resolved path; an object can fill the other fields too, with empty
    // text or 0 for those left out. A value of any other type still adds an entry, with nothing
    // filled in.
    vl::ResolvedSource source;
    if (resolved.is_string()) {
      source.path = resolved.get<std::string>();
    } else if (resolved.is_object()) {
      source.path = resolved.value("path", "");
      source.fingerprint = resolved.value("fingerprint", "");
      source.full_fingerprint_sha256 = resolved.value("fullFingerprintSha256", "");
      source.size_bytes = resolved.value("sizeBytes", uint64_t{0});
      source.duration_seconds = resolved.value("durationSeconds", 0.0);
      source.source_relative = resolved.value("sourceRelative", "");
      source.original_source = resolved.value("originalSource", "");
    }
    map[recorded] = std::move(source);
  }
  return map;
}

// The portability gate and the pieces it drives: finders, guard scan, XML listing and checks,
// asset relink, resolution cache and the registered relink state.
void add_portability_fns(std::map<std::string, DriverFn>& fns) {
  fns["check_portable_job"] = [](App& app, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job) return needs("check_portable_job", "job");
    bool with_probe = false;
    read_bool(args, "probe", &with_probe);
    std::optional<std::string> probe;
    // The probe is used only when asked for. If the tool is not found the check goes on without
    // one and no error is given, so a missing tool does not fail the request.
    if (with_probe) {
      auto found = vl::resolve_sidecar_tool(app, "vl-probe");
      if (found) probe = *found;
    }
    // The mode defaults to 0 when it is missing or not a whole number of zero or more.
    uint8_t mode = args.contains("mode") && args["mode"].is_number_unsigned() ? args["mode"].get<uint8_t>() : 0;
    // Whether portable paths are on is asked at each call and passed in, so the gate sees the
    // current setting.
    auto report = vl::check_portable_job(*job, text_arg(args, "searchRoot"), probe, vl::portable_paths_enabled(), mode);
    if (!report.ok()) return Outcome::fail(report.error());
    return Outcome::value_of(vl::portability_report_json(*report));
  };
  fns["find_historical_artifacts"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job) return needs("find_historical_artifacts", "job");
    return Outcome::value_of(ordered_json(vl::find_historical_artifacts(*job)));
  };
  fns["find_legacy_backups"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job) return needs("find_legacy_backups", "job");
    ordered_json out = ordered_json::array();
    for (const auto& b : vl::find_legacy_backups(*job)) {
      out.push_back(ordered_json{{"path", b.path}, {"name", b.backed_up_name}, {"transactionId", b.transaction_id}});
    }
    return Outcome::value_of(out);
  };
  fns["find_stage_files"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job) return needs("find_stage_files", "job");
    ordered_json out = ordered_json::array();
    for (const auto& f : vl::find_stage_files(*job)) {
      out.push_back(ordered_json{{"path", f.path}, {"transactionId", f.transaction_id}});
    }
    return Outcome::value_of(out);
  };
  fns["scan_job_guards"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job) return needs("scan_job_guards", "job");
    auto scan = vl::scan_job_guards(*job);
    if (!scan.ok()) return Outcome::fail(scan.error());
    // Entries say where a guard lies and of what kind it is; the messages of the scan are answered
    // beside them.
    ordered_json entries = ordered_json::array();
    for (const auto& e : scan->entries) entries.push_back(ordered_json{{"path", e.path}, {"kind", e.kind}});
    return Outcome::value_of(ordered_json{{"entries", entries}, {"messages", scan->messages}});
  };
  fns["list_job_xml_files"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job) return needs("list_job_xml_files", "job");
    return Outcome::value_of(ordered_json(vl::list_job_xml_files(*job)));
  };
  fns["check_xml_well_formed"] = [](App&, RecordingPlatform&, const json& args) {
    auto path = text_arg(args, "path");
    if (!path) return needs("check_xml_well_formed", "path");
    return status_outcome(vl::check_xml_well_formed(*path));
  };
  fns["rewrite_xml_assets"] = [](App&, RecordingPlatform&, const json& args) {
    auto xml = text_arg(args, "xml");
    auto job = text_arg(args, "job");
    if (!xml || !job) return needs("rewrite_xml_assets", "xml, job and resolved");
    // "resolved" is optional; without it the rewrite runs with no known replacements. Null is
    // answered when the call returns no text.
    auto out = vl::rewrite_xml_assets(*xml, *job, resolutions_arg(args.value("resolved", json::object())));
    return Outcome::value_of(optional_text(out));
  };
  fns["write_resolution_cache"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    auto identity = text_arg(args, "identity");
    if (!job || !identity || !args.contains("map") || !args["map"].is_object()) {
      return needs("write_resolution_cache", "job, identity and map");
    }
    vl::ResolutionCache cache{1, *identity, vl::unix_ms_now(), {}};
    for (const auto& [recorded, resolved] : args["map"].items()) {
      // All entries are read before the write, so an entry that is not a text leaves the cache on
      // disk as it was.
      if (!resolved.is_string()) return needs("write_resolution_cache", "map of texts");
      cache.resolved_paths[recorded] = resolved.get<std::string>();
    }
    return status_outcome(vl::write_resolution_cache(*job, vl::resolution_cache_path(*job), cache));
  };
  fns["relink_state"] = [](App&, RecordingPlatform&, const json& args) {
    auto job = text_arg(args, "job");
    if (!job) return needs("relink_state", "job");
    return Outcome::value_of(relink_state_json(vl::job_relink_state(*job)));
  };
}

// The timeline import's and the XMP reader's operations.
ordered_json signals_json(const vl::OriginSignals& s) {
  return ordered_json{{"origins", s.origins}, {"timecode", s.timecode}, {"reel", s.reel}};
}

void add_import_fns(std::map<std::string, DriverFn>& fns) {
  fns["originals.parse_xmp_sidecar"] = [](App&, RecordingPlatform&, const json& args) {
    auto text = text_arg(args, "text");
    if (!text) return needs("originals.parse_xmp_sidecar", "text");
    // The reader adds to the record it is given, so starting from an empty one shows just what
    // this text contributes.
    vl::OriginSignals signals;
    vl::parse_xmp_sidecar(*text, signals);
    return Outcome::value_of(signals_json(signals));
  };
  fns["originals.xmp_original_signals"] = [](App&, RecordingPlatform&, const json& args) {
    auto key = text_arg(args, "key");
    auto value = text_arg(args, "value");
    if (!key || !value) return needs("originals.xmp_original_signals", "key, value and inHistory");
    // False unless it is given as true, so a key is treated as lying outside the history by
    // default.
    bool in_history = args.contains("inHistory") && args["inHistory"].is_boolean() && args["inHistory"].get<bool>();
    vl::OriginSignals signals;
    vl::xmp_original_signals(signals, *key, *value, in_history);
    return Outcome::value_of(signals_json(signals));
  };
}

const std::map<std::string, DriverFn>& driver_fns() {
  // Built on the first request and never changed afterwards. Because the table is constant, later
  // lookups need no lock. The lambda is called at once; its result is what the static keeps.
  static const std::map<std::string, DriverFn> fns = [] {
  std::map<std::string, DriverFn> rows = {
      {"echo", [](App&, RecordingPlatform&, const json& args) { return Outcome::value_of(ordered_json(args)); }},
      {"timeline.snap_frame_rate",
       [](App&, RecordingPlatform&, const json& args) {
         if (!args.contains("fps") || !args["fps"].is_number()) return needs("timeline.snap_frame_rate", "fps (a number)");
         return Outcome::value_of(rate_json(vl::snap_frame_rate(args["fps"].get<double>())));
       }},
      {"timeline.conform_fps_name",
       [](App&, RecordingPlatform&, const json& args) {
         if (!args.contains("text") || !args["text"].is_string()) return needs("timeline.conform_fps_name", "text (a string)");
         return Outcome::value_of(rate_json(vl::conform_fps_name(args["text"].get<std::string>())));
       }},
      {"timeline.standard_rate_rational_name",
       [](App&, RecordingPlatform&, const json& args) {
         if (!args.contains("num") || !args.contains("den") || !args["num"].is_number_integer() || !args["den"].is_number_integer()) {
           return needs("timeline.standard_rate_rational_name", "num and den (integers)");
         }
         return Outcome::value_of(vl::standard_rate_rational_name(args["num"].get<int64_t>(), args["den"].get<int64_t>()));
       }},
      {"timeline.standard_rate_kind",
       [](App&, RecordingPlatform&, const json& args) {
         if (!args.contains("num") || !args.contains("den") || !args["num"].is_number_integer() || !args["den"].is_number_integer()) {
           return needs("timeline.standard_rate_kind", "num and den (integers)");
         }
         return Outcome::value_of(vl::standard_rate_kind(args["num"].get<int64_t>(), args["den"].get<int64_t>()));
       }},
      {"timeline.xml_clip_name",
       [](App&, RecordingPlatform&, const json& args) {
         if (!args.contains("row") || !args["row"].is_object()) return needs("timeline.xml_clip_name", "row (a session row)");
         return Outcome::value_of(vl::xml_clip_name(timeline_row(args["row"])));
       }},
      {"timeline.xmeml_timecode",
       [](App&, RecordingPlatform&, const json& args) {
         // Only the timecode, the drop-frame flag and the rate are given. The other facts keep
         // their defaults, so no media file is read.
         vl::MediaFacts facts;
         if (!args.contains("timecodeFrames") || !args["timecodeFrames"].is_number_integer() || !args.contains("fps") || !args["fps"].is_number()) {
           return needs("timeline.xmeml_timecode", "timecodeFrames (an integer), dropFrame and fps");
         }
         facts.timecode_frames = args["timecodeFrames"].get<int64_t>();
         facts.drop_frame = args.contains("dropFrame") && args["dropFrame"].is_boolean() && args["dropFrame"].get<bool>();
         // The rate is snapped to a standard one first, as for a probed file, so 29.97 given as a
         // decimal can be used.
         return Outcome::value_of(vl::xmeml_timecode(facts, vl::snap_frame_rate(args["fps"].get<double>())));
       }},
      {"originals.raw_format_label",
       [](App&, RecordingPlatform&, const json& args) {
         if (!args.contains("path") || !args["path"].is_string()) return needs("originals.raw_format_label", "path (a string)");
         return Outcome::value_of(optional_text(vl::raw_format_label(args["path"].get<std::string>())));
       }},
      {"originals.camera_raw_class",
       [](App&, RecordingPlatform&, const json& args) {
         if (!args.contains("label") || !args["label"].is_string()) return needs("originals.camera_raw_class", "label (a string)");
         return Outcome::value_of(vl::camera_raw_class(args["label"].get<std::string>()));
       }},
      {"originals.strip_proxy_suffix",
       [](App&, RecordingPlatform&, const json& args) {
         if (!args.contains("path") || !args["path"].is_string()) return needs("originals.strip_proxy_suffix", "path (a string)");
         return Outcome::value_of(vl::strip_proxy_suffix(args["path"].get<std::string>(), args.value("suffix", std::string())));
       }},
      {"originals.proxy_signal",
       [](App& app, RecordingPlatform&, const json& args) {
         if (!args.contains("path") || !args["path"].is_string()) return needs("originals.proxy_signal", "path (a string)");
         const std::string path = args["path"].get<std::string>();
         auto probe = vl::resolve_sidecar_tool(app, "vl-probe");
         if (!probe) return Outcome::fail(probe.error());
         vl::MediaClassification facts;
         // A file that cannot be probed is not an error: the signal is then sought from the path
         // and size alone, with default facts. Only a missing probe tool fails the request.
         if (auto probed = vl::probe_media_streams(*probe, path)) facts = *probed;
         struct stat st {};
         // A file that cannot be found counts as 0 bytes.
         uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
         return Outcome::value_of(optional_text(vl::proxy_signal(path, facts, size)));
       }},
      {"originals.save_store",
       [](App&, RecordingPlatform&, const json& args) {
         if (!args.contains("outputDir") || !args["outputDir"].is_string() || !args.contains("store")) {
           return needs("originals.save_store", "outputDir (a string) and store");
         }
         auto store = vl::originals_store_from_value(args["store"]);
         if (!store) return Outcome::fail(store.error());
         auto saved = vl::save_originals_store(args["outputDir"].get<std::string>(), *store);
         // A failed save is answered as a value holding the error text, while a store that cannot
         // be read is an error answer. A test can therefore tell a malformed request from a
         // failing disk.
         return saved ? Outcome::null() : Outcome::value_of(saved.error());
       }},
      {"originals.rank",
       [](App&, RecordingPlatform&, const json& args) {
         if (!args.contains("analysedPath") || !args["analysedPath"].is_string() || !args.contains("candidates") ||
             !args["candidates"].is_array()) {
           return needs("originals.rank", "analysedPath, signals, candidates [{path, format}], suffix and proxyLike");
         }
         vl::OriginSignals signals;
         // All signals are optional and default to empty, so a ranking by name alone can be
         // tested.
         json given = args.value("signals", json::object());
         signals.origins = given.value("origins", std::vector<std::string>{});
         signals.timecode = given.value("timecode", std::string());
         signals.reel = given.value("reel", std::string());
         // One set of listings is passed for all candidates, so it can carry over between files of
         // the same folder.
         vl::FolderListings listings;
         std::vector<vl::Original> candidates;
         for (const auto& c : args["candidates"]) {
           candidates.push_back(vl::build_original_record(c.value("path", std::string()), c.value("format", std::string()), listings));
         }
         vl::MatchRow row = vl::rank_original_candidates(args["analysedPath"].get<std::string>(), signals, candidates,
                                                         args.value("suffix", std::string()), args.value("proxyLike", false));
         return Outcome::value_of(vl::match_row_object(row));
       }},
      {"originals.runtime_view",
       [](App& app, RecordingPlatform&, const json&) {
         // Held to the end of the row, because the references below point into the guarded value.
         auto guard = app.state->originals_store.lock();
         const vl::OriginalsRuntime& originals = app.state->originals_store.value;
         ordered_json answers = ordered_json::object();
         for (const auto& [folder, answer] : originals.folder_answers) {
           answers[folder] = {{"decision", answer.decision}, {"originalsFolders", answer.originals_folders}};
         }
         ordered_json stores = ordered_json::array();
         for (const auto& [folder, store] : originals.job_stores) stores.push_back(folder);
         // Copied into a sorted map only to give the answer a stable order.
         std::map<std::string, vl::FileChangeStamp> seen(originals.seen_files.begin(), originals.seen_files.end());
         ordered_json files = ordered_json::object();
         for (const auto& [path, stamp] : seen) {
           files[path] = {{"size", stamp.size}, {"modified", static_cast<uint64_t>(stamp.modified)}};
         }
         return Outcome::value_of(ordered_json{{"answersFile", optional_text(originals.answers_file)},
                                               {"folderAnswers", std::move(answers)},
                                               {"jobStores", std::move(stores)},
                                               {"seenFiles", std::move(files)}});
       }},
      {"timeline.media_facts",
       [](App&, RecordingPlatform&, const json& args) {
         if (!args.contains("path") || !args["path"].is_string()) return needs("timeline.media_facts", "path (a string)");
         vl::MediaFacts facts = vl::probe_media_facts(args["path"].get<std::string>());
         ordered_json audio = facts.audio ? ordered_json{{"channels", facts.audio->channels}, {"sampleRate", facts.audio->sample_rate}}
                                          : ordered_json(nullptr);
         return Outcome::value_of(ordered_json{{"timecodeFrames", facts.timecode_frames},
                                               {"dropFrame", facts.drop_frame},
                                               {"rtmdTimecode", facts.rtmd_timecode},
                                               {"audio", audio},
                                               {"audioTracks", facts.audio_tracks}});
       }},
      {"timeline.write_xmeml",
       [](App&, RecordingPlatform&, const json& args) {
         std::vector<vl::MomentResult> rows = timeline_rows(args);
         // The context is in force while this object lives, so it must stay in scope until the
         // files have been built. Each row that writes a timeline makes its own.
         vl::BuildContextScope scope(timeline_context(args));
         std::string project = args.contains("projectName") && args["projectName"].is_string() ? args["projectName"].get<std::string>() : "";
         std::string main = args.contains("mainPath") && args["mainPath"].is_string() ? args["mainPath"].get<std::string>() : "";
         // "selects" when no layout is given. A text other than the two known ones is refused, not
         // replaced by the default.
         std::string layout = args.contains("layout") && args["layout"].is_string() ? args["layout"].get<std::string>() : "selects";
         if (layout != "selects" && layout != "fullClips") return needs("timeline.write_xmeml", "layout \"selects\" or \"fullClips\"");
         std::vector<std::pair<std::string, std::string>> written;
         if (layout == "selects") {
           written = vl::xmeml_file_name(main, vl::write_xmeml_sequence(rows, timeline_conform(args), project, vl::media_facts_provider));
         } else {
           // This layout produces more than one kind of file in one go; only the xmeml ones are
           // answered.
           written = vl::full_clips_and_selects_files(rows, timeline_conform(args), project, vl::media_facts_provider, main).xmeml;
         }
         ordered_json files = ordered_json::array();
         for (const auto& [path, text] : written) files.push_back(ordered_json{{"path", path}, {"text", text}});
         return Outcome::value_of(std::move(files));
       }},
      {"timeline.write_fcpxml",
       [](App&, RecordingPlatform&, const json& args) {
         std::vector<vl::MomentResult> rows = timeline_rows(args);
         vl::BuildContextScope scope(timeline_context(args));
         std::string project = args.contains("projectName") && args["projectName"].is_string() ? args["projectName"].get<std::string>() : "";
         // True unless it is given as false, so leaving the key out asks for the selects.
         bool selects = !args.contains("selects") || !args["selects"].is_boolean() || args["selects"].get<bool>();
         return Outcome::value_of(vl::write_fcpxml(rows, timeline_conform(args), project, vl::media_facts_provider, selects));
       }},
      {"timeline.layout_full_clips",
       [](App&, RecordingPlatform&, const json& args) {
         std::vector<vl::MomentResult> rows = timeline_rows(args);
         vl::BuildContextScope scope(timeline_context(args));
         // The groups say which rows share a source, so they must be made from the same unchanged
         // list of rows that is handed to the layout.
         vl::SourceGroups sources = vl::group_moments_by_source(rows);
         vl::StringoutLayout layout = vl::layout_all_sources(rows, sources, timeline_conform(args));
         ordered_json entries = ordered_json::array();
         for (const auto& e : layout.entries) {
           // The kind is written as a word, and anything that is not a piece is a pick. The
           // remaining numbers are the layout's own, passed on unrounded.
           entries.push_back(ordered_json{{"kind", e.kind == vl::EntryKind::piece ? "piece" : "pick"}, {"lane", e.lane},
                                          {"start", e.start}, {"length", e.length}, {"srcIn", e.src_in}, {"srcOut", e.src_out},
                                          {"in", e.in}, {"out", e.out}, {"conformed", e.conformed}});
         }
         return Outcome::value_of(ordered_json{{"entries", entries}, {"total", layout.total}});
       }},
      {"runtime_snapshot",
       [](App& app, RecordingPlatform&, const json&) {
         vl::RuntimeState& state = *app.state;
         ordered_json snapshot;
         // Each part is taken on its own, so this is not a picture of one instant while work is
         // going on.
         snapshot["outputFolder"] = optional_text(state.output_folder.snapshot());
         auto watch = state.watch_folder.snapshot();
         snapshot["watchFolder"] = watch ? ordered_json(watch->folder) : ordered_json(nullptr);
         auto tools = state.batch_tools.snapshot();
         snapshot["batchTools"] = tools ? ordered_json{{"selfExe", tools->exe},
                                                       {"analysis", tools->analysis},
                                                       {"render", tools->render},
                                                       {"probe", tools->probe}}
                                        : ordered_json(nullptr);
         ordered_json working = ordered_json::array();
         for (const auto& path : state.working_list.snapshot()) working.push_back(path);
         snapshot["workingList"] = working;
         ordered_json results = ordered_json::array();
         for (const auto& result : state.moment_results.snapshot()) results.push_back(vl::moment_result_json(result));
         snapshot["momentResults"] = results;
         ordered_json swept = ordered_json::array();
         for (const auto& path : state.swept_sources.snapshot()) swept.push_back(path);
         snapshot["sweptSources"] = swept;
         snapshot["liveAnalysisWidth"] = state.live_analysis_width.snapshot();
         snapshot["runId"] = state.run_id;
         // The panel status goes through the same snapshot and writer as the product's own status,
         // so its form here follows them.
         snapshot["panelStatus"] = vl::panel_status_json(vl::panel_status_snapshot(state));
         snapshot["mainWindowShown"] = vl::main_window_shown.load();
         snapshot["headlessMode"] = vl::headless_mode.load();
         snapshot["quitRequested"] = vl::quit_requested.load();
         return Outcome::value_of(std::move(snapshot));
       }},
      {"set_exports_pending",
       [](App& app, RecordingPlatform&, const json& args) {
         bool queued = false, busy = false;
         if (!read_bool(args, "queued", &queued) || !read_bool(args, "busy", &busy)) {
           return needs("set_exports_pending", "queued and busy (true or false)");
         }
         // Going idle can end the process at once, so that is applied once the answer is out.
         // Anything pending is applied before the answer: the next request must see it.
         auto apply = [&app, queued, busy] {
           // Plays the part of the exports worker by changing its monitor directly; no export is
           // written.
           vl::ExportsMonitor& monitor = app.state->exports_monitor;
           {
             std::lock_guard<std::mutex> lock(monitor.mutex);
             if (queued) {
               // An empty request is enough, since only the presence of a queued one marks the
               // exports as pending.
               monitor.queued = vl::ExportRequest{};
             } else {
               monitor.queued.reset();
             }
             // Counted as the worker counts: a write taken up, a write finished.
             if (busy && !monitor.busy) ++monitor.taken;
             // Only a change is counted. Going from idle to busy adds one to taken, going back
             // adds one to finished, and sending the same value twice adds nothing, so the two
             // counts differ by one while busy.
             if (!busy && monitor.busy) ++monitor.finished;
             monitor.busy = busy;
           }
           // Called after the inner block has released the mutex, so a woken thread can take it at
           // once. Everyone waiting is woken because they may wait for different things.
           monitor.changed.notify_all();
         };
         if (queued || busy) {
           apply();
         } else {
           t_after_answer = apply;
         }
         return Outcome::null();
       }},
      {"exports_state",
       [](App& app, RecordingPlatform&, const json&) {
         vl::ExportsMonitor& monitor = app.state->exports_monitor;
         std::lock_guard<std::mutex> lock(monitor.mutex);
         return Outcome::value_of(ordered_json{{"waiting", monitor.queued.has_value()},
                                               {"busy", monitor.busy},
                                               {"lastFinished", monitor.last_finished.has_value()}});
       }},
      {"exports.queue",
       [](App& app, RecordingPlatform&, const json& args) {
         auto folder = text_arg(args, "outputDir");
         if (!folder || !args.contains("settings")) return needs("exports.queue", "outputDir, rows and settings");
         std::string error;
         auto settings = settings_arg(args["settings"], &error);
         if (!settings) return Outcome::fail(error);
         // Done before the hand-off lock is taken, so the lock covers only the numbering and the
         // queueing.
         vl::snapshot_job_context(app.state->exports_monitor, app);
         // Covers both steps below. Without it two requests could take numbers 5 and 6 and queue
         // them the other way round.
         std::lock_guard<std::mutex> hand_off(vl::export_queue_lock());
         const uint64_t seq = vl::next_exports_seq(app.state->exports_monitor);
         vl::queue_exports(app.state, *folder, timeline_rows(args), *settings, seq);
         return Outcome::null();
       }},
      {"exports.monitor",
       [](App& app, RecordingPlatform&, const json&) {
         vl::ExportsMonitor& monitor = app.state->exports_monitor;
         std::lock_guard<std::mutex> lock(monitor.mutex);
         // The two numbers are the newest one given out and the highest one queued; they are read
         // together under the lock, so they fit each other.
         return Outcome::value_of(ordered_json{{"pending", monitor.queued.has_value()},
                                               {"busy", monitor.busy},
                                               {"workerStarted", monitor.worker_started},
                                               {"lastSeq", monitor.last_seq},
                                               {"highestQueued", monitor.queued_seq}});
       }},
      {"exports.hold_write_lock",
       [](App&, RecordingPlatform&, const json& args) {
         bool hold = false;
         if (!read_bool(args, "hold", &hold)) return needs("exports.hold_write_lock", "hold (true or false)");
         // Held by a thread of its own, as a project move would hold it, until released.
         static std::mutex gate;
         // Static, because the request that releases is a different one from the request that
         // holds. All three are shared by every call and guarded by the gate.
         static std::condition_variable released;
         static bool holding = false;
         std::unique_lock<std::mutex> lock(gate);
         // Holding twice or releasing twice does nothing, so at most one holder thread is wanted
         // at a time.
         if (hold && !holding) {
           holding = true;
           // Lets the answer wait until the lock is really held, so the next request can count on
           // it.
           std::promise<void> taken;
           auto is_taken = taken.get_future();
           // The lock is taken and released by one thread, as a mutex requires; request threads
           // end with their answer and could not keep it.
           std::thread([p = std::move(taken)]() mutable {
             std::unique_lock<std::mutex> write(vl::export_write_lock());
             p.set_value();
             std::unique_lock<std::mutex> wait(gate);
             // The condition is tested before waiting, so a release that came first is not missed.
             // When the thread returns, the gate is let go before the write lock.
             released.wait(wait, [] { return !holding; });
           }).detach();
           // The gate is opened before the wait, which can be long if an export is being written.
           // Another request can then still ask for the release.
           lock.unlock();
           is_taken.wait();
         } else if (!hold && holding) {
           // Changed under the gate, so the holder cannot test the old value and then miss the
           // wake-up that follows.
           holding = false;
           released.notify_all();
         }
         return Outcome::null();
       }},
      {"timeline.plan",
       [](App&, RecordingPlatform&, const json& args) {
         vl::ExportPlan plan = vl::plan_exports(timeline_rows(args));
         ordered_json rows = ordered_json::array();
         for (const auto& row : plan.rows) rows.push_back(vl::moment_result_json(row));
         ordered_json left = ordered_json::array();
         // Every row that was left out is listed with its reason, so the eligible and exported
         // counts can be checked against it.
         for (const auto& [label, reason] : plan.left_out) left.push_back({{"label", label}, {"reason", reason}});
         return Outcome::value_of(ordered_json{{"rows", std::move(rows)},
                                               {"leftOut", std::move(left)},
                                               {"clampNotes", plan.clamp_notes},
                                               {"dedupeNotes", plan.dedupe_notes},
                                               {"eligibleCount", plan.eligible_count},
                                               {"exportedCount", plan.exported_count}});
       }},
      {"timeline.build",
       [](App&, RecordingPlatform&, const json& args) {
         auto folder = text_arg(args, "outputDir");
         if (!folder || !args.contains("settings")) return needs("timeline.build", "outputDir, rows and settings");
         std::string error;
         auto settings = settings_arg(args["settings"], &error);
         if (!settings) return Outcome::fail(error);
         std::map<std::string, std::string> originals;
         if (args.contains("originals") && args["originals"].is_object()) {
           for (const auto& [analysed, original] : args["originals"].items()) {
             // An entry whose value is not a text is passed over, so that source has no original
             // rather than an empty path.
             if (original.is_string()) originals[analysed] = original.get<std::string>();
           }
         }
         // Without an override none is passed, and the name is then found by the export itself.
         std::optional<std::string> name = text_arg(args, "projectNameOverride");
         auto files = vl::export_full_clips_and_selects(*folder, timeline_rows(args), *settings, originals, name);
         if (!files) return Outcome::fail(files.error());
         ordered_json list = ordered_json::array();
         for (const auto& [path, text] : *files) list.push_back({{"path", path}, {"text", text}});
         return Outcome::value_of(std::move(list));
       }},
      {"timeline.write_manifest",
       [](App&, RecordingPlatform&, const json& args) {
         auto folder = text_arg(args, "outputDir");
         auto name = text_arg(args, "projectName");
         if (!folder || !name) return needs("timeline.write_manifest", "rows, conformFps, outputDir and projectName");
         std::optional<vl::StandardRate> conform;
         // Only a given rate is passed on. timeline_conform alone would turn a missing one into 25
         // and hide the case of no rate; a text it does not know still becomes 25.
         if (args.contains("conformFps") && args["conformFps"].is_string()) conform = timeline_conform(args);
         auto text = vl::write_moments_manifest(timeline_rows(args), conform, *folder, *name, text_arg(args, "rampsFolder"));
         if (!text) return Outcome::fail(text.error());
         return Outcome::value_of(*text);
       }},
      {"request_exit",
       [](App& app, RecordingPlatform&, const json&) {
         // Posted once the answer is out: with nothing pending the process ends at once.
         t_after_answer = [&app] { (void)vl::request_exit(app); };
         return Outcome::value_of(app.platform.desktop != nullptr);
       }},
      {"reopen",
       [](App&, RecordingPlatform& rec, const json&) {
         // Hooks of the window are called on the main thread in the product, so they are posted to
         // it. The answer is given after the hook has returned.
         on_main([&rec] { rec.desktop.reopen(); });
         return Outcome::null();
       }},
      {"window_close_request",
       [](App&, RecordingPlatform& rec, const json&) {
         bool closed = on_main([&rec] { return rec.desktop.close_request(); });
         // False means that the close was not allowed and the window is still there.
         return Outcome::value_of(ordered_json{{"closed", closed}});
       }},
      {"tray_menu",
       [](App&, RecordingPlatform& rec, const json& args) {
         if (!args.is_object() || !args.contains("id") || !args["id"].is_string()) {
           return needs("tray_menu", "id (a string)");
         }
         std::string id = args["id"].get<std::string>();
         // The id is copied into the posted function; the call reports false when no menu-bar item
         // was created.
         bool chosen = on_main([&rec, id] { return rec.tray.choose(id); });
         return chosen ? Outcome::null() : Outcome::fail("no menu-bar item was created");
       }},
      // {state: "pressed" | "released", shortcut (default "Cmd+Option+A")}: the recording
      // shortcut layer delivers the event to the handlers registered for that shortcut.
      {"shortcut",
       [](App&, RecordingPlatform& rec, const json& args) {
         std::string state = args.is_object() && args.contains("state") && args["state"].is_string()
                                 ? args["state"].get<std::string>()
                                 : "";
         // The state must be one of the two words, with no default, so a typing mistake is not
         // taken for a release.
         if (state != "pressed" && state != "released") return needs("shortcut", "state \"pressed\" or \"released\"");
         std::string shortcut = text_arg(args, "shortcut").value_or("Cmd+Option+A");
         bool pressed = state == "pressed";
         bool done = on_main([&rec, pressed, shortcut] { return rec.shortcut.trigger(shortcut, pressed); });
         return done ? Outcome::null() : Outcome::fail("no global shortcut was registered for " + shortcut);
       }},
      {"set_premiere_running",
       [](App&, RecordingPlatform& rec, const json& args) {
         bool running = false;
         if (!read_bool(args, "running", &running)) return needs("set_premiere_running", "running (true or false)");
         rec.processes.set_premiere_running(running);
         return Outcome::null();
       }},
      // The queued panel commands, oldest first, as the panel receives them.
      {"panel_commands",
       [](App& app, RecordingPlatform&, const json&) {
         ordered_json list = ordered_json::array();
         auto& commands = app.state->panel_state.pending_commands;
         // Held while the list is walked, so a command cannot be taken or added in the middle of
         // the answer.
         auto lock = commands.lock();
         for (const auto& pending : commands.value) {
           // Written out and parsed again to get a plain object to which keys can be added without
           // touching the queued command. Its keys come out in alphabetical order; id and target
           // are set last and replace any of the same name.
           json entry = json::parse(pending.command.dump());
           entry["id"] = pending.id;
           entry["target"] = pending.target;
           list.push_back(ordered_json(entry));
         }
         return Outcome::value_of(std::move(list));
       }},
      {"panel_state",
       [](App& app, RecordingPlatform&, const json&) {
         vl::PanelState& panel = app.state->panel_state;
         // Readers still reading: those answered busy and about to end are not counted.
         size_t readers = 0;
         // Each reader carries a shared flag that marks it as evicted. A set flag counts as 0, so
         // the number covers only those still being served.
         for (const auto& reader : panel.readers.snapshot()) readers += reader.evicted->load() ? 0 : 1;
         return Outcome::value_of(ordered_json{{"serviceGeneration", panel.service_generation.load()},
                                               {"requestsInFlight", panel.requests_in_flight.load()},
                                               {"connectionsOpen", panel.connections_open.load()},
                                               {"readers", readers},
                                               {"learnedHotkeys", ordered_json(panel.learned_hotkeys.snapshot())}});
       }},
      {"enqueue_panel_command",
       [](App& app, RecordingPlatform&, const json& args) {
         if (!args.is_object() || !args.contains("command")) return needs("enqueue_panel_command", "command");
         return Outcome::value_of(vl::enqueue_panel_command(app, ordered_json(args["command"])));
       }},
      {"emit",
       [](App& app, RecordingPlatform&, const json& args) {
         if (!args.is_object() || !args.contains("name") || !args["name"].is_string()) {
           return needs("emit", "name (an event name)");
         }
         std::string name = args["name"].get<std::string>();
         // Names are looked up among the product's own events, so a test cannot emit one that the
         // product does not know; such a name ends in the error below the loop.
         for (int i = 0; i < vl::kEventCount; ++i) {
           auto event = static_cast<vl::Event>(i);
           if (name != vl::event_name(event)) continue;
           // Without a payload the event is sent with null.
           ordered_json payload = args.contains("payload") ? ordered_json(args["payload"]) : ordered_json(nullptr);
           vl::Status sent = vl::emit_event(app, event, payload);
           return sent ? Outcome::null() : Outcome::fail(sent.error());
         }
         return Outcome::fail("unknown event " + name);
       }},
      {"set_working_list",
       [](App& app, RecordingPlatform&, const json& args) {
         std::vector<std::string> files;
         if (!read_texts(args, "files", &files)) return needs("set_working_list", "files (a list of paths)");
         std::set<std::string> list;
         // Two spellings of one file collapse into one entry here, while setting "working_list"
         // through runtime_set stores the paths exactly as given.
         for (const auto& file : files) list.insert(vl::canonical_or_given(file));  // as the working list keeps it
         app.state->working_list.set(std::move(list));
         return Outcome::null();
       }},
      {"set_job_folders",
       [](App& app, RecordingPlatform&, const json& args) {
         std::vector<std::string> folders;
         if (!read_texts(args, "folders", &folders)) return needs("set_job_folders", "folders (a list of paths)");
         app.state->job_folders.set(std::move(folders));
         return Outcome::null();
       }},
      {"advance_clock",
       [](App&, RecordingPlatform& rec, const json& args) {
         if (!args.is_object() || !args.contains("ms") || !args["ms"].is_number_integer() ||
             args["ms"].get<int64_t>() < 0) {
           return needs("advance_clock", "ms (a whole number of at least 0)");
         }
         // The new time is answered, so a test can step the clock without keeping count itself.
         int64_t now = rec.clock.advance(args["ms"].get<int64_t>());
         return Outcome::value_of(ordered_json{{"nowMs", now}});
       }},
      {"dialog_answers",
       [](App&, RecordingPlatform& rec, const json& args) {
         if (!args.is_object() || !args.contains("answers") || !args["answers"].is_array()) {
           return needs("dialog_answers", "answers (a list)");
         }
         // The answers are used up in order by the dialogs that follow. A null among them stands
         // for a cancelled dialog.
         rec.desktop.set_dialog_answers(args["answers"].get<std::vector<json>>());
         return Outcome::null();
       }},
      {"locate_sidecar",
       [](App& app, RecordingPlatform&, const json&) {
         auto tools = vl::locate_sidecar(app);
         if (!tools) return Outcome::fail(tools.error());
         return Outcome::value_of(ordered_json{{"exe", tools->exe},
                                               {"analysis", tools->analysis},
                                               {"render", tools->render},
                                               {"probe", tools->probe}});
       }},
      {"resolve_sidecar_tool",
       [](App& app, RecordingPlatform&, const json& args) {
         auto name = text_arg(args, "name");
         if (!name) return needs("resolve_sidecar_tool", "name (a tool name)");
         return text_or_error(vl::resolve_sidecar_tool(app, *name));
       }},
      {"run_media_tool",
       [](App&, RecordingPlatform&, const json& args) {
         vl::MediaToolCommand command;
         auto program = text_arg(args, "program");
         if (!program || !read_texts(args, "args", &command.args) || !args.contains("deadlineMs") ||
             !args["deadlineMs"].is_number_integer() || !args.contains("stdoutCap") ||
             !args["stdoutCap"].is_number_unsigned()) {
           return needs("run_media_tool", "program, args, deadlineMs and stdoutCap");
         }
         command.program = *program;
         // Measured on the real steady clock, since a real process is run; advancing the recording
         // clock does not bring the deadline closer.
         auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(args["deadlineMs"].get<int64_t>());
         auto run = vl::run_media_tool(command, deadline, args["stdoutCap"].get<size_t>());
         // A failed run is answered as a value, with its message and status, because an error
         // answer has room for the text only.
         if (!run) return Outcome::value_of(ordered_json{{"message", run.error().message}, {"status", run.error().status}});
         // The texts are made valid UTF-8 for the answer, which can change their length. The two
         // Len values count the raw bytes, so they show what the tool really wrote.
         return Outcome::value_of(ordered_json{{"stdout", vl::utf8_lossy(run->stdout_bytes)},
                                               {"stdoutLen", run->stdout_bytes.size()},
                                               {"stderr", vl::utf8_lossy(run->stderr_bytes)},
                                               {"stderrLen", run->stderr_bytes.size()},
                                               {"waitStatus", run->wait_status},
                                               {"stdoutTruncated", run->stdout_truncated},
                                               {"stderrTruncated", run->stderr_truncated}});
       }},
      {"kill_process_group",
       [](App&, RecordingPlatform&, const json& args) {
         if (!args.is_object() || !args.contains("pid") || !args["pid"].is_number_integer()) {
           return needs("kill_process_group", "pid (a whole number)");
         }
         vl::kill_process_group(static_cast<pid_t>(args["pid"].get<int64_t>()));
         return Outcome::null();
       }},
      {"probe_media_streams",
       [](App& app, RecordingPlatform&, const json& args) {
         auto path = text_arg(args, "path");
         if (!path) return needs("probe_media_streams", "path (a media file)");
         // Looked up at each call, so a missing tool is reported as that and not as a bad media
         // file.
         auto probe = vl::resolve_sidecar_tool(app, "vl-probe");
         if (!probe) return Outcome::fail(probe.error());
         return classification_or_error(vl::probe_media_streams(*probe, *path));
       }},
      {"classify_probe_json",
       [](App&, RecordingPlatform&, const json& args) {
         auto text = text_arg(args, "json");
         auto path = text_arg(args, "path");
         if (!text || !path) return needs("classify_probe_json", "json (the probe's text) and path");
         // Starts from the probe's text, so odd or broken probe output can be tested without a
         // media file.
         return classification_or_error(vl::classify_probe_json(*text, *path));
       }},
      {"is_supported_video_file",
       [](App&, RecordingPlatform&, const json& args) {
         auto path = text_arg(args, "path");
         if (!path) return needs("is_supported_video_file", "path");
         return Outcome::value_of(ordered_json(vl::is_supported_video_file(*path)));
       }},
      {"collect_footage_files",
       [](App&, RecordingPlatform&, const json& args) {
         auto dropped = text_arg(args, "dropped");
         auto prefix = text_arg(args, "prefix");
         if (!dropped || !prefix) return needs("collect_footage_files", "dropped and prefix");
         std::vector<vl::FootageFile> files;
         // Fills the list as it walks. On failure only the error is answered and the files found
         // so far are dropped.
         vl::Status walked = vl::collect_footage_files(*dropped, *dropped, *prefix, files);
         if (!walked) return Outcome::fail(walked.error());
         ordered_json list = ordered_json::array();
         for (const auto& f : files) {
           list.push_back(ordered_json{{"path", vl::utf8_lossy(f.path)}, {"relativeDir", vl::utf8_lossy(f.relative_dir)}});
         }
         return Outcome::value_of(std::move(list));
       }},
      {"watch.wait_pass",
       [](App&, RecordingPlatform&, const json& args) {
         if (!args.is_object() || !args.contains("after") || !args["after"].is_number_unsigned()) {
           return needs("watch.wait_pass", "after (a count of passes)");
         }
         int64_t timeout = args.value("timeoutMs", int64_t{30000});
         // The count already seen is given as "after", so a pass that ends between two requests is
         // not missed. The limit is thirty seconds of waiting unless one is given.
         return Outcome::value_of(ordered_json{{"passes", vl::wait_for_watch_pass(args["after"].get<uint64_t>(), timeout)}});
       }},
      {"guard_job_file_deletion",
       [](App&, RecordingPlatform&, const json& args) {
         auto job = text_arg(args, "job");
         auto target = text_arg(args, "target");
         if (!job || !target) return needs("guard_job_file_deletion", "job and target");
         return status_outcome(vl::guard_job_file_deletion(*job, *target));
       }},
      {"inspect_job_folder",
       [](App&, RecordingPlatform&, const json& args) {
         auto folder = text_arg(args, "folder");
         if (!folder) return needs("inspect_job_folder", "folder");
         return Outcome::value_of(ordered_json(vl::inspect_job_folder(*folder)));
       }},
      {"job_file_read_limit",
       [](App&, RecordingPlatform&, const json& args) {
         auto path = text_arg(args, "path");
         if (!path) return needs("job_file_read_limit", "path");
         return Outcome::value_of(ordered_json(vl::job_file_read_limit(*path)));
       }},
      {"relink_cache_dir",
       [](App&, RecordingPlatform&, const json&) { return text_or_error(vl::relink_cache_dir()); }},
      {"physical_cpu_count",
       [](App&, RecordingPlatform&, const json&) { return Outcome::value_of(ordered_json(vl::physical_cpu_count())); }},
      {"sysctl_value",
       [](App&, RecordingPlatform&, const json& args) {
         auto key = text_arg(args, "key");
         if (!key) return needs("sysctl_value", "key");
         return Outcome::value_of(optional_text(vl::sysctl_value(*key)));
       }},
  };
  // The remaining groups add their rows to the same table by name. A name used twice would
  // silently replace the earlier row, so names must stay unique across all the groups.
  add_jobfile_fns(rows);
  add_shell_fns(rows);
  add_batch_fns(rows);
  add_identity_fns(rows);
  add_governor_fns(rows);
  add_relay_fns(rows);
  add_preview_fns(rows);
  add_import_fns(rows);
  add_portability_fns(rows);
  return rows;
  }();
  return fns;
}

// ---- input ----

void handle_line(const std::string& text) {
  // Exceptions are turned off, so malformed input gives a discarded value and an error answer, and
  // the driver goes on with the next line.
  json request = json::parse(text, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    // The id cannot be known here, so it is answered as null. Nothing was begun, so nothing has to
    // be ended.
    answer(nullptr, Outcome::fail("not a JSON object"));
    return;
  }
  // As the window's bridge does: a call nested too deep is refused before it is copied.
  if (auto deep = vl::json_nesting_error(text)) {
    // An id that is itself a list or an object is answered as null, since it could be the part
    // that is nested too deep and would have to be copied.
    answer(request.contains("id") && !request["id"].is_structured() ? request["id"] : json(nullptr),
           Outcome::fail(*deep));
    return;
  }
  // A missing id is not refused: the request runs and its answer carries a null id.
  json id = request.contains("id") ? request["id"] : json(nullptr);
  json args = request.contains("args") ? request["args"] : json::object();
  App& app = *g_driver.app;
  RecordingPlatform& rec = *g_driver.rec;

  // Tested before "cmd", so a request with both keys runs as an internal operation.
  if (request.contains("fn") && request["fn"].is_string()) {
    std::string name = request["fn"].get<std::string>();
    const auto& fns = driver_fns();
    auto it = fns.find(name);
    if (it == fns.end()) {
      // Answered without being counted, since no work was started. The same holds for the other
      // refusals in this function.
      answer(id, Outcome::fail("unknown fn " + name));
      return;
    }
    // Counted here on the input thread, so the end of input cannot overtake a request whose thread
    // has not started yet.
    begin_request();
    // A thread for each request lets one operation wait or hold a lock while later lines are still
    // read. It also means that answers can come in another order than the requests. The function,
    // id and arguments are copied, as this line's locals are gone by then.
    std::thread([&app, &rec, fn = it->second, id, args] {
      answer(id, fn(app, rec, args));
      // The stored function belongs to this thread alone, so it can only have been set by the
      // operation just run.
      if (t_after_answer) t_after_answer();
      // Comes last, so the driver stays alive until the step after the answer is done, such as a
      // held lock being released.
      end_request();
    }).detach();
    return;
  }

  if (!request.contains("cmd") || !request["cmd"].is_string()) {
    answer(id, Outcome::fail("a request needs \"cmd\" or \"fn\""));
    return;
  }
  std::string cmd = request["cmd"].get<std::string>();
  // One count covers both kinds below; each path must end it exactly once, either directly or
  // through the reply function.
  begin_request();
  if (cmd == "__wait_event") {
    std::string name = args.is_object() && args.contains("name") && args["name"].is_string()
                           ? args["name"].get<std::string>()
                           : "";
    // Five seconds when no whole number is given. Zero or a negative number is passed on as it is.
    int64_t timeout_ms = args.is_object() && args.contains("timeoutMs") && args["timeoutMs"].is_number_integer()
                             ? args["timeoutMs"].get<int64_t>()
                             : 5000;
    // Waits on a thread of its own, because the event may be caused by a later input line or by
    // work on the main loop, and neither may be held up.
    std::thread([&rec, id, name, timeout_ms] {
      auto payload = rec.desktop.wait_event(name, timeout_ms);
      answer(id, payload ? Outcome::value_of(ordered_json(*payload))
                         : Outcome::fail("timed out waiting for " + name));
      end_request();
    }).detach();
    return;
  }
  // The main loop takes posted functions from a queue and input is read by a single thread, so
  // page commands start in the order of their lines, even if their replies come later.
  rec.desktop.post_to_main([&app, &rec, cmd, args, id] {
    // Each use makes a new reply function, which does nothing until called. If the call is not
    // handled here, the one passed to it is dropped and the request is ended by one of the two
    // below.
    if (rec.desktop.handle_plugin(cmd, args, reply_to(id))) return;
    // rfind from position 0 tests for the prefix. A plugin command that the platform did not take
    // is refused here and never reaches the dispatcher.
    if (cmd.rfind("plugin:", 0) == 0) {
      reply_to(id)(false, "command " + cmd + " not found");
      return;
    }
    app.dispatcher->invoke(cmd, args, reply_to(id));
  });
}

void read_input() {
  // Holds the beginning of a line whose end has not arrived yet; a read can stop anywhere, even
  // inside a character.
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    // A read broken off by a signal has lost nothing and is tried again; it must not count as the
    // end of input.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of input. Any other error is treated the same way, so the driver still
    // finishes what it has begun.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // Handles all complete lines of the chunk, so several requests can arrive in one read. The
    // search goes on behind the last line break found.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      // Lines of only spaces, tabs or a carriage return are skipped without an answer.
      if (line.find_first_not_of(" \t\r") != std::string::npos) handle_line(line);
    }
    // Removed once for the whole chunk and not line by line, so the rest is moved only once. What
    // stays is the unfinished last line.
    pending.erase(0, start);
  }
  // A last line without a line break is still a request.
  if (pending.find_first_not_of(" \t\r") != std::string::npos) handle_line(pending);
  // Set after the last line has been handled, so all requests are already counted. If none is in
  // flight the loop is stopped here; otherwise the last end_request does it.
  std::lock_guard<std::mutex> lock(g_driver.mutex);
  g_driver.input_ended = true;
  stop_if_done_locked();
}

// Never returns, so the option loop needs no handling after a call. The status is 2, which tells a
// wrong command line from a normal end with 0.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "vl-test-driver: %s\nusage: vl-test-driver [--exe <staged velloran>] [--no-entropy] "
               "[-- <process arguments>]\n",
               problem.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the options are read: started as a worker, this program gets a switch that
  // the loop below would refuse as unknown. In that case the worker's status is returned and no
  // platform is made.
  if (auto status = vl::run_worker_switch(argc, argv)) return *status;

  vl::recording::Options options;
  std::vector<std::string> process_args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Everything after the two dashes belongs to the process under test and is not looked at here,
    // so it may include options with the same names as the driver's. With nothing after them the
    // list stays empty.
    if (arg == "--") {
      process_args.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--exe") {
      if (i + 1 >= argc) usage("--exe needs a path");
      // Steps over the value, so the path is not read as an option in the next round.
      options.exe = argv[++i];
    } else if (arg == "--no-entropy") {
      options.entropy_fails = true;
    } else {
      usage("unknown option " + arg);
    }
  }

  // Worker processes (the portability worker) start the app we stand in for.
  if (!options.exe.empty()) vl::set_self_executable_path(options.exe);

  // Both live until the process ends (run_app never returns).
  auto* out = new vl::recording::LineWriter(1);
  // Descriptor 1 of the writer above is standard output, so answers, events and platform acts
  // share one stream and one lock, and each line stays whole.
  auto* rec = new RecordingPlatform(*out, options);
  // Both are set before the start-up below, as answers and posted functions use them without a
  // check.
  g_driver.out = out;
  g_driver.rec = rec;
  vl::run_app(rec->platform(), std::move(process_args), [](App& app) {
    // Set before the input thread is started, so the first request already finds it.
    g_driver.app = &app;
    // Input is read on a separate thread because the main thread is needed for the loop. It is
    // detached as nothing could join it: the process ends from the main loop.
    std::thread(read_input).detach();
  });
}
