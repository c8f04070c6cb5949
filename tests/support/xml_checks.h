#pragma once
// Written timelines read back by an independent reader (libxml2's xmllint).
#include <string>

namespace vltest {

// Well formed, and every clip-item invariant editing applications rely on counts 0.
void expect_sound_xmeml(const std::string& text, const std::string& what);
// Valid against the FCPXML 1.8 DTD.
void expect_valid_fcpxml(const std::string& text, const std::string& what);

}  // namespace vltest
