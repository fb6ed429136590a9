// LV2 SPU images, thread groups and threads through the system-call table, on
// ELFs from the spu-elf tools imported from guest memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/syscall.h"
#include "kernel/event.h"
#include "spu/spu_registry.h"
#include "spu/spu_import.h"
#include "spu/spu_threads.h"
#include "tests/spu/threads_fixture.h"
#include "tests/support/guest_fixture.h"

namespace {
// Drives the SPU system calls as a guest would: a test fills guest memory, issues calls through a
// tw_spu_env and compares return codes, output words and, in some tests, the runtime's own tables.
// A typical run creates a group, adds threads by index, connects queues or sets configuration,
// starts the group, joins it and then reads thread exit statuses. The helpers below build ELF
// headers by hand for the importer and read back the segment list it leaves in guest memory. Tests
// that look into spu_thread_table or a thread's context hold spu_table_lock, because SPU threads
// run at the same time. Threads that must stay busy wait on a guest flag, which has to be cleared
// before the start and set again to let them end.
const char* kStopSrc = ".text\n.global _start\n_start:\n  stop 0x102\n";

uint64_t err(uint32_t code) { return lv2_err(code); }

// A hand-made ELF header with the given program headers {type, offset, vaddr, filesz, memsz}.
struct phdr {
  uint32_t type, offset, vaddr, filesz, memsz;
};
// Returns 52 bytes of file header, 32 bytes per program header and 0x100 zero bytes. Offsets are
// not checked against that length, so a header may name file bytes beyond the buffer; that is
// enough for tests that compare addresses and sizes and run nothing.
std::vector<uint8_t> elf_with(const std::vector<phdr>& ph, uint32_t entry = 0x100) {
  std::vector<uint8_t> b(52 + 32 * ph.size() + 0x100, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    // Guest words are big-endian, so the top byte goes first: 0x1000 is stored as 00 00 10 00.
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
  };
  // The ELF magic, then class 1 (32-bit), data 2 (big-endian) and version 1.
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 2, b[6] = 1;
  // Type 2 is an executable and machine 23 is the SPU. The program headers start at byte 52,
  // directly after the file header, and are 32 bytes apart.
  put16(16, 2);
  put16(18, 23);
  put32(24, entry);
  put32(28, 52);
  put16(42, 32);
  put16(44, uint16_t(ph.size()));
  for (size_t i = 0; i < ph.size(); i++) {
    size_t h = 52 + 32 * i;
    put32(h, ph[i].type);
    put32(h + 4, ph[i].offset);
    put32(h + 8, ph[i].vaddr);
    // The physical address at h + 12 is skipped and stays zero, which is why phdr has no field for
    // it.
    put32(h + 16, ph[i].filesz);
    put32(h + 20, ph[i].memsz);
  }
  return b;
}

// One record of the image's segment list, as read back from guest memory. Kind 1 copies bytes from
// a source address and kind 2 fills; src16 and src20 are the words at offsets 16 and 20 of the
// 24-byte record.
struct seg {
  uint32_t kind, ls, size, src16, src20;
};
// Follows the image structure: the list address is at offset 8 and the record count at offset 12.
// The count is read as signed, so zero or a negative value gives an empty vector.
std::vector<seg> segments_of(uint32_t img) {
  std::vector<seg> out;
  uint32_t list = guest_read32(img + 8);
  int32_t n = int32_t(guest_read32(img + 12));
  for (int32_t k = 0; k < n; k++) {
    uint32_t r = list + 24u * uint32_t(k);
    out.push_back({guest_read32(r), guest_read32(r + 4), guest_read32(r + 8), guest_read32(r + 16),
                   guest_read32(r + 20)});
  }
  return out;
}
}  // namespace

// The header of type 4 adds no segment, so two loads give four. A fill starts where the file bytes
// end and covers the rest: 0x1000 + 0x80 = 0x1080 with 0x100 - 0x80 = 0x80 bytes, then 0x4000 +
// 0x40 = 0x4040 with 0x200 - 0x40 = 0x1C0 bytes.
TEST(SpuImages, ImportBuildsCopyAndFillSegments) {
  tw_spu_env e;
  e.setup();
  // Two loads whose memory size exceeds the file size: copy, fill, copy, fill.
  auto elf = elf_with({{1, 0x100, 0x1000, 0x80, 0x100}, {4, 0, 0, 0, 0}, {1, 0x180, 0x4000, 0x40, 0x200}}, 0x1000);
  ASSERT_EQ(e.import(elf), 0u);
  EXPECT_EQ(guest_read32(kTwImageEa), 0u);
  EXPECT_EQ(guest_read32(kTwImageEa + 4), 0x1000u);
  auto s = segments_of(kTwImageEa);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].kind, 1u);
  EXPECT_EQ(s[0].ls, 0x1000u);
  EXPECT_EQ(s[0].size, 0x80u);
  EXPECT_EQ(s[0].src16, kTwElfEa + 0x100);
  EXPECT_EQ(s[0].src20, kTwElfEa + 0x100);
  EXPECT_EQ(s[1].kind, 2u);
  EXPECT_EQ(s[1].ls, 0x1080u);
  EXPECT_EQ(s[1].size, 0x80u);
  // A fill has no source; the OR is zero only when both words are.
  EXPECT_EQ(s[1].src16 | s[1].src20, 0u);
  EXPECT_EQ(s[2].kind, 1u);
  EXPECT_EQ(s[2].src20, kTwElfEa + 0x180);
  EXPECT_EQ(s[3].kind, 2u);
  EXPECT_EQ(s[3].ls, 0x4040u);
  EXPECT_EQ(s[3].size, 0x1C0u);
  // The list lies in the segment-list window, below the staged images.
  uint32_t list = guest_read32(kTwImageEa + 8);
  EXPECT_GE(list, 0x0D000000u);
  EXPECT_LT(list, 0x0D800000u);
  // The registry maps the image structure's address back to the ELF it was imported from.
  EXPECT_EQ(spu_image_registry_lookup(kTwImageEa), kTwElfEa);
}

