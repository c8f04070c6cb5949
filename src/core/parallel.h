#pragma once
// Shared work on a few threads: each thread runs the same body, which takes items until none
// is left (an atomic index), so the caller's thread works too and a thread that cannot be
// started only leaves more for the others.
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace vl {

template <class Work>
void run_on_threads(size_t threads, Work& work) {
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(std::ref(work));
    } catch (const std::system_error&) {
      break;  // fewer threads: this one still does the rest
    }
  }
  work();
  for (auto& thread : pool) thread.join();
}

}  // namespace vl
