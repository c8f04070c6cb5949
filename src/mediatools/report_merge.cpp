#include "mediatools/report_merge.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/utf8.h"
#include "jobfiles/cloud.h"
#include "jobfiles/job_file_read.h"
#include "jobfiles/journal.h"
#include "mediatools/job_guards.h"
#include "mediatools/output_folders.h"
#include "sessions/paths.h"

namespace vl {

namespace {

struct MergeState {
  std::optional<std::string> header;
  std::vector<std::string> rows;                  // the latest line of each key, in first-met order
  std::unordered_map<std::string, size_t> index;  // key → its place in rows
};

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

void parse_into(MergeState& state, std::string_view text) {
  bool first = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = end == std::string_view::npos ? text.substr(pos) : text.substr(pos, end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool header = first && line.size() > 4 && line.substr(0, 5) == "clip,";
    first = false;
    if (header) {
      if (!state.header) state.header = std::string(line);
      continue;
    }
    if (is_blank(line)) continue;
    std::string key = report_row_key(line);
    auto [it, inserted] = state.index.emplace(std::move(key), state.rows.size());
    if (inserted) {
      state.rows.emplace_back(line);
    } else {
      state.rows[it->second] = std::string(line);
    }
  }
}

// The file's text when it is a readable regular file of UTF-8 within the job-file limit.
std::optional<std::string> read_report_text(const std::string& path) {
  auto bytes = read_job_file_limited(path, kJobFileReadCap);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string compose_text(const MergeState& state) {
  size_t size = (state.header ? state.header->size() : 100) + 1;
  for (const auto& row : state.rows) size += row.size() + 1;
  std::string out;
  out.reserve(size);
  out += state.header ? *state.header : std::string(kDefaultReportHeader);
  out += '\n';
  for (const auto& row : state.rows) {
    out += row;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string compose_merged_report(std::string_view existing, const std::vector<std::string>& per_run) {
  MergeState state;
  parse_into(state, existing);
  for (const auto& text : per_run) parse_into(state, text);
  return compose_text(state);
}

std::string report_row_key(std::string_view line) {
  size_t first = line.find("\",");
  size_t last = line.rfind(",\"");
  std::string_view head = first == std::string_view::npos ? line : line.substr(0, first);
  std::string_view tail = last == std::string_view::npos ? line : line.substr(last + 2);
  std::string key;
  key.reserve(head.size() + tail.size() + 1);
  key.append(head).append("|").append(tail);
  return key;
}

void merge_worker_reports(const std::string& job_folder) {
  if (portable_paths_enabled() && is_shared_cloud_job(job_folder)) return;
  std::string data = child_path(job_folder, "data");
  std::vector<std::string> reports;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(data.c_str()), ::closedir);
    if (!dir) return;
    while (dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (is_valid_utf8(name) && is_worker_report_name(name)) reports.push_back(child_path(data, name));
    }
  }
  if (reports.empty()) return;
  // By path, component by component in byte order: within one folder, by name bytes.
  std::stable_sort(reports.begin(), reports.end());

  MergeState state;
  std::string target = child_path(data, "report.csv");
  // The existing report first; the per-run files are deleted only once the merged text is
  // written, so that a failed write loses no row.
  auto existing = read_job_file_limited(target, kJobFileReadCap);
  if (existing) {
    if (!is_valid_utf8(*existing)) return;
    parse_into(state, *existing);
  } else {
    // Only an absent report starts empty; one that is there but cannot be read must not be
    // replaced by a merge that lacks its rows.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) return;
  }

  std::vector<std::string> merged;
  for (const auto& report : reports) {
    auto text = read_report_text(report);
    if (!text) continue;
    parse_into(state, *text);
    merged.push_back(report);
  }

  if (!write_job_file(job_folder, target, compose_text(state))) return;
  for (const auto& report : merged) (void)guard_job_file_deletion(job_folder, report);
}

bool report_row_before(const MomentResult& a, const MomentResult& b) {
  if (a.relative_dir != b.relative_dir) return a.relative_dir < b.relative_dir;
  if (a.creation_time != b.creation_time) {
    if (!a.creation_time) return true;
    if (!b.creation_time) return false;
    return *a.creation_time < *b.creation_time;
  }
  if (a.file != b.file) return a.file < b.file;
  if (a.moment.size() != b.moment.size()) return a.moment.size() < b.moment.size();
  return a.moment < b.moment;
}

void sort_report_rows(std::vector<MomentResult>& rows) { std::stable_sort(rows.begin(), rows.end(), report_row_before); }

}  // namespace vl
