// SPURS tasksets through hle_call: the record in guest memory, task ids, signals and
// their waits, the read-only pattern and save-area size; then real "spu job" threads
// on lifted task fixtures (registered by fingerprint, in the generated form): the
// wait for a PPU signal, the exit through the taskset system call, the start of the
// next ready task, the context image and the r3/r4 rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
#include "core/vm.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spurs.h"
#include "spu/spurs_taskset.h"
#include "tests/spu/spu_fixture.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"
#include "tests/support/test_util.h"

namespace {
using clk = std::chrono::steady_clock;

constexpr uint32_t kSpurs = 0x00D00000;
constexpr uint32_t kTaskset = 0x00D10000, kTaskset2 = 0x00D20000;
constexpr uint32_t kAttr = 0x00D30000, kOut = 0x00D30100, kArgs = 0x00D30200, kLsp = 0x00D30300;
constexpr uint32_t kElf = 0x00D40000;  // task ELFs, 0x1000 apart
constexpr uint32_t kOwner = 0x00D50000;
constexpr int32_t kImage = 0x7A51;

uint64_t e(uint32_t code) { return lv2_err(code); }
uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args); }

template <typename P>
bool wait_until(P pred, int ms = 20000) {
  auto t0 = clk::now();
  while (!pred()) {
    if (tw_ms_since(t0) > ms) return false;
    std::this_thread::yield();
  }
  return true;
}

// A minimal SPU ELF at ea: one loadable segment of 16 bytes at LS 0x3000, its bytes
// from seed (so that every fixture has a fingerprint of its own); answers its extent.
uint32_t write_elf(uint32_t ea, uint8_t seed) {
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
  be32(56, 0x60);
  be32(60, 0x3000);
  be32(68, 16);
  be32(72, 16);
  be32(76, 5);
  for (int i = 0; i < 16; i++) h[0x60 + i] = uint8_t(seed * 13 + i);
  guest_write_bytes(ea, h, sizeof h);
  return uint32_t(spu_elf_extent(guest_host_ptr(ea), 0x200000));
}
uint32_t lifted_task(uint32_t ea, uint8_t seed, spu_fn fn) {
  uint32_t extent = write_elf(ea, seed);
  spu_workload_register(spu_program_fingerprint(guest_host_ptr(ea), extent), fn, kImage, "fixture task");
  return ea;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t ls32(const spu_context* c, uint32_t lsa) { return be32(c->ls_ptr + lsa); }

// What a fixture task saw.
struct seen_run {
  uint32_t r3[4], r4[4];
  uint32_t ls_id, ls_taskset;
  uint8_t image[0x100];  // LS 0x2700..0x27FF
  uint8_t head[0x30];    // LS 0x1C0..0x1EF
  uint32_t fb8;
  uint64_t fc0;
};
std::mutex g_seen_lock;
std::vector<seen_run> g_seen;
std::atomic<int> g_runs{0};
void record(spu_context* c) {
  seen_run s{};
  std::memcpy(s.r3, c->gpr[3], 16);
  std::memcpy(s.r4, c->gpr[4], 16);
  s.ls_id = ls32(c, 0x27D4);
  s.ls_taskset = ls32(c, 0x27BC);
  std::memcpy(s.image, c->ls_ptr + 0x2700, 0x100);
  std::memcpy(s.head, c->ls_ptr + 0x1C0, 0x30);
  s.fb8 = ls32(c, 0x2FB8);
  s.fc0 = uint64_t(ls32(c, 0x2FC0)) << 32 | ls32(c, 0x2FC4);
  std::lock_guard<std::mutex> g(g_seen_lock);
  g_seen.push_back(s);
  g_runs++;
}
// Records and returns: the entry's return ends the run.
void task_record(spu_context* c) { record(c); }

// Records, waits for its signal through the system call at LS 0xA70 and exits through
// it, calling the entry as lifted code calls an address it did not bind.
std::atomic<int> g_resumed{0};
void task_wait_exit(spu_context* c) {
  record(c);
  c->gpr[3][0] = 2;  // wait for a signal
  spu_gen_call_unbound(c, kSpuTasksetCall, 0x3008);
  g_resumed++;
  c->gpr[3][0] = 0;  // exit: the call does not return
  spu_gen_call_unbound(c, kSpuTasksetCall, 0x3010);
  g_resumed += 100;
}

class Taskset : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    hle_tables_reset();
    ppu_hle_register_all();
    spurs_taskset_reset_for_tests();
    spurs_event_flag_reset_for_tests();
    ASSERT_EQ(call("cellSpursInitialize", {kSpurs, 1, 100, 1000, 0}), 0u);
  }
  void TearDown() override {
    ASSERT_TRUE(wait_until([] { return spurs_task_threads_alive() == 0; }));
    uint64_t rc;
    ASSERT_TRUE(wait_until([&] { return (rc = call("cellSpursFinalize", {kSpurs})) != e(kSpursErrBusy); }));
  }
  static void create_taskset(uint32_t ts = kTaskset) {
    ASSERT_EQ(call("cellSpursCreateTaskset", {kSpurs, ts, 0x1234, 0, 0, 0}), 0u);
  }
  // Creates a task; answers its id.
  static uint32_t task(uint32_t elf, uint32_t context = 0, uint32_t args = 0, uint32_t ts = kTaskset) {
    EXPECT_EQ(call("cellSpursCreateTask", {ts, kOut, elf, context, 0, 0, args}), 0u);
    return guest_read32(kOut);
  }
};
}  // namespace

