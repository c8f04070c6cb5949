/*
 * Moves the loaded project with a single folder rename, then rewrites the paths in its record
 * files and session and points the runtime state at the new place. A move record written into the
 * data folder beforehand lets a later open finish the job after a crash. If the rewrite fails, a
 * pending journal is completed, or else the folder is renamed back. Both the move and its later
 * completion take the export queue lock before the export write lock, and that order has to stay
 * the same.
 */
#include "sessions/project_move.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/runtime_state.h"
#include "core/exports_monitor.h"
#include "jobfiles/job_place.h"
#include "jobfiles/cloud.h"
#include "jobfiles/guards.h"
#include "jobfiles/journal.h"
#include "jobfiles/lock.h"
#include "jobfiles/job_hold.h"
#include "jobfiles/recovery.h"
#include "mediatools/job_guards.h"
#include "mediatools/working_list.h"
#include "sessions/export_hand_off.h"
#include "jobfiles/job_folder.h"
#include "jobfiles/manifest_locate.h"
#include "sessions/moved_paths.h"
#include "core/paths.h"
#include "sessions/project_create.h"
#include "sessions/recent_jobs_updates.h"
#include "sessions/session_file.h"
#include "core/json_text.h"
#include "sessions/exports_queue.h"

namespace vl {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kJournalPrefix = ".velloran-portable-rewrite";
constexpr const char* kMoveRecordName = "project-move.json";

// Selection goes by extension alone; the content is not looked at here.
bool is_path_record_name(const std::string& name) {
  const std::string extension = lower_extension(name);
  return extension == "json" || extension == "xml" || extension == "csv" || extension == "fcpxml" ||
         extension == "vlmoments";
}

// Walks down from folder, while root stays fixed so that the exceptions can be tested by their
// place in the project. Any error ends the whole walk, because a record missed here would keep its
// old paths.
Status collect_records(const std::string& root, const std::string& folder, std::vector<std::string>& found) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return err(fmt::format("Cannot inspect moved project files: {}", std::strerror(errno)));
  // Names are collected and the directory closed before descending, so deep trees do not pile up
  // open directories.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
  }
  // Saved before closedir can change it.
  const int listing_error = errno;
  ::closedir(dir);
  if (listing_error != 0) return err(std::strerror(listing_error));
  for (const std::string& name : names) {
    const std::string path = child_path(folder, name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return err(std::strerror(errno));
    // Links are not followed, so the walk cannot leave the project through one or run in circles.
    // This is why lstat is used and not stat.
    if (S_ISLNK(info.st_mode)) continue;
    if (S_ISDIR(info.st_mode)) {
      const std::string below = path_below(path, root).value_or("");
      // Skipped only at these exact places below the root; a folder named "cache" inside Ramps,
      // for example, is still walked.
      if (below == "data/backups" || below == "data/cache" || below == "data/analysis-cache") continue;
      if (Status walked = collect_records(root, path, found); !walked) return walked;
      continue;
    }
    // The job-file layer's own journals name staged files by digest: never rewritten.
    if (same_path(folder, root) && name.rfind(kJournalPrefix, 0) == 0) continue;
    // The move's own record names the old folder on purpose.
    if (name == kMoveRecordName && same_path(folder, child_path(root, "data"))) continue;
    if (is_path_record_name(name)) found.push_back(path);
  }
  return {};
}

