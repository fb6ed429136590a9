// The command-buffer drain over rings written by the test: word classes, jumps,
// calls and returns, zero runs, flip words, the park, inline semaphores, reports,
// the reference register, and hostile rings that must end within the budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "core/diag_hooks.h"
#include "core/guest_mem.h"
#include "core/ppu_thread.h"
#include "core/syscall.h"
#include "core/resv.h"
#include "core/vm.h"
#include "core/service_hooks.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_flip.h"
#include "gcm/rsx_backend.h"
#include "gcm/gcm_services.h"
#include "spu/spu_services.h"
#include "gcm/gcm_state.h"
#include "gcm/rsx_fifo.h"
#include "host/time.h"
#include "tests/gcm/gcm_test_util.h"
#include "tests/support/guest_threads.h"

using namespace gcm_test;

namespace {

constexpr uint32_t kRingEa = 0x30000000;  // IO pages 0 and 1
constexpr uint32_t kLabelOff = 0x10;

uint32_t ctl(uint32_t off) { return gcm_control_base + off; }

// Writes FIFO words big-endian at IO offsets of the mapped ring and moves put.
struct RingWriter {
  uint32_t at = 0;
  RingWriter& word(uint32_t w) {
    guest_write32(kRingEa + at, w);
    at += 4;
    return *this;
  }
  RingWriter& method(uint32_t m, std::initializer_list<uint32_t> data, uint32_t sub = 0, bool ni = false) {
    word((ni ? 0x40000000u : 0) | (uint32_t(data.size()) << 18) | (sub << 13) | m);
    for (uint32_t v : data) word(v);
    return *this;
  }
  RingWriter& jump(uint32_t t) { return word(0x20000000u | t); }
  RingWriter& jump_new(uint32_t t) { return word(t | 1); }
  RingWriter& call(uint32_t t) { return word(t | 2); }
  RingWriter& ret() { return word(0x00020000); }
  RingWriter& put() { return put_at(at); }
  RingWriter& put_at(uint32_t p) {
    guest_write32(ctl(kGcmPut), p);
    return *this;
  }
};

struct Fifo : ::testing::Test {
  RingWriter ring;
  void SetUp() override {
    setup();
    for (const char* v : {"GCM_FIFO_CIRCLE_PASSES", "GCM_GET_EQ_PUT", "GCM_SEMA_ACQUIRE", "GCM_SEMA_ACQUIRE_MS", "GCM_PARK_GRACE_MS",
                          "GCM_SUBCH1_2D", "GCM_RECDBG"})
      unsetenv(v);
    env_cache_reset();
    g_gcm_ref_on_poll = cellGcm_ref_on_poll;
    fifo_drain_reset();
    for (uint32_t i = 0; i < kGcmPages; i++) {
      gcm_tables.ea_to_io[i].store(kGcmUnmapped);
      gcm_tables.io_to_ea[i].store(kGcmUnmapped);
    }
    for (uint32_t p = 0; p < 2; p++) {
      gcm_tables.io_to_ea[p].store(uint16_t((kRingEa >> 20) + p));
      gcm_tables.ea_to_io[(kRingEa >> 20) + p].store(uint16_t(p));
    }
    std::vector<uint8_t> zero(0x200000, 0);
    guest_write_bytes(kRingEa, zero.data(), zero.size());
    gcm_state.get_offset = 0;
    gcm_state.context_addr = 0;
    gcm_state.syscall_bringup = true;
    gcm_state.report_dma = 0;
    gcm_state.user_handler = 0;
    gcm_state.flip_pending = 0;
    gcm_state.flip_request_count = 0;
    gcm_state.flip_words_inserted = gcm_state.flip_words_executed = 0;
    for (uint32_t off : {kGcmPut, kGcmGet, kGcmRef, kLabelOff}) guest_write32(ctl(off), 0);
  }
  void drain() { cellGcm_rsx_process_fifo(); }
  std::string reason() const { return fifo_drain.last_reason ? fifo_drain.last_reason : ""; }
  uint32_t get_reg() const { return guest_read32(ctl(kGcmGet)); }
};

TEST_F(Fifo, NothingHappensBeforeACommandBufferExists) {
  gcm_state.syscall_bringup = false;
  ring.method(0x50, {7}).put();
  drain();
  EXPECT_EQ(gcm_state.get_offset, 0u);
  EXPECT_EQ(guest_read32(ctl(kGcmRef)), 0u);
}

TEST_F(Fifo, FencesReachTheReferenceRegisterOnePerDrainInOrder) {
  ring.method(0x50, {0x11}).method(0x50, {0x12}).method(0x50, {0x13}).put();
  drain();
  EXPECT_EQ(gcm_state.get_offset, ring.at);
  EXPECT_EQ(get_reg(), ring.at);
  EXPECT_EQ(reason(), "caught-up");
  EXPECT_EQ(guest_read32(ctl(kGcmRef)), 0x11u);
  drain();
  EXPECT_EQ(guest_read32(ctl(kGcmRef)), 0x12u);
  // The guest's poll of the register publishes the next one (the pacing clock starts at 0).
  EXPECT_EQ(vm_read32(ctl(kGcmRef)), 0x13u);
  // A poll that finds the queue empty kicks the drain.
  host_event* kick = cellGcm_fifo_kick_event();
  kick->reset();
  ref_queue.last_publish_ticks = 0;
  EXPECT_EQ(gcm_ref_poll(), 1u);
  EXPECT_TRUE(kick->wait(0));
}

TEST_F(Fifo, FenceQueueOverflowDropsTheOldest) {
  auto reports = [](const std::string& out) {
    size_t n = 0;
    for (size_t p = out.find("fence queue overflow"); p != std::string::npos; p = out.find("fence queue overflow", p + 1))
      n++;
    return n;
  };
  testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < 4097; i++) fence_queue(i + 1, 0);
  std::fflush(stderr);
  EXPECT_EQ(reports(testing::internal::GetCapturedStderr()), 1u);
  EXPECT_EQ(ref_queue.write - ref_queue.read, 4096u);
  {
    std::unique_lock<host_shared_lock> g(ref_lock);
    gcm_publish_ref();
  }
  EXPECT_EQ(guest_read32(ctl(kGcmRef)), 2u);
  // Each further loss is reported too, four times in all.
  testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < 7; i++) fence_queue(5000 + i, 0);
  std::fflush(stderr);
  EXPECT_EQ(reports(testing::internal::GetCapturedStderr()), 3u);
  EXPECT_EQ(ref_queue.write - ref_queue.read, 4096u);
}

TEST_F(Fifo, PollNeverBlocksWhileThePublisherHoldsTheLock) {
  fence_queue(9, 0);
  std::unique_lock<host_shared_lock> g(ref_lock);
  EXPECT_EQ(gcm_ref_poll(), 0u);
  EXPECT_EQ(guest_read32(ctl(kGcmRef)), 0u);
}

