// The job-file layer: safe writes, journals and locks, the portability worker, the relink state,
// job folders, source and job identity, the search for moved sources and the portability gate.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "core/paths.h"
#include "jobfiles/append.h"
#include "jobfiles/artifacts.h"
#include "jobfiles/cloud.h"
#include "jobfiles/digest.h"
#include "jobfiles/evidence.h"
#include "jobfiles/gate.h"
#include "jobfiles/guard_scan.h"
#include "jobfiles/guards.h"
#include "jobfiles/identity.h"
#include "jobfiles/job_identity.h"
#include "jobfiles/journal.h"
#include "jobfiles/lock.h"
#include "jobfiles/recovery.h"
#include "jobfiles/relink_rewrite.h"
#include "jobfiles/rename.h"
#include "jobfiles/resolution_cache.h"
#include "jobfiles/search.h"
#include "jobfiles/worker_client.h"
#include "jobfiles/xml_assets.h"
#include "jobfiles/xml_listing.h"
#include "base/files.h"
#include "mediatools/sidecar.h"

namespace vl::driver {
namespace {

// [{"target":…,"content":…}, …] (or "contentFile": a test file holding the new bytes).
bool read_writes(const json& args, const char* key, std::vector<vl::WriteRequest>* out) {
  // A missing key or a value that is not an array fails the read, but an empty array succeeds and
  // adds nothing, so a true result does not promise that out holds an entry.
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_array()) return false;
  for (const auto& item : args.at(key)) {
    // Items are appended as they are read, so out may hold the earlier ones when a later one turns
    // out malformed. Callers must drop the vector on false, as the three callers here do by
    // answering with needs.
    auto target = text_arg(item, "target");
    if (!target) return false;
    if (auto content = text_arg(item, "content")) {
      out->push_back({*target, *content});
    } else if (auto file = text_arg(item, "contentFile")) {
      auto bytes = vl::read_regular_file(*file, UINT64_MAX, true);
      // An unreadable content file fails the whole list, so a transaction is not started with
      // fewer writes than were asked for.
      if (!bytes) return false;
      out->push_back({*target, *bytes});
    } else {
      // An item with neither kind of content is malformed. When both are given, "content" wins and
      // the file is not opened.
      return false;
    }
  }
  return true;
}

// Only recordedPath is required. The other fields are left without a value when they are missing
// or of the wrong type, so a partly filled record, such as one with nulls from relink_state_json,
// can still be read.
std::optional<vl::RelinkTarget> read_relink_target(const json& value) {
  auto recorded = text_arg(value, "recordedPath");
  if (!recorded) return std::nullopt;
  vl::RelinkTarget target;
  target.recorded_path = *recorded;
  target.fingerprint = text_arg(value, "fingerprint");
  target.full_fingerprint_sha256 = text_arg(value, "fullFingerprintSha256");
  // nlohmann parses a whole number without a sign as unsigned, so 1500 is taken, while -1 and
  // 1500.0 leave the size unset. The contains check must come first, because operator[] on a const
  // object needs the key to exist.
  if (value.contains("sizeBytes") && value["sizeBytes"].is_number_unsigned()) {
    target.size_bytes = value["sizeBytes"].get<uint64_t>();
  }
  // This test is looser than the one for the size: both 12 and 12.5 are numbers here, and get
  // turns either into a double.
  if (value.contains("durationSeconds") && value["durationSeconds"].is_number()) {
    target.duration_seconds = value["durationSeconds"].get<double>();
  }
  target.source_relative = text_arg(value, "sourceRelative");
  target.original_source = text_arg(value, "originalSource");
  return target;
}

// The items {op, path, deadlineMs} of a worker list; none when one is malformed.
std::optional<std::vector<vl::PortabilityItem>> read_portability_items(const json& args) {
  // An empty array gives an empty vector and not nullopt, so callers that test the optional go on
  // with zero items.
  if (!args.contains("items") || !args["items"].is_array()) return std::nullopt;
  std::vector<vl::PortabilityItem> items;
  for (const auto& item : args["items"]) {
    auto op = text_arg(item, "op");
    auto path = text_arg(item, "path");
    // One bad item rejects the whole list, which keeps the rows of the answer lined up with the
    // items sent. The unsigned test keeps negative and fractional deadlines out before the
    // conversion to milliseconds.
    if (!op || !path || !item.contains("deadlineMs") || !item["deadlineMs"].is_number_unsigned()) return std::nullopt;
    items.push_back({*op, *path, std::chrono::milliseconds(item["deadlineMs"].get<int64_t>())});
  }
  return items;
}

// One worker answer as the list rows give it: a digest, the bytes' size and digest, or the error.
ordered_json portability_answer_json(const vl::PortabilityItem& item, const vl::Result<std::string>& answer) {
  // An error becomes part of its own row, so one failed item does not hide the answers of the
  // others.
  if (!answer.ok()) return {{"error", answer.error()}};
  // These two operations already answer with a digest, which is passed on as it is. For other
  // operations the answer is treated as raw bytes and shown by length and hash: the bytes "abc"
  // give size 3 and the SHA-256 of those three bytes. JSON text has to be UTF-8, which raw bytes
  // need not be.
  if (item.operation == "full" || item.operation == "sample") return {{"digest", *answer}};
  return {{"size", answer->size()}, {"sha256", vl::sha256_hex(*answer)}};
}

// The fields are written directly, without the optional helpers evidence_json uses, so an empty
// text shows up as an empty text. A duration of NaN becomes null once nlohmann turns the object
// into text.
ordered_json identity_json(const vl::SourceIdentity& id) {
  return ordered_json{{"fingerprint", id.fingerprint},         {"fullFingerprintSha256", id.full_fingerprint_sha256},
                      {"sourceRelative", id.source_relative},  {"originalSource", id.original_source},
                      {"sizeBytes", id.size_bytes},            {"durationSeconds", id.duration_seconds}};
}

// The key names here and in evidence_from have to stay the same, since a record written here can
// be sent back as the evidence of verify_source_identity. A new field belongs in both functions.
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
  // The object test comes first because at throws on other types. Treating null as absent lets the
  // output of evidence_json be read back: {"sizeBytes": null} leaves size_bytes as the default
  // constructor made it, not zero by conversion.
  auto has = [&](const char* key) { return j.is_object() && j.contains(key) && !j.at(key).is_null(); };
  if (has("path")) e.path = j.at("path").get<std::string>();
  // The has test covers presence but not type, so a text given for a number makes get throw. This
  // is stricter than read_relink_target, which skips such a value.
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

// The keys are the ones register_relink_state and read_relink_target read, so an answer of
// relink_state can be edited and registered again. Renaming a key here means renaming it there as
// well.
ordered_json relink_state_json(const vl::JobRelinkState& state) {
  // A default-built JSON value is null, so the explicit object makes a state without entries show
  // as {} instead.
  ordered_json map = ordered_json::object();
  for (const auto& [live, target] : state.map) {
    ordered_json t;
    t["recordedPath"] = target.recorded_path;
    t["fingerprint"] = optional_text(target.fingerprint);
    t["fullFingerprintSha256"] = optional_text(target.full_fingerprint_sha256);
    t["sizeBytes"] = optional_json(target.size_bytes);
    t["durationSeconds"] = optional_json(target.duration_seconds);
    t["sourceRelative"] = optional_text(target.source_relative);
    t["originalSource"] = optional_text(target.original_source);
    map[live] = std::move(t);
  }
  return ordered_json{{"identity", state.identity}, {"root", state.root}, {"shared", state.shared}, {"map", map}};
}

// {recorded path: resolved path} as resolutions with empty identity fields beyond the path.
vl::ResolutionMap resolutions_arg(const json& value) {
  vl::ResolutionMap map;
  // Anything but an object counts as no resolutions, and the caller goes on with an empty map
  // instead of failing.
  if (!value.is_object()) return map;
  for (const auto& [recorded, resolved] : value.items()) {
    vl::ResolvedSource source;
    // The short form sets the path and leaves the identity fields as ResolvedSource builds them.
    // The object form below can fill them all.
    if (resolved.is_string()) {
      source.path = resolved.get<std::string>();
    } else if (resolved.is_object()) {
      // value falls back to the default when the key is missing, but throws when the key is there
      // with an incompatible type, null included.
      source.path = resolved.value("path", "");
      source.fingerprint = resolved.value("fingerprint", "");
      source.full_fingerprint_sha256 = resolved.value("fullFingerprintSha256", "");
      // The type of the default decides the type that is read. A plain 0 would read the size as
      // int, where 5000000000 bytes would usually wrap to 705032704, so the uint64_t must stay.
      source.size_bytes = resolved.value("sizeBytes", uint64_t{0});
      // The same holds here: with 0 in place of 0.0, a duration of 12.5 would be read as 12.
      source.duration_seconds = resolved.value("durationSeconds", 0.0);
      source.source_relative = resolved.value("sourceRelative", "");
      source.original_source = resolved.value("originalSource", "");
    }
    // The entry is stored whatever the value was, so a recorded path with neither text nor object
    // still gets a key, with a default-built source.
    map[recorded] = std::move(source);
  }
  return map;
}

}  // namespace

