// SPURS job chains through hle_call: command lists walked by the runner thread,
// lifted fixture jobs found by fingerprint, the job's local store, guards and the
// completion events on an attached queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/syscall.h"
#include "kernel/event.h"
#include "kernel/kernel_services.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spurs.h"
#include "tests/spu/spu_fixture.h"
#include "tests/spu/spu_mfc_fixture.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {
using clk = std::chrono::steady_clock;

constexpr uint32_t kSpurs = 0x00A00000;
constexpr uint32_t kPortOut = 0x00A90000;
constexpr uint32_t kEvents = 0x00A91000;  // 127 event records
constexpr uint32_t kCount = 0x00A90010;
constexpr uint32_t kChain = 0x00C00000;   // job-chain objects, 0x100 apart
constexpr uint32_t kLists = 0x00C10000;   // command lists, 0x10000 apart
constexpr uint32_t kDescs = 0x00D00000;   // job descriptors, 0x1000 apart
constexpr uint32_t kBins = 0x00E00000;    // job binaries, 0x40000 apart
constexpr uint32_t kGuard = 0x00A92000;
constexpr uint32_t kKind = 0x00A93000;
constexpr uint32_t kData = 0x00A94000;  // input and cache data

uint64_t e(uint32_t code) { return lv2_err(code); }
uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args); }

// Fixture jobs: each counts its runs, keeps its local store and registers, posts the
// mailbox value it is given, and returns to the job manager through r0.
std::atomic<int> g_jobs{0};
std::vector<uint8_t> g_ls(kSpuLsSize);
uint32_t g_regs[5];  // r0, r1, r3, r4, and the image id
uint32_t g_mbox = 0;
void job_fn(spu_context* ctx) {
  std::memcpy(g_ls.data(), ctx->ls, kSpuLsSize);
  g_regs[0] = ctx->gpr[0][0];
  g_regs[1] = ctx->gpr[1][0];
  g_regs[2] = ctx->gpr[3][0];
  g_regs[3] = ctx->gpr[4][0];
  g_regs[4] = uint32_t(ctx->image_id);
  if (g_mbox) tw_wrch(ctx, 28, g_mbox);
  g_jobs++;
  spu_gen_return(ctx);
}

struct event {
  uint64_t source, chain, index, data3;
};

class JobChain : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    hle_tables_reset();
    ppu_hle_register_all();
    lv2_install_event_syscalls(lv2_syscall_table);
    queue_ = lv2_event_queue_create_direct(0x4A4F425300000001ull, 127);
    ASSERT_NE(queue_, 0u);
    ASSERT_EQ(call("cellSpursAttachLv2EventQueue", {kSpurs, queue_, kPortOut, 1}), 0u);
  }
  // A lifted job binary of units x 16 bytes at binary slot b, and a descriptor for it.
  static uint32_t job(uint32_t d, uint32_t b, uint32_t units, bool lifted = true) {
    uint32_t bin = kBins + 0x40000 * b, desc = kDescs + 0x1000 * d;
    for (uint32_t i = 0; i < units * 16; i++) guest_write8(bin + i, uint8_t(b * 31 + i * 3 + 1));
    if (lifted && units)
      spu_workload_register(spu_program_fingerprint(guest_host_ptr(bin), units * 16), job_fn, 60 + int32_t(b),
                            "fixture job");
    guest_fill(desc, 0, 0x400);
    guest_write32(desc + 0x04, bin);
    guest_write16(desc + 0x08, uint16_t(units));
    return desc;
  }
  // Writes the commands at list slot l.
  static uint32_t list(uint32_t l, std::initializer_list<uint32_t> cmds) {
    uint32_t at = kLists + 0x10000 * l;
    for (uint32_t c : cmds) {
      guest_write64(at, c);
      at += 8;
    }
    return kLists + 0x10000 * l;
  }
  static uint32_t create(uint32_t n, uint32_t list_ea, uint32_t desc_size = 0) {
    uint32_t jc = kChain + 0x100 * n;
    EXPECT_EQ(call("cellSpursCreateJobChain", {kSpurs, jc, list_ea, desc_size, 1, 0, 1, 0}), 0u);
    return jc;
  }
  // Runs the chain to its end and answers the events it sent.
  std::vector<event> run(uint32_t jc) {
    EXPECT_EQ(call("cellSpursRunJobChain", {jc}), 0u);
    EXPECT_EQ(call("cellSpursJoinJobChain", {jc}), 0u);
    return drain();
  }
  std::vector<event> drain() {
    ppu_context c{};
    EXPECT_EQ(tw_test_syscall(&c, 131, queue_, kEvents, 127, kCount), 0u);
    std::vector<event> out;
    for (uint32_t i = 0; i < guest_read32(kCount); i++) {
      uint32_t r = kEvents + 32 * i;
      out.push_back({guest_read64(r), guest_read64(r + 8), guest_read64(r + 16), guest_read64(r + 24)});
    }
    return out;
  }
  static std::vector<uint64_t> indexes(const std::vector<event>& ev, uint32_t jc) {
    std::vector<uint64_t> v;
    for (const event& x : ev) {
      EXPECT_EQ(x.chain, jc);
      EXPECT_EQ(x.source, 0u);
      v.push_back(x.index);
    }
    return v;
  }
  uint32_t queue_ = 0;
};
constexpr uint32_t kEnd = 0x7F, kRet = 0x77, kAbort = 0x07;
uint32_t jump(uint32_t ea) { return ea | 1; }
uint32_t call_to(uint32_t ea) { return ea | 4; }
uint32_t guard_wait(uint32_t ea) { return ea | 0x0F; }
}  // namespace

