#pragma once
// The engine's readers of outside and cached bytes, as fuzz entry points. Each takes any bytes
// and must neither crash, hang nor leak; the libFuzzer programs and the seed replay share them.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vlfuzz {

struct Target {
  std::string_view name;  // also the seed folder's name under tests/fuzz/corpus
  void (*run)(const uint8_t* data, size_t size);
};

const std::vector<Target>& targets();

}  // namespace vlfuzz
