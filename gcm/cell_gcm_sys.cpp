// cellGcmSys: the graphics library's state, its IO map and the conversions between
// guest addresses and RSX offsets, display buffers, tiles, zcull regions, reports,
// the command-buffer context, and the runtime entry points other modules find by
// name. Every word written into guest memory goes through the guest-store sequence.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_context.h"
#include "core/report.h"
#include "core/syscall.h"
#include "core/tsan_racy.h"
#include "gcm/gcm_services.h"
#include "gcm/gcm_state.h"
#include "host/time.h"
#include "gcm/rsx_fifo.h"
#include "kernel/process.h"
#include "spu/spu_services.h"

// Keeps the graphics library's state on the host side and answers guest calls from it, copying
// tile, zcull, display and report records big-endian into the control area, whose addresses the
// guest is given. An IO mapping is held in two forms: page-table rows, one a megabyte, which the
// address conversions read, and io_maps rows with whole ranges, which unmapping, size accounting
// and the SPU write hook walk. cellGcmInit comes first: it resets both and sets the flag that
// MapMainMemory and auto-mapping test. cellGcmSetupContext calls it and then publishes the context
// for the drain. Inner helpers return plain codes, which ok_or turns into guest results.
GcmState gcm_state;
static_assert(std::is_trivially_destructible_v<GcmState>, "the state outlives every thread at exit");
// Two tables indexed by megabyte page: ea_to_io holds the IO page of a guest page, io_to_ea the
// guest page of an IO page, and kGcmUnmapped marks an empty row in either.
GcmPageTables gcm_tables;
gcm_renderer_hooks gcm_renderer;

