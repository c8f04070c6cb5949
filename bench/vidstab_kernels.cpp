// The field comparison of the project's vid.stab: ns per comparison of each kernel against the
// library's original SSE2 kernel (16-bit lanes with saturating adds, drained to a scalar every
// eight blocks), in the motion search's own pattern: every field of a grid searched over the
// spiral of candidate offsets and the fine steps around the best, each comparison given the best
// sum so far as its threshold, at the field sizes of the engine's two analysis widths (1920: 112
// and 32; 1280: 80 and 16). The original kernels are called once a shift, as the library called
// them; ours run as the patched library runs them, through the search kernel a batch of shifts
// at a time (and, for comparison, the AVX2 comparison once a shift). Every kernel must find the
// same shifts and errors (the run says so when one does not). The
// kernels run in turn within each round, so a loaded machine slows them alike; the ratio is the
// median of the rounds' ratios. A kernel that does nothing (it answers "worse" at once) times the
// search loop around the calls; the net figures take it off.
//   build/bench_vidstab_kernels [--rounds 15]
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_support.h"

extern "C" {
#include "fieldkernels.h"
#include "motiondetect.h"
unsigned int compareSubImg_thr(unsigned char* const I1, unsigned char* const I2, const Field* field, int width1,
                               int width2, int height, int bytesPerPixel, int d_x, int d_y, unsigned int threshold);
unsigned int compareSubImg_thr_sse2(unsigned char* const I1, unsigned char* const I2, const Field* field,
                                    int width1, int width2, int height, int bytesPerPixel, int d_x, int d_y,
                                    unsigned int threshold);
}

