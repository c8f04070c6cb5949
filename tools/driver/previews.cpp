// Previews: the loaded job as the previews see it, their state and a stand-in generator.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "core/runtime_state.h"
#include "previews/generate.h"

namespace vl::driver {

// {outputDir (or null), workingList, generatedMedia}: the loaded job as the previews see it.
VL_DRIVER_FN("set_loaded_job", [](App& app, RecordingPlatform&, const json& args) {
  std::vector<std::string> list, media;
  if (!args.is_object() || !args.contains("outputDir") || !(args["outputDir"].is_null() || args["outputDir"].is_string()) ||
      !read_texts(args, "workingList", &list) || !read_texts(args, "generatedMedia", &media)) {
    return needs("set_loaded_job", "outputDir (a path or null), workingList and generatedMedia (lists of paths)");
  }
  app.state->output_folder.set(text_arg(args, "outputDir"));
  app.state->working_list.set(std::set<std::string>(list.begin(), list.end()));
  app.state->working_list_companion.set(std::move(media));
  return Outcome::null();
});

VL_DRIVER_FN("preview_state", [](App& app, RecordingPlatform&, const json&) {
  return Outcome::value_of(ordered_json{
      {"foregroundPreviewsInFlight", app.state->foreground_previews_in_flight.load()},
      {"prefetchGeneration", app.state->prefetch_generation.load()},
      {"previewPlayingSinceMs", app.state->preview_playing_since_ms.load()},
      {"previewLockQueue", app.state->preview_lock.queued()}});
});

// {on}: batch previews answered by a recording stand-in ("{file}.proxy.mp4") instead of encodes.
VL_DRIVER_FN("stub_previews", [](App&, RecordingPlatform&, const json& args) {
  bool on = false;
  if (!read_bool(args, "on", &on)) return needs("stub_previews", "on (true or false)");
  if (!on) {
    vl::install_preview_generator({});
  } else {
    vl::install_preview_generator([](App&, vl::RuntimeState&, const vl::PreviewOrder& order) -> vl::Result<std::string> {
      return order.source + ".proxy.mp4";
    });
  }
  return Outcome::null();
});

}  // namespace vl::driver
