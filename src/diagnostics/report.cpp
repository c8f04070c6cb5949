/*
 * Gathers the state of the app into a ProblemReport and turns that report into JSON.
 * collect_problem_report first settles what can fail: the switch, the diagnostics folder, the key
 * id and the generated ids. It then fills the report from the diagnostics record, the settings,
 * system probes and the event log, where a failed probe leaves a zero, a none or an empty list.
 * Text is narrowed on the way: settings become names from fixed tables, versions pass a character
 * rule and the comment is cut. problem_report_json works on the finished report alone and takes no
 * lock.
 */
#include "diagnostics/report.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include <fmt/core.h>

#include "core/app.h"
#include "core/runtime_state.h"
#include "base/utf8.h"
#include "core/batch_settings.h"
#include "build_settings.h"
#include "core/log.h"
#include "diagnostics/panel_context.h"
#include "diagnostics/seal.h"
#include "core/unicode_text.h"
#include "base/files.h"
#include "base/process.h"
#include "base/result.h"
#include "platform/free_space.h"
#include "platform/system_programs.h"
#include "timeline/rates.h"

namespace vl {

namespace {

constexpr size_t kEventCodesKept = 256;
constexpr uint64_t kEventLogReadCap = 64ull * 1024 * 1024;

bool version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' ||
         c == ')' || c == '+' || c == '-' || c == '.' || c == '_';
}

bool ascii_alnum_or_dash(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The match is exact and case-sensitive, and an unlisted text becomes "other", so a raw settings
// string never passes into the report.
std::string map_name(const std::string& value, std::initializer_list<std::pair<const char*, const char*>> table) {
  for (const auto& [from, to] : table)
    if (value == from) return to;
  return "other";
}

// Works on the raw number loaded from state.batch_phase; a phase without a case here, a newly
// added one included, is reported as "idle".
std::string job_state_name(uint8_t phase) {
  switch (static_cast<BatchPhase>(phase)) {
    case BatchPhase::running: return "running";
    case BatchPhase::paused: return "paused";
    case BatchPhase::stopping: return "stopped";
    case BatchPhase::finishing: return "draining";
    default: return "idle";
  }
}

ReportSettings map_settings(const BatchSettings& s, uint64_t engine_target) {
  ReportSettings out;
  out.preset = report_preset_name(s.preset);
  out.stabilization = map_name(s.stabilization, {{"off", "off"}, {"auto", "auto"}, {"all", "all"}});
  out.output_mode = map_name(s.output_mode, {{"both", "both"}, {"video", "video"}, {"xml", "xml"}});
  // With automatic workers the stored count is ignored and the engine's current target is reported
  // instead.
  uint64_t workers = s.workers.automatic ? engine_target : s.workers.count;
  // Clamped before narrowing: 300 becomes 255, where a bare cast to uint8_t would wrap it to 44.
  out.workers = static_cast<uint8_t>(std::min<uint64_t>(workers, 255));
  out.conform_fps_milli = conform_fps_milli(s.conform_fps);
  out.trims_first = s.trims_first;
  return out;
}

// Gives the hash only when it is exactly 64 letters, digits or dashes; otherwise the field is
// none, the JSON shows null and the report is still made.
std::optional<std::string> ffmpeg_build_hash() {
  std::string hash = build::kFfmpegBuildHash;
  if (hash.size() != 64) return std::nullopt;
  for (char c : hash)
    if (!ascii_alnum_or_dash(c)) return std::nullopt;
  return hash;
}

nlohmann::ordered_json optional_text_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The code is a position in the table, so the order of the names must follow the numbering in
// MediaSummary: 3 gives "hlg", while 6 or more gives nullptr, which media_json writes as null.
const char* colour_tag_name(uint8_t code) {
  static constexpr const char* names[] = {"bt709", "bt2020", "smpte2084", "hlg", "unspecified", "other"};
  return code < 6 ? names[code] : nullptr;
}

nlohmann::ordered_json media_json(const MediaSummary& m) {
  static constexpr const char* containers[] = {"mp4", "mov", "mxf", "mts", "m2ts", "mkv", "avi", "other", "unknown"};
  static constexpr const char* videos[] = {"h264", "hevc", "prores", "dnxhd", "dnxhr", "av1", "other", "unknown"};
  static constexpr const char* pixels[] = {"yuv420p", "yuv420p10le", "yuv422p10le", "yuv444p10le",
                                           "nv12",    "p010le",      "other",       "unknown"};
  static constexpr const char* audios[] = {"aac", "pcm", "opus", "mp3", "other", "unknown"};
  // Taking the table by reference keeps its array type, so the bound follows each table's own
  // length: code 6 is "other" among the eight video names but lies past the six audio names and
  // gives "unknown" there.
  auto pick = [](const auto& names, uint8_t code) -> const char* {
    return code < std::extent_v<std::remove_reference_t<decltype(names)>> ? names[code] : "unknown";
  };
  auto colour = [](uint8_t code) {
    const char* name = colour_tag_name(code);
    return name ? nlohmann::ordered_json(name) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json o;
  o["container"] = pick(containers, m.container);
  o["videoCodec"] = pick(videos, m.video_codec);
  o["pixelFormat"] = pick(pixels, m.pixel_format);
  o["width"] = m.width;
  o["height"] = m.height;
  o["fpsMilli"] = m.fps_milli;
  o["durationMs"] = m.duration_ms;
  o["colourPrimaries"] = colour(m.primaries_code);
  o["colourTransfer"] = colour(m.transfer_code);
  o["colourMatrix"] = colour(m.matrix_code);
  o["hasAudio"] = m.has_audio;
  o["audioCodec"] = pick(audios, m.audio_codec);
  o["audioChannels"] = m.audio_channels;
  o["audioSampleRateHz"] = m.audio_sample_rate_hz;
  return o;
}

std::vector<LogEventCode> read_event_codes(const std::string& folder) {
  std::vector<LogEventCode> codes;
  auto text = read_regular_file(folder + "/ladybug-events.log", kEventLogReadCap, true);
  // A log that cannot be read gives an empty list rather than an error, so it does not stop the
  // report.
  if (!text) return codes;
  size_t offset = 0;
  while (auto code = next_logged_event_code(*text, &offset)) codes.push_back(*code);
  // Codes are gathered in log order, so cutting at the front keeps the last ones: of 300 codes the
  // first 44 go. The size test also keeps end() - 256 from landing before begin().
  if (codes.size() > kEventCodesKept) codes.erase(codes.begin(), codes.end() - kEventCodesKept);
  return codes;
}

}  // namespace

// Trims before it checks, so the newline after a program's output does no harm: "15.1\n" gives
// "15.1". "v15.1" gives none because it starts with a letter, and a line break inside the text
// fails version_char.
std::optional<std::string> optional_diagnostic_version(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::nullopt;
  size_t last = text.find_last_not_of(space);
  std::string trimmed = text.substr(first, last - first + 1);
  if (trimmed.size() > 48 || trimmed[0] < '0' || trimmed[0] > '9') return std::nullopt;
  for (char c : trimmed)
    if (!version_char(c)) return std::nullopt;
  return trimmed;
}

std::string diagnostic_version(const std::string& text) { return optional_diagnostic_version(text).value_or("0"); }

size_t scalar_count(std::string_view text) {
  size_t n = 0;
  // next_code_point moves i itself, so n counts code points while i runs over bytes: "aé" is three
  // bytes in UTF-8 and counts 2.
  for (size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
  return n;
}

std::string first_scalars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) next_code_point(text, i);
  // i stands just past the last code point taken, so the byte cut does not split a character: one
  // scalar of "éa" is the two bytes of "é". A text with fewer scalars than count comes back whole.
  return std::string(text.substr(0, i));
}

std::string_view build_cpu_arch() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "other";
#endif
}

