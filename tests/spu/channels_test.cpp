// SPU channels: queues, the decrementer, event bits, counts, blocking reads with
// real threads, the mailbox hooks and the engine records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/guest_mem.h"
#include "diag/spu_sampler.h"
#include "host/thread.h"
#include "spu/spu_mfc.h"
#include "spu/spu_runtime.h"
#include "tests/spu/spu_fixture.h"
#include "tests/spu/spu_mfc_fixture.h"
#include "tests/support/guest_fixture.h"

namespace {
constexpr int32_t kImg = 0x10000001;

TEST(SpuChannels, FifoKeepsSixtyFourAndRepeatsItsFront) {
  auto c = tw_spu_context(kImg);
  EXPECT_EQ(tw_rdch(c.get(), 29), 0u);  // fresh: 0, blocking off
  for (uint32_t i = 1; i <= 65; i++) spu_fifo_push(&c->snr1, i);
  EXPECT_EQ(spu_rchcnt(c.get(), 3), 64u);  // the 65th is lost; the count is not capped at 1
  for (uint32_t i = 1; i <= 64; i++) ASSERT_EQ(tw_rdch(c.get(), 3), i);
  EXPECT_EQ(spu_rchcnt(c.get(), 3), 0u);
  EXPECT_EQ(tw_rdch(c.get(), 3), 64u);  // empty: the last value again
  spu_fifo_push(&c->in_mbox, 7);
  EXPECT_EQ(tw_rdch(c.get(), 29), 7u);
  EXPECT_EQ(tw_rdch(c.get(), 29), 7u);
  // The injected replies come first.
  c->in_mbox_preload.values[0] = 0xA;
  c->in_mbox_preload.values[1] = 0xB;
  c->in_mbox_preload.count = 2;
  spu_fifo_push(&c->in_mbox, 9);
  EXPECT_EQ(spu_rchcnt(c.get(), 29), 3u);
  EXPECT_EQ(tw_rdch(c.get(), 29), 0xAu);
  EXPECT_EQ(tw_rdch(c.get(), 29), 0xBu);
  EXPECT_EQ(tw_rdch(c.get(), 29), 9u);
}

TEST(SpuChannels, RdchClearsTheOtherWords) {
  auto c = tw_spu_context(kImg);
  c->srr0 = 0x1234;
  uint32_t o[4] = {9, 9, 9, 9};
  spu_rdch(o, c.get(), 15);
  EXPECT_EQ(o[0], 0x1234u);
  EXPECT_EQ(o[1] | o[2] | o[3], 0u);
  spu_rdch(o, c.get(), 99);
  EXPECT_EQ(o[0], 0u);
}

TEST(SpuChannels, CountsTable) {
  auto c = tw_spu_context(kImg);
  struct row {
    uint32_t ch, want;
  } rows[] = {{0, 0}, {3, 0}, {4, 0}, {21, 16}, {25, 0}, {28, 1}, {29, 0}, {30, 1}, {1, 1}, {77, 1}};
  for (const row& r : rows) EXPECT_EQ(spu_rchcnt(c.get(), r.ch), r.want) << r.ch;
  tw_wrch(c.get(), 28, 5);
  tw_wrch(c.get(), 30, 6);
  EXPECT_EQ(spu_rchcnt(c.get(), 28), 0u);
  EXPECT_EQ(spu_rchcnt(c.get(), 30), 0u);
  c->event_mask = 0x1;
  c->event_status = 0x1;
  EXPECT_EQ(spu_rchcnt(c.get(), 0), 1u);
}

TEST(SpuChannels, WritesLatchAndReadBack) {
  auto c = tw_spu_context(kImg);
  tw_wrch(c.get(), 1, 0x403);
  tw_wrch(c.get(), 14, 0x2220);
  tw_wrch(c.get(), 20, 0x25);
  tw_wrch(c.get(), 22, 0xF0);
  c->int_enabled = 3;
  EXPECT_EQ(tw_rdch(c.get(), 11), 0x403u);
  EXPECT_EQ(tw_rdch(c.get(), 15), 0x2220u);
  EXPECT_EQ(c->mfc_tag_id, 5u);
  EXPECT_EQ(tw_rdch(c.get(), 12), 0xF0u);
  EXPECT_EQ(tw_rdch(c.get(), 13), 1u);
  tw_wrch(c.get(), 5, 1);  // read-only: nothing
  tw_wrch(c.get(), 31, 1);
}

TEST(SpuChannels, EventAckAndTagUpdate) {
  auto c = tw_spu_context(kImg);
  c->event_status = 0x403;
  tw_wrch(c.get(), 2, 0x401);
  EXPECT_EQ(c->event_status, 0x2u);
  // A list still stalled keeps Sn.
  c->list_stall_status = 1;
  tw_wrch(c.get(), 2, 0x2);
  EXPECT_EQ(c->event_status, 0x2u);
  c->list_stall_status = 0;
  tw_wrch(c.get(), 2, 0x2);
  EXPECT_EQ(c->event_status, 0u);
  // Tg: never for an immediate update; for 1 and 2 only with the mask bit.
  tw_wrch(c.get(), 22, 1);
  tw_wrch(c.get(), 23, 0);
  EXPECT_EQ(c->event_status, 0u);
  EXPECT_EQ(tw_rdch(c.get(), 24), 1u);
  tw_wrch(c.get(), 23, 2);
  EXPECT_EQ(c->event_status, 0u);
  c->event_mask = kSpuEventTag;
  tw_wrch(c.get(), 23, 1);
  EXPECT_EQ(c->event_status, kSpuEventTag);
  // With blocking off, an event read with a mask returns at once.
  EXPECT_EQ(tw_rdch(c.get(), 0), kSpuEventTag);
}

TEST(SpuChannels, DecrementerCountsDownAtTheTimeBaseRate) {
  auto c = tw_spu_context(kImg);
  auto band = [](uint64_t e) { return e / 1000000000ull * 79800000ull + (e % 1000000000ull) * 79800000ull / 1000000000ull; };
  // Before any write the count starts at 0 and wraps below it.
  uint32_t v0 = tw_rdch(c.get(), 8);
  uint64_t start = c->dec_start_ns;
  ASSERT_NE(start, 0u);
  uint64_t t1 = spu_clock_ns();
  uint32_t v1 = tw_rdch(c.get(), 8);
  uint64_t t2 = spu_clock_ns();
  EXPECT_LE(uint32_t(0 - v0), band(t1 - start) + 1);
  EXPECT_GE(uint32_t(0 - v1), band(t1 - start));
  EXPECT_LE(uint32_t(0 - v1), band(t2 - start) + 1);
  tw_wrch(c.get(), 7, 50000000);
  uint64_t w = c->dec_start_ns;
  uint64_t a = spu_clock_ns();
  uint32_t v = tw_rdch(c.get(), 8);
  uint64_t b = spu_clock_ns();
  EXPECT_GE(50000000u - v, band(a - w));
  EXPECT_LE(50000000u - v, band(b - w) + 1);
  // A small value wraps through zero.
  tw_wrch(c.get(), 7, 0);
  uint32_t z = tw_rdch(c.get(), 8);
  EXPECT_TRUE(z == 0 || z > 0xF0000000u) << z;
}

TEST(SpuChannels, OutboundInterruptHooksInOrder) {
  static std::vector<uint32_t> seen;
  static int consume = 0;
  spu_user_event_hook = [](spu_context*, uint32_t v) {
    seen.push_back(0x100 | v);
    return consume;
  };
  spu_mbox_delivery_hook = [](uint32_t g, uint32_t s, uint32_t one, uint32_t v) {
    seen.push_back(g << 24 | s << 16 | one << 8 | v);
  };
  auto c = tw_spu_context(kImg);
  c->group_id = 3;
  c->spu_id = 2;
  tw_wrch(c.get(), 30, 0x42);
  EXPECT_EQ((std::vector<uint32_t>{0x142, 0x03020142}), seen);
  EXPECT_EQ(spu_fifo_count(&c->out_intr_mbox), 1u);
  seen.clear();
  consume = 1;
  tw_wrch(c.get(), 30, 0x43);
  EXPECT_EQ((std::vector<uint32_t>{0x143}), seen);
  EXPECT_EQ(spu_fifo_count(&c->out_intr_mbox), 1u);
  // A thread-group SPU's outbound mailbox takes 64 values; the 65th is lost.
  for (uint32_t i = 0; i < 65; i++) tw_wrch(c.get(), 28, i);
  EXPECT_EQ(spu_fifo_count(&c->out_mbox), 64u);
}

TEST(SpuChannels, RawSpuOutboundMailboxWaitsForTheReader) {
  auto c = tw_spu_context(kImg);
  std::vector<uint8_t> ls(kSpuLsSize);
  c->ls_ptr = ls.data();  // a raw SPU: the LS lies elsewhere
  std::thread spu([&] {
    for (uint32_t v = 1; v <= 3; v++) tw_wrch(c.get(), 28, v);
  });
  for (uint32_t v = 1; v <= 3; v++) {
    while (spu_fifo_count(&c->out_mbox) == 0) host_thread_yield();
    EXPECT_EQ(spu_fifo_count(&c->out_mbox), 1u);
    EXPECT_EQ(spu_fifo_pop(&c->out_mbox), v);
  }
  spu.join();
  EXPECT_EQ(spu_fifo_count(&c->out_mbox), 0u);
}

TEST(SpuChannels, BlockingReadIsReleasedByPushAndWake) {
  spu_channel_block_all.store(1);
  auto c = tw_spu_context(kImg);
  std::atomic<uint32_t> got{0};
  std::thread spu([&] { got = tw_rdch(c.get(), 29); });
  while (__atomic_load_n(&c->run_state, __ATOMIC_ACQUIRE) != kSpuWaiting) host_thread_yield();
  spu_fifo_push(&c->in_mbox, 0xBEEF);
  spu_ctx_wake(c.get());
  spu.join();
  EXPECT_EQ(got.load(), 0xBEEFu);
  EXPECT_EQ(c->run_state, kSpuRunning);
  // The signal channels and the event channel block the same way.
  std::thread sig([&] { got = tw_rdch(c.get(), 4); });
  while (__atomic_load_n(&c->run_state, __ATOMIC_ACQUIRE) != kSpuWaiting) host_thread_yield();
  spu_fifo_push(&c->snr2, 0x55);
  spu_ctx_wake(c.get());
  sig.join();
  EXPECT_EQ(got.load(), 0x55u);
  c->event_mask = kSpuEventTag;
  std::thread ev([&] { got = tw_rdch(c.get(), 0); });
  while (__atomic_load_n(&c->run_state, __ATOMIC_ACQUIRE) != kSpuWaiting) host_thread_yield();
  __atomic_fetch_or(&c->event_status, kSpuEventTag, __ATOMIC_SEQ_CST);
  spu_ctx_wake(c.get());
  ev.join();
  EXPECT_EQ(got.load(), kSpuEventTag);
}

// Two blocking waits while the span tracer records, with the tracer's minimum span
// length; answers the spans handed to it.
std::vector<ftrace_span> g_spans;
uint64_t g_min_ns;
std::vector<ftrace_span> two_traced_waits(uint64_t min_ns) {
  g_spans.clear();
  g_min_ns = min_ns;
  spu_channel_block_all.store(1);
  g_core_diag.ftrace_arm = [] { return 1; };
  g_core_diag.ftrace_add = [](const ftrace_span& s) { g_spans.push_back(s); };
  g_core_diag.ftrace_min_ns = [] { return g_min_ns; };
  auto c = tw_spu_context(kImg);
  c->spu_id = 5;
  c->pc = 0x4321C;
  tw_spu_put32(c.get(), 0x1DC, 0x0A0B0C0D);
  std::thread spu([&] {
    (void)tw_rdch(c.get(), 29);
    (void)tw_rdch(c.get(), 29);
  });
  for (uint32_t v : {1u, 2u}) {
    while (__atomic_load_n(&c->run_state, __ATOMIC_ACQUIRE) != kSpuWaiting) host_thread_yield();
    spu_fifo_push(&c->in_mbox, v);
    spu_ctx_wake(c.get());
    while (spu_fifo_count(&c->in_mbox) != 0) host_thread_yield();  // taken: the wait is over
  }
  spu.join();
  g_core_diag.ftrace_arm = nullptr;
  g_core_diag.ftrace_add = nullptr;
  g_core_diag.ftrace_min_ns = nullptr;
  return g_spans;
}

// Each wait is a span of kind 3, the run between them one of kind 4, both under the
// SPU's number.
TEST(SpuChannels, BlockingWaitsAreRecordedAsSpans) {
  const std::vector<ftrace_span> spans = two_traced_waits(0);
  ASSERT_EQ(spans.size(), 3u);
  for (size_t i : {size_t(0), size_t(2)}) {
    EXPECT_EQ(spans[i].kind, 3u);
    EXPECT_EQ(spans[i].a, 29u);
    EXPECT_EQ(spans[i].b, 0x0321Cu);
    EXPECT_EQ(spans[i].tid, 5u);
    EXPECT_LE(spans[i].start_ns, spans[i].end_ns);
  }
  EXPECT_EQ(spans[1].kind, 4u);
  EXPECT_EQ(spans[1].a, uint32_t(kImg));
  EXPECT_EQ(spans[1].b, 0x0A0B0C0Du);
  EXPECT_EQ(spans[1].tid, 5u);
  EXPECT_EQ(spans[1].start_ns, spans[0].end_ns);
  EXPECT_EQ(spans[1].end_ns, spans[2].start_ns);
}

// Waits shorter than the tracer's minimum are handed on (the tracer drops them) but
// neither start a run nor end one.
TEST(SpuChannels, ShortWaitsLeaveNoRunBetweenThem) {
  const std::vector<ftrace_span> spans = two_traced_waits(uint64_t(1) << 62);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].kind, 3u);
  EXPECT_EQ(spans[1].kind, 3u);
}

