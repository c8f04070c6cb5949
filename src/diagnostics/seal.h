#pragma once
// Sealing a problem report to the intake's public key (an anonymous libsodium sealed box), the
// envelope that carries it, the intake configuration of the build and the .vldiagnostic file.
#include <optional>
#include <string>

#include "base/result.h"

namespace vl {

struct ProblemReport;

struct IntakeConfig {
  std::string endpoint;    // https base address, no trailing slash
  std::string public_key;  // X25519 public key, standard base64
  std::string key_id;      // 8 to 64 ASCII letters, digits and "-"
};

struct DiagnosticEnvelope {
  uint16_t schema_version = 1;
  std::string key_id;
  std::string report_id;
  std::string ciphertext;  // standard base64 of the sealed bytes
};

// The build's configuration (or the one a test put in its place, see set_intake_config_override).
IntakeConfig ladybug_intake_config();
// Test harness only: replaces the build's configuration for this process; none restores it.
void set_intake_config_override(std::optional<IntakeConfig> config);

// 8 to 64 characters, each an ASCII letter, digit or "-".
bool valid_key_id(const std::string& key_id);
// Whether the build can seal and deliver: an https endpoint that is not the placeholder, a key
// that is not the placeholder, a valid key id and a key that parses.
bool intake_configured(const IntakeConfig& config);
// The 32 key bytes of a trimmed standard-base64 text with canonical padding.
Result<std::string> parse_diagnostics_key(const std::string& text);

// Serialises the report and seals it; the ephemeral secrets are wiped before returning.
Result<DiagnosticEnvelope> seal_problem_report(const ProblemReport& report, const std::string& public_key);
// {"schemaVersion","keyId","reportId","ciphertext"}, compact.
std::string encode_diagnostic_envelope(const DiagnosticEnvelope& envelope);
// Whether the path's last component is a plain name with the extension "vldiagnostic" exactly
// (a leading "." does not start an extension).
bool has_vldiagnostic_extension(const std::string& path);
// Writes the envelope to `target` through a temporary file in its folder renamed over it, so a
// failed write keeps what was there and a link put at the target is replaced, not followed.
Status write_diagnostic_export(const std::string& target, const DiagnosticEnvelope& envelope);

}  // namespace vl
