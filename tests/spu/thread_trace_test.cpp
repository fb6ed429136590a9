// The trace and dump switches of SPU images, thread groups and job runs: each
// switch prints its lines only when set, and none changes what the calls answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/syscall.h"
#include "spu/spu_registry.h"
#include "spu/spu_threads.h"
#include "tests/spu/threads_fixture.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {
// Recreates an empty directory named after the running test, so a dump left by an earlier run
// can't pass for a new one. It works only inside a test, because current_test_info() is null
// elsewhere.
std::string tmp_dir() {
  std::string d = std::string(TW_BIN_DIR) + "/test_tmp/thread_trace." +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string out;
  tw_test_run("rm -rf '" + d + "' && mkdir -p '" + d + "'", &out);
  return d;
}

// A file that can't be opened reads as an empty vector, which the caller has to check for.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct switch_row {
  const char* var;
  std::string value;
  std::vector<std::string> lines;  // printed with the switch only
};

// Runs the scenario without and with each row's switch: the lines appear only with
// it, and the scenario's results are the same both times.
template <typename Scenario>
void check_rows(const std::vector<switch_row>& rows, Scenario run) {
  for (const switch_row& r : rows) {
    SCOPED_TRACE(r.var);
    std::vector<uint64_t> results[2];
    std::string err[2];
    // The pass without the switch comes first, since a switch may have effects that outlast its
    // run, such as an armed guard page. That pass doesn't clear var, so var must be unset on
    // entry.
    for (int on = 0; on < 2; on++) {
      if (on) setenv(r.var, r.value.c_str(), 1);
      // Settings are cached, so the cache is dropped after each change of the environment;
      // otherwise the second pass could still see the switch as off.
      env_cache_reset();
      tw_stderr_watch w;
      results[on] = run();
      err[on] = w.stop();
      unsetenv(r.var);
    }
    env_cache_reset();
    EXPECT_EQ(results[0], results[1]);
    for (const std::string& l : r.lines) {
      EXPECT_EQ(err[0].find(l), std::string::npos) << l << "\n" << err[0];
      EXPECT_NE(err[1].find(l), std::string::npos) << l << "\n" << err[1];
    }
  }
}

// Two loads with zeroed tails: copy, fill, copy, fill.
const char* kTwoLoads =
    ".text\n.global _start\n_start:\n  nop\n  stop 0x102\n"
    ".section .bss\n  .space 0x100\n";
}  // namespace

TEST(SpuImageTrace, ImportSwitchesReportAndLeaveTheImageAlone) {
  tw_spu_env e;
  e.setup();
  std::vector<uint8_t> elf = tw_spu_elf(kTwoLoads, 0x4000);
  std::string dir = tmp_dir();
  char path[64];
  std::snprintf(path, sizeof path, "/import_%08X.elf", kTwElfEa);
  check_rows({{"SPU_DUMP_IMPORT", dir, {"[SPU] import dumped: " + dir + path + " ("}}}, [&] {
    std::vector<uint64_t> r{e.import(elf)};
    // The list address at offset 8 is recorded as 0, and the loop below skips the word at offset
    // 12 of each 24-byte segment entry, so those words may differ between imports. With two
    // entries, i runs from 0 to 44 and skips 12 and 36.
    for (uint32_t off = 0; off < 16; off += 4) r.push_back(off == 8 ? 0 : guest_read32(kTwImageEa + off));
    uint32_t list = guest_read32(kTwImageEa + 8);
    for (uint32_t i = 0; i < guest_read32(kTwImageEa + 12) * 24; i += 4)
      if (i % 24 != 12) r.push_back(guest_read32(list + i));
    return r;
  });
  // The dump holds the ELF as far as its section headers reach.
  std::vector<uint8_t> dumped = file_bytes(dir + path);
  ASSERT_FALSE(dumped.empty());
  ASSERT_LE(dumped.size(), elf.size());
  EXPECT_TRUE(std::equal(dumped.begin(), dumped.end(), elf.begin()));
  // These are the ELF32 header fields e_shoff, e_shentsize and e_shnum, stored big-endian and
  // swapped for the host. An offset of 512 with 5 entries of 40 bytes would give a dump of 712
  // bytes.
  uint32_t shoff = __builtin_bswap32(*reinterpret_cast<const uint32_t*>(&elf[32]));
  uint16_t shent = __builtin_bswap16(*reinterpret_cast<const uint16_t*>(&elf[46]));
  uint16_t shnum = __builtin_bswap16(*reinterpret_cast<const uint16_t*>(&elf[48]));
  EXPECT_EQ(dumped.size(), size_t(shoff) + size_t(shent) * shnum);
}