// ---- safe writes, journals and locks, the portability worker, the relink state, job folders ----

VL_DRIVER_FN("write_job_file", [](App&, RecordingPlatform&, const json& args) {
  std::vector<vl::WriteRequest> writes;
  auto job = text_arg(args, "job");
  // The whole argument object is used as the one item of a "files" list, so single and multiple
  // writes share the parsing in read_writes. For {job, target, content} the list is [{job, target,
  // content}], and the extra job key is ignored.
  json one = args;
  if (!job || !read_writes(json{{"files", json::array({one})}}, "files", &writes)) {
    return needs("write_job_file", "job, target and content or contentFile");
  }
  // Indexing the first entry is valid because read_writes adds one request for each item when it
  // succeeds, and exactly one item was passed.
  return status_outcome(vl::write_job_file(*job, writes[0].target, writes[0].content));
});

VL_DRIVER_FN("write_job_files", [](App&, RecordingPlatform&, const json& args) {
  std::vector<vl::WriteRequest> writes;
  auto job = text_arg(args, "job");
  // An empty files array passes this check, so the library call must cope with zero writes.
  if (!job || !read_writes(args, "files", &writes)) return needs("write_job_files", "job and files ([{target, content}])");
  // All requests go down in one call, which is what lets the library treat them as one
  // transaction. Calling write_job_file in a loop would not give that.
  return texts_outcome(vl::write_job_file_transactional(*job, writes));
});

