// The panel service over real loopback sockets: discovery, framing, limits, the origin, host and
// token checks, and the routes, against the service that the test driver's start-up runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "panel/panel_client.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;
using vltest::panel_raw;
using vltest::panel_request;

// A driver whose start-up has run (so the service is listening), with its discovery values.
struct RunningService {
  // Checks here use EXPECT because gtest's ASSERT macros return from the enclosing function, which
  // a constructor does not allow. If no discovery file is found the test is marked failed but goes
  // on with a default discovery value, so later requests in the same test may fail too.
  explicit RunningService(vltest::DriverOptions options = {}) : driver(std::move(options)) {
    // This call has to come before the discovery file is read: its reply shows that start-up has
    // run, and start-up is what writes the file.
    EXPECT_TRUE(driver.fn("echo").ok);
    auto d = vltest::read_panel_discovery(driver.home());
    EXPECT_TRUE(d.has_value());
    if (d) discovery = *d;
  }
  // Sends the token captured at construction. After the service has been switched off and on again
  // that token is stale, so such a test must read the discovery file again and call panel_request
  // itself.
  vltest::PanelResponse get(const std::string& target) { return panel_request(port(), "GET", target, token()); }
  vltest::PanelResponse post(const std::string& target, const std::string& body) {
    return panel_request(port(), "POST", target, token(), body);
  }
  int port() const { return discovery.port; }
  const std::string& token() const { return discovery.token; }
  vltest::Driver driver;
  // A snapshot taken once in the constructor. port() and token() read it and nothing refreshes it.
  vltest::PanelDiscovery discovery;
};

TEST(PanelDiscovery, PrivateFileWithTheServicePortAndAFreshToken) {
  RunningService service;
  std::string path = vltest::panel_support_dir(service.driver.home()) + "/premiere-panel-service.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that stat also returns, leaving the permission bits: read
  // and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // regex_match has to consume the whole text, so this fixes the member order, the two-space
  // indent and the absence of a newline after the closing brace. Group 1 is the pid, group 2 the
  // port and group 3 the token of 64 lower-case hex digits.
  std::regex layout(
      "\\{\n  \"app\": \"Velloran\",\n  \"appVersion\": \"0\\.3\\.206\",\n  \"host\": \"127\\.0\\.0\\.1\",\n"
      "  \"pid\": ([0-9]+),\n  \"port\": ([0-9]+),\n  \"token\": \"([0-9a-f]{64})\",\n  \"version\": 1\n\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(service.discovery.text, m, layout)) << service.discovery.text;
  EXPECT_EQ(std::stoi(m[1]), service.driver.pid());
  EXPECT_GT(service.port(), 0);
  // No temporary file is left beside it, and the token appears nowhere else.
  EXPECT_FALSE(vltest::file_exists(path + ".tmp"));
  EXPECT_EQ(service.driver.err().find(service.token()), std::string::npos);
  // The status call may report the port but must not carry the token, so the whole reply is dumped
  // to text and searched.
  auto status = service.driver.cmd("panel_service_status").value;
  EXPECT_EQ(status["port"], service.port());
  EXPECT_EQ(status.dump().find(service.token()), std::string::npos);
}

TEST(PanelDiscovery, ALinkLeftAtTheTemporaryNameIsNeverFollowed) {
  std::string home = vltest::fresh_dir("panel-tmp-link");
  std::string support = vltest::panel_support_dir(home);
  // The support folder has to exist before the driver starts, because the link must already be
  // waiting there when start-up writes its discovery file.
  ASSERT_EQ(vltest::run_process("mkdir", {"-p", support}).status, 0);
  std::string victim = home + "/victim.txt";
  vltest::write_file(victim, "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), (support + "/premiere-panel-service.json.tmp").c_str()), 0);
  vltest::DriverOptions options;
  options.home = home;
  RunningService service(options);
  // Had start-up written through the link, this text would have been replaced by the discovery
  // JSON. The checks after it show that the leftover link does not stop the service from starting
  // either.
  EXPECT_EQ(vltest::read_file(victim), "keep me");
  EXPECT_GT(service.port(), 0);
  EXPECT_EQ(service.get("/v1/ping").status, 200);
}

TEST(PanelListener, PingAnswersTheExactResponse) {
  RunningService service;
  // The query string is there to show that ping is matched on the path alone and that its answer
  // does not change with parameters.
  auto r = service.get("/v1/ping?x=1");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, R"({"app":"Velloran","core":"3.135","ladybug":true,"version":"0.3.206"})");
  // The whole list is compared, so an extra line, a missing line or another order fails.
  // Content-Length is the byte count of the body above; a change to a version string there can
  // change the 68 as well.
  EXPECT_EQ(r.head_lines, (std::vector<std::string>{"Content-Type: application/json", "Content-Length: 68",
                                                    "Connection: close",
                                                    "Access-Control-Allow-Headers: Authorization, Content-Type",
                                                    "Access-Control-Allow-Methods: GET, POST, OPTIONS",
                                                    "Cache-Control: no-store"}));
}

TEST(PanelListener, TokenChecksRefuseEveryNearMissAndChangeNothing) {
  RunningService service;
  // One queued command serves as the witness. If a refused acknowledgement took effect after all,
  // the queue would be empty at the size check below.
  auto id = service.driver.fn("enqueue_panel_command", {{"command", {{"command", "fit-clips"}}}});
  ASSERT_TRUE(id.ok) << id.error;
  std::string token = service.token();
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_NE(upper, token);  // 64 hex digits hold a letter
  const std::string body = "{\"id\":" + id.value.dump() + "}";
  // Each entry is the complete Authorization value, and nullopt sends no such header. Together
  // they require an exact match of scheme, single space, length and letter case.
  const std::vector<std::optional<std::string>> authorizations = {
      std::nullopt,                       // missing header
      "bearer " + token,                  // scheme in lower case
      "Bearer  " + token,                 // two spaces
      "Bearer " + token.substr(0, 63),    // one character short
      "Bearer " + token + "0",            // one character more
      "Bearer " + upper,                  // upper case
      "Bearer " + std::string(64, '0'),   // right length, wrong token
  };
  for (const auto& authorization : authorizations) {
    SCOPED_TRACE(authorization.value_or("<none>"));
    std::map<std::string, std::string> headers;
    if (authorization) headers["Authorization"] = *authorization;
    // The token argument stays nullopt so that the headers map alone decides what is sent as
    // Authorization.
    auto r = panel_request(service.port(), "POST", "/v1/command-ack", std::nullopt, body, headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"A valid panel session token is required."})");
  }
  EXPECT_EQ(service.driver.fn("panel_commands").value.size(), 1u);
  // The same body with the right token is accepted, which shows that the refusals above came from
  // the header and not from the body or the id.
  EXPECT_EQ(service.post("/v1/command-ack", body).body, R"({"acknowledged":true})");
}

