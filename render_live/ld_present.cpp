// The machine's hooks, the display buffers and the present.
#include "render_live/ld_present.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/report.h"
#include "diag/diag.h"
#include "gcm/rsx_machine.h"
#include "gcm/vertex_fetch.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "host/window.h"
#include "render_live/ld_bind.h"
#include "render_live/ld_captures.h"
#include "render_live/ld_depth.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_draw_trace.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_surfaces.h"
#include "render_live/ld_textures.h"
#include "render_live/ld_window.h"
#include "render_live/live_draw.h"

// Collects the machine's draw packets into one draw's inputs, records guest clears, and turns a
// flip into a picture in the window. A begin hook empties the inputs, the draw hooks append ranges
// to them, and the end hook builds the draw from what was collected. live_draw_flip looks up the
// registered display buffer, finds the surface behind it, copies or scales that onto the back
// buffer, flushes, presents, and then rewinds the per-frame cursors. The counters and present
// state are shared by these steps, and the frame report checks that the packet and group counts
// add up.
LdDrawInputs ld_draw_inputs{};
LdHookCounters ld_hook_counters{};
PresentRecord ld_present_ring[kLdPresentRing]{};
uint64_t ld_present_count = 0;
// ld_present_reset assigns these same starting values again, so a field added or changed here has
// to be changed there as well.
LdPresentState ld_present_state{-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1};

namespace {

// Each access to the table holds this lock and works on a whole entry, so a reader cannot see half
// of a new registration.
host_futex_mutex g_display_lock;  // over g_display_buffers
LdDisplayBuffer g_display_buffers[8]{};

// The display mode of the monitor showing the window (offscreen and headless: 0).
uint32_t window_display_hz() { return host_window_refresh_hz(static_cast<host_window*>(g_null.window)); }

// Goes through uint32_t first: a failed result is negative, and widening it directly where long
// has 64 bits would print leading F digits.
unsigned long hex32(GpuResult r) { return static_cast<unsigned long>(uint32_t(r)); }

// The surface of colour target A, its pitch stored; -1 when none can be had.
int color_target_a() { return ld_current_color_target(); }

void frame_report() {
  const LdHookCounters& c = ld_hook_counters;
  const LdBindCounters& b = ld_bind_counters;
  const LdDrawStats& d = ld_draw_stats;
  auto u64 = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  // Each packet a draw hook sees must end as queued, movie or qfull. A new early return in a hook
  // that bumps none of them shows up here as BAD.
  bool p_ok = c.queued + c.movie + c.qfull == c.seen;
  // Every group that got past the empty check ends in a draw or a named drop.
  bool g_ok = d.groups_seen == d.exec + d.fetch + d.degen + d.prim + d.pso + d.ring + d.surface;
  std::fprintf(stderr,
               "[live-draw] frame %u packets[seen=%llu queued=%llu movie=%llu qfull=%llu] groups[seen=%llu exec=%llu "
               "empty=%llu drop{fetch=%llu degen=%llu prim=%llu alloc=%llu pso=%llu ring=%llu surface=%llu}] "
               "clears[guest=%llu badsurf=%llu implicitZ=%llu] textures[cached=%u/%u full=%llu decodefail=%llu "
               "depthSRV=%llu rejectZ=%llu] vtex[cached=%u enabled=%llu binds=%llu uploads=%llu refresh=%llu "
               "unsupported=%llu missingTXL=%llu surf=%llu] divider=%llu balance[p=%s g=%s] binds[white=%llu "
               "real=%llu surf=%llu] (cumulative)\n",
               ld_frame_counter, static_cast<unsigned long long>(c.seen), static_cast<unsigned long long>(c.queued),
               static_cast<unsigned long long>(c.movie), static_cast<unsigned long long>(c.qfull), u64(d.groups_seen),
               u64(d.exec), u64(d.empty), u64(d.fetch), u64(d.degen), u64(d.prim), 0ull, u64(d.pso), u64(d.ring),
               u64(d.surface), static_cast<unsigned long long>(c.clears), static_cast<unsigned long long>(c.badsurf),
               u64(d.implicit_z), ld_texture_cache_count, kLdTextureEntries, u64(ld_texture_stats.full),
               u64(ld_texture_stats.decode_failures), u64(b.depth_srv), u64(b.reject_z), ld_vtex_cache_count(),
               u64(b.vtex_enabled), u64(b.vtex_binds), u64(b.vtex_uploads), u64(b.vtex_refresh), u64(b.vtex_unsupported),
               u64(d.missing_txl), u64(b.vtex_surf), u64(d.divider), p_ok ? "ok" : "BAD", g_ok ? "ok" : "BAD", u64(b.binds_white),
               u64(b.binds_real), u64(b.binds_surf));
}

// A range beyond kLdMaxRanges is dropped and counted as qfull, and the ranges already in the list
// stay. Either way exactly one counter moves, which the packet balance in frame_report relies on.
void append_range(LdRange* list, uint32_t& count, uint32_t first, uint32_t n) {
  if (count < kLdMaxRanges) {
    list[count++] = {first, n};
    ld_hook_counters.queued++;
  } else {
    ld_hook_counters.qfull++;
  }
}

// Step 9: the overlay over the back buffer, in the same list.
void overlay_and_states(uint32_t slot, GpuResource* back, uint32_t index) {
  // Both hooks must be set before the wanted hook is called, since either pointer may be null.
  bool hooks = overlay_wanted_hook && overlay_draw_hook;
  bool wanted = hooks && overlay_wanted_hook() != 0;
  // One batch returns the surface to the render-target state that later draws and clears expect,
  // and takes the back buffer straight to its next use. Without an overlay that is already the
  // present state, so no second transition follows.
  GpuBarrier b[2] = {{ld_surfaces[slot].color, kAllSubresources, kStateCopySource, kStateRenderTarget},
                     {back, kAllSubresources, kStateCopyDest, wanted ? kStateRenderTarget : kStatePresent}};
  ld.list->ResourceBarrier(2, b);
  if (wanted) {
    overlay_draw_hook(ld.device, ld.queue, ld.list, back, ld_rtv(index), ld.width, ld.height);
    ld_transition(back, kStateRenderTarget, kStatePresent);
  }
}

}  // namespace

