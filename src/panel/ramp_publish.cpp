// Panel ramp jobs on disk: the private staging folder the engine renders into, the hooks the
// relay reports rendered and skipped ramps through, the publication that moves finished ramps
// into the panel's folder without ever replacing a file, and the evidence file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "base/files.h"
#include "core/runtime_state.h"
#include "panel/panel.h"
#include "panel/ramp_jobs.h"
#include "platform/file_ops.h"
#include "core/paths.h"
#include "core/time_text.h"

namespace vl {

namespace {

namespace fs = std::filesystem;

// Each function looks the id up again under the table lock, so a record can be gone between two
// steps of one job; the functions that answer a message then answer this one.
constexpr const char* kJobDisappeared = "Panel ramp job disappeared.";
constexpr const char* kNotPrepared = "Panel ramp publication destination was not prepared.";
// Bounds the retries of place_at_free_name when other writers keep taking the chosen name.
constexpr int kMaxPlacementTries = 1000;

std::string system_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// Looks at the name itself: a dangling link counts as something here, while exists_followed sees
// nothing there.
bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Something exists at the path, links followed (a dangling link counts as nothing).
bool exists_followed(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The states in which publish_panel_ramp must not start. "publishing" is among them so that a
// second call leaves the first one's work alone; any other text counts as a job still open.
bool is_final_or_publishing(const std::string& state) {
  return state == "skipped" || state == "publishing" || state == "done" || state == "failed";
}

// Copies the source's bytes into the new file `fd` and syncs it.
bool copy_into(const std::string& source, int fd) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // One mebibyte per read, held on the heap rather than on the thread's stack.
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    // A read interrupted by a signal has moved no bytes and is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!write_all_fd(fd, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // The sync counts as part of the copy because move_exclusive deletes the staged file once
  // success is reported; a copy that could not be synced must not cost the source.
  return ok && ::fsync(fd) == 0;
}

enum class Placed { done, taken, failed };

// Copies into a file created at the destination, never an existing one. `taken` when the name
// was made by someone else meanwhile; on a failed copy only the file made here is removed.
Placed copy_exclusive(const std::string& source, const std::string& destination) {
  // O_EXCL makes the check and the creation one step, so a file that appeared after the name was
  // chosen is answered as taken instead of being overwritten.
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? Placed::taken : Placed::failed;
  bool ok = copy_into(source, fd);
  // A delayed write error may surface only at close, so a failing close makes the copy a failure
  // too.
  if (::close(fd) != 0) ok = false;
  // Reaching this point means O_EXCL created the name in this call, so the unlink removes our own
  // partial file and not one that was there before.
  if (!ok) {
    ::unlink(destination.c_str());
    return Placed::failed;
  }
  return Placed::done;
}

// Moves the staged file to `destination` without replacing anything there: a rename that
// refuses an existing name, else a hard link (also refusing one) and the staged name removed,
// else (another volume, or a refused rename) a copy into a newly created file.
Placed move_exclusive(const std::string& staged, const std::string& destination) {
  // The answer is an errno value, with 0 for success; errno itself is not consulted for this step.
  int err = rename_no_replace(staged, destination);
  if (err == 0) return Placed::done;
  if (err == EEXIST) return Placed::taken;
  // These codes are taken to mean that the no-replace rename is not available here, so a hard link
  // is tried. Other errors, such as EXDEV for another volume, go straight to the copy, because a
  // hard link cannot cross volumes.
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    if (::link(staged.c_str(), destination.c_str()) == 0) {
      ::unlink(staged.c_str());
      return Placed::done;
    }
    if (errno == EEXIST) return Placed::taken;
  }
  Placed copied = copy_exclusive(staged, destination);
  // The staged file goes only after a complete copy; when the copy fails it stays where it was.
  if (copied == Placed::done) ::unlink(staged.c_str());
  return copied;
}

// Places the file under the first free form of `wanted`, taking the next name whenever another
// writer takes the chosen one first. The path placed, or none.
template <class Place>
std::optional<std::string> place_at_free_name(const std::string& wanted, const std::string& staged, Place place) {
  // Choosing a name and claiming it are two steps. If clip.mov is free when chosen but exists when
  // placed, the outcome is taken, and the next round of unique_destination answers clip_001.mov.
  for (int attempt = 0; attempt < kMaxPlacementTries; ++attempt) {
    auto destination = unique_destination(wanted);
    if (!destination) return std::nullopt;
    if (same_path(*destination, staged)) return destination;
    Placed outcome = place(staged, *destination);
    if (outcome == Placed::done) return destination;
    // Only a lost name is worth another round; a failed placement ends the search at once.
    if (outcome == Placed::failed) return std::nullopt;
  }
  return std::nullopt;
}

// The separator is added only once there is text before it, so leading empty parts leave no stray
// separator: an empty part and "a" give "a".
std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// An absent text becomes JSON null, so the evidence line keeps the same keys for every job.
nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// JSON has no NaN or infinity, so such a time is stored as null.
nlohmann::ordered_json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

// Copies every regular file of the staging folder's data/engine-logs beside the job log as
// engine-logs/panel-<id>-<name>; the copies made.
std::vector<std::string> copy_engine_logs(const PanelRampJob& job) {
  // This is best effort: a missing folder, a refused target or a log that cannot be copied
  // shortens the list and raises no error, since the job has already failed for another reason.
  std::vector<std::string> copies;
  if (!job.staging_dir || !job.job_log) return copies;
  const std::string logs = child_path(child_path(*job.staging_dir, "data"), "engine-logs");
  DIR* dir = ::opendir(logs.c_str());
  if (!dir) return copies;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the copies and their list in the evidence line
  // come out in name order.
  std::sort(names.begin(), names.end());
  auto parent = parent_path(*job.job_log);
  if (!parent) return copies;
  const std::string target = child_path(*parent, "engine-logs");
  if (!make_folders(target)) return copies;
  for (const auto& name : names) {
    const std::string source = child_path(logs, name);
    if (!stat_is_regular(source)) continue;
    // For job j7 the file render.log becomes panel-j7-render.log, or panel-j7-render_001.log when
    // that name exists. The source stays, because copy_exclusive does not remove it.
    auto placed = place_at_free_name(child_path(target, fmt::format("panel-{}-{}", job.id, name)), source,
                                     copy_exclusive);
    if (placed) copies.push_back(*placed);
  }
  return copies;
}

}  // namespace

