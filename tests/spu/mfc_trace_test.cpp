// The diagnostic switches of the channels and the MFC, the span and dump of a PUT onto
// the parked RSX command word, and the earlier title's taskset injection.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/diag_hooks.h"
#include "core/env.h"
#include "core/guest_mem.h"
#include "spu/spu_mfc.h"
#include "spu/spu_runtime.h"
#include "spu/spu_services.h"
#include "tests/spu/spu_fixture.h"
#include "tests/spu/spu_mfc_fixture.h"
#include "tests/support/guest_fixture.h"

namespace {
// The log lines print image numbers in decimal, so 0x10000002 shows up as img=268435458 in the
// expected strings below.
constexpr int32_t kImg = 0x10000002;
// The tests fill the first 0x400 bytes here with a pattern and GET from them. The PUTs of
// usual_ops go to kBuf + 0x1000, so they leave that pattern alone.
constexpr uint32_t kBuf = 0x10300000;
constexpr uint32_t kLine = 0x10310000;

// The directory carries the name of the running test, so two tests never share files. Call it only
// from inside a test, because gtest has no current test info elsewhere. An empty leaf gives the
// directory itself with a trailing slash.
std::string tmp_path(const std::string& leaf) {
  std::string d = std::string(TW_BIN_DIR) + "/test_tmp/mfc_trace." +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string out;
  tw_test_run("mkdir -p '" + d + "'", &out);
  return d + "/" + leaf;
}
// A file that cannot be opened gives an empty vector, so callers assert the size before they look
// at the bytes.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The operations every row runs: a GET, a PUT, a mailbox write and count, a tag update
// and a reservation round trip.
void usual_ops(spu_context* c) {
  // The GET has to precede the PUT: it fills LS 0x1000-0x10FF with the guest pattern, and the PUT
  // then sends those same bytes back out.
  tw_mfc(c, 0x40, 0x1000, kBuf, 0x100, 1);
  tw_mfc(c, 0x20, 0x1000, kBuf + 0x1000, 0x100, 1);
  tw_wrch(c, 28, 0x55);
  (void)spu_rchcnt(c, 28);
  (void)tw_tag_done(c, 1);
  // GETLLAR takes the reservation that the PUTLLC after it needs in order to store. The atomic
  // trace row depends on this order, expecting status=4 from the first and status=0 from the
  // second.
  tw_mfc(c, 0xD0, 0x2000, kLine, 128);
  tw_mfc(c, 0xB4, 0x2000, kLine, 128);
}

// One case of the table. A null var sets no switch, and extra, when given, runs after usual_ops on
// the same context. Each string in want must occur somewhere in the captured stderr, and none of
// those in not_want may.
struct trace_row {
  const char* name;
  const char* var;
  const char* value;
  int32_t image;
  void (*extra)(spu_context*);
  std::vector<std::string> want;
  std::vector<std::string> not_want;
};

const trace_row kRows[] = {
    {"channel histogram", "SPU_CHHIST", "3", kImg, nullptr, {"[chw] 3 writes:\n  ch16  1\n"}, {}},
    {"mailbox trace", "SPU_MBOXTRACE", "1", kImg, nullptr, {"[mbox] spu=0 img=268435458 pc=0x00000 SPU_WrOutMbox <- 0x00000055"}, {}},
    {"mailbox depth", "SPU_DBG_MBOX", "", kImg, nullptr, {"[dbg-mbox] spu=0 pc=0x00000 out_mbox <- 0x00000055 depth=1"}, {}},
    {"tag probe of image 2", "SPU_TAGPROBE", "1", 2, nullptr, {"[tagprobe] img=2 pc=0x00000 update=0 mask=0x00000002"}, {}},
    {"tag probe ignores others", "SPU_TAGPROBE", "1", kImg, nullptr, {}, {"[tagprobe]"}},
    {"who polls", "SPU_WHOPOLLS", "1", kImg, nullptr, {"[whopolls] spu=0 img=268435458 pc=0x00000 counts=1 ch=28"}, {}},
    {"guest watch", "SPU_WATCHEA", "10300008", kImg, nullptr,
     {"[watchea] GET img=268435458 pc=0x00000 lsa=0x01000 ea=0x10300000 size=256: [0x10300008]=0x"}, {"[watchea] PUT"}},
    {"LS watch", "SPU_WATCHLSA", "0x1010", kImg, nullptr, {"[watchlsa] GET", "[watchlsa] PUT"}, {}},
    {"first PUTs", "SPU_PUTEA", "", kImg, nullptr, {"[putea] spu=0 img=268435458 pc=0x00000 PUT #1 lsa=0x01000 ea=0x10301000 size=256"}, {}},
    {"command trace", "SPU_DMATRACE", "all", kImg, nullptr,
     {"[dmatrace] img=268435458 spu=0 pc=0x00000 cmd=0x40 tag=1 lsa=0x01000 ea=0x0000000010300000 size=256",
      "cmd=0xD0", "cmd=0xB4"}, {}},
    {"command trace of another image", "SPU_DMATRACE", "7", kImg, nullptr, {}, {"[dmatrace]"}},
    {"data trace", "SPU_DMATRACE_RAW", "", kImg, nullptr, {"[dmatrace]   GET data: "}, {}},
    {"crossing watch", "SPU_DMA_WATCH", "103010F0", kImg, nullptr, {"[dma-watch] PUT"}, {"[dma-watch] GET"}},
    {"range watch", "SPU_DMA_RANGE", "10300000-10300100", kImg, nullptr, {"[dma-range] GET"}, {"[dma-range] PUT"}},
    {"bad transfers", "SPU_DMACHK", "", kImg, [](spu_context* c) { tw_mfc(c, 0x40, 0x1004, kBuf + 8, 16); },
     {"[dmachk] img=268435458 pc=0x00000 cmd=0x40 lsa=0x01004 ea=0x10300008 size=16: LS and EA differ"}, {}},
    {"per-thread command trace", "SPU_MFC_TRACE", "2", kImg, nullptr, {"[mfc-trace] #1 ", "[mfc-trace] #2 "}, {"[mfc-trace] #3"}},
    {"granule histogram", "SPU_GETHIST", "", kImg, [](spu_context* c) { tw_mfc(c, 0x40, 0x1000, kBuf + 0x200, 0x100); },
     {"[gethist] img=268435458 pc=0x00000 granule 0x10300000 first GET ea=0x10300000"}, {"ea=0x10300200"}},
    {"GET trace", "SPU_GET_TRACE", "10300000", kImg, nullptr, {"[get-trace] #1 img=268435458"}, {"[get-trace] #2"}},
    {"one GET's data", "SPU_DUMP_GET", "0x10300000", kImg, nullptr, {"[dump-get] img=268435458", "[dump-get]   "}, {}},
    {"atomic trace", "SPU_ATOMTRACE", "1", kImg, nullptr,
     {"[atomtrace] img=268435458 pc=0x00000 GETLLAR lsa=0x02000 line=0x10310000 status=4",
      "[atomtrace] img=268435458 pc=0x00000 PUTLLC lsa=0x02000 line=0x10310000 status=0"}, {}},
    {"atomic line dumps", "SPU_ATOM_EA", "10310000", kImg, nullptr, {"[atom-ea] GETLLAR img=268435458", "[atom-ea] PUTLLC"}, {}},
    {"GETLLAR watch", "SPU_LLARWATCH", "10310040", kImg, nullptr, {"[llarwatch] line=0x10310000 lsa=0x02000 count=1"}, {}},
    {"PUT histogram", "SPU_PUTHIST", "", kImg, nullptr, {"[puthist] PUT #1 img=268435458"}, {}},
    {"command histogram", "SPU_CMDHIST", "", kImg,
     [](spu_context* c) {
       // The four commands of usual_ops come first, so the report at 300 falls inside this loop,
       // at its 296th GET. The GETs alternate between two addresses 16 bytes apart.
       for (int i = 0; i < 300; i++) tw_mfc(c, 0x40, 0x1000 + 16 * (i & 1), kBuf + 16 * (i & 1), 16);
     },
     {"[cmdhist] 300 commands:\n  img=268435458 cmd=0x40 "}, {}},
    {"PUTLLC outcomes", "SPU_PUTLLC_WHY", "", kImg,
     [](spu_context* c) {
       // usual_ops has already stored once, so 99999 more pairs bring the count to exactly the
       // 100000 that the expected line names.
       for (int i = 0; i < 99999; i++) {
         tw_mfc(c, 0xD0, 0x2000, kLine, 128);
         tw_mfc(c, 0xB4, 0x2000, kLine, 128);
       }
     },
     {"[putllc-why] stored=100000 failed: no reservation=0 another line=0 line changed=0"}, {}},
    {"policy modules, always", nullptr, nullptr, kImg, nullptr, {}, {"[spurs-pm]"}},
    {"row coverage", "SPU_ROWCOV", "103010C0", kImg, nullptr,
     {"[rowcov] base=0x103010C0 PUT img=268435458 pc=0x00000 ea=0x10301000 size=256 covered  1/32 #..."}, {}},
    {"PUTs into the window by PC", "SPU_VRAMPC", "", kImg,
     [](spu_context* c) {
       // The targets alternate between 0x40600000 and 0x40600100, both inside the window. The PUT
       // of usual_ops goes to 0x10301000, outside it, so the count is exactly 1024.
       for (int i = 0; i < 1024; i++) tw_mfc(c, 0x20, 0x1000, 0x40600000 + 0x100 * (i & 1), 0x20);
     },
     {"[vrampc] 1024 PUTs into 0x40600000+1M by PC", "  pc 0x00000-0x000FF: 0 1024 0 0 0\n"}, {}},
    {"LS against the guest", "SPU_H2LSRC", "", kImg,
     [](spu_context* c) {
       // LS 0x1000 holds the pattern i * 5 + 1, whose first 32 bytes run from 1 to 156 and are
       // never zero. Against a cleared target all 32 bytes therefore differ.
       std::memset(guest_host_ptr(0x40600000), 0, 0x20);
       tw_mfc(c, 0x20, 0x1000, 0x40600000, 0x20);
       // The PUT before has made the target equal to the local store, so the same transfer now
       // finds 0 differing bytes.
       tw_mfc(c, 0x20, 0x1000, 0x40600000, 0x20);
     },
     {"[h2lsrc] img=268435458 pc=0x00000 PUT lsa=0x01000 ea=0x40600000 size=32: 32 of 32 bytes differ",
      "size=32: 0 of 32 bytes differ"}, {}},
    {"repeat streaks", "SPU_DMA_REPEAT_LOG", "1", kImg,
     [](spu_context* c) {
       // The table sets just one variable per row, so this second one is set here. The cache must
       // be dropped for the new value to be seen, and again after it is removed.
       setenv("SPU_DMA_REPEAT_LIMIT", "4", 1);
       env_cache_reset();
       // These six agree in LSA, address and size. The GET in usual_ops starts at the same
       // addresses but moves 0x100 bytes, so it is not part of the expected count of 6.
       for (int i = 0; i < 6; i++) tw_mfc(c, 0x40, 0x1000, kBuf, 0x10);
       // A GET with another LSA and address breaks the run of identical transfers.
       tw_mfc(c, 0x40, 0x1010, kBuf + 0x10, 0x10);
       unsetenv("SPU_DMA_REPEAT_LIMIT");
       env_cache_reset();
     },
     {"[dma-repeat] img=268435458 pc=0x00000 ea=0x10300000 lsa=0x01000: 6 identical transfers over "}, {}},
    {"poison pattern", "SPU_POISON_DMA_WATCH", "CAFEBABE", kImg,
     [](spu_context* c) {
       // The word must be in guest memory before the GET. It lies at 0x208 and the transfer starts
       // at 0x200, hence the expected offset +0x8. The next row refills the buffer and so removes
       // it.
       guest_write32(kBuf + 0x208, 0xCAFEBABE);
       tw_mfc(c, 0x40, 0x1200, kBuf + 0x200, 0x20);
     },
     {"[poison-dma] GET img=268435458 pc=0x00000 lsa=0x01200 ea=0x10300200 size=32: 0xCAFEBABE at +0x8"}, {}},
    {"LS watch of transfers", "SPU_LS_WATCH", "0x1010", kImg, nullptr,
     {"[spu-watch WR 0x01010 pc=0x00000", "[spu-watch rd 0x01010 pc=0x00000"}, {}},
    {"GETs into code", "SPU_SMC_WATCH", "268435458", kImg, nullptr,
     {"[spu-SMC] img=268435458 GET ea=0x10300000 into code LS 0x01000-0x01100 (pc=0x00000)"}, {}},
    {"job command lists", "SPU_CMDDUMP", "", 2, [](spu_context* c) { tw_mfc(c, 0x40, 0xC00, kBuf, 0x40); },
     {"[spu-dma] img=2 pc=0x00000 job command list GET ea=0x10300000 size=64 -> LS 0x00C00",
      "[cmddump] job command list from 0x10300000 (64 bytes):\n  +0x00 cmd=0x01060B10 arg=0x151A1F24\n"}, {}},
};

// Runs every row on a new context with just that row's switch set, so a report cannot come from a
// neighbouring row's switch.
TEST(SpuMfcTrace, EachSwitchReportsWhatItWatches) {
  tw_test_guest_space();
  for (const trace_row& r : kRows) {
    SCOPED_TRACE(r.name);
    if (r.var) setenv(r.var, r.value, 1);
    // Environment values are cached, so without this the row would run with the switches of the
    // row before.
    env_cache_reset();
    auto c = tw_spu_context(r.image);
    // The first eight bytes are 01 06 0B 10 15 1A 1F 24, which the job command list row expects as
    // cmd=0x01060B10 arg=0x151A1F24.
    for (uint32_t i = 0; i < 0x400; i++) guest_host_ptr(kBuf)[i] = uint8_t(i * 5 + 1);
    testing::internal::CaptureStderr();
    usual_ops(c.get());
    if (r.extra) r.extra(c.get());
    std::string err = testing::internal::GetCapturedStderr();
    for (const std::string& w : r.want) EXPECT_NE(err.find(w), std::string::npos) << w << "\n" << err;
    for (const std::string& w : r.not_want) EXPECT_EQ(err.find(w), std::string::npos) << w << "\n" << err;
    spu_ctx_release(c.get());
    if (r.var) unsetenv(r.var);
  }
  // Each pass resets the cache only at its start, so the last row's switch has to be dropped here.
  env_cache_reset();
}

TEST(SpuMfcTrace, PolicyModuleCommandsAreTracedUpToTheirCap) {
  tw_test_guest_space();
  auto c = tw_spu_context(kImg);
  c->pm_mode = 1;
  testing::internal::CaptureStderr();
  // Of the 100 commands the first 96 are traced, a single line announces the suppression, and the
  // rest print nothing.
  for (int i = 0; i < 100; i++) tw_mfc(c.get(), 0x40, 0x1000, kBuf + 16 * (i & 1), 16);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tw_count(err, "[spurs-pm] DMA img=268435458"), 96u) << err;
  EXPECT_EQ(tw_count(err, "[spurs-pm] DMA trace suppressed from here\n"), 1u);
  spu_ctx_release(c.get());
}

