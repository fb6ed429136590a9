// SPURS event flags, queues and the parked-task tables through hle_call: delivery to
// SPU task wait slots, PPU waits released by sets from other threads and by SPU
// atomic stores to the flag's line, try waits, the 64 sync slots, re-initialisation
// under a waiter, queue size and pushes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "spu/spu_mfc.h"
#include "spu/spurs.h"
#include "spu/spurs_taskset.h"
#include "tests/spu/spu_fixture.h"
#include "tests/spu/spu_mfc_fixture.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {
using clk = std::chrono::steady_clock;

constexpr uint32_t kTaskset = 0x00E00000;
// The largest test uses 65 flags, the last at 0x00E14000, which stays below kQueue.
constexpr uint32_t kFlag = 0x00E10000;  // flags 0x100 apart
constexpr uint32_t kQueue = 0x00E20000, kBuf = 0x00E21000, kData = 0x00E22000, kOut = 0x00E23000;
constexpr uint32_t kPattern = 0x00E23100;

uint64_t e(uint32_t code) { return lv2_err(code); }
uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args); }

// Gives each test empty guest space, freshly registered calls and cleared taskset and event flag
// state, then drives the library through call() and reads the results straight from guest memory.
class EventFlag : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    // The tables are emptied before the calls are registered; the other order would wipe the
    // registrations.
    hle_tables_reset();
    ppu_hle_register_all();
    spurs_taskset_reset_for_tests();
    spurs_event_flag_reset_for_tests();
    // The signalled task bits checked by the tests lie in this range, from +0x40.
    guest_fill(kTaskset, 0, 0x80);
  }
  // ASSERT needs a void function and returns only from this helper: a failed initialisation marks
  // the test as failed but the caller carries on.
  static void init(uint32_t flag, uint32_t clear_mode = 0, uint32_t direction = 0) {
    ASSERT_EQ(call("cellSpursEventFlagInitialize", {kTaskset, flag, clear_mode, direction}), 0u);
  }
  // An SPU task's wait slot j as the SPU side of the library fills it.
  static void slot(uint32_t flag, uint32_t j, uint16_t mask, bool and_mode, uint8_t task) {
    // Slots are numbered from the top bit, so slot 0 is 0x8000 and slot 3 is 0x1000. The same bit
    // marks the slot as used at +8 and, for an AND wait, at +10.
    uint16_t b = uint16_t(0x8000u >> j);
    guest_write16(flag + 8, uint16_t(guest_read16(flag + 8) | b));
    if (and_mode) guest_write16(flag + 10, uint16_t(guest_read16(flag + 10) | b));
    // Slot j has a 16-bit event mask in the array at +16 and a one-byte task number in the array
    // at +80.
    guest_write16(flag + 16 + 2 * j, mask);
    guest_write8(flag + 80 + j, task);
  }
  static uint64_t wait(uint32_t flag, uint16_t pattern, uint32_t mode, const char* row = "cellSpursEventFlagWait") {
    // The pattern cell is both input and output: a successful wait replaces it with the delivered
    // bits, so it is written again before every call.
    guest_write16(kPattern, pattern);
    return call(row, {flag, kPattern, mode});
  }
};
}  // namespace

