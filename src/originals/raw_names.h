#pragma once
// Camera RAW originals and proxy names: the class of a RAW format label, the name a proxy's
// original would have, and why a file looks like a proxy. (The RAW label itself is
// raw_format_label.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mediatools/raw_format.h"

namespace vl {

struct MediaClassification;

// "RED", "BRAW", "Canon RAW", "ARRI", "Sony X-OCN" or "unreadable", from the start of the label.
std::string camera_raw_class(std::string_view label);

// The file's stem (name without its last extension), lower-cased with the full Unicode mapping,
// with the proxy suffixes "_proxy", "-proxy", "_prx", ".proxy" and then the user's suffix
// (trimmed, lower-cased; empty for none) removed from its end as long as one applies; a suffix
// is removed only when the stem is longer than it.
std::string strip_proxy_suffix(std::string_view path, std::string_view user_suffix);

// The lower-cased stem of a path's file name (empty without a file name).
std::string lower_file_stem(std::string_view path);

// Why a file looks like a proxy: "folder" (its folder is named proxy or proxies), "suffix" (a
// built-in proxy suffix ends its stem), "xmp-origin" (its metadata names a RAW original) or
// "signature-probable" (ProRes Proxy or H.264 at a proxy frame size and a low data rate);
// none otherwise.
std::optional<std::string> proxy_signal(std::string_view path, const MediaClassification& facts, uint64_t size);

}  // namespace vl
