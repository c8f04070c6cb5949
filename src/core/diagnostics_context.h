#pragma once
// The diagnostics record of the main mode and its vocabularies.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vl {

// Event codes of the event log, in their fixed order (the name is what the log carries).
enum class LogEventCode : uint8_t {
  SESSION_STARTED,
  MEDIA_PROBE_OK,
  MEDIA_PROBE_FAILED,
  ANALYSIS_START,
  ANALYSIS_EXIT0,
  ANALYSIS_EXIT1,
  ANALYSIS_EXIT2,
  ANALYSIS_EXIT_OTHER,
  OUTPUT_VALIDATION_OK,
  OUTPUT_VALIDATION_FAILED,
  RENDER_START,
  RENDER_EXIT0,
  RENDER_EXIT_FAILED,
  SESSION_OPEN_OK,
  SESSION_OPEN_FAILED,
  SESSION_RELINK_OK,
  SESSION_RELINK_FAILED,
  PANEL_IMPORT_OK,
  PANEL_IMPORT_FAILED,
  PANEL_IMPORT_TIMEOUT,
};
inline constexpr size_t kLogEventCodeCount = 20;

// What the user and the system did last.
enum class RecentAction : uint8_t {
  APP_STARTED,
  BATCH_STARTED,
  BATCH_STOPPED,
  SESSION_OPENED,
  SESSION_RELINKED,
  PANEL_IMPORT,
  PANEL_RAMP,
  PANEL_WARP_ALL,
  PANEL_WARP_REANALYSE,
  PANEL_FIT_CLIPS,
  PANEL_FILL_GAP,
  PANEL_SPLIT_FILL,
  PANEL_CYCLE,
  PANEL_SHUFFLE,
  PANEL_SWAP,
  PANEL_REVERSE,
};
inline constexpr size_t kRecentActionCount = 16;

// The panel's own failure reasons (46 names, see panel_reason_code_name).
using PanelReasonCode = uint8_t;
inline constexpr size_t kPanelReasonCodeCount = 46;

enum class ProcessingStage : uint8_t { idle, probe, analysis, validation, render, session, panel };

// What problem reports keep of one clip of the last batch.
struct MediaSummary {
  uint64_t duration_ms = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps_milli = 0;
  uint32_t audio_sample_rate_hz = 0;
  uint8_t audio_channels = 0;
  uint8_t container = 0;
  uint8_t video_codec = 0;
  uint8_t pixel_format = 0;
  uint8_t primaries_code = 255;
  uint8_t transfer_code = 255;
  uint8_t matrix_code = 255;
  uint8_t audio_codec = 0;
  bool has_audio = false;
  bool operator==(const MediaSummary&) const = default;
};

// The last context the Premiere panel sent.
struct PanelDiagnosticContext {
  std::string panel_version;
  std::optional<std::string> premiere_version;
  std::vector<PanelReasonCode> recent_reason_codes;  // at most 64
  std::vector<RecentAction> last_operations;         // at most 32
};

inline constexpr size_t kRecentActionCap = 64;

// Behind the diagnostics lock.
struct DiagnosticsRecord {
  // Milliseconds the last clip's engine run took.
  std::optional<uint64_t> elapsed_ms;
  // Identifies this process in the event log: 32 hex digits, or "session-00000000".
  std::string run_id;
  // One record per clip (at most 8) of the last batch started, in job order.
  std::vector<MediaSummary> media_summaries;
  // The last kRecentActionCap actions, oldest first.
  std::vector<RecentAction> recent_actions;
  std::optional<PanelDiagnosticContext> panel_context;
  ProcessingStage processing_stage = ProcessingStage::idle;
};

}  // namespace vl
