// The null-page step: a word stored at guest 0x100 is dropped (the null page is
// reported, not written) and reads back 0; the same word stored into the step's own
// memory goes through.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::null_write {
// In the picture block's free room (past its step function, before its stubs).
constexpr uint32_t kText = text_block(kBlockPicture) + 0x400;
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFunctions[] = {kFnStep};

constexpr uint32_t kData = data_block(kBlockPicture) + 0x200;
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kStrLine = kData + 0x40;     // 0x80 bytes
constexpr uint32_t kStrFailed = kData + 0xC0;   // 0x40 bytes

constexpr uint32_t kBss = bss_block(kBlockPicture) + 0x300;
constexpr uint32_t kKept = kBss + 0x00;  // u32 the same word, stored where stores go through

constexpr uint32_t kNullAddr = 0x100;
constexpr uint32_t kWord = 0x12345678;
constexpr const char* kLine = "sample: a store into the null page was dropped: 0x00000100 still reads 0";
}  // namespace sample::null_write

void func_0001A400(ppu_context* ctx);
