// The overlay's front door: hot keys by repeat and menu state, the speed keys, the
// super-play notice window on the overlay's clock (also past 2^31 ms of uptime), the
// captured input and its cap, the pad combination, and the start-up switches.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "game/cheat_list.h"
#include "game/cheat_thread.h"
#include "game/game_services.h"
#include "gcm/frame_clock.h"
#include "media/cell_pad.h"
#include "overlay/overlay.h"
#include "overlay/overlay_clock.h"
#include "render_live/ld_window.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {

// Windows message numbers: key down, key up, and the key down that arrives while Alt is held or
// for F10.
constexpr uint32_t kKeyDown = 0x100, kKeyUp = 0x101, kSysKeyDown = 0x104;
// Bit 30 of a key message's lParam says that the key was already down, which marks an auto-repeat.
constexpr int64_t kRepeat = int64_t(1) << 30;

// Sends one key message straight to the hook. The result is 1 when the overlay swallows it and 0
// when it is left to the rest of the window procedure.
int64_t key(uint32_t vk, bool repeat = false, uint32_t msg = kKeyDown) {
  return overlayWndProc(nullptr, msg, vk, repeat ? kRepeat : 1);
}

// Takes the lock itself, so it must not be called while the caller holds overlayInputLock.
size_t queued() {
  overlayInputLock.lock();
  size_t n = overlayInputQueue.size();
  overlayInputLock.unlock();
  return n;
}

// One key press: the speed before it, the virtual key, whether it is a repeat, and the speed
// expected after it.
struct SpeedCase {
  int32_t before;
  uint32_t vk;
  bool repeat;
  int32_t after;
};

// Key 0x76 stands for speed 2 and 0x77 for speed 6. Pressing the key of the current speed goes
// back to 1, and pressing it at another speed switches directly, as from 3 to 6. A repeat is
// swallowed but changes and prints nothing.
TEST(OverlayKeys, speed_keys_toggle_their_speed_and_ignore_auto_repeat) {
  overlay_clock_manual(5000);
  const SpeedCase cases[] = {
      {1, 0x76, false, 2}, {2, 0x76, false, 1}, {2, 0x77, false, 6}, {6, 0x77, false, 1},
      {6, 0x76, false, 2}, {3, 0x77, false, 6}, {1, 0x76, true, 1},  {2, 0x77, true, 2},
  };
  // The whole table runs with the menu closed and open, since the speed keys do not depend on it.
  for (bool open : {false, true}) {
    menuOpen.store(open);
    for (const SpeedCase& c : cases) {
      gameSpeed.store(c.before);
      // A watch per case, so the line printed by one press cannot satisfy the check of the next.
      tw_stderr_watch err;
      EXPECT_EQ(key(c.vk, c.repeat), 1);
      std::string out = err.stop();
      EXPECT_EQ(gameSpeed.load(), c.after) << c.before << " key " << c.vk << " repeat " << c.repeat;
      if (!c.repeat) {
        EXPECT_NE(out.find("[overlay] game speed x" + std::to_string(c.after) + "\n"), std::string::npos);
      } else {
        EXPECT_EQ(out, "");
      }
    }
  }
  EXPECT_EQ(queued(), 0u);  // hot keys are never queued for the menu
}

// handled is the expected result of the hook, and open_after is the menu state expected once the
// message has been taken or passed on.
struct HotKeyCase {
  const char* what;
  uint32_t msg, vk;
  bool repeat, open_before;
  int64_t handled;
  bool open_after;
};

