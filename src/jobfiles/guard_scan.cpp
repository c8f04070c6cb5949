/*
 * Gathers a job's session, manifest, guard and JSON-lines artifacts, parses each of them and turns
 * the parsed values into source references. scan_job_guards builds a list of candidates, sorts it
 * by path, then loads each one and keeps the parsed content in its entry. collect_guard_entry can
 * later hand that content to collect_guard_content, which picks the array and field to read by the
 * entry's kind. Loading and collecting must therefore be given the same kind. Problems that do not
 * stop the open become messages in the scan.
 */
#include "jobfiles/guard_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/core.h>

#include "base/utf8.h"
#include "jobfiles/resolution_cache.h"
#include "jobfiles/strict_json.h"
#include "jobfiles/worker_client.h"
#include "base/result.h"
#include "jobfiles/manifest_locate.h"
#include "core/paths.h"

namespace vl {

namespace {

using nlohmann::json;

constexpr const char* kJsonLinesFiles[] = {"data/engine-anchors.jsonl", "data/ground-truth.jsonl",
                                           "data/correction-notes.jsonl"};

// stat follows links, so a dangling link counts as absent and the artifact is left out without a
// message.
bool path_present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void scan_guards_folder(const std::string& job_folder, GuardScan& scan, std::vector<GuardEntry>& entries) {
  const std::string folder = child_path(job_folder, "data/guards");
  struct stat st {};
  // A job without this folder gets no message; a folder that is there but cannot be opened does.
  if (::stat(folder.c_str(), &st) != 0) return;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    scan.messages.push_back(fmt::format("Skipped diagnostic guards in {}: {}", folder, std::strerror(errno)));
    return;
  }
  collect_guard_listing(folder, [dir]() -> ListingRead {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // clearing errno first is what tells the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry != nullptr) return {ListingRead::Kind::entry, entry->d_name, 0};
    if (errno != 0) return {ListingRead::Kind::failed, "", errno};
    return {ListingRead::Kind::end, "", 0};
  }, scan, entries);
  ::closedir(dir);
}

}  // namespace

void collect_guard_listing(const std::string& folder, const std::function<ListingRead()>& next, GuardScan& scan,
                           std::vector<GuardEntry>& entries) {
  // True only while the previous read failed. The reads entry, failure, entry, failure, failure
  // give two messages: the entry between resets the flag, and the last failure ends the loop
  // unreported.
  bool failed_last = false;
  for (;;) {
    ListingRead read = next();
    if (read.kind == ListingRead::Kind::end) break;
    if (read.kind == ListingRead::Kind::failed) {
      // A reader that fails again at once cannot get past the fault: the rest stays unread.
      if (failed_last) break;
      failed_last = true;
      scan.messages.push_back(fmt::format("Skipped diagnostic guard entry in {}: {}", folder, std::strerror(read.error)));
      continue;
    }
    failed_last = false;
    if (read.name == "." || read.name == "..") continue;
    if (name_extension(read.name) == std::optional<std::string>("json")) {
      entries.push_back({child_path(folder, read.name), "guard", {}});
    }
  }
}

Result<GuardContent> load_guard_entry(const std::string& path, const std::string& kind) {
  auto bytes = read_job_file_via_worker(path);
  if (!bytes.ok()) return err(bytes.error());
  if (!is_valid_utf8(*bytes)) return err(fmt::format("{}: stream did not contain valid UTF-8", path));
  GuardContent content;
  if (kind == "jsonl") {
    std::string_view text = *bytes;
    size_t line_number = 0;
    while (!text.empty()) {
      // Blank lines are counted before they are skipped, so two values with an empty line between
      // them are numbered 1 and 3, as in the file.
      ++line_number;
      size_t feed = text.find('\n');
      std::string_view line = text.substr(0, feed);
      // Without a line feed the rest is the last line, and the empty view ends the loop. A final
      // line feed also leaves an empty view, so it adds no extra line.
      text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (trim_unicode_space(line).empty()) continue;
      auto value = parse_strict_json(line);
      // One bad line fails the entire file; the values parsed before it are dropped.
      if (!value.ok()) return err(fmt::format("{} line {}: {}", path, line_number, value.error()));
      content.lines.emplace_back(line_number, std::move(*value));
    }
    return content;
  }
  auto value = parse_strict_json(*bytes);
  if (!value.ok()) return err(fmt::format("{}: {}", path, value.error()));
  content.document = std::move(*value);
  return content;
}

