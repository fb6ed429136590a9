// Raw SPUs through their system calls and register windows: windows, mailboxes,
// proxy DMA, run control, image loads, and interrupt threads on real PPU threads.
#include "spu/raw_spu.h"
#include "spu/raw_spu_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/func_table.h"
#include "core/guest_mem.h"
#include "core/ppu_thread.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "spu/spu_import.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_services.h"
#include "tests/spu/spu_fixture.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {

constexpr uint32_t kOut = 0x00400000, kImg = 0x00400100, kSegs = 0x00400200, kElf = 0x00410000;
constexpr uint32_t kSource = 0x00420000, kSink = 0x00430000;
constexpr int32_t kImage = 77;

// _start: rdch $3,$ch29 / wrch $ch28,$3 / stop 0x102 (echoes one inbound word).
const char kEchoSrc[] = ".text\n.global _start\n_start:\n  rdch $3, $ch29\n  wrch $ch28, $3\n  stop 0x102\n";
void spu_echo_00200(spu_context* ctx) {
  spu_rdch(ctx->gpr[3], ctx, 29);
  spu_wrch(ctx, 28, ctx->gpr[3]);
  ctx->pc = 0x208;
  spu_gen_stop(ctx, 0x102);
}

// _start: ilhu $3,0xA5A5 / iohl $3,0x17 / wrch $ch30,$3 / stop 0x101.
constexpr uint32_t kIntrValue = 0xA5A50017;
const char kIntrSrc[] =
    ".text\n.global _start\n_start:\n  ilhu $3, 0xA5A5\n  iohl $3, 0x17\n  wrch $ch30, $3\n  stop 0x101\n";
void spu_intr_00200(spu_context* ctx) {
  for (uint32_t& w : ctx->gpr[3]) w = kIntrValue;
  spu_wrch(ctx, 30, ctx->gpr[3]);
  ctx->pc = 0x20C;
  spu_gen_stop(ctx, 0x101);
}

uint32_t reg(uint32_t n, uint32_t off) { return uint32_t(vm_read32(raw_spu_window(n) + off)); }
void set_reg(uint32_t n, uint32_t off, uint32_t v) { vm_write32(raw_spu_window(n) + off, v); }

struct RawSpu : ::testing::Test {
  ppu_context* me = nullptr;
  void SetUp() override {
    tw_test_guest_space();
    lv2_install_syscalls(lv2_syscall_table);
    me = tw_main_context(1);
  }
  uint64_t sc(uint64_t n, std::initializer_list<uint64_t> args) { return tw_test_syscall(me, n, args); }
  // Bytes i * mul + add at ea, also answered.
  static std::vector<uint8_t> pattern(uint32_t ea, uint32_t size, uint32_t mul, uint32_t add) {
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; i++) bytes[i] = uint8_t(i * mul + add);
    EXPECT_TRUE(guest_write_bytes(ea, bytes.data(), size));
    return bytes;
  }
  // A proxy command as PPU code issues it: LSA, EAL, size and tag, then the command.
  static void proxy(uint32_t n, uint32_t lsa, uint32_t ea, uint32_t size_tag, uint32_t cmd) {
    set_reg(n, kRawMfcLsa, lsa);
    set_reg(n, kRawMfcEal, ea);
    set_reg(n, kRawMfcSizeTag, size_tag);
    set_reg(n, kRawMfcCmd, cmd);
  }
  uint32_t create() {
    guest_write32(kOut, 0xFFFFFFFF);
    EXPECT_EQ(sc(lv2sc::sys_raw_spu_create, {kOut, 0}), 0u);
    return guest_read32(kOut);
  }
  // Imports an assembled program whose lifted entry is fn, and loads it into raw SPU n.
  void load(uint32_t n, const char* src, spu_fn fn) {
    std::vector<uint8_t> elf;
    std::string err;
    ASSERT_TRUE(tw_spu_assemble_elf(src, 0x200, &elf, &err)) << err;
    spu_workload_register(spu_program_fingerprint(elf.data(), elf.size()), fn, kImage, "raw test program");
    ASSERT_TRUE(guest_write_bytes(kElf, elf.data(), elf.size()));
    ASSERT_EQ(tw_raw(sysprx_spu_image_import, me, kImg, kElf), 0u);
    ASSERT_EQ(tw_raw(sys_raw_spu_image_load, me, n, kImg), 0u);
  }
};

}  // namespace

