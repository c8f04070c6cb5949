/*
 * Builds the command line for an engine run from the batch settings and one job.
 * engine_args_for_run first gathers what the settings do not hold: an unused report number, an
 * environment switch, a stored auto choice and a fingerprint. build_engine_args combines these
 * with a preset row and a frame rate choice into the argument list. engine_child_argv wraps that
 * list for the child process, and engine_settings_text reads a finished list back into a line for
 * people, so flag names and number formats must agree between builder and reader.
 */
#include "batch/engine_args.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "batch/relay.h"
#include "jobfiles/cloud.h"
#include "jobfiles/hash_pool.h"
#include "base/utf8.h"
#include "core/paths.h"
#include "core/time_text.h"
#include "timeline/rates.h"

namespace vl {

namespace {

// The first number of each row is the floor. engine_settings_text recognises a preset by that
// floor as text (1.00, 1.60, 2.50, 3.50), so a change here needs the same change there.
constexpr PresetRow kSmooth{1.0, 2.5, 4.0, 1.0, false};
constexpr PresetRow kModerate{1.6, 3.5, 6.0, 0.0, true};
constexpr PresetRow kAction{2.5, 5.0, 9.0, 0.0, true};
constexpr PresetRow kShaky{3.5, 7.0, 12.0, 0.0, true};

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The engine's reading of a preset name (ASCII case ignored); moderate for one it cannot read.
PresetRow row_of_engine_name(const std::string& name) {
  std::string lower = ascii_lower(name);
  if (lower == "smooth") return kSmooth;
  if (lower == "action") return kAction;
  if (lower == "shaky") return kShaky;
  return kModerate;
}

PresetRow preset_row(const BatchSettings& s, const std::vector<std::string>& auto_list, bool legacy_gate) {
  const std::string& p = s.preset;
  if (p == "handheld" || p == "rgSmooth") return kModerate;
  if (p == "runAndGun" || p == "rgAction") return kAction;
  if (p == "loose") return kShaky;
  if (p == "custom") {
    // The legacy gate uses one fixed row and ignores both sensitivities.
    if (legacy_gate) return {3.5, 7.0, 12.0, 0.3, false};
    auto clamp01 = [](double v) { return std::isnan(v) ? v : std::clamp(v, 0.0, 1.0); };
    double w = clamp01(s.wobble_sensitivity);
    double d = clamp01(s.direction_sensitivity);
    // Higher wobble sensitivity lowers the floor: 0 gives 2.5, 0.5 gives 1.4 and 1 gives 0.3. A
    // NaN setting passes through clamp01 on purpose and ends as 0.3 on the next line.
    double floor = 2.5 - 2.2 * w;
    floor = std::isnan(floor) ? 0.3 : std::max(floor, 0.3);
    return {floor, 2.5, 4.0, 2 * d, false};
  }
  // With a single allowed preset its own row applies. With several, the moderate row is the base
  // and the --auto argument names the candidates.
  if (p == "auto") return auto_list.size() == 1 ? row_of_engine_name(auto_list.front()) : kModerate;
  // A preset name not handled above gets the smooth row, whereas row_of_engine_name falls back to
  // moderate.
  return kSmooth;
}

std::string two_decimals(double value) { return fmt::format("{:.2f}", value); }

// Rounded to four decimals, in shortest form ("2", "1.5").
std::string four_decimals(double value) { return shortest_number_text(std::round(value * 10000.0) / 10000.0); }

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string rate_text(const StandardRate& rate) {
  // Clamping comes before the cast, so a value outside 32 bits becomes the nearest limit instead
  // of wrapping round.
  auto clamp32 = [](int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)); };
  return frame_rate_text(clamp32(rate.num), clamp32(rate.den));
}

struct RateArgs {
  std::string flag;
  std::string value;
  std::optional<std::string> analysis_fps;
};

