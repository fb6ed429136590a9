// The lists, training, staff and team colour tabs drawn in the test's own ImGui
// context over a zeroed game data area, hand-filled text tables and a fresh working
// directory for the save set's settings files.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include "game/game_text.h"
#include "game/save_sets.h"
#include "overlay/main_window.h"
#include "tests/game/game_reset.h"
#include "tests/game/game_test_dir.h"
#include "tests/overlay/imgui_headless.h"

class SettingsTab : public ::testing::Test {
 protected:
  explicit SettingsTab(std::function<void()> panel) : panel_(std::move(panel)) {}
  void SetUp() override {
    game_test_reset();
    game_text_reset();
    gameTextLoaded = 1;  // the tables hold what each test puts in them
    main_window_reset();
    statusState = status_log_state{};
  }
  std::string frame() { return ui.frame(panel_); }
  // Presses the item under the tab's window (each piece of path an ID scope) and
  // draws the frame in which it is pressed.
  std::string click(std::initializer_list<const char*> path) {
    imgui_headless::click(imgui_headless::id(imgui_headless::window("T"), path));
    return frame();
  }
  // The item under the tab's integer ID scope n, then the string scopes of path.
  std::string click_in(int n, std::initializer_list<const char*> path) {
    ImGuiID id = ImHashData(&n, sizeof n, imgui_headless::window("T")->ID);
    for (const char* p : path) id = ImHashStr(p, 0, id);
    imgui_headless::click(id);
    return frame();
  }
  std::string click_in(int n, const char* label) { return click_in(n, {label}); }
  // The same in the open combo's popup.
  std::string pick(std::initializer_list<const char*> path) {
    imgui_headless::click(imgui_headless::id(imgui_headless::window("##Combo_00"), path));
    return frame();
  }
  int status_count(const std::string& text) const {
    int n = 0;
    for (const status_entry& e : statusState.history) n += e.text == text;
    return n;
  }
  // The file present but unreadable (a directory in its place).
  static void make_unreadable(const std::string& path) { std::filesystem::create_directories(path); }

  game_test_dir dir{"tw_settings_tab_"};
  imgui_headless ui;

 private:
  std::function<void()> panel_;
};
