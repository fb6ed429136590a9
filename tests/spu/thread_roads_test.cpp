// The roads of group start without a lifted entry: a lifted workload found by the
// program's fingerprint (worker road) and the SPU interpreter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/syscall.h"
#include "kernel/event.h"
#include "spu/spu_registry.h"
#include "spu/spu_threads.h"
#include "tests/spu/threads_fixture.h"
#include "tests/support/guest_fixture.h"

namespace {
// Not registered at its entry: only its fingerprint leads to a lifted workload.
const char* kWorkerSrc = ".text\n.global _start\n_start:\n  nop\n  nop\n  stop 0x102\n";

// The workload: the first inbound word when there is one, else r3 word 0, left in
// the outbound mailbox for the end of the run.
void worker_program(spu_context* c) {
  uint32_t v = c->gpr[3][0];
  if (spu_rchcnt(c, 29)) {
    uint32_t w[4];
    spu_rdch(w, c, 29);
    v = w[0];
  }
  uint32_t out[4] = {v, 0, 0, 0};
  spu_wrch(c, 28, out);
  spu_gen_stop(c, 0x102);
}

uint64_t register_worker(const std::vector<uint8_t>& elf) {
  uint64_t fp = spu_program_fingerprint(elf.data(), spu_elf_extent(elf.data(), elf.size()));
  spu_workload_register(fp, worker_program, 77, "worker fixture");
  return fp;
}

// A one-thread group on the worker road, its thread connected to queue *q.
bool worker_group(tw_spu_env& e, uint32_t* q, uint32_t* g, uint32_t* t) {
  e.setup();
  auto elf = tw_spu_elf(kWorkerSrc, 0x4000);
  register_worker(elf);
  if (e.import(elf) != 0) return false;
  *q = e.queue();
  *g = e.group(1);
  *t = e.thread(*g, 0, 0x1234);
  return e.sc(lv2sc::sys_spu_thread_connect_event, {*t, *q, 1, 1}) == 0;
}

// Receives one event from q (5 s at most): {source, data1}.
std::pair<uint64_t, uint64_t> receive(tw_spu_env& e, uint32_t q) {
  EXPECT_EQ(e.sc(lv2sc::sys_event_queue_receive, {q, kTwOutEa + 0x40, 5000000}), 0u);
  return {e.c.gpr[4], e.c.gpr[5]};
}
}  // namespace

TEST(SpuWorkerRoad, ArgumentsLowWordFirstAndTheLeftValueIsDelivered) {
  tw_spu_env e;
  uint32_t q, g, t;
  ASSERT_TRUE(worker_group(e, &q, &g, &t));
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  auto ev = receive(e, q);
  EXPECT_EQ(ev.first, (uint64_t(t) << 32) | 2);
  EXPECT_EQ(ev.second, 0x1234u);  // r3 = {V, 0, 0, 0}
  EXPECT_EQ(e.join(g), std::make_pair(2u, 0));
  uint32_t st;
  ASSERT_EQ(e.exit_status(t, &st), 0u);
  EXPECT_EQ(st, 0u);
}

TEST(SpuWorkerRoad, AWordWrittenBeforeAnyContextIsTheNextRunsFirstInboundWord) {
  tw_spu_env e;
  uint32_t q, g, t;
  ASSERT_TRUE(worker_group(e, &q, &g, &t));
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_spu_mb, {t, 0xBEEF}), 0u);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  EXPECT_EQ(receive(e, q).second, 0xBEEFu);
  e.join(g);
  // The word was taken: the next run sees its argument again.
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  EXPECT_EQ(receive(e, q).second, 0x1234u);
  e.join(g);
}

TEST(SpuWorkerRoad, UnknownFingerprintWithoutInterpreterFinishesAtOnce) {
  tw_spu_env e;
  e.setup();
  ASSERT_EQ(e.import(tw_spu_elf(kWorkerSrc, 0x4000)), 0u);
  uint32_t g = e.group(1);
  uint32_t t = e.thread(g, 0, 1);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  EXPECT_EQ(e.join(g), std::make_pair(2u, 0));
  uint32_t st;
  ASSERT_EQ(e.exit_status(t, &st), 0u);
  EXPECT_EQ(st, 0u);
}

namespace {
// Arguments arrive low word first: r3 word 0 is the value it leaves in the outbound
// mailbox; a non-zero r4 word 0 goes to the interrupt mailbox at once (bit 31 set and
// not an event-flag form: a plain delivery). Then stop 0x102.
const char* kInterpSrc =
    ".text\n.global _start\n_start:\n"
    "  wrch $ch28, $3\n"
    "  brz $4, done\n"
    "  wrch $ch30, $4\n"
    "done:\n"
    "  stop 0x102\n";

void interp_env() {
  setenv("QE_SPU_INTERP", "1", 1);
  env_cache_reset();
}
}  // namespace

