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
void spu_task_regions();
void cri_job_binding();
void textOverridesInstall();

extern int loader_pump_enabled;
extern uint32_t loader_pump_budget_us;
extern ppu_fn loader_pump_hooks[3];  // for 0x002E0030, 0x002E6EE8, 0x002E7AC8
extern uint32_t sound_ring_lead_blocks;
int audio_hold_check();
// Registers a hook over a guest address, keeping the function it replaces.
void game_hook_install(uint32_t addr, ppu_fn hook);
void audio_probe_hook(ppu_context* ctx);
void sound_update_hook(ppu_context* ctx);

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
