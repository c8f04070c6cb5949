#include "diagnostics/ids.h"

#include "base/text.h"
#include "platform/platform.h"

namespace vl {

Result<std::string> make_random_hex_id(platform::Entropy& entropy) {
  unsigned char bytes[16];
  if (!entropy.fill(bytes, sizeof bytes)) return err("The system supplied no random bytes.");
  return hex_text(bytes, sizeof bytes);
}

void log_diagnostic_event(App& /*app*/, DiagnosticEvent /*event*/) {
  // The diagnostics event log does not exist yet; nothing is recorded.
}

}  // namespace vl