VL_DRIVER_FN("append_job_line", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  auto path = text_arg(args, "path");
  auto text = text_arg(args, "text");
  // Arguments are checked before the library is called, so a request with a missing one leaves the
  // job as it was. The other functions here follow the same order.
  if (!job || !path || !text) return needs("append_job_line", "job, path and text");
  return status_outcome(vl::append_job_line(*job, *path, *text));
});

VL_DRIVER_FN("rename_project_files", [](App&, RecordingPlatform&, const json& args) {
  std::vector<vl::WriteRequest> writes;
  std::vector<std::string> deletes;
  auto job = text_arg(args, "job");
  // Both lists are read in full before anything is renamed, so a malformed delete cannot leave the
  // writes done on their own. Either list has to be present.
  if (!job || !read_writes(args, "writes", &writes) || !read_texts(args, "deletes", &deletes)) {
    return needs("rename_project_files", "job, writes and deletes");
  }
  return texts_outcome(vl::rename_project_files(*job, writes, deletes));
});

VL_DRIVER_FN("recover_rewrite_journal", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job) return needs("recover_rewrite_journal", "job");
  // A job with nothing to recover gets whatever status the library gives it, as this function does
  // not look for a journal itself.
  return status_outcome(vl::recover_rewrite_journal(*job));
});

VL_DRIVER_FN("prune_transaction_backups", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job) return needs("prune_transaction_backups", "job");
  return status_outcome(vl::prune_transaction_backups(*job));
});

VL_DRIVER_FN("hold_job_lock", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job || !args.contains("ms") || !args["ms"].is_number_unsigned()) return needs("hold_job_lock", "job and ms");
  // The lock is taken under a transaction id made for this call. If making the id or taking the
  // lock fails, the function returns before t_after_answer is set, so there is no wait and nothing
  // to release.
  auto tx = vl::new_transaction_id();
  if (!tx.ok()) return Outcome::fail(tx.error());
  auto guard = vl::acquire_portable_lock(*job, *tx);
  if (!guard.ok()) return Outcome::fail(guard.error());
  // Answered once held; released after the given time.
  auto held = std::make_shared<vl::PortableLockGuard>(std::move(*guard));
  int64_t ms = args["ms"].get<int64_t>();
  // Holding the guard through a shared_ptr keeps the lambda copyable even if the guard itself can
  // only be moved. The local pointer ends with this function, which leaves the lambda as owner. It
  // is mutable because reset changes the captured pointer.
  t_after_answer = [held, ms]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // Dropping the pointer here destroys the guard right after the wait, provided no other copy of
    // the lambda is alive. Without it the lock would last as long as the stored lambda does.
    held.reset();
  };
  return Outcome::value_of(ordered_json{{"acquired", true}});
});

