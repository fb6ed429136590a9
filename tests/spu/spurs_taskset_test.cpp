// SPURS tasksets through hle_call: the record in guest memory, task ids, signals and
// their waits, the read-only pattern and save-area size; then real "spu job" threads
// on lifted task fixtures (registered by fingerprint, in the generated form): the
// wait for a PPU signal, the exit through the taskset system call, the start of the
// next ready task, the context image and the r3/r4 rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/nid.h"
#include "core/syscall.h"
#include "core/syscall_numbers.h"
#include "kernel/event.h"
#include "kernel/kernel_services.h"
#include "core/vm.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spurs.h"
#include "spu/spurs_taskset.h"
#include "tests/spu/spu_fixture.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {
using clk = std::chrono::steady_clock;

constexpr uint32_t kSpurs = 0x00D00000;
// The two tasksets are 0x10000 apart, which leaves room for the larger size of 0x2900 bytes that
// one test gives the second.
constexpr uint32_t kTaskset = 0x00D10000, kTaskset2 = 0x00D20000;
constexpr uint32_t kAttr = 0x00D30000, kOut = 0x00D30100, kArgs = 0x00D30200, kLsp = 0x00D30300;
constexpr uint32_t kElf = 0x00D40000;  // task ELFs, 0x1000 apart
constexpr uint32_t kOwner = 0x00D50000;
// An image number for the fixtures, different from 22 and 3, which the switch tests register on
// purpose. In decimal it is 31313, the form in which a trace line below prints it.
constexpr int32_t kImage = 0x7A51;

uint64_t e(uint32_t code) { return lv2_err(code); }
uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args); }

// A minimal SPU ELF at ea: one loadable segment of 16 bytes at LS 0x3000, its bytes
// from seed (so that every fixture has a fingerprint of its own); answers its extent.
uint32_t write_elf(uint32_t ea, uint8_t seed) {
  // The identification bytes say 32-bit (1) and big-endian (2). The file is a 52-byte header, one
  // 32-byte program header ending at 84, and the segment's 16 bytes from 0x60 to 0x6F.
  uint8_t h[0x70] = {0x7F, 'E', 'L', 'F', 1, 2, 1};
  auto be16 = [&](uint32_t o, uint16_t v) { h[o] = uint8_t(v >> 8), h[o + 1] = uint8_t(v); };
  auto be32 = [&](uint32_t o, uint32_t v) { be16(o, uint16_t(v >> 16)), be16(o + 2, uint16_t(v)); };
  be16(16, 2);      // executable
  be16(18, 23);     // SPU
  be32(24, 0x3000); // entry
  be32(28, 52);     // program headers
  be16(42, 32);
  be16(44, 1);
  be32(52, 1);  // PT_LOAD
  // The program header fields are file offset 0x60, LS address 0x3000, file and memory size 16,
  // and flags 5, which is readable and executable.
  be32(56, 0x60);
  be32(60, 0x3000);
  be32(68, 16);
  be32(72, 16);
  be32(76, 5);
  // Seed 1 gives the bytes 13 to 28 and seed 2 gives 26 to 41, so two seeds used in one test lead
  // to different fingerprints.
  for (int i = 0; i < 16; i++) h[0x60 + i] = uint8_t(seed * 13 + i);
  guest_write_bytes(ea, h, sizeof h);
  return uint32_t(spu_elf_extent(guest_host_ptr(ea), 0x200000));
}
uint32_t lifted_task(uint32_t ea, uint8_t seed, spu_fn fn) {
  // The ELF must be in guest memory before it is registered, since the fingerprint is taken over
  // those bytes. Writing another seed to the same address later would leave the registration
  // pointing at bytes that are gone.
  uint32_t extent = write_elf(ea, seed);
  spu_workload_register(spu_program_fingerprint(guest_host_ptr(ea), extent), fn, kImage, "fixture task");
  return ea;
}

// Built byte by byte, so the result does not depend on the host's byte order.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t ls32(const spu_context* c, uint32_t lsa) { return be32(c->ls_ptr + lsa); }

// What a fixture task saw.
struct seen_run {
  // A copy made while the task runs, because the tests look at it after the task's thread has
  // ended.
  uint32_t r3[4], r4[4];
  uint32_t ls_id, ls_taskset;
  uint8_t image[0x100];  // LS 0x2700..0x27FF
  uint8_t head[0x30];    // LS 0x1C0..0x1EF
  uint32_t fb8;
  uint64_t fc0;
};
// Guards g_seen, which task threads append to and the tests read. A test must not hold it while it
// waits for a task, since that task needs it to record its run.
std::mutex g_seen_lock;
std::vector<seen_run> g_seen;
// SetUp clears neither g_seen nor this counter. The exact counts the tests wait for, such as 1
// after the first task, therefore need each case to run in its own process.
std::atomic<int> g_runs{0};
void record(spu_context* c) {
  seen_run s{};
  // Copies all four words of the register as host integers, so word 0 here is gpr[3][0].
  std::memcpy(s.r3, c->gpr[3], 16);
  std::memcpy(s.r4, c->gpr[4], 16);
  s.ls_id = ls32(c, 0x27D4);
  s.ls_taskset = ls32(c, 0x27BC);
  std::memcpy(s.image, c->ls_ptr + 0x2700, 0x100);
  std::memcpy(s.head, c->ls_ptr + 0x1C0, 0x30);
  s.fb8 = ls32(c, 0x2FB8);
  // Joins two big-endian words into the 64-bit value, high half first.
  s.fc0 = uint64_t(ls32(c, 0x2FC0)) << 32 | ls32(c, 0x2FC4);
  std::lock_guard<std::mutex> g(g_seen_lock);
  g_seen.push_back(s);
  // Raised after the entry is stored and still under the lock, so a test that sees n runs finds n
  // entries in g_seen.
  g_runs++;
}
// Records and returns: the entry's return ends the run.
void task_record(spu_context* c) { record(c); }

// Records, waits for its signal through the system call at LS 0xA70 and exits through
// it, calling the entry as lifted code calls an address it did not bind.
std::atomic<int> g_resumed{0};
// The call number goes in r3 word 0: 2 waits, 0 exits. The run is recorded before the wait, so
// g_runs counts a task that is still parked.
void task_wait_exit(spu_context* c) {
  record(c);
  c->gpr[3][0] = 2;  // wait for a signal
  spu_gen_call_unbound(c, kSpuTasksetCall, 0x3008);
  g_resumed++;
  c->gpr[3][0] = 0;  // exit: the call does not return
  spu_gen_call_unbound(c, kSpuTasksetCall, 0x3010);
  // Reached just if the exit call came back. The total would then be 101, and the tests that
  // expect exactly 1 would notice.
  g_resumed += 100;
}

