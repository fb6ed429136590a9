/*
 * Ends the process so that threads stop before the objects they read are destroyed. process_exit
 * admits one caller, runs the registered stops from last to first, and picks exit or quick_exit by
 * their joint result. process_exit_rest is the handshake between a stop and its thread: ask and
 * wait on one side, rest on the other, over one atomic state.
 */
#include "core/process_exit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/env.h"
#include "host/time.h"

namespace {
constexpr int kMaxStops = 8;
// Plain storage: read while the process ends.
process_exit_stop_fn g_stops[kMaxStops];
std::atomic<int> g_stop_count{0};
std::atomic<int> g_state{0};  // 0 running, 1 stopping, 2 stopped, 3 stopped with a thread still going
std::atomic<bool> g_ending{false};
uint32_t g_hold_ms = 0;

[[noreturn]] void wait_for_the_end() {
  for (;;) host_sleep_ms(1000);
}

// Runs after the destructors of the objects made before main and during the run.
[[gnu::destructor]] void exit_hold() {
  if (g_hold_ms) host_sleep_ms(g_hold_ms);
}
}  // namespace

void process_exit_rest::rest() {
  state.store(2, std::memory_order_release);
  wait_for_the_end();
}

void process_exit_rest::ask() {
  int running = 0;
  // Moves only 0 to 1: a thread already at rest keeps its 2, the one value wait accepts.
  state.compare_exchange_strong(running, 1);
}

bool process_exit_rest::wait(int wait_ms, const char* who) {
  for (int waited = 0; waited < wait_ms; ++waited) {
    if (state.load(std::memory_order_acquire) == 2) return true;
    host_sleep_ms(1);
  }
  std::fprintf(stderr, "[exit] %s did not come to rest within %d ms\n", who, wait_ms);
  return false;
}

void process_exit_stop_add(process_exit_stop_fn stop) {
  int i = g_stop_count.load(std::memory_order_relaxed);
  if (i >= kMaxStops) {
    std::fprintf(stderr, "[exit] more than %d stops: %p left out\n", kMaxStops, reinterpret_cast<void*>(stop));
    return;
  }
  g_stops[i] = stop;
  // Published after the slot is filled, so a reader that acquires this count finds the slots below
  // it set.
  g_stop_count.store(i + 1, std::memory_order_release);
}

bool process_exit_stop_all() {
  int expected = 0;
  // A later caller waits while the state is 1, so a stop must not call this itself.
  if (!g_state.compare_exchange_strong(expected, 1)) {
    while ((expected = g_state.load()) == 1) host_sleep_ms(1);
    return expected == 2;
  }
  bool rested = true;
  // The &= does not short-circuit: the remaining stops still run after one has failed.
  for (int i = g_stop_count.load(std::memory_order_acquire) - 1; i >= 0; --i) rested &= g_stops[i]();
  g_state.store(rested ? 2 : 3);
  return rested;
}

void process_exit(int code) {
  if (g_ending.exchange(true)) wait_for_the_end();
  const bool rested = process_exit_stop_all();
  std::fflush(nullptr);
  if (!rested) {
    std::fprintf(stderr, "[exit] a thread did not come to rest: ending without the destructors\n");
    std::fflush(nullptr);
    std::quick_exit(code);
  }
  // The exit handlers (stream flushes, tracers) run inside exit.
  std::exit(code);
}

void process_exit_hold_arm() { g_hold_ms = env_u32("TW_EXIT_HOLD_MS", 0); }
