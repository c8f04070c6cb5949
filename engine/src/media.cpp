#include "media.h"

namespace vl {
// Bodies follow.
}  // namespace vl
