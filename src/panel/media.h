#pragma once
// What the panel may ask about media files on this Mac: a clip's size and rate, whether a file
// is the media it knows, a small poster frame, and a song's tempo.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mediatools/classify.h"
#include "panel/listener.h"
#include "panel/records.h"

namespace vl {

struct App;
struct RuntimeState;
struct PanelFailure;

// ---- media info, verification, thumbnails ----

// An absolute path to a regular file (links followed).
bool absolute_media_file(const std::string& path);

// Runs vl-probe on the source under the deadline and classifies its output; the failure with
// its status otherwise.
std::variant<MediaClassification, PanelFailure> panel_media_info(const std::string& probe_program,
                                                                 const std::string& source_path,
                                                                 PanelClock::time_point deadline);

// At most 2 verifications at once and 64 GiB charged per 60-second window.
inline constexpr uint32_t kVerificationSlots = 2;
inline constexpr uint64_t kVerificationWindowBytes = 68719476736ull;
bool acquire_verification_slot(RuntimeState& state, uint64_t cost);
void release_verification_slot(RuntimeState& state);
// The monotonic clock the budget's window runs on (tests replace it; empty: the system's).
void set_verification_clock(std::function<std::chrono::steady_clock::time_point()> clock);

// "match", "mismatch" or "unavailable".
std::string verify_media_match(const std::string& candidate, const std::optional<std::string>& fingerprint,
                               const std::optional<std::string>& full_fingerprint,
                               std::optional<uint64_t> size_bytes, std::chrono::nanoseconds budget);

PanelReply panel_media_info_reply(const MediaInfoRequest& request, App& app, PanelClock::time_point deadline);
PanelReply panel_verify_media_reply(const VerifyMediaRequest& request, App& app, PanelClock::time_point deadline);
PanelReply panel_thumbnail(const ThumbnailRequest& request, App& app, PanelClock::time_point deadline);

// Standard base64 with padding.
std::string base64_text(std::string_view bytes);

// ---- song tempo ----

struct SongTempo {
  double bpm = 0;
  std::string source;
  nlohmann::json bpm_value;  // the number as the entry wrote it (100 stays 100)
};

PanelReply panel_song_tempo(const SongTempoRequest& request, App& app, PanelClock::time_point deadline);
// Mono 11025 Hz float samples of up to 90 s of the song (from 15 s in, else from the start).
std::optional<std::vector<float>> decode_song_samples(const std::string& analysis_program, const std::string& song,
                                                      PanelClock::time_point deadline);
// The tempo in beats per minute (two decimals), or none when no steady tempo is found.
std::optional<double> detect_song_tempo(const std::vector<float>& samples, std::optional<double> tap_bpm);
std::optional<SongTempo> read_analyzed_tempo(const std::string& folder, const std::string& key);
void write_analyzed_tempo(const std::string& folder, const std::string& key, const std::string& file_name, bool tapped,
                          double bpm);

}  // namespace vl