// A replaceable source for the refresh rate. present_sync_interval calls it only when the setting
// is "auto".
uint32_t (*ld_display_refresh_hz)() = window_display_hz;

// Clears the present history, counters and frame number together, so that differences such as seen
// minus seen_at_present start again from matching zeros. Registered display buffers are kept.
void ld_present_reset() {
  ld_present_state = LdPresentState{-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1};
  std::memset(ld_present_ring, 0, sizeof ld_present_ring);
  ld_present_count = 0;
  ld_hook_counters = {};
  ld_frame_counter = 0;
  ld_captures_reset();
}

// Mask bits 4 to 7 ask for a colour clear, bit 0 for depth and bit 1 for stencil. Without a colour
// surface the whole clear is dropped, its depth and stencil part included.
void ld_hook_clear(void*, RsxMachine* m, uint32_t mask) {
  ld_hook_counters.clears++;
  int slot = color_target_a();
  if (slot < 0) {
    ld_hook_counters.badsurf++;
    return;
  }
  LdSurface& s = ld_surfaces[slot];
  static int last_traced = -1;
  if (env_set("RSX_TARGET_TRACE")) {
    if (slot != last_traced) ld_target_trace("clear-target", uint32_t(slot), mask);
    last_traced = slot;
    uint64_t n = ld_hook_counters.clears;
    // Prints the first 256 clears, then one in 1024, to keep a long trace readable.
    if (n <= 256 || n % 1024 == 0) {
      uint32_t z = rsx_machine_get_zstencil_clear(m);
      std::fprintf(stderr, "[rsx-clear] frame=%u n=%llu target=%u mask=0x%02X argb=0x%08X z24=0x%06X stencil=0x%02X\n",
                   ld_frame_counter, static_cast<unsigned long long>(n), uint32_t(slot), mask,
                   rsx_machine_get_clear_color(m), z >> 8, z & 0xFF);
    }
  }
  ld_draw_csv_clear(s.offset, mask);
  // Any one of the four colour bits clears all four channels; there is no per-channel masking
  // here.
  if (mask & 0xF0) {
    uint32_t argb = rsx_machine_get_clear_color(m);
    // The register holds alpha in the top byte, while the view wants red first. 0xFF804020 becomes
    // about {0.50, 0.25, 0.13, 1.0}.
    float c[4] = {float((argb >> 16) & 0xFF) / 255.0f, float((argb >> 8) & 0xFF) / 255.0f, float(argb & 0xFF) / 255.0f,
                  float(argb >> 24) / 255.0f};
    if (env_set("LD_CLEAR_TEST")) {
      c[0] = 1, c[1] = 0, c[2] = 1, c[3] = 1;
    }
    // Render-target slots 0 and 1 belong to the two back buffers, so the view of surface n sits at
    // slot n + 2.
    ld.list->ClearRenderTargetView(ld_rtv(uint32_t(slot) + 2), c, 0, nullptr);
    ld_record_write(s, kWriteCleared);
  }
  if ((mask & 3) && ld.window_depth) {
    RsxSurfaceInfo si;
    rsx_machine_get_surface(m, &si);
    // Zero stands for the window's own depth buffer; a value z above zero means entry z - 1 of
    // ld_zeta. The same number serves directly as the depth view slot.
    uint32_t z = ld_zeta_track(si.depth_in_main, si.depth_offset, si.clip_width, si.clip_height);
    uint32_t v = rsx_machine_get_zstencil_clear(m);
    float depth;
    uint8_t stencil;
    // A register value of zero clears to the far plane, 1.0, and not to depth 0.
    if (v == 0) {
      depth = 1.0f;
      stencil = 0;
    } else if (si.depth_format == 1) {
      // With depth format 1 the low 16 bits are the depth and there is no stencil: 0xFFFF gives
      // 1.0.
      depth = float(v & 0xFFFF) / 65535.0f;
      stencil = 0;
    } else {
      // Otherwise the top 24 bits are depth and the low 8 stencil. 0x80000012 gives a depth of
      // about 0.5 and a stencil of 0x12.
      depth = float(v >> 8) / 16777215.0f;
      stencil = uint8_t(v & 0xFF);
    }
    uint32_t flags = ((mask & 1) ? uint32_t(kClearDepth) : 0u) | ((mask & 2) ? uint32_t(kClearStencil) : 0u);
    ld.list->ClearDepthStencilView(ld_dsv(z), flags, depth, stencil, 0, nullptr);
    if (z) {
      LdZetaBuffer& e = ld_zeta[z - 1];
      e.cleared = 1;
      // Clearing depth makes an earlier snapshot of this buffer useless, so both of its flags
      // drop. A stencil-only clear leaves the snapshot usable.
      if (mask & 1) e.snapshot_stale = e.snapshot_valid = 0;
    } else if (mask & 1) {
      ld.window_depth_cleared = true;
    }
  }
}

