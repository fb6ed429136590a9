// SPU image import from guest memory: the segment list of a 32-bit big-endian SPU
// ELF, the image structure, and the registry of imported images.
#pragma once
#include <cstdint>

#include "core/ppu_context.h"

uint32_t spu_image_registry_lookup(uint32_t image);
void spu_image_registry_add(uint32_t image, uint32_t source);
struct spu_import_summary {
  uint32_t first_src;   // guest source address of the first segment
  uint32_t first_ls;    // local-store start of the first segment
  uint32_t span;        // from that start to the local-store start of the last segment
};
extern spu_import_summary spu_last_import;  // written under a lock: read it with
spu_import_summary spu_last_import_get();   // this from other threads
constexpr uint32_t kSpuSeglistBase = 0x0D000000, kSpuSeglistEnd = 0x0E000000;

// The segment list of the SPU ELF at elf (header already checked): copy segments
// for PT_LOAD headers, each followed by a fill for its zeroed tail, at most 32; the
// list is written at room from spu_seglist_reserve (*list: 0 when there is none).
constexpr int kSpuImportMaxSegments = 32;
struct spu_import_segment {
  uint32_t kind, ls, size, src;
};
int spu_import_seglist(uint32_t elf, spu_import_segment* segs, uint32_t* list);

// The raw row of _sys_spu_image_import.
void sysprx_spu_image_import(ppu_context* ctx);

// Segment lists of SPU images are staged in 0x0D000000-0x0D7FFFFF (the image files
// follow from 0x0D800000). Hands out room for a list of `bytes`, starting again at
// the base when the rest of the window is too small. Shared by every importer.
uint32_t spu_seglist_reserve(uint32_t bytes);
constexpr uint32_t kSpuSeglistWindowEnd = 0x0D800000;
