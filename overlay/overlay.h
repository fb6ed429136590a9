// The overlay editor's front door: start-up (its four hooks into the live-draw
// window, the present and cellPad), the hot keys and the captured input of the
// window-message hook, the pad combination, the open flag and the predicate that
// tells the present whether to draw; then the draw hook with its ImGui frame.
// The message hook, the predicate and the draw run on the frame-clock thread, the
// pad hook on whichever guest thread calls cellPad.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "host/gpu.h"
#include "host/sync.h"

struct QueuedMessage {
  uint32_t message;
  uint64_t wParam;
  uint64_t lParam;
};
constexpr size_t kOverlayQueueMax = 512;

// Millisecond stamps of overlay_tick_ms; kOverlayNever until the first event, so no
// start value can make a window look open (64-bit: no wrap after 2^31 ms).
constexpr uint64_t kOverlayNever = ~0ull;
// Whether fewer than ms milliseconds have passed since the stamp.
bool overlayWithin(const std::atomic<uint64_t>& at, uint64_t ms);

extern std::atomic<bool> menuOpen;
extern std::atomic<bool> cheatModelStale;  // the main window re-reads the cheat list
// gameSpeed lives with the frame clock (gcm/frame_clock.h), which reads it.
extern std::atomic<uint64_t> speedChangedAt;
extern std::atomic<uint64_t> superPlayKeyAt;
extern std::atomic<int32_t> superPlayKeyArmed;
extern std::atomic<int32_t> clientWidth, clientHeight;
extern std::atomic<uint32_t> padButtons;  // port 0's last button word
extern std::atomic<bool> padComboHeld;
extern host_futex_mutex overlayInputLock;
extern std::vector<QueuedMessage>& overlayInputQueue;  // under overlayInputLock

void overlayStart();
// Non-zero: handled, the window procedure returns 0 without its own handling.
int64_t overlayWndProc(void* window, uint32_t message, uint64_t wParam, int64_t lParam);
int overlayWanted();
// Non-zero: cellPad hands the game a neutral pad for this request.
uint32_t overlayPadHook(uint32_t port, uint32_t buttons);
void setOverlayOpen(bool open);
// Sets a game speed from the keys or the menu: stamps the change and reports it.
void overlaySetGameSpeed(int32_t speed);

// The draw hook: records the overlay over the back buffer (render-target state).
void overlayDraw(GpuDevice* device, GpuCommandQueue* queue, GpuCommandList* list, GpuResource* back_buffer,
                 GpuCpuHandle rtv, uint32_t width, uint32_t height);
// The windows of one frame, between ImGui's new frame and its render.
void overlayMainWindow(float width, float height);

// Tests: a window of their own, drawn after the main window when set.
extern void (*overlayTestWindow)(float width, float height);

// The draw's own state (frame-clock thread).
extern bool overlayReady;   // the one-time set-up was entered
extern bool overlayFailed;  // it failed: nothing is drawn from then on
extern float textZoom;      // 0.6..2.0, kept in the ini
extern int64_t lastFrameTime;  // steady-clock ns of the previous drawn frame; -1 before the first
extern int shotState;       // capture: 0 counting, 1 copy recorded, 2 fence signalled, 3 done
extern int shotFrameCount;
constexpr const char* kOverlayIniPath = "cheats/overlay.ini";
// The zoom after a step of +-0.1: to the nearest tenth (halves away from zero), then
// into 0.6..2.0. The caller marks the ini settings changed.
float overlayZoomStep(float zoom, float step);

// Fonts: the pixel size for a screen height (height / 38, at most 30, at least 18);
// text whose characters the atlas must hold (call before the first drawn frame: the
// atlas is built once, from ImGui's Korean and Japanese ranges, these texts and the
// game's text tables); and the atlas' fonts as the first frame adds them.
float overlayFontPixels(uint32_t height);
void overlayGlyphText(const char* utf8);
void overlayLoadFonts(float pixels);

// The capture of one drawn frame to VESK_OVERLAY_SHOT, stepped once per frame.
void overlayShotFrame(GpuDevice* device, GpuCommandQueue* queue, GpuCommandList* list, GpuResource* back_buffer);

// Installs overlayStart into the game layer's seam (the runner's connection).
void overlay_install();
