#pragma once
// Poster frames for the review list: one JPEG 320 pixels wide per source and quarter second,
// grabbed once by vl-render into the job's data/cache/thumbnails folder.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace vl {

struct App;
struct RuntimeState;

// The quarter-second slot of a time: negative and not-a-number times are 0; times 4, rounded
// half away from zero.
int64_t thumbnail_slot(double at_seconds);

// The grab's arguments (after the program).
std::vector<std::string> thumbnail_grab_args(double at_seconds, const std::string& source, const std::string& partial);

// The thumbnail's path, grabbed now or found in the cache, or one sentence.
Result<std::string> get_thumbnail(App& app, RuntimeState& state, const std::string& source_path, double at_seconds);

}  // namespace vl
