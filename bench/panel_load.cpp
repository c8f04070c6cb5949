// Load on the panel service over loopback: the service started in this process with a temporary
// HOME, clients sending one GET /v1/ping per connection. Bounded loops, 127.0.0.1 only.
//   (a) 1 client x 2,000   (b) 16 clients x 2,000   (c) 32 clients x 1,000
//   (d) 100,000 requests in all, then resident memory and open descriptors against the start.
//   (e) beside 40 clients that trickle one byte every 100 ms (reconnecting once answered), three
//       bursts of 500 connections opened at once, each sending one ping, while one more client
//       pings in a loop; the answers of each burst, the pings served, resident memory.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "base/privtmp.h"
#include "base/files.h"
#include "base/process.h"
#include "panel/panel.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every request adds one latency whatever its outcome, so ok + busy + other equals the number of
// latencies, and the percentiles include refused and failed requests.
struct Result {
  std::vector<double> latencies_ms;
  long ok = 0;
  long busy = 0;
  long other = 0;
};

// The port and the request text are set by main before the first client thread starts and only
// read afterwards, which is why they need no lock.
int g_port = 0;
std::string g_request;

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection: 200, 503 or anything else (-1 for a failed connection).
int one_request() {
  int fd = connect_loopback();
  if (fd < 0) return -1;
  // The limit applies to each recv, not to the whole answer. If the service stays silent for 15 s,
  // recv fails, the loop ends and the request is judged by what has arrived.
  timeval limit{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)vl::write_all_fd(fd, g_request);
  std::string got;
  char buf[1024];
  // Reads until the service closes the connection, so a measured latency runs to the close and not
  // just to the first bytes.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // rfind with position 0 tests the start of the answer only. The space after the code is part of
  // the test, so a status line cut off inside the code does not count.
  if (got.rfind("HTTP/1.1 200 ", 0) == 0) return 200;
  if (got.rfind("HTTP/1.1 503 ", 0) == 0) return 503;
  return -1;
}

// A client that sends one byte of a request every 100 ms and never finishes it; once the service
// answers (or closes), it connects again. Until `stop`.
void trickle(const std::atomic<bool>& stop, std::atomic<long>& answered) {
  // The X-Slow header has no line end, so the request stays incomplete even if the whole text is
  // sent. At 4,031 bytes and one byte per 100 ms that would take about 400 s.
  const std::string line = "GET /v1/ping HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a');
  while (!stop.load()) {
    int fd = connect_loopback();
    if (fd < 0) {
      // Without this pause a refused connection would turn the loop into a busy spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    for (size_t i = 0; !stop.load() && i < line.size(); ++i) {
      // MSG_NOSIGNAL turns a write to a connection closed by the service into an error return; a
      // SIGPIPE would by default end the whole benchmark.
      if (::send(fd, &line[i], 1, MSG_NOSIGNAL) != 1) break;
      pollfd wait{fd, POLLIN, 0};
      // The poll does two jobs: its timeout paces the bytes, and it notices an answer. A close by
      // the service also makes the socket ready, so it is counted in answered too.
      if (::poll(&wait, 1, 100) > 0) {
        ++answered;
        break;
      }
    }
    ::close(fd);
  }
}

// Runs clients threads with per_client requests each, one after another within a thread. Each
// thread writes only its own element of parts, and the merge starts after the joins, so no lock is
// needed.
Result run(int clients, int per_client) {
  std::vector<Result> parts(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&parts, c, per_client] {
      Result& r = parts[static_cast<size_t>(c)];
      r.latencies_ms.reserve(static_cast<size_t>(per_client));
      for (int i = 0; i < per_client; ++i) {
        auto start = Clock::now();
        int status = one_request();
        r.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (status == 200) ++r.ok;
        else if (status == 503) ++r.busy;
        else ++r.other;
      }
    });
  }
  for (auto& t : threads) t.join();
  Result all;
  for (auto& p : parts) {
    all.latencies_ms.insert(all.latencies_ms.end(), p.latencies_ms.begin(), p.latencies_ms.end());
    all.ok += p.ok;
    all.busy += p.busy;
    all.other += p.other;
  }
  return all;
}