TEST_F(RawSpu, six_raw_spus_get_their_windows_and_the_seventh_create_fails) {
  guest_write32(raw_spu_window(1) + 0x50000, 0xDEADBEEF);  // the problem-state area is zeroed
  tw_stderr_watch watch;
  for (uint32_t i = 0; i < kRawSpuCount; i++) {
    EXPECT_EQ(create(), i);
    EXPECT_EQ(reg(i, kRawMboxStat), 0x00000100u) << i;
  }
  EXPECT_EQ(sc(lv2sc::sys_raw_spu_create, {kOut, 0}), lv2_err(CELL_ENOMEM));
  std::string log = watch.stop();
  EXPECT_NE(log.find("[spu-raw] create -> raw spu 1, window 0xE0100000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[spu-raw] create -> raw spu 5, window 0xE0500000\n"), std::string::npos) << log;
  EXPECT_EQ(guest_read32(raw_spu_window(1) + 0x50000), 0u);
  // A destroyed slot is the next one created.
  EXPECT_EQ(sc(lv2sc::sys_raw_spu_destroy, {2}), 0u);
  EXPECT_EQ(sc(lv2sc::sys_raw_spu_destroy, {9}), 0u);
  EXPECT_EQ(create(), 2u);
}

TEST_F(RawSpu, a_started_spu_answers_its_mailboxes_and_ignores_a_second_start) {
  uint32_t n = create();
  load(n, kEchoSrc, spu_echo_00200);
  EXPECT_EQ(reg(n, kRawNpc), 0x200u);
  EXPECT_EQ(reg(n, kRawMboxStat), 0x00000100u);
  set_reg(n, kRawInMbox, 0x1111);  // before the first start: lost
  tw_stderr_watch watch;
  set_reg(n, kRawRunCntl, 1);
  EXPECT_EQ(reg(n, kRawMboxStat), 0x00000400u);
  ASSERT_TRUE(watch.wait_for("[spu-raw] spu0 START pc=0x00200"));
  set_reg(n, kRawRunCntl, 1);
  ASSERT_TRUE(watch.wait_for("[spu-raw] spu0 run requested while it is still running: ignored\n"));
  set_reg(n, kRawInMbox, 0x2222);
  ASSERT_TRUE(tw_wait_until([&] { return reg(n, kRawStatus) == 0x01020002u; }));
  EXPECT_EQ(reg(n, kRawMboxStat), 0x00000401u);
  EXPECT_EQ(reg(n, kRawOutMbox), 0x2222u);
  EXPECT_EQ(reg(n, kRawMboxStat), 0x00000400u);
  // The thread reports its stop after it has published the status.
  ASSERT_TRUE(watch.wait_for("stop_code=0x102"));
  std::string log = watch.stop();
  EXPECT_EQ(tw_count(log, " START "), 1u) << log;
  // Signal notifications queue, one FIFO per register (never ORed).
  set_reg(n, kRawSigNotify1, 5);
  set_reg(n, kRawSigNotify1, 6);
  set_reg(n, kRawSigNotify2, 7);
  spu_context* ctx = raw_spu_slots[n].ctx.load();
  EXPECT_EQ(spu_fifo_count(&ctx->snr1), 2u);
  EXPECT_EQ(spu_fifo_pop(&ctx->snr1), 5u);
  EXPECT_EQ(spu_fifo_pop(&ctx->snr1), 6u);
  EXPECT_EQ(spu_fifo_pop(&ctx->snr2), 7u);
}

