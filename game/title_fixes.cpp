// The title's own fixes of the runtime's tables, installed into the core's seams.
#include <cstdio>

#include "core/env.h"
#include "core/func_table.h"
#include "game/game_services.h"

namespace {

// QOWR_MEMFIX: the title's memmove at 0x0036FA74 runs as the native copy.
void native_memmove_override() {
  if (!env_set("QOWR_MEMFIX")) return;
  ppu_func_register(0x0036FA74, ppu_native_memmove);
  std::fprintf(stderr, "[ppu] QOWR_MEMFIX: overrode func_0036FA74 with native memmove\n");
}

}  // namespace

void game_install() { g_ppu_func_table_filled = native_memmove_override; }