TEST_F(JobChain, command_lists_walk_as_the_table_says) {
  tw_stderr_watch watch;
  uint32_t a = job(0, 0, 4), b = job(1, 1, 4), dead = job(2, 2, 4, false);
  uint32_t base = kLists + 0x10000 * 10;  // the lists below use slots 0..9 and 10..19
  struct {
    const char* what;
    std::vector<uint32_t> cmds;
    std::vector<uint64_t> events;
    int jobs;
  } cases[] = {
      {"job, job, end", {a, b, kEnd}, {0, 1, 1, 0}, 2},
      {"call, job, return, end", {call_to(base + 0x1000), kEnd}, {0, 0, 0}, 1},
      {"a return with nothing saved ends", {a, kRet, b}, {0, 0}, 1},
      {"a second call replaces the first", {call_to(base + 0x2000), a, kEnd}, {0, 0, 0}, 1},
      {"skipped commands", {0, 2, 5, 6, 0x17, 0x100000 | 6, a, kEnd}, {0, 0, 0}, 1},
      {"a jump", {jump(base + 0x3000), a, a}, {0, 1, 1, 0}, 2},
      {"abort", {a, kAbort, b}, {0, 0}, 1},
      {"an unlifted job is skipped and still announced", {dead, a, kEnd}, {0, 1, 1, 0}, 1},
  };
  // Targets of the calls and the jump.
  uint32_t sub1 = base + 0x1000, sub2 = base + 0x2000, sub3 = base + 0x3000;
  guest_write64(sub1, a);
  guest_write64(sub1 + 8, kRet);
  guest_write64(sub2, call_to(sub2 + 0x100));
  guest_write64(sub2 + 8, kEnd);
  guest_write64(sub2 + 0x100, a);
  guest_write64(sub2 + 0x108, kRet);
  guest_write64(sub3, b);
  guest_write64(sub3 + 8, a);
  guest_write64(sub3 + 16, kEnd);
  uint32_t n = 0;
  for (auto& c : cases) {
    uint32_t at = kLists + 0x10000 * n;
    for (size_t i = 0; i < c.cmds.size(); i++) guest_write64(at + 8 * uint32_t(i), c.cmds[i]);
    uint32_t jc = create(n, at);
    int before = g_jobs.load();
    std::vector<event> ev = run(jc);
    EXPECT_EQ(indexes(ev, jc), c.events) << c.what;
    EXPECT_EQ(g_jobs.load() - before, c.jobs) << c.what;
    n++;
  }
  std::string log = watch.stop();
  EXPECT_EQ(tw_count_of(log, "END after"), 6u) << log;
  EXPECT_EQ(tw_count_of(log, "ABORT"), 1u);
  EXPECT_EQ(tw_count_of(log, "dispatch MISS"), 1u);
}

