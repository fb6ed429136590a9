// The loader pump: the game's three data-loader steps hooked so that, within a
// per-frame budget, a loader waiting for a file block steps again as soon as the
// block has arrived. Around it: the decompression-path patch point, the timing of
// the loader's file thread in the replaced semaphore slots, and the usleep kick.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/guest_mem.h"
#include "core/syscall.h"
#include "game/boot_hooks.h"
#include "game/game_services.h"
#include "game/patch_points.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_flip.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"

// Lets a loader take several steps in one call, and times the thread that fetches its blocks. A
// hook on each guest step function runs the original through loader_pump, which repeats it while
// the loader object says its block is in; the waiting budget starts afresh when the flip count
// changes. The semaphore hooks count the step posts and measure from a post to the file thread's
// next wait, and the pump's report reads that count. loader_pump_configure must run before
// loader_pump_hooks_install, which reads the switch it sets.
int loader_pump_enabled = 1;
uint32_t loader_pump_budget_us = 15000;

namespace {
// Guest addresses of the steps; loader_pump_hooks has to keep the same order, since pump_hook<I>
// finds its original through kSteps[I].
constexpr uint32_t kSteps[3] = {0x002E0030, 0x002E6EE8, 0x002E7AC8};
// Ends the loop even when blocks keep arriving, because the time budget is tested only while
// waiting for one.
constexpr int kMaxExtraSteps = 256;
constexpr uint32_t kWaiting = 9;

// The pump runs on the game's main thread; only the step count is read elsewhere.
struct pump_state {
  uint32_t last_flips = 0;
  uint64_t used_us = 0;  // pump time in the current frame
  uint32_t calls = 0, no_step = 0, budget_stops = 0;
  uint32_t states[32] = {};
  uint32_t steps_at_report = 0;
  uint64_t report_us = 0;
} g_pump;
std::atomic<uint32_t> g_extra_steps{0};

// Loader object words: the state at +4 and the ready byte at +0x16.
bool loader_readable(uint32_t a) { return guest_range_ok(a, 0x17) && guest_is_committed(a, 0x17); }

// Runs only from loader_pump, so a window lasts at least 2 s, and longer while no loader is
// called. It prints only if a step was posted meanwhile, but clears the counters either way.
void pump_report(uint64_t now) {
  if (!g_pump.report_us) g_pump.report_us = now;
  if (now - g_pump.report_us < 2000000) return;
  uint32_t steps = loader_step_count();
  if (steps != g_pump.steps_at_report) {
    std::string list;
    char piece[32];
    for (int i = 0; i < 32 && list.size() < 256; ++i)
      if (g_pump.states[i]) {
        std::snprintf(piece, sizeof piece, " s%d=%u", i, g_pump.states[i]);
        list += piece;
      }
    if (list.size() > 256) list.resize(256);
    if (list.empty()) list = " -";
    std::fprintf(stderr,
                 "[pump] last 2 s: %ld steps, %u loader calls; pumping stopped: no new step %u (states%s), frame "
                 "budget %u\n",
                 long(steps - g_pump.steps_at_report), g_pump.calls, g_pump.no_step, list.c_str(),
                 g_pump.budget_stops);
  }
  g_pump.steps_at_report = steps;
  g_pump.calls = g_pump.no_step = g_pump.budget_stops = 0;
  std::memset(g_pump.states, 0, sizeof g_pump.states);
  g_pump.report_us = now;
}

template <int I>
void pump_hook(ppu_context* ctx) {
  loader_pump(ctx, game_hook_original(kSteps[I]));
}
}  // namespace

ppu_fn loader_pump_hooks[3] = {pump_hook<0>, pump_hook<1>, pump_hook<2>};
uint32_t loader_pump_extra_steps() { return g_extra_steps.load(std::memory_order_relaxed); }