// A new file, never rewritten: written whole under a temporary name, flushed, renamed into
// place and its folder synced, so that the record is durable before the folder moves.
Status write_move_record(const std::string& job_folder, const std::string& from, const std::string& to,
                         const std::string& ramps) {
  const std::string data = child_path(job_folder, "data");
  // The project may have no data folder yet, and the record needs one.
  if (Status made = create_job_directory(job_folder, data); !made) return made;
  // The old folder is made canonical now, while it still exists under that path. After the rename
  // it could no longer be resolved there.
  const std::string text =
      ordered_json{{"from", canonical_or_given(from)}, {"to", to}, {"rampsFolder", ramps}}.dump(2) + "\n";
  auto tx = new_transaction_id();
  if (!tx) return err(tx.error());
  // The name ends in ".tmp", so a temporary file left by a crash is not picked up as a path
  // record. It lies in the same folder as the final name, as an atomic rename requires the same
  // file system.
  const std::string temporary = child_path(data, fmt::format(".{}.{}.tmp", kMoveRecordName, *tx));
  if (Status written = write_synced_file(temporary, text); !written) return written;
  if (::rename(temporary.c_str(), child_path(data, kMoveRecordName).c_str()) != 0) {
    // Kept because the unlink that follows can change errno.
    const int cause = errno;
    (void)::unlink(temporary.c_str());
    return err(std::strerror(cause));
  }
  // Flushing the file does not make its new name durable; syncing the folder does.
  return sync_directory(data);
}

struct MoveReply {
  std::string output_folder;
  std::string ramps_folder;
  std::string manifest_path;
};

// Sets problem whenever it returns false and leaves it alone otherwise. Hidden files count as
// content.
bool folder_is_empty(const std::string& folder, std::string* problem) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    *problem = fmt::format("Cannot inspect the new output folder: {}", std::strerror(errno));
    return false;
  }
  bool empty = true;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  const int listing_error = errno;
  ::closedir(dir);
  // A listing error matters only if no entry was seen, since one entry already proves that the
  // folder is not empty.
  if (empty && listing_error != 0) {
    *problem = fmt::format("Cannot inspect the new output folder: {}", std::strerror(listing_error));
    return false;
  }
  if (!empty) *problem = "Choose an empty folder for the move. Nothing was moved.";
  return empty;
}

// The runtime state follows the moved folder, one part at a time.
void follow_moved_job(RuntimeState& state, const std::string& old_folder, const std::string& new_folder,
                      const std::string& new_ramps) {
  state.output_folder.set(new_folder);
  // The hold goes with the folder: let go of the old path's first, or the new one would meet
  // this instance's own lock on the moved hold file.
  state.job_hold.set(nullptr);
  // A failed hold is reported and not returned, because the folder has already moved and the state
  // still has to follow it.
  if (auto hold = hold_job(new_folder)) {
    state.job_hold.set(std::move(*hold));
  } else {
    std::fprintf(stderr, "Velloran: %s\n", hold.error().c_str());
  }
  state.prefetch_generation.fetch_add(1);
  state.job_folders.set({new_folder});
  // The sources stay as they are; only the generated-media roots are replaced by the new folder.
  set_working_list(state, state.working_list.snapshot(), {new_folder});
  const MovedPathForms forms = moved_path_forms(old_folder, new_folder);
  {
    // This lock ends with its block, before the one on active_job is taken, so the two are not
    // held together.
    auto lock = state.moment_results.lock();
    state.moment_results.value.edit_each([&](MomentResult& row) {
      if (row.dest) row.dest = rewrite_moved_paths(*row.dest, forms);
    });
  }
  auto lock = state.active_job.lock();
  // There may be no active settings; then there is nothing to update.
  if (state.active_job.value) {
    state.active_job.value->output_dir = canonical_or_given(new_folder);
    state.active_job.value->ramps_folder = canonical_or_given(new_ramps);
  }
}