// The import still answers 0 when the list is full and keeps the first 32 segments, even if that
// separates a copy from its fill.
TEST(SpuImages, ImportStopsAtThirtyTwoSegments) {
  tw_spu_env e;
  e.setup();
  struct {
    std::vector<phdr> ph;
    uint32_t want;
    uint32_t last_kind;
  } cases[3];
  // Each header needs a copy and a fill, so 20 headers ask for 40 segments. The limit falls after
  // the 16th header, whose fill is the last record.
  for (int i = 0; i < 20; i++) cases[0].ph.push_back({1, 0x100, uint32_t(0x1000 * i), 0x10, 0x20});
  cases[0].want = 32, cases[0].last_kind = 2;
  for (int i = 0; i < 31; i++) cases[1].ph.push_back({1, 0x100, uint32_t(0x1000 * i), 0x10, 0x10});
  cases[1].ph.push_back({1, 0x100, 0x3F000, 0x10, 0x20});  // 32nd: a copy without its fill
  cases[1].want = 32, cases[1].last_kind = 1;
  // With equal file and memory sizes there are no fills, so the list ends with the copy of the
  // 32nd header.
  for (int i = 0; i < 40; i++) cases[2].ph.push_back({1, 0x100, uint32_t(0x1000 * i), 0x10, 0x10});
  cases[2].want = 32, cases[2].last_kind = 1;
  for (auto& k : cases) {
    ASSERT_EQ(e.import(elf_with(k.ph)), 0u);
    auto s = segments_of(kTwImageEa);
    ASSERT_EQ(s.size(), k.want);
    EXPECT_EQ(s.back().kind, k.last_kind);
  }
}

TEST(SpuImages, ImportAnswersForBadArguments) {
  tw_spu_env e;
  e.setup();
  // A non-zero marker in the type word, so that reading 0 after the failed call proves the import
  // wrote to the structure before it gave up. These errors come back as plain negative numbers
  // widened to 64 bits, not through err().
  guest_write32(kTwImageEa, 0x11111111);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_image_import, {kTwImageEa, 0}), uint64_t(int64_t(-14)));
  EXPECT_EQ(guest_read32(kTwImageEa), 0u);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_image_import, {0, kTwElfEa}), uint64_t(int64_t(-14)));
  // A readable address whose first word is not the ELF magic gives -8, unlike the -14 of a bad
  // address.
  guest_write32(kTwElfEa, 0x12345678);
  guest_write32(kTwImageEa, 0x11111111);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_image_import, {kTwImageEa, kTwElfEa}), uint64_t(int64_t(-8)));
  EXPECT_EQ(guest_read32(kTwImageEa), 0u);
  // An ELF header past the end of the guest space is a bad address, not a host fault.
  EXPECT_EQ(e.sc(lv2sc::sys_spu_image_import, {kTwImageEa, 0xFFFFFFF0u}), uint64_t(int64_t(-14)));
}

