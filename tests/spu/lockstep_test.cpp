// The lockstep gate with real threads: turns alternate, a blocked context is
// skipped, the 33rd context runs ungated, and the gate off never waits.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "spu/spu_lockstep.h"
#include "spu/spu_runtime.h"
#include "tests/spu/spu_fixture.h"

namespace {
std::mutex g_log_lock;
std::string g_log;  // one letter per block run

struct runner {
  spu_ctx_ptr ctx;
  char letter;
  uint32_t blocks;       // blocks to run
  uint32_t done = 0;
  std::function<void(runner&)> on_block;  // optional, before logging
  host_thread* th = nullptr;
};
runner* runner_of(spu_context* c) { return reinterpret_cast<runner*>(uintptr_t(c->gpr[127][0]) | uintptr_t(c->gpr[127][1]) << 32); }

void block(spu_context* c) {
  runner& r = *runner_of(c);
  if (r.on_block) r.on_block(r);
  {
    std::lock_guard<std::mutex> g(g_log_lock);
    g_log.push_back(r.letter);
  }
  if (++r.done == r.blocks) return;  // empty slot: the run ends
  c->pc = 0x100 + 4 * (r.done & 0xFF);
  spu_slot_set(block);
}

void start(runner& r, char letter, uint32_t blocks) {
  r.ctx = tw_spu_context(0x10000001);
  r.ctx->spu_id = uint32_t(letter);
  r.letter = letter;
  r.blocks = blocks;
  r.ctx->gpr[127][0] = uint32_t(uintptr_t(&r));
  r.ctx->gpr[127][1] = uint32_t(uintptr_t(&r) >> 32);
  r.th = host_thread_start([](void* p) {
    auto* rr = static_cast<runner*>(p);
    spu_run_lifted(block, rr->ctx.get());
  }, &r, 1 << 20, "spu test");
}

// Waits (yielding) for an observable condition.
template <typename F>
void wait_until(F f) {
  while (!f()) host_thread_yield();
}

// Checks that s, up to its length limit, is made of runs of exactly q letters that alternate.
void expect_turns(const std::string& s, size_t q) {
  ASSERT_GE(s.size(), 2 * q);
  for (size_t i = 0; i + q <= s.size(); i += q) {
    for (size_t k = 1; k < q; k++) ASSERT_EQ(s[i + k], s[i]) << s << " at " << i + k;
    if (i + q < s.size()) { ASSERT_NE(s[i + q], s[i]) << s << " at " << i + q; }
  }
}
}  // namespace

// Two contexts of `blocks` blocks each under the given quantum setting; answers stderr.
static std::string run_two(const char* quantum, uint32_t blocks, runner& a, runner& b) {
  setenv("SPU_LOCKSTEP", "1", 1);
  setenv("SPU_LOCKSTEP_QUANTUM", quantum, 1);
  testing::internal::CaptureStderr();
  a.on_block = [](runner& r) {  // A holds its first turn until B waits in the gate
    if (r.done == 0) wait_until([] { return spu_lockstep_ring_count() == 2; });
  };
  start(a, 'A', blocks);
  wait_until([] { return spu_lockstep_ring_count() == 1; });
  start(b, 'B', blocks);
  host_thread_join(a.th);
  host_thread_join(b.th);
  return testing::internal::GetCapturedStderr();
}

TEST(SpuLockstep, TwoContextsAlternateEveryQuantum) {
  runner a, b;
  std::string err = run_two("4", 40, a, b);
  EXPECT_NE(err.find("[lockstep] ARMED quantum=4 (SPU_LOCKSTEP=1; unset to disable)\n"), std::string::npos);
  ASSERT_EQ(g_log.size(), 80u);
  expect_turns(g_log, 4);
  EXPECT_EQ(spu_lockstep_ring_count(), 0u);
  EXPECT_EQ(spu_lockstep_holder(), nullptr);
  EXPECT_GT(a.ctx->lockstep_wait_ns + b.ctx->lockstep_wait_ns, 0u);
}

TEST(SpuLockstep, QuantumZeroMovesTheTokenEveryStep) {
  runner a, b;
  std::string err = run_two("0", 20, a, b);
  EXPECT_NE(err.find("ARMED quantum=1"), std::string::npos);
  expect_turns(g_log, 1);
}

TEST(SpuLockstep, ASingleContextKeepsTheToken) {
  setenv("SPU_LOCKSTEP", "1", 1);
  setenv("SPU_LOCKSTEP_QUANTUM", "2", 1);
  testing::internal::CaptureStderr();
  runner a;
  start(a, 'A', 50);
  host_thread_join(a.th);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_log, std::string(50, 'A'));
  EXPECT_EQ(spu_lockstep_passes(), 0u);
}