TEST(PanelListener, TheTokenOfThePreviousStartIsRefused) {
  RunningService service;
  std::string old_token = service.token();
  // Switching the service off must also remove the discovery file, so that a panel cannot pick up
  // a port and token that no longer work.
  ASSERT_TRUE(service.driver.cmd("configure_panel_service", {{"enabled", false}, {"outputDir", nullptr}}).ok);
  EXPECT_FALSE(vltest::read_panel_discovery(service.driver.home()).has_value());
  auto on = service.driver.cmd("configure_panel_service", {{"enabled", true}, {"outputDir", nullptr}});
  ASSERT_TRUE(on.ok) << on.error;
  // Port and token are both read again here, since the values held by the fixture belong to the
  // earlier start.
  auto fresh = vltest::read_panel_discovery(service.driver.home());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->token, old_token);
  EXPECT_EQ(panel_request(fresh->port, "GET", "/v1/ping", old_token).status, 401);
  EXPECT_EQ(panel_request(fresh->port, "GET", "/v1/ping", fresh->token).status, 200);
  // The expected value follows start-up, one switch-off and one switch-on, so an added configure
  // call in this test would probably need another number.
  EXPECT_EQ(service.driver.fn("panel_state").value["serviceGeneration"], 3);
}

TEST(PanelListener, ForeignOriginsAndHostsAreForbiddenWithoutEcho) {
  RunningService service;
  const std::string port = std::to_string(service.port());
  struct Case {
    std::map<std::string, std::string> headers;
    const char* body;
  };
  const Case cases[] = {
      {{{"Origin", "https://example.com"}}, R"({"error":"Request origin is not allowed."})"},
      {{{"Origin", "File://"}}, R"({"error":"Request origin is not allowed."})"},
      {{{"Host", "example.com:" + port}}, R"({"error":"Request host is not allowed."})"},
      {{{"Host", "localhost"}}, R"({"error":"Request host is not allowed."})"},
      {{{"Host", "localhost:" + std::to_string(service.port() == 1 ? 2 : service.port() - 1)}},
       R"({"error":"Request host is not allowed."})"},
  };
  for (const auto& c : cases) {
    // Every case sets exactly one header, so the first map entry is the value under test.
    SCOPED_TRACE(c.headers.begin()->second);
    // A valid token goes along, so the 403 can only come from the origin or host check.
    auto r = panel_request(service.port(), "GET", "/v1/ping", service.token(), "", c.headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, c.body);
    // A refused origin must not be echoed, and without an echoed origin there is no Vary line
    // either. The two general Access-Control lines are still sent with the refusal.
    EXPECT_FALSE(r.headers.count("Access-Control-Allow-Origin"));
    EXPECT_FALSE(r.headers.count("Vary"));
    EXPECT_TRUE(r.has_line("Access-Control-Allow-Headers: Authorization, Content-Type"));
    EXPECT_TRUE(r.has_line("Access-Control-Allow-Methods: GET, POST, OPTIONS"));
  }
  // Allowed: Origin null (echoed), upper-case host, no Host at all.
  auto null_origin = panel_request(service.port(), "GET", "/v1/ping", service.token(), "", {{"Origin", "null"}});
  // A page with an opaque origin, such as one loaded from a local file, sends the literal text
  // "null". It has to come back unchanged for a browser to hand over the response, and Vary:
  // Origin keeps caches from reusing it for another origin.
  EXPECT_EQ(null_origin.status, 200);
  EXPECT_TRUE(null_origin.has_line("Access-Control-Allow-Origin: null"));
  EXPECT_TRUE(null_origin.has_line("Vary: Origin"));
  EXPECT_EQ(panel_request(service.port(), "GET", "/v1/ping", service.token(), "", {{"Host", "LOCALHOST:" + port}}).status, 200);
  EXPECT_EQ(panel_request(service.port(), "GET", "/v1/ping", service.token(), "", {{"Host", ""}}).status, 200);
  // Each distinct origin value is reported once.
  EXPECT_EQ(panel_request(service.port(), "GET", "/v1/ping", service.token(), "", {{"Origin", "null"}}).status, 200);
  ASSERT_TRUE(service.driver.wait_err("panel-ORIGIN: observed <none>"));
  // Origin null was sent twice, and several requests above carried a Host but no Origin. Each of
  // the two values must still appear on just one line of the driver's error output.
  auto lines = service.driver.err_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "panel-ORIGIN: observed null"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "panel-ORIGIN: observed <none>"), 1);
}

