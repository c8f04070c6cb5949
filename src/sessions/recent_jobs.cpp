/*
 * Keeps the list of recent jobs in one JSON file in the app support folder. A change goes through
 * rewrite_recent_jobs, which holds the mutex while it reads the file, applies the caller's change,
 * refreshes labels and project names and writes the result back. Reading is strict, so one bad
 * entry rejects the whole file, and the rewrite then sets that file aside and starts an empty
 * list. Writing fills a temporary file and renames it over the old one. The plain read and write
 * functions take no lock, so a caller combining them must hold recent_jobs_mutex itself.
 */
#include "sessions/recent_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/core.h>

#include "core/app_paths.h"
#include "jobfiles/lock.h"
#include "jobfiles/strict_json.h"
#include "base/files.h"
#include "base/result.h"
#include "base/utf8.h"
#include "platform/platform.h"
#include "core/paths.h"
#include "jobfiles/set_aside.h"

namespace vl {

namespace {

using nlohmann::json;

// rewrite_recent_jobs compares errors with these two texts to recognise a damaged file. An error
// worded otherwise makes it stop and leave the file where it is.
constexpr const char* kNotValid = "Recent jobs registry is not valid JSON.";
constexpr const char* kNotRead = "Recent jobs registry could not be read.";

// Reads one entry; false when a required field is missing or a field has the wrong type.
bool read_entry(const json& item, RecentJob& job) {
  if (!item.is_object()) return false;
  // "Not required" covers absence only: a missing rampsFolder keeps its default, but one that is
  // null or a number rejects the entry.
  auto text = [&](const char* key, std::string& out, bool required) {
    auto it = item.find(key);
    if (it == item.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // Counts must be present and be whole numbers from zero up; -1 and 2.0 are both refused.
  auto count = [&](const char* key, uint64_t& out) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_number_unsigned()) return false;
    out = it->get<uint64_t>();
    return true;
  };
  // A false answer can leave the job half filled, so the caller must drop it.
  if (!text("manifestPath", job.manifest_path, true) || !text("outputFolder", job.output_folder, true) ||
      !text("rampsFolder", job.ramps_folder, false) || !text("jobLabel", job.job_label, true) ||
      !text("projectName", job.project_name, false) || !text("updatedAt", job.updated_at, true) ||
      !count("clipCount", job.clip_count) || !count("momentCount", job.moment_count) ||
      !text("appVersion", job.app_version, true)) {
    return false;
  }
  auto folders = item.find("footageFolders");
  if (folders == item.end() || !folders->is_array()) return false;
  for (const auto& folder : *folders) {
    if (!folder.is_string()) return false;
    job.footage_folders.push_back(folder.get<std::string>());
  }
  if (auto it = item.find("missing"); it != item.end()) {
    if (!it->is_boolean()) return false;
    job.missing = it->get<bool>();
  }
  // Unlike the optional texts above, null is accepted here and means the same as no reason.
  if (auto it = item.find("missingReason"); it != item.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    job.missing_reason = it->get<std::string>();
  }
  return true;
}

// "recent-jobs.json.<pid>.<16 hex digits>.tmp": a name no other writer uses.
std::string temporary_name(const std::string& path) {
  unsigned char bytes[8] = {};
  if (!platform::system_entropy().fill(bytes, sizeof bytes)) {
    // Without system entropy the clock is mixed with a counter, so two calls in the same clock
    // tick still get different names. The process id in the name separates processes.
    static std::atomic<uint64_t> counter{0};
    uint64_t mixed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mixed >> (8 * i));
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return fmt::format("{}.{}.{}.tmp", path, ::getpid(), hex);
}

std::string quoted(const std::string& text) { return json(text).dump(); }  // throws on invalid UTF-8

}  // namespace

// Built on first use. It is not recursive: a thread that already holds it must not call
// rewrite_recent_jobs, and neither may the change function passed to it.
std::mutex& recent_jobs_mutex() {
  static std::mutex mutex;
  return mutex;
}

Result<std::string> recent_jobs_path() {
  auto support = app_support_dir();
  if (!support) return err(fmt::format("Recent jobs folder unavailable: {}", support.error()));
  return child_path(*support, "recent-jobs.json");
}

Result<RecentJobsRegistry> read_recent_jobs(const std::string& path) {
  struct stat st {};
  // A first run has no file yet and starts from an empty registry instead of an error.
  if (::stat(path.c_str(), &st) != 0) return RecentJobsRegistry{};
  if (!S_ISREG(st.st_mode)) return err(kNotRead);
  auto text = read_regular_file(path, kRecentJobsReadCap, true);
  if (!text) return err(kNotRead);
  auto doc = parse_strict_json(*text);
  if (!doc || !doc->is_object()) return err(kNotValid);
  auto version = doc->find("version");
  auto jobs = doc->find("jobs");
  if (version == doc->end() || !version->is_number_unsigned() || version->get<uint64_t>() > 255) return err(kNotValid);
  if (jobs == doc->end() || !jobs->is_array()) return err(kNotValid);
  RecentJobsRegistry registry;
  for (const auto& item : *jobs) {
    RecentJob job;
    if (!read_entry(item, job)) return err(kNotValid);
    registry.jobs.push_back(std::move(job));
  }
  // Checked after the entries, so a file of version 2 gets this error only if its entries can be
  // read. A version of 256 was already refused above as not valid.
  if (version->get<uint64_t>() != 1) return err("Recent jobs registry has an unsupported schema version.");
  // Cuts from the end, so the entries at the front survive. The file itself gets shorter at the
  // next rewrite.
  if (registry.jobs.size() > kRecentJobsKept) registry.jobs.resize(kRecentJobsKept);
  return registry;
}

Result<std::string> recent_jobs_text(const RecentJobsRegistry& registry) {
  // quoted() throws on text that is not valid UTF-8; the handler below turns that into an ordinary
  // error for the whole registry.
  try {
    std::string out = fmt::format("{{\n  \"version\": {},\n  \"jobs\": ", static_cast<unsigned>(registry.version));
    if (registry.jobs.empty()) return out + "[]\n}";
    out += "[\n";
    for (size_t i = 0; i < registry.jobs.size(); ++i) {
      const RecentJob& job = registry.jobs[i];
      out += "    {\n";
      // Ends each field with a comma, so it cannot write the last one of an entry. That is why
      // "missing" is written by hand without a comma and "missingReason" brings its own in front.
      auto field = [&](const char* key, const std::string& value) {
        out += fmt::format("      \"{}\": {},\n", key, value);
      };
      field("manifestPath", quoted(job.manifest_path));
      field("outputFolder", quoted(job.output_folder));
      field("rampsFolder", quoted(job.ramps_folder));
      field("jobLabel", quoted(job.job_label));
      field("projectName", quoted(job.project_name));
      if (job.footage_folders.empty()) {
        field("footageFolders", "[]");
      } else {
        out += "      \"footageFolders\": [\n";
        for (size_t f = 0; f < job.footage_folders.size(); ++f) {
          out += "        " + quoted(job.footage_folders[f]) + (f + 1 < job.footage_folders.size() ? ",\n" : "\n");
        }
        out += "      ],\n";
      }
      field("updatedAt", quoted(job.updated_at));
      field("clipCount", std::to_string(job.clip_count));
      field("momentCount", std::to_string(job.moment_count));
      field("appVersion", quoted(job.app_version));
      out += fmt::format("      \"missing\": {}", job.missing ? "true" : "false");
      if (job.missing_reason) out += ",\n      \"missingReason\": " + quoted(*job.missing_reason);
      out += i + 1 < registry.jobs.size() ? "\n    },\n" : "\n    }\n";
    }
    return out + "  ]\n}";
  } catch (const json::exception&) {
    return err("Recent jobs registry could not be encoded.");
  }
}

Status write_recent_jobs(const std::string& path, const RecentJobsRegistry& registry) {
  auto folder = parent_path(path);
  if (!folder || folder->empty()) return err("Recent jobs registry has no parent folder.");
  if (!make_folders(*folder)) return err("Recent jobs folder could not be created.");
  // Encoded before any file is opened, so a registry that cannot be encoded leaves no temporary
  // file behind.
  auto bytes = recent_jobs_text(registry);
  if (!bytes) return err(bytes.error());
  const std::string temporary = temporary_name(path);
  // The temporary lies beside the target, so the later rename stays on one file system and readers
  // see either the whole old list or the whole new one. O_EXCL refuses a name that already exists.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err("Recent jobs registry could not be written.");
  auto fail = [&](const char* message) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return err(message);
  };
  // The mode given to open is narrowed by the umask; this sets exactly owner read and write.
  if (::fchmod(fd, 0600) != 0) return fail("Recent jobs registry permissions could not be set.");
  // The bytes are synced before the rename, so that after a crash the real name does not point at
  // contents that never reached the disk.
  if (!write_all_fd(fd, *bytes) || sync_fd(fd) != 0) return fail("Recent jobs registry could not be written.");
  // Does not use fail(), which would close the descriptor a second time; by then another thread
  // could have been given the same number.
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    return err("Recent jobs registry could not be written.");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return err("Recent jobs registry could not be replaced.");
  }
  (void)sync_directory(*folder);  // the rename is done; a folder that cannot be synced changes nothing
  return {};
}