TEST_F(RawSpu, a_runcntl_stop_ends_a_waiting_spu_and_a_later_start_runs_it_again) {
  uint32_t n = create();
  load(n, kEchoSrc, spu_echo_00200);
  tw_stderr_watch watch;
  set_reg(n, kRawRunCntl, 1);
  uint32_t started = reg(n, kRawStatus);
  EXPECT_TRUE(started == uint32_t(kSpuRunning) || started == uint32_t(kSpuWaiting)) << started;
  set_reg(n, kRawRunCntl, 0);  // returns once the SPU has stopped
  EXPECT_EQ(reg(n, kRawStatus), 0u);
  ASSERT_TRUE(watch.wait_for("[spu-raw] spu0 stopped by RunCntl at pc=0x00200\n"));
  // The entry of the last start runs again on a fresh context.
  set_reg(n, kRawRunCntl, 1);
  set_reg(n, kRawInMbox, 0x3333);
  ASSERT_TRUE(tw_wait_until([&] { return reg(n, kRawStatus) == 0x01020002u; }));
  EXPECT_EQ(reg(n, kRawOutMbox), 0x3333u);
  std::string log = watch.stop();
  EXPECT_EQ(tw_count(log, " START "), 2u) << log;
}

TEST_F(RawSpu, a_start_without_any_lifted_image_leaves_the_spu_idle) {
  uint32_t n = create();
  tw_stderr_watch watch;
  set_reg(n, kRawRunCntl, 1);
  std::string log = watch.stop();
  EXPECT_NE(log.find("[spu-raw] spu0 run requested but no lifted image is registered"), std::string::npos) << log;
  EXPECT_EQ(reg(n, kRawMboxStat), 0x00000100u);
  EXPECT_EQ(tw_test_syscall(me, lv2sc::sys_raw_spu_read_puint_mb, n, kOut), lv2_err(CELL_EINVAL));
}

TEST_F(RawSpu, proxy_dma_copies_at_once_and_clips_at_the_end_of_the_local_store) {
  uint32_t n = create();
  uint32_t w = raw_spu_window(n);
  std::vector<uint8_t> bytes = pattern(kSource, 0x4000, 13, 1);
  // A 16 KiB GET to LS 0x3F000 copies the 0x1000 bytes that fit.
  proxy(n, 0x3F000, kSource, 0x4000u << 16 | 5, 0x40);
  EXPECT_EQ(std::memcmp(guest_host_ptr(w + 0x3F000), bytes.data(), 0x1000), 0);
  EXPECT_EQ(guest_read32(w + kRawSpuProblem), 0u);
  EXPECT_EQ(reg(n, kRawMfcCmd), 0u);
  EXPECT_EQ(reg(n, kRawMfcQStatus), 0x80000010u);
  set_reg(n, kRawPrxyQueryMask, 0x21);
  EXPECT_EQ(reg(n, kRawPrxyTagStatus), 0x21u);
  // A PUT copies LS to guest memory.
  proxy(n, 0x3F100, kSink, 0x80u << 16, 0x20);
  EXPECT_EQ(std::memcmp(guest_host_ptr(kSink), bytes.data() + 0x100, 0x80), 0);
  // A range that leaves guest memory is dropped.
  proxy(n, 0, 0xFFFFF000, 0x2000u << 16, 0x40);
  EXPECT_EQ(guest_read32(w), 0u);
  EXPECT_EQ(reg(n, kRawMfcCmd), 0u);
}

TEST_F(RawSpu, adjacent_proxy_gets_are_fingerprinted_as_one_region_at_the_next_start) {
  uint32_t n = create();
  uint32_t w = raw_spu_window(n);
  std::vector<uint8_t> program = pattern(kSource, 0x2000, 7, 3);
  spu_workload_register(spu_program_fingerprint(program.data(), program.size()), spu_intr_00200, kImage, "regions");
  proxy(n, 0x0000, kSource, 0x1000u << 16, 0x40);
  proxy(n, 0x1000, kSource + 0x1000, 0x1000u << 16, 0x40);
  proxy(n, 0x8000, kSource, 0x100u << 16, 0x40);
  EXPECT_EQ(std::memcmp(guest_host_ptr(w), program.data(), program.size()), 0);
  tw_stderr_watch watch;
  set_reg(n, kRawRunCntl, 1);
  ASSERT_TRUE(tw_wait_until([&] { return reg(n, kRawStatus) == 0x01010002u; }));
  std::string log = watch.stop();
  EXPECT_NE(log.find("[spu-raw] spu0 proxy-loaded LS 0x00000..0x02000 fp="), std::string::npos) << log;
  EXPECT_NE(log.find("npc=0x00000 -> lifted entry registered\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[spu-raw] spu0 proxy-loaded LS 0x08000..0x08100 fp="), std::string::npos) << log;
  EXPECT_NE(log.find("-> no match\n"), std::string::npos) << log;
  EXPECT_EQ(tw_count(log, "proxy-loaded"), 2u) << log;
}

