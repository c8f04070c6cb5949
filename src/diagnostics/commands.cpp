/*
 * Answers the page's diagnostics commands, turning each failure into a sentence for the page.
 * Saving and sending share one path: the comment is read from the input, sealed_report collects
 * and seals a report, and only then does the envelope go to a file or to the intake. Recording an
 * action goes through push_recent_action into the runtime state.
 */
#include "diagnostics/commands.h"

#include <sys/stat.h>

#include "core/app.h"
#include "build_settings.h"
#include "diagnostics/intake.h"
#include "core/log.h"
#include "diagnostics/report.h"
#include "diagnostics/seal.h"
#include "core/paths.h"

namespace vl {

namespace {

Outcome input_refusal(const char* command, const std::string& why) {
  return Outcome::fail(std::string("invalid args `input` for command `") + command + "`: " + why);
}

// The collected and sealed report for the page's comment.
Result<DiagnosticEnvelope> sealed_report(App& app, const std::string& comment) {
  // Collecting comes first, so its error is the one reported even when no intake key is
  // configured. The key check has to precede sealing, which uses config.public_key.
  auto report = collect_problem_report(app, *app.state, comment);
  if (!report) return err(report.error());
  const IntakeConfig config = ladybug_intake_config();
  if (!intake_configured(config)) return err("Ladybug intake key is not configured in this build");
  return seal_problem_report(*report, config.public_key);
}

}  // namespace

Outcome ladybug_status(App&, const CallArgs&) {
  const IntakeConfig config = ladybug_intake_config();
  nlohmann::ordered_json o;
  o["enabled"] = ladybug_enabled();
  o["configured"] = intake_configured(config);
  o["keyId"] = config.key_id;
  o["commentMaxChars"] = kCommentMaxChars;
  return Outcome::value_of(std::move(o));
}

Outcome save_problem_report(App& app, const CallArgs& args) {
  auto input = read_problem_input(args.value("input"));
  if (!input) return input_refusal("save_problem_report", input.error());
  const std::string path = args.text("path");
  if (!has_vldiagnostic_extension(path))
    return Outcome::fail("Diagnostic exports must use the .vldiagnostic extension.");
  struct stat st {};
  // lstat examines the last path component itself, so a link is refused whatever it points to. A
  // path that does not exist yet makes lstat fail and passes as a new export.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Outcome::fail("Choose a regular file, not a symbolic link.");
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return Outcome::fail("Diagnostic export has no parent folder");
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  auto folder = resolve_existing_path(parent, "Diagnostic export folder");
  if (!folder) return Outcome::fail(folder.error());
  struct stat fst {};
  if (::stat(folder->c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode))
    return Outcome::fail("Diagnostic export folder is not a folder.");
  const std::string name = path.substr(slash + 1);
  if (name.empty()) return Outcome::fail("Diagnostic export has no file name");
  // The target is rebuilt from the resolved folder, not from the text the page sent. For
  // "/a.vldiagnostic" the slash is at 0 and the parent is "/"; a resolved "/" adds nothing, which
  // gives "/a.vldiagnostic" and not "//a.vldiagnostic".
  const std::string target = (*folder == "/" ? std::string() : *folder) + "/" + name;

  auto envelope = sealed_report(app, input->comment);
  if (!envelope) return Outcome::fail(envelope.error());
  if (auto written = write_diagnostic_export(target, *envelope); !written) return Outcome::fail(written.error());
  nlohmann::ordered_json o;
  o["saved"] = true;
  o["reportId"] = envelope->report_id;
  return Outcome::value_of(std::move(o));
}

Outcome send_problem_report(App& app, const CallArgs& args) {
  auto input = read_problem_input(args.value("input"));
  if (!input) return input_refusal("send_problem_report", input.error());
  auto envelope = sealed_report(app, input->comment);
  if (!envelope) return Outcome::fail(envelope.error());
  auto receipt = deliver_problem_report(*envelope, ladybug_intake_config());
  if (!receipt) return Outcome::fail(receipt.error());
  return Outcome::value_of(encode_delivery_receipt(*receipt));
}

Outcome record_ladybug_action(App& app, const CallArgs& args) {
  // The channel has checked that the argument names a recent action.
  const nlohmann::json& value = args.value("action");
  // An action arrives as a plain string or as an object whose first key is its name; begin().key()
  // needs that object to be non-empty.
  const std::string name = value.is_string() ? value.get<std::string>() : value.begin().key();
  // A name that maps to no recent action is dropped, and the page gets null either way.
  if (auto action = recent_action_from_name(name)) push_recent_action(*app.state, *action);
  return Outcome::null();
}

Outcome support_contact(App&, const CallArgs&) { return Outcome::value_of(build::kSupportContact); }

}  // namespace vl
