/*
 * Builds the export files of a job in memory, as pairs of path and text, and writes none of them
 * to disk itself. The job's moments first become one manifest; then each confidence tier gets its
 * own filtered manifest and timelines for Resolve, Premiere and Final Cut. Settings such as the
 * tier, the media rate and the timelines choice reach the timeline writers through a build context
 * that is put in scope, not through arguments. The scopes are nested from job to tier to selects,
 * so a choice made inside one must not be moved outside it.
 */
#include "timeline/builder.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/paths.h"
#include "jobfiles/export_names.h"
#include "timeline/fcpxml.h"
#include "timeline/grouping.h"
#include "timeline/manifest.h"
#include "timeline/media_facts.h"
#include "timeline/rates.h"
#include "timeline/xmeml_sequence.h"

namespace vl {

namespace {

using nlohmann::json;

// Tier 0 takes everything, tier 1 leaves out only "low", and higher tiers take only "ok". An
// unknown flag therefore passes the first two and fails the last.
bool in_tier(const std::string& flag, int tier) {
  if (tier == 0) return true;
  if (tier == 1) return flag != "low";
  return flag == "ok";
}

// An entry without a text flag is treated as one with an unknown flag: in tiers 0 and 1, out of
// tier 2.
bool json_in_tier(const json& entry, int tier) {
  auto flag = entry.find("flag");
  if (flag == entry.end() || !flag->is_string()) return tier != 2;
  return in_tier(flag->get<std::string>(), tier);
}

// A rate name that is not recognised falls back to 25 fps, so the timelines always have a rate.
StandardRate build_conform_rate(const BatchSettings& settings) {
  if (auto rate = conform_fps_name(settings.conform_fps)) return *rate;
  return StandardRate{"25", 25, 1, 25, false};
}

TimelinesChoice timelines_choice(const std::string& text) {
  if (text == "folders") return TimelinesChoice::folders;
  if (text == "both") return TimelinesChoice::both;
  return TimelinesChoice::master;
}

// The name without its last extension.
std::string file_stem(const std::string& path) {
  // "A001.C002.mov" gives "A001.C002"; a name whose only dot comes first stays whole.
  std::string name = file_name_of(path).value_or(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

Result<json> parse_manifest(const std::string& text) {
  if (auto deep = json_nesting_error(text)) return err(fmt::format("The moments manifest could not be read back: {}", *deep));
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return err(fmt::format("The moments manifest could not be read back: {}", e.what()));
  }
}

// A serialiser failure (text that is not UTF-8) is the build's error.
Result<std::string> pretty_text(const json& value) {
  try {
    return pretty_json(value) + "\n";
  } catch (const json::exception& e) {
    return err(fmt::format("A moments manifest could not be written: {}", e.what()));
  }
}

// Starts from a copy of the job manifest, so fields not set here carry over unchanged.
json tier_manifest(const json& job, int tier, const std::string& name, const char* label) {
  json out = job;
  json moments = json::array();
  for (const json& entry : job.value("moments", json::array())) {
    if (!entry.is_object() || !json_in_tier(entry, tier)) continue;
    json copy = entry;
    if (auto rel = copy.find("sourceRelative"); rel != copy.end() && rel->is_string()) {
      const std::string text = rel->get<std::string>();
      // The prefix suits a manifest one folder below the job's: "media/a.mov" becomes
      // "../media/a.mov". Paths that start with a slash or contain a drive's colon and backslash
      // are absolute and stay as they are.
      if (text.rfind('/', 0) != 0 && text.find(":\\") == std::string::npos) *rel = "../" + text;
    }
    moments.push_back(std::move(copy));
  }
  out["moments"] = std::move(moments);
  out["projectName"] = fmt::format("{} - {}", name, label);
  out["binName"] = fmt::format("{} Moments ({})", name, label);
  out["sequenceName"] = fmt::format("{} Selects ({})", name, label);
  out["confidenceSet"] = label;
  // Counts the whole job, not the tier: 10 moments of which 3 are in the tier still give 10.
  out["jobMomentCount"] = job.value("moments", json::array()).size();
  return out;
}

void add_xmeml(ExportFiles& files, XmemlProject project, const std::string& resolve_path,
               const std::string& premiere_path) {
  // The combined document goes to Premiere; Resolve gets it too only when it is not split into
  // one file per sequence, and only then is it held twice.
  std::string combined = std::move(project.combined);
  if (!xmeml_files_per_sequence(resolve_path, project)) project.combined = combined;
  for (auto& file : xmeml_file_name(resolve_path, std::move(project))) files.push_back(std::move(file));
  files.emplace_back(premiere_path, std::move(combined));
}

// Extra selects timelines at the rates of sources that are neither the timeline rate nor a whole
// multiple of it.
void add_per_rate_files(ExportFiles& files, const std::vector<MomentResult>& moments, const StandardRate& conform,
                        const std::string& name, const ConfidenceTier& tier, const TierExportPaths& paths) {
  std::vector<std::pair<StandardRate, std::vector<MomentResult>>> groups;
  for (const MomentResult& m : moments) {
    const StandardRate rate = source_rate(m.src_fps);
    if (rates_equal(rate, conform)) continue;
    const double ratio = rate.fps() / conform.fps();
    // With a 25 fps timeline, 50 fps gives 2 and is skipped, while 24 fps gives 0.96, is 0.04 away
    // from 1 and gets a group. The second test keeps a ratio that rounds to zero from passing as a
    // multiple.
    if (std::abs(ratio - std::round(ratio)) <= 1e-9 && std::round(ratio) >= 1) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return rates_equal(g.first, rate); });
    if (group == groups.end()) group = groups.insert(groups.end(), {rate, {}});
    group->second.push_back(m);
  }
  for (const auto& [rate, group] : groups) {
    // Without a label the name uses integer division, so 30000/1001 gives 29; the max keeps a zero
    // denominator from dividing.
    const std::string rate_name = rate.label.empty() ? std::to_string(rate.num / std::max<int64_t>(rate.den, 1)) : rate.label;
    const std::string file = fmt::format("{}_selects_{}p_{}.xml", name, rate_name, tier.slug);
    XmemlProject doc = write_xmeml_sequence(group, rate, name, media_facts_provider);
    // The first entry copies the text and the second moves it, so the two lines cannot change
    // places.
    files.emplace_back(child_path(paths.resolve_folder, file), doc.combined);
    files.emplace_back(child_path(paths.premiere_folder, file), std::move(doc.combined));
  }
}

}  // namespace