VL_DRIVER_FN("run_portability_worker", [](App&, RecordingPlatform&, const json& args) {
  auto op = text_arg(args, "op");
  auto path = text_arg(args, "path");
  if (!op || !path || !args.contains("deadlineMs") || !args["deadlineMs"].is_number_unsigned()) {
    return needs("run_portability_worker", "op, path and deadlineMs");
  }
  auto deadline = std::chrono::milliseconds(args["deadlineMs"].get<int64_t>());
  // The two fingerprint operations go through fingerprint_via_worker, which takes an enum instead
  // of the operation's text. Other names are not refused here but handed to the worker as given.
  if (*op == "full" || *op == "sample") {
    // The outer test lets in just two texts, so whatever is not "full" at this point is "sample".
    // A third fingerprint kind would need both lines changed, and portability_answer_json too.
    auto kind = *op == "full" ? vl::FingerprintKind::full : vl::FingerprintKind::sampled;
    auto digest = vl::fingerprint_via_worker(*path, kind, deadline);
    // A failed operation fails the whole call here, whereas the list form puts the error in the
    // item's row.
    if (!digest.ok()) return Outcome::fail(digest.error());
    return Outcome::value_of(ordered_json{{"digest", *digest}});
  }
  auto bytes = vl::run_portability_worker(*op, *path, deadline);
  if (!bytes.ok()) return Outcome::fail(bytes.error());
  // The same two keys as in portability_answer_json, so that a single run can be compared with a
  // row of a list run.
  return Outcome::value_of(ordered_json{{"size", bytes->size()}, {"sha256", vl::sha256_hex(*bytes)}});
});

// Items {op, path, deadlineMs} through one worker process serving them in turn (answering how
// many processes it started), or with "workers" through the list runner's worker pool.
VL_DRIVER_FN("run_portability_worker_list", [](App&, RecordingPlatform&, const json& args) {
  auto items = read_portability_items(args);
  if (!items) return needs("run_portability_worker_list", "items of op, path and deadlineMs");
  std::vector<vl::Result<std::string>> answers;
  ordered_json out = ordered_json::object();
  // The presence of "workers" picks the path: with it the items go to the pool, without it or with
  // a value that is not an unsigned number they run one after another in a single session.
  if (args.contains("workers") && args["workers"].is_number_unsigned()) {
    answers = vl::run_portability_worker_list(*items, args["workers"].get<int>());
  } else {
    vl::PortabilityWorkerSession session;
    // One result is pushed for each item, failures included, so an error does not end the run and
    // the indexes of answers and items stay equal.
    for (const auto& item : *items) answers.push_back(session.run(item.operation, item.input, item.deadline));
    // The count is read after the loop, once the session has served every item. The pool path has
    // no session here, so its answer lacks this key.
    out["workersStarted"] = session.started();
  }
  ordered_json list = ordered_json::array();
  // Rows are paired by index, which requires answers to hold one result per item in the same
  // order. The pool call has to keep to this as well.
  for (size_t i = 0; i < items->size(); ++i) list.push_back(portability_answer_json((*items)[i], answers[i]));
  out["answers"] = std::move(list);
  return Outcome::value_of(out);
});

