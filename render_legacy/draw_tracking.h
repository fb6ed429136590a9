// The recording's tracked-draw switches: draws whose texture unit 0 offset equals
// RSX_DBG_VTX print "[DUCKVTX]" lines with the position the MVP_BASE matrix gives;
// with RSX_DBG_TRACK those picked by RSX_DBG_PICK feed the draw tracker's sums; the
// plainly expanded indexed triangle lists among them can be moved (RSX_DBG_SCALE,
// RSX_DBG_RECENTER, RSX_DBG_SHIFT). Called by the recording; frame-clock thread only.
#pragma once
#include <cstdint>

#include "gcm/rsx_backend.h"

// RSX_DBG_VTX: the texture offset of unit 0 that marks the tracked draws (0 none).
uint32_t legacy_dbg_vtx_offset();
// RSX_DBG_TRACK: non-zero feeds the tracker and numbers the replay's tracker lines.
bool legacy_dbg_track_on();

// True when the current draw is one of RSX_DBG_VTX's (texture unit 0 at its offset).
bool legacy_dbg_vtx_draw();

// One draw's vertices in the vertex-program buffer: `n` consecutive 256-byte slots
// from `slots`, or, with `indices`, n indices into the slots from `slots`.
struct LegacyDrawVertices {
  uint8_t* slots;
  uint32_t n;
  const uint32_t* indices;
};

// The n consecutive vertices of a plainly expanded indexed triangle list: when it is
// one of RSX_DBG_VTX's and the scale is above 0, their positions' xy become
// (xy - centre) x scale + shift.
void legacy_dbg_vtx_transform(uint8_t* slots, uint32_t n);
// The "[DUCKVTX]" line of an RSX_DBG_VTX draw, and its position into the tracker sums
// when RSX_DBG_TRACK is on and RSX_DBG_PICK takes its first index.
void legacy_dbg_vtx_report(const RsxState* s, bool indexed, uint32_t primitive, uint32_t first, uint32_t count,
                           const LegacyDrawVertices& v);

// Tests: forgets the centre of RSX_DBG_SCALE.
void legacy_draw_tracking_reset();
