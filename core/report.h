// Capped reports: one counter per call site, `static report_cap cap{16}; if (cap.take()) ...`.
#pragma once
#include <atomic>
#include <cstdint>

struct report_cap {
  explicit constexpr report_cap(uint32_t limit) : limit(limit) {}
  // True for the first `limit` calls of the run.
  bool take() { return count.fetch_add(1, std::memory_order_relaxed) < limit; }
  // Which call this is (1-based) when it may still report, else 0.
  uint32_t take_n() {
    uint32_t n = count.fetch_add(1, std::memory_order_relaxed);
    return n < limit ? n + 1 : 0;
  }
  const uint32_t limit;
  std::atomic<uint32_t> count{0};
};
