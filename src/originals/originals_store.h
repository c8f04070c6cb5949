#pragma once
// Reading and writing a job's originals store, data/originals.json.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "originals/originals_types.h"

namespace vl {

// The job folder's data/originals.json as a store. A missing file is an empty store (version 2);
// a legacy file (a links object alone) reads as version 2 with those links. Never writes.
Result<OriginalsStore> read_originals_registry(const std::string& job_folder);

// The store as an object, members in the file's order (every member, null for absent paths).
nlohmann::ordered_json originals_store_object(const OriginalsStore& store);

// The bytes of data/originals.json: two-space indentation, no line end after the closing brace.
Result<std::string> originals_store_json(const OriginalsStore& store);

enum class MatchRowField {
  analysed_path,
  original_path,
  matched_by,
  confidence,
  candidates,
  sidecar_present,
  reviewed,
  search_scope,
};

// The match-row member a name denotes, byte for byte; none for any other name.
std::optional<MatchRowField> match_row_field(std::string_view name);

// When the job's data/originals.json is a regular file: reads it and sets the object's
// "needsProxies" (originals no link points to) and "originalsStore" (the store as read).
// Otherwise changes nothing.
Status originals_store_value(const std::string& job_folder, nlohmann::json& object);

}  // namespace vl
