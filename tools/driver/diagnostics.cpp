// Diagnostics: the intake and support endpoints of a test, and the diagnostics record.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "core/log.h"
#include "diagnostics/intake.h"
#include "diagnostics/seal.h"
#include "base/files.h"

namespace vl::driver {

// Test-only: the intake and support service of this driver process, and an extra trusted CA.
// {intakeEndpoint, intakePublicKey, intakeKeyId, webServiceBases, caFile}
VL_DRIVER_FN("set_delivery_endpoints", [](App&, RecordingPlatform&, const json& args) {
  std::vector<std::string> bases;
  // The order of these checks matters: value() throws on JSON that isn't an object, so is_object()
  // comes first and stops the chain. A missing key reads as null, which fails is_string() just as
  // a wrong type does. Both overrides are set only after the whole check has passed, so a refused
  // call changes neither.
  if (!args.is_object() || !args.value("intakeEndpoint", json()).is_string() ||
      !args.value("intakePublicKey", json()).is_string() || !args.value("intakeKeyId", json()).is_string() ||
      !read_texts(args, "webServiceBases", &bases))
    return needs("set_delivery_endpoints", "intakeEndpoint, intakePublicKey, intakeKeyId, webServiceBases, caFile");
  // IntakeConfig is filled by position with three strings. Swapping two of them would still
  // compile, so keep the order endpoint, public key, key id.
  vl::set_intake_config_override(vl::IntakeConfig{args["intakeEndpoint"].get<std::string>(),
                                                  args["intakePublicKey"].get<std::string>(),
                                                  args["intakeKeyId"].get<std::string>()});
  // caFile is not part of the check above: when it is missing or not a string, ca stays empty and
  // the call still succeeds.
  std::optional<std::string> ca;
  if (args.value("caFile", json()).is_string()) ca = args["caFile"].get<std::string>();
  vl::set_delivery_endpoints_override(bases, ca);
  return Outcome::null();
});

// The diagnostics record, and the event codes this run wrote to the event log.
VL_DRIVER_FN("diagnostics_get", [](App& app, RecordingPlatform&, const json&) {
  // The snapshot is taken before the log is read below, so the events may include one written
  // after the other fields were captured.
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
  // Stays null when the record has no panel context, so the answer still carries the panelContext
  // key.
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
  // Remains an empty array when there is no diagnostics folder or the log can't be read.
  ordered_json events = ordered_json::array();
  if (auto folder = vl::diagnostics_dir()) {
    // Held to the end of this block, so the lock covers the parsing as well as the read.
    auto guard = app.state->diagnostics.lock();
    auto text = vl::read_regular_file(*folder + "/ladybug-events.log", 64ull << 20, true);
    // A view into text, which has to outlive the loop; the codes that are kept are copied out as
    // strings.
    std::string_view log = text ? std::string_view(*text) : std::string_view();
    // Walks the log line by line. For "a\nbc" the first pass takes "a" and moves start to 2; the
    // second finds no newline, takes "bc" and sets start to 4, the size, which ends the loop. A
    // last line without a newline is therefore still read, and a trailing newline adds no empty
    // line.
    for (size_t start = 0; start < log.size();) {
      size_t nl = log.find('\n', start);
      std::string_view line = log.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      start = nl == std::string_view::npos ? log.size() : nl + 1;
      // With exceptions turned off, a blank or cut-off line gives a discarded value, which is not
      // an array and so is skipped below.
      json entry = json::parse(line, nullptr, false);
      // For run id "r1", ["r1","x"] adds "x", while ["r2","x"], ["r1",5] and ["r1"] are passed
      // over. The size is tested before the elements are indexed. Codes keep their log order,
      // repeats included.
      if (entry.is_array() && entry.size() == 2 && entry[0] == record.run_id && entry[1].is_string()) events.push_back(entry[1].get<std::string>());
    }
  }
  return Outcome::value_of(ordered_json{{"runId", record.run_id},
                                        {"events", std::move(events)},
                                        {"processingStage", vl::processing_stage_name(record.processing_stage)},
                                        {"elapsedMs", optional_json(record.elapsed_ms)},
                                        {"mediaSummaries", std::move(summaries)},
                                        {"recentActions", std::move(actions)},
                                        {"panelContext", std::move(context)}});
});

}  // namespace vl::driver
