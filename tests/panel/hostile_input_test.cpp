// The panel service and the page's command surface under hostile input, over real loopback
// sockets and through the test driver: bodies that are not UTF-8, nested without end or naming
// paths with NUL bytes; two Host lines; slow clients; links in place of a job's data folder;
// and arguments far longer than any path. Every case answers one sentence and the app lives on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/utf8.h"
#include "panel/panel_client.h"
#include "support/driver.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vltest::panel_raw;
using vltest::panel_request;

struct Service {
  explicit Service(vltest::DriverOptions options = {}) : driver(std::move(options)) {
    EXPECT_TRUE(driver.fn("echo").ok);
    auto d = vltest::read_panel_discovery(driver.home());
    EXPECT_TRUE(d.has_value());
    if (d) discovery = *d;
  }
  vltest::PanelResponse post(const std::string& target, const std::string& body) {
    return panel_request(port(), "POST", target, token(), body);
  }
  vltest::PanelResponse ping() { return panel_request(port(), "GET", "/v1/ping", token()); }
  int port() const { return discovery.port; }
  const std::string& token() const { return discovery.token; }
  vltest::Driver driver;
  vltest::PanelDiscovery discovery;
};

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every POST route with the start of its refusal and a body that names one path field.
struct Route {
  const char* path;
  const char* refusal;  // the message, or its start when it carries the reader's description
  bool described;       // the message carries the reader's description
  const char* path_field;
};

const Route kRoutes[] = {
    {"/v1/media-info", "Invalid media info JSON: ", true, "sourcePath"},
    {"/v1/thumbnail", "Invalid thumbnail JSON: ", true, "sourcePath"},
    {"/v1/command-ack", "Invalid command acknowledgement JSON: ", true, nullptr},
    {"/v1/hotkeys", "Invalid hotkey JSON: ", true, nullptr},
    {"/v1/ramp-jobs", "Invalid ramp job JSON: ", true, "sourcePath"},
    {"/v1/verify-media", "Invalid media verification JSON: ", true, "candidatePath"},
    {"/v1/song-tempo", "Invalid song tempo JSON: ", true, "sourcePath"},
    {"/v1/project-cache-status", "Invalid project cache request.", false, "outputDir"},
    {"/v1/project-cache-clear", "Invalid project cache request.", false, "outputDir"},
    {"/v1/diagnostics/context", "Invalid panel diagnostic JSON.", false, nullptr},
};

void expect_refusal(const Route& route, const vltest::PanelResponse& r, const std::string& detail = "") {
  EXPECT_EQ(r.status, 400) << r.raw.substr(0, 300);
  ASSERT_TRUE(vl::is_valid_utf8(r.body)) << r.body;
  json body = r.json();
  ASSERT_TRUE(body.is_object() && body["error"].is_string()) << r.body;
  const std::string error = body["error"];
  if (route.described) {
    EXPECT_EQ(error.rfind(route.refusal, 0), 0u) << error;
    EXPECT_NE(error.find(detail), std::string::npos) << error;
    EXPECT_LT(error.size(), 300u) << error;
  } else {
    EXPECT_EQ(error, route.refusal);
  }
}

TEST(PanelHostileBodies, EveryRouteRefusesBadBodiesWithOneSentenceAndLivesOn) {
  Service service;
  struct Body {
    std::string bytes;
    std::string detail;  // part of the reader's description
  };
  const Body bodies[] = {
      {"\xff", "line 1, column 1"},
      {"{\"sourcePath\":\"/a/\xff.mov\",\"candidatePath\":\"\xc3\"}", "UTF-8"},
      {"{\"\xfe\xff\":1}", "UTF-8"},
      {"{\"id\":\"" + std::string(60000, 'a') + "\xff\"}", "line 1"},
      {nested(30000), "nested more than 256 levels"},
      {"{\"a\":" + nested(257) + "}", "nested more than 256 levels"},
      {"{}", "missing field"},
      {"{\"sourcePath\":7,\"candidatePath\":7,\"outputDir\":7,\"id\":\"7\",\"chords\":7,\"panelVersion\":7}",
       "invalid type"},
      {"", "line 1, column 1"},
  };
  for (const Route& route : kRoutes) {
    for (const Body& body : bodies) {
      SCOPED_TRACE(std::string(route.path) + " with " + json(body.bytes.substr(0, 40)).dump(-1, ' ', true, json::error_handler_t::replace));
      expect_refusal(route, service.post(route.path, body.bytes), body.detail);
    }
  }
  // A path that holds a NUL byte is refused where a path is read.
  for (const Route& route : kRoutes) {
    if (route.path_field == nullptr) continue;
    SCOPED_TRACE(route.path);
    json body = {{route.path_field, std::string("/tmp/made\0cut", 13)}, {"sourceCodec", false}, {"inSeconds", 0},
                 {"outSeconds", 1}, {"ramps", json::array()}, {"pace", "even"}};
    expect_refusal(route, service.post(route.path, body.dump()), "must not contain NUL characters");
  }
  EXPECT_FALSE(fs::exists("/tmp/made"));
  EXPECT_EQ(service.ping().status, 200);
  EXPECT_TRUE(service.driver.fn("echo").ok);
}