class Taskset : public ::testing::Test {
 protected:
  // The order matters: guest space and the call table must be there before cellSpursInitialize can
  // be called, and creating a taskset needs that registered instance.
  void SetUp() override {
    tw_test_guest_space();
    hle_tables_reset();
    ppu_hle_register_all();
    spurs_taskset_reset_for_tests();
    spurs_event_flag_reset_for_tests();
    ASSERT_EQ(call("cellSpursInitialize", {kSpurs, 1, 100, 1000, 0}), 0u);
  }
  // Task threads use the guest memory and the globals of the test, so they must be gone before the
  // next step. A parked task has to be signalled by its test, or this wait runs out.
  void TearDown() override {
    ASSERT_TRUE(tw_wait_until([] { return spurs_task_threads_alive() == 0; }));
    uint64_t rc;
    // Finalizing is tried again while it answers busy; the first other answer ends the wait.
    ASSERT_TRUE(tw_wait_until([&] { return (rc = call("cellSpursFinalize", {kSpurs})) != e(kSpursErrBusy); }));
  }
  // 0x1234 is the taskset argument. It comes back at +0x68 of the record and in word 1 of a task's
  // r4.
  static void create_taskset(uint32_t ts = kTaskset) {
    ASSERT_EQ(call("cellSpursCreateTaskset", {kSpurs, ts, 0x1234, 0, 0, 0}), 0u);
  }
  // Creates a task; answers its id.
  static uint32_t task(uint32_t elf, uint32_t context = 0, uint32_t args = 0, uint32_t ts = kTaskset) {
    // The order is taskset, address for the id, ELF, context, two unused zeros, argument address.
    // An ELF of 0 gives a task that takes an id but starts no thread.
    EXPECT_EQ(call("cellSpursCreateTask", {ts, kOut, elf, context, 0, 0, args}), 0u);
    // The id passes through the shared word at kOut, so two threads must not use this helper at
    // once; the test with several creators gives each its own word.
    return guest_read32(kOut);
  }
};
}  // namespace

// ---- the record and its rows ----

TEST_F(Taskset, creation_writes_the_big_endian_record) {
  // The old contents are made non-zero, so the fields expected to be zero below prove that
  // creation writes them.
  guest_fill(kTaskset, 0xAB, kSpursTasksetSize);
  create_taskset();
  EXPECT_EQ(guest_read64(kTaskset + 0x60), uint64_t(kSpurs));
  EXPECT_EQ(guest_read64(kTaskset + 0x68), 0x1234u);
  EXPECT_EQ(guest_read32(kTaskset + 0x1890), kSpursTasksetSize);
  for (uint32_t off : {0x00u, 0x10u, 0x30u, 0x40u, 0x74u, 0x78u, 0x80u, 0x1898u, 0x189Cu})
    EXPECT_EQ(guest_read32(kTaskset + off), 0u) << off;
  uint32_t spurs, ts;
  spurs_last_taskset(&spurs, &ts);
  EXPECT_EQ(spurs, kSpurs);
  EXPECT_EQ(ts, kTaskset);
}

TEST_F(Taskset, taskset_and_attribute_rows_answer_their_errors) {
  // One byte more than 6400, a size the alignment row below uses. It is refused by the setter and
  // later, when written straight into the attribute, by the creation.
  uint32_t size = 6401;
  ASSERT_EQ(call("_cellSpursTasksetAttributeInitialize", {kAttr, 0}), 0u);
  uint32_t rev;
  guest_read_bytes(kAttr, &rev, 4);
  EXPECT_EQ(rev, 1u);
  // The rows run in order and one leaves a result behind: the size 0x2900 set in kAttr is what the
  // larger taskset is created from after the loop.
  struct {
    const char* name;
    std::initializer_list<uint64_t> args;
    uint64_t want;
  } cases[] = {
      {"cellSpursCreateTaskset", {0, kTaskset, 0}, e(kTaskErrNull)},
      {"cellSpursCreateTaskset", {kSpurs + 0x1000, kTaskset, 0}, e(kSpursErrUnregistered)},
      {"cellSpursCreateTaskset", {kSpurs, 0xFFFFF000u, 0}, e(kTaskErrBounds)},
      {"cellSpursCreateTasksetWithAttribute", {kSpurs, kTaskset, 0}, e(kTaskErrNull)},
      {"cellSpursCreateTasksetWithAttribute", {kSpurs, kTaskset, kAttr + 4}, e(kTaskErrAlign)},
      {"cellSpursTasksetAttributeSetTasksetSize", {kAttr, size}, e(kTaskErrInval)},
      {"cellSpursTasksetAttributeSetTasksetSize", {kAttr + 4, 6400}, e(kTaskErrAlign)},
      {"cellSpursTasksetAttributeSetTasksetSize", {kAttr, 0x2900}, 0},
      {"cellSpursDestroyTaskset", {0}, e(kTaskErrNull)},
      {"cellSpursJoinTaskset", {kTaskset}, 0},
      {"cellSpursTaskExitCodeInitialize", {kAttr + 0x40}, e(kTaskErrAlign)},
      {"cellSpursTaskExitCodeInitialize", {0}, e(kTaskErrNull)},
      {"cellSpursBarrierInitialize", {kTaskset, kAttr + 0x100, 0}, e(kTaskErrInval)},
      {"cellSpursBarrierInitialize", {kTaskset, kAttr + 0x100, 129}, e(kTaskErrInval)},
      {"cellSpursBarrierInitialize", {kTaskset + 8, kAttr + 0x100, 1}, e(kTaskErrAlign)},
  };
  for (auto& c : cases) {
    // The registers are filled by hand: stack pointer in r1, arguments from r3 upwards. The answer
    // comes back in r3 and is compared with the row's code.
    ppu_context ctx{};
    ctx.gpr[1] = 0x18000;
    int r = 3;
    for (uint64_t a : c.args) ctx.gpr[r++] = a;
    hle_call(nid_from_name(c.name), &ctx);
    EXPECT_EQ(ctx.gpr[3], c.want) << c.name;
  }
  // A larger taskset from its attribute.
  ASSERT_EQ(call("cellSpursCreateTasksetWithAttribute", {kSpurs, kTaskset2, kAttr}), 0u);
  EXPECT_EQ(guest_read32(kTaskset2 + 0x1890), 0x2900u);
  // The size word at +0x18 is in host order, so the raw write bypasses the setter and its check.
  // Creation has to refuse 6401 on its own.
  guest_write_bytes(kAttr + 0x18, &size, 4);
  EXPECT_EQ(call("cellSpursCreateTasksetWithAttribute", {kSpurs, kTaskset2, kAttr}), e(kTaskErrInval));
  // Counts from 1 to 128 are the accepted range, as the rows with 0 and 129 show. The count is
  // stored at +4 and the taskset's address at +0x34, both big-endian.
  ASSERT_EQ(call("cellSpursBarrierInitialize", {kTaskset, kAttr + 0x100, 7}), 0u);
  EXPECT_EQ(guest_read32(kAttr + 0x104), 7u);
  EXPECT_EQ(guest_read32(kAttr + 0x134), kTaskset);
}

TEST_F(Taskset, create_task_before_any_taskset_is_not_initialised) {
  EXPECT_EQ(call("cellSpursCreateTask", {kTaskset, kOut, 0, 0, 0, 0, 0}), e(kTaskErrNoInit));
  EXPECT_EQ(call("cellSpursCreateTask", {0, kOut, 0, 0, 0, 0, 0}), e(kTaskErrNull));
  create_taskset();
  // Out of bounds: the taskset, and an id word outside the guest space.
  EXPECT_EQ(call("cellSpursCreateTask", {0xFFFFF000u, kOut, 0, 0, 0, 0, 0}), e(kTaskErrBounds));
  // A word at 0xFFFFFFFE would run past the end of the 32-bit space. The address must be checked
  // before an id is reserved, or the failed call would leave a bit set in the mask at +0x30.
  EXPECT_EQ(call("cellSpursCreateTask", {kTaskset, 0xFFFFFFFEu, 0, 0, 0, 0, 0}), e(kTaskErrBounds));
  EXPECT_EQ(guest_read32(kTaskset + 0x30), 0u);  // no id was taken
}