// Must run before the draw hooks of each draw, because they only append. Ranges left from the
// previous draw would otherwise be drawn again, and a stale inline pointer would be read.
void ld_hook_begin(void*, RsxMachine*, uint32_t) {
  ld_draw_inputs.array_count = ld_draw_inputs.indexed_count = ld_draw_inputs.range_calls = 0;
  ld_draw_inputs.inline_data = nullptr;
  ld_draw_inputs.inline_bytes = ld_draw_inputs.inline_stride = 0;
  ld_draw_inputs.success = 1;
}

void ld_hook_end(void*, RsxMachine*) { live_draw_build_draw(); }

void ld_hook_draw_arrays(void*, RsxMachine*, uint32_t first, uint32_t count) {
  ld_hook_counters.seen++;
  // Counts the call even when append_range has no room, so range_calls can exceed the number of
  // stored ranges.
  ld_draw_inputs.range_calls++;
  append_range(ld_draw_inputs.array_ranges, ld_draw_inputs.array_count, first, count);
}

void ld_hook_draw_indexed(void*, RsxMachine*, uint32_t first, uint32_t count) {
  ld_hook_counters.seen++;
  ld_draw_inputs.range_calls++;
  append_range(ld_draw_inputs.indexed_ranges, ld_draw_inputs.indexed_count, first, count);
}