// The call answers 0 whether or not the file could be loaded, so the type word tells the two
// apart: 0 for a staged image, 1 for a failure with the other three words cleared.
TEST(SpuImages, OpenStagesHostFilesAndKeepsTypeOneOnFailure) {
  tw_spu_env e;
  e.setup();
  std::string dir = std::string(TW_BIN_DIR) + "/test_tmp/spu_open";
  std::string out;
  tw_test_run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'", &out);
  auto elf = tw_spu_elf(kStopSrc, 0x3000);
  { std::ofstream(dir + "/good.elf", std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), elf.size()); }
  { std::ofstream(dir + "/empty.elf", std::ios::binary); }
  {
    // One byte more than 0x100000, with a valid ELF at the front. The contents are good in both
    // big.elf and exact.elf, so size alone decides: 0x100000 bytes are accepted and 0x100001 are
    // not.
    std::vector<char> big(0x100001, 0);
    std::memcpy(big.data(), elf.data(), elf.size());
    std::ofstream(dir + "/big.elf", std::ios::binary).write(big.data(), big.size());
    std::ofstream(dir + "/exact.elf", std::ios::binary).write(big.data(), 0x100000);
  }
  // Guest paths are resolved below this directory, so it has to be set before the first open.
  setenv("PS3_VFS_ROOT", (std::string(TW_BIN_DIR) + "/test_tmp").c_str(), 1);
  const uint32_t path = kTwOutEa + 0x200;
  struct {
    const char* guest;
    bool staged;
  } cases[] = {{"/spu_open/good.elf", true}, {"/spu_open/missing.elf", false}, {"/spu_open/empty.elf", false},
               {"/spu_open/big.elf", false},  {"/spu_open/exact.elf", true}};
  for (auto& k : cases) {
    // A marker left in the list-address word; without it a failure that cleared nothing could pass
    // on old zeros.
    guest_write32(kTwImageEa + 8, 0x77777777);
    tw_test_put_string(path, k.guest);
    EXPECT_EQ(e.sc(lv2sc::sys_spu_image_open, {kTwImageEa, path}), 0u) << k.guest;
    if (k.staged) {
      EXPECT_EQ(guest_read32(kTwImageEa), 0u) << k.guest;
      EXPECT_EQ(guest_read32(kTwImageEa + 4), 0x3000u) << k.guest;
      EXPECT_GE(guest_read32(kTwImageEa + 12), 1u) << k.guest;
      // Here the source is the staged copy of the host file, so it must lie in the stage window
      // and begin with the ELF magic.
      uint32_t src = spu_image_registry_lookup(kTwImageEa);
      EXPECT_GE(src, kSpuImageStageBase) << k.guest;
      EXPECT_LT(src, kSpuImageStageEnd) << k.guest;
      EXPECT_EQ(guest_read32(src), 0x7F454C46u) << k.guest;
    } else {
      for (int w = 0; w < 4; w++) EXPECT_EQ(guest_read32(kTwImageEa + 4 * w), w == 0 ? 1u : 0u) << k.guest;
    }
  }
  // A NULL path answers 0 with the empty type-1 structure.
  EXPECT_EQ(e.sc(lv2sc::sys_spu_image_open, {kTwImageEa, 0}), 0u);
  EXPECT_EQ(guest_read32(kTwImageEa), 1u);
  EXPECT_EQ(guest_read32(kTwImageEa + 12), 0u);
}

// A path of 1024 bytes or more is refused rather than cut to a shorter name that
// exists, and a link out of the root is not followed.
TEST(SpuImages, OpenRefusesOverLongPathsAndLinksOutOfTheRoot) {
  tw_spu_env e;
  e.setup();
  std::string root = std::string(TW_BIN_DIR) + "/test_tmp/spu_open_conf";
  std::string outside = std::string(TW_BIN_DIR) + "/test_tmp/spu_open_outside";
  std::string out;
  // The second directory is a sibling of the root, so the link made below leads out of the tree
  // although its own name lies inside it.
  tw_test_run("rm -rf '" + root + "' '" + outside + "' && mkdir -p '" + root + "/d' '" + outside + "'", &out);
  auto elf = tw_spu_elf(kStopSrc, 0x3000);
  for (const std::string& f : {root + "/d/good.elf", outside + "/good.elf"})
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), elf.size());
  tw_test_run("ln -s '" + outside + "/good.elf' '" + root + "/d/link.elf'", &out);
  setenv("PS3_VFS_ROOT", root.c_str(), 1);
  // "/d/" then "./" pairs up to 1017 bytes, "good.elf" ends at byte 1023, then more.
  std::string cut = "/d/";
  while (cut.size() + 8 < 1023) cut += "./";
  // The loop stops at 3 + 2 * 506 = 1015 bytes, and the eight characters of the name bring the
  // path to 1023.
  cut += "good.elf";
  ASSERT_EQ(cut.size(), 1023u);
  // Adding "x" makes 1024 bytes. Cutting that path back to 1023 would name the good file again, so
  // a staged image in the third case would mean the path had been shortened.
  struct {
    std::string guest;
    bool staged;
  } cases[] = {{"/d/good.elf", true}, {cut, true}, {cut + "x", false}, {"/d/link.elf", false}};
  const uint32_t path = kTwOutEa + 0x800;
  for (auto& k : cases) {
    guest_write32(kTwImageEa + 4, 0x77777777);
    tw_test_put_string(path, k.guest.c_str());
    EXPECT_EQ(e.sc(lv2sc::sys_spu_image_open, {kTwImageEa, path}), 0u) << k.guest.size();
    EXPECT_EQ(guest_read32(kTwImageEa), k.staged ? 0u : 1u) << k.guest.size();
    EXPECT_EQ(guest_read32(kTwImageEa + 4), k.staged ? 0x3000u : 0u) << k.guest.size();
  }
}