TEST(PanelHostileHeaders, MoreThanOneHostIsABadRequestBeforeAnythingElse) {
  Service service;
  const std::string port = std::to_string(service.port());
  const std::string loopback = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string token = "Authorization: Bearer " + service.token() + "\r\n";
  struct Case {
    std::string head;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"Host: evil.example\r\n" + loopback + token, 400, R"({"error":"Request has more than one Host header."})"},
      {loopback + "host: evil.example\r\n" + token, 400, R"({"error":"Request has more than one Host header."})"},
      {loopback + loopback + token, 400, R"({"error":"Request has more than one Host header."})"},
      // Checked before the origin and the token.
      {"Origin: https://evil.example\r\nHost: a\r\nHost: b\r\n", 400,
       R"({"error":"Request has more than one Host header."})"},
      {"Host: evil.example\r\n" + token, 403, R"({"error":"Request host is not allowed."})"},
      {loopback + token, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto r = panel_raw(service.port(), "GET /v1/ping HTTP/1.1\r\n" + c.head + "\r\n");
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// Reads each connection's answer: busy when it was among the oldest slow ones past a limit, else
// a 400 or 408 once its read deadline passed. Returns how many were answered busy.
int busy_answers_of(std::vector<std::unique_ptr<vltest::PanelConnection>>& connections) {
  int busy = 0;
  for (auto& c : connections) {
    auto r = c->read_response();
    if (r.status == 503) {
      EXPECT_EQ(r.body, R"({"error":"Panel service is busy."})");
      ++busy;
    } else {
      EXPECT_TRUE(r.status == 400 || r.status == 408) << r.raw;
    }
  }
  return busy;
}

// Connections that send one byte every 100 ms, never reaching the blank line, until stopped.
struct Tricklers {
  Tricklers(int port, int count) {
    for (int i = 0; i < count; ++i) {
      connections.push_back(std::make_unique<vltest::PanelConnection>(port));
      EXPECT_TRUE(connections.back()->connected());
    }
    thread = std::thread([this] {
      const std::string line = "GET /v1/ping HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
      for (size_t i = 0; !stop && i < line.size(); ++i) {
        for (auto& c : connections) c->send(std::string(1, line[i]));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Tricklers() { finish(); }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // Each is answered: busy when it was among the oldest slow ones past a limit, else once its read
  // deadline passes. Returns how many were answered busy.
  int busy_answers() {
    finish();
    return busy_answers_of(connections);
  }
  std::vector<std::unique_ptr<vltest::PanelConnection>> connections;
  std::atomic<bool> stop{false};
  std::thread thread;
};

int readers(Service& service) { return service.driver.fn("panel_state").value["readers"].get<int>(); }

TEST(PanelSlowClients, ThePanelIsServedWhileFortyClientsTrickleBytes) {
  Service service;
  Tricklers slow(service.port(), 40);
  // The slow connections are accepted before the pings, which queue behind them.
  int served = 0;
  for (int i = 0; i < 30; ++i) served += service.ping().status == 200;
  EXPECT_EQ(served, 30);
  // One address keeps at most 32 slow connections reading; slow ones never take a route slot.
  EXPECT_TRUE(vltest::eventually([&] { return readers(service) <= 32; }));
  EXPECT_EQ(service.driver.fn("panel_state").value["requestsInFlight"], 0);
  EXPECT_LE(slow.busy_answers(), 8);
  EXPECT_EQ(service.ping().status, 200);
}

TEST(PanelSlowClients, NewConnectionsTakeThePlaceOfTheOldestSilentOnes) {
  Service service;
  std::vector<std::unique_ptr<vltest::PanelConnection>> silent;
  for (int i = 0; i < 70; ++i) {
    silent.push_back(std::make_unique<vltest::PanelConnection>(service.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(service.ping().status, 200);
  // Once they count as slow, at most 32 silent connections of one address are kept reading: the
  // 38 oldest are answered busy, the others at their read deadline.
  EXPECT_EQ(busy_answers_of(silent), 38);
  EXPECT_EQ(service.ping().status, 200);
}

TEST(PanelSlowClients, ABurstFromOneAddressIsServedBesideTricklingClients) {
  Service service;
  Tricklers slow(service.port(), 10);
  // Two hundred connections opened at once from the same address as the slow clients, then each
  // sends a whole request: more than the route slots and the per-address reader limit, and all
  // served in turn.
  const std::string ping = "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
                           "\r\nAuthorization: Bearer " + service.token() + "\r\n\r\n";
  std::vector<std::unique_ptr<vltest::PanelConnection>> burst;
  for (int i = 0; i < 200; ++i) {
    burst.push_back(std::make_unique<vltest::PanelConnection>(service.port()));
    ASSERT_TRUE(burst.back()->connected());
  }
  for (auto& c : burst) c->send(ping);
  int answered = 0;
  for (auto& c : burst) {
    auto r = c->read_response();
    answered += r.status == 200;
  }
  EXPECT_EQ(answered, 200);
  int served = 0;
  for (int i = 0; i < 10; ++i) served += service.ping().status == 200;
  EXPECT_EQ(served, 10);
  EXPECT_EQ(slow.busy_answers(), 0);
}

// A burst of pings from a client that opens its connections one after another for over a second
// before it sends on them (a loaded machine), beside forty clients that trickle bytes from the
// same address and connect again once turned away: every ping is answered 200. The connections
// that have sent nothing yet are not taken for slow ones that soon, and the trickling ones are
// turned away before them.
TEST(PanelSlowClients, ABurstOpenedOverASecondIsServedBesideTricklingClients) {
  Service service;
  // Clients that trickle one byte every 100 ms and connect again once answered, as a stuck
  // client does: the youngest slow connections are always theirs.
  std::atomic<bool> stop{false};
  std::atomic<int> trickle_busy{0};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 40; ++i) {
    tricklers.emplace_back([&] {
      while (!stop) {
        vltest::PanelConnection c(service.port());
        if (!c.connected()) continue;
        for (int n = 0; !stop && n < 60; ++n) {
          c.send("G");
          if (c.readable_within(100)) {
            trickle_busy += c.read_response().status == 503;
            break;
          }
        }
      }
    });
  }
  ASSERT_TRUE(vltest::eventually([&] { return trickle_busy > 0; }));  // they count as slow by now
  const std::string ping = "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
                           "\r\nAuthorization: Bearer " + service.token() + "\r\n\r\n";
  std::vector<std::unique_ptr<vltest::PanelConnection>> burst;
  const auto opened = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    burst.push_back(std::make_unique<vltest::PanelConnection>(service.port()));
    ASSERT_TRUE(burst.back()->connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
  }
  // The first connections have been silent for well over a second when the pings go out.
  while (std::chrono::steady_clock::now() - opened < std::chrono::milliseconds(1800)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& c : burst) c->send(ping);
  int answered = 0;
  for (auto& c : burst) answered += c->read_response().status == 200;
  EXPECT_EQ(answered, 100);
  EXPECT_GT(trickle_busy, 0);
  EXPECT_EQ(service.ping().status, 200);
  stop = true;
  for (auto& t : tricklers) t.join();
}

// A job whose data folder is a link to a folder outside it holding every cache entry.
struct LinkedJob {
  std::string outside = vltest::fresh_dir("hostile-outside") + "/Elsewhere";
  std::string job = vltest::fresh_dir("hostile-job") + "/Shoot";
  LinkedJob() {
    for (const char* folder : {"analysis-cache/a", "relink", "relinked", "cache"}) {
      fs::create_directories(outside + "/" + folder);
      vltest::write_file(outside + "/" + folder + "/keep", "kept");
    }
    vltest::write_file(outside + "/originals.json", "{}");
    vltest::write_file(outside + "/originals-decisions.json", "{}");
    vltest::write_file(outside + "/resolution-cache.json", "{}");
    fs::create_directories(job);
    vltest::write_file(job + "/Shoot.vlmoments", "{}");
    fs::create_directory_symlink(outside, job + "/data");
  }
  bool outside_intact() const {
    for (const char* file : {"analysis-cache/a/keep", "relink/keep", "relinked/keep", "cache/keep", "originals.json",
                             "originals-decisions.json", "resolution-cache.json"}) {
      if (!fs::exists(outside + "/" + file)) return false;
    }
    return true;
  }
};

TEST(HostileCaches, ALinkedDataFolderIsNeverClearedThroughThePanelOrThePage) {
  Service service;
  LinkedJob linked;
  for (const char* kind : {"analysis", "remembered"}) {
    SCOPED_TRACE(kind);
    auto r = service.post("/v1/project-cache-clear", json({{"outputDir", linked.job}, {"kind", kind}}).dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["error"], "Refusing to clear linked cache " + linked.job + "/data.");
    EXPECT_TRUE(linked.outside_intact());
  }
  ASSERT_TRUE(service.driver.fn("set_loaded_job", {{"outputDir", linked.job}, {"workingList", json::array()},
                                                   {"generatedMedia", json::array({linked.job})}}).ok);
  for (const char* kind : {"project", "analysis", "remembered"}) {
    SCOPED_TRACE(kind);
    auto r = service.driver.cmd("clear_project_cache", {{"kind", kind}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(linked.job + "/data"), std::string::npos) << r.error;
    EXPECT_TRUE(linked.outside_intact());
  }
  // A cache folder inside a real data folder that links out is refused the same way.
  fs::remove(linked.job + "/data");
  fs::create_directories(linked.job + "/data");
  fs::create_directory_symlink(linked.outside + "/analysis-cache", linked.job + "/data/analysis-cache");
  auto r = service.post("/v1/project-cache-clear", json({{"outputDir", linked.job}, {"kind", "analysis"}}).dump());
  EXPECT_EQ(r.json()["error"], "Refusing to clear linked cache " + linked.job + "/data/analysis-cache.");
  EXPECT_TRUE(linked.outside_intact());
}

// Sends one raw command line and waits for its answer.
json raw_command(vltest::Driver& driver, int id, const std::string& line) {
  driver.send_line(line);
  for (int i = 0; i < 3000; ++i) {
    for (const auto& a : driver.answers())
      if (a.contains("id") && a["id"] == id) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

TEST(HostileCommands, DeepNestingNulBytesAndHugeArgumentsAnswerOneShortSentence) {
  vltest::Driver driver;
  ASSERT_TRUE(driver.fn("echo").ok);
  const std::string folder = vltest::fresh_dir("hostile-cmd");
  struct Case {
    std::string line;
    std::string error;  // the whole sentence, or its start when it ends in "…"
  };
  const std::string deep_error = "The JSON is nested more than 256 levels deep.";
  const Case cases[] = {
      {R"({"id":9001,"cmd":"save_session","args":{"outputDir":")" + folder + R"(","snapshot":)" + nested(30000) + "}}",
       deep_error},
      {R"({"id":9002,"cmd":"reveal_path","args":{"path":)" + nested(100000) + "}}", deep_error},
      {R"({"id":9003,"cmd":"match_originals","args":{"analysedPaths":[],"folders":[")" + folder +
           R"(/made\u0000cut"],"proxySuffix":"_proxy","outputDir":")" + folder + R"(/out"}})",
       "invalid args `folders` for command `match_originals`: expected a list of strings without NUL characters, "
       "found [\"" + folder.substr(0, 38)},
      {R"({"id":9004,"cmd":"reveal_path","args":{"path":"/tmp/x\u0000y"}})",
       R"(invalid args `path` for command `reveal_path`: expected a string without NUL characters, found "/tmp/x\u0000y")"},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i + 1);
    json answer = raw_command(driver, 9001 + i, cases[i].line);
    ASSERT_TRUE(answer.is_object());
    ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 300);
    EXPECT_EQ(answer["error"].get<std::string>().substr(0, cases[i].error.size()), cases[i].error);
  }
  EXPECT_FALSE(fs::exists(folder + "/made"));
  EXPECT_FALSE(fs::exists(folder + "/out"));

  // A 10 MB argument is quoted by a short prefix only, whichever command refuses it.
  const std::string huge = "/" + std::string(10 << 20, 'p');
  const std::pair<const char*, json> calls[] = {
      {"reveal_path", {{"path", huge}}},
      {"reopen_session", {{"path", huge}}},
      {"reopen_job_summary", {{"path", huge}}},
      {"import_xmeml", {{"path", huge}}},
      {"save_relinked_paths", {{"path", huge}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    auto answer = driver.cmd(command, args);
    EXPECT_FALSE(answer.ok);
    EXPECT_LT(answer.error.size(), 400u) << answer.error.substr(0, 400);
  }
  // A refusal that names the long text quotes its first 40 characters.
  const std::string job = vltest::fresh_dir("hostile-save") + "/Job";
  ASSERT_EQ(vltest::run_process("mkdir", {"-p", job + "/data"}).status, 0);
  ASSERT_TRUE(driver.fn("set_loaded_job", {{"outputDir", job}, {"workingList", json::array()},
                                           {"generatedMedia", json::array({job})}}).ok);
  auto refused = driver.cmd("save_session", {{"outputDir", job}, {"snapshot", {{"rows", {{{"file", huge}}}}}}});
  EXPECT_EQ(refused.error, "/" + std::string(39, 'p') + "\u2026 is not a clip of this job.");
  EXPECT_TRUE(driver.fn("echo").ok);
}

}  // namespace
