/*
 * Encrypts a problem report to the intake's public key and carries the result as a small JSON
 * envelope. seal_problem_report serialises the report, parses the key, seals the bytes and encodes
 * them as base64; encode_diagnostic_envelope turns the envelope into text and
 * write_diagnostic_export puts it on disk. Sealing needs only the public key, so opening the
 * result takes the matching secret key. The intake configuration comes from the build unless an
 * override is set, and a mutex guards that override.
 */
#include "diagnostics/seal.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "core/log.h"
#include "diagnostics/report.h"
#include "jobfiles/lock.h"
#include "base/result.h"

namespace vl {

namespace {

// intake_configured compares these as exact text; a build that carries either one counts as having
// no intake.
constexpr const char* kPlaceholderEndpoint = "https://intake.invalid";
constexpr const char* kPlaceholderKey = "Zq7Rm2Xw9KpL4cVt8NhJ3sBf6GdY1uEo5WiTa0MnQrk=";

std::mutex config_override_mutex;
std::optional<IntakeConfig> config_override;

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads arriving together; it returns 1
  // when already initialised, hence >= 0. A failure is remembered for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string trim_ascii(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}


// The last component of a path: none when the path ends in "/" or names "." or "..".
std::optional<std::string> file_name_of(const std::string& path) {
  if (path.empty() || path.back() == '/') return std::nullopt;
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

IntakeConfig ladybug_intake_config() {
  {
    std::lock_guard<std::mutex> guard(config_override_mutex);
    // Returned as a copy made under the lock, so a later override does not change a configuration
    // already handed out.
    if (config_override) return *config_override;
  }
  return IntakeConfig{build::kIntakeEndpoint, build::kIntakePublicKey, build::kIntakeKeyId};
}

void set_intake_config_override(std::optional<IntakeConfig> config) {
  std::lock_guard<std::mutex> guard(config_override_mutex);
  config_override = std::move(config);
}

bool valid_key_id(const std::string& key_id) { return valid_diagnostics_id(key_id); }

bool intake_configured(const IntakeConfig& config) {
  if (config.endpoint.size() <= 7 || config.endpoint.compare(0, 8, "https://") != 0) return false;
  if (config.endpoint == kPlaceholderEndpoint) return false;
  if (config.public_key == kPlaceholderKey) return false;
  if (!valid_key_id(config.key_id)) return false;
  return parse_diagnostics_key(config.public_key).ok();
}

Result<std::string> parse_diagnostics_key(const std::string& text) {
  if (!sodium_ready()) return err("Diagnostics public key is not valid base64");
  const std::string trimmed = trim_ascii(text);
  // Decoded base64 is shorter than its text (44 characters give 32 bytes), so this always has
  // room; the extra byte keeps the buffer from being empty.
  std::string bytes(trimmed.size() + 1, '\0');
  size_t length = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), trimmed.data(),
                             trimmed.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL);
  // Because an end pointer is passed, the decoder can stop at a foreign character and still return
  // 0. Comparing end with the end of the text is what refuses a valid key followed by other
  // characters.
  if (rc != 0 || end != trimmed.data() + trimmed.size()) return err("Diagnostics public key is not valid base64");
  if (length != crypto_box_PUBLICKEYBYTES) return err("Diagnostics public key must be 32 bytes");
  bytes.resize(length);
  return bytes;
}

Result<DiagnosticEnvelope> seal_problem_report(const ProblemReport& report, const std::string& public_key) {
  std::string plaintext;
  try {
    plaintext = problem_report_json(report).dump();
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
  auto key = parse_diagnostics_key(public_key);
  if (!key) return err(key.error());
  if (!sodium_ready()) return err("Diagnostics encryption failed");
  // crypto_box_seal: a fresh ephemeral key pair, nonce = BLAKE2b-24(ephemeral pk || recipient pk),
  // output = ephemeral pk || tag || ciphertext; it wipes the ephemeral secret and the box key.
  std::string sealed(plaintext.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                      reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                      reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return err("Diagnostics encryption failed");
  }
  // The length macro counts the closing NUL. 1000 plaintext bytes seal to 1048 (48 more), which
  // need 1400 base64 characters, so the buffer is 1401 and the resize below drops the NUL.
  std::string encoded(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(sealed.data()),
                    sealed.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(std::strlen(encoded.c_str()));
  // Unlike a plain memset on a buffer about to be freed, sodium_memzero is not optimised away.
  sodium_memzero(plaintext.data(), plaintext.size());
  return DiagnosticEnvelope{report.schema_version, report.key_id, report.report_id, std::move(encoded)};
}

std::string encode_diagnostic_envelope(const DiagnosticEnvelope& envelope) {
  nlohmann::ordered_json o;
  o["schemaVersion"] = envelope.schema_version;
  o["keyId"] = envelope.key_id;
  o["reportId"] = envelope.report_id;
  o["ciphertext"] = envelope.ciphertext;
  return o.dump();
}

bool has_vldiagnostic_extension(const std::string& path) {
  auto name = file_name_of(path);
  if (!name) return false;
  size_t dot = name->rfind('.');
  // The test looks at the last dot, so "a.b.vldiagnostic" passes, while ".vldiagnostic" has its
  // dot at 0 and is refused.
  if (dot == std::string::npos || dot == 0) return false;
  return name->substr(dot + 1) == "vldiagnostic";
}

Status write_diagnostic_export(const std::string& target, const DiagnosticEnvelope& envelope) {
  if (!has_vldiagnostic_extension(target)) return err("Diagnostic exports must use the .vldiagnostic extension");
  std::string text;
  try {
    text = encode_diagnostic_envelope(envelope);
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
  size_t slash = target.rfind('/');
  // The folder for "r.vldiagnostic" is "." and for "/r.vldiagnostic" it is "/", where a plain
  // substr would give an empty name.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  return replace_file_synced(folder, target, text);
}

}  // namespace vl
