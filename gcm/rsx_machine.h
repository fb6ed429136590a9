// The register-file state machine of the live-draw path: one register per method
// offset, the transform program and constants, immediate vertex values in float form
// and the inline-array bytes, with hooks into the renderer where the RSX would act.
// The live-draw renderer owns the one instance and feeds it on the frame-clock thread;
// its draw building reads the register groups through the accessors below.
#pragma once
#include <array>
#include <cstdint>

struct RsxMachine;

// Every slot may be null (skipped); context comes back as each hook's first argument.
struct LiveDrawHooks {
  void* context;
  void (*clear)(void* context, RsxMachine* machine, uint32_t value);
  void (*begin)(void* context, RsxMachine* machine, uint32_t primitive);
  void (*end)(void* context, RsxMachine* machine);
  void (*draw_arrays)(void* context, RsxMachine* machine, uint32_t first, uint32_t count);
  void (*draw_indexed)(void* context, RsxMachine* machine, uint32_t first, uint32_t count);
  void (*inline_array)(void* context, RsxMachine* machine, const uint8_t* bytes, uint32_t byte_count);
  void (*flip)(void* context, RsxMachine* machine, uint32_t value);
  void (*immediate_vertex)(void* context, RsxMachine* machine);
};

constexpr uint32_t kRsxMachineRegs = 16384;
constexpr uint32_t kRsxProgramSlots = 544;
constexpr uint32_t kRsxConstantSlots = 512;
constexpr uint32_t kRsxInlineBytes = 65536;

struct RsxMachine {
  uint32_t regs[kRsxMachineRegs];  // index = method offset / 4
  uint32_t transform_program[kRsxProgramSlots][4];
  uint32_t transform_constants[kRsxConstantSlots][4];  // float bits
  LiveDrawHooks hooks;
  uint32_t in_begin;
  uint32_t primitive;
  uint32_t inline_bytes;
  uint32_t inline_drops;
  uint32_t write_counts[kRsxMachineRegs];
  uint8_t inline_data[kRsxInlineBytes];
  // Told apart by (instance, vertex_serial): instance is new at every init, and
  // vertex_serial moves at every write that may change what the vertex fetch reads
  // (array formats and offsets, their base, immediate values, the frequency mode).
  uint64_t instance;
  uint64_t vertex_serial;
  // Moves at every write to the fragment texture units' registers.
  uint64_t texture_serial;
  // Moves at every write to a transform constant, and to the transform-program store.
  uint64_t constant_serial;
  uint64_t program_serial;
  // Moves at every other register write, except the draw methods themselves (begin
  // and end, the ranges, the inline words): a draw that finds it, and the serials
  // above, where the draw before left them reads the same registers.
  uint64_t state_serial;
};

inline uint32_t rsx_machine_reg(const RsxMachine* m, uint32_t offset) { return m->regs[(offset & 0xFFFC) >> 2]; }

void rsx_machine_init(RsxMachine* m, const LiveDrawHooks* hooks);

// The group of each 128-byte method block: in groups 0-2 a write is only a count, a
// store and a move of the state, the vertex or the texture serial.
enum : uint8_t { kRsxGroupPlain = 0, kRsxGroupVertex = 1, kRsxGroupTexture = 2 };
extern const std::array<uint8_t, 512> rsx_machine_groups;
// Every other write, and methods out of range.
void rsx_machine_write_other(RsxMachine* m, uint32_t method, uint32_t value);
inline void rsx_machine_write(RsxMachine* m, uint32_t method, uint32_t value) {
  const uint32_t r = method & 0xFFFFC;
  const uint8_t g = r <= 0xFFFC ? rsx_machine_groups[r >> 7] : 0xFF;
  if (g > kRsxGroupTexture) return rsx_machine_write_other(m, method, value);
  m->write_counts[r >> 2]++;
  m->regs[r >> 2] = value;
  if (g == kRsxGroupPlain) m->state_serial++;
  if (g == kRsxGroupVertex) m->vertex_serial++;
  if (g == kRsxGroupTexture) m->texture_serial++;
}

struct RsxSurfaceInfo {
  uint32_t color_format, depth_format, surface_type;
  uint32_t clip_x, clip_y, clip_width, clip_height;
  uint32_t color_offset[4], color_pitch[4], color_in_main[4];
  uint32_t color_target;
  uint32_t depth_offset, depth_pitch, depth_in_main;
  uint32_t antialias, sample_x, sample_y;
};
struct RsxViewportInfo {
  uint32_t x, y, width, height;
  uint32_t scale[4], offset[4];  // float bits
};
struct RsxVertexArrayInfo {
  uint32_t type, size, stride, frequency, offset, location;
};
struct RsxTextureInfo {
  uint32_t enabled, offset, in_main, format, dimension, cube_map, mip_levels, width, height, pitch, depth, address,
      control1, filter, control0, border_color;
};
struct RsxVertexTextureInfo {
  uint32_t enabled, offset, in_main, format, dimension, cube_map, mip_levels, width, height, pitch, depth, address,
      filter, control0, border_color;
};
struct RsxIndexArrayInfo {
  uint32_t address, location, is_32bit;
};

uint32_t rsx_machine_get_clear_color(const RsxMachine* m);
uint32_t rsx_machine_get_zstencil_clear(const RsxMachine* m);
void rsx_machine_get_surface(const RsxMachine* m, RsxSurfaceInfo* out);
void rsx_machine_get_viewport(const RsxMachine* m, RsxViewportInfo* out);
void rsx_machine_get_vertex_array(const RsxMachine* m, uint32_t i, RsxVertexArrayInfo* out);
void rsx_machine_get_texture(const RsxMachine* m, uint32_t i, RsxTextureInfo* out);
// The fragment units whose texture is enabled, bit i for unit i (a draw tests it before
// reading a unit's whole state).
uint32_t rsx_machine_texture_units(const RsxMachine* m);
void rsx_machine_get_vertex_texture(const RsxMachine* m, uint32_t i, RsxVertexTextureInfo* out);
uint32_t rsx_machine_reg_1738(const RsxMachine* m);
uint32_t rsx_machine_reg_173c(const RsxMachine* m);
uint32_t rsx_machine_get_fragment_program(const RsxMachine* m, uint32_t* in_main);
uint32_t rsx_machine_get_shader_control(const RsxMachine* m);
uint32_t rsx_machine_get_vp_start(const RsxMachine* m);
uint32_t rsx_machine_restart_enabled(const RsxMachine* m, uint32_t indices_32bit);
uint32_t rsx_machine_get_restart_index(const RsxMachine* m);
void rsx_machine_get_vertex_constant(const RsxMachine* m, uint32_t i, float out[4]);
void rsx_machine_get_index_array(const RsxMachine* m, RsxIndexArrayInfo* out);