namespace {

constexpr uint32_t kErrNoTable = 0x80210001, kErrValue = 0x80210003, kErrAlign = 0x80210004, kErrMapped = 0x80210005,
                   kErrFailure = 0x802100FF;
constexpr uint64_t k4G = 0x100000000ull;

GcmState& S = gcm_state;

// Offsets count from gcm_control_base, where the labels begin; the put, get and ref words and the
// record copies lie at their own offsets above it.
uint32_t ctl(uint32_t off) { return gcm_control_base + off; }
// A range that ends past the last row of a page table is never written into one.
bool fits(uint32_t base, uint64_t size) { return uint64_t(base) + size <= k4G; }
// Rounds up to whole megabytes: 0x100000 bytes take 1 page, 0x100001 take 2. The 64-bit parameter
// keeps the addition from wrapping for sizes near 4GB.
uint64_t page_count(uint64_t size) { return (size + 0xFFFFF) >> 20; }

// Writes both directions so that a lookup from either side agrees. Both pages must be below
// kGcmPages; callers make sure of it with fits or by their own bounds.
void set_rows(uint32_t ea_page, uint32_t io_page) {
  gcm_tables.ea_to_io[ea_page].store(uint16_t(io_page), std::memory_order_relaxed);
  gcm_tables.io_to_ea[io_page].store(uint16_t(ea_page), std::memory_order_relaxed);
}
// The release pairs with the acquire load in cellGcm_iomap_generation; a changed number tells a
// reader that the IO map is being or has been altered.
void bump_generation() { S.io_map_generation.fetch_add(1, std::memory_order_release); }
// An empty row needs a marker of its own, because IO page 0 is a real page: cellGcmInit maps its
// window there.
void tables_unmapped() {
  for (uint32_t i = 0; i < kGcmPages; i++) {
    gcm_tables.ea_to_io[i].store(kGcmUnmapped, std::memory_order_relaxed);
    gcm_tables.io_to_ea[i].store(kGcmUnmapped, std::memory_order_relaxed);
  }
}
// Clears up to n rows of each table from the given pages, never past row 4095.
void clear_rows(uint32_t ea_page, uint32_t io_page, uint64_t n) {
  // Each table has its own loop, since one range can reach the table's end before the other. With
  // ea_page 4095, io_page 10 and n = 2, one row of ea_to_io is cleared and two of io_to_ea.
  for (uint64_t k = 0; k < n && ea_page + k < kGcmPages; k++)
    gcm_tables.ea_to_io[ea_page + k].store(kGcmUnmapped, std::memory_order_relaxed);
  for (uint64_t k = 0; k < n && io_page + k < kGcmPages; k++)
    gcm_tables.io_to_ea[io_page + k].store(kGcmUnmapped, std::memory_order_relaxed);
}

// Returns the lowest free row, so a hole left by an unmap is filled before a higher row is used,
// or -1 when the rows are full.
int first_free_row() {
  for (uint32_t i = 0; i < kGcmIoMapRows; i++)
    if (!S.io_maps[i].used) return int(i);
  return -1;
}
// The high-water mark is one past the highest row reached since the last reset: row 4 makes it 5.
// Unmapping does not lower it, so scans bounded by it must still test used.
void raise_high_water(int row) {
  if (row + 1 > S.io_map_high_water) S.io_map_high_water = row + 1;
}
// The row must be free, as from first_free_row: the count goes up without looking at what the row
// held.
void take_row(int row, uint32_t ea, uint32_t io, uint32_t size) {
  raise_high_water(row);
  S.io_maps[row] = {ea, io, size, 1};
  S.io_map_count++;
}
// Finds a mapping by its exact start. One that covers 0x30000000 to 0x301FFFFF is found by
// 0x30000000 but not by 0x30100000.
int used_row_where(bool by_ea, uint32_t v) {
  for (int i = 0; i < S.io_map_high_water; i++)
    if (S.io_maps[i].used && (by_ea ? S.io_maps[i].ea : S.io_maps[i].io) == v) return i;
  return -1;
}
// The ranges are half-open, so neighbours that merely touch do not overlap. In 64 bits the sums
// cannot wrap for 32-bit addresses and sizes.
bool overlaps(uint64_t a, uint64_t n, uint64_t b, uint64_t m) { return a < b + m && b < a + n; }

// ---- big-endian copies of the host-side records ----

void put_words(uint32_t ea, const void* record, unsigned n) {
  // The buffer limits a record to 16 words; the largest one passed here is the zcull record with
  // 12.
  uint32_t buf[16];
  std::memcpy(buf, record, n * 4);
  for (unsigned i = 0; i < n; i++) buf[i] = __builtin_bswap32(buf[i]);
  guest_write_bytes(ea, buf, n * 4);
}
// The 36-byte stride must match the one cellGcmGetTileInfo uses to compute the address it hands
// out: tile 2 lies 72 bytes into the copies. The assert stops the build if the record changes
// size.
void publish_tile(uint32_t i) {
  static_assert(sizeof(GcmTile) == 36);
  put_words(ctl(kGcmTileCopies) + i * 36, &S.tiles[i], 9);
}
// As for tiles, the stride of 48 is shared with cellGcmGetZcullInfo.
void publish_zcull(uint32_t i) {
  static_assert(sizeof(GcmZcull) == 48);
  put_words(ctl(kGcmZcullCopies) + i * 48, &S.zculls[i], 12);
}
// Copies the four words of the buffer's geometry; the flag that says whether the buffer is set
// stays on the host.
void publish_display(uint32_t i) { put_words(ctl(kGcmDisplayCopies) + i * 16, &S.display_buffers[i], 4); }
// The frame clock reads display buffers while a guest thread sets them: one store a word.
void store_display(uint32_t i, const GcmDisplayBuffer& b, uint32_t set) {
  GcmDisplayBuffer& d = S.display_buffers[i];
  gcm_words::st(d.offset, b.offset), gcm_words::st(d.pitch, b.pitch);
  gcm_words::st(d.width, b.width), gcm_words::st(d.height, b.height);
  gcm_words::st(S.display_buffer_set[i], set);
}
// One fill runs from the start of the report copies to the end of the eighth display record, so it
// relies on reports lying lowest and display records highest. Copies that lie between them are
// cleared along with them.
void clear_copies() { guest_fill(ctl(kGcmReportCopies), 0, kGcmDisplayCopies + 8 * 16 - kGcmReportCopies); }

// The resets Init and Terminate share.
void reset_state() {
  // Goes through store_display rather than memset, because the frame clock may be reading these
  // words during the reset.
  for (uint32_t i = 0; i < kGcmDisplayBuffers; i++) store_display(i, {}, 0);
  std::memset(S.io_maps, 0, sizeof S.io_maps);
  // The mark and the count below must fall together with the rows; otherwise scans and accounting
  // would go on from mappings that are gone.
  S.io_map_high_water = 0;
  std::memset(S.tiles, 0, sizeof S.tiles);
  std::memset(S.zculls, 0, sizeof S.zculls);
  std::memset(S.reports, 0, sizeof S.reports);
  S.report_dma = 0xFEED0000;
  S.io_map_count = 0;
  tables_unmapped();
  // Read by the vblank ticks on the timer thread.
  __atomic_store_n(&S.current_buffer, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&S.flip_status, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&S.vblank_count, 0u, __ATOMIC_RELAXED);
  S.reserved_io_size = 0;
  S.user_command = 0;
  S.user_command_pending.store(0);
  clear_copies();
}

// Arguments past the eighth lie in the caller's parameter save area (r1 + 112 on).
uint32_t stack_arg(int n) {
  // The arguments are found through the calling thread's own context; without one the argument
  // reads as 0.
  ppu_context* c = ppu_tb.current;
  if (!c) return 0;
  // n counts arguments from 1 and each has an 8-byte slot: the ninth is at r1 + 112, the tenth at
  // r1 + 120, the twelfth at r1 + 136. The low 32 bits of the slot are returned.
  uint32_t ea = uint32_t(c->gpr[1]) + 112 + 8 * uint32_t(n - 9);
  return guest_range_ok(ea, 8) ? uint32_t(guest_read64(ea)) : 0;
}

// Maps a range at an IO address chosen by the caller. The checks all come before the first change
// of state, so a refused call leaves rows and tables as they were.
uint32_t map_ea_io(uint32_t ea, uint32_t io, uint32_t size) {
  std::printf("[cellGcmSys] MapEaIoAddress(ea=0x%08X, io=0x%08X, size=0x%X)\n", ea, io, size);
  // OR-ing the two addresses tests both alignments at once: a low bit set in either one survives,
  // as in 0x30080000.
  if ((ea | io) & 0xFFFFF) {
    std::printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X / io 0x%08X not 1MB aligned\n", ea, io);
    return kErrAlign;
  }
  if (size == 0 || (size & 0xFFFFF)) {
    std::printf("[cellGcmSys] MapEaIoAddress REFUSED: size 0x%X is not a non-zero multiple of 1MB\n", size);
    return kErrAlign;
  }
  if (!fits(ea, size) || !fits(io, size)) {
    std::printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X / io 0x%08X + size 0x%X runs past 4GB\n", ea, io, size);
    return kErrValue;
  }
  // Compares start addresses alone; map_with_flags tests whole ranges for overlap before it comes
  // here.
  if (used_row_where(true, ea) >= 0) {
    std::printf("[cellGcmSys] MapEaIoAddress REFUSED: ea 0x%08X is already mapped\n", ea);
    return kErrMapped;
  }
  int row = first_free_row();
  if (row < 0) {
    std::puts("[cellGcmSys] MapEaIoAddress REFUSED: no free IO mapping slots");
    return kErrFailure;
  }
  take_row(row, ea, io, size);
  bump_generation();
  // One table row a megabyte: a size of 0x300000 sets three consecutive rows in each table.
  for (uint32_t k = 0; k < size >> 20; k++) set_rows((ea >> 20) + k, (io >> 20) + k);
  return 0;
}

// The caller passes a row that used_row_where has just found in use, so the count falls once for
// each mapping. The addresses stay in the row, but with used at 0 the scans skip it and
// first_free_row may hand it out again.
uint32_t unmap_row(int row) {
  GcmIoMapRow& r = S.io_maps[row];
  bump_generation();
  if (r.size >= 0x100000) clear_rows(r.ea >> 20, r.io >> 20, r.size >> 20);
  r.used = 0;
  S.io_map_count--;
  return 0;
}

// Tries local memory, then the page table, then the configured IO window, and at last maps a free
// megabyte for the address. A bad out pointer is refused before anything is converted; the later
// failures store 0 through it and return an error.
uint32_t address_to_offset(uint32_t ea, uint32_t out) {
  static const uint32_t dbg = env_u32("A2O_DBG", 0);
  static report_cap dbg_cap{dbg};
  if (dbg && dbg_cap.take()) {
    // Samples 79 bytes, 13 apart, to show whether the memory holds data yet. The last one is at
    // offset 13 * 78 = 1014, hence the range check of 1015 bytes.
    unsigned nonzero = 0;
    if (guest_range_ok(ea, 13 * 78 + 1))
      for (uint32_t k = 0; k < 79; k++) nonzero += guest_read8(ea + 13 * k) != 0;
    std::fprintf(stderr, "[A2O] ea=0x%08X  (first 1KB nonzero=%u/79)\n", ea, nonzero);
  }
  if (!gcm_out_ok(out, 4)) return kErrValue;
  const GcmConfig& c = S.config;
  if (ea >= c.local_address && uint64_t(ea) < uint64_t(c.local_address) + c.local_size) {
    uint32_t off = ea - c.local_address;
    // Remembers that the title converted an address in this megabyte of local memory, so that
    // cellGcmResolveOffset reads the same offset as local later. Offset 0x00512345 marks entry 5;
    // the bound keeps the index at 1023 or below.
    if (off <= 0x3FFFFFFF) S.local_touched[off >> 20].store(1, std::memory_order_relaxed);
    gcm_store_u32(out, off);
    return 0;
  }
  // Swaps the megabyte page and keeps the low 20 bits: with page 0x305 mapped to IO page 2, ea
  // 0x30512345 becomes offset 0x00212345.
  uint16_t io_page = gcm_tables.ea_to_io[ea >> 20].load(std::memory_order_relaxed);
  if (io_page != kGcmUnmapped) {
    gcm_store_u32(out, (uint32_t(io_page) << 20) | (ea & 0xFFFFF));
    return 0;
  }
  // An io_address of 0 means there is no window, which is also how cellGcmInit leaves it when the
  // requested window runs past 4GB.
  if (c.io_address && ea >= c.io_address && uint64_t(ea) < uint64_t(c.io_address) + c.io_size) {
    gcm_store_u32(out, ea - c.io_address);
    return 0;
  }
  if (ea <= 0xFFFFF) {
    std::printf("[cellGcmSys] AddressToOffset REFUSED: ea 0x%08X is not a mappable address (page 0)\n", ea);
    gcm_store_u32(out, 0);
    return kErrValue;
  }
  uint32_t limit = c.local_address ? c.local_address : 0x40000000u;
  // Auto-mapping is for addresses below local memory, and not before Init, whose reset would wipe
  // the new rows again.
  if (ea >= limit || !S.initialised) {
    std::printf("[cellGcmSys] WARNING: AddressToOffset failed for 0x%08X\n", ea);
    static report_cap fail_cap{12};
    if (env_set("A2O_FAILDBG") && fail_cap.take())
      std::fprintf(stderr, "[A2O] FAILED ea=0x%08X (not in local or IO space)%c", ea, '\n');
    gcm_store_u32(out, 0);
    return kErrFailure;
  }
  // Looks at IO pages 1 to 255, the first 256MB without page 0, so an automatic mapping does not
  // land in the first megabyte, where the Init window starts.
  uint32_t p = 1;
  while (p < 256 && gcm_tables.io_to_ea[p].load(std::memory_order_relaxed) != kGcmUnmapped) p++;
  if (p == 256) {
    std::printf("[cellGcmSys] AddressToOffset: no free IO page to auto-map ea 0x%08X\n", ea);
    gcm_store_u32(out, 0);
    return kErrFailure;
  }
  bump_generation();
  set_rows(ea >> 20, p);
  // The page rows are already set, so the conversion succeeds even without a free io_maps row.
  // Such a page cannot be found by the unmap calls or by the SPU write hook, which walk io_maps.
  int row = first_free_row();
  if (row >= 0)
    take_row(row, ea & 0xFFF00000, p << 20, 0x100000);
  else
    std::printf("[cellGcmSys] WARNING: auto-map has no free IO mapping slot; the FIFO will not be able to walk io "
                "0x%08X\n",
                p << 20);
  std::printf("[cellGcmSys] AddressToOffset: auto-mapped ea 0x%08X -> io 0x%08X\n", ea & 0xFFF00000, p << 20);
  gcm_store_u32(out, (p << 20) | (ea & 0xFFFFF));
  return 0;
}

// Unlike map_ea_io, this picks the IO address itself and returns it through out, which is written
// on success alone.
uint32_t map_main_memory(uint32_t ea, uint32_t size, uint32_t out) {
  std::printf("[cellGcmSys] MapMainMemory(ea=0x%08X, size=0x%X)\n", ea, size);
  if (!gcm_out_ok(out, 4)) {
    std::puts("[cellGcmSys] MapMainMemory REFUSED: offset out-param is NULL");
    return kErrValue;
  }
  if (size == 0 || (size & 0xFFFFF)) {
    std::printf("[cellGcmSys] MapMainMemory REFUSED: size 0x%X is not a non-zero multiple of 1MB\n", size);
    return kErrAlign;
  }
  if (ea & 0xFFFFF) {
    std::printf("[cellGcmSys] MapMainMemory REFUSED: ea 0x%08X is not 1MB aligned\n", ea);
    return kErrAlign;
  }
  if (!fits(ea, size)) {
    std::printf("[cellGcmSys] MapMainMemory REFUSED: ea 0x%08X + size 0x%X runs past 4GB\n", ea, size);
    return kErrValue;
  }
  if (!S.initialised) {
    std::puts("[cellGcmSys] MapMainMemory REFUSED: cellGcmInit has not run (no IO page table)");
    return kErrNoTable;
  }
  int row = first_free_row();
  if (row < 0) {
    std::puts("[cellGcmSys] WARNING: no free IO mapping slots");
    return kErrFailure;
  }
  // The mark stays raised if the search below finds no room. That does no harm, as the row is not
  // yet marked used and the scans pass over it.
  raise_high_water(row);
  uint32_t io = gcm_find_free_io_run(size);
  if (io == 0xFFFFFFFF) {
    std::printf("[cellGcmSys] MapMainMemory REFUSED: no free run of 0x%X bytes of IO space\n", size);
    return kErrNoTable;
  }
  std::printf("[cellGcmSys] MapMainMemory -> io 0x%08X\n", io);
  // The row records the whole range, while the call after it sets the page rows and moves the
  // generation.
  take_row(row, ea, io, size);
  gcm_map_pages(ea, io, size);
  gcm_store_u32(out, io);
  return 0;
}

// A stricter entrance to map_ea_io: flags must be 2, the IO range must end within 256MB, and
// neither range may overlap an existing mapping.
uint32_t map_with_flags(uint32_t ea, uint32_t io, uint32_t size, uint32_t flags) {
  if (flags != 2) return kErrValue;
  if (size == 0 || ((ea | io | size) & 0xFFFFF)) return kErrAlign;
  // The end may touch the limit: io 0x0FF00000 with size 0x100000 ends at 0x10000000 and passes,
  // while 0x200000 is refused.
  if (!fits(ea, size) || uint64_t(io) + size > 0x10000000) return kErrValue;
  for (int i = 0; i < S.io_map_high_water; i++) {
    const GcmIoMapRow& r = S.io_maps[i];
    if (r.used && (overlaps(ea, size, r.ea, r.size) || overlaps(io, size, r.io, r.size))) return kErrMapped;
  }
  return map_ea_io(ea, io, size);
}

// An index that is too large reads as 0, which the caller cannot tell from a report whose value is
// 0.
uint32_t get_report(uint32_t index) { return index > 0xFFFF ? 0 : S.reports[index].value; }
// The query also writes: it puts the current host time into the report's timer and refreshes the
// guest copy, leaving the report's value alone. A second call on the same index replaces the first
// time.
uint64_t get_time_stamp(uint32_t index) {
  if (index > 0xFFFF) return 0;
  uint64_t t = gcm_now_ns();
  S.reports[index].timer = t;
  gcm_publish_report(index);
  return t;
}
// The guest address of the copy of record index, or 0 with a warning past the last.
uint32_t record_address(uint32_t index, uint32_t count, uint32_t copies, uint32_t size, const char* name) {
  if (index >= count) {
    std::printf("[cellGcmSys] WARNING: %s index %u out of range\n", name, index);
    return 0;
  }
  // Returns the address of the guest copy, so the caller sees what was last published, not the
  // host record itself.
  return ctl(copies) + index * size;
}

uint32_t set_tile(uint32_t index, uint32_t location, uint32_t offset, uint32_t size, uint32_t pitch, uint32_t comp,
                  uint32_t base, uint32_t bank) {
  std::printf("[cellGcmSys] SetTile(index=%u, loc=%u, offset=0x%X, size=0x%X, pitch=%u)\n", index, location, offset,
              size, pitch);
  // The low byte of the index selects the tile, so 0x103 means tile 3; the bound is tested after
  // the masking.
  uint32_t i = index & 0xFF;
  if (i >= kGcmTiles) return kErrValue;
  // The first word packs the pitch above the location: pitch 0x1400 at location 1 gives 0x140001.
  // The second is the last byte inside the tile: offset 0x200000 with size 0x100000 gives
  // 0x2FFFFF. The closing 0 is the bound flag, so setting a tile again also unbinds it until
  // bind_tile.
  S.tiles[i] = {pitch << 8 | (location & 0xFF), offset + size - 1, pitch, comp & 0xFF, offset, size, base & 0xFFFF,
                bank & 0xFF, 0};
  publish_tile(i);
  return 0;
}
// Changes the flag alone and publishes the record again; the geometry from set_tile survives an
// unbind and a later bind.
uint32_t bind_tile(uint32_t index, uint32_t bound) {
  std::printf(bound ? "[cellGcmSys] BindTile(index=%u)\n" : "[cellGcmSys] UnbindTile(index=%u)\n", index);
  uint32_t i = index & 0xFF;
  if (i >= kGcmTiles) return kErrValue;
  S.tiles[i].bound = bound;
  publish_tile(i);
  return 0;
}
// Works as bind_tile does, on the zcull records.
uint32_t bind_zcull(uint32_t index, uint32_t bound) {
  std::printf(bound ? "[cellGcmSys] BindZcull(index=%u)\n" : "[cellGcmSys] UnbindZcull(index=%u)\n", index);
  uint32_t i = index & 0xFF;
  if (i >= kGcmZculls) return kErrValue;
  S.zculls[i].bound = bound;
  publish_zcull(i);
  return 0;
}

// The entries must stay in ascending order, because cellGcmGetTiledPitchSize takes the first one
// that is large enough.
constexpr uint32_t kTiledPitches[] = {512,   768,   1024,  1280,  1536,  1792,  2048,  2560,  3072,  3328,  3584,
                                      4096,  5120,  6144,  6656,  7168,  8192,  10240, 12288, 13312, 14336, 16384,
                                      20480, 24576, 26624, 28672, 32768, 40960, 49152, 53248, 57344, 65536};

// What the used rows leave of 256MB: mappings of 1MB and 4MB leave 0x0FB00000. The sum is 64 bits
// wide, and a total beyond the limit gives 0 instead of wrapping.
uint32_t max_io_map_size() {
  uint64_t sum = 0;
  for (const GcmIoMapRow& r : S.io_maps)
    if (r.used) sum += r.size;
  return sum > 0x10000000 ? 0 : uint32_t(0x10000000 - sum);
}

// Code 0 stays 0 for success; other codes take the error form that lv2_err gives.
uint64_t ok_or(uint32_t code) { return code ? lv2_err(code) : 0; }

}  // namespace

