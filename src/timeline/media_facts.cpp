#include "timeline/media_facts.h"

namespace vl {

void probe_media_facts(const std::string&) {}

}  // namespace vl
