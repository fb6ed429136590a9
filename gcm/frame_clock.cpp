// The frame clock and the vblank timer thread.
#include "gcm/frame_clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/guest_mem.h"
#include "core/process_exit.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "gcm/gcm_flip.h"
#include "gcm/gcm_state.h"
#include "host/thread.h"
#include "host/time.h"
#include "kernel/lwsync.h"
#include "system/cell_sysutil.h"

// Runs the host loop that keeps guest time moving and puts frames on screen. frame_clock_thread
// starts a renderer through frame_loop_start, then alternates between waiting for a command-buffer
// kick and calling frame_loop_step. A step settles the speed factors first, because divisor turns
// them into the beat period, and then beats, presents and drains. The beat comes either from
// vblank_timer_thread or from loop_beats, chosen once at start-up by vblank_timer_running. The two
// threads share the relaxed atomics below, while the rest of the pacing state lives in the
// frame_loop owned by the clock thread.
gcm_legacy_renderer_hooks gcm_legacy_renderer{};
gcm_live_draw_hooks gcm_live_draw{};
gcm_game_hooks gcm_game{};
std::atomic<uint32_t> legacy_headless_frames{0};
std::atomic<int> legacy_headless_fast_forward{0};

// Republished by divisor on each loop and read by the timer thread after a beat. Zero or less
// makes the timer fall back to a sixtieth of a second.
std::atomic<int64_t> vblank_period_ticks{0};
// One-shot request to restart the timer's schedule. vblank_timer_step consumes it with an
// exchange, so several requests between two timer steps collapse into one.
std::atomic<uint32_t> vblank_resync{0};
std::atomic<bool> vblank_timer_running{false};
std::atomic<uint32_t> vblank_beats{0};
// Longest gap between two beats since the last perf line, which resets it to 0 as it prints.
std::atomic<int32_t> vblank_max_gap_us{0};
std::atomic<int64_t> last_beat_ticks{0};
std::atomic<uint32_t> presented_frames{0};
std::atomic<uint32_t> boot_phase{0};
std::atomic<int32_t> gameSpeed{1};
std::atomic<int64_t> loaderStepStamps[kLoaderStamps];

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
// Filled by present_frame and emptied by perf_line, so they cover one reporting interval rather
// than the whole run.
std::atomic<uint32_t> present_count{0};
std::atomic<uint64_t> present_total_us{0}, present_max_us{0}, kick_wait_us{0};
}  // namespace

// Headless legacy renderer: frames are counted, not shown; no window ever closes.
int legacy_backend_init(uint32_t w, uint32_t h, const char* title) {
  return gcm_legacy_renderer.backend_init ? gcm_legacy_renderer.backend_init(w, h, title) : 0;
}
void present_gate() {
  if (gcm_legacy_renderer.present_gate)
    gcm_legacy_renderer.present_gate();
  else
    legacy_headless_frames.fetch_add(1, kRelaxed);
}
int legacy_pump_messages() { return gcm_legacy_renderer.pump_messages ? gcm_legacy_renderer.pump_messages() : 0; }
void legacy_set_fast_forward(int on) {
  if (gcm_legacy_renderer.set_fast_forward)
    gcm_legacy_renderer.set_fast_forward(on);
  else
    legacy_headless_fast_forward.store(on, kRelaxed);
}
uint32_t legacy_draw_count() { return gcm_legacy_renderer.draw_count ? gcm_legacy_renderer.draw_count() : 0; }

