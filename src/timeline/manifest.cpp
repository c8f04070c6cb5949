/*
 * Builds the text of a job's moments manifest as JSON and returns it; saving it is left to the
 * caller. With portable paths on, it first reads the job's current manifest, so that the original
 * location of each source carries over from one manifest to the next. This makes order matter: the
 * old manifest must still be in place when the text is built. Links from the originals registry
 * add a second, separate pair of path fields.
 */
#include "timeline/manifest.h"

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "jobfiles/cloud.h"
#include "jobfiles/identity.h"
#include "jobfiles/job_file_read.h"
#include "core/json_text.h"
#include "core/unicode_text.h"
#include "jobfiles/originals_store.h"
#include "core/file_names.h"
#include "jobfiles/manifest_locate.h"
#include "core/paths.h"

namespace vl {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Earlier `originalSource` values by source path and by "fingerprint:<sampled>", from the job's
// current manifest; full hashes recorded there are offered to the hash cache on the way.
std::unordered_map<std::string, std::string> earlier_original_sources(const std::string& job_folder) {
  // Any failure on the way, from a missing manifest to bad UTF-8 or malformed JSON, returns an
  // empty map, so an unreadable manifest doesn't stop the new one from being built. If several
  // moments give the same key, the last one wins.
  std::unordered_map<std::string, std::string> earlier;
  auto located = locate_job_manifest(job_folder);
  if (!located || !located->path) return earlier;
  auto bytes = read_job_file_limited(*located->path, kJobFileReadCap);
  if (!bytes || !is_valid_utf8(*bytes)) return earlier;
  json value = parse_json_or_discarded(*bytes);
  if (value.is_discarded() || !value.is_object()) return earlier;
  auto moments = value.find("moments");
  if (moments == value.end() || !moments->is_array()) return earlier;
  for (const json& element : *moments) {
    if (!element.is_object()) continue;
    auto source = element.find("source");
    const bool has_source = source != element.end() && source->is_string();
    // This runs before the originalSource check, so a record without that field still offers its
    // hash.
    if (has_source) adopt_recorded_full_hash(element, source->get<std::string>());
    auto original = element.find("originalSource");
    if (original == element.end() || !original->is_string()) continue;
    if (has_source) earlier[source->get<std::string>()] = original->get<std::string>();
    if (auto fp = element.find("fingerprint"); fp != element.end() && fp->is_string()) {
      earlier["fingerprint:" + fp->get<std::string>()] = original->get<std::string>();
    }
  }
  return earlier;
}

ordered_json number(double value) {
  // Non-finite values are written as null by the job-file JSON writer.
  return ordered_json(value);
}

}  // namespace

// A registry that can't be read gives an empty map, and the manifest then carries no analysedPath
// or originalPath.
std::map<std::string, Link> attach_original_paths(const std::string& job_folder) {
  auto store = read_originals_registry(job_folder);
  if (!store) return {};
  return std::move(store->links);
}

