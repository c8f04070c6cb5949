#pragma once
// Written timelines read back by an independent reader (libxml2's xmllint).
#include <string>

namespace vltest {

// Well formed, and every clip-item invariant editing applications rely on counts 0.
void expect_sound_xmeml(const std::string& text, const std::string& what);
// Well formed, and valid against the FCPXML 1.8 DTD that VL_FCPXML_DTD names (skipped, with one
// line, when it names none).
void expect_valid_fcpxml(const std::string& text, const std::string& what);

}  // namespace vltest
