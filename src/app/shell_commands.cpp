/*
 * Answers the page's small shell requests. The override and timing commands treat a missing file,
 * folder or job as nothing to do and still succeed, while the reveal commands first check the path
 * against the working list and return each failure as text. The dialog commands share one route to
 * the platform's desktop, which takes over the reply callback.
 */
#include "app/shell_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/app.h"
#include "core/app_paths.h"
#include "jobfiles/append.h"
#include "mediatools/working_list.h"
#include "base/utf8.h"
#include "core/paths.h"
#include "core/time_text.h"
#include "core/unicode_text.h"
#include "base/files.h"

namespace vl {

namespace {

constexpr uint64_t kOverrideFileCap = 1024 * 1024;
constexpr size_t kTimingChars = 600;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Follows symbolic links, so a dangling link counts as missing, as does a path that cannot be
// examined for lack of permission.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void show_dialog(App& app, const std::string& kind, const nlohmann::json& options, platform::ReplyFn reply) {
  // The reply is still called when there is no desktop, so the caller is not left waiting for an
  // answer.
  if (app.platform.desktop == nullptr) return reply(false, "Velloran has no window to show a dialog in.");
  app.platform.desktop->show_dialog(kind, options, std::move(reply));
}

nlohmann::json dialog_options(const CallArgs& args) {
  return args.present("options") ? args.value("options") : nlohmann::json::object();
}

Outcome reveal(App& app, const std::string& resolved) {
  if (app.platform.revealer == nullptr)
    return Outcome::fail(fmt::format("Cannot show {}: no file manager is available.", resolved));
  // A returned value is the failure text; an empty one means the item was shown.
  if (auto failure = app.platform.revealer->reveal(resolved, reveal_selects(resolved)))
    return Outcome::fail(*failure);
  return Outcome::null();
}

}  // namespace

std::vector<std::string> override_words(std::string_view text) {
  std::vector<std::string> words;
  if (!is_valid_utf8(text)) return words;
  size_t i = 0, start = 0;
  // Adjacent spaces produce an empty word here, which matches neither name and is dropped.
  auto take = [&](size_t end) {
    std::string_view word = text.substr(start, end - start);
    if (word == "notes" || word == "classic") words.emplace_back(word);
  };
  while (i < text.size()) {
    // Decoding moves i past the character, so at marks the end of the word and i the start of the
    // next. For "notes classic" the space at 5 ends "notes", start becomes 6, and the call after
    // the loop takes "classic".
    size_t at = i;
    if (is_unicode_space(next_code_point(text, i))) {
      take(at);
      start = i;
    }
  }
  take(text.size());
  return words;
}

std::string sanitize_timing_text(std::string_view text) {
  std::string out;
  size_t kept = 0, i = 0;
  // The limit counts code points, not bytes, and skipped control characters do not use it up.
  while (i < text.size() && kept < kTimingChars) {
    size_t at = i;
    if (is_control(next_code_point(text, i))) continue;
    out.append(text.substr(at, i - at));
    ++kept;
  }
  return out;
}

std::string startup_timing_line(uint64_t shell, uint64_t settings, uint64_t reopen, uint64_t first_rows) {
  return fmt::format("startup-timing: shell={} settings={} reopen={} first-rows={} ms\n", shell, settings, reopen,
                     first_rows);
}

// A missing "/out/clip.mov/" loses its trailing slash and selects because of the dot in
// "clip.mov"; a missing "/out/.cache" does not, as its only dot comes first.
bool reveal_selects(const std::string& path) {
  if (path_exists(path)) return true;
  std::string_view name(path);
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "..") return false;
  return name.size() > 1 && name.find('.', 1) != std::string_view::npos;
}

Outcome ui_overrides(App&, const CallArgs&) {
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  auto dir = app_support_dir();
  if (!dir.ok()) return Outcome::value_of(words);
  auto text = read_regular_file(*dir + "/.zivazor", kOverrideFileCap, true);
  if (!text) return Outcome::value_of(words);
  for (auto& word : override_words(*text)) words.push_back(std::move(word));
  return Outcome::value_of(words);
}

Outcome log_ui_timing(App& app, const CallArgs& args) {
  std::string job_folder;
  {
    // The lock covers just the copy of the folder name, so no file work runs while it is held.
    auto lock = app.state->job_folders.lock();
    if (app.state->job_folders.value.empty()) return Outcome::null();
    job_folder = app.state->job_folders.value.front();
  }
  struct stat st {};
  // The data folder is checked and not created, so a job folder without one gets no timing line.
  if (::stat((job_folder + "/data").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Outcome::null();
  std::string line = refresh_timing_line(sanitize_timing_text(args.text("line")), std::time(nullptr));
  (void)append_refresh_timing_line(job_folder, line);  // a timing line that cannot be written is dropped
  return Outcome::null();
}

Outcome record_startup_timing(App&, const CallArgs& args) {
  std::string line = startup_timing_line(args.count("shellMs"), args.count("settingsMs"), args.count("reopenMs"),
                                         args.count("firstRowsMs"));
  // The line goes straight to the descriptor, past the stdio buffer; flushing first keeps earlier
  // messages ahead of it.
  std::fflush(stderr);
  write_all_fd(STDERR_FILENO, line);
  return Outcome::null();
}

Outcome reveal_path(App& app, const CallArgs& args) {
  auto resolved = check_working_list_path(*app.state, args.text("path"), true, "Output path");
  if (!resolved.ok()) return Outcome::fail(resolved.error());
  return reveal(app, *resolved);
}

Outcome reveal_source(App& app, const CallArgs& args) {
  auto resolved = is_working_list_source(*app.state, args.text("path"));
  if (!resolved.ok()) return Outcome::fail(resolved.error());
  return reveal(app, *resolved);
}

void open_dialog(App& app, const CallArgs& args, platform::ReplyFn reply) {
  show_dialog(app, "open", dialog_options(args), std::move(reply));
}

void save_dialog(App& app, const CallArgs& args, platform::ReplyFn reply) {
  show_dialog(app, "save", dialog_options(args), std::move(reply));
}

void message_dialog(App& app, const CallArgs& args, platform::ReplyFn reply) {
  show_dialog(app, "message", args.raw(), std::move(reply));
}

}  // namespace vl
