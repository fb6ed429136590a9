// SPU images for LV2 threads: import from an SPU ELF in guest memory (157) and open
// from a host file staged into guest memory (156).
#include "spu/spu_image_calls.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "core/vm.h"
#include "host/backtrace.h"
#include "host/file.h"
#include "spu/spu_import.h"
#include "spu/spu_services.h"
#include "spu/spu_threads.h"
#include "system/system_services.h"
#include "system/vfs.h"

namespace {
uint32_t g_image_stage_cursor = kSpuImageStageBase;  // spu_table_lock

void image_write(uint32_t img, uint32_t type, uint32_t entry, uint32_t list, uint32_t n) {
  if (!img || !guest_range_ok(img, 16)) return;
  guest_write32(img, type);
  guest_write32(img + 4, entry);
  guest_write32(img + 8, list);
  guest_write32(img + 12, n);
}

// Reserves room for size bytes of image in the staging window.
uint32_t stage_reserve(uint32_t size) {
  std::lock_guard<std::mutex> lk(spu_table_lock);
  if (uint64_t(g_image_stage_cursor) + size > kSpuImageStageEnd) g_image_stage_cursor = kSpuImageStageBase;
  uint32_t at = g_image_stage_cursor;
  g_image_stage_cursor += (size + 127) & 0x3FFF80;
  return at;
}

// Bytes of the ELF a dump keeps: the larger of what its program headers load and
// where its section headers end (when that lies below 4 MiB).
uint32_t import_dump_size(uint32_t elf) {
  constexpr uint64_t kMax = 4u << 20;
  uint64_t loaded = 0;
  uint32_t phoff = guest_read32(elf + 28);
  uint32_t phent = guest_read16(elf + 42) ? guest_read16(elf + 42) : 32;
  uint32_t phnum = guest_read16(elf + 44);
  for (uint32_t i = 0; i < phnum; i++) {
    uint64_t ph = uint64_t(elf) + phoff + uint64_t(i) * phent;
    if (!guest_range_ok(ph, 32)) break;
    if (guest_read32(uint32_t(ph)) == 1)
      loaded = std::max<uint64_t>(loaded, uint64_t(guest_read32(uint32_t(ph) + 4)) + guest_read32(uint32_t(ph) + 16));
  }
  uint64_t sh_end = uint64_t(guest_read32(elf + 32)) + uint64_t(guest_read16(elf + 48)) * guest_read16(elf + 46);
  uint64_t size = std::max(loaded, sh_end < kMax ? sh_end : 0);
  return uint32_t(std::min(size, kMax));
}

// SPU_DUMP_IMPORT: each of the first 16 distinct source ELFs, once.
void import_dump(uint32_t elf) {
  static const env_cached<bool> on{[] { return env_nonempty("SPU_DUMP_IMPORT"); }};
  if (!on.get()) return;
  static std::mutex lock;
  static uint32_t seen[16];
  static uint32_t seen_n = 0;
  {
    std::lock_guard<std::mutex> lk(lock);
    if (seen_n == 16 || std::find(seen, seen + seen_n, elf) != seen + seen_n) return;
    seen[seen_n++] = elf;
  }
  uint32_t size = import_dump_size(elf);
  if (!size || !vm_peek_ok(elf, size)) return;
  char path[1024];
  std::snprintf(path, sizeof path, "%s/import_%08X.elf", env_str("SPU_DUMP_IMPORT"), elf);
  if (host_write_file(path, guest_host_ptr(elf), size))
    std::fprintf(stderr, "[SPU] import dumped: %s (%u bytes)\n", path, size);
}

// The guest functions on the calling host stack, for the first imports of a run.
void import_backtrace() {
  static report_cap cap{3};
  if (!cap.take()) return;
  void* frames[24];
  int n = host_backtrace(frames, 24);
  char line[32 + 24 * 9];
  int len = std::snprintf(line, sizeof line, "[SPU]   import bt:");
  for (int i = 0; i < n; i++)
    if (uint32_t fn = host_pc_to_guest_near(frames[i], 81920))
      len += std::snprintf(line + len, sizeof line - size_t(len), " %08X", fn);
  std::fprintf(stderr, "%s\n", line);
}
}  // namespace

