// Moving a project: the path-record rewrite against the journalled write of the same files, and
// the format-aware rewrite of one record against a plain std::string replace. Compare:
//   Move/records_2000           the whole record step of a move (inspect, read, rewrite, write);
//                               items = path records, so 1/items_per_second is the cost per record
//   MoveStep/rewrite_2000       the rewrite alone (inspect, read, rewrite) of the same project
//   MoveStep/transactional_2000 write_job_file_transactional of the same files alone
//   Rewrite/{json,xml,csv}      rewrite_moved_record on ~4 MB of records (bytes_per_second)
//   Rewrite/plain_replace       a plain find-and-replace (one pass, appended) of the folder text on
//                               the same JSON bytes
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "jobfiles/job_file_read.h"
#include "jobfiles/journal.h"
#include "sessions/moved_paths.h"
#include "core/paths.h"
#include "sessions/project_move.h"

namespace {

using nlohmann::json;

constexpr int kRecords = 2000;
constexpr int kFilesPerKind = 20;  // 60 files of about 33 records each

// Records naming the folder, a sibling folder, and plain text, in each syntax.
std::string json_record_file(const std::string& folder, int first, int count) {
  json moments = json::array();
  for (int i = first; i < first + count; ++i) {
    moments.push_back({{"source", folder + "/media/clip" + std::to_string(i) + ".mov"},
                       {"sibling", folder + " B/clip.mov"}, {"clip", "clip"}, {"inSeconds", i * 0.5}});
  }
  return json{{"format", "vlmoments"}, {"moments", moments}}.dump(2);
}
std::string xml_record_file(const std::string& folder, int first, int count) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">\n";
  for (int i = first; i < first + count; ++i) {
    text += "  <clip id=\"c" + std::to_string(i) + "\"><name>clip</name><pathurl>file://localhost" + folder +
            "/media/clip" + std::to_string(i) + ".mov</pathurl><duration>100</duration></clip>\n";
  }
  return text + "</xmeml>\n";
}
std::string csv_record_file(const std::string& folder, int first, int count) {
  std::string text = "clip,destination\n";
  for (int i = first; i < first + count; ++i) {
    text += "\"clip" + std::to_string(i) + "\",\"" + folder + "/Ramps/clip" + std::to_string(i) + ".mov\"\n";
  }
  return text;
}

struct MovedProject {
  std::string a, b;     // the two places it moves between
  bool at_a = true;
};

MovedProject& project() {
  static MovedProject p = [] {
    MovedProject made;
    const std::string base = vlbench::job_scratch_dir("project-move");
    made.a = vl::canonical_or_given(base + "/job");
    made.b = base + "/moved";
    (void)vl::make_folders(made.a + "/media");
    (void)vl::make_folders(made.a + "/XML");
    const int per_file = kRecords / (3 * kFilesPerKind);
    int next = 0;
    for (int f = 0; f < kFilesPerKind; ++f) {
      const std::string n = std::to_string(f);
      (void)vl::write_job_file_transactional(
          made.a, {{made.a + "/data/m" + n + ".json", json_record_file(made.a, next, per_file)},
                   {made.a + "/XML/t" + n + ".xml", xml_record_file(made.a, next + per_file, per_file)},
                   {made.a + "/data/r" + n + ".csv", csv_record_file(made.a, next + 2 * per_file, per_file)}});
      next += 3 * per_file;
    }
    return made;
  }();
  return p;
}

void BM_MoveRecords(benchmark::State& state) {
  MovedProject& p = project();
  for (auto _ : state) {
    const std::string& from = p.at_a ? p.a : p.b;
    const std::string& to = p.at_a ? p.b : p.a;
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      state.SkipWithError("rename failed");
      break;
    }
    auto moved = vl::read_moved_session(to, from, to + "/Ramps");
    if (!moved) {
      state.SkipWithError(moved.error().c_str());
      break;
    }
    p.at_a = !p.at_a;
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_MoveRecords)->Name("Move/records_2000")->Unit(benchmark::kMillisecond)->Iterations(4);

// The write list a move would commit, with the folder names swapped back and forth.
std::vector<vl::WriteRequest> rewritten_records(const std::string& at, const std::string& other) {
  std::vector<vl::WriteRequest> writes;
  const vl::MovedPathForms forms = vl::moved_path_forms(at, other);
  auto files = vl::inspect_moved_project_files(at);
  for (const std::string& file : *files) {
    auto text = vl::read_job_text(file, vl::job_file_read_cap(file));
    writes.push_back({file, *vl::rewrite_moved_record(file, *text, forms)});
  }
  return writes;
}

void BM_RewriteStep(benchmark::State& state) {
  MovedProject& p = project();
  const std::string& at = p.at_a ? p.a : p.b;
  const std::string& other = p.at_a ? p.b : p.a;
  for (auto _ : state) benchmark::DoNotOptimize(rewritten_records(at, other));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_RewriteStep)->Name("MoveStep/rewrite_2000")->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_TransactionalStep(benchmark::State& state) {
  MovedProject& p = project();
  const std::string& at = p.at_a ? p.a : p.b;
  const std::string& other = p.at_a ? p.b : p.a;
  // Two versions of every file, written in turn so that each write changes them all.
  std::vector<vl::WriteRequest> there = rewritten_records(at, other);
  std::vector<vl::WriteRequest> here;
  for (const auto& w : there) here.push_back({w.target, *vl::read_job_text(w.target, vl::kJobFileReadCap)});
  bool flip = true;
  for (auto _ : state) {
    auto written = vl::write_job_file_transactional(at, flip ? there : here);
    if (!written) {
      state.SkipWithError(written.error().c_str());
      break;
    }
    flip = !flip;
  }
  if (!flip) (void)vl::write_job_file_transactional(at, here);
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_TransactionalStep)->Name("MoveStep/transactional_2000")->Unit(benchmark::kMillisecond)->Iterations(4);

constexpr const char* kOld = "/Users/me/Projects/Shoot";
constexpr const char* kNew = "/Volumes/Work/Projects/Shoot & Co";

std::string big_text(const char* kind) {
  const std::string folder = kOld;
  std::string out;
  for (int i = 0; out.size() < 4 * 1024 * 1024; i += 500) {
    if (std::string(kind) == "json") return json_record_file(folder, 0, 30000);
    out += std::string(kind) == "xml" ? xml_record_file(folder, i, 500) : csv_record_file(folder, i, 500);
  }
  return out;
}

void BM_RewriteRecord(benchmark::State& state, const char* kind) {
  const std::string text = big_text(kind);
  const vl::MovedPathForms forms = vl::moved_path_forms(kOld, kNew);
  const std::string name = std::string("/j/file.") + kind;
  for (auto _ : state) benchmark::DoNotOptimize(vl::rewrite_moved_record(name, text, forms));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_RewriteRecord, json, "json")->Name("Rewrite/json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RewriteRecord, xml, "xml")->Name("Rewrite/xml")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RewriteRecord, csv, "csv")->Name("Rewrite/csv")->Unit(benchmark::kMillisecond);

void BM_PlainReplace(benchmark::State& state) {
  const std::string text = big_text("json");
  const std::string from = kOld, to = kNew;
  for (auto _ : state) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    size_t copied = 0;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, copied)) {
      out.append(text, copied, at - copied);
      out += to;
      copied = at + from.size();
    }
    out.append(text, copied, std::string::npos);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PlainReplace)->Name("Rewrite/plain_replace")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
