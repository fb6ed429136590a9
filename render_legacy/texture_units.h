// Pieces of the replay's texture units: the cube mask of a record, the content hash and
// cube face stride of a guest texture, the view mapping of a cached texture, and the
// sampler of each unit with its key table. Frame-clock thread only.
#pragma once
#include <cstdint>

#include "host/gpu.h"
#include "render_legacy/draw_record.h"

struct TextureLayout;

constexpr uint32_t kLegacySamplerKeys = 2048;
struct LegacySamplerKey {
  uint64_t words;  // (filter << 32 | address) & 0x07071FFF000F0F0F
  uint32_t control0;  // & 0x70
  uint32_t border_color;
};

// Bit u set when unit u is bound and a cube map (none with RSX_CUBE_TEX=0).
uint32_t legacy_cube_texture(const DrawRecord& r);
// The sampled hash of n guest bytes at ea; false (nothing read) when the range is not
// guest memory.
bool legacy_texture_hash(uint32_t ea, uint64_t n, uint32_t* out);
// Guest bytes between the faces of a cube (the level-0 size for other textures).
uint64_t legacy_face_stride(const LegacyTexBinding& b, const TextureLayout& l, uint32_t cube);
// The component mapping of a cached texture's view.
uint32_t legacy_texture_view_mapping(uint32_t remap, uint32_t format);
// The sampler description of a unit's sampler words.
GpuSamplerDesc legacy_sampler_desc(const LegacyTexBinding& b);
LegacySamplerKey legacy_sampler_key(const LegacyTexBinding& b);
// Picks (creating when new) each unit's sampler and sets the tables whose index
// differs from current[u] (-1: none set yet).
void legacy_select_samplers(const DrawRecord& r, int32_t current[16]);