// The live-draw renderer is absent: it never starts and its calls do nothing.
int ld_live_draw_enabled() { return gcm_renderer.live_draw_enabled ? gcm_renderer.live_draw_enabled() : 0; }
int null_backend_init(uint32_t w, uint32_t h, const char* title) {
  return gcm_live_draw.null_backend_init ? gcm_live_draw.null_backend_init(w, h, title) : -1;
}
int live_draw_init(void* window, uint32_t w, uint32_t h, guest_addr_resolver_fn resolver, int zero) {
  return gcm_live_draw.init ? gcm_live_draw.init(window, w, h, resolver, zero) : -1;
}
uint32_t ld_draw_count() { return gcm_live_draw.draw_count ? gcm_live_draw.draw_count() : 0; }
namespace {
void* ld_window_handle() { return gcm_live_draw.window_handle ? gcm_live_draw.window_handle() : nullptr; }
void ld_set_window_owned(int owned) {
  if (gcm_live_draw.set_window_owned) gcm_live_draw.set_window_owned(owned);
}
void ld_set_fast_forward(int on) {
  if (gcm_live_draw.set_fast_forward) gcm_live_draw.set_fast_forward(on);
}
// Without the hook the count must still be written, since perf_line subtracts it from the next
// reading.
uint64_t ld_last_present(uint32_t* count) {
  if (gcm_live_draw.last_present) return gcm_live_draw.last_present(count);
  *count = 0;
  return 0;
}
void live_draw_flip(uint32_t id) {
  if (gcm_live_draw.flip) gcm_live_draw.flip(id);
}
int null_pump_messages() { return gcm_live_draw.pump_messages ? gcm_live_draw.pump_messages() : 0; }
uint32_t loader_pump_runs() { return gcm_game.loader_pump_runs ? gcm_game.loader_pump_runs() : 0; }
uint32_t ball_dump_slow_factor() { return gcm_game.ball_dump_slow_factor ? gcm_game.ball_dump_slow_factor() : 0; }

double seconds(int64_t ticks, int64_t freq) { return double(ticks) / double(freq); }
uint32_t frame_draws() { return live_draw_active ? ld_draw_count() : legacy_draw_count(); }

// The exchange hands back the previous beat's stamp, and the first beat finds 0 and records no
// gap. At 10 MHz there are 10 ticks to a microsecond, so 166667 ticks give a gap of 16666 us. A
// failed compare-exchange reloads max, so the loop ends as soon as a larger gap is stored by
// either side.
void beat_statistics(int64_t now) {
  int64_t last = last_beat_ticks.exchange(now, kRelaxed);
  if (last) {
    int32_t gap = int32_t((now - last) / (host_perf_frequency() / 1000000));
    int32_t max = vblank_max_gap_us.load(kRelaxed);
    while (gap > max && !vblank_max_gap_us.compare_exchange_weak(max, gap, kRelaxed)) {
    }
  }
  vblank_beats.fetch_add(1, kRelaxed);
}

void fast_forward(int on) {
  if (live_draw_active)
    ld_set_fast_forward(on);
  else
    legacy_set_fast_forward(on);
}

// site is 1 from loop_beats and 2 from frame_loop_step; the third counter belongs to the unclaimed
// flips at the end of the step. Recording the request count here keeps that last branch from
// presenting the same flip again.
void take_flip_and_present(frame_loop& L, int site, int64_t now) {
  if (!cellGcm_take_flip_pending()) return;
  L.sites[site - 1]++;
  L.last_taken_present = now;
  L.flips_at_present = cellGcm_flip_request_count();
  present_frame();
}

void drain(frame_loop& L) {
  L.drains++;
  cellGcm_rsx_process_fifo();
}

// The first call only takes the baseline. Later windows last at least two seconds, which is why
// the differences are halved to give a rate per second.
void count_calls(frame_loop& L, int64_t now) {
  if (!L.count_calls) return;
  if (!L.count_next) {
    L.count_next = now + 2 * L.freq;
    L.count_exc = vm_exception_count;
    L.count_av = vm_access_violation_count;
    return;
  }
  if (now < L.count_next) return;
  uint64_t exc = vm_exception_count, av = vm_access_violation_count;
  std::fprintf(stderr, "[vesk-count] VEH exceptions/s %ld (access violations %ld)\n", long((exc - L.count_exc) / 2),
               long((av - L.count_av) / 2));
  L.count_exc = exc;
  L.count_av = av;
  L.count_next = now + 2 * L.freq;
}

// Switches with hysteresis. Turning on needs few draws and at least 9 loader steps in the last
// half second; staying on needs few draws and just one step in the last 0.15 s. A factor below 2
// disables it.
void load_turbo(frame_loop& L, int64_t now) {
  int t = L.turbo_factor;
  if (t < 2) return;
  bool wanted;
  if (loader_steps_since(now - int64_t(0.15 * double(L.freq))) == 0) {
    if (!L.turbo_on) return;
    wanted = false;
  } else {
    uint32_t draws = frame_draws();
    bool under = draws <= uint32_t(L.turbo_draws);
    if (L.turbo_on)
      wanted = under;
    else
      wanted = under && loader_steps_since(now - L.freq / 2) >= 9;
  }
  if (wanted == L.turbo_on) return;
  L.turbo_on = wanted;
  // Goes to the legacy renderer directly, so load turbo does not change the live-draw renderer's
  // fast-forward flag. game_speed follows the same split when it works out the flag again.
  legacy_set_fast_forward(wanted);
  bool log = L.turbo_logs < 40;
  L.turbo_logs++;
  if (wanted) {
    L.turbo_start = now;
    L.turbo_frames = presented_frames.load(kRelaxed);
    // Both beat sources restart from now, the timer through the flag and the loop through its
    // deadline. Otherwise the first short beat would wait for a deadline set with the long period.
    vblank_resync.store(1, kRelaxed);
    L.deadline = now;
    if (log) std::fprintf(stderr, "[vesk] load turbo on (x%d)\n", t);
  } else if (log) {
    double s = seconds(now - L.turbo_start, L.freq);
    long frames = long(presented_frames.load(kRelaxed) - L.turbo_frames);
    std::fprintf(stderr, "[vesk] load turbo off after %.2f s (%ld frames, %.0f fps)\n", s, frames,
                 s > 0 ? double(frames) / s : 0.0);
  }
}

// Acts only when the wanted state changes. It is on while boot_phase is 1 and the factor is at
// least 2, so a VESK_BOOT_FF of 0 or 1 turns the feature off.
void boot_fast_forward(frame_loop& L, int64_t now) {
  bool on = L.boot_ff >= 2 && boot_phase.load(kRelaxed) == 1;
  if (on == L.boot_ff_on) return;
  L.boot_ff_on = on;
  fast_forward(on);
  if (on) {
    vblank_resync.store(1, kRelaxed);
    std::fprintf(stderr, "[vesk] boot logos: fast forward x%d\n", L.boot_ff);
    L.boot_ff_start = now;
    L.deadline = now;
  } else {
    std::fprintf(stderr, "[vesk] boot logos: fast forward off after %.2f s\n", seconds(now - L.boot_ff_start, L.freq));
  }
}

void game_speed(frame_loop& L, int64_t now) {
  int32_t s = gameSpeed.load(kRelaxed);
  // The value is written from elsewhere, so it is clamped to 1..16 before divisor uses it to
  // divide the period.
  s = s < 1 ? 1 : s > 16 ? 16 : s;
  if (s == L.speed) return;
  L.speed = s;
  // Returning to speed 1 must not cancel a fast forward that the boot logos or the load turbo
  // still want, so their flag is taken into account.
  fast_forward(s >= 2 || (live_draw_active ? L.boot_ff_on : L.turbo_on));
  vblank_resync.store(1, kRelaxed);
  std::fprintf(stderr, "[vesk] game speed x%d\n", s);
  L.deadline = now;
}

void divisor(frame_loop& L) {
  // Boot fast forward wins outright, then the larger of turbo and game speed applies. With a
  // period of 166667 ticks, speed 1 and an active turbo of 4, the step becomes 41666.
  int d = L.boot_ff_on ? L.boot_ff : (L.turbo_on && L.turbo_factor > L.speed ? L.turbo_factor : L.speed);
  L.step = L.period / (d > 0 ? d : 1);
  uint32_t slow = ball_dump_slow_factor();
  // The slow factor stretches only the period published for the timer thread, and values below 2
  // leave it unchanged.
  vblank_period_ticks.store(slow >= 2 ? L.step * int64_t(slow) : L.step, kRelaxed);
}

void perf_line(frame_loop& L, int64_t now) {
  if (!L.perf_log) return;
  // Latched, so a turbo that ran for only part of the interval still shows in the next line.
  if (L.turbo_on) L.perf_turbo = 1;
  // The first call records baselines and prints nothing, as the line reports differences between
  // two readings.
  if (!L.perf_next) {
    L.perf_next = now + L.freq;
    L.perf_flips = cellGcm_flip_request_count();
    L.perf_pumps = loader_pump_runs();
    L.perf_beats = vblank_beats.load(kRelaxed);
    L.perf_gpu_us = ld_last_present(&L.perf_gpu_waits);
    return;
  }
  if (now < L.perf_next) return;
  uint32_t flips = cellGcm_flip_request_count(), pumps = loader_pump_runs(), beats = vblank_beats.load(kRelaxed);
  uint32_t waits = 0;
  uint64_t gpu_us = ld_last_present(&waits);
  // Exchanging with 0 reads and resets in one step, so a present added by another thread falls
  // into one interval or the other and is not lost.
  uint32_t pc = present_count.exchange(0, kRelaxed);
  uint64_t total = present_total_us.exchange(0, kRelaxed), max = present_max_us.exchange(0, kRelaxed);
  std::fprintf(stderr,
               "[perf] t=%.1f fps=%u turbo=%d draws=%u loader=%d pump+=%ld present=%.1f/%.1fms wait: gpu=%.0fms/%u "
               "kick=%.0fms sites=%u/%u/%u vbl=%ld/%.1fms\n",
               double(host_clock_us()) / 1e6, flips - L.perf_flips, L.perf_turbo, frame_draws(),
               int(loader_steps_since(now - L.freq)), long(pumps - L.perf_pumps),
               pc ? double(total) / pc / 1000.0 : 0.0, double(max) / 1000.0, double(gpu_us - L.perf_gpu_us) / 1000.0,
               waits - L.perf_gpu_waits, double(kick_wait_us.exchange(0, kRelaxed)) / 1000.0, L.sites[0], L.sites[1],
               L.sites[2], long(beats - L.perf_beats), double(vblank_max_gap_us.exchange(0, kRelaxed)) / 1000.0);
  L.perf_flips = flips;
  L.perf_pumps = pumps;
  L.perf_beats = beats;
  L.perf_gpu_us = gpu_us;
  L.perf_gpu_waits = waits;
  L.sites[0] = L.sites[1] = L.sites[2] = 0;
  L.perf_turbo = L.turbo_on ? 1 : 0;
  // Adding a fixed second keeps the lines on a steady cadence. If the loop fell more than another
  // second behind, the schedule restarts from now instead of printing a burst.
  L.perf_next += L.freq;
  if (now - L.perf_next > L.freq) L.perf_next = now + L.freq;
}

void loop_beats(frame_loop& L, int64_t now) {
  int beats = 0;
  // Catches up one beat at a time, presenting and draining between beats so that each beat's flip
  // is handled before the next tick. The cap of 240 is four seconds of beats at 60 Hz.
  while (now >= L.deadline && beats < 240) {
    cellGcmTickVBlank();
    cellGcmTickFlip();
    beat_statistics(now);
    if (!L.skip) {
      take_flip_and_present(L, 1, now);
      drain(L);
    }
    // A step of at least one tick keeps the deadline advancing even if the period divides down to
    // 0.
    L.deadline += L.step > 0 ? L.step : 1;
    beats++;
  }
  // At the cap the remaining backlog is dropped, so a long stall does not carry over into the
  // following loops.
  if (beats == 240) L.deadline = now;
}

}  // namespace

