// The live-draw renderer's register file and its feed from the drain, the surface
// offers it makes to the 2D engine, and its installer into the front end's seams.
#include "render_live/live_draw.h"

#include "gcm/gcm2d.h"
#include "gcm/gcm_state.h"

RsxMachine rsx_machine{};
std::atomic<bool> ld_engine_up{false};

void ld_feed_machine(uint32_t raw_method, uint32_t value) {
  if (!ld_engine_up.load(std::memory_order_acquire)) return;
  rsx_machine_write(&rsx_machine, raw_method, value);
}

int ld_blit_surfaces(bool, uint32_t, uint32_t, bool, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
int ld_find_surface(bool, uint32_t) { return 0; }
int ld_resolve_depth(bool, uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t, uint32_t, uint32_t, uint32_t,
                     uint32_t, uint32_t) {
  return 0;
}
int ld_resolve_into_surface(bool, uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t, uint32_t, uint32_t,
                            uint32_t, uint32_t, uint32_t) {
  return 0;
}
int ld_resolve_display_buffer(bool, uint32_t, bool, uint32_t) { return 0; }

void render_live_install() {
  gcm_renderer.feed_method = ld_feed_machine;
  gcm2d_live = {ld_blit_surfaces, ld_find_surface, ld_resolve_depth, ld_resolve_into_surface,
                ld_resolve_display_buffer};
}

uint32_t ld_write_watch_poll() { return 0; }
uint32_t ld_write_watch_list(uint32_t, uint32_t, uint32_t*, uint32_t) { return 0; }
