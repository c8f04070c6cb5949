// Problem reports: collection with a full (20 MiB) event log, sealing, and one delivery round
// trip to the local HTTPS stub (tools/https_stub.py with the tests' CA).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/app.h"
#include "core/runtime_state.h"
#include "diagnostics/intake.h"
#include "core/log.h"
#include "diagnostics/report.h"
#include "diagnostics/seal.h"
#include "base/files.h"
#include "platform/platform.h"
#include "support/fixtures.h"
#include "support/https_stub.h"

namespace {

// Returns the peak resident size in KiB, or 0 when the line cannot be found. The 6 skips "VmHWM:",
// then atol passes over the blanks and stops at the unit, so "VmHWM:   5120 kB" gives 5120.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Makes one key pair per process and returns the same public key on every call. The secret half is
// dropped when the lambda returns, so nothing here can open what is sealed to this key.
std::string recipient_key() {
  static std::string key = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(pk, sk);
    // The encoded length includes the terminating NUL: a 32-byte key takes 44 characters plus one,
    // and the string built from the buffer stops at that NUL.
    char out[sodium_base64_ENCODED_LEN(crypto_box_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
    return std::string(out);
  }();
  return key;
}

struct ReportApp {
  vl::App app;
  ReportApp() {
    // HOME is changed for the whole process before anything else is set up, so later lookups of it
    // find the fresh folder and not the user's own.
    const std::string home = vltest::fresh_dir("bench-ladybug-home");
    ::setenv("HOME", home.c_str(), 1);
    app.platform.entropy = &vl::platform::system_entropy();
    app.platform.clock = &vl::platform::system_clock();
    app.state = vl::create_runtime_state(vl::platform::system_entropy());
    vl::set_intake_config_override(vl::IntakeConfig{"https://127.0.0.1:9", recipient_key(), "bench-key-0001"});
    auto folder = vl::diagnostics_dir();
    (void)vl::make_folders(*folder);
    // Just under the trim size: the largest log a report ever reads.
    std::ofstream log(*folder + "/ladybug-events.log", std::ios::binary);
    const std::string line = "[\"0123456789abcdef0123456789abcdef\",\"OUTPUT_VALIDATION_FAILED\"]\n";
    // Each line is 64 bytes and the comparison is strict, so writing stops one line short of 20
    // MiB: 327,679 lines, 20,971,456 bytes. The stream is flushed and closed as the constructor
    // ends, before a report is collected.
    for (size_t written = 0; written + line.size() < 20ull * 1024 * 1024; written += line.size()) log << line;
  }
};

void BM_CollectReportWithFullLog(benchmark::State& state) {
  // Static, so the log is written once although the function is entered again for each repetition.
  // It is built before the memory reading below, which keeps its own cost out of the growth
  // figure.
  static ReportApp fixture;
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto report = vl::collect_problem_report(fixture.app, *fixture.app.state, "comment");
    if (!report) state.SkipWithError(report.error().c_str());
    benchmark::DoNotOptimize(report);
  }
  // The peak never falls within a process, so later repetitions can show less growth than the
  // first.
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_CollectReportWithFullLog)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

void BM_SealReport(benchmark::State& state) {
  vl::ProblemReport report;
  report.key_id = "bench-key-0001";
  report.report_id = std::string(32, 'a');
  report.install_id = std::string(32, 'b');
  report.incident_id = std::string(32, 'c');
  report.event_codes.assign(256, vl::LogEventCode::ANALYSIS_START);
  report.recent_actions.assign(64, vl::RecentAction::BATCH_STARTED);
  report.comment = std::string(2000, 'x');
  // Fetched ahead of the loop so that generating the key pair is not timed; the same report is
  // then sealed on every pass.
  const std::string key = recipient_key();
  for (auto _ : state) benchmark::DoNotOptimize(vl::seal_problem_report(report, key));
}
BENCHMARK(BM_SealReport)->Unit(benchmark::kMicrosecond)->Repetitions(3);

void BM_DeliveryRoundTrip(benchmark::State& state) {
  vltest::HttpsStub stub(nlohmann::json{{"/v1/diagnostics", {{"status", 200}, {"body", R"({"accepted":true})"}}}});
  // Hands the client the test CA that goes with the stub's HTTPS certificate. The override is not
  // undone here, so it stays in force after this function returns.
  vl::set_delivery_endpoints_override(std::nullopt, vltest::test_tls().ca);
  const vl::IntakeConfig config{stub.base(), recipient_key(), "bench-key-0001"};
  // The payload is 6,000 bytes of filler, not the output of seal_problem_report, so this measures
  // delivery apart from sealing.
  const vl::DiagnosticEnvelope envelope{1, "bench-key-0001", std::string(32, 'e'), std::string(6000, 'A')};
  for (auto _ : state) {
    auto receipt = vl::deliver_problem_report(envelope, config);
    if (!receipt) state.SkipWithError(receipt.error().c_str());
  }
}
BENCHMARK(BM_DeliveryRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