// The items run ahead within one worker scope (with "spares" workers started early, over
// "workers" workers), then each taken in turn, the "changed" paths first given one more byte:
// each taken answer as the list rows give it, or {"none": true} when there was none to take.
VL_DRIVER_FN("portability_answers_ahead", [](App&, RecordingPlatform&, const json& args) {
  auto items = read_portability_items(args);
  if (!items || !args.contains("workers") || !args["workers"].is_number_unsigned()) {
    return needs("portability_answers_ahead", "items of op, path and deadlineMs, and workers");
  }
  // Declared before the answers ahead, the scope is destroyed after them, since C++ destroys
  // locals in reverse order. Swapping the two would end the scope while the answers still exist.
  vl::PortabilityWorkerScope scope;
  if (args.contains("spares") && args["spares"].is_number_unsigned()) {
    // The spares are started inside the scope and before the work is handed out, so that they can
    // already be there when it begins.
    vl::start_spare_portability_workers(args["spares"].get<int>());
  }
  // The order from here on matters: the items are handed over first, then the changed files grow,
  // then the answers are taken. Changing the files earlier would leave no difference between the
  // hand-over and the take.
  vl::PortabilityAnswersAhead ahead(*items, args["workers"].get<int>());
  for (const auto& path : args.value("changed", json::array())) {
    if (!path.is_string()) continue;
    // Append mode keeps the old bytes and adds one at the end, so a file of 10 bytes has 11 when
    // its answer is taken. It also creates a file that did not exist, and a path that cannot be
    // opened is passed over.
    if (FILE* f = std::fopen(path.get<std::string>().c_str(), "ab")) {
      std::fputc('+', f);
      std::fclose(f);
    }
  }
  ordered_json list = ordered_json::array();
  for (const auto& item : *items) {
    // An answer is asked for by operation and input, without the deadline, so two items that
    // differ just in their deadline make the same request twice.
    auto answer = ahead.take(item.operation, item.input);
    list.push_back(answer ? portability_answer_json(item, *answer) : ordered_json{{"none", true}});
  }
  return Outcome::value_of(ordered_json{{"answers", std::move(list)}});
});

VL_DRIVER_FN("portable_paths_enabled", [](App&, RecordingPlatform&, const json&) {
  // This is the same switch check_portable_job hands to the gate, so it tells which setting a gate
  // run would get.
  return Outcome::value_of(vl::portable_paths_enabled());
});

VL_DRIVER_FN("is_shared_cloud_path", [](App&, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  if (!path) return needs("is_shared_cloud_path", "path");
  return Outcome::value_of(vl::is_shared_cloud_path(*path));
});

VL_DRIVER_FN("is_shared_cloud_job", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job) return needs("is_shared_cloud_job", "job");
  return Outcome::value_of(vl::is_shared_cloud_job(*job));
});

VL_DRIVER_FN("register_relink_state", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job) return needs("register_relink_state", "job");
  vl::JobRelinkState state;
  // A missing identity is registered as an empty text and does not fail the call.
  state.identity = text_arg(args, "identity").value_or("");
  // Without a root the job folder itself is used, in the same form as the path given to
  // store_job_relink_state below.
  state.root = text_arg(args, "root").value_or(vl::canonical_or_given(*job));
  // The type test comes before get, which would throw on a value that is not a boolean. Texts and
  // numbers such as 1 therefore count as not shared.
  state.shared = args.contains("shared") && args["shared"].is_boolean() && args["shared"].get<bool>();
  if (args.contains("map") && args["map"].is_object()) {
    for (const auto& [live, value] : args["map"].items()) {
      auto target = read_relink_target(value);
      // Returning here, before the store, means a malformed entry leaves the registered state
      // unchanged instead of half replaced.
      if (!target) return needs("register_relink_state", "map entries with recordedPath");
      state.map[live] = *target;
    }
  }
  // The state goes in under the job's path even when "root" names another folder. Register before
  // calling relink_job_content or relink_state, which get their state from job_relink_state.
  vl::store_job_relink_state(vl::canonical_or_given(*job), std::move(state));
  return Outcome::null();
});

VL_DRIVER_FN("create_job_directory", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  auto folder = text_arg(args, "folder");
  if (!job || !folder) return needs("create_job_directory", "job and folder");
  return status_outcome(vl::create_job_directory(*job, *folder));
});

VL_DRIVER_FN("remove_job_directory", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  auto folder = text_arg(args, "folder");
  if (!job || !folder) return needs("remove_job_directory", "job and folder");
  return status_outcome(vl::remove_job_directory(*job, *folder));
});

VL_DRIVER_FN("is_real_job_subfolder", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  auto folder = text_arg(args, "folder");
  if (!job || !folder) return needs("is_real_job_subfolder", "job and folder");
  return Outcome::value_of(vl::is_real_job_subfolder(*job, *folder));
});