// Group ids count up from 0x1000 and thread ids from 0x2000, each in its own sequence. The fixed
// values hold because the environment is fresh and nothing else has created a group.
TEST(SpuGroups, IdSequencesAndCounts) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  uint32_t g0 = e.group(1), g1 = e.group(12, "twelve");
  EXPECT_EQ(g0, 0x1000u);
  EXPECT_EQ(g1, 0x1001u);
  uint32_t t0 = e.thread(g0, 0, kModeStop, 1, 0x102);
  uint32_t t9 = e.thread(g1, 9, kModeStop, 1, 0x102);
  EXPECT_EQ(t0, 0x2000u);
  EXPECT_EQ(t9, 0x2001u);
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    // Twelve threads were asked for, but the group's count is capped at 8. That is why index 9 can
    // receive a thread id and still have no place in the group's list.
    EXPECT_EQ(spu_group_find_locked(g1)->thread_count, 8);
    EXPECT_STREQ(spu_group_find_locked(g1)->name, "twelve");
  }
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_destroy, {g0}), 0u);
  EXPECT_EQ(e.group(1), 0x1002u);  // ids are not reused
  EXPECT_EQ(e.thread(0x1002, 0, kModeStop, 1, 0x102), 0x2002u);
  // Index 9 has a tid but no list entry: the start finds nothing to run.
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g1}), 0u);
  EXPECT_EQ(e.join(g1), std::make_pair(2u, 0));
  uint32_t st;
  EXPECT_EQ(e.exit_status(t9, &st), 0u);
  // Unknown ids: initialise and start -1, join fakes success, exit status ESRCH.
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_initialize, {kTwOutEa, 0x1FFF, 0, kTwImageEa, 0, 0}), err(0xFFFFFFFF));
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {0x1FFF}), err(0xFFFFFFFF));
  guest_write32(kTwOutEa + 0x10, 9);
  guest_write32(kTwOutEa + 0x14, 9);
  EXPECT_EQ(e.join(0x1FFF), std::make_pair(2u, 0));
  EXPECT_EQ(e.exit_status(0x2FFF, &st), err(CELL_ESRCH));
}

// The group table holds 32 entries and the thread table 256; one more of either is answered with
// -1.
TEST(SpuGroups, TablesRunOut) {
  tw_spu_env e;
  e.setup();
  for (int i = 0; i < 32; i++) e.group(1);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_create, {kTwOutEa, 1, 100, 0}), err(0xFFFFFFFF));
  // Repeating index 0 of the first group is accepted, and each call takes a new thread slot, so
  // one group is enough to fill the table.
  for (int i = 0; i < 256; i++) e.thread(0x1000, 0, 0);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_initialize, {kTwOutEa, 0x1000, 0, kTwImageEa, 0, 0}), err(0xFFFFFFFF));
}

TEST(SpuJoin, ExitCausesAndStatuses) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  // Each row gives the program's mode, value and stop code, then the expected join cause, join
  // status and thread status. Stop 0x102 ends a thread with the value as its own status, and the
  // join reports it only when negative: 0xFFFFFFFE gives -2, while 5 gives 0. Stop 0x101 ends the
  // group with cause 1 and passes 7 to the join, leaving the thread status at 0.
  struct {
    uint32_t mode, value, code;
    uint32_t cause;
    int32_t status;
    uint32_t thread_status;
  } cases[] = {
      {kModeStop, 0xFFFFFFFE, 0x102, 2, -2, 0xFFFFFFFE},
      {kModeStop, 5, 0x102, 2, 0, 5},
      {kModeStop, 7, 0x101, 1, 7, 0},
      {kModeStopEmpty, 0, 0x102, 2, 0, 0},   // empty mailbox: a fault with status 0
      {kModeStop, 9, 0x103, 2, 0, 0},        // another stop code: a fault
  };
  for (auto& k : cases) {
    uint32_t g = e.group(1);
    uint32_t t = e.thread(g, 0, k.mode, k.value, k.code);
    ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
    EXPECT_EQ(e.join(g), std::make_pair(k.cause, k.status)) << k.value << " " << k.code;
    uint32_t st;
    EXPECT_EQ(e.exit_status(t, &st), 0u);
    EXPECT_EQ(st, k.thread_status);
    EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_destroy, {g}), 0u);
  }
}

TEST(SpuJoin, GroupQueueGetsTheJoinEvent) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  uint32_t q = e.queue();
  uint32_t g = e.group(1);
  e.thread(g, 0, kModeStop, 0xFFFFFFFD, 0x102);
  // The queue must be connected before the group ends, or there is nowhere to send the event. A
  // received event arrives in gpr[4] to gpr[7]; here they carry the group id, the status widened
  // with its sign, and the cause.
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_connect_event, {g, q}), 0u);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  EXPECT_EQ(e.join(g), std::make_pair(2u, -3));
  ASSERT_EQ(e.sc(lv2sc::sys_event_queue_receive, {q, kTwOutEa + 0x40, 5000000}), 0u);
  EXPECT_EQ(e.c.gpr[4], g);
  EXPECT_EQ(e.c.gpr[5], uint64_t(int64_t(-3)));
  EXPECT_EQ(e.c.gpr[6], 2u);
}