TEST(PanelListener, PreflightNeedsNoToken) {
  RunningService service;
  // Browsers send a preflight without the Authorization header, so demanding a token here would
  // block the real request that follows it.
  auto r = panel_request(service.port(), "OPTIONS", "/v1/ping", std::nullopt, "", {{"Origin", "file://"}});
  EXPECT_EQ(r.status_line, "HTTP/1.1 204 No Content");
  EXPECT_TRUE(r.has_line("Content-Length: 0"));
  EXPECT_TRUE(r.has_line("Access-Control-Allow-Origin: file://"));
  EXPECT_EQ(r.body, "");
  // Only the exact method name: "options" goes on to the token check.
  EXPECT_EQ(panel_request(service.port(), "options", "/v1/ping", std::nullopt).status, 401);
}

TEST(PanelRouter, MethodsAndPaths) {
  RunningService service;
  struct Case {
    const char* method;
    const char* target;
    // A method other than GET, POST or OPTIONS gives 405 whatever the path, and method names are
    // case-sensitive, so "get" counts as unknown. A known method on a path it does not serve gives
    // 404.
    int status;
    // A null body means that only the status is checked.
    const char* body;
  };
  // A missing consumer and an empty one get different errors, and the parameter name is
  // case-sensitive. With a repeated parameter the first value wins, so panel followed by foo is
  // accepted. Values are percent-decoded: %6E is "n", which turns pa%6Eel into panel. With a
  // trailing slash, /v1/ramp-jobs/ is a lookup with an empty job id; without the slash it is no
  // GET route at all.
  const Case cases[] = {
      {"PUT", "/v1/ping", 405, R"({"error":"Endpoint not found."})"},
      {"get", "/v1/ping", 405, R"({"error":"Endpoint not found."})"},
      {"DELETE", "/v1/ramp-jobs/abc", 405, R"({"error":"Endpoint not found."})"},
      {"POST", "/v1/ping", 404, R"({"error":"Endpoint not found."})"},
      {"GET", "/v1/hotkeys", 404, R"({"error":"Endpoint not found."})"},
      {"GET", "/v1/ping/", 404, R"({"error":"Endpoint not found."})"},
      {"GET", "/V1/PING", 404, R"({"error":"Endpoint not found."})"},
      {"GET", "/v1/ramp-jobs/", 404, R"({"error":"Ramp job not found."})"},
      {"GET", "/v1/ramp-jobs", 404, R"({"error":"Endpoint not found."})"},
      {"GET", "/v1/ramp-jobs/nope?x=1", 404, R"({"error":"Ramp job not found."})"},
      {"GET", "/v1/pending-command", 400,
       R"({"error":"pending-command requires consumer=panel or consumer=recovery."})"},
      {"GET", "/v1/pending-command?Consumer=panel", 400,
       R"({"error":"pending-command requires consumer=panel or consumer=recovery."})"},
      {"GET", "/v1/pending-command?consumer=", 400, R"({"error":"Unknown command consumer."})"},
      {"GET", "/v1/pending-command?consumer=panel&consumer=foo", 200, R"({"command":null})"},
      {"GET", "/v1/pending-command?consumer=pa%6Eel", 200, R"({"command":null})"},
      {"POST", "/v1/thumbnail", 400, nullptr},
      {"GET", "/v1/recent-manifests", 200, R"({"jobs":[],"version":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = panel_request(service.port(), c.method, c.target, service.token());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The path is already absolute, so this refusal comes from the other half of the rule, that it
  // must lead to a media file.
  auto media = service.post("/v1/media-info", R"({"sourcePath":"/x.mov"})");
  EXPECT_EQ(media.status, 400);
  EXPECT_EQ(media.body, R"({"error":"sourcePath must be an absolute path to a media file."})");
}

TEST(PanelRouter, RecordsRefuseRepeatsWrongTypesAndTrailingText) {
  RunningService service;
  auto id = service.driver.fn("enqueue_panel_command", {{"command", {{"command", "fit-clips"}}}});
  ASSERT_TRUE(id.ok);
  struct Case {
    const char* body;
    const char* detail;  // part of the description
  };
  const Case cases[] = {
      {"", "line 1, column 1"},
      {R"({"id":-1})", "`id`"},
      {R"({"id":1.5})", "`id`"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1, column 9"},
      {"{\n  \"other\": 1\n}", "missing field `id`"},
      {R"({"id":1} x)", "line 1, column 10"},
      {R"([1])", "expected a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = service.post("/v1/command-ack", c.body);
    EXPECT_EQ(r.status, 400);
    // A reply without an error member yields an empty string, which fails the checks below instead
    // of throwing.
    std::string error = r.json().value("error", "");
    // rfind with position 0 can only match at the start, so a result of 0 means "begins with this
    // text". The same idiom is used for the other error prefixes in these tests.
    EXPECT_EQ(error.rfind("Invalid command acknowledgement JSON: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.detail), std::string::npos) << error;
  }
  // None of the refused bodies may have removed the queued command. This has to be checked before
  // the valid acknowledgement at the end takes it out.
  EXPECT_EQ(service.driver.fn("panel_commands").value.size(), 1u);
  // The largest id is read; unknown members are skipped.
  EXPECT_EQ(service.post("/v1/command-ack", R"({"id":18446744073709551615,"x":[{}]})").body, R"({"acknowledged":false})");
  // Whitespace around the object is accepted, here a leading space and a closing CRLF, in contrast
  // to the trailing x refused above.
  EXPECT_EQ(service.post("/v1/command-ack", " {\"id\":" + id.value.dump() + "}\r\n").body, R"({"acknowledged":true})");
}

TEST(PanelFraming, ByteByByteExactLimitsAndExtraBytes) {
  RunningService service;
  const std::string port = std::to_string(service.port());
  // Ends after the Authorization line without the blank line, so each case below can add headers
  // of its own and must finish the block itself.
  const std::string ping = "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
                           service.token() + "\r\n";
  {
    vltest::PanelConnection c(service.port());
    // Sending one byte at a time makes the service assemble the header block, including the blank
    // line that ends it, from many small pieces.
    ASSERT_TRUE(c.send_bytewise(ping + "\r\n"));
    EXPECT_EQ(c.read_response().status, 200);
  }
  // A header block of exactly 16,384 bytes is read; one byte more is refused even when the blank
  // line arrives in the same read.
  auto padded = [&](size_t total) {
    // The pad fills what is left after the fixed head and the four bytes of the closing CRLF CRLF.
    // With a head of 150 bytes and a total of 16384 that is 16230 letters. The total must be at
    // least the head plus 4, or the unsigned subtraction wraps round.
    std::string head = ping + "X-Pad: ";
    head += std::string(total - head.size() - 4, 'a');
    return head + "\r\n\r\n";
  };
  EXPECT_EQ(panel_raw(service.port(), padded(16384)).status, 200);
  auto big = panel_raw(service.port(), padded(16385));
  EXPECT_EQ(big.status, 431);
  EXPECT_EQ(big.body, R"({"error":"Request headers are too large."})");

  // 65537 is one more than 64 KiB. No body follows, so the declared length alone must bring the
  // refusal, before the service waits for any body bytes.
  auto too_long = panel_raw(service.port(), ping + "Content-Length: 65537\r\n\r\n");
  EXPECT_EQ(too_long.status_line, "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(too_long.body, R"({"error":"Request body is too large."})");

  // Also left without its blank line. In the first case below {"id":7} is exactly 8 bytes; if the
  // service read past them, "garbage" would make the JSON invalid and the answer would be an error
  // instead of acknowledged false.
  std::string ack = "POST /v1/command-ack HTTP/1.1\r\nAuthorization: Bearer " + service.token() + "\r\n";
  // Extra bytes after the declared body are ignored; an unreadable length means no body.
  EXPECT_EQ(panel_raw(service.port(), ack + "Content-Length: 8\r\n\r\n{\"id\":7}garbage").body, R"({"acknowledged":false})");
  auto no_length = panel_raw(service.port(), ack + "Content-Length: 12abc\r\n\r\n{\"id\":7}");
  // The length 12abc is not taken as 12. The record is parsed as empty and fails with the usual
  // JSON error, not with a complaint about an incomplete body.
  EXPECT_EQ(no_length.status, 400);
  EXPECT_EQ(no_length.json()["error"].get<std::string>().rfind("Invalid command acknowledgement JSON: ", 0), 0u);

  // None of these requests carries a token, yet they expect 400 and not 401, so the header block
  // is parsed before the token is checked. The byte 0xFF cannot occur anywhere in UTF-8.
  const std::pair<std::string, std::string> malformed[] = {
      {"\r\n\r\n", R"({"error":"Missing HTTP method."})"},
      {"GET\r\n\r\n", R"({"error":"Missing HTTP target."})"},
      {"GET /v1/ping HTTP/1.1\r\nNoColon\r\n\r\n", R"({"error":"Malformed HTTP header."})"},
      {"GET /v1/ping HTTP/1.1\r\nX: \xff\r\n\r\n", R"({"error":"HTTP headers must be UTF-8."})"},
  };
  for (const auto& [bytes, body] : malformed) {
    auto r = panel_raw(service.port(), bytes);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, body);
  }
  // A peer that stops sending before the blank line, or inside the body.
  {
    vltest::PanelConnection c(service.port());
    c.send("GET /v1/ping HTTP/1.1\r\n");
    // Only the sending side is closed. The receiving side must stay open, or the answer could not
    // be read.
    c.close_write();
    EXPECT_EQ(c.read_response().body, R"({"error":"Incomplete HTTP request."})");
  }
  {
    vltest::PanelConnection c(service.port());
    // Twenty bytes are declared and six are sent, so the service meets the end of the stream
    // inside the body.
    c.send(ack + "Content-Length: 20\r\n\r\n{\"id\":");
    c.close_write();
    EXPECT_EQ(c.read_response().body, R"({"error":"Incomplete request body."})");
  }
}

TEST(PanelFraming, SilentClientsAreAnsweredAtTheReadDeadlineAndHoldNoRouteSlot) {
  RunningService service;
  // The pointers keep all sixteen connections open while the ping is made; dropping one early
  // would spoil the test.
  std::vector<std::unique_ptr<vltest::PanelConnection>> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(std::make_unique<vltest::PanelConnection>(service.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  // The loop accepts them before the ping, which is served while they are read.
  EXPECT_EQ(service.get("/v1/ping").status, 200);
  // A connection that has not delivered a request yet must not count as a request in flight.
  EXPECT_EQ(service.driver.fn("panel_state").value["requestsInFlight"], 0);
  for (auto& c : silent) {
    auto r = c->read_response();
    // Two endings are accepted: a timeout status, or a failed read reported as 400, in which case
    // the message must say so.
    EXPECT_TRUE(r.status == 400 || r.status == 408) << r.raw;
    if (r.status == 400) {
      EXPECT_EQ(r.json()["error"].get<std::string>().rfind("Request read failed: ", 0), 0u);
    }
  }
  silent.clear();
  // The service notices the closed connections in its own time, so the count is polled until it
  // reaches zero instead of being read once.
  EXPECT_TRUE(vltest::eventually([&] { return service.driver.fn("panel_state").value["connectionsOpen"] == 0; }))
      << service.driver.fn("panel_state").value;
  EXPECT_EQ(service.get("/v1/ping").status, 200);
}

TEST(PanelCommands, RecoverQueuesAReloadThatThePanelAcknowledges) {
  RunningService service;
  // The panel's part runs on a second thread so that it can poll and acknowledge while
  // recover_panel is still under way on this one. The lambda holds a reference to service, so the
  // thread has to be joined before service goes out of scope.
  std::thread panel([&service] {
    // The panel polls until the reload shows up, then acknowledges it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The limit lets the loop end with a failure when no reload appears; without it the join below
    // could wait for ever.
    while (std::chrono::steady_clock::now() < limit) {
      auto r = service.get("/v1/pending-command?consumer=panel");
      if (r.body == R"({"command":"reload-panel","id":1,"target":"panel"})") {
        // The reload is addressed to the panel, so the recovery consumer must not see it even
        // while it is still queued.
        EXPECT_EQ(service.get("/v1/pending-command?consumer=recovery").body, R"({"command":null})");
        EXPECT_EQ(service.post("/v1/command-ack", R"({"id":1})").body, R"({"acknowledged":true})");
        // An id can be acknowledged once. The second attempt finds nothing and reports false, not
        // an error.
        EXPECT_EQ(service.post("/v1/command-ack", R"({"id":1})").body, R"({"acknowledged":false})");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the reload never showed up";
  });
  auto recovered = service.driver.cmd("recover_panel");
  // The join must come before the ASSERT. A failing ASSERT returns at once, and destroying a
  // thread that is still joinable ends the whole process.
  panel.join();
  ASSERT_TRUE(recovered.ok) << recovered.error;
  EXPECT_EQ(recovered.value, true);
  EXPECT_TRUE(service.driver.wait_err("panel-RECOVER: requested"));
  EXPECT_TRUE(service.driver.wait_err("panel-RECOVER: acked"));
  // The connected rule: an authorised request within the last 15 s.
  EXPECT_EQ(service.driver.cmd("panel_service_status").value["connected"], true);
}

TEST(PanelCommands, FitClipsAndLearnedHotkeysQueueForThePanel) {
  RunningService service;
  auto r = service.post("/v1/hotkeys", R"({"chords":["Cmd + K","cmd+K","Command+Alt+A","+K"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Spaces around the parts are allowed and the caller's spelling is what comes back as
  // registered. Modifiers are case-sensitive, so cmd+K fails where Cmd + K succeeds. One bad chord
  // does not reject the others.
  EXPECT_EQ(r.json(), json::parse(R"({"failed":[
      {"chord":"cmd+K","error":"Unsupported hotkey modifier: cmd"},
      {"chord":"Command+Alt+A","error":"Reserved by Velloran for Fit Clips."},
      {"chord":"+K","error":"Hotkey chord contains an empty part."}],
    "registered":["Cmd + K"]})"));
  // The key is the chord as the panel wrote it and the value is the form registered as a shortcut,
  // without spaces. The press below names the shortcut form, and the queued command carries the
  // panel's spelling.
  EXPECT_EQ(service.driver.fn("panel_state").value["learnedHotkeys"], json({{"Cmd + K", "Cmd+K"}}));
  ASSERT_TRUE(service.driver.fn("shortcut", {{"state", "pressed"}}).ok);
  ASSERT_TRUE(service.driver.fn("shortcut", {{"state", "pressed"}, {"shortcut", "Cmd+K"}}).ok);
  // Only a press queues a command. Three shortcut calls therefore leave two commands: fit-clips
  // from the call without a shortcut name, and the learned hotkey.
  ASSERT_TRUE(service.driver.fn("shortcut", {{"state", "released"}, {"shortcut", "Cmd+K"}}).ok);
  EXPECT_EQ(service.driver.fn("panel_commands").value,
            json::parse(R"([{"command":"fit-clips","id":1,"target":"panel"},
                            {"chord":"Cmd + K","id":2,"target":"panel","type":"hotkey"}])"));
  // Both commands are waiting, and the one with the lower id is offered first.
  EXPECT_EQ(service.get("/v1/pending-command?consumer=panel").body, R"({"command":"fit-clips","id":1,"target":"panel"})");

  // Each call replaces the whole set; an empty list clears it and unregisters the shortcut.
  auto second = service.post("/v1/hotkeys", R"({"chords":["Shift+Shift+K","Ctrl+Hyper+K","Cmd+","Shift+K"]})");
  // The registered list comes back sorted and not in request order: Shift+K was sent last but
  // stands first. A repeated modifier is accepted.
  EXPECT_EQ(second.json(), json::parse(R"({"failed":[
      {"chord":"Ctrl+Hyper+K","error":"Unsupported hotkey modifier: Hyper"},
      {"chord":"Cmd+","error":"Hotkey chord has no key."}],
    "registered":["Shift+K","Shift+Shift+K"]})"));
  // Cmd+K was not in the second list, so replacing the set must have unregistered it and the press
  // now fails.
  EXPECT_FALSE(service.driver.fn("shortcut", {{"state", "pressed"}, {"shortcut", "Cmd+K"}}).ok);
  EXPECT_EQ(service.post("/v1/hotkeys", R"({"chords":[]})").body, R"({"failed":[],"registered":[]})");
  EXPECT_EQ(service.driver.fn("panel_state").value["learnedHotkeys"], json::object());
  std::string many = "{\"chords\":[";
  for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + "\"Shift+F1\"";
  // The 257 entries are all the same chord, so the limit counts entries as sent, not distinct
  // hotkeys.
  EXPECT_EQ(service.post("/v1/hotkeys", many + "]}").body, R"({"error":"At most 256 hotkeys may be registered."})");
}

TEST(PanelRampJobs, OrdersAreValidatedQueuedAndReported) {
  RunningService service;
  std::string folder = vltest::fresh_dir("panel-ramp-order");
  std::string clip = folder + "/clip.mov";
  vltest::write_file(clip, "not really a movie");
  // Starts from an order that is valid as it stands and replaces whole top-level members with
  // those in changes, so each case below shows only what it breaks.
  auto order = [&](const json& changes) {
    json body = {{"sourcePath", clip}, {"sourceCodec", false}, {"inSeconds", 1.0}, {"outSeconds", 2.5},
                 {"ramps", {"easein"}}, {"pace", "fast"}, {"outputDir", folder}};
    body.update(changes);
    return service.post("/v1/ramp-jobs", body.dump());
  };
  struct Refusal {
    json changes;
    const char* error;
  };
  // Some entries pin down the order or limits of the checks. Pace "Fast" comes with a speed of 0,
  // and the pace error must win. An fps of 0 has its own message, apart from unlisted rates such
  // as 48. An outputDir of blanks counts as missing, while a leading space before a real folder is
  // not trimmed and makes the path not absolute.
  const Refusal refusals[] = {
      {{{"inSeconds", 0}, {"outSeconds", 0}}, "inSeconds/outSeconds must be a finite, increasing native-source window."},
      {{{"inSeconds", -0.1}}, "inSeconds/outSeconds must be a finite, increasing native-source window."},
      {{{"sourcePath", "clip.mov"}}, "sourcePath must be an absolute path to a supported video file."},
      {{{"sourcePath", folder + "/notes.txt"}}, "sourcePath must be an absolute path to a supported video file."},
      {{{"ramps", json::array()}}, "ramps must contain one to four ramp types."},
      {{{"ramps", {"easein", "easein"}}}, "ramps contains an unknown or duplicate ramp type."},
      {{{"ramps", {"EaseIn"}}}, "ramps contains an unknown or duplicate ramp type."},
      {{{"pace", "Fast"}, {"speed", 0}}, "pace must be slow, medium, or fast."},
      {{{"conform", {{"fps", 29.95}}}}, "conform.fps must be one of 23.976, 24, 25, 29.97, 30, 50, 59.94, or 60."},
      {{{"conform", {{"fps", 48}}}}, "conform.fps must be one of 23.976, 24, 25, 29.97, 30, 50, 59.94, or 60."},
      {{{"conform", {{"fps", 0}}}}, "conform.fps must be a supported positive frame rate."},
      {{{"speed", 0}}, "speed must be a positive playback factor."},
      {{{"barSeconds", 16.01}}, "barSeconds must be a bar length between 0.5 and 16 seconds."},
      {{{"colorTag", "p3"}}, "colorTag supports only \"rec709\"."},
      {{{"outputDir", "   "}}, "outputDir is required; choose the visible Project, Job, Source, or Custom destination in the panel."},
      {{{"outputDir", " " + folder}}, "outputDir must be an absolute folder path."},
      {{{"clock", "wall"}}, "clock must be \"native\" or \"interpreted\"."},
      {{{"clock", "interpreted"}}, "clockFps must accompany clock=\"interpreted\" as a positive frame rate."},
  };
  // The text file must exist before the loop, so that its refusal is about the kind of file and
  // not about a missing one.
  vltest::write_file(folder + "/notes.txt", "x");
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.changes.dump());
    auto r = order(refusal.changes);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], refusal.error);
  }
  // The rate 29.96 is accepted as close enough to 29.97, while 29.95 was refused above: 0.01 away
  // passes and 0.02 does not. A barSeconds of 0.5 is the lowest allowed value.
  auto first = order({{"conform", {{"fps", 29.96}}}, {"barSeconds", 0.5}, {"clock", "native"}});
  ASSERT_EQ(first.status, 202) << first.body;
  std::string id = first.json()["jobId"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  // A window may start at 0 and be very short; it only has to increase, unlike the window from 0
  // to 0 refused above.
  auto second = order({{"inSeconds", 0}, {"outSeconds", 0.01}});
  ASSERT_EQ(second.status, 202);
  EXPECT_NE(second.json()["jobId"], id);
  // The job is reported from the moment it is accepted: queued, or, once the runner has taken it
  // (a loaded machine lets the test fall behind it), running or failed on this file, no movie.
  const json job = json::parse(service.get("/v1/ramp-jobs/" + id).body);
  // The clip is plain text, so no output can exist whichever state the job has reached by now.
  EXPECT_EQ(job["outputs"], json::array()) << job.dump();
  if (job["state"] == "failed") {
    EXPECT_EQ(job.value("error", "").rfind("Media probe failed:", 0), 0u) << job.dump();
  } else {
    EXPECT_TRUE(job["state"] == "queued" || job["state"] == "running") << job.dump();
    EXPECT_FALSE(job.contains("error")) << job.dump();
  }
  // A repeated route prefix before the id still finds the job, and the query string is not taken
  // as part of the id.
  EXPECT_EQ(service.get("/v1/ramp-jobs//v1/ramp-jobs/" + id + "?poll=1").status, 200);
  auto broken = service.post("/v1/ramp-jobs", R"({"sourcePath":"/x.mov","sourceCodec":"yes"})");
  EXPECT_EQ(broken.status, 400);
  // Most required fields are missing from this body as well, but the wrong type of sourceCodec is
  // what must be reported.
  EXPECT_EQ(broken.json()["error"].get<std::string>().rfind("Invalid ramp job JSON: invalid type for field `sourceCodec`", 0), 0u)
      << broken.body;
}

TEST(PanelDiagnostics, ContextIsMergedLoggedAndOpensTheDialog) {
  RunningService service;
  auto r = service.post("/v1/diagnostics/context", R"({
      "panelVersion":"  2.1.0 (beta)  ", "premiereVersion":"Premiere 25",
      "recentReasonCodes":["no-free-track","NO-FREE-TRACK","too-short"],
      "lastOperations":["PANEL_RAMP","nope"],
      "eventCodes":["PANEL_IMPORT_OK","panel_import_ok","PANEL_IMPORT_TIMEOUT"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The counts cover what was kept. Of three reason codes the upper-case one is dropped, leaving
  // 2, and of two operations the unknown "nope" is dropped, leaving 1.
  EXPECT_EQ(r.body, R"({"merged":true,"operationCount":1,"reasonCodeCount":2})");
  auto opened = service.driver.wait_event("ladybug-open");
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.value, json({{"source", "panel"}}));
  auto diagnostics = service.driver.fn("diagnostics_get").value;
  EXPECT_EQ(diagnostics["processingStage"], "panel");
  // The panel version is stored without its surrounding blanks. A premiereVersion that does not
  // pass becomes null and the rest of the context is still merged.
  EXPECT_EQ(diagnostics["panelContext"], json::parse(R"j({"panelVersion":"2.1.0 (beta)","premiereVersion":null,
      "recentReasonCodes":["no-free-track","too-short"],"lastOperations":["PANEL_RAMP"]})j"));
  std::string run = diagnostics["runId"];
  std::string log = vltest::read_file(vltest::panel_support_dir(service.driver.home()) + "/diagnostics/ladybug-events.log");
  // The log holds one JSON array per line, the run id and a code, in the order of arrival. The
  // lower-case event code leaves no line, and the session's own first line comes before those of
  // the panel.
  EXPECT_EQ(log, "[\"" + run + "\",\"SESSION_STARTED\"]\n[\"" + run + "\",\"PANEL_IMPORT_OK\"]\n[\"" + run +
                     "\",\"PANEL_IMPORT_TIMEOUT\"]\n");

  // Unlike premiereVersion, a panel version that does not pass refuses the whole context.
  EXPECT_EQ(service.post("/v1/diagnostics/context", R"({"panelVersion":"beta"})").body, R"({"error":"Invalid panel version"})");
  // An explicit null is not treated like an absent list; it makes the record invalid.
  EXPECT_EQ(service.post("/v1/diagnostics/context", R"({"panelVersion":"1","eventCodes":null})").body,
            R"({"error":"Invalid panel diagnostic JSON."})");
  std::string many = R"({"panelVersion":"1","eventCodes":[)";
  for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + "\"x\"";
  // The 129 entries are identical, so repeats count towards the size limit.
  EXPECT_EQ(service.post("/v1/diagnostics/context", many + "]}").body, R"({"error":"Panel diagnostic context is too large."})");
  // The earlier context stays after the refusals.
  EXPECT_EQ(service.driver.fn("diagnostics_get").value["panelContext"]["panelVersion"], "2.1.0 (beta)");
}

TEST(PanelDiagnostics, SwitchedOffLadybugRefusesContexts) {
  vltest::DriverOptions options;
  // The variable has to be in the driver's environment before start-up, so it is passed in through
  // the options.
  options.env = {"VL_LADYBUG=off"};
  RunningService service(options);
  EXPECT_EQ(service.get("/v1/ping").body, R"({"app":"Velloran","core":"3.135","ladybug":false,"version":"0.3.206"})");
  // The body is not JSON, yet the answer is 404 and not a JSON error, so the switch is checked
  // before the body is parsed.
  auto r = service.post("/v1/diagnostics/context", "not even json");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Ladybug is disabled."})");
  // Not even the session's first line may be logged when the feature is off, so the file must not
  // exist at all.
  EXPECT_FALSE(vltest::file_exists(vltest::panel_support_dir(service.driver.home()) + "/diagnostics/ladybug-events.log"));
  EXPECT_TRUE(service.driver.events("ladybug-open").empty());
}

}  // namespace