void gcm_publish_report(uint32_t index) {
  if (index >= kGcmReports) return;
  const GcmReport& r = S.reports[index];
  // The timer goes in with its high word first. As put_words swaps each word by itself, the guest
  // can read the first eight bytes as one big-endian 64-bit number.
  uint32_t w[4] = {uint32_t(r.timer >> 32), uint32_t(r.timer), r.value, r.zero};
  put_words(ctl(kGcmReportCopies) + index * 16, w, 4);
}

// Address 0 counts as a missing out pointer, whatever the range check would say of it.
bool gcm_out_ok(uint32_t ea, uint64_t n) { return ea && guest_range_ok(ea, n); }

// A store to a bad address is dropped without a word, so callers that owe the guest an error test
// gcm_out_ok first.
void gcm_store_u32(uint32_t ea, uint32_t value) {
  if (!guest_range_ok(ea, 4)) return;
  // Labels, the get register and pixels: guest threads poll them without an ordering the
  // race checker sees.
  racy_scope racy;
  guest_write32(ea, value);
}

uint64_t gcm_now_ns() {
  // The frequency is read once and kept. Ticks scale to nanoseconds by 1e9 / freq: at 10 MHz, 25
  // ticks are 2500 ns.
  static const double freq = double(host_perf_frequency());
  return uint64_t(double(host_perf_counter()) * 1e9 / freq);
}