// ---- the record and its rows ----

TEST_F(Taskset, creation_writes_the_big_endian_record) {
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
  uint32_t size = 6401;
  ASSERT_EQ(call("_cellSpursTasksetAttributeInitialize", {kAttr, 0}), 0u);
  uint32_t rev;
  guest_read_bytes(kAttr, &rev, 4);
  EXPECT_EQ(rev, 1u);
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
  guest_write_bytes(kAttr + 0x18, &size, 4);
  EXPECT_EQ(call("cellSpursCreateTasksetWithAttribute", {kSpurs, kTaskset2, kAttr}), e(kTaskErrInval));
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
  EXPECT_EQ(call("cellSpursCreateTask", {kTaskset, 0xFFFFFFFEu, 0, 0, 0, 0, 0}), e(kTaskErrBounds));
  EXPECT_EQ(guest_read32(kTaskset + 0x30), 0u);  // no id was taken
}

TEST_F(Taskset, ids_come_lowest_first_and_run_out_after_128) {
  create_taskset();
  guest_write32(kArgs, 0xA1), guest_write32(kArgs + 12, 0xA4);
  EXPECT_EQ(task(0, 0x5000, kArgs), 0u);
  EXPECT_EQ(task(0), 1u);
  EXPECT_EQ(task(0), 2u);
  EXPECT_EQ(guest_read8(kTaskset + 0x10), 0xE0u);
  EXPECT_EQ(guest_read8(kTaskset + 0x30), 0xE0u);
  // The task information of id 0.
  EXPECT_EQ(guest_read32(kTaskset + 0x80), 0xA1u);
  EXPECT_EQ(guest_read32(kTaskset + 0x8C), 0xA4u);
  EXPECT_EQ(guest_read64(kTaskset + 0x98), 0x5000u);
  for (uint32_t i = 3; i < 128; i++) ASSERT_EQ(task(0), i);
  EXPECT_EQ(call("cellSpursCreateTask", {kTaskset, kOut, 0, 0, 0, 0, 0}), e(kTaskErrNoId));
  // A task's exit frees its id for the next creation.
  spu_task_start(kTaskset, 77);
  EXPECT_EQ(task(0), 77u);
  // Another taskset has ids of its own.
  create_taskset(kTaskset2);
  EXPECT_EQ(task(0, 0, 0, kTaskset2), 0u);
}

TEST_F(Taskset, signals_set_the_task_bit_and_a_wait_consumes_it) {
  create_taskset();
  ASSERT_EQ(call("cellSpursSendSignal", {kTaskset, 33}), 0u);
  EXPECT_EQ(guest_read32(kTaskset + 0x44), 0x40000000u);
  ASSERT_EQ(call("_cellSpursSendSignal", {kTaskset, 0}), 0u);
  EXPECT_EQ(guest_read32(kTaskset + 0x40), 0x80000000u);
  // Sent before the wait: the wait returns at once and clears the bit.
  EXPECT_EQ(spu_task_wait_signal(kTaskset, 33), 0u);
  EXPECT_EQ(guest_read32(kTaskset + 0x44), 0u);
  EXPECT_EQ(guest_read32(kTaskset + 0x40), 0x80000000u);
  // Ids above 127 and a null taskset are ignored.
  ASSERT_EQ(call("cellSpursSendSignal", {kTaskset, 128}), 0u);
  ASSERT_EQ(call("_cellSpursSendSignal", {0, 1}), 0u);
  EXPECT_EQ(guest_read32(kTaskset + 0x4C), 0u);
}

