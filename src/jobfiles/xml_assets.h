#pragma once
// Media references of a job's timeline XML: file URLs in asset src attributes, rewritten to the
// resolved sources or, for a rendered file that moved with the job, to the one file inside the
// job folder with the recorded size and sampled fingerprint.
#include <optional>
#include <string>
#include <string_view>

#include "jobfiles/evidence.h"

namespace vl {

// The five predefined entities decoded in one left-to-right pass ("&amp;lt;" gives "&lt;").
std::string xml_unescape(std::string_view text);
// "&" as "&amp;" and the double quote as "&quot;"; nothing else.
std::string escape_attribute_value(std::string_view text);

// The value that follows `key="<key>"` in the element text: the first `value="…"` after it,
// unescaped; none when a piece is missing.
std::optional<std::string> read_asset_metadata(std::string_view element, std::string_view key);

// The local path of a file URL: scheme "file" (any case), host empty or "localhost", the path
// percent-decoded (query and fragment left out); none for anything else.
std::optional<std::string> path_from_file_url(std::string_view url);

// The document with every rewritable asset src changed; none when nothing changed. Never fails:
// whatever cannot be parsed, resolved or matched is copied as it was.
std::optional<std::string> rewrite_xml_assets(std::string_view document, const std::string& job_folder,
                                              const ResolutionMap& resolved);

}  // namespace vl
