// Depth tracking: every guest zeta buffer the game renders with gets a GPU depth
// buffer of its own (keyed by location and offset) and a sampleable float snapshot
// copied on demand by a compute pass; depth resolves turn a scaled blit out of a
// zeta buffer into 24-bit depth packed in an RGBA8 surface; and the 2D engine's test
// whether an address lies in a recent zeta buffer. Frame-clock thread only.
#pragma once
#include <cstdint>

#include "host/gpu.h"

struct LdZetaBuffer {
  uint32_t location, offset;
  GpuResource* depth;     // R32G8X24 typeless, DEPTH_WRITE between uses
  GpuResource* snapshot;  // R32 float; null when its creation failed
  uint32_t backing_width, backing_height;
  uint32_t clip_width, clip_height;  // the snapshot's size
  uint32_t snapshot_state;           // 8 unordered access, 128 pixel-shader resource
  uint32_t cleared, snapshot_stale, snapshot_valid;
  uint64_t draws, depth_tested, depth_written, tested_and_written;
  uint32_t last_frame;
};
constexpr uint32_t kLdZetaSlots = 64;
// CPU view slots of zeta slot i: snapshot SRV, depth SRV (the pass's input),
// snapshot UAV (its output). Its depth-stencil view is DSV slot i + 1.
constexpr uint32_t kLdZetaSnapshotView = 65, kLdZetaDepthView = 1217, kLdZetaUavView = 1281;
extern LdZetaBuffer ld_zeta[kLdZetaSlots];
extern uint32_t ld_zeta_count;

// Zeta slot + 1 for the buffer at that address, made or grown as needed; 0: use the
// window depth (tracking off, table full, creation failed).
uint32_t ld_zeta_track(uint32_t location, uint32_t offset, uint32_t clip_width, uint32_t clip_height);
// Makes the snapshot of zeta slot n - 1 current: 1 when a copy was recorded now, else
// whether it holds a completed copy; 0 for 0 or a buffer without snapshot.
int ld_zeta_snapshot_ring(uint32_t n);
int ld_find_zeta_surface(uint32_t location, uint32_t offset);
int ld_resolve_depth_impl(uint32_t src_loc, uint32_t src_offset, uint32_t src_pitch, uint32_t ds, uint32_t dt,
                          uint32_t dst_loc, uint32_t dst_offset, uint32_t dst_pitch, uint32_t x, uint32_t y,
                          uint32_t width, uint32_t height);
// Start-up: the table empty (the objects of an earlier engine are not kept).
void ld_depth_reset();