// F2 and F6 are swallowed in either state, even as repeats, but a repeat of F2 does not toggle.
// Esc is taken only to close an open menu, and with the menu closed it goes on like a letter. A
// release of F2 is not a hot key and passes while closed.
TEST(OverlayKeys, hot_keys_work_open_or_closed_and_other_messages_pass_while_closed) {
  overlay_clock_manual(5000);
  const HotKeyCase cases[] = {
      {"F2 opens", kKeyDown, 0x71, false, false, 1, true},
      {"F2 closes", kKeyDown, 0x71, false, true, 1, false},
      {"F2 repeat", kKeyDown, 0x71, true, false, 1, false},
      {"F2 as a system key", kSysKeyDown, 0x71, false, false, 1, true},
      {"F2 release", kKeyUp, 0x71, false, false, 0, false},
      {"Esc closed", kKeyDown, 0x1B, false, false, 0, false},
      {"Esc open", kKeyDown, 0x1B, false, true, 1, false},
      {"letter closed", kKeyDown, 'A', false, false, 0, false},
      {"letter open", kKeyDown, 'A', false, true, 1, true},
      {"F6 closed", kKeyDown, 0x75, false, false, 1, false},
      {"F6 repeat open", kKeyDown, 0x75, true, true, 1, true},
  };
  for (const HotKeyCase& c : cases) {
    // Set for each row, because a row may leave the menu in the other state.
    menuOpen.store(c.open_before);
    EXPECT_EQ(key(c.vk, c.repeat, c.msg), c.handled) << c.what;
    EXPECT_EQ(menuOpen.load(), c.open_after) << c.what;
  }
}

// Covers messages on both sides of the line between captured and passed on. Double clicks of the
// left and right buttons (0x203, 0x206) differ, for instance: the first is queued and the second
// is not.
TEST(OverlayKeys, open_menu_queues_input_messages_only) {
  menuOpen.store(true);
  struct {
    uint32_t msg;
    int64_t handled;
  } cases[] = {{0x200, 1}, {0x201, 1}, {0x202, 1}, {0x203, 1}, {0x204, 1}, {0x205, 1}, {0x206, 0},
               {0x207, 1}, {0x208, 1}, {0x209, 0}, {0x20A, 1}, {0x20E, 0}, {0x20B, 0}, {0x100, 1},
               {0x101, 1}, {0x102, 1}, {0x103, 0}, {0x104, 1}, {0x105, 1}, {0x286, 1}, {0x000F, 0},
               {0x0010, 0}};
  size_t want = 0;
  for (auto& c : cases) {
    EXPECT_EQ(overlayWndProc(nullptr, c.msg, 'B', 0x00320064), c.handled) << std::hex << c.msg;
    // A swallowed message is also a queued one here, so the sum of the results is the queue length
    // to expect: 15 for this table.
    want += c.handled;
  }
  EXPECT_EQ(queued(), want);
  overlayInputLock.lock();
  EXPECT_EQ(overlayInputQueue[0].message, 0x200u);
  // The entry keeps the raw lParam, y 50 in the high word and x 100 in the low one; scaling is
  // left to the frame that replays it.
  EXPECT_EQ(overlayInputQueue[0].lParam, 0x00320064u);
  overlayInputLock.unlock();
}

// The queue holds 512 entries. When it is full, the new message is lost and the older ones stay,
// so the last lParam is 511 and not 999. The hook still answers 1, so that the overflow does not
// leak through to the window behind the menu.
TEST(OverlayKeys, the_513th_message_is_dropped_and_still_swallowed) {
  menuOpen.store(true);
  for (int i = 0; i < 512; i++) ASSERT_EQ(overlayWndProc(nullptr, 0x200, 0, i), 1);
  EXPECT_EQ(overlayWndProc(nullptr, 0x200, 0, 999), 1);
  EXPECT_EQ(queued(), 512u);
  overlayInputLock.lock();
  EXPECT_EQ(overlayInputQueue.back().lParam, 511u);
  overlayInputLock.unlock();
}