VL_DRIVER_FN("file_url_for_path", [](App&, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  if (!path) return needs("file_url_for_path", "path");
  return Outcome::value_of(vl::file_url_for_path(*path));
});

VL_DRIVER_FN("relink_job_content", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  auto content = text_arg(args, "content");
  if (!job || !content) return needs("relink_job_content", "job and content");
  // The content comes in as text and the result goes back as text; the job serves to look up the
  // relink state. The caller has to write the result if it should reach a file.
  return Outcome::value_of(vl::relink_job_content(*content, vl::job_relink_state(*job)));
});

// ---- source identity, job identity, search roots and verification ----

VL_DRIVER_FN("compute_source_identity", [](App&, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  auto base = text_arg(args, "base");
  if (!path || !base) return needs("compute_source_identity", "path, base, original and duration");
  // An absent duration or one that is not a number is passed as NaN, which no real duration
  // equals, so it cannot be taken for a length of 0 seconds.
  double duration = args.contains("duration") && args["duration"].is_number() ? args["duration"].get<double>()
                                                                               : std::nan("");
  auto id = vl::compute_source_identity(*path, *base, text_arg(args, "original"), duration);
  // No identity is answered as null and not as a failure. The explicit ordered_json gives both
  // branches of the conditional the same type.
  return Outcome::value_of(id ? identity_json(*id) : ordered_json(nullptr));
});

VL_DRIVER_FN("fingerprint_cache_lookup", [](App&, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  if (!path) return needs("fingerprint_cache_lookup", "path");
  // A path without a cached fingerprint is a normal answer without a value, not an error.
  // full_source_hash below reports its missing hash in the same way.
  return Outcome::value_of(optional_text(vl::fingerprint_cache_lookup(*path)));
});

VL_DRIVER_FN("full_source_hash", [](App&, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  if (!path) return needs("full_source_hash", "path");
  return Outcome::value_of(optional_text(vl::full_source_hash(*path)));
});

VL_DRIVER_FN("adopt_recorded_full_hash", [](App&, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  // The row is tested for presence alone, so its type and fields are left for the library to
  // judge.
  if (!path || !args.contains("row")) return needs("adopt_recorded_full_hash", "row and path");
  vl::adopt_recorded_full_hash(args["row"], *path);
  // The answer is null whether or not the hash was adopted, so a caller cannot tell the two apart
  // from it.
  return Outcome::null();
});

VL_DRIVER_FN("write_identity_fields", [](App&, RecordingPlatform&, const json& args) {
  if (!args.contains("object") || !args.contains("identity")) return needs("write_identity_fields", "object and identity");
  const json& i = args["identity"];
  // The values are placed by position, and the first four are all texts, so swapping two of them
  // would still compile and put them in the wrong fields. Missing keys become empty texts or
  // zeros.
  vl::SourceIdentity id{i.value("fingerprint", ""), i.value("fullFingerprintSha256", ""), i.value("sourceRelative", ""),
                        i.value("originalSource", ""), i.value("sizeBytes", uint64_t{0}), i.value("durationSeconds", 0.0)};
  // The arguments are const and the library edits the object in place, so it works on a copy,
  // which is then the answer.
  json object = args["object"];
  vl::write_identity_fields(object, id);
  // A plain nlohmann json object keeps its keys sorted, so the answer lists them in sorted order
  // and not in the order they were written.
  return Outcome::value_of(ordered_json(object));
});

VL_DRIVER_FN("relative_source_path", [](App&, RecordingPlatform&, const json& args) {
  auto base = text_arg(args, "base");
  auto target = text_arg(args, "target");
  if (!base || !target) return needs("relative_source_path", "base and target");
  return Outcome::value_of(optional_text(vl::relative_source_path(*base, *target)));
});

VL_DRIVER_FN("normalize_relative_path", [](App&, RecordingPlatform&, const json& args) {
  auto text = text_arg(args, "text");
  if (!text) return needs("normalize_relative_path", "text");
  return Outcome::value_of(optional_text(vl::normalize_relative_path(*text)));
});

VL_DRIVER_FN("compute_job_identity", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job) return needs("compute_job_identity", "job");
  auto identity = vl::compute_job_identity(*job);
  // There are two levels here: a failed result is an error, while a successful one may still hold
  // no identity, which is a normal answer.
  if (!identity.ok()) return Outcome::fail(identity.error());
  return Outcome::value_of(optional_text(*identity));
});

