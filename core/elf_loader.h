// The PPU ELF loader: copies PT_LOAD segments to their guest addresses, records
// the loaded ranges and the TLS template.
#pragma once
#include <cstdint>
#include <vector>

struct ppu_segment {
  uint64_t start, end;
};
struct ppu_tls_template_t {
  uint32_t addr, filesz, memsz;
};

extern std::vector<ppu_segment> ppu_loaded_segments;
extern ppu_tls_template_t ppu_tls_template;

uint32_t ppu_load_elf(const char* path);
// Writes a TLS image of the template at dst: the template's file part, clamped to its
// memory size and to the guest space, then zeros up to the memory size. False (and
// nothing written) when the image does not fit the guest space at dst.
bool ppu_tls_image_write(uint32_t dst);
uint64_t ppu_loaded_extent_query(uint64_t start, uint64_t end);

// The occupied-range hook that the kernel's address allocators ask: the largest
// end of a loaded segment overlapping [start, end), or start when none does. The
// loader sets it to ppu_loaded_extent_query; tests set their own.
extern uint64_t (*guest_addr_alloc_hook)(uint64_t start, uint64_t end);
void guest_addr_alloc_hook_set(uint64_t (*query)(uint64_t start, uint64_t end));
