// The graphics library's state (GcmState): configuration, display buffers, the IO
// map between guest addresses and RSX IO offsets, tiles, zcull regions, reports and
// the command-buffer context; and the conversions every renderer path uses to turn
// an RSX location and offset into a guest address. Guest threads change it through
// the cellGcmSys handlers; the drain, the renderers and SPU threads read it.
#pragma once
#include <atomic>
#include <cstdint>

#include "host/sync.h"

constexpr uint32_t kGcmIoMapRows = 512;
constexpr uint32_t kGcmPages = 4096;  // 1 MiB pages of the 4 GiB guest space and of the IO space
constexpr uint16_t kGcmUnmapped = 0xFFFF;
constexpr uint32_t kGcmReports = 65536;
constexpr uint32_t kGcmTiles = 15, kGcmZculls = 8, kGcmDisplayBuffers = 8;
constexpr uint32_t kGcmLocalAddress = 0xC0000000u, kGcmLocalSize = 0x10000000u;

// Offsets in the control area at gcm_control_base.
constexpr uint32_t kGcmPut = 0x2000, kGcmGet = 0x2004, kGcmRef = 0x2008;
constexpr uint32_t kGcmRecycleHook = 0x2F00;
constexpr uint32_t kGcmEaTableCopy = 0x3000, kGcmIoTableCopy = 0x5000;
constexpr uint32_t kGcmDeviceArea = 0x30000, kGcmDriverInfo = 0x31000, kGcmReportArea = 0x38000;
// In the driver information: which guest handlers are set (the user-command path reads it).
constexpr uint32_t kGcmHandlerMask = 0x12C0;
// Big-endian copies of the host-side records whose guest addresses the record
// queries hand out, inside the reserved 16 MiB block: above the sys_rsx areas and
// clear of the media libraries' blocks at +0x40000 (audio PCM) and +0x50000
// (picture items), which the graphics library leaves free.
constexpr uint32_t kGcmReportCopies = 0x800000;                            // 65536 x 16 bytes
constexpr uint32_t kGcmTileCopies = kGcmReportCopies + kGcmReports * 16;  // 15 x 36 bytes
constexpr uint32_t kGcmZcullCopies = kGcmTileCopies + 0x400;              // 8 x 48 bytes
constexpr uint32_t kGcmDisplayCopies = kGcmZcullCopies + 0x200;           // 8 x 16 bytes
static_assert(kGcmDisplayCopies + 8 * 16 <= 0x1000000, "the copies stay inside the graphics block");

struct GcmConfig {
  uint32_t local_address, io_address, local_size, io_size, memory_frequency, core_frequency;
};
struct GcmDisplayBuffer {
  uint32_t offset, pitch, width, height;
};
struct GcmIoMapRow {
  uint32_t ea, io, size, used;
};
struct GcmTile {
  uint32_t region, limit, pitch, comp, offset, size, base, bank, bound;
};
struct GcmZcull {
  uint32_t offset, width, height, cull_start, z_format, aa_format, z_cull_dir, z_cull_format, s_func, s_ref, s_mask,
      bound;
};
struct GcmReport {
  uint64_t timer;
  uint32_t value, zero;
};
struct GcmHandler {
  uint32_t opd, code;
};
struct GcmSpuIoRange {
  uint32_t io_start, io_end;
};

// The two page tables, side by side: per 1 MiB guest page the IO page it is mapped
// at, and per IO page the guest page behind it (0xFFFF unmapped; 0 everywhere until
// the first init). No lock: every change bumps io_map_generation first, and each
// row is one 16-bit store, so readers take one relaxed load per conversion.
struct GcmPageTables {
  std::atomic<uint16_t> ea_to_io[kGcmPages];
  std::atomic<uint16_t> io_to_ea[kGcmPages];
};
extern GcmPageTables gcm_tables;

struct GcmState {
  bool initialised;
  GcmConfig config;
  GcmDisplayBuffer display_buffers[kGcmDisplayBuffers];
  uint32_t display_buffer_set[kGcmDisplayBuffers];
  uint32_t current_buffer;
  GcmIoMapRow io_maps[kGcmIoMapRows];
  int32_t io_map_high_water;
  int32_t io_map_count;
  std::atomic<uint32_t> io_map_generation{1};
  std::atomic<uint8_t> local_touched[1024];
  uint32_t reserved_io_size;
  GcmTile tiles[kGcmTiles];
  GcmZcull zculls[kGcmZculls];
  GcmReport reports[kGcmReports];
  uint32_t report_dma;
  uint32_t context_ptr_addr;
  uint32_t context_addr;
  uint32_t get_offset;
  GcmSpuIoRange spu_io_ring[16];
  int32_t spu_io_ring_index;
  host_spinlock spu_io_ring_lock;  // SPU threads write the ring concurrently
  bool syscall_bringup;
  // Flips, vblank and the guest handlers (the flip and pump side).
  uint32_t flip_status;
  host_spinlock flip_lock;
  uint32_t flip_request_seq, flip_done_seq, flip_armed;
  uint32_t flip_words_inserted, flip_words_executed, flip_words_seen;
  uint32_t flip_pending, flip_request_count;
  uint64_t last_flip_time_ns;
  uint32_t vblank_count;
  GcmHandler vblank_handler, flip_handler;
  uint32_t user_handler, second_v_handler;
  uint64_t graphics_handler, queue_handler;
  uint32_t user_command;
  std::atomic<uint64_t> user_command_pending;
  std::atomic<uint32_t> pending;
  std::atomic<uint32_t> pump_busy;
};
// One process-wide record (static storage with a trivial destructor: it outlives every thread).
extern GcmState gcm_state;