uint32_t loader_steps_since(int64_t since) {
  uint32_t n = 0;
  for (auto& s : loaderStepStamps) {
    int64_t v = s.load(kRelaxed);
    // Empty slots hold 0 and are tested separately, since a since of 0 or less would otherwise
    // count them. The result cannot exceed the 64 slots.
    if (v && v >= since) n++;
  }
  return n;
}

int load_turbo_factor() {
  static env_cached<int> t{[] {
    uint64_t v = env_u64("VESK_LOAD_TURBO", 1);
    // Clamped to 1..16, where 1 means no turbo: 0 gives 1, 4 stays 4 and 40 gives 16. The value is
    // cached, so later changes to the environment may not be seen.
    return v < 2 ? 1 : v > 16 ? 16 : int(v);
  }};
  return t.get();
}

void* guest_addr_resolver(void*, uint32_t is_main, uint32_t offset, uint32_t size) {
  if (!vm_base) return nullptr;
  uint32_t ea;
  if (is_main) {
    ea = cellGcmResolveIO(offset);
    // The IO map is tried first and the located table is the fallback for offsets it does not
    // cover. Offsets outside main memory use the other table directly.
    if (!ea) ea = cellGcmResolveLocated(0, offset);
  } else {
    ea = cellGcmResolveLocated(1, offset);
  }
  // Also null for a range past the space or onto a PPU stack guard page.
  if (ea == 0 || ea == 0xFFFFFFFFu || !guest_range_ok(ea, size)) return nullptr;
  return vm_base + ea;
}

