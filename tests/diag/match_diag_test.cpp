// The memory dumps and the position scan, driven with a made-up match tick in a
// folder of their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/guest_mem.h"
#include "core/vm.h"
#include "diag/diag.h"
#include "diag/match_diag.h"
#include "host/memory.h"
#include "tests/diag/diag_fixture.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

class MatchDiag : public MatchTempDir {
 protected:
  MatchDiag() { switches_ = {"VESK_MEM_DUMP", "VESK_MEM_DUMP_GATE", "VESK_POS_SCAN", "VESK_POS_SCAN_N"}; }
};

// Trailing blanks and line ends are cut, but a space inside stays, so "run 2 \n" gives "run 2". A
// text that is empty, all blank or holds a path such as "a/../x" falls back to "gate", which keeps
// the dump's file inside the logs folder.
TEST_F(MatchDiag, GateTextsNameTheirDumpInsideLogs) {
  struct {
    const char* text;
    const char* name;
  } cases[] = {{"name\r\n", "name"}, {"  \n", "gate"}, {"a/../x", "gate"}, {"", "gate"}, {"run 2 \n", "run 2"}};
  for (auto& c : cases) {
    char out[40];
    mem_dump_gate_name(c.text, out, sizeof out);
    EXPECT_STREQ(out, c.name) << c.text;
  }
}

TEST_F(MatchDiag, RegionsAreCommittedRangesLessNoAccessPages) {
  // Two 64 KB blocks are committed and the first page of the second is made no-access, so the
  // region list has to split there: one range must reach up to 0x08010000 and one must cover
  // 0x08011000 to 0x08020000.
  ASSERT_TRUE(guest_commit_range(0x08000000, 0x20000));
  ASSERT_TRUE(vm_guard_pages(0x08010000, 0x1000));
  bool before = false, after = false, guard = false;
  for (const guest_region& r : match_regions()) {
    if (r.offset <= 0x08000000 && r.offset + r.size >= 0x08010000) before = true;
    if (r.offset <= 0x08011000 && r.offset + r.size >= 0x08020000) after = true;
    // A region's end is exclusive, so one that ends exactly at 0x08010000 does not hold the guard
    // page. Hence the > here, where the two checks above compare ends with >=.
    if (r.offset <= 0x08010000 && r.offset + r.size > 0x08010000) guard = true;
  }
  EXPECT_TRUE(before);
  EXPECT_TRUE(after);
  EXPECT_FALSE(guard);
}

TEST_F(MatchDiag, TickDumpsWriteTwoFilesOnDifferentTicksWithTheGuestBytes) {
  ASSERT_TRUE(guest_commit_range(0x09000000, 0x10000));
  guest_store_raw(0x09000010, 0xA1B2C3D4, 4);
  set_switch("VESK_MEM_DUMP", "100");
  tw_stderr_watch w;
  mem_dump_gate(99, 1);   // before the tick
  mem_dump_gate(100, 0);  // not flagged
  EXPECT_FALSE(fs::exists("logs/memdump_a.bin"));
  // The first flagged call at tick 100 writes dump a. The repeat at the same tick writes nothing,
  // since b needs a later tick, here 102. The call at 104 finds both dumps made, so the line count
  // stays at two.
  mem_dump_gate(100, 1);
  mem_dump_gate(100, 1);
  EXPECT_FALSE(fs::exists("logs/memdump_b.bin"));
  mem_dump_gate(102, 1);
  mem_dump_gate(104, 1);
  std::string out = w.stop();
  EXPECT_EQ(tw_count_of(out, "[memdump] "), 2u) << out;
  EXPECT_NE(out.find("[memdump] logs/memdump_a.bin at match tick 100: "), std::string::npos) << out;
  EXPECT_NE(out.find("[memdump] logs/memdump_b.bin at match tick 102: "), std::string::npos) << out;
  // The file's records follow the regions; the fixture word lies in one as the guest has it.
  std::string f = file("logs/memdump_a.bin");
  bool seen = false;
  // A dump is a run of records: a guest offset and a size, four bytes each in host order, then
  // that many bytes of memory. Each step therefore moves on by 8 + size, and the loop test keeps
  // the header read inside the file.
  for (size_t at = 0; at + 8 <= f.size();) {
    uint32_t head[2];
    std::memcpy(head, f.data() + at, 8);
    if (head[0] <= 0x09000010 && head[0] + head[1] > 0x09000010) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(f.data() + at + 8 + (0x09000010 - head[0]));
      // Guest words are big-endian, so the high byte comes first in the file. Comparing single
      // bytes keeps the check free of the host's own byte order.
      seen = p[0] == 0xA1 && p[1] == 0xB2 && p[2] == 0xC3 && p[3] == 0xD4;
    }
    at += 8 + head[1];
  }
  EXPECT_TRUE(seen);
  for (const auto& e : fs::directory_iterator("logs")) EXPECT_EQ(e.path().extension(), ".bin") << e.path();
}