// Takes the vector by value because it sorts it. The index is rounded to the nearest rank: for
// 2,000 values and p = 0.99, 0.99 x 1999 + 0.5 = 1979.51 gives index 1979. An empty input gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The number follows the six characters of "VmRSS:"; atol skips the blanks before it and stops at
// the unit. Returns 0 if the line is not found.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n - 1;  // the listing's own descriptor
}

// The rate counts all requests, including 503s and failures, so read it together with the last
// columns.
void report(const char* name, const Result& r, double seconds, uint32_t max_in_flight) {
  std::printf("%-26s %8zu req %9.0f req/s  median %6.2f ms  p99 %6.2f ms  max %7.2f ms  503s %ld  other %ld  max in flight %u\n",
              name, r.latencies_ms.size(), static_cast<double>(r.latencies_ms.size()) / seconds,
              percentile(r.latencies_ms, 0.5), percentile(r.latencies_ms, 0.99),
              r.latencies_ms.empty() ? 0.0 : *std::max_element(r.latencies_ms.begin(), r.latencies_ms.end()), r.busy,
              r.other, max_in_flight);
  std::fflush(stdout);
}

}  // namespace

int main() {
  // HOME is pointed at this private folder before the service starts, because the discovery file
  // is read back from beneath it.
  std::string home = vl::private_temp_dir() + "/bench-panel-" + vl::random_hex(6);
  (void)vl::make_folders(home);
  ::setenv("HOME", home.c_str(), 1);

  vl::App app;
  app.platform.clock = &vl::platform::system_clock();
  app.platform.entropy = &vl::platform::system_entropy();
  app.platform.processes = &vl::platform::system_processes();
  // The state is created from the platform's entropy, so the platform pointers have to be set
  // first.
  app.state = vl::create_runtime_state(*app.platform.entropy);
  vl::PanelRampsFolders folders{home + "/Panel Ramps", home + "/Panel Ramps", std::nullopt};
  if (auto started = vl::start_panel_service(app, folders); !started) {
    std::fprintf(stderr, "panel service did not start: %s\n", started.error().c_str());
    return 1;
  }
  auto discovery = nlohmann::json::parse(*vl::read_regular_file(
      home + "/Library/Application Support/com.dorwen.velloran.standalone/premiere-panel-service.json", 4096, true));
  // The port and token are known only from the file the running service wrote; both must be in
  // place before any call to one_request.
  g_port = discovery["port"].get<int>();
  g_request = "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_port) + "\r\nAuthorization: Bearer " +
              discovery["token"].get<std::string>() + "\r\n\r\n";

  std::atomic<bool> sampling{true};
  std::atomic<uint32_t> max_in_flight{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      uint32_t now = app.state->panel_state.requests_in_flight.load();
      uint32_t seen = max_in_flight.load();
      // A failed exchange reloads seen, so the loop ends once the stored peak is at least now. The
      // exchange matters because main resets the peak to 0 between phases while this thread runs.
      while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
      }
      // Peaks shorter than the 200 microsecond gap can be missed, so the reported maximum is a
      // lower bound.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  (void)run(1, 200);  // warm-up
  // The baselines are taken after the warm-up, so memory and descriptors set up by the first
  // requests do not count as growth.
  const long rss_start = resident_kib();
  const int fds_start = open_descriptors();
  long total = 0;
  struct Phase {
    const char* name;
    int clients;
    int per_client;
  };
  const Phase phases[] = {{"(a) 1 x 2,000", 1, 2000}, {"(b) 16 x 2,000", 16, 2000}, {"(c) 32 x 1,000", 32, 1000}};
  for (const auto& phase : phases) {
    max_in_flight = 0;
    auto start = Clock::now();
    Result r = run(phase.clients, phase.per_client);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    report(phase.name, r, seconds, max_in_flight.load());
    total += static_cast<long>(r.latencies_ms.size());
  }
  // (d) the rest of 100,000 with 16 clients.
  long rest = 100000 - total;
  max_in_flight = 0;
  auto start = Clock::now();
  Result r = run(16, static_cast<int>(rest / 16));
  report("(d) rest of 100,000", r, std::chrono::duration<double>(Clock::now() - start).count(), max_in_flight.load());
  total += static_cast<long>(r.latencies_ms.size());
  // Connection threads end just after their answer: let the last ones finish.
  for (int i = 0; i < 200 && app.state->panel_state.requests_in_flight.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sampling = false;
  // The thread uses locals of main by reference and must be joined before they go away; phase (e)
  // therefore reports no in-flight peak.
  sampler.join();
  const long rss_after_d = resident_kib();
  std::printf("(d) %ld requests: resident memory %+ld KiB (%ld -> %ld), descriptors %d -> %d\n", total,
              resident_kib() - rss_start, rss_start, resident_kib(), fds_start, open_descriptors());

  // (e) Bursts beside trickling clients.
  std::atomic<bool> stop_trickle{false};
  std::atomic<long> trickle_answers{0};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 40; ++i) tricklers.emplace_back([&] { trickle(stop_trickle, trickle_answers); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // they now count as slow
  std::atomic<bool> pinging{true};
  std::atomic<long> pings{0}, pings_served{0};
  std::thread pinger([&] {
    while (pinging.load()) {
      ++pings;
      if (one_request() == 200) ++pings_served;
    }
  });
  const long rss_before_e = resident_kib();
  long burst_ok = 0, burst_all = 0;
  for (int round = 1; round <= 3; ++round) {
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false;
    // One slot per thread, so the threads write without a lock, and the counts are taken after the
    // joins.
    std::vector<int> statuses(500, 0);
    std::vector<std::thread> burst;
    for (size_t i = 0; i < statuses.size(); ++i) {
      burst.emplace_back([&, i] {
        {
          // The inner scope releases the mutex before the request. Holding it longer would send
          // the 500 requests one at a time.
          std::unique_lock<std::mutex> lock(gate_mutex);
          gate.wait(lock, [&] { return open; });
        }
        statuses[i] = one_request();
      });
    }
    const auto burst_start = Clock::now();
    {
      std::lock_guard<std::mutex> lock(gate_mutex);
      // Set under the mutex so that no thread can check the flag, miss the notification and then
      // sleep forever. A thread that reaches the gate late finds it open and passes straight
      // through.
      open = true;
    }
    gate.notify_all();
    for (auto& t : burst) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - burst_start).count();
    const long ok = std::count(statuses.begin(), statuses.end(), 200);
    const long busy = std::count(statuses.begin(), statuses.end(), 503);
    burst_ok += ok;
    burst_all += static_cast<long>(statuses.size());
    std::printf("(e) burst %d of 500 beside 40 trickling: %ld answered 200 (%.1f %%), 503s %ld, other %ld, %.2f s, resident %ld KiB\n",
                round, ok, 100.0 * static_cast<double>(ok) / 500.0, busy, 500 - ok - busy, seconds, resident_kib());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  // The pinger stops before the trickling clients do, so all its pings were made beside them.
  pinging = false;
  pinger.join();
  stop_trickle = true;
  for (auto& t : tricklers) t.join();
  // Gives open connections up to 5 s to end, so that the final memory reading is less affected by
  // connections still being served.
  for (int i = 0; i < 500 && app.state->panel_state.connections_open.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("(e) bursts: %ld of %ld answered 200 (%.2f %%); pings served %ld of %ld; trickling clients answered %ld times; "
              "resident memory %+ld KiB over the bursts (%ld -> %ld), %+ld KiB against the end of (d)\n",
              burst_ok, burst_all, 100.0 * static_cast<double>(burst_ok) / static_cast<double>(burst_all),
              pings_served.load(), pings.load(), trickle_answers.load(), resident_kib() - rss_before_e, rss_before_e,
              resident_kib(), resident_kib() - rss_after_d);
  (void)vl::run_tool("/bin/rm", {"-rf", home});
  return 0;
}
