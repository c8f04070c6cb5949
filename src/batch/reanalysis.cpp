/*
 * Turns three page commands into batch starts. The commands parse their settings, resolve the
 * named clips against the working list, check the output folder, build a BatchStartRequest and
 * hand it to ensure_batch, whose summary or error answer() turns into the outcome. The start comes
 * after these checks, so a refusal by one of them leaves no batch behind. A re-analysis lists its
 * clips in reanalyze_files as well as in paths; a re-run fills in pick and moment_label instead.
 */
#include "batch/reanalysis.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/app.h"
#include "core/runtime_state.h"
#include "base/utf8.h"
#include "core/batch_settings.h"
#include "base/result.h"
#include "mediatools/working_list.h"

namespace vl {

namespace {

// The deserializer takes text, so the parsed argument is written back to JSON first; its error is
// reworded with the command's name.
Result<BatchSettings> settings_argument(const CallArgs& args, std::string_view command) {
  auto settings = deserialize_batch_settings(args.value("settings").dump());
  if (!settings) return err(settings_argument_error(command, settings.error()));
  return settings;
}

// The output folder named by the settings must belong to the loaded job; a blank one names none.
Status check_output_folder(RuntimeState& state, const BatchSettings& settings) {
  if (!settings.output_dir || trim_unicode_space(*settings.output_dir).empty()) return {};
  if (!is_in_working_list(state, *settings.output_dir, false)) return err(kOutputNotInJob);
  return {};
}

Outcome answer(Result<BatchSummary> summary) {
  if (!summary) return Outcome::fail(summary.error());
  return Outcome::value_of(batch_summary_json(*summary));
}

// A re-analysis request for the kept clip paths.
BatchStartRequest reanalysis_request(BatchSettings settings, const std::vector<std::string>& paths) {
  // Leftovers of an earlier re-run must go: with a pick or ramp_as_is set, the relay treats
  // results as those of a given window and keeps the moment's old grade, so a re-analysis would
  // lose its new one.
  settings.pick.reset();
  settings.ramp_as_is = false;
  BatchStartRequest request;
  request.settings = std::move(settings);
  request.paths = paths;
  request.reanalyze_files = paths;
  return request;
}

}  // namespace

Result<BatchSummary> ensure_batch(App& app, BatchStartRequest request) {
  request.recorded_originals = false;
  return start_batch_core(app, std::move(request));
}

Outcome reanalyze_clip(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  auto settings = settings_argument(args, "reanalyze_clip");
  if (!settings) return Outcome::fail(settings.error());
  auto source = require_working_list_source(state, args.text("file"));
  if (!source) return Outcome::fail(source.error());
  if (Status inside = check_output_folder(state, *settings); !inside) return Outcome::fail(inside.error());
  return answer(ensure_batch(app, reanalysis_request(std::move(*settings), {utf8_lossy(source->first)})));
}

Outcome reanalyze_clips(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  auto settings = settings_argument(args, "reanalyze_clips");
  if (!settings) return Outcome::fail(settings.error());
  const std::vector<std::string> files = args.texts("files");
  if (files.empty()) return Outcome::fail(kNoClipsToReanalyze);
  if (Status inside = check_output_folder(state, *settings); !inside) return Outcome::fail(inside.error());
  std::vector<std::string> paths;
  // Holds the second half of the resolved pair, which serves to spot duplicates, while the first
  // half goes to the batch: a clip, a linked name of it and another clip leave two paths.
  std::vector<std::string> canonical_taken;
  for (const std::string& file : files) {
    auto source = require_working_list_source(state, file);
    // One file that does not resolve refuses the whole call, before a batch has started.
    if (!source) return Outcome::fail(source.error());
    // The same clip named twice (through a linked folder, say) runs once, under its first name.
    if (std::find(canonical_taken.begin(), canonical_taken.end(), source->second) != canonical_taken.end()) continue;
    canonical_taken.push_back(source->second);
    paths.push_back(utf8_lossy(source->first));
  }
  return answer(ensure_batch(app, reanalysis_request(std::move(*settings), paths)));
}

Outcome rerun_clip(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  // The window is read as the settings' own `pick`, with the command's refusal for the key.
  auto window = deserialize_batch_settings(fmt::format("{{\"pick\":{}}}", args.value("pick").dump()));
  // Two refusals meet here: text that does not parse carries the deserializer's message, while
  // text that parses but leaves pick empty gets the fixed one.
  if (!window || !window->pick) {
    return Outcome::fail(fmt::format("invalid args `pick` for command `rerun_clip`: {}",
                                     window ? std::string("expected struct PickRange") : window.error()));
  }
  auto settings = settings_argument(args, "rerun_clip");
  if (!settings) return Outcome::fail(settings.error());
  auto source = require_working_list_source(state, args.text("file"));
  if (!source) return Outcome::fail(source.error());
  if (Status inside = check_output_folder(state, *settings); !inside) return Outcome::fail(inside.error());
  // The separately sent window wins over a pick inside the settings.
  settings->pick = window->pick;
  BatchStartRequest request;
  request.settings = std::move(*settings);
  request.paths = {utf8_lossy(source->first)};
  request.moment_label = args.text("moment");
  return answer(ensure_batch(app, std::move(request)));
}

}  // namespace vl