// Works in three stages: checks that change nothing, the record and rename with an undo for each
// failure, and the rewrite of records and state. Errors are one sentence for the user.
Result<MoveReply> move_project(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  if (state.batch_phase.load() != 0) return err("Wait for the current operation to finish before moving the project.");
  auto current = resolve_existing_path(args.text("outputDir"), "Current project folder");
  if (!current) return err(current.error());
  auto destination = resolve_existing_path(args.text("destination"), "New output folder");
  if (!destination) return err(destination.error());
  if (Status named = require_utf8_name(*destination, "move a project into a folder"); !named) return err(named.error());
  if (same_path(*current, *destination)) return err("That is already this project's output folder.");
  // A folder cannot be renamed into itself, so this is refused early with a clear reason.
  if (path_within(*destination, *current)) return err("The new output folder cannot be inside the current project.");
  auto manifest_there = locate_job_manifest(*destination);
  if (!manifest_there) return err(manifest_there.error());
  // Asked before the emptiness test, so a folder that holds another project gets this more precise
  // message.
  if (manifest_there->path) {
    return err("That folder already holds another project's .vlmoments manifest. Nothing was moved.");
  }
  std::string problem;
  if (!folder_is_empty(*destination, &problem)) return err(problem);

  (void)wait_for_exports_idle(app, state.exports_monitor, app.platform.clock->now_ms());
  // Both locks are held until the records and the runtime state name the new folder; an early
  // return releases them automatically.
  std::unique_lock<std::mutex> session_lock(export_queue_lock());
  std::unique_lock<std::mutex> write_lock(export_write_lock());

  if (auto read_only = read_only_job_refusal(*current)) return err(*read_only);
  // Checked after the wait for exports, during which another job may have been loaded.
  if (!is_in_working_list(state, *current, false)) return err("That project is not the loaded job.");
  if (portable_paths_enabled() && (is_shared_cloud_job(*current) || is_shared_cloud_job(*destination))) {
    return err("Copy this shared/cloud job to a local folder before moving it.");
  }
  const std::string& new_folder = *destination;
  const std::string ramps_sent = args.text("rampsFolder");
  std::string new_ramps = ramps_sent;
  // The ramps folder may have been sent below either spelling of the project folder, so both are
  // tried. Moving "/jobs/a" to "/new/a" turns "/jobs/a/Ramps" into "/new/a/Ramps" and "/jobs/a"
  // itself into "/new/a". A folder outside the project, such as "/media/ramps", keeps its path.
  for (const std::string& old_spelling : {*current, args.text("outputDir")}) {
    if (auto below = path_below(ramps_sent, old_spelling)) {
      new_ramps = below->empty() ? new_folder : child_path(new_folder, *below);
      break;
    }
  }

  // The move's record travels with the folder: a crash between the rename and the rewrite of
  // the path records leaves it for the next open, which finishes the move.
  if (Status recorded = write_move_record(*current, *current, new_folder, new_ramps); !recorded) {
    return err(fmt::format("The project could not be moved: its move record could not be written ({}). Nothing was "
                           "moved.",
                           recorded.error()));
  }
  // rmdir refuses a folder with content, so this also catches anything put there since the
  // emptiness check.
  if (::rmdir(destination->c_str()) != 0) {
    const int cause = errno;
    (void)remove_move_record(*current);
    return err(empty_destination_error(std::strerror(cause)));
  }
  if (::rename(current->c_str(), destination->c_str()) != 0) {
    // The cause is saved, then the empty destination is made again and the record removed, to
    // bring back the state before the attempt. A rename between two file systems ends up here.
    const int cause = errno;
    (void)::mkdir(destination->c_str(), 0777);
    (void)remove_move_record(*current);
    return err(fmt::format("The project could not be moved atomically. Choose an empty folder on the same drive: {}",
                           std::strerror(cause)));
  }

  std::optional<std::string> manifest;
  // Despite its name this call also rewrites the records on disk. Its value is the manifest path,
  // which can be empty even on success.
  auto records = read_moved_session(new_folder, *current, new_ramps);
  if (records) {
    manifest = *records;
    (void)remove_move_record(new_folder);
  } else if (Status settled = settle_failed_move(*current, new_folder, records.error()); !settled) {
    // Either the folder was renamed back or it remains at the new place. In the second case the
    // move record is left there, so finish_interrupted_move can try again on a later open.
    return err(settled.error());
  } else {
    (void)remove_move_record(new_folder);
    // Rolled forward: the records name the new folder.
    auto located = locate_job_manifest(new_folder);
    // A failed lookup is tolerated here: the move stands, the reply carries an empty manifest path
    // and the recent jobs are not updated.
    if (located) manifest = located->path;
  }

  // Comes only after the records are settled, so a rolled-back move leaves the runtime state on
  // the old folder.
  follow_moved_job(state, *current, new_folder, new_ramps);
  write_lock.unlock();
  session_lock.unlock();

  if (manifest) {
    // The project has moved by now, so a failure here is only a warning and does not turn the
    // reply into an error.
    if (Status moved = update_recent_job_after_move(app, *current, new_folder, *manifest, new_ramps); !moved) {
      std::fprintf(stderr, "warning: project moved, but recent-project registry update failed: %s\n",
                   moved.error().c_str());
    }
  }
  return MoveReply{canonical_or_given(new_folder), canonical_or_given(new_ramps),
                   manifest ? canonical_or_given(*manifest) : std::string()};
}

}  // namespace