// The classes of words, as a table of rings with the expected end.
struct RingCase {
  const char* name;
  void (*build)(RingWriter&);
  uint32_t get;       // expected get after one drain
  uint32_t ref;       // expected reference register
  const char* reason;
};
const RingCase kCases[] = {
    {"call and return resume after the call",
     [](RingWriter& r) {
       r.call(0x1000).method(0x50, {2}).put();
       r.at = 0x1000;
       r.method(0x50, {1}).ret();
     },
     12, 2, "caught-up"},
    {"a second call overwrites the return slot",
     [](RingWriter& r) {
       r.call(0x100000).put_at(0x40);
       r.at = 0x100000;
       r.call(0x800).method(0x50, {5});
       r.at = 0x800;
       r.ret();
       // The first call's slot is lost: after 0x100004's run the walker runs off the
       // mapped pages instead of returning to 4.
     },
     0x40, 5, "no-io-mapping"},
    {"return without call goes to offset 0",
     [](RingWriter& r) {
       r.method(0x50, {3}).put();
       r.at = 0x100;
       r.ret();
       gcm_state.get_offset = 0x100;
     },
     8, 3, "caught-up"},
    {"old-form jump",
     [](RingWriter& r) {
       r.jump(0x800);
       r.at = 0x800;
       r.method(0x50, {4}).put();
     },
     0x808, 4, "caught-up"},
    {"new-form jump into the second page",
     [](RingWriter& r) {
       r.jump_new(0x100000);
       r.at = 0x100000;
       r.method(0x50, {6}).put();
     },
     0x100008, 6, "caught-up"},
    {"count-0 header advances 4",
     [](RingWriter& r) { r.word(0x00000050).method(0x50, {8}).put(); }, 12, 8, "caught-up"},
    {"invalid words are skipped",
     [](RingWriter& r) { r.word(0x60000000).word(0xE0000004).method(0x50, {9}).put(); }, 16, 9, "caught-up"},
    {"unmapped jump stops and resyncs to put",
     [](RingWriter& r) { r.method(0x50, {1}).jump(0x00500000).word(0).word(0).put(); }, 20, 1, "unmapped-JUMP"},
    {"unmapped call stops and resyncs to put",
     [](RingWriter& r) { r.call(0x00500000).word(0).put(); }, 8, 0, "unmapped-CALL"},
    {"unmapped get jumps to put",
     [](RingWriter& r) { r.put_at(0x00700010); }, 0x00700010, 0, "no-io-mapping"},
    {"zero run to put",
     [](RingWriter& r) {
       r.at = 0x400;
       r.method(0x50, {0xA}).put();
     },
     0x408, 0xA, "caught-up"},
};

TEST_F(Fifo, RingTable) {
  for (const RingCase& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    RingWriter r;
    c.build(r);
    drain();
    EXPECT_EQ(gcm_state.get_offset, c.get);
    EXPECT_EQ(reason(), c.reason);
    for (int i = 0; i < 4; i++) drain();  // one fence per drain end
    EXPECT_EQ(guest_read32(ctl(kGcmRef)), c.ref);
  }
}

