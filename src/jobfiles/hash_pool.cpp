/*
 * Asks the worker for a full fingerprint of each source, one call after another.
 */
#include "jobfiles/hash_pool.h"

#include "jobfiles/worker_client.h"

namespace vl {

std::vector<std::optional<std::string>> hash_sources_in_pool(const std::vector<std::string>& sources) {
  std::vector<std::optional<std::string>> hashes;
  hashes.reserve(sources.size());
  for (const auto& source : sources) {
    auto hash = fingerprint_via_worker(source, FingerprintKind::full, kFullHashDeadline);
    if (hash && !hash->empty()) {
      hashes.emplace_back(*hash);
    } else {
      // The empty slot keeps hashes aligned with sources by index when one fails.
      hashes.emplace_back(std::nullopt);
    }
  }
  return hashes;
}

}  // namespace vl
