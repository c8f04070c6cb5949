#pragma once
// Pointing a moved project's path records at its new folder. Every record is rewritten in its
// own syntax (JSON strings, XML attribute values and character data, CSV fields), so escaping
// stays valid, and a folder name is replaced only where it names the folder itself or something
// inside it: "/Shoot" is replaced in "/Shoot" and "/Shoot/A.mov", never in "/Shoot B/A.mov".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vl {

// The three spellings of the old folder and their replacements, in the order they are applied:
// the canonical path, the standard file URL ("file:///…", when both can be formed) and the
// "file://localhost/…" URL.
struct MovedPathForms {
  std::vector<std::pair<std::string, std::string>> forms;  // (old, new)
};
MovedPathForms moved_path_forms(const std::string& old_folder, const std::string& new_folder);

// One decoded value with every bounded occurrence of the three forms replaced: an occurrence
// counts when the value ends right after it or goes on with "/". The plain path is left alone
// where it stands inside a file URL (the URL forms rewrite those, percent-encoded).
std::string rewrite_moved_paths(std::string_view value, const MovedPathForms& forms);
std::string rewrite_moved_paths(std::string_view value, const std::string& old_folder, const std::string& new_folder);

// Every string of a JSON value, object member names included, through rewrite_moved_paths.
void rewrite_moved_json_value(nlohmann::json& value, const MovedPathForms& forms);

// The text of one path record, rewritten by the syntax its name gives: ".json" and
// ".vlmoments" token by token (only changed strings are encoded again; every other byte stays),
// ".xml" and ".fcpxml" through the XML pull reader (changed attribute values and character data
// escaped again; CDATA raw), ".csv" field by field (a changed field written quoted). A JSON file
// that does not parse, an XML file that does not read, and any other text take the bounded
// replacement on the raw text. Fails with "Cannot rewrite {file}: {why}" when a JSON file that
// parsed would not parse afterwards, or a CDATA section would have to hold "]]>".
Result<std::string> rewrite_moved_record(const std::string& path, std::string_view text, const MovedPathForms& forms);

}  // namespace vl