TEST_F(Taskset, ids_come_lowest_first_and_run_out_after_128) {
  create_taskset();
  guest_write32(kArgs, 0xA1), guest_write32(kArgs + 12, 0xA4);
  // This task has a context and arguments but no ELF, so nothing runs and its record can be read
  // at leisure.
  EXPECT_EQ(task(0, 0x5000, kArgs), 0u);
  EXPECT_EQ(task(0), 1u);
  EXPECT_EQ(task(0), 2u);
  // Ids are counted from the most significant bit: ids 0, 1 and 2 give 1110 0000, which is 0xE0.
  // The mask at +0x10 holds the ready tasks and the one at +0x30 the enabled tasks.
  EXPECT_EQ(guest_read8(kTaskset + 0x10), 0xE0u);
  EXPECT_EQ(guest_read8(kTaskset + 0x30), 0xE0u);
  // The task information of id 0.
  EXPECT_EQ(guest_read32(kTaskset + 0x80), 0xA1u);
  EXPECT_EQ(guest_read32(kTaskset + 0x8C), 0xA4u);
  // Task information starts at +0x80 with 48 bytes for each id: four argument words, the ELF
  // address at +0x10 and the context at +0x18. For id 0 the context is therefore at +0x98.
  EXPECT_EQ(guest_read64(kTaskset + 0x98), 0x5000u);
  // Ids 3 to 127 use up the mask of 128 bits, so the creation after the loop finds none left.
  for (uint32_t i = 3; i < 128; i++) ASSERT_EQ(task(0), i);
  EXPECT_EQ(call("cellSpursCreateTask", {kTaskset, kOut, 0, 0, 0, 0, 0}), e(kTaskErrNoId));
  // A task's exit frees its id for the next creation.
  spu_task_start(kTaskset, 77);
  // All other ids are still taken, so the freed 77 is the one the search for the lowest must find.
  EXPECT_EQ(task(0), 77u);
  // Another taskset has ids of its own.
  create_taskset(kTaskset2);
  EXPECT_EQ(task(0, 0, 0, kTaskset2), 0u);
}

TEST_F(Taskset, signals_set_the_task_bit_and_a_wait_consumes_it) {
  create_taskset();
  // Signal bits start at +0x40, most significant bit first. Id 33 is in the second word, at +0x44,
  // as bit 33 - 32 = 1 from the top, which gives 0x40000000.
  ASSERT_EQ(call("cellSpursSendSignal", {kTaskset, 33}), 0u);
  EXPECT_EQ(guest_read32(kTaskset + 0x44), 0x40000000u);
  ASSERT_EQ(call("_cellSpursSendSignal", {kTaskset, 0}), 0u);
  EXPECT_EQ(guest_read32(kTaskset + 0x40), 0x80000000u);
  // Sent before the wait: the wait returns at once and clears the bit.
  EXPECT_EQ(spu_task_wait_signal(kTaskset, 33), 0u);
  EXPECT_EQ(guest_read32(kTaskset + 0x44), 0u);
  // The wait for id 33 must leave the pending signal of id 0 alone.
  EXPECT_EQ(guest_read32(kTaskset + 0x40), 0x80000000u);
  // Ids above 127 and a null taskset are ignored.
  ASSERT_EQ(call("cellSpursSendSignal", {kTaskset, 128}), 0u);
  ASSERT_EQ(call("_cellSpursSendSignal", {0, 1}), 0u);
  // Id 127 is the last bit of this word. An id of 128 would fall outside the 16-byte mask, and the
  // call still answers 0.
  EXPECT_EQ(guest_read32(kTaskset + 0x4C), 0u);
}

TEST_F(Taskset, a_wait_from_another_thread_ends_with_the_signal) {
  create_taskset();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    spu_task_wait_signal(kTaskset, 5);
    done = true;
  });
  // The signal word is zero from the start, so the mark on its line is what tells that the waiter
  // has arrived. Sending earlier would test the case where the signal precedes the wait.
  ASSERT_TRUE(tw_wait_until([] { return guest_read32(kTaskset + 0x40) == 0 && vm_line_marked(kTaskset + 0x40); }));
  EXPECT_FALSE(done.load());
  tw_guest_thread sender(7, [](ppu_context*) { EXPECT_EQ(call("_cellSpursSendSignal", {kTaskset, 5}), 0u); });
  waiter.join();
  EXPECT_TRUE(done.load());
  // The waiter takes its own bit when it wakes, so nothing is left to satisfy a second wait.
  EXPECT_EQ(guest_read32(kTaskset + 0x40), 0u);
}

TEST_F(Taskset, save_area_size_and_read_only_pattern) {
  uint64_t ones = ~0ull;
  // The size is 2048 bytes plus 2048 for each bit set in the pattern. No bits give 2048, all 128
  // give 129 x 2048 = 264192, and two bits give 3 x 2048 = 6144.
  for (auto [hi, lo, want] : {std::tuple{0ull, 0ull, 2048u}, {ones, ones, 264192u}, {1ull, 0x8000000000000000ull, 6144u}}) {
    guest_write64(kLsp, hi);
    guest_write64(kLsp + 8, lo);
    ASSERT_EQ(call("cellSpursTaskGetContextSaveAreaSize", {kOut, kLsp}), 0u);
    EXPECT_EQ(guest_read32(kOut), want);
  }
  EXPECT_EQ(call("cellSpursTaskGetContextSaveAreaSize", {0, kLsp}), e(kTaskErrNull));
  // A read-only segment at 0x1000 of 0x1800 bytes: blocks 2 to 4; a writable one and
  // one past the local store add nothing.
  uint32_t elf = kElf + 0x8000;
  write_elf(elf, 1);
  // Three program headers now end at 52 + 3 x 32 = 148, so they overwrite the segment bytes at
  // 0x60. That is harmless here because the pattern comes from the headers.
  guest_write16(elf + 44, 3);
  // Fills the fields that decide the pattern: type 1 (loadable), LS address, memory size and
  // flags, where bit 2 of the value marks a writable segment.
  auto ph = [&](uint32_t k, uint32_t vaddr, uint32_t memsz, uint32_t flags) {
    uint32_t h = elf + 52 + 32 * k;
    guest_write32(h, 1), guest_write32(h + 8, vaddr), guest_write32(h + 20, memsz), guest_write32(h + 24, flags);
  };
  ph(0, 0x1000, 0x1800, 5);
  ph(1, 0x8000, 0x800, 6);
  // Read-only, but 0x3F800 + 0x1000 = 0x40800 passes the end of the local store at 0x40000, so it
  // must not set bits.
  ph(2, 0x3F800, 0x1000, 4);
  ASSERT_EQ(call("cellSpursTaskGetReadOnlyAreaPattern", {kOut, elf}), 0u);
  // Blocks are 2048 bytes: 0x1000 / 0x800 = 2 is the first and 0x1800 / 0x800 = 3 is their number.
  // Bits 2, 3 and 4 from the top are 0x20 + 0x10 + 0x08 = 0x38.
  EXPECT_EQ(guest_read8(kOut), 0x38u);
  EXPECT_EQ(guest_read64(kOut), 0x3800000000000000ull);
  EXPECT_EQ(guest_read64(kOut + 8), 0u);
  guest_write8(elf + 5, 1);  // little-endian: no pattern
  // An image that cannot be used is not an error: the call answers 0 and clears the earlier
  // pattern.
  ASSERT_EQ(call("cellSpursTaskGetReadOnlyAreaPattern", {kOut, elf}), 0u);
  EXPECT_EQ(guest_read64(kOut), 0u);
}