void present_frame() {
  // Only the live-draw path is timed, so the present figures of the perf line stay at 0 with the
  // legacy renderer.
  if (live_draw_active) {
    uint64_t t0 = host_clock_us();
    live_draw_flip(cellGcmGetCurrentDisplayBufferId());
    uint64_t us = host_clock_us() - t0;
    present_count.fetch_add(1, kRelaxed);
    present_total_us.fetch_add(us, kRelaxed);
    uint64_t max = present_max_us.load(kRelaxed);
    while (us > max && !present_max_us.compare_exchange_weak(max, us, kRelaxed)) {
    }
    static std::atomic<uint32_t> slow{0};
    // Presents above 80 ms are reported, at most 200 times in the process. The counter moves only
    // for slow ones, because the time is tested first.
    if (us > 80000 && slow.fetch_add(1, kRelaxed) < 200)
      std::fprintf(stderr, "[slow] present %.0f ms (draws %u, t=%.3f)\n", double(us) / 1000.0, ld_draw_count(),
                   double(host_clock_us()) / 1e6);
  } else {
    present_gate();
  }
  if (ftrace_arm()) {
    uint64_t ns = host_clock_ns();
    ftrace_add({ns, ns, 1, 0, host_thread_id(), 10});
  }
  presented_frames.fetch_add(1, kRelaxed);
  static env_cached_flag fliplog{"VESK_FLIPLOG", 0};
  if (fliplog.get()) std::fprintf(stderr, "[flip] t=%.3f\n", double(host_clock_us()) / 1e6);
}

