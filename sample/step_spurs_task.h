// The SPURS taskset step, after the instance step in the same block: a second
// instance with a taskset, an event flag and three tasks from one task ELF (a lifted
// image found by the fingerprint of its bytes). Every task records its id and
// arguments, then waits for a signal that the main thread sends: tasks 1 and 2 then
// exit; task 0, signalled last, sets bit 0x0001 of the flag with an atomic update of
// its line while the main thread waits for it. Every task notes its exit on an exit
// line with the atomic unit.
#pragma once
#include <cstdint>
#include <string>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::spurs_task {
constexpr uint32_t kText = text_block(kBlockSpurs);
constexpr uint32_t kFnStep = kText + 0x300;
// Import stubs (the instance step's cellSpursInitialize and cellSpursFinalize stubs
// at +0x800 and +0x880 serve this step too).
constexpr uint32_t kFnStubCreateTaskset = kText + 0xA00;
constexpr uint32_t kFnStubCreateTask = kText + 0xA20;
constexpr uint32_t kFnStubEventFlagInitialize = kText + 0xA40;
constexpr uint32_t kFnStubEventFlagWait = kText + 0xA60;
constexpr uint32_t kFnStubSendSignal = kText + 0xA80;
constexpr uint32_t kFnStubInitialize = kText + 0x800;
constexpr uint32_t kFnStubFinalize = kText + 0x880;
constexpr uint32_t kFunctions[] = {kFnStep, kFnStubCreateTaskset, kFnStubCreateTask, kFnStubEventFlagInitialize,
                                   kFnStubEventFlagWait, kFnStubSendSignal};

constexpr uint32_t kData = data_block(kBlockSpurs);
constexpr uint32_t kOpdStep = kData + 0x340;
constexpr uint32_t kTaskElf = kData + 0x380;  // the task ELF's bytes
constexpr uint32_t kTaskElfSize = 0x70;
constexpr uint32_t kStrLine = kData + 0x400;     // 0x60 bytes
constexpr uint32_t kStrLineMid = kData + 0x460;  // 0x30 bytes
constexpr uint32_t kStrLineEnd = kData + 0x490;
constexpr uint32_t kStrFailed = kData + 0x4A0;

constexpr const char* kLine = "sample: SPURS taskset ran 3 tasks; task 0 took its signal and set flag bits ";
constexpr const char* kLineMid = " from the SPU; it exited last of ";
constexpr const char* kLineEnd = "";
static_assert(std::char_traits<char>::length(kLine) < 0x60 && std::char_traits<char>::length(kLineMid) < 0x30);
inline std::string line() { return std::string(kLine) + "1" + kLineMid + "3" + kLineEnd + "\n"; }

// What the step keeps.
constexpr uint32_t kBss = bss_block(kBlockSpurs);
constexpr uint32_t kBlockAddr = kBss + 0x20;  // u32 the block from the memory call
constexpr uint32_t kIds = kBss + 0x24;        // u32 x 3, the task ids CreateTask gave
constexpr uint32_t kPattern = kBss + 0x30;    // u16 the wait pattern, then the bits it got

// The step's block of 64 KiB.
constexpr uint32_t kSpursAt = 0x0000;    // 4 KiB
constexpr uint32_t kTasksetAt = 0x1000;  // 6400 bytes
constexpr uint32_t kFlagAt = 0x2A00;     // the event flag, a line of its own
constexpr uint32_t kRecordAt = 0x2B00;   // per task {id, tag, block, "TASK"} at +16 id
constexpr uint32_t kExitAt = 0x2C00;     // {u32 exits, u32 ids in exit order...}, a line of its own
constexpr uint32_t kArgsAt = 0x2D00;     // per task {tag, block, 0, 0} at +16 i
constexpr uint32_t kTasks = 3;
constexpr uint32_t kTagBase = 0x100;
constexpr uint32_t kRecordMagic = 0x5441534B;  // "TASK"
constexpr uint32_t kFlagBit = 0x0001;
constexpr uint32_t kWaitTries = 5000;  // of 1 ms each

// The lifted task image: entry at LS 0x3000; its scratch lines in the local store.
constexpr int32_t kTaskImageId = 0x5441534B;
constexpr uint32_t kTaskEntry = 0x3000;
constexpr uint32_t kRecordLs = 0x2000, kFlagLs = 0x2080, kExitLs = 0x2100;
// The task ELF: a 32-bit big-endian SPU executable with one loadable segment of 16
// bytes at LS 0x3000.
constexpr uint8_t elf_byte(uint32_t i) {
  constexpr uint8_t head[0x54] = {
      0x7F, 'E', 'L', 'F', 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // ident
      0, 2, 0, 23, 0, 0, 0, 1, 0, 0, 0x30, 0,                    // executable, SPU, version, entry 0x3000
      0, 0, 0, 52, 0, 0, 0, 0, 0, 0, 0, 0, 0, 52, 0, 32,          // phoff 52, shoff 0, flags, ehsize, phentsize
      0, 1, 0, 40, 0, 0, 0, 0,                                    // one program header, no sections
      0, 0, 0, 1, 0, 0, 0, 0x60, 0, 0, 0x30, 0, 0, 0, 0x30, 0,    // PT_LOAD, offset 0x60, vaddr and paddr 0x3000
      0, 0, 0, 16, 0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0, 16,          // filesz, memsz 16, flags R+X, align 16
  };
  if (i < 0x54) return head[i];
  if (i < 0x60) return 0;
  return uint8_t(0x40 + (i - 0x60) * 3);  // the segment
}
template <typename F>
constexpr uint64_t fingerprint(F byte, uint32_t n) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t i = 0; i < n; i++) h = (h ^ byte(i)) * 0x100000001B3ull;
  return h;
}
constexpr uint64_t kTaskFingerprint = fingerprint(elf_byte, kTaskElfSize);

constexpr uint32_t kNidCreateTaskset = 0x52CC6C82;
constexpr uint32_t kNidCreateTask = 0xBEB600AC;
constexpr uint32_t kNidEventFlagInitialize = 0x5EF96465;
constexpr uint32_t kNidEventFlagWait = 0x373523D4;
constexpr uint32_t kNidSendSignal = 0xE0A6DBE4;
}  // namespace sample::spurs_task

void func_00019300(ppu_context* ctx);
void func_00019A00(ppu_context* ctx);
void func_00019A20(ppu_context* ctx);
void func_00019A40(ppu_context* ctx);
void func_00019A60(ppu_context* ctx);
void func_00019A80(ppu_context* ctx);
// The lifted task image's registration (run by a static initialiser of the generated set).
void sample_spurs_task_spu_register();