// Treats vertex data embedded in the command stream as one array range starting at 0. 100 bytes at
// a stride of 24 give 4 vertices, and the 4 bytes left over are ignored. Only the pointer is
// stored here, so the bytes must stay valid until the end hook has built the draw.
void ld_hook_inline_array(void*, RsxMachine* m, const uint8_t* bytes, uint32_t byte_count) {
  ld_hook_counters.seen++;
  uint32_t stride = rsx_vertex_attribute_offsets(m, ld_draw_inputs.inline_offsets);
  // Rejects a zero stride, which would divide by zero below, and data too short for one vertex. It
  // counts as qfull so that the packet balance still holds.
  if (stride < 1 || stride > byte_count) {
    ld_hook_counters.qfull++;
    return;
  }
  ld_draw_inputs.inline_data = bytes;
  ld_draw_inputs.inline_bytes = byte_count;
  ld_draw_inputs.inline_stride = stride;
  ld_draw_inputs.range_calls++;
  append_range(ld_draw_inputs.array_ranges, ld_draw_inputs.array_count, 0, byte_count / stride);
}

void ld_hook_flip(void*, RsxMachine*, uint32_t value) {
  // The low three bits keep the id within the eight display buffers.
  ld_present_state.requested = int32_t(value & 7);
  ld_present_state.flip_calls++;
  // 0xE920 and 0xE924 also reach the frame clock as a flip request, whose present is
  // the one of that flip; 0xE944 brings none, so it presents here.
  if (ld_feed_current_method == 0xE944) live_draw_flip(value & 7);
}

void ld_register_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch, uint32_t width,
                                uint32_t height) {
  if (id > 7) return;
  {
    std::lock_guard<host_futex_mutex> g(g_display_lock);
    // Replaces the whole entry. The final 0 forgets any surface resolved for the old address, and
    // a zero width or height marks the entry invalid.
    g_display_buffers[id] = {location, offset, pitch, width, height, width != 0 && height != 0, 0};
  }
  std::fprintf(stderr, "[live-draw] display buffer %u = loc%u:0x%08X pitch=%u %ux%u\n", id, location, offset, pitch,
               width, height);
}

// Returns a copy taken under the lock, so the caller can use it without holding the lock. An id
// above 7 gives an empty, invalid entry.
LdDisplayBuffer ld_display_buffer(uint32_t id) {
  if (id > 7) return {};
  std::lock_guard<host_futex_mutex> g(g_display_lock);
  return g_display_buffers[id];
}

// Ties a surface to a display buffer, stored as slot + 1 so that 0 can mean none. The caller
// passes the entry it saw earlier; if the buffer has since been registered at another address,
// nothing is stored. Returns true only when the association really changed.
bool ld_display_buffer_resolved(uint32_t id, const LdDisplayBuffer& seen, uint32_t slot) {
  if (id > 7) return false;
  std::lock_guard<host_futex_mutex> g(g_display_lock);
  LdDisplayBuffer& b = g_display_buffers[id];
  if (!b.valid || b.location != seen.location || b.offset != seen.offset || b.resolved_surface == slot + 1) return false;
  b.resolved_surface = slot + 1;
  return true;
}

