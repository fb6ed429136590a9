// The SPU thread-group step: the sample's SPU ELF is imported and a group of two
// threads runs it with an event queue connected. Each thread GETs its half of a
// guest table, checksums it and PUTs its sum of squares and the checksum, counts on
// a line of its own with GETLLAR/PUTLLC while a PPU thread counts on the same lines
// with lwarx/stwcx., sends an event, polls its inbound mailbox count for the main
// thread's word and stops with 0x102 and that word as its status. The main thread
// checks the events, the join, the exit statuses, the outputs and the exact counts.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::spu_group {
// This step keeps to the lower halves of the SPU block (the raw-SPU step has the upper ones).
constexpr uint32_t kText = text_block(kBlockSpuGroup);
constexpr uint32_t kFnStep = kText + 0x000;
constexpr uint32_t kFnPpuCounter = kText + 0x400;
constexpr uint32_t kFunctions[] = {kFnStep, kFnPpuCounter};

constexpr uint32_t kData = data_block(kBlockSpuGroup);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kOpdPpuCounter = kData + 0x08;
constexpr uint32_t kGroupAttr = kData + 0x10;      // {u32 name length, u32 name, u32 type}
constexpr uint32_t kStrGroupName = kData + 0x20;   // 0x10 bytes
constexpr uint32_t kStrPpuName = kData + 0x30;  // 0x10 bytes
constexpr uint32_t kStrLine = kData + 0x40;        // 0x100 bytes
constexpr uint32_t kStrFailed = kData + 0x140;     // 0x40 bytes
constexpr const char* kGroupName = "sample";
constexpr const char* kPpuName = "sample spu ppu";
constexpr const char* kLine =
    "sample: SPU group of 2 threads joined with cause 2 status 0 after their events and mailbox words; "
    "sums, checksums and shared counts exact";
constexpr const char* kFailed = "sample: SPU group check failed\n";

constexpr uint32_t kBss = bss_block(kBlockSpuGroup);
constexpr uint32_t kImage = kBss + 0x00;      // 16-byte SPU image structure
constexpr uint32_t kGroupId = kBss + 0x10;    // u32
constexpr uint32_t kGroupQueue = kBss + 0x14;    // u32
constexpr uint32_t kMem = kBss + 0x18;        // u32 the thread blocks (allocated)
constexpr uint32_t kCause = kBss + 0x1C;      // u32 join cause
constexpr uint32_t kStatus = kBss + 0x20;     // u32 join status, then each exit status
constexpr uint32_t kSeen = kBss + 0x24;       // u32 bit i: thread i's event arrived
constexpr uint32_t kTids = kBss + 0x30;       // u32 x 2
constexpr uint32_t kPpuThread = kBss + 0x38;  // u64
constexpr uint32_t kPpuStatus = kBss + 0x40;  // u64
constexpr uint32_t kEvent = kBss + 0x60;      // {u64 source, data1, data2, data3}
constexpr uint32_t kArgs = kBss + 0x80;       // 2 x 32-byte argument blocks
static_assert(kArgs + 0x40 <= kBss + 0x200);

// Thread i's block in the allocated memory: its half of the table (128 bytes), the
// PUT output (32 bytes) at +0x80 and its counter line at +0x100.
constexpr uint32_t kBlockStride = 0x200;
constexpr uint32_t kThreads = 2;
constexpr uint32_t kCount[kThreads] = {1000, 1500};  // n: squares summed and counter adds
constexpr uint32_t kPort[kThreads] = {3, 4};
constexpr uint32_t kCode[kThreads] = {0x111, 0x222};
constexpr uint32_t kWord[kThreads] = {0x100, 0x200};  // the mailbox words, then the statuses
constexpr uint32_t kPpuIncrements = 20000;            // per counter
constexpr uint64_t kGroupQueueKey = 0x5350554700000001ull;  // "SPUG" 1
constexpr uint64_t kUserEventSource = 0xFFFFFFFF53505501ull;
constexpr uint32_t kMemSize = 0x10000;

// Word k of the table (thread i's half holds words 32 i .. 32 i + 31).
constexpr uint32_t table_word(uint32_t k) { return 0x9E3779B9u * (k + 1); }
constexpr uint32_t sum_of_squares(uint64_t n) { return uint32_t(n * (n + 1) * (2 * n + 1) / 6); }
constexpr uint32_t half_checksum(uint32_t i) {
  uint32_t h = 0;
  for (uint32_t k = 0; k < 32; k++) h = (h << 5 | h >> 27) ^ table_word(32 * i + k);
  return h;
}
}  // namespace sample::spu_group

void func_00015000(ppu_context* ctx);
void func_00015400(ppu_context* ctx);
