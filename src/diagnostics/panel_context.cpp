#include "diagnostics/panel_context.h"

#include "app/runtime_state.h"
#include "diagnostics/log.h"

namespace vl {

namespace {

constexpr size_t kReasonCodesKept = 64;
constexpr size_t kOperationsKept = 32;

bool version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' ||
         c == ')' || c == '+' || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::optional<std::string> diagnostic_version(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::nullopt;
  size_t last = text.find_last_not_of(space);
  std::string trimmed = text.substr(first, last - first + 1);
  if (trimmed.size() > 48 || trimmed[0] < '0' || trimmed[0] > '9') return std::nullopt;
  for (char c : trimmed)
    if (!version_char(c)) return std::nullopt;
  return trimmed;
}

Result<PanelDiagnosticContext> merge_panel_diagnostic_context(const std::string& panel_version,
                                                              const std::optional<std::string>& premiere_version,
                                                              const std::vector<std::string>& reason_codes,
                                                              const std::vector<std::string>& operations) {
  auto version = diagnostic_version(panel_version);
  if (!version) return err("Invalid panel version");
  PanelDiagnosticContext context;
  context.panel_version = *version;
  if (premiere_version) context.premiere_version = diagnostic_version(*premiere_version);
  for (const auto& name : reason_codes) {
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
