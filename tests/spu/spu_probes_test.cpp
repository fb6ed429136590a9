// The local-store probes of lifted SPU code: the job manager's code dump and
// buffer-set reads, the self-modifying-store watch's bounds and the low-read report.
// Each TEST runs in a process of its own, so its switches start unread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "spu/spu_runtime.h"
#include "tests/spu/spu_fixture.h"

namespace {

// Image 2 running the policy module, with the job manager's state in its LS.
spu_ctx_ptr job_manager() {
  auto pm = tw_spu_context(2);
  pm->pm_mode = 1;
  tw_spu_put32(pm.get(), 0x12C0, 0x44);   // next load
  tw_spu_put32(pm.get(), 0x12D0, 2);      // load job number
  tw_spu_put32(pm.get(), 0x12E0, 1);      // run job number
  for (uint32_t i = 0; i < 8; i++) tw_spu_put32(pm.get(), 0xE70 + 4 * i, 0x10203000 + i);  // job 2's buffer sets
  for (uint32_t i = 0; i < 32; i++) tw_spu_put32(pm.get(), 0xC00 + 4 * i, 0xC0000000 + i);
  return pm;
}

TEST(SpuProbes, CodePointerStoreIntoTheQuadwordDumpsTheJobManager) {
  setenv("SPU_WWS_PROBE", "1", 1);
  auto pm = job_manager();
  auto other = tw_spu_context(3);
  other->pm_mode = 1;
  const uint32_t code[4] = {0x00012C00, 0, 0, 0};
  testing::internal::CaptureStderr();
  spu_ls_store_probed(pm.get(), 0x1324, code);     // inside the quadword at 0x1320
  spu_ls_store_probed(other.get(), 0x1320, code);  // another image: nothing
  spu_ls_store_probed(pm.get(), 0x1330, code);     // another quadword: nothing
  std::string err = testing::internal::GetCapturedStderr();
  std::string want =
      "[wws-code] codeLS=0x12C00 (page 0x4B) loadJobNum=0x2 nextLoad=0x44 runJobNum=0x1\n"
      "  bufferSetArray[job=0x2 @0xE70]: 10203000 10203001 10203002 10203003 10203004 10203005 10203006 10203007\n"
      "  loadCommands[0xC00]:";
  for (uint32_t i = 0; i < 32; i++) {
    char w[16];
    std::snprintf(w, sizeof w, " %08X", 0xC0000000 + i);
    want += w;
  }
  EXPECT_EQ(err, want + "\n");
  EXPECT_EQ(spu_ls_store_probe_flag, 1);
}

TEST(SpuProbes, BufferSetReadsReportJobSetAndOffsetBelow192) {
  setenv("SPU_WWS_PROBE", "1", 1);
  auto pm = job_manager();
  testing::internal::CaptureStderr();
  uint32_t q[4];
  spu_ls_load_probed(q, pm.get(), 0xDF0 + 0x40);
  spu_ls_load_probed(q, pm.get(), 0xDF0 + 0xBC);
  spu_ls_load_probed(q, pm.get(), 0xDF0 + 0xC0);  // job 3: not reported
  spu_ls_load_probed(q, pm.get(), 0xDE0);         // below the array
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[wws-res] bufferSetArray read jobNum=1 logBufSet=0 off=0x40\n"
            "[wws-res] bufferSetArray read jobNum=2 logBufSet=15 off=0xBC\n");
}

struct smc_case {
  const char* watch;
  const char* lo;
  uint32_t lsa;
  bool reported;
  int32_t image = 0;
};

// Run as one case per process: SPU_SMC_WATCH and its bounds are read once.
void smc_check(const smc_case& c) {
  setenv("SPU_SMC_WATCH", c.watch, 1);
  if (c.lo) setenv("SPU_SMC_LO", c.lo, 1);
  auto img = tw_spu_context(c.image);
  img->pc = 0x208;
  const uint32_t v[4] = {0x3EC00010, 0, 0, 0};
  testing::internal::CaptureStderr();
  spu_ls_store_probed(img.get(), c.lsa, v);
  std::string err = testing::internal::GetCapturedStderr();
  char line[96];
  std::snprintf(line, sizeof line, "[spu-SMC] img=%d WROTE CODE @0x%05X (pc=0x00208) = 3EC00010\n", c.image, c.lsa);
  EXPECT_EQ(err, c.reported ? std::string(line) : std::string()) << c.watch << " " << c.lsa;
  EXPECT_EQ(spu_ls_store_probe_flag, 1);
}
TEST(SpuProbes, SmcWatchOfImage0ReportsItsCodeStores) { smc_check({"0", nullptr, 0x1FF0, true}); }
TEST(SpuProbes, SmcWatchLowBoundHidesStoresBelowIt) { smc_check({"0", "0x2000", 0x1FF0, false}); }
TEST(SpuProbes, SmcWatchHighBoundIsExclusive) { smc_check({"0", nullptr, 0x3700, false}); }
TEST(SpuProbes, SmcWatchOfAnotherImageIgnoresImage0) { smc_check({"5", nullptr, 0x1FF0, false}); }
// The image is decimal (the bounds keep their prefixes).
TEST(SpuProbes, SmcWatchWithALeadingZeroIsDecimal) { smc_check({"010", nullptr, 0x1FF0, true, 10}); }
TEST(SpuProbes, SmcWatchInHexNotationReadsItsLeadingZero) { smc_check({"0x10", nullptr, 0x1FF0, false, 16}); }

TEST(SpuProbes, LowReadsReportEachLineOncePerImageUpTo24) {
  setenv("SPU_LS_LOWREAD", "1", 1);
  auto a = tw_spu_context(4);
  auto b = tw_spu_context(5);
  testing::internal::CaptureStderr();
  uint32_t q[4];
  spu_ls_load_probed(q, a.get(), 0x104);
  spu_ls_load_probed(q, a.get(), 0x108);  // the same line
  std::string first = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  spu_ls_load_probed(q, a.get(), 0x110);
  spu_ls_load_probed(q, b.get(), 0x104);  // the same line by another image
  spu_ls_load_probed(q, a.get(), 0x200);  // above the low area
  for (uint32_t line = 0x120; line < 0x200; line += 0x10) spu_ls_load_probed(q, a.get(), line);  // 14 lines
  for (uint32_t line = 0x00; line < 0x100; line += 0x10) spu_ls_load_probed(q, b.get(), line);   // 16 more
  std::string rest = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count(first, "[spu-lowread]"), 1u) << first;
  EXPECT_NE(first.find("[spu-lowread] img=4 read LS 0x104 at pc=0x00000 ctx="), std::string::npos) << first;
  // 1 + 2 + 14 + 16 = 33 distinct lines, of which the first 24 print.
  EXPECT_EQ(tw_count(rest, "[spu-lowread]"), 23u) << rest;
  EXPECT_NE(rest.find("img=4 read LS 0x110 "), std::string::npos) << rest;
  EXPECT_NE(rest.find("img=5 read LS 0x104 "), std::string::npos) << rest;
  EXPECT_EQ(rest.find("read LS 0x200"), std::string::npos) << rest;
  EXPECT_NE(rest.find("img=5 read LS 0x060 "), std::string::npos) << rest;  // the 24th new line
  EXPECT_EQ(rest.find("img=5 read LS 0x070 "), std::string::npos) << rest;  // the 25th
}

}  // namespace
