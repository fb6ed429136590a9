/*
 * Tests the guest's lightweight mutexes, condition variables and spinlocks, whose state lies in
 * big-endian words of guest memory that the tests read back. A lock or unlock goes to a fast path
 * first and to the raw handler if that declines; a mutex address is also bound to a slot of a
 * fixed table. A condition wait drops the mutex, compares the thread's last seen generation with
 * the global one, sleeps for a short while if they are equal, then takes the mutex back. It
 * returns 0 with or without a signal, so callers loop on their own condition.
 */
#include "core/error_codes.h"
#include "kernel/lwsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/nid.h"
#include "core/resv.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/guest_threads.h"
#include "tests/support/test_util.h"

namespace {
constexpr uint32_t kMutex = 0x00200000, kCond = 0x00200100, kCounter = 0x00200200, kSpin = 0x00200300;

using clk = std::chrono::steady_clock;
// Gives each test a mutex at kMutex and a condition variable tied to it at kCond, with the main
// thread as guest thread 1.
struct LwSync : ::testing::Test {
  ppu_context* me = nullptr;
  void SetUp() override {
    tw_test_guest_space();
    // Junk bytes first, so a field that create leaves unwritten shows up as 0xEEEEEEEE.
    guest_fill(kMutex, 0xEE, 0x400);
    me = tw_main_context(1);
    ASSERT_EQ(tw_raw(sys_lwmutex_create, me, kMutex, 0), 0u);
    ASSERT_EQ(tw_raw(sys_lwcond_create, me, kCond, kMutex), 0u);
  }
  // Word 0 is the holder's thread id, 0 when free; word 3, at +12, is how many times the holder
  // has locked it.
  static uint32_t owner() { return guest_read32(kMutex); }
  static uint32_t count() { return guest_read32(kMutex + 12); }
  // The dispatcher tries the fast path first and falls back to the raw handler.
  static void lock(ppu_context* c, uint64_t tmo = 0) {
    c->gpr[3] = kMutex;
    c->gpr[4] = tmo;
    // The raw handler reads the same registers, so a fast path that declines by returning 0 must
    // leave r3 and r4 as they were.
    if (!lwmutex_lock_fastpath(c)) sys_lwmutex_lock(c);
  }
  static void unlock(ppu_context* c) {
    c->gpr[3] = kMutex;
    if (!lwmutex_unlock_fastpath(c)) sys_lwmutex_unlock(c);
  }
};

TEST_F(LwSync, create_writes_the_big_endian_record) {
  guest_write32(0x00200400, 0x00000022);
  ASSERT_EQ(tw_raw(sys_lwmutex_create, me, kMutex, 0x00200400), 0u);
  const uint32_t expect[6] = {0, 0, 0x22, 0, 0, 0};
  for (int i = 0; i < 6; i++) EXPECT_EQ(guest_read32(kMutex + 4 * i), expect[i]) << "field " << i;
  EXPECT_EQ(guest_read32(kCond), kMutex);
  EXPECT_GT(guest_read32(kCond + 4), 0x4C000000u);
  // The condition's second word is an id that rises by one per create, so the next record made
  // gets first + 1.
  uint32_t first = guest_read32(kCond + 4);
  ASSERT_EQ(tw_raw(sys_lwcond_create, me, kCond + 8, kMutex), 0u);
  EXPECT_EQ(guest_read32(kCond + 12), first + 1);
}

TEST_F(LwSync, nested_lock_counts_and_unlocks_in_steps) {
  lock(me);
  lock(me);
  EXPECT_EQ(owner(), 1u);
  EXPECT_EQ(count(), 2u);
  unlock(me);
  EXPECT_EQ(owner(), 1u);
  EXPECT_EQ(count(), 1u);
  unlock(me);
  EXPECT_EQ(owner(), 0u);
  EXPECT_EQ(count(), 0u);
}

TEST_F(LwSync, holder_with_tid_zero_is_recorded_as_7ffffffe) {
  // A zeroed context has thread id 0, which in the record means free. The handler stores
  // 0x7FFFFFFE in its place and must compare with that same value later, or the second lock would
  // wait for itself instead of nesting.
  ppu_context c{};
  EXPECT_EQ(tw_raw(sys_lwmutex_lock, &c, kMutex, 0), 0u);
  EXPECT_EQ(owner(), 0x7FFFFFFEu);
  EXPECT_EQ(tw_raw(sys_lwmutex_lock, &c, kMutex, 0), 0u);
  EXPECT_EQ(count(), 2u);
}

TEST_F(LwSync, trylock_of_a_mutex_held_elsewhere_answers_timed_out) {
  lock(me);
  uint64_t r = 0;
  tw_guest_thread t(2, [&](ppu_context* c) { r = tw_raw(sys_lwmutex_trylock, c, kMutex); });
  t.join();
  EXPECT_EQ(r, lv2_err(CELL_ETIMEDOUT));
  EXPECT_EQ(owner(), 1u);
  EXPECT_EQ(tw_raw(sys_lwmutex_trylock, me, kMutex), 0u);  // the owner nests
  EXPECT_EQ(count(), 2u);
}

TEST_F(LwSync, threads_contending_count_exactly) {
  constexpr int kThreads = 4, kIters = 20000;
  guest_write32(kCounter, 0);
  std::vector<std::unique_ptr<tw_guest_thread>> ts;
  for (int i = 0; i < kThreads; i++)
    ts.push_back(std::make_unique<tw_guest_thread>(10 + i, [](ppu_context* c) {
      // The increment is a plain read and write, so two threads inside at once would lose counts.
      // Each thread nests when k is a multiple of 7, 2858 times in 20000, so full release has to
      // wait for the second unlock.
      for (int k = 0; k < kIters; k++) {
        lock(c);
        if (k % 7 == 0) lock(c);  // nesting under contention
        guest_write32(kCounter, guest_read32(kCounter) + 1);
        if (k % 7 == 0) unlock(c);
        unlock(c);
      }
    }));
  ts.clear();
  EXPECT_EQ(guest_read32(kCounter), uint32_t(kThreads * kIters));
  EXPECT_EQ(owner(), 0u);
  EXPECT_EQ(count(), 0u);
}

TEST_F(LwSync, timed_lock_answers_timed_out_and_untimed_lock_waits_for_the_unlock) {
  std::atomic<int> stage{0};
  std::atomic<bool> unlocked{false};
  // The holder keeps the mutex until the timed lock has answered, however late that
  // comes, and lets it go only while the untimed lock is under way.
  tw_guest_thread holder(2, [&](ppu_context* c) {
    lock(c);
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    while (!lwmutex_has_sleeper(kMutex)) std::this_thread::yield();
    // Set before the unlock, so the thread that gets the mutex is sure to find it true.
    unlocked = true;
    unlock(c);
  });
  while (stage != 1) std::this_thread::yield();
  auto t0 = clk::now();
  EXPECT_EQ(tw_raw(sys_lwmutex_lock, me, kMutex, 5000), lv2_err(CELL_ETIMEDOUT));
  EXPECT_GE(tw_ms_since(t0), 4.5);
  EXPECT_EQ(tw_raw(sys_lwmutex_trylock, me, kMutex), lv2_err(CELL_ETIMEDOUT));  // still held: nothing was granted
  // From here the holder waits for a sleeper to show on the mutex and then unlocks, so the next
  // lock goes through the sleeping path.
  stage = 2;
  EXPECT_EQ(tw_raw(sys_lwmutex_lock, me, kMutex, 0), 0u);
  EXPECT_TRUE(unlocked.load());
  EXPECT_EQ(owner(), 1u);
  EXPECT_EQ(count(), 1u);
}

TEST_F(LwSync, unlock_by_another_thread_releases_the_mutex) {
  lock(me);
  // Unlock does not compare the caller with the owner: thread 2 frees what thread 1 locked.
  tw_guest_thread t(2, [](ppu_context* c) { unlock(c); });
  t.join();
  EXPECT_EQ(owner(), 0u);
  tw_guest_thread u(3, [](ppu_context* c) { EXPECT_EQ(tw_raw(sys_lwmutex_trylock, c, kMutex), 0u); });
  u.join();
  EXPECT_EQ(owner(), 3u);
}

TEST_F(LwSync, recreating_a_mutex_wakes_its_sleeper) {
  // The holder ends without unlocking, so no unlock will come and the recreate is the one event
  // that can free the sleeper.
  tw_guest_thread holder(2, [](ppu_context* c) { lock(c); });
  holder.join();
  std::atomic<bool> got{false};
  tw_guest_thread sleeper(3, [&](ppu_context* c) {
    lock(c);
    got = true;
  });
  // Recreated once the sleeper sleeps, so that the wake path is what frees it.
  while (!lwmutex_has_sleeper(kMutex)) host_thread_yield();
  EXPECT_FALSE(got);
  ASSERT_EQ(tw_raw(sys_lwmutex_create, me, kMutex, 0), 0u);
  sleeper.join();
  EXPECT_TRUE(got);
}

TEST_F(LwSync, condition_wait_restores_the_recursion_count) {
  struct {
    uint32_t held, back;
  } cases[] = {{3, 3}, {1, 1}, {0, 1}};
  // Each case gives the levels held before the wait and the count after it. A wait entered at
  // depth 3 returns at depth 3; one entered without the mutex leaves owner 0 and count 1.
  for (auto& cs : cases) {
    ASSERT_EQ(tw_raw(sys_lwmutex_create, me, kMutex, 0), 0u);
    for (uint32_t i = 0; i < cs.held; i++) lock(me);
    EXPECT_EQ(tw_raw(sys_lwcond_wait, me, kCond, 123456), 0u);
    EXPECT_EQ(count(), cs.back) << "held " << cs.held;
    EXPECT_EQ(owner(), cs.held ? 1u : 0u) << "held " << cs.held;
  }
}

TEST_F(LwSync, condition_wait_releases_the_mutex_to_other_threads) {
  // Held two deep: the wait has to give up both levels at once, or thread 2 could not get in, and
  // then restore the count of 2.
  lock(me);
  lock(me);
  std::atomic<bool> got{false};
  tw_guest_thread t(2, [&](ppu_context* c) {
    lock(c);
    got = true;
    unlock(c);
  });
  while (!got) tw_raw(sys_lwcond_wait, me, kCond);
  t.join();
  EXPECT_EQ(owner(), 1u);
  EXPECT_EQ(count(), 2u);
}

TEST_F(LwSync, a_thread_s_first_condition_wait_returns_at_once_and_later_ones_sleep_up_to_1ms) {
  lock(me);
  // -1 marks a thread that has not waited yet. Its first wait differs from the global generation,
  // so it takes that value over and returns without sleeping.
  EXPECT_EQ(ppu_tb.lwcond_gen_seen, -1);
  // Tries again as a first wait while the machine keeps the thread off its processor.
  bool first_try = true;
  double first = tw_fastest_ms(0.9, [&] {
    // Setting the mark back to -1 turns a retry into a first wait again; without it the retry
    // would sleep.
    if (!first_try) ppu_tb.lwcond_gen_seen = -1;
    first_try = false;
    auto t0 = clk::now();
    EXPECT_EQ(tw_raw(sys_lwcond_wait, me, kCond, 0), 0u);
    return tw_ms_since(t0);
  });
  EXPECT_LT(first, 0.9);
  EXPECT_EQ(uint32_t(ppu_tb.lwcond_gen_seen), lwcond_generation_now());
  auto t0 = clk::now();
  // The seen generation now equals the global one and no signal has come, so this wait sleeps out
  // its time and still returns 0.
  EXPECT_EQ(tw_raw(sys_lwcond_wait, me, kCond, 0), 0u);
  double waited = tw_ms_since(t0);
  EXPECT_GE(waited, 0.5);
  EXPECT_LT(waited, 500.0);
  // A signal given before the wait makes it return at once.
  double signalled = tw_fastest_ms(0.9, [&] {
    EXPECT_EQ(tw_raw(sys_lwcond_signal, me, kCond), 0u);
    auto t0 = clk::now();
    EXPECT_EQ(tw_raw(sys_lwcond_wait, me, kCond, 0), 0u);
    return tw_ms_since(t0);
  });
  EXPECT_LT(signalled, 0.9);
  EXPECT_EQ(owner(), 1u);
}

TEST_F(LwSync, a_kick_ends_the_sleep_of_every_waiter) {
  constexpr int kWaiters = 3;
  std::atomic<int> ready{0}, done{0};
  std::atomic<uint32_t> target{0};
  std::vector<std::unique_ptr<tw_guest_thread>> ts;
  for (int i = 0; i < kWaiters; i++)
    ts.push_back(std::make_unique<tw_guest_thread>(20 + i, [&](ppu_context* c) {
      lock(c);
      tw_raw(sys_lwcond_wait, c, kCond);  // the first wait only catches up
      ready++;
      while (target == 0) tw_raw(sys_lwcond_wait, c, kCond);
      while (int32_t(uint32_t(ppu_tb.lwcond_gen_seen) - target) < 0) tw_raw(sys_lwcond_wait, c, kCond);
      done++;
      unlock(c);
    }));
  while (ready != kWaiters) std::this_thread::yield();
  // Taken before the kick, which moves the generation to at least this value. Read afterwards,
  // generation + 1 would name a step that no kick makes here and the waiters would loop on. They
  // compare by signed difference, which holds across a wrap: seen 7 with target 8 gives -1 and
  // they wait again.
  target = lwcond_generation_now() + 1;
  lwcond_kick();
  ts.clear();
  EXPECT_EQ(done, kWaiters);
  EXPECT_GE(lwcond_generation_now(), target.load());
}

TEST_F(LwSync, producer_and_consumer_hand_over_every_item) {
  constexpr uint32_t kItems = 2000;
  guest_write32(kCounter, 0);      // items available
  guest_write32(kCounter + 4, 0);  // items consumed
  tw_guest_thread consumer(2, [](ppu_context* c) {
    // The consumer holds the mutex for its whole run except inside the wait, so the producer gets
    // in just while the consumer waits. The wait sits in a loop because it can return with nothing
    // available.
    lock(c);
    while (guest_read32(kCounter + 4) < kItems) {
      while (guest_read32(kCounter) == 0) tw_raw(sys_lwcond_wait, c, kCond);
      guest_write32(kCounter, guest_read32(kCounter) - 1);
      guest_write32(kCounter + 4, guest_read32(kCounter + 4) + 1);
    }
    unlock(c);
  });
  tw_guest_thread producer(3, [](ppu_context* c) {
    for (uint32_t i = 0; i < kItems; i++) {
      lock(c);
      guest_write32(kCounter, guest_read32(kCounter) + 1);
      tw_raw(sys_lwcond_signal, c, kCond);
      unlock(c);
    }
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(guest_read32(kCounter + 4), kItems);
  EXPECT_EQ(guest_read32(kCounter), 0u);
}

TEST(LwSyncPoll, poll_switch_makes_signals_do_nothing_and_waits_sleep) {
  setenv("PS3_LWCOND_POLL", "1", 1);
  // Switches are cached once read, so the cache has to be dropped after setenv for the new value
  // to count.
  env_cache_reset();
  tw_test_guest_space();
  ppu_context* me = tw_main_context(1);
  ASSERT_EQ(tw_raw(sys_lwmutex_create, me, kMutex, 0), 0u);
  ASSERT_EQ(tw_raw(sys_lwcond_create, me, kCond, kMutex), 0u);
  const uint32_t g = lwcond_generation_now();
  EXPECT_EQ(tw_raw(sys_lwcond_signal_all, me, kCond), 0u);
  lwcond_kick();
  EXPECT_EQ(lwcond_generation_now(), g);
  auto t0 = clk::now();
  EXPECT_EQ(tw_raw(sys_lwcond_wait, me, kCond), 0u);  // even the first wait sleeps
  EXPECT_GE(tw_ms_since(t0), 0.9);
}

TEST(LwSyncSlots, a_full_slot_table_fails_the_lock_instead_of_granting_it) {
  tw_test_guest_space();
  ppu_context* me = tw_main_context(1);
  // Consecutive addresses have distinct home slots, so these bind every slot.
  constexpr uint32_t base = 0x01000000;
  for (uint32_t i = 0; i < kLwmutexSlots; i++) ASSERT_EQ(tw_raw(sys_lwmutex_create, me, base + i, 0), 0u) << i;
  EXPECT_EQ(lwmutex_slots_bound(), kLwmutexSlots);
  const uint32_t extra = 0x02000000;
  // A zeroed record is a free mutex, so a refusal can come from the lack of a slot alone.
  guest_fill(extra, 0, 24);
  EXPECT_EQ(tw_raw(sys_lwmutex_lock, me, extra, 0), lv2_err(CELL_EAGAIN));
  EXPECT_EQ(tw_raw(sys_lwmutex_trylock, me, extra), lv2_err(CELL_EAGAIN));
  EXPECT_EQ(guest_read32(extra), 0u);  // not granted
  me->gpr[3] = extra;
  EXPECT_EQ(lwmutex_lock_fastpath(me), 0);
  // A condition record built by hand: its first word names the unbound mutex, so the wait meets
  // the full table too.
  guest_write32(0x02000100, extra);
  me->gpr[3] = 0x02000100;
  sys_lwcond_wait(me);
  EXPECT_EQ(me->gpr[3], lv2_err(CELL_EAGAIN));
  // Bound addresses still work.
  EXPECT_EQ(tw_raw(sys_lwmutex_lock, me, base + 77, 0), 0u);
}

// Addresses 64 KiB apart start their probe at the same slot.
TEST(LwSyncSlots, mutexes_sharing_a_home_slot_get_slots_of_their_own_and_exclude_apart) {
  tw_test_guest_space();
  ppu_context* me = tw_main_context(1);
  constexpr int kMutexes = 12, kThreads = 6, kIters = 3000;
  auto addr = [](int i) { return 0x00400000u + uint32_t(i) * 0x10000u; };
  auto counter = [](int i) { return 0x00A00000u + uint32_t(i) * 4u; };
  for (int i = 0; i < kMutexes; i++) {
    // No create is called: a zeroed record is free, and the first lock of an address binds its
    // slot.
    guest_fill(addr(i), 0, 24);
    guest_write32(counter(i), 0);
  }
  const uint32_t bound_before = lwmutex_slots_bound();
  // Every thread touches every address first at once, so the claims race; then each
  // counts under every mutex.
  std::atomic<int> ready{0};
  std::vector<std::unique_ptr<tw_guest_thread>> ts;
  for (int t = 0; t < kThreads; t++)
    ts.push_back(std::make_unique<tw_guest_thread>(10 + t, [&, t](ppu_context* c) {
      ready++;
      while (ready != kThreads) std::this_thread::yield();
      for (int k = 0; k < kIters; k++) {
        // Thread t starts at mutex t, and 3000 steps over 12 mutexes visit each 250 times per
        // thread, so each counter ends at 6 * 250 = 1500.
        const int i = (k + t) % kMutexes;
        EXPECT_EQ(tw_raw(sys_lwmutex_lock, c, addr(i), 0), 0u);
        guest_write32(counter(i), guest_read32(counter(i)) + 1);
        EXPECT_EQ(tw_raw(sys_lwmutex_unlock, c, addr(i)), 0u);
      }
    }));
  ts.clear();
  // Racing first locks of one address must agree on a single slot; a duplicate binding would make
  // the difference exceed 12 and could let two threads in at once.
  EXPECT_EQ(lwmutex_slots_bound() - bound_before, uint32_t(kMutexes));
  uint32_t total = 0;
  for (int i = 0; i < kMutexes; i++) total += guest_read32(counter(i));
  EXPECT_EQ(total, uint32_t(kThreads * kIters));
  for (int i = 0; i < kMutexes; i++) EXPECT_EQ(guest_read32(counter(i)), uint32_t(kThreads * kIters / kMutexes)) << i;
  // Holding one never holds another.
  EXPECT_EQ(tw_raw(sys_lwmutex_lock, me, addr(0), 0), 0u);
  tw_guest_thread other(2, [&](ppu_context* c) {
    EXPECT_EQ(tw_raw(sys_lwmutex_trylock, c, addr(0)), lv2_err(CELL_ETIMEDOUT));
    for (int i = 1; i < kMutexes; i++) EXPECT_EQ(tw_raw(sys_lwmutex_trylock, c, addr(i)), 0u) << i;
  });
  other.join();
  EXPECT_EQ(guest_read32(addr(1)), 2u);
  EXPECT_EQ(guest_read32(addr(0)), 1u);
}

// A taken or released spinlock is a store to its line: an SPU reservation there breaks.
TEST(LwSpinlock, spinlock_changes_break_an_spu_reservation_of_the_line) {
  tw_test_guest_space();
  ppu_context* me = tw_main_context(1);
  guest_write32(kSpin, 0);
  // Stands for an SPU holding a reservation; breaking it clears resv_valid and sets a bit in the
  // word event_status points to.
  resv_holder h{};
  volatile uint32_t events = 0;
  h.event_status = &events;
  auto reserve = [&] {
    events = 0;
    if (!resv_holder_set(&h, kSpin)) {
      // If the reservation is refused, the holder is registered under the store lock and the
      // second try must succeed; later rounds find it registered.
      guest_store_lock();
      resv_holder_register(&h, kSpin);
      guest_store_unlock();
      ASSERT_EQ(resv_holder_set(&h, kSpin), 1);
    }
    ASSERT_EQ(h.resv_valid, 1);
  };
  void (*const ops[])(ppu_context*) = {sys_spinlock_lock, sys_spinlock_unlock, sys_spinlock_trylock,
                                       sys_spinlock_initialize};
  // The order keeps the calls from blocking: lock takes the word, unlock frees it, trylock takes
  // it and initialize clears it, so each one stores and the lock after the loop finds it free.
  for (auto op : ops) {
    reserve();
    me->gpr[3] = kSpin;
    op(me);
    EXPECT_EQ(h.resv_valid, 0);
    EXPECT_TRUE(events & kSpuEventLostReservation);
  }
  // A trylock of a held lock stores nothing.
  me->gpr[3] = kSpin;
  sys_spinlock_lock(me);
  reserve();
  EXPECT_EQ(tw_raw(sys_spinlock_trylock, me, kSpin), lv2_err(CELL_EBUSY));
  EXPECT_EQ(h.resv_valid, 1);
  // The holder lives on this stack frame, so it has to be unregistered before the test returns.
  resv_holder_unregister(&h);
}

TEST(LwSpinlock, spinlock_word_holds_big_endian_one_and_trylock_answers_busy) {
  tw_test_guest_space();
  ppu_context* me = tw_main_context(1);
  guest_write32(kSpin, 0xFFFFFFFF);
  me->gpr[3] = kSpin;
  sys_spinlock_initialize(me);
  EXPECT_EQ(me->gpr[3], kSpin);  // r3 left as it was
  EXPECT_EQ(guest_read32(kSpin), 0u);
  sys_spinlock_lock(me);
  EXPECT_EQ(me->gpr[3], kSpin);
  EXPECT_EQ(guest_read32(kSpin), 1u);
  EXPECT_EQ(tw_raw(sys_spinlock_trylock, me, kSpin), lv2_err(CELL_EBUSY));
  EXPECT_EQ(tw_raw(sys_spinlock_trylock, me, 0), lv2_err(CELL_EBUSY));
  me->gpr[3] = kSpin;
  sys_spinlock_unlock(me);
  EXPECT_EQ(guest_read32(kSpin), 0u);
  EXPECT_EQ(tw_raw(sys_spinlock_trylock, me, kSpin), 0u);
}

TEST(LwSpinlock, a_stuck_taker_reports_the_holder_once) {
  tw_test_guest_space();
  tw_main_context(1);
  guest_write32(kSpin, 0);
  std::atomic<bool> held{false}, release{false}, got{false};
  std::atomic<uint32_t> holder_tid{0};
  tw_guest_thread holder(2, [&](ppu_context* c) {
    c->gpr[3] = kSpin;
    sys_spinlock_lock(c);
    // Stored before held is set, so the main thread reads the final id once it sees held. The
    // report names host thread ids, not the guest ids 2 and 3.
    holder_tid = host_thread_id();
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c->gpr[3] = kSpin;
    sys_spinlock_unlock(c);
  });
  while (!held) std::this_thread::yield();
  const std::string want = "[spinlock] STUCK on 0x00200300 after 200k spins: guest lr=0x12345678, held by tid " +
                           std::to_string(holder_tid.load()) + ", this is tid ";
  tw_stderr_watch watch;
  {
    tw_guest_thread taker(3, [&](ppu_context* c) {
      c->lr = 0x12345678;
      c->gpr[3] = kSpin;
      sys_spinlock_lock(c);
      got = true;
      sys_spinlock_unlock(c);
    });
    // 200,000 retries, most of them yields, before the report, however long they take;
    // the holder keeps the lock until then.
    EXPECT_TRUE(watch.wait_for(want));
    EXPECT_FALSE(got);
    release = true;
  }
  holder.join();
  std::string err = watch.stop();
  EXPECT_TRUE(got);
  EXPECT_EQ(tw_count_of(err, "[spinlock] STUCK"), 1u) << err;
  EXPECT_EQ(err.find("SELF-DEADLOCK"), std::string::npos);
}

// The registrar lambdas capture nothing, so the rows they receive go to these globals.
std::vector<std::pair<uint32_t, std::string>> g_raw_rows;
std::vector<std::pair<uint32_t, hle_fast_fn>> g_fast_rows;

TEST(LwSyncRows, rows_register_in_order_with_nids_from_their_names) {
  lwsync_raw_registrar = [](uint32_t nid, const char* name, hle_raw_fn) { g_raw_rows.emplace_back(nid, name); };
  lwsync_fast_registrar = [](uint32_t nid, hle_fast_fn fn) { g_fast_rows.emplace_back(nid, fn); };
  lwmutex_register_rows();
  spinlock_register_rows();
  lwcond_register_rows();
  const char* want[] = {"sys_lwmutex_create",    "sys_lwmutex_destroy",  "sys_lwmutex_lock",
                        "sys_lwmutex_unlock",    "sys_lwmutex_trylock",  "sys_spinlock_initialize",
                        "sys_spinlock_lock",     "sys_spinlock_trylock", "sys_spinlock_unlock",
                        "sys_lwcond_create",     "sys_lwcond_destroy",   "sys_lwcond_signal",
                        "sys_lwcond_signal_all", "sys_lwcond_signal_to", "sys_lwcond_wait"};
  ASSERT_EQ(g_raw_rows.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(g_raw_rows[i].second, want[i]);
    EXPECT_EQ(g_raw_rows[i].first, nid_from_name(want[i])) << want[i];
  }
  // Lock and unlock alone have a fast path; the other calls have just their raw rows.
  ASSERT_EQ(g_fast_rows.size(), 2u);
  EXPECT_EQ(g_fast_rows[0].first, nid_from_name("sys_lwmutex_lock"));
  EXPECT_EQ(g_fast_rows[0].second, &lwmutex_lock_fastpath);
  EXPECT_EQ(g_fast_rows[1].first, nid_from_name("sys_lwmutex_unlock"));
  EXPECT_EQ(g_fast_rows[1].second, &lwmutex_unlock_fastpath);
}
}  // namespace

namespace {
TEST(LwSyncSwitches, trace_switch_sends_the_fast_paths_aside_and_count_switch_prints_creates_and_destroys) {
  setenv("PS3_LWMUTEX_TRACE", "1", 1);
  setenv("LWM_COUNT", "1", 1);
  env_cache_reset();
  tw_test_guest_space();
  ppu_context* me = tw_main_context(1);
  guest_write32(0x00200400, 0x00000022);
  testing::internal::CaptureStderr();
  ASSERT_EQ(tw_raw(sys_lwmutex_create, me, kMutex, 0x00200400), 0u);
  // Destroy takes its argument in r3; r4 and r5 are set because the count switch prints them.
  me->gpr[4] = 0x55;
  me->gpr[5] = 0x66;
  me->gpr[3] = kMutex;
  sys_lwmutex_destroy(me);
  EXPECT_EQ(me->gpr[3], 0u);
  me->gpr[3] = kMutex;
  me->gpr[4] = 0;
  // With tracing on both fast paths decline, so each call reaches the raw handler.
  EXPECT_EQ(lwmutex_lock_fastpath(me), 0);
  EXPECT_EQ(lwmutex_unlock_fastpath(me), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[LWM] create #1 lwm=0x00200000 attr=0x00000022\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[LWM] destroy #1 lwm=0x00200000 r4=0x00000055 r5=0x00000066\n"), std::string::npos) << err;
  EXPECT_EQ(guest_read32(kMutex), 0u);  // the fast path left the record alone
}

TEST(LwSyncContention, a_blocking_lock_reports_itself_among_the_first_40) {
  tw_test_guest_space();
  ppu_context* me = tw_main_context(1);
  ASSERT_EQ(tw_raw(sys_lwmutex_create, me, kMutex, 0), 0u);
  ASSERT_EQ(tw_raw(sys_lwmutex_lock, me, kMutex, 0), 0u);
  testing::internal::CaptureStderr();
  // The report gives the state the blocked thread saw: holder 1 at depth 1. The lock times out
  // after 2 ms, so no line for a granted lock may follow.
  tw_guest_thread t(7, [](ppu_context* c) { EXPECT_EQ(tw_raw(sys_lwmutex_lock, c, kMutex, 2000), lv2_err(CELL_ETIMEDOUT)); });
  t.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[LWM-BLOCK] tid=7 lwm=0x00200000 owner=1 recur=1 tmo=2000us\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("[LWM-GOT]"), std::string::npos);
}
}  // namespace

namespace {
// Through the dispatcher: the uncontended lock and the unlock are answered by the fast
// paths, the rest by the raw rows.
TEST(LwSyncDispatch, firmware_calls_reach_the_rows_through_hle_call) {
  tw_test_guest_space();
  hle_tables_reset();
  lwmutex_register_rows();
  spinlock_register_rows();
  lwcond_register_rows();
  ppu_context* me = tw_main_context(1);
  auto call = [&](const char* name, uint64_t r3, uint64_t r4 = 0) {
    // r1 is the guest stack pointer; the second thread below gets a different one, so the two
    // threads do not share a stack.
    me->gpr[1] = 0x00280000;
    me->gpr[3] = r3;
    me->gpr[4] = r4;
    hle_call(nid_from_name(name), me);
    return me->gpr[3];
  };
  EXPECT_EQ(call("sys_lwmutex_create", kMutex, 0), 0u);
  EXPECT_EQ(call("sys_lwcond_create", kCond, kMutex), 0u);
  EXPECT_EQ(call("sys_lwmutex_lock", kMutex, 0), 0u);
  EXPECT_EQ(call("sys_lwmutex_lock", kMutex, 0), 0u);
  EXPECT_EQ(guest_read32(kMutex + 12), 2u);
  EXPECT_EQ(call("sys_lwcond_wait", kCond, 0), 0u);
  EXPECT_EQ(guest_read32(kMutex + 12), 2u);
  uint64_t r = 0;
  tw_guest_thread t(2, [&](ppu_context* c) {
    c->gpr[1] = 0x00290000;
    c->gpr[3] = kMutex;
    hle_call(nid_from_name("sys_lwmutex_trylock"), c);
    r = c->gpr[3];
  });
  t.join();
  EXPECT_EQ(r, lv2_err(CELL_ETIMEDOUT));
  EXPECT_EQ(call("sys_lwmutex_unlock", kMutex), 0u);
  EXPECT_EQ(call("sys_lwmutex_unlock", kMutex), 0u);
  EXPECT_EQ(guest_read32(kMutex), 0u);
  EXPECT_EQ(call("sys_spinlock_trylock", kSpin), 0u);
  // A spinlock does not nest: its own holder gets busy too, unlike the mutex above.
  EXPECT_EQ(call("sys_spinlock_trylock", kSpin), lv2_err(CELL_EBUSY));
}
}  // namespace