TEST_F(Taskset, task_attribute_takes_the_sixth_argument_as_the_argument_address) {
  // Counting the attribute itself as the first, kArgs is the sixth argument. 0x77 and 0x88 are
  // markers that must not turn up in the argument words checked below.
  ASSERT_EQ(call("_cellSpursTaskAttributeInitialize", {kAttr, 1, 0x370000, kElf, 0x6000, kArgs, 0x77, 0x88}), 0u);
  uint32_t w[8];
  // These words are compared as raw host-order integers, unlike the record that the creation fills
  // from them. The argument address is expected twice, in words 1 and 7.
  guest_read_bytes(kAttr, w, 32);
  EXPECT_EQ(w[0], 1u);
  EXPECT_EQ(w[1], kArgs);
  EXPECT_EQ(w[2], 0x6000u);
  EXPECT_EQ(w[4], kElf);
  EXPECT_EQ(w[6], 0u);
  EXPECT_EQ(w[7], kArgs);
  create_taskset();
  guest_write32(kArgs, 0xFEED);
  // No ELF is written at kElf in this test; creation still succeeds and stores the address. The
  // argument words are copied into the record, so +0x80 holds the value 0xFEED and not kArgs.
  ASSERT_EQ(call("cellSpursCreateTaskWithAttribute", {kTaskset, kOut, kAttr}), 0u);
  EXPECT_EQ(guest_read32(kTaskset + 0x80), 0xFEEDu);
  EXPECT_EQ(guest_read64(kTaskset + 0x90), uint64_t(kElf));
  EXPECT_EQ(guest_read64(kTaskset + 0x98), 0x6000u);
}

// ---- WAIT_SIGNAL time limits (each case its own process: the switch is read once,
// before any thread that reads switches is running) ----

namespace {
// Needs no SPURS instance: the wait works on the taskset's memory alone, so zeroing the first 0x80
// bytes is enough. No one signals task 9, so the time limit is what ends the wait.
double drained_wait_seconds(const char* value) {
  setenv("KSW_WS_DRAIN", value, 1);
  // The cached switches must be dropped after setenv and before the wait reads the limit.
  env_cache_reset();
  tw_test_guest_space();
  guest_fill(kTaskset, 0, 0x80);
  auto t0 = clk::now();
  spu_task_wait_signal(kTaskset, 9);
  double s = tw_ms_since(t0) / 1000.0;
  EXPECT_EQ(guest_read32(kTaskset + 0x40), 0u);
  return s;
}
}  // namespace

TEST(TasksetWait, ws_drain_3_gives_up_after_3_seconds) {
  double s = drained_wait_seconds("3");
  // The lower bound sits slightly under the limit to allow for timer rounding; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(s, 2.9);
  EXPECT_LT(s, 5.0);
}
TEST(TasksetWait, ws_drain_0_gives_up_after_1_second) {
  // Zero means neither an endless wait nor an immediate return: it acts like 1, the smallest
  // limit.
  double s = drained_wait_seconds("0");
  EXPECT_GE(s, 0.9);
  EXPECT_LT(s, 2.5);
}
TEST(TasksetWait, ws_drain_1_gives_up_after_1_second) {
  double s = drained_wait_seconds("1");
  EXPECT_GE(s, 0.9);
  EXPECT_LT(s, 2.5);
}

// ---- task runs on their own threads ----

TEST_F(Taskset, a_task_waits_for_a_ppu_signal_exits_and_its_exit_starts_the_next_ready_task) {
  create_taskset();
  uint32_t waiter = lifted_task(kElf, 1, task_wait_exit);
  uint32_t next = lifted_task(kElf + 0x1000, 2, task_record);
  ASSERT_EQ(task(waiter), 0u);
  // A parked count of 1 shows that the task has recorded its run and is inside its wait, so the
  // bits written next cannot be picked up before its exit.
  ASSERT_TRUE(tw_wait_until([] { return spurs_parked_count() == 1; }));
  EXPECT_TRUE(spurs_task_is_running(kTaskset, 0));
  // Task 5 is made ready by the guest side of the library (its information and its
  // enabled and pending-ready bits written directly): only an exit starts it.
  guest_write64(kTaskset + 0x80 + 48 * 5 + 0x10, next);
  // Id 5 is bit 5 from the top, 0x04. It is added to the enabled mask at +0x30 by reading first,
  // so the waiter's own bit 0x80 stays set.
  guest_write8(kTaskset + 0x30, uint8_t(guest_read8(kTaskset + 0x30) | 0x04));
  guest_write8(kTaskset + 0x20, 0x04);
  EXPECT_EQ(g_runs.load(), 1);
  tw_guest_thread sender(3, [](ppu_context*) { EXPECT_EQ(call("_cellSpursSendSignal", {kTaskset, 0}), 0u); });
  sender.join();
  // Both conditions are needed: the run counter rises inside the task function, while the thread
  // still has to do its exit work.
  ASSERT_TRUE(tw_wait_until([] { return g_runs.load() == 2 && spurs_task_threads_alive() == 0; }));
  // Exactly 1 means the wait returned once and the exit call did not return, which would have
  // added 100.
  EXPECT_EQ(g_resumed.load(), 1);
  std::lock_guard<std::mutex> g(g_seen_lock);
  EXPECT_EQ(g_seen[1].ls_id, 5u);
  // Both tasks have exited: their ids are free and nothing is left running.
  EXPECT_EQ(guest_read8(kTaskset + 0x30), 0u);
  EXPECT_EQ(guest_read8(kTaskset + 0x10), 0u);
  EXPECT_EQ(guest_read8(kTaskset + 0x20), 0u);
  EXPECT_FALSE(spurs_task_is_running(kTaskset, 0));
  EXPECT_FALSE(spurs_task_is_running(kTaskset, 5));
  EXPECT_EQ(spurs_parked_count(), 0u);
}

TEST_F(Taskset, a_task_created_while_another_runs_gets_its_own_thread_at_once) {
  create_taskset();
  uint32_t waiter = lifted_task(kElf, 1, task_wait_exit);
  uint32_t rec = lifted_task(kElf + 0x1000, 2, task_record);
  ASSERT_EQ(task(waiter), 0u);
  ASSERT_TRUE(tw_wait_until([] { return spurs_parked_count() == 1; }));
  ASSERT_EQ(task(rec), 1u);
  // Waiting for all threads to end would not work here, since the first task is parked until it
  // gets its signal.
  ASSERT_TRUE(tw_wait_until([] { return g_runs.load() == 2; }));
  EXPECT_EQ(spurs_parked_count(), 1u);  // the first still waits
  EXPECT_EQ(g_resumed.load(), 0);
  // Releases the first task; without this the fixture's TearDown would wait for its thread until
  // the time ran out.
  ASSERT_EQ(call("cellSpursSendSignal", {kTaskset, 0}), 0u);
  ASSERT_TRUE(tw_wait_until([] { return spurs_task_threads_alive() == 0; }));
  EXPECT_EQ(g_resumed.load(), 1);
}

