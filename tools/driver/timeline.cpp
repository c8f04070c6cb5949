// Timelines: frame rates and timecode, the xmeml and FCPXML writers, the export plan and build,
// the manifest and the job's report table.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "sessions/moment_result.h"
#include "sessions/moment_results.h"
#include "timeline/builder.h"
#include "timeline/export_plan.h"
#include "timeline/fcpxml.h"
#include "timeline/grouping.h"
#include "timeline/manifest.h"
#include "timeline/media_facts.h"
#include "timeline/rates.h"
#include "timeline/report_table.h"
#include "timeline/xmeml_project.h"
#include "timeline/xmeml_sequence.h"
#include "timeline/xml_text.h"

namespace vl::driver {
namespace {

// An empty rate becomes JSON null inside a successful answer, so a caller tells "no such rate"
// from a failed call by looking at the value.
ordered_json rate_json(const std::optional<vl::StandardRate>& rate) {
  if (!rate) return nullptr;
  return ordered_json{{"label", rate->label}, {"num", rate->num}, {"den", rate->den}, {"timebase", rate->timebase}, {"ntsc", rate->ntsc}};
}

// A session row (inS, outS, srcDuration, extra, …) as a moment.
vl::MomentResult timeline_row(const json& row) {
  // Reading is lenient: a key is copied only if it is present and has the expected JSON type,
  // otherwise the field keeps the default that MomentResult gives it. Nothing is reported, so a
  // misspelt key looks the same as a missing one.
  vl::MomentResult m;
  auto text = [&](const char* key, std::string& out) { if (row.contains(key) && row[key].is_string()) out = row[key].get<std::string>(); };
  auto number = [&](const char* key, double& out) { if (row.contains(key) && row[key].is_number()) out = row[key].get<double>(); };
  auto flag = [&](const char* key, bool& out) { if (row.contains(key) && row[key].is_boolean()) out = row[key].get<bool>(); };
  // Only non-negative JSON integers pass this test. 1920 is taken, while -1 and 1920.0 are ignored
  // and leave the default in place.
  auto u32 = [&](const char* key, uint32_t& out) { if (row.contains(key) && row[key].is_number_unsigned()) out = row[key].get<uint32_t>(); };
  text("file", m.file);
  text("clip", m.clip);
  text("moment", m.moment);
  text("flag", m.flag);
  text("relativeDir", m.relative_dir);
  number("inS", m.in);
  number("outS", m.out);
  number("srcFps", m.src_fps);
  number("srcDuration", m.src_duration);
  number("score", m.score);
  u32("width", m.width);
  u32("height", m.height);
  u32("analysisWidth", m.analysis_width);
  flag("confident", m.confident);
  // The key and the field differ in name here, as they do for inS and outS above. Renaming either
  // side alone would silently drop the value, because unknown keys are ignored.
  flag("extra", m.aqua);
  flag("drone", m.drone);
  if (row.contains("primary") && row["primary"].is_boolean()) m.primary = row["primary"].get<bool>();
  if (row.contains("momentMin") && row["momentMin"].is_number()) m.moment_min = row["momentMin"].get<double>();
  if (row.contains("creationTime") && row["creationTime"].is_string()) m.creation_time = row["creationTime"].get<std::string>();
  return m;
}

vl::BuildContext timeline_context(const json& args) {
  vl::BuildContext context;
  if (args.contains("mediaOriginal") && args["mediaOriginal"].is_boolean()) context.media_original = args["mediaOriginal"].get<bool>();
  if (args.contains("tier") && args["tier"].is_number_integer()) context.tier = args["tier"].get<int>();
  std::string timelines = text_arg(args, "timelines").value_or("");
  // The match is exact and case-sensitive. An absent value and an unknown word such as "Folders"
  // both end up as master, without an error.
  context.timelines = timelines == "folders" ? vl::TimelinesChoice::folders
                      : timelines == "both"  ? vl::TimelinesChoice::both
                                             : vl::TimelinesChoice::master;
  return context;
}

vl::StandardRate timeline_conform(const json& args) {
  std::string text = text_arg(args, "conformFps").value_or("");
  // When the text names no known rate, the fallback is 25/1 with timebase 25 and no NTSC flag. The
  // caller is not told, so a mistyped rate produces a 25 fps timeline instead of a failure.
  return vl::conform_fps_name(text).value_or(vl::StandardRate{"25", 25, 1, 25, false});
}

}  // namespace

// Defined outside the unnamed namespace because the exports.queue handler in sessions.cpp calls it
// too. A missing or non-list "rows" gives an empty vector. Order and count are kept: an element
// that is not an object still becomes a moment, one with default fields.
std::vector<vl::MomentResult> timeline_rows(const json& args) {
  std::vector<vl::MomentResult> rows;
  if (args.contains("rows") && args["rows"].is_array()) {
    for (const auto& row : args["rows"]) rows.push_back(timeline_row(row));
  }
  return rows;
}


VL_DRIVER_FN("timeline.snap_frame_rate", [](App&, RecordingPlatform&, const json& args) {
  if (!args.contains("fps") || !args["fps"].is_number()) return needs("timeline.snap_frame_rate", "fps (a number)");
  return Outcome::value_of(rate_json(vl::snap_frame_rate(args["fps"].get<double>())));
});

VL_DRIVER_FN("timeline.conform_fps_name", [](App&, RecordingPlatform&, const json& args) {
  auto text = text_arg(args, "text");
  if (!text) return needs("timeline.conform_fps_name", "text (a string)");
  // Unlike timeline_conform, this shows an unrecognised name as null and does not replace it with
  // 25, so the name lookup can be checked on its own.
  return Outcome::value_of(rate_json(vl::conform_fps_name(*text)));
});

VL_DRIVER_FN("timeline.standard_rate_rational_name", [](App&, RecordingPlatform&, const json& args) {
  // Both values must be JSON integers: 30000 and 1001 pass, while 25.0 is refused because it is
  // stored as a floating-point number.
  if (!args.contains("num") || !args.contains("den") || !args["num"].is_number_integer() || !args["den"].is_number_integer()) {
    return needs("timeline.standard_rate_rational_name", "num and den (integers)");
  }
  return Outcome::value_of(vl::standard_rate_rational_name(args["num"].get<int64_t>(), args["den"].get<int64_t>()));
});

VL_DRIVER_FN("timeline.standard_rate_kind", [](App&, RecordingPlatform&, const json& args) {
  if (!args.contains("num") || !args.contains("den") || !args["num"].is_number_integer() || !args["den"].is_number_integer()) {
    return needs("timeline.standard_rate_kind", "num and den (integers)");
  }
  return Outcome::value_of(vl::standard_rate_kind(args["num"].get<int64_t>(), args["den"].get<int64_t>()));
});

VL_DRIVER_FN("timeline.xml_clip_name", [](App&, RecordingPlatform&, const json& args) {
  if (!args.contains("row") || !args["row"].is_object()) return needs("timeline.xml_clip_name", "row (a session row)");
  // The row goes through the same lenient reader as whole timelines, so a field of the wrong type
  // counts as absent here as well.
  return Outcome::value_of(vl::xml_clip_name(timeline_row(args["row"])));
});

VL_DRIVER_FN("timeline.xmeml_timecode", [](App&, RecordingPlatform&, const json& args) {
  vl::MediaFacts facts;
  if (!args.contains("timecodeFrames") || !args["timecodeFrames"].is_number_integer() || !args.contains("fps") || !args["fps"].is_number()) {
    return needs("timeline.xmeml_timecode", "timecodeFrames (an integer), dropFrame and fps");
  }
  facts.timecode_frames = args["timecodeFrames"].get<int64_t>();
  // A missing or non-boolean dropFrame means false. Only the frame count and this flag are set;
  // the other facts keep their defaults.
  facts.drop_frame = args.contains("dropFrame") && args["dropFrame"].is_boolean() && args["dropFrame"].get<bool>();
  return Outcome::value_of(vl::xmeml_timecode(facts, vl::snap_frame_rate(args["fps"].get<double>())));
});

VL_DRIVER_FN("timeline.media_facts", [](App&, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  if (!path) return needs("timeline.media_facts", "path (a string)");
  vl::MediaFacts facts = vl::probe_media_facts(*path);
  // Without audio facts the value is an explicit null, so the key is present in both cases. The
  // null is wrapped in ordered_json because both branches of the conditional need a common type.
  ordered_json audio = facts.audio ? ordered_json{{"channels", facts.audio->channels}, {"sampleRate", facts.audio->sample_rate}}
                                   : ordered_json(nullptr);
  return Outcome::value_of(ordered_json{{"timecodeFrames", facts.timecode_frames},
                                        {"dropFrame", facts.drop_frame},
                                        {"rtmdTimecode", facts.rtmd_timecode},
                                        {"audio", audio},
                                        {"audioTracks", facts.audio_tracks}});
});

VL_DRIVER_FN("timeline.write_xmeml", [](App&, RecordingPlatform&, const json& args) {
  std::vector<vl::MomentResult> rows = timeline_rows(args);
  // The writers below do not take the context as an argument, so it is held by a named local that
  // lives until the handler returns. An unnamed temporary would be destroyed at the semicolon,
  // before the writers run.
  vl::BuildContextScope scope(timeline_context(args));
  std::string project = text_arg(args, "projectName").value_or("");
  std::string main = text_arg(args, "mainPath").value_or("");
  std::string layout = text_arg(args, "layout").value_or("selects");
  // A missing layout has already become "selects" by now, so only a wrong word is refused. This is
  // stricter than timelines and conformFps, which fall back quietly.
  if (layout != "selects" && layout != "fullClips") return needs("timeline.write_xmeml", "layout \"selects\" or \"fullClips\"");
  std::vector<std::pair<std::string, std::string>> written;
  // Both layouts end as a list of path and text pairs, so one loop can build the answer. The
  // full-clips call returns a larger result, of which only the xmeml part is used.
  if (layout == "selects") {
    written = vl::xmeml_file_name(main, vl::write_xmeml_sequence(rows, timeline_conform(args), project, vl::media_facts_provider));
  } else {
    written = vl::full_clips_and_selects_files(rows, timeline_conform(args), project, vl::media_facts_provider, main).xmeml;
  }
  ordered_json files = ordered_json::array();
  for (const auto& [path, text] : written) files.push_back(ordered_json{{"path", path}, {"text", text}});
  return Outcome::value_of(std::move(files));
});

VL_DRIVER_FN("timeline.write_fcpxml", [](App&, RecordingPlatform&, const json& args) {
  std::vector<vl::MomentResult> rows = timeline_rows(args);
  vl::BuildContextScope scope(timeline_context(args));
  std::string project = text_arg(args, "projectName").value_or("");
  // Selects are on unless the argument is the boolean false. A 0 or the string "false" has the
  // wrong type and therefore leaves them on.
  bool selects = !args.contains("selects") || !args["selects"].is_boolean() || args["selects"].get<bool>();
  return Outcome::value_of(vl::write_fcpxml(rows, timeline_conform(args), project, vl::media_facts_provider, selects));
});

VL_DRIVER_FN("timeline.layout_full_clips", [](App&, RecordingPlatform&, const json& args) {
  std::vector<vl::MomentResult> rows = timeline_rows(args);
  vl::BuildContextScope scope(timeline_context(args));
  // The groups are made from the same rows vector that is handed to the layout beside them. Do not
  // reorder or filter the rows between the two calls.
  vl::SourceGroups sources = vl::group_moments_by_source(rows);
  vl::StringoutLayout layout = vl::layout_all_sources(rows, sources, timeline_conform(args));
  ordered_json entries = ordered_json::array();
  for (const auto& e : layout.entries) {
    // Every kind other than piece is reported as "pick", so an added EntryKind would carry that
    // label until it gets a case of its own.
    entries.push_back(ordered_json{{"kind", e.kind == vl::EntryKind::piece ? "piece" : "pick"}, {"lane", e.lane},
                                   {"start", e.start}, {"length", e.length}, {"srcIn", e.src_in}, {"srcOut", e.src_out},
                                   {"in", e.in}, {"out", e.out}, {"conformed", e.conformed}});
  }
  return Outcome::value_of(ordered_json{{"entries", entries}, {"total", layout.total}});
});

VL_DRIVER_FN("timeline.plan", [](App&, RecordingPlatform&, const json& args) {
  vl::ExportPlan plan = vl::plan_exports(timeline_rows(args));
  // Starting from array() makes a plan without rows answer with an empty list; a
  // default-constructed value would be null.
  ordered_json rows = ordered_json::array();
  for (const auto& row : plan.rows) rows.push_back(vl::moment_result_json(row));
  ordered_json left = ordered_json::array();
  // Since left is an array, push_back adds one object with the keys label and reason. nlohmann
  // reads a two-element list as a key and its value only when the target is already an object.
  for (const auto& [label, reason] : plan.left_out) left.push_back({{"label", label}, {"reason", reason}});
  return Outcome::value_of(ordered_json{{"rows", std::move(rows)},
                                        {"leftOut", std::move(left)},
                                        {"clampNotes", plan.clamp_notes},
                                        {"dedupeNotes", plan.dedupe_notes},
                                        {"eligibleCount", plan.eligible_count},
                                        {"exportedCount", plan.exported_count}});
});

VL_DRIVER_FN("timeline.build", [](App&, RecordingPlatform&, const json& args) {
  auto folder = text_arg(args, "outputDir");
  // Only the presence of settings is checked here. Their content is checked by settings_arg, which
  // supplies the message for the failure answer.
  if (!folder || !args.contains("settings")) return needs("timeline.build", "outputDir, rows and settings");
  std::string error;
  auto settings = settings_arg(args["settings"], &error);
  if (!settings) return Outcome::fail(error);
  std::map<std::string, std::string> originals;
  if (args.contains("originals") && args["originals"].is_object()) {
    for (const auto& [analysed, original] : args["originals"].items()) {
      // Maps an analysed path to its original. Entries whose value is not a string are skipped,
      // and the remaining ones still apply.
      if (original.is_string()) originals[analysed] = original.get<std::string>();
    }
  }
  // The override stays optional all the way into the export, so an absent name and an empty one
  // remain different inputs.
  std::optional<std::string> name = text_arg(args, "projectNameOverride");
  auto files = vl::export_full_clips_and_selects(*folder, timeline_rows(args), *settings, originals, name);
  if (!files) return Outcome::fail(files.error());
  ordered_json list = ordered_json::array();
  for (const auto& [path, text] : *files) list.push_back({{"path", path}, {"text", text}});
  return Outcome::value_of(std::move(list));
});

VL_DRIVER_FN("timeline.write_manifest", [](App&, RecordingPlatform&, const json& args) {
  auto folder = text_arg(args, "outputDir");
  auto name = text_arg(args, "projectName");
  if (!folder || !name) return needs("timeline.write_manifest", "rows, conformFps, outputDir and projectName");
  std::optional<vl::StandardRate> conform;
  // Without a conformFps string the manifest receives no rate at all, instead of the 25 fps used
  // by the timeline writers. A string that names no known rate still becomes 25, because it passes
  // through timeline_conform.
  if (args.contains("conformFps") && args["conformFps"].is_string()) conform = timeline_conform(args);
  auto text = vl::write_moments_manifest(timeline_rows(args), conform, *folder, *name, text_arg(args, "rampsFolder"));
  if (!text) return Outcome::fail(text.error());
  return Outcome::value_of(*text);
});

// ---- the job's report table ----

// {outputDir, results: [session rows]}: the rows become moment results as a save rebuilds them.
VL_DRIVER_FN("write_report_csv", [](App&, RecordingPlatform&, const json& args) {
  auto folder = text_arg(args, "outputDir");
  if (!folder || !args.contains("results") || !args["results"].is_array()) return needs("write_report_csv", "outputDir and results");
  std::vector<vl::MomentResult> results;
  for (const auto& row : args["results"]) {
    // Each row is rebuilt alone, wrapped in a document with a single row, so an empty result can
    // be traced to the row that caused it and quoted in the error.
    auto rebuilt = vl::rebuild_results("", json{{"rows", json::array({row})}}, {});
    if (rebuilt.empty()) return Outcome::fail("write_report_csv: a result row is not a moment: " + row.dump());
    results.push_back(std::move(rebuilt.front()));
  }
  // Reached only after every row has been rebuilt, so a bad row ends the call before the table is
  // written.
  vl::write_report_csv(*folder, results);
  return Outcome::null();
});

VL_DRIVER_FN("read_report_csv", [](App&, RecordingPlatform&, const json& args) {
  auto folder = text_arg(args, "jobFolder");
  if (!folder) return needs("read_report_csv", "jobFolder");
  auto table = vl::read_report_csv(*folder);
  // A table that cannot be read becomes a failed answer with the reader's own message, not an
  // empty table.
  return table ? Outcome::value_of(ordered_json(*table)) : Outcome::fail(table.error());
});

}  // namespace vl::driver
