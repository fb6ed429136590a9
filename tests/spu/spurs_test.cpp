// SPURS instances and workloads through hle_call, the kernel with its real threads on
// lifted fixture policy modules (registered by fingerprint, in the generated form),
// and policy-module runs on their cached contexts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_context.h"
#include "core/syscall.h"
#include "kernel/event.h"
#include "kernel/kernel_services.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spurs.h"
#include "tests/spu/spu_fixture.h"
#include "tests/spu/spu_mfc_fixture.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {
using clk = std::chrono::steady_clock;

constexpr uint32_t kSpurs = 0x00A00000;  // CellSpurs records, 4 KiB apart
constexpr uint32_t kAttr = 0x00A80000;
constexpr uint32_t kOut = 0x00A90000;
constexpr uint32_t kTable = 0x00A90100;
constexpr uint32_t kPm = 0x00B00000;  // policy-module bytes, 0x40000 apart

uint64_t e(uint32_t code) { return lv2_err(code); }
// A byte that the kernel threads update meanwhile.
uint8_t live8(uint32_t ea) { return __atomic_load_n(guest_host_ptr(ea), __ATOMIC_RELAXED); }

uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args); }

spurs_kernel_stats stats(uint32_t ea = kSpurs) {
  spurs_kernel_stats s{};
  EXPECT_TRUE(spurs_kernel_stats_of(ea, &s));
  return s;
}
bool passes_reach(uint32_t n, uint32_t ea = kSpurs) {
  return tw_wait_until([&] { return stats(ea).timer_passes >= n; });
}

// Writes size bytes of a pattern as a policy module at pm and registers fn under
// their fingerprint.
void lifted_pm(uint32_t pm, uint32_t size, uint8_t seed, spu_fn fn, int32_t image) {
  for (uint32_t i = 0; i < size; i++) guest_write8(pm + i, uint8_t(seed + i * 7));
  spu_workload_register(spu_program_fingerprint(guest_host_ptr(pm), size), fn, image, "fixture pm");
}

// Fixture modules. Each ends as lifted code returns: to the link, 0x9C0.
std::atomic<int> g_runs{0};
std::atomic<uint32_t> g_slots_seen{0};  // bit per SPU slot
void pm_count(spu_context* ctx) {
  g_runs++;
  g_slots_seen |= 1u << ctx->ls[0x1CB];
  spu_gen_return(ctx);
}

// Blocks while the gate is closed; counts the runs in flight.
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
bool g_gate_open = false;
std::atomic<int> g_in_flight{0}, g_max_in_flight{0};
void pm_gated(spu_context* ctx) {
  int now = ++g_in_flight;
  int seen = g_max_in_flight.load();
  while (now > seen && !g_max_in_flight.compare_exchange_weak(seen, now)) {
  }
  {
    std::unique_lock<std::mutex> lk(g_gate_lock);
    g_gate_cv.wait(lk, [] { return g_gate_open; });
  }
  --g_in_flight;
  g_runs++;
  spu_gen_return(ctx);
}
void open_gate() {
  std::lock_guard<std::mutex> lk(g_gate_lock);
  g_gate_open = true;
  g_gate_cv.notify_all();
}

class Spurs : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    hle_tables_reset();
    ppu_hle_register_all();
  }
  // Finalize answers busy while a slot runs one of its workloads (idle modules still
  // run on timer passes): asked again until the slots are idle.
  static void finalize(uint32_t ea = kSpurs) {
    uint64_t rc;
    ASSERT_TRUE(tw_wait_until([&] { return (rc = call("cellSpursFinalize", {ea})) != e(kSpursErrBusy); }));
    EXPECT_EQ(rc, 0u);
  }
  static void init(uint32_t ea, uint32_t nspus) {
    ASSERT_EQ(call("cellSpursInitialize", {ea, nspus, 100, 1000, 0}), 0u);
  }
  // Adds a workload with the given priority table (null: all 1) and contentions.
  static uint32_t add(uint32_t ea, uint32_t pm, uint32_t size, uint64_t data = 0, uint32_t table = 0,
                      uint32_t minc = 1, uint32_t maxc = 6) {
    EXPECT_EQ(call("cellSpursAddWorkload", {ea, kOut, pm, size, data, table, minc, maxc}), 0u);
    return guest_read32(kOut);
  }
};
}  // namespace

// ---- rows ----

