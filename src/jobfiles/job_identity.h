#pragma once
// The job identity: a digest of the clip identities its moments manifest lists, independent of
// their order, their letter case and where the job folder lies.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vl {

// The identity of one manifest moment: its whole-file hash, else its sampled fingerprint, else
// (no fingerprint text and "midContract" the integer 2) its "mid"; none otherwise.
std::optional<std::string> moment_clip_identity(const nlohmann::json& moment);

// 64 lowercase hex digits, or none when the job has no manifest or a moment without identity;
// a message when the manifest cannot be located, read or parsed.
Result<std::optional<std::string>> compute_job_identity(const std::string& job_folder);

// The same identity from the manifest's document already read.
std::optional<std::string> job_identity_of_manifest(const nlohmann::json& manifest);

}  // namespace vl
