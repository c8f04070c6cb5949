#pragma once
// The panel's request records and their reader: one JSON object per body, a key given twice,
// a missing required field or a value of the wrong type is refused with a description that
// names the field and its line and column.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/panel_state.h"

namespace vl {

struct CommandAckRequest {
  uint64_t id = 0;
};

struct HotkeyRegistrationRequest {
  std::vector<std::string> chords;
};

struct PanelDiagnosticRequest {
  std::string panel_version;
  std::optional<std::string> premiere_version;
  std::vector<std::string> recent_reason_codes;
  std::vector<std::string> last_operations;
  std::vector<std::string> event_codes;
};

struct ProjectCacheRequest {
  std::string output_dir;
  std::optional<std::string> kind;
};

struct MediaInfoRequest {
  std::string source_path;
};

struct VerifyMediaRequest {
  std::string candidate_path;
  std::optional<std::string> fingerprint;
  std::optional<std::string> full_fingerprint_sha256;
  std::optional<uint64_t> size_bytes;
};

struct ThumbnailRequest {
  std::string source_path;
  double at_seconds = 0;
};

struct SongTempoRequest {
  std::string source_path;
  std::optional<double> tap_bpm;
};

// Each reader answers the record or the reader's description of the first fault.
Result<CommandAckRequest> read_command_ack_request(std::string_view body);
Result<HotkeyRegistrationRequest> read_hotkey_request(std::string_view body);
Result<PanelDiagnosticRequest> read_panel_diagnostic_request(std::string_view body);
Result<ProjectCacheRequest> read_project_cache_request(std::string_view body);
Result<MediaInfoRequest> read_media_info_request(std::string_view body);
Result<VerifyMediaRequest> read_verify_media_request(std::string_view body);
Result<ThumbnailRequest> read_thumbnail_request(std::string_view body);
Result<SongTempoRequest> read_song_tempo_request(std::string_view body);
Result<RampJobRequest> read_ramp_job_request(std::string_view body);

}  // namespace vl