TEST(SpuMfcTrace, OverlayBodiesAreWrittenAndContinued) {
  tw_test_guest_space();
  std::string dir = tmp_path("");
  // The switch takes a directory and an LS address separated by a comma. The trailing slash from
  // tmp_path is cut off first.
  std::string value = dir.substr(0, dir.size() - 1) + ",0x2000";
  setenv("SPU_DUMP_OVL", value.c_str(), 1);
  env_cache_reset();
  auto c = tw_spu_context(kImg);
  for (uint32_t i = 0; i < 0x400; i++) guest_host_ptr(kBuf)[i] = uint8_t(i * 3);
  testing::internal::CaptureStderr();
  tw_mfc(c.get(), 0x40, 0x2000, kBuf, 0x100);          // a body
  tw_mfc(c.get(), 0x40, 0x2100, kBuf + 0x100, 0x100);  // its continuation
  tw_mfc(c.get(), 0x40, 0x3000, kBuf + 0x200, 0x100);  // elsewhere: not a body
  tw_mfc(c.get(), 0x40, 0x2000, kBuf + 0x300, 0x80);   // too small
  std::string err = testing::internal::GetCapturedStderr();
  // The file is named after the guest address of the first GET. The continuation is appended to
  // it, so 0x100 + 0x100 gives 0x200 bytes that match the guest buffer from its start.
  auto bytes = file_bytes(dir + "ovl_10300000.bin");
  ASSERT_EQ(bytes.size(), 0x200u) << err;
  EXPECT_EQ(std::memcmp(bytes.data(), guest_host_ptr(kBuf), 0x200), 0);
  EXPECT_EQ(tw_count(err, "[spu-ovl] "), 2u) << err;
  unsetenv("SPU_DUMP_OVL");
  env_cache_reset();
  spu_ctx_release(c.get());
}

