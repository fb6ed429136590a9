// The live-draw renderer's register file and its feed from the drain, the surface
// offers it makes to the 2D engine, and its installer into the front end's seams.
#include "render_live/live_draw.h"

#include "core/env.h"
#include "core/report.h"
#include "diag/diag.h"
#include "gcm/gcm2d.h"
#include "gcm/gcm_state.h"
#include "render_live/ld_depth.h"
#include "render_live/ld_draw_trace.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_present.h"
#include "render_live/ld_surfaces.h"
#include "render_live/ld_window.h"

// Changed only through rsx_machine_write in ld_feed_machine below, one method write at a time.
RsxMachine rsx_machine{};
std::atomic<bool> ld_engine_up{false};
uint32_t ld_feed_current_method = 0;

namespace {
// Prints writes to method 0x1FC0 and the ranges 0x900 to 0x97C and 0x1740 to 0x177C, for at most
// 512 lines. It runs before the engine test in ld_feed_machine, so it also shows writes that the
// register file then drops.
void trace_vertex_state(uint32_t raw, uint32_t value) {
  static env_cached_flag on{"RSX_VERTEX_STATE_TRACE", 0};
  if (!on.get()) return;
  // The mask drops the subchannel bits and the two lowest bits: raw 0x3740 is subchannel 1, offset
  // 0x1740, and passes the filter below.
  uint32_t off = raw & 0x1FFC;
  if (off != 0x1FC0 && !(off >= 0x900 && off <= 0x97C) && !(off >= 0x1740 && off <= 0x177C)) return;
  static report_cap cap{512};
  if (!cap.take()) return;
  std::fprintf(stderr, "[rsx-vstate] frame=%u raw=0x%04X sub=%u canonical=0x%04X arg=0x%08X\n", ld_frame_counter,
               raw & 0xFFFF, (raw >> 13) & 7, off, value);
  std::fflush(stderr);
}
}  // namespace

void ld_feed_machine(uint32_t raw_method, uint32_t value) {
  trace_vertex_state(raw_method, value);
  // A write that comes while the engine is down is dropped, not queued for later. The acquire load
  // makes whatever was published by a release store of the flag visible before the register file
  // is touched.
  if (!ld_engine_up.load(std::memory_order_acquire)) return;
  // One writer at a time, in the stream's order: every method comes from inside the
  // drain, which holds the command-buffer lock.
  ld_feed_current_method = raw_method;
  // The method is set around this call because hooks that run inside it read it; outside a feed it
  // reads 0.
  rsx_machine_write(&rsx_machine, raw_method, value);
  ld_feed_current_method = 0;
}

int ld_blit_surfaces(bool src_main, uint32_t src_offset, uint32_t src_pitch, bool dst_main, uint32_t dst_offset,
                     uint32_t dst_pitch, uint32_t width, uint32_t height) {
  int r = ld_blit_surfaces_impl(src_main, src_offset, src_pitch, dst_main, dst_offset, dst_pitch, width, height);
  // Logged after the attempt, so the row holds the result r, with refused blits recorded too.
  ld_draw_csv_blit(src_main, src_offset, src_pitch, dst_main, dst_offset, dst_pitch, width, height, r);
  return r;
}
// Looks among the depth (zeta) surfaces alone.
int ld_find_surface(bool is_main, uint32_t offset) { return ld_find_zeta_surface(is_main, offset); }
int ld_resolve_depth(bool src_main, uint32_t src_offset, uint32_t src_pitch, uint32_t ds, uint32_t dt, bool dst_main,
                     uint32_t dst_offset, uint32_t dst_pitch, uint32_t x, uint32_t y, uint32_t width,
                     uint32_t height) {
  return ld_resolve_depth_impl(src_main, src_offset, src_pitch, ds, dt, dst_main, dst_offset, dst_pitch, x, y, width,
                               height);
}
int ld_resolve_into_surface(bool src_main, uint32_t src_offset, uint32_t src_pitch, uint32_t ds, uint32_t dt,
                            bool dst_main, uint32_t dst_offset, uint32_t dst_pitch, uint32_t x, uint32_t y,
                            uint32_t width, uint32_t height) {
  return ld_resolve_into_surface_impl(src_main, src_offset, src_pitch, ds, dt, dst_main, dst_offset, dst_pitch, x, y,
                                      width, height);
}
// Returns 0 in every case, so the result tells a caller nothing about what the resolve did.
int ld_resolve_display_buffer(bool src_main, uint32_t src_offset, bool dst_main, uint32_t dst_offset) {
  ld_resolve_display_buffer_impl(src_main, src_offset, dst_main, dst_offset);
  return 0;
}

namespace {
void set_window_owned(int owned) { ld_set_window_owned_impl(owned); }
}  // namespace

// Only stores pointers. runner_connect calls it after gcm_install and render_legacy_install, so
// what it sets here takes the place of anything those put in the same members.
void render_live_install() {
  gcm_renderer.live_draw_enabled = ld_live_draw_enabled_read;
  gcm_renderer.register_display_buffer = ld_register_display_buffer;
  gcm_renderer.feed_method = ld_feed_machine;
  // Filled by position: the functions must stay in the order of the table's members.
  gcm_live_draw = {null_backend_init_impl, ld_window_handle_impl,      ld_engine_init,
                   set_window_owned,        ld_set_fast_forward_engine, ld_draw_count_impl,
                   ld_last_present_engine,  live_draw_flip,             null_pump_messages_impl};
  gcm2d_live = {ld_blit_surfaces, ld_find_surface, ld_resolve_depth, ld_resolve_into_surface,
                ld_resolve_display_buffer};
  g_diag_sources.live_draws = ld_draw_count_impl;
}