// ---- IO map ----

void gcm_map_pages(uint32_t ea, uint32_t io, uint32_t size) {
  // Both ranges must end by 4GB, or the loop below would index past row 4095. This function fills
  // the page tables alone; its callers record the io_maps row.
  if (!fits(ea, size) || !fits(io, size)) {
    static report_cap cap{16};
    if (cap.take())
      std::fprintf(stderr, "[cellGcmSys] WARNING: IO map ea 0x%08X io 0x%08X size 0x%X runs past 4GB; refused\n", ea,
                   io, size);
    return;
  }
  bump_generation();
  // A partial last megabyte still gets a row, since the count is rounded up.
  uint64_t n = page_count(size);
  for (uint64_t k = 0; k < n; k++) set_rows(uint32_t((ea >> 20) + k), uint32_t((io >> 20) + k));
}

uint32_t cellGcmResolveIO(uint32_t io) {
  // Guest page 0 is treated like an unmapped row, so a result of 0 clearly means failure. With IO
  // page 2 mapped to guest page 0x305, io 0x00212345 resolves to 0x30512345.
  uint16_t row = gcm_tables.io_to_ea[io >> 20].load(std::memory_order_relaxed);
  return row == 0 || row == kGcmUnmapped ? 0 : (uint32_t(row) << 20) | (io & 0xFFFFF);
}

// An offset alone does not say whether it means local or IO memory. Megabytes marked by
// address_to_offset are taken as local; the others try the IO table first and fall back to local
// memory. There is no failure result, so an unmapped offset comes back as a local address.
uint32_t cellGcmResolveOffset(uint32_t offset) {
  // The bound comes first, so that a large offset does not index past the end of local_touched.
  if (offset > 0x3FFFFFFF || !S.local_touched[offset >> 20].load(std::memory_order_relaxed)) {
    uint16_t row = gcm_tables.io_to_ea[offset >> 20].load(std::memory_order_relaxed);
    if (row != 0 && row != kGcmUnmapped) return (uint32_t(row) << 20) | (offset & 0xFFFFF);
  }
  return offset + S.config.local_address;
}

// Finds the lowest run of free IO pages between 1 and 255 that holds size bytes. 0xFFFFFFFF
// reports failure and cannot be mistaken for a result, as results are megabyte-aligned.
uint32_t gcm_find_free_io_run(uint32_t size) {
  if (size == 0 || size > 0xFFF00000) return 0xFFFFFFFF;
  uint32_t need = uint32_t(page_count(size)), run = 0;
  for (uint32_t p = 1; p < 256; p++) {
    // A mapped page sets the run back to 0, so the pages counted are consecutive.
    run = gcm_tables.io_to_ea[p].load(std::memory_order_relaxed) == kGcmUnmapped ? run + 1 : 0;
    // p is the last page of the run: if pages 5 to 7 are free and 3 are needed, the run is
    // complete at p = 7 and starts at 7 + 1 - 3 = 5, which gives 0x00500000.
    if (run == need) return (p + 1 - need) << 20;
  }
  return 0xFFFFFFFF;
}

// Notes SPU writes that land in IO-mapped memory as IO ranges in a ring of 16. Empty writes, those
// above 0x40000 bytes and those outside the recorded mappings leave no entry.
void gcm_spu_dma_hook(uint32_t ea, uint32_t size) {
  if (size == 0 || size > 0x40000) return;
  int rows = S.io_map_high_water;
  for (int i = 0; i < rows; i++) {
    const GcmIoMapRow& r = S.io_maps[i];
    if (!r.used || !r.size || ea < r.ea || uint64_t(ea) >= uint64_t(r.ea) + r.size) continue;
    uint32_t io = ea - r.ea + r.io;
    // A write that runs past the end of its mapping is dropped whole, not cut to fit.
    if (io == 0xFFFFFFFF || uint64_t(r.ea) + r.size - ea < size) return;
    // cellGcmInit clears the ring under this same lock.
    std::lock_guard<host_spinlock> g(S.spu_io_ring_lock);
    int idx = S.spu_io_ring_index;
    // The index names the next slot to fill, so the latest entry is one behind it: adding 15
    // modulo 16 takes index 0 back to slot 15.
    GcmSpuIoRange& prev = S.spu_io_ring[(idx + 15) % 16];
    // A write that continues the latest one extends it instead of using a slot: 0x1000 to 0x1080
    // followed by 0x80 bytes at 0x1080 becomes 0x1000 to 0x1100. Otherwise a new entry is made,
    // which replaces the oldest once the ring is full.
    if (prev.io_end == io) {
      prev.io_end = io + size;
    } else {
      S.spu_io_ring[idx] = {io, io + size};
      S.spu_io_ring_index = (idx + 1) % 16;
    }
    return;
  }
}

// Region claims hold no state here: a claim yields 0, and the reset below has nothing to undo.
uint32_t gcm_claim_region_by_size(uint32_t) { return 0; }
void gcm_reset_region_claims() {}

// ---- runtime entry points ----

uint32_t cellGcm_iomap_generation() { return S.io_map_generation.load(std::memory_order_acquire); }

uint32_t cellGcm_display_buffer_count() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < kGcmDisplayBuffers; i++) n += gcm_words::ld(S.display_buffer_set[i]) == 1;
  return n;
}

// Matches the exact start of a buffer, not an offset inside it. The set flag is tested too,
// because a cleared buffer has offset 0 and would otherwise match it.
uint32_t cellGcmOffsetIsDisplay(uint32_t offset) {
  for (uint32_t i = 0; i < kGcmDisplayBuffers; i++)
    if (gcm_words::ld(S.display_buffer_set[i]) && gcm_words::ld(S.display_buffers[i].offset) == offset) return 1;
  return 0;
}