// Picks how many display refreshes each present lasts. In "auto", a rate within 1 Hz of a multiple
// of 60 is divided down to about 60 presents a second: 120 gives (120 + 30) / 60 = 2 and 239 gives
// 4, while 144 gives 1. Otherwise only a whole number from 1 to 4 is accepted; unset, "5" or "2x"
// all give 1.
uint32_t ld_sync_interval_for(const char* v, uint32_t hz) {
  if (!v || !*v) return 1;
  if (std::strcmp(v, "auto") == 0) {
    if (hz >= 90 && hz <= 269 && (hz % 60 == 59 || hz % 60 == 0 || hz % 60 == 1)) return (hz + 30) / 60;
    return 1;
  }
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return end && *end == 0 && n >= 1 && n <= 4 ? uint32_t(n) : 1;
}

uint32_t present_sync_interval() {
  LdPresentState& P = ld_present_state;
  uint64_t now = host_tick_ms();
  // The setting is read again at most every 5 seconds, so it can change while running. Zero marks
  // an empty cache, which works because a computed interval is at least 1.
  if (P.sync_cached && now < P.sync_due) return P.sync_cached;
  const char* v = env_now("LD_SYNC_INTERVAL");
  uint32_t hz = v && std::strcmp(v, "auto") == 0 ? ld_display_refresh_hz() : 0;
  uint32_t value = ld_sync_interval_for(v, hz);
  if (value != P.sync_cached)
    std::fprintf(stderr, "[live-draw] present sync interval %u (display %u Hz)\n", value, hz);
  P.sync_cached = value;
  P.sync_due = now + 5000;
  return value;
}

// Numbers start at 1 and record n lives at index (n - 1) modulo the ring size. The number is kept
// in the record so that a reader can tell whether a slot still holds the present it expects.
void ld_note_present(uint32_t guest_frame) {
  uint64_t n = ld_present_count + 1;
  PresentRecord& r = ld_present_ring[(n - 1) % kLdPresentRing];
  r = {};
  r.number = n;
  r.guest_frame = guest_frame;
  r.tick = ld_clock_ticks();
  if (ld.schedule_diag) {
    host_cpu_times t = host_cpu_times_now();
    r.process_kernel = t.process_kernel_100ns;
    r.process_user = t.process_user_100ns;
    r.thread_kernel = t.thread_kernel_100ns;
    r.thread_user = t.thread_user_100ns;
    r.thread_id = host_thread_id();
  }
  // Raised only after the record is filled, so the count does not cover a half-written entry.
  ld_present_count = n;
  if (guest_frame == 2293) ld_present_csv();
}

// Averages over recent history by walking back from the newest record. It stops after 30 seconds,
// or after 15 seconds once it has 30 intervals, or when the ring runs out. 900 intervals spanning
// 15 seconds give 60.0. Fewer than two presents, a mismatched record or a zero span give 0.
double ld_presents_per_second() {
  uint64_t total = ld_present_count;
  int64_t freq = ld.perf_freq;
  if (freq <= 0 || total < 2) return 0;
  const PresentRecord& newest = ld_present_ring[(total - 1) % kLdPresentRing];
  const PresentRecord& before = ld_present_ring[(total - 2) % kLdPresentRing];
  if (newest.number != total || before.number != total - 1) return 0;
  uint64_t intervals = 0;
  int64_t span = 0;
  for (uint64_t n = total - 1; n >= 1 && total - n < kLdPresentRing; n--) {
    const PresentRecord& r = ld_present_ring[(n - 1) % kLdPresentRing];
    if (r.number != n) break;
    intervals++;
    span = newest.tick - r.tick;
    if (span >= 30 * freq || (intervals >= 30 && span >= 15 * freq)) break;
  }
  if (span <= 0) return 0;
  return double(intervals) / (double(span) / double(freq));
}

// Pairs with the atomic store in live_draw_flip. Relaxed order is enough for a lone statistic,
// since no other data is read on the strength of it.
uint32_t ld_draw_count_impl() { return __atomic_load_n(&ld_present_state.draw_count, __ATOMIC_RELAXED); }

