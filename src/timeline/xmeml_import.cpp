/*
 * Loads the clips of an FCP7 XML sequence into the current job and answers with them as JSON.
 * import_xmeml vets the path, lets parse_xmeml build the clip list with the help of vl-probe, then
 * settles the output folder and the runtime folder behind it. Only after the job hold, the report
 * fold and the folder setup have gone through does it enter the files in the shared lists of
 * RuntimeState, which are changed under their locks. The reply and the summary line on stderr are
 * both built from the same XmemlImport.
 */
#include "timeline/xmeml_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/app.h"
#include "jobfiles/cloud.h"
#include "jobfiles/gate.h"
#include "jobfiles/job_file_read.h"
#include "jobfiles/job_hold.h"
#include "mediatools/job_guards.h"
#include "mediatools/output_folders.h"
#include "mediatools/sidecar.h"
#include "core/paths.h"
#include "jobfiles/cloud_runtime.h"
#include "timeline/report_table.h"

namespace vl {

namespace {

constexpr uint64_t kImportCap = 67108864;  // 64 MiB, inclusive

// The final component has an extension of exactly "xml" (any ASCII case).
bool has_xml_extension(const std::string& path) {
  // Only the part after the last slash counts, so a dot in a folder name is no extension. A name
  // that merely starts with its dot fails too: "cut.XML" passes, ".xml" does not.
  size_t slash = path.rfind('/');
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return ascii_lower(name.substr(dot + 1)) == "xml";
}

bool same_path(const std::string& a, const std::string& b) { return path_components(a) == path_components(b); }

}  // namespace

std::string read_import_xml(const std::string& error) { return "Cannot read XML: " + error; }

Result<std::string> import_runtime_folder(const std::string& output_folder, const std::string& relink_cache_folder) {
  // A shared or cloud job this process has not opened yet: its recorded media locations are
  // brought up to date for the folder's current place first. The portability gate reads the
  // job's manifest through the worker and registers the job's relink targets.
  if (is_shared_cloud_path(output_folder) && job_relink_state(output_folder).root.empty()) {
    auto refreshed = check_portable_job(output_folder, std::nullopt, std::nullopt, portable_paths_enabled(), 0);
    if (!refreshed.ok()) return Error{refreshed.error()};
  }
  return cloud_runtime_folder(output_folder, relink_cache_folder);
}

nlohmann::ordered_json import_reply(const XmemlImport& result) {
  nlohmann::ordered_json clips = nlohmann::ordered_json::array();
  for (const ImportedClip& c : result.clips) {
    nlohmann::ordered_json& clip = clips.emplace_back();
    // timelineFps is always present but null when the rate is not above zero, whereas flag, added
    // below, is left out entirely when empty.
    clip = {{"file", c.file},
            {"clip", c.clip},
            {"moment", c.moment},
            {"relativeDir", c.relative_dir},
            {"duration", c.duration},
            {"fps", c.fps},
            {"width", c.width},
            {"height", c.height},
            {"bytes", c.bytes},
            {"inS", c.in_s},
            {"outS", c.out_s},
            {"timelineFps", c.timeline_fps > 0 ? nlohmann::ordered_json(c.timeline_fps) : nlohmann::ordered_json(nullptr)}};
    if (!c.flag.empty()) clip["flag"] = c.flag;
  }
  nlohmann::ordered_json reasons = nlohmann::ordered_json::object();
  for (const auto& [reason, count] : result.skip_reasons) reasons[reason] = count;
  nlohmann::ordered_json details = nlohmann::ordered_json::array();
  for (const SkipRecord& s : result.skip_details) details.push_back({{"clip", s.clip}, {"reason", s.reason}});
  return {{"sourcePath", result.source_path}, {"sequenceName", result.sequence_name},
          {"outputDir", result.output_dir},   {"clips", std::move(clips)},
          {"skipped", result.skipped},        {"skipReasons", std::move(reasons)},
          {"skipDetails", std::move(details)}};
}

std::string import_summary_line(const XmemlImport& result) {
  // Every clip not marked real_time counts as conformed, so the two figures add up to the clip
  // total: five clips with two in real time give 3 conformed and 2 real-time.
  size_t conformed = 0;
  for (const ImportedClip& c : result.clips) conformed += c.real_time ? 0 : 1;
  std::string skips;
  for (const SkipRecord& s : result.skip_details) {
    if (!skips.empty()) skips += "; ";
    skips += s.clip + " \u2014 " + s.reason;
  }
  return fmt::format("FCP7 XML import: {} clips loaded ({} conformed, {} real-time), {} skipped ({})",
                     result.clips.size(), conformed, result.clips.size() - conformed, result.skipped, skips);
}

Outcome import_xmeml(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  auto resolved = resolve_existing_path(args.text("path"), kImportXmlLabel);
  if (!resolved.ok()) return Outcome::fail(resolved.error());
  const std::string path = *resolved;
  if (!has_xml_extension(path)) return Outcome::fail("Choose an FCP7 .xml sequence exported by Premiere.");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Outcome::fail(read_import_xml(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Outcome::fail("The XML import path is not a file.");
  // The limit is inclusive: 67108864 bytes pass and one more is refused. The read below gets the
  // same cap, since the file can still change after this check.
  if (static_cast<uint64_t>(st.st_size) > kImportCap)
    return Outcome::fail("This XML is too large to import safely (64 MB maximum).");
  auto text = read_job_text(path, kImportCap);
  if (!text.ok()) return Outcome::fail(read_import_xml(text.error()));
  auto probe = resolve_sidecar_tool(app, "vl-probe");
  if (!probe.ok()) return Outcome::fail(probe.error());
  auto parsed = parse_xmeml(*text, path, *probe);
  if (!parsed.ok()) return Outcome::fail(parsed.error());
  XmemlImport result = std::move(*parsed);
  // With no clips the reply still carries the skip reasons, and returning here leaves the output
  // folder and the shared lists as they were.
  if (result.clips.empty()) return Outcome::value_of(import_reply(result));

  std::vector<std::string> files;
  for (const ImportedClip& c : result.clips) files.push_back(c.file);
  std::string output_folder;
  bool chosen_here = false;
  {
    // The lock covers both the test and the choice, so two imports at once cannot each pick a
    // folder. A folder already set wins over the outputDir argument.
    auto lock = state.output_folder.lock();
    if (state.output_folder.value) {
      output_folder = *state.output_folder.value;
    } else {
      auto chosen = choose_output_folder(files, args.opt_text("outputDir"));
      if (!chosen.ok()) return Outcome::fail(chosen.error());
      state.output_folder.value = *chosen;
      output_folder = *chosen;
      // Remembered so that a refused job hold takes back only a choice made by this call, not a
      // folder that was set before it.
      chosen_here = true;
    }
  }
  auto cache = relink_cache_dir();
  if (!cache.ok()) return Outcome::fail(cache.error());
  auto runtime_folder = import_runtime_folder(output_folder, *cache);
  if (!runtime_folder.ok()) return Outcome::fail(runtime_folder.error());
  // Another instance working in the job keeps this one from writing into it.
  if (stat_is_folder(*runtime_folder)) {
    auto hold = hold_job(*runtime_folder);
    if (!hold.ok()) {
      if (chosen_here) state.output_folder.set(std::nullopt);
      return Outcome::fail(hold.error());
    }
    if (chosen_here) state.job_hold.set(std::move(*hold));
  }
  // Folding comes before the shared lists change, so an error here ends the import with none of
  // its files listed.
  if (auto folded = fold_run_reports_into_table(*runtime_folder); !folded.ok()) return Outcome::fail(folded.error());
  if (auto made = ensure_job_folders(*runtime_folder); !made.ok()) return Outcome::fail(made.error());

  state.job_folders.set({output_folder});
  result.output_dir = output_folder;
  {
    auto lock = state.working_list.lock();
    // A file whose canonical path cannot be resolved is left out of this list without an error,
    // though it still gets its place in working_list_order below.
    for (const std::string& file : files)
      if (auto canonical = canonical_path(file); canonical.ok()) state.working_list.value.insert(*canonical);
  }
  {
    auto lock = state.working_list_companion.lock();
    auto& roots = state.working_list_companion.value;
    // For an ordinary job both roots are the same folder; the second pass then finds the first
    // one's entry and adds nothing.
    for (const std::string& root : {output_folder, *runtime_folder}) {
      bool present = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return same_path(r, root); });
      if (!present) roots.push_back(root);
    }
  }
  {
    auto lock = state.working_list_order.lock();
    auto& order = state.working_list_order.value;
    // Several clips can come from one file, so files may repeat. Three clips cut from one file add
    // a single entry, at the position of the first, and files listed earlier keep their order.
    for (const std::string& file : files) {
      bool listed = std::any_of(order.begin(), order.end(), [&](const auto& entry) { return entry.first == file; });
      if (!listed) order.emplace_back(file, "");
    }
  }
  const std::string line = import_summary_line(result) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return Outcome::value_of(import_reply(result));
}

}  // namespace vl