uint64_t sys_spu_image_import(ppu_context* ctx) {
  uint32_t img = uint32_t(ctx->gpr[3]), elf = uint32_t(ctx->gpr[4]);
  if (!img || !elf || !vm_base || !guest_range_ok(img, 16) || !guest_range_ok(elf, 52)) {
    image_write(img, 0, 0, 0, 0);
    ctx->gpr[3] = uint64_t(int64_t(-14));
    return ctx->gpr[3];
  }
  if (guest_read32(elf) != 0x7F454C46) {
    image_write(img, 0, 0, 0, 0);
    std::fprintf(stderr, "[SPU] image_import img=0x%08X src=0x%08X -- not an ELF\n", img, elf);
    std::fflush(stderr);
    ctx->gpr[3] = uint64_t(int64_t(-8));
    return ctx->gpr[3];
  }
  uint32_t entry = guest_read32(elf + 24);
  raw_spu_image_import(elf, entry);
  spu_import_segment segs[kSpuImportMaxSegments];
  uint32_t list = 0;
  int n = spu_import_seglist(elf, segs, &list);
  // Group start finds the source ELF through the registry, whichever importer ran.
  spu_image_registry_add(img, elf);
  image_write(img, 0, entry, list, uint32_t(n));
  std::fprintf(stderr, "[SPU] image_import img=0x%08X src=0x%08X -> entry=0x%05X nsegs=%d\n", img, elf, entry, n);
  import_backtrace();
  import_dump(elf);
  std::fflush(stderr);
  ctx->gpr[3] = 0;
  return 0;
}

uint64_t sys_spu_image_open(ppu_context* ctx) {
  uint32_t img = uint32_t(ctx->gpr[3]), path_ea = uint32_t(ctx->gpr[4]);
  ctx->gpr[3] = 0;
  image_write(img, 1, 0, 0, 0);
  if (!path_ea) {
    std::fprintf(stderr, "[SPU] image_open img=0x%08X path=NULL \u2014 empty image\n", img);
    std::fflush(stderr);
    return 0;
  }
  // An over-long path is refused, never cut (a cut would name another file); the
  // file is opened beneath the mount's root, so no name or link leads outside it.
  std::string path;
  bool path_ok = vfs_read_guest_path(path_ea, &path) && !path.empty();
  std::string host;
  host_fd fd;
  uint64_t size = 0;
  std::FILE* f = nullptr;
  if (path_ok && vfs_open_read(vfs_rules::sysfs, path.c_str(), &fd, &host) == host_fs_status::ok) {
    host_stat st;
    if (host_file_stat(fd, &st) == host_fs_status::ok && st.kind == host_stat::file) {
      size = st.size;
      f = host_file_stream(&fd, "rb");
    }
  }
  if (!f) {
    std::fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' (host: %s) \u2014 open failed\n", img,
                 path_ok ? path.c_str() : "(over-long)", host.c_str());
    std::fflush(stderr);
    return 0;
  }
  if (size < 1 || size > 0x100000) {
    std::fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' \u2014 implausible size %ld\n", img, path.c_str(),
                 long(size));
    std::fclose(f);
    std::fflush(stderr);
    return 0;
  }
  std::vector<uint8_t> bytes(size);
  size_t got = std::fread(bytes.data(), 1, size, f);
  std::fclose(f);
  if (got != size) {
    std::fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' \u2014 short read (%zu of %ld)\n", img, path.c_str(),
                 got, long(size));
    std::fflush(stderr);
    return 0;
  }
  uint32_t at = stage_reserve(uint32_t(size));
  guest_write_bytes(at, bytes.data(), size);
  std::fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' staged %ld bytes at 0x%08X\n", img, path.c_str(),
               long(size), at);
  uint64_t r4 = ctx->gpr[4], r5 = ctx->gpr[5];
  ctx->gpr[3] = img;
  ctx->gpr[4] = at;
  ctx->gpr[5] = 1;
  uint64_t rc = sys_spu_image_import(ctx);
  ctx->gpr[4] = r4;
  ctx->gpr[5] = r5;
  ctx->gpr[3] = rc;
  return rc;
}
