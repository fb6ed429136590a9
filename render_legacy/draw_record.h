// One recorded clear or draw of the legacy renderer and the per-unit texture binding
// it copies: what the replay needs to rebuild the draw without the method handler's
// state. The record array and the binding table live in LegacyState.
#pragma once
#include <cstdint>

struct LegacyTexBinding {
  uint32_t ea;      // resolved guest address
  uint32_t offset;  // RSX texture offset
  uint32_t width, height;
  uint32_t format;   // the format byte (bits 8-15 of the format word)
  uint32_t remap;    // control1
  uint32_t mipmaps;  // bits 16-31 of the format word
  uint32_t cube;     // bit 2 of the format word
  uint32_t bound;
  uint32_t address, filter, control0, border_color;
};

// A clear zeroes its record; a vertex-program draw writes every field but tex_zeta and
// the clear fields; a fixed-pipeline draw writes only vbofs, cnt, topo, atlas, is_vp,
// is_clear and rt (all the fixed pass reads), the rest keeps what the slot held.
struct DrawRecord {
  uint32_t vbofs;  // bytes: fixed buffer, or vertex index x 256 in the parity half
  uint32_t cnt;    // vertices (for indexed records those of the index window)
  uint32_t topo;  // a GpuTopology value
  uint32_t atlas;
  uint32_t is_vp;  // 1 for vertex-program records and clears
  uint32_t fp;     // shader-program word
  uint32_t ctrl;   // shader control AND 0x4E
  uint32_t alpha_test;  // ref | func << 8 | enabled << 16
  uint32_t batch;       // begin counter
  uint32_t cull;        // bit 0 on, bit 1 front culled, bit 2 counter-clockwise front
  uint64_t zs;          // depth-stencil key
  uint32_t stencil_ref;
  uint32_t cmask;  // bit 0 R, 1 G, 2 B, 3 A
  LegacyTexBinding tex[16];
  int32_t tex_rt[16];
  int32_t rt_slot;
  int32_t vs_idx;
  uint32_t blend_enable;
  uint32_t blend;  // blend key
  uint32_t rt;     // 0 the screen, else the colour offset of an offscreen target
  uint32_t cb_slot;
  uint32_t mrt[3];
  uint32_t rt_width, rt_height;
  uint32_t surface_format;
  uint32_t zeta;
  uint32_t zeta_only;
  int32_t tex_zeta[16];
  uint32_t viewport[4];
  uint32_t is_clear;
  float clear_rgba[4];
  uint32_t clear_mask;  // bit 0 depth, bit 1 stencil, bits 4-7 R, G, B, A
  float clear_depth;
  uint8_t clear_stencil;
  uint32_t indexed;
  uint32_t first_index;
  uint32_t index_count;
};
