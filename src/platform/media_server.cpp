/*
 * Serves local files to the app's page over HTTP on the loopback address, one request per
 * connection. start makes a fresh token, binds a free port and launches accept_loop, which hands
 * each client to a detached thread running Shared::serve. That reads the request head, checks
 * method, Host, Origin and token, opens the file through open_asset, and sends all of it or one
 * range. The connection threads share ownership of Shared, so they can finish after the
 * MediaServer is gone, but the AssetScope it refers to must still be alive then.
 */
#include "platform/media_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <fmt/core.h>
#include <sodium.h>

namespace vl::platform {

namespace {

// Bounds the request line and headers together; read_request gives up on a longer head.
constexpr size_t kMaxRequestBytes = 16 * 1024;
constexpr int kMaxConnections = 32;
constexpr int kReadTimeoutSeconds = 10;
// A paused player stops reading; its connection is dropped after this and it asks again.
constexpr int kWriteTimeoutSeconds = 60;
// Each GET holds one buffer of this size while it sends, so 32 connections use at most 2 MiB for
// them.
constexpr size_t kChunkBytes = 64 * 1024;

std::string lower_media_server(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the step
  // through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// One send may take only part of the data, so this loops until everything is handed over. False
// means the peer closed, an error occurred or the send timeout ran out.
bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct Request {
  std::string method;
  std::string target;
  std::string host;
  std::string range;
  // Optional so that an absent Origin, which is accepted, differs from an empty one, which is
  // compared and refused.
  std::optional<std::string> origin;
  bool has_body = false;
};

// Reads the request head (up to the blank line). None for a closed, slow, oversized or
// malformed request.
std::optional<Request> read_request(int fd) {
  std::string head;
  char buffer[4096];
  // Searches the whole head each time, because the blank line can be split between two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequestBytes) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<size_t>(n));
  }
  // Drops the blank line and whatever followed it, so the last header has no line end of its own.
  // The size is checked again below because the final read may have passed the limit.
  head.resize(head.find("\r\n\r\n"));
  if (head.size() > kMaxRequestBytes) return std::nullopt;
  Request request;
  size_t line_end = head.find("\r\n");
  std::string_view line = std::string_view(head).substr(0, line_end);
  // Finds the two spaces around the target. In "GET /t/x HTTP/1.1" they are at 3 and 8, so the
  // target is the four characters from 4. With no first space, b takes over npos and one test
  // covers both.
  size_t a = line.find(' ');
  size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  request.method = std::string(line.substr(0, a));
  request.target = std::string(line.substr(a + 1, b - a - 1));
  if (line.substr(b + 1).substr(0, 5) != "HTTP/") return std::nullopt;
  // A request without headers has no line end left, so the field loop is skipped.
  size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string_view field = std::string_view(head).substr(at, end - at);
    at = end + 2;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name = lower_media_server(trim(field.substr(0, colon)));
    std::string value(trim(field.substr(colon + 1)));
    if (name == "host") request.host = value;
    else if (name == "range") request.range = value;
    else if (name == "origin") request.origin = value;
    else if (name == "content-length" || name == "transfer-encoding") request.has_body = value != "0";
  }
  return request;
}

// extra goes in verbatim between the headers, so it must be empty or whole lines each ending in
// "\r\n".
void answer_status(int fd, int status, const char* reason, const std::string& extra = {}) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nCache-Control: no-store\r\n{}"
      "Connection: close\r\n\r\n",
      status, reason, extra);
  send_all(fd, head.data(), head.size());
}

}  // namespace

std::optional<std::string> asset_path_from_target(std::string_view target, std::string_view token) {
  // The length must cover the slash, the token and the next slash before the comparison below
  // reads token.size() bytes. An empty token matches nothing, so nothing is served before start
  // has set one.
  if (token.empty() || target.size() < token.size() + 2 || target[0] != '/') return std::nullopt;
  std::string_view given = target.substr(1, token.size());
  // Compares in constant time, so the duration does not reveal how many leading characters were
  // right.
  if (sodium_memcmp(given.data(), token.data(), token.size()) != 0) return std::nullopt;
  std::string_view rest = target.substr(1 + token.size());
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  // Cut before decoding, so that an encoded "%3F" inside a file name stays part of the path. With
  // token "ab", "/ab/%2Ftmp%2Fa.mp4?t=1" gives "//tmp/a.mp4".
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  // Keep the slash after the token: "/%2Fhome%2Fa.mp4" decodes to "//home/a.mp4", which names
  // the same file, and an unencoded "/home/a.mp4" still works.
  auto decoded = percent_decode(rest);
  if (!decoded || decoded->size() < 2) return std::nullopt;
  return decoded;
}

struct MediaServer::Shared {
  const AssetScope& scope;
  std::string token;
  std::string host;  // "127.0.0.1:<port>"
  // Raised by the accepting thread and lowered by the connection threads, hence atomic.
  std::atomic<int> connections{0};

  explicit Shared(const AssetScope& s) : scope(s) {}

