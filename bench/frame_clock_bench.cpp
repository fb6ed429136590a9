// The vblank beat's jitter at 60 Hz under load (a busy thread per CPU): the timer
// thread's loop (absolute deadlines, time-critical priority, minimal slack) against a
// plain relative-sleep loop in the same run; and the pump with nothing pending
// against one atomic exchange.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "gcm/frame_clock.h"
#include "gcm/gcm_flip.h"
#include "gcm/gcm_state.h"
#include "host/thread.h"
#include "host/time.h"
#include "tests/support/guest_fixture.h"

namespace {

// The two jitter benchmarks each record beat times for this many seconds beside the busy threads,
// then reduce the gaps between beats to one 99th-percentile figure. They differ in how they wait:
// one sleeps to a deadline, the other for a fixed length. The last two benchmarks time single
// calls without that load.
constexpr int64_t kSeconds = 10;

// The threads read stop through a pointer, so the destructor must set it and join them before the
// members go away.
struct busy_threads {
  std::atomic<int> stop{0};
  std::vector<host_thread*> threads;
  busy_threads() {
    // hardware_concurrency may return 0 when the count is unknown, and one thread is started then.
    long n = long(std::max(1u, std::thread::hardware_concurrency()));
    for (long i = 0; i < n; i++)
      threads.push_back(host_thread_start(
          [](void* p) {
            auto* s = static_cast<std::atomic<int>*>(p);
            while (!s->load(std::memory_order_relaxed)) {
            }
          },
          &stop, 0, "busy"));
  }
  ~busy_threads() {
    stop = 1;
    for (host_thread* t : threads)
      if (t) host_thread_join(t);
  }
};

// p99 of |gap - period| in microseconds.
double p99_us(std::vector<int64_t>& beats, int64_t period) {
  std::vector<int64_t> dev;
  for (size_t i = 1; i < beats.size(); i++) dev.push_back(std::llabs(beats[i] - beats[i - 1] - period));
  std::sort(dev.begin(), dev.end());
  // With 599 gaps the index is 599 * 99 / 100 = 593, which leaves five larger deviations above it.
  // Fewer than two beats give 0. Dividing by 1000 takes the ticks as nanoseconds.
  return dev.empty() ? 0 : double(dev[dev.size() * 99 / 100]) / 1000.0;
}

void BM_vblank_timer_loop_jitter(benchmark::State& st) {
  tw_test_guest_space();
  int64_t period = vblank_period_for(60, host_perf_frequency());
  vblank_period_ticks = period;
  double p99 = 0;
  for (auto _ : st) {
    busy_threads load;
    host_thread_set_priority_time_critical();
    host_timer_slack_min();
    std::vector<int64_t> beats;
    int64_t start = host_perf_counter(), next = start;
    while (host_perf_counter() - start < kSeconds * host_perf_frequency()) {
      int64_t now = host_perf_counter();
      // next begins at start, so the first beat is due at once. Sleeping to an absolute deadline
      // keeps a late wake-up from shifting the beats that follow.
      if (vblank_timer_step(next, now))
        beats.push_back(now);
      else
        host_sleep_until(next);
    }
    p99 = p99_us(beats, period);
  }
  st.counters["p99_us"] = p99;
}
// One iteration already lasts ten seconds, and p99 holds the result of the last iteration alone.
BENCHMARK(BM_vblank_timer_loop_jitter)->Iterations(1)->Unit(benchmark::kSecond);

void BM_relative_sleep_loop_jitter(benchmark::State& st) {
  int64_t period = vblank_period_for(60, host_perf_frequency());
  double p99 = 0;
  for (auto _ : st) {
    busy_threads load;
    std::vector<int64_t> beats;
    int64_t start = host_perf_counter();
    while (host_perf_counter() - start < kSeconds * host_perf_frequency()) {
      beats.push_back(host_perf_counter());
      // At 60 Hz this sleeps 16,666 us, counted from after the beat is recorded, so wake-up delay
      // and loop time add to each gap.
      host_sleep_us(uint64_t(period / 1000));
    }
    p99 = p99_us(beats, period);
  }
  st.counters["p99_us"] = p99;
}
BENCHMARK(BM_relative_sleep_loop_jitter)->Iterations(1)->Unit(benchmark::kSecond);

void BM_pump_with_nothing_pending(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(gcm_pump_once());
}
BENCHMARK(BM_pump_with_nothing_pending);

void BM_one_atomic_exchange(benchmark::State& st) {
  std::atomic<uint32_t> w{0};
  for (auto _ : st) benchmark::DoNotOptimize(w.exchange(0, std::memory_order_acq_rel));
}
BENCHMARK(BM_one_atomic_exchange);

}  // namespace
