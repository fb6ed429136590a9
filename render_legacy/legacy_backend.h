// The legacy renderer's core: its one state block, the start-up of window, device,
// swap chain, heaps, root signatures, fixed pipelines and upload buffers, the present
// gate the frame clock calls at a flip, the window procedure and message pump, the GPU
// wait, and the frame replay's frame (clear, present, fence). All on the frame clock.
#pragma once
#include <atomic>
#include <cstdint>

#include "gcm/rsx_backend.h"
#include "render_legacy/draw_record.h"
#include "render_legacy/offscreen_targets.h"
#include "render_legacy/texture_units.h"
#include "render_legacy/vp_pass.h"
#include "host/gpu.h"
#include "host/sync.h"

struct host_window;
struct host_window_msg;

constexpr uint32_t kLegacyRecords = 2048;

// Where an indexed strip or fan left off, for the next draw of its block.
struct LegacyRestartState {
  uint32_t valid, batch, next_first, index_offset, fan;
  uint32_t seen, hub, last, second_last;
};

struct LegacyState {
  // Kept across start-up (before the zeroed range).
  uint32_t fast_forward;
  std::atomic<uint32_t> last_frame_records;  // the freeze watchdog reads it too
  // Zeroed by start-up from here on.
  host_window* window;
  uint32_t width, height;
  uint32_t close_flag;
  GpuDevice* device;
  GpuCommandQueue* queue;
  GpuSwapChain* swap_chain;
  uint32_t tearing_supported;
  GpuDescriptorHeap* rtv_heap;
  uint32_t rtv_increment;
  GpuResource* back_buffers[2];
  GpuCommandAllocator* allocators[2];
  GpuCommandList* list;
  GpuFence* fence;
  host_event* fence_event;
  uint64_t fence_values[2];
  uint32_t frame_index;
  GpuRootSignature* fixed_root;
  GpuPipelineState* pso_triangle;
  GpuPipelineState* pso_line;
  GpuPipelineState* pso_point;
  GpuDescriptorHeap* dsv_heap;
  GpuResource* depth_buffer;
  GpuResource* fixed_vb;
  GpuVertexBufferView fixed_vb_view;
  uint8_t* fixed_vb_ptr;
  uint32_t fixed_write_offset;
  uint32_t fixed_ready;
  uint32_t dump_remaining, dump_skip;
  GpuPipelineState* pso_textured;
  GpuDescriptorHeap* srv_heap;
  GpuResource* atlas, *atlas_upload;
  uint32_t atlas_width, atlas_height, atlas_uploaded, atlas_addr, atlas_bound, atlas_dirty;
  GpuRootSignature* vp_root;
  GpuResource* vp_vb;
  uint8_t* vp_vb_ptr;
  uint32_t vp_vb_offset;
  GpuResource* vp_ib;
  uint8_t* vp_ib_ptr;
  uint32_t vp_ib_offset;
  GpuResource* vp_cb;
  uint8_t* vp_cb_ptr;
  GpuResource* vp_cb2;
  uint8_t* vp_cb2_ptr;
  uint32_t vp_ready;
  uint32_t srv_increment;
  LegacyTexBinding tex_units[16];
  GpuDescriptorHeap* sampler_heap;
  uint32_t sampler_increment, samplers_used;
  GpuDescriptorHeap* offscreen_rtv_heap;
  uint32_t merge_end, merge_allowed;
  uint32_t parity;
  uint32_t record_count;
  DrawRecord records[kLegacyRecords];
  const RsxState* state;
  float clear_color[4];
  uint64_t frame_counter;
  uint32_t fps;
  uint64_t fps_timer;
  uint32_t ready;
  RsxBackendOps ops;
  uint32_t clear_presents, clears_since_present, flips_at_clear;
  uint8_t content_seen;
  uint32_t gate_stats_printed;
  uint32_t capture_request;
  void* renderdoc;
  int capture_limit;
  char base_title[128];
  // CLEAR_RGB's colour, the clear boundary's peak and flip, the index window.
  float clear_override[3];
  uint32_t clear_override_set, clear_override_read;
  uint32_t peak_records, last_flip_seen;
  uint8_t index_window_open;
  uint32_t window_base, window_count;
  LegacyRestartState restart;
  // The fixed vertex buffer is not split by parity: the frame's first fixed vertex
  // waits for the value signalled after the last replay's list (0: none yet).
  uint64_t replay_fence;
  uint32_t fixed_fence_checked, fixed_dropped;
  // The replay's own.
  uint32_t present_flag;
  uint32_t present_failures;
  int64_t last_present_ticks;
  uint64_t title_frames, title_tick;
  GpuResource* dump_readback;
  uint32_t dump_pitch;
  uint8_t rdoc_armed, rdoc_capturing;
  uint32_t rdoc_captures;
  uint32_t screencopy_request;  // raised by the frame copy's SCREENCOPY_DUMP
  uint32_t atlas_prints;
  uint8_t skipping;  // inside a run of replays the layer refused to record
  uint32_t draws_without_pipeline;  // skipped: no pipeline matches their colour targets
  // GCM_GUEST_FB: the guest image copied over the back buffer.
  uint32_t guest_fb_offset, guest_fb_width, guest_fb_height, guest_fb_pitch, guest_fb_row_pitch;
  GpuResource* guest_fb_upload;
  uint8_t guest_fb_parsed;
  LegacySubvpCapture subvp_captures[kLegacySubvpCaptures];
  uint32_t subvp_count;
  // Offscreen colour and zeta targets.
  LegacyColorTarget color_targets[kLegacyColorTargets];
  LegacyZetaTarget zeta_targets[kLegacyZetaTargets];
  GpuDescriptorHeap* zeta_dsv_heap;
  GpuRootSignature* depth_copy_root;
  GpuPipelineState* depth_copy_pso;
  uint8_t depth_copy_attempted;
  uint32_t offscreen_messages;
  // The sampler key table (entries 0 and 1 are the fixed samplers, without keys).
  LegacySamplerKey sampler_keys[kLegacySamplerKeys];
};

