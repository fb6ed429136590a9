// The overlay's start-up, hot keys, captured input, pad combination and visibility.
#include <cstdio>

#include "core/env.h"
#include "game/cheat_thread.h"
#include "game/game_services.h"
#include "gcm/frame_clock.h"
#include "host/window.h"
#include "media/cell_pad.h"
#include "overlay/overlay.h"
#include "overlay/overlay_clock.h"
#include "render_live/ld_window.h"

std::atomic<bool> menuOpen{false};
// Raised on the paths here that open the menu: the toggle, setOverlayOpen and the forced opening
// in overlayStart. It is never lowered here.
std::atomic<bool> cheatModelStale{true};
std::atomic<uint64_t> speedChangedAt{kOverlayNever};
std::atomic<uint64_t> superPlayKeyAt{kOverlayNever};
std::atomic<int32_t> superPlayKeyArmed{0};
std::atomic<int32_t> clientWidth{0}, clientHeight{0};
std::atomic<uint32_t> padButtons{0};
std::atomic<bool> padComboHeld{false};
// Guards overlayInputQueue alone; the other values here are atomics and are used without it.
host_futex_mutex overlayInputLock;
// Filled and drawn from until the process ends: never destroyed at exit.
std::vector<QueuedMessage>& overlayInputQueue = *new std::vector<QueuedMessage>;

namespace {

constexpr uint32_t kWmKeyDown = 0x100, kWmSysKeyDown = 0x104;
constexpr uint32_t kVkF2 = 0x71, kVkF6 = 0x75, kVkF7 = 0x76, kVkF8 = 0x77, kVkEscape = 0x1B;
// Bit 30 of a key message's lParam tells that the key was already down, so the press is an
// auto-repeat.
constexpr uint64_t kRepeatBit = 1ull << 30;

void report_open(bool open) {
  std::fprintf(stderr, "[overlay] %s\n", open ? "opened" : "closed");
}

// F2 and the pad combination: a toggle that lost a race to another thread's change
// leaves the flag as that change set it and reports nothing.
void toggle_menu() {
  bool was = menuOpen.load();
  if (menuOpen.exchange(!was) != was) return;
  if (!was) cheatModelStale.store(true);
  report_open(!was);
}

bool queued_message(uint32_t m) {
  switch (m) {
    case 0x200: case 0x201: case 0x202: case 0x203: case 0x204: case 0x205: case 0x207: case 0x208:
    case 0x20A: case 0x100: case 0x101: case 0x102: case 0x104: case 0x105: case 0x286:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A stamp of 1000 with a window of 2000 ms holds up to 2999 and ends at 3000. A clock reading
// below the stamp counts as inside, since the unsigned subtraction would wrap to a huge age.
bool overlayWithin(const std::atomic<uint64_t>& at, uint64_t ms) {
  uint64_t t = at.load();
  if (t == kOverlayNever) return false;
  uint64_t now = overlay_tick_ms();
  return now < t || now - t < ms;
}

void setOverlayOpen(bool open) {
  // The exchange returns the earlier value, so of several threads asking for the same change only
  // one goes on to report it.
  if (menuOpen.exchange(open) == open) return;
  if (open) cheatModelStale.store(true);
  report_open(open);
}

void overlaySetGameSpeed(int32_t speed) {
  gameSpeed.store(speed);
  speedChangedAt.store(overlay_tick_ms());
  std::fprintf(stderr, "[overlay] game speed x%d\n", speed);
}

int64_t overlayWndProc(void* window, uint32_t message, uint64_t wParam, int64_t lParam) {
  bool press = message == kWmKeyDown || message == kWmSysKeyDown;
  bool repeat = (uint64_t(lParam) & kRepeatBit) != 0;
  if (press && wParam == kVkF6) {
    if (!repeat) {
      // The result is stored before the time, so a thread that sees the new press time does not
      // pair it with the previous result.
      superPlayKeyArmed.store(armSuperPlay());
      superPlayKeyAt.store(overlay_tick_ms());
    }
    return 1;
  }
  if (press && (wParam == kVkF7 || wParam == kVkF8)) {
    if (repeat) return 1;
    int32_t target = wParam == kVkF7 ? 2 : 6;
    // The same key again returns to x1, while the other key switches straight over: F8 at x2 gives
    // x6.
    overlaySetGameSpeed(gameSpeed.load() == target ? 1 : target);
    return 1;
  }
  if (press && wParam == kVkF2) {
    if (!repeat) toggle_menu();
    return 1;
  }
  // The hot keys above work with the menu open or closed; from here on messages are taken only
  // while it is open.
  if (!menuOpen.load()) return 0;
  if (press && wParam == kVkEscape) {
    setOverlayOpen(false);
    return 1;
  }
  if (!queued_message(message)) return 0;
  host_rect r;
  // If the size query fails, the last known client size stays in use.
  if (window && host_window_rect(static_cast<host_window*>(window), &r)) {
    clientWidth.store(r.w);
    clientHeight.store(r.h);
  }
  overlayInputLock.lock();
  // A full queue drops the message; it is swallowed all the same.
  if (overlayInputQueue.size() < kOverlayQueueMax) overlayInputQueue.push_back({message, wParam, uint64_t(lParam)});
  overlayInputLock.unlock();
  return 1;
}

// The time windows keep the overlay drawn for a while after a change, so a return to x1 can still
// be shown for 2 seconds.
int overlayWanted() {
  return menuOpen.load() || gameSpeed.load() > 1 || overlayWithin(speedChangedAt, 2000) ||
         overlayWithin(superPlayKeyAt, 2500) || superPlayNotice() != 0;
}

uint32_t overlayPadHook(uint32_t port, uint32_t buttons) {
  if (port == 0) {
    padButtons.store(buttons);
    // Both bits must be down: going from 0x0002 to 0x0006 toggles once, and holding 0x0006 does
    // nothing more.
    bool held = (buttons & 0x0006) == 0x0006;
    // One exchange: two guest threads reading port 0 at once see one edge between them.
    if (!padComboHeld.exchange(held) && held) toggle_menu();
  }
  // Read after the toggle, so the press that opens the menu already returns 1.
  return menuOpen.load() ? 1 : 0;
}

void overlayStart() {
  if (env_begins("VESK_OVERLAY", '0')) return;
  overlayInputLock.lock();
  overlayInputQueue.reserve(kOverlayQueueMax);
  overlayInputLock.unlock();
  overlay_msg_hook = overlayWndProc;
  overlay_wanted_hook = overlayWanted;
  overlay_draw_hook = overlayDraw;
  // Release order lets a thread that loads the pointer with acquire also see the stores made
  // before it.
  __atomic_store_n(&pad_input_filter, &overlayPadHook, __ATOMIC_RELEASE);
  if (env_begins("VESK_OVERLAY_OPEN", '1') && !menuOpen.exchange(true)) {
    cheatModelStale.store(true);
    report_open(true);
  }
}

void overlay_install() { game_overlay.start = overlayStart; }