TEST_F(Taskset, a_wait_from_another_thread_ends_with_the_signal) {
  create_taskset();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    spu_task_wait_signal(kTaskset, 5);
    done = true;
  });
  ASSERT_TRUE(wait_until([] { return guest_read32(kTaskset + 0x40) == 0 && vm_line_marked(kTaskset + 0x40); }));
  EXPECT_FALSE(done.load());
  tw_guest_thread sender(7, [](ppu_context*) { EXPECT_EQ(call("_cellSpursSendSignal", {kTaskset, 5}), 0u); });
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(guest_read32(kTaskset + 0x40), 0u);
}

TEST_F(Taskset, save_area_size_and_read_only_pattern) {
  uint64_t ones = ~0ull;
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
  guest_write16(elf + 44, 3);
  auto ph = [&](uint32_t k, uint32_t vaddr, uint32_t memsz, uint32_t flags) {
    uint32_t h = elf + 52 + 32 * k;
    guest_write32(h, 1), guest_write32(h + 8, vaddr), guest_write32(h + 20, memsz), guest_write32(h + 24, flags);
  };
  ph(0, 0x1000, 0x1800, 5);
  ph(1, 0x8000, 0x800, 6);
  ph(2, 0x3F800, 0x1000, 4);
  ASSERT_EQ(call("cellSpursTaskGetReadOnlyAreaPattern", {kOut, elf}), 0u);
  EXPECT_EQ(guest_read8(kOut), 0x38u);
  EXPECT_EQ(guest_read64(kOut), 0x3800000000000000ull);
  EXPECT_EQ(guest_read64(kOut + 8), 0u);
  guest_write8(elf + 5, 1);  // little-endian: no pattern
  ASSERT_EQ(call("cellSpursTaskGetReadOnlyAreaPattern", {kOut, elf}), 0u);
  EXPECT_EQ(guest_read64(kOut), 0u);
}

TEST_F(Taskset, task_attribute_takes_the_sixth_argument_as_the_argument_address) {
  ASSERT_EQ(call("_cellSpursTaskAttributeInitialize", {kAttr, 1, 0x370000, kElf, 0x6000, kArgs, 0x77, 0x88}), 0u);
  uint32_t w[8];
  guest_read_bytes(kAttr, w, 32);
  EXPECT_EQ(w[0], 1u);
  EXPECT_EQ(w[1], kArgs);
  EXPECT_EQ(w[2], 0x6000u);
  EXPECT_EQ(w[4], kElf);
  EXPECT_EQ(w[6], 0u);
  EXPECT_EQ(w[7], kArgs);
  create_taskset();
  guest_write32(kArgs, 0xFEED);
  ASSERT_EQ(call("cellSpursCreateTaskWithAttribute", {kTaskset, kOut, kAttr}), 0u);
  EXPECT_EQ(guest_read32(kTaskset + 0x80), 0xFEEDu);
  EXPECT_EQ(guest_read64(kTaskset + 0x90), uint64_t(kElf));
  EXPECT_EQ(guest_read64(kTaskset + 0x98), 0x6000u);
}

// ---- WAIT_SIGNAL time limits (each case its own process: the switch is read once,
// before any thread that reads switches is running) ----