TEST(SpuImageTrace, OnlyTheFirstThreeImportsShowTheirCallers) {
  tw_spu_env e;
  e.setup();
  std::vector<uint8_t> elf = tw_spu_elf(kTwoLoads, 0x4000);
  tw_stderr_watch w;
  for (int i = 0; i < 4; i++) ASSERT_EQ(e.import(elf), 0u);
  EXPECT_EQ(tw_count_of(w.stop(), "[SPU]   import bt:"), 3u);
}

TEST(SpuGroupTrace, GroupSwitchesReportAndLeaveTheRunAlone) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  // Code words where the watches look.
  for (uint32_t i = 0; i < 160; i += 4) {
    // Each word carries its own offset, so a dump line proves which address it read: 0x40009F90 is
    // offset 0x90 and shows 48000090. The 160 bytes end with offset 0x9C, the last word of that
    // line.
    guest_write32(0x40009D00 + i, 0x60000000 + i);
    guest_write32(0x40009F00 + i, 0x48000000 + i);
  }
  char img_line[96];
  std::snprintf(img_line, sizeof img_line, "[SPU] image 0x%08X: type=0 entry=0x%05X segs=0x", kTwImageEa,
                kTwLiftedEntry);
  check_rows({{"SPU_IMG_DUMP", "1", {img_line, "[SPU]   seg 0: kind=1 ls=0x03000 size=0x10 src=0x"}},
              {"QOWR_INSTDUMP", "", {"[SPU] instdump #1 0x40009D00: 60000000 60000004 60000008 6000000C\n",
                                     "[SPU] instdump #1 0x40009F90: 48000090 48000094 48000098 4800009C\n"}},
              // Last: the guard page stays armed for the rest of the process.
              {"QOWR_GUARD_INST", "1", {"[GUARD] armed on guest 0x40009D00"}}},
             [&] {
               uint32_t g = e.group(1);
               e.thread(g, 0, kModeStop, 0xFFFFFFF9, 0x101);
               std::vector<uint64_t> r{e.sc(lv2sc::sys_spu_thread_group_start, {g})};
               auto j = e.join(g);
               r.push_back(j.first);
               // The cast keeps a negative status as its 32-bit pattern instead of sign-extending
               // it to 64 bits: -7 becomes 0xFFFFFFF9.
               r.push_back(uint32_t(j.second));
               r.push_back(e.sc(lv2sc::sys_spu_thread_group_destroy, {g}));
               return r;
             });
}

namespace {
// The worker's program bytes: only their fingerprint matters. The word at 0x27C4 marks
// a taskset program.
const char* kTasksetWorkerSrc = ".text\n.global _start\n_start:\n  nop\n  .long 0x00000A70\n  stop 0x102\n";

// The added one sets the output apart from the argument: 0x4CFF goes in and 0x4D00 comes out,
// which the expected trace text v=0x00004D matches as a prefix.
void worker_program(spu_context* c) {
  uint32_t out[4] = {c->gpr[3][0] + 1, 0, 0, 0};
  spu_wrch(c, 28, out);
  spu_gen_stop(c, 0x102);
}

// The interpreter's program: r3 word 0 left in the outbound mailbox.
const char* kInterpSrc = ".text\n.global _start\n_start:\n  wrch $ch28, $3\n  stop 0x102\n";

// The upper half of r4 carries the thread id, which may change from run to run, so only the lower
// half is kept for comparison. The result code is kept too, so a receive that times out after 5
// seconds shows up.
std::vector<uint64_t> receive(tw_spu_env& e, uint32_t q) {
  uint64_t rc = e.sc(lv2sc::sys_event_queue_receive, {q, kTwOutEa + 0x40, 5000000});
  return {rc, e.c.gpr[4] & 0xFFFFFFFF, e.c.gpr[5]};
}
}  // namespace

