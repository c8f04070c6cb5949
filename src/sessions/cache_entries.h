#pragma once
// Project cache helpers: sizes measured without following links, and the deletion of one cache
// entry inside a project's data folder.
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace vl {

struct OriginalsRuntime;

// Bytes under the path without following links: a link counts 0, a regular file its length, a
// folder the sum of its entries, a missing path 0.
uint64_t directory_size(const std::string& path);

// Deletes a cache folder and everything in it (links inside it are removed as links, never
// followed) and answers the bytes it held, measured first. A path that does not exist (or a link
// to nothing) answers 0 and is left alone; the path itself being a link is refused with
// "Refusing to clear linked cache {path}."; a failed removal, a regular file in the folder's
// place included, gives "Could not clear {path}: {reason}", and what was removed stays removed.
Result<uint64_t> clear_cache_entry(const std::string& path);

// Runs `work` on the job's "data" folder, opened relative to the job folder and never through a
// link in its place (such a link is refused with "Refusing to clear linked cache {job}/data.").
// Without a data folder `work` does not run and the answer is 0.
Result<uint64_t> with_job_data_folder(const std::string& job_folder,
                                      const std::function<Result<uint64_t>(int data_folder)>& work);

// clear_cache_entry for the folder data/<name> of a job, working relative to the opened job
// folder: neither "data" nor the entry is followed when it is a link, so nothing outside the job
// is touched.
Result<uint64_t> clear_job_cache_entry(const std::string& job_folder, const std::string& name);

// Forgets what the in-memory originals state holds for the job folder (the caller holds the
// state's lock): the job's records, the whole lookup of files already seen, and the job's loaded
// proxy-folder decisions (decisions loaded from another job's file stay). No file is touched.
void forget_job_originals_state(OriginalsRuntime& originals, const std::string& job_folder);

}  // namespace vl