void push_unique_notice(std::vector<std::string>& notices, const std::optional<std::string>& text) {
  if (!text || text->empty()) return;
  if (std::find(notices.begin(), notices.end(), *text) == notices.end()) notices.push_back(*text);
}

Result<RampJobRequest> stage_panel_ramp(RuntimeState& state, const std::string& id, const std::string& private_base) {
  PanelState& panel = state.panel_state;
  // One reading of the service status serves the whole call, so the folder and the notice used
  // below belong together.
  const PanelServiceStatus status = panel.panel_status.snapshot();
  const std::string& effective = status.effective_folder;

  auto guard = panel.ramp_jobs.lock();
  PanelRampJob* job = find_panel_ramp_job(state, id);
  if (!job) return err(kJobDisappeared);
  std::vector<std::string> notices;
  // The order of the pushes is the order of the sentences in the joined notice: the job's own
  // first, then the service's, then the one about the private folder.
  push_unique_notice(notices, job->notice);
  push_unique_notice(notices, status.notice);

  const std::string requested = job->request.output_dir.value_or(std::string());
  auto location = ensure_private_panel_ramps(requested, private_base);
  // Returning here leaves the record untouched, since its fields are set only after the location
  // is known.
  if (!location) return err(location.error());
  if (!same_path(location->effective, requested)) {
    push_unique_notice(notices,
                       "The requested shared/cloud save folder stays unchanged. This ramp is stored in this Mac's "
                       "private runtime folder: " +
                           location->effective);
  }
  // For folder E and job j7 this is E/.panel-ramp-staging/j7. discard_ended_panel_staging
  // recognises a staging folder by exactly this shape, the parent's name and the id as last part,
  // so both must change together. Staging and job log lie under the effective folder, while the
  // publish folder follows from the job's request.
  job->staging_dir = child_path(child_path(effective, ".panel-ramp-staging"), id);
  job->publish_dir = location->effective;
  job->job_log = child_path(child_path(effective, "data"), "panel-ramp-jobs.jsonl");
  job->notice = notices.empty() ? std::nullopt : std::optional<std::string>(joined(notices, " "));
  return job->request;
}

