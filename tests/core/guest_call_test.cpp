/*
 * Checks calls from host threads into guest functions, each named by the address of its OPD. A
 * calling thread gets one of 64 callback stacks of 0x40000 bytes, starting at 0xDF000000, and
 * keeps it until it exits. For that reason the tests make their calls on threads of their own, and
 * joining a thread is what frees its stack. The guest functions note their registers in
 * thread-local variables or mark their frames, and the tests derive from these which stack was
 * used and whether calls disturbed each other.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/func_table.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "host/thread.h"
#include "host/time.h"
#include "tests/support/guest_fixture.h"

namespace {
// The descriptors lie 16 bytes apart. The report for an unregistered one prints four words, so
// with closer spacing it would show part of its neighbour.
constexpr uint32_t kOpd = 0x00200000, kOpdNested = 0x00200010, kOpdInner = 0x00200020, kOpdTail = 0x00200030,
                   kOpdMissing = 0x00200040;
// The second word of the descriptors, which a callback must find in r2.
constexpr uint32_t kToc = 0x00888000;

struct seen_regs {
  uint64_t r1, r2, r13, entry, tid;
  uint64_t args[8];
  bool current_is_ctx;
};
// Thread-local, so a value can be checked only on the thread that made the call, or must be copied
// out before that thread ends.
thread_local seen_regs t_seen;
thread_local uint64_t t_inner_r1;
thread_local bool t_outer_frame_intact;

void func_00012340(ppu_context* ctx) {
  t_seen.r1 = ctx->gpr[1];
  t_seen.r2 = ctx->gpr[2];
  t_seen.r13 = ctx->gpr[13];
  t_seen.entry = ctx->entry;
  t_seen.tid = ctx->tid;
  for (int i = 0; i < 8; i++) t_seen.args[i] = ctx->gpr[3 + i];
  t_seen.current_is_ctx = ppu_tb.current == ctx;
  // Returns the sum of the first two arguments, so a result of 42 for 40 and 2 shows that the
  // arguments went in and r3 came back.
  ctx->gpr[3] = ctx->gpr[3] + ctx->gpr[4];
}

// Overwrites 256 bytes from its own r1 upwards. Had it been started at the same r1 as its caller,
// both marks of func_00012400 would be lost.
void func_00012500(ppu_context* ctx) {
  t_inner_r1 = ctx->gpr[1];
  guest_fill(uint32_t(ctx->gpr[1]), 0xEE, 256);  // its own frame
  ctx->gpr[3] = 0x1000;
}

void func_00012400(ppu_context* ctx) {
  uint32_t sp = uint32_t(ctx->gpr[1]);
  t_seen.r1 = sp;
  guest_write32(sp, 0xC0FFEE00);
  guest_write32(sp + 200, 0xC0FFEE01);
  uint64_t inner = guest_call(kOpdInner, 0, 0, 0, 0, 0, 0, 0, 0);
  t_outer_frame_intact = guest_read32(sp) == 0xC0FFEE00 && guest_read32(sp + 200) == 0xC0FFEE01;
  // Adding 1 to the inner 0x1000 makes 0x1001, a result that needs both levels to have returned
  // properly.
  ctx->gpr[3] = inner + 1;
}

void func_00012700(ppu_context* ctx) { ctx->gpr[3] = 0x7A11; }
// Leaves r3 alone, so the caller gets 0x7A11 only if the tail branch is run before the result is
// read.
void func_00012600(ppu_context*) { ppu_tb.tail_call_slot = func_00012700; }

// Calls itself through guest_call until a call is refused; each level checks that
// the deeper ones left its frame alone.
constexpr uint32_t kOpdDeep = 0x00200050;
// The depth is never lowered on the way back, so after the run it still gives the number of levels
// entered. A test has to reset it, and the flag, on its own thread.
thread_local int t_depth, t_max_depth;
thread_local bool t_frames_intact;
void func_00012800(ppu_context* ctx) {
  uint32_t sp = uint32_t(ctx->gpr[1]);
  // Each level writes a different word, 0xD0000001 for the first, so a deeper level that lands on
  // this frame changes it.
  uint32_t mark = 0xD0000000u | uint32_t(++t_depth);
  t_max_depth = t_depth;
  guest_write32(sp, mark);
  guest_call(kOpdDeep, 0, 0, 0, 0, 0, 0, 0, 0);
  if (guest_read32(sp) != mark) t_frames_intact = false;
  ctx->gpr[3] = 1;
}

void setup() {
  tw_test_guest_space();
  ppu_func_register(0x12800, func_00012800);
  tw_test_put_opd(kOpdDeep, 0x12800, kToc);
  ppu_func_register(0x12340, func_00012340);
  ppu_func_register(0x12400, func_00012400);
  ppu_func_register(0x12500, func_00012500);
  ppu_func_register(0x12600, func_00012600);
  tw_test_put_opd(kOpd, 0x12340, kToc);
  tw_test_put_opd(kOpdNested, 0x12400, kToc);
  tw_test_put_opd(kOpdInner, 0x12500, kToc);
  tw_test_put_opd(kOpdTail, 0x12600, kToc);
  // No function is registered at 0x12990, which makes this a readable descriptor that leads
  // nowhere.
  tw_test_put_opd(kOpdMissing, 0x12990, kToc);
}

// Runs f on a thread of its own and waits for it to end. The wait keeps the box and whatever f
// captured by reference alive, and means that the thread's callback stack is free again
// afterwards.
template <typename F>
void on_new_thread(F f, size_t host_stack = 1 << 20) {
  struct box {
    F f;
  } b{f};
  host_thread* t = host_thread_start([](void* p) { static_cast<box*>(p)->f(); }, &b, host_stack, "test cb");
  // A failed assertion leaves only this helper, not the test that called it.
  ASSERT_NE(t, nullptr);
  host_thread_join(t);
}

// A thread that makes one guest call, reports its r1 and holds its slot until told to end.
struct holder {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<uint64_t> r1{0};
  host_thread* t = nullptr;
  // Returns once r1 is set, so the stack has been claimed by then. Holders started one after
  // another therefore claim their stacks in that order.
  void start() {
    t = host_thread_start(
        [](void* p) {
          auto* h = static_cast<holder*>(p);
          guest_call(kOpd, 1, 2, 0, 0, 0, 0, 0, 0);
          h->r1.store(t_seen.r1);
          std::unique_lock<std::mutex> l(h->m);
          // Waiting here keeps the thread alive, and with it the claim on its stack.
          h->cv.wait(l, [h] { return h->release; });
        },
        this, 1 << 20, "test holder");
    while (!r1.load()) host_sleep_us(100);
  }
  // Must be called exactly once for each started holder, and before the holder is destroyed,
  // because the thread uses its members. Once the join returns, the stack can be claimed again.
  void end() {
    {
      std::lock_guard<std::mutex> l(m);
      release = true;
    }
    cv.notify_all();
    host_thread_join(t);
  }
};
}  // namespace

// A thread without a guest context gets a temporary one: r1 is 0xDF03FF00, 256 bytes below the top
// of the first stack, and the thread id is 0x7FFF0000 with the low 16 bits of the host id.
// Afterwards no current context may remain.
TEST(GuestCall, a_plain_host_thread_runs_the_callback_at_the_top_of_its_slot) {
  setup();
  uint64_t result = 0;
  uint32_t host_tid = 0;
  bool current_cleared = false;
  on_new_thread([&] {
    host_tid = host_thread_id();
    result = guest_call(kOpd, 40, 2, 3, 4, 5, 6, 7, 8);
    current_cleared = ppu_tb.current == nullptr;
    EXPECT_EQ(t_seen.r1, 0xDF040000u - 256);
    EXPECT_EQ(t_seen.r2, kToc);
    EXPECT_EQ(t_seen.r13, 0x10F07000u);
    EXPECT_EQ(t_seen.entry, 0x12340u);
    EXPECT_EQ(t_seen.tid, 0x7FFF0000u | (host_tid & 0xFFFF));
    for (int i = 0; i < 8; i++) EXPECT_EQ(t_seen.args[i], i == 0 ? 40u : uint64_t(i + 1));
    EXPECT_TRUE(t_seen.current_is_ctx);
  });
  EXPECT_EQ(result, 42u);
  EXPECT_TRUE(current_cleared);
}

TEST(GuestCall, a_guest_thread_keeps_its_thread_id_and_its_context_but_not_its_stack) {
  setup();
  on_new_thread([] {
    ppu_context thread_ctx{};
    thread_ctx.tid = 0x01000007;
    thread_ctx.gpr[1] = 0x00D00000;  // the thread's own stack
    // A current context is what marks the thread as a guest thread. The callback must take over
    // its id but not its r1, and the pointer must be back in place after the call.
    ppu_tb.current = &thread_ctx;
    guest_call(kOpd, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(t_seen.tid, 0x01000007u);
    EXPECT_EQ(t_seen.r1, 0xDF040000u - 256);
    EXPECT_EQ(ppu_tb.current, &thread_ctx);
    ppu_tb.current = nullptr;
  });
}

TEST(GuestCall, a_nested_call_runs_1_KiB_below_the_outer_callback_and_spares_its_frame) {
  setup();
  on_new_thread([] {
    EXPECT_EQ(guest_call(kOpdNested, 0, 0, 0, 0, 0, 0, 0, 0), 0x1001u);
    EXPECT_EQ(t_seen.r1, 0xDF040000u - 256);
    // 0xDF03FF00 less 0x400 is 0xDF03FB00. The inner function fills up to 0xDF03FBFF, well below
    // the outer frame.
    EXPECT_EQ(t_inner_r1, 0xDF040000u - 256 - 1024);
    EXPECT_TRUE(t_outer_frame_intact);
  });
}

TEST(GuestCall, tail_calls_are_drained_and_bad_descriptors_answer_0) {
  setup();
  on_new_thread([] {
    EXPECT_EQ(guest_call(kOpdTail, 0, 0, 0, 0, 0, 0, 0, 0), 0x7A11u);
    EXPECT_EQ(ppu_tb.tail_call_slot, nullptr);
    EXPECT_EQ(guest_call(0, 1, 2, 0, 0, 0, 0, 0, 0), 0u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(guest_call(kOpdMissing, 1, 2, 0, 0, 0, 0, 0, 0), 0u);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ppu] guest_call: OPD 0x00200040 -> code 0x00012990 not registered (opd: 00012990 00888000 "
                   "00000000 00000000)\n");
  });
}

// The first two threads hold stacks 0 and 1. Once the first has ended, the third must get stack 0
// again and not the unused stack 2.
TEST(GuestCall, a_slot_returns_to_the_next_thread_when_its_holder_exits) {
  setup();
  holder first, second;
  first.start();
  second.start();
  EXPECT_EQ(first.r1.load(), 0xDF040000u - 256);
  EXPECT_EQ(second.r1.load(), 0xDF080000u - 256);
  first.end();
  uint64_t third_r1 = 0;
  on_new_thread([&] {
    guest_call(kOpd, 0, 0, 0, 0, 0, 0, 0, 0);
    third_r1 = t_seen.r1;
  });
  EXPECT_EQ(third_r1, 0xDF040000u - 256);
  second.end();
}

TEST(GuestCall, a_65th_thread_waits_for_a_free_slot_and_never_shares_one) {
  setup();
  // A holder contains a mutex and can't be moved, so the vector is built at full size and never
  // grows.
  std::vector<holder> holders(64);
  std::set<uint64_t> tops;
  for (auto& h : holders) {
    h.start();
    tops.insert(h.r1.load());
  }
  ASSERT_EQ(tops.size(), 64u);
  std::atomic<uint64_t> late_r1{0};
  ::testing::internal::CaptureStderr();
  host_thread* late = host_thread_start(
      [](void* p) {
        guest_call(kOpd, 0, 0, 0, 0, 0, 0, 0, 0);
        static_cast<std::atomic<uint64_t>*>(p)->store(t_seen.r1);
      },
      &late_r1, 1 << 20, "test late");
  // Long enough for the late thread to reach its wait, and far shorter than the wait itself, which
  // lasts at least 900 ms in the next test.
  host_sleep_ms(100);
  EXPECT_EQ(late_r1.load(), 0u) << "no callback ran while all slots were held";
  holders[5].end();
  host_thread_join(late);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(late_r1.load(), holders[5].r1.load());
  EXPECT_NE(err.find("waiting for a free callback stack"), std::string::npos) << err;
  // Number 5 has already been ended and joined.
  for (size_t i = 0; i < holders.size(); i++)
    if (i != 5) holders[i].end();
}

TEST(GuestCall, a_65th_thread_gives_up_with_a_report_when_no_slot_comes_free) {
  setup();
  std::vector<holder> holders(64);
  for (auto& h : holders) h.start();
  // Starts at 1 so that the 0 of a refused call can be told from a result that was never written.
  std::atomic<uint64_t> result{1};
  t_seen = {};
  ::testing::internal::CaptureStderr();
  uint64_t t0 = host_clock_ns();
  host_thread* late = host_thread_start(
      [](void* p) {
        // The variable is thread-local, so it must be cleared here, on the late thread. A callback
        // that ran would set it, and the result would become 99.
        t_seen.r1 = 0;
        static_cast<std::atomic<uint64_t>*>(p)->store(guest_call(kOpd, 5, 6, 0, 0, 0, 0, 0, 0));
        if (t_seen.r1) static_cast<std::atomic<uint64_t>*>(p)->store(99);  // the callback must not run
      },
      &result, 1 << 20, "test late");
  host_thread_join(late);
  uint64_t ms = (host_clock_ns() - t0) / 1000000;
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_GE(ms, 900u);
  // A generous upper bound: it only has to show that the wait ends, even on a slow machine.
  EXPECT_LT(ms, 30000u);
  EXPECT_NE(err.find("no callback stack came free"), std::string::npos) << err;
  for (auto& h : holders) h.end();
}

TEST(GuestCall, nesting_that_uses_up_the_slot_is_refused_instead_of_restarting_at_its_top) {
  setup();
  std::string err;
  on_new_thread([&] {
    t_depth = 0;
    t_frames_intact = true;
    ::testing::internal::CaptureStderr();
    // The answer is 1 although the deepest call is refused, because each level ignores the inner
    // result and sets r3 itself. Level 252 runs at base + 4864 and may still nest; level 253 runs
    // at base + 3840, below the 4096 limit.
    EXPECT_EQ(guest_call(kOpdDeep, 0, 0, 0, 0, 0, 0, 0, 0), 1u);
    err = ::testing::internal::GetCapturedStderr();
    // Levels run 1 KiB apart from top - 256; a level nests while its r1 lies above
    // base + 4 KiB: levels 1 to 252 do, so level 253 is the deepest.
    EXPECT_EQ(t_max_depth, 253);
    EXPECT_TRUE(t_frames_intact);
  }, 64u << 20);  // 253 nested host frames, also under the sanitizers
  EXPECT_NE(err.find("nested callbacks used up callback stack 0xDF000000-0xDF040000"), std::string::npos) << err;
}

namespace {
// Which host thread runs a callback on each slot right now; two at once on one slot
// would overwrite each other's frames.
std::atomic<uint32_t> g_slot_user[64];
std::atomic<int> g_slot_clashes{0}, g_bad_frames{0};
constexpr uint32_t kOpdStressOuter = 0x00200060, kOpdStressInner = 0x00200070;

// Folds r1 and the thread id into one result, so the outer function can check both with a single
// comparison.
void func_00012A00(ppu_context* ctx) {  // inner: 1 KiB below the outer frame, same thread id
  ctx->gpr[3] = ctx->gpr[1] ^ ctx->tid;
}
void func_00012900(ppu_context* ctx) {  // outer
  uint32_t sp = uint32_t(ctx->gpr[1]);
  uint32_t slot = (sp - 0xDF000000u) / 0x40000;
  // With r1 at 0xDF07FF00 the offset is 0x7FF00, which gives slot 1 and the expected top again.
  // The test must come before slot is used as an index. Returning here leaves r3 at its argument
  // of 0, so the call isn't counted as good.
  if (sp < 0xDF000000u || slot >= 64 || sp != 0xDF000000u + (slot + 1) * 0x40000 - 256) {
    g_bad_frames++;
    return;
  }
  uint32_t me = host_thread_id();
  uint32_t was = 0;
  // Succeeds only if the entry is still 0. A second thread on the same stack finds the first one's
  // id and is counted as a clash.
  if (!g_slot_user[slot].compare_exchange_strong(was, me)) g_slot_clashes++;
  guest_write32(sp, me);
  for (int i = 0; i < 3; i++) {
    uint64_t r = guest_call(kOpdStressInner, 0, 0, 0, 0, 0, 0, 0, 0);
    if (r != ((uint64_t(sp) - 1024) ^ ctx->tid)) g_bad_frames++;
  }
  if (guest_read32(sp) != me) g_bad_frames++;
  // Cleared before returning, or this thread's next call on the same stack would count as a clash.
  g_slot_user[slot].store(0);
  ctx->gpr[3] = 1;
}
}  // namespace

TEST(GuestCall, many_short_lived_host_threads_with_nested_calls_each_get_a_slot_of_their_own) {
  setup();
  ppu_func_register(0x12900, func_00012900);
  ppu_func_register(0x12A00, func_00012A00);
  tw_test_put_opd(kOpdStressOuter, 0x12900, kToc);
  tw_test_put_opd(kOpdStressInner, 0x12A00, kToc);
  constexpr int kThreads = 100;
  // Up to 60 run at once, so that slots are claimed while others are released at
  // thread exit, and no thread depends on a wait for a free slot.
  struct shared {
    std::atomic<int> ok{0}, live{0};
  } st;
  std::vector<host_thread*> threads;
  for (int i = 0; i < kThreads; i++) {
    while (st.live.load() >= 60) host_sleep_us(50);
    // Raised before the thread starts, so the loop above never sees too low a number.
    st.live++;
    host_thread* t = host_thread_start(
        [](void* p) {
          auto* s = static_cast<shared*>(p);
          for (int k = 0; k < 4; k++)
            if (guest_call(kOpdStressOuter, 0, 0, 0, 0, 0, 0, 0, 0) == 1) s->ok++;
          // Comes before the thread really exits, so its stack is still held for a moment. The gap
          // between 60 and 64 leaves room for this.
          s->live--;
        },
        &st, 1 << 20, "test stress");
    ASSERT_NE(t, nullptr);
    threads.push_back(t);
  }
  // The joins must come before the counters are read and before st goes out of scope.
  for (host_thread* t : threads) host_thread_join(t);
  EXPECT_EQ(st.ok.load(), kThreads * 4);
  EXPECT_EQ(g_slot_clashes.load(), 0);
  EXPECT_EQ(g_bad_frames.load(), 0);
  // Every slot came back when its thread ended: a new thread gets slot 0 again.
  uint64_t r1 = 0;
  on_new_thread([&] {
    guest_call(kOpd, 0, 0, 0, 0, 0, 0, 0, 0);
    r1 = t_seen.r1;
  });
  EXPECT_EQ(r1, 0xDF040000u - 256);
}