// Terminating does not wait for the SPU program: the thread stays parked on its flag while the
// join already returns cause 4 and the value given to terminate. Its table slot must therefore
// outlive the group, and is released when the program really ends.
TEST(SpuJoin, TerminateThenJoinReturnsAtOnceAndDestroyDefersTheFree) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  // Cleared before the start; a flag left set would let the thread run through and the busy checks
  // below would fail.
  tw_spu_flag_set(0);
  uint32_t g = e.group(1);
  uint32_t t = e.thread(g, 0, kModeWaitFlag, kTwFlagEa);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  // Still running: a second start changes nothing.
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), err(CELL_EBUSY));
  uint32_t st;
  EXPECT_EQ(e.exit_status(t, &st), err(CELL_ENOSYS));
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_terminate, {g, 0x77}), 0u);
  EXPECT_EQ(e.join(g), std::make_pair(4u, 0x77));
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_destroy, {g}), 0u);
  {
    std::lock_guard<std::mutex> lk(spu_table_lock);
    EXPECT_EQ(spu_thread_find_locked(t), nullptr);  // gone for the guest
    EXPECT_EQ(spu_thread_table[0].used, 1u);        // but kept for its running thread
  }
  tw_spu_flag_set(1);
  {
    std::unique_lock<std::mutex> lk(spu_table_lock);
    // The wait gives up spu_table_lock while it sleeps, which lets the ending thread take it and
    // free the slot. Checking used at once would race with that thread.
    ASSERT_TRUE(spu_table_cond.wait_for(lk, std::chrono::seconds(10), [] { return spu_thread_table[0].used == 0; }));
  }
  // The freed slot serves the next thread.
  uint32_t g2 = e.group(1);
  e.thread(g2, 0, kModeStop, 3, 0x102);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g2}), 0u);
  EXPECT_EQ(e.join(g2), std::make_pair(2u, 0));
}

TEST(SpuJoin, EntriesNoInitialiseFilledAreSkipped) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  // Slot 0 belongs to another group; the second group's index 0 was never filled.
  uint32_t other = e.group(1);
  // If the start wrongly fell back to slot 0, this thread would run and leave 0xFFFFFFF0 as its
  // exit status instead of the 0 expected below.
  uint32_t t_other = e.thread(other, 0, kModeStop, 0xFFFFFFF0, 0x102);
  uint32_t g = e.group(2);
  e.thread(g, 1, kModeStop, 0xFFFFFFFF, 0x102);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  EXPECT_EQ(e.join(g), std::make_pair(2u, -1));
  uint32_t st;
  EXPECT_EQ(e.exit_status(t_other, &st), 0u);
  EXPECT_EQ(st, 0u);  // never started
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_destroy, {g}), 0u);
  EXPECT_EQ(e.exit_status(t_other, &st), 0u);  // still there
}

TEST(SpuJoin, LiftedRoadGetsTheHighWordFirstAndNamesItsThread) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  uint32_t g = e.group(1);
  uint32_t t = e.thread(g, 0, kModeRegs);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  // The join has to come first, because the exit status of a running thread is answered with
  // CELL_ENOSYS.
  e.join(g);
  uint32_t st;
  ASSERT_EQ(e.exit_status(t, &st), 0u);
  EXPECT_EQ(st, 0u);  // r3 = {0, V, 0, 0}: word 0 is the high half
}

// Two lifted threads of one group meet the event queues.
TEST(SpuEvents, SendEventsReachTheirQueuesAndAnswerInTheMailbox) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  uint32_t q1 = e.queue(), q2 = e.queue();
  uint32_t g = e.group(2);
  // The command word has the port in its top byte and the event's data in the low 24 bits: (5 <<
  // 24) | 0x123 is 0x05000123.
  uint32_t t0 = e.thread(g, 0, kModeEvent, 0xDA7A0001, (5u << 24) | 0x123);  // port 5, bound by 191
  uint32_t t1 = e.thread(g, 1, kModeEvent, 0xDA7A0002, (2u << 24) | 0x456);  // port 2, bound by 251
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_connect_event, {t0, q1, 1, 5}), 0u);
  // A marker that is not a valid port, so the 2 read back must come from the call. The mask 0x4
  // has bit 2 set, which offers port 2 alone.
  guest_write8(kTwOutEa + 0x30, 0xEE);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_connect_event_all_threads, {g, q2, 0x4, kTwOutEa + 0x30}), 0u);
  EXPECT_EQ(guest_read8(kTwOutEa + 0x30), 2u);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  e.join(g);
  uint32_t st;
  ASSERT_EQ(e.exit_status(t0, &st), 0u);
  EXPECT_EQ(st, 0u);
  ASSERT_EQ(e.exit_status(t1, &st), 0u);
  EXPECT_EQ(st, 0u);
  ASSERT_EQ(e.sc(lv2sc::sys_event_queue_receive, {q1, kTwOutEa + 0x40, 5000000}), 0u);
  EXPECT_EQ(e.c.gpr[4], kSpuUserEventSource);
  EXPECT_EQ(e.c.gpr[5], t0);
  // The port moves from bits 24 and up to the high word, and the data stays in the low word:
  // 0x05000123 arrives as 0x0000000500000123.
  EXPECT_EQ(e.c.gpr[6], (5ull << 32) | 0x123);
  EXPECT_EQ(e.c.gpr[7], 0xDA7A0001u);
  ASSERT_EQ(e.sc(lv2sc::sys_event_queue_receive, {q2, kTwOutEa + 0x40, 5000000}), 0u);
  EXPECT_EQ(e.c.gpr[5], t1);
  EXPECT_EQ(e.c.gpr[6], (2ull << 32) | 0x456);
  EXPECT_EQ(e.c.gpr[7], 0xDA7A0002u);
}