Result<std::string> reset_panel_ramp_staging(RuntimeState& state, const std::string& id,
                                             const RampJobRequest& prepared) {
  PanelState& panel = state.panel_state;
  auto guard = panel.ramp_jobs.lock();
  PanelRampJob* job = find_panel_ramp_job(state, id);
  if (!job) return err(kJobDisappeared);
  // stage_panel_ramp must have run first, because it sets the folder this function empties.
  if (!job->staging_dir) return err("Panel ramp staging was not classified.");
  const std::string staging = *job->staging_dir;

  // A leftover of an earlier attempt goes whole; a link there is removed, never followed.
  if (lexists(staging)) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) return err(fmt::format("Cannot reset private panel ramp staging {}: {}", staging, ec.message()));
  }
  std::error_code ec;
  fs::create_directories(staging, ec);
  // The extra check catches something other than a folder at the path even when no error was
  // reported; the code set below then gives the message a cause.
  if (ec || !stat_is_folder(staging)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return err(fmt::format("Cannot create private panel ramp staging {}: {}", staging, ec.message()));
  }
  job->request = prepared;
  // The evidence line reads source and times from the record itself, not from its request, so they
  // are copied out before the line is written.
  job->source_path = prepared.source_path;
  job->in_seconds = prepared.in_seconds;
  job->out_seconds = prepared.out_seconds;

  std::optional<std::string> failed;
  {
    // The evidence lock is taken here while the job table is locked. Code that holds the evidence
    // lock must therefore not go on to lock the table, or the two could wait for each other.
    std::lock_guard<std::mutex> evidence(panel.evidence_lock);
    failed = write_panel_ramp_evidence(*job, "staged", {}, std::nullopt, {});
  }
  // Without its "staged" line a job does not go ahead: the new folder is removed again and the
  // message answered.
  if (failed) {
    remove_panel_ramp_staging(staging);
    return err(*failed);
  }
  return staging;
}

void record_panel_ramp_event(RuntimeState& state, const std::string& id, const std::string& ramp,
                             const std::string& reason) {
  auto guard = state.panel_state.ramp_jobs.lock();
  auto* job = find_panel_ramp_job(state, id);
  if (!job) return;
  // panel_ramp_skip_sentence splits the note at this separator, so the form must stay the same in
  // both places.
  std::string note = ramp + ": " + reason;
  if (std::find(job->skip_notes.begin(), job->skip_notes.end(), note) == job->skip_notes.end()) {
    job->skip_notes.push_back(note);
  }
}

void accept_staged_ramp_output(RuntimeState& state, const std::string& id, const std::string& path) {
  auto guard = state.panel_state.ramp_jobs.lock();
  auto* job = find_panel_ramp_job(state, id);
  if (!job) return;
  bool accepted = false;
  if (job->staging_dir) {
    // Both paths are resolved before they are compared, so a link inside the staging folder that
    // points elsewhere is judged by its target. A path that cannot be resolved is refused.
    auto staging = canonical_path(*job->staging_dir);
    auto resolved = canonical_path(path);
    accepted = staging && resolved && stat_is_regular(*resolved) && path_within(*resolved, *staging);
  }
  if (!accepted) {
    // The error stays on the record, but publish_panel_ramp clears it if another output of the job
    // is published, and replaces it when the caller passes a message for a failed job.
    job->error = "The engine reported a ramp outside this job's private staging directory (job " + id + ").";
    return;
  }
  // The path is kept as reported, not in resolved form, and a repeated report of the same text
  // adds nothing.
  if (std::find(job->staged_outputs.begin(), job->staged_outputs.end(), path) == job->staged_outputs.end()) {
    job->staged_outputs.push_back(path);
  }
}

