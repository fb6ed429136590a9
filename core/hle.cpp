// Placeholder until the HLE registry lands.
#include "core/hle.h"

void hle_register(uint32_t, const char*, hle_fn) {}
void hle_register_raw(uint32_t, const char*, hle_raw_fn) {}
void hle_register_fastpath(uint32_t, hle_fast_fn) {}
uint32_t hle_handler_count() { return 0; }
void hle_check_registered() { ppu_hle_register_all(); }
void hle_call(uint32_t, ppu_context* ctx) { ctx->gpr[3] = 0; }
void hle_tables_reset() {}
