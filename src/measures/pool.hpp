// Runs a function over items 0..n-1 on a few std::threads.
//
// Items are handed out one at a time from an atomic counter, so uneven items
// balance themselves; each worker owns a scratch object made by make_scratch.
// The first exception thrown by any item stops the hand-out and is rethrown on
// the calling thread once every worker has joined. threads <= 1 (or a single
// item) runs on the calling thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace brontide::measures {

template <class MakeScratch, class Body>
void parallel_for(std::size_t n, std::size_t threads, MakeScratch make_scratch, Body body) {
  const std::size_t workers = std::max<std::size_t>(1, std::min(threads, n));
  if (workers == 1) {
    auto scratch = make_scratch();
    for (std::size_t i = 0; i < n; ++i) body(i, scratch);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto work = [&]() {
    try {
      auto scratch = make_scratch();
      for (std::size_t i = next++; i < n && !failed; i = next++) body(i, scratch);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  try {
    for (std::size_t t = 0; t + 1 < workers; ++t) pool.emplace_back(work);
  } catch (...) {
    failed = true;
    for (auto& th : pool) th.join();
    throw;
  }
  work();
  for (auto& th : pool) th.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace brontide::measures