// Switch 23 decides whether F6 arms; the notice window runs on the overlay's clock.
TEST(OverlayKeys, f6_notice_window_lasts_2500_ms_even_past_2_pow_31_ms_of_uptime) {
  // The later starts lie at 2^31 and just past 2^32, where a time cut down to 32 bits would turn
  // negative or wrap around and spoil the difference.
  for (uint64_t start : {uint64_t(1000), uint64_t(1) << 31, (uint64_t(1) << 32) + 7}) {
    overlay_clock_manual(start);
    gameSpeed.store(1);
    menuOpen.store(false);
    superPlayKeyAt.store(kOverlayNever);
    speedChangedAt.store(kOverlayNever);
    // With both stamps at "never", a clock near its start must not look like a key pressed just
    // now.
    EXPECT_EQ(overlayWanted(), 0) << "nothing happened yet at " << start;
    codeSwitches.on[23].store(0);
    superPlayKeyArmed.store(7);
    EXPECT_EQ(key(0x75), 1);
    // With the switch off, the key does not merely skip arming: it also clears the 7 stored
    // before.
    EXPECT_EQ(superPlayKeyArmed.load(), 0);
    // The window excludes its end: the overlay is still wanted after 2499 ms and no longer after
    // 2500.
    overlay_clock_advance_ms(2499);
    EXPECT_NE(overlayWanted(), 0) << start;
    overlay_clock_advance_ms(1);
    EXPECT_EQ(overlayWanted(), 0) << start;
  }
  // The same key with the switch on. From here the armed state keeps the overlay wanted, without a
  // time limit.
  codeSwitches.on[23].store(1);
  tw_stderr_watch err;
  EXPECT_EQ(key(0x75), 1);
  EXPECT_NE(err.stop().find("[cheats] super play armed (F6)"), std::string::npos);
  EXPECT_EQ(superPlayKeyArmed.load(), 1);
  EXPECT_NE(overlayWanted(), 0);  // armed: the notice stays past the key's window
  overlay_clock_advance_ms(10000);
  EXPECT_NE(overlayWanted(), 0);
}

// Two separate reasons to draw: a speed other than 1 has no time limit, while the return to 1
// starts a notice that ends after exactly 2000 ms.
TEST(OverlayKeys, speed_notice_and_fast_speed_keep_the_overlay_wanted) {
  overlay_clock_manual(100);
  gameSpeed.store(1);
  EXPECT_EQ(overlayWanted(), 0);
  key(0x76);  // x2: wanted while fast
  overlay_clock_advance_ms(60000);
  EXPECT_NE(overlayWanted(), 0);
  key(0x76);  // back to 1: the "normal speed" notice for 2 s
  overlay_clock_advance_ms(1999);
  EXPECT_NE(overlayWanted(), 0);
  overlay_clock_advance_ms(1);
  EXPECT_EQ(overlayWanted(), 0);
}

// ---- pad -------------------------------------------------------------------------------

TEST(OverlayPad, l3_r3_on_port_0_toggles_on_the_edge_and_blinds_every_port) {
  // One read of a pad: the port, its button word, the menu state expected afterwards, and the
  // hook's result, which is 1 when the game is to see a neutral pad.
  struct Step {
    uint32_t port, buttons;
    bool open_after;
    uint32_t neutral;
  } steps[] = {
      {0, 0x0006, true, 1},  {0, 0x0006, true, 1},  {0, 0x2006, true, 1},  // held: one toggle
      {1, 0x0000, true, 1},  {1, 0x0006, true, 1},                         // port 1 only reads neutral
      {0, 0x0002, true, 1},  {0, 0x0006, false, 0},                        // released R3, pressed again
      {1, 0x0006, false, 0}, {0, 0x0000, false, 0}, {0, 0x0004, false, 0},
  };
  tw_stderr_watch err;
  // The steps build on each other, since the hook compares with what port 0 held before. The
  // combination is 0x0002 and 0x0004 together: adding another button while it is held does not
  // toggle, and either one alone does not open the menu. The read that closes the menu already
  // returns 0.
  for (const Step& s : steps) {
    EXPECT_EQ(overlayPadHook(s.port, s.buttons), s.neutral) << s.port << " " << std::hex << s.buttons;
    EXPECT_EQ(menuOpen.load(), s.open_after) << s.port << " " << std::hex << s.buttons;
  }
  // Reads of port 1 in between leave this value alone; only port 0 feeds the menu.
  EXPECT_EQ(padButtons.load(), 0x0004u);  // port 0's last word
  std::string out = err.stop();
  EXPECT_EQ(tw_count_of(out, "[overlay] opened\n"), 1u);
  EXPECT_EQ(tw_count_of(out, "[overlay] closed\n"), 1u);
}

