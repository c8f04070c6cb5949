#pragma once
// The Premiere panel service's part of the runtime state (extended by the panel subsystem).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vl {

// premiere-panel-service-settings.json
struct PanelServiceConfig {
  bool enabled = true;
  std::optional<std::string> output_dir;
};

// What the page's settings line and the status command show.
struct PanelStatus {
  bool enabled = true;
  bool running = false;
  std::optional<uint16_t> port;
  std::optional<std::string> discovery_file;
  std::optional<std::string> output_dir;
  bool connected = false;
  std::optional<std::string> notice;
  std::optional<std::string> error;
};

struct PanelCommand {
  nlohmann::ordered_json command;  // with "id" and "target" set, keys in ascending order
  uint64_t id = 0;
  std::string target;              // "panel"
  int64_t queued_at_ms = 0;        // monotonic, for the 10-second drop rule
};

// A ramp job the panel submitted, as the batch runs it.
struct PanelRampJob {
  std::string id;
  std::string status = "queued";  // "queued", "rendering", "publishing", "done", "failed", "skipped"
  std::optional<std::string> error;
  std::optional<std::string> staging_dir;  // the job's private staging folder
  std::vector<std::string> outputs;        // staged ramps the engine reported, in order
  std::vector<std::string> notes;          // "{ramp}: {reason}" of ramps not rendered
};

struct PanelState {
  PanelServiceConfig config;
  PanelStatus status;
  std::string ramps_folder;            // the folder rendering uses
  std::string requested_ramps_folder;  // the configured (or default) folder
  std::vector<PanelCommand> commands;  // pending panel commands, oldest first
  uint64_t next_command_id = 1;
  // Raised by every start and stop; a listener stops once it differs from the value it started
  // with.
  uint64_t service_generation = 0;
  std::vector<PanelRampJob> ramp_jobs;
};

}  // namespace vl