TEST_F(RawSpu, image_load_checks_its_arguments_and_clips_segments_to_the_local_store) {
  uint32_t n = create();
  uint32_t w = raw_spu_window(n);
  for (uint32_t i = 0; i < 0x400; i++) guest_write8(kSource + i, uint8_t(0x80 | i));
  guest_fill(w + 0x1000, 0xEE, 0x40);
  struct seg {
    uint32_t type, ls, size, src;
  };
  const seg segs[] = {
      {1, 0x3FF00, 0x400, kSource},      // clipped to 0x100 bytes
      {2, 0x41000, 0x40, 0},             // LS start masked to 0x1000: filled with zeros
      {1, 0x2000, 0x2000, 0xFFFFF800},   // leaves guest memory: skipped
      {3, 0x3000, 0x10, kSource},        // other types are skipped
  };
  for (uint32_t i = 0; i < 4; i++) {
    uint32_t r = kSegs + 24 * i;
    guest_fill(r, 0, 24);
    guest_write32(r, segs[i].type);
    guest_write32(r + 4, segs[i].ls);
    guest_write32(r + 8, segs[i].size);
    guest_write32(r + 20, segs[i].src);
  }
  guest_write32(kImg, 0);
  guest_write32(kImg + 4, 0x3FF00);
  guest_write32(kImg + 8, kSegs);
  guest_write32(kImg + 12, 4);
  struct bad {
    uint64_t n, img;
  };
  for (const bad& b : {bad{6, kImg}, bad{n, 0}, bad{n, 0xFFFFFFF8}})
    EXPECT_EQ(tw_raw(sys_raw_spu_image_load, me, b.n, b.img), lv2_err(CELL_EINVAL)) << b.n << " " << b.img;
  tw_stderr_watch watch;
  EXPECT_EQ(tw_raw(sys_raw_spu_image_load, me, n, kImg), 0u);
  std::string log = watch.stop();
  EXPECT_NE(log.find("[spu-raw] image_load spu0: 4 segments, 256 bytes into LS, NPC=0x3FF00\n"), std::string::npos)
      << log;
  EXPECT_EQ(std::memcmp(guest_host_ptr(w + 0x3FF00), guest_host_ptr(kSource), 0x100), 0);
  EXPECT_EQ(guest_read32(w + kRawSpuProblem), 0u);
  EXPECT_EQ(guest_read32(w + 0x1000), 0u);
  EXPECT_EQ(guest_read32(w + 0x3000), 0u);
  EXPECT_EQ(reg(n, kRawNpc), 0x3FF00u);
  EXPECT_EQ(tw_raw(sys_spu_image_close, me, kImg), 0u);
}

