// The scene step: after the draw step's triangle, in the same frame, a textured quad
// (a 4 x 4 swizzled A8R8G8B8 texture in local memory), a pass into an offscreen
// surface that a screen quad samples, a LINES draw on the fixed path and two
// depth-tested quads. Its vertices, texels and fragment programs are copied into local
// memory, its commands to the command buffer; put moves past them and the step waits
// for the drain. The rectangles and colours below are what a saved frame shows.
#pragma once
#include <array>
#include <string>
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::scene {
constexpr uint32_t kText = ext_text(kExtLegacyDraw);
constexpr uint32_t kFnStep = kText + 0x000;
// Import stubs.
constexpr uint32_t kFnStubAddressToOffset = kText + 0x800;
constexpr uint32_t kFnStubGetControlRegister = kText + 0x820;
constexpr uint32_t kFunctions[] = {kFnStep, kFnStubAddressToOffset, kFnStubGetControlRegister};

constexpr uint32_t kScreenWidth = 1280, kScreenHeight = 720;
// A screen rectangle in pixels, [x0, x1) x [y0, y1), and a colour.
struct rect {
  uint32_t x0, y0, x1, y1;
  float r, g, b;
};
// The textured quad: 32 pixels per texel.
constexpr rect kTextured = {64, 64, 192, 192, 0, 0, 0};
// The offscreen surface: cleared, then its left half drawn.
constexpr uint32_t kTargetSize = 64;
constexpr uint32_t kTargetClear = 0xFFFF00FF;  // ARGB
constexpr rect kTargetHalf = {0, 0, kTargetSize / 2, kTargetSize, 0, 1, 0};
// The screen quad that samples it: 2 pixels per texel.
constexpr rect kSampled = {1088, 64, 1216, 192, 0, 0, 0};
// The fixed-path line along row kFixedLine.y0.
constexpr rect kFixedLine = {64, 650, 1216, 651, 1, 1, 0};
// Depth-tested: the near quad is drawn first, the far one behind it shows only outside.
constexpr rect kNear = {480, 560, 640, 640, 0, 0, 1};
constexpr rect kFar = {560, 580, 720, 635, 1, 0, 0};
constexpr float kNearZ = 0.25f, kFarZ = 0.75f;

// The texture's texels (A, R, G, B) by row, and its swizzled (Morton) layout.
constexpr uint32_t kTexSize = 4;
constexpr uint32_t kTexels[kTexSize * kTexSize] = {
    0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF,  //
    0xFF000000, 0xFFFFFF00, 0xFF00FFFF, 0xFFFF00FF,  //
    0xFF804020, 0xFF208040, 0xFF402080, 0xFF808080,  //
    0xFF102030, 0xFFC0C0C0, 0xFF406080, 0xFFE0A060,  //
};
constexpr uint32_t morton4(uint32_t x, uint32_t y) { return (x & 1) | (y & 1) << 1 | (x & 2) << 1 | (y & 2) << 2; }

// Vertices: float3 position, float4 colour, float2 texture coordinate.
constexpr uint32_t kVertexStride = 36;
constexpr uint32_t kVertexFloats = kVertexStride / 4;
constexpr uint32_t kQuadVertices = 6;
// Draws in order: into the target, the textured quad, the sampling quad, the line, near, far.
constexpr uint32_t kVertexCount = 5 * kQuadVertices + 2;
constexpr float ndc_x(uint32_t px, uint32_t w) { return 2.0f * float(px) / float(w) - 1; }
constexpr float ndc_y(uint32_t py, uint32_t h) { return 1 - 2.0f * float(py) / float(h); }
constexpr std::array<float, kVertexCount * kVertexFloats> vertices() {
  std::array<float, kVertexCount * kVertexFloats> v{};
  uint32_t n = 0;
  auto vertex = [&](float x, float y, float z, const rect& c, float u, float t) {
    for (float f : {x, y, z, c.r, c.g, c.b, 1.0f, u, t}) v[n++] = f;
  };
  auto quad = [&](const rect& q, uint32_t w, uint32_t h, float z) {
    float x0 = ndc_x(q.x0, w), x1 = ndc_x(q.x1, w), y0 = ndc_y(q.y0, h), y1 = ndc_y(q.y1, h);
    // Texture coordinates from the top left corner.
    vertex(x0, y0, z, q, 0, 0), vertex(x1, y0, z, q, 1, 0), vertex(x0, y1, z, q, 0, 1);
    vertex(x0, y1, z, q, 0, 1), vertex(x1, y0, z, q, 1, 0), vertex(x1, y1, z, q, 1, 1);
  };
  quad(kTargetHalf, kTargetSize, kTargetSize, 0.5f);
  quad(kTextured, kScreenWidth, kScreenHeight, 0.5f);
  quad(kSampled, kScreenWidth, kScreenHeight, 0.5f);
  // Through the pixel centres of the line's row.
  float y = 1 - 2.0f * (float(kFixedLine.y0) + 0.5f) / float(kScreenHeight);
  vertex(ndc_x(kFixedLine.x0, kScreenWidth), y, 0.5f, kFixedLine, 0, 0);
  vertex(ndc_x(kFixedLine.x1, kScreenWidth), y, 0.5f, kFixedLine, 0, 0);
  quad(kNear, kScreenWidth, kScreenHeight, kNearZ);
  quad(kFar, kScreenWidth, kScreenHeight, kFarZ);
  if (n != v.size()) throw "the vertex count is wrong";
  return v;
}
constexpr std::array<float, kVertexCount * kVertexFloats> kVertices = vertices();

// The vertex program passes position, colour 0 and texture coordinate 0 on.
constexpr uint32_t kVertexProgram[] = {
    0x401F8000, 0x0040000D, 0x81000000, 0x0001FF80,  // MOV o[0], v[0]
    0x401F8000, 0x0040030D, 0x81000000, 0x0001FF84,  // MOV o[1], v[3]
    0x401F8000, 0x0040080D, 0x81000000, 0x0001FF9D,  // MOV o[7], v[8]; end
};
// Fragment programs, guest byte order: colour 0 passed on; texture unit 0 sampled.
constexpr uint8_t kFragmentPrograms[] = {
    0x3E, 0x01, 0x01, 0x00, 0xC8, 0x01, 0x1C, 0x9D, 0, 0, 0, 0, 0, 0, 0, 0,  // MOV r0, col0; end
    0x9E, 0x01, 0x17, 0x00, 0xC8, 0x01, 0x1C, 0x9D, 0, 0, 0, 0, 0, 0, 0, 0,  // TEX r0, tex0, unit 0; end
};

// Local memory: above the draw step's programs and vertices.
constexpr uint32_t kVertexOffset = 0x00820000;
constexpr uint32_t kTexelOffset = 0x00821000;
constexpr uint32_t kFragmentOffset = 0x00822000;  // colour, then texture (+16)
constexpr uint32_t kTargetOffset = 0x00830000;
constexpr uint32_t kLocationLocal = 1;

constexpr uint32_t header(uint32_t method, uint32_t count) { return count << 18 | method; }
constexpr uint32_t float_bits(float f) { return __builtin_bit_cast(uint32_t, f); }
constexpr uint32_t argb_of(const rect& c) {
  return 0xFF000000u | uint32_t(c.r * 255) << 16 | uint32_t(c.g * 255) << 8 | uint32_t(c.b * 255);
}
constexpr uint32_t kCommandCapacity = 0x280;
struct command_list {
  std::array<uint32_t, kCommandCapacity> words{};
  uint32_t count = 0;
};
constexpr command_list commands() {
  command_list c;
  auto put = [&](uint32_t method, std::initializer_list<uint32_t> values) {
    c.words[c.count++] = header(method, uint32_t(values.size()));
    for (uint32_t x : values) c.words[c.count++] = x;
  };
  auto surface = [&](uint32_t offset, uint32_t w, uint32_t h, uint32_t format, uint32_t pitch) {
    // clip horizontal, vertical, format, pitch A, offset A
    put(0x200, {w << 16, h << 16, format, pitch, offset});
    put(0x220, {1});  // colour target A
    put(0xA00, {w << 16, h << 16});
  };
  auto texture = [&](uint32_t offset, uint32_t w, uint32_t h) {
    // offset, format (local, 2D, swizzled A8R8G8B8, 1 level), address (clamp), control 0
    // (enabled), remap, filter (nearest), image rectangle, border
    put(0x1A00, {offset, kLocationLocal | 0x20 | 0x85u << 8 | 1u << 16, 0x030303, 0x80000000u, 0xAAE4,
                 1u << 16 | 1u << 24, w << 16 | h, 0});
  };
  auto draw = [&](uint32_t primitive, uint32_t first, uint32_t count) {
    put(0x1808, {primitive});
    put(0x1814, {(count - 1) << 24 | first});
    put(0x1808, {0});
  };
  // SET_TRANSFORM_PROGRAM_LOAD/START slot 0, the program, input mask 0, 3, 8, output colour 0 and texture 0
  put(0x1E9C, {0, 0});
  c.words[c.count++] = header(0xB80, sizeof kVertexProgram / 4);
  for (uint32_t x : kVertexProgram) c.words[c.count++] = x;
  put(0x1FF0, {1u << 0 | 1u << 3 | 1u << 8, 1u | 1u << 14});
  // Arrays 0 (3 floats), 3 (4 floats) and 8 (2 floats) of one interleaved buffer
  c.words[c.count++] = header(0x1740, 16);
  for (uint32_t i = 0; i < 16; i++) {
    uint32_t size = i == 0 ? 3 : i == 3 ? 4 : i == 8 ? 2 : 0;
    c.words[c.count++] = (size ? kVertexStride << 8 : 0) | size << 4 | 2;
  }
  put(0x1680, {kVertexOffset, 0, 0, kVertexOffset + 12, 0, 0, 0, 0, kVertexOffset + 28});
  const uint32_t fp_colour = kFragmentOffset | kLocationLocal, fp_texture = (kFragmentOffset + 16) | kLocationLocal;
  // The offscreen pass: cleared, then its left half drawn.
  surface(kTargetOffset, kTargetSize, kTargetSize, 8, kTargetSize * 4);
  put(0x1D90, {kTargetClear});
  put(0x1D94, {0xF0});
  put(0x8E4, {fp_colour});
  draw(5, 0, kQuadVertices);
  // Back to the screen (the display buffer at offset 0).
  surface(0, kScreenWidth, kScreenHeight, 0, 0);
  put(0x8E4, {fp_texture});
  texture(kTexelOffset, kTexSize, kTexSize);
  draw(5, kQuadVertices, kQuadVertices);
  texture(kTargetOffset, kTargetSize, kTargetSize);
  draw(5, 2 * kQuadVertices, kQuadVertices);
  put(0x1A0C, {0});  // unit 0 off again
  put(0x8E4, {fp_colour});
  draw(2, 3 * kQuadVertices, 2);
  // LESS with writes, for the two quads only.
  put(0xA6C, {0x201, 1, 1});
  draw(5, 3 * kQuadVertices + 2, kQuadVertices);
  draw(5, 4 * kQuadVertices + 2, kQuadVertices);
  put(0xA74, {0});
  return c;
}
constexpr command_list kCommands = commands();
constexpr uint32_t kCommandBytes = kCommands.count * 4;

constexpr uint32_t kData = ext_data(kExtLegacyDraw);
constexpr uint32_t kOpdStep = kData + 0x00;
// Copies into local memory, 3 rows of {u32 source, u32 local offset, u32 bytes}.
constexpr uint32_t kCopyTable = kData + 0x10;
constexpr uint32_t kCopyRows = 3;
constexpr uint32_t kStrLine = kData + 0x40;    // 0x80 bytes
constexpr uint32_t kStrFailed = kData + 0xC0;  // 0x30 bytes
constexpr uint32_t kOffset = kData + 0xF0;     // u32 offset out of AddressToOffset (BSS)
constexpr uint32_t kVertexRec = kData + 0x100;
constexpr uint32_t kTexelRec = kVertexRec + kVertexCount * kVertexStride;
constexpr uint32_t kFragmentRec = kTexelRec + kTexSize * kTexSize * 4;
constexpr uint32_t kCommandRec = kData + 0x600;
static_assert(kFragmentRec + sizeof kFragmentPrograms <= kCommandRec);
static_assert(kCommandRec + kCommandBytes <= kData + kExtBlockSize);
constexpr const char* kLine =
    "sample: the RSX drained a textured quad, an offscreen pass sampled on screen, a line and two depth-tested quads\n";
static_assert(std::char_traits<char>::length(kLine) < 0x80);

// The step waits 1 ms at a time for the drain; about 10 s without it fails the step.
constexpr uint32_t kSleepUs = 1000;
constexpr uint32_t kSleepsMax = 10000;
constexpr uint32_t kNidAddressToOffset = 0x21AC3697;
constexpr uint32_t kNidGetControlRegister = 0xA547ADDE;
}  // namespace sample::scene

void func_00046000(ppu_context* ctx);
void func_00046800(ppu_context* ctx);
void func_00046820(ppu_context* ctx);
