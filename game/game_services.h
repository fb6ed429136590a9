// The game layer's start-up entry points and settings that the runner uses.
#pragma once
#include <cstdint>

#include "core/ppu_context.h"
#include "core/prx.h"

void boot_config();
void load_prx_image(const char* dir, const char* module, uint32_t guest_base, const ppu_func_row* funcs,
                    uint64_t func_count, const prx_export_row* exports, uint32_t export_count);
void register_prx_export(uint32_t addr, ppu_fn fn);
void cheatsStart();
// The overlay's seam (the overlay sits above the game layer): start runs once from
// cheatsStart; null until the overlay installs itself.
struct game_overlay_hooks {
  void (*start)();
};
extern game_overlay_hooks game_overlay;
void spu_task_regions();
void cri_job_binding();
void textOverridesInstall();

extern int loader_pump_enabled;
extern uint32_t loader_pump_budget_us;
extern ppu_fn loader_pump_hooks[3];  // for 0x002E0030, 0x002E6EE8, 0x002E7AC8
extern uint32_t sound_ring_lead_blocks;
uint32_t audio_hold_check(uint32_t port, uint32_t block);
void audio_probe_hook(ppu_context* ctx);
void sound_update_hook(ppu_context* ctx);
void sound_ring_lead(uint32_t object);

// Table hooks. Installing one replaces the host function of a guest address in the
// function hash and keeps the one it replaced (the first, when an address is
// hooked twice), which the hook calls through game_hook_call. Installation runs on
// the main thread before any guest thread exists; lookups take no lock.
void game_hook_install(uint32_t addr, ppu_fn hook);
// The replaced functions by address: open addressing over a power-of-two table.
struct game_hook_slot {
  uint32_t addr;
  uint32_t used;
  ppu_fn original;  // null when the address had no function before its first hook
};
constexpr uint32_t kGameHookSlots = 256;
extern game_hook_slot game_hook_table[kGameHookSlots];
inline uint32_t game_hook_index(uint32_t addr) { return (addr * 2654435761u) >> 24; }
inline ppu_fn game_hook_original(uint32_t addr) {
  for (uint32_t i = game_hook_index(addr), n = 0; n < kGameHookSlots; i = (i + 1) & (kGameHookSlots - 1), ++n) {
    const game_hook_slot& s = game_hook_table[i];
    if (!s.used) return nullptr;
    if (s.addr == addr) return s.original;
  }
  return nullptr;
}
// Calls the replaced function and drains the tail-call slot after it.
inline void game_hook_call(uint32_t addr, ppu_context* ctx) {
  if (ppu_fn f = game_hook_original(addr)) ppu_call_drain(f, ctx);
}

// The game layer's test of a guest range: between 0x10000 and 0x40000000, with the
// granules of its first and last byte committed. It reads and commits nothing.
bool guestRangeReadable(uint32_t addr, uint32_t len);
// The test of a guest stack cell: the PPU threads' stacks lie past that bound (from
// 0xD0000000 on, but the main thread's), so the cell must only lie in the guest space
// and be committed.
bool guestStackReadable(uint32_t addr, uint32_t len);

// VESK_COUNT_CALLS: hooks the two counted functions and starts the printing thread.
void call_counters_install();
uint64_t call_counter_value(int i);  // 0: func_0062C720, 1: func_006D4410

// Loader pump statistics.
uint32_t loader_step_count();
uint32_t loader_wait_count();
uint32_t loader_pump_extra_steps();
void loader_pump(ppu_context* ctx, ppu_fn step);
// The replaced system-call slots (each ends in the handler it replaced).
uint64_t sem_wait_hook(ppu_context* ctx);
uint64_t sem_post_hook(ppu_context* ctx);
uint64_t usleep_kick_hook(ppu_context* ctx);

// The title data of the generated set (game/patch_points.h), registered by the
// runner; zero fingerprints and no club names until then.
struct game_title_data_rows;
extern const game_title_data_rows* game_title;

// A lifted firmware library of the generated set, as boot_config loads it.
struct game_prx_rows {
  const ppu_func_row* funcs;
  uint64_t func_count;
  const prx_export_row* exports;
  uint32_t export_count;
};
// Registered by the runner from the generated set before boot_config; without a
// registration the libraries have no rows.
extern game_prx_rows game_libsre_rows;
extern game_prx_rows game_libspurs_jq_rows;

// Installs the game layer's hooks into the seams of the layers below it.
void game_install();
// The middleware workarounds: per-NID hooks of the firmware calls.
void middleware_fixes_install();
// The reports on the title's own terminal messages.
void message_reports_install();
