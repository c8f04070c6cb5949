/*
 * Talks to the panel service over a loopback TCP connection opened afresh for each request, with
 * the bytes sent under the caller's control. panel_request builds the request text and hands it to
 * panel_raw, which opens a PanelConnection, sends, and collects the answer. The end of a response
 * is the end of the stream, not a Content-Length, so one connection yields one response. A refused
 * connection or an answer without a complete head comes back as status 0.
 */
#include "panel/panel_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/fixtures.h"

namespace vltest {

bool PanelResponse::has_line(const std::string& line) const {
  for (const auto& l : head_lines)
    if (l == line) return true;
  return false;
}

std::string panel_support_dir(const std::string& home) {
  return home + "/Library/Application Support/com.dorwen.velloran.standalone";
}

std::optional<PanelDiscovery> read_panel_discovery(const std::string& home) {
  std::string path = panel_support_dir(home) + "/premiere-panel-service.json";
  if (!file_exists(path)) return std::nullopt;
  PanelDiscovery d;
  d.text = read_file(path);
  // With exceptions turned off, broken JSON parses to a discarded value, which is not an object,
  // so a half-written file gives nullopt.
  auto doc = nlohmann::json::parse(d.text, nullptr, false);
  if (!doc.is_object() || !doc.contains("port") || !doc.contains("token")) return std::nullopt;
  d.port = doc["port"].get<int>();
  d.token = doc["token"].get<std::string>();
  return d;
}

PanelConnection::PanelConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // The limit holds for each recv, not for the whole response. When it runs out, recv fails and
  // read_response stops there.
  timeval limit{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

PanelConnection::~PanelConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool PanelConnection::readable_within(int ms) const {
  pollfd wait{fd_, POLLIN, 0};
  // A hang-up or socket error also makes poll return 1, so a close counts as readable.
  return ::poll(&wait, 1, ms) > 0;
}

bool PanelConnection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
    // whole test program.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PanelConnection::send_bytewise(const std::string& bytes) {
  for (char c : bytes) {
    if (!send(std::string(1, c))) return false;
  }
  return true;
}

void PanelConnection::close_write() { ::shutdown(fd_, SHUT_WR); }

PanelResponse PanelConnection::read_response() {
  PanelResponse r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.raw.append(buf, static_cast<size_t>(n));
  }
  size_t end = r.raw.find("\r\n\r\n");
  // Without the blank line that ends the head, raw alone is filled and status stays 0.
  if (end == std::string::npos) return r;
  std::string head = r.raw.substr(0, end);
  r.body = r.raw.substr(end + 4);
  size_t start = 0;
  bool first = true;
  while (start <= head.size()) {
    size_t nl = head.find("\r\n", start);
    std::string line = head.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // After the last line, start moves past head.size() to end the loop: a 21-character head sets
    // it to 22.
    start = nl == std::string::npos ? head.size() + 1 : nl + 2;
    if (first) {
      r.status_line = line;
      // "HTTP/1.1 " takes 9 characters, so the code sits at 9 to 11 and the line needs at least
      // 12.
      if (line.size() >= 12) r.status = std::stoi(line.substr(9, 3));
      first = false;
      continue;
    }
    r.head_lines.push_back(line);
    size_t colon = line.find(": ");
    // A repeated name keeps its last value here; head_lines keeps every occurrence.
    if (colon != std::string::npos) r.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return r;
}

PanelResponse panel_raw(int port, const std::string& bytes) {
  PanelConnection c(port);
  if (!c.connected()) return {};
  c.send(bytes);
  return c.read_response();
}

PanelResponse panel_request(int port, const std::string& method, const std::string& target,
                            const std::optional<std::string>& token, const std::string& body,
                            const std::map<std::string, std::string>& headers) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  std::map<std::string, std::string> all = headers;
  // Names compare by exact case, so a caller's "host" does not stop "Host" from being added.
  if (!all.count("Host")) all["Host"] = "127.0.0.1:" + std::to_string(port);
  if (token && !all.count("Authorization")) all["Authorization"] = "Bearer " + *token;
  if (!body.empty() && !all.count("Content-Length")) all["Content-Length"] = std::to_string(body.size());
  for (const auto& [name, value] : all)
    if (!value.empty() || name != "Host") text += name + ": " + value + "\r\n";
  text += "\r\n" + body;
  return panel_raw(port, text);
}

}  // namespace vltest
