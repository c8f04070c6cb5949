/*
 * Looks for a saved session in an output folder and, when one is found, answers with its summary
 * and a fresh folder path for the incoming footage. The command body passes its arguments and the
 * current time to inspect_output_folder, which resolves the folder, has the session's JSON text
 * reduced to counts and names, and then works out the proposed path. JSON null stands for no
 * session, while session text that does not parse only leaves the summary fields empty. The
 * proposed folder is named here but not created.
 */
#include "app/inspect_output.h"

#include <set>

#include <fmt/format.h>

#include "jobfiles/job_file_read.h"
#include "base/utf8.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "jobfiles/job_folder.h"

namespace vl {

namespace {

// A session file above this size is not summarised (its summary fields stay empty).
constexpr uint64_t kSessionSummaryCap = 16 * 1024 * 1024;

// Goes down to the minute, so 09:05 ends in "0905" and two calls within one minute give the same
// stamp.
std::string local_stamp(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H%M", &local);
  return std::string(text, n);
}

// The path as its components joined again ("/" first for an absolute path).
std::string normalized(std::string_view path) {
  std::string out;
  for (auto part : path_components(path)) {
    if (part == "/") {
      out.assign(1, '/');
      continue;
    }
    // The root already ends in a slash, so "/", "a", "b" become "/a/b" and not "//a/b".
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

std::string joined(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  return child_path(base, name);
}

// Whether `path` starts with all of `prefix`'s components.
bool starts_with_path(std::string_view path, std::string_view prefix) {
  auto whole = path_components(path);
  auto head = path_components(prefix);
  if (head.size() > whole.size()) return false;
  for (size_t i = 0; i < head.size(); ++i)
    if (whole[i] != head[i]) return false;
  return true;
}

// Folds ASCII capitals only, so "Users" and "VOLUMES" both match; proposed_output_path then names
// no folder after them and uses its fallback.
bool excluded_folder_name(const std::string& name) {
  std::string lower = name;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "users" || lower == "volumes";
}

// The folder an incoming path stands for: itself when it is a folder, else its parent; none for
// a path without a parent.
std::optional<std::string> incoming_folder(const std::string& path) {
  // A path with a NUL byte is not looked up, as the system would read it cut short; it counts as a
  // file and gives its parent.
  bool folder = path.find('\0') == std::string::npos && stat_is_folder(path);
  if (folder) return normalized(path);
  return parent_path(path);
}

// The clip name of a session row: its "clip", else the last component of its "file".
std::optional<std::string> row_clip_name(const nlohmann::json& row) {
  if (!row.is_object()) return std::nullopt;
  auto clip = row.find("clip");
  if (clip != row.end() && clip->is_string() && !clip->get<std::string>().empty()) return clip->get<std::string>();
  auto file = row.find("file");
  if (file != row.end() && file->is_string()) return file_name_of(file->get<std::string>());
  return std::nullopt;
}

}  // namespace

SessionSummary summarize_session_text(const std::string& text) {
  SessionSummary summary;
  nlohmann::json doc = parse_json_or_discarded(text);
  if (doc.is_discarded()) return summary;
  if (doc.is_object()) {
    // The first of these keys that is present decides, even when its value is not a string;
    // saved_at then stays null and later keys are not tried.
    for (const char* key : {"savedAt", "saved_at", "timestamp"}) {
      auto it = doc.find(key);
      if (it == doc.end()) continue;
      if (it->is_string()) summary.saved_at = it->get<std::string>();
      break;
    }
    auto rows = doc.find("rows");
    if (rows != doc.end() && rows->is_array()) {
      std::set<std::string> seen;
      for (const auto& row : *rows) {
        auto name = row_clip_name(row);
        // Rows without a name and repeated names are skipped here but still count as moments: rows
        // A, A, B and one nameless give 4 moments and 2 clips.
        if (!name || !seen.insert(*name).second) continue;
        if (summary.clip_names.size() < 3) summary.clip_names.push_back(*name);
      }
      summary.moment_count = rows->size();
      summary.clip_count = seen.size();
    }
  }
  return summary;
}

std::string proposed_output_path(const std::vector<std::string>& incoming, const std::string& stamp) {
  const std::string fallback = fmt::format("Velloran Output \u2014 {}", stamp);
  std::vector<std::string> folders;
  for (const auto& path : incoming) {
    if (auto folder = incoming_folder(path)) folders.push_back(normalized(*folder));
  }
  if (folders.empty()) return fallback;

  // Starts from the first folder and climbs until each other folder lies under it: /jobs/wed/a and
  // /jobs/wed/b meet at /jobs/wed, which proposes "wed — Velloran <stamp>" in /jobs. Whole
  // components are compared, so /jobs/we is no prefix of /jobs/wed.
  std::string common = folders.front();
  for (size_t i = 1; i < folders.size(); ++i) {
    while (!starts_with_path(folders[i], common)) {
      auto up = parent_path(common);
      // Without a parent there is nothing left to climb to, and the loop has to end here.
      if (!up) break;
      common = *up;
    }
  }
  auto name = file_name_of(common);
  if (name && !name->empty() && is_valid_utf8(*name) && !excluded_folder_name(*name)) {
    std::string parent = parent_path(common).value_or(".");
    return joined(parent, fmt::format("{} \u2014 Velloran {}", *name, stamp));
  }
  const std::string& first = folders.front();
  // A first folder without a parent serves as the base itself when it is absolute; a relative one
  // gives the current folder.
  std::string base = parent_path(first).value_or(!first.empty() && first.front() == '/' ? first : ".");
  return joined(base, fallback);
}

nlohmann::ordered_json inspect_output_folder(const std::string& output_path,
                                             const std::vector<std::string>& incoming, std::time_t now) {
  if (trim_unicode_space(output_path).empty()) return nullptr;
  auto folder = canonical_path(output_path);
  if (!folder.ok()) return nullptr;
  auto session = session_file_path(*folder);
  if (!session) return nullptr;

  SessionSummary summary;
  // A failed read is no error: the session exists, so the answer is still given, with null counts
  // and no names.
  if (auto bytes = read_job_file_limited(*session, kSessionSummaryCap); bytes.ok()) {
    summary = summarize_session_text(*bytes);
  }
  nlohmann::ordered_json answer;
  answer["sessionPath"] = canonical_or_given(*session);
  answer["folderName"] = utf8_lossy(file_name_of(*folder).value_or(""));
  answer["savedAt"] = summary.saved_at;
  answer["momentCount"] = summary.moment_count;
  answer["clipCount"] = summary.clip_count;
  answer["clipNames"] = summary.clip_names;
  answer["proposedOutputPath"] = proposed_output_path(incoming, local_stamp(now));
  return answer;
}

Outcome inspect_output_session(App&, const CallArgs& args) {
  return Outcome::value_of(inspect_output_folder(args.text("outputPath"), args.texts("incomingPaths"), std::time(nullptr)));
}

}  // namespace vl
