#pragma once
// The job XML readers of the portability code as fuzz entry points: the well-formedness check and
// the asset relink (listed with the other app targets). Each takes any bytes and must neither
// crash, hang nor leak.
#include <cstddef>
#include <cstdint>

namespace vlfuzz {

void check_xml_well_formed(const uint8_t* data, size_t size);
void rewrite_xml_assets(const uint8_t* data, size_t size);

}  // namespace vlfuzz
