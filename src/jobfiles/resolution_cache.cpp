/*
 * Keeps the record of where a job's sources were found and applies it to the job's data. The cache
 * goes to JSON text and back, and is replaced on disk through a temporary file and a comparison of
 * the old file's state before and after locking. A second path registers the reverse mapping, from
 * resolved to recorded path, for the running session. The remaining functions repoint single JSON
 * references and check XML by matching its tags on a stack.
 */
#include "jobfiles/resolution_cache.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "base/utf8.h"
#include "jobfiles/cloud.h"
#include "jobfiles/identity.h"
#include "jobfiles/journal.h"
#include "core/json_text.h"
#include "jobfiles/lock.h"
#include "jobfiles/strict_json.h"
#include "jobfiles/worker_client.h"
#include "jobfiles/xml_listing.h"
#include "base/files.h"
#include "base/result.h"
#include "core/paths.h"
#include "core/xml_pull.h"

namespace vl {

namespace {

using nlohmann::json;

// The cache's digest as the swap expects it: of a regular file, else the missing marker.
Result<std::string> cache_state(const std::string& cache_path) {
  // Before the first write there is no cache, and the marker then serves as the state that must
  // still hold at the swap.
  if (!stat_is_regular(cache_path)) return std::string(kMissingMarker);
  return file_digest_via_worker(cache_path);
}

// Shared by the object and the array form, so both get the same type checks. The first wrong value
// rejects the whole cache; no partly filled one is returned.
Result<ResolutionCache> cache_from_values(const json& version, const json& identity, const json& updated,
                                          const json& paths) {
  ResolutionCache cache;
  // The range is checked before the cast: 4294967296 would otherwise become version 0. Negative
  // numbers and fractions are not unsigned and fail here too.
  if (!version.is_number_unsigned() || version.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return err("invalid type for `version`");
  }
  cache.version = version.get<uint32_t>();
  if (!identity.is_string()) return err("invalid type for `jobIdentity`");
  cache.job_identity = identity.get<std::string>();
  if (!updated.is_number_unsigned()) return err("invalid type for `updatedUnixMs`");
  cache.updated_unix_ms = updated.get<uint64_t>();
  if (!paths.is_object()) return err("invalid type for `resolvedPaths`");
  for (const auto& [recorded, resolved] : paths.items()) {
    if (!resolved.is_string()) return err("invalid type for `resolvedPaths`");
    cache.resolved_paths[recorded] = resolved.get<std::string>();
  }
  return cache;
}

}  // namespace

std::string resolution_cache_path(const std::string& job_folder) {
  return child_path(job_folder, "data/resolution-cache.json");
}

std::string resolution_cache_json(const ResolutionCache& cache) {
  // ordered_json keeps the order of insertion; plain json would sort the keys and put jobIdentity
  // before version.
  nlohmann::ordered_json paths = nlohmann::ordered_json::object();
  // File names may hold bytes that are not UTF-8, which JSON text cannot carry, so both sides are
  // converted.
  for (const auto& [recorded, resolved] : cache.resolved_paths) paths[utf8_lossy(recorded)] = utf8_lossy(resolved);
  nlohmann::ordered_json object;
  object["version"] = cache.version;
  object["jobIdentity"] = cache.job_identity;
  object["updatedUnixMs"] = cache.updated_unix_ms;
  object["resolvedPaths"] = std::move(paths);
  return pretty_json(object);
}

Result<ResolutionCache> parse_resolution_cache(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value.ok()) return err(value.error());
  if (value->is_array()) {
    // The array form has no names, so position decides: version, identity, time, paths. Three or
    // five values are refused rather than guessed at.
    if (value->size() != 4) return err("expected the four cache values");
    return cache_from_values((*value)[0], (*value)[1], (*value)[2], (*value)[3]);
  }
  if (!value->is_object()) return err("expected a JSON object");
  // Checked first because operator[] would insert a null for an absent key, and the error would
  // then speak of a wrong type instead of a missing field. Additional keys are not refused here.
  for (const char* key : {"version", "jobIdentity", "updatedUnixMs", "resolvedPaths"}) {
    if (!value->contains(key)) return err(fmt::format("missing field `{}`", key));
  }
  return cache_from_values((*value)["version"], (*value)["jobIdentity"], (*value)["updatedUnixMs"],
                           (*value)["resolvedPaths"]);
}