// Brings the library up for a title that reaches the graphics system by syscalls. If Init has not
// run it runs here without an IO window; a local_size of 0 keeps the size already configured.
uint32_t cellGcm_syscall_bringup(uint32_t local_size) {
  if (!S.initialised) cellGcmInit(0x10000, 0, 0);
  if (local_size) S.config.local_size = local_size;
  // Published like the context: the drain starts on it.
  __atomic_store_n(&S.syscall_bringup, true, __ATOMIC_RELEASE);
  return S.config.local_address;
}

uint32_t cellGcm_control_guest_addr() { return ctl(kGcmPut); }

void cellGcm_syscall_iomap(uint32_t ea, uint32_t io, uint32_t size) {
  if (!fits(ea, size) || !fits(io, size)) {
    static report_cap cap{16};
    if (cap.take())
      std::fprintf(stderr, "[sys_rsx] iomap io=0x%08X <- ea=0x%08X size=0x%X runs past 4GB; refused\n", io, ea, size);
    return;
  }
  gcm_map_pages(ea, io, size);
  // Without a free row the pages stay mapped, but the range is missing from the size accounting
  // and the SPU write hook.
  int row = first_free_row();
  if (row >= 0) take_row(row, ea, io, size);
  // The first mapping made while no window is configured becomes the window that address_to_offset
  // falls back on; later ones leave it alone.
  if (S.config.io_size == 0) {
    S.config.io_address = ea;
    S.config.io_size = size;
  }
}

void cellGcm_syscall_iounmap(uint32_t io, uint32_t size) {
  uint16_t g = gcm_tables.io_to_ea[io >> 20].load(std::memory_order_relaxed);
  // Nothing is mapped at this IO page, so the tables and the generation stay as they are.
  if (g == kGcmUnmapped || g == 0) return;
  bump_generation();
  // The guest page was looked up for the first IO page alone, so clearing both directions takes
  // the range to be one contiguous mapping.
  if (size >= 0x100000) clear_rows(g, io >> 20, size >> 20);
}

void cellGcm_syscall_set_fifo(uint32_t put, uint32_t get) {
  gcm_store_u32(ctl(kGcmPut), put);
  gcm_store_u32(ctl(kGcmGet), get);
  // The get position is held twice, in the guest's register and here, and the two have to move
  // together.
  S.get_offset = get;
  // A RETURN of the new FIFO must not resume at a call site of the old one.
  gcm_words::st(fifo_drain.fifo_call_return, 0u);
}

// ---- firmware functions ----

uint32_t cellGcmInit(uint32_t cmd_size, uint32_t io_size, uint32_t io_addr) {
  std::printf("[cellGcmSys] Init(cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%08X)\n", cmd_size, io_size, io_addr);
  // A second Init is refused before the reset, so the mappings and buffers of the first one
  // survive it.
  if (S.initialised) {
    std::puts("[cellGcmSys] WARNING: already initialized");
    return kErrFailure;
  }
  // The reset has to come before the window is mapped, because it unmaps every page and empties
  // the rows.
  reset_state();
  S.config = {kGcmLocalAddress, io_addr, kGcmLocalSize, io_size, 650000000, 500000000};
  S.last_flip_time_ns = gcm_now_ns();
  if (io_addr && io_size) {
    if (!fits(io_addr, io_size)) {
      // The window would run past the last page-table row; init goes on without one.
      std::fprintf(stderr, "[cellGcmSys] WARNING: Init IO window ea 0x%08X size 0x%X runs past 4GB; not mapped\n",
                   io_addr, io_size);
      S.config.io_address = 0;
      S.config.io_size = 0;
    } else {
      // The window starts at IO offset 0, so an address in it converts to its distance from
      // io_addr.
      gcm_map_pages(io_addr, 0, io_size);
      // Row 0 can be filled directly, since the reset has just emptied the rows.
      S.io_maps[0] = {io_addr, 0, io_size, 1};
      S.io_map_high_water = 1;
      S.io_map_count = 1;
    }
  }
  // Equal put and get positions mean that the FIFO has nothing to run.
  gcm_store_u32(ctl(kGcmPut), 0);
  gcm_store_u32(ctl(kGcmGet), 0);
  gcm_store_u32(ctl(kGcmRef), 0);
  {
    std::lock_guard<host_spinlock> g(S.spu_io_ring_lock);
    std::memset(S.spu_io_ring, 0, sizeof S.spu_io_ring);
    S.spu_io_ring_index = 0;
  }
  // Installed after the ring is cleared, so the hook starts with an empty ring on the first Init.
  spu_dma_write_hook = gcm_spu_dma_hook;
  // Set last, as map_main_memory and the auto-mapping in address_to_offset take it as proof that
  // the state is ready.
  S.initialised = true;
  return 0;
}

uint32_t cellGcmSetupContext(uint32_t ctx_out, uint32_t cmd_size, uint32_t io_size, uint32_t io_addr,
                             uint32_t (*alloc)(uint32_t, uint32_t), void (*store32)(uint32_t, uint32_t)) {
  // The command buffer is at least 0x10000 bytes: a smaller request is raised to that, a larger
  // one is kept.
  uint32_t size = cmd_size >= 0x10001 ? cmd_size : 0x10000;
  if (io_addr || !alloc) {
    cellGcmInit(size, io_size, io_addr);
    if (!alloc) return 0;
  } else {
    // With no buffer from the caller one is allocated, aligned to a megabyte as the IO map's pages
    // are; an io_size of 0 asks for 1MB.
    io_addr = alloc(io_size ? io_size : 0x100000, 0x100000);
    cellGcmInit(size, io_size, io_addr);
  }
  uint32_t ctx = alloc(16, 16);
  if (!ctx || !store32) return ctx;
  bool end_full = env_begins("GCM_CTX_END_FULL", '1');
  // The context is four words: begin, end, current and the callback. For io_addr 0x30000000 and
  // size 0x10000 the end is 0x3000FFFC, one word short of the buffer's end, or 0x30010000 when the
  // switch begins with 1. Current starts equal to begin, for an empty buffer.
  store32(ctx, io_addr);
  store32(ctx + 4, io_addr + size - (end_full ? 0 : 4));
  store32(ctx + 8, io_addr);
  uint32_t desc = alloc(8, 8);
  // The callback word points to this two-word descriptor, not to the hook itself. If the
  // allocation fails the context is given a callback of 0.
  if (desc) {
    store32(desc, ctl(kGcmRecycleHook));
    store32(desc + 4, 0);
  }
  store32(ctx + 12, desc);
  if (ctx_out && guest_range_ok(ctx_out, 4)) store32(ctx_out, ctx);
  // Stored before the release below, so a thread that sees the context address also sees where the
  // title keeps its pointer to it.
  gcm_words::st(S.context_ptr_addr, ctx_out);
  // The drain, already running, starts on the context: the release publishes the set-up
  // state and the context record before it.
  __atomic_store_n(&S.context_addr, ctx, __ATOMIC_RELEASE);
  return ctx;
}

uint32_t cellGcmSetDisplayBuffer(uint32_t id, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height) {
  std::printf("[cellGcmSys] SetDisplayBuffer(id=%u, offset=0x%X, pitch=%u, %ux%u)\n", id, offset, pitch, width, height);
  if (id >= kGcmDisplayBuffers) return kErrValue;
  // The value 1 matters: cellGcm_display_buffer_count counts flags that equal 1. The copy for the
  // guest is made afterwards, from the stored record.
  store_display(id, {offset, pitch, width, height}, 1);
  publish_display(id);
  // The hooks are optional, so each is tested before its call; the renderer hears of the buffer
  // while live drawing is enabled.
  if (gcm_renderer.live_draw_enabled && gcm_renderer.live_draw_enabled() && gcm_renderer.register_display_buffer)
    gcm_renderer.register_display_buffer(id, 0, offset, pitch, width, height);
  return 0;
}

void cellGcmTerminate() {
  std::puts("[cellGcmSys] Terminate");
  // With the flag down, MapMainMemory and auto-mapping are refused and a later Init is accepted
  // again.
  S.initialised = false;
  reset_state();
  S.config = {};
  S.last_flip_time_ns = 0;
}

