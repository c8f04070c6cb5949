/*
 * Declares the commands the page can call as plain data: the keys each one takes, the thread it
 * runs on and the function that does the work. Small helpers turn a key name into an ArgSpec, so a
 * row reads like a parameter list. Ordinary rows carry a command body, while main_loop builds the
 * dialog rows, whose body is handed a reply function to answer later. The list is built on the
 * first call of command_table, and later calls share that same unchanging list.
 */
#include "app/command_table.h"

#include "app/inspect_output.h"
#include "app/panel_settings_commands.h"
#include "app/shell_commands.h"
#include "app/worklist_commands.h"
#include "batch/controls.h"
#include "batch/engine_capacity.h"
#include "batch/exports_cmds.h"
#include "batch/priority.h"
#include "batch/reanalysis.h"
#include "batch/start.h"
#include "diagnostics/commands.h"
#include "diagnostics/feature_request.h"
#include "diagnostics/feedback.h"
#include "originals/watch.h"
#include "originals/decisions.h"
#include "originals/confirm.h"
#include "originals/match.h"
#include "originals/payloads.h"
#include "originals/proxy_check.h"
#include "panel/panel.h"
#include "previews/commands.h"
#include "sessions/note_frames.h"
#include "sessions/notes.h"
#include "sessions/project_caches.h"
#include "sessions/project_create.h"
#include "sessions/project_folders.h"
#include "sessions/project_move.h"
#include "sessions/project_rename.h"
#include "sessions/job_summary.h"
#include "sessions/recent_jobs_updates.h"
#include "sessions/reopen_commands.h"
#include "sessions/session_save.h"
#include "timeline/xmeml_import.h"

