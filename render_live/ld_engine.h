// The live-draw engine's core: start-up of the device and every shared GPU object
// (queue, list, fence, swap chain, heaps, upload rings, frame contexts, the draw and
// depth-snapshot root signatures), the command-list flush with its reasons, deferred
// release, the debug-message drain and the one-time device-loss report. Everything
// runs on the frame-clock thread; the other live-draw modules share these globals.
#pragma once
#include <atomic>
#include <cstdint>

#include "gcm/frame_clock.h"
#include "host/gpu.h"

struct host_event;

enum FlushReason : uint32_t {
  kFlushPresent = 0,
  kFlushGuestRef = 1,
  kFlushVertexRing = 2,
  kFlushVconstRing = 3,
  kFlushRetire = 4,
  kFlushMovie = 5,
  kFlushMoviePresent = 6,
  kFlushReadback = 7,
  kFlushPconstRing = 8,
  kFlushDescriptorRing = 9,
  kFlushShutdown = 10,
  kFlushReasons = 11,
};
const char* ld_flush_reason_name(uint32_t reason);

enum : uint32_t { kRingTexture, kRingVertex, kRingIndex, kRingVconst, kRingPconst, kRingCount };
constexpr uint32_t kLdRingBytes[kRingCount] = {0x4000000, 0x10000000, 0x4000000, 0x2100000, 0x2100000};
constexpr uint32_t kLdDeferredMax = 4096;
constexpr uint32_t kLdRtvSlots = 66, kLdDsvSlots = 65, kLdSrvCpuSlots = 1538, kLdSamplerCpuSlots = 129;
// CPU view slot of the white default as a cube, for units whose shader samples a cube.
constexpr uint32_t kLdWhiteCubeSlot = 1537;
constexpr uint32_t kLdSrvShaderSlots = 65536, kLdSamplerShaderSlots = 2048;
constexpr uint32_t kLdDescriptorTables = 4096;  // of 16 descriptors each

struct LdRing {
  GpuResource* buffer;
  uint8_t* mapped;
  uint32_t cursor;
};

struct LdFrameContext {
  GpuCommandAllocator* allocator;
  GpuResource* rings[kRingCount];
  uint8_t* mapped[kRingCount];
  GpuDescriptorHeap* srv_heap;
  GpuDescriptorHeap* sampler_heap;
  uint64_t fence_value;
  GpuObject* deferred[kLdDeferredMax];
  uint32_t deferred_count;
};

struct LiveDrawEngine {
  void* window;
  uint32_t width, height;
  guest_addr_resolver_fn resolver;
  void* resolver_ctx;
  char fp_mode;      // 'B' buffered, 'L' literal
  char vertex_mode;  // 'C', 'H', 'M' or 'L'
  uint32_t vertex_features;
  char vertex_diag_dir[260];
  bool schedule_diag, validation, pipelining, fast_forward, reported;
  int64_t perf_freq;

  GpuFactory* factory;
  GpuDevice* device;
  GpuCommandQueue* queue;
  GpuCommandList* list;
  GpuFence* fence;
  host_event* fence_event;
  uint64_t fence_value;
  GpuSwapChain* swap_chain;
  GpuResource* back_buffers[2];

  GpuDescriptorHeap *rtv_heap, *dsv_heap, *srv_cpu_heap, *sampler_cpu_heap;
  uint32_t rtv_inc, dsv_inc, srv_inc, sampler_inc;

  // The current frame context's objects.
  GpuCommandAllocator* allocator;
  LdRing rings[kRingCount];
  GpuDescriptorHeap* srv_heap;
  GpuDescriptorHeap* sampler_heap;
  uint32_t descriptor_cursor;  // tables of 16 handed out this cycle
  uint32_t sampler_tables;     // the texture binding stage's count
  LdFrameContext contexts[2];
  uint32_t current_context;

  GpuObject* pending[kLdDeferredMax];
  uint32_t pending_count;
  // Objects kept to the end once the engine went down with a full list.
  uint32_t kept_at_exit;

  GpuResource* window_depth;
  bool window_depth_cleared;
  GpuResource* default_texture;
  GpuResource* default_cube;  // the same white texel on six faces
  GpuRootSignature* draw_root_signature;
  GpuRootSignature* depth_snapshot_root;
  GpuPipelineState* depth_snapshot_pso;
  bool target_binding_valid;  // the draw builder's cached render-target binding
  uint64_t list_epoch;        // moves whenever something other than a draw records