TEST(SpuJobTrace, WorkerSwitchesReportAndLeaveTheRunAlone) {
  tw_spu_env e;
  e.setup();
  std::vector<uint8_t> elf = tw_spu_elf(kTasksetWorkerSrc, 0x27C0);
  spu_workload_register(spu_program_fingerprint(elf.data(), spu_elf_extent(elf.data(), elf.size())), worker_program,
                        78, "taskset worker fixture");
  ASSERT_EQ(e.import(elf), 0u);
  // All passes share this queue, so the scenario has to take the event of its own run; left there,
  // the next pass would read it instead of its own.
  uint32_t q = e.queue();
  check_rows({{"SPU_WORKER_TRACE", "1", {" end: halted=0 steps=", " status=2 code=0x102 pc=0x", " out(n=1 v=0x00004D"}},
              {"SPURS_TASKSET_TRACE", "1", {" image=78 r3=00004CFF 00000000 00000000 00000000 r4=00000007 00000000"}}},
             [&] {
               uint32_t g = e.group(1);
               uint32_t t = e.thread(g, 0, 0x4CFF, 7);
               EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_connect_event, {t, q, 1, 1}), 0u);
               std::vector<uint64_t> r{e.sc(lv2sc::sys_spu_thread_group_start, {g})};
               for (uint64_t v : receive(e, q)) r.push_back(v);
               auto j = e.join(g);
               r.push_back(j.first);
               r.push_back(uint32_t(j.second));
               r.push_back(e.sc(lv2sc::sys_spu_thread_group_destroy, {g}));
               return r;
             });
}

TEST(SpuJobTrace, ReRunSwitchesReportAndLeaveTheRunAlone) {
  setenv("QE_SPU_INTERP", "1", 1);
  tw_spu_env e;
  e.setup();
  ASSERT_EQ(e.import(tw_spu_elf(kInterpSrc, 0x5000)), 0u);
  constexpr uint32_t kDesc = 0x20300000;
  for (uint32_t i = 0; i < 128; i += 4) guest_write32(kDesc + i, 0xD0000000 + i);
  uint32_t q = e.queue();
  // The speed line counts the two instructions of kInterpSrc, wrch and stop, so a longer program
  // needs a new count here.
  check_rows({{"SPU_WORKDESC_DUMP", "1", {"[SPU-FRAME] workdesc 0x20300000 +0x00: D0000000 D0000004 D0000008 D000000C\n",
                                          "[SPU-FRAME] workdesc 0x20300000 +0x70: D0000070 D0000074 D0000078 D000007C\n"}},
              {"SPU_WORKDESC_HDR", "1", {"[SPU-FRAME] workdesc 0x20300000 hdr: D0000000 D0000004 D0000008 D000000C\n"}},
              {"SPU_SEED_DBG", "1", {" entry=0x05000 seed=0x00000000\n"}},
              {"SPU_SPEED", "1", {" speed: 2 insns in "}}},
             [&] {
               uint32_t g = e.group(1);
               uint32_t t = e.thread(g, 0, 0x77);
               EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_connect_event, {t, q, 1, 1}), 0u);
               // The group is never started: the re-run finds the thread through its connected
               // queue and takes kDesc as the work word, so there is nothing to join before the
               // destroy.
               std::vector<uint64_t> r{uint64_t(spu_rerun_for_event(q, kDesc))};
               r.push_back(receive(e, q)[2]);
               r.push_back(e.sc(lv2sc::sys_spu_thread_group_destroy, {g}));
               return r;
             });
  // Later tests in the same process must not inherit the interpreter setting, either from the
  // environment or from the cache.
  unsetenv("QE_SPU_INTERP");
  env_cache_reset();
}