// A VESK_FPS of 60 or more doubles the beat to 120 Hz. VESK_VBLANK_HZ overrides either rate, but
// only when it parses to a positive number; unreadable text gives 0 and is ignored.
double vblank_rate_hz() {
  double rate = env_u64("VESK_FPS", 0) >= 60 ? 120.0 : 60.0;
  if (const char* hz = env_str("VESK_VBLANK_HZ")) {
    double v = std::strtod(hz, nullptr);
    if (v > 0) rate = v;
  }
  return rate;
}

// Rounds to the nearest tick: 10000000 / 60 is 166666.67 and becomes 166667.
int64_t vblank_period_for(double rate_hz, int64_t frequency) { return int64_t(double(frequency) / rate_hz + 0.5); }

bool vblank_timer_step(int64_t& next, int64_t now) {
  // Setting next to now makes the test below pass, so a resync beats at once.
  if (vblank_resync.exchange(0, kRelaxed)) next = now;
  if (next > now) return false;
  cellGcmTickVBlank();
  cellGcmTickFlip();
  lwcond_kick();
  beat_statistics(now);
  int64_t freq = host_perf_frequency();
  int64_t p = vblank_period_ticks.load(kRelaxed);
  if (p <= 0) p = freq / 60;
  // Advancing from the planned time rather than from now keeps small wake-up delays from adding
  // up.
  next += p;
  // Far behind (a stalled process): one beat, then the schedule starts again from now.
  if (now - next > freq / 4) next = now + p;
  return true;
}