std::optional<std::string> unique_destination(const std::string& path) {
  if (!exists_followed(path)) return path;
  auto parent = parent_path(path);
  auto name = file_name_of(path);
  if (!parent || !name) return std::nullopt;
  std::string stem = *name;
  std::optional<std::string> extension;
  size_t dot = name->rfind('.');
  // A dot in first place does not start an extension: .mov is all stem and gives .mov_001.
  if (dot != std::string::npos && dot != 0) {
    stem = name->substr(0, dot);
    extension = name->substr(dot + 1);
  }
  for (int n = 1; n <= 999; ++n) {
    // The number goes before the last extension only: clip.v2.mov gives clip.v2_001.mov, and a
    // plain clip gives clip_001.
    std::string candidate_name = extension ? fmt::format("{}_{:03}.{}", stem, n, *extension) : fmt::format("{}_{:03}", stem, n);
    std::string candidate = child_path(*parent, candidate_name);
    if (!exists_followed(candidate) && !lexists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string panel_ramp_skip_sentence(const std::string& note) {
  // The split is at the first separator, so a reason may contain more of them: "x: no audio:
  // silent" has the ramp "x" and the reason "no audio: silent".
  size_t colon = note.find(": ");
  if (colon == std::string::npos) return fmt::format("The {} ramp was skipped.", note);
  std::string ramp = note.substr(0, colon);
  std::string reason = note.substr(colon + 2);
  if (reason.empty()) return fmt::format("The {} ramp was skipped.", ramp);
  // This reason code has a sentence of its own; other reasons are quoted as they are.
  if (reason == "too_short_for_ramp") {
    return fmt::format(
        "This moment is too short for a {} ramp \u2014 the ramp treatment needs roughly 2.5s of source. Use it as "
        "a straight trim, or extend the moment.",
        ramp);
  }
  return fmt::format("The {} ramp was skipped: {}.", ramp, reason);
}

std::string panel_ramp_evidence_line(const PanelRampJob& record, const std::string& event,
                                     const std::vector<std::string>& outputs, const std::optional<std::string>& error,
                                     const std::vector<std::string>& engine_logs, const std::string& timestamp) {
  nlohmann::ordered_json line;
  // ordered_json keeps the order of insertion, so the keys are set in alphabetical order here and
  // appear so in the file.
  line["engineLogs"] = engine_logs;
  line["error"] = optional_json(error);
  line["event"] = event;
  line["jobNonce"] = record.id;
  line["outputs"] = outputs;
  line["publishDir"] = optional_json(record.publish_dir);
  line["requestedOutputDir"] = optional_json(record.request.output_dir);
  line["sourceInSeconds"] = finite_or_null(record.in_seconds);
  line["sourceOutSeconds"] = finite_or_null(record.out_seconds);
  line["sourcePath"] = record.source_path;
  line["stagingDir"] = optional_json(record.staging_dir);
  line["timestamp"] = timestamp;
  // The replace handler turns invalid UTF-8, which a file path may hold, into the replacement
  // character; the default handler would throw. Without indentation the text stays on one line, as
  // the log needs.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<std::string> write_panel_ramp_evidence(const PanelRampJob& record, const std::string& event,
                                                     const std::vector<std::string>& outputs,
                                                     const std::optional<std::string>& error,
                                                     const std::vector<std::string>& engine_logs) {
  if (!record.job_log) return std::nullopt;
  const std::string& log = *record.job_log;
  if (auto parent = parent_path(log); parent && !parent->empty()) {
    auto made = make_folders(*parent);
    if (!made) return "Cannot create panel ramp evidence folder: " + made.error();
  }
  std::string line = panel_ramp_evidence_line(record, event, outputs, error, engine_logs, rfc3339_now());
  // O_APPEND puts each write at the current end of the file, so earlier lines are kept.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fmt::format("Cannot append panel ramp evidence {}: {}", log, system_message(errno));
  bool ok = write_all_fd(fd, line);
  // errno is saved before close can change it, and a failing close counts only when the write
  // succeeded, so the message names the first error.
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return fmt::format("Cannot append panel ramp evidence {}: {}", log, system_message(err));
  return std::nullopt;
}

void remove_panel_ramp_staging(const std::optional<std::string>& folder) {
  if (!folder) return;
  std::error_code ec;
  fs::remove_all(*folder, ec);
  // rmdir removes only an empty folder, so the shared parent stays as long as another job has its
  // folder there.
  if (auto parent = parent_path(*folder); parent && !parent->empty()) ::rmdir(parent->c_str());
}

void discard_ended_panel_staging(RuntimeState& state, const std::string& batch_output_folder) {
  auto parent = parent_path(batch_output_folder);
  auto id = file_name_of(batch_output_folder);
  // The folder of an ordinary batch fails this test and is left alone before the job table is
  // locked.
  if (!parent || !id || file_name_of(*parent) != std::optional<std::string>(".panel-ramp-staging")) return;
  {
    auto guard = state.panel_state.ramp_jobs.lock();
    const PanelRampJob* job = find_panel_ramp_job(state, *id);
    // A job that is still publishing is passed over, because its staged files and engine logs are
    // being read; publish_panel_ramp removes the folder itself at the end.
    if (!job || !is_final_or_publishing(job->status) || job->status == "publishing") return;
  }
  remove_panel_ramp_staging(batch_output_folder);
}

void publish_panel_ramp(RuntimeState& state, const std::string& id, bool engine_succeeded,
                        const std::optional<std::string>& message) {
  PanelState& panel = state.panel_state;
  PanelRampJob copy;
  {
    auto guard = panel.ramp_jobs.lock();
    PanelRampJob* job = find_panel_ramp_job(state, id);
    if (!job || is_final_or_publishing(job->status)) return;
    // Test and change happen under one lock, so of two calls for the same job only the first goes
    // on.
    job->status = "publishing";
    // The slow file work below runs on this copy with the table unlocked. The pointer is not used
    // after the lock is released; the record is looked up again at the end.
    copy = *job;
  }

  std::vector<std::string> published;
  std::optional<std::string> publication_error;
  if (engine_succeeded && !copy.staged_outputs.empty()) {
    // Publications take turns, so two jobs of this program do not compete for the same names.
    std::lock_guard<std::mutex> publication(panel.publication_lock);
    if (!copy.publish_dir) {
      publication_error = kNotPrepared;
    } else {
      bool failed = false;
      for (const auto& staged : copy.staged_outputs) {
        auto name = file_name_of(staged);
        if (!name || !make_folders(*copy.publish_dir)) {
          failed = true;
          break;
        }
        auto placed = place_at_free_name(child_path(*copy.publish_dir, *name), staged, move_exclusive);
        if (!placed) {
          failed = true;
          break;
        }
        published.push_back(*placed);
      }
      if (failed) {
        // Ramps already placed are taken back, so that a failed job does not leave just some of
        // its files in the folder.
        for (const auto& path : published) ::unlink(path.c_str());
        published.clear();
        publication_error = fmt::format("A staged ramp could not be published safely for job {}.", id);
      }
    }
  }

  // A publication error outranks everything. One published ramp is enough for "done", even when
  // others were skipped: with one rendered and one skipped, the job is done and its error cleared.
  // "skipped" needs a successful engine run, at least one note and no output.
  if (publication_error) copy.status = "failed";
  else if (!published.empty()) copy.status = "done";
  else if (engine_succeeded && !copy.skip_notes.empty()) copy.status = "skipped";
  else copy.status = "failed";

  if (copy.status == "done") {
    copy.error.reset();
  } else if (copy.status == "skipped") {
    std::vector<std::string> sentences;
    for (const auto& note : copy.skip_notes) sentences.push_back(panel_ramp_skip_sentence(note));
    copy.error = joined(sentences, " ");
  } else if (publication_error) {
    copy.error = publication_error;
  } else if (message) {
    // The caller's message takes precedence over an error recorded earlier by
    // accept_staged_ramp_output; without a message that earlier error is kept.
    copy.error = message;
  } else if (!copy.error) {
    copy.error = engine_succeeded ? "The engine finished without publishing a requested ramp output."
                                  : "Ramp render failed. See the engine log in the Panel Ramps output folder.";
  }
  copy.outputs = published;

  std::vector<std::string> engine_logs;
  // This must come before the staging folder is removed, because the logs lie inside it.
  if (copy.status == "failed") engine_logs = copy_engine_logs(copy);

  std::optional<std::string> evidence_failed;
  {
    std::lock_guard<std::mutex> evidence(panel.evidence_lock);
    evidence_failed = write_panel_ramp_evidence(copy, copy.status, published, copy.error, engine_logs);
  }
  // A failed evidence line does not change the outcome of the job; it is only added to the notice.
  if (evidence_failed) {
    std::string sentence = "Panel ramp evidence could not be written: " + *evidence_failed;
    copy.notice = copy.notice ? *copy.notice + " " + sentence : sentence;
  }

  remove_panel_ramp_staging(copy.staging_dir);
  copy.staging_dir.reset();
  copy.staged_outputs.clear();

  auto guard = panel.ramp_jobs.lock();
  PanelRampJob* job = find_panel_ramp_job(state, id);
  // The record may have gone meanwhile; the published files then stay and there is nothing to
  // update.
  if (!job) return;
  // Only the fields settled here are written back, not the whole copy, so skip notes added to the
  // record during publication are not lost.
  job->status = copy.status;
  job->outputs = copy.outputs;
  job->error = copy.error;
  job->notice = copy.notice;
  job->staging_dir = copy.staging_dir;
  job->staged_outputs = copy.staged_outputs;
}

}  // namespace vl
