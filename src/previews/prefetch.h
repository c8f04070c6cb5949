#pragma once
// Background proxies for the review list: short windows first, then whole clips while the cache
// and the disk have room. The worker gives way to the user (page requests, playback) and stops
// for a newer request or a running batch.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace vl {

struct App;
struct RuntimeState;

struct PrefetchWindowTarget {
  std::string path;
  double start_s = 0;
  double span_s = 0;
};

struct PrefetchFullTarget {
  std::string path;
  double duration_s = 0;
};

inline constexpr uint64_t kPrefetchCacheLimitBytes = 6442450944ULL;   // 6 GiB with the new preview
inline constexpr uint64_t kPrefetchFreeReserveBytes = 21474836480ULL; // 20 GiB beyond it
inline constexpr int64_t kPrefetchPauseMs = 120;
inline constexpr int64_t kPlaybackHoldMs = 5000;

enum class GateAnswer { go, stop };

// Waits while the page needs the encoder or plays; stop for a newer request or a running batch.
GateAnswer prefetch_gate(App& app, RuntimeState& state, uint64_t generation);

// duration × 241,000 × 1.1 bytes (negative and not-a-number durations are 0).
uint64_t prefetch_estimate_bytes(double duration_s);
// Whether a whole clip of that estimate may be encoded now.
bool prefetch_budget_holds(uint64_t cache_bytes, uint64_t estimate, uint64_t free_bytes);

// Checks every path, raises the generation and starts the worker; answers at once.
Status prefetch_proxies(App& app, RuntimeState& state, uint64_t request_id, std::vector<PrefetchWindowTarget> windows,
                        std::vector<PrefetchFullTarget> fulls);

void prefetch_proxies_worker(App& app, std::shared_ptr<RuntimeState> state, uint64_t request_id, uint64_t generation,
                             std::vector<PrefetchWindowTarget> windows, std::vector<PrefetchFullTarget> fulls);

}  // namespace vl
