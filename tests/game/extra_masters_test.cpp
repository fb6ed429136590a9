// The extra edited players: the ids a library copy gets, the records the
// replacements move and keep, and the edit3 sidecar beside a save file.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/guest_mem.h"
#include "game/extra_masters.h"
#include "game/patch_points.h"
#include "host/fs.h"
#include "spu/spu_registry.h"
#include "system/cell_save_data.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"

namespace fs = std::filesystem;
namespace {
constexpr uint32_t kStack = 0x18000, kSrc = 0x00B00000, kMaster = 0x00B01000;

// Fills the slots with ordinary ids from 100 up, then writes the given ids three 536-byte records
// apart. Ordinary players lie between them, so a search that stops at the first other id would
// miss the later ones.
void put_roster(std::initializer_list<uint32_t> ids) {
  for (uint32_t i = 0; i < kClubSlots; ++i) guest_write32(kClubSlotsAddr + i * kPlayerRecordSize, 100 + i);
  uint32_t i = 0;
  for (uint32_t id : ids) guest_write32(kClubSlotsAddr + 536 * (i++ * 3), id);
}

class ExtraMasters : public ::testing::Test {
 protected:
  // The source bytes follow their offsets, i x 7 and 0xA0 + i, so a byte copied to the wrong place
  // shows up. extra_masters_reset leaves the two extra ids without a guest record, so a test that
  // needs one has to cause its creation.
  void SetUp() override {
    tw_test_guest_space();
    extra_masters_reset();
    guest_fill(kStagingAddr, 0, kPlayerRecordSize);
    guest_fill(kEditMasterAddr, 0, kMasterSize);
    guest_fill(kEntryTableAddr, 0, 3 * 264);
    put_roster({});
    ctx = {};
    ctx.gpr[1] = kStack;
    guest_write32(kStack - 16, 0);  // a guest stack is committed
    // The library entry: id 7FFF, byte +5 = 0x5A, then a pattern; its master record.
    for (uint32_t i = 0; i < kPlayerRecordSize; ++i) guest_write8(kSrc + i, uint8_t(i * 7));
    guest_write32(kSrc, 0x7FFF);
    guest_write8(kSrc + 5, 0x5A);
    for (uint32_t i = 0; i < kMasterSize; ++i) guest_write8(kMaster + i, uint8_t(0xA0 + i));
  }
  ppu_context ctx;
};

ppu_context g_seen;
int g_cont_calls = 0;
// Keeps the whole register set, because the patch runs the continuation with other arguments than
// the caller's and the tests compare both.
void continuation(ppu_context* c) {
  g_seen = *c;
  g_cont_calls++;
}

// Recognises a refused copy by the continuation not having run; the staging record alone could
// still hold an earlier id. Returns the id now in staging, or 0.
uint32_t copy_once(ppu_context& ctx) {
  g_cont_calls = 0;
  ctx.gpr[3] = kSrc;
  ctx.gpr[4] = kMaster;
  ctx.gpr[5] = 0x1234;
  patchExtraMasterCopy(&ctx, continuation);
  return g_cont_calls ? guest_read32(kStagingAddr) : 0;
}

TEST_F(ExtraMasters, a_library_copy_takes_the_first_free_special_id) {
  struct Case {
    std::initializer_list<uint32_t> roster;
    uint32_t id;  // 0: nothing copied
  };
  // Free ids are tried in the order 7FFF, 7FFB, 7FFC: a roster with 7FFB alone still gives 7FFF,
  // and one with all three gives nothing.
  const Case cases[] = {
      {{}, 0x7FFF}, {{0x7FFF}, 0x7FFB}, {{0x7FFF, 0x7FFB}, 0x7FFC}, {{0x7FFB}, 0x7FFF}, {{0x7FFF, 0x7FFB, 0x7FFC}, 0}};
  for (const Case& c : cases) {
    put_roster(c.roster);
    // A copy leaves its special id in staging, and the source pattern has 0x66 at +0xEA, which
    // includes bit 0x40. Without this fill, the 7FFC left by the third case would block the
    // fourth, whose roster lacks it.
    guest_fill(kStagingAddr, 0, kPlayerRecordSize);
    EXPECT_EQ(copy_once(ctx), c.id) << std::hex << c.id;
    if (!c.id) continue;
    uint32_t master = extraMasterAddress(int32_t(c.id));
    ASSERT_NE(master, 0u);
    // The new id replaces the first two bytes of the master, so the pattern is checked from byte
    // 2, 0xA0 + 2.
    EXPECT_EQ(guest_read16(master), c.id);  // the record's id
    EXPECT_EQ(guest_read8(master + 2), 0xA2);
    EXPECT_EQ(guest_read8(kStagingAddr + 4), uint8_t(4 * 7));  // the staging record is the library's
    EXPECT_EQ(guest_read32(kSrc), 0x7FFFu);                    // the library entry stays
  }
}

TEST_F(ExtraMasters, the_continuation_gets_the_scratch_entry_on_a_copy) {
  put_roster({0x7FFF});
  ctx.gpr[31] = 0x77;
  ASSERT_EQ(copy_once(ctx), 0x7FFBu);
  uint32_t entry = extraMasterAddress(0x7FFB) + kScratchEntryOffset;
  EXPECT_EQ(g_seen.gpr[3], entry);
  EXPECT_EQ(g_seen.gpr[4], 0u);
  EXPECT_EQ(g_seen.gpr[5], 0u);
  EXPECT_EQ(g_seen.gpr[31], 0x77u);
  // Guest words are big-endian: the first holds 7FFB. The 0x5A at byte 7 is the source's byte +5.
  // The bytes not listed are zero and are compared too.
  const uint8_t want[20] = {0, 0, 0x7F, 0xFB, 0, 0, 0x40, 0x5A, 0, 0, 0, 2};
  uint8_t got[20];
  guest_read_bytes(entry, got, 20);
  EXPECT_EQ(std::memcmp(got, want, 20), 0);
  // The caller's own registers are as they were.
  EXPECT_EQ(ctx.gpr[3], kSrc);
  EXPECT_EQ(ctx.gpr[4], kMaster);
  EXPECT_EQ(ctx.gpr[5], 0x1234u);
}

TEST_F(ExtraMasters, a_copy_does_nothing_for_a_bad_source_or_a_flagged_staging_player) {
  put_roster({0x7FFF});
  guest_write32(kSrc, 0x1234);  // not an edit-library player
  EXPECT_EQ(copy_once(ctx), 0u);
  guest_write32(kSrc, 0x7FFF);
  ctx.gpr[3] = 0;
  ctx.gpr[4] = kMaster;
  // Called directly, since copy_once would put kSrc back into r3. The counter is still 0 from the
  // last copy_once, so a run of the continuation in either call would show.
  patchExtraMasterCopy(&ctx, continuation);
  ctx.gpr[3] = 0x8000;  // below the guest's readable space
  patchExtraMasterCopy(&ctx, continuation);
  EXPECT_EQ(g_cont_calls, 0);
  // A special staging player off the roster whose flag is set blocks the copy.
  guest_write32(kStagingAddr, 0x7FFB);
  // 7FFB would be the next free id with 7FFF on the roster, so the refusal comes from this flag.
  guest_write8(kStagingAddr + 0xEA, 0x40);
  EXPECT_EQ(copy_once(ctx), 0u);
  EXPECT_EQ(extraMasterAddress(0x7FFB), 0u);  // nothing allocated
}

TEST_F(ExtraMasters, user_team_flags_follow_the_roster_and_the_staging_record) {
  struct Case {
    std::initializer_list<uint32_t> roster;
    uint32_t staging;
    uint8_t flags;
    int32_t want;
  };
  // The answer is 1 when all three special ids are on the roster, or when staging holds a special
  // id that is off the roster and has bit 0x40 set at +0xEA. 0xBF is every bit except that one,
  // and staging id 5 is not special.
  const Case cases[] = {
      {{0x7FFF, 0x7FFB, 0x7FFC}, 5, 0, 1},  {{}, 5, 0x40, 0},          {{0x7FFB}, 0x7FFB, 0x40, 0},
      {{0x7FFF}, 0x7FFB, 0x40, 1},          {{0x7FFF}, 0x7FFB, 0xBF, 0}, {{}, 0x7FFC, 0x40, 1},
  };
  for (const Case& c : cases) {
    put_roster(c.roster);
    guest_write32(kStagingAddr, c.staging);
    guest_write8(kStagingAddr + 0xEA, c.flags);
    EXPECT_EQ(userTeamFlags(), c.want) << std::hex << c.staging << " " << int(c.flags);
  }
}

TEST_F(ExtraMasters, check_master_id_and_addresses) {
  for (uint32_t id : {0x7FFBu, 0x7FFCu, 0x7FFFu}) EXPECT_TRUE(checkMasterId(id));
  // 7FFD and 7FFE lie between valid ids, so a range test would be wrong; 0xFFFF7FFF has a valid
  // low half, so all 32 bits must be compared.
  for (uint32_t id : {0x7FFDu, 0x7FFEu, 0u, 0xFFFF7FFFu}) EXPECT_FALSE(checkMasterId(id));
  EXPECT_EQ(extraMasterAddress(0x7FFF), kEditMasterAddr);
  // 7FFF has the game's fixed record, while the extra ids have no guest address until an init or a
  // copy makes their buffer.
  EXPECT_EQ(extraMasterAddress(0x7FFB), 0u);
  EXPECT_EQ(extraMasterAddress(0x7FFD), 0u);
  uint8_t rec[kMasterSize];
  EXPECT_TRUE(readExtraMaster(0x7FFB, rec));  // the host copy before the buffer exists
  EXPECT_FALSE(readExtraMaster(0x7FFD, rec));
}

// On the main thread's stack and on another PPU thread's, which lies from 0xD0000000 on.
TEST_F(ExtraMasters, init_returns_the_record_address_and_leaves_the_stack_cell) {
  for (uint32_t stack : {kStack, 0xD0010000u}) {
    // Without a reset in each round, the second stack would find the buffer already made and its
    // cell would not be put to use.
    extra_masters_reset();
    ctx.gpr[1] = stack;
    guest_write32(stack - 16, 0xCAFEF00D);
    ctx.gpr[3] = 0x7FFC;
    ASSERT_EQ(patchExtraMasterInit(&ctx), 1) << std::hex << stack;
    uint32_t b = extraMasterAddress(0x7FFB);
    ASSERT_NE(b, 0u);
    // One buffer holds both records, 7FFB first and 7FFC kMasterSize after it, so asking for
    // either id makes both.
    EXPECT_EQ(ctx.gpr[3], b + kMasterSize);
    EXPECT_EQ(guest_read32(stack - 16), 0xCAFEF00Du);
    ctx.gpr[3] = 0x7FFF;  // the game's own id runs as compiled
    EXPECT_EQ(patchExtraMasterInit(&ctx), 0);
    EXPECT_EQ(ctx.gpr[3], 0x7FFFu);
  }
}

TEST_F(ExtraMasters, init_without_a_usable_stack_cell_reports_and_runs_as_compiled) {
  tw_stderr_watch w;
  // The cell is 16 bytes below r1, here at 0xF0.
  ctx.gpr[1] = 0x100;  // the cell lies below the guest's readable space
  ctx.gpr[3] = 0x7FFB;
  EXPECT_EQ(patchExtraMasterInit(&ctx), 0);
  EXPECT_NE(w.stop().find("[edit3] cannot allocate master records\n"), std::string::npos);
  EXPECT_EQ(extraMasterAddress(0x7FFB), 0u);
}

int32_t g_id_inside = -1;
// Plays the game's save and leaves three traces for the test: the id being saved, a game record
// full of 0xEE and a result of 9 in r3.
void save_body(ppu_context* c) {
  g_id_inside = extraMasterSavingId();
  guest_fill(kEditMasterAddr, 0xEE, kMasterSize);  // the body uses the game's record
  c->gpr[3] = 9;
}

TEST_F(ExtraMasters, save_keeps_the_game_record_for_the_extra_ids) {
  // The body overwrites this 0x11 with 0xEE, so finding 0x11 afterwards means the record was put
  // back. The body's result still reaches the caller, and the saving id is 0 again.
  guest_fill(kEditMasterAddr, 0x11, kMasterSize);
  for (uint32_t id : {0x7FFBu, 0x7FFCu}) {
    ctx.gpr[3] = id;
    patchExtraMasterSave(&ctx, save_body);
    EXPECT_EQ(g_id_inside, int32_t(id));
    EXPECT_EQ(guest_read8(kEditMasterAddr + 100), 0x11);
    EXPECT_EQ(ctx.gpr[3], 9u);
    EXPECT_EQ(extraMasterSavingId(), 0);
  }
  ctx.gpr[3] = 0x7FFF;  // the game's own save writes its record
  patchExtraMasterSave(&ctx, save_body);
  EXPECT_EQ(guest_read8(kEditMasterAddr + 100), 0xEE);
}

// A group is 264 bytes, which is 11 entries of 24, so k runs from 0 to 10; the id is at +8. The
// 0x33 filling tells an entry cleared as a whole from one whose id alone was zeroed.
void put_entry(uint32_t g, uint32_t k, uint32_t id) {
  uint32_t e = kEntryTableAddr + 264 * g + 24 * k;
  guest_fill(e, 0x33, 24);
  guest_write32(e + 8, id);
}
uint32_t entry_id(uint32_t g, uint32_t k) { return guest_read32(kEntryTableAddr + 264 * g + 24 * k + 8); }

void clear_body(ppu_context* c) { patchExtraMasterClear(c); }
// Goes from 0 to 1 when the held body is inside its save, then to 2 when the test lets it clear.
std::atomic<int> g_phase{0};
// A save body that waits inside its save until told to clear.
void held_clear_body(ppu_context* c) {
  g_phase.store(1);
  while (g_phase.load() != 2) std::this_thread::yield();
  patchExtraMasterClear(c);
}

TEST_F(ExtraMasters, clear_takes_the_saving_id_per_thread) {
  put_entry(0, 0, 0x7FFB);
  put_entry(1, 4, 0x7FFC);
  put_entry(2, 10, 0x7FFF);
  put_entry(2, 3, 55);
  // While one thread is inside the save of 7FFB, another saves 7FFC: each clear
  // takes its own thread's id.
  std::thread a([] {
    ppu_context c{};
    c.gpr[3] = 0x7FFB;
    patchExtraMasterSave(&c, held_clear_body);
  });
  while (g_phase.load() != 1) std::this_thread::yield();
  // Runs while the other thread is held in its save. With one saving id shared by both threads,
  // one of the two clears would take the wrong entry.
  ppu_context c{};
  c.gpr[3] = 0x7FFC;
  patchExtraMasterSave(&c, clear_body);
  EXPECT_EQ(entry_id(1, 4), 0u);
  EXPECT_EQ(entry_id(0, 0), 0x7FFBu);
  g_phase.store(2);
  // Joined before the entry is read, so the held thread's clear is certain to be finished.
  a.join();
  EXPECT_EQ(entry_id(0, 0), 0u);
  EXPECT_EQ(guest_read8(kEntryTableAddr), 0);
  EXPECT_EQ(entry_id(2, 10), 0x7FFFu);
  // Without a saving id every special entry goes, others stay.
  put_entry(0, 0, 0x7FFB);
  patchExtraMasterClear(&ctx);
  EXPECT_EQ(entry_id(0, 0), 0u);
  EXPECT_EQ(entry_id(2, 10), 0u);
  EXPECT_EQ(entry_id(2, 3), 55u);
  EXPECT_EQ(guest_read8(kEntryTableAddr + 264 * 2 + 24 * 3), 0x33);
}

// ---- the sidecar ----
class Edit3Sidecar : public ExtraMasters {
 protected:
  // The directory name carries the test's name, so different tests do not share one. The init call
  // makes the guest buffer; without it buf_ would be 0 and the fills would go to address 0.
  void SetUp() override {
    ExtraMasters::SetUp();
    dir_ = fs::temp_directory_path() / ("tw_edit3_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_save("MAIN03.DAT", "the save bytes");
    ctx.gpr[3] = 0x7FFB;
    ASSERT_EQ(patchExtraMasterInit(&ctx), 1);
    buf_ = extraMasterAddress(0x7FFB);
    fill_records(0x5C);
  }
  void TearDown() override {
    host_fs_replace_probe = nullptr;
    fs::remove_all(dir_);
  }
  void write_save(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  void fill_records(uint8_t v) { guest_fill(buf_, v, kExtraMastersSize); }
  // Returns what the hook wrote to stderr, so an empty string means a silent call.
  std::string hook(const char* name, uint32_t op, int32_t result = 0) {
    tw_stderr_watch w;
    edit3SaveHook(dir_.c_str(), name, op, result);
    return w.stop();
  }
  fs::path side(const char* name = "MAIN03.DAT") { return dir_ / ".veskarune-port" / (std::string(name) + ".edit3"); }
  std::string side_bytes() {
    std::ifstream f(side(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Needs the sidecar's directory to exist, so a test first makes one write through the hook.
  void put_side(const std::string& b) { std::ofstream(side(), std::ios::binary | std::ios::trunc) << b; }
  fs::path dir_;
  uint32_t buf_ = 0;
};

TEST_F(Edit3Sidecar, writes_bind_the_records_to_the_save_file) {
  for (uint32_t op : {1u, 3u}) {
    // Removed in each round, so operation 3 has to create the directory and file itself and cannot
    // pass on what operation 1 left.
    fs::remove_all(dir_ / ".veskarune-port");
    EXPECT_EQ(hook("MAIN03.DAT", op, 14), "[edit3] saved extra masters for MAIN03.DAT\n");
    std::string b = side_bytes();
    ASSERT_EQ(b.size(), kSidecarSize);
    EXPECT_EQ(std::memcmp(b.data(), "QVEDIT3\0", 8), 0);
    // The file has 8 bytes of magic, the save's hash at 8, the records' hash at 16 and the records
    // from 24. Both hashes are 64-bit FNV-1a, stored in host byte order.
    uint64_t save_hash, payload_hash;
    std::memcpy(&save_hash, b.data() + 8, 8);
    std::memcpy(&payload_hash, b.data() + 16, 8);
    EXPECT_EQ(save_hash, spu_fnv1a64("the save bytes", 14, 0xCBF29CE484222325ull));
    EXPECT_EQ(payload_hash, spu_fnv1a64(b.data() + 24, kExtraMastersSize, 0xCBF29CE484222325ull));
    EXPECT_EQ(uint8_t(b[24]), 0x5C);
  }
  // A missing save file hashes to 0: no sidecar.
  EXPECT_EQ(hook("MAIN04.DAT", 1), "");
  EXPECT_FALSE(fs::exists(side("MAIN04.DAT")));
}

TEST_F(Edit3Sidecar, a_read_restores_both_records) {
  hook("MAIN03.DAT", 1);
  // Zeroes the records, so the 0x5C found later must have come from the sidecar.
  fill_records(0);
  EXPECT_EQ(hook("MAIN03.DAT", 0, 14), "[edit3] restored extra masters for MAIN03.DAT\n");
  EXPECT_EQ(guest_read8(buf_), 0x5C);
  EXPECT_EQ(guest_read8(buf_ + kExtraMastersSize - 1), 0x5C);
  uint8_t all[kExtraMastersSize];
  copyExtraMasters(all);
  EXPECT_EQ(all[500], 0x5C);
  clearExtraMasters();
  copyExtraMasters(all);
  EXPECT_EQ(all[500], 0);
}

TEST_F(Edit3Sidecar, bad_sidecars_are_rejected_and_clear_the_records) {
  hook("MAIN03.DAT", 1);
  const std::string good = side_bytes();
  struct Case {
    const char* what;
    std::string bytes;
    std::string save;
  };
  std::string no_zero = good, bad_payload = good, long_one = good + "x";
  no_zero[7] = ' ';
  // Byte 600 is byte 576 of the records. One flipped bit breaks their hash while size, magic and
  // save hash still fit.
  bad_payload[600] ^= 1;
  const Case cases[] = {{"873 bytes", long_one, "the save bytes"},
                        {"magic without its zero", no_zero, "the save bytes"},
                        {"payload hash", bad_payload, "the save bytes"},
                        {"changed save", good, "the save bytez"},
                        {"empty", "", "the save bytes"},
                        {"wrong magic", "XXXXXXXX" + good.substr(8), "the save bytes"}};
  for (const Case& c : cases) {
    put_side(c.bytes);
    // Written anew for each row, because the changed save would otherwise stay and reject the
    // later rows for a reason other than their own.
    write_save("MAIN03.DAT", c.save);
    fill_records(0x5C);
    EXPECT_EQ(hook("MAIN03.DAT", 0), "[edit3] rejected mismatched/corrupt sidecar for MAIN03.DAT\n") << c.what;
    EXPECT_EQ(guest_read8(buf_), 0) << c.what;
    EXPECT_EQ(guest_read8(buf_ + 700), 0) << c.what;
  }
  // No sidecar at all: zero records and no message.
  fs::remove(side());
  fill_records(0x5C);
  EXPECT_EQ(hook("MAIN03.DAT", 0), "");
  EXPECT_EQ(guest_read8(buf_ + 100), 0);
}

TEST_F(Edit3Sidecar, deletes_failures_and_other_names_leave_the_sidecar) {
  hook("MAIN03.DAT", 1);
  const std::string good = side_bytes();
  // Differs from what the sidecar holds, so an unwanted write would change its bytes.
  fill_records(0x77);
  EXPECT_EQ(hook("MAIN03.DAT", 2), "");   // delete
  EXPECT_EQ(hook("MAIN03.DAT", 1, -5), "");  // failed request
  EXPECT_EQ(hook("MAIN03.DAT", 4), "");
  write_save("MAIN05.DAT.BAK", "x");
  write_save("ICON0.PNG", "x");
  // A name must be MAIN, two digits and .DAT in capitals, with no path in front. The .BAK and .PNG
  // files exist on disk, so they are refused for their names and not as missing saves.
  for (const char* n : {"MAIN05.DAT.BAK", "../MAIN01.DAT", "ICON0.PNG", "MAIN100.DAT", "MAIN03.dat"})
    EXPECT_EQ(hook(n, 1), "") << n;
  EXPECT_EQ(side_bytes(), good);
  EXPECT_EQ(fs::directory_iterator(dir_ / ".veskarune-port") == fs::directory_iterator(), false);
  size_t files = 0;
  // A count of 1 also shows that no temporary file was left behind.
  for (auto& e : fs::directory_iterator(dir_ / ".veskarune-port")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  edit3SaveHook(nullptr, "MAIN03.DAT", 1, 0);
  edit3SaveHook(dir_.c_str(), nullptr, 1, 0);
}

TEST_F(Edit3Sidecar, a_write_stopped_at_the_rename_keeps_the_old_sidecar) {
  hook("MAIN03.DAT", 1);
  const std::string good = side_bytes();
  fill_records(0x99);
  // Empties the output buffers before the fork, so the child holds no text that it could print a
  // second time.
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    host_fs_replace_probe = [](int point) {
      // SIGKILL cannot be caught, so the child ends in the middle of the replacement with no
      // cleanup run.
      if (point == 2) raise(SIGKILL);
    };
    edit3SaveHook(dir_.c_str(), "MAIN03.DAT", 1, 0);
    // Reached if the probe did not fire; a normal exit makes WIFSIGNALED false and fails the test.
    _exit(3);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st));
  host_fs_replace_probe = nullptr;
  EXPECT_EQ(side_bytes(), good);
}

TEST_F(Edit3Sidecar, installing_sets_the_second_file_hook) {
  // Cleared first, so the pointer found must come from the install call, and cleared again at the
  // end so that later tests run without the hook.
  savedata_fileop_hook2 = nullptr;
  installEdit3SaveHook();
  EXPECT_EQ(savedata_fileop_hook2, &edit3SaveHook);
  savedata_fileop_hook2 = nullptr;
}
}  // namespace
