// Small helpers shared by the tests: elapsed time and counting lines in captured output.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

// Milliseconds since t on the steady clock.
inline double tw_ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Waits until pred holds, yielding between looks; false after ms milliseconds.
template <class Pred>
bool tw_wait_until(Pred&& pred, int ms = 20000) {
  const auto t0 = std::chrono::steady_clock::now();
  while (!pred()) {
    if (tw_ms_since(t0) > ms) return false;
    std::this_thread::yield();
  }
  return true;
}

// Upper time bounds on a loaded machine: a thread taken off its processor makes any
// one try slow, while a step that is slow by design is slow on every try. Runs step
// (which checks its own results and lower bounds and answers what it took, in ms) up
// to `tries` times, until one try comes in under `below`; answers the fastest.
template <class Step>
double tw_fastest_ms(double below, Step&& step, int tries = 5) {
  double best = step();
  for (int i = 1; i < tries && best >= below; i++) best = std::min(best, double(step()));
  return best;
}

// Sanitized builds run many times slower: cost bounds meant to catch a wrong order of
// growth, not a constant factor, are multiplied by this.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int tw_sanitizer_slowdown = 10;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr int tw_sanitizer_slowdown = 10;
#else
inline constexpr int tw_sanitizer_slowdown = 1;
#endif
#else
inline constexpr int tw_sanitizer_slowdown = 1;
#endif

// How often needle occurs in hay (occurrences may overlap).
inline size_t tw_count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}
