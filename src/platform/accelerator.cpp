/*
 * Parses a shortcut text in two stages: split_accelerator reads everything before the last plus
 * sign as modifiers, and x11_accelerator then restricts the key and joins both into the grab form.
 * Modifiers are gathered as bits and as text in the order written. Names match in any ASCII letter
 * case, and the first part that cannot be read ends the parse with an error.
 */
#include "platform/accelerator.h"

#include <fmt/core.h>

#include "base/result.h"
#include "base/text.h"
#include "platform/platform.h"

namespace vl::platform {
namespace {

std::string lower(std::string_view text) {
  std::string out;
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

struct Modifier {
  const char* grab;
  unsigned bit;
};

std::optional<Modifier> modifier(const std::string& name) {
  if (name == "cmd" || name == "command" || name == "super" || name == "meta") return Modifier{"<Super>", kShortcutCmd};
  if (name == "option" || name == "alt") return Modifier{"<Alt>", kShortcutOption};
  if (name == "ctrl" || name == "control") return Modifier{"<Control>", kShortcutControl};
  if (name == "shift") return Modifier{"<Shift>", kShortcutShift};
  return std::nullopt;
}

}  // namespace

Result<AcceleratorParts> split_accelerator(const std::string& accelerator) {
  auto parts = split_at(accelerator, '+');
  if (parts.size() < 2) return err(fmt::format("the key combination \"{}\" has no modifier", accelerator));
  AcceleratorParts out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto mod = modifier(lower(parts[i]));
    if (!mod) return err(fmt::format("unknown modifier \"{}\"", parts[i]));
    // The bit test drops repeats and synonyms from the text: "Cmd+Super+A" yields a single
    // "<Super>".
    if ((out.modifiers & mod->bit) == 0) out.grab_modifiers += mod->grab;
    out.modifiers |= mod->bit;
  }
  out.key = std::string(parts.back());
  // A trailing plus, as in "Cmd+", leaves an empty last part.
  if (out.key.empty()) return err(fmt::format("the key combination \"{}\" has no key", accelerator));
  return out;
}

Result<std::string> x11_accelerator(const std::string& accelerator) {
  auto parts = split_accelerator(accelerator);
  if (!parts) return err(parts.error());
  std::string key = lower(parts->key);
  bool letter_or_digit = key.size() == 1 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9'));
  bool function_key = false;
  // A lone "f" is already accepted as a letter; only two or three characters can be a function
  // key.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int n = 0;
    bool digits = true;
    for (size_t i = 1; i < key.size(); ++i) {
      if (key[i] < '0' || key[i] > '9') digits = false;
      else n = n * 10 + (key[i] - '0');
    }
    // The check on the first digit refuses padded forms such as "f01", which would otherwise count
    // as 1.
    function_key = digits && key[1] != '0' && n >= 1 && n <= 24;
    if (function_key) key = "F" + key.substr(1);
  }
  if (!letter_or_digit && !function_key) return err(fmt::format("unknown key \"{}\"", parts->key));
  return parts->grab_modifiers + key;
}

}  // namespace vl::platform