// ---- main-table rows ----

uint64_t hle_cellGcm_iomap_generation(TW_HLE_ARGS) { return cellGcm_iomap_generation(); }
TW_HLE_MAIN(cellGcm_iomap_generation, hle_cellGcm_iomap_generation);
uint64_t hle_cellGcm_display_buffer_count(TW_HLE_ARGS) { return cellGcm_display_buffer_count(); }
TW_HLE_MAIN(cellGcm_display_buffer_count, hle_cellGcm_display_buffer_count);
// The alternative method engine is never created in this system, so there is nothing to replay into.
uint64_t cellGcm_replay_display_buffers_to_engine(TW_HLE_ARGS) { return 0; }
TW_HLE_MAIN(cellGcm_replay_display_buffers_to_engine, cellGcm_replay_display_buffers_to_engine);
uint64_t hle_cellGcmOffsetIsDisplay(TW_HLE_ARGS) { return cellGcmOffsetIsDisplay(uint32_t(r3)); }
TW_HLE_MAIN(cellGcmOffsetIsDisplay, hle_cellGcmOffsetIsDisplay);
uint64_t hle_cellGcmResolveOffset(TW_HLE_ARGS) { return cellGcmResolveOffset(uint32_t(r3)); }
TW_HLE_MAIN(cellGcmResolveOffset, hle_cellGcmResolveOffset);
uint64_t hle_cellGcmResolveIO(TW_HLE_ARGS) { return cellGcmResolveIO(uint32_t(r3)); }
TW_HLE_MAIN(cellGcmResolveIO, hle_cellGcmResolveIO);
uint64_t hle_cellGcmResolveLocated(TW_HLE_ARGS) { return cellGcmResolveLocated(uint32_t(r3), uint32_t(r4)); }
TW_HLE_MAIN(cellGcmResolveLocated, hle_cellGcmResolveLocated);
uint64_t hle_cellGcm_syscall_bringup(TW_HLE_ARGS) { return cellGcm_syscall_bringup(uint32_t(r3)); }
TW_HLE_MAIN(cellGcm_syscall_bringup, hle_cellGcm_syscall_bringup);
uint64_t hle_cellGcm_control_guest_addr(TW_HLE_ARGS) { return cellGcm_control_guest_addr(); }
TW_HLE_MAIN(cellGcm_control_guest_addr, hle_cellGcm_control_guest_addr);
uint64_t hle_cellGcm_syscall_iomap(TW_HLE_ARGS) {
  cellGcm_syscall_iomap(uint32_t(r3), uint32_t(r4), uint32_t(r5));
  return 0;
}
TW_HLE_MAIN(cellGcm_syscall_iomap, hle_cellGcm_syscall_iomap);
uint64_t hle_cellGcm_syscall_iounmap(TW_HLE_ARGS) {
  cellGcm_syscall_iounmap(uint32_t(r3), uint32_t(r4));
  return 0;
}
TW_HLE_MAIN(cellGcm_syscall_iounmap, hle_cellGcm_syscall_iounmap);
uint64_t hle_cellGcm_syscall_set_fifo(TW_HLE_ARGS) {
  cellGcm_syscall_set_fifo(uint32_t(r3), uint32_t(r4));
  return 0;
}
TW_HLE_MAIN(cellGcm_syscall_set_fifo, hle_cellGcm_syscall_set_fifo);

uint64_t hle_cellGcmInit(TW_HLE_ARGS) { return ok_or(cellGcmInit(uint32_t(r3), uint32_t(r4), uint32_t(r5))); }
TW_HLE_MAIN(cellGcmInit, hle_cellGcmInit);
uint64_t hle_cellGcmSetupContext(TW_HLE_ARGS) {
  // Supplies the guest allocator and the guest store that cellGcmSetupContext takes as parameters.
  return cellGcmSetupContext(uint32_t(r3), uint32_t(r4), uint32_t(r5), uint32_t(r6), guest_bump_alloc, gcm_store_u32);
}
TW_HLE_MAIN(cellGcmSetupContext, hle_cellGcmSetupContext);

uint64_t cellGcmGetConfiguration(TW_HLE_ARGS) {
  uint32_t out = uint32_t(r3);
  if (!gcm_out_ok(out, 24)) return lv2_err(kErrValue);
  // Copies the first six words of the configuration in the order cellGcmInit fills them: both
  // addresses, both sizes, then the last two numbers.
  put_words(out, &S.config, 6);
  return 0;
}
TW_HLE_MAIN(cellGcmGetConfiguration, cellGcmGetConfiguration);
uint64_t cellGcmGetControlRegister(TW_HLE_ARGS) { return ctl(kGcmPut); }
TW_HLE_MAIN(cellGcmGetControlRegister, cellGcmGetControlRegister);
uint64_t cellGcmGetCurrentField(TW_HLE_ARGS) { return 0; }
TW_HLE_MAIN(cellGcmGetCurrentField, cellGcmGetCurrentField);
uint64_t hle_cellGcmSetDisplayBuffer(TW_HLE_ARGS) {
  return ok_or(cellGcmSetDisplayBuffer(uint32_t(r3), uint32_t(r4), uint32_t(r5), uint32_t(r6), uint32_t(r7)));
}
TW_HLE_MAIN(cellGcmSetDisplayBuffer, hle_cellGcmSetDisplayBuffer);

// Gives the guest a snapshot of both page tables. A mapping made afterwards shows up there once
// this is called again.
uint64_t cellGcmGetOffsetTable(TW_HLE_ARGS) {
  uint32_t out = uint32_t(r3);
  if (!gcm_out_ok(out, 8)) return lv2_err(kErrValue);
  uint16_t buf[kGcmPages];
  for (uint32_t i = 0; i < kGcmPages; i++) buf[i] = __builtin_bswap16(gcm_tables.ea_to_io[i].load());
  guest_write_bytes(ctl(kGcmEaTableCopy), buf, sizeof buf);
  // The buffer is used for both tables, so the first has to be written out before this loop fills
  // it again.
  for (uint32_t i = 0; i < kGcmPages; i++) buf[i] = __builtin_bswap16(gcm_tables.io_to_ea[i].load());
  guest_write_bytes(ctl(kGcmIoTableCopy), buf, sizeof buf);
  uint32_t rec[2] = {ctl(kGcmEaTableCopy), ctl(kGcmIoTableCopy)};
  put_words(out, rec, 2);
  return 0;
}
TW_HLE_MAIN(cellGcmGetOffsetTable, cellGcmGetOffsetTable);