// Runs the step once as the game asked, then again with the same arguments while the object is in
// state 9 and its ready byte turns 1 in time. The caller sees the registers left by the last step
// run.
void loader_pump(ppu_context* ctx, ppu_fn step) {
  if (!step) return;
  // r0 to r12: the step may overwrite these, its argument r3 among them, so they and lr are put
  // back before each repeat.
  uint64_t saved[13];
  std::memcpy(saved, ctx->gpr, sizeof saved);
  uint64_t saved_lr = ctx->lr;
  ppu_call_drain(step, ctx);
  if (!loader_pump_enabled) return;
  uint32_t flips = cellGcm_flip_request_count();
  if (flips != g_pump.last_flips) {
    g_pump.last_flips = flips;
    g_pump.used_us = 0;
  }
  uint64_t start = host_clock_us();
  g_pump.calls++;
  uint32_t a = uint32_t(saved[3]);
  for (int n = 0; n < kMaxExtraSteps; ++n) {
    if (!loader_readable(a)) break;
    uint32_t state = guest_read32(a + 4);
    if (state != kWaiting) {
      g_pump.no_step++;
      g_pump.states[std::min<uint32_t>(state, 31)]++;
      break;
    }
    // Yields until the block is in or the frame's budget is gone. With 15,000 us allowed and
    // 14,000 used by earlier calls, the wait ends 1,000 us after start. A block that is already in
    // is stepped even when nothing is left.
    while (guest_read8(a + 0x16) != 1 && g_pump.used_us + (host_clock_us() - start) < loader_pump_budget_us)
      host_thread_yield();
    if (guest_read8(a + 0x16) != 1) {
      g_pump.budget_stops++;
      break;
    }
    std::memcpy(ctx->gpr, saved, sizeof saved);
    ctx->lr = saved_lr;
    ppu_call_drain(step, ctx);
    g_extra_steps.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t now = host_clock_us();
  g_pump.used_us += now - start;
  pump_report(now);
}

void loader_pump_configure() {
  loader_pump_enabled = env_begins("VESK_LOADER_PUMP", '0') ? 0 : 1;
  // atoi x 1000, but a negative budget keeps the default: read as unsigned it
  // would be over an hour per frame.
  if (const char* v = env_str("VESK_LOADER_PUMP_MS")) {
    long long ms = std::atoll(v);
    // Caps the product at what 32 bits hold. A budget of 0 still steps blocks that are already in
    // but never waits for one.
    if (ms >= 0) loader_pump_budget_us = uint32_t(std::min<long long>(ms * 1000, 0xFFFFFFFFll));
  }
}

void loader_pump_hooks_install() {
  if (!loader_pump_enabled) return;
  for (int i = 0; i < 3; ++i) game_hook_install(kSteps[i], loader_pump_hooks[i]);
  std::fprintf(stderr, "[vesk] loader pump on: the pxd loaders step several times a frame (%u ms budget)\n",
               loader_pump_budget_us / 1000);
}

// ---- the decompression path ----
namespace {
std::atomic<uint32_t> g_decode_native{0};
const env_cached<uint32_t> g_decode_switch{[] {
  uint32_t on = env_begins("VESK_PPU_DECODE", '0') ? 0 : 1;
  std::fprintf(stderr, "[vesk] loader decompression: %s\n", on ? "PPU path (native)" : "sl_decoder SPU task");
  return on;
}};
}  // namespace

uint32_t loader_decode_switch() {
  uint32_t on = g_decode_switch.get();
  if (on) g_decode_native.fetch_add(1, std::memory_order_relaxed);
  return on;
}

// ---- the semaphore slots: the loader's file thread timed ----
namespace {
lv2_syscall_fn g_sem_wait_next, g_sem_post_next, g_usleep_next;
std::atomic<uint32_t> g_step_sem{0xFFFFFFFFu}, g_step_count{0}, g_wait_count{0};
std::atomic<int64_t> g_last_post{0};
std::atomic<uint32_t> g_chain_prints{0};
struct wait_window {
  uint32_t count = 0;
  double sum_ms = 0, max_ms = 0;
  int64_t start = 0, frequency = 0;
} g_window;
const env_cached_flag g_chain{"VESK_LOADER_CHAIN", 1};
}  // namespace

uint32_t loader_step_count() { return g_step_count.load(std::memory_order_relaxed); }
uint32_t loader_wait_count() { return g_wait_count.load(std::memory_order_relaxed); }

// Recognises a loader step by the return address in lr and notes its semaphore and time. This
// comes before the post is passed on, as the file thread could otherwise finish and wait again
// before the stamp exists.
uint64_t sem_post_hook(ppu_context* ctx) {
  uint32_t lr = uint32_t(ctx->lr);
  const char* tag = lr == 0x006DCAFC ? "loader-step-A" : lr == 0x006DC95C ? "loader-step-B"
                    : lr == 0x006DC7BC ? "loader-step-C" : nullptr;
  if (tag) {
    int64_t now = host_perf_counter();
    g_step_sem.store(uint32_t(ctx->gpr[3]), std::memory_order_relaxed);
    uint32_t n = g_step_count.fetch_add(1, std::memory_order_relaxed) + 1;
    loaderStepStamps[n & 63].store(now, std::memory_order_relaxed);
    g_last_post.exchange(now);
    if (g_chain.get()) {
      uint32_t printed = g_chain_prints.load(std::memory_order_relaxed);
      // The first three steps, then every 40th until 24 are printed: steps 1, 2, 3, 40, 80 and so
      // on up to 840.
      if (printed < 3 || (n % 40 == 0 && printed < 24)) {
        g_chain_prints.fetch_add(1, std::memory_order_relaxed);
        guest_chain_dump(tag);
      }
    }
  }
  return g_sem_post_next ? g_sem_post_next(ctx) : 0;
}

uint64_t sem_wait_hook(ppu_context* ctx) {
  if (uint32_t(ctx->gpr[3]) == g_step_sem.load(std::memory_order_relaxed)) {
    g_wait_count.fetch_add(1, std::memory_order_relaxed);
    // The file thread is back at its semaphore, so the time since the post is what the step took
    // it. Exchanging with 0 uses each stamp once; a wait without a new post is counted but not
    // timed.
    if (int64_t stamp = g_last_post.exchange(0)) {
      int64_t now = host_perf_counter();
      if (!g_window.frequency) {
        g_window.frequency = host_perf_frequency();
        g_window.start = now;
      }
      double ms = double(now - stamp) * 1000.0 / double(g_window.frequency);
      g_window.sum_ms += ms;
      g_window.max_ms = std::max(g_window.max_ms, ms);
      g_window.count++;
      if (now - g_window.start >= 2 * g_window.frequency) {
        std::fprintf(stderr, "[loadstep] last 2 s: %u steps, file thread %.1f ms avg, %.1f ms max\n",
                     g_window.count, g_window.sum_ms / g_window.count, g_window.max_ms);
        g_window = {0, 0, 0, now, g_window.frequency};
      }
    }
  }
  return g_sem_wait_next ? g_sem_wait_next(ctx) : 0;
}

uint64_t usleep_kick_hook(ppu_context* ctx) {
  // A short sleep wakes the command processor at once instead of at its next poll.
  if (ctx->gpr[3] <= 999)
    if (host_event* e = cellGcm_fifo_kick_event()) e->set();
  return g_usleep_next ? g_usleep_next(ctx) : 0;
}

// To be called once: a second call would save the hooks as their own successors, and each would
// then call itself without end.
void game_syscall_slots_install() {
  g_sem_wait_next = lv2_syscall_table[92];
  g_sem_post_next = lv2_syscall_table[94];
  lv2_syscall_table[92] = sem_wait_hook;
  lv2_syscall_table[94] = sem_post_hook;
  if (env_begins("VESK_USLEEP_KICK", '1')) {
    g_usleep_next = lv2_syscall_table[141];
    lv2_syscall_table[141] = usleep_kick_hook;
  }
}
