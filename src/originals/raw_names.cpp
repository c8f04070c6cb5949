/*
 * Judges files by name and media facts: it sorts RAW labels into classes, reduces a proxy's name
 * to the stem its original would have, and gives the reason a file looks like a proxy. The
 * functions keep no state. Stems are lower-cased before suffixes are compared, so letter case does
 * not matter for names, while RAW labels are matched with case.
 */
#include "originals/raw_names.h"

#include <array>
#include <limits>
#include <utility>

#include "core/unicode_text.h"
#include "mediatools/classify.h"
#include "originals/watch.h"
#include "core/paths.h"

namespace vl {

namespace {

bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// The text must be longer than the tail, so a file named just "_proxy" keeps its stem. Refusing an
// empty tail also ends the stripping loop when the user has no suffix.
bool ends_with_longer(std::string_view text, std::string_view tail) {
  return !tail.empty() && text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail;
}

constexpr std::array<std::pair<uint32_t, uint32_t>, 22> kProxyFrameSizes{{
    {512, 270},   {960, 540},   {1024, 540},  {1024, 778},  {1152, 648},  {1280, 675},
    {1280, 720},  {1536, 810},  {1536, 864},  {1536, 1024}, {1920, 1080}, {2048, 1080},
    {2048, 1152}, {2048, 1556}, {2304, 1296}, {2560, 1350}, {3072, 1620}, {3072, 1728},
    {3072, 2048}, {3840, 2160}, {4096, 2160}, {4096, 2304},
}};

constexpr double kProResProxyCeiling = 12000000.0;  // bytes per second
constexpr double kH264ProxyCeiling = 2000000.0;

}  // namespace

std::string camera_raw_class(std::string_view label) {
  if (label.size() < 3) return "unreadable";
  if (starts_with(label, "RED")) return "RED";
  if (label.size() >= 10 && starts_with(label, "Blackmagic")) return "BRAW";
  if (label.size() >= 5 && starts_with(label, "Canon")) return "Canon RAW";
  if (label.size() == 3) return "unreadable";
  if (starts_with(label, "ARRI")) return "ARRI";
  if (starts_with(label, "Sony")) return "Sony X-OCN";
  return "unreadable";
}

std::string lower_file_stem(std::string_view path) {
  auto name = file_name_of(path);
  if (!name) return {};
  std::string stem = *name;
  // The extra 1 is the dot: "clip.mov" has 8 characters, less 3 and 1 leaves "clip".
  if (auto ext = name_extension(*name)) stem.resize(name->size() - ext->size() - 1);
  return full_lowercase(stem);
}

std::string strip_proxy_suffix(std::string_view path, std::string_view user_suffix) {
  std::string stem = lower_file_stem(path);
  const std::string suffix = full_lowercase(trim_unicode_space(user_suffix));
  static constexpr std::array<std::string_view, 4> kBuiltIn{"_proxy", "-proxy", "_prx", ".proxy"};
  // Each removal starts another round, so stacked suffixes go in turn. With the user suffix "_lt",
  // "a_proxy_lt" becomes "a_proxy" and then "a".
  for (bool removed = true; removed;) {
    removed = false;
    for (std::string_view tail : kBuiltIn) {
      if (ends_with_longer(stem, tail)) {
        stem.resize(stem.size() - tail.size());
        removed = true;
        break;
      }
    }
    if (!removed && ends_with_longer(stem, suffix)) {
      stem.resize(stem.size() - suffix.size());
      removed = true;
    }
  }
  return stem;
}

std::optional<std::string> proxy_signal(std::string_view path, const MediaClassification& facts, uint64_t size) {
  // The tests run in a fixed order and the first that holds gives the reason, so a suffixed file
  // in a proxy folder reports "folder".
  if (auto parent = parent_path(path); parent && is_proxy_folder(*parent)) return "folder";
  if (strip_proxy_suffix(path, "") != lower_file_stem(path)) return "suffix";
  if (!facts.signals.origins.empty()) return "xmp-origin";
  bool size_match = false;
  // Width and height must both match in this order, so 1920 by 1080 counts and 1080 by 1920 does
  // not.
  for (const auto& [w, h] : kProxyFrameSizes) size_match = size_match || (facts.width == w && facts.height == h);
  // An unknown duration gives an infinite rate, which fails both ceilings. For example,
  // 600,000,000 bytes over 60 seconds is 10,000,000 per second, which passes for ProRes but not
  // for H.264.
  const double rate = facts.duration_seconds > 0 ? static_cast<double>(size) / facts.duration_seconds
                                                 : std::numeric_limits<double>::infinity();
  const std::string codec = ascii_lower(facts.codec_name);
  bool passes = false;
  if (codec == "prores") {
    passes = size_match && rate <= kProResProxyCeiling &&
             (ascii_lower(facts.profile).find("proxy") != std::string::npos ||
              ascii_lower(facts.codec_tag_string) == "apco");
  } else if (codec == "h264") {
    passes = size_match && rate <= kH264ProxyCeiling;
  }
  if (passes) return "signature-probable";
  return std::nullopt;
}

}  // namespace vl