Result<RecentJobsRegistry> rewrite_recent_jobs(const std::string& path,
                                               const std::function<Status(RecentJobsRegistry&)>& change) {
  // Held from the read to the write, so two updates in this process cannot overwrite each other's
  // changes.
  std::lock_guard<std::mutex> lock(recent_jobs_mutex());
  auto registry = read_recent_jobs(path);
  if (!registry && (registry.error() == kNotValid || registry.error() == kNotRead)) {
    // A damaged registry would keep the Recent menus broken and new jobs out of them for good.
    const std::string why = registry.error() == kNotValid ? "it is not valid JSON" : "it could not be read";
    // The damaged file is moved away before a new one is written. If that fails, nothing is
    // written and the damaged file stays in place.
    auto aside = set_damaged_file_aside(path, damaged_stamp());
    if (!aside) return err(fmt::format("Recent jobs registry is damaged ({}) and could not be set aside: {}", why, aside.error()));
    registry = RecentJobsRegistry{};
    // The notice travels only in the returned registry; recent_jobs_text does not write it to the
    // file.
    registry->set_aside_notice = fmt::format("The Recent jobs list was damaged ({}); it was kept as {} and a new list was started.",
                                             why, file_name_of(*aside).value_or(*aside));
    std::fprintf(stderr, "Velloran: %s\n", registry->set_aside_notice->c_str());
  }
  // Other errors, such as an unsupported version, end here with the file untouched.
  if (!registry) return registry;
  // An empty function is allowed and just refreshes the labels and names. A change that fails
  // keeps the new list from being written.
  if (change) {
    if (Status changed = change(*registry); !changed) return err(changed.error());
  }
  // Runs after the change so that entries it added or edited are covered too.
  label_recent_jobs(registry->jobs);
  fill_recent_project_names(registry->jobs);
  if (Status written = write_recent_jobs(path, *registry); !written) return err(written.error());
  return registry;
}

