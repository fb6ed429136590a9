// The live-draw depth step: in the run with the live-draw renderer (its frame dumps
// in the internal drive's tree), the title draws a quad at depth 0.5 into display
// buffer 0 with a zeta buffer of its own, copies that zeta buffer with a 2:1 scaled
// 2D-engine blit into the top-left quarter of the same buffer, flips it and reads
// the newest frame dump back (a pixel under the quad, one beside it, and one that
// only the moved quad covers); then it moves one vertex of the quad and does it all
// once more. Without the dump directory (every other run) it does nothing.
#pragma once
#include <cstdint>
#include <vector>

#include "core/func_table.h"
#include "sample/sample_layout.h"
#include "sample/step_blit.h"
#include "sample/step_live_draw_draws.h"

namespace sample::live_depth {
constexpr uint32_t kText = ext_text(kExtLiveDepth);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFunctions[] = {kFnStep};

// Local memory: the programs and vertices above the triangle step's; the zeta buffer
// (a whole 1280 x 720 one) above them.
constexpr uint32_t kFragmentOffset = 0x00860000;
constexpr uint32_t kVertexOffset = 0x00870000;
constexpr uint32_t kZetaOffset = 0x00C00000;
constexpr uint32_t kWidth = kGcmDisplayWidth, kHeight = kGcmDisplayHeight, kPitch = kGcmDisplayPitch;
static_assert(kZetaOffset >= 0x00880000 && kZetaOffset + kPitch * kHeight <= 0x01000000);
constexpr uint32_t kVertexCount = 4;
constexpr uint32_t kPrimitiveQuads = 8;
// A quad around the centre at depth 0.5 (position, colour).
constexpr float kVertices[32] = {
    -0.5f, -0.5f, 0.5f, 1, 1, 1, 1, 1,  //
    0.5f,  -0.5f, 0.5f, 1, 1, 1, 1, 1,  //
    0.5f,  0.5f,  0.5f, 1, 1, 1, 1, 1,  //
    -0.5f, 0.5f,  0.5f, 1, 1, 1, 1, 1,  //
};
// The second frame's x of vertex 1: the quad's lower right corner moves right.
constexpr uint32_t kMovedVertex = 1;
constexpr float kMovedX = 0.9f;
// The depth resolve: the zeta buffer scaled 2:1 into the top-left quarter.
constexpr uint32_t kScale = 2u << 20;
constexpr uint32_t kResolvedWidth = kWidth / 2, kResolvedHeight = kHeight / 2;
// Pixels of the quarter on its middle row (x at clip x 0, -0.8 and 0.6, which
// flips of y leave on that row): under the quad, beside it, and under only the
// moved quad's.
constexpr uint32_t kRow = kResolvedHeight / 2;
constexpr uint32_t kUnderX = kResolvedWidth / 2, kBesideX = kResolvedWidth / 10, kMovedPixelX = kResolvedWidth * 8 / 10;
constexpr uint32_t kDepthHalf = 0x800000, kDepthFar = 0xFFFFFF;

// The frame's commands (host order): display buffer 0 with the zeta buffer, depth
// always passing and written, colour and depth cleared; the quad; the 2D engine's
// blit out of the zeta buffer into the buffer's top-left quarter; display buffer 0
// is flipped after them.
inline std::vector<uint32_t> commands() {
  using draw::header;
  std::vector<uint32_t> w = live_draw_draws::target_commands({
      header(0x198, 1), 0xFEED0000,  // the zeta buffer in local memory
      header(0x208, 1), 8 | 2 << 5,  // A8R8G8B8, Z24S8
      header(0x214, 1), kZetaOffset, header(0x22C, 1), kPitch,
      header(0xA6C, 3), 0x207, 1, 1,  // depth function always, mask on, test on
      header(0x1D8C, 1), 0xFFFFFF00,  // depth 1.0, stencil 0
  });
  live_draw_draws::append_draw(w, kFragmentOffset, kVertexOffset, kPrimitiveQuads, kVertexCount);
  using blit::header;
  // Destination surface (subchannel 3): local memory, A8R8G8B8, both pitches, display buffer 0
  w.insert(w.end(), {header(3, 0x184, 1), 0xFEED0000, header(3, 0x300, 2), 0xA, kPitch << 16 | kPitch,
                     header(3, 0x30C, 1), 0});
  // Scaled image (subchannel 6): clip and output of the quarter, 2:1; the zeta buffer in
  w.insert(w.end(), {header(6, 0x184, 1), 0xFEED0000, header(6, 0x300, 1), 3, header(6, 0x308, 6), 0,
                     kResolvedHeight << 16 | kResolvedWidth, 0, kResolvedHeight << 16 | kResolvedWidth, kScale, kScale,
                     header(6, 0x400, 4), kHeight << 16 | kWidth, kPitch, kZetaOffset, 0});
  return w;
}
constexpr uint32_t kCommandWordsMax = 0xD0;

constexpr uint32_t kData = ext_data(kExtLiveDepth);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kStrLine = kData + 0x40;     // 0x100 bytes
constexpr uint32_t kStrFailed = kData + 0x140;  // 0x40 bytes
constexpr uint32_t kMovedRec = kData + 0x180;   // the moved x, a float
constexpr uint32_t kExpectRec = kData + 0x190;  // per frame: under, beside, moved
constexpr uint32_t kVertexRec = kData + 0x200;  // the vertices, big-endian, 0x80 bytes
constexpr uint32_t kCommandRec = kData + 0x300;  // the word count, then the commands, big-endian
static_assert(sizeof kVertices <= 0x80);
static_assert(kCommandRec + 4 + 4 * kCommandWordsMax <= kData + 0x800);
constexpr const char* kLine =
    "sample: live-draw depth resolve read 0x800000 under the quad and 0xFFFFFF beside it; the moved vertex moved on "
    "screen";
}  // namespace sample::live_depth

void func_0004B000(ppu_context* ctx);
