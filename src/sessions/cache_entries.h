#pragma once
// Project cache helpers: sizes measured without following links, and the deletion of one cache
// entry inside a project's data folder.
#include <cstdint>
#include <string>

#include "base/result.h"

namespace vl {

struct OriginalsRuntime;

// Bytes under the path without following links: a link counts 0, a regular file its length, a
// folder the sum of its entries, a missing path 0.
uint64_t directory_size(const std::string& path);

// Deletes a file or a whole folder tree (links inside it are removed, never followed) and answers
// the bytes it held; 0 when the path's metadata cannot be read; "Refusing to clear linked cache
// {path}." for a link; "Could not clear {path}: {reason}" when the deletion fails.
Result<uint64_t> clear_cache_entry(const std::string& path);

// Forgets the in-memory originals records of the job folder (the caller holds the store's lock);
// no file is touched.
void clear_analysis_cache_keep_decisions(OriginalsRuntime& originals, const std::string& job_folder);

}  // namespace vl
