#pragma once
// The application's readers of outside XML as fuzz entry points (see targets.h). Built into the
// app-side fuzz library and the normal test run.
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace vlfuzz {

const std::vector<Target>& app_targets();

// Mutates the seed bytes with a fixed-seed generator: `rounds` inputs per seed (byte flips,
// inserts of XML punctuation, deletions, splices of another seed).
std::vector<std::string> mutate_seeds(const std::vector<std::string>& seeds, unsigned seed, int rounds);

}  // namespace vlfuzz