TEST_F(Fifo, NonIncrementingConstantRunWritesTheSameLaneEachTime) {
  setenv("TCONST_DBG", "1", 1);
  env_cache_reset();
  ring.method(0x1EFC, {12}).method(0x1F00, {0x3F800000u, 0x40000000u, 0x40400000u}, 0, true).put();
  testing::internal::CaptureStderr();
  drain();
  std::fflush(stderr);
  std::string out = testing::internal::GetCapturedStderr();
  unsetenv("TCONST_DBG");
  EXPECT_EQ(gcm_state.get_offset, ring.at);
  EXPECT_NE(out.find("[TCONST] load=12 slot=12 lane=0 = 1.0000\n[TCONST] load=12 slot=12 lane=0 = 2.0000\n"
                     "[TCONST] load=12 slot=12 lane=0 = 3.0000\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(rsx_state.transform_constants[12][0], 0x40400000u);
  for (int lane = 1; lane < 4; lane++) EXPECT_EQ(rsx_state.transform_constants[12][lane], 0u);
  EXPECT_EQ(rsx_state.transform_constants[13][0], 0u);
  EXPECT_EQ(rsx_state.transform_constant_load, 12u);
}

TEST_F(Fifo, UnmappedGetResyncsAndCountsFlipWordsExecuted) {
  gcm_state.get_offset = 0x00700000;
  gcm_state.flip_words_inserted = 3;
  ring.put_at(0x40);
  drain();
  EXPECT_EQ(reason(), "no-io-mapping");
  EXPECT_EQ(gcm_state.get_offset, 0x40u);
  EXPECT_EQ(gcm_state.flip_words_executed, 3u);
}

TEST_F(Fifo, ZeroRunStopsAtTheMegabyteBoundaryThenResumes) {
  // put lies in the second page; the first step skips to the boundary, the next goes on.
  ring.put_at(0x100010);
  drain();
  EXPECT_EQ(gcm_state.get_offset, 0x100010u);
  EXPECT_EQ(fifo_drain.last_consumed_end, 0x100010u);
  EXPECT_EQ(fifo_drain.recent_words[(fifo_drain.recent_words_index - 1) & 63].io, 0x100000u);
  ring.at = 0x100010;
  ring.method(0x50, {0x77}).put();
  drain();
  EXPECT_EQ(gcm_state.get_offset, ring.at);
  EXPECT_EQ(guest_read32(ctl(kGcmRef)), 0x77u);
}

TEST_F(Fifo, BudgetBoundsALoopingRing) {
  // A jump back to 0 from 8 with put elsewhere: the drain ends when the budget is used up.
  ring.method(0x50, {1}).jump(0).put_at(0x100);
  drain();
  EXPECT_EQ(reason(), "caught-up");
  EXPECT_NE(gcm_state.get_offset, 0x100u);
  EXPECT_GT(fifo_drain.back_jumps, 1000u);
}

TEST_F(Fifo, ReportsIncrementAndNonIncrement) {
  // SET_CONTEXT_DMA_REPORT main memory, then three non-incrementing GET_REPORTs of type 1
  // and one incrementing run whose second word is not a report.
  ring.method(0x1A8, {0xFEED0001u})
      .method(0x1800, {0x01000000u | 0x1000, 0x01000000u | 0x1010, 0x01000000u | 0x1020}, 0, true)
      .method(0x1800, {0x02000000u | 0x1030, 0x01000000u | 0x1040})
      .put();
  drain();
  uint64_t last = 0;
  for (uint32_t off : {0x1000u, 0x1010u, 0x1020u}) {
    SCOPED_TRACE(off);
    auto w = guest_words(kRingEa + off, 4);
    uint64_t t = (uint64_t(w[0]) << 32) | w[1];
    EXPECT_GT(t, last);
    last = t;
    EXPECT_EQ(w[2], 0xFFFFu);
    EXPECT_EQ(w[3], 0u);
  }
  auto w = guest_words(kRingEa + 0x1030, 4);
  EXPECT_EQ(w[2], 0u);
  EXPECT_GT((uint64_t(w[0]) << 32) | w[1], last);
  EXPECT_EQ(guest_read32(kRingEa + 0x1040 + 8), 0u);  // 0x1804 is not a report
}

TEST_F(Fifo, ReportTimersStrictlyIncreaseOverALongRun) {
  ring.method(0x1A8, {0xBAD68000u});
  for (uint32_t i = 0; i < 256; i++) ring.method(0x1800, {0x01000000u | (0x10000 + 16 * i)});
  ring.put();
  drain();
  uint64_t last = 0;
  for (uint32_t i = 0; i < 256; i++) {
    auto w = guest_words(kRingEa + 0x10000 + 16 * i, 4);
    uint64_t t = (uint64_t(w[0]) << 32) | w[1];
    ASSERT_GT(t, last) << i;
    last = t;
  }
}

TEST_F(Fifo, LocalReportsGoToTheReportTable) {
  gcm_state.reports[0x20].timer = 0;
  ring.method(0x1A8, {0x66626660u}).method(0x1800, {0x01000200u}).method(0x1800, {0x01100000u}).put();
  drain();
  EXPECT_NE(gcm_state.reports[0x20].timer, 0u);
  EXPECT_EQ(gcm_state.reports[0x20].value, 0xFFFFu);
}

TEST_F(Fifo, LocalReportsReachTheirGuestCopy) {
  ring.method(0x1A8, {0x66626660u}).method(0x1800, {0x01000300u}).put();
  drain();
  uint32_t copy = uint32_t(call("cellGcmGetReportDataAddress", {0x30}));
  ASSERT_NE(copy, 0u);
  auto w = guest_words(copy, 4);
  EXPECT_EQ((uint64_t(w[0]) << 32) | w[1], gcm_state.reports[0x30].timer);
  EXPECT_NE(gcm_state.reports[0x30].timer, 0u);
  EXPECT_EQ(w[2], 0xFFFFu);
}

TEST_F(Fifo, SemaphoreReleaseWritesGetBeforeTheLabel) {
  ring.method(0x64, {kLabelOff, 0}).method(0x6C, {0xCAFE}).method(0x50, {1}).put();
  static uint32_t seen_get;
  seen_get = 0;
  resv_watch w{};
  guest_store_lock();
  resv_watch_add(&w, ctl(kLabelOff), [](void*) {
    if (guest_read32(ctl(kLabelOff)) == 0xCAFE && !seen_get) seen_get = guest_read32(ctl(kGcmGet));
  }, nullptr);
  guest_store_unlock();
  drain();
  guest_store_lock();
  resv_watch_remove(&w);
  guest_store_unlock();
  EXPECT_EQ(seen_get, 20u);  // past the release's run when the label lands
  EXPECT_EQ(guest_read32(ctl(kLabelOff)), 0xCAFEu);
  EXPECT_EQ(fifo_drain.fifo_sema_offset, kLabelOff);
}

TEST_F(Fifo, AcquireIgnoredByDefaultAndWaitsWhenAsked) {
  ring.method(0x64, {kLabelOff}).method(0x68, {0x5}).method(0x50, {1}).put();
  drain();
  EXPECT_EQ(gcm_state.get_offset, ring.at);

  SetUp();
  setenv("GCM_SEMA_ACQUIRE", "1", 1);
  env_cache_reset();
  RingWriter r;
  r.method(0x64, {kLabelOff}).method(0x68, {0x5}).method(0x50, {1}).put();
  drain();
  EXPECT_EQ(gcm_state.get_offset, 8u);  // at the acquire's header
  drain();
  EXPECT_EQ(gcm_state.get_offset, 8u);
  guest_write32(ctl(kLabelOff), 5);
  drain();
  EXPECT_EQ(gcm_state.get_offset, r.at);
  EXPECT_EQ(guest_read32(ctl(kGcmRef)), 1u);
  unsetenv("GCM_SEMA_ACQUIRE");
}

TEST_F(Fifo, FlipWordWithLittleLeftEndsTheDrain) {
  ring.word(0xFEAD0102).method(0x50, {1}).put();
  drain();
  EXPECT_EQ(reason(), "flip");
  EXPECT_EQ(fifo_drain.last_end_flags & 2, 2u);
  EXPECT_EQ(gcm_state.get_offset, 4u);
  EXPECT_EQ(gcm_state.current_buffer, 2u);
  EXPECT_EQ(gcm_state.flip_pending, 1u);
  EXPECT_EQ(gcm_state.flip_request_count, 1u);
  drain();
  EXPECT_EQ(gcm_state.get_offset, ring.at);
  EXPECT_EQ(fifo_drain.last_end_flags & 2, 0u);
}

TEST_F(Fifo, FlipWordWithMoreThan64KiBLeftGoesOn) {
  ring.word(0xFEAD0101);
  ring.at = 0x10010;
  ring.method(0x50, {1}).put();
  drain();
  EXPECT_EQ(reason(), "caught-up");
  EXPECT_EQ(gcm_state.get_offset, ring.at);
  EXPECT_EQ(gcm_state.current_buffer, 1u);
}

TEST_F(Fifo, JumpToItselfParksAndIsResyncedAfterTheGrace) {
  setenv("GCM_PARK_GRACE_MS", "0", 1);
  env_cache_reset();
  ring.method(0x50, {1}).jump(8).put_at(0x200);
  drain();
  EXPECT_EQ(reason(), "parked");
  EXPECT_EQ(fifo_drain.last_end_flags & 1, 1u);
  EXPECT_EQ(gcm_state.get_offset, 8u);
  EXPECT_EQ(rsx_park_addr, kRingEa + 8);
  // The SPU runtime reads it through the reader the front end installs.
  gcm_install();
  ASSERT_NE(spu_rsx_park_addr_hook, nullptr);
  EXPECT_EQ(spu_rsx_park_addr_hook(), kRingEa + 8);
  drain();  // the same park again after the grace: resynced to put
  EXPECT_EQ(gcm_state.get_offset, 0x200u);
  unsetenv("GCM_PARK_GRACE_MS");
}

TEST_F(Fifo, ParkWithinTheGraceStays) {
  setenv("GCM_PARK_GRACE_MS", "100000000", 1);
  env_cache_reset();
  ring.method(0x50, {1}).jump(8).put_at(0x200);
  drain();
  drain();
  EXPECT_EQ(reason(), "parked");
  EXPECT_EQ(gcm_state.get_offset, 8u);
  unsetenv("GCM_PARK_GRACE_MS");
}

TEST_F(Fifo, GetEqPutLeavesTheRegisterAtPut) {
  setenv("GCM_GET_EQ_PUT", "1", 1);
  env_cache_reset();
  ring.method(0x50, {1}).jump(8).put_at(0x200);
  drain();
  EXPECT_EQ(get_reg(), 0x200u);
  unsetenv("GCM_GET_EQ_PUT");
}

TEST_F(Fifo, UserCommandsFromTheDrainRaiseThePumpGate) {
  gcm_state.user_handler = 0x1234;
  gcm_state.user_command_pending.store(0);
  g_gcm_pump_wanted.store(0);
  ring.method(0xB04, {0x43}, 7).put();
  drain();
  EXPECT_EQ(gcm_state.user_command_pending.load(), 0x100000043ull);
  EXPECT_NE(g_gcm_pump_wanted.load(), 0u);  // the next firmware call delivers it, not the next vblank
  // Raising the gate creates no pump event: the queue call still answers its value,
  // as it does only while no event exists.
  EXPECT_EQ(call("cellGcmQueueUserCommand", {0x77}), 0x77u);
  gcm_state.user_handler = 0;
  gcm_state.user_command_pending.store(0);
}

TEST_F(Fifo, ANewFifoForgetsTheOldCallSite) {
  // The old FIFO calls 0x100 from 0x1000 and stops inside the callee; a RETURN of the
  // new FIFO then continues at 0 (a park), never at the old call site's 0x1004.
  ring.jump(0);
  ring.at = 0x100;
  ring.method(0x50, {1});
  ring.at = 0x1000;
  ring.call(0x100).method(0x50, {0xBAD});
  ring.at = 0x2000;
  ring.ret();
  cellGcm_syscall_set_fifo(0x108, 0x1000);
  drain();
  ASSERT_EQ(gcm_state.get_offset, 0x108u);
  cellGcm_syscall_set_fifo(0x2004, 0x2000);
  drain();
  EXPECT_EQ(reason(), "parked");
  EXPECT_EQ(gcm_state.get_offset, 0u);
  EXPECT_EQ(rsx_values.last_reference, 1u);
}

TEST_F(Fifo, UserCommandsAreExchanged) {
  gcm_state.user_handler = 0x1234;
  gcm_state.user_command_pending.store(0);
  ring.method(0xB00, {0x42}, 7).put();
  drain();
  EXPECT_EQ(gcm_state.user_command, 0x42u);
  EXPECT_EQ(gcm_state.user_command_pending.load(), 0x100000042ull);
  gcm_state.user_handler = 0;
}

TEST_F(Fifo, ResyncRescuesFencesAndLabelsOfTheSkippedRange) {
  // A park given up after the grace skips a SET_REFERENCE and a release: both still land.
  setenv("GCM_PARK_GRACE_MS", "0", 1);
  env_cache_reset();
  ring.jump(0).method(0x50, {0x44}).method(0x64, {kLabelOff}).method(0x6C, {0xBEEF}).word(0).word(0).put();
  drain();
  EXPECT_EQ(reason(), "parked");
  EXPECT_EQ(guest_read32(ctl(kLabelOff)), 0u);
  drain();
  EXPECT_EQ(gcm_state.get_offset, ring.at);
  EXPECT_EQ(guest_read32(ctl(kLabelOff)), 0xBEEFu);
  EXPECT_EQ(guest_read32(ctl(kGcmRef)), 0x44u);
  unsetenv("GCM_PARK_GRACE_MS");
}

TEST_F(Fifo, UnmappedJumpStillDeliversTheFencesBehindIt) {
  ring.jump(0x00500000).method(0x50, {0x45}).word(0).word(0).put();
  drain();
  EXPECT_EQ(reason(), "unmapped-JUMP");
  EXPECT_EQ(gcm_state.get_offset, ring.at);
  EXPECT_EQ(guest_read32(ctl(kGcmRef)), 0x45u);
}

TEST_F(Fifo, ResyncLandsOnAnSpuPushBufferNearPut) {
  struct {
    uint32_t end_before_put;
    uint32_t expect_get;
  } cases[] = {{64, 0x100}, {68, 0x400}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.end_before_put);
    SetUp();
    for (auto& e : gcm_state.spu_io_ring) e = {0, 0};
    gcm_state.spu_io_ring[3] = {0x100, 0x400 - c.end_before_put};
    gcm_state.get_offset = 0x00700000;  // unmapped get: the walk resyncs through fifo_resync's caller
    fifo_resync("test", 0x400);
    EXPECT_EQ(gcm_state.get_offset, c.expect_get);
  }
  for (auto& e : gcm_state.spu_io_ring) e = {0, 0};
}

TEST_F(Fifo, CirclingResyncsOnTheFourthFullBudget) {
  ring.method(0x50, {1}).jump(0).put_at(0x100);
  for (int i = 0; i < 3; i++) {
    drain();
    EXPECT_NE(gcm_state.get_offset, 0x100u) << i;
    EXPECT_EQ(fifo_drain.circle_count, uint32_t(i + 1));
  }
  drain();
  EXPECT_EQ(gcm_state.get_offset, 0x100u);
  EXPECT_EQ(fifo_drain.circle_count, 0u);
}

TEST_F(Fifo, StuckGetResyncsOnTheEighthDrain) {
  // A two-word loop ends every full-budget drain at the same get; with the circling
  // check off, the stuck-get check catches it.
  setenv("GCM_FIFO_CIRCLE_PASSES", "0", 1);
  env_cache_reset();
  ring.jump(4).jump(0).put_at(0x100);
  for (int i = 0; i < 7; i++) {
    drain();
    ASSERT_EQ(gcm_state.get_offset, 0u) << i;
  }
  drain();
  EXPECT_EQ(gcm_state.get_offset, 0x100u);
  unsetenv("GCM_FIFO_CIRCLE_PASSES");
}

TEST_F(Fifo, WaitingAcquireIsNotStuck) {
  setenv("GCM_SEMA_ACQUIRE", "1", 1);
  env_cache_reset();
  ring.method(0x64, {kLabelOff}).method(0x68, {5}).put();
  for (int i = 0; i < 10; i++) drain();
  EXPECT_EQ(gcm_state.get_offset, 8u);
  unsetenv("GCM_SEMA_ACQUIRE");
}

TEST_F(Fifo, TheGamesOwnFullRingIsRecycledAndFromThenOnNearItsEnd) {
  // The game's current context, a 256 KiB ring at IO 0; nothing wraps it but the drain.
  constexpr uint32_t kPtr = 0x00090000, kCtx = 0x00090010, kEnd = kRingEa + 0x40000;
  guest_write32(kPtr, kCtx);
  guest_write32(kCtx, kRingEa);
  guest_write32(kCtx + 4, kEnd);
  guest_write32(kCtx + 12, 0);
  gcm_state.context_ptr_addr = kPtr;
  auto walk_to = [&](uint32_t current) {
    guest_write32(kCtx + 8, current);
    ring.at = 0x30000;
    gcm_state.get_offset = ring.at;
    ring.method(0x50, {1}).put();
    drain();
  };
  // Near the end but never full: not the game's own ring yet.
  walk_to(kEnd - 0x800);
  EXPECT_EQ(gcm_state.get_offset, 0x30008u);
  EXPECT_EQ(guest_read32(kCtx + 8), kEnd - 0x800);
  EXPECT_EQ(guest_read32(kEnd - 0x800), 0u);
  // Full: the jump goes into the last word, current and put go back to begin.
  uint32_t jumps = fifo_drain.back_jumps;
  testing::internal::CaptureStderr();
  walk_to(kEnd);
  std::fflush(stderr);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fifo_drain.own_ring_seen);
  EXPECT_EQ(guest_read32(kEnd - 4), 0x20000000u);
  EXPECT_EQ(guest_read32(kCtx + 8), kRingEa);
  EXPECT_EQ(guest_read32(ctl(kGcmPut)), 0u);
  EXPECT_EQ(gcm_state.get_offset, 0u);
  EXPECT_EQ(get_reg(), 0u);
  EXPECT_EQ(fifo_drain.back_jumps, jumps + 1);
  EXPECT_NE(out.find("[cellGcmSys] recycled the title's own ring (ctx=0x00090010 begin=0x30000000 end=0x30040000) "
                     "-- its callback does not\n"),
            std::string::npos)
      << out;
  // Seen once, a ring within 4 KiB of its end is recycled once the walker caught up.
  walk_to(kEnd - 0x800);
  EXPECT_EQ(guest_read32(kEnd - 0x800), 0x20000000u);
  EXPECT_EQ(guest_read32(kCtx + 8), kRingEa);
  EXPECT_EQ(gcm_state.get_offset, 0u);
  EXPECT_EQ(fifo_drain.back_jumps, jumps + 2);
  // Further from the end it is left alone.
  walk_to(kEnd - 0x2000);
  EXPECT_EQ(gcm_state.get_offset, 0x30008u);
  EXPECT_EQ(guest_read32(kCtx + 8), kEnd - 0x2000);
  gcm_state.context_ptr_addr = 0;
}