void collect_guard_content(const GuardContent& content, const std::string& path, const std::string& kind,
                           SourceEvidenceMap& table) {
  if (kind == "jsonl") {
    for (const auto& [line_number, value] : content.lines) {
      if (value.is_object()) collect_source_evidence(value, "file", fmt::format("{} line {}", path, line_number), table);
    }
    return;
  }
  const nlohmann::json& value = content.document;
  const std::string place = utf8_lossy(path);
  // Visits the objects in one top-level array and passes over other items: with an array of one
  // object and the number 5, collect_source_evidence runs once. A missing or non-array member
  // records nothing and is no error.
  auto each = [&](const char* array, const char* field) {
    if (!value.is_object()) return;
    auto it = value.find(array);
    if (it == value.end() || !it->is_array()) return;
    for (const auto& item : *it) {
      if (item.is_object()) collect_source_evidence(item, field, place, table);
    }
  };
  if (kind == "manifest") {
    each("moments", "source");
  } else if (kind == "session") {
    each("rows", "file");
  } else if (kind == "guard" && value.is_object()) {
    collect_source_evidence(value, "file", place, table);
  }
}

Status read_guard_entry(const std::string& path, const std::string& kind, SourceEvidenceMap& table) {
  auto content = load_guard_entry(path, kind);
  if (!content.ok()) return err(content.error());
  collect_guard_content(*content, path, kind, table);
  return {};
}

Status collect_guard_entry(const GuardEntry& entry, SourceEvidenceMap& table) {
  if (!entry.content) return read_guard_entry(entry.path, entry.kind, table);
  collect_guard_content(*entry.content, entry.path, entry.kind, table);
  return {};
}

Result<GuardScan> scan_job_guards(const std::string& job_folder) {
  GuardScan scan;
  std::vector<GuardEntry> entries;
  // Neither name excludes the other, so a job with both files gets two session entries.
  for (const char* session : {"data/session.json", "data/Velloran_session.json"}) {
    const std::string path = child_path(job_folder, session);
    if (path_present(path)) entries.push_back({path, "session", {}});
  }
  auto manifest = locate_job_manifest(job_folder);
  if (!manifest.ok()) {
    scan.messages.push_back(manifest.error());
  } else {
    if (manifest->path) entries.push_back({*manifest->path, "manifest", {}});
    if (!manifest->warning.empty()) scan.messages.push_back(manifest->warning);
  }
  scan_guards_folder(job_folder, scan, entries);
  for (const char* log : kJsonLinesFiles) {
    const std::string path = child_path(job_folder, log);
    if (path_present(path)) entries.push_back({path, "jsonl", {}});
  }
  // Makes the order of entries and of load messages independent of the order in which readdir
  // delivers names.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const GuardEntry& a, const GuardEntry& b) { return path_order_less(a.path, b.path); });

  std::vector<std::string> preflight;
  for (auto& entry : entries) {
    auto read = load_guard_entry(entry.path, entry.kind);
    if (read.ok()) {
      entry.content = std::make_shared<const GuardContent>(std::move(*read));
      scan.entries.push_back(std::move(entry));
    } else if (entry.kind == "session" || entry.kind == "manifest") {
      // Held back instead of returned at once, so that a single refusal names all the sessions and
      // manifests that failed to load.
      preflight.push_back(read.error());
    } else {
      scan.messages.push_back(fmt::format("Skipped malformed diagnostic artifact: {}", read.error()));
    }
  }
  auto outputs = list_job_xml_outputs(job_folder);
  if (!outputs.ok()) {
    scan.messages.push_back(fmt::format("Skipped diagnostic outputs: {}", outputs.error()));
  } else {
    for (const auto& file : *outputs) {
      // Outputs are only checked: they add no entry, and a malformed one still leaves the scan
      // successful.
      if (Status checked = check_xml_well_formed(file); !checked.ok()) {
        scan.messages.push_back(fmt::format("Skipped malformed diagnostic output: {}", checked.error()));
      }
    }
  }
  if (!preflight.empty()) {
    std::string joined;
    for (const auto& error : preflight) joined += (joined.empty() ? "" : "; ") + error;
    return err(fmt::format("Portable relink preflight failed; no files were changed: {}", joined));
  }
  return scan;
}

}  // namespace vl
