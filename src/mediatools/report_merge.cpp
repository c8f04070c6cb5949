#include "mediatools/report_merge.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/text.h"
#include "base/utf8.h"
#include "jobfiles/cloud.h"
#include "jobfiles/job_file_read.h"
#include "jobfiles/journal.h"
#include "mediatools/job_guards.h"
#include "mediatools/output_folders.h"
#include "core/paths.h"

namespace vl {

namespace {

// A row's key as two views of its line, standing for the text head + "|" + tail: two keys are
// equal when those texts are, however they split.
struct RowKey {
  std::string_view head;
  std::string_view tail;
};

struct RowKeyHash {
  size_t operator()(const RowKey& key) const {
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over the key's text
    auto feed = [&](std::string_view part) {
      for (unsigned char c : part) hash = (hash ^ c) * 0x100000001b3ull;
    };
    feed(key.head);
    feed("|");
    feed(key.tail);
    return static_cast<size_t>(hash);
  }
};

struct RowKeyEqual {
  bool operator()(const RowKey& a, const RowKey& b) const {
    if (a.head.size() + a.tail.size() != b.head.size() + b.tail.size()) return false;
    if (a.head.size() == b.head.size()) return a.head == b.head && a.tail == b.tail;
    // Different splits: compare head + "|" + tail piece by piece.
    auto at = [](const RowKey& k, size_t i) {
      return i < k.head.size() ? k.head[i] : i == k.head.size() ? '|' : k.tail[i - k.head.size() - 1];
    };
    const size_t size = a.head.size() + 1 + a.tail.size();
    for (size_t i = 0; i < size; ++i) {
      if (at(a, i) != at(b, i)) return false;
    }
    return true;
  }
};

RowKey row_key_views(std::string_view line) {
  size_t first = line.find("\",");
  size_t last = line.rfind(",\"");
  return {first == std::string_view::npos ? line : line.substr(0, first),
          last == std::string_view::npos ? line : line.substr(last + 2)};
}

// Views into the texts being merged, which outlive the state.
struct MergeState {
  std::optional<std::string_view> header;
  std::vector<std::string_view> rows;                            // the latest line of each key, in first-met order
  std::unordered_map<RowKey, size_t, RowKeyHash, RowKeyEqual> index;  // key → its place in rows
};

void reserve_for(MergeState& state, std::string_view text) {
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  state.rows.reserve(state.rows.size() + lines);
  state.index.reserve(state.index.size() + lines);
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
      if (!state.header) state.header = line;
      continue;
    }
    if (trim_ascii_space(line).empty()) continue;
    auto [it, inserted] = state.index.emplace(row_key_views(line), state.rows.size());
    if (inserted) {
      state.rows.push_back(line);
    } else {
      state.rows[it->second] = line;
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
  out += state.header ? *state.header : std::string_view(kDefaultReportHeader);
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
  reserve_for(state, existing);
  parse_into(state, existing);
  for (const auto& text : per_run) parse_into(state, text);
  return compose_text(state);
}

std::string report_row_key(std::string_view line) {
  RowKey views = row_key_views(line);
  std::string key;
  key.reserve(views.head.size() + views.tail.size() + 1);
  key.append(views.head).append("|").append(views.tail);
  return key;
}

std::vector<std::string> worker_report_paths(const std::string& job_folder) {
  std::string data = child_path(job_folder, "data");
  std::vector<std::string> reports;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(data.c_str()), ::closedir);
    if (!dir) return reports;
    while (dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (is_valid_utf8(name) && is_worker_report_name(name)) reports.push_back(child_path(data, name));
    }
  }
  // By path, component by component in byte order: within one folder, by name bytes.
  std::stable_sort(reports.begin(), reports.end());
  return reports;
}

void merge_worker_reports(const std::string& job_folder) {
  if (portable_paths_enabled() && is_shared_cloud_job(job_folder)) return;
  std::string data = child_path(job_folder, "data");
  std::vector<std::string> reports = worker_report_paths(job_folder);
  if (reports.empty()) return;

  MergeState state;  // views into `existing` and `texts`
  std::string target = child_path(data, "report.csv");
  // The existing report first; the per-run files are deleted only once the merged text is
  // written, so that a failed write loses no row.
  auto existing = read_job_file_limited(target, kJobFileReadCap);
  if (existing) {
    if (!is_valid_utf8(*existing)) return;
    reserve_for(state, *existing);
    parse_into(state, *existing);
  } else {
    // Only an absent report starts empty; one that is there but cannot be read must not be
    // replaced by a merge that lacks its rows.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) return;
  }

  std::vector<std::string> merged;
  std::vector<std::string> texts;
  texts.reserve(reports.size());  // never moved once read: the state views them
  for (const auto& report : reports) {
    auto text = read_report_text(report);
    if (!text) continue;
    texts.push_back(std::move(*text));
    parse_into(state, texts.back());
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
