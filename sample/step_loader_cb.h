// The loader-callback step: the title's loader callback at 0x002E1460, a row of its
// function table, called 45 times through the indirect call; each call answers its
// status + 1, and the callback counts its runs. Under VESK_LOADER_CB_TRACE the trace
// hook stands in front of it.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::loader_cb {
// In the drain block's free room (past its import stubs, its strings and its words).
constexpr uint32_t kText = text_block(kBlockDrain) + 0xC00;
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFunctions[] = {kFnStep};
constexpr uint32_t kFnLoaderCallback = 0x002E1460;  // (r3 loader, r4 status, r5 task)

constexpr uint32_t kData = data_block(kBlockDrain) + 0x300;
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kStrLine = kData + 0x40;    // 0x40 bytes
constexpr uint32_t kStrTail = kData + 0x80;    // 0x40 bytes
constexpr uint32_t kStrFailed = kData + 0xC0;  // 0x40 bytes

constexpr uint32_t kBss = bss_block(kBlockDrain) + 0x200;
constexpr uint32_t kRuns = kBss + 0x00;  // u32 the callback's runs
constexpr uint32_t kTask = 0x00C0FFE0;   // the task word the step hands over
constexpr uint32_t kCalls = 45;
constexpr const char* kLine = "sample: the loader callback at 0x002E1460 ran ";
constexpr const char* kTail = " times through the indirect call, every result intact";
constexpr const char* kFullLine =
    "sample: the loader callback at 0x002E1460 ran 45 times through the indirect call, every result intact\n";
}  // namespace sample::loader_cb

void func_00017C00(ppu_context* ctx);
void func_002E1460(ppu_context* ctx);
