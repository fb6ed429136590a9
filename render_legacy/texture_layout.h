// Guest texture layouts and texel conversion: the pure data side of texture upload
// (layout of one level, Morton unswizzle, texel conversion, the component remap) and
// the 24-bit BMP form of a texture read back. Frame-clock thread only.
#pragma once
#include <cstdint>

struct GpuResource;

struct TextureLayout {
  uint32_t kind;             // conversion class 0-11, names the host format
  uint32_t code;             // format byte & 0x9F
  uint32_t compressed;       // block-compressed
  uint32_t swizzled;         // guest data in Morton order
  uint32_t src_bytes;        // bytes of one stored texel
  uint32_t block_bytes;      // compressed formats only
  uint32_t src_pitch;        // bytes of one guest row (or block row)
  uint32_t rows;             // texel rows, or block rows
  uint64_t total;            // rows * src_pitch: 16384 x 16384 x 16 bytes is 4 GiB
  uint32_t host_bytes;       // 0 for compressed formats
  uint32_t host_row_bytes;   // width * host_bytes, or the block-row bytes
};

void rsx_texture_layout(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch, TextureLayout* out);
void rsx_texture_layout_basic(uint32_t format, uint32_t width, uint32_t height, TextureLayout* out);
// The host (DXGI) format of a layout's kind.
uint32_t rsx_texture_host_format(const TextureLayout& l);
// The guest texel index of (x, y) in a swizzled texture of that size.
uint32_t rsx_morton_index(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
// Copies one level of guest data (l.total bytes at src) into rows dst_pitch apart.
void texture_unswizzle(uint8_t* dst, uint32_t dst_pitch, const uint8_t* src, uint32_t width, uint32_t height,
                       const TextureLayout& l, int rgba_mode);
void rsx_texture_copy_linear(const TextureLayout& l, const uint8_t* src, uint8_t* dst, int rgba_mode);
// TEX_RGBA, read once.
int rsx_tex_rgba_mode();
// The component-mapping values for the host destination components A, R, G, B.
void rsx_texture_remap(uint32_t remap, uint32_t format, uint8_t out[4]);
// Writes texels (rows row_pitch apart, in a host format) as a 24-bit bottom-up BMP;
// false when the file could not be written.
bool legacy_write_bmp24(const char* path, const uint8_t* texels, uint32_t row_pitch, uint32_t width, uint32_t height,
                        uint32_t format);
// Reads level 0 of a texture (in that state, left in it) back through the list of
// frame slot and writes it as a BMP file at path.
void legacy_dump_texture_bmp(GpuResource* resource, uint32_t width, uint32_t height, uint32_t format, uint32_t state,
                             uint32_t frame_slot, const char* path);
// Texel bytes of a read-back texture of that format, and its 256-aligned row pitch.
uint32_t legacy_readback_texel_bytes(uint32_t format);