Status write_resolution_cache(const std::string& job_folder, const std::string& cache_path,
                              const ResolutionCache& cache) {
  auto folder = parent_path(cache_path);
  if (!folder || folder->empty()) return err("Resolution cache path has no parent");
  if (Status made = make_folders(*folder); !made.ok()) {
    return err(fmt::format("Cannot create resolution cache {}: {}", *folder, made.error()));
  }
  auto tx = new_transaction_id();
  if (!tx.ok()) return err(tx.error());
  // Placed beside the cache, so the swap stays within one folder, with a fresh id in the name to
  // keep two writers apart.
  const std::string temporary =
      child_path(*folder, fmt::format(".{}.{}.tmp", file_name_of(cache_path).value_or(""), *tx));
  if (Status written = write_synced_file(temporary, resolution_cache_json(cache)); !written.ok()) return written;
  // From here on every failure takes the temporary with it: a stray one would stay in the job.
  auto fail = [&temporary](const std::string& message) -> Status {
    ::unlink(temporary.c_str());
    return err(message);
  };
  // Read before the lock and again under it. If the first look gives digest A and another writer
  // installs B while this one waits, the second look gives B and the write is refused instead of
  // overwriting B.
  auto before = cache_state(cache_path);
  if (!before.ok()) return fail(before.error());
  auto lock_tx = new_transaction_id();
  if (!lock_tx.ok()) return fail(lock_tx.error());
  auto lock = acquire_portable_lock(job_folder, *lock_tx);
  if (!lock.ok()) return fail(lock.error());
  auto now = cache_state(cache_path);
  if (!now.ok()) return fail(now.error());
  if (*now != *before) return fail(fmt::format("Resolution cache changed before replacement: {}", cache_path));
  if (Status swapped = swap_into_place(temporary, cache_path, *before); !swapped.ok()) {
    return fail(fmt::format("Cannot replace resolution cache {}: {}", cache_path, swapped.error()));
  }
  // The new cache is already in place here, so an error concerns the syncing of the folder, not
  // the replacement.
  return sync_directory(*folder);
}

void resolve_relink_targets(const std::string& job_folder, bool shared, const std::string& job_identity,
                            const ResolutionMap& resolutions, const SourceEvidenceMap& references) {
  JobRelinkState state;
  state.identity = job_identity;
  state.root = canonical_or_given(job_folder);
  state.shared = shared;
  for (const auto& [recorded, resolved] : resolutions) {
    RelinkTarget target;
    target.recorded_path = recorded;
    // A source without evidence is still registered, with its recorded path alone.
    if (auto known = references.find(recorded); known != references.end()) {
      const SourceEvidence& e = known->second;
      target.fingerprint = e.fingerprint;
      target.full_fingerprint_sha256 = e.full_fingerprint_sha256;
      target.size_bytes = e.size_bytes;
      target.duration_seconds = e.duration_seconds;
      target.source_relative = e.source_relative;
      target.original_source = e.original_source;
    }
    // Keyed by the resolved path, the reverse of the input. If two recorded paths lead to one
    // file, the entry visited last is the one kept.
    state.map[utf8_lossy(resolved.path)] = std::move(target);
  }
  // Copied before the call: state is moved in the same argument list, and its root could be gone
  // by the time it was read.
  const std::string key = state.root;
  store_job_relink_state(key, std::move(state));
}

bool relink_json_reference(json& object, const std::string& key, const ResolutionMap& resolutions) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  auto resolved = resolutions.find(it->get<std::string>());
  if (resolved == resolutions.end()) return false;
  // The whole object is compared, not just the path: if the path stays the same but the identity
  // fields differ, the result is still true. An absent key, a value that is not text or a path
  // without a resolution returns earlier with the object untouched.
  const json before = object;
  const ResolvedSource& r = resolved->second;
  object[key] = utf8_lossy(r.path);
  write_identity_fields(object, SourceIdentity{r.fingerprint, r.full_fingerprint_sha256, r.source_relative,
                                               r.original_source, r.size_bytes, r.duration_seconds});
  return object != before;
}

std::pair<std::string, std::string> write_json_pretty_line(const std::string& target, const json& value) {
  return {target, pretty_json(value) + "\n"};
}

Result<std::vector<std::string>> list_job_xml_outputs(const std::string& job_folder) {
  // Opened only to learn whether it can be, so that a failure is reported with its system message
  // before listing starts.
  DIR* dir = ::opendir(job_folder.c_str());
  if (dir == nullptr) return err(fmt::format("{}: {}", job_folder, std::strerror(errno)));
  ::closedir(dir);
  return list_job_xml_files(job_folder);
}

Status check_xml_text_well_formed(const std::string& label, std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return err(fmt::format("{}: stream did not contain valid UTF-8", label));
  xml::PullReader reader(bytes);
  // Names of the elements still open, innermost last. For <a><b></a>, the closing a meets b on top
  // and is reported as mismatched. The stack holds views, not copies, so the text must outlive the
  // loop.
  std::vector<std::string_view> open;
  while (true) {
    xml::Event event = reader.next();
    switch (event.kind) {
      case xml::EventKind::StartTag:
        open.push_back(event.name);
        break;
      case xml::EventKind::EndTag:
        if (open.empty()) return err(fmt::format("{}: unexpected closing element", label));
        if (open.back() != event.name) return err(fmt::format("{}: mismatched closing element", label));
        open.pop_back();
        break;
      case xml::EventKind::Malformed:
        return err(fmt::format("{}: malformed XML near byte {}", label, reader.position()));
      case xml::EventKind::End:
        if (!open.empty()) return err(fmt::format("{}: unclosed XML element", label));
        return {};
      default:
        break;
    }
  }
}

Status check_xml_well_formed(const std::string& path) {
  auto bytes = read_own_file_via_worker(path);
  if (!bytes.ok()) return err(bytes.error());
  return check_xml_text_well_formed(path, *bytes);
}

}  // namespace vl