VL_DRIVER_FN("choose_search_roots", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job) return needs("choose_search_roots", "job and searchRoot (optional)");
  auto plan = vl::choose_search_roots(*job, text_arg(args, "searchRoot"));
  ordered_json roots = ordered_json::array();
  // The roots keep the order of the plan, each with its own depth limit, while the directory
  // budget is one number for the plan as a whole.
  for (const auto& root : plan.roots) roots.push_back(ordered_json{{"path", root.path}, {"maxDepth", root.max_depth}});
  return Outcome::value_of(ordered_json{{"roots", roots}, {"directoryBudget", plan.directory_budget}});
});

VL_DRIVER_FN("verify_source_identity", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job || !args.contains("evidence")) return needs("verify_source_identity", "job, evidence and budget");
  vl::CandidateIndex index;
  if (args.contains("index") && args["index"].is_object()) {
    // Each key maps to a list of candidate paths. A value that is not an array of texts makes get
    // throw.
    for (const auto& [key, paths] : args["index"].items()) index[key] = paths.get<std::vector<std::string>>();
  }
  json budget_args = args.value("budget", json::object());
  // Just the exact text "relink" selects the relink budget; a missing kind or another text gives
  // the one for reopening.
  vl::SearchBudget budget = vl::search_budget_for(budget_args.value("kind", "reopen") == "relink");
  // Moving the start back imitates time already spent without waiting for it: with elapsedMs 1500
  // the search looks as if it began 1.5 seconds ago. The start is dereferenced, so
  // search_budget_for must have set it.
  budget.start = *budget.start - std::chrono::milliseconds(budget_args.value("elapsedMs", int64_t{0}));
  // With "timed" false the start is cleared, leaving nothing to measure elapsed time from. This
  // has to follow the shift above, which needs a start to work on.
  if (!budget_args.value("timed", true)) budget.start.reset();
  bool thorough = false;
  // The result is ignored because the flag is optional here, unlike acceptSources in
  // check_working_list_path.
  read_bool(args, "thorough", &thorough);
  auto resolved = vl::verify_source_identity(*job, evidence_from(args["evidence"]), index, text_arg(args, "probe"),
                                             text_arg(args, "cached"), budget, thorough);
  // The counters are read after the check, so they show what it spent from the budget. Built any
  // earlier, they would show the starting values.
  ordered_json counters{{"sampledChecks", budget.sampled_checks}, {"fullHashes", budget.full_hashes},
                        {"cacheHits", budget.cache_hits},         {"notes", budget.notes},
                        {"truncated", budget.truncated}};
  // A failed check is answered as a value with an "error" key, because Outcome::fail would lose
  // the budget counters that show how far the search got.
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
});

VL_DRIVER_FN("collect_source_evidence", [](App&, RecordingPlatform&, const json& args) {
  auto key = text_arg(args, "key");
  if (!key || !args.contains("objects") || !args["objects"].is_array()) {
    return needs("collect_source_evidence", "objects ([{object, place}]) and key");
  }
  vl::SourceEvidenceMap map;
  for (const auto& item : args["objects"]) {
    // All objects are collected into the same map, so a source used in several places can gather
    // its evidence there. A missing object or place is passed as an empty one.
    vl::collect_source_evidence(item.value("object", json::object()), *key, item.value("place", ""), map);
  }
  ordered_json out = ordered_json::object();
  for (const auto& [path, evidence] : map) out[path] = evidence_json(evidence);
  return Outcome::value_of(out);
});

// ---- the portability gate and the pieces it drives: finders, guard scan, XML listing and
// checks, asset relink, the resolution cache and the registered relink state ----

VL_DRIVER_FN("check_portable_job", [](App& app, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job) return needs("check_portable_job", "job");
  bool with_probe = false;
  read_bool(args, "probe", &with_probe);
  std::optional<std::string> probe;
  if (with_probe) {
    auto found = vl::resolve_sidecar_tool(app, "vl-probe");
    // A tool that cannot be found is not an error here: the gate runs without a probe.
    // probe_media_streams, in contrast, fails when the same tool is missing.
    if (found) probe = *found;
  }
  // A missing mode, or one that is negative, fractional or not a number, falls back to 0.
  uint8_t mode = args.contains("mode") && args["mode"].is_number_unsigned() ? args["mode"].get<uint8_t>() : 0;
  auto report = vl::check_portable_job(*job, text_arg(args, "searchRoot"), probe, vl::portable_paths_enabled(), mode);
  // This covers the case where no report could be made. Whatever a finished report says is passed
  // on as a value, so callers must read it to learn the outcome.
  if (!report.ok()) return Outcome::fail(report.error());
  return Outcome::value_of(vl::portability_report_json(*report));
});