TEST_F(Taskset, the_context_image_and_r3_r4_without_an_owner_block) {
  create_taskset();
  uint32_t rec = lifted_task(kElf, 3, task_record);
  for (uint32_t i = 0; i < 4; i++) guest_write32(kArgs + 4 * i, 0x100 + i);
  guest_fill(kOwner, 0, 0x40);  // no 0x0040 word: not an owner block
  ASSERT_EQ(task(0), 0u);       // id 0 stays taken without an ELF
  ASSERT_EQ(task(rec, kOwner, kArgs), 1u);
  // The task has ended, but its entry in g_seen is a copy, so the local store it came from is no
  // longer needed.
  ASSERT_TRUE(tw_wait_until([] { return g_runs.load() == 1 && spurs_task_threads_alive() == 0; }));
  std::lock_guard<std::mutex> g(g_seen_lock);
  const seen_run& s = g_seen[0];
  EXPECT_EQ(s.ls_id, 1u);
  EXPECT_EQ(s.ls_taskset, kTaskset);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(s.r3[i], 0x100 + i) << i;
  // r4: the taskset argument, then the CellSpurs address.
  EXPECT_EQ(s.r4[0], 0u);
  // r4 is two 64-bit values, so words 0 and 2 are the high halves and are zero for these 32-bit
  // numbers.
  EXPECT_EQ(s.r4[1], 0x1234u);
  EXPECT_EQ(s.r4[2], 0u);
  EXPECT_EQ(s.r4[3], kSpurs);
  // The image, byte for byte: the taskset's first line as the task started (ids 0
  // and 1 enabled and ready), task 1's information, then the context words.
  uint8_t want[0x100] = {};
  auto put = [&](uint32_t off, uint32_t v) {
    // Stores the word big-endian, as the SPU sees it. Bytes that are not put stay zero and are
    // compared too, so a stray write into the image is caught.
    want[off] = uint8_t(v >> 24), want[off + 1] = uint8_t(v >> 16), want[off + 2] = uint8_t(v >> 8),
    want[off + 3] = uint8_t(v);
  };
  want[0x10] = want[0x30] = 0xC0;
  // Addresses take the low half of 64-bit fields, hence 0x64 for the field at 0x60. The same holds
  // for the ELF at 0x94 and the context at 0x9C.
  put(0x64, kSpurs);
  put(0x6C, 0x1234);
  for (uint32_t i = 0; i < 4; i++) put(0x80 + 4 * i, 0x100 + i);
  put(0x94, rec);
  put(0x9C, kOwner);
  // With no pattern given at creation, the sixteen pattern bytes at 0xA0 are all ones.
  std::memset(want + 0xA0, 0xFF, 16);
  put(0xBC, kTaskset);
  want[0xC2] = 1;
  // The LS address of the taskset system call, through which a task waits and exits.
  put(0xC4, 0xA70);
  put(0xD4, 1);
  // Compared one byte at a time so that a failure names the LS address that differs.
  for (uint32_t i = 0; i < 0x100; i++) EXPECT_EQ(s.image[i], want[i]) << "LS 0x" << std::hex << 0x2700 + i;
  EXPECT_EQ(be32(s.head + 4), kSpurs);
  EXPECT_EQ(std::memcmp(s.head + 0x24, "TKTKTK", 6), 0);
  // The word at LS 0x2FB8 points to the image at 0x2700, and the eight bytes at 0x2FC0 are zero.
  EXPECT_EQ(s.fb8, 0x2700u);
  EXPECT_EQ(s.fc0, 0u);
}

TEST_F(Taskset, an_owner_block_gives_r3_its_four_words) {
  create_taskset();
  uint32_t rec = lifted_task(kElf, 4, task_record);
  struct {
    // The block is recognised by 0x0040 in the upper half of its word at +0x10. Its four words go
    // to r3 unchanged, except that a second word of 0 is replaced by the block's own address, as
    // in the second case.
    uint32_t words[4];
    uint32_t want1;
  } cases[] = {{{0x00401111, 0x2222, 0x3333, 0x4444}, 0x2222}, {{0x0040FFFF, 0, 7, 8}, kOwner}};
  int runs = 0;
  for (auto& c : cases) {
    for (int i = 0; i < 4; i++) guest_write32(kOwner + 0x10 + 4 * i, c.words[i]);
    task(rec, kOwner);
    runs++;
    ASSERT_TRUE(tw_wait_until([&] { return g_runs.load() == runs && spurs_task_threads_alive() == 0; }));
    // The lock ends with each pass of the loop, before the next task is created; held longer, it
    // would block that task in record.
    std::lock_guard<std::mutex> g(g_seen_lock);
    const seen_run& s = g_seen.back();
    EXPECT_EQ(s.r3[0], c.words[0]);
    EXPECT_EQ(s.r3[1], c.want1);
    EXPECT_EQ(s.r3[2], c.words[2]);
    EXPECT_EQ(s.r3[3], c.words[3]);
    EXPECT_EQ(s.r4[3], kSpurs);
  }
}

TEST_F(Taskset, a_task_without_a_lifted_image_keeps_its_id_and_stays_running) {
  create_taskset();
  write_elf(kElf, 9);  // never registered
  ASSERT_EQ(task(kElf), 0u);
  EXPECT_EQ(spurs_task_threads_alive(), 0u);
  // A task that cannot start is still counted as running, so its id is not given out again and the
  // next creation gets 1.
  EXPECT_TRUE(spurs_task_is_running(kTaskset, 0));
  EXPECT_EQ(guest_read8(kTaskset + 0x30), 0x80u);
  EXPECT_EQ(task(0), 1u);
}

TEST_F(Taskset, guest_threads_that_create_tasks_at_once_each_see_their_own_id) {
  create_taskset();
  uint32_t rec = lifted_task(kElf, 5, task_record);
  // 8 x 12 = 96 tasks stay below the 128 ids, so no creation can run out of ids even if none of
  // the tasks has exited yet.
  constexpr int kThreads = 8, kEach = 12;
  std::vector<uint32_t> ids(kThreads * kEach);
  {
    std::vector<std::unique_ptr<tw_guest_thread>> threads;
    for (int t = 0; t < kThreads; t++)
      threads.push_back(std::make_unique<tw_guest_thread>(10 + t, [&, t](ppu_context*) {
        // Argument and id words are private to each thread: ids lie from 0x00D30200 to 0x00D3027F
        // and arguments from 0x00D30300 upwards, so the two ranges do not meet.
        uint32_t args = kArgs + 0x100 * (t + 1), out = kOut + 0x100 + 0x10 * t;
        for (int k = 0; k < kEach; k++) {
          uint32_t tag = uint32_t(t * kEach + k);
          // The word is rewritten for the next task as soon as a creation returns, so a task finds
          // its own tag just because creation copies the arguments into the record.
          guest_write32(args, tag);
          EXPECT_EQ(tw_test_hle_call("cellSpursCreateTask", {kTaskset, out, rec, 0, 0, 0, args}, 0x20000 + 0x2000 * t),
                    0u);
          // Each tag belongs to one thread, so the threads write different elements and the vector
          // needs no lock.
          ids[tag] = guest_read32(out);
        }
      }));
  }
  ASSERT_TRUE(tw_wait_until([] { return g_runs.load() == kThreads * kEach && spurs_task_threads_alive() == 0; }));
  std::lock_guard<std::mutex> g(g_seen_lock);
  std::set<uint32_t> tags;
  // Ids are reused when tasks exit, so they cannot tell the runs apart. The tag in r3 does, and it
  // ties the id the task saw to the id its creator was given.
  for (const seen_run& s : g_seen) {
    ASSERT_LT(s.r3[0], uint32_t(kThreads * kEach));
    EXPECT_EQ(s.ls_id, ids[s.r3[0]]) << "tag " << s.r3[0];
    tags.insert(s.r3[0]);
  }
  EXPECT_EQ(tags.size(), size_t(kThreads * kEach));
}

// ---- switches read before any thread starts ----

