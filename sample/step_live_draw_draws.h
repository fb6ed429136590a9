// The live-draw triangle step: in the run with the live-draw renderer (its frame
// dumps in the internal drive's tree), the title clears display buffer 0, draws a
// triangle of three vertex colours into it with the draw step's programs, flips it,
// and reads back through cellFs the newest frame dump (its centre pixel against the
// colour the title computes from the vertex colours, its corner against the clear
// colour) and the shader cache (a V and a P file, each headed "QJSC"). Without the
// dump directory (every other run) it does nothing.
#pragma once
#include <cstdint>
#include <vector>

#include "core/func_table.h"
#include "sample/sample_layout.h"
#include "sample/step_drain.h"
#include "sample/step_draw.h"

namespace sample::live_draw_draws {
constexpr uint32_t kText = ext_text(kExtLiveDrawDraws);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnOpenIn = kText + 0x400;  // (r3 directory, r4 name): opens "dir/name"
constexpr uint32_t kFnNewestDump = kText + 0x600;  // r3: the newest frame dump's number
// (r3 a command record: its word count, then its words) the words into the command
// buffer, a flip of display buffer 0, put past them; r3 = 0, else non-zero
constexpr uint32_t kFnSubmit = kText + 0xA00;
// (r3 the pixel's x, r4 its y) the pixel read out of the newest dump (best_name) into
// pixel; r3 = 0 once all of it was read, else non-zero
constexpr uint32_t kFnReadPixel = kText + 0xC00;
// (r3 the number of the dump read last) 1 ms sleeps, counted in sleeps, until a newer
// dump is there: r3 = its number (also in seen), or -1 once sleeps reaches kSleepsMax
constexpr uint32_t kFnWaitNewer = kText + 0xE00;
// Import stubs.
constexpr uint32_t kFnStubFsOpendir = kText + 0x800;
constexpr uint32_t kFnStubFsReaddir = kText + 0x820;
constexpr uint32_t kFnStubFsClosedir = kText + 0x840;
constexpr uint32_t kFnStubFsOpen = kText + 0x860;
constexpr uint32_t kFnStubFsRead = kText + 0x880;
constexpr uint32_t kFnStubFsLseek = kText + 0x8A0;
constexpr uint32_t kFnStubFsClose = kText + 0x8C0;
constexpr uint32_t kFnStubGetControlRegister = kText + 0x900;
constexpr uint32_t kFnStubSetFlipCommand = kText + 0x920;
constexpr uint32_t kFnStubAddressToOffset = kText + 0x940;
constexpr uint32_t kFunctions[] = {kFnStep,          kFnOpenIn,           kFnNewestDump,  kFnSubmit,       kFnReadPixel,
                                   kFnWaitNewer,                                   kFnStubFsOpendir,
                                   kFnStubFsReaddir, kFnStubFsClosedir, kFnStubFsOpen,  kFnStubFsRead,
                                   kFnStubFsLseek,   kFnStubFsClose,    kFnStubGetControlRegister,
                                   kFnStubSetFlipCommand, kFnStubAddressToOffset};

// Local memory: display buffer 0 at offset 0 is the target; the programs and vertices
// go above the draw step's.
constexpr uint32_t kFragmentOffset = 0x00840000;
constexpr uint32_t kVertexOffset = 0x00850000;
constexpr uint32_t kWidth = kGcmDisplayWidth, kHeight = kGcmDisplayHeight;
constexpr uint32_t kClearColor = 0xFF204080;
// Positions as the draw step's; the centre of the target lies at barycentric
// weights (1/4, 1/4, 1/2) of the three vertices.
constexpr float kVertices[24] = {
    -0.5f, -0.5f, 0, 1, 0.9f, 0.2f, 0.1f, 1,  // position, colour
    0.5f,  -0.5f, 0, 1, 0.1f, 0.8f, 0.3f, 1,  //
    0,     0.5f,  0, 1, 0.4f, 0.6f, 1.0f, 1,  //
};
constexpr float kCentreWeights[3] = {0.25f, 0.25f, 0.5f};
constexpr uint32_t kTolerance = 2;  // per channel: rasterisation lands within it

// The target and the state a draw into it needs (host order): colour target A is
// display buffer 0; extra (more state, e.g. a zeta buffer) goes before the clear.
inline std::vector<uint32_t> target_commands(const std::vector<uint32_t>& extra = {}) {
  using draw::header;
  std::vector<uint32_t> w = {
      header(0x194, 1), 0xFEED0000,  // colour target A in local memory
      header(0x200, 2), kWidth << 16, kHeight << 16,
      header(0x208, 1), 8,  // A8R8G8B8
      header(0x20C, 2), kGcmDisplayPitch, 0,
      header(0x220, 1), 1,
      header(0xA00, 2), kWidth << 16, kHeight << 16,
      // Viewport offset and scale all zero: positions pass through.
      header(0xA20, 8), 0, 0, 0, 0, 0, 0, 0, 0,
      header(0x8C0, 2), kWidth << 16, kHeight << 16,
      header(0x304, 1), 0, header(0x310, 1), 0, header(0x324, 1), 0x01010101, header(0x328, 1), 0,
      header(0xA74, 1), 0, header(0x183C, 1), 0,
      // SET_SHADER_CONTROL: the fragment program's result in its 32-bit registers
      header(0x1D60, 1), 0x40,
  };
  w.insert(w.end(), extra.begin(), extra.end());
  w.insert(w.end(), {header(0x1D90, 1), kClearColor, header(0x1D94, 1), 0xF3});
  return w;
}
// The draw step's program and draw commands appended to w, pointed at copies of the
// fragment program and the vertices, drawing count vertices as primitive.
inline void append_draw(std::vector<uint32_t>& w, uint32_t fragment_offset, uint32_t vertex_offset,
                        uint32_t primitive = draw::kPrimitiveTriangles, uint32_t count = draw::kVertexCount) {
  using draw::header;
  std::vector<uint32_t> d(draw::kCommands.begin(), draw::kCommands.end());
  for (size_t i = 0; i + 1 < d.size(); i++) {
    if (d[i] == header(0x8E4, 1)) d[i + 1] = fragment_offset | draw::kLocationLocal;
    if (d[i] == header(0x1680, 4) && i + 4 < d.size()) d[i + 1] = vertex_offset, d[i + 4] = vertex_offset + 16;
    if (d[i] == header(0x1808, 1) && d[i + 1] != 0) d[i + 1] = primitive;
    if (d[i] == header(0x1814, 1)) d[i + 1] = (count - 1) << 24;
  }
  w.insert(w.end(), d.begin(), d.end());
}
// The step's commands: the clear, then the triangle.
inline std::vector<uint32_t> commands() {
  std::vector<uint32_t> w = target_commands();
  append_draw(w, kFragmentOffset, kVertexOffset);
  return w;
}
constexpr uint32_t kCommandWordsMax = 0xC0;

constexpr uint32_t kData = ext_data(kExtLiveDrawDraws);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kStrDumpDir = kData + 0x40;   // 0x20 bytes
constexpr uint32_t kStrCacheDir = kData + 0x60;  // 0x20 bytes
constexpr uint32_t kStrLine = kData + 0x80;      // 0x100 bytes
constexpr uint32_t kStrFailed = kData + 0x180;   // 0x40 bytes
constexpr uint32_t kStrHeader = kData + 0x1C0;   // 0x20 bytes
constexpr uint32_t kWeightRec = kData + 0x1E0;   // 3 floats
constexpr uint32_t kFragmentRec = kData + 0x200;  // the fragment program, 0x40 bytes
constexpr uint32_t kVertexRec = kData + 0x240;    // the vertices, big-endian, 0x60 bytes
constexpr uint32_t kCommandRec = kData + 0x300;   // the commands, big-endian
static_assert(sizeof kFragmentProgram <= 0x40 && sizeof kVertices <= 0x60);
static_assert(kCommandRec + 4 * kCommandWordsMax <= kData + 0x600);
constexpr const char* kDumpDir = "/dev_hdd0/live_draw";
constexpr const char* kCacheDir = "/dev_hdd0/live_draw_cache";
constexpr const char* kHeader = "P6\n1280 720\n255\n";
constexpr uint32_t kHeaderBytes = 16;
static_assert(sizeof "P6\n1280 720\n255\n" - 1 == kHeaderBytes);
constexpr const char* kLine =
    "sample: live-draw drew the triangle: centre pixel as computed from its vertex colours, corner 0x204080; "
    "the shader cache holds a V and a P file headed QJSC";
// Its BSS, in the rest of the data block.
constexpr uint32_t kFd = kData + 0x600;       // u32
constexpr uint32_t kDirFd = kData + 0x604;    // u32
constexpr uint32_t kSleeps = kData + 0x608;   // u32 the sleeps of the current wait
constexpr uint32_t kOffset = kData + 0x60C;   // u32 out of AddressToOffset
constexpr uint32_t kCount = kData + 0x610;    // u64 bytes read, or the position
constexpr uint32_t kSeen = kData + 0x618;     // u32 the number of the dump read last
constexpr uint32_t kExpected = kData + 0x620; // 3 bytes: the centre as computed
constexpr uint32_t kPixel = kData + 0x630;    // 3 bytes read back
constexpr uint32_t kBestName = kData + 0x640;  // 0x40 bytes: the newest dump's name
constexpr uint32_t kDirent = kData + 0x680;   // 258-byte directory entry
constexpr uint32_t kPath = kData + 0x800;     // 0x100 bytes
constexpr uint32_t kBuf = kData + 0x900;      // 0x20 bytes
static_assert(kDirent + 258 <= kPath && kBuf + 0x20 <= kData + kExtBlockSize);

constexpr uint32_t kSleepUs = 1000;
constexpr uint32_t kSleepsMax = 10000;
}  // namespace sample::live_draw_draws

void func_00049000(ppu_context* ctx);
void func_00049400(ppu_context* ctx);
void func_00049600(ppu_context* ctx);
void func_00049800(ppu_context* ctx);
void func_00049820(ppu_context* ctx);
void func_00049840(ppu_context* ctx);
void func_00049860(ppu_context* ctx);
void func_00049880(ppu_context* ctx);
void func_000498A0(ppu_context* ctx);
void func_000498C0(ppu_context* ctx);
void func_00049900(ppu_context* ctx);
void func_00049920(ppu_context* ctx);
void func_00049940(ppu_context* ctx);
void func_00049A00(ppu_context* ctx);
void func_00049C00(ppu_context* ctx);
void func_00049E00(ppu_context* ctx);
