/*
 * Drives SPU images, groups and threads through the system-call table and supplies the lifted
 * program that those threads run. Setup has to come first, then an import, a group and its
 * threads, because each step uses what the one before left in guest memory or returned. Calls put
 * their results in fixed words at kTwOutEa, which the helpers read back at once since the next
 * call may overwrite them. The group, thread and join helpers record a failed call with EXPECT and
 * carry on, while import and exit_status hand the code to the caller.
 */
#include "tests/spu/threads_fixture.h"

#include <atomic>

#include "core/guest_mem.h"
#include "core/syscall.h"
#include "host/thread.h"
#include "kernel/event.h"
#include "spu/spu_registry.h"
#include "tests/spu/spu_fixture.h"
#include "tests/support/guest_fixture.h"

namespace {
void wr(spu_context* c, uint32_t ch, uint32_t v) {
  uint32_t w[4] = {v, 0, 0, 0};
  spu_wrch(c, ch, w);
}
uint32_t rd(spu_context* c, uint32_t ch) {
  uint32_t w[4];
  spu_rdch(w, c, ch);
  return w[0];
}

// The lifted fixture program (one function at kTwLiftedEntry).
void fixture_program(spu_context* c) {
  // On this road a 64-bit argument fills words 0 and 1 of its register, high half first, so word 1
  // is the low half and the high half is ignored.
  uint32_t mode = c->gpr[3][1], a = c->gpr[4][1], b = c->gpr[5][1];
  switch (mode) {
    case kModeEvent: {
      // The data word has to be in the outbound mailbox before the interrupt mailbox write raises
      // the event that carries it.
      wr(c, 28, a);
      wr(c, 30, b);
      uint32_t r = spu_rchcnt(c, 29) ? rd(c, 29) : kTwNoWord;
      wr(c, 28, r);
      return spu_gen_stop(c, 0x102);
    }
    case kModeStop:
      wr(c, 28, a);
      return spu_gen_stop(c, b);
    case kModeStopEmpty:
      return spu_gen_stop(c, 0x102);
    case kModeWaitFlag: {
      auto* w = reinterpret_cast<std::atomic<uint32_t>*>(guest_host_ptr(a));
      uint32_t v;
      while ((v = w->load(std::memory_order_acquire)) == 0) host_thread_yield();
      // The guest word is big-endian: a flag of 1 loads as 0x01000000 on the host and is swapped
      // back to 1. The zero test above needs no swap.
      wr(c, 28, __builtin_bswap32(v));
      return spu_gen_stop(c, 0x102);
    }
    case kModeMailbox: {
      while (spu_rchcnt(c, 29) == 0) host_thread_yield();
      wr(c, 28, rd(c, 29));
      return spu_gen_stop(c, 0x102);
    }
    case kModeRegs:
    default:
      wr(c, 28, c->gpr[3][0]);
      return spu_gen_stop(c, 0x102);
  }
}
}  // namespace

std::vector<uint8_t> tw_spu_elf(const std::string& src, uint32_t text_base) {
  std::string err;
  std::vector<uint8_t> elf;
  EXPECT_TRUE(tw_spu_assemble_elf(src, text_base, &elf, &err)) << err;
  return elf;
}

void tw_spu_env::setup() {
  tw_test_guest_space();
  lv2_install_syscalls(lv2_syscall_table);
  // Registration takes no image argument, so the current image is chosen before it.
  spu_fn_set_current_image(0);
  spu_fn_register(kTwLiftedEntry, fixture_program);
  c.gpr[1] = 0x18000;
}

void tw_spu_flag_set(uint32_t v) {
  reinterpret_cast<std::atomic<uint32_t>*>(guest_host_ptr(kTwFlagEa))->store(__builtin_bswap32(v), std::memory_order_release);
}

bool tw_spu_env::setup_lifted() {
  setup();
  return import(tw_spu_elf(".text\n.global _start\n_start:\n  stop 0x102\n", kTwLiftedEntry)) == 0;
}

uint64_t tw_spu_env::sc(uint64_t n, std::initializer_list<uint64_t> args) { return tw_test_syscall(&c, n, args); }

uint64_t tw_spu_env::import(const std::vector<uint8_t>& elf, uint32_t ea, uint32_t img) {
  guest_write_bytes(ea, elf.data(), elf.size());
  return sc(lv2sc::sys_spu_image_import, {img, ea});
}

uint32_t tw_spu_env::group(uint32_t n, const char* name) {
  uint32_t attr = kTwOutEa + 0x100;
  if (name) {
    tw_test_put_string(attr + 0x20, name);
    guest_write32(attr, uint32_t(std::string(name).size()));
    guest_write32(attr + 4, attr + 0x20);
    guest_write32(attr + 8, 0);
  }
  EXPECT_EQ(sc(lv2sc::sys_spu_thread_group_create, {kTwOutEa, n, 100, name ? attr : 0}), 0u);
  return guest_read32(kTwOutEa);
}

uint32_t tw_spu_env::thread(uint32_t group, uint32_t index, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                            uint32_t img, uint32_t args_ea) {
  // Each index gets its own 0x20 bytes, room for four 8-byte arguments, so threads don't overwrite
  // each other: index 1 uses 0x20200120.
  if (!args_ea) args_ea = kTwArgsEa + 0x20 * index;
  guest_write64(args_ea, a1);
  guest_write64(args_ea + 8, a2);
  guest_write64(args_ea + 16, a3);
  guest_write64(args_ea + 24, a4);
  EXPECT_EQ(sc(lv2sc::sys_spu_thread_initialize, {kTwOutEa, group, index, img, 0, args_ea}), 0u);
  return guest_read32(kTwOutEa);
}

std::pair<uint32_t, int32_t> tw_spu_env::join(uint32_t group) {
  EXPECT_EQ(sc(lv2sc::sys_spu_thread_group_join, {group, kTwOutEa + 0x10, kTwOutEa + 0x14}), 0u);
  return {guest_read32(kTwOutEa + 0x10), int32_t(guest_read32(kTwOutEa + 0x14))};
}

uint64_t tw_spu_env::exit_status(uint32_t tid, uint32_t* status) {
  // If the call fails without writing a status, the caller sees this marker instead of a stale
  // value or a believable 0.
  guest_write32(kTwOutEa + 0x18, 0x55555555);
  uint64_t rc = sc(lv2sc::sys_spu_thread_get_exit_status, {tid, kTwOutEa + 0x18});
  *status = guest_read32(kTwOutEa + 0x18);
  return rc;
}

uint32_t tw_spu_env::queue() { return lv2_event_queue_create_direct(0, 64); }
