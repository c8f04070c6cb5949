#pragma once
// Reading and writing a job's originals store, data/originals.json.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/originals_types.h"

namespace vl {

// The words of a JSON library message after its "[json.exception…] " tag (they name line and
// column for a syntax error).
std::string json_error_words(std::string_view what);

// The job folder's data/originals.json as a store. A missing file is an empty store (version 2);
// a legacy file (a links object alone) reads as version 2 with those links. Never writes.
Result<OriginalsStore> read_originals_registry(const std::string& job_folder);

// A store from a JSON value of the file's form (or the legacy links object), with the file
// reader's rules and messages.
Result<OriginalsStore> originals_store_from_value(const nlohmann::json& value);

// The store as an object, members in the file's order (every member, null for absent paths).
// This is also the store object of the originals review and of the originals-state event.
nlohmann::ordered_json originals_store_object(const OriginalsStore& store);

// A match row from its object form (members it does not know are skipped), with the store
// reader's messages.
Result<MatchRow> match_row_from_value(const nlohmann::json& value);

// {analysedPath, originalPath (or null), matchedBy, confidence, candidates, sidecarPresent,
// reviewed, searchScope}: a review row of the store and a row of the match reply.
nlohmann::ordered_json match_row_object(const MatchRow& row);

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
