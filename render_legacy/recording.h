// The recording half of the legacy renderer: clears and draws become DrawRecords and
// their vertices are converted at once into the per-frame upload buffers. A colour
// clear of the screen usually ends the frame. Frame-clock thread only.
#pragma once
#include <cstdint>

#include "gcm/rsx_backend.h"

// Slots 14-16 of the operation table.
void legacy_clear(void* ctx, uint32_t mask, uint32_t argb, float depth, uint8_t stencil);
void legacy_draw_arrays(void* ctx, uint32_t primitive, uint32_t first, uint32_t count);
void legacy_draw_indexed(void* ctx, uint32_t primitive, uint32_t first, uint32_t count);
// An indexed strip or fan as a triangle list in the vertex-program buffer; answers
// the vertices written.
uint32_t legacy_expand_restart_strip(const RsxState* s, uint32_t first, uint32_t count, int fan);

// The flip-request count the clear boundary and the present gate compare (tests
// replace it).
extern uint32_t (*legacy_flip_request_count)();

// RSX primitives.
enum : uint32_t {
  kPrimPoints = 1, kPrimLines, kPrimLineLoop, kPrimLineStrip, kPrimTriangles, kPrimTriangleStrip,
  kPrimTriangleFan, kPrimQuads, kPrimQuadStrip, kPrimPolygon
};
