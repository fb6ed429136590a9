// Placeholder until firmware-image loading lands.
#include "game/game_services.h"

void boot_config() {}
void load_prx_image(const char*, const char*, uint32_t, const ppu_func_row*, uint64_t, const prx_export_row*,
                    uint32_t) {}
void register_prx_export(uint32_t addr, ppu_fn fn) { ppu_func_register(addr, fn); }
