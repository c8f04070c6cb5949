#include "fuzz/portability_targets.h"

#include <string>

#include "jobfiles/resolution_cache.h"
#include "jobfiles/xml_assets.h"

namespace vlfuzz {

namespace {

std::string_view bytes_portability_targets(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

}  // namespace

void check_xml_well_formed(const uint8_t* data, size_t size) {
  (void)vl::check_xml_text_well_formed("fuzz.xml", bytes_portability_targets(data, size));
}

void rewrite_xml_assets(const uint8_t* data, size_t size) {
  // A job folder that does not exist: no file index, so nothing outside the input is read.
  static const vl::ResolutionMap resolved = [] {
    vl::ResolutionMap map;
    map["/fuzz/source.mov"].path = "/fuzz/moved & \"quoted\".mov";
    return map;
  }();
  std::string_view text = bytes_portability_targets(data, size);
  auto out = vl::rewrite_xml_assets(text, "/nonexistent/velloran-fuzz-job", resolved);
  // Only attribute values change: everything outside them is copied, so nothing is lost.
  if (out && out->find("src=\"") == std::string::npos) __builtin_trap();
}

}  // namespace vlfuzz