// A lifted block that reads the inbound mailbox and stops with the value.
void read_mbox_block(spu_context* ctx) {
  ctx->gpr[3][0] = tw_rdch(ctx, 29);
  spu_gen_stop(ctx, 0x102);
}

TEST(SpuChannels, StopRequestEndsABlockedRead) {
  spu_channel_block_all.store(1);
  auto c = tw_spu_context(kImg);
  std::atomic<int> result{-1};
  std::thread spu([&] { result = spu_run_lifted(read_mbox_block, c.get()); });
  while (__atomic_load_n(&c->run_state, __ATOMIC_ACQUIRE) != kSpuWaiting) host_thread_yield();
  __atomic_store_n(&c->stop_request, 1u, __ATOMIC_RELEASE);
  spu_ctx_wake(c.get());
  spu.join();
  EXPECT_EQ(result.load(), 1);  // halted
  EXPECT_EQ(c->run_state, kSpuStopRequested);
  EXPECT_EQ(c->gpr[3][0], 0u);  // the read never completed
  EXPECT_EQ(c->wait_lock.load(), 0u);
  guest_store_lock();  // nothing is left held
  guest_store_unlock();
}

TEST(SpuChannels, LostReservationCheckCatchesAHostWrite) {
  tw_test_guest_space();
  constexpr uint32_t kLine = 0x10200000;
  auto c = tw_spu_context(kImg);
  c->event_mask = kSpuEventLostReservation;
  tw_mfc(c.get(), 0xD0, 0x1000, kLine, 128);
  EXPECT_EQ(spu_rchcnt(c.get(), 0), 0u);
  guest_host_ptr(kLine)[5] ^= 1;  // behind the protocol
  EXPECT_EQ(spu_rchcnt(c.get(), 0), 1u);
  EXPECT_EQ(tw_rdch(c.get(), 0) & kSpuEventLostReservation, kSpuEventLostReservation);
  EXPECT_EQ(c->resv.resv_valid, 0);
  spu_ctx_release(c.get());
}

