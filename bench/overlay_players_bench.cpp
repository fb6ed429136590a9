// One frame of the players tab with every ability header open and a players.txt of
// 2,000 lines, against a bare ImGui frame of the same widgets drawn from constant
// values (no file read, no guest read, no edit lookups).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/guest_mem.h"
#include "game/game_text.h"
#include "overlay/main_window.h"
#include "overlay/players_panel.h"
#include "overlay/players_roster.h"
#include "overlay/tab_layout.h"
#include "tests/overlay/imgui_headless.h"
#include "tests/support/guest_fixture.h"

namespace {

struct players_scene {
  players_scene() {
    tw_test_guest_space();
    dir = std::filesystem::temp_directory_path() / "tw_players_bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "cheats");
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    for (uint32_t a = 0x00EE0000; a < 0x00EF0000; a += 0x10000) guest_fill(a, 0, 0x10000);
    gameTextLoaded = 1;
    for (int s = 0; s < 38; ++s) {
      const uint32_t id = 100 + uint32_t(s), r = playerSlotAddress(s);
      guest_write32(r, id);
      guest_write32(r + 0x204, uint32_t(s % 11));
      guest_write8(r + 5, uint8_t(18 + s % 15));
      playerNames[int32_t(id)] = "선수 " + std::to_string(id);
      guest_write8(0x00C7D6CC + id * 60 + 19, uint8_t(s % 4));
    }
    // 2,000 lines: 60 of the selected player, the rest spread over other ids.
    std::ofstream f("cheats/players.txt", std::ios::binary);
    for (int i = 0; i < 2000; ++i) {
      const uint32_t id = i < 60 ? 100 : 200 + uint32_t(i % 400);
      f << id << "\ta" << (i % 46) << "\t" << (i % 100) << "\t" << (i % 2) << "\r\n";
    }
  }
  ~players_scene() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir, old;
};

// Opens the three closed ability headers of the player panel.
void open_abilities(imgui_headless& ui) {
  ui.frame(playersPanel);
  for (const char* h : {"포지션 적성", "전술 이해", "포메이션 이해"}) {
    imgui_headless::click(imgui_headless::id(imgui_headless::window("T/player_"), {h}));
    ui.frame(playersPanel);
  }
}

void BM_players_panel_frame(benchmark::State& state) {
  players_scene scene;
  imgui_headless ui;
  open_abilities(ui);
  for (auto _ : state) benchmark::DoNotOptimize(ui.frame(playersPanel, false).size());
}
BENCHMARK(BM_players_panel_frame)->Unit(benchmark::kMicrosecond);

// The same widgets: 38 roster rows, the head, 4 + 1 multiplier rows, 8 basic rows and
// 92 ability rows, each with its text, input, box and buttons.
void bare_frame() {
  static int inputs[200] = {};
  static bool boxes[200] = {};
  ImGui::BeginChild("roster", ImVec2(fontUnits(330), 0), true, ImGuiWindowFlags_HorizontalScrollbar);
  for (int s = 0; s < 38; ++s) {
    char label[64];
    std::snprintf(label, sizeof label, "%02d  GK   선수 %d  ·  20세  ·  #0  ·  등급 1##slot%d", s + 1, 100 + s, s);
    ImGui::Selectable(label, s == 0);
  }
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("player", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::Text("%s  (선수 ID %u, %d번 칸)", "선수 100", 100u, 1);
  for (const char* b : {"새로고침", "전부 고정", "전부 한 번만", "전체 선수에 적용", "전부 해제"}) {
    sameLineIfFits(ImGui::CalcTextSize(b).x);
    ImGui::SmallButton(b);
  }
  ImGui::CollapsingHeader("플레이스타일·스킬");
  for (const char* h : {"선수별 배수 (이 선수만)", "기본", "능력", "포지션 적성", "전술 이해", "포메이션 이해"}) {
    ImGui::SetNextItemOpen(true);
    if (!ImGui::CollapsingHeader(h)) continue;
  }
  for (int i = 0; i < 105; ++i) {
    ImGui::PushID(i);
    ImGui::TextUnformatted("능력");
    ImGui::SameLine(fontUnits(200));
    ImGui::TextDisabled("%s", "지금 50 / 한계 60");
    ImGui::SameLine(fontUnits(360));
    ImGui::SetNextItemWidth(fontUnits(120));
    ImGui::InputInt("##v", &inputs[i], 1, 10);
    ImGui::SameLine();
    ImGui::Checkbox("고정", &boxes[i]);
    ImGui::SameLine();
    ImGui::SmallButton("적용");
    ImGui::PopID();
  }
  ImGui::EndChild();
}

void BM_players_bare_widgets_frame(benchmark::State& state) {
  imgui_headless ui;
  ui.frame(bare_frame);
  for (auto _ : state) benchmark::DoNotOptimize(ui.frame(bare_frame, false).size());
}
BENCHMARK(BM_players_bare_widgets_frame)->Unit(benchmark::kMicrosecond);

}  // namespace
