#pragma once
// Path resolution shared by projects and sessions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file_ops.h"  // canonical_path, path_within

namespace vl {

struct RuntimeState;

// The canonical path of an existing file or folder: "{label} no longer exists." when it does not
// exist, "Cannot resolve {label}: {}" with the system's reason otherwise.
Result<std::string> resolve_existing_path(const std::string& path, const std::string& label);
// resolve_existing_path with the label "Source", then membership of the working list
// ("Source is not part of the current working list.").
Result<std::string> is_working_list_source(RuntimeState& state, const std::string& path);

// Paths go to the page, the job files and the tools as UTF-8 text, so a name that is not UTF-8
// (Latin-1 from a card or a share written elsewhere) is refused on every road that takes a path,
// in one sentence of one form: "Velloran cannot {what} whose name is not UTF-8; rename it and
// {again}: {names}." (the names shown with invalid bytes replaced, joined by ", ").
std::string non_utf8_name_refusal(std::string_view what, std::string_view again, const std::vector<std::string>& paths);
// That refusal for one path whose bytes are not UTF-8; success otherwise.
Status require_utf8_name(const std::string& path, std::string_view what, std::string_view again = "choose it again");

// The canonical path, or the path as given when it cannot be canonicalised; never fails.
std::string canonical_or_given(const std::string& path);

// Status queries that follow links: the path exists / is a regular file / is a folder.
bool stat_exists(const std::string& path);
bool stat_is_regular(const std::string& path);
bool stat_is_folder(const std::string& path);
// The folder joined with a name (one separator between them; an empty name leaves the folder
// with a trailing separator, an empty folder gives the name alone).
std::string child_path(const std::string& folder, std::string_view name);

// Paths as written, taken apart: "/" first for an absolute path, then every component; empty
// components and "." are left out (so "a//b/./c" and "a/b/c" are the same path).
std::vector<std::string_view> path_components(std::string_view path);
// Equal component by component, as written (no links resolved, letter case kept).
bool same_path(std::string_view a, std::string_view b);
// Path order: component by component, each compared bytewise (so "/a/b" sorts before "/a-b").
bool path_order_less(std::string_view a, std::string_view b);
// Sorts paths stably in path order.
void sort_paths(std::vector<std::string>& paths);
// The path without its last component ("" for a one-component relative path); none for the
// root and the empty path.
std::optional<std::string> parent_path(std::string_view path);
// The last component when it is a plain name (not "/", "." or ".."); none otherwise.
std::optional<std::string> file_name_of(std::string_view path);
// The text after the last "." of a file name whose "." is not its first character, as written;
// none without one (and for ".."). "clip." has the empty extension.
std::optional<std::string> name_extension(std::string_view name);
// name_extension lowercased (ASCII); empty when there is none.
std::string lower_extension(std::string_view name);
// The path below `base`: the components after base's, joined with "/" ("" for base itself);
// none when base's components do not begin the path's. Nothing is looked up on disk.
std::optional<std::string> path_below(std::string_view path, std::string_view base);
// ASCII letters lower-cased, every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace vl