// Both programs use port 7, which no call has bound. The send gets CELL_ENOTCONN in its mailbox,
// while the throw loses its event without any answer.
TEST(SpuEvents, UnboundPortsAndThrows) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  uint32_t g = e.group(2);
  uint32_t t0 = e.thread(g, 0, kModeEvent, 0x1, (7u << 24) | 1);                // send, port 7 bound nowhere
  // Bit 0x40000000 is what separates a throw from a send: 0x47000001 here against 0x07000001
  // above.
  uint32_t t1 = e.thread(g, 1, kModeEvent, 0x2, 0x40000000u | (7u << 24) | 1);  // throw, also unbound
  auto t_start = std::chrono::steady_clock::now();
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  e.join(g);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t_start).count();
  uint32_t st;
  ASSERT_EQ(e.exit_status(t0, &st), 0u);
  EXPECT_EQ(st, CELL_ENOTCONN);
  ASSERT_EQ(e.exit_status(t1, &st), 0u);
  EXPECT_EQ(st, kTwNoWord);  // a throw never pushes
  EXPECT_GE(ms, 190);
  EXPECT_LT(ms, 5000);
}

// The top bit marks an event-flag command, 0x40000000 added to it suppresses the answer, and the
// low bits give the bit number. The flag's id travels as the data word.
TEST(SpuEvents, EventFlagValuesSetBits) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  ASSERT_EQ(e.sc(lv2sc::sys_event_flag_create, {kTwOutEa + 0x60, 0, 0}), 0u);
  uint32_t flag = guest_read32(kTwOutEa + 0x60);
  uint32_t g = e.group(3);
  uint32_t t0 = e.thread(g, 0, kModeEvent, flag, 0x80000003u);  // sets bit 3, pushes the answer
  uint32_t t1 = e.thread(g, 1, kModeEvent, flag, 0xC0000009u);  // sets bit 9, pushes nothing
  uint32_t t2 = e.thread(g, 2, kModeEvent, flag, 0x80000040u);  // bit 64: EINVAL
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  e.join(g);
  uint32_t st;
  ASSERT_EQ(e.exit_status(t0, &st), 0u);
  EXPECT_EQ(st, 0u);
  ASSERT_EQ(e.exit_status(t1, &st), 0u);
  EXPECT_EQ(st, kTwNoWord);
  ASSERT_EQ(e.exit_status(t2, &st), 0u);
  EXPECT_EQ(st, CELL_EINVAL);
  ASSERT_EQ(e.sc(lv2sc::sys_event_flag_get, {flag, kTwOutEa + 0x68}), 0u);
  // Bits 3 and 9 give 8 + 512 = 0x208. The refused bit 64 must leave no trace, such as wrapping
  // round to bit 0.
  EXPECT_EQ(guest_read64(kTwOutEa + 0x68), (1ull << 3) | (1ull << 9));
}

// Calls the delivery function directly, so the thread is never started and no SPU code runs. The
// port is the top byte of the value: 1 has no binding and goes to the group's queue, 9 matches the
// connection made just before.
TEST(SpuEvents, OutboundInterruptValuesBecomeEvents) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  uint32_t q = e.queue(), gq = e.queue();
  uint32_t g = e.group(1);
  uint32_t t = e.thread(g, 0, 0);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_connect_event, {g, gq}), 0u);
  spu_deliver_outbound_interrupt(g, t, 1, 0x01000005);  // no binding: the group's queue
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_connect_event, {t, q, 1, 9}), 0u);
  spu_deliver_outbound_interrupt(g, t, 0, 0x09000006);  // the connected queue
  ASSERT_EQ(e.sc(lv2sc::sys_event_queue_receive, {gq, kTwOutEa + 0x40, 5000000}), 0u);
  // The thread id is in the high word. The low word is, in both events here, one more than the
  // third argument of the delivery call.
  EXPECT_EQ(e.c.gpr[4], (uint64_t(t) << 32) | 2);
  EXPECT_EQ(e.c.gpr[5], 0x01000005u);
  ASSERT_EQ(e.sc(lv2sc::sys_event_queue_receive, {q, kTwOutEa + 0x40, 5000000}), 0u);
  EXPECT_EQ(e.c.gpr[4], (uint64_t(t) << 32) | 1);
  EXPECT_EQ(e.c.gpr[5], 0x09000006u);
}

