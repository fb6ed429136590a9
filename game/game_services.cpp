// The game layer is not built yet. Its start-up steps do nothing but what the
// core relies on; its hooks pass the call on to the function they replace.
#include "game/game_services.h"

#include "core/func_table.h"

int loader_pump_enabled = 1;
uint32_t loader_pump_budget_us = 15000;
uint32_t sound_ring_lead_blocks = 7;

void cheatsStart() {}
void spu_task_regions() {}
void cri_job_binding() {}
void textOverridesInstall() {}
int audio_hold_check() { return 0; }

namespace {
// The host functions that the table fill registered for the hooked addresses.
constexpr uint32_t kHookAddrs[4] = {0x002E0030, 0x002E6EE8, 0x002E7AC8, 0x0071EB88};
ppu_fn g_original[4];
void call_original(int i, ppu_context* ctx) {
  if (g_original[i]) ppu_call_drain(g_original[i], ctx);
}
}  // namespace

void game_hook_install(uint32_t addr, ppu_fn hook) {
  for (int i = 0; i < 4; i++)
    if (kHookAddrs[i] == addr && !g_original[i]) g_original[i] = ppu_func_lookup(addr);
  ppu_func_register(addr, hook);
}

void audio_probe_hook(ppu_context* ctx) { call_original(3, ctx); }
void sound_update_hook(ppu_context* ctx) { call_original(3, ctx); }
static void pump0(ppu_context* ctx) { call_original(0, ctx); }
static void pump1(ppu_context* ctx) { call_original(1, ctx); }
static void pump2(ppu_context* ctx) { call_original(2, ctx); }
ppu_fn loader_pump_hooks[3] = {pump0, pump1, pump2};
