#pragma once
// The Premiere panel's diagnostic context: merged from the panel's request, kept in the
// diagnostics record, copied out for problem reports.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/diagnostics_context.h"

namespace vl {

struct RuntimeState;

// The context the panel sent, with unknown names dropped and the lists cut (64 reason codes,
// 32 operations); "Invalid panel version" when the panel's version fails the rule.
Result<PanelDiagnosticContext> merge_panel_diagnostic_context(const std::string& panel_version,
                                                              const std::optional<std::string>& premiere_version,
                                                              const std::vector<std::string>& reason_codes,
                                                              const std::vector<std::string>& operations);

// Replaces the stored context and moves the processing stage to panel (diagnostics lock).
void store_panel_diagnostic_context(RuntimeState& state, PanelDiagnosticContext context);

// A deep copy (the caller holds the diagnostics lock or owns the context).
PanelDiagnosticContext clone_panel_diagnostic_context(const PanelDiagnosticContext& context);

}  // namespace vl
