// The main window and the status log.
#include "overlay/main_window.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/env.h"
#include "core/vm.h"
#include "game/cheat_thread.h"
#include "game/save_sets.h"
#include "game/settings_files.h"
#include "gcm/frame_clock.h"
#include "overlay/cheat_menu.h"
#include "overlay/imgui_compat.h"
#include "overlay/overlay.h"
#include "overlay/overlay_clock.h"
#include "overlay/tab_panels.h"

// The frame clock draws until the process ends: the objects it reads are never destroyed.
status_log_state& statusState = *new status_log_state;
std::atomic<float> statusAreaHeight{0};
std::atomic<int> layoutRequest{0};
bool rosterWidthReset = false, listsWidthReset = false;
bool styleReloadRequest = false;
std::atomic<int> currentTab{0};
std::atomic<int> presetTab{-2};
std::atomic<int32_t> shownSaveSetGeneration{-1};
std::string& shownSaveSetLabel = *new std::string;

namespace {
// Two back-to-back tables of 27 six-byte records: 27 * 6 is 0xA2, and 0x00EE7B64 + 0xA2 is the
// clubhouse start. Together they span 0x144 (324) bytes.
constexpr uint32_t kStadiumSlots = 0x00EE7B64, kClubhouseSlots = 0x00EE7C06;
constexpr uint32_t kFacilitiesSize = 0x00EE7CA8 - kStadiumSlots;

int64_t seconds_since(int64_t ns) { return (int64_t(overlay_clock_ns()) - ns) / 1000000000; }

// The new zoom shows from the next frame, since this frame's scale is already set. Marking the ini
// dirty is what gets the value saved.
void zoom_by(float step) {
  textZoom = overlayZoomStep(textZoom, step);
  ImGui::MarkIniSettingsDirty();
}

void tooltip(const char* text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

// Drawn whether or not the menu is open, so a hot key pressed during play still gets an answer on
// screen.
void speed_notice(float width) {
  const int speed = gameSpeed.load();
  const int super = superPlayNotice();
  const bool speed_recent = overlayWithin(speedChangedAt, 2000);
  const bool key_recent = overlayWithin(superPlayKeyAt, 2500);
  // A recent change counts even at speed 1, so switching back to normal is confirmed for two
  // seconds before the notice goes.
  if (!(speed > 1 || speed_recent || key_recent || super)) return;
  ImGui::SetNextWindowPos(ImVec2(width - 16.0f, 16.0f), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
  ImGui::SetNextWindowBgAlpha(0.55f);
  if (ImGui::Begin("##speed", nullptr, imgui_compat::kNoticeWindowFlags)) {
    if (speed >= 2)
      ImGui::Text(">> 게임 속도 x%d   (F7 / F8: 끄기)", speed);
    else if (speed_recent)
      ImGui::TextUnformatted("게임 속도 보통");
    // The live super-play states 1 and 2 come first; the hint about the switch is left for a
    // recent key press that found it off.
    if (super == 1)
      ImGui::TextUnformatted("슈퍼플레이 대기 (F6): 우리 팀의 다음 플레이에서 스킬 발동");
    else if (super == 2)
      ImGui::TextUnformatted("슈퍼플레이 발동!");
    else if (key_recent && superPlayKeyArmed.load() == 0)
      ImGui::TextUnformatted("슈퍼플레이 (F6): 치트 목록의 '슈퍼플레이 F6' 스위치를 켜야 작동");
  }
  // ImGui wants End after every Begin, even one that returned false.
  ImGui::End();
}

// Must run before the menu's Begin, because the SetNextWindow calls act on the next window begun.
// On a 1920 x 1080 screen the default is 1400 x 900, centred by the 0.5 pivot.
void place_window(float width, float height) {
  const float w = width, h = height;
  const int request = layoutRequest.load();
  if (request == 2) {
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always, ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(w, h), ImGuiCond_Always);
  } else {
    // FirstUseEver yields to a position and size already saved in the ini; only the default-size
    // button forces them.
    const ImGuiCond cond = request == 1 ? ImGuiCond_Always : ImGuiCond_FirstUseEver;
    ImGui::SetNextWindowSize(ImVec2(std::min(0.92f * w, 1400.0f), std::min(0.9f * h, 900.0f)), cond);
    ImGui::SetNextWindowPos(ImVec2(w / 2, h / 2), cond, ImVec2(0.5f, 0.5f));
  }
  // A request lasts one frame. Left set, its Always condition would pin the window and the user
  // could no longer drag or resize it.
  layoutRequest.store(0);
  // The minimum is capped by the screen so that it cannot exceed the maximum on a small one.
  ImGui::SetNextWindowSizeConstraints(ImVec2(std::min(420.0f, w), std::min(260.0f, h)), ImVec2(w, h));
}

// Keeps at least 120 pixels of the window's width on screen and its title bar within reach. With a
// 1400-wide window the lowest x is 120 - 1400 = -1280, so one dragged to -1350 comes back to
// -1280. Works on the current window, so it belongs between Begin and End.
void pull_back_on_screen(float width, float height) {
  const ImVec2 pos = ImGui::GetWindowPos();
  const float w = ImGui::GetWindowWidth();
  const float x = std::max(120.0f - w, std::min(width - 120.0f, pos.x));
  const float y = std::max(0.0f, std::min(height - 40.0f, pos.y));
  if (x != pos.x || y != pos.y) ImGui::SetWindowPos(ImVec2(x, y), ImGuiCond_Always);
}

void speed_row() {
  static const int speeds[] = {1, 2, 3, 4, 6};
  static const char* const labels[] = {"보통", "x2", "x3", "x4", "터보 (x6)"};
  ImGui::TextUnformatted("게임 속도");
  const int now = gameSpeed.load();
  for (int i = 0; i < 5; ++i) {
    ImGui::SameLine();
    if (ImGui::RadioButton(labels[i], now == speeds[i])) overlaySetGameSpeed(speeds[i]);
  }
  ImGui::SameLine();
  ImGui::TextDisabled("(빠르면 소리가 빨라지거나 끊길 수 있음)");
}

// Sets the group flush right on the speed row, which needs its total width before anything is
// drawn.
void zoom_group() {
  static const char* const kZoomTip = "글자와 칸 크기 (Ctrl+마우스 휠로도 조절, 60~200%)";
  static const char* const kLayoutTip =
      "창은 제목줄을 끌어 옮기고 가장자리·모서리를 끌어 크기 조절. 왼쪽 목록은 오른쪽 테두리를 끌어 넓힘. 다음 실행에도 남음.";
  const ImGuiStyle& style = ImGui::GetStyle();
  char percent[16];
  std::snprintf(percent, sizeof percent, "%d%%", int(std::lround(textZoom * 100.0f)));
  // Five items have four gaps. The labels measured here must match the buttons drawn below, or the
  // alignment drifts.
  float width = 4 * style.ItemSpacing.x + ImGui::CalcTextSize(percent).x;
  for (const char* b : {"글자 -", "글자 +", "기본 크기", "화면 가득"})
    width += ImGui::CalcTextSize(b).x + 2 * style.FramePadding.x;
  // The room left on the line of the last item.
  const float room = ImGui::GetContentRegionMaxAbs().x - (ImGui::GetItemRectMax().x + style.ItemSpacing.x);
  // With spacing 8, room 500 and width 300 the gap is 208, which ends the group at the right edge.
  // When it does not fit, SameLine is skipped and the group takes a line of its own.
  if (width <= room) ImGui::SameLine(0, style.ItemSpacing.x + room - width);
  if (ImGui::SmallButton("글자 -")) zoom_by(-0.1f);
  tooltip(kZoomTip);
  ImGui::SameLine();
  ImGui::TextUnformatted(percent);
  ImGui::SameLine();
  if (ImGui::SmallButton("글자 +")) zoom_by(0.1f);
  tooltip(kZoomTip);
  ImGui::SameLine();
  if (ImGui::SmallButton("기본 크기")) {
    layoutRequest.store(1);
    rosterWidthReset = listsWidthReset = true;
  }
  tooltip(kLayoutTip);
  ImGui::SameLine();
  if (ImGui::SmallButton("화면 가득")) layoutRequest.store(2);
  tooltip(kLayoutTip);
}

void facilities_line() {
  // One check covers both tables, as they are contiguous; nothing is drawn until guest memory can
  // be read.
  if (!vm_base || !vm_peek_ok(kStadiumSlots, kFacilitiesSize)) return;
  int stadium = 0, clubhouse = 0;
  for (uint32_t i = 0; i < 27; ++i) {
    // A slot counts as filled when the value at the start of its record is non-zero.
    stadium += vm_base[kStadiumSlots + 6 * i] != 0;
    clubhouse += vm_base[kClubhouseSlots + 6 * i] != 0;
  }
  ImGui::TextDisabled(
      "설치한 시설: 구장 %d/27칸 · 클럽하우스 %d/27칸  (각 27칸이 게임의 최대. 다 차면 시설 철거로 칸을 비워야 새로 지음)",
      stadium, clubhouse);
}

// Reads a settings file and writes it back unchanged, so the cheat engine applies
// it again; a file that is present but unreadable is left alone.
template <typename Read, typename Write>
bool rewrite_settings(const char* name, Read read, Write write) {
  const std::string path = saveSetDir(name);
  text_read_status status = text_read_status::ok;
  auto edits = read(path, &status);
  // The && keeps write from running on an unreadable file. Both helpers log their own failure, so
  // callers report only success.
  return settingsWritable(path, status == text_read_status::unreadable) && settingsWritten(path, write(path, edits));
}

// Drawn at the right end of the tab bar's row; the cursor is then put back so that the bar starts
// on the same line. As it runs before the bar, currentTab is still the tab of the previous
// drawing, and a style reload is requested before the panels run.
void refresh_button() {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 at = ImGui::GetCursorPos();
  ImGui::SetCursorPosX(at.x + ImGui::GetContentRegionAvail().x -
                       (2 * style.FramePadding.x + ImGui::CalcTextSize("새로고침").x));
  const bool clicked = ImGui::SmallButton("새로고침##tabs");
  ImGui::SetCursorPos(at);
  if (!clicked) return;
  const int tab = currentTab.load();
  if (tab == 0) {
    cheatModelStale.store(true);
    statusLog("치트 목록과 설정을 다시 읽음", 0);
  } else if (tab == 1) {
    playersTabRefresh();
    styleReloadRequest = true;
    if (rewrite_settings("players.txt", readPlayerEdits, writePlayerEdits))
      statusLog("선수 목록과 값 칸을 게임에서 다시 읽고, 한 번만 쓰는 편집을 다시 씀", 0);
  } else if (rewrite_settings("lists.txt", readListEdits, writeListEdits)) {
    statusLog("목록을 다시 읽고, 고른 이름을 게임에 다시 넣음", 0);
  }
}

// names and panels are parallel, and their index is the value kept in currentTab and presetTab, so
// a reordering must change all users of those numbers.
void tab_bar() {
  static const char* const names[] = {"치트", "선수", "목록", "연습", "스태프", "팀컬러"};
  static void (*const panels[])() = {cheatsPanel, playersPanel, listsPanel, trainingPanel, staffPanel, teamColorPanel};
  if (!ImGui::BeginTabBar("tabs")) return;
  const int preset = presetTab.load();
  for (int i = 0; i < 6; ++i) {
    // BeginTabItem is true only for the selected tab, so one panel runs per frame.
    if (ImGui::BeginTabItem(names[i], nullptr, preset == i ? ImGuiTabItemFlags_SetSelected : 0)) {
      currentTab.store(i);
      panels[i]();
      ImGui::EndTabItem();
    }
  }
  ImGui::EndTabBar();
}

void status_line() {
  ImGui::Separator();
  const status_log_state& s = statusState;
  if (s.lastText.empty()) {
    ImGui::TextDisabled("적용·해제 결과가 여기에 남습니다. 게임에 안 들어간 값은 그 줄 끝(빨강)과 여기(주황)에 나옵니다.");
    return;
  }
  const ImVec4 colour = s.lastError ? ImVec4(1.0f, 0.6f, 0.3f, 1.0f) : ImVec4(0.6f, 0.9f, 0.6f, 1.0f);
  ImGui::TextColored(colour, "%s", s.lastText.c_str());
  // IsItemHovered asks about the last item, so it is read after each of the two texts.
  bool hovered = ImGui::IsItemHovered();
  ImGui::SameLine();
  ImGui::TextDisabled("(%lld초 전, 마우스를 올리면 지난 기록)", (long long)seconds_since(s.lastTime));
  hovered = hovered || ImGui::IsItemHovered();
  if (!hovered) return;
  ImGui::BeginTooltip();
  for (auto it = s.history.rbegin(); it != s.history.rend(); ++it)
    ImGui::Text("%lld초 전  %s", (long long)seconds_since(it->time), it->text.c_str());
  ImGui::EndTooltip();
}

void menu_contents(float width, float height) {
  pull_back_on_screen(width, height);
  const ImGuiStyle& style = ImGui::GetStyle();
  // Published before the tabs draw, because they leave this height free for the status line.
  statusAreaHeight.store(ImGui::GetFrameHeightWithSpacing() + style.ItemSpacing.y + 1);
  speed_row();
  zoom_group();
  ImGui::TextColored(ImVec4(0.55f, 0.85f, 1.0f, 1.0f), "이 설정: %s  (치트·선수·목록 설정은 세이브마다 따로)",
                     shownSaveSetLabel.c_str());
  facilities_line();
  // Read once: menu_contents ends each pass with -1, so the preset selects its tab a single time
  // and the user can then switch freely.
  if (presetTab.load() == -2) {
    const char* v = env_str("VESK_OVERLAY_TAB");
    presetTab.store(v ? std::atoi(v) : -1);
  }
  refresh_button();
  tab_bar();
  presetTab.store(-1);
  status_line();
}
}  // namespace

// At a 28.5-pixel font a width of 190 becomes 285.
float fontUnits(float w) { return w * ImGui::GetFontSize() / 19.0f; }

void statusLog(const std::string& text, int isError) {
  status_log_state& s = statusState;
  s.lastText = text;
  s.lastError = isError;
  s.lastTime = int64_t(overlay_clock_ns());
  s.history.push_back({s.lastTime, text});
  // Each call adds one entry, so testing for exactly 13 is enough to hold the history at 12.
  if (s.history.size() == 13) s.history.pop_front();
}

bool settingsWritable(const std::string& path, bool unreadable) {
  if (unreadable) statusLog("읽을 수 없는 파일이라 쓰지 않음: " + path, 1);
  return !unreadable;
}

bool settingsWritten(const std::string& path, bool ok) {
  if (!ok) statusLog("저장 실패: " + path, 1);
  return ok;
}

void overlayMainWindow(float width, float height) {
  imgui_compat::set_text_zoom(ImGui::GetIO(), textZoom);
  speed_notice(width);
  if (!menuOpen.load()) return;
  char label[128] = "";
  const int32_t generation = saveSetLabel(nullptr, 0, label, sizeof label);
  // Settings are kept per save, so a new generation also makes the cheat list stale; the reload
  // just below then happens in this same frame.
  if (generation != shownSaveSetGeneration.load()) {
    shownSaveSetGeneration.store(generation);
    shownSaveSetLabel = label;
    cheatModelStale.store(true);
  }
  // The flag is cleared before the reload, so a request made meanwhile is kept for the next frame.
  if (cheatModelStale.exchange(false)) reloadCheatMenu();
  place_window(width, height);
  bool open = true;
  if (ImGui::Begin("ヴェスク 치트 메뉴   (F2 · Esc · 패드 L3+R3: 닫기   F7: 2배속   F8: 터보)", &open,
                   ImGuiWindowFlags_NoCollapse))
    menu_contents(width, height);
  ImGui::End();
  // ImGui clears open when the title bar's close box is clicked.
  if (!open) setOverlayOpen(false);
}

void main_window_reset() {
  // Assigns into the existing object, so the reference stays valid.
  statusState = {};
  statusAreaHeight.store(0);
  layoutRequest.store(0);
  rosterWidthReset = listsWidthReset = styleReloadRequest = false;
  currentTab.store(0);
  presetTab.store(-2);
  shownSaveSetGeneration.store(-1);
  shownSaveSetLabel.clear();
}