namespace vl {

namespace {

// Sync rows share one serial thread, so a body that waits holds up the sync commands queued behind
// it. That suits short work such as pause_batch or stop_batch; a command that may wait on a disk
// or a lock belongs under A.
constexpr RunMode S = RunMode::sync;
// Async bodies run on the blocking pool and can overlap with the serial thread, so they can't rely
// on running in the order of the page's calls relative to sync commands.
constexpr RunMode A = RunMode::async;
// Names for the third column, takes_state, where a bare true or false would say nothing in a row.
// Use kState when the body needs the runtime state.
constexpr bool kState = true;
// Used by rows such as support_contact and recent_manifests, and by main_loop for the dialogs.
constexpr bool kNoState = false;

// The key is the exact name the page uses for the argument, so changing the string here means
// changing the page's calls too. Helpers without the opt_ prefix leave the third ArgSpec field at
// its default.
ArgSpec text(const char* key) { return {key, ArgKind::text}; }
// For lists of strings, such as the files of reanalyze_clips, where the singular reanalyze_clip
// declares one text key instead.
ArgSpec texts(const char* key) { return {key, ArgKind::text_list}; }
// Carries values in seconds that can have a fraction, such as inS and atSeconds; count below is
// the kind for tallies, milliseconds and sequence numbers such as saveSeq.
ArgSpec number(const char* key) { return {key, ArgKind::number}; }
ArgSpec count(const char* key) { return {key, ArgKind::count}; }
ArgSpec boolean(const char* key) { return {key, ArgKind::boolean}; }
// Declares no shape for the value, so what a snapshot or a note entry must contain is left to the
// command's body.
ArgSpec any(const char* key) { return {key, ArgKind::any_json}; }
// The opt_ helpers set the third ArgSpec field to mark a key the page may leave out. The outputDir
// key shows the difference: import_xmeml declares it with opt_text, while save_session declares it
// with text.
ArgSpec opt_text(const char* key) { return {key, ArgKind::text, true}; }
ArgSpec opt_boolean(const char* key) { return {key, ArgKind::boolean, true}; }
ArgSpec opt_count(const char* key) { return {key, ArgKind::count, true}; }
// BatchSettings and PickRange are read from an object or an array.
ArgSpec settings(const char* key) { return {key, ArgKind::object_or_array}; }
// Object only, unlike settings above. The input of send_feedback uses this kind, while
// send_problem_report uses settings because its input may also be an array.
ArgSpec record(const char* key) { return {key, ArgKind::object}; }
// A list of objects, used for the rows of confirm_originals.
ArgSpec records(const char* key) { return {key, ArgKind::object_list}; }
// Used by the open and save dialogs, which take their settings as one options object; the message
// dialog declares separate keys instead.
ArgSpec opt_record(const char* key) { return {key, ArgKind::object, true}; }

// Builds a row for work that the platform finishes later. The run mode, the missing runtime state
// and the "platform" owner are the same for these rows, so a caller gives only the name, the keys
// and the body.
CommandSpec main_loop(const char* name, std::vector<ArgSpec> keys, MainLoopBody body) {
  // The list stops after the owner, so body keeps its null default and the next line fills
  // main_loop_body alone. Whoever runs a command must therefore check the run mode before choosing
  // which of the two pointers to call.
  CommandSpec spec{name, RunMode::main_loop, kNoState, std::move(keys), "platform"};
  spec.main_loop_body = body;
  return spec;
}

// Rows are filled by position: name, run mode, state, keys, owner, body. For example,
// {"pause_batch", S, kState, {}, "batch", pause_batch} runs on the serial thread, takes the state
// and has no keys. A field inserted in the middle of CommandSpec would shift the values in these
// rows. The name is a string of its own and can differ from the function: "change_project_output"
// runs move_project_output, so renaming a function doesn't change what the page calls.
std::vector<CommandSpec> build_table() {
  // Kinds without a helper are written out in place, as {"window", ArgKind::number_pair, true} is
  // for get_proxy; the trailing true has the same meaning as in the opt_ helpers. Adding or
  // removing a row changes the count stated in the header.
  return {
      // The shell's own commands.
      {"ui_overrides", S, kNoState, {}, "app", ui_overrides},
      {"log_ui_timing", S, kState, {text("line")}, "app", log_ui_timing},
      {"record_startup_timing", S, kNoState,
       {count("shellMs"), count("settingsMs"), count("reopenMs"), count("firstRowsMs")}, "app",
       record_startup_timing},
      {"reveal_path", S, kState, {text("path")}, "app", reveal_path},
      {"reveal_source", S, kState, {text("path")}, "app", reveal_source},
      {"working_list_membership", S, kState, {texts("files")}, "app", working_list_membership},
      {"remove_moment_result", S, kState, {text("file"), text("moment")}, "app", remove_moment_result},
      {"note_swept_sources", S, kState, {texts("files")}, "app", note_swept_sources},
      {"readmit_job_sources", S, kState, {texts("files")}, "app", readmit_job_sources},
      {"inspect_output_session", S, kNoState, {text("outputPath"), texts("incomingPaths")}, "app", inspect_output_session},
      {"configure_panel_service", S, kState, {boolean("enabled"), opt_text("outputDir")}, "app", configure_panel_service},
      {"panel_service_status", S, kState, {}, "app", panel_service_status},
      {"recover_panel", A, kState, {}, "panel", recover_panel},
      // The platform's native dialogs, answered when the user closes them.
      main_loop("plugin:dialog|open", {opt_record("options")}, open_dialog),
      main_loop("plugin:dialog|save", {opt_record("options")}, save_dialog),
      main_loop("plugin:dialog|message", {opt_text("title"), text("message"), opt_text("buttons")}, message_dialog),

      // Batch runner.
      {"start_batch", A, kState,
       {texts("paths"), settings("settings"), opt_boolean("updateOnly"), opt_boolean("append"),
        opt_boolean("recordedOriginals")},
       "batch", start_batch},
      {"rerun_clip", A, kState, {text("file"), text("moment"), settings("pick"), settings("settings")}, "batch",
       rerun_clip},
      {"reanalyze_clip", A, kState, {text("file"), settings("settings")}, "batch", reanalyze_clip},
      {"reanalyze_clips", A, kState, {texts("files"), settings("settings")}, "batch", reanalyze_clips},
      // Asynchronous: its probe may wait on a slow volume, and the controls must not wait behind it.
      {"priority_rerun", A, kState,
       {text("file"), text("moment"), number("inS"), number("outS"), text("relativeDir"), texts("ramps"),
        text("rampPace"), boolean("forceStabilize"), opt_text("outputMode"), opt_boolean("eraseSubstrate"),
        opt_boolean("reversePlay"), opt_boolean("rampRequest")},
       "batch", priority_rerun},
      {"pause_batch", S, kState, {}, "batch", pause_batch},
      {"resume_batch", S, kState, {}, "batch", resume_batch},
      {"stop_batch", S, kState, {}, "batch", stop_batch},
      {"pin_batch_engines", S, kState, {count("count")}, "batch", pin_batch_engines},
      {"skip_batch_file", S, kState, {text("file")}, "batch", skip_batch_file},
      {"include_batch_file", S, kState, {text("file")}, "batch", include_batch_file},
      {"engine_capacity", S, kState, {}, "batch", engine_capacity},
      {"engine_diagnostic", S, kState, {}, "batch", engine_diagnostic},
      {"flush_exports", A, kState, {}, "batch", flush_exports},

      // Job runtime and watch folders.
      {"start_watch", S, kState, {text("folder"), boolean("routeByFolder")}, "mediatools", start_watch},
      {"stop_watch", S, kState, {}, "mediatools", stop_watch},

      // Projects and sessions.
      {"create_project", S, kState, {text("parentFolder"), text("projectName")}, "sessions", create_project},
      {"set_project_folders", S, kState, {text("outputDir"), text("projectName"), text("rampsFolder")},
       "sessions", set_project_folders},
      {"change_project_output", S, kState, {text("outputDir"), text("destination"), text("rampsFolder")},
       "sessions", move_project_output},
      // Asynchronous: it waits for the export worker and the session lock, and renders the exports.
      {"rename_project", A, kState, {text("outputDir"), text("projectName")}, "sessions", rename_project},
      {"clear_working_list", S, kState, {}, "sessions", clear_working_list},
      {"project_cache_status", S, kState, {}, "sessions", project_cache_status},
      {"clear_project_cache", S, kState, {text("kind")}, "sessions", clear_project_cache},
      {"recent_manifests", S, kNoState, {}, "sessions", recent_manifests},
      {"remove_recent_project", S, kNoState, {text("path")}, "sessions", remove_recent_project},
      {"reopen_session", A, kState, {text("path"), opt_boolean("merge")}, "sessions", reopen_session},
      {"relink_session", A, kState, {text("path"), text("searchRoot"), opt_boolean("merge")}, "sessions",
       relink_session},
      {"save_relinked_paths", S, kState, {text("path")}, "sessions", save_relinked_paths},
      {"reopen_job_summary", A, kNoState, {text("path")}, "sessions", reopen_job_summary},
      {"save_session", A, kState, {text("outputDir"), any("snapshot"), opt_count("saveSeq")}, "sessions",
       save_session},
      {"record_note", A, kState, {text("outputDir"), any("entry")}, "sessions", record_note_command},
      {"record_ground_truth", A, kState, {text("outputDir"), any("entry")}, "sessions", record_ground_truth_command},
      {"capture_note_frame", A, kState, {text("outputDir"), text("sourcePath"), number("atSeconds")},
       "sessions", capture_note_frame_command},

      // Timeline XML.
      {"import_xmeml", A, kState, {text("path"), opt_text("outputDir")}, "timeline", import_xmeml},
      {"retry_exports", S, kState, {}, "timeline", retry_exports},

      // Originals and proxies.
      {"originals_review", S, kNoState, {text("outputDir")}, "originals", originals_review},
      {"answer_proxy_set", S, kState,
       {text("outputDir"), text("folder"), text("decision"), texts("originalsFolders")}, "originals",
       answer_proxy_set},
      {"check_original_proxies", A, kState, {text("outputDir")}, "originals", check_original_proxies},
      {"match_originals", A, kNoState,
       {texts("analysedPaths"), texts("folders"), text("proxySuffix"), opt_text("outputDir")}, "originals",
       match_originals},
      {"confirm_originals", A, kState, {text("outputDir"), records("rows"), settings("settings")}, "originals",
       confirm_originals},

      // Review, previews and playback.
      {"get_proxy", A, kState,
       {text("sourcePath"), text("kind"), text("quality"), {"window", ArgKind::number_pair, true},
        opt_boolean("reversed")},
       "previews", get_proxy},
      {"get_thumbnail", A, kState, {text("sourcePath"), number("atSeconds")}, "previews", get_thumbnail_command},
      {"prefetch_proxies", A, kState,
       {{"targets", ArgKind::window_targets}, count("requestId"), {"fullTargets", ArgKind::full_targets, true}},
       "previews", prefetch_proxies_command},
      {"authorize_playback", S, kState, {text("sourcePath")}, "previews", authorize_playback},
      {"set_preview_playing", S, kState, {boolean("playing")}, "previews", set_preview_playing},

      // Diagnostics, feedback and help.
      {"ladybug_status", S, kNoState, {}, "diagnostics", ladybug_status},
      {"record_ladybug_action", S, kState, {{"action", ArgKind::action}}, "diagnostics", record_ladybug_action},
      {"feedback_system_info", S, kNoState, {}, "diagnostics", feedback_system_info},
      {"send_feedback", A, kNoState, {record("input")}, "diagnostics", send_feedback},
      {"send_feature_request", A, kNoState, {record("input")}, "diagnostics", send_feature_request},
      // ProblemInput: {"comment"} or ["comment"].
      {"send_problem_report", A, kState, {settings("input")}, "diagnostics", send_problem_report},
      {"save_problem_report", S, kState, {settings("input"), text("path")}, "diagnostics", save_problem_report},
      {"support_contact", S, kNoState, {}, "diagnostics", support_contact},
  };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // A local static is initialized once even if several threads make the first call together. Since
  // the vector is const and never rebuilt, references to its rows stay valid until static objects
  // are destroyed at exit.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

}  // namespace vl
