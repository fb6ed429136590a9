// cellSail as a title drives it: the events each command reports to the player's
// callback, the player and descriptor tables, and the guest records it writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "tests/gcm/gcm_test_util.h"

using gcm_test::call;
using gcm_test::sext;

namespace {
// Players sit 0x1000 apart from kPlayer, so the second one shares its address with kOut, and kUri
// lies within its first 512 bytes. Initialising that player therefore clears both, and anything a
// test needs there must be written afterwards. kBuf starts just past those 512 bytes.
constexpr uint32_t kPlayer = 0x00A00000, kOut = 0x00A01000, kUri = 0x00A01100, kBuf = 0x00A01200,
                   kObj = 0x00A02000;
constexpr uint32_t kCb = 0x00B00000, kCbArg = 0x6161;
constexpr uint32_t kNotInit = 0x80610701, kAlready = 0x80610702, kInvalid = 0x80610703, kNoInfo = 0x80610706,
                   kNoFree = 0x80610707;

// The hook splits the callback's second argument in two: 0x0000000200000001 is recorded as major
// 2, minor 1.
std::vector<std::vector<uint64_t>> g_events;  // {arg, major, minor, param, second}
// Number of events after which the hook uninstalls itself. The all-ones default is a count
// g_events never reaches, so the hook stays.
size_t g_drop_hook_after = ~size_t(0);

// Stands in for running guest code: each callback is recorded instead of executed. The check is
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
uint64_t hook(uint32_t fn, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t, uint64_t, uint64_t,
              uint64_t) {
  EXPECT_EQ(fn, kCb);
  g_events.push_back({a0, a1 >> 32, a1 & 0xFFFFFFFF, a2, a3});
  // Runs after the push, so the event that reaches the limit is itself still recorded.
  if (g_events.size() == g_drop_hook_after) g_guest_call_hook = nullptr;
  return 0;
}

class Sail : public ::testing::Test {
 protected:
  // Players and descriptors outlive a single test, so every slot the tests may have used is
  // released first. Results are ignored because destroying an absent entry is expected to fail.
  // The six player addresses include the fifth and highest one used, kPlayer + 0x5000.
  void SetUp() override {
    unsetenv("PS3_NO_SAIL");
    gcm_test::setup();
    call("cellSailTerm");
    for (uint32_t i = 0; i < 6; ++i) call("cellSailPlayerDestroy", {kPlayer + i * 0x1000});
    for (uint32_t d = 0; d < 16; ++d) call("cellSailPlayerDestroyDescriptor", {0, d});
    g_events.clear();
    g_drop_hook_after = ~size_t(0);
    g_guest_call_hook = hook;
  }
  // Keeps guest calls made by later tests from landing in this file's recorder.
  void TearDown() override { g_guest_call_hook = nullptr; }
  // Passing 0 as cb makes a player without a callback. kCbArg comes back as the first value of
  // each reported event.
  static uint64_t init_player(uint32_t obj, uint32_t cb = kCb) {
    return call("cellSailPlayerInitialize2", {obj, 0x1234, cb, kCbArg});
  }
  // Goes through kOut and so overwrites whatever a test left there.
  static uint32_t state(uint32_t obj) {
    EXPECT_EQ(call("cellSailPlayerGetState", {obj, kOut}), 0u);
    return guest_read32(kOut);
  }
};

TEST_F(Sail, each_command_reports_its_events_in_order_and_sets_the_state) {
  // The fill covers 1024 bytes, so the words at 508 and 512 show both sides of the cleared range.
  guest_fill(kPlayer, 0xA5, 0x400);
  ASSERT_EQ(init_player(kPlayer), 0u);
  // The first 512 bytes of the player object are cleared, no more.
  EXPECT_EQ(guest_read32(kPlayer), 0u);
  EXPECT_EQ(guest_read32(kPlayer + 508), 0u);
  EXPECT_EQ(guest_read32(kPlayer + 512), 0xA5A5A5A5u);
  EXPECT_EQ(state(kPlayer), 0u);
  tw_test_put_string(kUri, "x-cell-fs:/dev_hdd0/movie.pam");
  using ev = std::vector<uint64_t>;
  // The rows run in order on one player, so each starts from the state the previous one left. In
  // Boot, two events of major 3 enclose one of major 2, which carries the command's own argument
  // 0x99 as its second value. The later Pause puts the player back in state 4 so that Cancel can
  // be seen moving it to 5.
  struct {
    const char* name;
    std::vector<uint64_t> args;
    uint32_t state_after;
    std::vector<ev> events;
  } cases[] = {
      {"cellSailPlayerBoot", {kPlayer, 0x99}, 3, {{kCbArg, 3, 0, 1, 0}, {kCbArg, 2, 1, 0, 0x99}, {kCbArg, 3, 0, 2, 0}}},
      {"cellSailPlayerOpenStream", {kPlayer, kUri, 0, 0}, 3,
       {{kCbArg, 3, 0, 3, 0}, {kCbArg, 2, 2, 0, 0}, {kCbArg, 3, 0, 4, 0}}},
      {"cellSailPlayerStart", {kPlayer}, 5,
       {{kCbArg, 3, 0, 5, 0}, {kCbArg, 2, 10, 0, 0}, {kCbArg, 3, 0, 6, 0}, {kCbArg, 3, 0, 7, 0}, {kCbArg, 3, 0, 4, 0}}},
      {"cellSailPlayerPause", {kPlayer}, 4, {}},
      {"cellSailPlayerStop", {kPlayer}, 5, {{kCbArg, 3, 0, 7, 0}, {kCbArg, 2, 11, 0, 0}, {kCbArg, 3, 0, 4, 0}}},
      {"cellSailPlayerCloseStream", {kPlayer}, 5, {{kCbArg, 3, 0, 8, 0}, {kCbArg, 2, 3, 0, 0}, {kCbArg, 3, 0, 2, 0}}},
      {"cellSailPlayerPause", {kPlayer}, 4, {}},
      {"cellSailPlayerCancel", {kPlayer}, 5, {}},
  };
  for (auto& c : cases) {
    g_events.clear();
    // The argument lists are spelled out by count, and the last branch reads four entries. A new
    // row must have one, two or four arguments, since three would index past the vector.
    uint64_t r = c.args.size() == 1   ? call(c.name, {c.args[0]})
                 : c.args.size() == 2 ? call(c.name, {c.args[0], c.args[1]})
                                      : call(c.name, {c.args[0], c.args[1], c.args[2], c.args[3]});
    EXPECT_EQ(r, 0u) << c.name;
    EXPECT_EQ(g_events, c.events) << c.name;
    EXPECT_EQ(state(kPlayer), c.state_after) << c.name;
    EXPECT_EQ(call("cellSailPlayerIsPaused", {kPlayer}), c.state_after == 4 ? 1u : 0u) << c.name;
  }
}

TEST_F(Sail, a_hook_gone_mid_command_or_a_null_callback_skips_the_rest_of_the_events) {
  ASSERT_EQ(init_player(kPlayer), 0u);
  // Start normally reports five events. With the hook gone after the second, the other three are
  // dropped, yet the command still returns 0 and reaches state 5.
  g_drop_hook_after = 2;
  EXPECT_EQ(call("cellSailPlayerStart", {kPlayer}), 0u);
  EXPECT_EQ(g_events.size(), 2u);
  EXPECT_EQ(state(kPlayer), 5u);

  // The hook removed itself above. Without putting it back, the empty event list below would prove
  // nothing about the null callback.
  g_guest_call_hook = hook;
  g_events.clear();
  ASSERT_EQ(init_player(kPlayer + 0x1000, 0), 0u);
  EXPECT_EQ(call("cellSailPlayerBoot", {kPlayer + 0x1000, 1}), 0u);
  EXPECT_EQ(call("cellSailPlayerStart", {kPlayer + 0x1000}), 0u);
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(state(kPlayer + 0x1000), 5u);
}

// Refused players, by PS3_NO_SAIL or by a full table, are invalid for every handler.
TEST_F(Sail, refused_and_unrecorded_players_are_invalid_everywhere) {
  setenv("PS3_NO_SAIL", "", 1);
  // Both changes of the variable in this test are followed by a cache reset, so that the next init
  // sees the new setting.
  env_cache_reset();
  guest_fill(kPlayer, 0xA5, 512);
  EXPECT_EQ(init_player(kPlayer), sext(kInvalid));
  EXPECT_EQ(guest_read32(kPlayer), 0xA5A5A5A5u);
  unsetenv("PS3_NO_SAIL");
  env_cache_reset();
  // Starts at 1 to leave kPlayer as the refused player, and takes all four places in the table.
  for (uint32_t i = 1; i <= 4; ++i) ASSERT_EQ(init_player(kPlayer + i * 0x1000), 0u);
  EXPECT_EQ(init_player(kPlayer + 5 * 0x1000), 0u);  // a fifth: answered 0, not recorded
  EXPECT_EQ(init_player(0), sext(kInvalid));
  EXPECT_EQ(init_player(0xFFFFFF00u), sext(kInvalid));  // its 512 bytes leave the guest space
  // One address for each way of not being recorded: refused by the variable, turned away by the
  // full table, and out of range. The second is invalid here even though its init answered 0.
  for (uint32_t bad : {kPlayer, kPlayer + 5 * 0x1000, 0xFFFFFF00u}) {
    for (const char* name : {"cellSailPlayerBoot", "cellSailPlayerOpenStream", "cellSailPlayerCloseStream",
                             "cellSailPlayerStart", "cellSailPlayerStop", "cellSailPlayerPause",
                             "cellSailPlayerCancel", "cellSailPlayerDestroy", "cellSailPlayerSetSoundAdapter",
                             "cellSailPlayerSetGraphicsAdapter"})
      EXPECT_EQ(call(name, {bad, 0}), sext(kInvalid)) << name;
    EXPECT_EQ(call("cellSailPlayerGetState", {bad, kOut}), sext(kInvalid));
    EXPECT_EQ(call("cellSailPlayerGetStreamNum", {bad, kOut}), sext(kInvalid));
    EXPECT_EQ(call("cellSailPlayerGetStreamInfo", {bad, 0, kOut}), sext(kInvalid));
    EXPECT_EQ(call("cellSailPlayerSetRepeatMode", {bad, 2}), sext(kInvalid));
    // The answer is a flag rather than a status, so an unknown player reads as not paused instead
    // of giving an error.
    EXPECT_EQ(call("cellSailPlayerIsPaused", {bad}), 0u);
  }
  EXPECT_TRUE(g_events.empty());
  const uint32_t p = kPlayer + 0x1000;
  // On success this returns the mode passed in, not 0.
  EXPECT_EQ(call("cellSailPlayerSetRepeatMode", {p, 2}), 2u);
  EXPECT_EQ(call("cellSailPlayerSetSoundAdapter", {p, 0}), 0u);
  EXPECT_EQ(call("cellSailPlayerGetStreamInfo", {p, 0, kOut}), sext(kNoInfo));
  EXPECT_EQ(call("cellSailPlayerGetStreamInfo", {p, 0, 0}), sext(kInvalid));
  EXPECT_EQ(call("cellSailPlayerGetState", {p, 0}), sext(kInvalid));
  // A non-zero value beforehand makes the 0 read back proof that the handler wrote it.
  guest_write32(kOut, 7);
  ASSERT_EQ(call("cellSailPlayerGetStreamNum", {p, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0u);
  ASSERT_EQ(call("cellSailPlayerDestroy", {p}), 0u);
  EXPECT_EQ(call("cellSailPlayerGetState", {p, kOut}), sext(kInvalid));
}

TEST_F(Sail, init_and_player_create_follow_the_initialised_flag) {
  // Create needs cellSailInit first, unlike cellSailPlayerInitialize2, which the other tests call
  // straight after SetUp's Term.
  EXPECT_EQ(call("cellSailPlayerCreate", {0, 0, 1, 2, kOut}), sext(kNotInit));
  ASSERT_EQ(call("cellSailInit"), 0u);
  EXPECT_EQ(call("cellSailInit"), sext(kAlready));
  EXPECT_EQ(call("cellSailPlayerCreate", {0, 0, 1, 2, 0}), sext(kInvalid));
  // Handles are handed out as 0 to 3. A fifth create is an error, where a fifth
  // cellSailPlayerInitialize2 answers 0.
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(call("cellSailPlayerCreate", {0, 0, 1, 2, kOut}), 0u);
    EXPECT_EQ(guest_read32(kOut), i);
  }
  EXPECT_EQ(call("cellSailPlayerCreate", {0, 0, 1, 2, kOut}), sext(kNoFree));
  // Term and Init again clear the table.
  ASSERT_EQ(call("cellSailTerm"), 0u);
  ASSERT_EQ(call("cellSailInit"), 0u);
  ASSERT_EQ(call("cellSailPlayerCreate", {0, 0, 1, 2, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0u);
}

TEST_F(Sail, descriptors_keep_their_type_and_uri_and_hand_out_bounded_copies) {
  tw_test_put_string(kUri, "x-cell-fs:/app_home/intro.pam");
  // The refused call uses up no slot: the next create still gets descriptor 0.
  EXPECT_EQ(call("cellSailPlayerCreateDescriptor", {kPlayer, 1, 0, kUri, 0}), sext(kInvalid));
  ASSERT_EQ(call("cellSailPlayerCreateDescriptor", {kPlayer, 1, 0, kUri, kOut}), 0u);
  const uint32_t d = guest_read32(kOut);
  EXPECT_EQ(d, 0u);
  ASSERT_EQ(call("cellSailPlayerCreateDescriptor", {kPlayer, 2, 0, 0, kOut}), 0u);
  const uint32_t null_uri = guest_read32(kOut);
  ASSERT_EQ(call("cellSailDescriptorGetStreamType", {d, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 1u);
  EXPECT_EQ(call("cellSailDescriptorGetStreamType", {d, 0}), sext(kInvalid));

  // On success exactly len bytes are written: the URI cut to len - 1 characters, then zeros. The
  // URI has 29 characters, so a length of 40 gives 11 zeros and a length of 8 keeps 7 characters
  // and one zero. A descriptor made with a null URI reads as "null". Descriptor 16 is the first
  // number past the table.
  struct {
    uint32_t desc, len;
    std::string want;  // the bytes written, then 0xA5 untouched
    uint64_t result;
  } cases[] = {
      {d, 8, std::string("x-cell-") + '\0', 0},
      {d, 40, std::string("x-cell-fs:/app_home/intro.pam") + std::string(11, '\0'), 0},
      {d, 1, std::string(1, '\0'), 0},
      {null_uri, 6, std::string("null") + std::string(2, '\0'), 0},
      {d, 0, "", sext(kInvalid)},  // no byte for the terminator
      {16, 8, "", sext(kInvalid)},
  };
  for (auto& c : cases) {
    guest_fill(kBuf, 0xA5, 64);
    EXPECT_EQ(call("cellSailDescriptorGetUri", {c.desc, kBuf, c.len}), c.result) << c.len;
    std::string got(64, '\0');
    guest_read_bytes(kBuf, got.data(), 64);
    // Comparing all 64 bytes also catches a write beyond len.
    EXPECT_EQ(got, c.want + std::string(64 - c.want.size(), char(0xA5))) << c.len;
  }
  EXPECT_EQ(call("cellSailDescriptorGetUri", {d, 0, 8}), sext(kInvalid));
  guest_fill(0xFFFFFFC0u, 0xA5, 64);
  // The range check uses the length given, not the URI's size. The 29 characters would fit in the
  // last 64 bytes, but 0xFFFFFFC0 + 0x100 passes the end of the 32-bit space, so nothing is
  // written.
  EXPECT_EQ(call("cellSailDescriptorGetUri", {d, 0xFFFFFFC0u, 0x100}), sext(kInvalid));
  EXPECT_EQ(guest_read32(0xFFFFFFC0u), 0xA5A5A5A5u);

  // Descriptor 9 is within the table's range but has not been created yet, so being in range is
  // not enough.
  for (const char* name : {"cellSailPlayerAddDescriptor", "cellSailPlayerRemoveDescriptor"}) {
    EXPECT_EQ(call(name, {0, d}), 0u) << name;
    EXPECT_EQ(call(name, {0, 9}), sext(kInvalid)) << name;
  }
  for (const char* name :
       {"cellSailDescriptorCreateDatabase", "cellSailDescriptorDestroyDatabase", "cellSailDescriptorSetAutoSelection"}) {
    EXPECT_EQ(call(name, {d, 0, 0}), 0u) << name;
    EXPECT_EQ(call(name, {16, 0, 0}), sext(kInvalid)) << name;
  }
  // Descriptors 0 and 1 are already in use, so fourteen more fill the sixteen slots.
  for (uint32_t i = 2; i < 16; ++i) ASSERT_EQ(call("cellSailPlayerCreateDescriptor", {0, 0, 0, 0, kOut}), 0u);
  EXPECT_EQ(call("cellSailPlayerCreateDescriptor", {0, 0, 0, 0, kOut}), sext(kNoFree));
  ASSERT_EQ(call("cellSailPlayerDestroyDescriptor", {0, 5}), 0u);
  EXPECT_EQ(call("cellSailPlayerDestroyDescriptor", {0, 5}), sext(kInvalid));
  // Slot 5 is the only free one, so the new descriptor must take its number.
  ASSERT_EQ(call("cellSailPlayerCreateDescriptor", {0, 0, 0, 0, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 5u);
}

TEST_F(Sail, adapters_and_the_allocator_touch_only_records_inside_the_guest_space) {
  for (const char* name : {"cellSailSoundAdapterInitialize", "cellSailGraphicsAdapterInitialize"}) {
    guest_fill(kObj, 0xA5, 0x200);
    ASSERT_EQ(call(name, {kObj, 0}), 0u) << name;
    // The adapter record is 256 bytes: 252 is its last word and 256 the first one left alone. At
    // 0xFFFFFF80 only 128 bytes remain, so init refuses before clearing any of them.
    EXPECT_EQ(guest_read32(kObj + 252), 0u);
    EXPECT_EQ(guest_read32(kObj + 256), 0xA5A5A5A5u);
    EXPECT_EQ(call(name, {0, 0}), sext(kInvalid));
    guest_fill(0xFFFFFF80u, 0xA5, 0x80);
    EXPECT_EQ(call(name, {0xFFFFFF80u, 0}), sext(kInvalid));
    EXPECT_EQ(guest_read32(0xFFFFFF80u), 0xA5A5A5A5u);
  }
  EXPECT_EQ(call("cellSailGraphicsAdapterSetPreferredFormat", {kObj, 3}), 0u);
  EXPECT_EQ(call("cellSailGraphicsAdapterSetPreferredFormat", {0, 3}), sext(kInvalid));

  guest_write32(kBuf, 0x11111111);
  guest_write32(kBuf + 4, 0x22222222);
  guest_fill(kObj, 0xA5, 16);
  // A null source is accepted and leaves the allocator object as it was.
  EXPECT_EQ(call("cellSailMemAllocatorInitialize", {kObj, 0}), 0u);
  EXPECT_EQ(guest_read32(kObj), 0xA5A5A5A5u);
  ASSERT_EQ(call("cellSailMemAllocatorInitialize", {kObj, kBuf}), 0u);
  // Exactly two words are copied from the source, and the third keeps its fill.
  EXPECT_EQ(gcm_test::guest_words(kObj, 3), (std::vector<uint32_t>{0x11111111, 0x22222222, 0xA5A5A5A5}));
  EXPECT_EQ(call("cellSailMemAllocatorInitialize", {0, kBuf}), sext(kInvalid));
  // One word would fit at 0xFFFFFFFC but the eight-byte record does not. The same limit holds for
  // the source on the next line.
  EXPECT_EQ(call("cellSailMemAllocatorInitialize", {0xFFFFFFFCu, kBuf}), sext(kInvalid));
  EXPECT_EQ(call("cellSailMemAllocatorInitialize", {kObj, 0xFFFFFFFCu}), sext(kInvalid));
}
}  // namespace