namespace {
double drained_wait_seconds(const char* value) {
  setenv("KSW_WS_DRAIN", value, 1);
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
  EXPECT_GE(s, 2.9);
  EXPECT_LT(s, 5.0);
}
TEST(TasksetWait, ws_drain_0_gives_up_after_1_second) {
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
  ASSERT_TRUE(wait_until([] { return spurs_parked_count() == 1; }));
  EXPECT_TRUE(spurs_task_is_running(kTaskset, 0));
  // Task 5 is made ready by the guest side of the library (its information and its
  // enabled and pending-ready bits written directly): only an exit starts it.
  guest_write64(kTaskset + 0x80 + 48 * 5 + 0x10, next);
  guest_write8(kTaskset + 0x30, uint8_t(guest_read8(kTaskset + 0x30) | 0x04));
  guest_write8(kTaskset + 0x20, 0x04);
  EXPECT_EQ(g_runs.load(), 1);
  tw_guest_thread sender(3, [](ppu_context*) { EXPECT_EQ(call("_cellSpursSendSignal", {kTaskset, 0}), 0u); });
  sender.join();
  ASSERT_TRUE(wait_until([] { return g_runs.load() == 2 && spurs_task_threads_alive() == 0; }));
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
  ASSERT_TRUE(wait_until([] { return spurs_parked_count() == 1; }));
  ASSERT_EQ(task(rec), 1u);
  ASSERT_TRUE(wait_until([] { return g_runs.load() == 2; }));
  EXPECT_EQ(spurs_parked_count(), 1u);  // the first still waits
  EXPECT_EQ(g_resumed.load(), 0);
  ASSERT_EQ(call("cellSpursSendSignal", {kTaskset, 0}), 0u);
  ASSERT_TRUE(wait_until([] { return spurs_task_threads_alive() == 0; }));
  EXPECT_EQ(g_resumed.load(), 1);
}

TEST_F(Taskset, the_context_image_and_r3_r4_without_an_owner_block) {
  create_taskset();
  uint32_t rec = lifted_task(kElf, 3, task_record);
  for (uint32_t i = 0; i < 4; i++) guest_write32(kArgs + 4 * i, 0x100 + i);
  guest_fill(kOwner, 0, 0x40);  // no 0x0040 word: not an owner block
  ASSERT_EQ(task(0), 0u);       // id 0 stays taken without an ELF
  ASSERT_EQ(task(rec, kOwner, kArgs), 1u);
  ASSERT_TRUE(wait_until([] { return g_runs.load() == 1 && spurs_task_threads_alive() == 0; }));
  std::lock_guard<std::mutex> g(g_seen_lock);
  const seen_run& s = g_seen[0];
  EXPECT_EQ(s.ls_id, 1u);
  EXPECT_EQ(s.ls_taskset, kTaskset);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(s.r3[i], 0x100 + i) << i;
  // r4: the taskset argument, then the CellSpurs address.
  EXPECT_EQ(s.r4[0], 0u);
  EXPECT_EQ(s.r4[1], 0x1234u);
  EXPECT_EQ(s.r4[2], 0u);
  EXPECT_EQ(s.r4[3], kSpurs);
  // The image, byte for byte: the taskset's first line as the task started (ids 0
  // and 1 enabled and ready), task 1's information, then the context words.
  uint8_t want[0x100] = {};
  auto put = [&](uint32_t off, uint32_t v) {
    want[off] = uint8_t(v >> 24), want[off + 1] = uint8_t(v >> 16), want[off + 2] = uint8_t(v >> 8),
    want[off + 3] = uint8_t(v);
  };
  want[0x10] = want[0x30] = 0xC0;
  put(0x64, kSpurs);
  put(0x6C, 0x1234);
  for (uint32_t i = 0; i < 4; i++) put(0x80 + 4 * i, 0x100 + i);
  put(0x94, rec);
  put(0x9C, kOwner);
  std::memset(want + 0xA0, 0xFF, 16);
  put(0xBC, kTaskset);
  want[0xC2] = 1;
  put(0xC4, 0xA70);
  put(0xD4, 1);
  for (uint32_t i = 0; i < 0x100; i++) EXPECT_EQ(s.image[i], want[i]) << "LS 0x" << std::hex << 0x2700 + i;
  EXPECT_EQ(be32(s.head + 4), kSpurs);
  EXPECT_EQ(std::memcmp(s.head + 0x24, "TKTKTK", 6), 0);
  EXPECT_EQ(s.fb8, 0x2700u);
  EXPECT_EQ(s.fc0, 0u);
}

TEST_F(Taskset, an_owner_block_gives_r3_its_four_words) {
  create_taskset();
  uint32_t rec = lifted_task(kElf, 4, task_record);
  struct {
    uint32_t words[4];
    uint32_t want1;
  } cases[] = {{{0x00401111, 0x2222, 0x3333, 0x4444}, 0x2222}, {{0x0040FFFF, 0, 7, 8}, kOwner}};
  int runs = 0;
  for (auto& c : cases) {
    for (int i = 0; i < 4; i++) guest_write32(kOwner + 0x10 + 4 * i, c.words[i]);
    task(rec, kOwner);
    runs++;
    ASSERT_TRUE(wait_until([&] { return g_runs.load() == runs && spurs_task_threads_alive() == 0; }));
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
  EXPECT_TRUE(spurs_task_is_running(kTaskset, 0));
  EXPECT_EQ(guest_read8(kTaskset + 0x30), 0x80u);
  EXPECT_EQ(task(0), 1u);
}

TEST_F(Taskset, guest_threads_that_create_tasks_at_once_each_see_their_own_id) {
  create_taskset();
  uint32_t rec = lifted_task(kElf, 5, task_record);
  constexpr int kThreads = 8, kEach = 12;
  std::vector<uint32_t> ids(kThreads * kEach);
  {
    std::vector<std::unique_ptr<tw_guest_thread>> threads;
    for (int t = 0; t < kThreads; t++)
      threads.push_back(std::make_unique<tw_guest_thread>(10 + t, [&, t](ppu_context*) {
        uint32_t args = kArgs + 0x100 * (t + 1), out = kOut + 0x100 + 0x10 * t;
        for (int k = 0; k < kEach; k++) {
          uint32_t tag = uint32_t(t * kEach + k);
          guest_write32(args, tag);
          EXPECT_EQ(tw_test_hle_call("cellSpursCreateTask", {kTaskset, out, rec, 0, 0, 0, args}, 0x20000 + 0x2000 * t),
                    0u);
          ids[tag] = guest_read32(out);
        }
      }));
  }
  ASSERT_TRUE(wait_until([] { return g_runs.load() == kThreads * kEach && spurs_task_threads_alive() == 0; }));
  std::lock_guard<std::mutex> g(g_seen_lock);
  std::set<uint32_t> tags;
  for (const seen_run& s : g_seen) {
    ASSERT_LT(s.r3[0], uint32_t(kThreads * kEach));
    EXPECT_EQ(s.ls_id, ids[s.r3[0]]) << "tag " << s.r3[0];
    tags.insert(s.r3[0]);
  }
  EXPECT_EQ(tags.size(), size_t(kThreads * kEach));
}

// ---- switches read before any thread starts ----

namespace {
template <const char* Name>
class TasksetWith : public Taskset {
 protected:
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
  uint32_t n = ls32(c, 0x5000) + 1;
  c->ls_ptr[0x5000] = uint8_t(n >> 24), c->ls_ptr[0x5001] = uint8_t(n >> 16), c->ls_ptr[0x5002] = uint8_t(n >> 8),
  c->ls_ptr[0x5003] = uint8_t(n);
  c->gpr[3][0] = n;
  record(c);
}
}  // namespace

TEST_F(TasksetSerial, a_task_waiting_for_its_signal_lets_the_next_task_run) {
  create_taskset();
  uint32_t waiter = lifted_task(kElf, 1, task_wait_exit);
  uint32_t rec = lifted_task(kElf + 0x1000, 2, task_record);
  ASSERT_EQ(task(waiter), 0u);
  ASSERT_TRUE(wait_until([] { return spurs_parked_count() == 1; }));
  ASSERT_EQ(task(rec), 1u);
  ASSERT_TRUE(wait_until([] { return g_runs.load() == 2; }));
  ASSERT_EQ(call("cellSpursSendSignal", {kTaskset, 0}), 0u);
  ASSERT_TRUE(wait_until([] { return spurs_task_threads_alive() == 0; }));
  EXPECT_EQ(g_resumed.load(), 1);
}

TEST_F(TasksetPersist, a_task_keeps_its_local_store_between_runs) {
  create_taskset();
  uint32_t counter = lifted_task(kElf, 6, task_count_runs);
  for (int run = 1; run <= 3; run++) {
    ASSERT_EQ(task(counter), 0u);  // the id is free again after each exit
    ASSERT_TRUE(wait_until([&] { return g_runs.load() == run && spurs_task_threads_alive() == 0; }));
    std::lock_guard<std::mutex> g(g_seen_lock);
    EXPECT_EQ(g_seen.back().r3[0], uint32_t(run));
  }
}
