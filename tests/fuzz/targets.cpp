/*
 * Passes raw bytes to the readers of JSON, cached records, analysis results and probe output. Some
 * targets only require the reader to return, while others trap when an accepted input breaks a
 * round trip or a value range. Rejected input is a normal outcome.
 */
#include "fuzz/targets.h"

#include <string>

#include "base/json.h"
#include "curve/luma.h"
#include "measure/measure.h"
#include "measure/secondcheck.h"
#include "measure/shake.h"
#include "media/media.h"

namespace vlfuzz {

namespace {

std::string_view bytes_targets(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

void json(const uint8_t* d, size_t n) {
  auto v = vl::parse_json(bytes_targets(d, n));
  // What was read writes and reads back to the same value.
  if (v.ok()) {
    std::string text = vl::to_json_text(v.value());
    auto again = vl::parse_json(text);
    // Compares the written texts, so writing must be stable after one pass.
    if (!again.ok() || vl::to_json_text(again.value()) != text) __builtin_trap();
  }
}

void vlm(const uint8_t* d, size_t n) {
  auto records = vl::decode_vlm(bytes_targets(d, n));
  // Whatever is accepted reads back the same after writing.
  if (records) {
    auto again = vl::decode_vlm(vl::encode_vlm(*records));
    // Only the number of records is compared, not their contents.
    if (!again || again->size() != records->size()) __builtin_trap();
  }
}

void shake_cache(const uint8_t* d, size_t n) { (void)vl::decode_shake_cache(bytes_targets(d, n)); }

// The first two bytes choose the frame size; the rest is the result file.
void analysis_result(const uint8_t* d, size_t n) {
  if (n < 2) return;
  // Each byte gives a size from 16 to 16 + 255 * 8 = 2056, so neither side is ever zero.
  double w = 16 + d[0] * 8, h = 16 + d[1] * 8;
  (void)vl::parse_analysis_bytes(bytes_targets(d + 2, n - 2), w, h, 5000);
}

void motion_json(const uint8_t* d, size_t n) {
  (void)vl::records_from_motion_json(std::string(bytes_targets(d, n)));
}

void probe_output(const uint8_t* d, size_t n) {
  auto p = vl::read_probe_output(bytes_targets(d, n), "/clip.mov");
  // An accepted probe must have a positive rate and size.
  if (p.ok() && !(p->fps > 0 && p->width > 0 && p->height > 0)) __builtin_trap();
}

void luma_json(const uint8_t* d, size_t n) { (void)vl::luma_rows_from_json(bytes_targets(d, n)); }

}  // namespace

// Names must match the corpus folders, which the replay test builds from them.
const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {"json", json},
      {"vlm", vlm},
      {"shake_cache", shake_cache},
      {"analysis_result", analysis_result},
      {"motion_json", motion_json},
      {"probe_output", probe_output},
      {"luma_json", luma_json},
  };
  return all;
}

}  // namespace vlfuzz