// A mask offers several ports and the call takes the lowest free one. After 0x2 has taken port 1,
// the mask 0x6 (ports 1 and 2) yields 2, and the same mask again finds both taken and answers
// CELL_EISCONN.
TEST(SpuEvents, PortTableAnswers) {
  tw_spu_env e;
  e.setup();
  uint32_t g = e.group(1);
  uint32_t q = e.queue();
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_connect_event_all_threads, {0x1FFF, q, 1, kTwOutEa}), err(CELL_ESRCH));
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_connect_event_all_threads, {g, q, 0, kTwOutEa}), err(CELL_EINVAL));
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_connect_event_all_threads, {g, q, 1, 0}), err(CELL_EFAULT));
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_connect_event_all_threads, {g, q, 0x2, kTwOutEa}), 0u);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_connect_event_all_threads, {g, q, 0x6, kTwOutEa}), 0u);
  EXPECT_EQ(guest_read8(kTwOutEa), 2u);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_group_connect_event_all_threads, {g, q, 0x6, kTwOutEa}), err(CELL_EISCONN));
}

// The mailbox towards the SPU holds one word here. The first write fills it, and the second waits
// for a reader, which a thread parked on the flag never becomes, before it answers CELL_EBUSY.
TEST(SpuMailbox, SecondWriteToANonReadingSpuIsBusyAfterTheWait) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  tw_spu_flag_set(0);
  uint32_t g = e.group(1);
  uint32_t t = e.thread(g, 0, kModeWaitFlag, kTwFlagEa);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_spu_mb, {t, 1}), 0u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_spu_mb, {t, 2}), err(CELL_EBUSY));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound shows that the call really waited; the upper one allows for a slow machine but
  // catches a wait without end.
  EXPECT_GE(ms, 240);
  EXPECT_LT(ms, 5000);
  tw_spu_flag_set(0x42);
  e.join(g);
  // Unknown tids answer 0 as the firmware did.
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_spu_mb, {0x2FFF, 1}), 0u);
}

TEST(SpuMailbox, MailboxWordReachesAPollingThread) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  uint32_t g = e.group(1);
  uint32_t t = e.thread(g, 0, kModeMailbox);
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_spu_mb, {t, 0xFFFFFFF8u}), 0u);
  // The thread ends with the word it received, so -8 (0xFFFFFFF8) proves that the mailbox
  // delivered it unchanged.
  EXPECT_EQ(e.join(g), std::make_pair(2u, -8));
}

// The thread is not started, so this also shows that local store can be read and written before a
// start.
TEST(SpuLocalStore, WritesAndReadsAtTheEdges) {
  tw_spu_env e;
  e.setup();
  uint32_t g = e.group(1);
  uint32_t t = e.thread(g, 0, 0);
  // Local store ends at 0x40000. 0x3FFFC + 4 just fits and 0x3FFFD + 4 is one byte too far.
  // 0xFFFFFFFC + 4 wraps to 0 in 32 bits, so a check on the sum alone would let it through. Size 3
  // is refused at an offset where it would fit.
  struct {
    uint32_t off, size;
    uint64_t rc;
  } cases[] = {{0x3FFFC, 4, 0},
               {0x3FFF8, 8, 0},
               {0x3FFFD, 4, err(CELL_EINVAL)},
               {0xFFFFFFFC, 4, err(CELL_EINVAL)},
               {0x100, 3, err(CELL_EINVAL)},
               {0x101, 1, 0},
               {0x102, 2, 0}};
  for (auto& k : cases) {
    EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_ls, {t, k.off, 0x1122334455667788ull, k.size}), k.rc) << k.off;
    // Clears the previous case's result, so a read that stores nothing cannot pass on old data.
    guest_write64(kTwOutEa, 0);
    EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_read_ls, {t, k.off, kTwOutEa, k.size}), k.rc) << k.off;
    if (k.rc == 0) {
      // A short access uses the low bytes of the value: size 2 gives 0x7788 and size 4 gives
      // 0x55667788. Size 8 is handled apart because shifting a 64-bit value by 64 is undefined.
      uint64_t want = k.size == 8 ? 0x1122334455667788ull : 0x1122334455667788ull & ((1ull << (8 * k.size)) - 1);
      EXPECT_EQ(guest_read64(kTwOutEa), want) << k.off;
    }
  }
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_ls, {0x2FFF, 0, 0, 4}), err(CELL_ESRCH));
  // A null output address is answered with CELL_ESRCH although the thread exists.
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_read_ls, {t, 0, 0, 4}), err(CELL_ESRCH));
  // The SPU configuration.
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_set_spu_cfg, {t, 4}), err(CELL_EINVAL));
  // The configuration has two bits, one for each signal register, so 3 is the highest valid value
  // and 4 is refused.
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_set_spu_cfg, {t, 3}), 0u);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_get_spu_cfg, {t}), 0u);
  EXPECT_EQ(e.c.gpr[4], 3u);
}

