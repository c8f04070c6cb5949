#pragma once
// Originals still waiting for proxies: those that no link of the originals store points to.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "originals/originals_types.h"

namespace vl {

struct NeedsProxyRow {
  std::string file;
  std::string folder;
  std::string format;
};

// The originals in key order whose path no link's originalPath equals (exact text).
std::vector<NeedsProxyRow> originals_store_rows(const OriginalsStore& store);

// [{file, folder, format}, …] in row order.
nlohmann::json needs_proxies_json(const std::vector<NeedsProxyRow>& rows);

}  // namespace vl
