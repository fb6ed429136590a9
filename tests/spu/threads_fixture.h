// Helpers for the LV2 SPU thread tests: ELFs from the spu-elf tools, imports into
// guest memory, groups of threads through the system-call table, and a lifted
// fixture program whose behaviour its first argument chooses.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/ppu_context.h"
#include "spu/spu_context.h"

// Assembles and links src (text and entry at text_base) into an SPU ELF.
std::vector<uint8_t> tw_spu_elf(const std::string& src, uint32_t text_base);

// Guest places of the tests.
constexpr uint32_t kTwElfEa = 0x20000000;
constexpr uint32_t kTwImageEa = 0x20200000;
constexpr uint32_t kTwArgsEa = 0x20200100;
constexpr uint32_t kTwOutEa = 0x20200400;
constexpr uint32_t kTwFlagEa = 0x20200800;  // words the fixture program polls
constexpr uint32_t kTwLiftedEntry = 0x3000;
// Sets the word at kTwFlagEa (big-endian) with an atomic store: SPU threads poll it.
void tw_spu_flag_set(uint32_t v);

struct tw_spu_env {
  ppu_context c{};
  // Guest space, system-call table, the fixture program registered at kTwLiftedEntry.
  void setup();
  // setup, then an imported ELF whose entry is the fixture program.
  bool setup_lifted();
  uint64_t sc(uint64_t n, std::initializer_list<uint64_t> args);
  // Copies the ELF to ea and imports it into the image structure at img (157).
  uint64_t import(const std::vector<uint8_t>& elf, uint32_t ea = kTwElfEa, uint32_t img = kTwImageEa);
  // A group of n threads; returns its id.
  uint32_t group(uint32_t n, const char* name = nullptr);
  // A thread of the group at index with four arguments (written at args_ea).
  uint32_t thread(uint32_t group, uint32_t index, uint64_t a1, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0,
                  uint32_t img = kTwImageEa, uint32_t args_ea = 0);
  // Join: {cause, status}.
  std::pair<uint32_t, int32_t> join(uint32_t group);
  uint64_t exit_status(uint32_t tid, uint32_t* status);
  uint32_t queue();  // a new event queue
};

// The fixture program's modes (argument 1, low word; lifted road).
enum tw_spu_mode : uint32_t {
  kModeEvent = 1,     // out_mbox <- a2, out_intr <- a3; exit with the inbound word (0xDEAD when none)
  kModeStop = 2,      // out_mbox <- a2; stop a3
  kModeStopEmpty = 3, // stop 0x102 with an empty outbound mailbox
  kModeWaitFlag = 4,  // until the guest word at a2 is non-zero; exit 0x102 with it
  kModeMailbox = 5,   // poll the inbound count; exit 0x102 with the word
  kModeRegs = 6,      // out_mbox <- r3 word 0, stop 0x102 (the registers as the road sets them)
};
constexpr uint32_t kTwNoWord = 0xDEAD;
