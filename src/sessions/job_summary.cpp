/*
 * Produces a job's name, its number of distinct sources and their total recorded size without
 * opening the job. The path is resolved to a job folder, then one JSON file is read: the session
 * if there is one, else the manifest. Sizes come from that file's entries, not from the media on
 * disk. Expected failures travel back as error results, and the call handler turns those and stray
 * exceptions into a failed outcome.
 */
#include "sessions/job_summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <set>

#include <fmt/core.h>

#include "base/files.h"
#include "base/result.h"
#include "base/utf8.h"
#include "jobfiles/job_folder.h"
#include "sessions/job_open.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "jobfiles/manifest_locate.h"

namespace vl {

namespace {

constexpr uint64_t kSummaryCap = 16 * 1024 * 1024;

}  // namespace

Result<nlohmann::ordered_json> job_summary_task(const std::string& path) {
  using nlohmann::json;
  auto resolved = resolve_existing_path(path, "Session path");
  if (!resolved) return err(resolved.error());
  auto job = recognise_job_root(*resolved);
  if (!job) return err("That path is not a recognised Velloran job.");
  auto session = session_file_path(*job);
  auto manifest = locate_job_manifest(*job);
  if (!manifest) return err(manifest.error());
  std::optional<std::string> file = session ? session : manifest->path;
  if (!file) return err("That job has no readable session or manifest.");
  const std::string name = utf8_lossy(file_name_of(*job).value_or(""));

  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return err(fmt::format("Cannot inspect {}: {}", *file, std::strerror(errno)));
  // Too large at this point still gives a reply, with zero counts; growing past the cap after this
  // check is an error below.
  if (static_cast<uint64_t>(st.st_size) > kSummaryCap) {
    return nlohmann::ordered_json{{"name", name}, {"clipCount", 0}, {"sourceBytes", 0}};
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(fmt::format("Cannot read {}: {}", *file, std::strerror(errno)));
  FdGuard guard{fd};
  // The extra byte tells a file of exactly 16777216 bytes, which is accepted, from one that has
  // outgrown the cap.
  std::string bytes(kSummaryCap + 1, '\0');
  int error = 0;
  size_t got = read_fully(fd, bytes.data(), bytes.size(), &error);
  if (error != 0) return err(fmt::format("Cannot read {}: {}", *file, std::strerror(error)));
  if (got > kSummaryCap) return err("The saved job summary is unexpectedly large.");
  bytes.resize(got);

  if (auto deep = json_nesting_error(bytes)) return err(fmt::format("Cannot read saved job summary: {}", *deep));
  json doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::exception& e) {
    return err(fmt::format("Cannot read saved job summary: {}", e.what()));
  }
  const json* entries = nullptr;
  const char* key = "file";
  if (doc.is_object() && doc.contains("rows") && doc["rows"].is_array()) {
    entries = &doc["rows"];
  } else if (doc.is_object() && doc.contains("moments") && doc["moments"].is_array()) {
    entries = &doc["moments"];
    key = "source";
  }
  std::set<std::string> seen;
  uint64_t total = 0;
  if (entries) {
    for (const auto& entry : *entries) {
      if (!entry.is_object()) continue;
      auto source = entry.find(key);
      if (source == entry.end() || !source->is_string() || source->get_ref<const std::string&>().empty()) continue;
      // The first entry of a source decides its size. Entries a with 10, a with 10 and b without a
      // size give clipCount 2 and sourceBytes 10.
      if (!seen.insert(source->get<std::string>()).second) continue;
      auto size = entry.find("sizeBytes");
      if (size == entry.end() || !size->is_number_unsigned()) continue;
      const uint64_t add = size->get<uint64_t>();
      // Stops at the maximum instead of wrapping: with 5 left below it, adding 10 yields the
      // maximum.
      total = add > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + add;
    }
  }
  return nlohmann::ordered_json{{"name", name}, {"clipCount", seen.size()}, {"sourceBytes", total}};
}

Outcome reopen_job_summary(App&, const CallArgs& args) {
  try {
    auto summary = job_summary_task(args.text("path"));
    if (!summary) return Outcome::fail(summary.error());
    return Outcome::value_of(std::move(*summary));
  } catch (const std::exception& e) {
    return Outcome::fail(std::string("Job summary task failed: ") + e.what());
  }
}

}  // namespace vl