TEST_F(Fifo, RecycleOnAnotherThreadReturnsOnceTheDrainTakesTheJump) {
  // The runtime's context record: begin at IO 0x1000, current at 0x3000.
  constexpr uint32_t kCtx = 0x00090000;
  guest_write32(kCtx, kRingEa + 0x1000);
  guest_write32(kCtx + 4, kRingEa + 0x8000);
  guest_write32(kCtx + 8, kRingEa + 0x3000);
  gcm_state.get_offset = 0x3000;
  ring.put_at(0x3000);
  drain();  // this thread is the drain thread from now on
  std::atomic<bool> done{false};
  std::thread guest([&] {
    cellGcm_fifo_recycle(kCtx);
    done = true;
  });
  // The drain runs once the recycle has written its jump (the guest's commands are
  // complete before it moves put, as on the console).
  while (!__atomic_load_n(&fifo_drain.fifo_recycling, __ATOMIC_ACQUIRE) && !done) std::this_thread::yield();
  while (!done) drain();
  guest.join();
  EXPECT_EQ(guest_read32(kCtx + 8), kRingEa + 0x1000);
  EXPECT_EQ(guest_read32(kRingEa + 0x3000), 0x20001000u);
  EXPECT_EQ(gcm_state.get_offset, 0x1000u);
  EXPECT_GE(fifo_drain.back_jumps, 1u);
}

