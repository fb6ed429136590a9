// The draw hook: ImGui's one-time set-up on the renderer's device, the settings
// file, the replay of the captured input, the frame with the main window, and its
// drawing over the back buffer.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "game/game_text.h"
#include "host/fs.h"
#include "overlay/imgui_compat.h"
#include "overlay/imgui_compat_layout.h"
#include "overlay/overlay.h"
#include "overlay/overlay_clock.h"
#include "overlay/overlay_render.h"

bool overlayReady = false;
bool overlayFailed = false;
float textZoom = 1.0f;
int64_t lastFrameTime = -1;
void (*overlayTestWindow)(float, float) = nullptr;

namespace {

constexpr const char* kHandlerName = "VeskOverlay";
constexpr uint32_t kWmMouseMove = 0x200, kWmLDown = 0x201, kWmLUp = 0x202, kWmLDbl = 0x203, kWmRDown = 0x204,
                   kWmRUp = 0x205, kWmMDown = 0x207, kWmMUp = 0x208, kWmWheel = 0x20A, kWmKeyDown = 0x100,
                   kWmKeyUp = 0x101, kWmChar = 0x102, kWmSysKeyDown = 0x104, kWmSysKeyUp = 0x105,
                   kWmImeChar = 0x286;
constexpr uint64_t kMkControl = 0x0008;

imgui_compat::FrameInput g_input;
// Messages a frame could not take (they would undo one of its changes): replayed
// first in the next frame. Bounded like the queue the hook fills.
// The draw runs until the process ends: never destroyed at exit.
std::vector<QueuedMessage>& g_pending = *new std::vector<QueuedMessage>;
std::vector<QueuedMessage>& g_taken = *new std::vector<QueuedMessage>;
bool g_save_reported = false;

void init_failed() {
  overlayFailed = true;
  std::fprintf(stderr, "[overlay] ImGui init failed: menu off\n");
}

// ---- settings ---------------------------------------------------------------------

void* settings_open(ImGuiContext*, ImGuiSettingsHandler*, const char*) { return reinterpret_cast<void*>(1); }

void settings_line(ImGuiContext*, ImGuiSettingsHandler*, void*, const char* line) {
  float z = 0;
  if (std::sscanf(line, "Zoom=%f", &z) == 1 && z >= 0.6f && z <= 2.0f) textZoom = z;
  imgui_compat::read_layout_line(line);
}

void settings_write(ImGuiContext*, ImGuiSettingsHandler* h, ImGuiTextBuffer* out) {
  out->appendf("[%s][Main]\nZoom=%.2f\n\n", h->TypeName, double(textZoom));
  imgui_compat::write_layout_section(out, h->TypeName);
}

void settings_load() {
  std::vector<uint8_t> bytes = readFileBytes(kOverlayIniPath);
  if (!bytes.empty()) ImGui::LoadIniSettingsFromMemory(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// ImGui's own writer gives up silently when the folder is missing; this one makes
// "cheats", replaces the file whole and reports a failure once.
void settings_save() {
  ImGuiIO& io = ImGui::GetIO();
  io.WantSaveIniSettings = false;
  size_t n = 0;
  const char* text = ImGui::SaveIniSettingsToMemory(&n);
  host_fd dir;
  host_fs_status st = host_fs_open_root("cheats", true, &dir);
  if (st == host_fs_status::ok) st = host_fs_replace(dir, "overlay.ini", 0, text, n, false);
  if (st != host_fs_status::ok && !g_save_reported) {
    g_save_reported = true;
    std::fprintf(stderr, "[overlay] settings not saved to %s: %s\n", kOverlayIniPath, host_fs_status_text(st));
  }
}

// ---- set-up ------------------------------------------------------------------------

bool setup(GpuDevice* device, GpuCommandList* list, GpuResource* back, uint32_t height) {
  overlayReady = true;
  if (!overlaySrvHeapCreate(device)) return false;
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGuiSettingsHandler h;
  h.TypeName = kHandlerName;
  h.ReadOpenFn = settings_open;
  h.ReadLineFn = settings_line;
  h.WriteAllFn = settings_write;
  imgui_compat::add_settings_handler(h);
  settings_load();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  imgui_compat::setup_io(io);
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 8.0f;
  style.FrameRounding = 4.0f;
  style.Colors[ImGuiCol_WindowBg].w = 0.94f;
  // The zoom (the ini's too) scales this atlas: a zoom step never builds another one.
  float px = overlayFontPixels(height);
  overlayLoadFonts(px);
  std::string why;
  uint32_t format = back ? back->GetDesc().Format : uint32_t(kFmtR8G8B8A8Unorm);
  if (!overlayRendererInit(device, format, &why) || !overlayRendererUploadFonts(device, list, &why)) {
    std::fprintf(stderr, "[overlay] renderer: %s\n", why.c_str());
    return false;
  }
  std::fprintf(stderr, "[overlay] ImGui %s on the live renderer, font %.0f px\n", IMGUI_VERSION, double(px));
  return true;
}

// ---- input ---------------------------------------------------------------------------

int16_t low16(uint64_t v) { return int16_t(uint16_t(v & 0xFFFF)); }
int16_t high16(uint64_t v) { return int16_t(uint16_t((v >> 16) & 0xFFFF)); }

// One message into ImGui's state; false when it must wait for the next frame.
bool replay(ImGuiIO& io, const QueuedMessage& m, float sx, float sy) {
  switch (m.message) {
    case kWmMouseMove:
      return g_input.mouse_pos(io, float(low16(m.lParam)) * sx, float(high16(m.lParam)) * sy);
    case kWmLDown: case kWmLDbl: return g_input.mouse_button(io, 0, true);
    case kWmLUp: return g_input.mouse_button(io, 0, false);
    case kWmRDown: return g_input.mouse_button(io, 1, true);
    case kWmRUp: return g_input.mouse_button(io, 1, false);
    case kWmMDown: return g_input.mouse_button(io, 2, true);
    case kWmMUp: return g_input.mouse_button(io, 2, false);
    case kWmWheel:
      if (menuOpen.load() && (m.wParam & kMkControl)) {
        textZoom = overlayZoomStep(textZoom, int32_t(uint32_t(m.wParam)) >= 0x10000 ? 0.1f : -0.1f);
        ImGui::MarkIniSettingsDirty();
      } else {
        g_input.wheel(io, float(high16(m.wParam)) / 120.0f);
      }
      return true;
    case kWmKeyDown: case kWmSysKeyDown: return g_input.key(io, uint32_t(m.wParam), true);
    case kWmKeyUp: case kWmSysKeyUp: return g_input.key(io, uint32_t(m.wParam), false);
    case kWmChar:
      if (m.wParam >= 32 && m.wParam <= 127) g_input.code_point(io, uint32_t(m.wParam));
      return true;
    case kWmImeChar:
      g_input.code_point(io, uint32_t(m.wParam));
      return true;
    default:
      return true;
  }
}

void take_input(ImGuiIO& io, uint32_t width, uint32_t height) {
  overlayInputLock.lock();
  g_taken.swap(overlayInputQueue);
  overlayInputLock.unlock();
  // The leftovers of the last frame go first; beyond twice the queue's size the
  // newest are dropped, as the full queue drops them.
  size_t room = 2 * kOverlayQueueMax > g_pending.size() ? 2 * kOverlayQueueMax - g_pending.size() : 0;
  if (g_taken.size() > room) g_taken.resize(room);
  g_pending.insert(g_pending.end(), g_taken.begin(), g_taken.end());
  g_taken.clear();
  int32_t cw = clientWidth.load(), ch = clientHeight.load();
  float sx = cw >= 1 ? float(width) / float(cw) : 1.0f;
  float sy = ch >= 1 ? float(height) / float(ch) : 1.0f;
  g_input.begin_frame();
  size_t i = 0;
  while (i < g_pending.size() && replay(io, g_pending[i], sx, sy)) i++;
  g_pending.erase(g_pending.begin(), g_pending.begin() + long(i));
}

}  // namespace

float overlayZoomStep(float zoom, float step) {
  float z = std::round((zoom + step) * 10.0f) / 10.0f;  // std::round takes halves away from zero
  return z < 0.6f ? 0.6f : z > 2.0f ? 2.0f : z;
}

void overlayDraw(GpuDevice* device, GpuCommandQueue* queue, GpuCommandList* list, GpuResource* back_buffer,
                 GpuCpuHandle rtv, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || overlayFailed) return;
  if (!overlayReady && !setup(device, list, back_buffer, height)) {
    init_failed();
    return;
  }
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(width), float(height));
  int64_t now = int64_t(overlay_clock_ns());
  double dt = lastFrameTime < 0 ? 0.0 : double(now - lastFrameTime) / 1e9;
  io.DeltaTime = float(dt < 0.001 ? 0.001 : dt);
  lastFrameTime = now;
  take_input(io, width, height);
  imgui_compat::pad_nav(io, padButtons.load());
  imgui_compat::set_text_zoom(io, textZoom);
  ImGui::NewFrame();
  overlayMainWindow(float(width), float(height));
  if (overlayTestWindow) overlayTestWindow(float(width), float(height));
  ImGui::Render();
  list->OMSetRenderTargets(1, &rtv, false, nullptr);
  list->SetDescriptorHeaps(1, &overlaySrvHeap);
  overlayRenderDrawData(ImGui::GetDrawData(), device, list, width, height);
  if (io.WantSaveIniSettings) settings_save();
  overlayShotFrame(device, queue, list, back_buffer);
}