TEST_F(RawSpu, an_image_import_is_measured_by_its_section_headers) {
  guest_fill(kElf, 0, 0x100);
  guest_write32(kElf, 0x7F454C46);
  tw_stderr_watch watch;
  // Extents of 0 and above 1 MiB, and an ELF at the top of the space, are not imported.
  raw_spu_image_import(kElf, 0x200);
  guest_write32(kElf + 32, 0x100000);
  guest_write16(kElf + 46, 0x28);
  guest_write16(kElf + 48, 1);
  raw_spu_image_import(kElf, 0x200);
  raw_spu_image_import(0xFFFFFFF0, 0x200);
  // e_shoff 0x40 + 3 headers of 0x28 bytes: 0xB8 bytes are fingerprinted.
  guest_write32(kElf + 32, 0x40);
  guest_write16(kElf + 48, 3);
  uint64_t fp = spu_program_fingerprint(guest_host_ptr(kElf), 0xB8);
  spu_workload_register(fp, spu_intr_00200, kImage, "measured");
  raw_spu_image_import(kElf, 0x240);
  std::string log = watch.stop();
  char want[128];
  std::snprintf(want, sizeof want, "len=184 entry=0x00240 fp=0x%016llX -> lifted entry registered\n",
                (unsigned long long)fp);
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_EQ(tw_count(log, "image_import"), 1u) << log;
  // The import is the next start's image, with its entry as the PC while SPU_NPC is 0.
  uint32_t n = create();
  tw_stderr_watch start;
  set_reg(n, kRawRunCntl, 1);
  ASSERT_TRUE(tw_wait_until([&] { return reg(n, kRawStatus) == 0x01010002u; }));
  log = start.stop();
  EXPECT_NE(log.find("[spu-raw] spu0 START pc=0x00240 ls=guest:0xE0000000 image=77 "), std::string::npos) << log;
}

TEST_F(RawSpu, interrupt_tag_mask_and_status_calls) {
  uint32_t n = create();
  EXPECT_EQ(sc(lv2sc::sys_raw_spu_create_interrupt_tag, {n, 2, 0, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0x52000002u);
  EXPECT_EQ(sc(lv2sc::sys_raw_spu_create_interrupt_tag, {6, 2, 0, kOut}), lv2_err(CELL_EINVAL));
  EXPECT_EQ(sc(lv2sc::sys_raw_spu_set_int_mask, {n, 2, 0x100000003ull}), 0u);
  EXPECT_EQ(sc(lv2sc::sys_raw_spu_get_int_mask, {n, 0, kOut}), 0u);
  EXPECT_EQ(guest_read64(kOut), 3u);
  // Bad numbers are ignored.
  for (uint64_t call : {lv2sc::sys_raw_spu_set_int_mask, lv2sc::sys_raw_spu_get_int_mask,
                        lv2sc::sys_raw_spu_set_int_stat, lv2sc::sys_raw_spu_get_int_stat})
    EXPECT_EQ(sc(call, {6, 2, kOut}), 0u) << call;
  EXPECT_EQ(sc(lv2sc::sys_raw_spu_get_int_stat, {n, 2, kOut}), 0u);
  EXPECT_EQ(guest_read64(kOut), 0u);
  EXPECT_EQ(sc(lv2sc::sys_raw_spu_read_puint_mb, {7, kOut}), lv2_err(CELL_EINVAL));
  EXPECT_EQ(sc(lv2sc::sys_interrupt_thread_eoi, {}), 0u);
  // Eight interrupt-thread entries, one per tag.
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(sc(lv2sc::sys_interrupt_thread_establish, {kOut, 0x100 + i, 50 + i}), 0u);
  EXPECT_EQ(sc(lv2sc::sys_interrupt_thread_establish, {kOut, 0x200, 60}), lv2_err(CELL_EAGAIN));
  EXPECT_EQ(sc(lv2sc::sys_interrupt_thread_establish, {kOut, 0x103, 61}), 0u);  // replaces
  EXPECT_FALSE(intr_thread_is_bound(53));
  EXPECT_TRUE(intr_thread_is_bound(61));
  EXPECT_EQ(sc(lv2sc::sys_interrupt_thread_disestablish, {0x103, kOut}), 0u);
  EXPECT_EQ(guest_read64(kOut), 0u);
  EXPECT_FALSE(intr_thread_is_bound(61));
  EXPECT_FALSE(intr_thread_wait(61));
  EXPECT_EQ(sc(lv2sc::sys_interrupt_thread_establish, {kOut, 0x200, 60}), 0u);
  EXPECT_EQ(guest_read64(kOut), 0x200u);
}

TEST_F(RawSpu, outbound_interrupt_values_of_other_spus_reach_the_hook_installed_before) {
  static std::vector<uint32_t> seen;
  spu_mbox_delivery_hook = [](uint32_t group, uint32_t spu, uint32_t flag, uint32_t value) {
    seen.insert(seen.end(), {group, spu, flag, value});
  };
  uint32_t n = create();
  ASSERT_EQ(spu_mbox_delivery_hook, raw_spu_mbox_delivery);
  spu_mbox_delivery_hook(0x1000, 0x2000, 1, 7);
  spu_mbox_delivery_hook(0, n, 1, 8);  // a raw SPU without a context yet
  spu_mbox_delivery_hook(0, 5, 1, 9);  // a raw SPU not in use
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x1000, 0x2000, 1, 7, 0, n, 1, 8, 0, 5, 1, 9}));
  create();
  EXPECT_EQ(spu_mbox_delivery_hook, raw_spu_mbox_delivery);
  spu_mbox_delivery_hook(1, 2, 1, 3);
  EXPECT_EQ(seen.size(), 16u);
}

