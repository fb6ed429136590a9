/*
 * Tests the event queues, event ports and event flags of the kernel, through their system call
 * slots and through the direct functions that host code uses. Each host thread acts as a guest
 * thread by owning a context with its own id, and passes arguments and reads results through that
 * context and a private scratch page. Events travel from a port or a direct send into a queue's
 * ring, and from there to a receiver's registers and, if asked, to guest memory. The syscall
 * install before each test clears the tables, so ids start at 1. Tests that need a sleeping thread
 * poll the sleeper count before they act.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/ppu_context.h"
#include "core/ppu_thread.h"
#include "core/syscall.h"
#include "kernel/event.h"
#include "kernel/kernel_services.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"
#include "tests/support/test_util.h"

namespace {

using clk = std::chrono::steady_clock;


// Thread 1 gets 0x201000, thread 2 gets 0x202000 and so on, so threads with different ids do not
// overwrite each other's results. Two callers alive at once must therefore have different ids.
constexpr uint32_t kScratch = 0x00200000;  // per-thread scratch: kScratch + tid * 0x1000


// A host thread standing in for a guest thread, with the event calls it makes.
struct event_caller : tw_current_guest {
  using tw_current_guest::tw_current_guest;
  uint32_t scratch() const { return kScratch + uint32_t(ctx.tid) * 0x1000; }
  // Runs slot n on this thread's own context, so registers set before the call are seen by it and
  // those it fills can be read afterwards.
  uint64_t sc(int n, std::initializer_list<uint64_t> args) { return tw_test_syscall(&ctx, n, args); }
  // Creates a queue and answers its id.
  uint32_t make_queue(uint64_t key, int32_t size) {
    // Ids are written from 0x800 up, apart from the start of the page where the tests put events
    // and patterns.
    uint32_t out = scratch() + 0x800;
    // The cast through uint32_t passes -1 as 0xFFFFFFFF with a zero upper half. EXPECT is used
    // because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(sc(lv2sc::sys_event_queue_create, {out, 0, key, uint64_t(uint32_t(size))}), 0u);
    return guest_read32(out);
  }
  uint32_t make_port(uint64_t name) {
    uint32_t out = scratch() + 0x804;
    EXPECT_EQ(sc(lv2sc::sys_event_port_create, {out, 1, name}), 0u);
    return guest_read32(out);
  }
  uint32_t make_flag(uint64_t init) {
    uint32_t out = scratch() + 0x808;
    EXPECT_EQ(sc(lv2sc::sys_event_flag_create, {out, 0, init}), 0u);
    return guest_read32(out);
  }
  // The time-out is in microseconds, and 0 waits without limit. An out address of 0 leaves the
  // event in the registers only.
  uint64_t receive(uint32_t q, uint32_t out, uint64_t timeout_us) { return sc(lv2sc::sys_event_queue_receive, {q, out, timeout_us}); }
  uint64_t flag_wait(uint32_t f, uint64_t bits, uint64_t mode, uint32_t result, uint64_t timeout_us) {
    return sc(lv2sc::sys_event_flag_wait, {f, bits, mode, result, timeout_us});
  }
  // A receive leaves source, data1, data2 and data3 in r4 to r7. Read them before this thread
  // makes its next call.
  lv2_event regs() const { return {ctx.gpr[4], ctx.gpr[5], ctx.gpr[6], ctx.gpr[7]}; }
};

// An event in guest memory is four 64-bit words, 32 bytes, in the same order as the registers.
lv2_event read_event(uint32_t ea) {
  return {guest_read64(ea), guest_read64(ea + 8), guest_read64(ea + 16), guest_read64(ea + 24)};
}

bool same(const lv2_event& a, const lv2_event& b) {
  return a.source == b.source && a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3;
}

class EventTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("PS3_VERBOSE", "0", 1);
    tw_test_guest_space();
  }
  // Installing again drops the objects of the previous test, which is what lets tests name queue 1
  // or port 1 outright.
  void SetUp() override { lv2_install_event_syscalls(lv2_syscall_table); }
  event_caller main_{1};
};

// Waits (bounded) until a counter reaches n.
bool wait_for(const std::atomic<int>& c, int n, int ms = 5000) {
  // Gives up after the limit and answers false, so a lost wake-up fails the test instead of
  // hanging it.
  auto t0 = clk::now();
  while (c.load() < n) {
    if (tw_ms_since(t0) > uint64_t(ms)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// As used below, 129, 131 and 133 destroy, try-receive from and drain a queue; 135 to 138 destroy,
// connect, disconnect and send on a port; 83, 86, 87, 118 and 139 destroy, try, set, clear and
// read a flag.
TEST_F(EventTest, install_fills_the_seventeen_slots) {
  for (int n : {82, 83, 85, 86, 87, 118, 128, 129, 130, 131, 133, 134, 135, 136, 137, 138, 139})
    EXPECT_NE(lv2_syscall_table[n], nullptr) << n;
}

TEST_F(EventTest, capacity_rule_gives_127_for_sizes_out_of_range) {
  struct { int32_t size; int32_t capacity; } cases[] = {{0, 127}, {200, 127}, {-1, 127}, {128, 127}, {1, 1}, {5, 5}, {127, 127}};
  for (auto c : cases) {
    // Without a fresh install each case would get the next id instead of 1.
    lv2_install_event_syscalls(lv2_syscall_table);
    uint32_t q = main_.make_queue(0, c.size);
    ASSERT_EQ(q, 1u);
    for (int32_t i = 0; i < c.capacity; i++) ASSERT_EQ(lv2_event_queue_send(q, 0, uint64_t(i), 0, 0), 0u) << c.size;
    // The ring has taken exactly its capacity by now, so one more event must be refused; a ring
    // larger than the rule says would accept it.
    EXPECT_EQ(lv2_event_queue_send(q, 0, 999, 0, 0), 0xFFFFFFFFu) << "size " << c.size;
  }
}

TEST_F(EventTest, full_ring_loses_the_event_and_port_send_answers_busy) {
  uint32_t q = main_.make_queue(0, 5);
  uint32_t p = main_.make_port(0x77);
  ASSERT_EQ(main_.sc(136, {p, q}), 0u);
  for (int i = 0; i < 5; i++) ASSERT_EQ(main_.sc(138, {p, uint64_t(i), 0, 0}), 0u);
  // The same full ring gives two answers: a port send reports busy as a system call error, a
  // direct send returns all ones.
  EXPECT_EQ(main_.sc(138, {p, 5, 0, 0}), lv2_err(CELL_EBUSY));
  EXPECT_EQ(lv2_event_queue_send(q, 0, 6, 0, 0), 0xFFFFFFFFu);
  // The five that fit arrive in order; the lost ones never do.
  for (uint64_t i = 0; i < 5; i++) {
    ASSERT_EQ(main_.receive(q, 0, 1000), 0u);
    EXPECT_EQ(main_.ctx.gpr[4], 0x77u);
    EXPECT_EQ(main_.ctx.gpr[5], i);
  }
  EXPECT_EQ(main_.receive(q, 0, 500), lv2_err(CELL_ETIMEDOUT));
}

TEST_F(EventTest, send_rejects_bad_and_free_ids) {
  // Id 1 lies in the valid range but no queue has been made; the others lie outside 1 to 128.
  for (uint32_t id : {0u, 1u, 129u, 0xFFFFFFFFu}) EXPECT_EQ(lv2_event_queue_send(id, 0, 0, 0, 0), 0xFFFFFFFFu) << id;
}

// 2000 events go through 127 slots, so the ring wraps many times and the producer has to retry
// when it is full. The data words are i, 3i and the complement of i, so swapped or mixed fields
// are noticed.
TEST_F(EventTest, events_arrive_in_push_order_in_registers_and_memory) {
  uint32_t q = main_.make_queue(0x1234, 127);
  std::thread producer([&] {
    event_caller t(2);
    for (uint64_t i = 0; i < 2000; i++)
      while (lv2_event_queue_send(q, 0xAA, i, i * 3, ~i) != 0) std::this_thread::yield();
  });
  uint32_t out = main_.scratch();
  for (uint64_t i = 0; i < 2000; i++) {
    ASSERT_EQ(main_.receive(q, out, 0), 0u);
    lv2_event want{0xAA, i, i * 3, ~i};
    ASSERT_TRUE(same(main_.regs(), want)) << i;
    ASSERT_TRUE(same(read_event(out), want)) << i;
  }
  producer.join();
}

// No order is promised between the two producers, only within each. The first data word, 1 or 2,
// tells them apart, and each has its own counter that must go up without a gap.
TEST_F(EventTest, producers_by_port_and_by_send_keep_their_own_order) {
  uint32_t q = main_.make_queue(0, 127);
  uint32_t p = main_.make_port(0x5000);
  ASSERT_EQ(main_.sc(136, {p, q}), 0u);
  constexpr uint64_t kN = 3000;
  std::thread by_port([&] {
    event_caller t(2);
    for (uint64_t i = 0; i < kN; i++)
      while (t.sc(138, {p, 1, i, 0}) != 0) std::this_thread::yield();
  });
  std::thread by_send([&] {
    event_caller t(3);
    for (uint64_t i = 0; i < kN; i++)
      while (lv2_event_queue_send(q, 0x6000, 2, i, 0) != 0) std::this_thread::yield();
  });
  uint64_t next_port = 0, next_send = 0;
  uint32_t out = main_.scratch();
  for (uint64_t k = 0; k < 2 * kN; k++) {
    ASSERT_EQ(main_.receive(q, out, 0), 0u);
    lv2_event e = main_.regs();
    ASSERT_TRUE(same(e, read_event(out)));
    if (e.data1 == 1) {
      ASSERT_EQ(e.source, 0x5000u);  // a port's events carry its name
      ASSERT_EQ(e.data2, next_port++);
    } else {
      ASSERT_EQ(e.source, 0x6000u);
      ASSERT_EQ(e.data2, next_send++);
    }
  }
  by_port.join();
  by_send.join();
  EXPECT_EQ(next_port, kN);
  EXPECT_EQ(next_send, kN);
}

TEST_F(EventTest, receive_with_no_out_address_still_fills_the_registers) {
  uint32_t q = main_.make_queue(0, 4);
  ASSERT_EQ(lv2_event_queue_send(q, 1, 2, 3, 4), 0u);
  ASSERT_EQ(main_.receive(q, 0, 0), 0u);
  EXPECT_TRUE(same(main_.regs(), lv2_event{1, 2, 3, 4}));
}

// A time-out of 500 us and one of 5000 us take different paths: the first answers without
// sleeping, the second really sleeps.
TEST_F(EventTest, receive_timeout_bands) {
  uint32_t q = main_.make_queue(0, 4);
  double shortest = tw_fastest_ms(200, [&] {
    auto t0 = clk::now();
    EXPECT_EQ(main_.receive(q, 0, 500), lv2_err(CELL_ETIMEDOUT));
    return tw_ms_since(t0);
  });
  EXPECT_LT(shortest, 200u);  // no sleep at all below a millisecond
  double took = tw_fastest_ms(1000, [&] {
    auto t0 = clk::now();
    EXPECT_EQ(main_.receive(q, 0, 5000), lv2_err(CELL_ETIMEDOUT));
    double ms = tw_ms_since(t0);
    // One millisecond of slack below the 5 ms asked for, so that coarse timing does not fail the
    // test.
    EXPECT_GE(ms, 4u);
    return ms;
  });
  EXPECT_LT(took, 1000u);
  // An unknown id is told at once as no such id; it must not turn into a time-out.
  EXPECT_EQ(main_.receive(99, 0, 5000), lv2_err(CELL_ESRCH));
}

// A producer holding a queue's record pushes past the cancel flag; the ring bound and
// the queue's end still hold.
TEST_F(EventTest, push_through_a_record_ignores_the_cancel_and_keeps_the_ring_bound) {
  EXPECT_EQ(lv2_event_queue_record(0), nullptr);
  EXPECT_EQ(lv2_event_queue_record(129), nullptr);
  uint32_t q = main_.make_queue(0x5050, 2);
  auto rec = lv2_event_queue_record(q);
  ASSERT_NE(rec, nullptr);
  // The pushes that follow succeed although the queue is cancelled, until its two slots are full.
  lv2_event_queue_cancel(q);
  EXPECT_EQ(lv2_event_queue_push(*rec, {1, 2, 3, 4}), 0u);
  EXPECT_EQ(lv2_event_queue_push(*rec, {5, 6, 7, 8}), 0u);
  EXPECT_EQ(lv2_event_queue_push(*rec, {9, 9, 9, 9}), 0xFFFFFFFFu);  // full: lost
  lv2_event_queue_uncancel(q);
  uint32_t out = main_.scratch();
  ASSERT_EQ(main_.receive(q, out, 0), 0u);
  EXPECT_TRUE(same(main_.regs(), {1, 2, 3, 4}));
  ASSERT_EQ(main_.sc(129, {q, 1}), 0u);  // destroyed while the record is held
  // The held record outlives the queue's id, so the push is still a valid call, but the event has
  // nowhere to go and counts as lost.
  EXPECT_EQ(lv2_event_queue_push(*rec, {1, 1, 1, 1}), 0xFFFFFFFFu);
}

TEST_F(EventTest, cancel_wakes_every_receiver_and_uncancel_lets_them_sleep_again) {
  uint32_t q = main_.make_queue(0xC0FFEE, 16);
  std::atomic<int> done{0};
  std::vector<uint64_t> rc(4, 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] {
      event_caller t(10 + i);
      rc[i] = t.receive(q, t.scratch(), 0);
      done++;
    });
  // The cancel comes once all four sleep, so that it is the wake that ends them.
  while (lv2_event_queue_sleepers(q) < 4) std::this_thread::yield();
  EXPECT_EQ(done.load(), 0);
  // Also checks that the lookup by key leads to the same queue; a wrong id here would leave the
  // four receivers asleep.
  lv2_event_queue_cancel(lv2_event_queue_find(0xC0FFEE));
  ASSERT_TRUE(wait_for(done, 4));
  for (auto& t : ts) t.join();
  for (uint64_t r : rc) EXPECT_EQ(r, lv2_err(CELL_ECANCELED));

  // A cancelled queue still hands out what it holds, then answers the cancel at once.
  ASSERT_EQ(lv2_event_queue_send(q, 0, 7, 0, 0), 0u);
  EXPECT_EQ(main_.receive(q, 0, 0), 0u);
  EXPECT_EQ(main_.ctx.gpr[5], 7u);
  EXPECT_EQ(main_.receive(q, 0, 0), lv2_err(CELL_ECANCELED));
  // Timed receives answer the cancel too, without sleeping.
  double took = tw_fastest_ms(1000, [&] {
    auto t0 = clk::now();
    // Both time-out paths are covered, 500 us and 5 s. The second would exceed the 1000 ms bound
    // if it slept before looking at the cancel.
    EXPECT_EQ(main_.receive(q, 0, 500), lv2_err(CELL_ECANCELED));
    EXPECT_EQ(main_.receive(q, 0, 5'000'000), lv2_err(CELL_ECANCELED));
    return tw_ms_since(t0);
  });
  EXPECT_LT(took, 1000u);

  lv2_event_queue_uncancel(q);
  // The error changes from cancelled back to timed out, which shows that the receive waits again.
  EXPECT_EQ(main_.receive(q, 0, 5000), lv2_err(CELL_ETIMEDOUT));
  std::atomic<int> got{0};
  std::thread r([&] {
    event_caller t(20);
    // Counted only for a clean answer with event 8, so a receiver let go by a leftover cancel
    // would leave the count at 0.
    if (t.receive(q, 0, 0) == 0 && t.ctx.gpr[5] == 8) got++;
  });
  while (lv2_event_queue_sleepers(q) < 1) std::this_thread::yield();
  EXPECT_EQ(got.load(), 0);
  ASSERT_EQ(lv2_event_queue_send(q, 0, 8, 0, 0), 0u);
  r.join();
  EXPECT_EQ(got.load(), 1);
}

TEST_F(EventTest, destroying_a_queue_wakes_its_sleepers_with_no_such_id) {
  uint32_t q = main_.make_queue(0, 16);
  std::atomic<int> done{0};
  std::vector<uint64_t> rc(3, 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++)
    ts.emplace_back([&, i] {
      event_caller t(10 + i);
      rc[i] = t.receive(q, 0, i == 0 ? 0 : 10'000'000);  // untimed and timed sleepers
      done++;
    });
  while (lv2_event_queue_sleepers(q) < 3) std::this_thread::yield();
  ASSERT_EQ(main_.sc(129, {q}), 0u);
  // The limit of 2 s is well below the timed sleepers' 10 s, so reaching 3 means they were woken
  // and did not expire.
  ASSERT_TRUE(wait_for(done, 3, 2000));
  for (auto& t : ts) t.join();
  for (uint64_t r : rc) EXPECT_EQ(r, lv2_err(CELL_ESRCH));
  EXPECT_EQ(main_.sc(129, {q}), lv2_err(CELL_ESRCH));
  // The lowest free id comes back first.
  EXPECT_EQ(main_.make_queue(0, 1), q);
}

TEST_F(EventTest, tryreceive_takes_at_least_one_and_discards_without_an_array) {
  uint32_t q = main_.make_queue(0, 16);
  for (uint64_t i = 0; i < 6; i++) lv2_event_queue_send(q, 0, i, 0, 0);
  uint32_t arr = main_.scratch(), num = main_.scratch() + 0x400;
  // A maximum of 0 still takes one event. The next call asks for 2 and gets events 1 and 2, 32
  // bytes apart.
  ASSERT_EQ(main_.sc(131, {q, arr, 0, num}), 0u);
  EXPECT_EQ(guest_read32(num), 1u);
  EXPECT_EQ(read_event(arr).data1, 0u);
  ASSERT_EQ(main_.sc(131, {q, arr, 2, num}), 0u);
  EXPECT_EQ(guest_read32(num), 2u);
  EXPECT_EQ(read_event(arr).data1, 1u);
  EXPECT_EQ(read_event(arr + 32).data1, 2u);
  // With no array the events are still removed and counted: 10 are asked for and the 3 that remain
  // are dropped.
  ASSERT_EQ(main_.sc(131, {q, 0, 10, num}), 0u);  // discards the other three
  EXPECT_EQ(guest_read32(num), 3u);
  // An empty queue is no error here: the call answers 0 and writes a count of 0.
  ASSERT_EQ(main_.sc(131, {q, arr, 4, num}), 0u);
  EXPECT_EQ(guest_read32(num), 0u);
  EXPECT_EQ(main_.sc(131, {77, arr, 4, num}), lv2_err(CELL_ESRCH));
}

TEST_F(EventTest, drain_empties_the_ring) {
  uint32_t q = main_.make_queue(0, 16);
  for (int i = 0; i < 5; i++) lv2_event_queue_send(q, 0, 0, 0, 0);
  ASSERT_EQ(main_.sc(133, {q}), 0u);
  EXPECT_EQ(main_.receive(q, 0, 500), lv2_err(CELL_ETIMEDOUT));
  // All 16 slots must be free again, not just the 5 that were drained.
  for (int i = 0; i < 16; i++) EXPECT_EQ(lv2_event_queue_send(q, 0, 0, 0, 0), 0u);
}

// Keys need not be unique: two queues share 0xABC and the lookup gives the lower id. Key 0 finds
// nothing, and 0 is also the answer for a key that is not there.
TEST_F(EventTest, find_by_key_and_create_direct) {
  EXPECT_EQ(lv2_event_queue_find(0), 0u);
  uint32_t a = lv2_event_queue_create_direct(0xABC, 0);
  uint32_t b = lv2_event_queue_create_direct(0xABC, 2);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(lv2_event_queue_find(0xABC), a);
  EXPECT_EQ(lv2_event_queue_find(0xDEF), 0u);
  EXPECT_EQ(lv2_event_queue_send(b, 0, 0, 0, 0), 0u);
  EXPECT_EQ(lv2_event_queue_send(b, 0, 0, 0, 0), 0u);
  // The second queue was made with size 2, so its third event is refused.
  EXPECT_EQ(lv2_event_queue_send(b, 0, 0, 0, 0), 0xFFFFFFFFu);
  // Ids 1 and 2 are taken, and this loop fills the table up to 128. After that the direct form
  // answers 0 and the system call answers EAGAIN.
  for (uint32_t i = 3; i <= 128; i++) ASSERT_EQ(lv2_event_queue_create_direct(i, 1), i);
  EXPECT_EQ(lv2_event_queue_create_direct(1, 1), 0u);
  EXPECT_EQ(main_.sc(128, {main_.scratch(), 0, 0, 1}), lv2_err(CELL_EAGAIN));
}

TEST_F(EventTest, install_clears_the_tables) {
  main_.make_queue(0, 1);
  main_.make_port(0);
  main_.make_flag(0);
  lv2_install_event_syscalls(lv2_syscall_table);
  // Each kind of object has its own numbering, so all three start at 1 again.
  EXPECT_EQ(main_.make_queue(0, 1), 1u);
  EXPECT_EQ(main_.make_port(0), 1u);
  EXPECT_EQ(main_.make_flag(0), 1u);
}

// The steps run in order and each relies on the state the one before it left, so a new step must
// be placed with care. The refused connects in between must leave the port unconnected.
TEST_F(EventTest, port_connection_rules) {
  uint32_t q = main_.make_queue(0, 8);
  uint32_t p = main_.make_port(9);
  struct { const char* what; int slot; std::initializer_list<uint64_t> args; uint64_t rc; } steps[] = {
      {"send unconnected", 138, {p, 0, 0, 0}, lv2_err(CELL_ENOTCONN)},
      {"disconnect unconnected", 137, {p}, lv2_err(CELL_ENOTCONN)},
      {"connect bad port", 136, {0, q}, lv2_err(CELL_ESRCH)},
      {"connect bad queue", 136, {p, 129}, lv2_err(CELL_ESRCH)},
      {"connect free queue", 136, {p, q + 1}, lv2_err(CELL_ESRCH)},
      {"connect", 136, {p, q}, 0},
      {"connect again", 136, {p, q}, lv2_err(CELL_EISCONN)},
      {"send", 138, {p, 1, 2, 3}, 0},
      {"disconnect", 137, {p}, 0},
      {"send after disconnect", 138, {p, 0, 0, 0}, lv2_err(CELL_ENOTCONN)},
      {"destroy", 135, {p}, 0},
      {"destroy again", 135, {p}, lv2_err(CELL_ESRCH)},
      {"disconnect destroyed", 137, {p}, lv2_err(CELL_ESRCH)},
      {"send bad port", 138, {257, 0, 0, 0}, lv2_err(CELL_ESRCH)},
  };
  for (auto& s : steps) EXPECT_EQ(main_.sc(s.slot, s.args), s.rc) << s.what;
  // Of all the sends above only the one made while connected may reach the queue, with the port's
  // name 9 as its source.
  ASSERT_EQ(main_.receive(q, 0, 1000), 0u);
  EXPECT_TRUE(same(main_.regs(), lv2_event{9, 1, 2, 3}));
}

// Port 1 does not exist, so the number is taken as a queue id and the event goes to queue 1. There
// is no port to give a name, so the source is 0.
TEST_F(EventTest, send_on_an_inactive_port_routes_to_the_queue_of_that_number) {
  uint32_t q = main_.make_queue(0, 8);
  ASSERT_EQ(q, 1u);
  EXPECT_EQ(main_.sc(138, {1, 4, 5, 6}), 0u);
  ASSERT_EQ(main_.receive(q, 0, 1000), 0u);
  EXPECT_TRUE(same(main_.regs(), lv2_event{0, 4, 5, 6}));
  EXPECT_EQ(main_.sc(138, {2, 4, 5, 6}), lv2_err(CELL_ESRCH));  // no queue 2 either
}

// ---- flags ----

TEST_F(EventTest, flag_clear_modes) {
  struct { uint64_t pattern, bits, mode; bool met; uint64_t left; } cases[] = {
      {0b0110, 0b0010, 0x1 | 0x10, true, 0b0100},
      {0b0110, 0b0010, 0x1 | 0x20, true, 0},
      {0b0110, 0b0010, 0x1 | 0x30, true, 0b0100},  // clearing the bits wins
      {0b0110, 0b0011, 0x1, false, 0b0110},        // AND needs every bit
      {0b0110, 0b1010, 0x2, true, 0b0110},         // OR takes any bit, no clearing
      {0b0110, 0b1010, 0x10, true, 0b0100},
      {0b0110, 0b1001, 0x0, false, 0b0110},
  };
  uint32_t res = main_.scratch();
  for (auto& c : cases) {
    uint32_t f = main_.make_flag(c.pattern);
    // The marker proves that the result word is written in each case, the refused ones included.
    guest_write64(res, 0xDEAD);
    EXPECT_EQ(main_.sc(86, {f, c.bits, c.mode, res}), c.met ? 0 : lv2_err(CELL_EBUSY));
    EXPECT_EQ(guest_read64(res), c.pattern);
    uint32_t get = main_.scratch() + 8;
    ASSERT_EQ(main_.sc(139, {f, get}), 0u);
    EXPECT_EQ(guest_read64(get), c.left) << c.mode;
    main_.sc(83, {f});
  }
  // A wait that returns at once reports the pattern as found and leaves the rest.
  uint32_t f = main_.make_flag(0b0110);
  ASSERT_EQ(main_.flag_wait(f, 0b0010, 0x11, res, 0), 0u);
  // The result is the pattern before the clear, 0110, while the flag itself is left at 0100.
  EXPECT_EQ(guest_read64(res), 0b0110u);
  ASSERT_EQ(main_.sc(139, {f, res}), 0u);
  EXPECT_EQ(guest_read64(res), 0b0100u);
}

TEST_F(EventTest, flag_set_clear_get) {
  uint32_t f = main_.make_flag(0x10);
  uint32_t out = main_.scratch();
  ASSERT_EQ(main_.sc(87, {f, 0x3}), 0u);
  ASSERT_EQ(main_.sc(139, {f, out}), 0u);
  EXPECT_EQ(guest_read64(out), 0x13u);
  // The argument is a mask of bits to keep: 0x13 & ~0x2 = 0x11. Passing the bits to clear would
  // wipe the others instead.
  ASSERT_EQ(main_.sc(118, {f, ~0x2ull}), 0u);  // clear keeps the mask's bits
  ASSERT_EQ(main_.sc(139, {f, out}), 0u);
  EXPECT_EQ(guest_read64(out), 0x11u);
  for (int slot : {87, 118, 139, 83}) EXPECT_EQ(main_.sc(slot, {f + 1, 1}), lv2_err(CELL_ESRCH)) << slot;
  EXPECT_EQ(main_.flag_wait(257, 1, 0, 0, 0), lv2_err(CELL_ESRCH));
}

// The waits are for bit 0, for bit 1 and for both. Setting 0x1 meets only the first; none of the
// modes clears, so adding 0x2 makes 0x3 and ends the other two.
TEST_F(EventTest, flag_set_wakes_all_waiters_and_each_retests_its_pattern) {
  uint32_t f = main_.make_flag(0);
  struct waiter { uint64_t bits, mode; std::atomic<int> done{0}; uint64_t rc = 1; uint64_t seen = 0; };
  waiter w[3];
  w[0].bits = 0x1; w[0].mode = 0x2;
  w[1].bits = 0x2; w[1].mode = 0x2;
  w[2].bits = 0x3; w[2].mode = 0x1;
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++)
    ts.emplace_back([&, i] {
      event_caller t(10 + i);
      w[i].rc = t.flag_wait(f, w[i].bits, w[i].mode, t.scratch(), 0);
      w[i].seen = guest_read64(t.scratch());
      w[i].done = 1;
    });
  while (lv2_event_flag_sleepers(f) < 3) std::this_thread::yield();
  ASSERT_EQ(main_.sc(87, {f, 0x1}), 0u);
  auto t0 = clk::now();
  while (!w[0].done && tw_ms_since(t0) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives the two waiters that were woken for nothing time to return wrongly before their counters
  // are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(w[0].done.load(), 1);
  EXPECT_EQ(w[1].done.load(), 0);
  EXPECT_EQ(w[2].done.load(), 0);
  ASSERT_EQ(main_.sc(87, {f, 0x2}), 0u);
  for (auto& t : ts) t.join();
  for (auto& x : w) EXPECT_EQ(x.rc, 0u);
  // The first waiter left before the second set, so it must have seen 0x1 and not the later 0x3.
  EXPECT_EQ(w[0].seen, 0x1u);
  EXPECT_EQ(w[2].seen, 0x3u);
}

// With no bits the wait is the SPU-completion shim: the word at r29 is copied to
// r29 + 36 and the call answers 0, whatever the flag id.
TEST_F(EventTest, flag_wait_with_no_bits_copies_the_target_word_and_answers_0) {
  uint32_t f = main_.make_flag(0);
  uint32_t r29 = main_.scratch();
  for (uint32_t id : {f, 0u, 999u}) {
    // Adding the id gives each round a different word, so a copy left over from an earlier round
    // cannot pass.
    guest_write32(r29, 0x11223344 + id);
    guest_write32(r29 + 36, 0x55667788);
    main_.ctx.gpr[29] = 0xFFFFFFFF00000000ull | r29;  // only the low word is the address
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(main_.flag_wait(id, 0, 0, 0, 0), 0u) << id;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(guest_read32(r29 + 36), 0x11223344u + id) << id;
    char line[160];
    // The log names the word at r29 as the target and the old word at r29 + 36 as the current one,
    // so it must be printed from values read before the copy.
    std::snprintf(line, sizeof line,
                  "[evt] SPU-completion shim: flag=%u r29=0x%08X target=%08X cur=55667788 -> satisfied\n", id, r29,
                  0x11223344u + id);
    // A search rather than a comparison, so other output on stderr does no harm.
    EXPECT_NE(err.find(line), std::string::npos) << err;
  }
}

// Either word outside the guest space, or on a thread stack's guard page, is refused
// before anything is read or written.
TEST_F(EventTest, flag_wait_with_no_bits_refuses_words_the_runtime_may_not_touch) {
  lv2_install_ppu_thread_syscalls(lv2_syscall_table);
  uint32_t out = main_.scratch();
  // A created thread's stack has a guard page below it.
  ASSERT_EQ(main_.sc(41, {out, 0, 0, 1000, 0x4000, 0, 0}), 0u);
  uint32_t guard = 0xD0000000u;
  ASSERT_TRUE(ppu_stack_guard_page(guard));
  // 0xFFFFFFFE runs off the end with the source word itself. 0xFFFFFFE0 + 36 is 0x100000004, so
  // there the destination is outside. The last two put first the source and then the destination
  // on the guard page.
  for (uint32_t r29 : {0xFFFFFFFEu, 0xFFFFFFE0u, guard, guard - 36}) {
    main_.ctx.gpr[29] = r29;
    EXPECT_EQ(main_.flag_wait(1, 0, 0, 0, 0), lv2_err(CELL_EINVAL)) << std::hex << r29;
  }
}

// The flag holds 0x8 and the wait is for bit 0, so it cannot be met and both time-out paths run to
// their end.
TEST_F(EventTest, flag_wait_timeout_bands) {
  uint32_t f = main_.make_flag(0x8);
  uint32_t res = main_.scratch();
  double shortest = tw_fastest_ms(200, [&] {
    auto t0 = clk::now();
    EXPECT_EQ(main_.flag_wait(f, 1, 0, res, 500), lv2_err(CELL_ETIMEDOUT));
    return tw_ms_since(t0);
  });
  EXPECT_LT(shortest, 200u);
  EXPECT_EQ(guest_read64(res), 0x8u);  // the pattern at the time-out
  double took = tw_fastest_ms(1000, [&] {
    auto t0 = clk::now();
    EXPECT_EQ(main_.flag_wait(f, 1, 0, res, 5000), lv2_err(CELL_ETIMEDOUT));
    double ms = tw_ms_since(t0);
    EXPECT_GE(ms, 4u);
    return ms;
  });
  EXPECT_LT(took, 1000u);
}

// The setter wakes the waiter about every 20 ms, some seven times within the 150 ms deadline.
TEST_F(EventTest, timed_flag_wait_keeps_its_deadline_across_wakeups) {
  uint32_t f = main_.make_flag(0);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    event_caller t(2);
    // Every set wakes all waiters; none of these bits is awaited.
    while (!stop) {
      t.sc(87, {f, 0x100});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // A wait that started its deadline over at each wake-up would never end; one
  // that a loaded machine stretched does so on one try, not on each.
  double took = tw_fastest_ms(600, [&] {
    auto t0 = clk::now();
    EXPECT_EQ(main_.flag_wait(f, 0x1, 0, 0, 150'000), lv2_err(CELL_ETIMEDOUT));
    double ms = tw_ms_since(t0);
    // The lower bound shows that the deadline ended the wait and not one of the early wake-ups.
    EXPECT_GE(ms, 140u);
    return ms;
  });
  stop = true;
  setter.join();
  EXPECT_LT(took, 600u);
}

TEST_F(EventTest, destroying_a_flag_wakes_its_waiters_with_no_such_id) {
  uint32_t f = main_.make_flag(0);
  std::atomic<int> done{0};
  std::vector<uint64_t> rc(3, 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++)
    ts.emplace_back([&, i] {
      event_caller t(10 + i);
      // One wait is untimed and two last 10 s, so all three can finish within 2 s only if the
      // destroy wakes them.
      rc[i] = t.flag_wait(f, 1, 0, 0, i == 0 ? 0 : 10'000'000);
      done++;
    });
  while (lv2_event_flag_sleepers(f) < 3) std::this_thread::yield();
  ASSERT_EQ(main_.sc(83, {f}), 0u);
  ASSERT_TRUE(wait_for(done, 3, 2000));
  for (auto& t : ts) t.join();
  for (uint64_t r : rc) EXPECT_EQ(r, lv2_err(CELL_ESRCH));
  EXPECT_EQ(main_.sc(83, {f}), lv2_err(CELL_ESRCH));
}

// Two waiters sit on each of two flags and need both bit 63 and bit 0. They finish without a set
// call because the wake turns on all 64 bits of each flag, which is also what the last read finds.
TEST_F(EventTest, wake_all_ends_every_flag_wait) {
  uint32_t f1 = main_.make_flag(0), f2 = main_.make_flag(0);
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] {
      event_caller t(10 + i);
      if (t.flag_wait(i % 2 ? f1 : f2, 0x8000000000000001ull, 0x1, 0, 0) == 0) done++;
    });
  while (lv2_event_flag_sleepers(f1) + lv2_event_flag_sleepers(f2) < 4) std::this_thread::yield();
  EXPECT_EQ(done.load(), 0);
  lv2_event_flag_wake_all();
  ASSERT_TRUE(wait_for(done, 4, 2000));
  for (auto& t : ts) t.join();
  uint32_t out = main_.scratch();
  ASSERT_EQ(main_.sc(139, {f1, out}), 0u);
  EXPECT_EQ(guest_read64(out), ~0ull);
}

// ---- switches that fake success stay off unless set ----

TEST_F(EventTest, switches_that_fake_success_are_off_by_default) {
  // The test describes the defaults, so it stops if one of these is set in the environment it runs
  // in.
  for (const char* v : {"QOWR_SPURS_READY", "QOWR_FAKECOMPLETE", "QOWR_HLE_DRAW", "EVT_RECV_KICK", "PS3_EVF_FORCE",
                        "PS3_EVF_OK_IF_MISSING", "QOWR_EVT_LENIENT", "QOWR_SPUTASK"})
    ASSERT_EQ(std::getenv(v), nullptr) << v;
  for (int i = 0; i < 4; i++) main_.make_queue(0, 8);
  // Untimed receives on queues 1 and 4 block (no ready event is made up), even
  // after queue 1 has delivered an event (no re-delivery of the last one).
  ASSERT_EQ(lv2_event_queue_send(1, 0, 42, 0, 0), 0u);
  ASSERT_EQ(main_.receive(1, 0, 0), 0u);
  std::atomic<int> back{0};
  std::vector<uint64_t> got(2, 0);
  std::thread r1([&] { event_caller t(5); t.receive(1, 0, 0); got[0] = t.ctx.gpr[5]; back++; });
  std::thread r4([&] { event_caller t(6); t.receive(4, 0, 0); got[1] = t.ctx.gpr[5]; back++; });
  // A long pause, since an invented event could come late; neither receive may return during it.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(back.load(), 0);
  lv2_event_queue_send(1, 0, 100, 0, 0);
  lv2_event_queue_send(4, 0, 400, 0, 0);
  r1.join();
  r4.join();
  // The values tell a real delivery from a repeat: queue 1 had already given out 42 and must now
  // give 100.
  EXPECT_EQ(got[0], 100u);
  EXPECT_EQ(got[1], 400u);
  // Receives on queues 2 and 3 time out rather than completing.
  EXPECT_EQ(main_.receive(2, 0, 2000), lv2_err(CELL_ETIMEDOUT));
  EXPECT_EQ(main_.receive(3, 0, 2000), lv2_err(CELL_ETIMEDOUT));
  // A flag wait neither satisfies itself nor succeeds on a missing flag.
  uint32_t f = main_.make_flag(0);
  EXPECT_EQ(main_.flag_wait(f, 1, 0, 0, 2000), lv2_err(CELL_ETIMEDOUT));
  uint32_t out = main_.scratch();
  ASSERT_EQ(main_.sc(139, {f, out}), 0u);
  EXPECT_EQ(guest_read64(out), 0u);
  EXPECT_EQ(main_.flag_wait(f + 1, 1, 0, 0, 0), lv2_err(CELL_ESRCH));
  // Destroying what does not exist is an error.
  EXPECT_EQ(main_.sc(129, {100}), lv2_err(CELL_ESRCH));
  EXPECT_EQ(main_.sc(135, {100}), lv2_err(CELL_ESRCH));
  EXPECT_EQ(main_.sc(137, {100}), lv2_err(CELL_ESRCH));
}

}  // namespace

namespace {

// Kept in a global because the hook is a plain function pointer and cannot carry state. The answer
// field decides whether the hook claims the event. The call count is atomic because a receiver
// thread also runs the hook.
struct rerun_log {
  std::atomic<int> calls{0};
  uint32_t queue = 0;
  uint64_t work = 0;
  lv2_port_send_record seen{};
  int answer = 0;
} g_rerun;

int fake_rerun(uint32_t queue, uint64_t work) {
  g_rerun.calls++;
  g_rerun.queue = queue;
  g_rerun.work = work;
  // Copied during the call, since the pending mark is gone again once the send has returned.
  g_rerun.seen = lv2_port_send_event;
  return g_rerun.answer;
}

TEST_F(EventTest, spu_rerun_hook_sees_the_port_send_and_may_take_the_event) {
  uint32_t q = main_.make_queue(0, 8);
  uint32_t p = main_.make_port(0x99);
  ASSERT_EQ(main_.sc(136, {p, q}), 0u);
  g_spu_rerun_for_event = fake_rerun;
  g_rerun.answer = 1;
  // The first word has a bit above its low 32, and the hook's record must show 0x11. The second
  // word, 0x22, reaches the hook as its work argument.
  EXPECT_EQ(main_.sc(138, {p, 0x100000011ull, 0x22, 0x33}), 0u);
  EXPECT_EQ(g_rerun.calls.load(), 1);
  EXPECT_EQ(g_rerun.queue, q);
  EXPECT_EQ(g_rerun.work, 0x22u);
  EXPECT_EQ(g_rerun.seen.pending, 1u);
  EXPECT_EQ(g_rerun.seen.data1, 0x11u);  // low words only
  EXPECT_EQ(g_rerun.seen.data3, 0x33u);
  EXPECT_EQ(lv2_port_send_event.pending, 0u);
  EXPECT_EQ(main_.receive(q, 0, 500), lv2_err(CELL_ETIMEDOUT));  // the SPU took it; nothing queued

  // When the hook declines, the event takes the normal way into the queue with its full source and
  // data.
  g_rerun.answer = 0;
  EXPECT_EQ(main_.sc(138, {p, 1, 2, 3}), 0u);
  EXPECT_EQ(main_.receive(q, 0, 500), 0u);
  EXPECT_TRUE(same(main_.regs(), lv2_event{0x99, 1, 2, 3}));
  // An untimed receive on an empty queue offers the hook work word 0 first.
  std::thread r([&] { event_caller t(4); t.receive(q, 0, 0); });
  auto t0 = clk::now();
  while (g_rerun.calls.load() < 3 && tw_ms_since(t0) < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The hook declined, so the untimed receive sleeps on and needs a real event before the thread
  // can be joined.
  lv2_event_queue_send(q, 0, 0, 0, 0);
  r.join();
  // Two port sends and one untimed receive make 3. The timed receives and the direct send did not
  // call the hook.
  EXPECT_EQ(g_rerun.calls.load(), 3);
  EXPECT_EQ(g_rerun.work, 0u);
  // The hook is a global that outlives this test, so it must be cleared or later tests would run
  // it too.
  g_spu_rerun_for_event = nullptr;
}

}  // namespace

namespace {

// The dispatcher takes the call number from r11 and the first argument from r3, and puts the
// answer back in r3. The full 64-bit register is compared, so a zero-extended error would not
// match. Queue 5 was never made.
TEST_F(EventTest, errors_reach_r3_sign_extended_through_the_dispatcher) {
  lv2_install_event_syscalls(lv2_syscall_table);
  main_.ctx.gpr[11] = 129;
  main_.ctx.gpr[3] = 5;
  ASSERT_EQ(lv2_syscall_dispatch(&main_.ctx), 1);
  EXPECT_EQ(main_.ctx.gpr[3], lv2_err(CELL_ESRCH));
}

}  // namespace

namespace {

// CPU time of the whole process, in milliseconds.
uint64_t cpu_ms() { return uint64_t(std::clock()) * 1000 / CLOCKS_PER_SEC; }

TEST_F(EventTest, the_longest_timeouts_sleep_rather_than_spin) {
  uint32_t q = main_.make_queue(0, 4);
  uint32_t f = main_.make_flag(0);
  std::atomic<int> done{0};
  uint64_t rq = 1, rf = 1;
  std::thread r([&] {
    event_caller t(2);
    // All ones is the largest time-out. Added to a clock carelessly it would wrap into the past,
    // and the wait would return at once or loop.
    rq = t.receive(q, 0, ~0ull);
    done++;
  });
  std::thread w([&] {
    event_caller t(3);
    rf = t.flag_wait(f, 1, 0, 0, ~0ull);
    done++;
  });
  // Lets both threads settle into their waits, so the cost of starting them is not counted in the
  // measurement.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint64_t c0 = cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The measure covers the whole process, so a spinning waiter shows although this thread sleeps
  // through the 300 ms.
  uint64_t spent = cpu_ms() - c0;
  EXPECT_EQ(done.load(), 0);
  ASSERT_EQ(lv2_event_queue_send(q, 0, 1, 0, 0), 0u);
  ASSERT_EQ(main_.sc(87, {f, 1}), 0u);
  r.join();
  w.join();
  EXPECT_EQ(rq, 0u);
  EXPECT_EQ(rf, 0u);
  EXPECT_LT(spent, 150u) << spent;  // two spinning waiters would burn about 600 ms
}

}  // namespace

namespace {

// The step counter hands the turn back and forth: the main thread sets 1, 3 and 5, and the
// producer answers with 2, 4 and 6 after each send. The sends meet the old queue, no queue and the
// new queue, so the answers are 0, all ones and 0.
TEST_F(EventTest, a_destroyed_and_recreated_queue_id_reaches_the_new_queue) {
  uint32_t q = main_.make_queue(0, 8);
  std::atomic<int> step{0};
  std::vector<uint32_t> rc;
  // A producer thread that has sent to the id before, and sends again after each change.
  std::thread producer([&] {
    event_caller t(2);
    for (int s = 1; s <= 3; s++) {
      while (step.load() != 2 * s - 1) std::this_thread::yield();
      rc.push_back(lv2_event_queue_send(q, 0, uint64_t(s), 0, 0));
      step = 2 * s;
    }
  });
  step = 1;
  ASSERT_TRUE(wait_for(step, 2));
  ASSERT_EQ(main_.receive(q, 0, 0), 0u);  // the receiver has used the id too
  EXPECT_EQ(main_.ctx.gpr[5], 1u);
  ASSERT_EQ(main_.sc(129, {q}), 0u);
  step = 3;  // into the destroyed queue: lost
  ASSERT_TRUE(wait_for(step, 4));
  // The lowest free id is given out again, so the same number now means a queue with one slot in
  // place of eight.
  ASSERT_EQ(main_.make_queue(0, 1), q);
  step = 5;
  ASSERT_TRUE(wait_for(step, 6));
  producer.join();
  // The vector is filled by the producer alone and read after the join, so it needs no lock.
  ASSERT_EQ(rc.size(), 3u);
  EXPECT_EQ(rc[0], 0u);
  EXPECT_EQ(rc[1], 0xFFFFFFFFu);
  EXPECT_EQ(rc[2], 0u);
  ASSERT_EQ(main_.receive(q, 0, 0), 0u);
  // Event 3 comes first: event 2 was sent while no queue had the id and must not turn up in the
  // new one.
  EXPECT_EQ(main_.ctx.gpr[5], 3u);
  // The new queue's own capacity holds: one event fills it.
  ASSERT_EQ(lv2_event_queue_send(q, 0, 4, 0, 0), 0u);
  EXPECT_EQ(lv2_event_queue_send(q, 0, 5, 0, 0), 0xFFFFFFFFu);
}

}  // namespace

namespace {

TEST_F(EventTest, a_port_names_its_queue_by_id_across_a_destroy) {
  uint32_t q = main_.make_queue(0, 8);
  uint32_t p = main_.make_port(0x42);
  ASSERT_EQ(main_.sc(136, {p, q}), 0u);
  ASSERT_EQ(main_.sc(129, {q}), 0u);
  // The answer is no such id, not unconnected: the port still holds the number of its queue and
  // finds nothing behind it.
  EXPECT_EQ(main_.sc(138, {p, 1, 0, 0}), lv2_err(CELL_ESRCH));
  // The connection outlives the queue; a new queue with the id receives again.
  ASSERT_EQ(main_.make_queue(0, 8), q);
  EXPECT_EQ(main_.sc(138, {p, 2, 0, 0}), 0u);
  ASSERT_EQ(main_.receive(q, 0, 0), 0u);
  EXPECT_TRUE(same(main_.regs(), lv2_event{0x42, 2, 0, 0}));
  // The disconnect succeeds without a second connect, which confirms that the link made at the
  // start was kept.
  EXPECT_EQ(main_.sc(137, {p}), 0u);
}

}  // namespace