// SPU_PCSAMPLE is read once, at the first engine lookup, in decimal: one case per process.
void pc_sample_check(const char* value, uint32_t period) {
  setenv("SPU_PCSAMPLE", value, 1);
  auto a = tw_spu_context(kImg);
  spu_mfc_engine_get(a.get());
  EXPECT_EQ(spu_pc_sampler_period(), period) << value;
  spu_ctx_release(a.get());
}
TEST(SpuChannels, PcSamplePeriodWithALeadingZeroIsDecimal) { pc_sample_check("010", 10); }
TEST(SpuChannels, PcSamplePeriodInHexNotationIsNoPeriod) { pc_sample_check("0x1", 0); }

TEST(SpuChannels, EngineRecordsAndTheirCache) {
  setenv("SPU_MFC_LOOKUP_CACHE", "1", 1);
  auto a = tw_spu_context(kImg), b = tw_spu_context(kImg);
  spu_mfc_engine* ea = spu_mfc_engine_get(a.get());
  EXPECT_EQ(ea->completed, 0xFFFFFFFFu);
  EXPECT_EQ(spu_mfc_engine_get(a.get()), ea);
  spu_mfc_engine* eb = spu_mfc_engine_get(b.get());
  EXPECT_NE(eb, ea);
  EXPECT_EQ(spu_mfc_engine_get(a.get()), ea);
  uint64_t g = spu_mfc_engine_generation();
  ea->completed = 0;
  spu_ctx_release(a.get());
  EXPECT_EQ(spu_mfc_engine_generation(), g + 1);
  // The cached record is not served after the generation moved.
  EXPECT_EQ(spu_mfc_engine_get(a.get())->completed, 0xFFFFFFFFu);
  // Reads of the MFC channels make the record.
  auto c = tw_spu_context(kImg);
  tw_rdch(c.get(), 24);
  EXPECT_EQ(spu_mfc_engine_get(c.get())->completed, 0xFFFFFFFFu);
  spu_ctx_release(b.get());
  spu_ctx_release(c.get());
  spu_ctx_release(a.get());
}
}  // namespace