// A SPURS or thread-group context carries SPU number 0 too: its interrupt-mailbox
// value goes on to the earlier hook and raises nothing on raw SPU 0, which reads 8
// in SPU_Status while it waits on a channel.
TEST_F(RawSpu, a_waiting_spu_reads_status_8_and_values_of_other_contexts_with_its_number_pass_by) {
  static std::vector<uint32_t> seen;
  spu_mbox_delivery_hook = [](uint32_t group, uint32_t spu, uint32_t flag, uint32_t value) {
    seen.insert(seen.end(), {group, spu, flag, value});
  };
  uint32_t n = create();
  ASSERT_EQ(n, 0u);
  load(n, kEchoSrc, spu_echo_00200);
  set_reg(n, kRawRunCntl, 1);
  // Waiting in its inbound-mailbox read, the SPU reads as 8 (waiting on a channel).
  ASSERT_TRUE(tw_wait_until([&] { return reg(n, kRawStatus) == uint32_t(kSpuWaiting); }));
  const uint32_t out_before = reg(n, kRawOutMbox);
  auto other = tw_spu_context(kImage);
  other->group_id = 0;
  other->spu_id = 0;
  const uint32_t v[4] = {0x17, 0, 0, 0};
  spu_wrch(other.get(), 30, v);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 0, 1, 0x17}));
  EXPECT_EQ(raw_spu_slots[n].intr_status.load() & kRawIntrMailbox, 0u);
  EXPECT_EQ(reg(n, kRawOutMbox), out_before);
  set_reg(n, kRawInMbox, 0x2222);
  ASSERT_TRUE(tw_wait_until([&] { return reg(n, kRawStatus) == 0x01020002u; }));
  spu_ctx_release(other.get());
}

// ---- interrupt threads on real PPU threads ----

namespace intr {
constexpr uint32_t kOpd = 0x00440000, kName = 0x00440010, kIds = 0x00440100, kRecords = 0x00440200;
constexpr uint32_t kScratch = 0x00440300, kFnHandler = 0x00012000;

uint64_t call(ppu_context* c, uint64_t n, std::initializer_list<uint64_t> args) { return tw_test_syscall(c, n, args); }

// The handler in the generated form. Its first run (r3 = its index) waits until it is
// established; every run records itself, and a run that finds the SPU's stop interrupt
// takes the interrupt mailbox value, clears the status and reports.
void func_00012000(ppu_context* ctx) {
  if (ctx->gpr[31] == 0) {
    ctx->gpr[31] = 0x100 | ctx->gpr[3];
    call(ctx, lv2sc::sys_semaphore_wait, {guest_read32(kIds), 0});
  }
  uint32_t who = uint32_t(ctx->gpr[31] & 0xFF), rec = kRecords + 0x10 * who, out = kScratch + 0x10 * who;
  uint32_t n = guest_read32(kIds + 8);
  guest_write32(rec, guest_read32(rec) + 1);
  call(ctx, lv2sc::sys_raw_spu_get_int_stat, {n, 2, out});
  uint64_t status = guest_read64(out);
  if (status & kRawIntrStopped) {
    call(ctx, lv2sc::sys_raw_spu_read_puint_mb, {n, out + 8});
    guest_write32(rec + 4, uint32_t(status));
    guest_write32(rec + 8, guest_read32(out + 8));
    call(ctx, lv2sc::sys_raw_spu_set_int_stat, {n, 2, kRawIntrStopped | kRawIntrMailbox});
    call(ctx, lv2sc::sys_semaphore_post, {guest_read32(kIds + 4), 1});
  }
  ctx->gpr[3] = 0;
}
}  // namespace intr

