// Placeholder until the export registry lands.
#include "core/prx.h"

uint32_t prx_lookup_export(uint32_t) { return 0; }
prx_load_result* prx_load_module(prx_load_result* out, const prx_module_desc*, void (*)(uint32_t, ppu_fn)) {
  *out = {};
  return out;
}
uint8_t* prx_read_image(const char*, uint32_t*) { return nullptr; }
uint32_t prx_export_count() { return 0; }
void prx_registry_reset() {}