void live_draw_flip(uint32_t d) {
  if (!ld_engine_up.load(std::memory_order_acquire)) return;
  LdPresentState& P = ld_present_state;
  // 2. The all-surface dump.
  ld_capture_surface_dump();
  // 3. The surface behind the display buffer, else the current colour target.
  int slot = -1;
  const LdDisplayBuffer b = ld_display_buffer(d);
  if (b.valid) {
    // An exact match of location and offset wins. The surface noted by ld_display_buffer_resolved
    // is consulted only when no surface lives at the buffer's own address, and it is range-checked
    // against the current surface count.
    for (uint32_t i = 0; i < ld_surface_count && slot < 0; i++)
      if (ld_surfaces[i].color && ld_surfaces[i].location == b.location && ld_surfaces[i].offset == b.offset)
        slot = int(i);
    if (slot < 0 && b.resolved_surface >= 1 && b.resolved_surface <= ld_surface_count)
      slot = int(b.resolved_surface - 1);
  }
  int64_t frame_dump = ld_capture_frame_dump_take();
  if (slot < 0) {
    slot = color_target_a();
    if (slot < 0) {
      std::fputs("[live-draw] frame present skipped: no color surface\n", stderr);
      return;
    }
    if (P.fallbacks++ < 32)
      std::fprintf(stderr, "[live-draw] flip %u has no registered/rendered scanout; falling back to current surface %u\n",
                   d, uint32_t(slot));
  }
  LdSurface& s = ld_surfaces[slot];
  // 4. Frame dump and recording.
  ld_capture_frame(s, frame_dump);
  // 5-7.
  color_target_a();
  ld_capture_present_check(uint32_t(slot));
  // The serial grows by one per present, so comparing presented_at values tells which surface was
  // shown more recently.
  s.presented_at = ++P.serial;
  if (env_set("RSX_TARGET_TRACE") && slot != P.last_present_slot) ld_target_trace("present", uint32_t(slot), d);
  P.last_present_slot = slot;
  frontier_record(41, 0, 0, d, uint32_t(slot), s.offset, P.serial, ld_frame_counter, 0);
  // 8. The surface onto the back buffer: a copy when sizes and formats agree, else
  // the scaled blit over the whole buffer.
  uint32_t index = ld.swap_chain->GetCurrentBackBufferIndex();
  GpuResource* back = ld.back_buffers[index];
  // A plain copy can neither scale nor convert, so size and format must both match the back
  // buffer.
  bool same = s.width == ld.width && s.height == ld.height && s.format == kFmtR8G8B8A8Unorm;
  if (same) {
    GpuBarrier b[2] = {{s.color, kAllSubresources, kStateRenderTarget, kStateCopySource},
                       {back, kAllSubresources, kStatePresent, kStateCopyDest}};
    ld.list->ResourceBarrier(2, b);
    GpuCopyLocation dst{back, false, 0, {}}, src{s.color, false, 0, {}};
    ld.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    // 9. Overlay, states back.
    overlay_and_states(uint32_t(slot), back, index);
  } else {
    // The blit draws instead of copying, so the back buffer goes to the render-target state and
    // stays there for the overlay, before its single return to present.
    ld_transition(back, kStatePresent, kStateRenderTarget);
    ld_scaled_blit_to_rtv(uint32_t(slot), ld_rtv(index), kFmtR8G8B8A8Unorm, ld.width, ld.height);
    bool wanted = overlay_wanted_hook && overlay_draw_hook && overlay_wanted_hook() != 0;
    if (wanted) overlay_draw_hook(ld.device, ld.queue, ld.list, back, ld_rtv(index), ld.width, ld.height);
    ld_transition(back, kStateRenderTarget, kStatePresent);
  }
  frontier_record(44, 0, 0, d, uint32_t(slot), s.width, s.height, index, 0);
  // 10. Flush.
  live_draw_flush(kFlushPresent);
  // The engine may be down by the time the flush returns. Leaving here skips the present and all
  // the bookkeeping below.
  if (!ld_engine_up.load(std::memory_order_acquire)) return;
  // 11. Present, paced while fast-forwarding.
  int64_t now = ld_clock_ticks();
  bool skipped = false;
  GpuResult r = kGpuOk;
  if (ld.fast_forward && P.last_present_tick) {
    // While fast-forwarding, flips less than 1/60 second after the last present are not shown. At
    // 10,000,000 ticks a second that is 166,666 ticks. last_present_tick stays put on a skip, so
    // the wait is measured from the last real attempt.
    if (now - P.last_present_tick < ld.perf_freq / 60) {
      skipped = true;
    } else {
      P.last_present_tick = now;
      r = ld.swap_chain->Present(0, 0);
    }
  } else {
    P.last_present_tick = now;
    // Interval 0 does not wait for the display, which lets the first present of a fast-forward run
    // through unthrottled.
    r = ld.swap_chain->Present(ld.fast_forward ? 0 : present_sync_interval(), 0);
  }
  // A skipped flip leaves r at kGpuOk, so it needs its own test here. It still takes the success
  // branch below and is noted in the present ring.
  if (!skipped && !gpu_failed(r)) P.presents_made++;
  frontier_record(45, 0, 0, d, uint32_t(slot), skipped ? 1u : 0u, uint32_t(r), P.presents_made, 0);
  if (gpu_failed(r)) {
    std::fprintf(stderr, "[d3d-fail] Present hr=0x%08lX frame=%u target=%u size=%ux%u window=%ux%u\n", hex32(r),
                 ld_frame_counter, uint32_t(slot), s.width, s.height, ld.width, ld.height);
    ld_dred_report("Present", r);
    // Later flips return at the top once this is cleared, while the current one still finishes its
    // bookkeeping.
    ld_engine_up.store(false, std::memory_order_release);
  } else {
    // 12.
    ld_note_present(ld_frame_counter + 1);
  }
  // 13. Frame bookkeeping.
  __atomic_store_n(&P.draw_count, uint32_t(ld_hook_counters.seen - P.seen_at_present), __ATOMIC_RELAXED);
  // Moves the baseline for the next difference: 1500 packets seen against 1200 at the last present
  // gives a draw count of 300. Flips that returned early leave it alone, so their packets fall to
  // the next completed one.
  P.seen_at_present = ld_hook_counters.seen;
  ld_frame_counter++;
  frontier_record(46, 0, 0, d, uint32_t(slot), ld_frame_counter, P.draw_count, uint32_t(ld_present_count), 0);
  // 14. Frame report.
  if (ld_frame_counter < 33 || ld_frame_counter % 32 == 0) frame_report();
  // 15. Frame-rate line.
  uint64_t tick = host_tick_ms();
  // Zero means no measuring window has begun, so the first flip only opens one. After at least 5
  // seconds the rate is frames over elapsed time: 300 frames in 5000 ms print as 60.0.
  if (P.fps_tick == 0) {
    P.fps_tick = tick;
    P.fps_frame = ld_frame_counter;
  } else if (tick - P.fps_tick >= 5000) {
    ld_ps1_status();
    uint64_t ms = tick - P.fps_tick;
    std::fprintf(stderr, "[fps] %.1f (frames %u..%u over %.1fs)\n",
                 double(ld_frame_counter - P.fps_frame) * 1000.0 / double(ms), P.fps_frame, ld_frame_counter,
                 double(ms) / 1000.0);
    P.fps_tick = tick;
    P.fps_frame = ld_frame_counter;
  }
  // 16. Rewind the per-frame rings and tables.
  for (uint32_t i : {kRingVertex, kRingIndex, kRingVconst, kRingPconst}) ld.rings[i].cursor = 0;
  // Tables are handed out by a rising cursor and are limited per cycle, so without this rewind
  // later draws would run out. It has to come after the flush, once the draws that used them have
  // been submitted.
  ld.descriptor_cursor = 0;
  ld.sampler_tables = 0;
  ld.window_depth_cleared = false;
  ld_vconst_wraps_frame = 0;
}
