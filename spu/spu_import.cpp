// SPU image import from guest memory: the segment list of a 32-bit big-endian SPU
// ELF, the image structure, and the registry of imported images.
#include <cstdio>
#include <mutex>

#include "core/env.h"
#include "core/guest_mem.h"
#include "spu/spu_import.h"
#include "spu/spu_services.h"

// Turns the loadable program headers of an SPU ELF in guest memory into a list of segment records,
// and remembers which ELF each image came from. sysprx_spu_image_import checks the header, has
// spu_import_seglist build the list in room from spu_seglist_reserve, then records the summary and
// the registry entry and fills in the image structure. Summary, registry and list cursor each have
// their own mutex, and none of these is held while another is taken.
spu_import_summary spu_last_import;
namespace {
std::mutex g_last_import_lock;  // the MFC reads the summary from SPU threads
}
// Returns a copy made under the lock, so the three fields come from the same import.
spu_import_summary spu_last_import_get() {
  std::lock_guard<std::mutex> lk(g_last_import_lock);
  return spu_last_import;
}

namespace {

struct registry_entry {
  uint32_t image, source;
};
constexpr int kRegistrySize = 32;
std::mutex registry_lock;
registry_entry spu_image_registry[kRegistrySize];

std::mutex seglist_lock;
uint32_t spu_import_seglist_cursor = kSpuSeglistBase;


}  // namespace

// If 0x30 bytes are wanted with the cursor at 0x0D7FFFF0, the end would be passed, so the list
// goes to 0x0D000000 and the cursor moves to 0x0D000030.
uint32_t spu_seglist_reserve(uint32_t bytes) {
  std::lock_guard<std::mutex> lk(seglist_lock);
  if (uint64_t(spu_import_seglist_cursor) + bytes > kSpuSeglistWindowEnd) spu_import_seglist_cursor = kSpuSeglistBase;
  uint32_t at = spu_import_seglist_cursor;
  spu_import_seglist_cursor += bytes;
  if (spu_import_seglist_cursor >= kSpuSeglistWindowEnd) spu_import_seglist_cursor = kSpuSeglistBase;
  return at;
}

// 0 means not registered. Looking up image 0 also gives 0, since a free entry has a source of 0.
uint32_t spu_image_registry_lookup(uint32_t image) {
  std::lock_guard<std::mutex> lk(registry_lock);
  for (const auto& e : spu_image_registry)
    if (e.image == image) return e.source;
  return 0;
}

void spu_image_registry_add(uint32_t image, uint32_t source) {
  if (!image || !source) return;
  std::lock_guard<std::mutex> lk(registry_lock);
  // Entries are filled in order and not removed, so a free entry proves the image is not further
  // on, and one pass can both update and insert.
  for (auto& e : spu_image_registry)
    if (e.image == 0 || e.image == image) {
      e = {image, source};
      return;
    }
}

int spu_import_seglist(uint32_t elf, spu_import_segment* segs, uint32_t* list_out) {
  uint32_t phoff = guest_read32(elf + 28);
  uint32_t phentsize = guest_read16(elf + 42);
  uint32_t phnum = guest_read16(elf + 44);
  if (phentsize == 0) phentsize = 32;
  int n = 0;
  for (uint32_t i = 0; i < phnum && n < kSpuImportMaxSegments; i++) {
    uint64_t ph = uint64_t(elf) + phoff + uint64_t(i) * phentsize;
    // 24 bytes reach just past the memory size at +20, the last field read here.
    if (ph > 0xFFFFFFFFull || !guest_range_ok(uint32_t(ph), 24)) break;
    uint32_t p = uint32_t(ph);
    if (guest_read32(p) != 1) continue;
    uint32_t offset = guest_read32(p + 4), vaddr = guest_read32(p + 8);
    uint32_t filesz = guest_read32(p + 16), memsz = guest_read32(p + 20);
    int before = n;
    segs[n++] = {1, vaddr, filesz, elf + offset};
    // A header with address 0x1000, file size 0x200 and memory size 0x300 gives a copy of 0x200
    // bytes at 0x1000 and a fill of 0x100 at 0x1200. The index test keeps the fill inside the
    // array.
    if (memsz > filesz && before < kSpuImportMaxSegments - 1) segs[n++] = {2, vaddr + filesz, memsz - filesz, 0};
  }
  uint32_t list = 0;
  if (n) {
    list = spu_seglist_reserve(24u * n);
    for (int k = 0; k < n; k++) {
      uint32_t r = list + 24u * k;
      guest_write32(r + 0, segs[k].kind);
      guest_write32(r + 4, segs[k].ls);
      guest_write32(r + 8, segs[k].size);
      guest_write32(r + 16, segs[k].src);
      guest_write32(r + 20, segs[k].src);
    }
  }
  *list_out = list;
  return n;
}

void sysprx_spu_image_import(ppu_context* ctx) {
  uint32_t img = uint32_t(ctx->gpr[3]), elf = uint32_t(ctx->gpr[4]);
  std::fprintf(stderr, "[HLE] _sys_spu_image_import(img=0x%08X src=0x%08X r5=0x%08X r6=0x%08X)\n", img, elf,
               uint32_t(ctx->gpr[5]), uint32_t(ctx->gpr[6]));
  // Set first, so the early returns below also report 0; they leave the image structure unwritten.
  ctx->gpr[3] = 0;
  if (!img || !elf || !vm_base || !guest_range_ok(img, 16)) return;
  if (!guest_range_ok(elf, 52) || guest_read32(elf) != 0x7F454C46) {
    std::fprintf(stderr, "[HLE] _sys_spu_image_import: src not an ELF -> no-op\n");
    return;
  }
  uint16_t machine = guest_read16(elf + 18);
  uint32_t entry = guest_read32(elf + 24);
  spu_import_segment segs[kSpuImportMaxSegments];
  uint32_t list = 0;
  int n = spu_import_seglist(elf, segs, &list);
  // An empty list keeps the previous summary, and segs[n - 1] would not exist.
  if (n) {
    std::lock_guard<std::mutex> lk(g_last_import_lock);
    spu_last_import = {segs[0].src, segs[0].ls, segs[n - 1].ls - segs[0].ls};
  }
  spu_image_registry_add(img, elf);
  raw_spu_image_import(elf, entry);
  guest_write32(img + 0, 0);
  guest_write32(img + 4, entry);
  guest_write32(img + 8, list);
  guest_write32(img + 12, uint32_t(n));
  std::fprintf(stderr, "[HLE] _sys_spu_image_import -> entry=0x%05X nsegs=%d machine=%u (SPU=23)\n", entry, n,
               machine);
  if (env_set("SPU_IMAGE_DIAG"))
    for (int k = 0; k < n; k++)
      std::fprintf(stderr, "        seg[%d] type=%u ls=0x%05X size=%u src=0x%08X%08X\n", k, segs[k].kind, segs[k].ls,
                   segs[k].size, segs[k].src, segs[k].src);
  std::fflush(stderr);
}
