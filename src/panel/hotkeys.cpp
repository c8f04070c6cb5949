// Learned hotkeys: chords the panel teaches the app, registered system-wide so they work while
// Premiere Pro has the keyboard; each press queues a command for the panel.
#include <future>
#include <map>
#include <set>

#include "core/app.h"
#include "base/utf8.h"
#include "base/result.h"
#include "base/writer.h"
#include "panel/panel.h"

namespace vl {

namespace {

// Turns the chords the panel sends into system-wide shortcuts and reports which ones took. Each
// chord is normalised to one spelling, parsed on the main thread and compared with the reserved
// chord below. Then every shortcut in the learned table is unregistered before the accepted ones
// are registered. The table, guarded by its own lock, maps the panel's spelling to the registered
// text, and a press queues a command carrying the panel's spelling.
constexpr const char* kFitClipsShortcut = "Cmd+Option+A";

// Runs fn on the main thread and waits for it; inline when there is no main loop.
template <class Fn>
auto on_main_thread(App& app, Fn fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (!app.platform.desktop) return fn();
  // Shared, so the posted closure still owns the promise while set_value finishes, even if this
  // function has already returned.
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  app.platform.desktop->post_to_main([fn = std::move(fn), done]() mutable { done->set_value(fn()); });
  // Blocking here is what lets callers capture locals such as an error string by reference.
  return result.get();
}

// `keys` is meant to be read only when `ok` is true, and `error` only when it is false.
struct Parsed {
  bool ok = false;
  platform::ShortcutKeys keys;
  std::string error;
};

Parsed parse_on_main(App& app, const std::string& text) {
  return on_main_thread(app, [&app, text] {
    Parsed parsed;
    parsed.ok = app.platform.shortcut->parse_shortcut(text, &parsed.keys, &parsed.error);
    return parsed;
  });
}

// The modifier a chord part names, or 0.
unsigned chord_modifier(std::string_view part) {
  // Names match by exact case, so "ctrl" gives 0 and the chord is refused.
  if (part == "Ctrl" || part == "Control") return platform::kShortcutControl;
  if (part == "Alt" || part == "Option") return platform::kShortcutOption;
  if (part == "Shift") return platform::kShortcutShift;
  if (part == "Cmd" || part == "Meta" || part == "Command") return platform::kShortcutCmd;
  return 0;
}

// The normalised shortcut text of a chord, or the refusal.
Result<std::string> normalise_chord(const std::string& chord) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = chord.find('+', start);
    // "Cmd + K" gives "Cmd" and "K"; "Cmd+" gives "Cmd" and an empty key, which is refused below.
    parts.push_back(trim_unicode_space(std::string_view(chord).substr(start, plus == std::string::npos ? std::string::npos : plus - start)));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  std::string_view key = parts.back();
  if (key.empty()) return err("Hotkey chord has no key.");
  unsigned modifiers = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) return err("Hotkey chord contains an empty part.");
    unsigned bit = chord_modifier(parts[i]);
    if (bit == 0) return err("Unsupported hotkey modifier: " + std::string(parts[i]));
    // Repeated or synonymous modifiers merge: "Cmd+Meta+K" becomes "Cmd+K".
    modifiers |= bit;
  }
  std::string text;
  // Fixed output order, so "Shift+Ctrl+K" and "Ctrl+Shift+K" both become "Control+Shift+K". The
  // key keeps the case it came in.
  const std::pair<unsigned, const char*> order[] = {{platform::kShortcutControl, "Control"},
                                                    {platform::kShortcutOption, "Option"},
                                                    {platform::kShortcutShift, "Shift"},
                                                    {platform::kShortcutCmd, "Cmd"}};
  for (const auto& [bit, name] : order) {
    if (modifiers & bit) text += std::string(name) + "+";
  }
  return text + std::string(key);
}

nlohmann::json failure(const std::string& chord, const std::string& error) {
  return nlohmann::json{{"chord", chord}, {"error", error}};
}

}  // namespace

void on_learned_hotkey(App& app, const std::string& chord, bool pressed) {
  if (!pressed) return;
  (void)enqueue_panel_command(app, nlohmann::ordered_json{{"chord", chord}, {"type", "hotkey"}});
}

nlohmann::json register_learned_hotkeys(App& app, const std::vector<std::string>& chords) {
  nlohmann::json failed = nlohmann::json::array();
  std::map<std::string, std::string> wanted;  // chord → normalised text, in chord order
  Parsed reserved = parse_on_main(app, kFitClipsShortcut);

  for (const auto& chord : chords) {
    // Skips only chords already accepted; a refused chord that is repeated is checked and reported
    // again.
    if (wanted.count(chord)) continue;
    std::string error;
    bool is_reserved = false;
    auto normalised = normalise_chord(chord);
    if (!normalised) {
      error = normalised.error();
    } else {
      Parsed parsed = parse_on_main(app, *normalised);
      if (!parsed.ok) {
        error = "Unsupported hotkey chord: " + parsed.error;
      } else if (reserved.ok && parsed.keys == reserved.keys) {
        error = "Reserved by Velloran for Fit Clips.";
        is_reserved = true;
      }
    }
    if (error.empty()) {
      wanted[chord] = *normalised;
      continue;
    }
    print_stderr_line((is_reserved ? "Velloran: could not register learned hotkey " : "Velloran: could not translate learned hotkey ") +
                chord + ": " + error);
    failed.push_back(failure(chord, error));
  }

  auto& learned = app.state->panel_state.learned_hotkeys;
  // Held until return, including the waits for the main thread, so two calls cannot interleave
  // their changes. Work posted to the main thread must therefore not take this lock.
  auto lock = learned.lock();
  auto& table = learned.value;

  for (auto it = table.begin(); it != table.end();) {
    const std::string chord = it->first;
    const std::string text = it->second;
    std::string error;
    bool removed = on_main_thread(app, [&app, text, &error] { return app.platform.shortcut->unregister_shortcut(text, &error); });
    if (removed) {
      it = table.erase(it);
    } else {
      print_stderr_line("Velloran: could not unregister learned hotkey " + chord + " (" + text + "): " + error);
      // The entry stays in the table, so the next call tries to unregister it again.
      ++it;
    }
  }

  for (const auto& [chord, text] : wanted) {
    auto still = table.find(chord);
    // Still in the table because unregistering failed above; it counts as registered and is not
    // registered twice.
    if (still != table.end() && still->second == text) continue;
    std::string error;
    App* handle = &app;
    bool registered = on_main_thread(app, [handle, chord = chord, text = text, &error] {
      // The callback outlives this call, so it holds its own copy of the chord and a plain pointer
      // to the app, which must outlive the registration.
      return handle->platform.shortcut->register_shortcut(
          text, [handle, chord](bool pressed) { on_learned_hotkey(*handle, chord, pressed); }, &error);
    });
    if (registered) {
      table[chord] = text;
    } else {
      print_stderr_line("Velloran: could not register learned hotkey " + chord + " (" + text + "): " + error);
      failed.push_back(failure(chord, error));
    }
  }

  nlohmann::json registered = nlohmann::json::array();
  // Leaves out entries that could not be unregistered and are no longer wanted.
  for (const auto& [chord, text] : table)
    if (wanted.count(chord)) registered.push_back(chord);
  return nlohmann::json{{"failed", std::move(failed)}, {"registered", std::move(registered)}};
}

}  // namespace vl