namespace {
// The switch name is a template parameter, so it must be a named array with static storage; a
// string literal is not allowed there.
template <const char* Name>
class TasksetWith : public Taskset {
 protected:
  // The switch must be set and the cache dropped before the base SetUp starts the SPURS instance.
  void SetUp() override {
    setenv(Name, "1", 1);
    env_cache_reset();
    Taskset::SetUp();
  }
};
constexpr char kSerial[] = "KSW_SPU_SERIAL";
constexpr char kPersist[] = "KSW_PERSIST_LS";
using TasksetSerial = TasksetWith<kSerial>;
using TasksetPersist = TasksetWith<kPersist>;

// Counts its runs in its own local store (LS 0x5000) and records the count in r3 word 0.
void task_count_runs(spu_context* c) {
  // LS 0x5000 is outside the segment at 0x3000 to 0x300F, so loading the task again does not
  // overwrite the count.
  uint32_t n = ls32(c, 0x5000) + 1;
  c->ls_ptr[0x5000] = uint8_t(n >> 24), c->ls_ptr[0x5001] = uint8_t(n >> 16), c->ls_ptr[0x5002] = uint8_t(n >> 8),
  c->ls_ptr[0x5003] = uint8_t(n);
  // Set before record, which copies r3 into the entry the test reads.
  c->gpr[3][0] = n;
  record(c);
}
}  // namespace

TEST_F(TasksetSerial, a_task_waiting_for_its_signal_lets_the_next_task_run) {
  create_taskset();
  uint32_t waiter = lifted_task(kElf, 1, task_wait_exit);
  uint32_t rec = lifted_task(kElf + 0x1000, 2, task_record);
  ASSERT_EQ(task(waiter), 0u);
  ASSERT_TRUE(tw_wait_until([] { return spurs_parked_count() == 1; }));
  ASSERT_EQ(task(rec), 1u);
  // The second task can record its run just if the parked one has given up its turn; otherwise
  // this wait runs out.
  ASSERT_TRUE(tw_wait_until([] { return g_runs.load() == 2; }));
  ASSERT_EQ(call("cellSpursSendSignal", {kTaskset, 0}), 0u);
  ASSERT_TRUE(tw_wait_until([] { return spurs_task_threads_alive() == 0; }));
  EXPECT_EQ(g_resumed.load(), 1);
}

TEST_F(TasksetPersist, a_task_keeps_its_local_store_between_runs) {
  create_taskset();
  uint32_t counter = lifted_task(kElf, 6, task_count_runs);
  for (int run = 1; run <= 3; run++) {
    ASSERT_EQ(task(counter), 0u);  // the id is free again after each exit
    ASSERT_TRUE(tw_wait_until([&] { return g_runs.load() == run && spurs_task_threads_alive() == 0; }));
    std::lock_guard<std::mutex> g(g_seen_lock);
    // The count reaches 1, 2 and 3 because the store survives. A store cleared before each run
    // would give 1 each time.
    EXPECT_EQ(g_seen.back().r3[0], uint32_t(run));
  }
}

// ---- earlier titles' image 22/23/3 switches and the run's dumps ----

namespace {
// Switches are changed with no SPURS thread running: the instance is finalized, the
// switches set, and the instance and the taskset made again.
void restart_with(std::initializer_list<std::pair<const char*, const char*>> on) {
  ASSERT_TRUE(tw_wait_until([] { return spurs_task_threads_alive() == 0; }));
  ASSERT_TRUE(tw_wait_until([] { return call("cellSpursFinalize", {kSpurs}) != e(kSpursErrBusy); }));
  // All the switches are removed first, so that a case starts from the defaults and not from what
  // the case before it set.
  for (const char* n : {"QOWR_CRI_TASKSET", "QOWR_NO_CRI_CTX", "QOWR_MINIMAL_CTX", "QOWR_G1_LSPAT", "QOWR_G1_CTX",
                        "QOWR_CRI_RESUME", "QOWR_CRI_WAKE", "KSW_REAL_POLICY", "KSW_POLICY_CTX", "SPU_LS_DUMP",
                        "SPURS_TASKSET_TRACE", "SPU_SIG_STATS", "QOWR_SYSCALL_ARG", "KSW_SYNC_ACK", "SPU_ATOM_EA"})
    unsetenv(n);
  for (auto& [n, v] : on) setenv(n, v, 1);
  // Must come after the last environment change and before the new instance is initialised.
  env_cache_reset();
  ASSERT_EQ(call("cellSpursInitialize", {kSpurs, 1, 100, 1000, 0}), 0u);
  ASSERT_EQ(call("cellSpursCreateTaskset", {kSpurs, kTaskset, 0x1234, 0, 0, 0}), 0u);
}
// Like lifted_task, but with a chosen image number, since the switches below act on images 22 and
// 3.
uint32_t lifted_image(uint32_t ea, uint8_t seed, spu_fn fn, int32_t image) {
  uint32_t extent = write_elf(ea, seed);
  spu_workload_register(spu_program_fingerprint(guest_host_ptr(ea), extent), fn, image, "fixture image");
  return ea;
}
// The directory carries the test's name, so tests running at the same time do not share dump
// files.
std::string tmp_prefix() {
  std::string d = std::string(TW_BIN_DIR) + "/test_tmp/spurs_task." +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string out;
  tw_test_run("mkdir -p '" + d + "'", &out);
  return d + "/ls";
}
// A file that cannot be opened gives an empty vector, which the caller's size check then reports.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> v;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) v.insert(v.end(), buf, buf + n);
    std::fclose(f);
  }
  return v;
}
// Sets the decoded-work flag on its third run.
void task_decodes_on_third_run(spu_context* c) {
  // The run is counted before the flag is decided, so the third run itself sees 3 and sets it.
  record(c);
  if (g_runs.load() == 3) spu_cri_work_decoded.store(1);
}
}  // namespace

TEST_F(Taskset, image_22_context_switches_shape_its_context_image) {
  create_taskset();
  uint32_t rec = lifted_image(kElf, 21, task_record, 22);
  struct {
    std::initializer_list<std::pair<const char*, const char*>> env;
    // Expected words of the image: marker at 0xC4, taskset at 0xBC, first and last pattern words
    // at 0xA0 and 0xAC, context words at 0x98 and 0x9C. Numbers in the switches are hexadecimal
    // with or without 0x, so "0x55,66" gives 0x55 and 0x66.
    uint32_t marker, taskset_word, lspat0, lspat3, ctx0, ctx1;
    bool built_line;
  } cases[] = {
      {{}, 0xA70, kTaskset, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, true},
      {{{"QOWR_NO_CRI_CTX", "1"}}, 0, 0, 0, 0, 0, 0, false},
      {{{"QOWR_MINIMAL_CTX", "1"}}, 0xA70, 0, 0, 0, 0, 0, false},
      {{{"QOWR_G1_LSPAT", "11111111,22222222 33333333:0x44444444"}, {"QOWR_G1_CTX", "0x55,66"}},
       0xA70, kTaskset, 0x11111111, 0x44444444, 0x55, 0x66, true},
      // The context switch wins over the numbers.
      {{{"QOWR_NO_CRI_CTX", "1"}, {"QOWR_G1_CTX", "7,8"}}, 0, 0, 0, 0, 0, 0, false},
  };
  int runs = 0;
  for (auto& c : cases) {
    restart_with(c.env);
    // Started after the restart and stopped after the thread has ended, so the text belongs to
    // this run alone.
    tw_stderr_watch watch;
    task(rec);
    runs++;
    ASSERT_TRUE(tw_wait_until([&] { return g_runs.load() == runs && spurs_task_threads_alive() == 0; }));
    std::string err = watch.stop();
    std::lock_guard<std::mutex> g(g_seen_lock);
    const seen_run& s = g_seen.back();
    EXPECT_EQ(be32(s.image + 0xC4), c.marker) << runs;
    EXPECT_EQ(be32(s.image + 0xBC), c.taskset_word) << runs;
    EXPECT_EQ(be32(s.image + 0xA0), c.lspat0) << runs;
    EXPECT_EQ(be32(s.image + 0xAC), c.lspat3) << runs;
    EXPECT_EQ(be32(s.image + 0x98), c.ctx0) << runs;
    EXPECT_EQ(be32(s.image + 0x9C), c.ctx1) << runs;
    EXPECT_EQ(err.find("[taskset] built SpursTasksetContext image=22") != std::string::npos, c.built_line) << runs;
  }
}

