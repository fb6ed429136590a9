// The MFC: transfers and their checks, lists with stall-and-notify, SDCRZ, the
// repeat detector, and the atomic unit against PPU store-conditionals and other
// writers, with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/resv.h"
#include "core/vm.h"
#include "core/diag_hooks.h"
#include "host/thread.h"
#include "spu/spu_import.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spu_services.h"
#include "spu/spu_thread_state.h"
#include "tests/spu/spu_fixture.h"
#include "tests/spu/spu_mfc_fixture.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"

namespace {
constexpr int32_t kImg = 0x10000001;
constexpr uint32_t kBuf = 0x10300000;   // 64 KiB of test data
constexpr uint32_t kLine = 0x10310000;  // reserved lines
constexpr uint32_t kFailed = 0xFFFFFFFFu;

void fill_guest(uint32_t ea, uint32_t n, uint8_t seed) {
  for (uint32_t i = 0; i < n; i++) guest_host_ptr(ea)[i] = uint8_t(seed + i * 7);
}
bool ls_equals_guest(const spu_context* c, uint32_t lsa, uint32_t ea, uint32_t n) {
  return std::memcmp(c->ls_ptr + lsa, guest_host_ptr(ea), n) == 0;
}

// A PPU guest thread on the calling host thread.
struct ppu_guest {
  std::unique_ptr<ppu_context> ctx = std::make_unique<ppu_context>();
  explicit ppu_guest(uint64_t tid) {
    ctx->tid = tid;
    ctx->resv_addr = kResvCancelled;
    ppu_resv_register(ctx.get());
    ppu_tb.current = ctx.get();
  }
  ~ppu_guest() {
    ppu_tb.current = nullptr;
    ppu_resv_unregister(ctx.get());
  }
};

TEST(SpuMfc, GetAndPutMoveBytesAndReportWrites) {
  tw_test_guest_space();
  static std::vector<std::pair<uint32_t, uint32_t>> writes;
  spu_dma_write_hook = [](uint32_t ea, uint32_t n) { writes.emplace_back(ea, n); };
  auto c = tw_spu_context(kImg);
  fill_guest(kBuf, 0x4000, 3);
  tw_mfc(c.get(), 0x40, 0x8000, kBuf, 0x4000, 2);
  EXPECT_TRUE(ls_equals_guest(c.get(), 0x8000, kBuf, 0x4000));
  EXPECT_TRUE(tw_tag_done(c.get(), 2));
  EXPECT_TRUE(writes.empty());
  // Small aligned sizes need only matching low bits.
  c->ls[0x104] = 0xAB;
  tw_mfc(c.get(), 0x20, 0x104, kBuf + 0x8004, 1);
  EXPECT_EQ(guest_host_ptr(kBuf + 0x8004)[0], 0xAB);
  tw_mfc(c.get(), 0x20, 0x8000, kBuf + 0x4000, 0x1000);
  EXPECT_TRUE(ls_equals_guest(c.get(), 0x8000, kBuf + 0x4000, 0x1000));
  // SNDSIG writes the memory word like a PUT.
  tw_ls_put_be32(c.get(), 0x20C, 0x5151);
  tw_mfc(c.get(), 0xA0, 0x20C, kBuf + 0x900C, 4);
  EXPECT_EQ(guest_read32(kBuf + 0x900C), 0x5151u);
  std::vector<std::pair<uint32_t, uint32_t>> want{{kBuf + 0x8004, 1}, {kBuf + 0x4000, 0x1000}, {kBuf + 0x900C, 4}};
  EXPECT_EQ(writes, want);
  spu_dma_write_hook = nullptr;
  spu_ctx_release(c.get());
}

// The checks in their order, with and without SPU_DMA_LAX: the result, and whether
// the bytes moved.
struct check_row {
  const char* name;
  uint32_t cmd, lsa;
  uint64_t ea;
  uint32_t size;
  uint32_t strict_result, lax_result;
  bool strict_moves, lax_moves;
};
const check_row kChecks[] = {
    {"misaligned pair", 0x40, 0x1004, kBuf + 8, 16, 0, 0, false, true},
    {"size 0", 0x40, 0x1000, kBuf, 0, 0, kFailed, false, false},
    {"size above 16 KiB", 0x40, 0x1000, kBuf, 0x4010, 0, kFailed, false, false},
    {"size not a multiple of 16", 0x40, 0x1000, kBuf, 20, 0, 0, false, true},
    {"PUT below 0x10000", 0x20, 0x1000, 0x8000, 16, 0, 0, false, true},
    {"LS wrap", 0x40, 0x3FFF0, kBuf, 0x20, kFailed, kFailed, false, false},
    {"beyond 4 GiB", 0x40, 0x1000, 0xFFFFFFF0ull, 0x20, kFailed, kFailed, false, false},
    {"EAH set", 0x40, 0x1000, 0x100000000ull | kBuf, 0x10, kFailed, kFailed, false, false},
    {"good", 0x40, 0x1000, kBuf + 0x100, 0x40, 0, 0, true, true},
};

void run_checks(bool lax) {
  tw_test_guest_space();
  if (lax) setenv("SPU_DMA_LAX", "", 1);
  tw_stderr_watch watch;
  for (const check_row& r : kChecks) {
    auto c = tw_spu_context(kImg);
    fill_guest(kBuf, 0x8000, 0x40);
    std::memset(c->ls, 0xEE, kSpuLsSize);
    if (r.cmd == 0x20) fill_guest(0x8000, 16, 0);
    uint32_t got = spu_mfc_dma(c.get(), r.lsa, r.ea, r.size, r.cmd);
    EXPECT_EQ(got, lax ? r.lax_result : r.strict_result) << r.name;
    bool moved = r.cmd == 0x20 ? guest_host_ptr(uint32_t(r.ea))[0] == 0xEE
                               : r.size && r.size <= 0x4000 && c->ls[r.lsa & kSpuLsMask] != 0xEE;
    EXPECT_EQ(moved, lax ? r.lax_moves : r.strict_moves) << r.name;
    // A failed or dropped transfer still completes its tag.
    tw_mfc(c.get(), r.cmd, r.lsa, r.ea, r.size, 9);
    EXPECT_TRUE(tw_tag_done(c.get(), 9)) << r.name;
    spu_ctx_release(c.get());
  }
  std::string err = watch.stop();
  EXPECT_EQ(tw_count(err, "[mfc] REJECTED malformed transfer"), lax ? 0u : 8u);
}
TEST(SpuMfc, TransferChecksStrict) { run_checks(false); }
TEST(SpuMfc, TransferChecksLax) { run_checks(true); }

TEST(SpuMfc, ReservedGranuleIsCommittedOnFirstUseAndGuardPagesFail) {
  tw_test_guest_space();
  constexpr uint32_t kFresh = 0x10870000;
  ASSERT_FALSE(guest_is_committed(kFresh, 0x10000));
  auto c = tw_spu_context(kImg);
  EXPECT_EQ(spu_mfc_dma(c.get(), 0x1000, kFresh + 0x100, 0x80, 0x40), 0u);
  EXPECT_TRUE(guest_is_committed(kFresh, 0x10000));
  // A guard page inside a committed granule: no host fault, the transfer fails.
  constexpr uint32_t kGuarded = 0x10890000;
  fill_guest(kGuarded, 0x1000, 1);
  ASSERT_TRUE(vm_guard_pages(kGuarded + 0x1000, 0x1000));
  tw_stderr_watch watch;
  EXPECT_EQ(spu_mfc_dma(c.get(), 0x1000, kGuarded + 0xFC0, 0x80, 0x40), kFailed);  // GET across it
  EXPECT_EQ(spu_mfc_dma(c.get(), 0x1000, kGuarded + 0x1000, 0x80, 0x20), kFailed);  // PUT onto it
  c->mfc_eal = kGuarded + 0x1000;
  spu_mfc_atomic(c.get(), 0xD0);
  EXPECT_EQ(c->mfc_atomic_status, 4u);
  EXPECT_EQ(c->resv.resv_valid, 0);
  std::string err = watch.stop();
  EXPECT_EQ(tw_count(err, "[spu-dma] SKIP GET"), 1u);
  EXPECT_EQ(tw_count(err, "[spu-dma] SKIP PUT"), 1u);
  EXPECT_EQ(tw_count(err, "uncommitted -- skipped"), 1u);
  // A list element on the guard page ends the list with failure.
  spu_ctx_release(c.get());
}

// Writes a list element into the LS.
void put_element(spu_context* c, uint32_t lsa, bool stall, uint32_t size, uint32_t eal) {
  c->ls[lsa] = stall ? 0x80 : 0;
  c->ls[lsa + 1] = 0;
  c->ls[lsa + 2] = uint8_t(size >> 8);
  c->ls[lsa + 3] = uint8_t(size);
  tw_ls_put_be32(c, lsa + 4, eal);
}

TEST(SpuMfc, ListStallsAtItsSecondElementAndResumes) {
  tw_test_guest_space();
  auto c = tw_spu_context(kImg);
  fill_guest(kBuf, 0x1000, 9);
  put_element(c.get(), 0x3000, false, 16, kBuf);
  put_element(c.get(), 0x3008, true, 32, kBuf + 0x100);
  put_element(c.get(), 0x3010, false, 16, kBuf + 0x200);
  tw_mfc(c.get(), 0x44, 0x4000, 0x3000, 24, 3);
  EXPECT_TRUE(ls_equals_guest(c.get(), 0x4000, kBuf, 16));
  EXPECT_TRUE(ls_equals_guest(c.get(), 0x4010, kBuf + 0x100, 32));
  EXPECT_FALSE(ls_equals_guest(c.get(), 0x4030, kBuf + 0x200, 16));
  EXPECT_EQ(c->event_status & kSpuEventStall, kSpuEventStall);
  EXPECT_FALSE(tw_tag_done(c.get(), 3));
  EXPECT_EQ(spu_rchcnt(c.get(), 25), 1u);
  EXPECT_EQ(tw_rdch(c.get(), 25), 1u << 3);
  EXPECT_EQ(tw_rdch(c.get(), 25), 0u);
  tw_wrch(c.get(), 2, kSpuEventStall);
  tw_wrch(c.get(), 26, 3);
  EXPECT_TRUE(ls_equals_guest(c.get(), 0x4030, kBuf + 0x200, 16));
  EXPECT_TRUE(tw_tag_done(c.get(), 3));
  EXPECT_EQ(c->list_stall_parked, 0u);
  // A second acknowledgement finds nothing parked.
  tw_stderr_watch watch;
  tw_wrch(c.get(), 26, 3);
  EXPECT_NE(watch.stop().find("StallAck tag=3 but no parked list"), std::string::npos);
  spu_ctx_release(c.get());
}

TEST(SpuMfc, ListEdgeElements) {
  tw_test_guest_space();
  auto c = tw_spu_context(kImg);
  fill_guest(kBuf, 0x1000, 5);
  // A size-0 stall element parks without a transfer.
  put_element(c.get(), 0x3000, true, 0, kBuf);
  put_element(c.get(), 0x3008, false, 16, kBuf + 0x40);
  std::memset(c->ls + 0x5000, 0xEE, 0x40);
  tw_mfc(c.get(), 0x44, 0x5000, 0x3000, 16, 4);
  EXPECT_EQ(c->ls[0x5000], 0xEE);
  EXPECT_FALSE(tw_tag_done(c.get(), 4));
  tw_wrch(c.get(), 26, 4);
  EXPECT_TRUE(ls_equals_guest(c.get(), 0x5000, kBuf + 0x40, 16));
  EXPECT_TRUE(tw_tag_done(c.get(), 4));
  // A list at the top of the LS reads its element across the wrap, never past the LS.
  c->ls[0x3FFFC] = 0;
  c->ls[0x3FFFD] = 0;
  c->ls[0x3FFFE] = 0;
  c->ls[0x3FFFF] = 16;
  tw_ls_put_be32(c.get(), 0, kBuf + 0x80);
  tw_mfc(c.get(), 0x44, 0x6000, 0x3FFFC, 8, 5);
  EXPECT_TRUE(ls_equals_guest(c.get(), 0x6000, kBuf + 0x80, 16));
  // A failing element ends the list: nothing parks, the rest is not moved.
  put_element(c.get(), 0x3100, false, 0x20, 0xFFFFFFF0u);
  put_element(c.get(), 0x3108, true, 16, kBuf);
  tw_mfc(c.get(), 0x44, 0x7000, 0x3100, 16, 6);
  EXPECT_EQ(c->list_stall_parked, 0u);
  EXPECT_TRUE(tw_tag_done(c.get(), 6));
  // A PUT list writes guest memory element by element.
  std::memset(c->ls + 0x8000, 0x77, 0x20);
  put_element(c.get(), 0x3200, false, 16, kBuf + 0x800);
  put_element(c.get(), 0x3208, false, 16, kBuf + 0x900);
  tw_mfc(c.get(), 0x24, 0x8000, 0x3200, 16, 7);
  EXPECT_EQ(guest_host_ptr(kBuf + 0x800)[15], 0x77);
  EXPECT_EQ(guest_host_ptr(kBuf + 0x900)[0], 0x77);
  spu_ctx_release(c.get());
}

TEST(SpuMfc, SdcrzZeroesAndBreaksBothLines) {
  tw_test_guest_space();
  auto z = tw_spu_context(kImg), a = tw_spu_context(kImg), b = tw_spu_context(kImg);
  fill_guest(kLine, 0x200, 1);
  tw_mfc(a.get(), 0xD0, 0x1000, kLine, 128);
  tw_mfc(b.get(), 0xD0, 0x1000, kLine + 0x80, 128);
  tw_mfc(z.get(), 0x89, 0, kLine, 256, 1);
  EXPECT_TRUE(tw_tag_done(z.get(), 1));
  for (uint32_t i = 0; i < 256; i++) ASSERT_EQ(guest_host_ptr(kLine)[i], 0) << i;
  EXPECT_NE(guest_host_ptr(kLine)[256], 0);
  EXPECT_EQ(a->event_status & kSpuEventLostReservation, kSpuEventLostReservation);
  EXPECT_EQ(b->event_status & kSpuEventLostReservation, kSpuEventLostReservation);
  // At an address ending in 0x40: rejected, the tag stays incomplete.
  fill_guest(kLine, 0x200, 1);
  tw_stderr_watch watch;
  tw_mfc(z.get(), 0x89, 0, kLine + 0x40, 128, 2);
  EXPECT_FALSE(tw_tag_done(z.get(), 2));
  EXPECT_NE(guest_host_ptr(kLine + 0x40)[1], 0);
  EXPECT_NE(watch.stop().find("[mfc] REJECTED SDCRZ range: ea=0x0000000010310040 size=128"), std::string::npos);
  for (auto* c : {z.get(), a.get(), b.get()}) spu_ctx_release(c);
}

TEST(SpuMfc, BarrierCompletesAndOtherCommandsMoveNothing) {
  tw_test_guest_space();
  auto c = tw_spu_context(kImg);
  put_element(c.get(), 0x3000, true, 16, kBuf);
  tw_mfc(c.get(), 0x44, 0x4000, 0x3000, 8, 8);
  EXPECT_FALSE(tw_tag_done(c.get(), 8));
  tw_mfc(c.get(), 0xC0, 0, 0, 0, 8);  // completes even with the list parked
  EXPECT_TRUE(tw_tag_done(c.get(), 8));
  // SDCRZ behind the stalled tag is refused.
  c->list_stall_parked = 1u << 8;
  EXPECT_EQ(spu_mfc_dma(c.get(), 0, kLine, 128, 0x89), kFailed);
  fill_guest(kBuf, 0x100, 2);
  std::memset(c->ls + 0x1000, 0xEE, 0x80);
  for (uint32_t op : {0x80u, 0x81u, 0x8Du, 0x8Fu, 0x13u}) {
    tw_mfc(c.get(), op, 0x1000, kBuf, 0x80, 10);
    EXPECT_TRUE(tw_tag_done(c.get(), 10)) << op;
    EXPECT_EQ(c->ls[0x1000], 0xEE) << op;
  }
  spu_ctx_release(c.get());
}

// The same GET issued endlessly by a lifted block.
void repeat_get_block(spu_context* ctx) {
  for (;;) tw_mfc(ctx, 0x40, 0x1000, kBuf, 0x80);
}

TEST(SpuMfc, RepeatDetectorHalts) {
  tw_test_guest_space();
  setenv("SPU_DMA_REPEAT_LIMIT", "3", 1);
  setenv("SPU_DMA_REPEAT_SECS", "0", 1);
  setenv("SPU_DMA_REPEAT_BACKOFF_MS", "0", 1);
  auto c = tw_spu_context(kImg);
  tw_stderr_watch watch;
  EXPECT_EQ(spu_run_lifted(repeat_get_block, c.get()), 1);
  EXPECT_EQ(c->run_state, kSpuHalted);
  std::string want = ": 3 identical transfers to ea=0x10300000 -- halting the SPU";
  EXPECT_NE(watch.stop().find(want), std::string::npos);
  spu_ctx_release(c.get());
}

TEST(SpuMfc, RepeatDetectorThrottlesAndResets) {
  tw_test_guest_space();
  setenv("SPU_DMA_REPEAT_LIMIT", "0x3", 1);
  setenv("SPU_DMA_REPEAT_BACKOFF_MS", "100000000", 1);
  auto c = tw_spu_context(kImg);
  for (int i = 0; i < 10; i++) tw_mfc(c.get(), 0x40, 0x1000, kBuf, 0x80);
  spu_thread_state* ts = spu_ts();
  EXPECT_EQ(ts->repeat_count, 9u);
  EXPECT_NE(ts->repeat_streak_ms, 0u);  // throttled, not halted
  EXPECT_EQ(c->run_state, kSpuRunning);
  // Another command in between resets the streak; the command itself does not count.
  tw_mfc(c.get(), 0x40, 0x1080, kBuf + 0x80, 0x80);
  EXPECT_EQ(ts->repeat_count, 0u);
  EXPECT_EQ(ts->repeat_streak_ms, 0u);
  tw_mfc(c.get(), 0x20, 0x1080, kBuf + 0x80, 0x10);
  EXPECT_EQ(ts->repeat_count, 1u);
  spu_ctx_release(c.get());
}

// ---- the atomic unit ----

void getllar(spu_context* c, uint32_t line) { tw_mfc(c, 0xD0, 0x1000, line, 128); }
void putllc(spu_context* c, uint32_t line) { tw_mfc(c, 0xB4, 0x1000, line, 128); }

struct atomic_case {
  const char* name;
  bool reserve;  // GETLLAR before
  std::function<void(spu_context* self, spu_context* other, ppu_guest& ppu)> between;
  uint32_t want_status;
};

TEST(SpuMfc, AtomicEdgeCases) {
  tw_test_guest_space();
  const atomic_case cases[] = {
      {"nothing in between", true, [](spu_context*, spu_context*, ppu_guest&) {}, 0},
      {"own PUT keeps the reservation", true,
       [](spu_context* self, spu_context*, ppu_guest&) {
         // The PUT writes the LS line's own bytes: the line still equals the copy.
         tw_mfc(self, 0x20, 0x1010, kLine + 0x10, 16);
       },
       0},
      {"no GETLLAR", false, [](spu_context*, spu_context*, ppu_guest&) {}, 1},
      {"another line reserved", false,
       [](spu_context* self, spu_context*, ppu_guest&) { getllar(self, kLine + 0x80); }, 1},
      {"PPU stwcx.", true,
       [](spu_context*, spu_context*, ppu_guest& p) {
         // The same value: only the protocol can tell that the line was written.
         uint32_t v = uint32_t(ppu_lwarx(p.ctx.get(), kLine + 8));
         ppu_stwcx_cr(p.ctx.get(), kLine + 8, v);
         ASSERT_EQ(p.ctx->cr & 0x20000000u, 0x20000000u);
       },
       1},
      {"runtime store", true,
       [](spu_context*, spu_context*, ppu_guest&) { guest_write32(kLine + 12, guest_read32(kLine + 12)); }, 1},
      {"other SPU's PUT", true,
       [](spu_context*, spu_context* other, ppu_guest&) {
         std::memcpy(other->ls + 0x2000, guest_host_ptr(kLine + 0x20), 16);
         tw_mfc(other, 0x20, 0x2000, kLine + 0x20, 16);
       },
       1},
      {"host write behind the protocol", true,
       [](spu_context*, spu_context*, ppu_guest&) { guest_host_ptr(kLine)[100] ^= 0xFF; }, 1},
  };
  ppu_guest ppu(1);
  for (const atomic_case& k : cases) {
    auto self = tw_spu_context(kImg), other = tw_spu_context(kImg);
    self->event_mask = kSpuEventLostReservation;
    fill_guest(kLine, 256, 0x10);
    if (k.reserve) getllar(self.get(), kLine);
    k.between(self.get(), other.get(), ppu);
    if (k.name == std::string("host write behind the protocol")) {
      EXPECT_EQ(spu_rchcnt(self.get(), 0), 1u);  // caught by channel 0's check too
      __atomic_store_n(&self->resv.resv_valid, 1, __ATOMIC_SEQ_CST);  // leave the byte compare to catch it
    }
    tw_ls_put_be32(self.get(), 0x1000, 0xC0FFEE);
    putllc(self.get(), kLine);
    EXPECT_EQ(tw_rdch(self.get(), 27), k.want_status) << k.name;
    EXPECT_EQ(guest_read32(kLine) == 0xC0FFEEu, k.want_status == 0) << k.name;
    EXPECT_EQ(self->resv.resv_valid, 0) << k.name;
    if (k.want_status == 0) {
      EXPECT_EQ(self->event_status & kSpuEventLostReservation, 0u) << k.name;  // success never raises own Lr
    }
    spu_ctx_release(self.get());
    spu_ctx_release(other.get());
  }
}

TEST(SpuMfc, PutllucBreaksEveryReservationOwnIncluded) {
  tw_test_guest_space();
  static std::vector<uint32_t> kicks;
  spurs_line_kick_hook = [](uint32_t line) { kicks.push_back(line); };
  auto a = tw_spu_context(kImg), b = tw_spu_context(kImg);
  fill_guest(kLine, 128, 1);
  getllar(a.get(), kLine);
  getllar(b.get(), kLine);
  EXPECT_EQ(a->mfc_atomic_status, 4u);
  tw_ls_put_be32(a.get(), 0x1000, 0x12345678);
  tw_mfc(a.get(), 0xB0, 0x1000, kLine + 0x44, 128);  // the line of EAL, the LS line of LSA & ~0x7F
  EXPECT_EQ(a->mfc_atomic_status, 2u);
  EXPECT_EQ(guest_read32(kLine), 0x12345678u);
  EXPECT_EQ(a->event_status & kSpuEventLostReservation, kSpuEventLostReservation);
  EXPECT_EQ(b->event_status & kSpuEventLostReservation, kSpuEventLostReservation);
  putllc(b.get(), kLine);
  EXPECT_EQ(b->mfc_atomic_status, 1u);
  // PUTQLLUC without any reservation also succeeds; a successful PUTLLC kicks too.
  tw_mfc(b.get(), 0xB8, 0x1000, kLine, 128);
  EXPECT_EQ(b->mfc_atomic_status, 2u);
  getllar(a.get(), kLine);
  putllc(a.get(), kLine);
  EXPECT_EQ(a->mfc_atomic_status, 0u);
  EXPECT_EQ(kicks, (std::vector<uint32_t>{kLine, kLine, kLine}));
  spurs_line_kick_hook = nullptr;
  spu_ctx_release(a.get());
  spu_ctx_release(b.get());
}

// GETLLAR, add one to the line's first word, PUTLLC, retry on failure: a lifted
// block that branches to itself until its count is used up.
constexpr uint32_t kCounter = 0x10320000;
void incr_block(spu_context* ctx) {
  getllar(ctx, kCounter);
  tw_ls_put_be32(ctx, 0x1000, tw_ls_be32(ctx, 0x1000) + 1);
  putllc(ctx, kCounter);
  if (tw_rdch(ctx, 27) == 0 && --ctx->gpr[3][0] == 0) return spu_gen_stop(ctx, 0x102);
  spu_gen_branch(ctx, incr_block, 0x100, 1);
}

TEST(SpuMfc, CountsExactlyUnderSpuAndPpuContention) {
  tw_test_guest_space();
  std::memset(guest_host_ptr(kCounter), 0, 128);
  constexpr uint32_t kSpus = 8, kPpus = 2, kSpuIters = 400, kPpuIters = 2000;
  std::vector<spu_ctx_ptr> ctxs;
  for (uint32_t i = 0; i < kSpus; i++) ctxs.push_back(tw_spu_context(kImg));
  std::atomic<uint32_t> ready{0};
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < kSpus; i++)
    threads.emplace_back([&, i] {
      spu_context* c = ctxs[i].get();
      c->gpr[3][0] = kSpuIters;
      ready++;
      while (ready.load() < kSpus + kPpus) host_thread_yield();
      EXPECT_EQ(spu_run_lifted(incr_block, c), 0);
    });
  for (uint32_t i = 0; i < kPpus; i++)
    threads.emplace_back([&, i] {
      ppu_guest p(100 + i);
      ready++;
      while (ready.load() < kSpus + kPpus) host_thread_yield();
      for (uint32_t n = 0; n < kPpuIters;) {
        uint32_t v = uint32_t(ppu_lwarx(p.ctx.get(), kCounter));
        ppu_stwcx_cr(p.ctx.get(), kCounter, v + 1);
        if (p.ctx->cr & 0x20000000u) n++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(guest_read32(kCounter), kSpus * kSpuIters + kPpus * kPpuIters);
  for (auto& c : ctxs) spu_ctx_release(c.get());
}

// The switch is read at start-up: an inline PPU store anywhere then reaches the
// write hook through the slow path, and the SPU's own atomic commands change nothing.
std::vector<uint32_t> g_hooked_stores;
TEST(SpuMfc, AtomWatchSwitchDivertsPpuStores) {
  tw_test_guest_space();
  g_core_diag.write_hook = [](uint32_t ea, uint32_t, uint32_t, const void*) { g_hooked_stores.push_back(ea); };
  setenv("SPU_ATOM_EA", "0x10310044", 1);
  env_cache_reset();
  spu_atom_watch_arm();  // what start-up does
  EXPECT_EQ(spu_atom_watch_line, kLine);
  EXPECT_EQ(uint32_t(vm_divert_spu_atom), kLine);
  vm_st32(0x10400000, 0x11223344);
  EXPECT_EQ(guest_read32(0x10400000), 0x11223344u);
  EXPECT_EQ(g_hooked_stores, std::vector<uint32_t>{0x10400000});
  auto c = tw_spu_context(kImg);
  getllar(c.get(), kLine);
  EXPECT_EQ(uint32_t(vm_divert_spu_atom), kLine);
  spu_ctx_release(c.get());
  // Unset, the line is 0 and stores go inline again.
  unsetenv("SPU_ATOM_EA");
  env_cache_reset();
  spu_atom_watch_arm();
  EXPECT_EQ(spu_atom_watch_line, 0u);
  vm_st32(0x10400000, 0x55667788);
  EXPECT_EQ(g_hooked_stores.size(), 1u);
  g_core_diag.write_hook = nullptr;
}

TEST(SpuMfc, DspImageRedirectPassesTheChecks) {
  tw_test_guest_space();
  setenv("SPU_DSP_IMAGE_EA", "1", 1);
  auto c = tw_spu_context(kImg);
  fill_guest(kBuf, 0x100, 0x21);
  {
    spu_import_summary s{kBuf, 0, 0};
    spu_last_import = s;  // as the importer leaves it
  }
  EXPECT_EQ(spu_mfc_dma(c.get(), 0x1000, 0, 0x80, 0x40), 0u);
  EXPECT_TRUE(ls_equals_guest(c.get(), 0x1000, kBuf, 0x80));
  spu_ctx_release(c.get());
}

TEST(SpuMfc, SkipNullDmaFillsZeros) {
  tw_test_guest_space();
  setenv("KSW_SKIP_NULL_DMA", "1", 1);
  auto c = tw_spu_context(kImg);
  std::memset(c->ls + 0x1000, 0xEE, 0x80);
  EXPECT_EQ(spu_mfc_dma(c.get(), 0x1000, 0x100, 0x80, 0x40), 0u);
  EXPECT_EQ(c->ls[0x1000], 0);
  EXPECT_EQ(c->ls[0x107F], 0);
  spu_ctx_release(c.get());
}
}  // namespace

namespace {
TEST(SpuMfc, GetBindsTaskRegionsAndReloadsRecheck) {
  tw_test_guest_space();
  constexpr uint32_t kSrc = 0x10500000;
  static const uint8_t code[16] = {1, 2, 3, 4};
  const spu_task_piece piece{0x3000, 16, code};
  ASSERT_EQ(spu_task_region_register(kSrc, 0x3000, 0x100, 0x10000042, &piece, 1), 1);
  auto c = tw_spu_context(kImg);
  // A small GET of a known source binds; a GET of an unknown one below 512 bytes does not.
  tw_mfc(c.get(), 0x40, 0x5000, kBuf, 0x100);
  EXPECT_EQ(c->ls_regions[0].image_id, 0);
  tw_mfc(c.get(), 0x40, 0x3000, kSrc, 0x100);
  const spu_ls_region& r = c->ls_regions[0];
  EXPECT_EQ(r.image_id, 0x10000042);
  EXPECT_EQ(r.start, 0x3000u);
  EXPECT_EQ(r.source, kSrc);
  EXPECT_EQ(r.check, 1u);
  uint32_t gen = c->region_gen;
  // The same bytes again from the same source: the slot stays and is checked again.
  c->ls_regions[0].check = 2;
  tw_mfc(c.get(), 0x40, 0x3040, kSrc + 0x40, 0x40);
  EXPECT_EQ(r.image_id, 0x10000042);
  EXPECT_EQ(r.check, 1u);
  EXPECT_GT(c->region_gen, gen);
  // Other bytes over it free the slot.
  tw_mfc(c.get(), 0x40, 0x3040, kBuf, 0x40);
  EXPECT_EQ(r.image_id, 0);
  spu_ctx_release(c.get());
}
}  // namespace
