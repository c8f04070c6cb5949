#pragma once
// Erasing the trims that were rendered only as the substrate of something else.
#include <string>

namespace vl {

struct App;

// For every substrate row of the clip: its trim is deleted when it is a regular file (not a
// link) inside the job's output folder, else only forgotten; a trim that cannot be deleted
// stays named by its row. Sends `substrate-trims-erased` {file, erased, cleared} when either
// list has entries.
void erase_substrate_trims(App& app, const std::string& clip);

}  // namespace vl
