// The main window in driven frames: the speed choice and its notice, the zoom and
// layout buttons, the window's place, the preset tab, save-set changes, the refresh
// button, the facilities line and the status log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "game/cheat_list.h"
#include "game/cheat_thread.h"
#include "game/save_sets.h"
#include "gcm/frame_clock.h"
#include "overlay/cheat_menu.h"
#include "overlay/main_window.h"
#include "overlay/overlay.h"
#include "overlay/overlay_clock.h"
#include "tests/game/game_test_dir.h"
#include "tests/overlay/overlay_frames.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/stderr_watch.h"
#include "tests/support/test_util.h"

namespace {
// Each test starts from a reset overlay and a game directory of its own, where the relative
// cheats/ paths of the tests lead. The tab variable is unset on both sides of a test so that it
// cannot select a tab in another one.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VESK_OVERLAY_TAB");
    overlay_test_reset();
    dir_ = std::make_unique<game_test_dir>("tw_main_window_");
  }
  void TearDown() override {
    dir_.reset();
    ::unsetenv("VESK_OVERLAY_TAB");
  }
  std::unique_ptr<game_test_dir> dir_;
};

TEST_F(MainWindow, speed_radios_store_the_speed_print_it_and_show_the_notice) {
  overlay_frames f;
  menuOpen.store(true);
  f.frames(2);
  struct Case {
    const char* label;
    int speed;
    const char* notice;
  };
  // The last case returns to normal speed, and the timing checks after the loop rely on that
  // notice being the current one.
  const Case cases[] = {{"x3", 3, ">> 게임 속도 x3   (F7 / F8: 끄기)"},
                        {"터보 (x6)", 6, ">> 게임 속도 x6"},
                        {"x2", 2, ">> 게임 속도 x2"},
                        {"x4", 4, ">> 게임 속도 x4"},
                        {"보통", 1, "게임 속도 보통"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    overlay_clock_advance_ms(5000);
    tw_stderr_watch w;
    ASSERT_TRUE(f.click(kMenu, c.label, "게임 속도"));
    EXPECT_EQ(gameSpeed.load(), c.speed);
    // Exactly one line may be printed for a click, even though the menu is drawn over several
    // frames.
    EXPECT_EQ(tw_count_of(w.stop(), "[overlay] game speed x" + std::to_string(c.speed) + "\n"), 1u);
    f.frames(2);  // the notice begins next frame, and a window that sizes itself shows from its second
    // Drawn text is compared without spaces and as a substring, so a notice may carry more than
    // the words listed.
    EXPECT_NE(f.text(kNotice).find(no_spaces(c.notice)), std::string::npos) << f.text(kNotice);
  }
  // Back to normal: the notice says so for 2 s, then nothing is drawn with the menu closed.
  menuOpen.store(false);
  // The limit is checked to the millisecond: 1998 + 1 = 1999 ms after the click the notice is
  // still drawn, and at 2000 ms it is gone.
  overlay_clock_advance_ms(1998);
  f.frame();
  overlay_clock_advance_ms(1);
  f.frame();
  EXPECT_EQ(f.text(kNotice), no_spaces("게임 속도 보통") + "\n");
  EXPECT_EQ(f.window(kMenu), nullptr);
  overlay_clock_advance_ms(1);
  f.frame();
  EXPECT_EQ(f.window(kNotice), nullptr);
  EXPECT_EQ(f.window(kMenu), nullptr);
}

TEST_F(MainWindow, the_pad_picks_a_speed_with_the_d_pad_and_circle) {
  overlay_frames f;
  setOverlayOpen(true);
  f.frames(3);
  tw_stderr_watch w;
  // Each button is held for five frames and then released for five, so navigation sees a full
  // press and release before the next button. The move goes from 보통 to x2.
  for (uint32_t button : {0x0020u, 0x2000u}) {  // D-pad right, then Circle
    f.pad = button;
    f.frames(5);
    f.pad = 0;
    f.frames(5);
  }
  EXPECT_EQ(gameSpeed.load(), 2);
  // Circle stays down for five frames but must choose the speed only once.
  EXPECT_EQ(tw_count_of(w.stop(), "[overlay] game speed x2\n"), 1u);
}

TEST_F(MainWindow, super_play_notices_follow_the_key_and_the_switch) {
  overlay_frames f;
  // F6 refused while the switch is off: the hint for 2.5 s.
  superPlayKeyAt.store(overlay_tick_ms());
  superPlayKeyArmed.store(0);
  // The hint is still there at 2499 ms and gone at 2500 ms.
  overlay_clock_advance_ms(2499);
  f.frames(2);
  EXPECT_NE(f.text(kNotice).find(no_spaces("치트 목록의 '슈퍼플레이 F6' 스위치를 켜야 작동")), std::string::npos);
  overlay_clock_advance_ms(1);
  f.frame();
  EXPECT_EQ(f.window(kNotice), nullptr);
  // Armed: the waiting text for as long as the game layer says so.
  codeSwitches.on[23].store(1);
  superPlay.armed.store(1);
  superPlay.armedAt.store(overlay_tick_ms());
  f.frames(2);
  EXPECT_EQ(f.text(kNotice), no_spaces("슈퍼플레이 대기 (F6): 우리 팀의 다음 플레이에서 스킬 발동") + "\n");
  // A forced play: its text for 3 s.
  superPlay.armed.store(0);
  // The armed flag is cleared first, because the check below wants the forced text alone, without
  // the waiting text.
  superPlay.forced.store(1);
  superPlay.forcedAt.store(overlay_tick_ms());
  f.frame();
  // One frame is enough here, since the notice window is already on screen from the armed text;
  // only a window that has just appeared needs a second.
  EXPECT_EQ(f.text(kNotice), no_spaces("슈퍼플레이 발동!") + "\n");
  overlay_clock_advance_ms(3000);
  f.frame();
  EXPECT_EQ(f.window(kNotice), nullptr);
}

TEST_F(MainWindow, zoom_buttons_step_by_tenths_inside_their_range) {
  struct Case {
    float from;
    const char* button;
    float to;
    const char* shown;
  };
  // Besides plain steps, the cases cover both ends of the range, 0.6 and 2.0. From 1.94 a step
  // would give 2.04 and from 0.65 it would give 0.55, so both must stop on the limit.
  const Case cases[] = {{1.0f, "글자 +", 1.1f, "110%"}, {2.0f, "글자 +", 2.0f, "200%"}, {0.6f, "글자 -", 0.6f, "60%"},
                        {1.0f, "글자 -", 0.9f, "90%"},  {1.94f, "글자 +", 2.0f, "200%"}, {0.65f, "글자 -", 0.6f, "60%"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    overlay_frames f;
    textZoom = c.from;
    menuOpen.store(true);
    f.frames(2);
    ASSERT_TRUE(f.click(kMenu, c.button));
    EXPECT_FLOAT_EQ(textZoom, c.to);
    EXPECT_GT(GImGui->SettingsDirtyTimer, 0.0f);  // the ini is saved after its delay
    // The new zoom reaches the drawn percentage and the font scale in the frame after the click.
    f.frame();
    // The percentage is drawn between the two buttons, so the expected text runs through all
    // three.
    EXPECT_NE(f.text(kMenu).find(std::string("글자-") + c.shown + "글자+"), std::string::npos) << f.text(kMenu);
    EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, c.to);
  }
}

TEST_F(MainWindow, default_window_is_centred_and_sized_from_the_screen) {
  struct Case {
    int w, h;
    float x, y, sw, sh;
  };
  // The default is 92% of the width and 90% of the height, at most 1400 by 900. For 1280x720 that
  // gives 1177.6 by 648 at ((1280 - 1177.6) / 2, (720 - 648) / 2) = (51.2, 36). For 1920x1080 it
  // would be 1766.4 by 972, so both limits apply and the place is (260, 90).
  const Case cases[] = {{1280, 720, 51.2f, 36.0f, 1177.6f, 648.0f}, {1920, 1080, 260.0f, 90.0f, 1400.0f, 900.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    // The width reset flags set at the end of one case must be cleared, or the check after "화면 가득"
    // would fail in the next.
    overlay_test_reset();
    overlay_frames f(c.w, c.h);
    menuOpen.store(true);
    f.frames(2);
    ImGuiWindow* w = f.window(kMenu);
    ASSERT_NE(w, nullptr);
    EXPECT_NEAR(w->Pos.x, c.x, 1.0f);
    EXPECT_NEAR(w->Pos.y, c.y, 1.0f);
    EXPECT_NEAR(w->Size.x, c.sw, 1.0f);
    EXPECT_NEAR(w->Size.y, c.sh, 1.0f);
    // "화면 가득" fills the screen; "기본 크기" goes back and asks the panes to reset.
    ASSERT_TRUE(f.click(kMenu, "화면 가득"));
    f.frame();
    EXPECT_EQ(w->Pos.x, 0.0f);
    EXPECT_EQ(w->Pos.y, 0.0f);
    EXPECT_EQ(w->Size.x, float(c.w));
    EXPECT_EQ(w->Size.y, float(c.h));
    // Filling the screen leaves the pane widths alone; only the default size button asks for their
    // reset.
    EXPECT_FALSE(rosterWidthReset);
    ASSERT_TRUE(f.click(kMenu, "기본 크기"));
    f.frame();
    EXPECT_NEAR(w->Pos.x, c.x, 1.0f);
    EXPECT_NEAR(w->Size.y, c.sh, 1.0f);
    EXPECT_TRUE(rosterWidthReset);
    EXPECT_TRUE(listsWidthReset);
  }
}

TEST_F(MainWindow, windows_moved_off_screen_are_pulled_back) {
  struct Case {
    float x, y, want_x, want_y;
  };
  // This is the default width on a 1280 pixel screen, needed to place the window by its right
  // edge.
  const float w = 1177.6f;
  // The wanted places follow from a 1280x720 screen: 1280 - 120 = 1160 on the right, 720 - 40 =
  // 680 at the bottom, and 120 - w on the left, which puts the right edge at 120.
  const Case cases[] = {
      {1230, 36, 1160, 36},               // only 50 px left on screen: 120 stay
      {-w + 50, 36, 120 - w, 36},         // only 50 px right of the left edge
      {51.2f, 900, 51.2f, 680},           // below the screen: the top 40 px above its bottom
      {51.2f, -30, 51.2f, 0},             // above the screen top
      {100, 100, 100, 100},               // on screen: left alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    overlay_frames f;
    menuOpen.store(true);
    f.frames(2);
    const std::string name = f.window(kMenu)->Name;
    // The move is made inside a frame, by the window's full name, and the place is checked after
    // one more frame, when the menu has had its chance to correct it.
    f.frame([&] { ImGui::SetWindowPos(name.c_str(), ImVec2(c.x, c.y)); });
    f.frame();
    EXPECT_NEAR(f.window(kMenu)->Pos.x, c.want_x, 1.0f);
    EXPECT_NEAR(f.window(kMenu)->Pos.y, c.want_y, 1.0f);
  }
}

TEST_F(MainWindow, preset_tab_selects_a_tab_in_the_first_visible_frame_only) {
  struct Case {
    const char* value;  // null: unset
    int tab;
  };
  // Values 3 and 5 name existing tabs. 9 and -1 are outside the range and leave the first tab
  // open, just as an unset variable does.
  const Case cases[] = {{"3", 3}, {"5", 5}, {"9", 0}, {"-1", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    overlay_test_reset();
    if (c.value)
      ::setenv("VESK_OVERLAY_TAB", c.value, 1);
    else
      ::unsetenv("VESK_OVERLAY_TAB");
    // The variable changes within one test here, so the cached value has to be dropped for each
    // case.
    env_cache_reset();
    overlay_frames f;
    menuOpen.store(true);
    f.frames(3);
    EXPECT_EQ(currentTab.load(), c.tab);
    // The preset is used up by now, for an ignored value too, so that it cannot override a later
    // click.
    EXPECT_EQ(presetTab.load(), -1);
  }
  // Afterwards the user's choice stands.
  overlay_frames& f = *new overlay_frames;
  // This owns the driver and frees it at the end of the test; f only refers to it. The menu is
  // still open from the last case of the loop.
  std::unique_ptr<overlay_frames> own(&f);
  f.frames(2);
  ASSERT_TRUE(f.click(kMenu, "스태프", "연습스태프"));
  f.frames(3);
  EXPECT_EQ(currentTab.load(), 4);
}

TEST_F(MainWindow, a_new_save_set_or_an_opening_reloads_the_cheat_list) {
  game_test_put("cheats/TRUV58310.txt", "_V0 A\n");
  overlay_frames f;
  f.frame();
  EXPECT_TRUE(cheatMenu.entries.empty());  // closed: nothing read
  menuOpen.store(true);
  f.frame();
  ASSERT_EQ(cheatMenu.entries.size(), 1u);
  EXPECT_NE(f.text(kMenu).find(no_spaces("이 설정: 타이틀·에디트 (공통 설정)")), std::string::npos);
  game_test_put("cheats/TRUV58310.txt", "_V0 A\n_V0 B\n");
  f.frame();
  // Changing the file on disk is not noticed while the menu stays open.
  EXPECT_EQ(cheatMenu.entries.size(), 1u);
  SaveSet.store(-1);
  // The raised generation is what tells the menu that the save set changed, and the list is read
  // again in the next frame.
  saveSetGeneration.fetch_add(1);
  f.frame();
  EXPECT_EQ(cheatMenu.entries.size(), 2u);
  f.frame();
  EXPECT_NE(f.text(kMenu).find(no_spaces("이 설정: 새 게임 (아직 저장 안 함)")), std::string::npos);
  game_test_put("cheats/TRUV58310.txt", "_V0 C\n");
  // A frame has to run while the menu is closed, so that the following one sees it opening. The
  // generation is not raised this time, so the opening alone brings in the new list.
  setOverlayOpen(false);
  f.frame();
  setOverlayOpen(true);
  f.frame();
  ASSERT_EQ(cheatMenu.entries.size(), 1u);
  EXPECT_EQ(cheatMenu.entries[0].name, "C");
}

TEST_F(MainWindow, refresh_acts_on_the_tab_shown) {
  struct Case {
    const char* tab;
    const char* file;  // rewritten with CR LF; null: none
    const char* status;
  };
  // Each tab's refresh leaves its own trace: the cheat tab reads the cheat list again, while the
  // others rewrite their settings file. The files start with plain LF, so CR LF afterwards shows
  // which one was written.
  const Case cases[] = {
      {"치트", nullptr, "치트 목록과 설정을 다시 읽음"},
      {"선수", "players.txt", "선수 목록과 값 칸을 게임에서 다시 읽고, 한 번만 쓰는 편집을 다시 씀"},
      {"스태프", "lists.txt", "목록을 다시 읽고, 고른 이름을 게임에 다시 넣음"},
      {"팀컬러", "lists.txt", "목록을 다시 읽고, 고른 이름을 게임에 다시 넣음"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    overlay_test_reset();
    game_test_put("cheats/TRUV58310.txt", "_V0 A\n");
    game_test_put("cheats/players.txt", "1234\tb217\t7\t0\n");
    game_test_put("cheats/lists.txt", "c\t2\t500\t1\n");
    overlay_frames f;
    menuOpen.store(true);
    f.frames(2);
    ASSERT_TRUE(f.click(kMenu, c.tab, "연습스태프"));
    // The second cheat is added after the tab was chosen, so only a refresh on the cheat tab can
    // raise the count from 1 to 2.
    game_test_put("cheats/TRUV58310.txt", "_V0 A\n_V0 B\n");
    ASSERT_TRUE(f.click(kMenu, "새로고침"));
    f.frame();
    EXPECT_EQ(statusState.lastText, c.status);
    EXPECT_EQ(statusState.lastError, 0);
    EXPECT_EQ(game_test_get("cheats/players.txt"),
              std::string(c.file && std::string(c.file) == "players.txt" ? "1234\tb217\t7\t0\r\n" : "1234\tb217\t7\t0\n"));
    EXPECT_EQ(game_test_get("cheats/lists.txt"),
              std::string(c.file && std::string(c.file) == "lists.txt" ? "c\t2\t500\t1\r\n" : "c\t2\t500\t1\n"));
    EXPECT_EQ(cheatMenu.entries.size(), c.file ? 1u : 2u);
    // Only the player tab asks for the styles to be loaded again.
    EXPECT_EQ(styleReloadRequest, std::string(c.tab) == "선수");
  }
}

TEST_F(MainWindow, refresh_leaves_an_unreadable_settings_file_alone) {
  // A directory in place of the file makes reading it fail, and it would be visible if the refresh
  // had replaced it.
  std::filesystem::create_directories("cheats/lists.txt");
  overlay_frames f;
  menuOpen.store(true);
  f.frames(2);
  ASSERT_TRUE(f.click(kMenu, "목록", "연습스태프"));
  ASSERT_TRUE(f.click(kMenu, "새로고침"));
  EXPECT_TRUE(std::filesystem::is_directory("cheats/lists.txt"));
  EXPECT_EQ(statusState.lastError, 1);
  EXPECT_NE(statusState.lastText.find("cheats/lists.txt"), std::string::npos);
}

TEST_F(MainWindow, facilities_count_the_built_slots_once_guest_memory_holds_them) {
  tw_test_guest_space();
  overlay_frames f;
  menuOpen.store(true);
  f.frames(2);
  // Other tests in the same process may already have committed this memory, so the line is
  // expected exactly when it is readable. The range holds two runs of 27 slots of 6 bytes: 2 * 27
  // * 6 = 324 = 0x144.
  const bool committed = vm_peek_ok(0x00EE7B64, 0x144);
  EXPECT_EQ(f.text(kMenu).find(no_spaces("설치한 시설")) != std::string::npos, committed);
  guest_fill(0x00EE7B00, 0, 0x200);
  // Slots 0 and 26 are the first and last of the stadium run. Any first byte other than zero
  // counts as built, here 7 and below 1.
  for (uint32_t i : {0u, 5u, 26u}) guest_fill(0x00EE7B64 + 6 * i, 7, 1);
  guest_fill(0x00EE7B65, 9, 1);  // between slots: not counted
  // The clubhouse run follows the stadium's directly: 0x00EE7B64 + 27 * 6 = 0x00EE7C06.
  for (uint32_t i : {3u, 4u}) guest_fill(0x00EE7C06 + 6 * i, 1, 1);
  f.frame();
  EXPECT_NE(f.text(kMenu).find(no_spaces("설치한 시설: 구장 3/27칸 · 클럽하우스 2/27칸")), std::string::npos)
      << f.text(kMenu);
}

TEST_F(MainWindow, status_log_keeps_twelve_and_lists_them_newest_first) {
  overlay_frames f;
  menuOpen.store(true);
  f.frames(2);
  EXPECT_NE(f.text(kMenu).find(no_spaces("적용·해제 결과가 여기에 남습니다.")), std::string::npos);
  for (int i = 1; i <= 13; ++i) {
    // The last message is an error and holds "%d", which must be drawn as it stands and not taken
    // as a format.
    statusLog("m" + std::to_string(i) + (i == 13 ? " 100%d" : ""), i == 13);
    overlay_clock_advance_ms(1000);
  }
  ASSERT_EQ(statusState.history.size(), 12u);
  // The thirteenth entry pushes out the oldest, m1; the front of the history is the oldest one
  // kept.
  EXPECT_EQ(statusState.history.front().text, "m2");
  f.frame();
  EXPECT_NE(f.text(kMenu).find(no_spaces("m13 100%d(1초 전, 마우스를 올리면 지난 기록)")), std::string::npos);
  std::optional<ImVec2> at = f.find(kMenu, "m13");
  ASSERT_TRUE(at);
  f.hover(*at);
  f.frame();
  std::string want;
  // The clock moves one second after each message, so message i is 14 - i seconds old: m13 is 1
  // second old and m2 is 12.
  for (int i = 13; i >= 2; --i)
    want += std::to_string(14 - i) + "초전m" + std::to_string(i) + (i == 13 ? "100%d" : "") + "\n";
  EXPECT_EQ(f.text("##Tooltip"), want);
}
}  // namespace