// Plain words of GcmState shared between guest threads, the drain and the timing threads.
namespace gcm_words {
template <typename T>
T ld(const T& x) {
  return __atomic_load_n(&x, __ATOMIC_RELAXED);
}
template <typename T>
void st(T& x, T v) {
  __atomic_store_n(&x, v, __ATOMIC_RELAXED);
}
}  // namespace gcm_words
extern uint32_t gcm_control_base;

// The renderers sit above the front end: the live-draw renderer fills these at
// start-up. Null means the renderer is absent (not running, nothing to register).
struct gcm_renderer_hooks {
  int (*live_draw_enabled)();  // RSX_LIVE_DRAW set and not beginning with '0'
  void (*register_display_buffer)(uint32_t id, uint32_t zero, uint32_t offset, uint32_t pitch, uint32_t width,
                                  uint32_t height);
  // One method write to the live-draw register file: (subchannel << 13) | method, value.
  void (*feed_method)(uint32_t raw_method, uint32_t value);
};
extern gcm_renderer_hooks gcm_renderer;
// One method write to the live-draw register file ((subchannel << 13) | method);
// nothing while that renderer is absent.
inline void ld_feed_method(uint32_t raw_method, uint32_t value) {
  if (gcm_renderer.feed_method) gcm_renderer.feed_method(raw_method, value);
}

// A guest record the caller may read or write: non-null and inside the guest space
// (a null or out-of-space pointer takes the function's null-pointer answer).
bool gcm_out_ok(uint32_t ea, uint64_t n);
// The runtime's one-word guest store (big-endian, coherent); out-of-space stores are dropped.
void gcm_store_u32(uint32_t ea, uint32_t value);
// Current time in ns from the performance counter, in double precision.
uint64_t gcm_now_ns();
// Rewrites the guest copy of reports[index] (the record-address queries hand it out).
void gcm_publish_report(uint32_t index);

// IO map and conversions.
void gcm_map_pages(uint32_t ea, uint32_t io, uint32_t size);
inline uint32_t gcm_io_to_ea_addr(uint32_t io) {
  uint16_t row = gcm_tables.io_to_ea[io >> 20].load(std::memory_order_relaxed);
  return row == kGcmUnmapped ? 0 : (uint32_t(row) << 20) | (io & 0xFFFFF);
}
inline uint32_t cellGcmResolveLocated(uint32_t is_local, uint32_t offset) {
  if (!is_local) {
    uint16_t row = gcm_tables.io_to_ea[offset >> 20].load(std::memory_order_relaxed);
    if (row != 0 && row != kGcmUnmapped) return (uint32_t(row) << 20) | (offset & 0xFFFFF);
  }
  return offset + gcm_state.config.local_address;
}
uint32_t cellGcmResolveIO(uint32_t io);
uint32_t cellGcmResolveOffset(uint32_t offset);
uint32_t gcm_find_free_io_run(uint32_t size);
void gcm_spu_dma_hook(uint32_t ea, uint32_t size);
uint32_t gcm_claim_region_by_size(uint32_t size);
void gcm_reset_region_claims();

// Runtime entry points (also main-table rows under their names).
uint32_t cellGcm_iomap_generation();
uint32_t cellGcm_display_buffer_count();
uint32_t cellGcmOffsetIsDisplay(uint32_t offset);
uint32_t cellGcm_syscall_bringup(uint32_t local_size);
uint32_t cellGcm_control_guest_addr();
void cellGcm_syscall_iomap(uint32_t ea, uint32_t io, uint32_t size);
void cellGcm_syscall_iounmap(uint32_t io, uint32_t size);
void cellGcm_syscall_set_fifo(uint32_t put, uint32_t get);

// Firmware functions other modules call directly (answers as the guest sees them).
uint32_t cellGcmInit(uint32_t cmd_size, uint32_t io_size, uint32_t io_addr);
uint32_t cellGcmSetDisplayBuffer(uint32_t id, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height);
void cellGcmTerminate();
// A direct flip request of the display buffer id (kind 0) or of one whose flip word
// the drain will reach (kind 1): 0, or 0x80210003 for an id that is not configured.
uint32_t gcm_flip(uint32_t id, uint32_t kind);