namespace {

constexpr int kW = 1920, kH = 1080;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A smooth texture (bilinear noise, as a blurred camera picture) and the same seen 5 px right,
// 3 px down, with grain.
void make_frames(std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> d(0, 255);
  const int gw = kW / 8 + 4, gh = kH / 8 + 4;
  std::vector<double> g(static_cast<size_t>(gw) * gh);
  for (auto& v : g) v = d(rng);
  auto at = [&](int x, int y) {
    double fx = x / 8.0, fy = y / 8.0;
    int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    double ax = fx - ix, ay = fy - iy;
    double top = g[iy * gw + ix] * (1 - ax) + g[iy * gw + ix + 1] * ax;
    double bot = g[(iy + 1) * gw + ix] * (1 - ax) + g[(iy + 1) * gw + ix + 1] * ax;
    return top * (1 - ay) + bot * ay;
  };
  std::uniform_int_distribution<int> grain(-3, 3);
  a.resize(static_cast<size_t>(kW) * kH);
  b.resize(a.size());
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) {
      a[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(at(x + 8, y + 8));
      b[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(std::clamp(at(x + 13, y + 11) + grain(rng), 0.0, 255.0));
    }
}

struct Search {
  int size, max_shift, step;
  std::vector<Field> fields;
};

// The library's field grid and spiral for one field size.
Search make_search(int size, int max_shift, int step) {
  Search s{size, max_shift, step, {}};
  int border = size / 2 + max_shift + step;
  for (int y = border; y < kH - border; y += size + 8)
    for (int x = border; x < kW - border; x += size + 8) s.fields.push_back(Field{x, y, size});
  return s;
}

using Compare = unsigned int (*)(uint8_t* a, uint8_t* b, const Field& f, int dx, int dy, unsigned int threshold);

// The library's search of one field: the spiral of coarse shifts, then the fine steps around the
// best offset. `visit(x, y)` tries a shift; `settle()` runs after the spiral and after each fine
// step, before the next step is centred on the best offset (`tx`, `ty`) found so far.
template <class Visit, class Settle>
void walk_search(const Search& s, const int& tx, const int& ty, Visit visit, Settle settle) {
  int i = 0, j = 0, limit = 1, steps = 0, dir = 0;
  while (j >= -s.max_shift && j <= s.max_shift && i >= -s.max_shift && i <= s.max_shift) {
    visit(i, j);
    steps++;
    switch (dir) {
      case 0: i += s.step; if (steps == limit) { dir = 1; steps = 0; } break;
      case 1: j += s.step; if (steps == limit) { dir = 2; steps = 0; limit++; } break;
      case 2: i -= s.step; if (steps == limit) { dir = 3; steps = 0; } break;
      default: j -= s.step; if (steps == limit) { dir = 0; steps = 0; limit++; } break;
    }
  }
  settle();
  for (int st = s.step; st > 1; st /= 2) {
    int r = st - st / 2, cx = tx, cy = ty;
    for (int x = cx - r; x <= cx + r; x += st / 2)
      for (int y = cy - r; y <= cy + r; y += st / 2) {
        if (x == cx && y == cy) continue;
        visit(x, y);
      }
    settle();
  }
}

// One search of every field, a call a shift; returns the calls made (the sums go into `sink`).
long run_search(const Search& s, uint8_t* a, uint8_t* b, Compare compare, unsigned long& sink) {
  long calls = 0;
  for (const Field& f : s.fields) {
    unsigned int best = UINT_MAX;
    int tx = 0, ty = 0;
    walk_search(s, tx, ty, [&](int x, int y) {
      unsigned int e = compare(a, b, f, x, y, best);
      calls++;
      if (e < best) { best = e; tx = x; ty = y; }
    }, [] {});
    sink += best + static_cast<unsigned long>(tx * 31 + ty);
  }
  return calls;
}

// The same search as the patched library runs it: the shifts collected in the order above, a batch
// of up to 64 at a time, and handed to the level's search kernel, which keeps the shift the
// comparisons one by one would keep. Returns the comparisons made.
struct Batch {
  const vsFieldKernels* k;
  const uint8_t* a;
  const uint8_t* b;
  int size, n = 0, xs[64] = {}, ys[64] = {};
  ptrdiff_t offsets[64] = {};
  void flush(unsigned int& best, int& tx, int& ty) {
    if (n == 0) return;
    int found = k->search(a, kW, b, kW, size, size, offsets, n, &best);
    if (found >= 0) { tx = xs[found]; ty = ys[found]; }
    n = 0;
  }
  void add(int x, int y, unsigned int& best, int& tx, int& ty) {
    xs[n] = x; ys[n] = y; offsets[n] = x + static_cast<ptrdiff_t>(y) * kW;
    if (++n == 64) flush(best, tx, ty);
  }
};

long run_search_batched(const Search& s, uint8_t* a, uint8_t* b, const vsFieldKernels* k, unsigned long& sink) {
  long calls = 0;
  for (const Field& f : s.fields) {
    const int s2 = f.size / 2;
    Batch batch{k, a + (f.x - s2) + (f.y - s2) * kW, b + (f.x - s2) + (f.y - s2) * kW, f.size, 0, {}, {}, {}};
    unsigned int best = UINT_MAX;
    int tx = 0, ty = 0;
    walk_search(s, tx, ty, [&](int x, int y) {
      batch.add(x, y, best, tx, ty);
      calls++;
    }, [&] { batch.flush(best, tx, ty); });
    sink += best + static_cast<unsigned long>(tx * 31 + ty);
  }
  return calls;
}

template <vsKernelLevel L>
unsigned int ours(uint8_t* a, uint8_t* b, const Field& f, int dx, int dy, unsigned int threshold) {
  static const vsFieldKernels* k = vsFieldKernelsAt(L);
  int s2 = f.size / 2;
  return k->sad(a + (f.x - s2) + (f.y - s2) * kW, kW, b + (f.x - s2 + dx) + (f.y - s2 + dy) * kW, kW, f.size,
                f.size, threshold);
}
unsigned int original_sse2(uint8_t* a, uint8_t* b, const Field& f, int dx, int dy, unsigned int threshold) {
  return compareSubImg_thr_sse2(a, b, &f, kW, kW, kH, 1, dx, dy, threshold);
}
unsigned int original_c(uint8_t* a, uint8_t* b, const Field& f, int dx, int dy, unsigned int threshold) {
  return compareSubImg_thr(a, b, &f, kW, kW, kH, 1, dx, dy, threshold);
}
__attribute__((noinline)) unsigned int nothing(uint8_t*, uint8_t*, const Field&, int, int, unsigned int threshold) {
  return threshold == UINT_MAX ? UINT_MAX - 1 : threshold + 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  if (!vsFieldKernelsAt(VS_KERNELS_AVX2)) {
    std::fprintf(stderr, "this processor has no AVX2\n");
    return 1;
  }
  std::vector<uint8_t> a, b;
  make_frames(a, b);
  // Each kernel runs the motion search: the original kernels one call a shift, as the library did;
  // ours as the patched library runs them, through the search kernel a batch of shifts at a time
  // (the first three rows) and, for comparison, one call a shift.
  struct Kernel {
    const char* name;
    Compare compare;                 // one call a shift, or
    const vsFieldKernels* searcher;  // the search kernel
  } kernels[] = {{"original sse2", original_sse2, nullptr},
                 {"avx2", nullptr, vsFieldKernelsAt(VS_KERNELS_AVX2)},
                 {"sse2 (psadbw)", nullptr, vsFieldKernelsAt(VS_KERNELS_SSE2)},
                 {"c (the library's)", original_c, nullptr},
                 {"nothing (the search loop)", nothing, nullptr},
                 {"avx2, a call a shift", ours<VS_KERNELS_AVX2>, nullptr}};
  constexpr int kKernels = 6;
  // Field sizes and shifts as the library sets them for 1080 and 720 rows (stepsize 6).
  struct Size {
    const char* what;
    Search search;
  } sizes[] = {{"1920 wide, coarse", make_search(112, 154, 6)}, {"1920 wide, fine", make_search(32, 32, 2)},
               {"1280 wide, coarse", make_search(80, 102, 6)},  {"1280 wide, fine", make_search(16, 16, 2)}};
  std::printf("cores: %u; load average before: %s\n", std::thread::hardware_concurrency(),
              load_average().c_str());
  unsigned long sink = 0;
  bool same = true;
  for (auto& size : sizes) {
    std::vector<std::vector<double>> ns(kKernels);
    std::vector<unsigned long> found(kKernels, 0);
    long calls = 0;
    for (int round = 0; round < rounds; round++) {
      for (int k = 0; k < kKernels; k++) {
        // Alternate the order from round to round.
        const int which = round % 2 ? kKernels - 1 - k : k;
        unsigned long round_sink = 0;
        auto t0 = std::chrono::steady_clock::now();
        calls = kernels[which].searcher
                    ? run_search_batched(size.search, a.data(), b.data(), kernels[which].searcher, round_sink)
                    : run_search(size.search, a.data(), b.data(), kernels[which].compare, round_sink);
        auto t1 = std::chrono::steady_clock::now();
        sink += round_sink;
        if (round == 0) found[which] = round_sink;
        ns[which].push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / calls);
      }
    }
    for (int k = 0; k < kKernels; k++)
      if (k != 4 && found[k] != found[0]) {
        std::printf("field %d: %s found other shifts than the original kernel\n", size.search.size, kernels[k].name);
        same = false;
      }
    std::vector<double> ratio, net;
    for (int r = 0; r < rounds; r++) {
      ratio.push_back(ns[1][r] / ns[0][r]);
      net.push_back((ns[1][r] - ns[4][r]) / (ns[0][r] - ns[4][r]));
    }
    std::printf("field %d (%s), %zu fields, %ld comparisons a round, ns per comparison: ", size.search.size, size.what,
                size.search.fields.size(), calls);
    for (int k = 0; k < kKernels; k++)
      std::printf("%s %.1f%s", kernels[k].name, vlbench::median(ns[k]), k < kKernels - 1 ? ", " : "");
    std::printf("\n  avx2 / original sse2: %.3f (target <= 0.5), net of the search loop %.3f; sse2 (psadbw) / "
                "original sse2: %.3f; avx2 a call a shift / original sse2: %.3f; load %s\n",
                vlbench::median(ratio), vlbench::median(net), vlbench::median(ns[2]) / vlbench::median(ns[0]),
                vlbench::median(ns[5]) / vlbench::median(ns[0]), load_average().c_str());
  }
  std::printf("(checksum %lu)\n", sink);
  return same ? 0 : 1;
}