void vblank_timer_thread(void*) {
  host_thread_set_priority_time_critical();
  host_timer_slack_min();
  int64_t next = host_perf_counter();
  for (;;) {
    int64_t now = host_perf_counter();
    // After a beat the loop tests again at once, so beats that are due are made up without
    // sleeping. The counter is read afresh because the deadline may have passed since now was
    // taken.
    if (!vblank_timer_step(next, now) && next > host_perf_counter()) host_sleep_until(next);
  }
}

void frame_loop_start(frame_loop& L, bool start_timer) {
  L.freq = host_perf_frequency();
  const char* title = env_str("PS3_TITLE");
  if (!title || !*title) title = "tarnwheel";
  // Live draw is tried first and the legacy backend only when live draw is off or fails. If
  // neither comes up, skip is set and the loop keeps beating without draining or presenting.
  if (ld_live_draw_enabled()) {
    if (null_backend_init(1280, 720, title) == 0 &&
        live_draw_init(ld_window_handle(), 1280, 720, guest_addr_resolver, 0) == 0) {
      live_draw_active = true;
      ld_set_window_owned(1);
      std::fprintf(stderr, "[rsx] live-draw engine up (D3D12); legacy D3D12 backend not used\n");
    } else {
      std::fprintf(stderr, "[rsx] live-draw init FAILED -- falling back to the legacy D3D12 backend\n");
    }
  }
  bool up = live_draw_active;
  if (!up) {
    up = legacy_backend_init(1280, 720, title) == 0;
    L.skip = !up;
  }
  std::fprintf(stderr, "[rsx] %s backend init %s\n", live_draw_active ? "live-draw" : "D3D12",
               up ? "OK -- window open" : "FAILED");
  double rate = vblank_rate_hz();
  L.period = vblank_period_for(rate, L.freq);
  L.step = L.period;
  std::fprintf(stderr, "[vesk] vblank %.1f Hz (VESK_FPS=%d)\n", rate, env_u64("VESK_FPS", 0) >= 60 ? 60 : 30);
  L.deadline = host_perf_counter();
  // The timer thread needs a working renderer. Its period is stored before it starts, so its first
  // beat does not use the fallback. If the thread cannot be created, the flag stays false and
  // loop_beats does the work.
  if (start_timer && up && env_on_unless_0("VESK_VBLANK_THREAD")) {
    vblank_period_ticks.store(L.period, kRelaxed);
    if (host_thread* t = host_thread_start(vblank_timer_thread, nullptr, 256u << 10, "vblank timer")) {
      host_thread_detach(t);
      vblank_timer_running = true;
    }
  }
  std::fprintf(stderr, "[vesk] vblank beat: %s\n", vblank_timer_running ? "own timer thread" : "drain loop");
  L.turbo_factor = load_turbo_factor();
  L.turbo_draws = int(env_u64("VESK_LOAD_TURBO_DRAWS", 48));
  L.boot_ff = int(env_u64("VESK_BOOT_FF", 16));
  L.count_calls = env_begins("VESK_COUNT_CALLS", '1');
  L.perf_log = env_on_unless_0("VESK_PERF_LOG");
  L.present_on_request = env_begins("VESK_PRESENT_ON_REQUEST", '1');
}