RateArgs rate_args(const BatchSettings& s, const ClipJob& job) {
  auto conform = conform_fps_name(s.conform_fps);
  std::string conform_text = conform ? rate_text(*conform) : "25";
  // When the media's own rate is not kept, only the conform rate counts. A rate of 25, or a name
  // that gives no rate, is passed as a plain --fps 25.
  if (!s.media_original) {
    if (!conform || conform_text == "25") return {"--fps", "25", std::nullopt};
    return {"--conform-fps", conform_text, std::nullopt};
  }
  double source_fps = job.media.fps;
  StandardRate snapped = snap_frame_rate(source_fps);
  // A real rate that matches no standard one has an empty label and is conformed. A rate of 0 or
  // less does not count as such and takes the snapped value below.
  if (source_fps > 0 && snapped.label.empty()) return {"--conform-fps", conform_text, std::nullopt};
  RateArgs out{"--fps", rate_text(snapped), std::nullopt};
  // A clip that snaps to 50 with a conform rate of 25 gets --fps 50 and an analysis rate of 25.
  // When both texts are equal the extra option is left out.
  if (conform_text != out.value) out.analysis_fps = conform_text;
  return out;
}

std::optional<std::string> value_after(const std::vector<std::string>& args, const std::string& option) {
  auto it = std::find(args.begin(), args.end(), option);
  // An option standing last has no value, so it is treated like a missing one.
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

bool has(const std::vector<std::string>& args, const std::string& option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

}  // namespace

std::string relative_dir_text(const std::string& relative_dir) {
  std::string out;
  for (auto part : path_components(relative_dir)) {
    // No separator goes in after a leading "/", so the parts "/", "a" and "b" give "/a/b" and not
    // "//a/b".
    if (!out.empty() && out != "/") out += '/';
    out += part;
  }
  return utf8_lossy(out);
}

std::string engine_report_name(uint64_t number) { return fmt::format("report-w{}.csv", number); }

uint64_t next_engine_report_number() {
  // The atomic counter gives simultaneous runs different numbers, and with them different report
  // names.
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1);
}

std::string auto_allowed_text(const BatchSettings& settings) {
  return joined(normalize_auto_presets(settings.auto_presets), ",");
}