TEST_F(RawSpu, a_stop_0x101_sets_the_status_and_runs_the_established_interrupt_thread) {
  using namespace intr;
  ppu_func_hash_clear();
  ppu_func_register(kFnHandler, func_00012000);
  tw_test_put_opd(kOpd, kFnHandler, 0);
  tw_test_put_string(kName, "raw intr");
  g_ppu_thread_entry_trampoline = ppu_thread_entry;
  ASSERT_EQ(ppu_register_main_thread(), 1);
  guest_fill(kRecords, 0, 0x40);

  uint32_t n = create();
  ASSERT_EQ(call(me, lv2sc::sys_raw_spu_create_interrupt_tag, {n, 2, 0, kOut}), 0u);
  uint32_t tag = guest_read32(kOut);
  ASSERT_EQ(call(me, lv2sc::sys_raw_spu_set_int_mask, {n, 2, kRawIntrStopped}), 0u);
  ASSERT_EQ(call(me, lv2sc::sys_semaphore_create, {kIds, 0, 0, 4}), 0u);
  ASSERT_EQ(call(me, lv2sc::sys_semaphore_create, {kIds + 4, 0, 0, 4}), 0u);
  guest_write32(kIds + 8, n);
  uint64_t tids[2];
  for (uint64_t i = 0; i < 2; i++) {
    ASSERT_EQ(call(me, lv2sc::sys_ppu_thread_create, {kOut, kOpd, i, 1000, 0x10000, 1, kName}), 0u);
    tids[i] = guest_read64(kOut);
  }
  // The second thread established for the tag replaces the first.
  for (uint64_t t : tids) {
    guest_write64(kOut, 0);
    ASSERT_EQ(call(me, lv2sc::sys_interrupt_thread_establish, {kOut, tag, t}), 0u);
    EXPECT_EQ(guest_read64(kOut), tag);
  }
  EXPECT_FALSE(intr_thread_is_bound(tids[0]));
  EXPECT_TRUE(intr_thread_is_bound(tids[1]));
  ASSERT_EQ(call(me, lv2sc::sys_semaphore_post, {guest_read32(kIds), 2}), 0u);
  // The replaced thread runs its entry once and finishes.
  ASSERT_EQ(call(me, lv2sc::sys_ppu_thread_join, {tids[0], kOut}), 0u);

  load(n, kIntrSrc, spu_intr_00200);
  set_reg(n, kRawRunCntl, 1);
  ASSERT_EQ(call(me, lv2sc::sys_semaphore_wait, {guest_read32(kIds + 4), 20000000}), 0u);
  EXPECT_EQ(reg(n, kRawStatus), 0x01010002u);
  EXPECT_EQ(guest_read32(kRecords), 1u);         // the replaced thread: its first run only
  EXPECT_EQ(guest_read32(kRecords + 0x10), 2u);  // the established one: first run, then the interrupt
  EXPECT_EQ(guest_read32(kRecords + 0x14), kRawIntrStopped);
  EXPECT_EQ(guest_read32(kRecords + 0x18), kIntrValue);
  EXPECT_EQ(reg(n, kRawMboxStat), 0x00000400u);  // the interrupt mailbox was read
  EXPECT_EQ(guest_read32(raw_spu_window(n) + kRawOutMbox), kIntrValue);  // the word the delivery wrote

  // Disestablished, the handler's wait ends and the thread finishes.
  ASSERT_EQ(call(me, lv2sc::sys_interrupt_thread_disestablish, {tag, kOut}), 0u);
  ASSERT_EQ(call(me, lv2sc::sys_ppu_thread_join, {tids[1], kOut}), 0u);
  EXPECT_EQ(guest_read32(kRecords + 0x10), 2u);
}