TEST_F(MatchDiag, ADumpCommitsNothingAndLeavesNoAccessPagesOut) {
  ASSERT_TRUE(guest_commit_range(0x0D000000, 0x10000));
  ASSERT_TRUE(vm_guard_pages(0x0D004000, 0x1000));
  auto committed = [] {
    uint32_t n = 0;
    // Probes one byte in each 64 KB step from 0x10000 up to 1 GB. If the dump committed a block
    // merely by reading it, the sum taken afterwards would be larger.
    for (uint64_t g = 0x10000; g < (1ull << 30); g += 0x10000) n += guest_is_committed(uint32_t(g), 1);
    return n;
  };
  const uint32_t before = committed();
  mem_dump_write("logs/d.bin", 1);
  EXPECT_EQ(committed(), before);
  std::string f = file("logs/d.bin");
  bool guard_in_file = false, page_before = false;
  for (size_t at = 0; at + 8 <= f.size();) {
    uint32_t head[2];
    std::memcpy(head, f.data() + at, 8);
    if (head[0] <= 0x0D004000 && head[0] + head[1] > 0x0D004000) guard_in_file = true;
    // The record that holds the last page below the guard must end exactly at 0x0D004000: a
    // shorter one would lose committed bytes, a longer one would take in the guard page.
    if (head[0] <= 0x0D003000 && head[0] + head[1] == 0x0D004000) page_before = true;
    at += 8 + head[1];
  }
  EXPECT_FALSE(guard_in_file);
  EXPECT_TRUE(page_before);
}

TEST_F(MatchDiag, APageThatWentNoAccessIsDumpedAsZerosWithoutAFault) {
  ASSERT_TRUE(guest_commit_range(0x0E000000, 0x10000));
  // Each of the three pages gets a non-zero word, so a zero read back for the middle page must
  // come from the dump and not from the memory itself.
  for (uint32_t p = 0x0E000000; p < 0x0E003000; p += 0x1000) guest_store_raw(p + 0x10, 0xC0FFEE11, 4);
  // No-access behind the back of the guard record, as a stack guard made after the
  // region list would be.
  ASSERT_TRUE(host_mem_protect(vm_base + 0x0E001000, 0x1000, HOST_PROT_NONE));
  mem_dump_write("logs/z.bin", 1);
  ASSERT_TRUE(host_mem_protect(vm_base + 0x0E001000, 0x1000, HOST_PROT_RW));
  std::string f = file("logs/z.bin");
  // Finds the record that holds all four bytes at ea and returns them as a guest word. The 64-bit
  // result lets -1 mean "in no record", so a page left out of the dump is told apart from one
  // written as zeros.
  auto word_at = [&](uint32_t ea) -> int64_t {
    for (size_t at = 0; at + 8 <= f.size();) {
      uint32_t head[2];
      std::memcpy(head, f.data() + at, 8);
      if (head[0] <= ea && head[0] + head[1] >= ea + 4) {
        uint32_t w;
        std::memcpy(&w, f.data() + at + 8 + (ea - head[0]), 4);
        return __builtin_bswap32(w);
      }
      at += 8 + head[1];
    }
    return -1;
  };
  EXPECT_EQ(word_at(0x0E000010), 0xC0FFEE11);
  EXPECT_EQ(word_at(0x0E001010), 0);  // kept its place
  EXPECT_EQ(word_at(0x0E002010), 0xC0FFEE11);
}

