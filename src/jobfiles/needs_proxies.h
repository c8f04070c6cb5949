#pragma once
// Originals still waiting for proxies: those that no link of the originals store points to.
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/originals_types.h"

namespace vl {

struct NeedsProxyRow {
  std::string file;
  std::string folder;
  std::string format;
};

// The store's originals, in path order, whose path is not in `linked`.
std::vector<NeedsProxyRow> originals_without_proxies(const OriginalsStore& store, const std::set<std::string>& linked);

// The originals in key order whose path no link's originalPath equals (exact text).
std::vector<NeedsProxyRow> originals_store_rows(const OriginalsStore& store);

// [{file, folder, format}, …] in row order.
nlohmann::json needs_proxies_json(const std::vector<NeedsProxyRow>& rows);

}  // namespace vl