void frame_loop_step(frame_loop& L, int64_t now) {
  count_calls(L, now);
  load_turbo(L, now);
  boot_fast_forward(L, now);
  game_speed(L, now);
  // Must follow the three calls above, as it reads the flags and the speed they have just settled.
  divisor(L);
  frame_clock_loops.fetch_add(1, kRelaxed);
  step_census_frame.store(cellGcm_flip_request_count(), kRelaxed);
  perf_line(L, now);
  // Tested here so that a beat is not produced by both the timer and the loop. It precedes the
  // skip test because guest time must go on without a window.
  if (!vblank_timer_running) loop_beats(L, now);
  if (L.skip) return;
  take_flip_and_present(L, 2, now);
  drain(L);
  // A nonzero start time also records that tracing was armed, so the entry below is added only
  // with a valid start.
  uint64_t t0 = ftrace_arm() ? host_clock_ns() : 0;
  int closed = live_draw_active ? null_pump_messages() : legacy_pump_messages();
  if (t0) {
    uint64_t t1 = host_clock_ns();
    ftrace_add({t0, t1, 0, 0, host_thread_id(), 17});
  }
  if (closed) {
    // From here on the loop neither drains nor presents, and the quit is requested once because
    // later steps return before the pump.
    L.skip = true;
    sysutil_request_quit("window closed");
    return;
  }
  uint32_t j = cellGcm_flip_request_count();
  // Flips were requested but none was pending to take. They are presented once no flip has been
  // taken for a tenth of a second, if none was ever taken, or whenever the switch asks for it.
  if (j != L.flips_at_present) {
    if (!L.last_taken_present || now - L.last_taken_present >= L.freq / 10 || L.present_on_request) {
      L.sites[2]++;
      present_frame();
      L.flips_at_present = j;
    }
  } else if (j == 0 && !live_draw_active) {
    // Before the first flip request the legacy renderer's gate is still called. Going past
    // present_frame keeps these calls out of presented_frames.
    present_gate();
  }
}

namespace {
process_exit_rest g_clock_rest;
std::atomic<uint32_t> g_clock_thread_id{0};
constexpr int kClockRestWaitMs = 10000;  // a start-up of the renderer included

void rest_if_asked() {
  if (g_clock_rest.asked()) [[unlikely]]
    g_clock_rest.rest();
}
}  // namespace

void frame_clock_thread(void*) {
  // Published before start-up so that frame_clock_stop can recognise a call coming from this very
  // thread, which would otherwise wait for itself.
  g_clock_thread_id.store(host_thread_id(), kRelaxed);
  frame_loop L;
  frame_loop_start(L);
  for (;;) {
    rest_if_asked();
    uint64_t t0 = host_clock_us();
    cellGcm_fifo_kick_wait(1);
    kick_wait_us.fetch_add(host_clock_us() - t0, kRelaxed);
    // Checked again because a stop may have been asked for during the wait, and the step would
    // then draw once more.
    rest_if_asked();
    frame_loop_step(L, host_perf_counter());
  }
}

bool frame_clock_stop() {
  // The clock itself ending the process draws nothing meanwhile.
  if (host_thread_id() == g_clock_thread_id.load(kRelaxed)) return true;
  g_clock_rest.ask();
  return g_clock_rest.wait(kClockRestWaitMs, "the frame clock");
}

// The phase only moves forward. Reaching the title sets 2 even from 0, in which case the logo fast
// forward does not start.
void boot_phase_probe(const char* path) {
  if (!path) return;
  bool title = std::strstr(path, "sb2/bg_top_menu.par") != nullptr;
  uint32_t phase = boot_phase.load(kRelaxed);
  if (phase == 0 && std::strstr(path, "sb/attention.par")) {
    // The exchange succeeds only from 0, so a title phase stored by another thread in the meantime
    // is not put back to 1.
    boot_phase.compare_exchange_strong(phase, 1, kRelaxed);
  } else if (phase != 2 && title) {
    boot_phase.store(2, kRelaxed);
  }
  // Runs on each open of either menu file, whatever the phase, so the hook has to tolerate
  // repeated calls.
  if ((title || std::strstr(path, "sb/top_menu.par")) && gcm_game.reset_to_title_set) gcm_game.reset_to_title_set();
}