uint64_t cellGcmAddressToOffset(TW_HLE_ARGS) { return ok_or(address_to_offset(uint32_t(r3), uint32_t(r4))); }
TW_HLE_MAIN(cellGcmAddressToOffset, cellGcmAddressToOffset);
uint64_t cellGcmMapMainMemory(TW_HLE_ARGS) {
  return ok_or(map_main_memory(uint32_t(r3), uint32_t(r4), uint32_t(r5)));
}
TW_HLE_MAIN(cellGcmMapMainMemory, cellGcmMapMainMemory);
uint64_t cellGcmMapEaIoAddress(TW_HLE_ARGS) { return ok_or(map_ea_io(uint32_t(r3), uint32_t(r4), uint32_t(r5))); }
TW_HLE_MAIN(cellGcmMapEaIoAddress, cellGcmMapEaIoAddress);
uint64_t cellGcmMapEaIoAddressWithFlags(TW_HLE_ARGS) {
  return ok_or(map_with_flags(uint32_t(r3), uint32_t(r4), uint32_t(r5), uint32_t(r6)));
}
TW_HLE_MAIN(cellGcmMapEaIoAddressWithFlags, cellGcmMapEaIoAddressWithFlags);
uint64_t cellGcmUnmapEaIoAddress(TW_HLE_ARGS) {
  // The address must be the start of a mapping; an address further inside it is reported as a
  // failure and nothing is unmapped.
  int row = used_row_where(true, uint32_t(r3));
  if (row < 0) return lv2_err(kErrFailure);
  std::printf("[cellGcmSys] UnmapEaIoAddress(ea=0x%08X)\n", uint32_t(r3));
  return unmap_row(row);
}
TW_HLE_MAIN(cellGcmUnmapEaIoAddress, cellGcmUnmapEaIoAddress);
uint64_t cellGcmUnmapIoAddress(TW_HLE_ARGS) {
  int row = used_row_where(false, uint32_t(r3));
  if (row < 0) return lv2_err(kErrFailure);
  std::printf("[cellGcmSys] UnmapIoAddress(io=0x%08X)\n", uint32_t(r3));
  return unmap_row(row);
}
TW_HLE_MAIN(cellGcmUnmapIoAddress, cellGcmUnmapIoAddress);
uint64_t cellGcmIoOffsetToAddress(TW_HLE_ARGS) {
  uint32_t io = uint32_t(r3), out = uint32_t(r4);
  if (!gcm_out_ok(out, 4)) return lv2_err(kErrValue);
  uint32_t ea = gcm_io_to_ea_addr(io);
  // The table row, not the computed address, decides whether the conversion failed; the guest then
  // gets 0 as well as the error.
  if (gcm_tables.io_to_ea[io >> 20].load(std::memory_order_relaxed) == kGcmUnmapped) {
    std::printf("[cellGcmSys] WARNING: IoOffsetToAddress failed for 0x%08X\n", io);
    gcm_store_u32(out, 0);
    return lv2_err(kErrFailure);
  }
  gcm_store_u32(out, ea);
  return 0;
}
TW_HLE_MAIN(cellGcmIoOffsetToAddress, cellGcmIoOffsetToAddress);
uint64_t cellGcmMapLocalMemory(TW_HLE_ARGS) {
  uint32_t addr_out = uint32_t(r3), size_out = uint32_t(r4);
  // Both pointers are checked before either store, so a refused call writes neither value.
  if (!gcm_out_ok(addr_out, 4) || !gcm_out_ok(size_out, 4)) return lv2_err(kErrValue);
  gcm_store_u32(addr_out, S.config.local_address);
  gcm_store_u32(size_out, S.config.local_size);
  std::printf("[cellGcmSys] MapLocalMemory(address=0x%08X, size=0x%X)\n", S.config.local_address, S.config.local_size);
  return 0;
}
TW_HLE_MAIN(cellGcmMapLocalMemory, cellGcmMapLocalMemory);

uint64_t cellGcmGetMaxIoMapSize(TW_HLE_ARGS) { return max_io_map_size(); }
TW_HLE_MAIN(cellGcmGetMaxIoMapSize, cellGcmGetMaxIoMapSize);
uint64_t cellGcmReserveIoMapSize(TW_HLE_ARGS) {
  uint32_t size = uint32_t(r3);
  // Reservations are plain accounting: they choose no address and set no rows. With 0x0FB00000
  // free and 0x100000 reserved, 0x0FA00000 can still be reserved.
  uint32_t room = max_io_map_size() - S.reserved_io_size;
  if (room < size) return lv2_err(kErrFailure);
  S.reserved_io_size += size;
  return 0;
}
TW_HLE_MAIN(cellGcmReserveIoMapSize, cellGcmReserveIoMapSize);
uint64_t cellGcmUnreserveIoMapSize(TW_HLE_ARGS) {
  uint32_t size = uint32_t(r3);
  // Giving back more than is reserved is refused, which keeps the unsigned total from wrapping.
  if (S.reserved_io_size < size) return lv2_err(kErrFailure);
  S.reserved_io_size -= size;
  return 0;
}
TW_HLE_MAIN(cellGcmUnreserveIoMapSize, cellGcmUnreserveIoMapSize);

uint64_t cellGcmGetLabelAddress(TW_HLE_ARGS) {
  // Labels are 16 bytes apart and the index wraps at 256: 0x41 and 0x141 both give base + 0x410.
  uint32_t ea = gcm_control_base + 16 * (uint32_t(r3) & 0xFF);
  static report_cap cap{32};
  if (cap.take()) std::fprintf(stderr, "[cellGcmSys] GetLabelAddress(0x%X) -> 0x%08X\n", uint32_t(r3), ea);
  return ea;
}
TW_HLE_MAIN(cellGcmGetLabelAddress, cellGcmGetLabelAddress);
uint64_t cellGcmGetNotifyDataAddress(TW_HLE_ARGS) {
  uint32_t index = uint32_t(r3);
  // Notify records lie from IO address 0x0F100000, which is page 241, so that page must be mapped.
  // The last of the 256 records starts at 64 * 255 = 0x3FC0, still inside the same page.
  if (index > 255 || gcm_tables.io_to_ea[241].load(std::memory_order_relaxed) == kGcmUnmapped) return 0;
  return gcm_io_to_ea_addr(0x0F100000 + 64 * index);
}
TW_HLE_MAIN(cellGcmGetNotifyDataAddress, cellGcmGetNotifyDataAddress);

uint64_t cellGcmGetReport(TW_HLE_ARGS) {
  uint32_t type = uint32_t(r3), index = uint32_t(r4), v = get_report(index);
  static std::atomic<uint32_t> calls{0};
  uint32_t n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  // Logs the first eight calls and then one in 2000, as a title may poll this.
  if (n <= 8 || n % 2000 == 0)
    std::printf("[cellGcmSys] GetReport(type=%u, index=%u) -> %u%c", type, index, v, '\n');
  return v;
}
TW_HLE_MAIN(cellGcmGetReport, cellGcmGetReport);
uint64_t cellGcmGetReportDataLocation(TW_HLE_ARGS) { return get_report(uint32_t(r3)); }
TW_HLE_MAIN(cellGcmGetReportDataLocation, cellGcmGetReportDataLocation);
uint64_t cellGcmGetTimeStamp(TW_HLE_ARGS) { return get_time_stamp(uint32_t(r3)); }
TW_HLE_MAIN(cellGcmGetTimeStamp, cellGcmGetTimeStamp);
// Shares the report array with cellGcmGetTimeStamp; the location argument is not looked at.
uint64_t cellGcmGetTimeStampLocation(TW_HLE_ARGS) { return get_time_stamp(uint32_t(r3)); }
TW_HLE_MAIN(cellGcmGetTimeStampLocation, cellGcmGetTimeStampLocation);
uint64_t cellGcmGetReportDataAddress(TW_HLE_ARGS) { return record_address(uint32_t(r3), kGcmReports, kGcmReportCopies, 16, "GetReportDataAddress"); }
TW_HLE_MAIN(cellGcmGetReportDataAddress, cellGcmGetReportDataAddress);
uint64_t cellGcmGetReportDataAddressLocation(TW_HLE_ARGS) {
  return record_address(uint32_t(r3), kGcmReports, kGcmReportCopies, 16, "GetReportDataAddressLocation");
}
TW_HLE_MAIN(cellGcmGetReportDataAddressLocation, cellGcmGetReportDataAddressLocation);

