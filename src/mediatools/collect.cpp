#include "mediatools/collect.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "base/result.h"
#include "base/utf8.h"
#include "core/pressure.h"
#include "mediatools/classify.h"
#include "mediatools/footage_walk.h"
#include "mediatools/raw_format.h"
#include "core/paths.h"
#include "core/parallel.h"

namespace vl {

namespace {

constexpr const char* kInputFootage = "Input footage";

bool has_dot_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// x rounded to the nearest integer (halves away from zero); negative or NaN as 0, saturating.
template <class T>
T rounded_count(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  double r = std::round(x);
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

// What a dropped path is when it is neither a folder nor a regular file (followed through its
// links), as the refusal names it; none for a folder, a file, or nothing at all.
std::optional<std::string> not_footage(const std::string& given) {
  struct stat own {};
  if (given.empty() || ::lstat(given.c_str(), &own) != 0) return std::nullopt;
  const bool link = S_ISLNK(own.st_mode);
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0) {
    if (errno == ELOOP) return std::string("a symbolic link that loops back on itself, so it leads to no file");
    return std::nullopt;  // a dangling link: gone
  }
  std::string kind;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) kind = "a device";
  else if (S_ISFIFO(st.st_mode)) kind = "a named pipe (FIFO)";
  else if (S_ISSOCK(st.st_mode)) kind = "a socket";
  else return std::nullopt;
  if (!link) return fmt::format("{}, not a video file", kind);
  auto target = canonical_path(given);
  if (!target) return fmt::format("a link to {}, not a video file", kind);
  return fmt::format("a link to {} ({}), not a video file", kind, utf8_lossy(*target));
}

}  // namespace

std::string keep_given_path(const std::string& given, const std::string& resolved) {
  if (!given.empty() && given[0] == '/' && !has_dot_component(given) && stat_is_regular(resolved)) return given;
  return resolved;
}

Result<std::vector<std::string>> resolve_footage_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& given : paths) {
    // A device, a pipe or a link loop dropped as footage is named for what it is.
    if (auto what = not_footage(given)) return err(fmt::format("{} cannot be analysed: it is {}.", utf8_lossy(given), *what));
    auto resolved = resolve_existing_path(given, kInputFootage);
    if (!resolved) return err(resolved.error());
    out.push_back(keep_given_path(given, *resolved));
  }
  return out;
}

Result<std::vector<CollectedEntry>> collect_footage(const std::vector<std::string>& resolved) {
  std::vector<CollectedEntry> entries;
  for (const auto& path : resolved) {
    if (stat_is_folder(path)) {
      std::string prefix;
      if (resolved.size() != 1) prefix = file_name_of(path).value_or("");
      std::vector<FootageFile> found;
      Status walked = collect_footage_files(path, path, prefix, found);
      if (!walked) return err(walked.error());
      for (auto& f : found) entries.push_back({std::move(f.path), std::move(f.relative_dir)});
    } else if (stat_is_regular(path) && is_supported_video_file(path)) {
      // Only regular files become entries: a FIFO or device named like a video is ignored.
      entries.push_back({path, ""});
    }
  }
  if (entries.size() >= 2) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CollectedEntry& x, const CollectedEntry& y) { return path_order_less(x.path, y.path); });
    std::vector<CollectedEntry> kept;
    kept.reserve(entries.size());
    for (auto& e : entries) {
      if (!kept.empty() && same_path(kept.back().path, e.path)) continue;
      kept.push_back(std::move(e));
    }
    entries = std::move(kept);
  }
  return entries;
}

SkippedFile skipped_file(const std::string& path, const std::string& format) {
  auto parent = parent_path(path);
  return SkippedFile{utf8_lossy(path), parent ? utf8_lossy(*parent) : std::string(), format};
}

namespace {

// What one entry turns out to be: a skipped file or a clip job.
struct EntryOutcome {
  std::optional<SkippedFile> skipped;
  std::optional<ClipJob> job;
};

EntryOutcome classify_entry(const CollectedEntry& entry, const std::string& probe_program) {
  if (auto label = raw_format_label(entry.path)) return {skipped_file(entry.path, *label), std::nullopt};
  auto media = probe_media_streams(probe_program, entry.path);
  struct stat st{};
  bool stat_ok = ::stat(entry.path.c_str(), &st) == 0;
  if (!media) {
    return {skipped_file(entry.path, stat_ok && st.st_size == 0 ? kEmptyFileFormat : kUnreadableVideoFormat), std::nullopt};
  }
  ClipJob job;
  job.source = entry.path;
  job.relative_dir = entry.relative_dir;
  job.media = std::move(*media);
  job.source_size = stat_ok ? static_cast<uint64_t>(st.st_size) : 0;
  return {std::nullopt, std::move(job)};
}

}  // namespace

CollectedFootage classify_footage(const std::vector<CollectedEntry>& entries, const std::string& probe_program) {
  // Each probe is a process of its own: up to min(8, cores) run at once, each filling its own
  // slot, and the slots are read in the entries' order, so the result is the sequential one.
  std::vector<EntryOutcome> outcomes(entries.size());
  const size_t workers = std::min<size_t>({size_t{8}, std::max<size_t>(1, physical_cpu_count()), entries.size()});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < entries.size(); i = next.fetch_add(1))
      outcomes[i] = classify_entry(entries[i], probe_program);
  };
  run_on_threads(workers, work);
  CollectedFootage out;
  for (auto& outcome : outcomes) {
    if (outcome.skipped) out.skipped.push_back(std::move(*outcome.skipped));
    if (outcome.job) out.jobs.push_back(std::move(*outcome.job));
  }
  return out;
}

uint8_t colour_code(const std::optional<std::string>& tag) {
  if (!tag) return 255;
  std::string v = ascii_lower(*tag);
  if (v.empty()) return 5;
  if (v == "bt709") return 0;
  if (v == "bt2020" || v == "bt2020nc") return 1;
  if (v == "smpte2084") return 2;
  if (v == "arib-std-b67") return 3;
  if (v == "unknown" || v == "unspecified") return 4;
  return 5;
}

MediaSummary media_summary(const ClipJob& job) {
  const auto& m = job.media;
  MediaSummary s;
  s.duration_ms = rounded_count<uint64_t>(m.duration_seconds * 1000.0);
  s.width = m.width;
  s.height = m.height;
  s.fps_milli = rounded_count<uint32_t>(m.fps * 1000.0);
  s.audio_sample_rate_hz = m.audio_sample_rate_hz;
  s.audio_channels = m.audio_channels;
  s.container = static_cast<uint8_t>(m.container);
  s.video_codec = static_cast<uint8_t>(m.video_codec);
  s.pixel_format = static_cast<uint8_t>(m.pixel_format);
  auto tag = [&](std::optional<std::string> ColourTags::*field) -> std::optional<std::string> {
    if (!m.colour) return std::nullopt;
    return (*m.colour).*field;
  };
  s.primaries_code = colour_code(tag(&ColourTags::colour_primaries));
  s.transfer_code = colour_code(tag(&ColourTags::colour_transfer));
  s.matrix_code = colour_code(tag(&ColourTags::colour_matrix));
  s.audio_codec = static_cast<uint8_t>(m.audio_codec);
  s.has_audio = m.has_audio;
  return s;
}

}  // namespace vl