// Register 0 merges 0x1 and 0x4 into a single pending 0x5. Register 1 keeps them as two entries,
// with the older 0x1 at the front. The parked thread reads neither register, so the counts stay
// put until they are checked.
TEST(SpuSignals, OrModeMergesAndOverwriteModeQueues) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  tw_spu_flag_set(0);
  uint32_t g = e.group(1);
  uint32_t t = e.thread(g, 0, kModeWaitFlag, kTwFlagEa);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_snr, {t, 0, 1}), 0u);  // no context yet: ignored
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_set_spu_cfg, {t, 1}), 0u);  // register 0 in OR mode
  ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_snr, {t, 0, 0x1}), 0u);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_snr, {t, 0, 0x4}), 0u);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_snr, {t, 1, 0x1}), 0u);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_snr, {t, 1, 0x4}), 0u);
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_snr, {t, 2, 0x4}), err(CELL_EINVAL));
  EXPECT_EQ(e.sc(lv2sc::sys_spu_thread_write_snr, {0x2FFF, 0, 0x4}), err(CELL_ESRCH));
  {
    // The context belongs to the running thread, so it is looked at under the table lock and
    // before the flag lets that thread end.
    std::lock_guard<std::mutex> lk(spu_table_lock);
    spu_context* c = spu_thread_find_locked(t)->context;
    EXPECT_EQ(c->snr1.count, 1u);
    EXPECT_EQ(c->snr1.front, 0x5u);
    EXPECT_EQ(c->snr2.count, 2u);
    EXPECT_EQ(c->snr2.front, 0x1u);
  }
  tw_spu_flag_set(1);
  e.join(g);
}

// Many guest threads create, start, join and destroy groups at once.
TEST(SpuGroups, ManyThreadsCreateStartAndJoinAtOnce) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  // At most six groups exist at a time, well below the table's 32, but 48 are created in total, so
  // the test also needs destroyed groups to give their slots back.
  constexpr int kThreads = 6, kRounds = 8;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < kThreads; w++)
    ts.emplace_back([&, w] {
      // Every worker has its own register context and its own 0x100 bytes of guest memory. Results
      // lie at the start of that block and the two 0x20-byte argument blocks at 0x40 and 0x60, so
      // the workers share nothing but the runtime's tables.
      ppu_context c{};
      uint32_t out = kTwOutEa + 0x1000 + 0x100 * uint32_t(w);
      uint32_t args = out + 0x40;
      for (int r = 0; r < kRounds; r++) {
        if (tw_test_syscall(&c, lv2sc::sys_spu_thread_group_create, {out, 2, 100, 0}) != 0) {
          bad++;
          // Without a new id, the word at out would still be the group of an earlier round.
          continue;
        }
        uint32_t g = guest_read32(out);
        for (uint32_t i = 0; i < 2; i++) {
          uint32_t a = args + 0x20 * i;
          guest_write64(a, kModeStop);
          // The value differs for each worker, round and index, so a result from a wrong group
          // shows up. Worker 2 in round 3 uses -(200 + 6 + 1) = -207 for index 0 and -208 for
          // index 1.
          guest_write64(a + 8, uint32_t(-(w * 100 + r * 2 + int(i) + 1)));
          guest_write64(a + 16, 0x102);
          guest_write64(a + 24, 0);
          if (tw_test_syscall(&c, lv2sc::sys_spu_thread_initialize, {out + 4, g, i, kTwImageEa, 0, a}) != 0) bad++;
        }
        if (tw_test_syscall(&c, lv2sc::sys_spu_thread_group_start, {g}) != 0) bad++;
        tw_test_syscall(&c, lv2sc::sys_spu_thread_group_join, {g, out + 8, out + 12});
        // The join reports the value of index 1, the lower of the two: -208 in the example above,
        // whichever thread ends first.
        int32_t want = -(w * 100 + r * 2 + 2);
        if (guest_read32(out + 8) != 2 || int32_t(guest_read32(out + 12)) != want) bad++;
        tw_test_syscall(&c, lv2sc::sys_spu_thread_group_destroy, {g});
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  std::lock_guard<std::mutex> lk(spu_table_lock);
  // There is no wait here: once the groups are joined and destroyed, their thread slots must
  // already be free.
  for (auto& s : spu_thread_table) EXPECT_EQ(s.used, 0u);
}

// Terminate, join and destroy in a loop leave nothing behind.
TEST(SpuGroups, TerminateJoinDestroyLoopDoesNotLeak) {
  tw_spu_env e;
  ASSERT_TRUE(e.setup_lifted());
  tw_spu_flag_set(0);
  // Forty rounds exceed the 32 group slots, so the creates succeed only if destroying a terminated
  // group frees its slot while its thread is still parked.
  for (int i = 0; i < 40; i++) {
    uint32_t g = e.group(1);
    e.thread(g, 0, kModeWaitFlag, kTwFlagEa);
    ASSERT_EQ(e.sc(lv2sc::sys_spu_thread_group_start, {g}), 0u);
    e.sc(lv2sc::sys_spu_thread_group_terminate, {g, 1});
    e.join(g);
    e.sc(lv2sc::sys_spu_thread_group_destroy, {g});
    // By now 35 threads have been parked, each still holding a thread slot. The last five rounds
    // run with the flag set, so their threads can end on their own.
    if (i == 34) tw_spu_flag_set(1);  // let the parked threads end
  }
  std::unique_lock<std::mutex> lk(spu_table_lock);
  // The threads end in their own time after the flag is set, so the check waits until the whole
  // table is free and looks again at each wake-up.
  ASSERT_TRUE(spu_table_cond.wait_for(lk, std::chrono::seconds(30), [] {
    for (auto& s : spu_thread_table)
      if (s.used) return false;
    return true;
  }));
}
