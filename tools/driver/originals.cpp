// Camera originals: raw names, proxies, the originals store and its ranking, XMP sidecars and
// the watch folder.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "core/media_classification.h"
#include "core/originals_types.h"
#include "core/xmp.h"
#include "jobfiles/originals_store.h"
#include "mediatools/classify.h"
#include "mediatools/raw_format.h"
#include "mediatools/sidecar.h"
#include "originals/candidates.h"
#include "originals/raw_names.h"
#include "originals/store_save.h"
#include "originals/watch.h"

namespace vl::driver {
namespace {

// Runs the code for camera originals one function at a time on JSON arguments and answers with its
// result as JSON. Operations that need arguments check them first and answer through needs when
// one is missing. App is used in two places: proxy_signal finds its probe tool through it, and
// runtime_view reads the live originals store under that store's lock. The rest work without App,
// so ranking and signal parsing need no earlier call. The two XMP operations share this converter,
// so their replies have the same shape.
ordered_json signals_json(const vl::OriginSignals& s) {
  return ordered_json{{"origins", s.origins}, {"timecode", s.timecode}, {"reel", s.reel}};
}

}  // namespace

VL_DRIVER_FN("originals.raw_format_label", [](App&, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  if (!path) return needs("originals.raw_format_label", "path (a string)");
  return Outcome::value_of(optional_text(vl::raw_format_label(*path)));
});

VL_DRIVER_FN("originals.camera_raw_class", [](App&, RecordingPlatform&, const json& args) {
  auto label = text_arg(args, "label");
  if (!label) return needs("originals.camera_raw_class", "label (a string)");
  return Outcome::value_of(vl::camera_raw_class(*label));
});

// The suffix is optional: when it is absent an empty string is passed on, and strip_proxy_suffix
// decides what that means.
VL_DRIVER_FN("originals.strip_proxy_suffix", [](App&, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  if (!path) return needs("originals.strip_proxy_suffix", "path (a string)");
  return Outcome::value_of(vl::strip_proxy_suffix(*path, args.value("suffix", std::string())));
});

VL_DRIVER_FN("originals.proxy_signal", [](App& app, RecordingPlatform&, const json& args) {
  auto given = text_arg(args, "path");
  if (!given) return needs("originals.proxy_signal", "path (a string)");
  const std::string path = *given;
  // A missing vl-probe tool ends the operation with an error, while a failed probe or stat further
  // down does not.
  auto probe = vl::resolve_sidecar_tool(app, "vl-probe");
  if (!probe) return Outcome::fail(probe.error());
  // The facts keep their default values when the streams cannot be probed, so a signal can still
  // be sought from the path and size.
  vl::MediaClassification facts;
  if (auto probed = vl::probe_media_streams(*probe, path)) facts = *probed;
  struct stat st {};
  // A path that cannot be read with stat counts as 0 bytes instead of failing the operation.
  uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return Outcome::value_of(optional_text(vl::proxy_signal(path, facts, size)));
});

VL_DRIVER_FN("originals.save_store", [](App&, RecordingPlatform&, const json& args) {
  if (!args.contains("outputDir") || !args["outputDir"].is_string() || !args.contains("store")) {
    return needs("originals.save_store", "outputDir (a string) and store");
  }
  // The JSON is converted before anything is saved, so a store that does not convert gives an
  // error answer and save_originals_store is not called.
  auto store = vl::originals_store_from_value(args["store"]);
  if (!store) return Outcome::fail(store.error());
  auto saved = vl::save_originals_store(args["outputDir"].get<std::string>(), *store);
  // A failed save comes back as a reply holding the error, not as an error answer; a caller tells
  // success by the null reply.
  return saved ? Outcome::null() : Outcome::value_of(saved.error());
});

VL_DRIVER_FN("originals.rank", [](App&, RecordingPlatform&, const json& args) {
  if (!args.contains("analysedPath") || !args["analysedPath"].is_string() || !args.contains("candidates") ||
      !args["candidates"].is_array()) {
    return needs("originals.rank", "analysedPath, signals, candidates [{path, format}], suffix and proxyLike");
  }
  vl::OriginSignals signals;
  // Signals may be left out: an empty object stands in, and each absent field then becomes an
  // empty list or empty text.
  json given = args.value("signals", json::object());
  signals.origins = given.value("origins", std::vector<std::string>{});
  signals.timecode = given.value("timecode", std::string());
  signals.reel = given.value("reel", std::string());
  // One listings object serves the whole loop, so it has to be declared outside it.
  vl::FolderListings listings;
  std::vector<vl::Original> candidates;
  for (const auto& c : args["candidates"]) {
    candidates.push_back(vl::build_original_record(c.value("path", std::string()), c.value("format", std::string()), listings));
  }
  vl::MatchRow row = vl::rank_original_candidates(args["analysedPath"].get<std::string>(), signals, candidates,
                                                  args.value("suffix", std::string()), args.value("proxyLike", false));
  return Outcome::value_of(vl::match_row_object(row));
});

VL_DRIVER_FN("originals.runtime_view", [](App& app, RecordingPlatform&, const json&) {
  // The guard is held until the reply is built, because originals is a reference into the locked
  // value and not a copy.
  auto guard = app.state->originals_store.lock();
  const vl::OriginalsRuntime& originals = app.state->originals_store.value;
  ordered_json answers = ordered_json::object();
  for (const auto& [folder, answer] : originals.folder_answers) {
    answers[folder] = {{"decision", answer.decision}, {"originalsFolders", answer.originals_folders}};
  }
  ordered_json stores = ordered_json::array();
  for (const auto& [folder, store] : originals.job_stores) stores.push_back(folder);
  // The copy into a std::map sorts the files by path. ordered_json keeps insertion order, so the
  // reply lists /a before /b however seen_files itself is ordered.
  std::map<std::string, vl::FileChangeStamp> seen(originals.seen_files.begin(), originals.seen_files.end());
  ordered_json files = ordered_json::object();
  for (const auto& [path, stamp] : seen) {
    files[path] = {{"size", stamp.size}, {"modified", static_cast<uint64_t>(stamp.modified)}};
  }
  return Outcome::value_of(ordered_json{{"answersFile", optional_text(originals.answers_file)},
                                        {"folderAnswers", std::move(answers)},
                                        {"jobStores", std::move(stores)},
                                        {"seenFiles", std::move(files)}});
});

VL_DRIVER_FN("originals.parse_xmp_sidecar", [](App&, RecordingPlatform&, const json& args) {
  auto text = text_arg(args, "text");
  if (!text) return needs("originals.parse_xmp_sidecar", "text");
  // Starts empty for each call, so the reply holds nothing but what this text yielded.
  vl::OriginSignals signals;
  vl::parse_xmp_sidecar(*text, signals);
  return Outcome::value_of(signals_json(signals));
});

VL_DRIVER_FN("originals.xmp_original_signals", [](App&, RecordingPlatform&, const json& args) {
  auto key = text_arg(args, "key");
  auto value = text_arg(args, "value");
  if (!key || !value) return needs("originals.xmp_original_signals", "key, value and inHistory");
  // Anything but a JSON true, including an absent inHistory or the text "true", counts as false.
  bool in_history = args.contains("inHistory") && args["inHistory"].is_boolean() && args["inHistory"].get<bool>();
  vl::OriginSignals signals;
  vl::xmp_original_signals(signals, *key, *value, in_history);
  return Outcome::value_of(signals_json(signals));
});

VL_DRIVER_FN("watch.wait_pass", [](App&, RecordingPlatform&, const json& args) {
  if (!args.is_object() || !args.contains("after") || !args["after"].is_number_unsigned()) {
    return needs("watch.wait_pass", "after (a count of passes)");
  }
  // The wait is 30 seconds unless timeoutMs says otherwise. It blocks just this request, since the
  // protocol runs each operation on its own thread and keeps reading input meanwhile.
  int64_t timeout = args.value("timeoutMs", int64_t{30000});
  return Outcome::value_of(ordered_json{{"passes", vl::wait_for_watch_pass(args["after"].get<uint64_t>(), timeout)}});
});

}  // namespace vl::driver