TEST_F(JobChain, binary_sizes_and_command_bounds) {
  tw_stderr_watch watch;
  uint32_t a = job(0, 0, 4);
  uint32_t zero = job(1, 1, 0);
  uint32_t big = job(2, 2, 16385);  // lifted, so that the load refuses it
  uint32_t far = job(3, 4, 4);  // (the big binary reaches into slot 3)
  guest_write32(far + 0x04, 0x10000000);  // above 0x0FFFFFFF: refused
  uint32_t jc = create(0, list(0, {zero, big, far, a, kEnd}));
  EXPECT_EQ(indexes(run(jc), jc), (std::vector<uint64_t>{0, 1, 2, 3, 3, 0}));
  EXPECT_EQ(g_jobs.load(), 1);
  // 4096 commands without a job are walked; one more ends the chain.
  for (uint32_t i = 0; i < 4096; i++) guest_write64(kLists + 0x10000 + 8 * i, 2);
  guest_write64(kLists + 0x10000 + 8 * 4096, kEnd);
  for (uint32_t i = 0; i < 4097; i++) guest_write64(kLists + 0x20000 + 8 * i, 2);
  guest_write64(kLists + 0x20000 + 8 * 4097, kEnd);
  uint32_t ok = create(1, kLists + 0x10000), bad = create(2, kLists + 0x20000);
  EXPECT_EQ(indexes(run(ok), ok), (std::vector<uint64_t>{0}));
  EXPECT_EQ(indexes(run(bad), bad), (std::vector<uint64_t>{0}));
  // A jump to itself is bounded the same way.
  uint32_t loop_at = kLists + 0x30000;
  guest_write64(loop_at, jump(loop_at));
  uint32_t loop = create(3, loop_at);
  EXPECT_EQ(indexes(run(loop), loop), (std::vector<uint64_t>{0}));
  std::string log = watch.stop();
  EXPECT_EQ(tw_count_of(log, "implausible binary (ea=0x00E40000 size=0)"), 1u) << log;
  EXPECT_EQ(tw_count_of(log, "bad sizeBinary=262160 -- not run"), 1u) << log;
  EXPECT_EQ(tw_count_of(log, "implausible binary (ea=0x10000000"), 1u) << log;
  EXPECT_EQ(tw_count_of(log, "END after 0 job(s)"), 1u) << log;
  EXPECT_EQ(tw_count_of(log, "4096 commands with no job run after 0 job(s) -- malformed?"), 2u) << log;
}

