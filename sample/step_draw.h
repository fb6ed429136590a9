// The draw step: the sample's vertex program with its constants, its fragment
// program in local memory and a DRAW_ARRAYS of one triangle, written into the
// command buffer at the context's current position; put moves past them and the
// step waits until the drain's get has reached put.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::draw {
constexpr uint32_t kText = text_block(kBlockDraw);
constexpr uint32_t kFnStep = kText + 0x000;
// Import stubs.
constexpr uint32_t kFnStubAddressToOffset = kText + 0x800;
constexpr uint32_t kFnStubGetControlRegister = kText + 0x820;
constexpr uint32_t kFunctions[] = {kFnStep, kFnStubAddressToOffset, kFnStubGetControlRegister};

// Where the programs and the vertices go in local memory (above the display buffers).
constexpr uint32_t kFragmentOffset = 0x00800000;
constexpr uint32_t kVertexOffset = 0x00810000;
constexpr uint32_t kLocationLocal = 1;  // SET_SHADER_PROGRAM's low bits
constexpr uint32_t kPrimitiveTriangles = 5;
constexpr uint32_t kVertexCount = 3;
constexpr uint32_t kVertexStride = 32;  // float4 position, float4 colour
constexpr uint32_t kVertexFloats = kVertexCount * kVertexStride / 4;
constexpr float kVertices[kVertexFloats] = {
    -0.5f, -0.5f, 0, 1, 1, 0, 0, 1,  // position, colour
    0.5f,  -0.5f, 0, 1, 0, 1, 0, 1,  //
    0,     0.5f,  0, 1, 0, 0, 1, 1,  //
};
constexpr uint32_t kVertexConstantCount = sizeof kVertexConstants / sizeof kVertexConstants[0] / 4;

// A method header: count data words follow for consecutive methods.
constexpr uint32_t header(uint32_t method, uint32_t count) { return count << 18 | method; }
constexpr uint32_t float_bits(float f) { return __builtin_bit_cast(uint32_t, f); }
constexpr uint32_t kProgramWords = sizeof kVertexProgram / 4;
constexpr uint32_t kCommandWords = 3 + (1 + kProgramWords) + 3 + (2 + 4 * kVertexConstantCount) + 2 + 17 + 5 + 2 + 2 + 2;
// The step's commands as the command buffer holds them (host order).
constexpr std::array<uint32_t, kCommandWords> commands() {
  std::array<uint32_t, kCommandWords> w{};
  uint32_t n = 0;
  // SET_TRANSFORM_PROGRAM_LOAD slot 0, SET_TRANSFORM_PROGRAM_START slot 0
  w[n++] = header(0x1E9C, 2), w[n++] = 0, w[n++] = 0;
  // SET_TRANSFORM_PROGRAM: the program's words
  w[n++] = header(0xB80, kProgramWords);
  for (uint32_t x : kVertexProgram) w[n++] = x;
  // SET_VERTEX_ATTRIB_INPUT_MASK inputs 0 and 3, SET_VERTEX_ATTRIB_OUTPUT_MASK colour 0
  w[n++] = header(0x1FF0, 2), w[n++] = 1u << 0 | 1u << 3, w[n++] = 1;
  // SET_TRANSFORM_CONSTANT_LOAD slot 0, then the constants' lanes
  w[n++] = header(0x1EFC, 1 + 4 * kVertexConstantCount), w[n++] = 0;
  for (float f : kVertexConstants) w[n++] = float_bits(f);
  // SET_SHADER_PROGRAM: the fragment program in local memory
  w[n++] = header(0x8E4, 1), w[n++] = kFragmentOffset | kLocationLocal;
  // SET_VERTEX_DATA_ARRAY_FORMAT of arrays 0-15: 0 and 3 four floats, the rest off
  w[n++] = header(0x1740, 16);
  for (uint32_t i = 0; i < 16; i++) w[n++] = i == 0 || i == 3 ? kVertexStride << 8 | 4 << 4 | 2 : 2;
  // SET_VERTEX_DATA_ARRAY_OFFSET of arrays 0-3 in local memory
  w[n++] = header(0x1680, 4), w[n++] = kVertexOffset, w[n++] = 0, w[n++] = 0, w[n++] = kVertexOffset + 16;
  // SET_BEGIN_END triangles, DRAW_ARRAYS first 0 count 3, SET_BEGIN_END end
  w[n++] = header(0x1808, 1), w[n++] = kPrimitiveTriangles;
  w[n++] = header(0x1814, 1), w[n++] = (kVertexCount - 1) << 24 | 0;
  w[n++] = header(0x1808, 1), w[n++] = 0;
  if (n != kCommandWords) throw "the command count is wrong";
  return w;
}
constexpr std::array<uint32_t, kCommandWords> kCommands = commands();
constexpr uint32_t kCommandBytes = kCommandWords * 4;

constexpr uint32_t kData = data_block(kBlockDraw);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kFragmentRec = kData + 0x10;  // the fragment program's bytes, 0x30 bytes
constexpr uint32_t kVertexRec = kData + 0x40;    // the vertices, big-endian, 0xA0 bytes
constexpr uint32_t kCommandRec = kData + 0xE0;   // the commands, big-endian
constexpr uint32_t kStrLine = kData + 0x400;     // 0x40 bytes
constexpr uint32_t kStrLineConstants = kData + 0x440;
constexpr uint32_t kStrLineDraw = kData + 0x480;  // 0x80 bytes
constexpr uint32_t kStrLineEnd = kData + 0x500;
constexpr uint32_t kStrFailed = kData + 0x540;
static_assert(sizeof kFragmentProgram <= 0x30 && kVertexFloats * 4 <= 0xA0);
static_assert(kCommandRec + kCommandBytes <= kStrLine);
constexpr const char* kLine = "sample: the RSX drained a ";
constexpr const char* kLineConstants = "-instruction vertex program with ";
constexpr const char* kLineDraw = " constants, a fragment program in local memory and a DRAW_ARRAYS of ";
constexpr const char* kLineEnd = " vertices";

constexpr uint32_t kBss = bss_block(kBlockDraw);
constexpr uint32_t kOffset = kBss + 0x00;  // u32 offset out of AddressToOffset

// The step waits 1 ms at a time for the drain; about 10 s without it fails the step.
constexpr uint32_t kSleepUs = 1000;
constexpr uint32_t kSleepsMax = 10000;

constexpr uint32_t kNidAddressToOffset = 0x21AC3697;
constexpr uint32_t kNidGetControlRegister = 0xA547ADDE;
}  // namespace sample::draw

void func_00014000(ppu_context* ctx);
void func_00014800(ppu_context* ctx);
void func_00014820(ppu_context* ctx);