TEST_F(Taskset, cri_taskset_runs_the_policy_module_stub_as_image_23_over_the_firmware_bytes) {
  create_taskset();
  uint32_t rec = lifted_image(kElf, 22, task_record, 22);
  // Fills 8704 bytes with words that all differ, the last being 0xC0DE0000 + 8700, so that both
  // ends of the copy can be checked.
  for (uint32_t i = 0; i < 8704; i += 4) guest_write32(0x30023680 + i, 0xC0DE0000 + i);
  std::string prefix = tmp_prefix();
  for (bool on : {false, true}) {
    if (on)
      restart_with({{"QOWR_CRI_TASKSET", "1"}, {"SPU_LS_DUMP", prefix.c_str()}});
    else
      restart_with({{"SPU_LS_DUMP", prefix.c_str()}});
    // Removes the dump of the pass before, so that the file read below comes from this run.
    std::remove((prefix + "_img22.bin").c_str());
    int before = g_runs.load();
    tw_stderr_watch watch;
    task(rec);
    ASSERT_TRUE(tw_wait_until([] { return spurs_task_threads_alive() == 0; }));
    std::string err = watch.stop();
    EXPECT_EQ(g_runs.load() - before, on ? 0 : 1) << on;  // the task itself does not run
    EXPECT_EQ(err.find("tsp_spu_func_00000A00 stub called") != std::string::npos, on) << on;
    EXPECT_EQ(err.find("[cri-taskset] image 22") != std::string::npos, on) << on;
    EXPECT_NE(err.find("[spu_workload] wrote local store -> " + prefix + "_img22.bin"), std::string::npos);
    std::vector<uint8_t> ls = read_file(prefix + "_img22.bin");
    ASSERT_EQ(ls.size(), size_t(kSpuLsSize));
    // The copy covers LS 0xA00 to 0x2BFF. Its first and last words must be there with the switch
    // on, and not with it off.
    EXPECT_EQ(be32(ls.data() + 0xA00) == 0xC0DE0000 && be32(ls.data() + 0xA00 + 8700) == 0xC0DE0000 + 8700, on);
    EXPECT_EQ(be32(ls.data() + 0x1C4), kSpurs);
    // This word lies inside the copied range, so with the switch on it shows that the context
    // image is written after the firmware bytes.
    EXPECT_EQ(be32(ls.data() + 0x27C4), 0xA70u);
    EXPECT_EQ(be32(ls.data() + 0x3000), be32(guest_host_ptr(kElf + 0x60)));  // the task's own segment
  }
}

TEST_F(Taskset, cri_resume_reruns_until_the_work_is_decoded_and_cri_wake_wakes_lv2_flags) {
  create_taskset();
  uint32_t rec = lifted_image(kElf, 23, task_decodes_on_third_run, 22);
  lv2_install_event_syscalls(lv2_syscall_table);
  tw_current_guest me(1);
  constexpr uint32_t kFlagOut = 0x00D60000;
  struct {
    std::initializer_list<std::pair<const char*, const char*>> env;
    int runs;
    uint64_t pattern;
  } cases[] = {
      {{}, 1, 0},
      {{{"QOWR_CRI_RESUME", "1"}}, 3, 0},
      {{{"QOWR_CRI_WAKE", "1"}}, 1, ~0ull},
  };
  for (auto& c : cases) {
    restart_with(c.env);
    // The task sets its flag when this counter reads 3, so it has to start from 0 in each case,
    // and the flag must be cleared too.
    g_runs = 0;
    spu_cri_work_decoded.store(0);
    // A new event flag with no bits set for each case, so a pattern read afterwards comes from
    // this run.
    ASSERT_EQ(tw_test_syscall(&me.ctx, lv2sc::sys_event_flag_create, {kFlagOut, 0, 0}), 0u);
    uint32_t flag = guest_read32(kFlagOut);
    tw_stderr_watch watch;
    task(rec);
    ASSERT_TRUE(tw_wait_until([] { return spurs_task_threads_alive() == 0; }));
    std::string err = watch.stop();
    // One creation can mean several runs: with the resume switch the task runs once and is
    // repeated twice, until its third run sets the flag.
    EXPECT_EQ(g_runs.load(), c.runs);
    EXPECT_EQ(tw_test_syscall(&me.ctx, lv2sc::sys_event_flag_get, {flag, kFlagOut + 8}), 0u);
    // The wake switch sets all 64 bits of the flag; in the other cases it stays at 0.
    EXPECT_EQ(guest_read64(kFlagOut + 8), c.pattern);
    EXPECT_EQ(err.find("[cri-resume] image=22 reran 2 times, decoded work seen") != std::string::npos, c.runs == 3);
    EXPECT_EQ(err.find("[cri-wake]") != std::string::npos, c.pattern != 0);
    EXPECT_EQ(tw_test_syscall(&me.ctx, lv2sc::sys_event_flag_destroy, {flag}), 0u);
  }
}

TEST_F(Taskset, real_policy_reports_image_3_and_runs_it_the_ordinary_way) {
  create_taskset();
  uint32_t rec = lifted_image(kElf, 24, task_record, 3);
  for (uint32_t i = 0; i < 4; i++) guest_write32(kArgs + 4 * i, 0x300 + i);
  struct {
    std::initializer_list<std::pair<const char*, const char*>> env;
    bool report, compare;
  } cases[] = {
      {{}, false, false},
      {{{"KSW_REAL_POLICY", "1"}}, true, false},
      {{{"KSW_REAL_POLICY", "1"}, {"KSW_POLICY_CTX", "1"}}, true, true},
  };
  int runs = 0;
  for (auto& c : cases) {
    restart_with(c.env);
    tw_stderr_watch watch;
    task(rec, 0, kArgs);
    runs++;
    ASSERT_TRUE(tw_wait_until([&] { return g_runs.load() == runs && spurs_task_threads_alive() == 0; }));
    std::string err = watch.stop();
    EXPECT_EQ(err.find("[real-policy] taskset=0x00D10000 task=0 running=") != std::string::npos, c.report);
    // The mask is printed as 128 bits, most significant first, so the leading 8 is task 0.
    EXPECT_EQ(err.find("enabled=80000000000000000000000000000000") != std::string::npos, c.report);
    EXPECT_EQ(err.find("[real-policy] taskset policy module rc=-1 -> the task runs the ordinary way") !=
                  std::string::npos,
              c.report);
    EXPECT_EQ(err.find("context image not compared") != std::string::npos, c.compare);
    std::lock_guard<std::mutex> g(g_seen_lock);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(g_seen.back().r3[i], 0x300 + i);  // the run itself is unchanged
  }
}

