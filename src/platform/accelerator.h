#pragma once
// Turns the product's shortcut text ("Cmd+Option+A") into the X11 key-grab form ("<Super><Alt>a").
#include <string>

#include "base/result.h"

namespace vl::platform {

// Modifiers: Cmd/Command/Super/Meta → <Super>, Option/Alt → <Alt>, Ctrl/Control → <Control>,
// Shift → <Shift> (any letter case). The one key: a letter (lower-cased), a digit, or F1–F24.
// An error naming the part that cannot be read otherwise.
Result<std::string> x11_accelerator(const std::string& accelerator);

}  // namespace vl::platform