TEST_F(JobChain, the_job_local_store_layout_and_its_registers) {
  uint32_t desc = job(0, 0, 0x40);  // 0x400 bytes of binary
  guest_write16(desc + 0x0A, 16);   // two input DMA entries
  guest_write32(desc + 0x14, 0x800);
  guest_write32(desc + 0x18, 0x400);
  guest_write16(desc + 0x1E, 0x20);  // 0x200 bytes of scratch; stack 0 means 8 KiB
  guest_write32(desc + 0x24, 8);     // one cache entry
  for (uint32_t i = 0; i < 0x200; i++) guest_write8(kData + i, uint8_t(0x80 + i));
  guest_write32(desc + 0x30 + 0, 0x30);  // {u16 -, u16 size, u32 ea}
  guest_write32(desc + 0x34, kData);
  guest_write32(desc + 0x38, 0x20);
  guest_write32(desc + 0x3C, kData + 0x40);
  guest_write32(desc + 0x40, 0x100);  // the cache entry {size, ea}
  guest_write32(desc + 0x44, kData + 0x100);
  guest_write8(desc + 0xFF, 0x5A);
  guest_write8(desc + 0x100, 0x5B);
  uint32_t jc = create(0, list(0, {desc, kEnd}));
  run(jc);
  ASSERT_EQ(g_jobs.load(), 1);
  auto be32 = [](uint32_t lsa) {
    return uint32_t(g_ls[lsa]) << 24 | uint32_t(g_ls[lsa + 1]) << 16 | uint32_t(g_ls[lsa + 2]) << 8 | g_ls[lsa + 3];
  };
  EXPECT_EQ(std::memcmp(g_ls.data(), guest_host_ptr(kBins), 0x400), 0) << "the binary at LS 0";
  EXPECT_EQ(std::memcmp(g_ls.data() + 0x400, guest_host_ptr(kData), 0x30), 0) << "input entry 0 at io";
  EXPECT_EQ(std::memcmp(g_ls.data() + 0x430, guest_host_ptr(kData + 0x40), 0x20), 0) << "entry 1, 16-byte padded";
  EXPECT_EQ(std::memcmp(g_ls.data() + 0x3400, guest_host_ptr(kData + 0x100), 0x100), 0) << "the cache at stack top";
  struct {
    uint32_t off, want;
  } ctx_words[] = {{0x00, 0x400}, {0x04, 0x3400}, {0x08, 0},    {0x14, 0x20000000}, {0x18, 0x00020001},
                   {0x1C, 0xC00}, {0x20, 0x1000}, {0x24, 20},   {0x28, 0},          {0x2C, desc}};
  for (auto& w : ctx_words) EXPECT_EQ(be32(0x3FBC0 + w.off), w.want) << std::hex << w.off;
  EXPECT_EQ(g_ls[0x3FC00 + 0xFF], 0x5A) << "256 descriptor bytes for size 0";
  EXPECT_EQ(g_ls[0x3FC00 + 0x100], 0u);
  EXPECT_EQ(g_regs[0], 0x3FF00u);
  EXPECT_EQ(g_regs[1], 0x3400u - 32);
  EXPECT_EQ(g_regs[2], 0x3FBC0u);
  EXPECT_EQ(g_regs[3], 0x3FC00u);
  EXPECT_EQ(g_regs[4], 60u);
  // The last job's local store is kept for reads by the chain's address.
  auto kept = spurs_job_last_ls(jc);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::memcmp(kept.get(), g_ls.data(), kSpuLsSize), 0);
  EXPECT_FALSE(spurs_job_last_ls(jc + 0x100));

  // Descriptor size 2000 copies 1024 bytes; a CRT job gets its own words.
  uint32_t crt = job(1, 1, 0x40);
  guest_write_bytes(kBins + 0x40000 + 0x30, "JOBCRT Ver13", 12);
  spu_workload_register(spu_program_fingerprint(guest_host_ptr(kBins + 0x40000), 0x400), job_fn, 61, "crt job");
  for (uint32_t i = 0; i < 0x400; i++) guest_write8(crt + i, i < 0x50 ? guest_read8(crt + i) : 0x11);
  uint32_t jc2 = create(1, list(1, {crt, kEnd}), 2000);
  run(jc2);
  ASSERT_EQ(g_jobs.load(), 2);
  EXPECT_EQ(g_ls[0x3FC00 + 0x3FF], 0x11) << "1024 descriptor bytes for size 2000";
  EXPECT_EQ(be32(0x3FBC0 + 0x14), 0x8003FBF0u);
  EXPECT_EQ(be32(0x170) | be32(0x17C) | be32(0x1C0) | be32(0x1C8) | be32(0x210) | be32(0x21C), 0u);
  EXPECT_EQ(be32(0x1CC), 20u);
  EXPECT_NE(kept.get(), spurs_job_last_ls(jc2).get()) << "a held copy is not overwritten";
  EXPECT_EQ(std::memcmp(kept.get(), guest_host_ptr(kBins), 0x400), 0);
}

TEST_F(JobChain, data3_carries_the_mailbox_for_kinds_0x105_and_0x106) {
  uint32_t d0 = job(0, 0, 4), d1 = job(1, 0, 4), d2 = job(2, 0, 4);
  guest_write16(kKind, 0x105);
  guest_write16(kKind + 2, 0x106);
  guest_write16(kKind + 4, 0x107);
  guest_write32(d0 + 0x4C, kKind);
  guest_write32(d1 + 0x4C, kKind + 2);
  guest_write32(d2 + 0x4C, kKind + 4);
  g_mbox = 0xABCD;
  uint32_t jc = create(0, list(0, {d0, d1, d2, kEnd}));
  std::vector<event> ev = run(jc);
  ASSERT_EQ(ev.size(), 5u);
  uint64_t d3[] = {0xABCD, 0xABCD, 0, 0, 0};
  for (int i = 0; i < 5; i++) EXPECT_EQ(ev[i].data3, d3[i]) << i;
}