TEST_F(Fifo, RecycleOnAPpuThreadThroughTheContextCallbackReturnsOnceTheDrainTakesTheJump) {
  // A guest thread whose entry is the runtime's command-buffer callback, as a full
  // ring calls it: r3 is the context record.
  constexpr uint32_t kCtx = 0x00090000, kOpd = 0x00090100, kOut = 0x00090200, kName = 0x00090300;
  guest_write32(kCtx, kRingEa + 0x1000);
  guest_write32(kCtx + 4, kRingEa + 0x8000);
  guest_write32(kCtx + 8, kRingEa + 0x3000);
  gcm_context_callback_register();
  tw_test_put_opd(kOpd, ctl(kGcmRecycleHook), 0);
  tw_test_put_string(kName, "full ring");
  g_ppu_thread_entry_trampoline = ppu_thread_entry;
  lv2_install_syscalls(lv2_syscall_table);
  ASSERT_EQ(ppu_register_main_thread(), 1);
  ppu_context* c = tw_main_context(1);
  gcm_state.get_offset = 0x3000;
  ring.put_at(0x3000);
  drain();
  ASSERT_EQ(tw_test_syscall(c, lv2sc::sys_ppu_thread_create, kOut, kOpd, kCtx, 1000, 0x10000, 1, kName), 0u);
  uint64_t tid = guest_read64(kOut);
  // The drain runs once the recycle has written its jump and put (the guest's commands
  // are complete before it moves put), until the recycle has returned.
  for (int i = 0; i < 30000 && !__atomic_load_n(&fifo_drain.fifo_recycling, __ATOMIC_ACQUIRE); i++) host_sleep_ms(1);
  ASSERT_EQ(__atomic_load_n(&fifo_drain.fifo_recycling, __ATOMIC_ACQUIRE), 1u);
  while (__atomic_load_n(&fifo_drain.fifo_recycling, __ATOMIC_ACQUIRE)) drain();
  EXPECT_EQ(guest_read32(kCtx + 8), kRingEa + 0x1000);
  EXPECT_EQ(tw_test_syscall(c, lv2sc::sys_ppu_thread_join, tid, kOut + 8), 0u);
  EXPECT_EQ(guest_read32(kRingEa + 0x3000), 0x20001000u);
  EXPECT_EQ(gcm_state.get_offset, 0x1000u);
  EXPECT_GE(fifo_drain.back_jumps, 1u);
  EXPECT_EQ(fifo_drain.recycle_stall_reports, 0u);  // it did not give up waiting
  ppu_tb.current = nullptr;
}

TEST_F(Fifo, RecycleOnTheDrainThreadReturnsAtOnce) {
  constexpr uint32_t kCtx = 0x00090000;
  guest_write32(kCtx, kRingEa + 0x1000);
  guest_write32(kCtx + 4, kRingEa + 0x8000);
  guest_write32(kCtx + 8, kRingEa + 0x3000);
  drain();
  uint32_t jumps = fifo_drain.back_jumps;
  cellGcm_fifo_recycle(kCtx);  // would wait 2 s if it waited for itself
  EXPECT_EQ(fifo_drain.back_jumps, jumps);
  EXPECT_EQ(guest_read32(kCtx + 8), kRingEa + 0x1000);
  EXPECT_EQ(guest_read32(ctl(kGcmPut)), 0x1000u);
  EXPECT_EQ(fifo_drain.fifo_recycling, 0u);
}

// The batch path applies state runs in line: for every 3D method and a spread of
// values, one drained header leaves the handler's state as the handler's own method
// call does; so do long incrementing and non-incrementing runs and one past 0x1FFC.
TEST_F(Fifo, BatchRunsLeaveTheHandlerStateAsMethodByMethod) {
  static RsxState want;
  auto start = [&] {
    std::memset(&rsx_state, 0x5A, sizeof rsx_state);
    rsx_state.transform_constant_load = 3;
    rsx_state.program_load_pos = 16;
    fifo_drain.rsx_state_ready = true;
    want = rsx_state;
  };
  auto drain_run = [&](std::initializer_list<uint32_t> words) {
    for (uint32_t v : words) ring.word(v);
    ring.put();
    drain();
    ASSERT_EQ(gcm_state.get_offset, ring.at);
  };
  start();
  const uint32_t values[] = {0, 1, 2, 0x100, 0x80000000u, 0xFFFFFFFFu, 0x12345678u};
  for (uint32_t m = 0; m < 0x2000; m += 4) {
    if (m == 0x64 || m == 0x68 || m == 0x6C) continue;  // the drain's own semaphores
    if (ring.at > 0x1F0000) ring.at = 0, gcm_state.get_offset = 0;
    for (uint32_t v : values) {
      drain_run({(1u << 18) | m, v});
      rsx_method(&want, m, v);
      ASSERT_EQ(std::memcmp(&want, &rsx_state, sizeof want), 0) << std::hex << "method 0x" << m << " value 0x" << v;
    }
  }
  ring.at = 0;
  gcm_state.get_offset = 0;
  start();
  struct Run {
    uint32_t method, n;
    bool ni;
  } runs[] = {{0x300, 0x40, false}, {0x1D80, 16, false}, {0x1680, 32, false}, {0x310, 5, true}, {0x1FF0, 12, false}};
  uint32_t seed = 7;
  for (const Run& r : runs) {
    ring.word((r.ni ? 0x40000000u : 0) | (r.n << 18) | r.method);
    for (uint32_t i = 0; i < r.n; i++) {
      seed = seed * 1103515245u + 12345u;
      uint32_t v = i % 3 ? seed : 0;
      ring.word(v);
      uint32_t m = r.ni ? r.method : r.method + 4 * i;
      if (m < 0x2000) rsx_method(&want, m, v);
    }
    ring.put();
    drain();
    EXPECT_EQ(std::memcmp(&want, &rsx_state, sizeof want), 0) << std::hex << "run at 0x" << r.method;
  }
}

