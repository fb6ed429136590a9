// The 2D engine. Every address it forms is summed in 64 bits and every guest byte
// goes through a bounds test (guest space and stack guard pages): a pixel or a row
// out of range is skipped and counted, never wrapped onto low memory. Whole rows of a
// 1:1 blit move at once, under the coherence lock only when an SPU holds one of the
// destination lines.
#include "gcm/gcm2d.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "core/resv.h"
#include "core/tsan_racy.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "host/time.h"

// Turns register writes of the 2D engine into copies in guest memory. gcm2d_subchannel_method
// routes a write by subchannel to a handler that mostly just stores it in gcm2d. Two writes act at
// once: inline data stores a pixel, and the input point (0x40C) runs nv3089_blit on whatever the
// registers hold by then, so surfaces, sizes and steps must be written before it. The blit is
// offered to the live-draw renderer first, then goes to swizzle_copy or linear_copy. Skipped
// pixels and rows and the path taken are counted in nv3089_stats_state.
Gcm2dState gcm2d{};
Nv3089Stats nv3089_stats_state{};
gcm2d_live_hooks gcm2d_live{};

namespace {

Gcm2dState& G = gcm2d;
Nv3089Stats& St = nv3089_stats_state;

// The one handle treated as main memory; any other value selects local memory.
constexpr uint32_t kMainDma = 0xFEED0001u;
constexpr uint32_t kOne = 0x100000;  // 1.0 in 12.20

// Limits the messages about unhandled subchannels, not the handling itself. 0 silences them.
const env_cached<uint32_t> unh_limit{[] { return env_u32("GCM2D_DBG", 8); }};
const env_cached<uint32_t> trace_on{[] { return env_u32("GCM2D_TRACE", 0); }};
const env_cached<uint32_t> blit_dbg{[] { return env_u32("NV3089_DBG", 0); }};
const env_cached<uint32_t> swizzle_blit{[] { return env_u32("NV309E_BLIT", 1); }};
const env_cached<uint32_t> row_copy{[] { return env_u32("NV3089_ROWCOPY", 1); }};
// While set, swizzle_copy works out each position in the pixel loop and uses neither the lookup
// tables nor the tile path.
env_cached_flag swz_loop{"NV309E_SWZ_LOOP", 1};
// While set, a blit the renderer resolved into a surface is still copied by the CPU, so guest
// memory receives the pixels too.
env_cached_flag cpu_resolve{"NV3089_CPU_RESOLVE", 1};
// While clear, a blit whose source the renderer knows as a surface is not copied by the CPU, even
// if the depth resolve fails.
env_cached_flag cpu_depth{"NV3089_CPU_DEPTH", 1};
const env_cached<bool> stats_on{[] { return !env_begins("NV3089_STATS", '0'); }};

// Guest address of an RSX offset under a DMA object: main memory through the IO map
// (an unmapped page, or one onto guest page 0, falls back to local memory), else
// local memory. 64 bits: a local offset near 4 GiB lands past the space.
uint64_t locate(uint32_t dma, uint32_t offset) {
  if (dma == kMainDma) {
    // The table has one entry per megabyte. Offset 0x312345 reads entry 3, and if that holds 0x401
    // the address is 0x40112345.
    uint16_t row = gcm_tables.io_to_ea[offset >> 20].load(std::memory_order_relaxed);
    if (row != 0 && row != kGcmUnmapped) return (uint64_t(row) << 20) | (offset & 0xFFFFF);
  }
  return uint64_t(gcm_state.config.local_address) + offset;
}
bool in_space(uint64_t ea, uint64_t n) { return guest_range_ok(ea, n); }

// The swizzle format's log2 sizes; a power above 15 never equals a 16-bit size.
uint32_t pow2_size(uint32_t log2) { return log2 <= 15 ? 1u << log2 : 0; }

// Tracing of first writes per (subchannel, method).
struct Trace {
  // Indexed by method / 4, since methods are byte offsets of 32-bit registers.
  uint8_t seen[8][2048];
  uint32_t distinct[8];
  uint64_t methods;
  bool summary_done;
};
Trace trace{};

void trace_write(uint32_t sub, uint32_t m, uint32_t v) {
  // The masks keep odd input inside the arrays, while the message prints the unmasked values.
  uint32_t s = sub & 7, k = (m >> 2) & 2047;
  if (!trace.seen[s][k]) {
    trace.seen[s][k] = 1;
    trace.distinct[s]++;
    std::fprintf(stderr, "[GCM2D-TRACE] subch=%u method=0x%04X (first, data=0x%08X)%c", sub, m, v, '\n');
  }
  // methods counts all traced writes, not just first ones, so the summary appears once, at write
  // number 400000.
  if (++trace.methods == 400000 && !trace.summary_done) {
    trace.summary_done = true;
    std::string line = "[GCM2D-TRACE] --- subchannels used: ";
    char b[48];
    for (uint32_t i = 0; i < 8; i++)
      if (trace.distinct[i]) {
        std::snprintf(b, sizeof b, "%u(%u methods) ", i, trace.distinct[i]);
        line += b;
      }
    std::fprintf(stderr, "%s---%c", line.c_str(), '\n');
  }
}

void inline_write(uint32_t m, uint32_t v) {
  static report_cap cap{6};
  // The method itself selects the pixel: 0x400 is the first and each further 4 moves one to the
  // right. With point 0x00050010, method 0x408 gives x = 18 and y = 5, which at a pitch of 256 is
  // byte 5 * 256 + 4 * 18 = 1352.
  uint32_t x = (G.inline_point & 0xFFFF) + (m - 0x400) / 4, y = G.inline_point >> 16;
  uint32_t pitch = G.dst_surface_pitch >> 16;
  uint64_t ea = locate(G.dst_surface_dma, G.dst_surface_offset) + uint64_t(y) * pitch + 4ull * x;
  if (cap.take())
    std::fprintf(stderr, "[GCM2D] inline write dst=0x%08X (off=0x%X dma=0x%X pt=%u,%u pitch=%u) = 0x%08X\n",
                 uint32_t(ea), G.dst_surface_offset, G.dst_surface_dma, x, y, pitch, v);
  // Tested on the 64-bit sum before the cast in the store, which would drop the upper bits.
  if (!in_space(ea, 4)) {
    St.skipped_pixels++;
    return;
  }
  gcm_store_u32(uint32_t(ea), v);
}

// Subchannel pairs.
void destination_surface(uint32_t m, uint32_t v) {
  switch (m) {
    // Both methods set the same field, so the later write wins.
    case 0x184: case 0x188: G.dst_surface_dma = v; break;
    case 0x300: G.dst_surface_format = v; break;
    case 0x304: G.dst_surface_pitch = v; break;
    case 0x30C: G.dst_surface_offset = v; break;
    default: break;
  }
}

void image_and_swizzle(uint32_t sub, uint32_t m, uint32_t v) {
  if (m == 0x300) {
    static report_cap cap{4};
    G.swizzle_format = v;
    // Stays set across blits until gcm2d_reset, so one format write serves any number of swizzled
    // copies.
    G.swizzle_armed = 1;
    G.swizzle_subchannel = sub;
    if (cap.take())
      std::fprintf(stderr, "[NV309E] format=0x%08X (log2 %ux%u fmt=0x%X)%c", v, pow2_size((v >> 16) & 0xFF),
                   pow2_size(v >> 24), v & 0xFFFF, '\n');
  } else if (m == 0x304) {
    // Method 0x304 has two meanings on this subchannel pair. It is the swizzled offset on the
    // subchannel that last wrote a format, and the start point of inline data on the other one or
    // before any format was written.
    if (G.swizzle_armed && G.swizzle_subchannel == sub)
      G.swizzle_offset = v;
    else
      G.inline_point = v;
  } else if (m >= 0x400 && m <= 0x7FC) {
    inline_write(m, v);
  }
}

void scaled_image(uint32_t m, uint32_t v) {
  switch (m) {
    case 0x184: G.blit_dma = v; break;
    case 0x300: G.blit_color_format = v; break;
    case 0x308: G.blit_clip_point = v; break;
    case 0x30C: G.blit_clip_size = v; break;
    case 0x310: G.blit_out_point = v; break;
    case 0x314: G.blit_out_size = v; break;
    case 0x318: G.blit_ds_dx = v; break;
    case 0x31C: G.blit_dt_dy = v; break;
    case 0x400: G.blit_in_size = v; break;
    case 0x404: G.blit_in_format = v; break;
    case 0x408: G.blit_in_offset = v; break;
    case 0x40C:
      // Must be stored before the call, because nv3089_blit reads its parameters back from the
      // state.
      G.blit_in_point = v;
      nv3089_blit();
      break;
    default: break;
  }
}

// The blit's parameters as the registers give them.
struct Blit {
  // u and v carry 4 fraction bits, ds and dt carry 20. Shifting u left by 16 aligns them, so u =
  // 0x18 means pixel 1.5. f is just the low byte of the colour format.
  uint32_t width, height, out_x, out_y, dst_pitch, in_pitch, u, v, ds, dt, f;
  bool src_main, dst_main;
};

// Swizzled destination: Morton order over the square part, the rest of the longer
// side above it.
uint32_t interleave(uint32_t x, uint32_t y, uint32_t bits) {
  uint32_t r = 0;
  // Bit i of x goes to bit 2i and bit i of y to bit 2i + 1. For x = 3 and y = 1 that is 5 | 2 = 7.
  for (uint32_t i = 0; i < bits; i++) r |= ((x >> i) & 1) << (2 * i) | ((y >> i) & 1) << (2 * i + 1);
  return r;
}
uint32_t swizzle_y_part(uint32_t y, uint32_t m, uint32_t U, uint32_t V) {
  // With U = 2, V = 3 and m = 2, row 5 splits into 1 inside the 4 x 4 square, giving 2, and 1
  // square above it, giving 16: together 18. When V is not the larger side, y has no bits above m
  // and nothing is added.
  return interleave(0, y & ((1u << m) - 1), m) | (V > U ? (y >> m) << (2 * m) : 0);
}

// The common case, 1:1 with both sides at least 4: 4 x 4 tiles, each 16 consecutive
// destination pixels (Morton order inside the tile: rows 0-1 of columns 0-1, of
// columns 2-3, then rows 2-3 likewise) moved as 8-byte pairs from four source rows.
// Only when every row is in the guest space and source and destination do not
// overlap, so the result is the pixel loop's. Answers false when it does not apply.
bool swizzle_tiles(const Blit& b, uint64_t src, uint64_t dst, uint32_t m, const uint32_t* xs, uint32_t U, uint32_t V) {
  if (m < 2 || b.ds != 0x100000 || b.dt != 0x100000) return false;
  const uint64_t first = src + uint64_t(b.in_pitch) * (b.v >> 4) + 4ull * (b.u >> 4);
  // The end of the last source row, not height times pitch, so padding after that row need not be
  // in guest space.
  const uint64_t rows_end = first + uint64_t(b.in_pitch) * (b.height - 1) + 4ull * b.width;
  const uint64_t dst_end = dst + uint64_t(b.width) * b.height * 4;
  if (!in_space(first, rows_end - first) || !in_space(dst, dst_end - dst)) return false;
  // Half-open ranges: areas that merely touch do not overlap. With an overlap the pixel loop's
  // order would decide the result, which the pair moves do not reproduce.
  if (first < dst_end && dst < rows_end) return false;
  uint8_t* vm = vm_base;
  racy_scope racy;
  for (uint32_t y = 0; y < b.height; y += 4) {
    const uint8_t* r0 = vm + first + uint64_t(b.in_pitch) * y;
    const uint8_t* r1 = r0 + b.in_pitch;
    const uint8_t* r2 = r1 + b.in_pitch;
    const uint8_t* r3 = r2 + b.in_pitch;
    const uint32_t yp = swizzle_y_part(y, m, U, V);
    for (uint32_t x = 0; x < b.width; x += 4) {
      // For x and y that are multiples of 4 the low four bits of the index are 0, so the tile
      // starts on a 16-pixel boundary. The tile at x = 4, y = 0 has index 16 and begins at byte
      // 64.
      uint8_t* d = vm + dst + 4ull * (xs[x] | yp);
      const uint32_t c = 4 * x;
      // Each move carries two pixels. Rows 0 and 1 fill the first 32 bytes and rows 2 and 3 the
      // rest, with columns 0-1 ahead of columns 2-3 in both halves; any other order would scramble
      // the tile.
      std::memcpy(d, r0 + c, 8);
      std::memcpy(d + 8, r1 + c, 8);
      std::memcpy(d + 16, r0 + c + 8, 8);
      std::memcpy(d + 24, r1 + c + 8, 8);
      std::memcpy(d + 32, r2 + c, 8);
      std::memcpy(d + 40, r3 + c, 8);
      std::memcpy(d + 48, r2 + c + 8, 8);
      std::memcpy(d + 56, r3 + c + 8, 8);
    }
  }
  return true;
}

void swizzle_copy(const Blit& b) {
  // U and V are the log2 width and height, and m is the log2 side of the square Morton blocks.
  const uint32_t U = (G.swizzle_format >> 16) & 0xFF, V = G.swizzle_format >> 24, m = U < V ? U : V;
  const uint32_t lowmask = (1u << m) - 1;
  const uint64_t src = locate(G.blit_dma, G.blit_in_offset);
  // The swizzled target is taken as local memory directly, without going through locate.
  const uint64_t dst = uint64_t(gcm_state.config.local_address) + G.swizzle_offset;
  auto x_part = [&](uint32_t x) { return interleave(x & lowmask, 0, m) | (U > V ? (x >> m) << (2 * m) : 0); };
  auto y_part = [&](uint32_t y) { return swizzle_y_part(y, m, U, V); };
  // Steps in 12.20, drops the fraction and scales to 4-byte pixels. With u = 8 (half a pixel) and
  // ds = 0x80000, column 3 gives 0x200000 >> 20 = 2, which is byte 8.
  auto col = [&](uint32_t x) { return ((uint64_t(b.u) << 16) + uint64_t(b.ds) * x) >> 20 << 2; };
  // Static so the storage is reused from blit to blit, which means that two copies must not run at
  // the same time.
  static std::vector<uint32_t> xs;
  static std::vector<uint64_t> cols;
  const bool tables = b.width <= 4096 && U <= 12 && V <= 12 && !swz_loop.get();
  if (tables) {
    xs.resize(b.width);
    cols.resize(b.width);
    for (uint32_t x = 0; x < b.width; x++) xs[x] = x_part(x), cols[x] = col(x);
  }
  // Needs xs filled by the loop above, and falls through to the row loop when it declines.
  if (tables && swizzle_tiles(b, src, dst, m, xs.data(), U, V)) return;
  // The swizzled sizes are powers of two and equal the blit's, so the indices stay inside width *
  // height and one test covers the whole destination.
  const bool dst_ok = in_space(dst, uint64_t(b.width) * b.height * 4);
  uint8_t* vm = vm_base;
  for (uint32_t y = 0; y < b.height; y++) {
    uint64_t row = src + uint64_t(b.in_pitch) * (((uint64_t(b.v) << 16) + uint64_t(b.dt) * y) >> 20);
    uint32_t yp = y_part(y);
    // The steps are unsigned, so the last column has the largest offset, and testing up to its end
    // covers the row.
    uint64_t last_col = tables ? cols[b.width - 1] : col(b.width - 1);
    bool row_ok = dst_ok && in_space(row, last_col + 4);
    if (row_ok && tables) {
      const uint8_t* s = vm + row;
      uint8_t* d = vm + dst;
      racy_scope racy;
      for (uint32_t x = 0; x < b.width; x++) std::memcpy(d + 4ull * (xs[x] | yp), s + cols[x], 4);
      continue;
    }
    for (uint32_t x = 0; x < b.width; x++) {
      uint64_t s = row + (tables ? cols[x] : col(x));
      uint64_t d = dst + 4ull * ((tables ? xs[x] : x_part(x)) | yp);
      // Pixels are tested singly only when the row test failed, so the part of a row that lies in
      // range is still copied.
      if (!row_ok && (!in_space(s, 4) || !in_space(d, 4))) {
        St.skipped_pixels++;
        continue;
      }
      racy_scope racy;
      std::memcpy(vm + d, vm + s, 4);
    }
  }
}

// One row of a 1:1 copy: a single move; a held destination line is written under the
// coherence lock and notified afterwards.
void move_row(uint64_t dst, uint64_t src, uint64_t n) {
  // A row is moved whole or not at all; unlike the pixel loops there is no partial copy at the
  // edge of the space.
  if (!in_space(src, n) || !in_space(dst, n)) {
    St.skipped_rows++;
    return;
  }
  uint32_t d = uint32_t(dst);
  // A null bitmap means there is no line to test, so the row takes the unlocked move.
  const uint8_t* bm = __atomic_load_n(&resv_line_bitmap, __ATOMIC_ACQUIRE);
  bool held = false;
  if (bm)
    for (uint64_t line = d & ~127ull; line < dst + n && !held; line += 128) held = resv_line_test(uint32_t(line));
  if (!held) {
    racy_scope racy;
    // memmove because source and destination rows may overlap when a blit shifts an image within
    // one surface.
    std::memmove(vm_base + d, vm_base + src, n);
    return;
  }
  guest_store_lock();
  {
    racy_scope racy;
    std::memmove(vm_base + d, vm_base + src, n);
  }
  // Lines are tested again under the lock, as reservations may have changed since the first look.
  // The notification follows the move but precedes the unlock, so it refers to data already
  // written.
  for (uint64_t line = d & ~127ull; line < dst + n; line += 128)
    if (resv_line_test(uint32_t(line))) resv_notify_write(uint32_t(line));
  guest_store_unlock();
}

void linear_copy(const Blit& b) {
  const uint64_t src = locate(G.blit_dma, G.blit_in_offset), dst = locate(G.dst_surface_dma, G.dst_surface_offset);
  // The shift from pixels to bytes: 1 for two-byte, 0 for one-byte and 2 for four-byte pixels. The
  // small sizes apply only when source and surface formats agree; any other pairing moves four
  // bytes.
  const uint32_t s = (b.f == 7 && G.dst_surface_format == 4) ? 1 : (b.f == 8 && G.dst_surface_format == 1) ? 0 : 2;
  const uint64_t clip_x = G.blit_clip_point & 0xFFFF, clip_y = G.blit_clip_point >> 16;
  const uint64_t clip_w = G.blit_clip_size & 0xFFFF, clip_h = G.blit_clip_size >> 16;
  // A clip width or height of 0 means no limit on that side, hence the largest 64-bit end.
  const uint64_t clip_x_end = clip_w ? clip_x + clip_w : ~0ull, clip_y_end = clip_h ? clip_y + clip_h : ~0ull;
  auto row_inside = [&](uint64_t y) { return y >= clip_y && y < clip_y_end; };
  if (row_copy.get() && b.ds == kOne && b.dt == kOne) {
    uint64_t first = clip_x > b.out_x ? clip_x - b.out_x : 0;
    // Columns are counted from the blit's left edge. With out_x = 10, width = 100 and a clip from
    // 20 to 70, first is 10 and last is 60, so 50 pixels are moved per row. A clip ending at or
    // before out_x gives 0 and the blit is dropped.
    uint64_t last = clip_x_end <= b.out_x ? 0 : clip_x_end - b.out_x < b.width ? clip_x_end - b.out_x : b.width;
    if (first >= last) return;
    nv3089_stats(kBlitRow, uint64_t(b.height) * (last - first));
    const uint64_t n = (last - first) << s;
    for (uint64_t r = 0; r < b.height; r++) {
      if (!row_inside(b.out_y + r)) continue;
      move_row(dst + uint64_t(b.dst_pitch) * (b.out_y + r) + ((b.out_x + first) << s),
               src + uint64_t(b.in_pitch) * (r + (b.v >> 4)) + ((first + (b.u >> 4)) << s), n);
    }
    return;
  }
  nv3089_stats(kBlitPixel, uint64_t(b.width) * b.height);
  const int width = 1 << s;
  for (uint64_t r = 0; r < b.height; r++) {
    if (!row_inside(b.out_y + r)) continue;
    // The source row is found from the start for each r instead of by adding up, so clipped rows
    // do not disturb the ones after them.
    uint64_t srow = src + uint64_t(b.in_pitch) * ((r * b.dt + (uint64_t(b.v) << 16)) >> 20);
    uint64_t drow = dst + uint64_t(b.dst_pitch) * (b.out_y + r);
    for (uint64_t c = 0; c < b.width; c++) {
      uint64_t x = b.out_x + c;
      if (x < clip_x || x >= clip_x_end) continue;
      uint64_t sa = srow + (((c * b.ds + (uint64_t(b.u) << 16)) >> 20) << s), da = drow + (x << s);
      if (!in_space(sa, width) || !in_space(da, width)) {
        St.skipped_pixels++;
        continue;
      }
      racy_scope racy;
      uint64_t v = width == 4 ? guest_read32(uint32_t(sa)) : width == 2 ? guest_read16(uint32_t(sa)) : guest_read8(uint32_t(sa));
      guest_store(uint32_t(da), v, width);
    }
  }
}

bool gate_open() {
  static uint64_t blits = 0;
  static bool open = false;
  const char* path = env_str("NV3089_GATE");
  if (!path || !*path) return false;
  // Looks for the file on the first call and on every 64th after it and reuses the answer in
  // between, so creating or deleting it may take up to 64 blits to show.
  if (blits++ % 64 == 0) {
    std::error_code ec;
    open = std::filesystem::exists(path, ec);
  }
  return open;
}

// The live-draw renderer's turn; true when it took the blit.
bool offer_live_draw(const Blit& b) {
  const gcm2d_live_hooks& L = gcm2d_live;
  // Counts 4 bytes per source pixel and drops the fraction of the start point.
  const uint32_t src_off = G.blit_in_offset + b.in_pitch * (b.v >> 4) + 4 * (b.u >> 4);
  // For an unscaled blit the renderer is only told of the copy. The answer stays false, so guest
  // memory is still updated by the CPU.
  if (b.ds == kOne && b.dt == kOne) {
    if (L.blit_surfaces)
      L.blit_surfaces(b.src_main, src_off, b.in_pitch, b.dst_main, G.dst_surface_offset + b.dst_pitch * b.out_y + 4 * b.out_x,
                      b.dst_pitch, b.width, b.height);
    return false;
  }
  // These are lambdas so that the hooks run only where a branch needs them; calling depth performs
  // the resolve, not just a query. A missing hook counts as no.
  auto find = [&] { return L.find_surface && L.find_surface(b.src_main, G.blit_in_offset); };
  auto depth = [&] {
    return L.resolve_depth && L.resolve_depth(b.src_main, src_off, b.in_pitch, b.ds, b.dt, b.dst_main,
                                              G.dst_surface_offset, b.dst_pitch, b.out_x, b.out_y, b.width, b.height);
  };
  const uint64_t px = uint64_t(b.width) * b.height;
  if (find() && depth()) {
    nv3089_stats(kBlitGpu, px);
    return true;
  }
  bool handled = L.resolve_into_surface &&
                 L.resolve_into_surface(b.src_main, src_off, b.in_pitch, b.ds, b.dt, b.dst_main, G.dst_surface_offset,
                                        b.dst_pitch, b.out_x, b.out_y, b.width, b.height);
  // The last resort for a copy to the destination origin. It does not count as taking the blit, so
  // the CPU path may still follow.
  if (!handled && G.blit_in_point <= 0x100010 && G.blit_out_point == 0 && L.resolve_display_buffer)
    L.resolve_display_buffer(b.src_main, G.blit_in_offset, b.dst_main, G.dst_surface_offset);
  if (handled && !cpu_resolve.get()) {
    nv3089_stats(kBlitGpu, px);
    return true;
  }
  // Reached when the earlier attempts failed. Either way the CPU copy is suppressed, and a failed
  // resolve is counted as a depth skip.
  if (!handled && !cpu_depth.get() && find()) {
    if (depth())
      nv3089_stats(kBlitGpu, px);
    else
      nv3089_stats(kBlitDepthSkip, px);
    return true;
  }
  return false;
}

}  // namespace