TEST_F(EventFlag, initialize_writes_the_line_and_rejects_bad_addresses) {
  // Filling with 0xCC first makes the zero checks below prove that initialisation writes those
  // bytes.
  guest_fill(kFlag, 0xCC, 128);
  init(kFlag, 1, 2);
  // Direction and clear mode sit in the opposite order to the arguments, at +14 and +15.
  EXPECT_EQ(guest_read8(kFlag + 14), 2u);
  EXPECT_EQ(guest_read8(kFlag + 15), 1u);
  EXPECT_EQ(guest_read64(kFlag + 112), uint64_t(kTaskset));
  for (uint32_t off = 0; off < 14; off++) EXPECT_EQ(guest_read8(kFlag + off), 0u) << off;
  EXPECT_EQ(spurs_line_kick_hook, &spurs_line_kick);
  ASSERT_EQ(call("cellSpursEventFlagGetDirection", {kFlag, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 2u);
  // The flag must start on a 128-byte boundary; an offset of 64 is not enough.
  EXPECT_EQ(call("cellSpursEventFlagInitialize", {kTaskset, kFlag + 64, 0, 0}), e(kTaskErrAlign));
  EXPECT_EQ(call("cellSpursEventFlagInitialize", {kTaskset, 0, 0, 0}), e(kTaskErrNull));
  // The underscore form takes one more leading argument, so the flag address is the third value
  // here.
  EXPECT_EQ(call("_cellSpursEventFlagInitialize", {0, kTaskset, 0, 0, 0}), e(kTaskErrNull));
  // 128 bytes from 0xFFFFFFC0 would run past the 32-bit address range. The address is also off the
  // 128-byte boundary, but the bounds error is the one reported.
  EXPECT_EQ(call("cellSpursEventFlagSet", {0xFFFFFFC0u, 1}), e(kTaskErrBounds));
  // Only the successful initialisation holds a sync slot; the rejected calls took none.
  EXPECT_EQ(spurs_sync_slots_in_use(), 1u);
}

TEST_F(EventFlag, or_slot_is_satisfied_by_one_of_its_bits_and_an_and_slot_is_not) {
  struct {
    bool and_mode;
    uint16_t events, pend, received;
    uint32_t signalled;  // word at taskset +0x40
  } cases[] = {{false, 0x0000, 0x8000, 0x0001, 0x00800000}, {true, 0x0001, 0x0000, 0x0000, 0}};
  for (auto& c : cases) {
    // Starts each row from a fresh flag and taskset, so a signal from the OR case cannot pass for
    // one from the AND case.
    spurs_event_flag_reset_for_tests();
    guest_fill(kTaskset, 0, 0x80);
    init(kFlag);
    slot(kFlag, 0, 0x0003, c.and_mode, 8);
    ASSERT_EQ(call("cellSpursEventFlagSet", {kFlag, 0x0001}), 0u);
    EXPECT_EQ(guest_read16(kFlag), c.events) << c.and_mode;
    EXPECT_EQ(guest_read16(kFlag + 2), c.pend) << c.and_mode;
    EXPECT_EQ(guest_read16(kFlag + 48), c.received) << c.and_mode;
    EXPECT_EQ(guest_read32(kTaskset + 0x40), c.signalled) << c.and_mode;
  }
  // Manual clear mode keeps the delivered bits; an AND slot takes all of its bits.
  spurs_event_flag_reset_for_tests();
  init(kFlag, 1);
  // Task 40 is bit 8 of the second signal word, so it shows up at +0x44 as 0x00800000.
  slot(kFlag, 3, 0x0006, true, 40);
  ASSERT_EQ(call("cellSpursEventFlagSet", {kFlag, 0x0002}), 0u);
  // Half of the mask is not enough for an AND slot; the second set below completes it.
  EXPECT_EQ(guest_read16(kFlag + 2), 0u);
  ASSERT_EQ(call("cellSpursEventFlagSet", {kFlag, 0x0004}), 0u);
  EXPECT_EQ(guest_read16(kFlag + 2), 0x1000u);
  // Received bits are kept as one halfword per slot from +48, so slot 3 is at +54.
  EXPECT_EQ(guest_read16(kFlag + 48 + 6), 0x0006u);
  EXPECT_EQ(guest_read16(kFlag), 0x0006u);
  EXPECT_EQ(guest_read32(kTaskset + 0x44), 0x00800000u);
}

TEST_F(EventFlag, ppu_and_wait_is_released_by_a_set_from_another_thread) {
  init(kFlag);
  // Half of the pattern is present before the waiter starts, so an AND wait that accepted any bit
  // would return at once.
  ASSERT_EQ(call("cellSpursEventFlagSet", {kFlag, 0x0002}), 0u);
  std::atomic<bool> woke{false};
  tw_guest_thread waiter(2, [&](ppu_context*) {
    guest_write16(kPattern, 0x0006);
    EXPECT_EQ(tw_test_hle_call("cellSpursEventFlagWait", {kFlag, kPattern, 1}, 0x28000), 0u);
    woke = true;
  });
  // The waiter keeps blocking on 0x0002 alone.
  for (int i = 0; i < 20 && !woke.load(); i++) std::this_thread::yield();
  // This holds whether or not the waiter has reached its wait yet, because 0x0006 is not complete
  // until the next set.
  EXPECT_FALSE(woke.load());
  ASSERT_EQ(call("cellSpursEventFlagSet", {kFlag, 0x0004}), 0u);
  // Joining first makes the checks on the pattern and the flag run after the wait has written
  // both.
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(guest_read16(kPattern), 0x0006u);
  EXPECT_EQ(guest_read16(kFlag), 0u);  // clear mode 0 took the pattern
}

TEST_F(EventFlag, an_spu_atomic_store_to_the_flag_line_wakes_a_ppu_waiter) {
  init(kFlag, 1);
  std::atomic<bool> woke{false};
  tw_guest_thread waiter(2, [&](ppu_context*) {
    guest_write16(kPattern, 0x0100);
    EXPECT_EQ(tw_test_hle_call("cellSpursEventFlagWait", {kFlag, kPattern, 0}, 0x28000), 0u);
    woke = true;
  });
  // The SPU side: GETLLAR the flag's line, set bit 0x0100 in events, PUTLLUC.
  auto spu = tw_spu_context(7);
  // The tests' MFC helper latches the address, size and tag before the command word, so one call
  // is a complete transfer of the 128-byte line to local store 0x1000.
  tw_mfc(spu.get(), 0xD0, 0x1000, kFlag, 128);
  // The events halfword is big-endian at the start of the line, so bit 0x0100 is bit 0x01 of the
  // first byte.
  spu->ls[0x1000] |= 0x01;
  // No event flag call is made on this side: a sleeping waiter depends on the store itself to wake
  // it. PUTLLUC is unconditional, so it does not need the reservation to have survived.
  tw_mfc(spu.get(), 0xB0, 0x1000, kFlag, 128);
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(guest_read16(kPattern), 0x0100u);
  EXPECT_EQ(guest_read16(kFlag), 0x0100u);  // manual clear mode
  spu_ctx_release(spu.get());
}

TEST_F(EventFlag, try_wait_answers_busy_and_writes_nothing) {
  init(kFlag);
  ASSERT_EQ(call("cellSpursEventFlagSet", {kFlag, 0x0010}), 0u);
  // An OR try with 0x0003 shares no bit with the stored 0x0010, and the pattern cell has to keep
  // its input.
  EXPECT_EQ(wait(kFlag, 0x0003, 0, "cellSpursEventFlagTryWait"), e(kTaskErrBusy));
  EXPECT_EQ(guest_read16(kPattern), 0x0003u);
  // The AND try has 0x0010 but lacks 0x0001; a partial match must not consume the bit it has.
  EXPECT_EQ(wait(kFlag, 0x0011, 1, "cellSpursEventFlagTryWait"), e(kTaskErrBusy));
  EXPECT_EQ(guest_read16(kFlag), 0x0010u);
  EXPECT_EQ(wait(kFlag, 0x0011, 0, "cellSpursEventFlagTryWait"), 0u);
  // The cell receives the bits that were matched, 0x0010, not the 0x0011 that was asked for.
  EXPECT_EQ(guest_read16(kPattern), 0x0010u);
  EXPECT_EQ(guest_read16(kFlag), 0u);
  ASSERT_EQ(call("cellSpursEventFlagSet", {kFlag, 0x00F0}), 0u);
  ASSERT_EQ(call("cellSpursEventFlagClear", {kFlag, 0x0030}), 0u);
  // Clear removes only the named bits: 0x00F0 without 0x0030 leaves 0x00C0.
  EXPECT_EQ(guest_read16(kFlag), 0x00C0u);
  EXPECT_EQ(call("cellSpursEventFlagTryWait", {kFlag, 0, 0}), e(kTaskErrNull));
}

TEST_F(EventFlag, the_65th_flag_gets_no_sync_slot) {
  // Takes 63 of the 64 slots and leaves one for the flag claimed on first use.
  for (uint32_t i = 0; i < 63; i++) init(kFlag + 0x100 * i);
  // The 64th is used before its initialisation: a slot is claimed for it.
  ASSERT_EQ(call("cellSpursEventFlagSet", {kFlag + 0x100 * 63, 1}), 0u);
  EXPECT_EQ(spurs_sync_slots_in_use(), 64u);
  const uint32_t extra = kFlag + 0x100 * 64;
  // With the table full, using an unknown flag and initialising one fail with different codes:
  // NoInit for set, clear and wait, NoId for initialise.
  EXPECT_EQ(call("cellSpursEventFlagSet", {extra, 1}), e(kTaskErrNoInit));
  EXPECT_EQ(call("cellSpursEventFlagClear", {extra, 1}), e(kTaskErrNoInit));
  EXPECT_EQ(wait(extra, 1, 0), e(kTaskErrNoInit));
  EXPECT_EQ(call("cellSpursEventFlagInitialize", {kTaskset, extra, 0, 0}), e(kTaskErrNoId));
  spurs_eventflag_autoslot(extra, 1);  // the taskset path drops the set
  // This path returns no error that is checked here, so the untouched events word is the evidence
  // that the set was dropped.
  EXPECT_EQ(guest_read16(extra), 0u);
  // A flag initialised again keeps its slot.
  init(kFlag);
  // Initialising a known flag works even with a full table and does not count it twice.
  EXPECT_EQ(spurs_sync_slots_in_use(), 64u);
}

// The flag is never initialised, so the first set claims its slot and eight threads race to be
// first. Each must find the slot that the winner took.
TEST_F(EventFlag, first_uses_of_one_flag_from_many_threads_take_one_slot) {
  {
    std::vector<std::unique_ptr<tw_guest_thread>> threads;
    for (int t = 0; t < 8; t++)
      threads.push_back(std::make_unique<tw_guest_thread>(t + 1, [t](ppu_context*) {
        for (int k = 0; k < 50; k++)
          tw_test_hle_call("cellSpursEventFlagSet", {kFlag, 1u << (t % 16)}, 0x28000 + 0x1000 * t);
      }));
  }
  EXPECT_EQ(spurs_sync_slots_in_use(), 1u);
  // Threads 0 to 7 set one bit each and nobody waits, so the bits add up to 0x00FF. A lost update
  // would leave a gap.
  EXPECT_EQ(guest_read16(kFlag), 0x00FFu);
}

TEST_F(EventFlag, initialising_again_under_a_sleeping_waiter_keeps_it_wakeable) {
  init(kFlag);
  std::atomic<bool> woke{false};
  tw_guest_thread waiter(2, [&](ppu_context*) {
    guest_write16(kPattern, 0x0001);
    EXPECT_EQ(tw_test_hle_call("cellSpursEventFlagWait", {kFlag, kPattern, 1}, 0x28000), 0u);
    woke = true;
  });
  // The waiter may fall asleep before, between or after these calls; in each case the later set
  // has to reach it.
  for (int i = 0; i < 8; i++) init(kFlag);
  EXPECT_FALSE(woke.load());
  // The pattern is this single bit, so one set completes the AND wait.
  ASSERT_EQ(call("cellSpursEventFlagSet", {kFlag, 0x0001}), 0u);
  waiter.join();
  EXPECT_TRUE(woke.load());
}

TEST_F(EventFlag, a_set_with_no_wait_slot_wakes_parked_tasks_or_leaves_a_pending_wake) {
  setenv("SPURS_EF_WAKE_PARKED", "1", 1);
  // Switches are cached after they are read, so the cache is dropped after setenv for the new
  // value to be seen.
  env_cache_reset();
  init(kFlag, 0, 2);
  // The parked task is matched through an object 128 bytes before the flag, so that is the address
  // it is parked on.
  const uint32_t object = kFlag - 128;
  spurs_parked_add(kTaskset, 6, object);
  spurs_parked_add(kTaskset, 9, object + 0x1000);  // another object: not woken
  EXPECT_EQ(spurs_parked_count(), 2u);
  EXPECT_TRUE(spurs_parked_on_line(kTaskset + 0x40));
  ASSERT_EQ(call("cellSpursEventFlagSet", {kFlag, 0x0001}), 0u);
  // Only task 6 is signalled, as 0x80000000 >> 6. Task 9 would have added 0x00400000.
  EXPECT_EQ(guest_read32(kTaskset + 0x40), 0x02000000u);
  // The set's bits are owed to the object until its task resumes.
  EXPECT_EQ(spurs_owed_bits_take(object), 0x0001u);
  EXPECT_EQ(spurs_owed_bits_take(object), 0u);
  // Both rows go away here, so the set below finds nobody parked and takes the other path.
  spurs_parked_remove(kTaskset, 6);
  spurs_parked_remove(kTaskset, 9);
  EXPECT_EQ(spurs_parked_count(), 0u);
  // Nobody parked: the wake is kept for the next task about to park.
  ASSERT_EQ(call("cellSpursEventFlagSet", {kFlag, 0x0002}), 0u);
  // One set leaves one pending wake, and taking it uses it up.
  EXPECT_EQ(spurs_pending_wake_take(kTaskset), 1);
  EXPECT_EQ(spurs_pending_wake_take(kTaskset), 0);
}

TEST_F(EventFlag, parks_and_wakes_from_many_threads_lose_no_row) {
  constexpr int kThreads = 8, kRounds = 500;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([t] {
        for (int k = 0; k < kRounds; k++) {
          // Each thread parks its own task number, so after its own remove no row of that thread
          // may remain.
          spurs_parked_add(kTaskset, uint32_t(t), 0);
          spurs_parked_wake(kTaskset, 0);
          // Threads t and t + 4 share one of four objects but add different bits, so concurrent
          // adds to one entry must be merged.
          spurs_owed_bits_add(0x1000 + 0x80 * (t % 4), 1u << t);
          spurs_pending_wake_add(kTaskset + 0x100 * t);
          // Add and take are paired on a taskset address of the thread's own, so nothing is left
          // for the final check.
          spurs_pending_wake_take(kTaskset + 0x100 * t);
          spurs_parked_remove(kTaskset, uint32_t(t));
        }
      });
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(spurs_parked_count(), 0u);
  uint32_t bits = 0;
  for (int g = 0; g < 4; g++) bits |= spurs_owed_bits_take(0x1000 + 0x80 * g);
  // Bits 0 to 7 come back from the four objects together, which gives 0xFF only if no add was
  // lost.
  EXPECT_EQ(bits, 0xFFu);
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(spurs_pending_wake_take(kTaskset + 0x100 * t), 0);
}

TEST_F(EventFlag, queue_size_counts_modulo_twice_the_depth_with_complemented_positions) {
  ASSERT_EQ(call("_cellSpursQueueInitialize", {0, kTaskset, kQueue, kBuf, 16, 4, 0}), 0u);
  // The element count is stored at +12 and the element size at +16, the reverse of the argument
  // order.
  EXPECT_EQ(guest_read32(kQueue + 12), 4u);
  EXPECT_EQ(guest_read32(kQueue + 16), 16u);
  EXPECT_EQ(guest_read64(kQueue + 24), uint64_t(kBuf));
  EXPECT_EQ(guest_read64(kQueue + 112), uint64_t(kTaskset));
  struct {
    uint32_t pop, push, want;
  } cases[] = {{3, 1, 6}, {1, 3, 2}, {~3u, 1, 6}, {3, ~1u, 6}, {0, 0, 0}};
  for (auto& c : cases) {
    guest_write32(kQueue, c.pop);
    guest_write32(kQueue + 4, c.push);
    ASSERT_EQ(call("cellSpursQueueSize", {kQueue, kOut}), 0u);
    EXPECT_EQ(guest_read32(kOut), c.want) << c.pop << " " << c.push;
  }
  EXPECT_EQ(call("cellSpursQueueSize", {kQueue + 4, kOut}), e(kTaskErrAlign));
  // A depth with the top bit set is refused when the queue is read, not only when it is created.
  guest_write32(kQueue + 12, 0x80000004u);
  EXPECT_EQ(call("cellSpursQueueSize", {kQueue, kOut}), e(kTaskErrInval));
  EXPECT_EQ(call("_cellSpursQueueInitialize", {0, kTaskset, kQueue, kBuf, 0, 4, 0}), e(kTaskErrInval));
  // size x depth is taken in 64 bits: a buffer that would wrap is out of bounds.
  EXPECT_EQ(call("_cellSpursQueueInitialize", {0, kTaskset, kQueue, kBuf, 0x10000, 0x10000, 0}), e(kTaskErrBounds));
}

TEST_F(EventFlag, pushes_are_dropped_without_the_switch) {
  ASSERT_EQ(call("_cellSpursQueueInitialize", {0, kTaskset, kQueue, kBuf, 16, 4, 0}), 0u);
  guest_fill(kData, 0x5A, 16);
  // The call still answers 0, so only the unchanged push position and buffer show that the element
  // was dropped.
  EXPECT_EQ(call("cellSpursQueuePushBody", {kQueue, kData, 1}), 0u);
  EXPECT_EQ(guest_read32(kQueue + 4), 0u);
  EXPECT_EQ(guest_read8(kBuf), 0u);
}

TEST_F(EventFlag, pushes_with_the_switch_fill_the_ring_wake_a_waiting_task_and_stop_when_full) {
  setenv("SPURS_QUEUE_PUSH", "1", 1);
  env_cache_reset();
  // Depth 2 makes the ring full after two pushes.
  ASSERT_EQ(call("_cellSpursQueueInitialize", {0, kTaskset, kQueue, kBuf, 16, 2, 0}), 0u);
  // Two tasks wait on the queue, first 4 then 7.
  guest_write8(kQueue + 32, 2);
  guest_write8(kQueue + 33, 4);
  guest_write8(kQueue + 34, 7);
  for (uint32_t i = 0; i < 3; i++) guest_fill(kData + 16 * i, uint8_t(0x10 + i), 16);
  ASSERT_EQ(call("cellSpursQueuePushBody", {kQueue, kData, 1}), 0u);
  // The first push wakes task 4, bit 0x80000000 >> 4; task 7 then moves to the front of the list.
  EXPECT_EQ(guest_read32(kTaskset + 0x40), 0x08000000u);
  EXPECT_EQ(guest_read8(kQueue + 32), 1u);
  EXPECT_EQ(guest_read8(kQueue + 33), 7u);
  ASSERT_EQ(call("cellSpursQueuePushBody", {kQueue, kData + 16, 1}), 0u);
  EXPECT_EQ(guest_read8(kQueue + 32), 0u);
  EXPECT_EQ(guest_read32(kQueue + 4), 2u);
  EXPECT_EQ(guest_read8(kBuf), 0x10u);
  EXPECT_EQ(guest_read8(kBuf + 16), 0x11u);
  // Full: nothing is overwritten.
  EXPECT_EQ(call("cellSpursQueuePushBody", {kQueue, kData + 32, 1}), e(kTaskErrBusy));
  EXPECT_EQ(guest_read8(kBuf), 0x10u);
  // A refused push must leave the position alone as well as the data.
  EXPECT_EQ(guest_read32(kQueue + 4), 2u);
  // Once the reader took one, the next push wraps to element 0.
  guest_write32(kQueue, 1);
  ASSERT_EQ(call("cellSpursQueuePushBody", {kQueue, kData + 32, 1}), 0u);
  EXPECT_EQ(guest_read8(kBuf), 0x12u);
  // The position goes on to 3 although the data went to element 0, since positions count modulo 4
  // and the element is the position modulo 2. That is how a full ring is told from an empty one.
  EXPECT_EQ(guest_read32(kQueue + 4), 3u);
  // A depth edited into the queue line cannot send the copy past the buffer's range.
  guest_write32(kQueue + 20, 0x40000000u);
  // Elements of 16 bytes times 0x40000000 make 0x400000000, whose low 32 bits are 0, so a 32-bit
  // product would look like an empty range.
  guest_write32(kQueue + 12, 0x40000000u);
  guest_write64(kQueue + 24, 0xFFFF0000u);
  EXPECT_EQ(call("cellSpursQueuePushBody", {kQueue, kData, 1}), e(kTaskErrBounds));
}

TEST_F(EventFlag, ef_stats_reports_the_blocking_waits_of_each_flag_only_with_its_switch) {
  init(kFlag);
  for (bool on : {false, true}) {
    if (on)
      setenv("SPURS_EF_STATS", "1", 1);
    else
      unsetenv("SPURS_EF_STATS");
    // Without this the second pass would go on using the cached off setting.
    env_cache_reset();
    tw_stderr_watch watch;
    // Each wait finds its bit already set and takes it under clear mode 0, so the loop never
    // blocks and the next round starts from an empty flag.
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(call("cellSpursEventFlagSet", {kFlag, 0x0001}), 0u);
      ASSERT_EQ(wait(kFlag, 0x0001, 0), 0u);
    }
    ASSERT_EQ(call("cellSpursEventFlagSet", {kFlag, 0x0001}), 0u);
    ASSERT_EQ(wait(kFlag, 0x0001, 0, "cellSpursEventFlagTryWait"), 0u);  // not a blocking wait
    spurs_ef_stats_flush();
    spurs_ef_stats_flush();  // an empty window prints nothing
    std::string err = watch.stop();
    // Three waits on one flag make a single line for the window, and with the switch off there is
    // none.
    EXPECT_EQ(tw_count_of(err, "[ef-stats] flag=0x00E10000 waits="), on ? 1u : 0u) << err;
    EXPECT_EQ(tw_count_of(err, "us max="), on ? 1u : 0u);
  }
}
