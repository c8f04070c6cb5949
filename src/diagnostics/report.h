#pragma once
// The problem report: the one document that leaves the machine when the user reports a problem.
// It describes the build, the machine, the current job's settings and media, where the app was in
// its work, recent event codes and actions, the panel's last context and the user's comment; never
// a path, a file name or a project name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/diagnostics_context.h"

namespace vl {

struct App;
struct RuntimeState;

// The most Unicode scalar values of the user's comment a report keeps.
inline constexpr size_t kCommentMaxChars = 2000;

// The version text rule: trimmed, 1 to 48 characters, an ASCII digit first, then only ASCII
// letters, digits, space and ( ) + - . _. The trimmed text, or none.
std::optional<std::string> optional_diagnostic_version(const std::string& text);
// The same rule for build constants: "0" for a text that fails it.
std::string diagnostic_version(const std::string& text);

// Counting and cutting user text by Unicode scalar values (not bytes).
size_t scalar_count(std::string_view text);
std::string first_scalars(std::string_view text, size_t count);

// What the executable was built for: "aarch64", "x86_64" or "other".
std::string_view build_cpu_arch();

// What `sw_vers -productVersion` prints (the program looked up on the search path), as UTF-8
// text, untrimmed; none when it cannot be started or prints no valid UTF-8.
std::optional<std::string> macos_product_version_output();

struct ReportVersions {
  std::string app;
  std::string core;
  std::optional<std::string> panel;
  std::optional<std::string> macos;
  std::optional<std::string> premiere;
  std::optional<std::string> ffmpeg_build_hash;
};

struct ReportSystem {
  std::string cpu_arch;
  uint64_t free_disk_bytes = 0;
  std::optional<uint8_t> memory_pressure_percent;  // never measured for reports
};

struct ReportSettings {
  std::string preset;
  std::string stabilization;
  std::string output_mode;
  uint8_t workers = 0;
  int64_t conform_fps_milli = 25000;
  bool trims_first = true;
};

struct ProblemReport {
  uint16_t schema_version = 1;
  std::string key_id;
  std::string report_id;
  std::string install_id;
  std::string incident_id;
  uint64_t generated_at_unix_ms = 0;
  ReportVersions versions;
  ReportSystem system;
  std::vector<MediaSummary> media;
  ReportSettings settings;
  ProcessingStage processing_stage = ProcessingStage::idle;
  std::string job_state;
  std::optional<uint32_t> manifest_schema_version = 2;
  std::vector<PanelReasonCode> reason_codes;
  std::vector<LogEventCode> event_codes;
  std::vector<RecentAction> recent_actions;
  std::optional<uint64_t> elapsed_ms;
  std::optional<PanelDiagnosticContext> panel;
  std::string comment;
};

struct ProblemInput {
  std::string comment;
};

// {"comment": text} (unknown keys ignored) or ["text"]; the JSON reader's refusal otherwise
// (a missing, repeated or non-text comment).
Result<ProblemInput> read_problem_input(const nlohmann::json& value);

// Builds the report under the diagnostics lock (the job-settings lock and then the output-folder
// lock taken one at a time inside it). Fails only before anything is read: the switch, the
// folder, the install id, the key id and the random ids.
Result<ProblemReport> collect_problem_report(App& app, RuntimeState& state, const std::string& comment);

// The report's JSON, keys in their declared order (only sealing writes it).
nlohmann::ordered_json problem_report_json(const ProblemReport& report);

// The settings mapping of reports, exposed for tests.
std::string report_preset_name(const std::string& preset);
int64_t conform_fps_milli(const std::string& rate_text);

}  // namespace vl
