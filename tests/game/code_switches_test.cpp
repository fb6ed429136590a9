// The code-switch patch points on fixtures at the game's addresses: each member
// with its switch off and on, the per-player factors, the training-report
// bookkeeping, the card and kick-off rules, attendance and super play.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/guest_mem.h"
#include "game/cheat_list.h"
#include "game/cheat_thread.h"
#include "game/code_switches.h"
#include "game/extra_masters.h"
#include "game/patch_points.h"
#include "game/settings_files.h"
#include "tests/game/game_reset.h"
#include "tests/game/game_test_dir.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"

namespace {
constexpr uint32_t kUnmapped = 0x3F000000;  // never touched by these tests
// Milliseconds as the patch points see them: SetUp hands test_clock to game_tick_ms, so a test
// moves time by assigning here and can check a timeout to the exact millisecond.
uint64_t g_now = 0;
uint64_t test_clock() { return g_now; }

class CodeSwitches : public ::testing::Test {
 protected:
  // The zeroed ranges hold the tests' fixtures: the loop clears ten 64 KB blocks, 0x00F00000 up to
  // 0x00F9FFFF, with the attendance words and the teams' club words; the 0x00E10000 block has the
  // course week tables. The resets come first, so the fills and the test clock are what a test
  // starts from.
  void SetUp() override {
    game_test_reset();
    code_switches_reset();
    for (uint32_t a = 0x00F00000; a < 0x00FA0000; a += 0x10000) guest_fill(a, 0, 0x10000);
    guest_fill(0x00E10000, 0, 0x10000);
    guest_fill(0x00100000, 0, 0x10000);  // scratch records
    std::memset(&c_, 0, sizeof c_);
    // r1 is the guest stack pointer and lies in the zeroed scratch block; the hizo roll test puts
    // its threshold table 112 bytes above it, so the two addresses must change together.
    c_.gpr[1] = 0x00108000;
    g_now = 0;
    game_tick_ms = test_clock;
  }
  void TearDown() override { cheat_thread_reset(); }
  // Value and continuous flag go in before on, so the switch is complete by the time it is on. The
  // generation is left alone; the edit-point test sets it itself.
  static void sw(int n, uint32_t value = 0, bool continuous = false) {
    codeSwitches.value[n] = value;
    codeSwitches.continuous[n] = continuous;
    codeSwitches.on[n] = 1;
  }
  static uint32_t used(int n) { return codeSwitches.used[n].load(); }
  static void club_player(uint32_t k, uint32_t id) { guest_write32(kClubSlotsAddr + kPlayerRecordSize * k, id); }
  static uint32_t club_record(uint32_t k) { return kClubSlotsAddr + kPlayerRecordSize * k; }
  // Each line of the text is a player id, a tab, an x with the factor's letter, a tab and the
  // factor.
  static void factors(const std::string& text) {
    game_test_put("players.txt", text);
    readPlayersFile("players.txt");
  }
  ppu_context c_;
  std::unique_ptr<game_test_dir> dir_ = std::make_unique<game_test_dir>("tw_code_switches_");
};

// Register members: with the switch off nothing changes; on, the action and its count.
TEST_F(CodeSwitches, register_members_act_only_with_their_switch) {
  struct row {
    const char* name;
    int sw;
    int reg;
    uint64_t in, out;
    uint32_t counts;
    std::function<void(ppu_context*)> run;
  };
  // The first row changes its register and still expects a count of 0; the forced 100 at the
  // second site is what counts. The facility check acts on 3 and passes 2 through uncounted. The
  // or row keeps the incoming bits, 5 | 0x100000 = 0x100005, where the other course site gives a
  // plain 1.
  const row rows[] = {
      {"trade chance mask", 2, 3, 0x37, 0x7, 0, [](ppu_context* c) { patchTradeChance(c, 0x0051F148); }},
      {"trade chance 100", 2, 3, 5, 100, 1, [](ppu_context* c) { patchTradeChance(c, 0x0051F2B4); }},
      {"foreign slot one", 3, 3, 0, 1, 1, [](ppu_context* c) { patchForeignSlots(c, 0x005864DC, 0); }},
      {"facility check 3", 5, 3, 3, 4, 1, [](ppu_context* c) { patchFacilityCheck(c); }},
      {"facility check 2", 5, 3, 2, 2, 0, [](ppu_context* c) { patchFacilityCheck(c); }},
      {"interview", 9, 4, 0x1FF, 0x11E, 1, [](ppu_context* c) { patchInterview(c); }},
      {"course any", 10, 3, 0, 1, 1, [](ppu_context* c) { patchCourseAny(c, 0x005122DC); }},
      {"course any or", 10, 3, 5, 0x100005, 1, [](ppu_context* c) { patchCourseAny(c, 0x005177A0); }},
      {"negotiation", 15, 3, 0, 2, 1, [](ppu_context* c) { patchNegotiation(c); }},
      {"switch 22 is -1 in 64 bits", 22, 4, 5, ~0ull, 1, [](ppu_context* c) { patchSwitch22(c); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Switches 2, 5 and 10 each serve two rows, so without the resets a row's first call would
    // find its switch still on.
    code_switches_reset();
    cheat_list_reset();
    c_.gpr[r.reg] = r.in;
    r.run(&c_);
    EXPECT_EQ(c_.gpr[r.reg], r.in);
    EXPECT_EQ(used(r.sw), 0u);
    sw(r.sw);
    r.run(&c_);
    EXPECT_EQ(c_.gpr[r.reg], r.out);
    EXPECT_EQ(used(r.sw), r.counts);
  }
}

TEST_F(CodeSwitches, memory_members_write_their_fields_and_skip_unreadable_pointers) {
  struct row {
    const char* name;
    int sw;
    uint32_t addr;  // the field, with the register pointing at base
    int reg;
    uint32_t base;
    int width;
    uint32_t before, after;
    std::function<void(ppu_context*)> run;
  };
  const uint32_t rec = club_record(2);
  const row rows[] = {
      {"youth visit", 1, 0x00100000 + 0x29F, 29, 0x00100000, 1, 3, 100, [](ppu_context* c) { patchYouthVisit(c); }},
      {"facility week", 6, 0x00100102, 27, 0x00100100, 2, 5, 1, [](ppu_context* c) { patchFacilityWeek(c); }},
      {"switch 25", 25, rec + 0x200, 31, rec, 2, 7, 100, [](ppu_context* c) { patchSwitch25(c); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cheat_list_reset();
    guest_store(r.addr, r.before, r.width);
    c_.gpr[r.reg] = r.base;
    r.run(&c_);
    // Reads at the row's own width: a 16-bit read of the one-byte youth field would take in its
    // neighbour.
    auto field = [&] { return r.width == 1 ? uint32_t(guest_read8(r.addr)) : uint32_t(guest_read16(r.addr)); };
    EXPECT_EQ(field(), r.before);
    sw(r.sw);
    // The switch is on and the pointer is bad, so the member has to test the address before it
    // writes or counts; the good call after it then brings the count to exactly 1.
    c_.gpr[r.reg] = kUnmapped;
    r.run(&c_);
    EXPECT_EQ(used(r.sw), 0u);
    c_.gpr[r.reg] = r.base;
    r.run(&c_);
    EXPECT_EQ(field(), r.after);
    EXPECT_EQ(used(r.sw), 1u);
  }
  // Switch 25 only takes a record start.
  c_.gpr[31] = rec + 1;
  // This address is readable, so it is refused for not being a record's first byte. The count of 1
  // is left from the last row.
  patchSwitch25(&c_);
  EXPECT_EQ(used(25), 1u);
}

TEST_F(CodeSwitches, edit_points_once_continuous_and_by_generation) {
  const uint32_t rec = 0x00100000, field = rec + 0x8A8;
  // The opening site takes the record from r29 and makes it the one that refresh may write.
  auto open_record = [&] {
    c_.gpr[29] = rec;
    patchEditPoints(&c_, 0x003CB8E8, 0);
  };
  // Passes the record in r3 and returns 1 when the points were written, 0 when they were left.
  auto refresh = [&] {
    c_.gpr[3] = rec;
    return patchEditPoints(&c_, 0x003CC0D4, 1);
  };
  sw(7, 150);
  // A generation stands for one application of the cheat. Opening the record uses up generation 1,
  // so points spent afterwards stay spent until the number changes.
  codeSwitches.generation[7] = 1;
  open_record();
  EXPECT_EQ(guest_read32(field), 99u);  // capped
  guest_write32(field, 10);             // the game spends points
  EXPECT_EQ(refresh(), 0);              // once-only: same generation
  EXPECT_EQ(guest_read32(field), 10u);
  c_.gpr[30] = rec;
  patchEditPoints(&c_, 0x003CC0D4, 0);  // the continuous sites leave it
  EXPECT_EQ(guest_read32(field), 10u);
  codeSwitches.generation[7] = 2;  // the cheat was re-applied
  EXPECT_EQ(refresh(), 1);
  EXPECT_EQ(guest_read32(field), 99u);
  EXPECT_EQ(refresh(), 0);
  // Continuous: every site keeps it written.
  codeSwitches.continuous[7] = 1;
  guest_write32(field, 10);
  EXPECT_EQ(refresh(), 1);
  c_.gpr[30] = rec;
  guest_write32(field, 10);
  // This site takes the record from r30 and also leaves the capped value in r29, over the pointer
  // that open_record put there.
  patchEditPoints(&c_, 0x003CAD38, 0);
  EXPECT_EQ(guest_read32(field), 99u);
  EXPECT_EQ(c_.gpr[29], 99u);
  // Another record is no refresh target.
  c_.gpr[3] = rec + 0x1000;
  guest_fill(rec + 0x1000, 0, 0x1000);
  // Continuous is still on and the memory is readable, so the 0 comes from the record not being
  // the opened one.
  EXPECT_EQ(patchEditPoints(&c_, 0x003CC0D4, 1), 0);
}

TEST_F(CodeSwitches, training_factor_from_players_file_or_switch_value) {
  club_player(3, 500);
  guest_fill(0x00EE86E0, 0, 0x2000);
  guest_write32(0x00EE86E0 + 536 * 2, 600);  // a youth player
  std::string text = "500\txt\t3\n600\txs\t4\n";
  // The two rows above and these 126 make 128, which is what puts id 700 on the 129th row.
  for (uint32_t i = 0; i < 126; ++i) text += std::to_string(1000 + i) + "\txt\t5\n";
  text += "700\txt\t9\n";  // the 129th player has no row
  club_player(5, 700);
  factors(text);
  struct row {
    const char* name;
    uint32_t addr;
    bool on;
    uint32_t value;
    uint64_t r5, out;
  };
  // An address inside a record, +40 or +8, still finds its player. The file gives 3 x 120 = 360,
  // the switch 2 x 120 = 240, and player 500 keeps 3 against a switch value of 10. 0x10000000 x 16
  // is 0x100000000, which 32 bits would turn into 0, so 0xFFFF shows that the product is formed in
  // full before the cap. A value of 1000 first becomes 100, then 100 x 100 = 10000.
  const row rows[] = {
      {"player t", club_record(3) + 40, false, 0, 120, 360},
      {"switch value", club_record(4), true, 2, 120, 240},
      {"player beats switch", club_record(3), true, 10, 120, 360},
      {"youth s is no t", 0x00EE86E0 + 536 * 2 + 8, true, 1, 120, 120},
      {"129th player", club_record(5), false, 0, 120, 120},
      {"negative never multiplied", club_record(3), false, 0, uint64_t(-5), uint64_t(-5)},
      {"exact product capped", club_record(4), true, 16, 0x10000000, 0xFFFF},
      {"value capped at 100", club_record(4), true, 1000, 100, 10000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cheat_list_reset();
    if (r.on) sw(12, r.value);
    c_.gpr[3] = r.addr;
    c_.gpr[5] = r.r5;
    // Cleared so that a product found in r20 must come from this call: the site has to leave its
    // result in both r5 and r20.
    c_.gpr[20] = 0;
    patchTrainingFactor(&c_, 0x00515548);
    EXPECT_EQ(c_.gpr[5], r.out);
    if (r.out != r.r5) EXPECT_EQ(c_.gpr[20], r.out);
  }
  // A found factor counts the per-player entry.
  cheat_list_reset();
  c_.gpr[3] = club_record(3);
  c_.gpr[5] = 1;
  // Switch 12 is not turned on here, yet the file's factor raises its count together with that of
  // entry 31.
  patchTrainingFactor(&c_, 0x005161F0);
  EXPECT_EQ(used(31), 1u);
  EXPECT_EQ(used(12), 1u);
}

TEST_F(CodeSwitches, special_and_awakening_factors_fall_back_to_s) {
  club_player(0, 42);
  factors("42\txs\t3\n");
  c_.gpr[3] = club_record(0);
  c_.gpr[5] = 10;
  patchSpecialFactor(&c_, 0x005177A0, 1);  // h falls back to s
  EXPECT_EQ(c_.gpr[5], 30u);
  // This site takes the record from r4 and the amount from r6, where the one above used r3 and r5.
  // 40 x 3 = 120 is cut to 100.
  c_.gpr[4] = club_record(0);
  c_.gpr[6] = 40;
  patchSpecialFactor(&c_, 0x00512910, 0);
  EXPECT_EQ(c_.gpr[6], 100u);  // capped at 100
  // Awakening: p falls back to s (3), a from switch 14 (5): the larger, counted on 14.
  sw(14, 5);
  c_.gpr[3] = club_record(0);
  c_.gpr[4] = 10;
  // The two factors are not combined: 10 x 5 = 50, while 3 x 5 would have given 150.
  patchAwakeningFactor(&c_, 0x00515B80);
  EXPECT_EQ(c_.gpr[4], 50u);
  EXPECT_EQ(used(14), 1u);
  // The follow-up site of the same record does nothing more, once.
  c_.gpr[4] = 10;
  // The first site has already raised this record, so this call uses up that mark and leaves 10.
  // With the mark gone, the same call multiplies: 10 x 5 = 50.
  patchAwakeningFactor(&c_, 0x00568B08);
  EXPECT_EQ(c_.gpr[4], 10u);
  patchAwakeningFactor(&c_, 0x00568B08);
  EXPECT_EQ(c_.gpr[4], 50u);
}

// Special slots are 12 bytes each from 0x00EE83A8, with the id first, the course at +4 and the
// weeks at +8. Hizo slots are 32 bytes each from 0x00EE83CC, which is three special slots further
// on. A report belongs to its slot when the ids agree; the leftovers 0x1234 and 9 written below
// must be gone once a new report starts.
TEST_F(CodeSwitches, slot_reports_start_for_club_players_and_weeks_factor) {
  club_player(1, 77);
  // Special slot 0: player 77, course 2, 4 weeks left; its report holds another id.
  guest_write32(0x00EE83A8, 77);
  guest_write32(0x00EE83AC, 2);
  guest_write8(0x00EE83B0, 4);
  guest_write32(0x00EEB724, 99);
  guest_write32(0x00EEB724 + 8, 0x1234);
  // Hizo slot 1: player 77, kind 0; hizo slot 2 holds a stranger.
  guest_write32(0x00EE83CC + 32, 77);
  guest_write8(0x00EE83CC + 32 + 12, 2);
  guest_write32(0x00EE83CC + 64, 555);
  guest_write8(0x00EE83CC + 64 + 12, 2);
  guest_write32(0x00EEB7B4 + 16 + 4, 9);
  sw(26);
  // Step 0 compares the slots with their reports. Special slot 0 and hizo slot 1 hold club player
  // 77, so two reports start, and each one counts on entry 29.
  patchSlotKeep(&c_, 0);
  EXPECT_EQ(guest_read32(0x00EEB724), 77u);
  EXPECT_EQ(guest_read32(0x00EEB724 + 8), 0u);
  EXPECT_EQ(guest_read32(0x00EEB7B4 + 16), 77u);
  EXPECT_EQ(guest_read32(0x00EEB7B4 + 16 + 4), 0u);
  EXPECT_EQ(guest_read32(0x00EEB7B4 + 32), 0u);  // the stranger gets none
  EXPECT_EQ(used(29), 2u);
  // 0u picks the overload that takes a slot number. It hands out the player's record once for a
  // started report and then 0, so one start cannot be handled twice; slot 1 is empty and gives 0
  // at once.
  EXPECT_EQ(patchSlotKeep(0u), club_record(1));
  EXPECT_EQ(patchSlotKeep(0u), 0u);  // answered once
  EXPECT_EQ(patchSlotKeep(1u), 0u);
  // Switch 26 took the 4 weeks as the slot's factor.
  EXPECT_EQ(guest_read8(0x00EE83B0), 1u);
  EXPECT_EQ(codeSwitchState.slotWeeksFactor[0], 4u);
  EXPECT_EQ(used(26), 1u);
  factors("77\txp\t3\n");
  c_.gpr[3] = club_record(1);
  c_.gpr[29] = 0x00EE83A8;
  c_.gpr[30] = 0;
  c_.gpr[5] = 10;
  // r29 and r30 name the slot by address and index, which leads to its stored weeks factor: 10 x 3
  // from the file x 4 from the slot = 120, with a copy in r24.
  patchSpecialFactor(&c_, 0x005177A0, 0);
  EXPECT_EQ(c_.gpr[5], 120u);
  EXPECT_EQ(c_.gpr[24], 120u);
  // A settled report starts nothing again.
  patchSlotKeep(&c_, 0);
  // The reports now carry their slots' ids, so running step 0 again must not wipe them.
  EXPECT_EQ(used(29), 2u);
}

TEST_F(CodeSwitches, slot_keep_puts_back_an_emptied_slot) {
  guest_write32(0x00EE83A8 + 12, 33);  // special slot 1, course 3
  guest_write32(0x00EE83A8 + 16, 3);
  guest_write8(0x00EE83A8 + 20, 5);
  guest_write8(0x00E18A50 + 24 * 3, 200);
  guest_write32(0x00EE83CC, 44);  // hizo slot 0, course 1
  guest_write32(0x00EE83CC + 8, 1);
  guest_write8(0x00EE83CC + 12, 3);
  guest_write8(0x00E154A8 + 60 + 4, 0x90);
  guest_write8(0x00E17238 + 60 + 4, 0);
  sw(11);
  // Step 0 has to run while the slots are still full, because it keeps the ids and courses that
  // steps 1 to 3 put back.
  patchSlotKeep(&c_, 0);
  // 132 bytes are three special slots of 12 and three hizo slots of 32, so ids, courses and weeks
  // are all gone.
  guest_fill(0x00EE83A8, 0, 132);  // the game ends the courses
  c_.gpr[29] = 0x00EE83A8 + 12;
  c_.gpr[30] = 1;
  patchSlotKeep(&c_, 1);
  EXPECT_EQ(guest_read32(0x00EE83A8 + 12), 33u);
  // The weeks come from the course table and not from the 5 that were left: course 3 has 200 in
  // its 24-byte row, doubled to 400 and held at 255.
  EXPECT_EQ(guest_read8(0x00EE83A8 + 20), 255u);  // min(2 x 200, 255)
  struct row {
    uint32_t step;
    uint8_t weeks;
  } rows[] = {{2, 0x20}, {3, 1}};  // 2 x 0x90 kept to 8 bits; 0 gives 1
  // Both steps refill the same hizo slot from different tables: step 2 finds 0x90, and 0x120 cut
  // to a byte is 0x20; step 3 finds 0 and stores 1. Zeroing the id is enough to make the slot
  // count as empty again.
  for (const row& r : rows) {
    guest_write32(0x00EE83CC, 0);
    c_.gpr[30] = 0x00EE83CC;
    // Steps 2 and 3 take the slot's address in r30 and its index in r31; step 1 used r29 and r30
    // for these.
    c_.gpr[31] = 0;
    patchSlotKeep(&c_, r.step);
    EXPECT_EQ(guest_read32(0x00EE83CC), 44u);
    EXPECT_EQ(guest_read8(0x00EE83CC + 12), r.weeks);
  }
  EXPECT_EQ(used(11), 3u);
}

// r3 gets a roll and not an outcome number. Each candidate owns the rolls after the previous
// threshold up to its own, and the answer is the first roll of the chosen range: 1, 11 or 21 for
// thresholds 10, 20 and 30. Equal thresholds leave a candidate without rolls, and outcome 0 is
// passed over.
TEST_F(CodeSwitches, hizo_roll_picks_the_first_outcome_not_had) {
  const uint32_t table = 0x00108000 + 112, cands = 0x00100400, rec = club_record(0);
  auto setup = [&](uint32_t t0, uint32_t t1, uint32_t t2, uint32_t o0, uint32_t o1, uint32_t o2) {
    const uint32_t th[] = {t0, t1, t2}, out[] = {o0, o1, o2};
    for (int i = 0; i < 3; ++i) {
      guest_write32(table + 4 * i, th[i]);
      guest_write32(cands + 4 * i, out[i]);
    }
  };
  sw(4);
  // First site: the player has outcome 7 among his five bytes.
  guest_write8(rec + 0x20C + 2, 7);
  struct row {
    const char* name;
    uint32_t t[3], o[3];
    uint64_t r3;
  } rows[] = {
      {"first free", {10, 20, 30}, {5, 6, 8}, 1},
      {"had one skipped", {10, 20, 30}, {7, 6, 8}, 11},
      {"empty range skipped", {10, 10, 30}, {7, 6, 8}, 11},  // candidate 2 after 10
      {"all had: first usable", {10, 20, 30}, {7, 7, 7}, 1},
      {"zero outcome", {10, 20, 30}, {0, 0, 9}, 21},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    setup(r.t[0], r.t[1], r.t[2], r.o[0], r.o[1], r.o[2]);
    // Candidates are in r30 and the player in r31 here; the second site has them the other way
    // round.
    c_.gpr[30] = cands;
    c_.gpr[31] = rec;
    patchHizoRoll(&c_, 0x00567A2C);
    EXPECT_EQ(c_.gpr[3], r.r3);
  }
  // Second site: the style entry in use holds ability 0x55 at level 2 (row of outcome 3).
  guest_write32(0x008D4CEC, 0x00100800);
  guest_write32(0x00100804, 0x00100900);
  guest_write32(0x00100900 + 36 + 4, 0x55);
  guest_write8(0x00100900 + 36 + 8, 2);
  guest_write8(0x00100900 + 48 + 9, 1);  // outcome 4 compares the entry's own skill
  // Selects style entry 1; entries are 48 bytes each from +0x10C. Its ability and level equal
  // those of outcome 3, so that outcome counts as had and outcome 4 is chosen, at roll 11.
  guest_write8(rec + 0x10A, 1);
  guest_write32(rec + 0x10C + 48 + 16, 0x55);
  guest_write8(rec + 0x10C + 48 + 20, 2);
  setup(10, 20, 30, 3, 4, 0);
  c_.gpr[31] = cands;
  c_.gpr[30] = rec;
  patchHizoRoll(&c_, 0x00567B74);
  EXPECT_EQ(c_.gpr[3], 11u);
  // Unreadable candidates: 1 and no count.
  const uint32_t before = used(4);
  c_.gpr[31] = kUnmapped;
  patchHizoRoll(&c_, 0x00567B74);
  EXPECT_EQ(c_.gpr[3], 1u);
  EXPECT_EQ(used(4), before);
}

TEST_F(CodeSwitches, kick_off_decides_the_users_match_team) {
  guest_write32(0x00EE28AC, 12);  // the user's club
  const uint32_t td = 0x00100000, data = 0x00100100, obj = 0x00100200;
  // The club is read through td + 4, data + 8 and the object's first word. An unreadable link
  // gives -1 and not 0, so later rules can tell another club from an unknown one.
  guest_write32(td + 4, data);
  guest_write32(data + 8, obj);
  struct row {
    const char* name;
    uint32_t club;
    bool chain;
    int32_t who;
    const char* text;
  } rows[] = {{"user", 12, true, 1, "-> user"},
              {"user 256", 256, true, 1, "-> user"},
              {"other", 30, true, 0, "-> other"},
              {"not known", 12, false, -1, "-> not known"}};
  // The row with the broken chain must stay last: the -1 it leaves in kickOffTeam[1] is what the
  // skill-use check below starts from.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    guest_write32(obj, r.club);
    guest_write32(data + 8, r.chain ? obj : kUnmapped);
    tw_stderr_watch w;
    patchKickOffTeam(td, 1);
    EXPECT_NE(w.stop().find(r.text), std::string::npos);
    EXPECT_EQ(kickOffTeam[1], r.who);
  }
  // Skill uses given back to the user's team only; not known: its engine club word.
  sw(19);
  guest_write32(0x00100300, 5);
  guest_write32(0x00F9351C, 12);
  // With -1 stored, team 1's club word decides; it is 12, so 5 becomes 6. A stored 0 wins over
  // that same word, and team number 2 changes nothing either.
  patchTeamSkillUses(0x00100300, 1);
  EXPECT_EQ(guest_read32(0x00100300), 6u);
  kickOffTeam[1] = 0;
  patchTeamSkillUses(0x00100300, 1);
  patchTeamSkillUses(0x00100300, 2);
  EXPECT_EQ(guest_read32(0x00100300), 6u);
}

TEST_F(CodeSwitches, cards_removed_for_the_users_side_by_period) {
  guest_write32(0x00EE28AC, 12);
  const uint32_t foul = 0x00100000, mc = 0x00100100, a = 0x00100200, b = 0x00100300, m = 0x00100400;
  // The match record is reached through mc + 8, a + 12 and b + 16. It holds the side at +0x58, the
  // period at +0x2C and the word they are compared with at +0x50.
  guest_write32(mc + 8, a);
  guest_write32(a + 12, b);
  guest_write32(b + 16, m);
  guest_write32(foul + 0x28, 10);
  kickOffTeam[0] = 1;
  kickOffTeam[1] = 0;
  sw(20);
  // In the odd row the word 0 makes (word == 0) equal 1, the same as side 1, so the team is 0.
  // Removal turns codes 4 and 5 into 3. Period 6 is refused although its side and word would give
  // team 0.
  struct row {
    const char* name;
    uint32_t side, period, w50;
    int32_t code, after;
  } rows[] = {
      // even period: team = 1 - (side == w50)
      {"even period, side = word: team 0 (ours)", 1, 2, 1, 4, 3},
      {"even period, side differs: team 1", 0, 2, 1, 4, 4},
      // odd period: compared with (word == 0)
      {"odd period: team 0 (ours)", 1, 1, 0, 5, 3},
      {"no card code", 1, 2, 1, 6, 6},
      {"period above 5", 1, 6, 1, 4, 4},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    guest_write32(m + 0x58, r.side);
    guest_write32(m + 0x2C, r.period);
    guest_write32(m + 0x50, r.w50);
    guest_write32(foul + 0x60, uint32_t(r.code));
    patchNoCards(foul, mc);
    EXPECT_EQ(int32_t(guest_read32(foul + 0x60)), r.after);
  }
  // Not known at kick-off: the engine team's club word decides.
  kickOffTeam[0] = -1;
  // Team 0's club word; team 1 has its own at 0x00F9351C. Code 2 then goes to 0, not to 3 as codes
  // 4 and 5 do.
  guest_write32(0x00F8F158, 12);
  guest_write32(m + 0x58, 1);
  guest_write32(m + 0x2C, 2);
  guest_write32(m + 0x50, 1);
  guest_write32(foul + 0x60, 2);
  tw_stderr_watch w;
  patchNoCards(foul, mc);
  EXPECT_NE(w.stop().find("code 2 (red) side 1 period 2 -> team 0 (ours): card removed"), std::string::npos);
  EXPECT_EQ(guest_read32(foul + 0x60), 0u);
}

TEST_F(CodeSwitches, attendance_set_exactly_with_income_scaled) {
  // In the first row the words add up to 1000 and the first one takes the whole difference: 49400
  // + 300 + 200 + 100 = 50000. Income follows the ratio, 2000 x 50000 / 1000 = 100000. A value of
  // 0 counts as 1, which leaves 2000 / 1000 = 2.
  struct row {
    const char* name;
    uint32_t value;
    int32_t words[5], income;
    uint32_t first;
    int32_t newIncome;
  } rows[] = {
      {"1000 -> 50000", 50000, {400, 300, 200, 100, 0}, 2000, 49400, 100000},
      {"value 0 gives 1", 0, {400, 300, 200, 100, 0}, 2000, 0, 2},
      {"income capped", 999999, {1, 0, 0, 0, 0}, 0x7FFFFFFF, 999999, 0x7FFFFFFF},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (int i = 0; i < 5; ++i) guest_write32(0x00F99260 + 4 * i, uint32_t(r.words[i]));
    // The word right after the five. It starts nonzero to show that the patch clears it.
    guest_write32(0x00F99274, 9);
    guest_write32(0x00F9927C, uint32_t(r.income));
    patchAttendance(&c_);
    EXPECT_EQ(guest_read32(0x00F99274), 9u);  // off: untouched
    sw(21, r.value);
    patchAttendance(&c_);
    EXPECT_EQ(guest_read32(0x00F99260), r.first);
    EXPECT_EQ(guest_read32(0x00F99274), 0u);
    EXPECT_EQ(int32_t(guest_read32(0x00F9927C)), r.newIncome);
    // Turns switch 21 off again, since the next row's first call must leave the words alone.
    cheat_list_reset();
  }
}

TEST_F(CodeSwitches, super_play_arms_forces_and_times_out) {
  EXPECT_EQ(armSuperPlay(), 0);
  sw(23);
  kickOffTeam[0] = 1;
  kickOffTeam[1] = 0;
  g_now = 1000;
  EXPECT_EQ(armSuperPlay(), 1);
  // The notice is 1 while armed, 2 for a while after a forced play and 0 otherwise.
  EXPECT_EQ(superPlayNotice(), 1);
  g_now = 1000 + 120001;
  EXPECT_EQ(superPlayNotice(), 0);  // disarmed, never forced
  EXPECT_EQ(armSuperPlay(), 1);
  // Force: the other team is pushed away, the user's forced.
  c_.gpr[22] = 0x00100000;
  // r27 is r22 + 820 + 4716 x team, so this is team 1. The member works the team out from that
  // offset and leaves f31 alone when it does not fit. The huge value pushes team 1 away, and -1
  // forces team 0, the user's.
  c_.gpr[27] = 0x00100000 + 820 + 4716;
  c_.fpr[31] = 5;
  patchSuperPlay(&c_, 2);
  EXPECT_EQ(c_.fpr[31], 1000000000.0);
  c_.gpr[27] = 0x00100000 + 820 + 1;  // not a team's offset
  c_.fpr[31] = 5;
  patchSuperPlay(&c_, 2);
  EXPECT_EQ(c_.fpr[31], 5.0);
  c_.gpr[27] = 0x00100000 + 820;
  patchSuperPlay(&c_, 2);
  EXPECT_EQ(c_.fpr[31], -1.0);
  // Forcing counts as a use; pushing the other team away does not.
  EXPECT_EQ(used(23), 1u);
  const uint64_t forced = g_now;
  g_now = forced + 2999;
  EXPECT_EQ(superPlayNotice(), 2);
  g_now = forced + 3000;
  EXPECT_EQ(superPlayNotice(), 0);
  // Collect queues nothing, so the loop never runs again.
  EXPECT_EQ(patchSuperPlay(&c_, 1), 0);
  // Team 0's kick-off disarms.
  armSuperPlay();
  // The record pointer is unreadable, so disarming does not depend on finding the club.
  patchKickOffTeam(kUnmapped, 0);
  EXPECT_EQ(superPlayNotice(), 0);
}

TEST_F(CodeSwitches, user_team_entry_needs_fit_and_upper_colours) {
  guest_write32(0x00EE28AC, 12);
  guest_write32(0x00100000, 12);
  guest_write32(0x00100004, 13);
  // This test writes no id at 0x00EE2934, unlike the two scratch entries, whose first word is
  // compared with club 12.
  EXPECT_EQ(isUserTeamEntry(0x00EE2934), 0);
  cheatSettings.color.on = 1;
  EXPECT_EQ(isUserTeamEntry(0x00EE2934), 1);
  EXPECT_EQ(isUserTeamEntry(0x00100000), 1);
  EXPECT_EQ(isUserTeamEntry(0x00100004), 0);
  EXPECT_EQ(isUserTeamEntry(0xFFFF), 0);
  EXPECT_EQ(isUserTeamEntry(kUnmapped), 0);
  cheatSettings.color.upper = 0;
  EXPECT_EQ(isUserTeamEntry(0x00EE2934), 0);
}

TEST_F(CodeSwitches, foreign_slots_and_suspensions_pass_facts_between_sites) {
  guest_write32(0x00EE28AC, 12);
  sw(3);
  guest_write32(0x00100000, 20);
  guest_write32(0x00100004, 30);
  c_.gpr[3] = 0;
  // At each of these sites step 0 notes a fact from a register and step 1 acts on it, so a pair
  // must run in this order. 23 is a floor: 20 is raised to it and 30 is kept.
  patchForeignSlots(&c_, 0x00584388, 0);
  c_.gpr[29] = 0x00100000;
  c_.gpr[30] = 0x00100004;
  patchForeignSlots(&c_, 0x00584388, 1);
  EXPECT_EQ(guest_read32(0x00100000), 20u);  // flag not set
  c_.gpr[3] = 1;
  patchForeignSlots(&c_, 0x00584388, 0);
  patchForeignSlots(&c_, 0x00584388, 1);
  EXPECT_EQ(guest_read32(0x00100000), 23u);
  EXPECT_EQ(guest_read32(0x00100004), 30u);
  // The pending team word: the user's club raises both.
  guest_write32(0x00100008, 1);
  guest_write32(0x0010000C, 22);
  // r5 carries a club id here, not a flag. Step 1 sets pendingTeam back to 0, so a later call
  // cannot act on an old club.
  c_.gpr[5] = 12;
  patchForeignSlots(&c_, 0x00583EAC, 0);
  c_.gpr[30] = 0x00100008;
  c_.gpr[31] = 0x0010000C;
  patchForeignSlots(&c_, 0x00583EAC, 1);
  EXPECT_EQ(guest_read32(0x00100008), 23u);
  EXPECT_EQ(guest_read32(0x0010000C), 23u);
  EXPECT_EQ(codeSwitchState.pendingTeam, 0u);
  // Suspensions: only while the user's club was seen.
  sw(18);
  guest_write8(0x00100104, 2);
  c_.gpr[4] = 30;
  patchSuspensions(&c_, 0);
  c_.gpr[3] = 0x00100100;
  patchSuspensions(&c_, 1);
  EXPECT_EQ(guest_read8(0x00100104), 2u);
  c_.gpr[4] = 12;
  // Replaces the noted club 30 by the user's 12. The pair with 30 counted nothing, so the single
  // use is this one.
  patchSuspensions(&c_, 0);
  patchSuspensions(&c_, 1);
  EXPECT_EQ(guest_read8(0x00100104), 0u);
  EXPECT_EQ(used(18), 1u);
}
}  // namespace
