/*
 * Turns user text into file names and finds a job's session file and moments manifest. The
 * manifest search lists the folder's manifests in name order, then looks among them for the
 * caller's path and after that for the path kept in a session file. A lone manifest is taken even
 * without a match, while several without a match are an error, so the caller gets no guess.
 */
#include "sessions/job_layout.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "jobfiles/job_file_read.h"
#include "jobfiles/unicode_text.h"
#include "sessions/paths.h"

namespace vl {

namespace {

// The manifest path a session file records, when it records a non-blank one.
std::optional<std::string> recorded_manifest(const std::string& job_folder) {
  // Each failure moves on to the next file, so a damaged session file, or one with a blank path,
  // still lets the older one answer.
  for (const std::string& session : {child_path(job_folder, "data/session.json"), child_path(job_folder, "Velloran_session.json")}) {
    auto bytes = read_job_file_limited(session, kJobFileReadCap);
    if (!bytes.ok()) continue;
    auto value = nlohmann::json::parse(*bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) continue;
    auto it = value.find("manifestPath");
    if (it == value.end() || !it->is_string()) continue;
    std::string text = it->get<std::string>();
    if (trim_unicode_space(text).empty()) continue;
    return text.front() == '/' ? text : child_path(job_folder, text);
  }
  return std::nullopt;
}

// An equal file name is enough, which keeps a record good after the job folder has moved:
// /old/job/a.vlmoments still finds /new/job/a.vlmoments.
bool matches(const std::string& candidate, const std::string& path) {
  if (same_path(candidate, path)) return true;
  auto a = file_name_of(candidate);
  auto b = file_name_of(path);
  return a && b && *a == *b;
}

}  // namespace

std::string sanitize_file_name(const std::string& text) {
  // Drop control characters and the nine reserved ones; white-space runs become one blank.
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    // Tab and line feed go here, before the white-space test, so "a", tab, "b" gives "ab", while
    // blanks between them give "a b". Code point 0 must go here too, as strchr below would find it
    // at the end of its list.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    if (c < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<char>(c)) != nullptr) continue;
    if (is_unicode_space(c)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
      continue;
    }
    append_utf8(piece, c);
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += pieces[i];
  }
  size_t dots = joined.find_first_not_of('.');
  // "..take" gives "take"; a text of dots alone becomes empty and ends as the fixed name below.
  joined.erase(0, dots == std::string::npos ? joined.size() : dots);
  std::string trimmed(trim_unicode_space(joined));
  std::string cut;
  size_t count = 0;
  // Counted in code points, not bytes, so no character is split; 80 of them can take up to 320
  // bytes. The second trim removes a blank left at the cut.
  for (size_t i = 0; i < trimmed.size() && count < 80; ++count) append_utf8(cut, next_code_point(trimmed, i));
  std::string result(trim_unicode_space(cut));
  return result.empty() ? "Velloran" : result;
}

std::optional<std::string> session_file_path(const std::string& job_folder) {
  std::string session = child_path(job_folder, "data/session.json");
  if (stat_is_regular(session)) return session;
  std::string legacy = child_path(job_folder, "Velloran_session.json");
  if (stat_is_regular(legacy)) return legacy;
  return std::nullopt;
}

Result<ManifestLocation> locate_job_manifest(const std::string& job_folder,
                                             const std::optional<std::string>& preferred) {
  DIR* dir = ::opendir(job_folder.c_str());
  if (dir == nullptr) {
    return err(fmt::format("Cannot inspect job folder {}: {}", job_folder, std::strerror(errno)));
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (lower_extension(name) != "vlmoments") continue;
    if (stat_is_regular(child_path(job_folder, name))) names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; once sorted, the same files give the same first match in each run.
  std::sort(names.begin(), names.end());
  ManifestLocation found;
  if (names.empty()) return found;
  std::vector<std::string> candidates;
  for (const auto& name : names) candidates.push_back(child_path(job_folder, name));

  auto first_match = [&](const std::string& path) -> std::optional<std::string> {
    for (const auto& candidate : candidates)
      if (matches(candidate, path)) return candidate;
    return std::nullopt;
  };
  std::optional<std::string> chosen;
  if (preferred) chosen = first_match(*preferred);
  // A preferred path that matches nothing is not an error: the recorded one is tried next.
  if (!chosen) {
    if (auto recorded = recorded_manifest(job_folder)) chosen = first_match(*recorded);
  }
  if (!chosen) {
    if (candidates.size() == 1) {
      found.path = candidates.front();
      return found;
    }
    return err(fmt::format(
        "Multiple .vlmoments manifests found in {} and none is recorded for this job. Open it from Recent or "
        "remove the unrelated manifest.",
        job_folder));
  }
  found.path = chosen;
  if (candidates.size() > 1) {
    found.warning = fmt::format("Multiple .vlmoments manifests found in {}; using recorded {}.", job_folder,
                                utf8_lossy(file_name_of(*chosen).value_or("")));
  }
  return found;
}

}  // namespace vl
