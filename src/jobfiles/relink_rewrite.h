#pragma once
// File URLs, and the relink rewrite: job files keep naming each source by the path they
// recorded while the running session works with the source's live location.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobfiles/cloud.h"

namespace vl {

// "file://" and each component after the root percent-encoded; none for a relative path.
std::optional<std::string> file_url_from_path(const std::string& path);
// The same with "file://localhost/"; a relative path comes back as its own text.
std::string file_url_for_path(const std::string& path);

// A file URL taken apart: its host (lower-cased) and its path segments, still percent-encoded,
// with "." and ".." segments already resolved.
struct FileUrl {
  std::string host;
  std::vector<std::string> segments;
};
// Parses a URL text with the "file" scheme (any letter case): "file://host/path",
// "file:///path" or "file:/path"; a query or fragment is dropped. None for any other text.
std::optional<FileUrl> parse_file_url_text(std::string_view text);
// The local path of a file URL whose host is empty or "localhost": its segments percent-decoded
// and joined with "/". None for another host, or a segment that decodes to "/" or NUL.
std::optional<std::string> path_from_file_url(const FileUrl& url);

// The bytes to write for a job file: live paths sent back to the recorded ones (JSON values,
// JSON lines or plain text). Unchanged when the relink map is empty.
std::string relink_job_content(const std::string& bytes, const JobRelinkState& state);
void relink_json_value(nlohmann::json& value, const JobRelinkState& state);
void rewrite_manifest_paths(nlohmann::json& object, const JobRelinkState& state);

}  // namespace vl