TEST_F(MatchDiag, AGateFileIsReadEveryTenthCallAndRemoved) {
  set_switch("VESK_MEM_DUMP_GATE", "gate.txt");
  { std::ofstream("gate.txt") << "name\r\n"; }
  // The calls are not flagged and no dump tick is set, so only the gate file can cause the dump.
  // Nine calls leave it alone; the tenth reads it, writes the dump named after its text and
  // deletes it.
  for (int i = 0; i < 9; i++) mem_dump_gate(1, 0);
  EXPECT_TRUE(fs::exists("gate.txt"));
  mem_dump_gate(1, 0);
  EXPECT_FALSE(fs::exists("gate.txt"));
  EXPECT_TRUE(fs::exists("logs/memdump_name.bin"));
}

namespace {
constexpr uint32_t kScan = 0x0A000000;
// Passes the float's bits as an integer, so that guest_store_raw lays them down in guest byte
// order.
void put_float(uint32_t ea, float v) {
  uint32_t w;
  std::memcpy(&w, &v, 4);
  guest_store_raw(ea, w, 4);
}
}  // namespace

TEST_F(MatchDiag, ScanListsOnlySmallFloatsThatStepWithTheTick) {
  ASSERT_TRUE(guest_commit_range(kScan, 0x10000));
  set_switch("VESK_POS_SCAN", "10");
  set_switch("VESK_POS_SCAN_N", "2");  // three snapshots
  // Ticks 10, 11, 11: the second pair shares its tick.
  const uint32_t ticks[3] = {10, 11, 11};
  tw_stderr_watch w;
  for (int k = 0; k < 3; k++) {
    // The values are 1, 2, 2: a change from tick 10 to 11 and none within tick 11. That fits the
    // tick, but one step is too little to be listed, so the count below is 0.
    put_float(kScan + 0x00, k == 0 ? 1.0f : 2.0f);        // steps on one tick step only: not listed
    put_float(kScan + 0x04, 2.0f + k);                   // changes within tick 11: never
    pos_scan(0, ticks[k]);
  }
  std::string out = w.stop();
  EXPECT_EQ(tw_count_of(out, "[posscan] frame snapshot"), 3u) << out;
  EXPECT_NE(out.find("[posscan] 0 floats change only with the match tick -> logs/posscan.txt"), std::string::npos)
      << out;
  EXPECT_EQ(file("logs/posscan.txt").rfind("# ticks 10 11 11\n", 0), 0u);
}

TEST_F(MatchDiag, ScanListsASteadyStepAndClampsItsSnapshotCount) {
  ASSERT_TRUE(guest_commit_range(kScan, 0x10000));
  set_switch("VESK_POS_SCAN", "5");
  set_switch("VESK_POS_SCAN_N", "40");  // sixteen snapshots
  tw_stderr_watch w;
  // The ticks run from 5 to 24, one per call. The setting of 40 is cut to 16 snapshots, so the
  // last four calls must add no line.
  for (uint32_t k = 0; k < 20; k++) {
    put_float(kScan + 0x20, 0.5f * float(k));
    put_float(kScan + 0x24, k == 3 ? 250.0f : float(k));  // too large once: not listed
    put_float(kScan + 0x28, k == 4 ? NAN : float(k));     // not a number once: not listed
    pos_scan(0, 5 + k);
  }
  std::string out = w.stop();
  EXPECT_EQ(tw_count_of(out, "[posscan] frame snapshot"), 16u) << out;
  std::string f = file("logs/posscan.txt");
  // A line holds the guest address and then the value from each snapshot in order: 0.5 * k gives
  // 0, 0.5, 1 for the first three.
  EXPECT_NE(f.find("0A000020 0.0000 0.5000 1.0000"), std::string::npos) << f.substr(0, 400);
  EXPECT_EQ(f.find("0A000024"), std::string::npos);
  EXPECT_EQ(f.find("0A000028"), std::string::npos);
  EXPECT_NE(out.find("[posscan] 1 floats change only with the match tick"), std::string::npos) << out;
}
