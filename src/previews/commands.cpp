/*
 * Turns the page's preview requests into calls on the generator, the thumbnailer and the
 * prefetcher, and turns their failures into a failed Outcome. The handlers also keep two values in
 * RuntimeState that prefetch_gate reads: a count of foreground previews in flight and the wall
 * time at which playback began. Background encoding yields to the user through these two values,
 * so a handler that starts foreground work has to keep them up to date.
 */
#include "previews/commands.h"

#include "core/app.h"
#include "core/runtime_state.h"
#include "base/result.h"
#include "base/utf8.h"
#include "mediatools/working_list.h"
#include "previews/generate.h"
#include "previews/prefetch.h"
#include "previews/thumbnails.h"

namespace vl {

Outcome get_proxy(App& app, const CallArgs& args) {
  RuntimeState& state = *app.state;
  std::optional<PreviewWindow> window;
  if (args.present("window")) {
    const auto& pair = args.value("window");
    window = PreviewWindow{pair[0].get<double>(), pair[1].get<double>()};
  }
  auto checked = check_working_list_path(state, args.text("sourcePath"), true, "Preview source");
  if (!checked) return Outcome::fail(checked.error());
  PreviewOrder order{args.text("kind"), utf8_lossy(*checked), args.text("quality"), window,
                     args.opt_boolean("reversed").value_or(false)};
  // While this count is above zero, prefetch_gate holds back the next background encode. It drops
  // again before the result is examined, so a failed preview releases the prefetcher too.
  state.foreground_previews_in_flight.fetch_add(1);
  auto preview = generate_preview(app, state, order);
  state.foreground_previews_in_flight.fetch_sub(1);
  if (!preview) return Outcome::fail(preview.error());
  return Outcome::value_of(*preview);
}

Outcome get_thumbnail_command(App& app, const CallArgs& args) {
  auto thumbnail = get_thumbnail(app, *app.state, args.text("sourcePath"), args.number("atSeconds"));
  if (!thumbnail) return Outcome::fail(thumbnail.error());
  return Outcome::value_of(*thumbnail);
}

Outcome prefetch_proxies_command(App& app, const CallArgs& args) {
  std::vector<PrefetchWindowTarget> windows;
  for (const auto& t : args.value("targets")) {
    windows.push_back({t[0].get<std::string>(), t[1].get<double>(), t[2].get<double>()});
  }
  std::vector<PrefetchFullTarget> fulls;
  if (args.present("fullTargets")) {
    for (const auto& t : args.value("fullTargets")) fulls.push_back({t[0].get<std::string>(), t[1].get<double>()});
  }
  Status started = prefetch_proxies(app, *app.state, args.count("requestId"), std::move(windows), std::move(fulls));
  if (!started) return Outcome::fail(started.error());
  return Outcome::null();
}

Outcome authorize_playback(App& app, const CallArgs& args) {
  auto checked = check_working_list_path(*app.state, args.text("sourcePath"), true, "Playback source");
  if (!checked) return Outcome::fail(checked.error());
  // The file is opened to playback only after the working-list check, and in its checked form.
  // Without a desktop the command still succeeds.
  if (app.platform.desktop) app.platform.desktop->allow_asset_file(*checked);
  return Outcome::null();
}

Outcome set_preview_playing(App& app, const CallArgs& args) {
  uint64_t value = 0;
  if (args.boolean("playing")) {
    int64_t now = app.platform.clock ? app.platform.clock->wall_ms() : platform::system_clock().wall_ms();
    // Zero means "not playing" to prefetch_gate, so a clock reading before the epoch is stored as
    // not playing.
    value = now < 0 ? 0 : static_cast<uint64_t>(now);
  }
  app.state->preview_playing_since_ms.store(value);
  return Outcome::null();
}

}  // namespace vl
