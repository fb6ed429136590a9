// Texture binding, the colour target of the current surface and the two packed state
// keys (depth-stencil and blend) that each record carries. Frame-clock thread only.
#pragma once
#include <cstdint>

#include "gcm/rsx_backend.h"

// Slot 17: fills one entry of the texture-unit table.
void legacy_bind_texture(void* ctx, uint32_t unit, const RsxTextureUnit* t);
// The current surface's colour target (0: the screen) with its clip size and the
// further targets' offsets; each pointer may be null.
uint32_t legacy_resolve_color_target(uint32_t* width, uint32_t* height, uint32_t mrt[3]);
uint64_t legacy_depth_stencil_key(const RsxState* s);
uint32_t legacy_blend_key(const RsxState* s, uint32_t enable);
// The offscreen colour-target slot holding a target of that offset, -1 when none.
int legacy_offscreen_slot(uint32_t offset);
// The key of blending with both factor words 0.
constexpr uint32_t kLegacyDefaultBlendKey = 0x0126118B;