// The kind-18 span and VESK_PARK_LSDUMP: a PUT whose range holds the parked word.
std::vector<ftrace_span> g_spans;
// The hook lambdas capture nothing, so what they return and collect has to live at namespace
// scope.
uint32_t g_park = 0;

TEST(SpuMfcTrace, PutOntoTheParkedCommandWordIsRecordedAndDumped) {
  tw_test_guest_space();
  std::string path = tmp_path("park.bin");
  // A dump left by an earlier run would otherwise satisfy the checks at the end.
  std::remove(path.c_str());
  setenv("VESK_PARK_LSDUMP", path.c_str(), 1);
  env_cache_reset();
  g_core_diag.ftrace_arm = [] { return 1; };
  g_core_diag.ftrace_add = [](const ftrace_span& s) { g_spans.push_back(s); };
  auto c = tw_spu_context(kImg);
  c->spu_id = 3;
  for (uint32_t i = 0; i < 0x400; i++) guest_host_ptr(kBuf)[i] = uint8_t(i);
  tw_mfc(c.get(), 0x40, 0x1000, kBuf, 0x100);  // a GET before the PUT
  // A marker that no transfer here touches. Finding it at offset 0x5000 of the file shows that the
  // dump starts with the local store.
  c->ls[0x5000] = 0xAB;
  // The parked word is at 0x10302040. A PUT of 0x40 bytes from 0x10302000 stops right at it, while
  // one of 0x100 bytes covers it.
  g_park = kBuf + 0x2040;
  // No hook: nothing happens.
  tw_mfc(c.get(), 0x20, 0x1000, kBuf + 0x2000, 0x100);
  EXPECT_TRUE(g_spans.empty());
  spu_rsx_park_addr_hook = [] { return g_park; };
  testing::internal::CaptureStderr();
  tw_mfc(c.get(), 0x20, 0x1000, kBuf + 0x3000, 0x100);  // not covering
  tw_mfc(c.get(), 0x20, 0x1000, kBuf + 0x2000, 0x40);   // ends just before the word
  EXPECT_TRUE(g_spans.empty());
  tw_mfc(c.get(), 0x20, 0x1000, kBuf + 0x2000, 0x100);  // covers it
  tw_mfc(c.get(), 0x20, 0x1040, kBuf + 0x2040, 0x10);   // covers it again: a span, no second dump
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(g_spans.size(), 2u);
  EXPECT_EQ(g_spans[0].kind, 18u);
  // The span marks a moment, so its start and end are the same.
  EXPECT_EQ(g_spans[0].start_ns, g_spans[0].end_ns);
  EXPECT_EQ(g_spans[0].a, 3u);
  EXPECT_EQ(g_spans[0].b, kBuf + 0x2000);
  EXPECT_EQ(g_spans[0].tid, 2u);
  EXPECT_EQ(g_spans[1].b, kBuf + 0x2040);
  EXPECT_EQ(tw_count(err, "[spu-park] "), 1u) << err;
  auto bytes = file_bytes(path);
  // The local store is followed by 64 transfer records of 16 bytes, 1024 bytes in all.
  ASSERT_EQ(bytes.size(), kSpuLsSize + 64 * 16u);
  EXPECT_EQ(bytes[0x5000], 0xAB);
  // The first record is the GET: {ea, lsa, size, pc} big-endian; the rest are empty.
  const uint8_t* rec = bytes.data() + kSpuLsSize;
  // The top byte is widened before the shift, since a uint8_t promotes to a signed int that << 24
  // could overflow.
  EXPECT_EQ(uint32_t(rec[0]) << 24 | rec[1] << 16 | rec[2] << 8 | rec[3], kBuf);
  EXPECT_EQ(uint32_t(rec[4]) << 24 | rec[5] << 16 | rec[6] << 8 | rec[7], 0x1000u);
  EXPECT_EQ(uint32_t(rec[8]) << 24 | rec[9] << 16 | rec[10] << 8 | rec[11], 0x100u);
  EXPECT_EQ(rec[16 + 11], 0);
  // Not recording: no span.
  g_core_diag.ftrace_arm = [] { return 0; };
  tw_mfc(c.get(), 0x20, 0x1000, kBuf + 0x2000, 0x100);
  EXPECT_EQ(g_spans.size(), 2u);
  // The hooks are global and outlive the test, so they are cleared before other tests issue
  // transfers.
  spu_rsx_park_addr_hook = nullptr;
  g_core_diag.ftrace_arm = nullptr;
  g_core_diag.ftrace_add = nullptr;
  unsetenv("VESK_PARK_LSDUMP");
  env_cache_reset();
  spu_ctx_release(c.get());
}

