// The live-draw texture step: in the run with the live-draw renderer and its frame
// dumps in the internal drive's tree, two quads sample a swizzled A8R8G8B8 texture
// and a DXT1 texture read from a data file of the disc tree into local memory; the
// frame is flipped, its dump read back through cellFs and 8 probe pixels compared;
// then the DXT1 texture is rewritten in place, the same commands run again, and the
// next frame's dump must show the new blocks. Without the dumps it does nothing.
#pragma once
#include <array>
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"
#include "sample/step_draw.h"

namespace sample::live_textures {
constexpr uint32_t kText = ext_text(kExtLiveTextures);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnSubmit = kText + 0x400;  // the commands and a flip, waited for
constexpr uint32_t kFnProbe = kText + 0x600;   // r3 frame path, r4 probes, r5 count -> exact probes
// Import stubs.
constexpr uint32_t kFnStubFsOpen = kText + 0x800;
constexpr uint32_t kFnStubFsRead = kText + 0x820;
constexpr uint32_t kFnStubFsLseek = kText + 0x840;
constexpr uint32_t kFnStubFsClose = kText + 0x860;
constexpr uint32_t kFnStubAddressToOffset = kText + 0x880;
constexpr uint32_t kFnStubGetControlRegister = kText + 0x8A0;
constexpr uint32_t kFnStubSetFlipCommand = kText + 0x8C0;
constexpr uint32_t kFunctions[] = {kFnStep,          kFnSubmit,       kFnProbe,
                                   kFnStubFsOpen,    kFnStubFsRead,   kFnStubFsLseek,
                                   kFnStubFsClose,   kFnStubAddressToOffset, kFnStubGetControlRegister,
                                   kFnStubSetFlipCommand};

// Local memory (offsets) of the step's programs, vertices and textures.
constexpr uint32_t kFragmentOffset = 0x00900000;
constexpr uint32_t kVertexOffset = 0x00900100;
constexpr uint32_t kArgbOffset = 0x00901000;
constexpr uint32_t kDxtOffset = 0x00902000;
constexpr uint32_t kSurfaceOffset = 0x00400000;  // display buffer 1
constexpr uint32_t kFlipBuffer = 1;
constexpr uint32_t kWidth = 1280, kHeight = 720, kPitch = 5120;
constexpr uint32_t kDxtBytes = 32;  // 8 x 8: four blocks

// Position from input 0, texture coordinate 0 from input 8; its words as the
// transform-program methods deliver them.
constexpr uint32_t kVertexProgram[] = {
    0x401F8000, 0x0040000D, 0x81000000, 0x0001FF80,  // MOV o[0], v[0]
    0x401F8000, 0x0040080D, 0x81000000, 0x0001FF9D,  // MOV o[7], v[8]; end
};
// TEX r0, f[TEX0], unit 0; end (guest byte order).
constexpr uint8_t kFragmentProgram[16] = {0x9E, 0x01, 0x17, 0x00, 0xC8, 0x01, 0x1C, 0x9D,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// Two quads, each vertex a position and a texture coordinate (float4 each): the left
// half of the screen samples the A8R8G8B8 texture, the right half the DXT1 one.
constexpr uint32_t kVertexStride = 32, kVertexFloats = 8 * 8;
constexpr float kVertices[kVertexFloats] = {
    -1, 1,  0, 1, 0, 0, 0, 1,  0, 1,  0, 1, 1, 0, 0, 1,  //
    0,  -1, 0, 1, 1, 1, 0, 1,  -1, -1, 0, 1, 0, 1, 0, 1,  //
    0,  1,  0, 1, 0, 0, 0, 1,  1, 1,  0, 1, 1, 0, 0, 1,  //
    1,  -1, 0, 1, 1, 1, 0, 1,  0, -1, 0, 1, 0, 1, 0, 1,  //
};
// The 4 x 4 swizzled texture's texels in memory order (A, R, G, B): the four corners
// carry the probed colours.
constexpr uint32_t argb_texel(uint32_t index) {
  switch (index) {
    case 0: return 0xFF102030;   // (0, 0)
    case 5: return 0xFFF08040;   // (3, 0)
    case 10: return 0xFF0FA055;  // (0, 3)
    case 15: return 0xFFC33C99;  // (3, 3)
    default: return 0xFF777777;
  }
}
// The DXT1 blocks (row by row) before and after the rewrite: one colour each, both
// end points that colour, every index 0.
constexpr uint16_t kBlocks[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};       // red, green, blue, white
constexpr uint16_t kRewritten[4] = {0xFFE0, 0xF81F, 0x07FF, 0x0000};    // yellow, magenta, cyan, black
constexpr uint8_t dxt_byte(const uint16_t* blocks, uint32_t i) {
  const uint16_t c = blocks[i / 8];
  const uint32_t k = i % 8;
  return k == 0 || k == 2 ? uint8_t(c) : k == 1 || k == 3 ? uint8_t(c >> 8) : 0;
}
constexpr uint32_t rgb565(uint16_t c) {
  return uint32_t((c >> 11) * 255 / 31) << 16 | uint32_t(((c >> 5) & 63) * 255 / 63) << 8 | uint32_t((c & 31) * 255 / 31);
}
// Probes {x, y, 0xRRGGBB}: the A8R8G8B8 corners, then the DXT1 blocks.
struct Probe {
  uint32_t x, y, rgb;
};
constexpr Probe kProbes[8] = {{80, 90, 0x102030},         {560, 90, 0xF08040},         {80, 630, 0x0FA055},
                              {560, 630, 0xC33C99},       {800, 180, rgb565(kBlocks[0])}, {1120, 180, rgb565(kBlocks[1])},
                              {800, 540, rgb565(kBlocks[2])}, {1120, 540, rgb565(kBlocks[3])}};
constexpr Probe kRewrittenProbes[4] = {{800, 180, rgb565(kRewritten[0])}, {1120, 180, rgb565(kRewritten[1])},
                                       {800, 540, rgb565(kRewritten[2])}, {1120, 540, rgb565(kRewritten[3])}};
constexpr uint32_t kPpmHeader = 16;  // "P6\n1280 720\n255\n"
constexpr uint32_t kPpmBytes = kPpmHeader + kWidth * kHeight * 3;

using draw::float_bits;
using draw::header;
constexpr uint32_t kTexAddress = 3 | 3 << 8 | 3 << 16;  // clamp
constexpr uint32_t kTexFilter = 1u << 16 | 1u << 24;     // nearest
constexpr uint32_t kCommandWords = 83;
// Colour target A, the programs, the vertex arrays, then unit 0 and a quad for each texture.
constexpr std::array<uint32_t, kCommandWords> commands() {
  std::array<uint32_t, kCommandWords> w{};
  uint32_t n = 0;
  w[n++] = header(0x200, 5), w[n++] = kWidth << 16, w[n++] = kHeight << 16, w[n++] = 8, w[n++] = kPitch;
  w[n++] = kSurfaceOffset;
  w[n++] = header(0x220, 1), w[n++] = 1;
  w[n++] = header(0x1E9C, 2), w[n++] = 0, w[n++] = 0;
  w[n++] = header(0xB80, 8);
  for (uint32_t x : kVertexProgram) w[n++] = x;
  w[n++] = header(0x8E4, 1), w[n++] = kFragmentOffset | 1;
  w[n++] = header(0x1D60, 1), w[n++] = 0x40;
  w[n++] = header(0x1740, 16);
  for (uint32_t i = 0; i < 16; i++) w[n++] = i == 0 || i == 8 ? kVertexStride << 8 | 4 << 4 | 2 : 2;
  w[n++] = header(0x1680, 9), w[n++] = kVertexOffset;
  for (uint32_t i = 1; i < 8; i++) w[n++] = 0;
  w[n++] = kVertexOffset + 16;
  for (uint32_t t = 0; t < 2; t++) {
    const bool dxt = t == 1;
    w[n++] = header(0x1A00, 8), w[n++] = dxt ? kDxtOffset : kArgbOffset;
    w[n++] = 1 | 2 << 4 | (dxt ? 0x86u : 0x85u) << 8 | 1 << 16;
    w[n++] = kTexAddress, w[n++] = 1u << 31, w[n++] = 0xAAE4, w[n++] = kTexFilter;
    w[n++] = dxt ? 8 << 16 | 8 : 4 << 16 | 4, w[n++] = 0;
    if (!dxt) w[n++] = header(0x1840, 1), w[n++] = 0;
    w[n++] = header(0x1808, 1), w[n++] = 8;
    w[n++] = header(0x1814, 1), w[n++] = 3u << 24 | (dxt ? 4 : 0);
    w[n++] = header(0x1808, 1), w[n++] = 0;
  }
  if (n != kCommandWords) throw "the command count is wrong";
  return w;
}
constexpr std::array<uint32_t, kCommandWords> kCommands = commands();
constexpr uint32_t kCommandBytes = kCommandWords * 4;

constexpr uint32_t kData = ext_data(kExtLiveTextures);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kFrames = 16;  // the paths of dumps frame_000001 .. frame_000016
constexpr uint32_t kFramePathBytes = 0x28;
constexpr uint32_t kStrFrames = kData + 0x10;  // kFrames paths
constexpr uint32_t kStrTexPath = kData + 0x290;
constexpr uint32_t kStrLine = kData + 0x2D0;   // 0x60 bytes
constexpr uint32_t kStrLineEnd = kData + 0x330;  // 0x60 bytes
constexpr uint32_t kStrFailed = kData + 0x390;   // 0x40 bytes
constexpr uint32_t kProbeRec = kData + 0x3D0;    // 8 probes of 12 bytes
constexpr uint32_t kRewrittenRec = kData + 0x430;  // 4 probes
constexpr uint32_t kRewriteRec = kData + 0x460;    // the rewritten DXT1 bytes
constexpr uint32_t kCommandRec = kData + 0x480;
constexpr uint32_t kFragmentRec = kData + 0x680;
constexpr uint32_t kVertexRec = kData + 0x6A0;
constexpr uint32_t kArgbRec = kData + 0x7A0;
static_assert(kStrFrames + kFrames * kFramePathBytes <= kStrTexPath);
static_assert(kCommandRec + kCommandBytes <= kFragmentRec && kVertexRec + kVertexFloats * 4 <= kArgbRec);
constexpr const char* kTexPath = "/dev_bdvd/PS3_GAME/USRDIR/LIVETEX.DXT";
constexpr const char* kTexFile = "LIVETEX.DXT";  // beside the executable
constexpr const char* kLine = "sample: live-draw sampled a swizzled A8R8G8B8 and a DXT1 texture: ";
constexpr const char* kLineEnd = " of 8 probe pixels exact; the rewritten texture showed in the next frame";
// Its BSS, in the rest of the data block.
constexpr uint32_t kFd = kData + 0x800;       // u32
constexpr uint32_t kCount = kData + 0x808;    // u64 bytes read, or the position
constexpr uint32_t kPutOffset = kData + 0x810;  // u32
constexpr uint32_t kFrame = kData + 0x814;    // u32 index of the next dump among the paths
constexpr uint32_t kBuf = kData + 0x820;      // 32 bytes
static_assert(kBuf + 32 <= kData + kExtBlockSize);

constexpr uint32_t kSleepUs = 1000;
constexpr uint32_t kSleepsMax = 10000;  // about 10 s
constexpr uint32_t kTries = 3;          // dumps looked at for each frame
}  // namespace sample::live_textures

void func_0004A000(ppu_context* ctx);
void func_0004A400(ppu_context* ctx);
void func_0004A600(ppu_context* ctx);
void func_0004A800(ppu_context* ctx);
void func_0004A820(ppu_context* ctx);
void func_0004A840(ppu_context* ctx);
void func_0004A860(ppu_context* ctx);
void func_0004A880(ppu_context* ctx);
void func_0004A8A0(ppu_context* ctx);
void func_0004A8C0(ppu_context* ctx);
