// The panel's media routes: a clip's picture size and rate, whether a file on this Mac is the
// media the panel knows (under a shared verification budget), and a small inline poster.
#include "panel/media.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/core.h>

#include "core/app.h"
#include "core/runtime_state.h"
#include "jobfiles/worker_client.h"
#include "base/utf8.h"
#include "core/media_tool.h"
#include "core/paths.h"
#include "mediatools/sidecar.h"
#include "panel/panel.h"
#include "platform/file_flags.h"

namespace vl {

namespace {

using namespace std::chrono_literals;

// Both caps are passed to run_media_tool as the output limit. Output cut at a cap is refused as a
// whole, since half a JSON document or half a JPEG is of no use.
constexpr size_t kProbeOutputCap = 1048576;
// This counts raw JPEG bytes; the reply carries base64, which is a third larger, so a full 2097152
// bytes become 2796204 characters.
constexpr size_t kThumbnailOutputCap = 2097152;
// The adjacent literals join into a single argument, with a colon between the stream, format and
// format_tags sections. classify_probe_json receives the resulting JSON, so check what it reads
// before dropping an entry.
constexpr const char* kProbeEntries =
    "stream=codec_type,codec_name,pix_fmt,width,height,avg_frame_rate,r_frame_rate,duration,color_primaries,"
    "color_transfer,color_space,channels,sample_rate:format=format_name,duration:format_tags=creation_time";
constexpr const char* kNoFrame = "No frame could be decoded from this clip.";

// Guards verification_clock, which can be replaced while request threads are reading it.
std::mutex clock_mutex;
std::function<std::chrono::steady_clock::time_point()> verification_clock;

// Only the budget window reads this replaceable clock; request deadlines stay on the real steady
// clock. The mutex is held while the clock function runs, so that function must not call
// set_verification_clock, or it would deadlock.
std::chrono::steady_clock::time_point budget_now() {
  std::lock_guard<std::mutex> guard(clock_mutex);
  return verification_clock ? verification_clock() : std::chrono::steady_clock::now();
}


// WEXITSTATUS means something only after a normal exit, so a tool killed by a signal counts as a
// failure here.
bool exited_cleanly(int32_t status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string trimmed(std::string text) {
  const char* space = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Compares against the room left instead of adding first, because an unsigned sum would wrap to a
// small number and slip under a limit.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An empty string counts as no fingerprint, the same as an absent one.
bool given(const std::optional<std::string>& fingerprint) { return fingerprint && !fingerprint->empty(); }

// One grab at t; the JPEG bytes, none when nothing was decoded, or the failure of the run.
std::variant<std::optional<std::string>, PanelFailure> grab_frame(const std::string& analysis,
                                                                  const std::string& source, double t,
                                                                  PanelClock::time_point deadline) {
  // Placing -ss before -i seeks in the input instead of decoding up to t. The scale filter fixes
  // the width at 160 and picks an even height that keeps the shape, so 1920x1080 gives 160x90. The
  // final "-" sends the JPEG to stdout.
  MediaToolCommand command{analysis,
                           {"-hide_banner", "-v", "error", "-ss", fmt::format("{:.3f}", t), "-i", source, "-frames:v",
                            "1", "-vf", "scale=160:-2", "-q:v", "6", "-f", "mjpeg", "-"}};
  MediaToolResult run = run_media_tool(command, deadline, kThumbnailOutputCap);
  if (!run) return PanelFailure{run.error().status, run.error().message};
  if (run->stdout_truncated || run->stderr_truncated) {
    return PanelFailure{500, "Thumbnail output exceeded its safety limit."};
  }
  // A non-zero exit and an empty output both come back as "no frame" and not as a failure, which
  // lets panel_thumbnail try again at the start of the clip.
  if (exited_cleanly(run->wait_status) && !run->stdout_bytes.empty()) return std::optional<std::string>(run->stdout_bytes);
  return std::optional<std::string>();
}

PanelReply reply_failure(const PanelFailure& failure) { return PanelReply::failure(failure.status, failure.message); }

}  // namespace

// A relative path would depend on the service's working directory. The leading slash also keeps
// the path from being read as an option where it is passed as a bare argument.
bool absolute_media_file(const std::string& path) {
  return !path.empty() && path.front() == '/' && stat_is_regular(path);
}

std::variant<MediaClassification, PanelFailure> panel_media_info(const std::string& probe_program,
                                                                 const std::string& source_path,
                                                                 PanelClock::time_point deadline) {
  MediaToolCommand command{probe_program, {"-v", "error", "-show_entries", kProbeEntries, "-of", "json", source_path}};
  MediaToolResult run = run_media_tool(command, deadline, kProbeOutputCap);
  if (!run) return PanelFailure{run.error().status, run.error().message};
  if (run->stdout_truncated || run->stderr_truncated) {
    return PanelFailure{500, "Media probe output exceeded its safety limit."};
  }
  if (!exited_cleanly(run->wait_status)) {
    // Tool output can hold any bytes, while the JSON writer needs valid UTF-8, so the text is
    // converted before it goes into the error message.
    std::string detail = trimmed(utf8_lossy(run->stderr_bytes));
    return PanelFailure{500, detail.empty() ? std::string("Media probe failed.") : "Media probe failed: " + detail};
  }
  auto classified = classify_probe_json(run->stdout_bytes, source_path);
  if (!classified) return PanelFailure{500, classified.error()};
  return std::move(*classified);
}

PanelReply panel_media_info_reply(const MediaInfoRequest& request, App& app, PanelClock::time_point deadline) {
  if (!absolute_media_file(request.source_path)) {
    return PanelReply::failure(400, "sourcePath must be an absolute path to a media file.");
  }
  auto tools = locate_sidecar(app);
  if (!tools) return PanelReply::failure(500, tools.error());
  auto info = panel_media_info(tools->probe, request.source_path, deadline);
  if (auto* failure = std::get_if<PanelFailure>(&info)) return reply_failure(*failure);
  const auto& media = std::get<MediaClassification>(info);
  // JSON has no NaN or infinity, so a rate that is not finite is sent as null.
  nlohmann::json fps = std::isfinite(media.fps) ? nlohmann::json(media.fps) : nlohmann::json(nullptr);
  return PanelReply::success(200, nlohmann::json{{"fps", fps}, {"height", media.height}, {"width", media.width}});
}

// Passing an empty function restores the steady clock.
void set_verification_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard<std::mutex> guard(clock_mutex);
  verification_clock = std::move(clock);
}

// Takes one slot and charges cost bytes, or changes neither count and returns false. Each true
// result needs exactly one release_verification_slot.
bool acquire_verification_slot(RuntimeState& state, uint64_t cost) {
  const auto now = budget_now();
  auto guard = state.panel_state.verification_budget.lock();
  VerificationBudget& budget = state.panel_state.verification_budget.value;
  // The window is fixed, not sliding: the first call at least 60 seconds after its start opens a
  // new one with nothing charged. Slots are not reset, because earlier verifications may still be
  // running.
  if (now - budget.window_start >= 60s) {
    budget.window_start = now;
    budget.charged_bytes = 0;
  }
  if (budget.slots_in_use >= kVerificationSlots) return false;
  // A sum equal to the limit still fits. A single cost above the limit is refused even in a fresh
  // window.
  if (saturating_add(budget.charged_bytes, cost) > kVerificationWindowBytes) return false;
  ++budget.slots_in_use;
  budget.charged_bytes = saturating_add(budget.charged_bytes, cost);
  return true;
}

// Gives back the slot only; the charged bytes stay until the window rolls over, so finishing early
// earns no extra reading.
void release_verification_slot(RuntimeState& state) {
  auto guard = state.panel_state.verification_budget.lock();
  VerificationBudget& budget = state.panel_state.verification_budget.value;
  if (budget.slots_in_use > 0) --budget.slots_in_use;
}

// Runs the cheap checks first and hashes last. "mismatch" needs a differing size or fingerprint;
// whatever prevents a comparison gives "unavailable". An equal size without any fingerprint is
// also "unavailable", since size alone proves nothing.
std::string verify_media_match(const std::string& candidate, const std::optional<std::string>& fingerprint,
                               const std::optional<std::string>& full_fingerprint,
                               std::optional<uint64_t> size_bytes, std::chrono::nanoseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  // Can go negative once the budget is spent, hence the tests for zero or less before each worker
  // call.
  auto remaining = [&]() { return budget - (std::chrono::steady_clock::now() - start); };
  if (candidate.empty() || candidate.front() != '/') return "unavailable";
  struct stat st {};
  if (::stat(candidate.c_str(), &st) == 0) {
    // This test comes before any content is read. If the flags cannot be obtained, the checks
    // simply go on.
    auto flags = file_flags(candidate);
    if (flags && (*flags & kPlaceholderFlags) != 0) return "unavailable";
  }
  // Fills st afresh after the flag lookup; the size comparison below uses this result.
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "unavailable";
  if (size_bytes && *size_bytes != static_cast<uint64_t>(st.st_size)) return "mismatch";
  if (given(fingerprint)) {
    auto left = remaining();
    if (left <= std::chrono::nanoseconds::zero()) return "unavailable";
    auto sampled = fingerprint_via_worker(candidate, FingerprintKind::sampled,
                                          std::min<std::chrono::nanoseconds>(left, 8s));
    if (!sampled) return "unavailable";
    if (!equal_ignoring_ascii_case(*sampled, *fingerprint)) return "mismatch";
    // A sampled match settles the question only when no full fingerprint was given; otherwise the
    // full one decides.
    if (!given(full_fingerprint)) return "match";
  }
  if (given(full_fingerprint)) {
    auto left = remaining();
    if (left <= std::chrono::nanoseconds::zero()) return "unavailable";
    // The full hash gets what the sampled one left: with a 30 second budget and 8 seconds used, 22
    // remain. Calls from panel_verify_media_reply never reach the 120 second cap, as their budget
    // is at most 30.
    auto full = fingerprint_via_worker(candidate, FingerprintKind::full, std::min<std::chrono::nanoseconds>(left, 120s));
    if (!full) return "unavailable";
    return equal_ignoring_ascii_case(*full, *full_fingerprint) ? "match" : "mismatch";
  }
  return "unavailable";
}

PanelReply panel_verify_media_reply(const VerifyMediaRequest& request, App& app, PanelClock::time_point deadline) {
  const std::string& candidate = request.candidate_path;
  if (candidate.empty() || candidate.front() != '/') return PanelReply::failure(400, "candidatePath must be absolute.");
  uint64_t cost = 0;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) == 0) cost = static_cast<uint64_t>(st.st_size);
  // A full fingerprint doubles the charge, so a 3 GB file costs 6 GB of the window. If stat
  // failed, the cost is zero but a slot is still taken.
  if (given(request.full_fingerprint_sha256)) cost = saturating_add(cost, cost);
  RuntimeState& state = *app.state;
  if (!acquire_verification_slot(state, cost)) {
    // A refused budget is a normal 200 answer with a reason, not an HTTP error.
    return PanelReply::success(200, nlohmann::json{{"reason", "verification budget unavailable"}, {"result", "unavailable"}});
  }
  // The slot is held to the end of the request, whichever way it ends.
  struct SlotHold {
    RuntimeState& state;
    // The hold is created only after a successful acquire, so the refusal above never releases a
    // slot it did not get.
    ~SlotHold() { release_verification_slot(state); }
  } hold{state};
  auto left = deadline - PanelClock::now();
  if (left <= PanelClock::duration::zero()) return PanelReply::failure(408, "Request deadline exceeded.");
  auto budget = std::min<std::chrono::nanoseconds>(left, 30s);
  std::string result = verify_media_match(candidate, request.fingerprint, request.full_fingerprint_sha256,
                                          request.size_bytes, budget);
  return PanelReply::success(200, nlohmann::json{{"result", result}});
}

