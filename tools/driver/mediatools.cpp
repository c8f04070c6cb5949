// Footage: probing and classification, collection, output folders, size estimates, the working
// list, the report merge, substrate trims and the job-folder guards.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "core/media_classification.h"
#include "mediatools/classify.h"
#include "mediatools/clip_cleanup.h"
#include "mediatools/footage_walk.h"
#include "mediatools/job_guards.h"
#include "mediatools/output_folders.h"
#include "mediatools/report_merge.h"
#include "mediatools/sidecar.h"
#include "mediatools/size_estimate.h"
#include "mediatools/substrate_erase.h"
#include "mediatools/working_list.h"
#include "sessions/moment_result.h"

namespace vl::driver {
namespace {

// Optional texts and the colour block may come out without a value, but every key is written each
// time, so readers can rely on the shape of the answer.
ordered_json classification_json(const vl::MediaClassification& c) {
  // The lambda is generic so that it serves enums of different types through kind_name. Kinds are
  // written by name, so reordering an enum leaves the answers alone, while changing a name alters
  // them.
  auto kind = [](auto k) { return ordered_json(std::string(vl::kind_name(k))); };
  // Colour has two levels of absence: the whole block is null when nothing is known, and within a
  // block each of the three texts may be missing by itself.
  ordered_json colour = nullptr;
  if (c.colour) {
    colour = ordered_json{{"colour_primaries", optional_text(c.colour->colour_primaries)},
                          {"colour_transfer", optional_text(c.colour->colour_transfer)},
                          {"colour_matrix", optional_text(c.colour->colour_matrix)}};
  }
  ordered_json out;
  out["codec_name"] = c.codec_name;
  out["profile"] = c.profile;
  out["codec_tag_string"] = c.codec_tag_string;
  out["creation_time"] = optional_text(c.creation_time);
  out["colour"] = colour;
  out["duration_seconds"] = c.duration_seconds;
  out["fps"] = c.fps;
  out["width"] = c.width;
  out["height"] = c.height;
  out["audio_sample_rate_hz"] = c.audio_sample_rate_hz;
  out["has_audio"] = c.has_audio;
  out["drone"] = c.drone;
  out["audio_codec"] = kind(c.audio_codec);
  out["video_codec"] = kind(c.video_codec);
  out["pixel_format"] = kind(c.pixel_format);
  out["container"] = kind(c.container);
  out["audio_channels"] = c.audio_channels;
  out["signals"] = ordered_json{{"origins", c.signals.origins}, {"timecode", c.signals.timecode}, {"reel", c.signals.reel}};
  return out;
}

// Both a live probe and saved probe text end here, so their answers have the same form and can be
// compared directly.
Outcome classification_or_error(const vl::Result<vl::MediaClassification>& result) {
  return result ? Outcome::value_of(classification_json(*result)) : Outcome::fail(result.error());
}

}  // namespace

VL_DRIVER_FN("estimate_output_bytes", [](App&, RecordingPlatform&, const json& args) {
  if (!args.is_object() || !args.contains("clips") || !args.contains("settings")) {
    return needs("estimate_output_bytes", "clips and settings");
  }
  std::string error;
  // A refused settings object gives no value and leaves the reason in error, which becomes the
  // failure text. The clips are not read until the settings have passed.
  auto settings = settings_arg(args["settings"], &error);
  if (!settings) return Outcome::fail(error);
  return Outcome::value_of(ordered_json(vl::estimate_output_bytes(jobs_arg(args["clips"]), *settings)));
});

VL_DRIVER_FN("format_decimal_size", [](App&, RecordingPlatform&, const json& args) {
  // Whole numbers without a sign pass, so 1500 is accepted while -1 and 1500.0 are answered with
  // the usage text.
  if (!args.is_object() || !args.contains("bytes") || !args["bytes"].is_number_unsigned()) {
    return needs("format_decimal_size", "bytes (a whole number)");
  }
  return Outcome::value_of(ordered_json(vl::format_decimal_size(args["bytes"].get<uint64_t>())));
});

VL_DRIVER_FN("choose_output_folder", [](App&, RecordingPlatform&, const json& args) {
  std::vector<std::string> paths;
  if (!read_texts(args, "paths", &paths)) return needs("choose_output_folder", "paths");
  // An absent outputDir is passed on as no value, which leaves the choice to be made from the
  // paths.
  return text_or_error(vl::choose_output_folder(paths, text_arg(args, "outputDir")));
});

VL_DRIVER_FN("clip_output_folder", [](App&, RecordingPlatform&, const json& args) {
  auto root = text_arg(args, "root");
  if (!root || !args.contains("job")) return needs("clip_output_folder", "root, settings and job");
  std::string error;
  // Settings may be left out even though the usage text names them: an empty object is then read
  // in their place, by the same rules as a given one.
  auto settings = settings_arg(args.contains("settings") ? args["settings"] : json::object(), &error);
  if (!settings) return Outcome::fail(error);
  // The two results are bound by position: the full folder first, then the part given as
  // relativeDir.
  auto [folder, relative] = vl::clip_output_folder(*root, *settings, job_arg(args["job"]));
  return Outcome::value_of(ordered_json{{"folder", folder}, {"relativeDir", relative}});
});

VL_DRIVER_FN("ensure_job_folders", [](App&, RecordingPlatform&, const json& args) {
  auto folder = text_arg(args, "folder");
  if (!folder) return needs("ensure_job_folders", "folder");
  return status_outcome(vl::ensure_job_folders(*folder));
});

VL_DRIVER_FN("discard_clip_outputs", [](App&, RecordingPlatform&, const json& args) {
  auto root = text_arg(args, "runRoot");
  if (!root || !args.contains("source")) return needs("discard_clip_outputs", "runRoot, source, relativeDir and report");
  // The clip is read from the top level of the arguments, where source and relativeDir stand
  // beside runRoot, and not from a nested "job" as in clip_output_folder. A missing report is
  // passed as no value.
  vl::discard_clip_outputs(*root, job_arg(args), text_arg(args, "report"));
  return Outcome::null();
});

VL_DRIVER_FN("check_working_list_path", [](App& app, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  auto label = text_arg(args, "label");
  bool sources = false;
  // The flag must be given here, because its read decides the check along with the two texts. The
  // false set above is not a default a caller can count on.
  if (!path || !label || !read_bool(args, "acceptSources", &sources)) {
    return needs("check_working_list_path", "path, acceptSources and label");
  }
  return text_or_error(vl::check_working_list_path(*app.state, *path, sources, *label));
});

VL_DRIVER_FN("require_working_list_source", [](App& app, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  if (!path) return needs("require_working_list_source", "path");
  auto pair = vl::require_working_list_source(*app.state, *path);
  if (!pair) return Outcome::fail(pair.error());
  // The pair goes out as a two-element array, so position is what tells the two values apart and
  // their order must stay.
  return Outcome::value_of(ordered_json::array({pair->first, pair->second}));
});

VL_DRIVER_FN("merge_worker_reports", [](App&, RecordingPlatform&, const json& args) {
  auto folder = text_arg(args, "folder");
  if (!folder) return needs("merge_worker_reports", "folder");
  // The merge works on the folder's files and its outcome is not reported; to see the effect, a
  // caller has to look in the folder.
  vl::merge_worker_reports(*folder);
  return Outcome::null();
});

VL_DRIVER_FN("sort_report_rows", [](App&, RecordingPlatform&, const json& args) {
  if (!args.is_object() || !args.contains("rows") || !args["rows"].is_array()) return needs("sort_report_rows", "rows");
  std::vector<vl::MomentResult> rows;
  // Rows pass through the same type the library sorts, so fields it does not know are gone before
  // the sort.
  for (const auto& row : args["rows"]) rows.push_back(vl::moment_result_from_json(row));
  vl::sort_report_rows(rows);
  ordered_json out = ordered_json::array();
  // File and moment are enough to recognise a row and see the new order. Other fields that may
  // have influenced the sort are left out.
  for (const auto& row : rows) out.push_back(ordered_json{{"file", row.file}, {"moment", row.moment}});
  return Outcome::value_of(std::move(out));
});

VL_DRIVER_FN("erase_substrate_trims", [](App& app, RecordingPlatform&, const json& args) {
  auto clip = text_arg(args, "clip");
  if (!clip) return needs("erase_substrate_trims", "clip");
  vl::erase_substrate_trims(app, *clip);
  return Outcome::null();
});

// ---- the media tools, probing and collection ----

VL_DRIVER_FN("locate_sidecar", [](App& app, RecordingPlatform&, const json&) {
  auto tools = vl::locate_sidecar(app);
  // The tools are found as a set or not at all, so a failure gives no partial list.
  // resolve_sidecar_tool asks for one tool by name instead.
  if (!tools) return Outcome::fail(tools.error());
  return Outcome::value_of(ordered_json{{"exe", tools->exe},
                                        {"analysis", tools->analysis},
                                        {"render", tools->render},
                                        {"probe", tools->probe}});
});

VL_DRIVER_FN("resolve_sidecar_tool", [](App& app, RecordingPlatform&, const json& args) {
  auto name = text_arg(args, "name");
  if (!name) return needs("resolve_sidecar_tool", "name (a tool name)");
  return text_or_error(vl::resolve_sidecar_tool(app, *name));
});

VL_DRIVER_FN("probe_media_streams", [](App& app, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  if (!path) return needs("probe_media_streams", "path (a media file)");
  auto probe = vl::resolve_sidecar_tool(app, "vl-probe");
  // The probe is looked up first, so a missing tool is reported as such before the media file is
  // considered.
  if (!probe) return Outcome::fail(probe.error());
  return classification_or_error(vl::probe_media_streams(*probe, *path));
});

VL_DRIVER_FN("classify_probe_json", [](App&, RecordingPlatform&, const json& args) {
  auto text = text_arg(args, "json");
  auto path = text_arg(args, "path");
  if (!text || !path) return needs("classify_probe_json", "json (the probe's text) and path");
  // This takes probe output as text and needs no tool, which lets the classification be run on
  // saved output. The path goes along as a second input.
  return classification_or_error(vl::classify_probe_json(*text, *path));
});

VL_DRIVER_FN("is_supported_video_file", [](App&, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  if (!path) return needs("is_supported_video_file", "path");
  return Outcome::value_of(ordered_json(vl::is_supported_video_file(*path)));
});

VL_DRIVER_FN("collect_footage_files", [](App&, RecordingPlatform&, const json& args) {
  auto dropped = text_arg(args, "dropped");
  auto prefix = text_arg(args, "prefix");
  if (!dropped || !prefix) return needs("collect_footage_files", "dropped and prefix");
  std::vector<vl::FootageFile> files;
  // The dropped path fills both of the first two arguments, so the walk starts at the very path it
  // was given. Found files are added to the vector.
  vl::Status walked = vl::collect_footage_files(*dropped, *dropped, *prefix, files);
  // When the walk fails, files already found are discarded and the error alone is answered.
  if (!walked) return Outcome::fail(walked.error());
  ordered_json list = ordered_json::array();
  for (const auto& f : files) {
    // File names need not be valid UTF-8, but JSON text must be. The conversion may replace bytes,
    // so such a path in the answer need not open the file it came from.
    list.push_back(ordered_json{{"path", vl::utf8_lossy(f.path)}, {"relativeDir", vl::utf8_lossy(f.relative_dir)}});
  }
  return Outcome::value_of(std::move(list));
});

// ---- the job-folder guards ----

VL_DRIVER_FN("guard_job_file_deletion", [](App&, RecordingPlatform&, const json& args) {
  auto job = text_arg(args, "job");
  auto target = text_arg(args, "target");
  if (!job || !target) return needs("guard_job_file_deletion", "job and target");
  // This asks for the guard's verdict on deleting the target; the driver itself does not delete
  // anything afterwards.
  return status_outcome(vl::guard_job_file_deletion(*job, *target));
});

VL_DRIVER_FN("inspect_job_folder", [](App&, RecordingPlatform&, const json& args) {
  auto folder = text_arg(args, "folder");
  if (!folder) return needs("inspect_job_folder", "folder");
  return Outcome::value_of(ordered_json(vl::inspect_job_folder(*folder)));
});

VL_DRIVER_FN("job_file_read_limit", [](App&, RecordingPlatform&, const json& args) {
  auto path = text_arg(args, "path");
  if (!path) return needs("job_file_read_limit", "path");
  // The limit is asked for by path, so two files of one job may get different answers.
  return Outcome::value_of(ordered_json(vl::job_file_read_limit(*path)));
});

VL_DRIVER_FN("relink_cache_dir", [](App&, RecordingPlatform&, const json&) {
  return text_or_error(vl::relink_cache_dir());
});

}  // namespace vl::driver