TEST(SpuLockstep, ABlockedContextIsSkippedUntilItUnblocks) {
  setenv("SPU_LOCKSTEP", "1", 1);
  setenv("SPU_LOCKSTEP_QUANTUM", "4", 1);
  testing::internal::CaptureStderr();
  static std::atomic<uint32_t> release{0}, blocked{0};
  runner a, b, c;
  c.on_block = [](runner& r) {
    if (r.done != 0) return;
    spu_lockstep_block(r.ctx.get());
    blocked = 1;
    while (release.load() == 0) host_futex_wait(&release, 0, -1);
    spu_lockstep_unblock(r.ctx.get());
  };
  a.on_block = [](runner& r) {
    if (r.done == 0) wait_until([] { return spu_lockstep_ring_count() == 3; });
    if (r.done == 20) {
      release = 1;
      host_futex_wake(&release, -1);
    }
  };
  start(c, 'C', 4);
  wait_until([] { return blocked.load() == 1; });
  start(a, 'A', 40);
  wait_until([] { return spu_lockstep_ring_count() == 2; });
  start(b, 'B', 40);
  host_thread_join(a.th);
  host_thread_join(b.th);
  host_thread_join(c.th);
  testing::internal::GetCapturedStderr();
  size_t first_c = g_log.find('C');
  ASSERT_NE(first_c, std::string::npos) << g_log;
  // Before C was released (A's 21st block) only A and B ran, in turns of four.
  size_t a21 = 0;
  for (size_t i = 0, n = 0; i < g_log.size(); i++)
    if (g_log[i] == 'A' && ++n == 21) a21 = i;
  EXPECT_GT(first_c, a21) << g_log;
  expect_turns(g_log.substr(0, a21 - a21 % 4), 4);
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), 'C'), 4) << g_log;
}

TEST(SpuLockstep, The33rdContextRunsUngated) {
  setenv("SPU_LOCKSTEP", "1", 1);
  setenv("SPU_LOCKSTEP_QUANTUM", "4", 1);
  testing::internal::CaptureStderr();
  static std::atomic<uint32_t> release{0}, blocked{0}, holder_in{0}, done33{0};
  std::vector<runner> parked(31);
  for (size_t i = 0; i < parked.size(); i++) {
    parked[i].on_block = [](runner& r) {
      if (r.done != 0) return;
      spu_lockstep_block(r.ctx.get());
      blocked.fetch_add(1);
      while (release.load() == 0) host_futex_wait(&release, 0, -1);
      spu_lockstep_unblock(r.ctx.get());
    };
    start(parked[i], 'a', 2);
  }
  wait_until([] { return blocked.load() == 31; });
  runner holder, free_one;
  holder.on_block = [](runner& r) {
    if (r.done != 0) return;
    holder_in = 1;
    while (done33.load() == 0) host_futex_wait(&done33, 0, -1);  // holds the token meanwhile
  };
  start(holder, 'H', 2);
  wait_until([] { return holder_in.load() == 1; });
  EXPECT_EQ(spu_lockstep_ring_count(), 32u);
  free_one.on_block = [](runner& r) {
    if (r.done + 1 == r.blocks) {
      done33 = 1;
      host_futex_wake(&done33, -1);
    }
  };
  start(free_one, 'F', 12);
  host_thread_join(free_one.th);
  host_thread_join(holder.th);
  release = 1;
  host_futex_wake(&release, -1);
  for (auto& p : parked) host_thread_join(p.th);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[lockstep] WARNING ring full -- spu=46 runs UNGATED\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), 'F'), 12);
  EXPECT_EQ(spu_lockstep_ring_count(), 0u);
}

TEST(SpuLockstep, OffNeverWaitsOrPrints) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(spu_lockstep_armed());
  runner a, b;
  start(a, 'A', 30);
  start(b, 'B', 30);
  host_thread_join(a.th);
  host_thread_join(b.th);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[lockstep]"), std::string::npos);
  EXPECT_EQ(spu_lockstep_ring_count(), 0u);
  EXPECT_EQ(spu_lockstep_state, 0);
}

// A block that only polls a channel: its channel writes count as steps, so the token
// reaches the other context, which sets what the poller waits for.
TEST(SpuLockstep, ChannelWritesCountAsSteps) {
  setenv("SPU_LOCKSTEP", "1", 1);
  setenv("SPU_LOCKSTEP_QUANTUM", "4", 1);
  testing::internal::CaptureStderr();
  static std::atomic<uint32_t> flag{0};
  static std::atomic<bool> seen{false};
  runner a, b;
  a.on_block = [](runner& r) {
    if (r.done != 0) return;
    wait_until([] { return spu_lockstep_ring_count() == 2; });
    const uint32_t v[4] = {0, 0, 0, 0};
    uint64_t give_up = host_clock_ns() + 5000000000ull;
    // An MFC parameter latch: stored inline only while no gate is on.
    while (!flag.load() && host_clock_ns() < give_up) spu_wrch(r.ctx.get(), 16, v);
    seen = flag.load() != 0;
  };
  b.on_block = [](runner&) { flag = 1; };
  start(a, 'A', 2);
  wait_until([] { return spu_lockstep_ring_count() == 1; });
  start(b, 'B', 2);
  host_thread_join(a.th);
  host_thread_join(b.th);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(seen.load()) << g_log;
  EXPECT_GE(spu_lockstep_passes(), 1u);
}