std::optional<std::string> macos_product_version_output() {
  auto program = platform::find_on_search_path("sw_vers");
  if (!program) return std::nullopt;
  auto run = run_tool(*program, {"-productVersion"});
  if (!run.ok() || !is_valid_utf8(run->stdout_bytes)) return std::nullopt;
  return run->stdout_bytes;
}

// Several stored names fold into one reported name, as "rgAction", "runAndGun" and "loose" do; a
// new preset reads as "other" until it is added here.
std::string report_preset_name(const std::string& preset) {
  if (preset == "smooth" || preset == "property") return "smooth";
  if (preset == "handheld" || preset == "rgSmooth") return "handheld";
  if (preset == "rgAction" || preset == "runAndGun" || preset == "loose") return "run_and_gun";
  if (preset == "custom") return "custom";
  return "other";
}

// Frames per second times 1000, rounded to the nearest whole number: 30000/1001 gives 29970. An
// unknown rate or a zero denominator falls back to 25000, so the division never meets a zero.
int64_t conform_fps_milli(const std::string& rate_text) {
  auto rate = conform_fps_name(rate_text);
  if (!rate || rate->den == 0) return 25000;
  return static_cast<int64_t>(std::round(static_cast<double>(rate->num) / static_cast<double>(rate->den) * 1000.0));
}

