// The SPURS step: an instance with one SPU, a workload whose policy module (a
// lifted image found by the fingerprint of its bytes) takes work items from a
// counter line with the atomic unit, given ready count 2; then a job chain of two
// lifted jobs whose completion events arrive on a queue attached to the instance;
// then the chain is joined, the workload removed and the instance finalized.
#pragma once
#include <cstdint>
#include <string>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample::spurs {
constexpr uint32_t kText = text_block(kBlockSpurs);
constexpr uint32_t kFnStep = kText + 0x000;
// Import stubs.
constexpr uint32_t kFnStubInitialize = kText + 0x800;
constexpr uint32_t kFnStubAddWorkload = kText + 0x820;
constexpr uint32_t kFnStubReadyCountStore = kText + 0x840;
constexpr uint32_t kFnStubRemoveWorkload = kText + 0x860;
constexpr uint32_t kFnStubFinalize = kText + 0x880;
constexpr uint32_t kFnStubAttachQueue = kText + 0x8A0;
constexpr uint32_t kFnStubCreateJobChain = kText + 0x8C0;
constexpr uint32_t kFnStubRunJobChain = kText + 0x8E0;
constexpr uint32_t kFnStubJoinJobChain = kText + 0x900;
constexpr uint32_t kFunctions[] = {kFnStep,           kFnStubInitialize,     kFnStubAddWorkload,
                                   kFnStubReadyCountStore, kFnStubRemoveWorkload, kFnStubFinalize,
                                   kFnStubAttachQueue, kFnStubCreateJobChain, kFnStubRunJobChain,
                                   kFnStubJoinJobChain};

constexpr uint32_t kData = data_block(kBlockSpurs);
constexpr uint32_t kOpdStep = kData + 0x00;
constexpr uint32_t kPolicyModule = kData + 0x40;  // the policy module's bytes
constexpr uint32_t kPolicyModuleSize = 0x80;
constexpr uint32_t kJobBinary = kData + 0xC0;  // the job's bytes
constexpr uint32_t kJobBinarySize = 0x40;
constexpr uint32_t kJobDesc0 = kData + 0x100;  // job descriptors: {u64 binary, u16 size / 16, ...}
constexpr uint32_t kJobDesc1 = kData + 0x180;
constexpr uint32_t kJobDescSize = 0x80;
constexpr uint32_t kCommandList = kData + 0x200;  // job, job, end
constexpr uint32_t kStrLine = kData + 0x240;
constexpr uint32_t kStrLineMid = kData + 0x280;
constexpr uint32_t kStrLineEnd = kData + 0x2C0;
constexpr uint32_t kStrFailed = kData + 0x300;

constexpr const char* kLine = "sample: SPURS policy module took ";
constexpr const char* kLineMid = " work items for ready count 2; a job chain of 2 jobs sent ";
constexpr const char* kLineEnd = " events to the attached queue";
inline std::string line() { return std::string(kLine) + "2" + kLineMid + "4" + kLineEnd + "\n"; }

// What the step keeps.
constexpr uint32_t kBss = bss_block(kBlockSpurs);
constexpr uint32_t kBlockAddr = kBss + 0x00;  // u32 the block from the memory call
constexpr uint32_t kWid = kBss + 0x04;        // u32 the workload id
constexpr uint32_t kQueue = kBss + 0x08;    // u32
constexpr uint32_t kPort = kBss + 0x0C;       // u8 the SPURS event port
constexpr uint32_t kEvents = kBss + 0x10;     // u32 events received
constexpr uint32_t kIndexes = kBss + 0x14;    // u32 their job indexes, one bit each, oldest highest

// The step's block of 64 KiB: the CellSpurs record, the counter line, the chain.
constexpr uint32_t kSpursAt = 0x0000;    // 4 KiB
constexpr uint32_t kCounterAt = 0x1000;  // {u32 work items left, u32 items taken}, a line of its own
constexpr uint32_t kChainAt = 0x1100;    // the job-chain object
constexpr uint32_t kEventAt = 0x1200;    // the received event
constexpr uint32_t kItems = 2;
constexpr uint32_t kWaitTries = 5000;  // of 1 ms each: a policy module that never runs fails the step
constexpr uint64_t kEventQueueKey = 0x53505253000000A1ull;  // "SPRS"
constexpr uint32_t kEventTimeoutUs = 2000000;
constexpr uint32_t kBusy = 0x8041070A;

// The lifted images: the policy module at LS 0xA00, the job at LS 0.
constexpr int32_t kPmImageId = 0x53505253;
constexpr int32_t kJobImageId = 0x4A4F4253;
constexpr uint8_t pm_byte(uint32_t i) { return uint8_t(i * 11 + 0x40); }
constexpr uint8_t job_byte(uint32_t i) { return uint8_t(i * 29 + 0x17); }
// The program fingerprint (64-bit FNV-1a from the SPU registries' start value).
template <typename F>
constexpr uint64_t fingerprint(F byte, uint32_t n) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t i = 0; i < n; i++) h = (h ^ byte(i)) * 0x100000001B3ull;
  return h;
}
constexpr uint64_t kPmFingerprint = fingerprint(pm_byte, kPolicyModuleSize);
constexpr uint64_t kJobFingerprint = fingerprint(job_byte, kJobBinarySize);
// The policy module's scratch line in its local store.
constexpr uint32_t kPmLineLs = 0x2000;

constexpr uint32_t kNidInitialize = 0xACFC8DBC;
constexpr uint32_t kNidAddWorkload = 0x69726AA2;
constexpr uint32_t kNidReadyCountStore = 0xF843818D;
constexpr uint32_t kNidRemoveWorkload = 0x57E4DEC3;
constexpr uint32_t kNidFinalize = 0xCA4C4600;
constexpr uint32_t kNidAttachQueue = 0xB9BC6207;
constexpr uint32_t kNidCreateJobChain = 0x60EB2DEC;
constexpr uint32_t kNidRunJobChain = 0xF31731BB;
constexpr uint32_t kNidJoinJobChain = 0xA7C066DE;
}  // namespace sample::spurs

void func_00019000(ppu_context* ctx);
void func_00019800(ppu_context* ctx);
void func_00019820(ppu_context* ctx);
void func_00019840(ppu_context* ctx);
void func_00019860(ppu_context* ctx);
void func_00019880(ppu_context* ctx);
void func_000198A0(ppu_context* ctx);
void func_000198C0(ppu_context* ctx);
void func_000198E0(ppu_context* ctx);
void func_00019900(ppu_context* ctx);
// The lifted images' registration (run by a static initialiser of the generated set).
void sample_spurs_spu_register();