std::vector<std::string> build_engine_args(const BatchSettings& s, const ClipJob& job, const EngineArgsInputs& in) {
  const bool is_auto = s.preset == "auto";
  const bool is_custom = s.preset == "custom";
  std::vector<std::string> auto_list = is_auto ? normalize_auto_presets(s.auto_presets) : std::vector<std::string>{};
  PresetRow row = preset_row(s, auto_list, in.legacy_custom_gate);
  RateArgs rate = rate_args(s, job);

  std::vector<std::string> a = {utf8_lossy(job.source),
                                "--json",
                                "--out",
                                in.run_root,
                                "--report",
                                engine_report_name(in.report_number),
                                rate.flag,
                                rate.value,
                                "--floor",
                                two_decimals(row.floor),
                                "--dirweight",
                                two_decimals(row.dirweight),
                                "--barmax",
                                two_decimals(row.barmax),
                                "--maxscore",
                                two_decimals(row.maxscore)};

  // A picked window or an as-is ramp fixes the window by hand. This switches off the options for
  // finding moments, automatic stabilising and the quality check flag further down.
  const bool manual = s.pick.has_value() || s.ramp_as_is;
  if (rate.analysis_fps) a.insert(a.end(), {"--analysis-fps", *rate.analysis_fps});
  if (in.full_fingerprint && !in.full_fingerprint->empty()) {
    a.insert(a.end(), {"--full-fingerprint-sha256", *in.full_fingerprint});
  }
  if (std::string rel = relative_dir_text(job.relative_dir); !rel.empty()) a.insert(a.end(), {"--relative-dir", rel});

  if (s.moments == "all" && !manual) {
    a.insert(a.end(), {"--moments", "all"});
    // A lone auto preset counts only if it is shaky or action: "action" keeps weak moments,
    // "smooth" does not. Two or more auto presets always keep them.
    bool keep_weak = is_custom || s.preset == "loose" || s.preset == "rgAction" || s.preset == "runAndGun" ||
                     (is_auto && (auto_list.size() > 1 ||
                                  (auto_list.size() == 1 && (auto_list[0] == "shaky" || auto_list[0] == "action"))));
    if (keep_weak) a.push_back("--keep-weak-moments");
  } else if (s.pick) {
    a.insert(a.end(), {"--pick", fmt::format("{:.3f},{:.3f}", s.pick->in_s, s.pick->out_s)});
  } else if (s.ramp_as_is) {
    a.push_back("--ramp-as-is");
  }
  if (job.moment_label && !job.moment_label->empty()) a.insert(a.end(), {"--moment-label", *job.moment_label});

  if (!manual) {
    a.push_back("--skip-ptc");
    // Drone footage comes first and gets 3.0 under auto and custom too. The value 2 is for the
    // fixed presets only.
    if (job.media.drone) {
      a.insert(a.end(), {"--moment-min-src", "3.0", "--drone"});
    } else if (!is_auto && !is_custom) {
      a.insert(a.end(), {"--moment-min-src", "2"});
    }
    if (row.filters && !is_auto && !is_custom) {
      a.insert(a.end(), {"--no-false-start", "--flash-filter", "--keep-short", "--end-blank"});
    }
    if (is_auto) {
      // A stored choice replaces the list only if there was something to choose from and it is
      // still allowed. With "smooth" and "action" allowed and "action" stored, the engine gets
      // --auto action.
      bool use_stored = auto_list.size() > 1 && in.stored_auto_choice &&
                        std::find(auto_list.begin(), auto_list.end(), *in.stored_auto_choice) != auto_list.end();
      a.insert(a.end(), {"--auto", use_stored ? *in.stored_auto_choice : joined(auto_list, ",")});
      if (s.moments == "all" && !s.auto_single_shot) a.push_back("--no-extras");
    }
  }

  // Without ramps, XML output needs no rendering, so the list ends here and none of the render
  // options below are added.
  if (s.output_mode == "xml" && s.ramps.empty()) {
    a.push_back("--dry-run");
    return a;
  }
  if (!manual && s.output_mode != "xml") a.push_back("--qc");
  if (s.codec == "source") a.push_back("--source-codec");
  // Forced or "all" stabilising applies to manual windows as well; "auto" does not.
  if (s.force_stabilize || s.stabilization == "all") {
    a.push_back("--stabilize");
  } else if (s.stabilization == "auto" && !manual) {
    a.push_back("--stabilize-auto");
  }
  if (!s.ramps.empty()) {
    a.insert(a.end(), {"--ramp", joined(s.ramps, ","), "--speed", s.ramp_pace});
    // The small margin keeps a stride of 1 with rounding noise from adding the option.
    if (s.play_stride > 1.000001) a.insert(a.end(), {"--play-stride", four_decimals(s.play_stride)});
    if (s.reverse_play) a.push_back("--reverse");
    if (s.bar_seconds) a.insert(a.end(), {"--bar", four_decimals(*s.bar_seconds)});
    if (s.color_tag) a.insert(a.end(), {"--color-tag", *s.color_tag});
    // A ramps-only job wins over trims_first, so the two opposite flags are never passed together.
    if (job.ramps_only) {
      a.push_back("--ramps-only");
    } else if (s.trims_first && !manual) {
      a.push_back("--trims-only");
    }
  } else if (job.ramps_only) {
    a.push_back("--ramps-only");
  }
  return a;
}

