#pragma once
// The job XML readers of the portability code as fuzz entry points: the well-formedness check and
// the asset relink. Each takes any bytes and must neither crash, hang nor leak.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vlfuzz {

void check_xml_well_formed(const uint8_t* data, size_t size);
void rewrite_xml_assets(const uint8_t* data, size_t size);

struct PortabilityTarget {
  std::string_view name;  // also the seed folder's name under tests/fuzz/corpus
  void (*run)(const uint8_t* data, size_t size);
};

const std::vector<PortabilityTarget>& portability_targets();

}  // namespace vlfuzz