// Consecutive plain headers up to the end of an IO page, a run across it and a header
// in the next page, which maps elsewhere: every word is read through the IO map and
// every header is a step of the walk (word ring, consumed end).
TEST_F(Fifo, PlainRunsFollowTheIoMapAcrossAPageBoundary) {
  constexpr uint32_t kOther = 0x30800000;
  gcm_tables.ea_to_io[(kRingEa >> 20) + 1].store(kGcmUnmapped);
  gcm_tables.io_to_ea[1].store(uint16_t(kOther >> 20));
  gcm_tables.ea_to_io[kOther >> 20].store(1);
  auto at = [&](uint32_t io, uint32_t w) { guest_write32(io < 0x100000 ? kRingEa + io : kOther + io - 0x100000, w); };
  at(0xFFFF0, (1u << 18) | 0x1D90), at(0xFFFF4, 0x11);
  at(0xFFFF8, (2u << 18) | 0x314), at(0xFFFFC, 0xA), at(0x100000, 0xB);
  at(0x100004, (1u << 18) | 0x1D8C), at(0x100008, 0x22);
  guest_write32(kRingEa + 0x100000, 0xDEAD), guest_write32(kRingEa + 0x100008, 0xDEAD);  // what lies behind page 0
  rsx_state_reset(&rsx_state);
  fifo_drain.rsx_state_ready = true;
  gcm_state.get_offset = 0xFFFF0;
  ring.put_at(0x10000C);
  drain();
  EXPECT_EQ(gcm_state.get_offset, 0x10000Cu);
  EXPECT_EQ(rsx_state.color_clear_value, 0x11u);
  EXPECT_EQ(rsx_state.blend_sfactor, 0xAu);
  EXPECT_EQ(rsx_state.blend_dfactor, 0xBu);
  EXPECT_EQ(rsx_state.zstencil_clear_value, 0x22u);
  EXPECT_EQ(fifo_drain.last_consumed_end, 0x100008u);
  EXPECT_EQ(fifo_drain.last_drain_words, 7u);
  std::vector<uint32_t> noted;
  for (uint32_t i = 0; i < 3; i++) noted.push_back(fifo_drain.recent_words[(fifo_drain.recent_words_index - 3 + i) & 63].io);
  EXPECT_EQ(noted, (std::vector<uint32_t>{0xFFFF0, 0xFFFF8, 0x100004}));
}

// A header of 2047 data words and a jump back to it, put elsewhere: every word read,
// data words included, counts against the budget, so a drain ends after one budget
// of words and the fourth resyncs to put.
TEST_F(Fifo, DataWordsCountAgainstTheDrainBudget) {
  std::vector<uint32_t> data(2047, 0xFF00FF00u);
  ring.word((2047u << 18) | 0x40000000u | 0x1D90);
  for (uint32_t v : data) ring.word(v);
  ring.jump(0).put_at(0x100000);
  for (int d = 0; d < 3; d++) {
    uint32_t jumps = fifo_drain.back_jumps;
    drain();
    EXPECT_EQ(reason(), "caught-up");
    EXPECT_LE(uint64_t(fifo_drain.back_jumps - jumps) * 2049, 0x100000u + 2049) << d;
    EXPECT_GT(fifo_drain.back_jumps - jumps, 500u) << d;
  }
  drain();
  EXPECT_EQ(gcm_state.get_offset, 0x100000u);
}


TEST_F(Fifo, ResyncReplaysTheBackEndReleasesOfTheSkippedRangeOnAScratchState) {
  // Control-area label (the context is not main memory), offset 0x20, a red/blue swapped release.
  setenv("GCM_PARK_GRACE_MS", "0", 1);
  env_cache_reset();
  ring.jump(0).method(0x1A4, {0x56616661u}).method(0x1D6C, {0x20}).method(0x1D70, {0x11223344u}).method(0x1D74, {7});
  ring.method(0x1D6C, {0x30}).method(0x1D74, {0x99}).word(0).word(0).put();
  drain();
  EXPECT_EQ(reason(), "parked");
  drain();
  EXPECT_EQ(gcm_state.get_offset, ring.at);
  EXPECT_EQ(guest_read32(ctl(0x20)), 7u);  // the texture-read release came after the back-end one
  EXPECT_EQ(guest_read32(ctl(0x30)), 0x99u);
  EXPECT_EQ(rsx_state.begin_count, 0u);
  unsetenv("GCM_PARK_GRACE_MS");
}

TEST_F(Fifo, ResyncBackEndReleaseSwapsRedAndBlue) {
  gcm_state.get_offset = 0x00700000;  // unmapped: the resync's scan starts at the last consumed word
  fifo_drain.last_consumed_end = 0;
  ring.method(0x1A4, {0x56616661u}).method(0x1D6C, {0x40}).method(0x1D70, {0x11223344u}).word(0).word(0);
  fifo_resync("test", ring.at);
  EXPECT_EQ(guest_read32(ctl(0x40)), 0x11443322u);
  EXPECT_EQ(gcm_state.get_offset, ring.at);
}

TEST_F(Fifo, AnIoPageOverAStackGuardPageCountsAsUnmapped) {
  lv2_install_ppu_thread_syscalls(lv2_syscall_table);
  ppu_context* c = tw_main_context(7);
  constexpr uint32_t kOut = 0x00090000;
  // A joinable thread: its stack has a guard page below it, at the window's start.
  ASSERT_EQ(tw_test_syscall(c, 41, kOut, 0, 0, 1000, 0x4000, 1, 0), 0u);
  ASSERT_TRUE(ppu_stack_guard_page(0xD0000000u));
  gcm_tables.io_to_ea[2].store(0xD00);
  gcm_tables.ea_to_io[0xD00].store(2);
  ring.method(0x50, {1}).jump(0x200000).put_at(0x40);
  drain();
  EXPECT_EQ(reason(), "unmapped-JUMP");
  gcm_state.get_offset = 0x200000;
  ring.put_at(0x200100);
  drain();
  EXPECT_EQ(reason(), "no-io-mapping");
  EXPECT_EQ(gcm_state.get_offset, 0x200100u);
  EXPECT_EQ(tw_test_syscall(c, 44, guest_read64(kOut), kOut + 8), 0u);
}

// The spans of the drain, recorded through the tracer's seam.
std::vector<ftrace_span> g_spans;
int tracer_on() { return 1; }
void record_span(const ftrace_span& s) { g_spans.push_back(s); }

struct FifoSpans : Fifo {
  void SetUp() override {
    Fifo::SetUp();
    g_spans.clear();
    g_core_diag.ftrace_arm = tracer_on;
    g_core_diag.ftrace_add = record_span;
  }
  void TearDown() override {
    g_core_diag.ftrace_arm = nullptr;
    g_core_diag.ftrace_add = nullptr;
    unsetenv("GCM_SEMA_ACQUIRE");
  }
  std::vector<ftrace_span> of_kind(uint32_t k) const {
    std::vector<ftrace_span> r;
    for (auto& s : g_spans)
      if (s.kind == k) r.push_back(s);
    return r;
  }
};

TEST_F(FifoSpans, DrainFlipWordAndDrainEnd) {
  ring.word(0xFEAD0103u).method(0x50, {1}).put();
  drain();
  auto drains = of_kind(7), ends = of_kind(16), flips = of_kind(8);
  ASSERT_EQ(drains.size(), 1u);
  EXPECT_LE(drains[0].start_ns, drains[0].end_ns);
  EXPECT_EQ(drains[0].a, 0u);
  EXPECT_EQ(drains[0].b, 2u);  // stopped after the flip word
  EXPECT_EQ(drains[0].tid, 0u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].start_ns, ends[0].end_ns);
  EXPECT_EQ(ends[0].a, ring.at);  // put
  EXPECT_EQ(ends[0].b, 4u);       // get after the drain
  EXPECT_EQ(ends[0].tid, 2u);     // the end flags
  ASSERT_EQ(flips.size(), 1u);
  EXPECT_EQ(flips[0].a, 3u);
  EXPECT_EQ(flips[0].start_ns, flips[0].end_ns);
}

