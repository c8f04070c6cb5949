#pragma once
// A small raw HTTP client for the panel service on 127.0.0.1: exact bytes out (all at once, one
// byte at a time, or with pauses), everything read back until the service closes.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vltest {

struct PanelResponse {
  int status = 0;                              // 0: no response
  std::string status_line;
  std::vector<std::string> head_lines;         // after the status line, in order
  std::map<std::string, std::string> headers;  // by exact name
  std::string body;
  std::string raw;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  bool has_line(const std::string& line) const;
};

// What the discovery file says.
struct PanelDiscovery {
  int port = 0;
  std::string token;
  std::string text;  // the file's bytes
};
std::optional<PanelDiscovery> read_panel_discovery(const std::string& home);
std::string panel_support_dir(const std::string& home);

class PanelConnection {
 public:
  explicit PanelConnection(int port);
  ~PanelConnection();
  PanelConnection(const PanelConnection&) = delete;
  PanelConnection& operator=(const PanelConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  bool send_bytewise(const std::string& bytes);
  // Half-closes the connection: the service sees the end of the request.
  void close_write();
  // Whether the service has answered (or closed) within the time.
  bool readable_within(int ms) const;
  // Reads until the service closes (safety limit 30 s) and parses the response.
  PanelResponse read_response();

 private:
  int fd_ = -1;
};

// One request with the given raw bytes.
PanelResponse panel_raw(int port, const std::string& bytes);

// A request built from parts. Host is "127.0.0.1:<port>" unless given in `headers` ("" leaves
// it out); Authorization is "Bearer <token>" when a token is given.
PanelResponse panel_request(int port, const std::string& method, const std::string& target,
                            const std::optional<std::string>& token, const std::string& body = "",
                            const std::map<std::string, std::string>& headers = {});

}  // namespace vltest