std::string engine_settings_text(const std::vector<std::string>& args) {
  std::string label;
  // The auto test must come first, because an auto run carries a --floor value too and would
  // otherwise be named after its row.
  if (auto auto_value = value_after(args, "--auto")) {
    label = "Auto (" + *auto_value + ")";
  } else if (auto floor = value_after(args, "--floor")) {
    label = *floor == "1.00"   ? "Smooth"
            : *floor == "1.60" ? "Moderate"
            : *floor == "2.50" ? "Action"
            : *floor == "3.50" ? "Shaky"
                               : "Custom";
  } else {
    label = "?";
  }
  const bool all = value_after(args, "--moments") == std::optional<std::string>("all");
  std::string text = fmt::format("setting={} · {}", label, all ? "All" : "Best");
  if (has(args, "--keep-weak-moments")) text += ", keep weak";
  if (has(args, "--pick") || has(args, "--ramp-as-is")) text += ", manual window";
  if (has(args, "--drone")) text += ", drone";
  if (has(args, "--auto") && all) text += has(args, "--no-extras") ? ", multi-shot (no extras)" : ", single shot (extras)";
  if (auto v = value_after(args, "--fps")) text += ", fps=" + *v;
  if (auto v = value_after(args, "--conform-fps")) text += ", conform=" + *v;
  if (auto v = value_after(args, "--analysis-fps")) text += ", analysis-fps=" + *v;
  return text;
}

std::optional<std::string> analysis_threads_env(unsigned cpus, uint64_t engines) {
  // The inner maximum prevents a division by zero when no engines are given, and the outer one
  // leaves each engine at least one thread.
  const uint64_t per_engine = std::max<uint64_t>(1, cpus / std::max<uint64_t>(1, engines));
  const uint64_t library_share = std::max<uint64_t>(1, static_cast<uint64_t>(cpus * 0.8));
  // No limit is needed when an engine's share reaches four fifths of the processors. With 16
  // processors and 1 engine, 16 is at least 12, so nothing is set. With 4 engines the share is 4,
  // and (20 + 3) / 4 gives 5, whose four fifths is 4 again.
  if (per_engine >= library_share) return std::nullopt;
  // The smallest m whose four fifths, cut to a whole number, is per_engine.
  return "OMP_NUM_THREADS=" + std::to_string((5 * per_engine + 3) / 4);
}

std::vector<std::string> engine_child_argv(const std::vector<std::string>& args, uint32_t analysis_width) {
  std::vector<std::string> argv = {"--engine-child"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A width other than 1280 is passed as 1920, so the engine gets one of these two values.
  argv.insert(argv.end(), {"--analysis-width", analysis_width == 1280 ? "1280" : "1920"});
  return argv;
}

std::vector<std::string> engine_args_for_run(RuntimeState& state, const BatchSettings& settings, const ClipJob& job,
                                             const std::string& run_root, std::string* report_name) {
  EngineArgsInputs inputs;
  inputs.run_root = run_root;
  // The counter starts again with every start of the app: a number whose report an earlier run
  // left in the job (not merged yet) is passed over, so no run overwrites another's rows.
  const std::string data = child_path(run_root, "data");
  do {
    inputs.report_number = next_engine_report_number();
  } while (stat_exists(child_path(data, engine_report_name(inputs.report_number))));
  // Only the presence of the variable counts, so even an empty value switches the legacy gate on.
  inputs.legacy_custom_gate = std::getenv("VL_CUSTOM_LEGACY_GATE") != nullptr;
  // A ramps-only job does not look up a stored choice, so it passes the full list of allowed
  // presets.
  if (settings.preset == "auto" && !job.ramps_only) {
    if (auto choice = find_stored_auto_choice(state, job.source, auto_allowed_text(settings))) {
      inputs.stored_auto_choice = choice->preset;
    }
  }
  // The source is hashed only when portable paths are on. One path goes in, so the first result is
  // the one for this clip.
  if (portable_paths_enabled()) inputs.full_fingerprint = hash_sources_in_pool({job.source}).front();
  if (report_name) *report_name = engine_report_name(inputs.report_number);
  return build_engine_args(settings, job, inputs);
}

}  // namespace vl