TEST_F(FifoSpans, AnAcquireWaitBecomesOneSpanWhenItIsSatisfied) {
  setenv("GCM_SEMA_ACQUIRE", "1", 1);
  env_cache_reset();
  ring.method(0x64, {kLabelOff}).method(0x68, {5}).method(0x50, {1}).put();
  drain();
  drain();
  EXPECT_NE(fifo_drain.sema_wait_start_ns, 0u);
  EXPECT_EQ(of_kind(7).back().a, 1u);  // a wait is pending
  EXPECT_TRUE(of_kind(5).empty());
  uint64_t started = fifo_drain.sema_wait_start_ns;
  guest_write32(ctl(kLabelOff), 5);
  drain();
  auto waits = of_kind(5);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].start_ns, started);
  EXPECT_GE(waits[0].end_ns, started);
  EXPECT_EQ(waits[0].a, kLabelOff);
  EXPECT_EQ(waits[0].b, 5u);
  EXPECT_EQ(fifo_drain.sema_wait_start_ns, 0u);
  EXPECT_EQ(of_kind(7).back().a, 0u);
}

TEST_F(FifoSpans, NothingIsRecordedWhileTheTracerIsOff) {
  g_core_diag.ftrace_arm = nullptr;
  ring.word(0xFEAD0101u).put();
  drain();
  EXPECT_TRUE(g_spans.empty());
}

// Routing between the live-draw feed and the method handler.
std::vector<std::pair<uint32_t, uint32_t>> g_fed;
void record_feed(uint32_t m, uint32_t v) { g_fed.push_back({m, v}); }
int live_switch_on() { return 1; }

struct LiveRouting : Fifo {
  void live(bool came_up, const char* sw = nullptr) {
    gcm_renderer.live_draw_enabled = live_switch_on;
    gcm_renderer.feed_method = record_feed;
    live_draw_active = came_up;
    if (sw) setenv(sw, "1", 1);
    env_cache_reset();
    g_fed.clear();
  }
  void TearDown() override {
    gcm_renderer = gcm_renderer_hooks{};
    live_draw_active = false;
    for (const char* v : {"GCM_LIVE_LEGACY_STATE", "GCM_SUBCH7"}) unsetenv(v);
  }
  bool fed(uint32_t m, uint32_t v) const {
    for (auto& e : g_fed)
      if (e.first == m && e.second == v) return true;
    return false;
  }
  void ring_of_state_sync_and_flip() {
    ring.method(0x1D90, {0xFF00FF00u}).method(0x50, {7}).method(0x300, {0x55}, 2).word(0xFEAD0100u).put();
  }
};

TEST_F(LiveRouting, LiveDrawFeedsEveryMethodAndTheHandlerOnlySynchronisation) {
  live(true);
  ring_of_state_sync_and_flip();
  drain();
  EXPECT_TRUE(fed(0x1D90, 0xFF00FF00u));
  EXPECT_TRUE(fed(0x50, 7));
  EXPECT_TRUE(fed(0x1D8C, 0xFFFFFF00u));     // the flip word's depth-stencil clear value
  EXPECT_TRUE(fed((2u << 13) | 0x300, 0x55));  // a 2D subchannel through the general path
  EXPECT_EQ(rsx_state.color_clear_value, 0u);
  EXPECT_EQ(rsx_state.zstencil_clear_value, 0xFFFFFF00u);  // reaches the handler whatever the routing
  EXPECT_EQ(guest_read32(ctl(kGcmRef)), 7u);
}

TEST_F(LiveRouting, AFailedLiveDrawStartRoutesEverythingToTheHandler) {
  live(false);
  ring_of_state_sync_and_flip();
  drain();
  EXPECT_TRUE(g_fed.empty());
  EXPECT_EQ(rsx_state.color_clear_value, 0xFF00FF00u);
  EXPECT_EQ(guest_read32(ctl(kGcmRef)), 7u);
}

TEST_F(LiveRouting, LegacyStateSwitchFeedsBoth) {
  live(true, "GCM_LIVE_LEGACY_STATE");
  ring_of_state_sync_and_flip();
  drain();
  EXPECT_TRUE(fed(0x1D90, 0xFF00FF00u));
  EXPECT_EQ(rsx_state.color_clear_value, 0xFF00FF00u);
}

uint64_t g_fed_words = 0;
TEST_F(LiveRouting, EveryFedDataWordCountsAgainstTheBudget) {
  live(true);
  gcm_renderer.feed_method = [](uint32_t, uint32_t) { g_fed_words++; };
  g_fed_words = 0;
  ring.word((2047u << 18) | 0x40000000u | 0x1D90);
  for (uint32_t i = 0; i < 2047; i++) ring.word(i);
  ring.jump(0).put_at(0x100000);
  drain();
  EXPECT_LE(g_fed_words, 0x100000u);
  EXPECT_GT(g_fed_words, 0x100000u - 2 * 2049);
  // The drain's own count holds every word it fed, and the budget stopped it.
  EXPECT_GE(fifo_drain.last_drain_words, g_fed_words);
  EXPECT_LE(fifo_drain.last_drain_words, 0x100000u);
}

// Random rings of jumps, calls, returns, words near 4 GiB and long runs: every drain
// ends. With live-draw on, every data word of a 3D run is also fed to the renderer,
// which counts them apart from the drain: at most one budget. (A plain drain's budget
// is DataWordsCountAgainstTheDrainBudget's.)
TEST_F(LiveRouting, HostileRingsEndWithinTheBudget) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 8; round++) {
    SetUp();
    bool counted = round % 2;
    if (counted) {
      live(true);
      gcm_renderer.feed_method = [](uint32_t, uint32_t) { g_fed_words++; };
    }
    for (uint32_t i = 0; i < 0x4000; i++) {
      uint32_t w = rng();
      switch (rng() % 6) {
        case 0: w = 0x20000000u | (w & 0xFFFC); break;        // jumps inside the ring
        case 1: w = (w & 0xFFFC) | 2; break;                    // calls
        case 2: w = round < 4 ? 0xFFFFFFFCu | (w & 3) : 0x00020000; break;  // near 4 GiB (first rounds)
        case 3: w = 0x00020000; break;                          // returns
        default:                                                // long runs, both kinds
          w = (w & 0x1FFC0000u) | (w & 1 ? 0x40000000u | 0x1D90 : 0x300);
          break;
      }
      guest_write32(kRingEa + 4 * i, w);
    }
    // The walk never leaves the ring on its own; put lies beyond it.
    guest_write32(kRingEa + 0x10000, 0x20000000u);
    guest_write32(ctl(kGcmPut), 0x100000);
    for (int d = 0; d < 2; d++) {
      g_fed_words = 0;
      drain();
      if (counted) {
        EXPECT_LE(g_fed_words, 0x100000u) << "round " << round << " drain " << d;
      }
    }
    TearDown();
  }
}

TEST_F(LiveRouting, PerMethodRoutingFeedsOtherSubchannelsButNotUserCommands) {
  live(true, "GCM_SUBCH7");
  ring.method(0x1D90, {0xFF00FF00u}).method(0x300, {0x55}, 2).method(0xB00, {0x42}, 7).put();
  drain();
  EXPECT_TRUE(fed(0x1D90, 0xFF00FF00u));
  EXPECT_TRUE(fed((2u << 13) | 0x300, 0x55));
  EXPECT_FALSE(fed((7u << 13) | 0xB00, 0x42));
  EXPECT_EQ(rsx_state.color_clear_value, 0xFF00FF00u);  // no fast live path: the handler gets everything
}


// The drain's diagnostic switches: a table of switches, a ring, and the lines they print.
struct DiagCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  void (*build)(RingWriter&);
  int drains;
  std::vector<std::string> expect;  // in standard error and output together
  std::vector<std::string> absent;
};