Status remove_move_record(const std::string& job_folder) {
  return guard_job_file_deletion(job_folder, child_path(child_path(job_folder, "data"), kMoveRecordName));
}

// True means that an interrupted move was completed now; false means that there was nothing to
// finish or that the record does not fit this folder. The runtime state is left alone; besides the
// files, only the recent jobs are updated.
Result<bool> finish_interrupted_move(App& app, const std::string& job_folder) {
  const std::string record_path = child_path(child_path(job_folder, "data"), kMoveRecordName);
  if (!stat_exists(record_path)) return false;
  auto text = read_job_text(record_path, kJobFileReadCap);
  // With exceptions turned off, broken JSON gives a discarded value that is no object. An
  // unreadable file gives null, so both end as missing fields below.
  json record = text ? json::parse(*text, nullptr, false) : json();
  auto field = [&](const char* key) -> std::optional<std::string> {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto from = field("from"), to = field("to"), ramps = field("rampsFolder");
  if (!from || !to || !ramps) {
    // Not written by a move (those are written whole): nothing to finish from it; the job opens.
    std::fprintf(stderr, "Velloran: the record of an interrupted project move is damaged and was ignored: %s\n",
                 record_path.c_str());
    return false;
  }
  // Take a record from "/jobs/a" to "/new/a". Found in "/jobs/a", the rename did not happen and
  // the record is deleted; found in "/new/a", the rewrite is run; found anywhere else, the record
  // is left untouched.
  const std::string here = canonical_or_given(job_folder);
  if (same_path(here, canonical_or_given(*from))) {
    // The rename never happened: the project is where it was and its records name it.
    if (Status removed = remove_move_record(job_folder); !removed) return err(removed.error());
    return false;
  }
  if (!same_path(here, canonical_or_given(*to))) return false;  // copied or moved again since: not ours to finish
  // The same two locks in the same order as in move_project, so the two cannot block each other.
  std::unique_lock<std::mutex> session_lock(export_queue_lock());
  std::unique_lock<std::mutex> write_lock(export_write_lock());
  auto manifest = read_moved_session(job_folder, *from, *ramps);
  if (!manifest) {
    return err(fmt::format("The project's interrupted move to {} could not be finished: {}", *to, manifest.error()));
  }
  // Removed only after the rewrite has succeeded; a crash before this line leaves the record for
  // the next open.
  if (Status removed = remove_move_record(job_folder); !removed) return err(removed.error());
  write_lock.unlock();
  session_lock.unlock();
  // The outer result is known to be good here; this tests the optional path inside it, which is
  // empty for a project without a manifest.
  if (*manifest) {
    if (Status moved = update_recent_job_after_move(app, *from, job_folder, **manifest, *ramps); !moved) {
      std::fprintf(stderr, "warning: project moved, but recent-project registry update failed: %s\n",
                   moved.error().c_str());
    }
  }
  return true;
}

std::string empty_destination_error(const std::string& cause) {
  return fmt::format("Could not prepare the empty destination: {}", cause);
}

// The folder is passed twice because the walk starts at its own root.
Result<std::vector<std::string>> inspect_moved_project_files(const std::string& folder) {
  std::vector<std::string> found;
  if (Status walked = collect_records(folder, folder, found); !walked) return err(walked.error());
  return found;
}

// Prepares all new texts in memory and writes them in one transaction. A read or decode error
// therefore returns before any record has changed, which is what lets settle_failed_move rename
// the folder back.
Result<std::optional<std::string>> read_moved_session(const std::string& new_folder, const std::string& old_folder,
                                                      const std::string& new_ramps) {
  auto files = inspect_moved_project_files(new_folder);
  if (!files) return err(files.error());
  const MovedPathForms forms = moved_path_forms(old_folder, new_folder);
  const std::optional<std::string> session_path = session_file_path(new_folder);

  std::vector<WriteRequest> writes;
  for (const std::string& file : *files) {
    // The session is left to the block below, which also sets its folder fields; taking it here as
    // well would put two writes for one file into the transaction.
    if (session_path && same_path(file, *session_path)) continue;
    auto text = read_job_text(file, job_file_read_cap(file));
    if (!text) return err(fmt::format("Cannot read {}: {}", file, text.error()));
    auto rewritten = rewrite_moved_record(file, *text, forms);
    if (!rewritten) return err(rewritten.error());
    writes.push_back({file, std::move(*rewritten)});
  }

  if (session_path) {
    auto text = read_job_text(*session_path, kJobFileReadCap);
    if (!text) return err(fmt::format("Cannot read moved session: {}", text.error()));
    if (auto deep = json_nesting_error(*text)) return err(fmt::format("Cannot decode moved session: {}", *deep));
    json session;
    try {
      session = json::parse(*text);
    } catch (const json::exception& e) {
      return err(fmt::format("Cannot decode moved session: {}", e.what()));
    }
    if (session.is_null()) session = json::object();
    if (!session.is_object()) return err("Cannot decode moved session: expected a JSON object");
    rewrite_moved_json_value(session, forms);
    // Set outright after the general rewrite, so these fields are right even if the session held
    // another spelling of the old folder or lacked them.
    session["outputFolder"] = canonical_or_given(new_folder);
    session["outputDir"] = canonical_or_given(new_folder);
    session["rampsFolder"] = canonical_or_given(new_ramps);
    writes.push_back({*session_path, session_file_text(session)});
  }

  // Located before the records are written, so that nothing can fail after they commit.
  auto located = locate_job_manifest(new_folder);
  if (!located) return err(located.error());

  auto written = write_job_file_transactional(new_folder, writes);
  if (!written) return err(written.error());
  // Empty when the project has no manifest, which is not an error.
  return located->path;
}

// Success means rolled forward: the records were completed and the project stays in the new
// folder. A completed rollback is still returned as an error, because the move asked for did not
// happen and the caller must stop there.
Status settle_failed_move(const std::string& old_folder, const std::string& new_folder, const std::string& failure) {
  const std::string stays = fmt::format("The project moved, but its path records could not be updated ({}). It remains at {}.",
                                        failure, new_folder);
  if (!pending_journal_ids(new_folder).empty()) {
    // Some records may already name the new folder: finish the transaction rather than undo the move.
    auto tx = new_transaction_id();
    if (!tx) return err(stays);
    // Recovery rewrites job files, so it runs under the job folder's lock, which is held until
    // this block returns.
    auto lock = acquire_portable_lock(new_folder, *tx);
    if (!lock) return err(stays);
    if (Status recovered = recover_rewrite_journal(new_folder); !recovered) return err(stays);
    return {};
  }
  // With no journal pending, renaming back is enough. If that fails too, the message says where
  // the project remains, and its move record stays with it. Otherwise the empty destination is
  // made again and the record removed.
  if (::rename(new_folder.c_str(), old_folder.c_str()) != 0) return err(stays);
  (void)::mkdir(new_folder.c_str(), 0777);
  (void)remove_move_record(old_folder);
  return err(fmt::format("The move was rolled back because project records could not be updated: {}", failure));
}

Outcome change_project_output(App& app, const CallArgs& args) {
  auto moved = move_project(app, args);
  if (!moved) return Outcome::fail(moved.error());
  // An empty manifestPath tells the caller that no manifest was found.
  return Outcome::value_of(nlohmann::ordered_json{{"outputFolder", moved->output_folder},
                                                  {"rampsFolder", moved->ramps_folder},
                                                  {"manifestPath", moved->manifest_path}});
}

}  // namespace vl
