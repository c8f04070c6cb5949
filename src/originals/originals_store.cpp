/*
 * Adds a job's stored originals records to a JSON object for its reader. The file is parsed once:
 * the typed store built from it yields the needsProxies list, and the raw value is passed on with
 * members the typed store does not hold.
 */
#include "originals/originals_store.h"

#include <fmt/format.h>

#include "jobfiles/job_file_read.h"
#include "sessions/needs_proxies.h"
#include "sessions/paths.h"

namespace vl {

namespace {

// An absent member and one that is not a string both read as empty text.
std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Lenient by design of its checks: a wrongly typed section or entry is left out and the rest is
// kept.
OriginalsStore originals_store_from_json(const nlohmann::json& value) {
  OriginalsStore store;
  if (!value.is_object()) return store;
  if (auto originals = value.find("originals"); originals != value.end() && originals->is_object()) {
    for (const auto& [key, record] : originals->items()) {
      if (!record.is_object()) continue;
      store.originals[key] = {text_member(record, "path"), text_member(record, "folder"), text_member(record, "format")};
    }
  }
  if (auto links = value.find("links"); links != value.end() && links->is_object()) {
    for (const auto& [key, link] : links->items()) {
      if (!link.is_object()) continue;
      store.links[key] = {text_member(link, "originalPath")};
    }
  }
  return store;
}

Status originals_store_value(const std::string& job_folder, nlohmann::json& object) {
  const std::string path = child_path(job_folder, "data/originals.json");
  if (!stat_is_regular(path)) return {};
  auto bytes = read_job_file_limited(path, kJobFileReadCap);
  if (!bytes) return err(fmt::format("Cannot read the originals records {}: {}", path, bytes.error()));
  // With exceptions off, broken JSON comes back as a discarded value. The object is not touched
  // until this check has passed.
  nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return err(fmt::format("Cannot read the originals records {}: not a JSON object", path));
  }
  if (!object.is_object()) object = nlohmann::json::object();
  // Must come before the next line, which moves `value` away.
  object["needsProxies"] = needs_proxies_json(originals_store_rows(originals_store_from_json(value)));
  object["originalsStore"] = std::move(value);
  return {};
}

}  // namespace vl