TEST_F(JobChain, guards_hold_the_walk_until_notified) {
  uint32_t a = job(0, 0, 4);
  EXPECT_EQ(call("cellSpursJobGuardNotify", {kGuard}), e(kSpursJobErrInval));
  EXPECT_EQ(call("cellSpursJobGuardReset", {kGuard}), e(kSpursJobErrInval));
  EXPECT_EQ(call("cellSpursJobGuardInitialize", {0, 0, 2, 1, 0}), e(kSpursJobErrNull));
  // Without auto reset: two notifications open the guard for good.
  ASSERT_EQ(call("cellSpursJobGuardInitialize", {kChain, kGuard, 2, 1, 0}), 0u);
  EXPECT_EQ(guest_read32(kGuard), 2u);
  uint32_t jc = create(0, list(0, {guard_wait(kGuard), a, guard_wait(kGuard), a, kEnd}));
  ASSERT_EQ(call("cellSpursRunJobChain", {jc}), 0u);
  ASSERT_EQ(call("cellSpursJobGuardNotify", {kGuard}), 0u);
  EXPECT_EQ(guest_read32(kGuard), 1u);
  EXPECT_EQ(g_jobs.load(), 0);
  ASSERT_EQ(call("cellSpursJobGuardNotify", {kGuard}), 0u);
  ASSERT_EQ(call("cellSpursJoinJobChain", {jc}), 0u);
  EXPECT_EQ(g_jobs.load(), 2);
  drain();

  // With auto reset: each wait needs the full count.
  uint32_t g2 = kGuard + 0x80;
  ASSERT_EQ(call("cellSpursJobGuardInitialize", {kChain, g2, 2, 1, 1}), 0u);
  uint32_t jc2 = create(1, list(1, {guard_wait(g2), a, guard_wait(g2), a, kEnd}));
  ASSERT_EQ(call("cellSpursJobGuardNotify", {g2}), 0u);
  ASSERT_EQ(call("cellSpursJobGuardNotify", {g2}), 0u);
  ASSERT_EQ(call("cellSpursRunJobChain", {jc2}), 0u);
  ASSERT_TRUE(tw_wait_until([&] { return g_jobs.load() == 3; }));
  EXPECT_EQ(__atomic_load_n(guest_host_ptr(kGuard + 0x83), __ATOMIC_RELAXED), 2u) << "closed again";
  ASSERT_EQ(call("cellSpursJobGuardNotify", {g2}), 0u);
  ASSERT_EQ(call("cellSpursJobGuardNotify", {g2}), 0u);
  ASSERT_EQ(call("cellSpursJoinJobChain", {jc2}), 0u);
  EXPECT_EQ(g_jobs.load(), 4);

  // Reset restores the count and keeps what was received.
  uint32_t g3 = kGuard + 0x100;
  ASSERT_EQ(call("cellSpursJobGuardInitialize", {kChain, g3, 2, 1, 0}), 0u);
  ASSERT_EQ(call("cellSpursJobGuardNotify", {g3}), 0u);
  ASSERT_EQ(call("cellSpursJobGuardReset", {g3}), 0u);
  EXPECT_EQ(guest_read32(g3), 2u);
  ASSERT_EQ(call("cellSpursJobGuardNotify", {g3}), 0u);
  EXPECT_EQ(guest_read32(g3), 0u);
  uint32_t jc3 = create(2, list(2, {guard_wait(g3), a, kEnd}));
  run(jc3);
  EXPECT_EQ(g_jobs.load(), 5);
  // A wait on an unregistered guard is skipped.
  uint32_t jc4 = create(3, list(3, {guard_wait(kGuard + 0x180), a, kEnd}));
  run(jc4);
  EXPECT_EQ(g_jobs.load(), 6);
}