TEST_F(Spurs, attribute_rows_store_their_fields_in_host_order) {
  struct {
    uint32_t nspus;
    uint32_t stored;
    uint64_t init_result;  // of InitializeWithAttribute
  } cases[] = {{0, 1, 0}, {9, 1, 0}, {6, 6, 0}, {7, 7, e(kSpursErrInval)}, {8, 8, e(kSpursErrInval)}};
  uint32_t ea = kSpurs;
  for (auto& c : cases) {
    guest_fill(kAttr, 0xEE, 0xC0);
    ASSERT_EQ(call("_cellSpursAttributeInitialize", {kAttr, 1, 0x330000, c.nspus, 77}), 0u);
    uint32_t v;
    guest_read_bytes(kAttr, &v, 4);
    EXPECT_EQ(v, c.stored) << c.nspus;
    guest_read_bytes(kAttr + 4 + 28, &v, 4);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(guest_read8(kAttr + 0x24), 0u);
    EXPECT_EQ(guest_read8(kAttr + 0xBF), 0u);
    EXPECT_EQ(call("cellSpursInitializeWithAttribute", {ea, kAttr}), c.init_result) << c.nspus;
    if (c.init_result == 0) ea += 0x1000;
  }
  // The name prefix keeps at most 15 characters and a NUL.
  tw_test_put_string(kTable, "a-rather-long-prefix");
  EXPECT_EQ(call("cellSpursAttributeSetNamePrefix", {kAttr, kTable, 20}), 0u);
  EXPECT_EQ(guest_read_string(kAttr + 0x24, 32), "a-rather-long-p");
  uint32_t len;
  guest_read_bytes(kAttr + 0x34, &len, 4);
  EXPECT_EQ(len, 15u);
  EXPECT_EQ(call("cellSpursAttributeSetNamePrefix", {kAttr, 0, 5}), 0u);
  EXPECT_EQ(call("cellSpursAttributeSetNamePrefix", {kAttr, kTable, 0}), 0u);
  EXPECT_EQ(guest_read_string(kAttr + 0x24, 32), "a-rather-long-p");
  for (const char* name : {"cellSpursAttributeInitialize", "cellSpursAttributeSetNamePrefix",
                           "cellSpursAttributeSetSpuThreadGroupType", "cellSpursAttributeEnableSpuPrintfIfAvailable",
                           "cellSpursInitializeWithAttribute"})
    EXPECT_EQ(call(name, {0, 1, 1}), e(kSpursErrNull)) << name;
  EXPECT_EQ(call("cellSpursAttributeSetSpuThreadGroupType", {kAttr, 1}), 0u);
}