uint64_t cellGcmSetTile(TW_HLE_ARGS) {
  return ok_or(set_tile(uint32_t(r3), uint32_t(r4), uint32_t(r5), uint32_t(r6), uint32_t(r7), uint32_t(r8),
                        uint32_t(r9), uint32_t(r10)));
}
TW_HLE_MAIN(cellGcmSetTile, cellGcmSetTile);
// The second name runs the same handler with the same arguments.
TW_HLE_MAIN(cellGcmSetTileInfo, cellGcmSetTile);
uint64_t cellGcmBindTile(TW_HLE_ARGS) { return ok_or(bind_tile(uint32_t(r3), 1)); }
TW_HLE_MAIN(cellGcmBindTile, cellGcmBindTile);
uint64_t cellGcmUnbindTile(TW_HLE_ARGS) { return ok_or(bind_tile(uint32_t(r3), 0)); }
TW_HLE_MAIN(cellGcmUnbindTile, cellGcmUnbindTile);
uint64_t cellGcmSetInvalidateTile(TW_HLE_ARGS) {
  std::printf("[cellGcmSys] SetInvalidateTile(index=%u)\n", uint32_t(r3));
  uint32_t i = uint32_t(r3) & 0xFF;
  if (i >= kGcmTiles) return lv2_err(kErrValue);
  // Zeroes the whole record, bound flag included, so the tile is unbound as well and its guest
  // copy is cleared.
  S.tiles[i] = {};
  publish_tile(i);
  return 0;
}
TW_HLE_MAIN(cellGcmSetInvalidateTile, cellGcmSetInvalidateTile);
uint64_t cellGcmGetTileInfo(TW_HLE_ARGS) {
  return record_address(uint32_t(r3) & 0xFF, kGcmTiles, kGcmTileCopies, 36, "GetTileInfo");
}
TW_HLE_MAIN(cellGcmGetTileInfo, cellGcmGetTileInfo);

uint64_t cellGcmSetZcull(TW_HLE_ARGS) {
  uint32_t index = uint32_t(r3), offset = uint32_t(r4), width = uint32_t(r5), height = uint32_t(r6);
  std::printf("[cellGcmSys] SetZcull(index=%u, offset=0x%X, %ux%u)\n", index, offset, width, height);
  uint32_t i = index & 0xFF;
  if (i >= kGcmZculls) return lv2_err(kErrValue);
  // The first eight arguments arrive in r3 to r10, and the ninth to twelfth come from the caller's
  // stack. The closing 0 leaves the region unbound until cellGcmBindZcull.
  S.zculls[i] = {offset,       width,        height,       uint32_t(r7), uint32_t(r8), uint32_t(r9),
                 uint32_t(r10), stack_arg(9), stack_arg(10), stack_arg(11), stack_arg(12), 0};
  publish_zcull(i);
  return 0;
}
TW_HLE_MAIN(cellGcmSetZcull, cellGcmSetZcull);
uint64_t cellGcmBindZcull(TW_HLE_ARGS) { return ok_or(bind_zcull(uint32_t(r3), 1)); }
TW_HLE_MAIN(cellGcmBindZcull, cellGcmBindZcull);
uint64_t cellGcmUnbindZcull(TW_HLE_ARGS) { return ok_or(bind_zcull(uint32_t(r3), 0)); }
TW_HLE_MAIN(cellGcmUnbindZcull, cellGcmUnbindZcull);
// The index is not masked to its low byte here, as it is in cellGcmSetZcull; one past the last
// region gets a warning and 0.
uint64_t cellGcmGetZcullInfo(TW_HLE_ARGS) {
  return record_address(uint32_t(r3), kGcmZculls, kGcmZcullCopies, 48, "GetZcullInfo");
}
TW_HLE_MAIN(cellGcmGetZcullInfo, cellGcmGetZcullInfo);
uint64_t cellGcmGetDisplayInfo(TW_HLE_ARGS) {
  return record_address(uint32_t(r3), kGcmDisplayBuffers, kGcmDisplayCopies, 16, "GetDisplayInfo");
}
TW_HLE_MAIN(cellGcmGetDisplayInfo, cellGcmGetDisplayInfo);

// Rounds a pitch up to the next one in the table: 5120 stays 5120 and 5121 becomes 6144. Pitch 0
// and pitches above 65536 give 0.
uint64_t cellGcmGetTiledPitchSize(TW_HLE_ARGS) {
  uint32_t pitch = uint32_t(r3), v = 0;
  if (pitch)
    for (uint32_t p : kTiledPitches)
      if (p >= pitch) {
        v = p;
        break;
      }
  static report_cap cap{4};
  if (cap.take()) std::fprintf(stderr, "[cellGcmSys] GetTiledPitchSize(0x%X) -> 0x%X\n", pitch, v);
  return v;
}
TW_HLE_MAIN(cellGcmGetTiledPitchSize, cellGcmGetTiledPitchSize);

uint64_t cellGcmSetDefaultCommandBuffer(TW_HLE_ARGS) {
  std::puts("[cellGcmSys] SetDefaultCommandBuffer");
  uint32_t ptr = S.context_ptr_addr, ctx = S.context_addr;
  // Does its work when the switch is set and cellGcmSetupContext has recorded both addresses;
  // otherwise the call just reports success.
  if (env_set("GCM_DEFAULT_CTX_REPOINT") && ptr && ctx && guest_range_ok(ctx, 16) && guest_range_ok(ptr, 4)) {
    // Copies the begin word over the current word, which rewinds the context to the start of its
    // buffer before the title's pointer is set back to it.
    gcm_store_u32(ctx + 8, guest_read32(ctx));
    gcm_store_u32(ptr, ctx);
    std::printf("[cellGcmSys] SetDefaultCommandBuffer: repointed gCellGcmCurrentContext@0x%08X -> 0x%08X\n", ptr, ctx);
  }
  return 0;
}
TW_HLE_MAIN(cellGcmSetDefaultCommandBuffer, cellGcmSetDefaultCommandBuffer);
uint64_t cellGcmInitDefaultFifoMode(TW_HLE_ARGS) {
  return uint32_t(std::printf("[cellGcmSys] InitDefaultFifoMode(mode=%d)\n", int32_t(r3)));
}
TW_HLE_MAIN(cellGcmInitDefaultFifoMode, cellGcmInitDefaultFifoMode);
uint64_t cellGcmSetDefaultFifoSize(TW_HLE_ARGS) {
  std::printf("[cellGcmSys] SetDefaultFifoSize(0x%X)\n", uint32_t(r3));
  return 0;
}
TW_HLE_MAIN(cellGcmSetDefaultFifoSize, cellGcmSetDefaultFifoSize);
uint64_t cellGcmGetDefaultCommandWordSize(TW_HLE_ARGS) { return 0x400; }
TW_HLE_MAIN(cellGcmGetDefaultCommandWordSize, cellGcmGetDefaultCommandWordSize);
uint64_t cellGcmGetDefaultSegmentWordSize(TW_HLE_ARGS) { return 0x100; }
TW_HLE_MAIN(cellGcmGetDefaultSegmentWordSize, cellGcmGetDefaultSegmentWordSize);
uint64_t cellGcmSetDebugOutputLevel(TW_HLE_ARGS) {
  return uint32_t(std::printf("[cellGcmSys] SetDebugOutputLevel(level=%u)\n", uint32_t(r3)));
}
TW_HLE_MAIN(cellGcmSetDebugOutputLevel, cellGcmSetDebugOutputLevel);
uint64_t cellGcmDumpGraphicsError(TW_HLE_ARGS) {
  return uint32_t(std::puts("[cellGcmSys] DumpGraphicsError (no-op)"));
}
TW_HLE_MAIN(cellGcmDumpGraphicsError, cellGcmDumpGraphicsError);
uint64_t cellGcmCallback(TW_HLE_ARGS) { return 0; }
TW_HLE_MAIN(cellGcmCallback, cellGcmCallback);
uint64_t cellGcmSortRemapEaIoAddress(TW_HLE_ARGS) { return 0; }
TW_HLE_MAIN(cellGcmSortRemapEaIoAddress, cellGcmSortRemapEaIoAddress);
// cellGcmTerminate has no result of its own, so the guest is given 0.
uint64_t hle_cellGcmTerminate(TW_HLE_ARGS) {
  cellGcmTerminate();
  return 0;
}
TW_HLE_MAIN(cellGcmTerminate, hle_cellGcmTerminate);
