// The title's own fixes and reports at fixed addresses of its code and data,
// installed into the core's seams of the function table and the indirect call.
#include <cstdio>
#include <cstdlib>

#include "core/env.h"
#include "core/func_table.h"
#include "game/game_services.h"
#include "game/logic60.h"
#include "game/save_sets.h"
#include "gcm/frame_clock.h"

namespace {

// QOWR_MEMFIX: the title's memmove at 0x0036FA74 runs as the native copy.
void native_memmove_override() {
  if (!env_set("QOWR_MEMFIX")) return;
  ppu_func_register(0x0036FA74, ppu_native_memmove);
  std::fprintf(stderr, "[ppu] QOWR_MEMFIX: overrode func_0036FA74 with native memmove\n");
}

// An unresolved call usually comes from a stale object: the title's singleton and
// its pool show which.
void singleton_probe(const ppu_context*) {
  uint32_t (*peek32)(uint64_t) = ppu_report_peek32;
  std::fprintf(stderr, "      PROBE singleton[0x542E60]=%08X  pool[0x587AC8]=%08X  poolstruct[0x587A00..]=%08X %08X %08X\n",
               peek32(0x542E60), peek32(0x587AC8), peek32(0x587A00), peek32(0x587A04), peek32(0x587A08));
}

// MUNE_FORCE_RTCFG: the call to 0x000DBD84 with r4 = 0 gets its run-time
// configuration word from the config block at r29 (or the switch's forced value).
[[gnu::cold]] void runtime_config_fix(ppu_context* ctx) {
  uint32_t (*peek32)(uint64_t) = ppu_report_peek32;
  uint32_t base = uint32_t(ctx->gpr[29]);
  uint32_t word = base ? peek32(uint64_t(base) + 0x18F4) : 0;
  std::fprintf(stderr, "[MUNE-RTCFG] r29=0x%08X cfg[0x18F4]=0x%08X", base, word);
  std::fprintf(stderr, "\n[MUNE-RTCFG] [0x18E0..]:");
  for (int i = 0; i < 8; i++) std::fprintf(stderr, " %08X", base ? peek32(uint64_t(base) + 0x18E0 + 4u * i) : 0);
  std::fputc('\n', stderr);
  const char* v = env_str("MUNE_FORCE_RTCFG");
  if (word) {
    ctx->gpr[4] = word;
    std::fprintf(stderr, "[MUNE-RTCFG] r4 <- 0x%08X (from the config block)\n", word);
  } else if (v && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    uint32_t forced = uint32_t(std::strtoull(v + 2, nullptr, 16));
    ctx->gpr[4] = forced;
    std::fprintf(stderr, "[MUNE-RTCFG] r4 <- 0x%08X (forced)\n", forced);
  }
}
void runtime_config_watch(ppu_context* ctx, uint32_t target) {
  if (target == 0x000DBD84 && ctx->gpr[4] == 0) runtime_config_fix(ctx);
}

}  // namespace

void game_install() {
  g_ppu_func_table_filled = native_memmove_override;
  g_ppu_unresolved_report = singleton_probe;
  g_ppu_icall_watch = {[] { return env_set("MUNE_FORCE_RTCFG"); }, runtime_config_watch};
  middleware_fixes_install();
  message_reports_install();
  gcm_game.loader_pump_runs = loader_pump_extra_steps;
  gcm_game.ball_dump_slow_factor = ball_dump_slow_factor_now;
  gcm_game.reset_to_title_set = resetToTitleSet;
}
