// The game-layer step: the title's own hooked addresses reached through the function
// table, as the game reaches them: a loader step at 0x002E0030 that keeps its loader
// waiting for three more steps and ends in a tail branch, the sound update at
// 0x0071EB88 with a sound object whose lead is 3, and a text conversion the
// game layer answers. A task ELF fixture lies where the title's first one does.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::game_layer {
constexpr uint32_t kText = text_block(kBlockGameLayer);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnTailTarget = kText + 0x400;  // r3 = 7
constexpr uint32_t kFnStubUtf8ToUtf16 = kText + 0x800;
// The title's hooked addresses (the game layer hooks them by these numbers).
constexpr uint32_t kFnLoaderStep = 0x002E0030;
constexpr uint32_t kFnSoundUpdate = 0x0071EB88;
constexpr uint32_t kFunctions[] = {kFnStep, kFnTailTarget, kFnStubUtf8ToUtf16};

constexpr uint32_t kData = data_block(kBlockGameLayer);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kStrText = kData + 0x40;    // 0x40 bytes: UTF-8
constexpr uint32_t kStrLine = kData + 0x80;    // 0x80 bytes
constexpr uint32_t kStrPump = kData + 0x100;   // 0x40 bytes
constexpr uint32_t kStrLead = kData + 0x140;   // 0x40 bytes
constexpr uint32_t kStrArrow = kData + 0x180;  // 0x10 bytes
constexpr uint32_t kStrUtf = kData + 0x190;    // 0x40 bytes
constexpr uint32_t kStrEnd = kData + 0x1D0;    // 0x10 bytes
constexpr uint32_t kStrFailed = kData + 0x1E0;  // 0x40 bytes
constexpr const char* kText8 = "Fu\xC3\x9F" "ball \xE2\x9A\xBD";  // 9 UTF-16 units
constexpr const char* kLine = "sample: game layer: a hooked call ran its function and tail target (r3 ";
constexpr const char* kPump = "), the loader pump stepped a waiting loader ";
constexpr const char* kLead = " more times, the sound ring lead went ";
constexpr const char* kArrow = " -> ";
constexpr const char* kUtf = " blocks, UTF8stoUTF16s gave ";
constexpr const char* kEnd = " units";
constexpr const char* kFullLine =
    "sample: game layer: a hooked call ran its function and tail target (r3 7), the loader pump stepped a waiting "
    "loader 3 more times, the sound ring lead went 3 -> 7 blocks, UTF8stoUTF16s gave 9 units\n";

constexpr uint32_t kBss = bss_block(kBlockGameLayer);
constexpr uint32_t kLoader = kBss + 0x00;    // the loader object: state +4, ready +0x16, steps +0x20
constexpr uint32_t kSrcLen = kBss + 0x40;    // u32
constexpr uint32_t kDstLen = kBss + 0x44;    // u32
constexpr uint32_t kSoundBlock = kBss + 0x48;  // u32 the sound object's block
constexpr uint32_t kUnits = kBss + 0x80;     // 0x40 bytes of UTF-16
constexpr uint32_t kLoaderWaiting = 9;
constexpr uint32_t kLoaderSteps = 4;         // the first call and three pumped ones
constexpr uint32_t kLeadBefore = 3;
constexpr uint32_t kSoundObjectSize = 0x10000;

// The task ELF fixture at the title's first task ELF address, fingerprinted length.
constexpr uint32_t kTaskElf = 0x00976100;
constexpr uint32_t kTaskElfLength = 0x94E4;
constexpr uint8_t task_elf_byte(uint32_t i) { return uint8_t((i * 131u + (i >> 7) * 17u + 0x5A) & 0xFF); }
constexpr uint64_t task_elf_fingerprint() {
  uint64_t h = 0x14650FB0739D0383ull;  // the SPU runtime's program fingerprint start
  for (uint32_t i = 0; i < kTaskElfLength; ++i) h = (h ^ task_elf_byte(i)) * 0x100000001B3ull;
  return h;
}
constexpr uint64_t kTaskElfFingerprint = task_elf_fingerprint();

constexpr uint32_t kNidUtf8ToUtf16 = 0xF7681B9A;  // UTF8stoUTF16s
}  // namespace sample::game_layer

void func_0001B000(ppu_context* ctx);
void func_0001B400(ppu_context* ctx);
void func_0001B800(ppu_context* ctx);
void func_002E0030(ppu_context* ctx);
void func_0071EB88(ppu_context* ctx);
