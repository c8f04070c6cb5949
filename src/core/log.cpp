/*
 * Keeps an install id file, an event log trimmed by size and a short in-memory list of recent
 * actions. An event passes from log_diagnostic_event, which finds the folder and takes the
 * diagnostics lock, to append_ladybug_event, which trims the log if needed and adds one JSON line;
 * next_logged_event_code reads such lines back. Logging is best effort and drops an event on
 * failure, while the install id functions report their errors. The name tables tie codes to texts
 * by position.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/app_paths.h"
#include "core/runtime_state.h"
#include "base/text.h"
#include "base/files.h"
#include "base/result.h"
#include "platform/platform.h"
#include "core/json_text.h"

namespace vl {

namespace {

// Trimming starts at 20 MiB but keeps only 16, so about 4 MiB of new lines fit before the log must
// be rewritten again.
constexpr uint64_t kTrimAt = 20ull * 1024 * 1024;
constexpr uint64_t kKeep = 16ull * 1024 * 1024;
constexpr uint64_t kInstallIdCap = 64 * 1024;
constexpr const char* kEventLogName = "ladybug-events.log";
constexpr const char* kInstallIdName = "ladybug-install-id";

// An entry's position is its LogEventCode value. Swapping two entries compiles but mislabels
// events, and leaving one out ends the table with an empty name; a new code needs the enum, the
// count and this table changed together.
constexpr std::array<std::string_view, kLogEventCodeCount> kEventNames = {
    "SESSION_STARTED",      "MEDIA_PROBE_OK",     "MEDIA_PROBE_FAILED",       "ANALYSIS_START",
    "ANALYSIS_EXIT0",       "ANALYSIS_EXIT1",     "ANALYSIS_EXIT2",           "ANALYSIS_EXIT_OTHER",
    "OUTPUT_VALIDATION_OK", "OUTPUT_VALIDATION_FAILED", "RENDER_START",       "RENDER_EXIT0",
    "RENDER_EXIT_FAILED",   "SESSION_OPEN_OK",    "SESSION_OPEN_FAILED",      "SESSION_RELINK_OK",
    "SESSION_RELINK_FAILED", "PANEL_IMPORT_OK",   "PANEL_IMPORT_FAILED",      "PANEL_IMPORT_TIMEOUT",
};

constexpr std::array<std::string_view, kRecentActionCount> kActionNames = {
    "APP_STARTED",   "BATCH_STARTED",  "BATCH_STOPPED",  "SESSION_OPENED",       "SESSION_RELINKED",
    "PANEL_IMPORT",  "PANEL_RAMP",     "PANEL_WARP_ALL", "PANEL_WARP_REANALYSE", "PANEL_FIT_CLIPS",
    "PANEL_FILL_GAP", "PANEL_SPLIT_FILL", "PANEL_CYCLE", "PANEL_SHUFFLE",        "PANEL_SWAP",
    "PANEL_REVERSE",
};

// These codes have no enumerators: a reason's code is its index here. Inserting or moving a name
// changes the meaning of the codes after it.
constexpr std::array<std::string_view, kPanelReasonCodeCount> kReasonNames = {
    "no-free-track",
    "scale-inheritance-unknown",
    "scale-inheritance-unverified",
    "nest-pixel-readback-mismatch",
    "nest-frame-dimensions-mismatch",
    "nest-frame-export-failed",
    "nest-frame-sequence-open-failed",
    "nest-placement-readback-mismatch",
    "nest-construction-readback-mismatch",
    "nest-source-changed-before-commit",
    "nest-source-window-unreadable",
    "nest-source-range-restore-failed",
    "nest-video-window-readback-mismatch",
    "nest-video-window-readback-unavailable",
    "nest-inner-census-mismatch",
    "nest-inner-span-mismatch",
    "nest-settings-readback-mismatch",
    "nest-preflight-error",
    "nest-preflight-required",
    "warp-reanalyse-failed",
    "warp-remove-failed",
    "warp-settings-not-preserved",
    "warp-smoothness-property-missing",
    "warp-smoothness-readback-mismatch",
    "warp-smoothness-set-failed",
    "placement-readback-missing",
    "placement-rollback-unverified-check-timeline",
    "media-short-after-place",
    "source-window-ticks-unreadable",
    "source-window-empty",
    "split-reversed-continuity-readback-mismatch",
    "split-reversed-state-lost-after-fill",
    "travel-window-readback-mismatch",
    "timeline-item-moved",
    "sequence-changed",
    "undo-stack-changed",
    "qe-unavailable",
    "no-selection",
    "no-sequence",
    "no-project-item",
    "missing-media",
    "variable-speed",
    "nested-sequence",
    "too-short",
    "too-much-motion",
    "panel-import-timeout",
};

constexpr std::array<std::string_view, 7> kStageNames = {"idle",   "probe",   "analysis", "validation",
                                                          "render", "session", "panel"};

template <size_t N>
std::optional<size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

std::string errno_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// Reads the install id file (a small regular file); the system's error text when it cannot be read.
Result<std::string> read_install_id_text(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer; the check for a
  // regular file then turns it down.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(errno_text(errno));
  FdGuard guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return err(errno_text(EINVAL));
  if (static_cast<uint64_t>(st.st_size) > kInstallIdCap) return err(errno_text(EFBIG));
  int error = 0;
  std::string text = read_to_end(fd, &error);
  if (error != 0) return err(errno_text(error));
  return text;
}

// Keeps the log's last 16 MiB of whole lines. A temporary file beside it is renamed over the
// log, so a crash mid-trim leaves the old log. False when the log could not be trimmed.
bool trim_event_log(const std::string& folder, const std::string& log) {
  int error = 0;
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string content;
  {
    FdGuard guard{fd};
    content = read_to_end(fd, &error);
  }
  if (error != 0) return false;
  size_t cut = content.size() > kKeep ? content.size() - kKeep : 0;
  size_t nl = content.find('\n', cut);
  // Starts after the first line feed at or past the cut, so a partly cut line is dropped: a log of
  // 20 MiB is cut at 4 MiB, then at the next line. With no line feed there, or only one as the
  // last byte, the tail is kept from the cut itself.
  size_t keep_from = (nl != std::string::npos && nl + 1 < content.size()) ? nl + 1 : cut;
  std::string temporary = fmt::format("{}/.{}.{}.trim", folder, kEventLogName, ::getpid());
  ::unlink(temporary.c_str());  // a leftover of a crash
  // O_EXCL and O_NOFOLLOW make the bytes go into a newly created file, not into an existing one or
  // through a link.
  int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return false;
  bool written = false;
  {
    FdGuard guard{out};
    written = write_all_fd(out, std::string_view(content).substr(keep_from));
  }
  // The rename comes only after a complete write; both files are in one folder, so it replaces the
  // log in one step.
  if (!written || ::rename(temporary.c_str(), log.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Accepts 32 hex digits as well as "session-00000000" (16 characters). An id that passes holds no
// blank, quote or slash.
bool valid_diagnostics_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// On unless the variable is exactly one of three spellings; "Off" or an empty value leaves it on.
bool ladybug_enabled() {
  const char* value = std::getenv("VL_LADYBUG");
  if (value == nullptr) return true;
  std::string_view v(value);
  return !(v == "0" || v == "OFF" || v == "off");
}

Result<std::string> diagnostics_dir() {
  auto support = app_support_dir();
  if (!support) return err(fmt::format("Diagnostics folder unavailable: {}", support.error()));
  return *support + "/diagnostics";
}

Result<std::string> make_random_hex_id(platform::Entropy& entropy) {
  unsigned char bytes[16];
  if (!entropy.fill(bytes, sizeof bytes)) return err("The system supplied no random bytes.");
  return hex_text(bytes, sizeof bytes);
}

Result<std::string> ensure_install_id(const std::string& folder, platform::Entropy& entropy) {
  const std::string path = folder + "/" + kInstallIdName;
  // A missing, unreadable or invalid file is no error yet: the code goes on and tries to create
  // one.
  if (auto text = read_install_id_text(path)) {
    std::string_view id = trim_ascii_space(*text);
    if (valid_diagnostics_id(id)) return std::string(id);
  }
  if (Status made = make_folders(folder); !made) return err(made.error());
  auto fresh = make_random_hex_id(entropy);
  if (!fresh) return fresh;
  // O_EXCL lets just one of several concurrent callers create the file; the others fail here and
  // read what is stored. Mode 0600 gives access to the owner alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    FdGuard guard{fd};
    if (!write_all_fd(fd, *fresh)) return err(errno_text(errno));
    return fresh;
  }
  // Another writer was first, or a file that is not a valid id is in the way: never overwrite.
  auto again = read_install_id_text(path);
  if (!again) return again;
  std::string_view id = trim_ascii_space(*again);
  if (valid_diagnostics_id(id)) return std::string(id);
  return err("Stored diagnostics install id is invalid");
}

void append_ladybug_event(const std::string& folder, const std::string& run_id, LogEventCode code) {
  if (!ladybug_enabled()) return;
  if (!make_folders(folder)) return;
  const std::string log = folder + "/" + kEventLogName;
  struct stat st {};
  if (::stat(log.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kTrimAt) {
    // If trimming fails the event is dropped, so the log does not keep growing past the limit.
    if (!trim_event_log(folder, log)) return;
  }
  // One line is an array of two strings, such as ["session-00000000","MEDIA_PROBE_OK"], the shape
  // next_logged_event_code insists on.
  std::string line = nlohmann::json::array({run_id, std::string(log_event_code_name(code))}).dump() + "\n";
  // O_APPEND puts the write at the current end, even if another process has added lines since the
  // stat.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  FdGuard guard{fd};
  (void)write_all_fd(fd, line);
}

void log_diagnostic_event(App&, RuntimeState& state, LogEventCode code) {
  auto folder = diagnostics_dir();
  if (!folder) return;
  // Held through the file work, not just to read run_id: otherwise one thread could trim while
  // another appends, and the rename would lose that line.
  auto guard = state.diagnostics.lock();
  append_ladybug_event(*folder, state.diagnostics.value.run_id, code);
}

void push_recent_action(RuntimeState& state, RecentAction action) {
  if (!ladybug_enabled()) return;
  auto guard = state.diagnostics.lock();
  auto& ring = state.diagnostics.value.recent_actions;
  ring.push_back(action);
  if (ring.size() > kRecentActionCap) ring.erase(ring.begin(), ring.end() - kRecentActionCap);
}

// Call repeatedly with the same offset, starting at 0. It moves past a line before that line is
// parsed, so damaged lines and unknown names are skipped and the next call resumes after the line
// returned. No value means the text is used up.
std::optional<LogEventCode> next_logged_event_code(std::string_view text, size_t* offset) {
  while (*offset < text.size()) {
    size_t nl = text.find('\n', *offset);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(*offset, end - *offset);
    *offset = nl == std::string_view::npos ? text.size() : nl + 1;
    nlohmann::json value = parse_json_or_discarded(line);
    if (value.is_discarded() || !value.is_array() || value.size() != 2) continue;
    if (!value[0].is_string() || !value[1].is_string()) continue;
    if (auto code = log_event_code_from_name(value[1].get_ref<const std::string&>())) return code;
  }
  return std::nullopt;
}

std::string_view log_event_code_name(LogEventCode code) { return kEventNames[static_cast<size_t>(code)]; }
std::optional<LogEventCode> log_event_code_from_name(std::string_view name) {
  auto i = index_of(kEventNames, name);
  return i ? std::optional<LogEventCode>(static_cast<LogEventCode>(*i)) : std::nullopt;
}
std::string_view recent_action_name(RecentAction action) { return kActionNames[static_cast<size_t>(action)]; }
std::optional<RecentAction> recent_action_from_name(std::string_view name) {
  auto i = index_of(kActionNames, name);
  return i ? std::optional<RecentAction>(static_cast<RecentAction>(*i)) : std::nullopt;
}
// PanelReasonCode can hold values up to 255, but only those below kPanelReasonCodeCount are valid
// here; the index is not checked.
std::string_view panel_reason_code_name(PanelReasonCode code) { return kReasonNames[code]; }
std::optional<PanelReasonCode> panel_reason_code_from_name(std::string_view name) {
  auto i = index_of(kReasonNames, name);
  return i ? std::optional<PanelReasonCode>(static_cast<PanelReasonCode>(*i)) : std::nullopt;
}
std::string_view processing_stage_name(ProcessingStage stage) { return kStageNames[static_cast<size_t>(stage)]; }

}  // namespace vl