Result<ProblemInput> read_problem_input(const nlohmann::json& value) {
  const nlohmann::json* comment = nullptr;
  if (value.is_array()) {
    if (value.size() != 1) return err(fmt::format("invalid length {}, expected struct ProblemInput with 1 element", value.size()));
    comment = &value[0];
  } else if (value.is_object()) {
    auto it = value.find("comment");
    if (it == value.end()) return err("missing field `comment`");
    comment = &*it;
  } else {
    return err("invalid type: expected struct ProblemInput");
  }
  // get<std::string>() throws on a value of another type, so the type is tested first and the
  // refusal stays a Result.
  if (!comment->is_string()) return err(fmt::format("invalid type: {}, expected a string", comment->type_name()));
  return ProblemInput{comment->get<std::string>()};
}

Result<ProblemReport> collect_problem_report(App& app, RuntimeState& state, const std::string& comment) {
  // Tested first, so with the switch off no install id or random id is asked for.
  if (!ladybug_enabled()) return err("Ladybug is disabled by VL_LADYBUG=OFF");
  const IntakeConfig config = ladybug_intake_config();
  auto folder = diagnostics_dir();
  if (!folder) return err(folder.error());
  auto install_id = ensure_install_id(*folder, *app.platform.entropy);
  if (!install_id) return err(install_id.error());
  if (!valid_key_id(config.key_id)) return err("Diagnostics key id is invalid");
  auto report_id = make_random_hex_id(*app.platform.entropy);
  if (!report_id) return err(report_id.error());
  auto incident_id = make_random_hex_id(*app.platform.entropy);
  if (!incident_id) return err(incident_id.error());

  ProblemReport report;
  report.key_id = config.key_id;
  report.report_id = *report_id;
  report.install_id = *install_id;
  report.incident_id = *incident_id;

  // The diagnostics lock is held to the end; the job-settings and output-folder locks are taken
  // one after the other inside it, never together.
  auto diagnostics = state.diagnostics.lock();
  // A reference into the locked record, valid only while the guard above lives. A
  // store_panel_diagnostic_context on another thread waits until the report is done, so the panel
  // context, media and stage all come from one state of the record.
  const DiagnosticsRecord& record = state.diagnostics.value;

  // The inner guard ends with the lambda, which leaves a private copy of the settings; when none
  // are stored, the defaults are reported.
  BatchSettings settings = [&] {
    auto guard = state.batch_settings.lock();
    return state.batch_settings.value ? *state.batch_settings.value : default_batch_settings();
  }();
  // Free space is measured where output goes, or at the diagnostics folder when no output folder
  // is set. The path serves only the measurement and is not put in the report.
  std::string space_path = [&] {
    auto guard = state.output_folder.lock();
    return state.output_folder.value.value_or(*folder);
  }();
  auto free_bytes = platform::volume_free_bytes(space_path);
  report.system.cpu_arch = std::string(build_cpu_arch());
  // A failed measurement is reported as 0, so it does not stop the report.
  report.system.free_disk_bytes = free_bytes.ok() ? *free_bytes : 0;

  if (record.panel_context) report.panel = clone_panel_diagnostic_context(*record.panel_context);
  report.recent_actions = record.recent_actions;
  if (report.panel) {
    for (RecentAction a : report.panel->last_operations) report.recent_actions.push_back(a);
    report.reason_codes = report.panel->recent_reason_codes;
  }
  // resize keeps the front of the list. The app's own actions stand ahead of the panel's
  // operations, so an overflow cuts the panel's first.
  if (report.recent_actions.size() > kRecentActionCap) report.recent_actions.resize(kRecentActionCap);

  report.versions.ffmpeg_build_hash = ffmpeg_build_hash();
  report.versions.app = diagnostic_version(VL_APP_VERSION);
  report.versions.core = diagnostic_version(VL_CORE_VERSION);
  if (report.panel) report.versions.panel = report.panel->panel_version;
  if (auto printed = macos_product_version_output()) report.versions.macos = optional_diagnostic_version(*printed);
  if (report.panel) report.versions.premiere = report.panel->premiere_version;

  report.job_state = job_state_name(state.batch_phase.load());

  int64_t now = app.platform.clock ? app.platform.clock->wall_ms()
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
  // A negative time, from a clock set before 1970, would turn into a huge number in the unsigned
  // cast, so it becomes 0.
  report.generated_at_unix_ms = now > 0 ? static_cast<uint64_t>(now) : 0;
  report.media = record.media_summaries;
  report.settings = map_settings(settings, state.engine_target.load());
  report.processing_stage = record.processing_stage;
  report.elapsed_ms = record.elapsed_ms;
  report.event_codes = read_event_codes(*folder);
  // The cap counts code points, not bytes, so 2000 kept characters can take up to 8000 bytes in
  // UTF-8.
  report.comment = first_scalars(comment, kCommentMaxChars);
  return report;
}