TEST(OverlayPad, f2_and_the_pad_combination_toggle_the_same_flag) {
  key(0x71);
  EXPECT_TRUE(menuOpen.load());
  overlayPadHook(0, 0x0006);
  EXPECT_FALSE(menuOpen.load());
  // A read without the combination has to come in between, or the next one would count as still
  // held and toggle nothing.
  overlayPadHook(0, 0);
  overlayPadHook(0, 0x0006);
  EXPECT_TRUE(menuOpen.load());
  key(0x71);
  EXPECT_FALSE(menuOpen.load());
}

// Two guest threads reading port 0 at once: every new press toggles exactly once.
TEST(OverlayPad, concurrent_port_0_readers_toggle_once_per_press) {
  // An even number, so the menu ends up closed, as it began.
  constexpr int kPresses = 200;
  // Both threads finish one read before either starts the next. Without this, one thread could
  // report the release while the other still reports the press, and a single press would show more
  // than one edge.
  std::barrier step(2);
  auto reader = [&] {
    for (int p = 0; p < kPresses * 2; p++) {
      step.arrive_and_wait();
      // Even rounds press and odd rounds release, in both threads alike, so each press reaches the
      // hook twice.
      overlayPadHook(0, (p & 1) ? 0 : 0x0006);
    }
  };
  tw_stderr_watch err;
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  std::string out = err.stop();
  // Each toggle prints one line, so a press counted twice or missed would change the total of 200.
  EXPECT_EQ(tw_count_of(out, "[overlay] opened\n") + tw_count_of(out, "[overlay] closed\n"), size_t(kPresses));
  EXPECT_FALSE(menuOpen.load());  // an even number of presses
}

// ---- start-up ----------------------------------------------------------------------------

TEST(OverlayStart, installs_the_four_hooks_through_the_game_layer_seam) {
  ASSERT_EQ(game_overlay.start, overlayStart);
  // With neither variable set, the overlay is installed but stays closed, and nothing is printed.
  unsetenv("VESK_OVERLAY");
  unsetenv("VESK_OVERLAY_OPEN");
  env_cache_reset();
  tw_stderr_watch err;
  game_overlay.start();
  EXPECT_EQ(err.stop(), "");
  EXPECT_EQ(overlay_msg_hook, overlayWndProc);
  EXPECT_EQ(overlay_wanted_hook, overlayWanted);
  EXPECT_EQ(overlay_draw_hook, overlayDraw);
  EXPECT_EQ(pad_input_filter, overlayPadHook);
  EXPECT_FALSE(menuOpen.load());
}

// The value 0 takes precedence: the request to open is set as well and must have no effect, and
// the hooks stay null.
TEST(OverlayStart, vesk_overlay_0_installs_nothing) {
  setenv("VESK_OVERLAY", "0", 1);
  setenv("VESK_OVERLAY_OPEN", "1", 1);
  env_cache_reset();
  overlayStart();
  EXPECT_EQ(overlay_msg_hook, nullptr);
  EXPECT_EQ(overlay_wanted_hook, nullptr);
  EXPECT_EQ(overlay_draw_hook, nullptr);
  EXPECT_EQ(pad_input_filter, nullptr);
  EXPECT_FALSE(menuOpen.load());
}

TEST(OverlayStart, vesk_overlay_open_1_opens_once_and_marks_the_cheat_model_stale) {
  setenv("VESK_OVERLAY_OPEN", "1", 1);
  unsetenv("VESK_OVERLAY");
  env_cache_reset();
  // Cleared first, so that finding it set afterwards shows that opening the menu did it.
  cheatModelStale.store(false);
  tw_stderr_watch err;
  overlayStart();
  EXPECT_EQ(err.stop(), "[overlay] opened\n");
  EXPECT_TRUE(menuOpen.load());
  EXPECT_TRUE(cheatModelStale.load());
  // Port 2 with no buttons pressed: an open menu neutralises other ports too, and not only the one
  // that can toggle it.
  EXPECT_EQ(overlayPadHook(2, 0), 1u);
  setOverlayOpen(true);  // already open: nothing printed
  tw_stderr_watch err2;
  setOverlayOpen(false);
  EXPECT_EQ(err2.stop(), "[overlay] closed\n");
}

}  // namespace
