// Local media over loopback HTTP, asked through real sockets as the web view's media player
// asks: whole files, byte ranges, and every refusal (token, host, origin, method, scope).
#include "platform/media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace vp = vl::platform;

namespace {

// `status` stays 0 when the connection fails or no complete head arrives, which keeps a dropped
// connection apart from every real HTTP answer.
struct Reply {
  int status = 0;
  std::string head;  // status line and header lines
  std::string body;
  // The key starts with a line break, so a name matches only at the start of a header line. Case
  // must match exactly, and a missing header reads as "". For the last header `end` is npos; the
  // length then comes out huge and `substr` clamps it to the end of the head.
  std::string header(const std::string& name) const {
    std::string key = "\r\n" + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return "";
    size_t end = head.find("\r\n", at + key.size());
    return head.substr(at + key.size(), end - at - key.size());
  }
};

// Sends `request` as is and reads until the server closes the connection.
Reply exchange(uint16_t port, const std::string& request) {
  Reply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buffer[8192];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  // The first blank line ends the head. The body may contain further blank lines, since only the
  // first match is used.
  size_t split = all.find("\r\n\r\n");
  if (split == std::string::npos) return reply;
  reply.head = all.substr(0, split);
  reply.body = all.substr(split + 4);
  // "HTTP/1.1 " is nine characters long, so the three status digits start at offset 9: "HTTP/1.1
  // 206" gives 206.
  if (reply.head.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::stoi(reply.head.substr(9, 3));
  return reply;
}

// Slashes are escaped as well, so a whole path travels as one segment: "/tmp/clip one.mp4" becomes
// "%2Ftmp%2Fclip%20one.mp4".
std::string encode(const std::string& path) {
  std::string out;
  // The bytes must be unsigned: `isalnum` is undefined for negative values, and a byte above 0x7F
  // has to print as exactly two hex digits.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Starts a real server on a fresh folder for each test. The requests built by `target` and `get`
// need the port and token that exist only after `start`, so `SetUp` reads them from the running
// server.
class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = vltest::fresh_dir("media-server");
    allowed = root + "/proxies";
    ASSERT_EQ(::mkdir(allowed.c_str(), 0755), 0);
    // At 100000 bytes the content is larger than one read in `exchange`, and the repeating
    // alphabet makes a range that is off by a few bytes differ from the expected text.
    for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    vltest::write_file(allowed + "/clip one.mp4", content);
    vltest::write_file(root + "/secret.txt", "secret");
    ASSERT_EQ(::symlink((root + "/secret.txt").c_str(), (allowed + "/link-out.mp4").c_str()), 0);
    scope.allow_folder(allowed);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    prefix = server.url_prefix();
    // The prefix is the origin, a slash, the token and a final slash. The + 1 skips the first
    // slash and `pop_back` drops the last.
    token = prefix.substr(server.origin().size() + 1);
    token.pop_back();
  }

  // The request target and head the page's player would send for `path`.
  std::string target(const std::string& path) const { return "/" + token + "/" + encode(path); }
  // `extra` must consist of whole header lines, each ending in a line break, because the blank
  // line that ends the head follows directly. A body can be appended to the result.
  std::string get(const std::string& target_text, const std::string& extra = "", const std::string& method = "GET") const {
    return method + " " + target_text + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" +
           extra + "\r\n";
  }

  std::string root, allowed, content, prefix, token;
  vp::AssetScope scope;
  // Declared after `scope`, which it keeps consulting: members are destroyed in reverse order, so
  // the server goes first.
  vp::MediaServer server{scope};
};

TEST_F(MediaServerTest, AddressesCarryALongRandomToken) {
  EXPECT_EQ(prefix.rfind("http://127.0.0.1:" + std::to_string(server.port()) + "/", 0), 0u);
  EXPECT_EQ(token.size(), 32u);
  vp::MediaServer other(scope);
  std::string error;
  ASSERT_TRUE(other.start(&error)) << error;
  // The origins are cut off before comparing, as two servers differ in port anyway; what must
  // differ is the token.
  EXPECT_NE(other.url_prefix().substr(other.origin().size()), prefix.substr(server.origin().size()));
}

// Each range reply is checked three ways, by its bytes, its Content-Length and its Content-Range,
// so that a header which disagrees with the body is noticed.
TEST_F(MediaServerTest, ServesWholeFilesAndByteRanges) {
  const std::string file = allowed + "/clip one.mp4";
  Reply whole = exchange(server.port(), get(target(file)));
  EXPECT_EQ(whole.status, 200) << whole.head;
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Content-Length"), "100000");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  // A request that names no Origin gets no cross-origin permission in return.
  EXPECT_EQ(whole.header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(whole.body, content);

  struct Case {
    const char* range;
    int status;
    uint64_t first, last;
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=0-1445", 206, 0, 1445, "bytes 0-1445/100000"},
      {"bytes=99990-", 206, 99990, 99999, "bytes 99990-99999/100000"},
      {"bytes=-10", 206, 99990, 99999, "bytes 99990-99999/100000"},
      {"bytes=70000-200000", 206, 70000, 99999, "bytes 70000-99999/100000"},
      {"bytes=100000-", 416, 0, 0, "bytes */100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Reply part = exchange(server.port(), get(target(file), std::string("Range: ") + c.range + "\r\n"));
    EXPECT_EQ(part.status, c.status) << part.head;
    EXPECT_EQ(part.header("Content-Range"), c.content_range);
    if (c.status == 206) {
      // Both ends are inclusive, hence the + 1: "bytes=0-1445" is 1446 bytes long.
      EXPECT_EQ(part.body, content.substr(c.first, c.last - c.first + 1));
      EXPECT_EQ(part.header("Content-Length"), std::to_string(c.last - c.first + 1));
    } else {
      EXPECT_EQ(part.body, "");
    }
  }

  // The app page's own Origin is accepted; HEAD answers the head only.
  Reply from_page = exchange(server.port(), get(target(file), "Origin: velloran://app\r\nRange: bytes=0-9\r\n"));
  EXPECT_EQ(from_page.status, 206);
  EXPECT_EQ(from_page.body, content.substr(0, 10));
  // HEAD must report the same length as GET while sending no bytes.
  Reply head = exchange(server.port(), get(target(file), "", "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "100000");
  EXPECT_EQ(head.body, "");
}

// A missing file gets the same 403 as a forbidden one, so the status does not reveal which paths
// exist. 405 is kept for the method and 400 for a head that cannot be parsed.
TEST_F(MediaServerTest, RefusesAnythingButThePagesRequestsForFilesInScope) {
  const std::string file = allowed + "/clip one.mp4";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // Most rows change one thing in a request that would otherwise succeed, so each refusal can be
  // traced to its cause. The endless head has no blank line at all: the server has to answer
  // without waiting for one, or `exchange` would never return.
  const std::vector<Case> cases = {
      {"outside the scope", get(target(root + "/secret.txt")), 403},
      {"dot-dot out of the scope", get(target(allowed + "/../secret.txt")), 403},
      {"a link out of the scope", get(target(allowed + "/link-out.mp4")), 403},
      {"missing file", get(target(allowed + "/missing.mp4")), 403},
      {"the folder itself", get(target(allowed)), 403},
      {"relative path", get("/" + token + "/proxies%2Fclip%20one.mp4"), 403},
      {"another token", get("/ffffffffffffffffffffffffffffffff/" + encode(file)), 403},
      {"no token", get("/" + encode(file)), 403},
      {"another page's origin", get(target(file), "Origin: http://evil.example\r\n"), 403},
      {"a name for the loopback address", "GET " + target(file) + " HTTP/1.1\r\nHost: evil.example:" +
                                               std::to_string(server.port()) + "\r\n\r\n", 403},
      {"no host", "GET " + target(file) + " HTTP/1.1\r\n\r\n", 403},
      {"a request with a body", get(target(file), "Content-Length: 5\r\n") + "hello", 403},
      {"another method", get(target(file), "", "POST"), 405},
      {"not HTTP", "hello\r\n\r\n", 400},
      {"a header without a colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", 400},
      {"an endless head", "GET / HTTP/1.1\r\n" + std::string(40000, 'x'), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = exchange(server.port(), c.request);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    // Refusals carry no body, so nothing of a file or path can slip out with the status.
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }
}

// The same running server refuses the file first and serves it after `allow_file`, so the scope
// has to be consulted on each request and not copied at the start.
TEST_F(MediaServerTest, AFileAllowedLaterIsServedFromThen) {
  const std::string single = root + "/original.mov";
  vltest::write_file(single, "original");
  EXPECT_EQ(exchange(server.port(), get(target(single))).status, 403);
  scope.allow_file(single);
  Reply reply = exchange(server.port(), get(target(single)));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "video/quicktime");
  EXPECT_EQ(reply.body, "original");
}

}  // namespace
