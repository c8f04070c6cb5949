#pragma once
// Reading a job's originals records into a session or job reply.
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "originals/originals_types.h"

namespace vl {

// The store from the JSON of data/originals.json: "originals" {key: {path, folder, format}}
// and "links" {key: {originalPath}}; members of other shapes are passed over.
OriginalsStore originals_store_from_json(const nlohmann::json& value);

// When the job's data/originals.json is a regular file: reads it and sets the object's
// "needsProxies" (originals no link points to) and "originalsStore" (the store as read).
// Otherwise changes nothing. A file that cannot be read or is not a JSON object is an error.
Status originals_store_value(const std::string& job_folder, nlohmann::json& object);

}  // namespace vl