std::string g_gate_file() { return ::testing::TempDir() + "tw_gate_" + std::to_string(getpid()); }

const DiagCase kDiagCases[] = {
    {"subchannel 7 words",
     {{"GCM_SUBCH7", "1"}},
     [](RingWriter& r) { r.method(0x100, {5}, 7).put(); },
     1,
     {"[subch7] method=0x0100 data=0x00000005\n"},
     {}},
    {"a new SET_OBJECT handle once per change",
     {{"GCM_OBJDBG", "1"}},
     [](RingWriter& r) { r.method(0, {0x31337}, 2).method(0, {0x31337}, 2).method(0, {0x42}, 2).put(); },
     1,
     {"[GCM-OBJ] subch=2 SET_OBJECT handle=0x00031337\n", "[GCM-OBJ] subch=2 SET_OBJECT handle=0x00000042\n"},
     {}},
    {"value watch",
     {{"GCM_VAL_WATCH", "ABCD1234"}},
     [](RingWriter& r) { r.method(0x50, {1}).method(0x1D90, {0xABCD1234u}).put(); },
     1,
     {"[valwatch] subch=0 method=0x1D90 = 0xABCD1234 get=0x8\n"},
     {"method=0x0050"}},
    {"reference scan once put passes 0x19EF",
     {{"GCM_SCANREF", "1"}},
     [](RingWriter& r) {
       r.method(0x50, {1}).method(0x50, {2});
       r.put_at(0x2000);
     },
     2,
     {"[SCANREF] io=00000000 w=00040050 count=1 arg=00000001\n", "[SCANREF] 2 SET_REFERENCE in 0..00002000\n"},
     {}},
    {"snapshots of the next N drains",
     {{"GCM_FIFO_SNAP", "1"}},
     [](RingWriter& r) { r.method(0x50, {7}).put(); },
     2,
     {"[SNAP] get=00000000 put=00000008\n", "[SNAP]  get+0   io=00000000 w=00040050   put+0   io=00000008 w=00000000\n",
      "[SNAP]  get+4   io=00000004 w=00000007"},
     {"[SNAP] get=00000008"}},
    {"drain start and end lines of every N-th drain",
     {{"GCM_DRAINDBG", "1"}, {"GCM_DRAINDBG_EVERY", "1"}},
     [](RingWriter& r) { r.method(0x50, {7}).method(0x50, {8}).put(); },
     1,
     {"[DRAIN] getoff=00000000 put=00000010 ref=00000000 ctx.current=00000000\n",
      "[DRAINEND] caught-up: 00000000 -> 00000010 (16 bytes), put=00000010\n"},
     {}},
    {"zero words whose alias holds a word",
     {{"GCM_WORD_STATS", "100"}},
     [](RingWriter& r) {
       guest_write32(0x11000004, 0xDEADBEEFu);
       r.word(0).word(0).method(0x50, {1}).put();
     },
     1,
     {"[io2ea-mismatch] io=00000004 walker_ea=30000004 (w=0) alias=11000004 w=DEADBEEF\n"},
     {"io=00000000 walker"}},
    {"200000 subchannel-0 headers give the histogram once",
     {{"TCONST_FIFO", "1"}},
     [](RingWriter& r) {
       for (int i = 0; i < 200000; i++) r.word(0x00001F00);
       r.method(0x50, {1}).put();
     },
     1,
     {"[TCFIFO] method histogram (blocks, dwords):\n", "[TCFIFO]   0x1F00    200000 blocks          0 dwords\n"},
     {"0x0050"}},
    {"live feed counts",
     {{"RSX_LIVE_FEED_DBG", "1"}},
     [](RingWriter& r) {
       for (int i = 0; i < 100; i++) {
         r.word(0x40000000u | (2047u << 18) | 0x1808);
         for (int k = 0; k < 2047; k++) r.word(0);
       }
       r.put();
     },
     1,
     {"[feed] begin_end=200000 draw_arrays=0 draw_index=0\n"},
     {}},
};

TEST_F(Fifo, DiagnosticSwitches) {
  for (const DiagCase& c : kDiagCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (auto& e : c.env) setenv(e.first, e.second, 1);
    env_cache_reset();
    RingWriter r;
    c.build(r);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (int i = 0; i < c.drains; i++) drain();
    std::fflush(stdout);
    std::fflush(stderr);
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    for (auto& e : c.env) unsetenv(e.first);
    for (const std::string& x : c.expect) EXPECT_NE(out.find(x), std::string::npos) << x << "\n" << out.substr(0, 4000);
    for (const std::string& x : c.absent) EXPECT_EQ(out.find(x), std::string::npos) << x;
  }
}

TEST_F(Fifo, SubchannelGatePrintsWhileItsFileExists) {
  std::string gate = g_gate_file();
  std::remove(gate.c_str());
  setenv("GCM_SUBCH_GATE", gate.c_str(), 1);
  env_cache_reset();
  auto run = [&](uint32_t value) {
    RingWriter r;
    r.at = gcm_state.get_offset;
    r.method(0x210, {value}).method(0x1D90, {value}).method(0x304, {value}, 3).put();
    testing::internal::CaptureStderr();
    drain();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
  };
  std::string closed = run(1);
  EXPECT_EQ(closed.find("[surfreg]"), std::string::npos);
  std::FILE* f = std::fopen(gate.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // Looked for again at the 256th use.
  std::string open;
  for (uint32_t v = 2; v < 200 && open.find("[surfreg]") == std::string::npos; v++) open = run(v);
  EXPECT_NE(open.find("[surfreg] 0x0210 = 0x"), std::string::npos) << open;
  EXPECT_NE(open.find("[subch] 3 0x0304 = 0x"), std::string::npos) << open;
  EXPECT_EQ(open.find("0x1D90"), std::string::npos) << open;
  std::remove(gate.c_str());
  unsetenv("GCM_SUBCH_GATE");
}

TEST_F(Fifo, ContextAndRingDiagnostics) {
  // The game's current context: its ring ends at IO 0x100.
  constexpr uint32_t kPtr = 0x00090000, kCtx = 0x00090010;
  guest_write32(kPtr, kCtx);
  guest_write32(kCtx, kRingEa);
  guest_write32(kCtx + 4, kRingEa + 0x100);
  guest_write32(kCtx + 8, kRingEa + 0x40);
  guest_write32(kCtx + 12, 0x1234);
  gcm_state.context_ptr_addr = kPtr;
  setenv("GCM_CTXDBG", "1", 1);
  setenv("GCM_RING_DBG", "1", 1);
  env_cache_reset();
  ring.at = 0xF8;
  ring.method(0x50, {1}).method(0x50, {2}).put();
  gcm_state.get_offset = 0xF8;
  testing::internal::CaptureStderr();
  drain();
  drain();
  std::fflush(stderr);
  std::string out = testing::internal::GetCapturedStderr();
  gcm_state.context_ptr_addr = 0;
  unsetenv("GCM_CTXDBG");
  unsetenv("GCM_RING_DBG");
  EXPECT_NE(out.find("[CTX] gCellGcmCurrentContext@0x00090000 -> 0x00090010  begin=30000000 end=30000100 "
                     "current=30000040 callback=00001234  (ours=0x00000000)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("[CTX]", out.find("[CTX]") + 1), std::string::npos) << "printed only on a change";
  EXPECT_NE(out.find("[RING] walker passed ring end io=00000100: get=00000100 prev=000000F8 put=00000108"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[RING]   io=000000F8 w=00040050\n"), std::string::npos) << out;
}

}  // namespace
