// The live-draw renderer: the register file it keeps (fed from the drain through the
// front end's seam), its surface offers to the 2D engine, and its installer into the
// front end's seams. The engine, window, present and surfaces live in ld_*.h.
#pragma once
#include <atomic>
#include <cstdint>

#include "gcm/rsx_machine.h"

// The one register file; live_draw_init builds it with its hooks once the device is up.
extern RsxMachine rsx_machine;
// Set while the engine is up (live_draw_init sets it; a device failure clears it).
extern std::atomic<bool> ld_engine_up;
// The method the feed is passing to the machine (the flip hook tells 0xE944 by it).
extern uint32_t ld_feed_current_method;

// One method write, (subchannel << 13) | method offset: kept only while the engine is
// up. The front end's ld_feed_method reaches it through gcm_renderer.feed_method.
void ld_feed_machine(uint32_t raw_method, uint32_t value);

// Blits between live-draw surfaces; non-zero = done on the GPU.
int ld_blit_surfaces(bool src_main, uint32_t src_offset, uint32_t src_pitch, bool dst_main, uint32_t dst_offset,
                     uint32_t dst_pitch, uint32_t width, uint32_t height);
int ld_find_surface(bool is_main, uint32_t offset);
int ld_resolve_depth(bool src_main, uint32_t src_offset, uint32_t src_pitch, uint32_t ds_dx, uint32_t dt_dy,
                     bool dst_main, uint32_t dst_offset, uint32_t dst_pitch, uint32_t out_x, uint32_t out_y,
                     uint32_t width, uint32_t height);
int ld_resolve_into_surface(bool src_main, uint32_t src_offset, uint32_t src_pitch, uint32_t ds_dx, uint32_t dt_dy,
                            bool dst_main, uint32_t dst_offset, uint32_t dst_pitch, uint32_t out_x, uint32_t out_y,
                            uint32_t width, uint32_t height);
int ld_resolve_display_buffer(bool src_main, uint32_t src_offset, bool dst_main, uint32_t dst_offset);

// The guest write watch over the texture pages: the current generation after the
// latest writes were taken in (0 while it is not running), and the pages whose last
// write lies in (from, to], in address order. Not running until the texture cache is.
uint32_t ld_write_watch_poll();
uint32_t ld_write_watch_list(uint32_t from, uint32_t to, uint32_t* pages, uint32_t capacity);

// Installs the renderer's hooks into the front end's seams.
void render_live_install();