TEST_F(Spurs, initialize_claims_four_records_and_clears_the_first_4k) {
  guest_fill(kSpurs, 0xAB, 0x1100);
  init(kSpurs, 2);
  EXPECT_EQ(guest_read8(kSpurs + 0x000), 0u);
  EXPECT_EQ(guest_read8(kSpurs + 0xFFF), 0u);
  EXPECT_EQ(guest_read8(kSpurs + 0x1000), 0xABu) << "only 4 KiB are cleared";
  EXPECT_EQ(guest_read8(kSpurs + 0x76), 2u);
  EXPECT_EQ(guest_read64(kSpurs + 0x60), ~uint64_t(0));
  struct {
    uint32_t ea, nspus;
    uint64_t want;
  } cases[] = {
      {kSpurs, 2, e(kSpursErrBusy)},           // the same address again
      {kSpurs + 0x1000, 0, e(kSpursErrInval)},  // nSpus outside 1..6
      {kSpurs + 0x1000, 7, e(kSpursErrInval)},
      {0, 1, e(kSpursErrNull)},
      {0xFFFFF800, 1, e(kSpursErrNull)},  // the 4 KiB would wrap into the null page
      {kSpurs + 0x1000, 1, 0},
      {kSpurs + 0x2000, 6, 0},
      {kSpurs + 0x3000, 1, 0},
      {kSpurs + 0x4000, 1, e(kSpursErrNoRoom)},  // a fifth instance
  };
  for (auto& c : cases) EXPECT_EQ(call("cellSpursInitialize", {c.ea, c.nspus, 0, 0, 0}), c.want) << std::hex << c.ea;
  ASSERT_EQ(call("cellSpursGetNumSpuThread", {kSpurs + 0x2000, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 6u);
  EXPECT_EQ(call("cellSpursGetNumSpuThread", {kSpurs + 0x4000, kOut}), e(kSpursErrUnregistered));
  ASSERT_EQ(call("cellSpursGetInfo", {kSpurs + 0x4000, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 1u) << "an unregistered instance reports one SPU";

  // Finalize frees the record; Initialize of that address clears the 4 KiB again.
  ASSERT_EQ(call("cellSpursFinalize", {kSpurs}), 0u);
  EXPECT_EQ(call("cellSpursFinalize", {kSpurs}), e(kSpursErrUnregistered));
  guest_fill(kSpurs, 0xCD, 0x1000);
  init(kSpurs, 1);
  EXPECT_EQ(guest_read8(kSpurs + 0x10), 0u);
  EXPECT_EQ(guest_read8(kSpurs + 0x800), 0u);
  EXPECT_EQ(guest_read8(kSpurs + 0x76), 1u);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(call("cellSpursFinalize", {kSpurs + 0x1000 * i}), 0u) << i;
}

TEST_F(Spurs, workload_ids_are_global_and_contention_zero_is_stored_as_one) {
  init(kSpurs, 1);
  init(kSpurs + 0x1000, 1);
  std::set<uint32_t> ids;
  for (int i = 0; i < 8; i++) {
    ids.insert(add(kSpurs, kPm, 0x100, 0, 0, 0, 0));
    ids.insert(add(kSpurs + 0x1000, kPm, 0x100, 0, 0, 0, 0));
  }
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_EQ(*ids.rbegin(), 15u);
  EXPECT_EQ(call("cellSpursAddWorkload", {kSpurs, kOut, kPm, 0x100, 0, 0, 1, 1}), e(kSpursErrNoRoom));
  // wid 0 belongs to the first instance.
  EXPECT_EQ(guest_read8(kSpurs + 0x40), 1u);
  EXPECT_EQ(guest_read8(kSpurs + 0x50), 1u);
  EXPECT_EQ(guest_read8(kSpurs + 0x80), 2u);
  EXPECT_EQ(guest_read32(kSpurs + 0xB0) & 0x80000000u, 0x80000000u);
  EXPECT_EQ(guest_read8(kSpurs + 0xBD), 0xFFu);
  EXPECT_EQ(guest_read8(kSpurs + 0xB00 + 0x14), 0u);
  EXPECT_EQ(guest_read8(kSpurs + 0xB00 + 32 + 0x14), 0u) << "wid 1 is the other instance's";
  EXPECT_EQ(guest_read8(kSpurs + 0x1000 + 0xB00 + 32 + 0x14), 1u);
  EXPECT_EQ(guest_read8(kSpurs + 0xB00 + 0x18), 1u) << "no table: priority 1 everywhere";
  // SetMaxContention stores its value unchanged; a foreign wid is refused.
  EXPECT_EQ(call("cellSpursSetMaxContention", {kSpurs, 0, 0}), 0u);
  EXPECT_EQ(guest_read8(kSpurs + 0x50), 0u);
  EXPECT_EQ(call("cellSpursSetMaxContention", {kSpurs, 1, 3}), e(kSpursErrNotHere));
  EXPECT_EQ(call("cellSpursSetMaxContention", {kSpurs, 16, 3}), e(kSpursErrInval));
  EXPECT_EQ(call("cellSpursSetMaxContention", {kSpurs + 0x4000, 0, 3}), e(kSpursErrUnregistered));
  // Ready counts.
  EXPECT_EQ(call("cellSpursReadyCountStore", {kSpurs, 0, 0x105}), 0u);
  EXPECT_EQ(guest_read8(kSpurs + 0), 5u);
  EXPECT_EQ(call("cellSpursReadyCountSwap", {kSpurs, 0, kOut, 9}), 0u);
  EXPECT_EQ(guest_read32(kOut), 5u);
  EXPECT_EQ(call("cellSpursReadyCountCompareAndSwap", {kSpurs, 0, kOut, 4, 7}), 0u);
  EXPECT_EQ(guest_read32(kOut), 9u);
  EXPECT_EQ(guest_read8(kSpurs + 0), 9u) << "no match, no store";
  EXPECT_EQ(call("cellSpursReadyCountCompareAndSwap", {kSpurs, 0, kOut, 9, 7}), 0u);
  EXPECT_EQ(guest_read8(kSpurs + 0), 7u);
  EXPECT_EQ(call("cellSpursReadyCountSwap", {kSpurs, 0, 0, 9}), e(kSpursErrNull));
  // Workload information.
  guest_fill(kOut, 0xEE, 48);
  ASSERT_EQ(call("cellSpursGetWorkloadInfo", {kSpurs, 0, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut + 0x10), kPm);
  EXPECT_EQ(guest_read32(kOut + 0x14), 0x100u);
  EXPECT_EQ(guest_read8(kOut + 0x22), 0u);
  EXPECT_EQ(guest_read8(kOut + 0x23), 7u);
  EXPECT_EQ(guest_read8(kOut + 0x2F), 0u);
  EXPECT_EQ(call("cellSpursGetWorkloadInfo", {kSpurs, 16, kOut}), e(kSpursErrInval));
  // Removal frees the lowest id for the next addition.
  EXPECT_EQ(call("cellSpursRemoveWorkload", {kSpurs, 0}), 0u);
  EXPECT_EQ(guest_read8(kSpurs + 0x80), 3u);
  EXPECT_EQ(guest_read32(kSpurs + 0xB0) & 0x80000000u, 0u);
  EXPECT_EQ(call("cellSpursGetWorkloadInfo", {kSpurs, 0, kOut}), e(kSpursErrInval));
  EXPECT_EQ(add(kSpurs + 0x1000, kPm, 0x100), 0u);
}

TEST_F(Spurs, ports_attach_dynamic_static_and_detach_keeps_the_queue_for_finalize) {
  init(kSpurs, 1);
  lv2_install_event_syscalls(lv2_syscall_table);  // (empties the queue table)
  uint32_t q = lv2_event_queue_create_direct(0x5350555253000001ull, 16);
  ASSERT_NE(q, 0u);
  // Dynamic: 16 first, then upward; with 16..63 taken, the lowest below 16.
  ASSERT_EQ(call("cellSpursAttachLv2EventQueue", {kSpurs, q, kOut, 1}), 0u);
  EXPECT_EQ(guest_read8(kOut), 16u);
  EXPECT_EQ(spurs_port_queue(16), q);
  for (uint32_t p = 17; p < 64; p++) ASSERT_EQ(call("cellSpursAttachLv2EventQueue", {kSpurs, q, kOut, 1}), 0u);
  ASSERT_EQ(call("cellSpursAttachLv2EventQueue", {kSpurs, q, kOut, 1}), 0u);
  EXPECT_EQ(guest_read8(kOut), 0u);
  // Static.
  struct {
    uint8_t port;
    uint64_t want;
  } statics[] = {{5, 0}, {5, e(kSpursErrBusy)}, {64, e(kSpursErrInval)}, {16, e(kSpursErrBusy)}};
  for (auto& c : statics) {
    guest_write8(kOut, c.port);
    EXPECT_EQ(call("cellSpursAttachLv2EventQueue", {kSpurs, q, kOut, 0}), c.want) << int(c.port);
  }
  EXPECT_EQ(call("cellSpursAttachLv2EventQueue", {0, q, kOut, 0}), e(kSpursErrNull));
  EXPECT_EQ(call("cellSpursAttachLv2EventQueue", {kSpurs, q, 0, 0}), e(kSpursErrNull));
  EXPECT_EQ(spurs_port_queue(64), 0u);
  uint32_t queues[kSpursAttachMax];
  EXPECT_EQ(spurs_attached_queues(queues), 1u) << "one attachment per queue";
  // Detach frees the port and keeps the attachment.
  ASSERT_EQ(call("cellSpursDetachLv2EventQueue", {kSpurs, 5}), 0u);
  EXPECT_EQ(spurs_port_queue(5), 0u);
  EXPECT_EQ(spurs_attached_queues(queues), 1u);

  // Finalize cancels the queue: a receiver asleep on it wakes with the cancel answer.
  std::atomic<uint64_t> rc{1};
  std::atomic<bool> done{false};
  tw_guest_thread receiver(7, [&](ppu_context* c) {
    rc = tw_test_syscall(c, 130, q, 0x00A90800, 0);
    done = true;
  });
  ASSERT_TRUE(tw_wait_until([&] { return lv2_event_queue_sleepers(q) == 1; }));
  ASSERT_EQ(call("cellSpursFinalize", {kSpurs}), 0u);
  ASSERT_TRUE(tw_wait_until([&] { return done.load(); }));
  EXPECT_EQ(rc.load(), lv2_err(CELL_ECANCELED));
  EXPECT_EQ(spurs_attached_queues(queues), 0u);
  EXPECT_EQ(spurs_port_queue(16), 0u);
  // A later attach re-opens the queue.
  init(kSpurs, 1);
  ASSERT_EQ(call("cellSpursAttachLv2EventQueue", {kSpurs, q, kOut, 1}), 0u);
  EXPECT_EQ(lv2_event_queue_send(q, 0, 1, 2, 3), 0u);
  ppu_context c{};
  EXPECT_EQ(tw_test_syscall(&c, 131, q, 0x00A90800, 1, kOut + 0x40), 0u);
  EXPECT_EQ(guest_read32(kOut + 0x40), 1u);
}

// ---- the kernel ----

TEST_F(Spurs, ready_count_gives_claims_at_once_then_timer_passes_at_the_backoff_rate) {
  lifted_pm(kPm, 0x200, 1, pm_count, 40);
  init(kSpurs, 1);
  uint32_t wid = add(kSpurs, kPm, 0x200);
  // An idle module backs off to every 16th timer pass.
  auto rate_over = [&](uint32_t span) {
    spurs_kernel_stats a = stats();
    EXPECT_TRUE(passes_reach(a.timer_passes + span));
    spurs_kernel_stats b = stats();
    return std::make_pair(b.claims - a.claims, b.timer_passes / 16 - a.timer_passes / 16);
  };
  ASSERT_TRUE(passes_reach(64));
  auto [idle_claims, multiples] = rate_over(160);
  EXPECT_NEAR(double(idle_claims), double(multiples), 1.0);
  EXPECT_EQ(stats().ready_claims, 0u);

  spurs_kernel_stats before = stats();
  ASSERT_EQ(call("cellSpursReadyCountStore", {kSpurs, wid, 3}), 0u);
  ASSERT_TRUE(tw_wait_until([&] { return stats().ready_claims == 3; }));
  EXPECT_EQ(guest_read8(kSpurs + wid), 0u);
  // Ready claims do not wait for the backoff: they are taken on the first pass that
  // finds the slot free, which is almost never a backoff pass (1 in 16 each).
  EXPECT_GE(stats().ready_off_beat - before.ready_off_beat, 1u) << "ready claims do not wait for the backoff";
  // The count spent, it backs off again and stays at the backoff rate.
  ASSERT_TRUE(passes_reach(stats().timer_passes + 64));
  auto [later_claims, later_multiples] = rate_over(160);
  EXPECT_NEAR(double(later_claims), double(later_multiples), 1.0);
  EXPECT_EQ(stats().ready_claims, 3u);
  EXPECT_EQ(g_slots_seen.load(), 1u);
  finalize();
}

TEST_F(Spurs, a_wake_bit_gives_one_claim_and_a_putlluc_to_the_first_line_kicks) {
  lifted_pm(kPm, 0x200, 2, pm_count, 41);
  init(kSpurs, 1);
  uint32_t wid = add(kSpurs, kPm, 0x200);
  ASSERT_TRUE(passes_reach(64));
  auto ctx = tw_spu_context(41);
  // SPU code sets the wake bit with an atomic store of the first line: a kick.
  spurs_kernel_stats a = stats();
  do {
    tw_mfc(ctx.get(), 0xD0, 0x1000, kSpurs, 128);
    ASSERT_EQ(tw_rdch(ctx.get(), 27), 4u);
    uint16_t wake = uint16_t(ctx->ls[0x1070] << 8 | ctx->ls[0x1071]);
    wake |= uint16_t(0x8000u >> wid);
    ctx->ls[0x1070] = uint8_t(wake >> 8);
    ctx->ls[0x1071] = uint8_t(wake);
    tw_mfc(ctx.get(), 0xB4, 0x1000, kSpurs, 128);
  } while (tw_rdch(ctx.get(), 27) != 0);
  ASSERT_TRUE(tw_wait_until([&] { return stats().ready_claims == 1; }));
  EXPECT_GE(stats().kicked_passes, a.kicked_passes + 1);
  EXPECT_EQ(guest_read16(kSpurs + 0x70), 0u) << "the claim clears the bit";
  EXPECT_EQ(stats().ready_claims, 1u);

  // A store of the bit without an SPU atomic, and a PUTLLUC to another line: no kick,
  // and the kernel still sees the bit within its timer.
  ASSERT_TRUE(passes_reach(stats().timer_passes + 64));
  spurs_kernel_stats b = stats();
  guest_store_lock();
  __atomic_store_n(guest_host_ptr(kSpurs + 0x70), uint8_t(0x80u >> wid), __ATOMIC_RELAXED);
  guest_store_unlock();
  tw_mfc(ctx.get(), 0xB0, 0x1000, kSpurs + 0x100, 128);
  ASSERT_TRUE(tw_wait_until([&] { return stats().ready_claims == 2; }));
  EXPECT_EQ(stats().kicked_passes, b.kicked_passes);
  EXPECT_LT(stats().timer_passes - b.timer_passes, 16u) << "not at the backoff rate";
  spu_ctx_release(ctx.get());
  finalize();
}

TEST_F(Spurs, max_contention_bounds_the_slots_and_busy_workloads_refuse_remove_and_finalize) {
  lifted_pm(kPm, 0x200, 3, pm_gated, 42);
  init(kSpurs, 3);
  uint32_t wid = add(kSpurs, kPm, 0x200, 0, 0, 1, 2);
  ASSERT_EQ(call("cellSpursReadyCountStore", {kSpurs, wid, 6}), 0u);
  ASSERT_TRUE(tw_wait_until([&] { return g_in_flight.load() == 2; }));
  ASSERT_TRUE(passes_reach(stats().timer_passes + 20));
  EXPECT_EQ(g_in_flight.load(), 2);
  ASSERT_EQ(call("cellSpursGetWorkloadInfo", {kSpurs, wid, kOut}), 0u);
  EXPECT_EQ(guest_read8(kOut + 0x20), 2u) << "the guest contention byte";
  EXPECT_EQ(call("cellSpursRemoveWorkload", {kSpurs, wid}), e(kSpursErrBusy));
  EXPECT_EQ(call("cellSpursFinalize", {kSpurs}), e(kSpursErrBusy));
  open_gate();
  ASSERT_TRUE(tw_wait_until([&] { return g_runs.load() >= 6 && live8(kSpurs + wid) == 0; }));
  EXPECT_EQ(g_max_in_flight.load(), 2);
  // After the runs the removal frees the workload's contexts.
  ASSERT_TRUE(tw_wait_until([&] { return call("cellSpursSetMaxContention", {kSpurs, wid, 0}) == 0 &&
                                      live8(kSpurs + 0x20 + wid) == 0; }));
  EXPECT_GT(spurs_pm_context_count(kSpurs), 0u);
  ASSERT_EQ(call("cellSpursRemoveWorkload", {kSpurs, wid}), 0u);
  EXPECT_EQ(spurs_pm_context_count(kSpurs), 0u);
  finalize();
}

TEST_F(Spurs, slots_with_priority_zero_and_max_contention_zero_never_run_the_workload) {
  lifted_pm(kPm, 0x200, 4, pm_count, 43);
  init(kSpurs, 3);
  const uint8_t prio[8] = {0, 1, 0, 0, 0, 0, 0, 0};
  guest_write_bytes(kTable, prio, 8);
  uint32_t wid = add(kSpurs, kPm, 0x200, 0, kTable, 1, 3);
  ASSERT_EQ(call("cellSpursReadyCountStore", {kSpurs, wid, 8}), 0u);
  ASSERT_TRUE(tw_wait_until([&] { return stats().ready_claims == 8; }));
  EXPECT_EQ(g_slots_seen.load(), 2u) << "only slot 1 may run it";
  // Maximum contention 0: never claimed.
  ASSERT_EQ(call("cellSpursSetMaxContention", {kSpurs, wid, 0}), 0u);
  ASSERT_TRUE(tw_wait_until([&] { return live8(kSpurs + 0x20 + wid) == 0; }));
  uint32_t claims = stats().claims;
  ASSERT_EQ(call("cellSpursReadyCountStore", {kSpurs, wid, 5}), 0u);
  ASSERT_TRUE(passes_reach(stats().timer_passes + 40));
  EXPECT_EQ(stats().claims, claims);
  EXPECT_EQ(live8(kSpurs + wid), 5u);
  finalize();
}

TEST_F(Spurs, an_unlifted_module_is_reported_once_and_the_others_go_on) {
  tw_stderr_watch watch;
  for (uint32_t i = 0; i < 0x200; i++) guest_write8(kPm + 0x40000 + i, uint8_t(i * 13 + 5));
  lifted_pm(kPm, 0x200, 5, pm_count, 44);
  init(kSpurs, 2);
  uint32_t dead = add(kSpurs, kPm + 0x40000, 0x200);
  uint32_t live = add(kSpurs, kPm, 0x200);
  ASSERT_EQ(call("cellSpursReadyCountStore", {kSpurs, dead, 4}), 0u);
  ASSERT_EQ(call("cellSpursReadyCountStore", {kSpurs, live, 4}), 0u);
  ASSERT_TRUE(tw_wait_until([&] { return stats().ready_claims == 4 && g_runs.load() >= 8; }));
  EXPECT_EQ(spurs_pm_cache_state(dead), -1);
  EXPECT_EQ(spurs_pm_cache_state(live), 1);
  EXPECT_EQ(live8(kSpurs + dead), 4u);
  finalize();
  std::string log = watch.stop();
  EXPECT_EQ(tw_count_of(log, "PM NOT LIFTED"), 1u) << log;
  EXPECT_EQ(tw_count_of(log, "PM resolved"), 1u);
}

// ---- policy-module runs ----

namespace {
struct pm_view {
  uint8_t words[0x28];
  uint32_t r0, r1, r3, r4[4], r5;
  uint32_t kept;  // LS 0x3000 at entry
  uint32_t last;  // the module's last byte in the local store
};
pm_view g_view;
uint32_t g_module_size = 0x200;
void pm_look(spu_context* ctx) {
  std::memcpy(g_view.words, ctx->ls + 0x1C0, 0x28);
  g_view.r0 = ctx->gpr[0][0];
  g_view.r1 = ctx->gpr[1][0];
  g_view.r3 = ctx->gpr[3][0];
  std::memcpy(g_view.r4, ctx->gpr[4], 16);
  g_view.r5 = ctx->gpr[5][0];
  g_view.kept = tw_ls_be32(ctx, 0x3000);
  g_view.last = ctx->ls[0xA00 + g_module_size - 1];
  tw_ls_put_be32(ctx, 0x3000, g_view.kept + 1);
  spu_gen_return(ctx);
}
// Polls the kernel once (a call of 0x9D0), then stops instead of returning.
void pm_poll_then_stop(spu_context* ctx) {
  spu_gen_call_unbound(ctx, kSpuKernelPoll, 0xA10);
  g_view.r3 = ctx->gpr[3][0];
  ctx->pc = 0xA14;
  spu_gen_stop(ctx, 0x3);
}
}  // namespace

TEST_F(Spurs, a_run_lays_out_the_kernel_words_and_reuses_its_context_until_the_argument_changes) {
  tw_stderr_watch watch;
  lifted_pm(kPm, 0x200, 6, pm_look, 45);
  const uint8_t* bytes = guest_host_ptr(kPm);
  spu_fn f = spu_workload_lookup(spu_program_fingerprint(bytes, 0x200), nullptr);
  ASSERT_EQ(spurs_pm_run(f, 45, bytes, 0x200, 0x1122334455667788ull, 7, kSpurs, 3), 0);
  const uint8_t want[0x28] = {0, 0, 0, 0, 0x00, 0xA0, 0x00, 0x00, 0, 0, 0, 3,    0, 0, 0, 8,    0, 0, 0,    0,
                              0, 0, 0x0A, 0,   0,    0,    0,    7, 0, 0, 0, 7, 0, 0, 0x09, 0xC0, 0, 0, 0x09, 0xD0};
  EXPECT_EQ(std::memcmp(g_view.words, want, sizeof want), 0);
  EXPECT_EQ(g_view.r0, 0x9C0u);
  EXPECT_EQ(g_view.r1, 0x3FFB0u);
  EXPECT_EQ(g_view.r3, 0x100u);
  EXPECT_EQ(g_view.r4[0], 0x11223344u);
  EXPECT_EQ(g_view.r4[1], 0x55667788u);
  EXPECT_EQ(g_view.r4[2] | g_view.r4[3], 0u);
  EXPECT_EQ(g_view.r5, 0u);
  EXPECT_EQ(g_view.kept, 0u);
  // The same workload again: its local store survives.
  ASSERT_EQ(spurs_pm_run(f, 45, bytes, 0x200, 0x1122334455667788ull, 7, kSpurs, 3), 0);
  EXPECT_EQ(g_view.kept, 1u);
  // A new argument: a fresh context.
  ASSERT_EQ(spurs_pm_run(f, 45, bytes, 0x200, 0x99, 7, kSpurs, 3), 0);
  EXPECT_EQ(g_view.kept, 0u);
  EXPECT_EQ(g_view.r4[1], 0x99u);
  EXPECT_EQ(spurs_pm_context_count(kSpurs), 1u);
  EXPECT_EQ(spurs_pm_context_free(kSpurs, 7), 0);
  EXPECT_EQ(spurs_pm_context_count(kSpurs), 0u);
  std::string log = watch.stop();
  EXPECT_EQ(tw_count_of(log, "workload data changed 0x1122334455667788 -> 0x99: fresh PM context"), 1u) << log;
}

TEST_F(Spurs, with_pm_fresh_every_run_starts_on_a_cleared_context) {
  setenv("SPURS_PM_FRESH", "1", 1);
  tw_stderr_watch watch;
  lifted_pm(kPm, 0x200, 7, pm_look, 46);
  const uint8_t* bytes = guest_host_ptr(kPm);
  spu_fn f = spu_workload_lookup(spu_program_fingerprint(bytes, 0x200), nullptr);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(spurs_pm_run(f, 46, bytes, 0x200, 5, 1, kSpurs, 0), 0);
    EXPECT_EQ(g_view.kept, 0u) << i;
  }
  EXPECT_EQ(tw_count_of(watch.stop(), "fresh PM context"), 0u);
}

TEST_F(Spurs, module_size_bounds_results_and_refusals) {
  tw_stderr_watch watch;
  // 0x3F600 bytes fill the local store to its end and are fingerprinted; one more
  // byte is never fingerprinted and its run is refused.
  g_module_size = 0x3F600;
  lifted_pm(kPm, 0x3F600, 8, pm_look, 47);
  const uint8_t* bytes = guest_host_ptr(kPm);
  spu_fn f = spu_workload_lookup(spu_program_fingerprint(bytes, 0x3F600), nullptr);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(spurs_pm_run(f, 47, bytes, 0x3F600, 0, 0, kSpurs, 0), 0);
  EXPECT_EQ(g_view.last, guest_read8(kPm + 0x3F5FF));
  struct {
    uint32_t size, wid, slot;
    bool null_entry;
  } refused[] = {{0x3F601, 0, 0, false}, {0, 0, 0, false}, {0x100, 16, 0, false}, {0x100, 0, 6, false},
                 {0x100, 0, 0, true}};
  for (auto& c : refused)
    EXPECT_EQ(spurs_pm_run(c.null_entry ? nullptr : f, 47, bytes, c.size, 0, c.wid, kSpurs, c.slot), -1) << c.size;
  init(kSpurs, 1);
  uint32_t big = add(kSpurs, kPm, 0x3F600);
  uint32_t over = add(kSpurs, kPm, 0x3F601);
  ASSERT_TRUE(tw_wait_until([&] { return spurs_pm_cache_state(big) == 1 && spurs_pm_cache_state(over) == -1; }));
  finalize();
  // A module that stops instead of returning to the exit entry ends with -2; its
  // poll answered 0 and was counted.
  lifted_pm(kPm + 0x40000, 0x100, 9, pm_poll_then_stop, 48);
  const uint8_t* b2 = guest_host_ptr(kPm + 0x40000);
  spu_fn g = spu_workload_lookup(spu_program_fingerprint(b2, 0x100), nullptr);
  g_view.r3 = 1;
  EXPECT_EQ(spurs_pm_run(g, 48, b2, 0x100, 0, 2, kSpurs + 0x1000, 1), -2);
  EXPECT_EQ(g_view.r3, 0u);
  EXPECT_EQ(spu_pm_poll_count(), 1u);
  std::string log = watch.stop();
  EXPECT_EQ(tw_count_of(log, "PM out of range"), 1u) << log;
  EXPECT_EQ(tw_count_of(log, "[pm-end] lane 1"), 1u) << log;
}

TEST_F(Spurs, the_taskset_policy_module_road_has_no_image_and_its_stub_ends_the_run) {
  EXPECT_EQ(spurs_real_pm_run(0x00C00000, 1, kSpurs, 0, 0, 0x00C10000, 0x100), -1);
  tw_stderr_watch watch;
  auto ctx = tw_spu_context(22);
  ctx->pm_mode = 1;
  EXPECT_EQ(spu_run_lifted(spurs_taskset_pm_stub, ctx.get()), 0);
  EXPECT_EQ(tw_count_of(watch.stop(), "tsp_spu_func_00000A00 stub called"), 1u);
}

// The hang watchdog: an armed slot-0 run still going after five seconds is reported
// with its PC and local-store windows; when it returns it disarms and dumps what the
// module left in its command window.
TEST_F(Spurs, the_hang_watchdog_reports_an_armed_run_that_does_not_return) {
  setenv("SPURS_PM_FLOW", "1", 1);
  setenv("SPURS_PM_FLOW_ALL", "1", 1);
  tw_stderr_watch watch;
  lifted_pm(kPm, 0x300, 10, pm_gated, 49);
  const uint8_t* bytes = guest_host_ptr(kPm);
  spu_fn f = spu_workload_lookup(spu_program_fingerprint(bytes, 0x300), nullptr);
  EXPECT_EQ(spurs_pm_run(pm_count, 49, bytes, 0x100, 0, 3, kSpurs, 1), 0) << "slot 1 is never armed";
  int rc = 1;
  std::thread run([&] { rc = spurs_pm_run(f, 49, bytes, 0x300, 0x77, 3, kSpurs, 0); });
  EXPECT_TRUE(watch.wait_for("[pm-flow] HUNG-RUN PARTIAL: pc=0x00A00", 30000));
  open_gate();
  run.join();
  EXPECT_EQ(rc, 0);
  std::string log = watch.stop();
  EXPECT_EQ(tw_count_of(log, "[pm-flow] ARM wid=3 spu=0"), 1u) << log;
  EXPECT_EQ(tw_count_of(log, "cmds@0x00C00"), 2u) << "in the report and in the dump";
  EXPECT_EQ(tw_count_of(log, "[pm-flow] dump#1"), 1u);
}

// ---- SPURS_PM_CLAIMLOG ----

namespace {
// Its first run waits until the kernel claims again (another workload, on the other
// slot); later runs return at once.
std::atomic<bool> g_waited{false};
void pm_waits_for_a_claim(spu_context* ctx) {
  if (!g_waited.exchange(true)) {
    uint32_t claims = stats().claims;
    EXPECT_TRUE(tw_wait_until([&] { return stats().claims > claims; }));
  }
  g_runs++;
  spu_gen_return(ctx);
}
}  // namespace

TEST_F(Spurs, claim_log_reports_claims_made_while_a_module_ran_only_with_its_switch) {
  lifted_pm(kPm, 0x200, 41, pm_waits_for_a_claim, 0x7B01);
  lifted_pm(kPm + 0x40000, 0x200, 42, pm_count, 0x7B02);
  for (bool on : {false, true}) {
    if (on)
      setenv("SPURS_PM_CLAIMLOG", "1", 1);
    else
      unsetenv("SPURS_PM_CLAIMLOG");
    env_cache_reset();  // no SPURS thread runs between the cases
    g_waited = false;
    g_runs = 0;
    tw_stderr_watch watch;
    init(kSpurs, 2);
    uint32_t waiter = add(kSpurs, kPm, 0x200, 0, 0, 1, 1);  // one slot at most
    add(kSpurs, kPm + 0x40000, 0x200, 0, 0, 1, 1);
    ASSERT_TRUE(tw_wait_until([] { return g_waited.load() && g_runs.load() >= 3; }));
    finalize();
    std::string err = watch.stop();
    char want[64];
    std::snprintf(want, sizeof want, "[pm-claim] wid=%u spu=", waiter);
    EXPECT_EQ(err.find(want) != std::string::npos, on) << err;
  }
}