Result<std::string> write_moments_manifest(const std::vector<MomentResult>& moments,
                                           const std::optional<StandardRate>& conform, const std::string& job_folder,
                                           const std::string& project_name,
                                           const std::optional<std::string>& ramps_folder) {
  const bool portable = portable_paths_enabled();
  std::unordered_map<std::string, std::string> earlier;
  if (portable) {
    earlier = earlier_original_sources(job_folder);
    std::vector<std::string> sources;
    sources.reserve(moments.size());
    for (const MomentResult& m : moments) sources.push_back(m.file);
    warm_source_fingerprints(sources, true);
  }
  const std::map<std::string, Link> links = attach_original_paths(job_folder);

  // Absent identities are remembered too, so a source that yields none isn't tried again for its
  // next moment. The key includes the earlier original and the duration because both are passed to
  // the computation, and "\x01" keeps a missing original distinct from an empty one.
  std::unordered_map<std::string, std::optional<SourceIdentity>> identities;
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the text.
  ordered_json list = ordered_json::array();
  for (const MomentResult& m : moments) {
    ordered_json e = ordered_json::object();
    e["source"] = m.file;
    // Once the registry has any link, every moment gets both fields, and an unlinked source names
    // itself as its original.
    if (!links.empty()) {
      e["analysedPath"] = m.file;
      auto link = links.find(m.file);
      e["originalPath"] = link != links.end() ? link->second.original_path : m.file;
    }
    if (portable) {
      std::optional<std::string> candidate;
      if (auto it = earlier.find(m.file); it != earlier.end()) candidate = it->second;
      // Many moments share a source: its identity is worked out once per manifest.
      const std::string memo_key = fmt::format("{}\n{}\n{}", m.file, candidate.value_or("\x01"), m.src_duration);
      auto memo = identities.find(memo_key);
      if (memo == identities.end())
        memo = identities.emplace(memo_key, compute_source_identities(m.file, job_folder, candidate, m.src_duration)).first;
      // Without an identity the whole block is skipped, originalSource included.
      if (const auto& identity = memo->second) {
        e["fingerprint"] = identity->fingerprint;
        if (!identity->full_fingerprint_sha256.empty()) e["fullFingerprintSha256"] = identity->full_fingerprint_sha256;
        e["sizeBytes"] = identity->size_bytes;
        // A negative or non-finite duration becomes 0 here, while srcDurationSeconds below takes
        // the value as it is.
        e["durationSeconds"] = std::isfinite(m.src_duration) ? std::max(m.src_duration, 0.0) : 0.0;
        e["sourceRelative"] = identity->source_relative;
        std::string original = utf8_lossy(m.file);
        // A fingerprint match beats a path match, so a moved file keeps its history. If
        // /a/clip.mov was recorded as its own original and now lies at /b/clip.mov, the path
        // lookup misses but the fingerprint still gives /a/clip.mov. With neither match, the
        // current path becomes the original.
        if (auto by_fp = earlier.find("fingerprint:" + identity->fingerprint); by_fp != earlier.end()) {
          original = by_fp->second;
        } else if (candidate) {
          original = *candidate;
        }
        e["originalSource"] = original;
      }
    }
    e["clip"] = m.clip;
    e["moment"] = m.moment.empty() ? std::string("A") : m.moment;
    e["width"] = m.width;
    e["height"] = m.height;
    // Written only when it differs from 1920, so a reader has to take a missing field as 1920.
    if (m.analysis_width != 1920) e["analysisWidth"] = m.analysis_width;
    // The blank test uses a trimmed copy, but the folder is written untrimmed.
    if (!trim_unicode_space(m.relative_dir).empty()) e["folder"] = m.relative_dir;
    if (m.colour) {
      ordered_json colour = ordered_json::object();
      if (m.colour->colour_primaries) colour["primaries"] = *m.colour->colour_primaries;
      if (m.colour->colour_transfer) colour["transfer"] = *m.colour->colour_transfer;
      if (m.colour->colour_matrix) colour["matrix"] = *m.colour->colour_matrix;
      e["colorSpace"] = std::move(colour);
    }
    e["inSeconds"] = number(m.in);
    e["outSeconds"] = number(m.out);
    e["srcFps"] = number(m.src_fps);
    e["srcDurationSeconds"] = number(m.src_duration);
    e["flag"] = m.flag;
    e["score"] = number(m.score);
    if (portable) e["confident"] = m.confident;
    e["hardBoundaries"] = false;
    // substrate and drone appear only when true; a missing key means false.
    if (m.substrate) e["substrate"] = true;
    if (m.primary) e["primary"] = *m.primary;
    if (m.moment_min) e["momentMin"] = number(*m.moment_min);
    if (m.drone) e["drone"] = true;
    list.push_back(std::move(e));
  }

  // The bin and sequence names are built from the sanitized name, so they always agree with
  // projectName.
  const std::string name = sanitize_file_name(project_name);
  ordered_json manifest = ordered_json::object();
  manifest["format"] = "vlmoments";
  manifest["version"] = 2;
  manifest["generator"] = fmt::format("Velloran {} / core {}", VL_APP_VERSION, VL_CORE_VERSION);
  // Without a conform rate the key is left out altogether.
  if (conform) manifest["conformFps"] = conform->fps();
  manifest["projectName"] = name;
  manifest["outputFolder"] = canonical_or_given(job_folder);
  // With no ramps folder given, this falls back to "Ramps" inside the job folder.
  manifest["rampsFolder"] = canonical_or_given(ramps_folder ? *ramps_folder : child_path(job_folder, "Ramps"));
  manifest["binName"] = name + " Moments";
  manifest["sequenceName"] = name + " Selects";
  manifest["moments"] = std::move(list);
  return pretty_json(manifest) + "\n";
}

}  // namespace vl
