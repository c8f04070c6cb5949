#include "panel/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "core/app.h"
#include "base/utf8.h"
#include "base/result.h"
#include "base/writer.h"
#include "panel/panel.h"

namespace vl {

namespace {

using std::chrono::milliseconds;

constexpr int kAcceptPollMs = 60;
constexpr auto kRequestBudget = std::chrono::seconds(10);
constexpr auto kReadBudget = std::chrono::seconds(3);
constexpr size_t kReadChunk = 4096;
constexpr size_t kMaxHeaderBytes = 16384;
constexpr uint64_t kMaxBodyBytes = 65536;
constexpr size_t kTokenLength = 64;
constexpr size_t kRequestThreadStack = 256 * 1024;
// Slow clients: a connection counts as slow once it has been reading its request for longer than
// a short grace time: a second once its peer has begun sending, two while the peer has sent
// nothing yet (a client that opens a burst of connections at once on a loaded machine gets to
// some of them late, and every one of them shares the loopback address with any client that
// trickles bytes). Slow connections are limited per peer address and in all; past a limit the
// oldest slow ones (of the crowded peer first) are answered busy, so clients that trickle bytes
// cannot keep a prompt request out, and a burst of prompt requests is never turned away for being
// many. Connection threads of any kind are limited as well: at that limit the loop accepts nothing
// more until a thread ends (new connections wait in the listen queue). Only requests that passed
// the token check take one of the 16 route slots; a request waits for a free slot in turn until
// its deadline.
constexpr auto kReaderGrace = std::chrono::seconds(1);
constexpr auto kSilentReaderGrace = std::chrono::seconds(2);
constexpr size_t kMaxReaders = 64;
constexpr size_t kMaxReadersPerPeer = 32;
constexpr uint32_t kMaxConnections = 128;
constexpr int kFullWaitMs = 10;

// Requests waiting for a route slot wait here; `requests_in_flight` of each service changes only
// under this lock, and every freed slot wakes all waiters to look again.
std::mutex g_route_slots_mutex;
std::condition_variable g_route_slot_freed;
// After the answer the socket is half-closed and what the peer still sends is read away for at
// most this long, so closing with unread bytes cannot reset the answer away.
constexpr auto kLingerBudget = milliseconds(100);

struct PanelConnection {
  int socket = -1;
  App* app = nullptr;
  std::string token;
  uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> evicted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> begun = std::make_shared<std::atomic<bool>>(false);
};

std::string peer_address(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    (void)::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    (void)::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  }
  return text;
}

// Marks a reader evicted and shuts its reading side: its thread sees the end of input and answers
// busy. Called with the readers lock held (so the socket is still open).
void evict(PanelReader& reader) {
  if (reader.evicted->exchange(true)) return;
  (void)::shutdown(reader.socket, SHUT_RD);
}

// Registers a new connection as reading its request.
void add_reader(PanelState& panel, const PanelConnection& connection, const std::string& peer) {
  auto lock = panel.readers.lock();
  panel.readers.value.push_back(PanelReader{connection.socket, peer, PanelClock::now(), connection.evicted, connection.begun});
}

// Answers busy the oldest slow readers beyond the limits: first of each peer above its own
// limit, then of all above the overall limit. Readers within their grace time are never counted.
// Those that have begun sending go before those that have sent nothing: a client that started a
// request and still has not finished it is slow for certain, one that has sent nothing may be a
// burst's that has not got to it yet.
void shed_slow_readers(PanelState& panel) {
  const auto now = PanelClock::now();
  auto lock = panel.readers.lock();
  auto& readers = panel.readers.value;
  auto slow = [now](const PanelReader& r) {
    return !r.evicted->load() && r.since <= now - (r.begun->load() ? kReaderGrace : kSilentReaderGrace);
  };
  std::map<std::string, size_t> per_peer;
  size_t all = 0;
  for (const auto& r : readers)
    if (slow(r)) {
      ++per_peer[r.peer];
      ++all;
    }
  for (bool begun : {true, false}) {
    for (auto& r : readers) {  // oldest first
      if (r.begun->load() != begun || !slow(r)) continue;
      size_t& own = per_peer[r.peer];
      if (own > kMaxReadersPerPeer || all > kMaxReaders) {
        evict(r);
        --own;
        --all;
      }
    }
  }
}

void remove_reader(PanelState& panel, int socket) {
  auto lock = panel.readers.lock();
  auto& readers = panel.readers.value;
  for (auto it = readers.begin(); it != readers.end(); ++it)
    if (it->socket == socket) {
      readers.erase(it);
      return;
    }
}

// Keeps the connection in the readers list while its request is read.
class ReaderScope {
 public:
  ReaderScope(PanelState& panel, int socket) : panel_(panel), socket_(socket) {}
  ~ReaderScope() { done(); }
  void done() {
    if (!active_) return;
    active_ = false;
    remove_reader(panel_, socket_);
  }

