// The RSX method handler's state record and the backend interface the renderers fill.
// The renderers sit above the front end: they register their table with rsx_set_backend.
#pragma once
#include <array>
#include <cstdint>

struct RsxTextureUnit {
  uint32_t offset, format, address, control0, control1, filter, image_rect, border_color, control3, dirty;
};
struct RsxVertexArray {
  uint32_t format, offset, stride, size, type, frequency, enabled;
};

struct RsxState {
  uint32_t surface_format;
  uint32_t color_offset[4];
  uint32_t color_pitch[4];
  uint32_t zeta_offset, zeta_pitch;
  uint32_t clip_x, clip_y, clip_width, clip_height;
  uint32_t color_target;
  uint32_t viewport_x, viewport_y, viewport_width, viewport_height;
  float depth_range_min, depth_range_max;
  uint32_t scissor_x, scissor_y, scissor_width, scissor_height;
  uint32_t color_clear_value, zstencil_clear_value;
  uint32_t blend_enable, blend_sfactor, blend_dfactor, blend_equation;
  uint32_t depth_test_enable, depth_func, depth_write_enable;
  uint32_t stencil_test_enable, stencil_func, stencil_ref, stencil_func_mask, stencil_op_fail, stencil_op_zfail,
      stencil_op_zpass, stencil_write_mask, two_sided_stencil_enable;
  uint32_t back_stencil_func, back_stencil_ref, back_stencil_func_mask, back_stencil_write_mask, back_stencil_op_fail,
      back_stencil_op_zfail, back_stencil_op_zpass;
  uint32_t cull_face_enable, cull_face, front_face;
  uint32_t color_mask, color_mask_dirty;
  uint32_t alpha_test_enable, alpha_func, alpha_ref, alpha_dirty;
  RsxTextureUnit textures[16];
  RsxTextureUnit vertex_textures[4];
  RsxVertexArray vertex_arrays[16];
  float attrib_value[16][4];
  uint32_t frequency_divider_mask;
  uint32_t primitive, in_begin, begin_count;
  uint32_t index_array_address, index_array_format;
  uint32_t restart_index_enable, restart_index;
  uint32_t viewport_offset[4], viewport_scale[4];
  uint32_t shader_program, shader_control, fragment_program_offset;
  uint32_t attrib_output_mask, attrib_input_mask, transform_branch_bits;
  uint32_t transform_program_load, transform_program_start, transform_constant_load;
  uint32_t shader_dirty;
  uint32_t transform_constants[512][4];
  uint32_t constants_dirty_min, constants_dirty_max, constants_dirty_valid;
  uint32_t transform_program[4096];
  uint32_t program_load_pos, program_high_water, program_changed;
  uint32_t dirty_render_target, dirty_viewport, dirty_blend, dirty_depth, dirty_stencil, dirty_textures,
      dirty_vertex_arrays;
};

// A context pointer and 17 operations; a null operation is skipped. Slots 1-5 are
// the renderer's own: the handler never calls them through the table.
struct RsxBackendOps {
  void* ctx;
  int (*init)(void* ctx, uint32_t width, uint32_t height);
  void (*shutdown)(void* ctx);
  void (*begin_frame)(void* ctx);
  void (*end_frame)(void* ctx);
  void (*present)(void* ctx);
  void (*set_render_target)(void* ctx, const RsxState* s);
  void (*set_viewport)(void* ctx, const RsxState* s);
  void (*set_blend)(void* ctx, const RsxState* s);
  void (*set_depth_stencil)(void* ctx, const RsxState* s);
  void (*set_color_mask)(void* ctx, const RsxState* s);
  void (*set_alpha_test)(void* ctx, const RsxState* s);
  void (*set_shader)(void* ctx, const RsxState* s);
  void (*set_vertex_attribs)(void* ctx, const RsxState* s);
  void (*clear)(void* ctx, uint32_t mask, uint32_t argb, float depth, uint8_t stencil);
  void (*draw_arrays)(void* ctx, uint32_t primitive, uint32_t first, uint32_t count);
  void (*draw_indexed)(void* ctx, uint32_t primitive, uint32_t first, uint32_t count);
  void (*bind_texture)(void* ctx, uint32_t unit, const RsxTextureUnit* t);
};

extern RsxState rsx_state;
void rsx_set_backend(RsxBackendOps* ops);
RsxBackendOps* rsx_get_backend();
void rsx_state_reset(RsxState* s);
void rsx_method(RsxState* s, uint32_t method, uint32_t value);
// The first methods of the runs the upload below may take (transform program words,
// the constant load slot and constants): callers skip the call for the others.
inline bool rsx_upload_method(uint32_t method) {
  return (method >= 0xB80 && method <= 0xBFC) || (method >= 0x1EFC && method <= 0x1F7C);
}
// A run of one header: 1 when it stored the whole run, 0 when the words must go one by one.
uint32_t rsx_transform_program_upload(RsxState* s, uint32_t method, const uint8_t* words, uint32_t n);
void rsx_transform_constant(RsxState* s, uint32_t lane_index, uint32_t value);
// The batch path's view of the handler: per method (index method / 4, methods below
// 0x2000) what rsx_method does with it when that is only a store into rsx_state,
// so a run can be applied in line. Anything else goes through rsx_method.
enum : uint8_t { kRsxCall = 0, kRsxPlain, kRsxNoEffect };
struct RsxPlainMethod {
  uint16_t field, dirty;  // byte offsets of u32 fields of RsxState; dirty == field: no flag
  uint8_t kind;
  uint8_t boolean, bit0;  // the field takes v != 0, or v & 1, instead of v
};
extern const std::array<RsxPlainMethod, 0x800> rsx_plain_methods;
// Applies one kRsxPlain method to s, without branches on its kind.
inline void rsx_plain_apply(RsxState* s, const RsxPlainMethod& e, uint32_t v) {
  char* base = reinterpret_cast<char*>(s);
  uint32_t x = e.boolean ? uint32_t(v != 0) : e.bit0 ? (v & 1) : v;
  *reinterpret_cast<uint32_t*>(base + e.dirty) = 1;  // first: without a flag the value overwrites it
  *reinterpret_cast<uint32_t*>(base + e.field) = x;
}
// The handler-wide values of the synchronisation methods.
struct RsxHandlerValues {
  uint32_t last_reference, notify_dma, semaphore_dma, semaphore_offset;
};
extern RsxHandlerValues rsx_values;
