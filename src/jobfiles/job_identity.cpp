/*
 * Reduces a moments manifest to one SHA-256 digest that depends only on which clips it lists.
 * compute_job_identity locates, reads and parses the manifest, then hands the document to
 * job_identity_of_manifest. That takes one text per moment from moment_clip_identity, lowercases
 * and sorts the texts and hashes them in that order.
 */
#include "jobfiles/job_identity.h"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

#include "jobfiles/digest.h"
#include "jobfiles/strict_json.h"
#include "jobfiles/worker_client.h"
#include "jobfiles/manifest_locate.h"
#include "core/paths.h"

namespace vl {

namespace {

std::optional<std::string> non_empty_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> moment_clip_identity(const nlohmann::json& moment) {
  if (!moment.is_object()) return std::nullopt;
  if (auto full = non_empty_text(moment, "fullFingerprintSha256")) return full;
  auto fingerprint = moment.find("fingerprint");
  // A "fingerprint" that is a string settles the matter even when empty: the answer is then none,
  // and "mid" is not tried.
  if (fingerprint != moment.end() && fingerprint->is_string()) return non_empty_text(moment, "fingerprint");
  auto contract = moment.find("midContract");
  bool mid_contract = contract != moment.end() && contract->is_number_integer() && contract->get<int64_t>() == 2;
  if (mid_contract) return non_empty_text(moment, "mid");
  return std::nullopt;
}

Result<std::optional<std::string>> compute_job_identity(const std::string& job_folder) {
  auto location = locate_job_manifest(job_folder);
  if (!location.ok()) return err(location.error());
  // A job without a manifest is a plain none, not an error.
  if (!location->path) return std::optional<std::string>();
  const std::string& manifest = *location->path;
  auto bytes = read_job_file_via_worker(manifest);
  if (!bytes.ok()) return err(bytes.error());
  auto parsed = parse_strict_json(*bytes);
  if (!parsed.ok()) return err(fmt::format("{}: {}", manifest, parsed.error()));
  return job_identity_of_manifest(*parsed);
}

std::optional<std::string> job_identity_of_manifest(const nlohmann::json& root) {
  if (!root.is_object()) return std::optional<std::string>();
  auto moments = root.find("moments");
  if (moments == root.end() || !moments->is_array() || moments->empty()) return std::optional<std::string>();
  std::vector<std::string> identities;
  identities.reserve(moments->size());
  for (const auto& moment : *moments) {
    auto identity = moment_clip_identity(moment);
    // One moment without an identity leaves the whole job without one, since a digest of the rest
    // would pass for another job's.
    if (!identity) return std::optional<std::string>();
    identities.push_back(ascii_lower(*identity));
  }
  std::stable_sort(identities.begin(), identities.end());
  Sha256 digest;
  if (!digest.ok()) return std::optional<std::string>();
  for (const auto& identity : identities) {
    digest.update(identity.data(), identity.size());
    // The NUL closes each text, so "ab","c" and "a","bc" hash differently. A clip listed twice is
    // hashed twice.
    digest.update("\0", 1);
  }
  return std::optional<std::string>(digest.hex());
}

}  // namespace vl