// The first error ends the build and no files are returned, so a caller gets the complete set or
// none.
Result<ExportFiles> export_full_clips_and_selects(const std::string& job_folder, const std::vector<MomentResult>& moments,
                                                  const BatchSettings& settings,
                                                  const std::map<std::string, std::string>& originals,
                                                  const std::optional<std::string>& project_name_override) {
  const StandardRate conform = build_conform_rate(settings);
  BuildContext context = build_context();
  context.media_original = settings.media_original;
  BuildContextScope job_scope(context);

  // The timelines show the camera originals in place of the analysed proxies.
  std::vector<MomentResult> timeline_moments = moments;
  if (!originals.empty()) {
    for (MomentResult& m : timeline_moments) {
      auto original = originals.find(m.file);
      if (original == originals.end()) continue;
      m.file = original->second;
      m.clip = file_stem(original->second);
    }
  }

  JobExportNames names;
  if (project_name_override) {
    names = legacy_export_names(job_folder, *project_name_override);
  } else {
    auto found = job_export_names(job_folder, settings.project_name);
    if (!found) return err(found.error());
    names = std::move(*found);
  }

  std::optional<StandardRate> manifest_rate;
  if (!settings.media_original) manifest_rate = conform;
  // Written from `moments`, not `timeline_moments`: the manifest has to start from the analysed
  // files, because those are the keys of `originals` in the loop below.
  auto manifest_text = write_moments_manifest(moments, manifest_rate, job_folder, names.name, settings.ramps_folder);
  if (!manifest_text) return err(manifest_text.error());
  auto manifest = parse_manifest(*manifest_text);
  if (!manifest) return err(manifest.error());
  if (!originals.empty()) {
    for (json& entry : (*manifest)["moments"]) {
      if (!entry.is_object()) continue;
      auto source = entry.find("source");
      const std::string text = source != entry.end() && source->is_string() ? source->get<std::string>() : "";
      auto original = originals.find(text);
      entry["analysedPath"] = text;
      // An entry with no original gets the same path in both fields.
      entry["originalPath"] = original != originals.end() ? original->second : text;
    }
    auto rewritten = pretty_text(*manifest);
    if (!rewritten) return err(rewritten.error());
    manifest_text = std::move(*rewritten);
  }

  ExportFiles files;
  files.emplace_back(names.manifest, std::move(*manifest_text));
  for (const ConfidenceTier& tier : confidence_tiers()) {
    // A fresh copy for each tier, so one tier's index does not reach the next.
    BuildContext tier_context = context;
    tier_context.tier = tier.index;
    BuildContextScope tier_scope(tier_context);

    std::vector<MomentResult> selected;
    for (const MomentResult& m : timeline_moments) {
      // The same rule that filters the tier manifest, which keeps its entries and the timelines in
      // step.
      if (in_tier(m.flag, tier.index)) selected.push_back(m);
    }
    const TierExportPaths paths = tier_export_paths(job_folder, names.name, tier.index);
    // An empty tier gets this note alone, with no manifest and no timelines.
    if (selected.empty()) {
      files.emplace_back(child_path(paths.tier_folder, "No picks in this set.txt"),
                         fmt::format("This job has no picks for {}, so this set has no XMLs.\n", tier.label));
      continue;
    }
    auto tier_text = pretty_text(tier_manifest(*manifest, tier.index, names.name, tier.label));
    if (!tier_text) return err(tier_text.error());
    files.emplace_back(paths.tier_manifest, std::move(*tier_text));

    {
      // The timelines choice holds for the selects in this block only; the full-clips and per-rate
      // files below are built after its scope has ended.
      BuildContext timelines = tier_context;
      timelines.timelines = timelines_choice(settings.xml_timelines);
      BuildContextScope timelines_scope(timelines);
      add_xmeml(files, write_xmeml_sequence(selected, conform, names.name, media_facts_provider), paths.resolve_selects,
                paths.premiere_selects);
      files.emplace_back(paths.fcp_selects, write_fcpxml(selected, conform, names.name, media_facts_provider, true));
    }
    if (settings.xml_layout == "fullClips") {
      FullClipsFiles stringout =
          full_clips_and_selects_files(selected, conform, names.name, media_facts_provider, paths.resolve_stringout);
      for (auto& file : stringout.xmeml) files.push_back(std::move(file));
      files.emplace_back(paths.premiere_stringout, std::move(stringout.combined));
      files.emplace_back(paths.fcp_stringout, std::move(stringout.fcpxml));
    }
    // Per-rate timelines are made only when media keeps its own rate; with a conform rate this
    // step is skipped.
    if (settings.media_original) add_per_rate_files(files, selected, conform, names.name, tier, paths);
  }
  return files;
}

}  // namespace vl
