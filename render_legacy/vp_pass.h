// The replay's vertex-program pass: every record drawn with the game's transform
// program (and every clear) in record order, with its targets, pipeline, viewport,
// textures, samplers and constants, and the sub-viewport captures that later frames
// sample. Frame-clock thread only.
#pragma once
#include <cstdint>

struct GpuResource;

constexpr uint32_t kLegacySubvpCaptures = 4;
struct LegacySubvpCapture {
  GpuResource* texture;  // null until captured
  uint32_t x, y, width, height;
};

// Records the pass into the open list, the back buffer of back_index bound.
void legacy_vp_pass(uint32_t back_index);
