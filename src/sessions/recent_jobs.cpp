#include "sessions/recent_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/core.h>

#include "app/app_paths.h"
#include "jobfiles/lock.h"
#include "media/tools.h"
#include "sessions/file_names.h"
#include "sessions/paths.h"

namespace vl {

namespace {

constexpr uint64_t kRegistryCap = 16 * 1024 * 1024;

std::string text_of(const nlohmann::json& job, const char* key) {
  auto it = job.find(key);
  return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t count_of(const nlohmann::json& job, const char* key) {
  auto it = job.find(key);
  return it != job.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

std::string last_component(const std::string& path) {
  auto name = file_name_of(path);
  return name ? *name : path;
}

// The folder's label: its name, with " +N" when N more footage folders follow.
std::string footage_label(const RecentJob& job, size_t parents) {
  if (job.footage_folders.empty()) return job.job_label;
  std::vector<std::string_view> parts = path_components(job.footage_folders.front());
  std::string label;
  size_t take = std::min(parts.size(), parents + 1);
  for (size_t i = parts.size() - take; i < parts.size(); ++i) {
    if (!label.empty()) label += " / ";
    label += std::string(parts[i]);
  }
  if (job.footage_folders.size() > 1) label += fmt::format(" +{}", job.footage_folders.size() - 1);
  return label;
}

}  // namespace

std::mutex& recent_jobs_mutex() {
  static std::mutex mutex;
  return mutex;
}

Result<std::string> recent_jobs_path() {
  auto support = app_support_dir();
  if (!support) return err(fmt::format("Recent jobs folder unavailable: {}", support.error()));
  return *support + "/recent-jobs.json";
}

Result<RecentJobsRegistry> read_recent_jobs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return RecentJobsRegistry{};
  auto text = read_regular_file(path, kRegistryCap, true);
  if (!text) return err("Recent jobs registry could not be read.");
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("jobs") || !doc["jobs"].is_array()) {
    return err("Recent jobs registry is not valid JSON.");
  }
  if (!doc.contains("version") || !doc["version"].is_number_unsigned() || doc["version"].get<uint64_t>() != 1) {
    return err("Recent jobs registry has an unsupported schema version.");
  }
  RecentJobsRegistry registry;
  for (const auto& item : doc["jobs"]) {
    if (registry.jobs.size() == kRecentJobsKept) break;
    if (!item.is_object()) return err("Recent jobs registry is not valid JSON.");
    RecentJob job;
    job.manifest_path = text_of(item, "manifestPath");
    job.output_folder = text_of(item, "outputFolder");
    job.ramps_folder = text_of(item, "rampsFolder");
    job.job_label = text_of(item, "jobLabel");
    job.project_name = text_of(item, "projectName");
    job.app_version = text_of(item, "appVersion");
    job.updated_at = text_of(item, "updatedAt");
    if (auto it = item.find("footageFolders"); it != item.end() && it->is_array()) {
      for (const auto& f : *it)
        if (f.is_string()) job.footage_folders.push_back(f.get<std::string>());
    }
    job.clip_count = count_of(item, "clipCount");
    job.moment_count = count_of(item, "momentCount");
    job.missing = item.value("missing", false);
    if (auto it = item.find("missingReason"); it != item.end() && it->is_string()) job.missing_reason = it->get<std::string>();
    registry.jobs.push_back(std::move(job));
  }
  return registry;
}

void merge_recent_jobs(std::vector<RecentJob>& jobs) {
  std::vector<size_t> parents(jobs.size(), 0);
  for (size_t round = 0; round < 8; ++round) {
    std::map<std::string, std::vector<size_t>> by_label;
    for (size_t i = 0; i < jobs.size(); ++i) {
      jobs[i].job_label = footage_label(jobs[i], parents[i]);
      by_label[jobs[i].job_label].push_back(i);
    }
    bool collided = false;
    for (const auto& [label, owners] : by_label) {
      if (owners.size() < 2 || label.empty()) continue;
      collided = true;
      for (size_t i : owners) ++parents[i];
    }
    if (!collided) break;
  }
}

void fill_recent_job_labels(std::vector<RecentJob>& jobs) {
  for (auto& job : jobs) {
    std::string fallback;
    if (auto name = file_name_of(job.manifest_path)) {
      auto ext = name_extension(*name);
      fallback = ext ? name->substr(0, name->size() - ext->size() - 1) : *name;
    }
    if (fallback.empty()) fallback = last_component(job.output_folder);
    fallback = fallback.empty() ? std::string("Velloran") : sanitize_file_name(fallback);
    if (job.project_name.empty()) job.project_name = fallback;
    if (job.job_label.empty()) job.job_label = fallback;
  }
}

Status write_recent_jobs(const std::string& path, const RecentJobsRegistry& registry) {
  auto folder = parent_path(path);
  if (!folder) return err("Recent jobs registry has no parent folder.");
  if (!make_folders(*folder)) return err("Recent jobs folder could not be created.");
  nlohmann::ordered_json doc;
  doc["version"] = registry.version;
  doc["jobs"] = nlohmann::ordered_json::array();
  for (const auto& job : registry.jobs) {
    nlohmann::ordered_json j;
    j["manifestPath"] = job.manifest_path;
    j["outputFolder"] = job.output_folder;
    j["rampsFolder"] = job.ramps_folder;
    j["jobLabel"] = job.job_label;
    j["projectName"] = job.project_name;
    j["appVersion"] = job.app_version;
    j["updatedAt"] = job.updated_at;
    j["footageFolders"] = job.footage_folders;
    j["clipCount"] = job.clip_count;
    j["momentCount"] = job.moment_count;
    j["missing"] = job.missing;
    if (job.missing_reason) j["missingReason"] = *job.missing_reason;
    doc["jobs"].push_back(std::move(j));
  }
  std::string bytes;
  try {
    bytes = doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return err("Recent jobs registry could not be encoded.");
  }
  std::string temporary = fmt::format("{}.{}.tmp", path, ::getpid());
  (void)::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err("Recent jobs registry could not be written.");
  {
    FdGuard guard{fd};
    if (!write_all_fd(fd, bytes) || sync_fd(fd) != 0) {
      ::unlink(temporary.c_str());
      return err("Recent jobs registry could not be written.");
    }
    if (::fchmod(fd, 0644) != 0) {
      ::unlink(temporary.c_str());
      return err("Recent jobs registry permissions could not be set.");
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return err("Recent jobs registry could not be replaced.");
  }
  return {};
}

nlohmann::json recent_job_json(const RecentJob& job) {
  nlohmann::json j = {{"appVersion", job.app_version},   {"clipCount", job.clip_count},
                      {"footageFolders", job.footage_folders}, {"jobLabel", job.job_label},
                      {"manifestPath", job.manifest_path}, {"missing", job.missing},
                      {"momentCount", job.moment_count}, {"outputFolder", job.output_folder},
                      {"projectName", job.project_name}, {"rampsFolder", job.ramps_folder},
                      {"updatedAt", job.updated_at}};
  if (job.missing_reason) j["missingReason"] = *job.missing_reason;
  return j;
}

}  // namespace vl