void nv3089_blit() {
  Blit b{G.blit_out_size & 0xFFFF, G.blit_out_size >> 16, G.blit_out_point & 0xFFFF, G.blit_out_point >> 16,
         G.dst_surface_pitch >> 16, G.blit_in_format & 0xFFFF, G.blit_in_point & 0xFFFF, G.blit_in_point >> 16,
         G.blit_ds_dx, G.blit_dt_dy, G.blit_color_format & 0xFF, G.blit_dma == kMainDma, G.dst_surface_dma == kMainDma};
  // Besides dropping empty blits, this lets the copy loops use width - 1 and height - 1 without
  // wrapping.
  if (!b.width || !b.height || !b.dst_pitch || !b.in_pitch) return;
  if (gate_open())
    std::fprintf(stderr, "[NV3089G] fmt=0x%X out=%ux%u at %u,%u in=%ux%u uv=0x%08X ds=0x%X dt=0x%X src=0x%08X/%u dst=0x%08X/%u swz=%d%c",
                 G.blit_color_format, b.width, b.height, b.out_x, b.out_y, G.blit_in_size & 0xFFFF, G.blit_in_size >> 16,
                 G.blit_in_point, b.ds, b.dt, G.blit_in_offset, b.in_pitch, G.dst_surface_offset, b.dst_pitch,
                 int(G.swizzle_armed), '\n');
  if (ld_live_draw_enabled() && offer_live_draw(b)) return;
  static uint32_t dbg_prints = 0;
  const bool dbg = dbg_prints < blit_dbg.get();
  const uint32_t U = (G.swizzle_format >> 16) & 0xFF, V = G.swizzle_format >> 24;
  // The swizzled path is taken only if the blit covers exactly the size in the armed format. With
  // 0x0A in the top byte and 0x09 below it, that is 512 x 1024. Otherwise the same blit goes to
  // linear_copy and the surface registers.
  if (swizzle_blit.get() && G.swizzle_armed && G.swizzle_offset && b.f == 3 && b.width == pow2_size(U) &&
      b.height == pow2_size(V)) {
    swizzle_copy(b);
    nv3089_stats(kBlitSwizzle, uint64_t(b.width) * b.height);
    if (dbg) {
      dbg_prints++;
      std::fprintf(stderr, "[NV3089] swizzled %ux%u fmt=0x%X src=0x%08X -> NV309E dst=0x%08X%c", b.width, b.height,
                   G.blit_color_format, G.blit_in_offset, G.swizzle_offset, '\n');
    }
    return;
  }
  if (b.f == 3 || b.f == 7 || b.f == 8 || b.f == 13) {
    linear_copy(b);
    if (dbg) {
      dbg_prints++;
      std::fprintf(stderr, "[NV3089] %ux%u fmt=0x%X src=0x%08X(pitch %u) -> dst=0x%08X(pitch %u) at %u,%u\n", b.width,
                   b.height, G.blit_color_format, G.blit_in_offset, b.in_pitch, G.dst_surface_offset, b.dst_pitch,
                   b.out_x, b.out_y);
    }
    return;
  }
  std::fprintf(stderr, "[NV3089] SKIPPED fmt=0x%X  %ux%u  src=0x%08X(pitch %u,%s) -> dst=0x%08X(pitch %u,%s) at %u,%u%c",
               G.blit_color_format, b.width, b.height, G.blit_in_offset, b.in_pitch, b.src_main ? "MAIN" : "LOCAL",
               G.dst_surface_offset, b.dst_pitch, b.dst_main ? "MAIN" : "LOCAL", b.out_x, b.out_y, '\n');
  static report_cap cap{4};
  if (cap.take()) std::fprintf(stderr, "[NV3089] unsupported colour format 0x%X, blit skipped\n", G.blit_color_format);
}