 private:
  PanelState& panel_;
  int socket_;
  bool active_ = true;
};

// The name as the system keeps it: Linux cuts thread names at 15 bytes.
void name_this_thread(const char* name) {
  const std::string cut(name, ::strnlen(name, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

bool loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

bool set_timeout(int fd, int option, PanelClock::duration left) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  if (us < 1) us = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

nlohmann::json error_body(const std::string& message) { return nlohmann::json{{"error", message}}; }

void answer_failure(int fd, uint16_t status, const std::string& message, const std::optional<std::string>& origin) {
  panel_write_response(fd, status, error_body(message), origin);
}

// "content-length": an optional "+" and decimal digits that fit 64 bits; anything else is 0.
uint64_t parse_content_length(const std::string* text) {
  if (!text) return 0;
  std::string_view v(*text);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

std::string ascii_lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The request line's words, split at runs of white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The token check: "Bearer " (one space), then exactly the token, compared in constant time.
bool token_matches(const std::map<std::string, std::string>& headers, const std::string& token) {
  auto it = headers.find("authorization");
  if (it == headers.end()) return false;
  std::string_view value(it->second);
  constexpr std::string_view kScheme = "Bearer ";
  if (!value.starts_with(kScheme)) return false;
  value.remove_prefix(kScheme.size());
  if (value.size() != kTokenLength || token.size() != kTokenLength) return false;
  return sodium_memcmp(value.data(), token.data(), kTokenLength) == 0;
}

uint16_t local_port(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
  return 0;
}

// Half-closes the socket and reads away what the peer still sends (bounded), then closes it.
void close_lingering(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = PanelClock::now() + kLingerBudget;
  char sink[kReadChunk];
  size_t drained = 0;
  while (drained < 65536) {
    auto left = until - PanelClock::now();
    if (left <= PanelClock::duration::zero() || !set_timeout(fd, SO_RCVTIMEO, left)) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Answers exactly one request on the connection's socket.
// One read of the request into `buffer` before the read deadline; the refusal when none can be
// had (the deadline passed, the connection evicted as slow, the peer closed or the read failed:
// `incomplete` and `failed` name which part of the request was being read).
std::optional<PanelFailure> read_more(PanelConnection& connection, PanelClock::time_point deadline, std::string& buffer,
                                      const char* incomplete, const char* failed) {
  char chunk[kReadChunk];
  for (;;) {
    auto now = PanelClock::now();
    if (now >= deadline) return PanelFailure{408, "Request deadline exceeded."};
    (void)set_timeout(connection.socket, SO_RCVTIMEO, deadline - now);
    ssize_t n = ::recv(connection.socket, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 && connection.evicted->load()) return PanelFailure{503, "Panel service is busy."};
    if (n == 0) return PanelFailure{400, incomplete};
    if (n < 0) return PanelFailure{400, fmt::format("{}: {}", failed, std::strerror(errno))};
    buffer.append(chunk, static_cast<size_t>(n));
    return std::nullopt;
  }
}

// Reads until the header block ends; `header_end` is the offset just past its blank line.
std::optional<PanelFailure> read_header_block(PanelConnection& connection, PanelClock::time_point deadline,
                                              std::string& buffer, size_t& header_end) {
  header_end = std::string::npos;
  while (header_end == std::string::npos) {
    size_t before = buffer.size();
    if (auto refused = read_more(connection, deadline, buffer, "Incomplete HTTP request.", "Request read failed")) {
      return refused;
    }
    connection.begun->store(true);
    // Checked before searching: a terminator in the read that crosses the limit does not help.
    if (buffer.size() > kMaxHeaderBytes) return PanelFailure{431, "Request headers are too large."};
    if (buffer.size() >= 4) {
      size_t from = before >= 3 ? before - 3 : 0;
      size_t at = buffer.find("\r\n\r\n", from);
      if (at != std::string::npos) header_end = at + 4;
    }
  }
  return std::nullopt;
}

// The request line and the headers of a UTF-8 header block.
std::optional<PanelFailure> parse_head(std::string_view head, PanelRequest& request) {
  if (!is_valid_utf8(head)) return PanelFailure{400, "HTTP headers must be UTF-8."};
  size_t line_start = 0;
  bool first = true;
  while (line_start < head.size()) {
    size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = head.size();
    std::string_view line = head.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first) {
      first = false;
      auto parts = words(line);
      if (parts.empty()) return PanelFailure{400, "Missing HTTP method."};
      if (parts.size() < 2) return PanelFailure{400, "Missing HTTP target."};
      request.method = std::string(parts[0]);
      request.target = std::string(parts[1]);
      continue;
    }
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return PanelFailure{400, "Malformed HTTP header."};
    std::string name = ascii_lower_text(trim_unicode_space(line.substr(0, colon)));
    // HTTP/1.1 allows one Host: with two, a later check and a proxy could read different hosts.
    if (name == "host" && request.headers.count(name) != 0) return PanelFailure{400, "Request has more than one Host header."};
    request.headers[name] = std::string(trim_unicode_space(line.substr(colon + 1)));
  }
  return std::nullopt;
}

const std::string* header_of(const PanelRequest& request, const char* name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? nullptr : &it->second;
}

// The body: exactly Content-Length bytes after the header block, at most kMaxBodyBytes.
std::optional<PanelFailure> read_body(PanelConnection& connection, PanelClock::time_point deadline, std::string& buffer,
                                      size_t header_end, PanelRequest& request) {
  uint64_t body_length = parse_content_length(header_of(request, "content-length"));
  if (body_length > kMaxBodyBytes) return PanelFailure{413, "Request body is too large."};
  while (buffer.size() < header_end + body_length) {
    if (auto refused = read_more(connection, deadline, buffer, "Incomplete request body.", "Request body failed")) {
      return refused;
    }
  }
  request.body = buffer.substr(header_end, body_length);
  return std::nullopt;
}

// Only the panel's own origins ("null", "file://") and a loopback host at this port are
// served; `origin` takes the one the request named.
std::optional<PanelFailure> check_origin_and_host(int fd, const PanelRequest& request, std::optional<std::string>& origin) {
  if (const std::string* value = header_of(request, "origin")) {
    if (*value != "null" && *value != "file://") return PanelFailure{403, "Request origin is not allowed."};
    origin = *value;
  }
  if (const std::string* value = header_of(request, "host")) {
    std::string host = ascii_lower_text(*value);
    std::string port = std::to_string(local_port(fd));
    if (host != "127.0.0.1:" + port && host != "localhost:" + port && host != "[::1]:" + port) {
      return PanelFailure{403, "Request host is not allowed."};
    }
  }
  return std::nullopt;
}

// Each origin the service meets is told on stderr once.
void note_origin(PanelState& panel, const std::optional<std::string>& origin) {
  std::string seen = origin.value_or("<none>");
  bool fresh = false;
  {
    auto lock = panel.observed_origins.lock();
    fresh = panel.observed_origins.value.insert(seen).second;
  }
  if (fresh) print_stderr_line("panel-ORIGIN: observed " + seen);
}

// A route slot, held while the request is routed: requests take the slots in turn, and one still
// waiting at its deadline is answered busy (`taken` false).
class RouteSlot {
 public:
  RouteSlot(PanelState& panel, PanelClock::time_point deadline) : panel_(panel) {
    std::unique_lock<std::mutex> lock(g_route_slots_mutex);
    taken_ = g_route_slot_freed.wait_until(lock, deadline, [&panel] {
      return panel.requests_in_flight.load() < kPanelMaxInFlight;
    });
    if (taken_) panel.requests_in_flight.fetch_add(1);
  }
  ~RouteSlot() {
    if (!taken_) return;
    {
      std::lock_guard<std::mutex> lock(g_route_slots_mutex);
      panel_.requests_in_flight.fetch_sub(1);
    }
    g_route_slot_freed.notify_all();
  }
  RouteSlot(const RouteSlot&) = delete;
  RouteSlot& operator=(const RouteSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  PanelState& panel_;
  bool taken_ = false;
};

void serve(PanelConnection& connection) {
  const int fd = connection.socket;
  App& app = *connection.app;
  PanelState& panel = app.state->panel_state;

  const auto start = PanelClock::now();
  const auto request_deadline = start + kRequestBudget;
  const auto read_deadline = std::min(start + kReadBudget, request_deadline);
  ReaderScope reading(panel, fd);

  if (connection.generation != panel.service_generation.load()) {
    answer_failure(fd, 503, "Premiere panel service is off.", std::nullopt);
    return;
  }

  std::string buffer;
  size_t header_end = std::string::npos;
  PanelRequest request;
  std::optional<PanelFailure> refused = read_header_block(connection, read_deadline, buffer, header_end);
  if (!refused) refused = parse_head(std::string_view(buffer.data(), header_end), request);
  if (!refused) refused = read_body(connection, read_deadline, buffer, header_end, request);
  if (refused) return answer_failure(fd, refused->status, refused->message, std::nullopt);
  reading.done();

  std::optional<std::string> origin;
  if (auto bad = check_origin_and_host(fd, request, origin)) return answer_failure(fd, bad->status, bad->message, std::nullopt);
  note_origin(panel, origin);
  if (request.method == "OPTIONS") {
    panel_write_response(fd, 204, std::nullopt, origin);
    return;
  }
  if (!token_matches(request.headers, connection.token)) {
    return answer_failure(fd, 401, "A valid panel session token is required.", origin);
  }
  panel.last_panel_contact.set(PanelClock::now());

  RouteSlot slot(panel, request_deadline);
  if (!slot.taken()) return answer_failure(fd, 503, "Panel service is busy.", std::nullopt);
  PanelReply reply;
  try {
    reply = panel_route_request(std::move(request), app, request_deadline);
  } catch (const std::exception&) {
    // Nothing a request carries may end the app: a route that throws answers one sentence.
    reply = PanelReply::failure(500, "The panel request could not be answered.");
  }
  if (!reply.ok) return answer_failure(fd, reply.status, reply.message, origin);
  if (PanelClock::now() > request_deadline) return answer_failure(fd, 408, "Request deadline exceeded.", origin);
  panel_write_response(fd, reply.status, reply.value, origin);
}

void* connection_thread(void* raw) {
  std::unique_ptr<PanelConnection> connection(static_cast<PanelConnection*>(raw));
  name_this_thread(kPanelRequestThreadName);
  serve(*connection);
  close_lingering(connection->socket);
  connection->app->state->panel_state.connections_open.fetch_sub(1);
  return nullptr;
}

bool start_connection_thread(PanelConnection* connection) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  (void)pthread_attr_setstacksize(&attr, kRequestThreadStack);
  (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, connection_thread, connection);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

// Errors of accept() that belong to one connection (or to none) rather than to the listener.
bool transient_accept_error(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

}  // namespace

const char* panel_reason_phrase(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

void panel_write_response(int socket, uint16_t status, const std::optional<nlohmann::json>& body,
                          const std::optional<std::string>& origin) {
  // Texts that are not UTF-8 are sent with replacement characters rather than ending the app.
  std::string text = body ? body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : std::string();
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, panel_reason_phrase(status));
  head += "Content-Type: application/json\r\n";
  head += fmt::format("Content-Length: {}\r\n", text.size());
  head += "Connection: close\r\n";
  if (origin) {
    head += "Access-Control-Allow-Origin: " + *origin + "\r\n";
    head += "Vary: Origin\r\n";
  }
  head += "Access-Control-Allow-Headers: Authorization, Content-Type\r\n";
  head += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
  head += "Cache-Control: no-store\r\n";
  head += "\r\n";
  if (!send_all(socket, head)) return;
  if (!text.empty()) (void)send_all(socket, text);
}

void panel_service_loop(PanelServiceContext context) {
  name_this_thread(kPanelApiThreadName);
  App& app = *context.app;
  PanelState& panel = app.state->panel_state;
  const int listener = context.listener;
  while (panel.service_generation.load() == context.generation) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      shed_slow_readers(panel);
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // Wait for the next connection for at most one poll interval, so a stopped loop
        // lingers at most that long and a waiting client is accepted at once.
        pollfd wait{listener, POLLIN, 0};
        (void)::poll(&wait, 1, kAcceptPollMs);
        continue;
      }
      if (transient_accept_error(error)) continue;
      if (panel.service_generation.load() == context.generation) {
        auto lock = panel.panel_status.lock();
        panel.panel_status.value.error = fmt::format("Panel service stopped: {}", std::strerror(error));
        panel.panel_status.value.port.reset();
        (void)::unlink(context.discovery_file.c_str());
      }
      break;
    }
    if (!loopback_peer(peer)) {
      ::close(fd);
      continue;
    }
    int flags = ::fcntl(fd, F_GETFL);
    timeval send_timeout{5, 0};
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
      ::close(fd);
      continue;
    }
    panel.connections_open.fetch_add(1);
    auto* connection = new PanelConnection{fd, &app, context.token, context.generation};
    add_reader(panel, *connection, peer_address(peer));
    if (!start_connection_thread(connection)) {
      remove_reader(panel, fd);
      delete connection;
      ::close(fd);
      panel.connections_open.fetch_sub(1);
    }
    shed_slow_readers(panel);
    // At the thread limit, accept nothing more until a connection ends; the slow ones among
    // those open are still shed meanwhile.
    while (panel.connections_open.load() >= kMaxConnections &&
           panel.service_generation.load() == context.generation) {
      (void)::poll(nullptr, 0, kFullWaitMs);
      shed_slow_readers(panel);
    }
  }
  ::close(listener);
}

}  // namespace vl