// Sizes of the per-frame upload buffers.
constexpr uint64_t kLegacyFixedVbBytes = 0xD80000;
constexpr uint64_t kLegacyVpVbBytes = 0xC000000;
constexpr uint64_t kLegacyVpIbBytes = 0x1000000;
constexpr uint64_t kLegacyVpCbBytes = 0x2100000;
constexpr uint64_t kLegacyVpCb2Bytes = 0x500000;
constexpr uint32_t kLegacySrvDescriptors = 32808;
constexpr uint32_t kLegacyFixedVertex = 36;
constexpr uint32_t kLegacyVpVertex = 256;
constexpr uint32_t kLegacyVpHalfVertices = 0x60000;
constexpr uint32_t kLegacyVpHalfIndices = 0x200000;

extern LegacyState g_legacy;

// The frame clock's calls (reached through gcm_legacy_renderer).
int legacy_renderer_init(uint32_t width, uint32_t height, const char* title);
void legacy_renderer_present_gate();
int legacy_renderer_pump_messages();
void legacy_renderer_set_fast_forward(int on);
uint32_t legacy_renderer_draw_count();

// The window procedure: answers its result (0 for the messages it handles).
int64_t legacy_wnd_proc(const host_window_msg& msg);
// Signals the queue and waits for the fence (at most three times 2 s).
void wait_for_gpu();
// Waits until the fence reaches want, at most timeout_us; false on a time-out.
bool legacy_fence_wait(uint64_t want, int64_t timeout_us);
void legacy_create_samplers();
// Compiles one of the renderer's own shaders (entry main, no cache); a failure prints
// fail_fmt with the compiler's text (or no_text) and answers null.
GpuBlob* legacy_compile_fixed(const char* text, const char* name, const char* profile, const char* fail_fmt,
                              const char* no_text);
// Serialises and creates a root signature; the failure lines are the caller's.
GpuRootSignature* legacy_make_root(const GpuRootSignatureDesc& d, const char* serialize_fmt, const char* no_text,
                                   bool* serialize_failed);
// Slot 5 of the operation table.
void legacy_present(void* ctx);
// Replays the current frame into the back buffer, presents it (when the present
// flag is set) and starts the next frame.
void render_frame();
// The replay itself; render_frame holds the GPU lock around it.
void legacy_replay_frame();
bool legacy_vsync_off();
// PERF: the replay and its passes time themselves.
bool legacy_perf_timing();
inline GpuCpuHandle legacy_cpu_handle(GpuDescriptorHeap* heap, uint32_t index, uint32_t increment) {
  GpuCpuHandle h = heap->GetCPUDescriptorHandleForHeapStart();
  h.ptr += uintptr_t(index) * increment;
  return h;
}
// The frame reset shared by the replay and a screen clear's boundary: records,
// write offsets, `indexed` and the index window.
void legacy_start_new_frame();
// Whether one of the frame's records draws (not a clear) into the screen.
bool legacy_screen_drawn();
void legacy_trace_vertex_position(const RsxState* s, const float position[4]);

void render_legacy_install();
// Tests that run many streams in one process: once the GPU is idle, every offscreen
// target and cached texture released, the texture units unbound and the frame's
// records dropped, as after the start-up.
void legacy_test_reset();
// Cleared by tests that run the boot in-process and end before a GPU device could be
// up: the frame clock then keeps its headless renderer.
extern bool render_legacy_enabled;
