#include "platform/accelerator.h"

#include <fmt/core.h>

#include "media/tools.h"

namespace vl::platform {
namespace {

std::string lower(std::string_view text) {
  std::string out;
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

const char* modifier(const std::string& name) {
  if (name == "cmd" || name == "command" || name == "super" || name == "meta") return "<Super>";
  if (name == "option" || name == "alt") return "<Alt>";
  if (name == "ctrl" || name == "control") return "<Control>";
  if (name == "shift") return "<Shift>";
  return nullptr;
}

}  // namespace

Result<std::string> x11_accelerator(const std::string& accelerator) {
  auto parts = split_at(accelerator, '+');
  if (parts.size() < 2) return err(fmt::format("the key combination \"{}\" has no modifier", accelerator));
  std::string out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* mod = modifier(lower(parts[i]));
    if (!mod) return err(fmt::format("unknown modifier \"{}\"", parts[i]));
    if (out.find(mod) == std::string::npos) out += mod;
  }
  std::string key = lower(parts.back());
  bool letter_or_digit = key.size() == 1 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9'));
  bool function_key = false;
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int n = 0;
    bool digits = true;
    for (size_t i = 1; i < key.size(); ++i) {
      if (key[i] < '0' || key[i] > '9') digits = false;
      else n = n * 10 + (key[i] - '0');
    }
    function_key = digits && key[1] != '0' && n >= 1 && n <= 24;
    if (function_key) key = "F" + key.substr(1);
  }
  if (!letter_or_digit && !function_key) return err(fmt::format("unknown key \"{}\"", parts.back()));
  return out + key;
}

}  // namespace vl::platform
