/*
 * Turns the versions and name lists sent by the Premiere panel into a typed context, keeps it in
 * the diagnostics record and copies it for reports. Storing takes the diagnostics lock; merging
 * and cloning take none, so collect_problem_report clones while it already holds that lock.
 */
#include "diagnostics/panel_context.h"

#include "core/runtime_state.h"
#include "core/log.h"
#include "diagnostics/report.h"

namespace vl {

namespace {

constexpr size_t kReasonCodesKept = 64;
constexpr size_t kOperationsKept = 32;

}  // namespace

Result<PanelDiagnosticContext> merge_panel_diagnostic_context(const std::string& panel_version,
                                                              const std::optional<std::string>& premiere_version,
                                                              const std::vector<std::string>& reason_codes,
                                                              const std::vector<std::string>& operations) {
  auto version = optional_diagnostic_version(panel_version);
  if (!version) return err("Invalid panel version");
  PanelDiagnosticContext context;
  context.panel_version = *version;
  // A Premiere version that fails the rule becomes none and the merge goes on, whereas a bad panel
  // version ends it.
  if (premiere_version) context.premiere_version = optional_diagnostic_version(*premiere_version);
  for (const auto& name : reason_codes) {
    // The cap counts accepted codes, not names received: of 80 names whose first 10 alone are
    // unknown, names 11 to 74 fill the 64 places.
    if (context.recent_reason_codes.size() == kReasonCodesKept) break;
    if (auto code = panel_reason_code_from_name(name)) context.recent_reason_codes.push_back(*code);
  }
  for (const auto& name : operations) {
    if (context.last_operations.size() == kOperationsKept) break;
    if (auto action = recent_action_from_name(name)) context.last_operations.push_back(*action);
  }
  return context;
}

void store_panel_diagnostic_context(RuntimeState& state, PanelDiagnosticContext context) {
  auto guard = state.diagnostics.lock();
  state.diagnostics.value.panel_context = std::move(context);
  state.diagnostics.value.processing_stage = ProcessingStage::panel;
}

PanelDiagnosticContext clone_panel_diagnostic_context(const PanelDiagnosticContext& context) { return context; }

}  // namespace vl
