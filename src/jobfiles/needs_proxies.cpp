/*
 * Lists the originals that no link refers to and turns the rows into JSON. Links are matched by
 * the path they hold, not by their map key, so the linked paths are first gathered into a set that
 * each original's path is then looked up in.
 */
#include "jobfiles/needs_proxies.h"

#include <set>

namespace vl {

std::vector<NeedsProxyRow> originals_without_proxies(const OriginalsStore& store, const std::set<std::string>& linked) {
  std::vector<NeedsProxyRow> rows;
  for (const auto& [key, original] : store.originals) {
    if (!linked.count(original.path)) rows.push_back({original.path, original.folder, original.format});
  }
  return rows;
}

std::vector<NeedsProxyRow> originals_store_rows(const OriginalsStore& store) {
  std::set<std::string> linked;
  for (const auto& [key, link] : store.links) linked.insert(link.original_path);
  return originals_without_proxies(store, linked);
}

nlohmann::json needs_proxies_json(const std::vector<NeedsProxyRow>& rows) {
  nlohmann::json list = nlohmann::json::array();
  for (const NeedsProxyRow& row : rows) {
    list.push_back(nlohmann::json{{"file", row.file}, {"folder", row.folder}, {"format", row.format}});
  }
  return list;
}

}  // namespace vl