  // Runs on several threads at once over the same object. The caller keeps ownership of fd and
  // closes it; the file opened here must be closed on each way out.
  void serve(int fd) const {
    auto request = read_request(fd);
    if (!request) return answer_status(fd, 400, "Bad Request");
    if (request->method != "GET" && request->method != "HEAD")
      return answer_status(fd, 405, "Method Not Allowed", "Allow: GET, HEAD\r\n");
    // Only the app's page may ask: the right Host (no rebinding through a name), no foreign
    // Origin, the page's token.
    if (request->host != host || (request->origin && *request->origin != kAppPageOrigin) || request->has_body)
      return answer_status(fd, 403, "Forbidden");
    auto path = asset_path_from_target(request->target, token);
    if (!path) return answer_status(fd, 403, "Forbidden");
    auto opened = open_asset(scope, *path);
    if (!opened) return answer_status(fd, 403, "Forbidden");
    int file = opened->fd;
    // Without a Range header the text is empty. Any result other than partial or unsatisfiable
    // sends the whole file with status 200.
    ByteRange range = parse_range(request->range, opened->size);
    if (range.kind == ByteRange::Kind::unsatisfiable) {
      ::close(file);
      return answer_status(fd, 416, "Range Not Satisfiable",
                           fmt::format("Content-Range: bytes */{}\r\n", opened->size));
    }
    uint64_t first = 0, length = opened->size;
    std::string head;
    if (range.kind == ByteRange::Kind::partial) {
      first = range.first;
      // Both ends are inclusive: bytes 100-199 make a length of 100.
      length = range.last - range.first + 1;
      head = fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n", range.first,
                         range.last, opened->size);
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    head += fmt::format(
        "Content-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
        opened->mime, length);
    bool ok = send_all(fd, head.data(), head.size());
    // HEAD gets the same headers, Content-Length included, but no body.
    if (request->method == "GET") {
      std::string chunk(kChunkBytes, '\0');
      uint64_t at = first, left = length;
      while (ok && left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        // May return fewer bytes than wanted; the loop advances by what was read and asks again
        // for the rest.
        ssize_t n = ::pread(file, chunk.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the file shrank: the short body tells the player
        ok = send_all(fd, chunk.data(), static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
        left -= static_cast<uint64_t>(n);
      }
    }
    ::close(file);
  }
};

MediaServer::MediaServer(const AssetScope& scope) : shared_(std::make_shared<Shared>(scope)) {}

MediaServer::~MediaServer() { stop(); }

bool MediaServer::start(std::string* error) {
  // A second call while listening succeeds and keeps the port and token, so addresses already
  // handed out stay valid.
  if (listen_fd_ >= 0) return true;
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) {
    if (error) *error = "no source of random numbers";
    return false;
  }
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // Two hex digits per byte and the closing NUL: 33 characters for 16 bytes.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  shared_->token = hex;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = fmt::format("socket: {}", std::strerror(errno));
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname then reads it back into address.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The error text is made before close, which could overwrite errno.
    if (error) *error = fmt::format("loopback listener: {}", std::strerror(errno));
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  shared_->host = fmt::format("127.0.0.1:{}", port_);
  // Cleared before the thread starts; after an earlier stop the loop would otherwise end at once.
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void MediaServer::stop() {
  if (listen_fd_ < 0) return;
  // The order matters: the flag is set first, shutdown wakes the poll, and the descriptor is
  // closed only after the join, so the loop cannot use a number the system has given to something
  // else.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

std::string MediaServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Only useful after start, which sets both the port and the token.
std::string MediaServer::url_prefix() const { return fmt::format("{}/{}/", origin(), shared_->token); }

void MediaServer::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    // The half-second limit makes the loop look at stopping_ again even when no client comes.
    int ready = ::poll(&waiting, 1, 500);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0 || stopping_) continue;
    if (waiting.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only this thread raises the count, so testing first and adding later cannot exceed the
    // limit. A surplus client is closed without an answer.
    if (shared_->connections.load() >= kMaxConnections) {
      ::close(client);
      continue;
    }
    timeval read_timeout{kReadTimeoutSeconds, 0};
    timeval write_timeout{kWriteTimeoutSeconds, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout);
    ++shared_->connections;
    // Captures the shared pointer and not this, because the thread is detached and may outlive the
    // server object.
    std::thread([shared = shared_, client] {
      shared->serve(client);
      // Close gently: read what the client still sends (briefly) so the answer is not lost to a reset.
      ::shutdown(client, SHUT_WR);
      timeval linger{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger);
      char sink[4096];
      // Draining ends after 256 KiB, after a second of silence or when the client closes, so it
      // cannot hold the slot forever.
      size_t drained = 0;
      ssize_t n;
      while (drained < 256 * 1024 && (n = ::recv(client, sink, sizeof sink, 0)) > 0) drained += static_cast<size_t>(n);
      ::close(client);
      // Lowered last, so the connection counts towards the limit until its socket is closed.
      --shared->connections;
    }).detach();
  }
}

}  // namespace vl::platform