TEST(SpuInterpRoad, GroupRunsSynchronouslyAndReportsTheStopCode) {
  interp_env();
  tw_spu_env e;
  e.setup();
  ASSERT_EQ(e.import(tw_spu_elf(kInterpSrc, 0x5000)), 0u);
  uint32_t q = e.queue();
  uint32_t g = e.group(1);
  uint32_t t = e.thread(g, 0, 0x5150, 0);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_connect_event, {t, q, 1, 1}), 0u);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  // The run happened inside the start: the value left in the mailbox is queued.
  EXPECT_EQ(lv2_event_queue_exists(q), true);
  auto ev = receive(e, q);
  EXPECT_EQ(ev.first, (uint64_t(t) << 32) | 2);
  EXPECT_EQ(ev.second, 0x5150u);
  EXPECT_EQ(e.join(g), std::make_pair(2u, 0));  // min(0, 0x102)
  uint32_t st;
  ASSERT_EQ(e.exit_status(t, &st), 0u);
  EXPECT_EQ(st, 0x102u);
  // Job contexts are never published: a mailbox write re-runs the program here.
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_spu_mb, {t, 9}), 0u);
  EXPECT_EQ(receive(e, q).second, 0x5150u);
}

TEST(SpuInterpRoad, AsyncThreadTalksToTheMainThread) {
  interp_env();
  setenv("QE_SPU_INTERP_ASYNC", "1", 1);
  env_cache_reset();
  tw_spu_env e;
  e.setup();
  ASSERT_EQ(e.import(tw_spu_elf(kInterpSrc, 0x5000)), 0u);
  uint32_t q = e.queue();
  uint32_t g = e.group(1);
  uint32_t t = e.thread(g, 0, 0xA5, 0x900000A5u);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_connect_event, {t, q, 1, 1}), 0u);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  // The interrupt-mailbox value arrives from the SPU's own host thread.
  auto ev = receive(e, q);
  EXPECT_EQ(ev.first, (uint64_t(t) << 32) | 2);
  EXPECT_EQ(ev.second, 0x900000A5u);
  EXPECT_EQ(e.join(g), std::make_pair(2u, 0));
  uint32_t st;
  ASSERT_EQ(e.exit_status(t, &st), 0u);
  EXPECT_EQ(st, 0x102u);
  // The same mailbox word answered by the main thread re-runs it on this thread.
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_spu_mb, {t, 1}), 0u);
  EXPECT_EQ(receive(e, q).second, 0x900000A5u);
}

TEST(SpuInterpRoad, ReRunForAnEventRemembersTheWorkWord) {
  interp_env();
  tw_spu_env e;
  e.setup();
  ASSERT_EQ(e.import(tw_spu_elf(kInterpSrc, 0x5000)), 0u);
  uint32_t q = e.queue();
  uint32_t g = e.group(1);
  uint32_t t = e.thread(g, 0, 0x77, 0);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_connect_event, {t, q, 1, 1}), 0u);
  EXPECT_EQ(spu_rerun_for_event(q, 5), 1);
  EXPECT_EQ(receive(e, q).second, 0x77u);
  EXPECT_EQ(spu_rerun_for_event(q, 0), 1);
  EXPECT_EQ(spu_rerun_for_event(q + 1, 0), 0);  // no thread bound to that queue
}

// A synchronous interpreter run takes its place in the list: it has ended before the
// next thread of the group starts.
TEST(SpuInterpRoad, SynchronousRunsTakeTheirTurnInListOrder) {
  interp_env();
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());  // the lifted fixture at kTwImageEa
  const uint32_t interp_img = kTwImageEa + 0x40;
  ASSERT_EQ(e.import(tw_spu_elf(kInterpSrc, 0x5000), kTwElfEa + 0x10000, interp_img), 0u);
  uint32_t g = e.group(2);
  uint32_t t0 = e.thread(g, 0, 0x5150, 0, 0, 0, interp_img);
  uint32_t t1 = e.thread(g, 1, kModeStop, 7, 0x102);
  testing::internal::CaptureStderr();
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  EXPECT_EQ(e.join(g), std::make_pair(2u, 0));
  std::string err = testing::internal::GetCapturedStderr();
  char done[64], lifted[64];
  std::snprintf(done, sizeof done, "[SPU-INTERP] tid=0x%X done", t0);
  std::snprintf(lifted, sizeof lifted, "tid=0x%X entry=", t1);
  size_t d = err.find(done), l = err.find(lifted);
  ASSERT_NE(d, std::string::npos) << err;
  ASSERT_NE(l, std::string::npos) << err;
  EXPECT_LT(d, l) << err;
  uint32_t st;
  ASSERT_EQ(e.exit_status(t0, &st), 0u);
  EXPECT_EQ(st, 0x102u);
  ASSERT_EQ(e.exit_status(t1, &st), 0u);
  EXPECT_EQ(st, 7u);
}