// ordered_json writes keys in the order they were inserted, so the order of the assignments below
// is the order in the document. An absent value is written as null rather than left out, so the
// top-level keys are the same for every report.
nlohmann::ordered_json problem_report_json(const ProblemReport& r) {
  using oj = nlohmann::ordered_json;
  oj versions;
  versions["app"] = r.versions.app;
  versions["core"] = r.versions.core;
  versions["panel"] = optional_text_json(r.versions.panel);
  versions["macos"] = optional_text_json(r.versions.macos);
  versions["premiere"] = optional_text_json(r.versions.premiere);
  versions["ffmpegBuildHash"] = optional_text_json(r.versions.ffmpeg_build_hash);
  oj system;
  system["cpuArch"] = r.system.cpu_arch;
  system["freeDiskBytes"] = r.system.free_disk_bytes;
  system["memoryPressurePercent"] =
      r.system.memory_pressure_percent ? oj(*r.system.memory_pressure_percent) : oj(nullptr);
  // Started as an array because a default-constructed JSON value is null: a report without media
  // then gives [] instead.
  oj media = oj::array();
  for (const auto& m : r.media) media.push_back(media_json(m));
  oj settings;
  settings["preset"] = r.settings.preset;
  settings["stabilization"] = r.settings.stabilization;
  settings["outputMode"] = r.settings.output_mode;
  settings["workers"] = r.settings.workers;
  settings["conformFpsMilli"] = r.settings.conform_fps_milli;
  settings["trimsFirst"] = r.settings.trims_first;
  oj reasons = oj::array();
  for (auto c : r.reason_codes) reasons.push_back(panel_reason_code_name(c));
  oj events = oj::array();
  for (auto c : r.event_codes) events.push_back(log_event_code_name(c));
  oj actions = oj::array();
  for (auto a : r.recent_actions) actions.push_back(recent_action_name(a));
  // Stays null when the report has no panel context. Otherwise the panel's codes and operations
  // are listed here in full, apart from the top-level lists that collect_problem_report also fed
  // from them and, for actions, capped.
  oj panel = nullptr;
  if (r.panel) {
    oj panel_reasons = oj::array();
    for (auto c : r.panel->recent_reason_codes) panel_reasons.push_back(panel_reason_code_name(c));
    oj operations = oj::array();
    for (auto a : r.panel->last_operations) operations.push_back(recent_action_name(a));
    panel = oj::object();
    panel["panelVersion"] = r.panel->panel_version;
    panel["premiereVersion"] = optional_text_json(r.panel->premiere_version);
    panel["recentReasonCodes"] = std::move(panel_reasons);
    panel["lastOperations"] = std::move(operations);
  }

  oj o;
  o["schemaVersion"] = r.schema_version;
  o["keyId"] = r.key_id;
  o["reportId"] = r.report_id;
  o["installId"] = r.install_id;
  o["incidentId"] = r.incident_id;
  o["generatedAtUnixMs"] = r.generated_at_unix_ms;
  o["versions"] = std::move(versions);
  o["system"] = std::move(system);
  o["media"] = std::move(media);
  o["settings"] = std::move(settings);
  o["processingStage"] = processing_stage_name(r.processing_stage);
  o["jobState"] = r.job_state;
  o["manifestSchemaVersion"] = r.manifest_schema_version ? oj(*r.manifest_schema_version) : oj(nullptr);
  o["reasonCodes"] = std::move(reasons);
  o["eventCodes"] = std::move(events);
  o["recentActions"] = std::move(actions);
  o["elapsedMs"] = r.elapsed_ms ? oj(*r.elapsed_ms) : oj(nullptr);
  o["panel"] = std::move(panel);
  o["comment"] = r.comment;
  return o;
}

}  // namespace vl