// The result is valid UTF-8, which quoted() needs. Separators become forward slashes: "Jobs\Trip"
// turns into "Jobs/Trip".
std::string registry_path_text(std::string_view path) {
  std::string text = utf8_lossy(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// Has the same fields in the same order as recent_jobs_text. A new field has to be added here,
// there and in read_entry, or it is lost on one of the ways.
nlohmann::ordered_json recent_job_json(const RecentJob& job) {
  nlohmann::ordered_json j;
  j["manifestPath"] = job.manifest_path;
  j["outputFolder"] = job.output_folder;
  j["rampsFolder"] = job.ramps_folder;
  j["jobLabel"] = job.job_label;
  j["projectName"] = job.project_name;
  j["footageFolders"] = job.footage_folders;
  j["updatedAt"] = job.updated_at;
  j["clipCount"] = job.clip_count;
  j["momentCount"] = job.moment_count;
  j["appVersion"] = job.app_version;
  j["missing"] = job.missing;
  if (job.missing_reason) j["missingReason"] = *job.missing_reason;
  return j;
}

nlohmann::ordered_json recent_jobs_json(const RecentJobsRegistry& registry) {
  nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
  for (const auto& job : registry.jobs) jobs.push_back(recent_job_json(job));
  return nlohmann::ordered_json{{"version", registry.version}, {"jobs", std::move(jobs)}};
}

}  // namespace vl