// An earlier title's taskset policy module: the command that fetches it marks the
// context as image 23 and hands it the taskset in r4.
TEST(SpuMfcTrace, TasksetPolicyFetchInjectsTheTaskset) {
  tw_test_guest_space();
  // A null chain or no_r4 leaves that variable unset. Rows three and four each move one address by
  // 0x10 and expect no change, so both LSA and guest address must match. The last row still
  // changes the image but keeps r4.
  struct row {
    const char* chain;
    const char* no_r4;
    uint32_t lsa, eal;
    int32_t want_image;
    uint32_t want_r4_1;
  } rows[] = {
      {nullptr, nullptr, 0xA00, 0x30023680, kImg, 0x77},
      {"1", nullptr, 0xA00, 0x30023680, 23, 0x0F000000},
      {"1", nullptr, 0xA10, 0x30023680, kImg, 0x77},
      {"1", nullptr, 0xA00, 0x30023690, kImg, 0x77},
      {"1", "1", 0xA00, 0x30023680, 23, 0x77},
  };
  for (const row& r : rows) {
    if (r.chain) setenv("QOWR_CRI_CHAIN", r.chain, 1);
    if (r.no_r4) setenv("QOWR_NO_CRI_R4", r.no_r4, 1);
    env_cache_reset();
    auto c = tw_spu_context(kImg);
    // All four words start as 0x77, so an untouched r4 can be told from an injected one.
    for (auto& w : c->gpr[4]) w = 0x77;
    testing::internal::CaptureStderr();
    tw_mfc(c.get(), 0x40, r.lsa, r.eal, 0x80);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c->image_id, r.want_image) << r.lsa << " " << r.eal;
    EXPECT_EQ(c->gpr[4][1], r.want_r4_1);
    if (r.want_r4_1 == 0x0F000000) {
      // The taskset address fills two words, high half first: word 0 becomes 0 and word 1 becomes
      // 0x0F000000.
      EXPECT_EQ(c->gpr[4][0], 0u);
      EXPECT_NE(err.find("[cri-chain] injected r4 = taskset EA 0x0F000000 (none created: default)"), std::string::npos)
          << err;
    }
    spu_ctx_release(c.get());
    unsetenv("QOWR_CRI_CHAIN");
    unsetenv("QOWR_NO_CRI_R4");
  }
  env_cache_reset();
  // Image 22's first large GET sets the decoded-work flag.
  auto c = tw_spu_context(22);
  tw_mfc(c.get(), 0x40, 0x1000, kBuf, 0x100);
  EXPECT_EQ(spu_cri_work_decoded.load(), 0u);
  tw_mfc(c.get(), 0x40, 0x1000, kBuf, 0x110);
  EXPECT_EQ(spu_cri_work_decoded.load(), 1u);
  spu_ctx_release(c.get());
}

}  // namespace