std::string base64_text(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact final length: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Writing i + 2 < size avoids size - 2, which would wrap for inputs shorter than two bytes. The
  // uint8_t casts stop bytes above 127 from being sign-extended into neighbouring bits. "Man"
  // becomes "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // Missing bytes count as zero bits and "=" fills the group: "M" gives "TQ==", "Ma" gives "TWE=".
  if (rest == 1) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

PanelReply panel_thumbnail(const ThumbnailRequest& request, App& app, PanelClock::time_point deadline) {
  if (!absolute_media_file(request.source_path)) {
    return PanelReply::failure(400, "sourcePath must be an absolute path to the clip's media.");
  }
  auto tools = locate_sidecar(app);
  if (!tools) return PanelReply::failure(500, tools.error());
  // Negative, NaN and infinite times all become the start of the clip.
  double t = std::isfinite(request.at_seconds) ? std::max(request.at_seconds, 0.0) : 0.0;
  // Runs at most twice under the one deadline. Asking for 12.5 seconds in a 5 second clip yields
  // no frame, so t drops to 0.0; a second miss there ends with 422. A failed run ends at once
  // without the retry.
  for (;;) {
    auto grabbed = grab_frame(tools->analysis, request.source_path, t, deadline);
    if (auto* failure = std::get_if<PanelFailure>(&grabbed)) return reply_failure(*failure);
    const auto& jpeg = std::get<std::optional<std::string>>(grabbed);
    if (jpeg) return PanelReply::success(200, nlohmann::json{{"jpeg", "data:image/jpeg;base64," + base64_text(*jpeg)}});
    if (t == 0.0) return PanelReply::failure(422, kNoFrame);
    t = 0.0;
  }
}

}  // namespace vl
