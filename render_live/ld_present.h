// The machine's hooks into the engine (clear, begin/end, ranges, inline arrays, flip),
// the display buffers, and the present: the surface behind the flipped buffer onto
// the swap chain, the overlay over it, flush, Present and the frame bookkeeping.
#pragma once
#include <cstdint>

struct RsxMachine;

struct LdRange {
  uint32_t first, count;
};
constexpr uint32_t kLdMaxRanges = 256;
// What the hooks collect for the draw builder within one begin/end pair.
struct LdDrawInputs {
  LdRange array_ranges[kLdMaxRanges];
  uint32_t array_count;
  LdRange indexed_ranges[kLdMaxRanges];
  uint32_t indexed_count;
  uint32_t range_calls;
  const uint8_t* inline_data;
  uint32_t inline_bytes, inline_stride;
  uint32_t inline_offsets[16];
  uint32_t success;
};
extern LdDrawInputs ld_draw_inputs;

struct LdHookCounters {
  uint64_t seen, queued, movie, qfull, clears, badsurf;
};
extern LdHookCounters ld_hook_counters;

struct LdDisplayBuffer {
  uint32_t location, offset, pitch, width, height, valid, resolved_surface;
};
// The game's thread registers display buffers while the frame clock flips and
// resolves into them: rows are read and written whole, under the table's lock.
// Display buffer id's row (all zero above 7).
LdDisplayBuffer ld_display_buffer(uint32_t id);
// Stores surface slot + 1 as buffer id's resolved surface while the buffer is still
// the valid one at seen's location and offset (the game may have registered it anew
// meanwhile); true when the stored value changed.
bool ld_display_buffer_resolved(uint32_t id, const LdDisplayBuffer& seen, uint32_t slot);

struct PresentRecord {
  uint64_t number;
  uint32_t guest_frame;
  int64_t tick;
  uint64_t process_kernel, process_user, thread_kernel, thread_user;
  uint32_t thread_id;
};
constexpr uint32_t kLdPresentRing = 16384;
extern PresentRecord ld_present_ring[kLdPresentRing];
extern uint64_t ld_present_count;

struct LdPresentState {
  int32_t requested;  // display buffer of the last flip hook call, -1 none
  uint32_t flip_calls;
  uint32_t serial;
  int64_t last_present_tick;  // 0 = none yet
  uint64_t seen_at_present;
  uint32_t draw_count;
  uint32_t presents_made;  // Presents that reached the swap chain
  uint32_t sync_cached;
  uint64_t sync_due;
  uint64_t fps_tick;
  uint32_t fps_frame;
  uint32_t fallbacks;
  int32_t last_present_slot;
};
extern LdPresentState ld_present_state;

void ld_hook_clear(void* ctx, RsxMachine* m, uint32_t mask);
void ld_hook_begin(void* ctx, RsxMachine* m, uint32_t primitive);
void ld_hook_end(void* ctx, RsxMachine* m);
void ld_hook_draw_arrays(void* ctx, RsxMachine* m, uint32_t first, uint32_t count);
void ld_hook_draw_indexed(void* ctx, RsxMachine* m, uint32_t first, uint32_t count);
void ld_hook_inline_array(void* ctx, RsxMachine* m, const uint8_t* bytes, uint32_t byte_count);
void ld_hook_flip(void* ctx, RsxMachine* m, uint32_t value);
// Draw building (ld_draw.cpp).
void live_draw_build_draw();

void ld_register_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch, uint32_t width,
                                uint32_t height);
void live_draw_flip(uint32_t id);
uint32_t ld_draw_count_impl();
double ld_presents_per_second();
uint32_t present_sync_interval();
void ld_note_present(uint32_t guest_frame);
// Start-up: flip and present bookkeeping back to the start.
void ld_present_reset();

// The sync interval of LD_SYNC_INTERVAL for a display refresh rate (0 = unknown).
uint32_t ld_sync_interval_for(const char* value, uint32_t refresh_hz);
// The display's refresh rate for "auto" (tests set it; 0 = no answer).
extern uint32_t (*ld_display_refresh_hz)();
