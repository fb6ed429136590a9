// The RSX texture formats the live-draw renderer reads: byte spans, the source hash
// of the cache's change test, the decode into GPU textures (de-swizzled and
// converted to RGBA8 with the remap applied, or block-compressed bytes passed as
// they are with the remap as the view's component mapping), cube maps, and the float
// formats of the vertex texture units. Frame-clock thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gcm/rsx_machine.h"

struct GpuResource;

// Bytes per texel, or per 4 x 4 block of the block-compressed formats; 0 = unsupported
// by the fragment units' decode.
uint32_t ld_texel_bytes(uint32_t code);
inline uint32_t ld_format_code(uint32_t format) { return format & 0x9F; }
inline bool ld_is_block_format(uint32_t code) { return code >= 0x86 && code <= 0x88; }

uint32_t texture_byte_size(const RsxTextureInfo* d);
// The lane hash of the guest bytes; readable = 1 when they resolved.
uint64_t texture_source_hash(const RsxTextureInfo* d, uint32_t* readable);
uint64_t ld_source_hash_bytes(const uint8_t* bytes, size_t n);
GpuResource* texture_decode(const RsxTextureInfo* d, uint32_t remap);
void texel_to_rgba(uint32_t code, const uint8_t* texel, uint32_t remap, uint8_t out[4]);
// The view component mapping of a block-compressed texture under the remap.
uint32_t ld_remap_component_mapping(uint32_t remap);
// The index of texel (x, y) in a swizzled level of width x height (powers of two).
uint32_t ld_swizzle_index(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
// The level count of the layout (before the cube rules).
uint32_t ld_texture_levels(const RsxTextureInfo* d);

// Writes cache entry i's view at CPU view slot 129 + i.
struct LdTextureEntry;
void ld_texture_srv(uint32_t index, const LdTextureEntry* entry);

// The float formats of the vertex units.
uint64_t ld_float_texture_hash(const RsxVertexTextureInfo* d, const uint8_t** pointer, uint32_t* row_pitch);
GpuResource* ld_float_texture_create(const RsxVertexTextureInfo* d, uint64_t* hash);
uint32_t ld_float_gpu_format(uint32_t code);
