#include "fuzz/panel_targets.h"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "panel/records.h"

namespace vlfuzz {

namespace {

// Every reader either fills its record or answers a short description that the service can send
// as JSON: valid UTF-8, bounded, and writing it must not throw.
template <class Result>
void check_answer(const Result& result) {
  if (result.ok()) return;
  const std::string& error = result.error();
  if (error.size() > 1000 || !vl::is_valid_utf8(error)) __builtin_trap();
  (void)nlohmann::json{{"error", error}}.dump();
}

void panel_body(const uint8_t* d, size_t n) {
  std::string_view body(reinterpret_cast<const char*>(d), n);
  check_answer(vl::read_command_ack_request(body));
  check_answer(vl::read_hotkey_request(body));
  check_answer(vl::read_panel_diagnostic_request(body));
  check_answer(vl::read_project_cache_request(body));
  check_answer(vl::read_media_info_request(body));
  check_answer(vl::read_verify_media_request(body));
  check_answer(vl::read_thumbnail_request(body));
  check_answer(vl::read_song_tempo_request(body));
  check_answer(vl::read_ramp_job_request(body));
}

}  // namespace

const std::vector<Target>& panel_targets() {
  static const std::vector<Target> all = {{"panel_body", panel_body}};
  return all;
}

}  // namespace vlfuzz