TEST_F(JobChain, a_run_while_walking_is_absorbed_also_after_shutdown) {
  uint32_t a = job(0, 0, 4);
  ASSERT_EQ(call("cellSpursJobGuardInitialize", {kChain, kGuard, 1, 1, 0}), 0u);
  uint32_t jc = create(0, list(0, {guard_wait(kGuard), a, kEnd}));
  ASSERT_EQ(call("cellSpursRunJobChain", {jc}), 0u);
  ASSERT_EQ(call("cellSpursKickJobChain", {jc}), 0u);
  ASSERT_EQ(call("cellSpursShutdownJobChain", {jc}), 0u);
  ASSERT_EQ(call("cellSpursJoinJobChain", {jc}), 0u) << "a shut-down chain joins at once";
  ASSERT_EQ(call("cellSpursRunJobChain", {jc}), 0u);
  ASSERT_EQ(call("cellSpursJobGuardNotify", {kGuard}), 0u);
  ASSERT_EQ(call("cellSpursJoinJobChain", {jc}), 0u);
  EXPECT_EQ(g_jobs.load(), 1) << "one runner walked the chain";
  EXPECT_EQ(indexes(drain(), jc), (std::vector<uint64_t>{0, 0, 0}));
  // Unknown chains, get-error and null arguments.
  EXPECT_EQ(call("cellSpursRunJobChain", {0x00C0FF00}), 0u);
  EXPECT_EQ(call("cellSpursJoinJobChain", {0x00C0FF00}), 0u);
  guest_write32(kCount, 7);
  EXPECT_EQ(call("cellSpursJobChainGetError", {jc, kCount}), 0u);
  EXPECT_EQ(guest_read32(kCount), 0u);
  EXPECT_EQ(call("cellSpursCreateJobChain", {kSpurs, 0, 0, 0, 0, 0, 0, 0}), e(kSpursJobErrNull));
  EXPECT_EQ(call("cellSpursCreateJobChainWithAttribute", {kSpurs, jc, 0}), e(kSpursJobErrNull));
  EXPECT_EQ(call("_cellSpursJobChainAttributeInitialize", {1, 2, 0, 0, 0, 0, 0, 0}), e(kSpursJobErrNull));
}

TEST_F(JobChain, attribute_rows_create_the_chain_they_describe) {
  uint32_t a = job(0, 0, 4);
  const uint32_t attr = 0x00A95000, name = 0x00A95100;
  tw_test_put_string(name, "chain-name");
  uint32_t l = list(0, {a, a, kEnd});
  ASSERT_EQ(call("_cellSpursJobChainAttributeInitialize", {0x10, 0x330000, attr, l, 2000, 4, 0, 3}), 0u);
  ASSERT_EQ(call("cellSpursJobChainAttributeSetName", {attr, name}), 0u);
  EXPECT_EQ(guest_read32(attr + 0x08), l);
  EXPECT_EQ(guest_read16(attr + 0x0C), 2000u);
  EXPECT_EQ(guest_read32(attr + 0x18), 3u);
  EXPECT_EQ(guest_read32(attr + 0x34), name);
  ASSERT_EQ(call("cellSpursCreateJobChainWithAttribute", {kSpurs, kChain, attr}), 0u);
  EXPECT_EQ(indexes(run(kChain), kChain), (std::vector<uint64_t>{0, 1, 1, 0}));
  EXPECT_EQ(g_jobs.load(), 2);
}

// The one slow case: a guard that nobody notifies ends the chain after about 20 s.
TEST_F(JobChain, a_guard_never_notified_gives_up_after_about_20_s) {
  tw_stderr_watch watch;
  uint32_t a = job(0, 0, 4);
  ASSERT_EQ(call("cellSpursJobGuardInitialize", {kChain, kGuard, 1, 1, 0}), 0u);
  uint32_t jc = create(0, list(0, {guard_wait(kGuard), a, kEnd}));
  auto t0 = clk::now();
  std::vector<event> ev = run(jc);
  double took = tw_ms_since(t0);
  EXPECT_GE(took, 19500.0);
  EXPECT_EQ(indexes(ev, jc), (std::vector<uint64_t>{0}));
  EXPECT_EQ(g_jobs.load(), 0);
  EXPECT_EQ(tw_count_of(watch.stop(), "still closed after 20 s -- chain gives up"), 1u);
}