void nv3089_stats(uint32_t kind, uint64_t pixels) {
  if (kind >= kBlitKinds) return;
  // Counted even with the periodic report off, and not cleared by it.
  St.total_count[kind]++;
  if (!stats_on.get()) return;
  St.count[kind]++;
  St.pixels[kind] += pixels;
  uint64_t now = host_tick_ms();
  if (!St.last_report_ms) {
    // 0 stands for no report yet, so a clock reading of 0 is stored as 1.
    St.last_report_ms = now ? now : 1;
    return;
  }
  // Checked only when a blit is counted, so after a quiet spell the line can cover more than the 5
  // seconds it names.
  if (now - St.last_report_ms < 5000) return;
  std::fprintf(stderr,
               "[nv3089] last 5 s: gpu=%u swz=%u/%llukpx row=%u/%llukpx pix=%u/%llukpx depth-skip=%u/%llukpx\n",
               St.count[kBlitGpu], St.count[kBlitSwizzle], (unsigned long long)(St.pixels[kBlitSwizzle] / 1000),
               St.count[kBlitRow], (unsigned long long)(St.pixels[kBlitRow] / 1000), St.count[kBlitPixel],
               (unsigned long long)(St.pixels[kBlitPixel] / 1000), St.count[kBlitDepthSkip],
               (unsigned long long)(St.pixels[kBlitDepthSkip] / 1000));
  for (uint32_t k = 0; k < kBlitKinds; k++) St.count[k] = 0, St.pixels[k] = 0;
  St.last_report_ms = now;
}

void gcm2d_subchannel_method(uint32_t sub, uint32_t m, uint32_t v) {
  if (trace_on.get()) trace_write(sub, m, v);
  switch (sub) {
    case 6: case 7: scaled_image(m, v); return;
    case 4: case 5: image_and_swizzle(sub, m, v); return;
    case 2: case 3: destination_surface(m, v); return;
    default: {
      static uint32_t prints = 0;
      if (prints < unh_limit.get()) {
        prints++;
        std::fprintf(stderr, "[GCM2D-UNH] subch %u method 0x%04X data=0x%08X\n", sub, m, v);
      }
      return;
    }
  }
}

void gcm2d_reset() {
  // Assigns into the existing objects, so the references G and St stay valid. The renderer hooks,
  // the message caps and the cached switches keep their values.
  G = Gcm2dState{};
  St = Nv3089Stats{};
  trace = Trace{};
}
