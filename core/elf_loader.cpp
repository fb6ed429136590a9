// Placeholder until the loader lands.
#include "core/elf_loader.h"

std::vector<ppu_segment> ppu_loaded_segments;
ppu_tls_template_t ppu_tls_template;
uint32_t ppu_load_elf(const char*) { return 0; }
uint64_t ppu_loaded_extent_query(uint64_t start, uint64_t) { return start; }
