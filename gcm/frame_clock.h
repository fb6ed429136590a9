// The frame clock: the host thread that starts the renderer, keeps the vblank beat
// (through a high-priority timer thread, or in its own loop), drains the command
// buffer, presents and paces the game (load turbo, boot-logo fast forward, game speed).
//
// The renderers and the game layer sit above the front end; the clock reaches them
// through the seams below (null while absent: the legacy renderer is headless, the
// live-draw renderer fails to start, the game layer has nothing to report).
#pragma once
#include <atomic>
#include <cstdint>

#include "diag/diag.h"

using guest_addr_resolver_fn = void* (*)(void* context, uint32_t is_main, uint32_t offset, uint32_t size);

struct gcm_legacy_renderer_hooks {
  int (*backend_init)(uint32_t width, uint32_t height, const char* title);  // 0 = up
  void (*present_gate)();
  int (*pump_messages)();  // non-zero once the window closed
  void (*set_fast_forward)(int on);
  uint32_t (*draw_count)();
};
struct gcm_live_draw_hooks {
  int (*null_backend_init)(uint32_t width, uint32_t height, const char* title);  // 0 = up
  void* (*window_handle)();
  int (*init)(void* window, uint32_t width, uint32_t height, guest_addr_resolver_fn resolver, int zero);
  void (*set_window_owned)(int owned);
  void (*set_fast_forward)(int on);
  uint32_t (*draw_count)();
  uint64_t (*last_present)(uint32_t* count);
  void (*flip)(uint32_t buffer_id);
  int (*pump_messages)();
};
struct gcm_game_hooks {
  uint32_t (*loader_pump_runs)();
  uint32_t (*ball_dump_slow_factor)();
  void (*reset_to_title_set)();
};
extern gcm_legacy_renderer_hooks gcm_legacy_renderer;
extern gcm_live_draw_hooks gcm_live_draw;
extern gcm_game_hooks gcm_game;

// The calls the clock makes, each answering as its renderer's absence does.
int legacy_backend_init(uint32_t width, uint32_t height, const char* title);
void present_gate();
int legacy_pump_messages();
void legacy_set_fast_forward(int on);
uint32_t legacy_draw_count();
int ld_live_draw_enabled();
int null_backend_init(uint32_t width, uint32_t height, const char* title);
int live_draw_init(void* window, uint32_t width, uint32_t height, guest_addr_resolver_fn resolver, int zero);
uint32_t ld_draw_count();
// While the legacy renderer is headless: frames counted by its gate, and its fast-forward flag.
extern std::atomic<uint32_t> legacy_headless_frames;
extern std::atomic<int> legacy_headless_fast_forward;

// Process-wide state of the clock.
// The diagnostics below read these two under their own names.
inline std::atomic<bool>& live_draw_active = frame_clock_live_draw;
extern std::atomic<int64_t> vblank_period_ticks;
extern std::atomic<uint32_t> vblank_resync;
extern std::atomic<bool> vblank_timer_running;
extern std::atomic<uint32_t> vblank_beats;
extern std::atomic<int32_t> vblank_max_gap_us;
extern std::atomic<int64_t> last_beat_ticks;
inline std::atomic<uint32_t>& frame_clock_loops = frame_clock_beats;
extern std::atomic<uint32_t> presented_frames;
extern std::atomic<uint32_t> boot_phase;  // 0 before the logos, 1 during, 2 at the title
extern std::atomic<int32_t> gameSpeed;    // written by the overlay, 1 at start
constexpr unsigned kLoaderStamps = 64;
extern std::atomic<int64_t> loaderStepStamps[kLoaderStamps];  // counter stamps, 0 = empty

uint32_t loader_steps_since(int64_t since);
int load_turbo_factor();
void* guest_addr_resolver(void* context, uint32_t is_main, uint32_t offset, uint32_t size);
void present_frame();
void vblank_timer_thread(void*);
// The drain of the command buffer (empty until the drain is built).
void cellGcm_rsx_process_fifo();

// The rate of the beat from VESK_FPS and VESK_VBLANK_HZ, and its period in counter ticks.
double vblank_rate_hz();
int64_t vblank_period_for(double rate_hz, int64_t frequency);

// One beat of the timer thread at counter value now: answers whether it beats and
// moves next (a set resync restarts from now; more than 1/4 s late it resynchronises
// instead of catching up).
bool vblank_timer_step(int64_t& next, int64_t now);

// The loop's state (thread-local to the clock; tests drive one of their own).
struct frame_loop {
  int64_t freq = 0, period = 0, deadline = 0, step = 0;
  bool skip = false;
  int turbo_factor = 1, turbo_draws = 48, boot_ff = 16;
  bool count_calls = false, perf_log = true, present_on_request = false;
  bool turbo_on = false;
  int64_t turbo_start = 0;
  uint32_t turbo_frames = 0, turbo_logs = 0;
  bool boot_ff_on = false;
  int64_t boot_ff_start = 0;
  int32_t speed = 1;
  uint32_t flips_at_present = 0;
  int64_t last_taken_present = 0;  // 0 = none yet
  // The perf line.
  int64_t perf_next = 0;
  uint32_t perf_flips = 0, perf_pumps = 0, perf_gpu_waits = 0, perf_beats = 0;
  uint64_t perf_gpu_us = 0;
  uint32_t sites[3] = {0, 0, 0};
  int perf_turbo = 0;
  // Call counting.
  int64_t count_next = 0;
  uint64_t count_exc = 0, count_av = 0;
  uint32_t drains = 0;  // command-buffer drains asked for
};

// Start-up of the clock (renderer, rate, timer thread, switches). start_timer false
// keeps the beat in the loop whatever the switches say.
void frame_loop_start(frame_loop& L, bool start_timer = true);
// One loop after the kick wait, at counter value now.
void frame_loop_step(frame_loop& L, int64_t now);
// The thread body: start-up, then loops until the process ends; the stop brings it
// (and the overlay it draws) to rest between two loops.
void frame_clock_thread(void*);
bool frame_clock_stop();
void boot_phase_probe(const char* path);
