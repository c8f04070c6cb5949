#pragma once
// Turns the product's shortcut text ("Cmd+Option+A") into the X11 key-grab form ("<Super><Alt>a").
#include <string>
#include <utility>

#include "base/result.h"

namespace vl::platform {

// The modifier bits (ShortcutModifier) of a shortcut text, the grab form of those modifiers in
// the order written ("<Super><Alt>"), and its last part, the key, as written. Modifiers:
// Cmd/Command/Super/Meta, Option/Alt, Ctrl/Control, Shift (any letter case). An error naming the
// part that cannot be read otherwise.
struct AcceleratorParts {
  unsigned modifiers = 0;
  std::string grab_modifiers;
  std::string key;
};
Result<AcceleratorParts> split_accelerator(const std::string& accelerator);

// The grab form with the key restricted to a letter (lower-cased), a digit, or F1–F24.
Result<std::string> x11_accelerator(const std::string& accelerator);

}  // namespace vl::platform