// Sizes and addresses from the descriptor are checked in 64 bits against the local
// store and the guest space: a cache entry whose rounded size would wrap stops the
// cache loading, and an input entry outside guest memory counts as absent.
TEST_F(JobChain, hostile_sizes_and_addresses_in_a_descriptor_are_answered_like_absent_entries) {
  for (uint32_t i = 0; i < 0x100; i++) guest_write8(kData + i, uint8_t(0x40 + i));
  uint32_t wrap = job(0, 0, 4);
  guest_write32(wrap + 0x24, 16);  // two cache entries, the list right at +0x30
  guest_write32(wrap + 0x30, 0xFFFFFC01);
  guest_write32(wrap + 0x34, kData);
  guest_write32(wrap + 0x38, 0x100);
  guest_write32(wrap + 0x3C, kData);
  uint32_t far = job(1, 1, 4);
  guest_write16(far + 0x0A, 16);  // two input entries
  guest_write32(far + 0x30, 0x7FFF);
  guest_write32(far + 0x34, 0xFFFFFF00);
  guest_write32(far + 0x38, 0x20);
  guest_write32(far + 0x3C, kData);
  uint32_t huge = job(2, 2, 4);
  guest_write32(huge + 0x14, 0xFFFFFFFF);  // an input buffer past the local store
  guest_write32(huge + 0x24, 8);
  guest_write32(huge + 0x30, 0x100);
  guest_write32(huge + 0x34, kData);
  auto be32 = [](uint32_t lsa) {
    return uint32_t(g_ls[lsa]) << 24 | uint32_t(g_ls[lsa + 1]) << 16 | uint32_t(g_ls[lsa + 2]) << 8 | g_ls[lsa + 3];
  };
  run(create(0, list(0, {wrap, kEnd})));
  ASSERT_EQ(g_jobs.load(), 1);
  EXPECT_EQ(be32(0x3FBC0 + 0x04) | be32(0x3FBC0 + 0x08), 0u) << "the cache loading stopped at the first entry";
  EXPECT_EQ(g_ls[0x3FBC0 + 0x1B], 2u);
  run(create(1, list(1, {far, kEnd})));
  ASSERT_EQ(g_jobs.load(), 2);
  EXPECT_EQ(std::memcmp(g_ls.data() + 0x400, guest_host_ptr(kData), 0x20), 0) << "entry 1 packed at io";
  run(create(2, list(2, {huge, kEnd})));
  ASSERT_EQ(g_jobs.load(), 3);
  EXPECT_EQ(be32(0x3FBC0 + 0x04), 0u);
}

// With all 32 rows taken, a new chain answers "no room" and is not registered (its
// run sends nothing); a chain that holds a row can still be created again.
TEST_F(JobChain, the_33rd_chain_answers_no_room_and_registers_nothing) {
  uint32_t a = job(0, 0, 4);
  uint32_t l = list(0, {a, kEnd});
  for (uint32_t n = 0; n < 32; n++) create(n, l);
  const uint32_t extra = kChain + 0x100 * 32;
  EXPECT_EQ(call("cellSpursCreateJobChain", {kSpurs, extra, l, 0, 1, 0, 1, 0}), lv2_err(kSpursJobErrNoRoom));
  EXPECT_EQ(call("_cellSpursJobChainAttributeInitialize", {0x10, 0x330000, 0x00A95000, l, 0, 1, 0, 1}), 0u);
  EXPECT_EQ(call("cellSpursCreateJobChainWithAttribute", {kSpurs, extra, 0x00A95000}), lv2_err(kSpursJobErrNoRoom));
  EXPECT_TRUE(run(extra).empty());
  EXPECT_EQ(g_jobs.load(), 0);
  create(31, l);
  EXPECT_FALSE(run(kChain + 0x100 * 31).empty());
  EXPECT_EQ(g_jobs.load(), 1);
}