VL_DRIVER_FN("find_historical_artifacts", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job) return needs("find_historical_artifacts", "job");
  return Outcome::value_of(ordered_json(vl::find_historical_artifacts(*job)));
});

VL_DRIVER_FN("find_legacy_backups", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job) return needs("find_legacy_backups", "job");
  ordered_json out = ordered_json::array();
  for (const auto& b : vl::find_legacy_backups(*job)) {
    // The transaction id is also part of the rows of find_stage_files, so backups and stage files
    // can be matched by it.
    out.push_back(ordered_json{{"path", b.path}, {"name", b.backed_up_name}, {"transactionId", b.transaction_id}});
  }
  return Outcome::value_of(out);
});

VL_DRIVER_FN("find_stage_files", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job) return needs("find_stage_files", "job");
  ordered_json out = ordered_json::array();
  for (const auto& f : vl::find_stage_files(*job)) {
    out.push_back(ordered_json{{"path", f.path}, {"transactionId", f.transaction_id}});
  }
  return Outcome::value_of(out);
});

VL_DRIVER_FN("scan_job_guards", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job) return needs("scan_job_guards", "job");
  auto scan = vl::scan_job_guards(*job);
  if (!scan.ok()) return Outcome::fail(scan.error());
  ordered_json entries = ordered_json::array();
  for (const auto& e : scan->entries) entries.push_back(ordered_json{{"path", e.path}, {"kind", e.kind}});
  // The messages accompany the entries of a scan that succeeded, so a successful answer may still
  // carry something to read.
  return Outcome::value_of(ordered_json{{"entries", entries}, {"messages", scan->messages}});
});

VL_DRIVER_FN("list_job_xml_files", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job) return needs("list_job_xml_files", "job");
  return Outcome::value_of(ordered_json(vl::list_job_xml_files(*job)));
});

VL_DRIVER_FN("check_xml_well_formed", [](App&, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  if (!path) return needs("check_xml_well_formed", "path");
  return status_outcome(vl::check_xml_well_formed(*path));
});

VL_DRIVER_FN("rewrite_xml_assets", [](App&, RecordingPlatform&, const json& args) {
  auto xml = text_arg(args, "xml");
  auto job = text_arg(args, "job");
  if (!xml || !job) return needs("rewrite_xml_assets", "xml, job and resolved");
  // Without "resolved" an empty object is passed, which resolutions_arg turns into an empty map,
  // so the call still runs.
  auto out = vl::rewrite_xml_assets(*xml, *job, resolutions_arg(args.value("resolved", json::object())));
  return Outcome::value_of(optional_text(out));
});

VL_DRIVER_FN("write_resolution_cache", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  auto identity = text_arg(args, "identity");
  if (!job || !identity || !args.contains("map") || !args["map"].is_object()) {
    return needs("write_resolution_cache", "job, identity and map");
  }
  // The cache is stamped with the current time and starts with no paths; the loop below fills them
  // in. The values are placed by position, so their order has to match the struct.
  vl::ResolutionCache cache{1, *identity, vl::unix_ms_now(), {}};
  for (const auto& [recorded, resolved] : args["map"].items()) {
    // The write comes after the loop, so one value that is not a text leaves the cache file
    // untouched.
    if (!resolved.is_string()) return needs("write_resolution_cache", "map of texts");
    cache.resolved_paths[recorded] = resolved.get<std::string>();
  }
  // The file's place is derived from the job and cannot be chosen by the caller.
  return status_outcome(vl::write_resolution_cache(*job, vl::resolution_cache_path(*job), cache));
});

VL_DRIVER_FN("relink_state", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  if (!job) return needs("relink_state", "job");
  return Outcome::value_of(relink_state_json(vl::job_relink_state(*job)));
});

}  // namespace vl::driver
