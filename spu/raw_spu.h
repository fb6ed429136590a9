// Raw SPUs: six SPUs that the PPU drives through their 1 MiB windows at
// 0xE0000000 + n << 20 (local store, then the problem-state registers), their
// system calls, and the PPU interrupt threads that serve their interrupts.
// The memory slow paths forward the register words; spu_install connects them.
#pragma once
#include <cstdint>

#include "core/ppu_context.h"
#include "core/syscall.h"

constexpr uint32_t kRawSpuCount = 6;
constexpr uint32_t kRawSpuBase = 0xE0000000;
constexpr uint32_t kRawSpuProblem = 0x40000;  // window offset of the problem-state area
constexpr uint32_t raw_spu_window(uint32_t n) { return kRawSpuBase | n << 20; }

// Problem-state registers (window offsets).
constexpr uint32_t kRawMfcLsa = 0x43004;
constexpr uint32_t kRawMfcEal = 0x4300C;
constexpr uint32_t kRawMfcSizeTag = 0x43010;
constexpr uint32_t kRawMfcCmd = 0x43014;
constexpr uint32_t kRawMfcQStatus = 0x43104;
constexpr uint32_t kRawPrxyQueryMask = 0x4321C;
constexpr uint32_t kRawPrxyTagStatus = 0x4322C;
constexpr uint32_t kRawOutMbox = 0x44004;
constexpr uint32_t kRawInMbox = 0x4400C;
constexpr uint32_t kRawMboxStat = 0x44014;
constexpr uint32_t kRawRunCntl = 0x4401C;
constexpr uint32_t kRawStatus = 0x44024;
constexpr uint32_t kRawNpc = 0x44034;
constexpr uint32_t kRawSigNotify1 = 0x5400C;
constexpr uint32_t kRawSigNotify2 = 0x5C00C;

// Interrupt status bits of a raw SPU.
constexpr uint32_t kRawIntrMailbox = 0x1;  // outbound interrupt mailbox written
constexpr uint32_t kRawIntrStopped = 0x2;  // the SPU stopped or halted

// The register windows, as the memory slow paths call them (32-bit accesses at
// window offsets 0x40000 and above; a store reaches memory first).
void raw_spu_mmio_write(uint32_t ea, uint32_t value, uint32_t width);
bool raw_spu_mmio_read(uint32_t ea, uint32_t* value);

// Outbound interrupt mailbox values of raw SPUs; other SPUs' values go to the hook
// that was installed before (chained in front of it by the first create).
void raw_spu_mbox_delivery(uint32_t group, uint32_t spu, uint32_t flag, uint32_t value);

// Interrupt threads: binds a tag to a PPU thread (0, or -1 when all eight are taken).
int intr_thread_establish(uint32_t tag, uint64_t tid);

// The raw rows.
void sys_raw_spu_image_load(ppu_context* ctx);
void sys_spu_image_close(ppu_context* ctx);

extern const lv2_syscall_family lv2_raw_spu_family;
// Registers the family and connects the memory slow paths (spu_install calls it).
void raw_spu_install();
