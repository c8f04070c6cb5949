// The test driver: the real start-up and dispatcher of the main mode over the recording
// platform, spoken to in JSON lines.
//
//   vl-test-driver [--exe <staged velloran>] [--no-entropy] [-- <process arguments>]
//
// Input, one JSON object per line:
//   {"id":1,"cmd":"<page command>","args":{…}}  → {"id":1,"reply":<value>} or {"id":1,"error":"…"}
//     ("plugin:window|…" goes to the recording platform, everything else to the dispatcher, both
//     on the main loop)
//   {"id":2,"fn":"<internal operation>","args":{…}}  → same answers; each on its own thread
//   {"id":3,"cmd":"__wait_event","args":{"name":"…","timeoutMs":5000}}  → the payload of the
//     next event of that name (or one delivered since the last wait), else
//     "timed out waiting for <name>"
// Output: answers, {"event":…,"payload":…} for every delivered event and {"platform":…} for
// every platform act, each line written whole. End of input: once every request has been
// answered, the driver ends with status 0.
//
// This file holds the protocol; each subsystem's operations are in tools/driver/<subsystem>.cpp.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "app/dispatcher.h"
#include "app/entry.h"
#include "app/run_app.h"
#include "core/json_text.h"
#include "platform/platform.h"
#include "platform/self_path.h"

namespace vl::driver {

thread_local std::function<void()> t_after_answer;

namespace {

std::map<std::string, DriverFn>& registry() {
  static std::map<std::string, DriverFn> fns;
  return fns;
}

}  // namespace

Registration::Registration(const char* name, DriverFn fn) {
  if (!registry().emplace(name, std::move(fn)).second) {
    std::fprintf(stderr, "vl-test-driver: two operations are named %s\n", name);
    std::abort();
  }
}

const DriverFn* find_driver_fn(const std::string& name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : &it->second;
}

// The protocol's own operation: answers its arguments.
VL_DRIVER_FN("echo", [](App&, RecordingPlatform&, const json& args) { return Outcome::value_of(ordered_json(args)); });

namespace {

struct Driver {
  App* app = nullptr;
  RecordingPlatform* rec = nullptr;
  recording::LineWriter* out = nullptr;
  std::mutex mutex;
  int in_flight = 0;
  bool input_ended = false;
};

Driver g_driver;

// ---- answers and the end of input ----

void begin_request() {
  std::lock_guard<std::mutex> lock(g_driver.mutex);
  ++g_driver.in_flight;
}

void stop_if_done_locked() {
  if (g_driver.input_ended && g_driver.in_flight == 0) g_driver.rec->desktop.stop_loop(0);
}

void end_request() {
  std::lock_guard<std::mutex> lock(g_driver.mutex);
  --g_driver.in_flight;
  stop_if_done_locked();
}

void answer(const json& id, const Outcome& outcome) {
  ordered_json line;
  line["id"] = id;
  if (outcome.ok) {
    line["reply"] = outcome.value;
  } else {
    line["error"] = outcome.error;
  }
  g_driver.out->write_line(line);
}

// A dispatcher or platform reply: the value arrives as JSON text.
vl::platform::ReplyFn reply_to(json id) {
  return [id = std::move(id)](bool ok, const std::string& text) {
    if (ok) {
      ordered_json value = ordered_json::parse(text, nullptr, false);
      if (value.is_discarded()) value = text;
      answer(id, Outcome::value_of(std::move(value)));
    } else {
      answer(id, Outcome::fail(text));
    }
    end_request();
  };
}

// ---- input ----

void handle_line(const std::string& text) {
  json request = json::parse(text, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    answer(nullptr, Outcome::fail("not a JSON object"));
    return;
  }
  // As the window's bridge does: a call nested too deep is refused before it is copied.
  if (auto deep = vl::json_nesting_error(text)) {
    answer(request.contains("id") && !request["id"].is_structured() ? request["id"] : json(nullptr),
           Outcome::fail(*deep));
    return;
  }
  json id = request.contains("id") ? request["id"] : json(nullptr);
  json args = request.contains("args") ? request["args"] : json::object();
  App& app = *g_driver.app;
  RecordingPlatform& rec = *g_driver.rec;

  if (request.contains("fn") && request["fn"].is_string()) {
    std::string name = request["fn"].get<std::string>();
    const DriverFn* fn = find_driver_fn(name);
    if (fn == nullptr) {
      answer(id, Outcome::fail("unknown fn " + name));
      return;
    }
    begin_request();
    std::thread([&app, &rec, fn = *fn, id, args] {
      answer(id, fn(app, rec, args));
      if (t_after_answer) t_after_answer();
      end_request();
    }).detach();
    return;
  }

  if (!request.contains("cmd") || !request["cmd"].is_string()) {
    answer(id, Outcome::fail("a request needs \"cmd\" or \"fn\""));
    return;
  }
  std::string cmd = request["cmd"].get<std::string>();
  begin_request();
  if (cmd == "__wait_event") {
    std::string name = args.is_object() && args.contains("name") && args["name"].is_string()
                           ? args["name"].get<std::string>()
                           : "";
    int64_t timeout_ms = args.is_object() && args.contains("timeoutMs") && args["timeoutMs"].is_number_integer()
                             ? args["timeoutMs"].get<int64_t>()
                             : 5000;
    std::thread([&rec, id, name, timeout_ms] {
      auto payload = rec.desktop.wait_event(name, timeout_ms);
      answer(id, payload ? Outcome::value_of(ordered_json(*payload))
                         : Outcome::fail("timed out waiting for " + name));
      end_request();
    }).detach();
    return;
  }
  rec.desktop.post_to_main([&app, &rec, cmd, args, id] {
    if (rec.desktop.handle_window_call(cmd, args, reply_to(id))) return;
    app.dispatcher->invoke(cmd, args, reply_to(id));
  });
}

void read_input() {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (line.find_first_not_of(" \t\r") != std::string::npos) handle_line(line);
    }
    pending.erase(0, start);
  }
  if (pending.find_first_not_of(" \t\r") != std::string::npos) handle_line(pending);
  std::lock_guard<std::mutex> lock(g_driver.mutex);
  g_driver.input_ended = true;
  stop_if_done_locked();
}

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "vl-test-driver: %s\nusage: vl-test-driver [--exe <staged velloran>] [--no-entropy] "
               "[-- <process arguments>]\n",
               problem.c_str());
  std::exit(2);
}

}  // namespace
}  // namespace vl::driver

int main(int argc, char** argv) {
  using namespace vl::driver;
  if (auto status = vl::run_worker_switch(argc, argv)) return *status;

  vl::recording::Options options;
  std::vector<std::string> process_args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      process_args.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--exe") {
      if (i + 1 >= argc) usage("--exe needs a path");
      options.exe = argv[++i];
    } else if (arg == "--no-entropy") {
      options.entropy_fails = true;
    } else {
      usage("unknown option " + arg);
    }
  }

  // Worker processes (the portability worker) start the app we stand in for.
  if (!options.exe.empty()) vl::set_self_executable_path(options.exe);

  // Both live until the process ends (run_app never returns).
  auto* out = new vl::recording::LineWriter(1);
  auto* rec = new RecordingPlatform(*out, options);
  g_driver.out = out;
  g_driver.rec = rec;
  vl::run_app(rec->platform(), std::move(process_args), [](vl::App& app) {
    g_driver.app = &app;
    std::thread(read_input).detach();
  });
}
