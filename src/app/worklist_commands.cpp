/*
 * Keeps the working list, the moment results and the swept sources in step with the rows the page
 * shows. Sweeping records known job sources in a set, and readmitting accepts files from that set
 * or from the job's current sources and puts their canonical paths back in the list. Removing a
 * clip's last moment result also deletes its guard records. Commands that need a loaded job take
 * the first job folder and answer null or zero without one.
 */
#include "app/worklist_commands.h"

#include <dirent.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "jobfiles/job_file_read.h"
#include "jobfiles/rename.h"
#include "mediatools/working_list.h"
#include "previews/cache.h"
#include "sessions/job_sources.h"
#include "sessions/project_move.h"
#include "core/paths.h"
#include "base/utf8.h"
#include "core/json_text.h"

namespace vl {

namespace {

// The folder of the loaded job (the first job folder), or none without a loaded job.
std::optional<std::string> loaded_job_folder(RuntimeState& state) {
  auto lock = state.job_folders.lock();
  if (state.job_folders.value.empty()) return std::nullopt;
  return state.job_folders.value.front();
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The entry names of a folder; none when it cannot be listed.
std::optional<std::vector<std::string>> list_folder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

// Whether the guard record at the path names this clip under "file".
bool guard_record_names(const std::string& record, const std::string& clip) {
  // An unreadable, badly encoded or malformed record counts as belonging to another clip, so it is
  // never deleted on a guess.
  auto bytes = read_job_file_limited(record, kJobFileReadCap);
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return false;
  nlohmann::json doc = parse_json_or_discarded(*bytes);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto file = doc.find("file");
  return file != doc.end() && file->is_string() && same_path(file->get<std::string>(), clip);
}

// Deletes the leftover guard records of a clip whose last moment result is gone. Holds the
// job-folder list while it scans and deletes; every failure leaves the records as they are.
void clear_guard_records(RuntimeState& state, const std::string& clip) {
  auto lock = state.job_folders.lock();
  if (state.job_folders.value.empty()) return;
  const std::string job_folder = state.job_folders.value.front();
  auto stem = file_stem(clip);
  if (!stem) return;
  const std::string guards = child_path(job_folder, "data/guards");
  auto names = list_folder(guards);
  if (!names) return;
  // The dot ends the stem: for "clip.mov" the prefix "clip." matches "clip.a.json" but not
  // "clip2.a.json". Clips such as "clip.mov" and "clip.mp4" share a prefix, so the record's
  // content decides below.
  const std::string prefix = *stem + ".";
  std::vector<std::string> deletions;
  for (const auto& name : *names) {
    if (!starts_with(name, prefix) || !ends_with(name, ".json")) continue;
    std::string record = child_path(guards, name);
    if (guard_record_names(record, clip)) deletions.push_back(std::move(record));
  }
  if (deletions.empty()) return;
  (void)rename_project_files(job_folder, {}, deletions);  // a failed deletion keeps every record
}

}  // namespace

// Cuts at the last dot only, so "a.b.mov" gives "a.b". A dot in first place does not count as an
// extension.
std::optional<std::string> file_stem(const std::string& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

// Gives one answer per requested file in the same order, so the caller can pair them by position.
// An empty list or a path that cannot be resolved gives "unknown" rather than "out".
Outcome working_list_membership(App& app, const CallArgs& args) {
  nlohmann::ordered_json answers = nlohmann::ordered_json::array();
  auto lock = app.state->working_list.lock();
  const auto& list = app.state->working_list.value;
  for (const auto& file : args.texts("files")) {
    if (list.empty()) {
      answers.push_back("unknown");
      continue;
    }
    auto canonical = canonical_path(file);
    if (!canonical.ok()) {
      answers.push_back("unknown");
      continue;
    }
    answers.push_back(list.count(*canonical) > 0 ? "in" : "out");
  }
  return Outcome::value_of(std::move(answers));
}

Outcome remove_moment_result(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  auto source = require_working_list_source(state, args.text("file"));
  if (!source.ok()) return Outcome::value_of(false);
  // Points into source, which must stay alive until the guard records have been cleared.
  const std::string* clip = &source->second;
  const std::string moment = args.text("moment");
  bool last_of_clip = false;
  {
    // Removing the row and looking for others of the same clip happen under one lock, so no row
    // can be added between them. The scope ends before the guard clean-up, which takes the
    // job-folder lock and reads files.
    auto lock = state.moment_results.lock();
    auto& results = state.moment_results.value;
    auto same_clip = [&](const MomentResult& result) { return same_path(result.file, *clip); };
    size_t removed = results.erase_if([&](const MomentResult& result) {
      return same_clip(result) && result.moment == moment;
    });
    if (removed == 0) return Outcome::value_of(false);
    // A null answer means no row of this clip is left, whatever its moment.
    last_of_clip = results.first_of_file(*clip, nullptr, same_clip) == nullptr;
  }
  if (last_of_clip) clear_guard_records(state, *clip);
  return Outcome::value_of(true);
}

Outcome note_swept_sources(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  auto job_folder = loaded_job_folder(state);
  if (!job_folder) return Outcome::null();
  // The source set is built before the swept-sources lock is taken, so that lock is held only for
  // the inserts.
  std::set<std::string> known = job_source_set(state, *job_folder);
  auto lock = state.swept_sources.lock();
  for (const auto& file : args.texts("files")) {
    // Paths are compared as exact text, and files that are not sources of the loaded job are
    // ignored.
    if (known.count(file) > 0) state.swept_sources.value.insert(file);
  }
  return Outcome::null();
}

Outcome readmit_job_sources(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  auto job_folder = loaded_job_folder(state);
  if (!job_folder) return Outcome::value_of(0);
  // Swept files are merged into the current sources, so a file can come back even if the job's
  // source set no longer names it. The swept set itself is left unchanged.
  std::set<std::string> known = job_source_set(state, *job_folder);
  {
    auto lock = state.swept_sources.lock();
    known.insert(state.swept_sources.value.begin(), state.swept_sources.value.end());
  }
  uint64_t count = 0;
  auto lock = state.working_list.lock();
  for (const auto& file : args.texts("files")) {
    if (known.count(file) == 0) continue;
    // The check above uses the path as given, but the list stores canonical paths, which is what
    // the membership command looks up.
    auto canonical = canonical_path(file);
    if (!canonical.ok()) continue;
    state.working_list.value.insert(*canonical);
    // Counts accepted requests, not new entries: a known file passed twice adds two.
    ++count;
  }
  return Outcome::value_of(count);
}

Outcome move_project_output(App& app, const CallArgs& args) {
  Outcome moved = change_project_output(app, args);
  // Previews are authorised only after a successful move; a failed one returns its error and
  // changes no authorisation here.
  if (moved.ok) authorize_job_previews(app, *app.state);
  return moved;
}

}  // namespace vl