TEST_F(Taskset, taskset_trace_dumps_owner_candidates_once_and_image_3_work_descriptors) {
  create_taskset();
  uint32_t rec = lifted_image(kElf, 25, task_record, 3);
  // Clears 256 bytes, so that the pointer written next is the one non-zero word among them.
  for (uint32_t i = 0; i < 64; i++) guest_write32(kOwner + 4 * i, 0);
  guest_write32(kOwner, 0x00D70000);  // a candidate and a pointer in the descriptor
  guest_write32(0x00D70000 + 0xCC0, 0xCAFEF00D);
  guest_write32(0x00D70000, 0x12345678);
  for (bool on : {false, true}) {
    restart_with(on ? std::initializer_list<std::pair<const char*, const char*>>{{"SPURS_TASKSET_TRACE", "1"}}
                    : std::initializer_list<std::pair<const char*, const char*>>{});
    tw_stderr_watch watch;
    // Two runs tell apart what is printed once for an address and what is printed for each run: 1
    // candidate dump against 2 of the other lines.
    for (int i = 0; i < 2; i++) {
      task(rec, kOwner);
      ASSERT_TRUE(tw_wait_until([] { return spurs_task_threads_alive() == 0; }));
    }
    std::string err = watch.stop();
    EXPECT_EQ(tw_count_of(err, "[ctxbuf cand 0x00D70000 +0xCC0]:\n  CAFEF00D 00000000"), on ? 1u : 0u);
    EXPECT_EQ(tw_count_of(err, "[workdesc] image=3 descriptor 0x00D50000:"), on ? 2u : 0u);
    EXPECT_EQ(tw_count_of(err, "[workdesc]   +0x00 -> 0x00D70000: 12345678"), on ? 2u : 0u);
    EXPECT_EQ(tw_count_of(err, "[taskset] run image=3 r3="), on ? 2u : 0u);
  }
}

// ---- the taskset's diagnostic switches and KSW_SYNC_ACK ----

TEST_F(Taskset, taskset_diagnostics_print_only_with_their_switches) {
  create_taskset();
  constexpr uint32_t kObj = 0x00D80000;
  // The first argument leads to an object that points on to +0x100, the second to a plain object,
  // and the last two are zero. Each dump line below can thus be recognised by its own BEEF value.
  guest_write32(kArgs, kObj);
  guest_write32(kArgs + 4, kObj + 0x200);
  guest_write32(kArgs + 8, 0);
  guest_write32(kArgs + 12, 0);
  guest_write32(kObj, kObj + 0x100);  // the first object points on
  guest_write32(kObj + 0x100, 0xBEEF0001);
  guest_write32(kObj + 0x200, 0xBEEF0002);
  guest_write32(kOwner, 0xBEEF0003);
  struct {
    const char* name;
    // A plain function pointer, so the actions can capture nothing and work on the constants
    // alone.
    void (*act)();
    std::vector<std::string> lines;
  } cases[] = {
      {"SPURS_TASKSET_TRACE",
       [] { ASSERT_EQ(call("cellSpursCreateTask", {kTaskset, kOut, 0, kOwner, 0, 0, kArgs}), 0u); },
       {"[argdump] task=0 0x00D80000:\n  00D80100", "[heapobj] task=0 0x00D80100:\n  BEEF0001",
        "[a1obj] task=0 0x00D80200:\n  BEEF0002", "[descblk] task=0 0x00D50000:\n  BEEF0003"}},
      {"SPU_SIG_STATS",
       [] {
         for (int i = 0; i < 3; i++) ASSERT_EQ(call("cellSpursSendSignal", {kTaskset, 3}), 0u);
         // Asks for the collected counts to be printed while the watch is still running.
         spu_sig_stats_flush();
       },
       {"[sig-stats] taskset=0x00D10000 task=3 caller=0x"}},
      {"QOWR_SYSCALL_ARG",
       [] {
         // A context made by hand, so the system call runs on the test's thread. The image=31313
         // in the expected line is kImage in decimal.
         auto c = tw_spu_context(kImage);
         for (uint32_t i = 0; i < 4; i++) tw_spu_put32(c.get(), 0x2FD0 + 4 * i, 0xAAAA0000 + i);
         c->gpr[3][0] = 1;  // a call number that only answers 0
         spu_taskset_syscall(c.get());
         EXPECT_EQ(c->gpr[3][0], 0u);
       },
       {"[syscall-arg] num=1 image=31313 LS[0x2FD0]=AAAA0000 AAAA0001 AAAA0002 AAAA0003"}},
  };
  for (auto& c : cases)
    for (bool on : {false, true}) {
      if (on)
        restart_with({{c.name, "1"}});
      else
        restart_with({});
      guest_write32(kTaskset + 0x40, 0);
      tw_stderr_watch watch;
      c.act();
      std::string err = watch.stop();
      // With the switch off the action still runs, and the same lines must be absent.
      for (auto& l : c.lines) EXPECT_EQ(err.find(l) != std::string::npos, on) << c.name << " " << l << "\n" << err;
    }
}

TEST_F(Taskset, sync_ack_raises_the_lanes_below_each_ticket_before_a_wait) {
  create_taskset();
  constexpr uint32_t kLine = 0x00D80000;
  // Lane 0 of a group of eight is its ticket, and lanes below it are raised to it. In the first
  // group the ticket is 5: lanes 3, 0 and 4 become 5, while 7 and 6 stay. A ticket of 0 has
  // nothing below it, and 0xFFFF stands for no ticket.
  const uint16_t before[4][8] = {{5, 3, 5, 7, 0, 4, 5, 6},
                                 {0xFFFF, 1, 2, 3, 4, 5, 6, 7},  // no ticket: left alone
                                 {0, 0, 0, 1, 2, 3, 4, 5},
                                 {0x100, 0xFF, 0x100, 0x101, 0, 0, 0, 0}};
  const uint16_t after[4][8] = {{5, 5, 5, 7, 5, 5, 5, 6},
                                {0xFFFF, 1, 2, 3, 4, 5, 6, 7},
                                {0, 0, 0, 1, 2, 3, 4, 5},
                                {0x100, 0x100, 0x100, 0x101, 0x100, 0x100, 0x100, 0x100}};
  for (bool on : {false, true}) {
    if (on)
      restart_with({{"KSW_SYNC_ACK", "1"}, {"SPU_ATOM_EA", "0xD80010"}});
    else
      restart_with({{"SPU_ATOM_EA", "0xD80010"}});
    // Four groups of 16 bytes fill +0x40 to +0x7F, the second half of the 128-byte line that
    // contains the switch's address 0xD80010.
    for (uint32_t g = 0; g < 4; g++)
      for (uint32_t l = 0; l < 8; l++) guest_write16(kLine + 0x40 + 16 * g + 2 * l, before[g][l]);
    // Sent before the wait so that the wait does not block; the lanes are still brought up to
    // their tickets on the way in.
    ASSERT_EQ(call("cellSpursSendSignal", {kTaskset, 0}), 0u);  // the wait returns at once
    tw_stderr_watch watch;
    EXPECT_EQ(spu_task_wait_signal(kTaskset, 0), 0u);
    std::string err = watch.stop();
    for (uint32_t g = 0; g < 4; g++)
      for (uint32_t l = 0; l < 8; l++)
        EXPECT_EQ(guest_read16(kLine + 0x40 + 16 * g + 2 * l), on ? after[g][l] : before[g][l]) << g << " " << l;
    EXPECT_EQ(err.find("[sync-ack] lanes advanced to tickets (sync=0x00D80040)") != std::string::npos, on);
    EXPECT_EQ(guest_read32(kTaskset + 0x40), 0u);  // the wait took its signal
  }
}
