/*
 * Appends review entries to the job's line files after tying each object entry to a source of the
 * working list. Both record functions settle the folder first, stamp the entry with its mid and
 * identity, and append it last; an entry that is not an object is appended unstamped. Ground truth
 * adds a lookup between stamping and appending: the first anchor stored under the same mid and
 * moment supplies the record's anchor times. When there is none, the new anchor is written before
 * the record, so a failed anchor write leaves no record without one.
 */
#include "sessions/notes.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "core/app.h"
#include "core/runtime_state.h"
#include "base/utf8.h"
#include "jobfiles/append.h"
#include "jobfiles/cloud.h"
#include "jobfiles/guards.h"
#include "jobfiles/identity.h"
#include "jobfiles/job_file_read.h"
#include "core/json_text.h"
#include "mediatools/working_list.h"
#include "core/paths.h"
#include "sessions/session_file.h"

namespace vl {

namespace {

using nlohmann::json;

// Only ASCII white space counts, and an empty text is blank too.
bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// A missing key and a value that is not a number both read as 0, so callers cannot tell them from
// a real 0.
double number_of(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The folder notes of this call go to, or none when the job is shared or cloud with portable
// paths on (such a job keeps no notes); its data folder exists on return.
Result<std::optional<std::string>> note_job_folder(RuntimeState& state, const std::string& output_dir) {
  auto folder = note_output_folder(state, output_dir);
  if (!folder) return Error{folder.error()};
  // The empty optional means success with nothing to write, unlike an error. The folder has passed
  // its membership check by now, so a wrong folder fails for a shared job as well.
  if (portable_paths_enabled() && is_shared_cloud_job(*folder)) return std::optional<std::string>();
  if (Status made = create_job_directory(*folder, child_path(*folder, "data")); !made) return Error{made.error()};
  return std::optional<std::string>(*folder);
}

// The source's duration in seconds for an entry's identity: the entry's own srcDuration when it
// gives one, else the duration the loaded job's results record for the source (the page does
// not send it); 0 when neither knows it.
double entry_source_duration(RuntimeState& state, const json& entry, const std::string& file,
                             const std::string& canonical) {
  // Zero, negative and non-finite durations count as not given and lead to the lookup in the
  // results.
  const double given = number_of(entry, "srcDuration");
  if (std::isfinite(given) && given > 0) return given;
  // The guard is held until the return because the duration is read through a pointer obtained
  // from the locked results.
  auto guard = state.moment_results.lock();
  const MomentResult* known = state.moment_results.value.first_of_file(
      file, &canonical, [](const MomentResult& row) { return std::isfinite(row.src_duration) && row.src_duration > 0; });
  return known ? known->src_duration : 0.0;
}

// What notes and ground-truth records share for an object entry: identity keys dropped with
// portable paths off, the source checked against the working list, "mid" stamped and, with
// portable paths on, the source identity filled in. Answers the mid and the source's duration.
Result<std::pair<std::string, double>> stamp_note_entry(RuntimeState& state, const std::string& folder, json& entry) {
  const bool portable = portable_paths_enabled();
  // The two refresh calls sit on either side of the stamping because filling in the identity needs
  // the duration, which is known only after the source check, while dropping the keys needs
  // nothing.
  if (!portable) refresh_entry_identity(entry, folder, false);
  const std::string file = text_member(entry, "file");
  auto source = is_working_list_source(state, file);
  if (!source) return Error{source.error()};
  std::string mid = fingerprint_cache_lookup(file).value_or("nomid");
  // This replaces a mid the entry may have brought along; "nomid" stands in when no fingerprint is
  // available.
  entry["mid"] = mid;
  const double duration = entry_source_duration(state, entry, file, *source);
  if (portable) refresh_entry_identity(entry, folder, true, duration);
  return std::pair{mid, duration};
}

// The line break is joined to the text before the append, so one call writes the whole line. When
// the value cannot be encoded, the error is returned and the file is not touched.
Status append_json_line(const std::string& folder, const char* name, const json& value) {
  std::string line;
  try {
    line = compact_json(value);
  } catch (const std::exception& error) {
    return err(error.what());
  }
  line += '\n';
  return append_job_line(folder, child_path(folder, std::string("data/") + name), line);
}

}  // namespace

Result<std::string> note_output_folder(RuntimeState& state, const std::string& output_dir) {
  std::string folder = output_dir;
  if (blank(output_dir)) {
    auto loaded = state.output_folder.snapshot();
    if (!loaded) return err("No output folder known.");
    folder = *loaded;
  }
  // The loaded job's own folder takes this check too, so both ways of naming the folder meet the
  // same rule.
  if (!is_in_working_list(state, folder, false)) return err("Output folder is not part of the current job.");
  return folder;
}

// Walks the text line by line through views and parses one line at a time. The first match wins,
// so a later line with the same key has no effect.
std::optional<json> find_engine_anchor(const std::string& anchors_text, const std::string& key) {
  size_t start = 0;
  while (start < anchors_text.size()) {
    size_t end = anchors_text.find('\n', start);
    if (end == std::string::npos) end = anchors_text.size();
    std::string_view line(anchors_text.data() + start, end - start);
    // For a last line without a line break, end is the text's size, so start passes it and the
    // loop stops: in "a\nb" start goes 0, 2, 4 against a size of 3.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    json parsed = parse_json_or_discarded(line);
    if (parsed.is_discarded() || !parsed.is_object()) continue;
    auto found = parsed.find("key");
    if (found != parsed.end() && found->is_string() && found->get_ref<const std::string&>() == key) return parsed;
  }
  return std::nullopt;
}

Status record_note(RuntimeState& state, const std::string& output_dir, json entry) {
  auto folder = note_job_folder(state, output_dir);
  if (!folder) return err(folder.error());
  // Without a note folder the call succeeds and the entry is dropped.
  if (!*folder) return {};
  if (entry.is_object()) {
    auto mid = stamp_note_entry(state, **folder, entry);
    if (!mid) return err(mid.error());
  }
  return append_json_line(**folder, kCorrectionNotesFile, entry);
}

Status record_ground_truth(RuntimeState& state, const std::string& output_dir, json entry) {
  auto folder_result = note_job_folder(state, output_dir);
  if (!folder_result) return err(folder_result.error());
  if (!*folder_result) return {};
  const std::string& folder = **folder_result;
  if (entry.is_object()) {
    auto stamped = stamp_note_entry(state, folder, entry);
    if (!stamped) return err(stamped.error());
    const std::string& mid = stamped->first;
    const std::string moment = text_member(entry, "moment");
    // A mid of "ab12" and a moment of "M3" give "ab12|M3"; the lookup compares this text exactly.
    const std::string key = mid + "|" + moment;

    std::optional<json> anchor;
    // A file that cannot be read, as before the first anchor is written, or that is not UTF-8
    // counts as holding no anchor, and a new one is appended below.
    auto text = read_job_file_limited(child_path(folder, std::string("data/") + kEngineAnchorsFile), kJobFileReadCap);
    if (text && is_valid_utf8(*text)) anchor = find_engine_anchor(*text, key);
    if (anchor) {
      // The stored times win over the entry's own: with an anchor of 10 to 14, a later entry whose
      // engineIn is 11 still gets anchorIn 10.
      entry["anchorIn"] = number_of(*anchor, "in");
      entry["anchorOut"] = number_of(*anchor, "out");
    } else {
      const double in = number_of(entry, "engineIn");
      const double out = number_of(entry, "engineOut");
      json fresh{{"key", key}, {"mid", mid}, {"moment", moment}, {"in", in}, {"out", out},
                 {"file", text_member(entry, "file")}};
      // The anchor gets the same kind of identity as the entry, reusing the duration found while
      // stamping.
      if (portable_paths_enabled()) refresh_entry_identity(fresh, folder, true, stamped->second);
      if (Status appended = append_json_line(folder, kEngineAnchorsFile, fresh); !appended) return appended;
      entry["anchorIn"] = in;
      entry["anchorOut"] = out;
    }
  }
  return append_json_line(folder, kGroundTruthFile, entry);
}

Outcome record_note_command(App& app, const CallArgs& args) {
  Status done = record_note(*app.state, args.text("outputDir"), args.value("entry"));
  return done ? Outcome::null() : Outcome::fail(done.error());
}

Outcome record_ground_truth_command(App& app, const CallArgs& args) {
  Status done = record_ground_truth(*app.state, args.text("outputDir"), args.value("entry"));
  return done ? Outcome::null() : Outcome::fail(done.error());
}

}  // namespace vl