  // Flush statistics.
  uint32_t flush_counts[kFlushReasons];
  int64_t flush_window_start;
  uint32_t memo_vp_hits, memo_vp_misses, memo_fp_hits, memo_fp_misses;
  uint64_t wait_us_total;
  uint32_t wait_count;
  uint32_t debug_errors;  // error messages the debug drain printed
};
extern LiveDrawEngine ld;
extern uint32_t ld_frame_counter;

// Something other than a draw recorded on the command list, or it started again: what
// the draw builder kept of the draw before (its bindings, its stages' results) is gone.
inline void ld_bindings_lost() {
  ld.target_binding_valid = false;
  ld.list_epoch++;
}

// Test seams: a start-up step to fail (its number, 0 = none) and the counter source.
extern uint32_t ld_test_fail_step;
extern int64_t (*ld_clock_ticks)();

int ld_live_draw_enabled_read();  // the switch itself (the front end's forwarder calls it)
int ld_engine_init(void* window, uint32_t width, uint32_t height, guest_addr_resolver_fn resolver, int zero);
void live_draw_flush(uint32_t reason);
// Tests that run many streams in one process: the recorded work retired, every
// surface, zeta buffer and cache of the draw stage released and the register file
// back to its start, as after the start-up.
void ld_test_reset();
void ld_defer_release(GpuObject* object);
void ld_write_srv(uint32_t slot, GpuResource* resource);
void ld_set_fast_forward_engine(int on);
uint64_t ld_last_present_engine(uint32_t* count);
void ld_info_queue_drain(const char* label);
void ld_dred_report(const char* label, GpuResult hr);

// Descriptor handles of the engine's heaps by slot.
GpuCpuHandle ld_rtv(uint32_t slot);
GpuCpuHandle ld_dsv(uint32_t slot);
GpuCpuHandle ld_srv_cpu(uint32_t slot);
GpuCpuHandle ld_sampler_cpu(uint32_t slot);
// A 16-entry table in the shader-visible view heap, entry n a copy of CPU view slot
// slots[n]; 0 when all tables of this cycle are taken.
uint64_t ld_descriptor_alloc(const uint32_t slots[16]);
// The draw builder's view tables: the table of an earlier draw with the same slots
// while neither its CPU-side views nor the table were rewritten, else a new one.
uint64_t ld_view_table(const uint32_t slots[16]);

struct LdMipLevel {
  uint32_t width, height;
  const void* data;
  uint32_t row_bytes, rows;
};
// A texture filled through the texture ring, left in PIXEL_SHADER_RESOURCE; null on
// failure. A ring too full for a level is flushed first; only a level larger than the
// whole ring fails.
GpuResource* create_texture_upload(uint32_t format, const LdMipLevel* levels, uint32_t count);
// The same for a cube: 6 slices of count levels, level i of face f at levels[f * count + i].
GpuResource* create_cube_texture_upload(uint32_t format, const LdMipLevel* levels, uint32_t count);

// Barrier helper: one transition of the whole resource.
void ld_transition(GpuResource* r, uint32_t before, uint32_t after);

// One draw of the draw builder, as the device-loss report lists it.
struct DrawHistoryRecord {
  uint64_t serial, pipeline_key;
  uint32_t frame, vp_start, vp_length, fp_location, fp_offset, fp_length, shader_control, cube_mask, vtex_mask,
      layout_mask, texture_mask, primitive, vertex_count, target, depth, clip_x, clip_y, width, height, srv_cursor,
      sampler_cursor, const_cursor, vertex_cursor;
  // The slots of its view and sampler tables, then those of its vertex-texture table
  // when it had one (table_words 48, else 32): the report hashes them into its key.
  uint32_t table_words;
  uint32_t table_slots[48];
};
// The descriptor key of a recorded draw: FNV-1a over its tables' slots.
uint64_t ld_draw_history_descriptor_key(const DrawHistoryRecord& d);
constexpr uint32_t kLdDrawHistory = 128;
extern DrawHistoryRecord ld_draw_history[kLdDrawHistory];
extern uint64_t ld_draw_history_total;
void ld_draw_history_print();
