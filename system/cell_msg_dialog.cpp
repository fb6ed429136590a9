// The message dialog: the message goes to standard output and the dialog answers by
// itself, at once or, without buttons and when asked to, after a time. One dialog at
// a time; it lives on guest threads only (its handlers and the pump's tick).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_context.h"
#include "host/time.h"
#include "system/cell_dialogs.h"
#include "system/cell_sysutil.h"

// Keeps a single dialog in g_dialog, guarded by g_lock. Opening either answers at once or leaves
// the dialog waiting, and a waiting one ends through Close, Abort, a newer open or the tick once
// its deadline has passed. Where an answer is due, the callback is copied out under the lock and
// queued after its release. The progress bar calls work only while a dialog is open. The pointer
// below, when set, replaces the host clock for deadlines.
uint64_t (*g_msg_dialog_clock_ms)() = nullptr;

namespace {
constexpr uint32_t kInvalidBar = 0x8002b001, kNotOpen = 0x8002b010;
constexpr size_t kMessageCap = 1024, kBarText = 255;
// kNone is the answer for a Close, a timeout or a dialog that had no choice to make.
constexpr int64_t kYes = 1, kNo = 2, kNone = -1;

struct switches {
  bool nobutton_waits;
  char answer;        // 'A' decide by the message, 'N' no, else yes
  uint32_t dismiss_ms;  // 0: never
};
const env_cached<switches> g_switches{[] {
  switches s{};
  s.nobutton_waits = env_set("MSGDIALOG_NOBUTTON_WAITS");
  const char* a = env_str("MSGDIALOG_ANSWER");
  // Only the first letter counts, so "no" and "Never" both give N, while an unset variable or any
  // other text gives Y.
  s.answer = !a ? 'Y' : (a[0] == 'A' || a[0] == 'a') ? 'A' : (a[0] == 'N' || a[0] == 'n') ? 'N' : 'Y';
  s.dismiss_ms = 2000;
  // Read as a decimal prefix: text without digits reads as 0, which means never.
  if (const char* d = env_str("MSGDIALOG_AUTODISMISS_MS"); d && *d) {
    long long v = std::strtoll(d, nullptr, 10);
    // Values below 1 turn the timeout off, and large ones are capped before narrowing: 5000000000
    // becomes 4294967295 instead of wrapping to a shorter time.
    s.dismiss_ms = v < 1 ? 0 : uint32_t(std::min<long long>(v, 0xFFFFFFFF));
  }
  return s;
}};

struct progress_bar {
  uint32_t percent = 0;
  std::string text;
};
struct dialog {
  bool open = false;
  uint32_t callback = 0, userdata = 0;
  uint64_t deadline = 0;  // clock milliseconds; 0: none
  progress_bar bars[2];
};
std::mutex g_lock;
dialog g_dialog;

// Deadlines are both set and tested through this function, so the clock should not be switched
// while one is pending.
uint64_t now_ms() { return g_msg_dialog_clock_ms ? g_msg_dialog_clock_ms() : host_tick_ms(); }

// Closes the dialog and hands its held callback, when there is one, the answer.
// Lock held; the callback is queued after the caller lets go (see deliver).
struct held_callback {
  uint32_t fn = 0, userdata = 0;
};
// The bars keep their contents until the next open. If nothing is open the returned callback is
// already zero, so calling this twice is harmless.
held_callback close_locked() {
  held_callback h{g_dialog.callback, g_dialog.userdata};
  g_dialog.open = false;
  g_dialog.deadline = 0;
  g_dialog.callback = g_dialog.userdata = 0;
  return h;
}
// Without a callback there is nothing to queue and the result is success; otherwise a queueing
// error becomes the caller's result.
uint64_t deliver(held_callback h, int64_t answer) {
  if (!h.fn) return 0;
  uint32_t q = cellSysutilQueueGuestCallback(h.fn, uint64_t(answer), h.userdata);
  return q ? lv2_err(q) : 0;
}

// Matches substrings after lowering ASCII letters only, so "Quit" and "aborted" both count, and
// bytes of other scripts pass through unchanged.
bool offers_to_abort(const std::string& msg) {
  std::string low = msg;
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (const char* w : {"cancel", "quit", "abort"})
    if (low.find(w) != std::string::npos) return true;
  return false;
}

// The order of the tests decides the outcome: progress bar types wait first, then buttonless ones
// if the switch asks for it, and whatever remains is answered before returning.
uint64_t open2(uint64_t type64, uint64_t msg_ea, uint64_t cb, uint64_t ud) {
  uint32_t type = uint32_t(type64);
  bool has_msg = msg_ea != 0;
  std::string msg = has_msg ? guest_read_string(uint32_t(msg_ea), kMessageCap) : std::string();
  std::printf("[cellMsgDialog] Open2(type=0x%08X, msg='%s')\n", type, has_msg ? msg.c_str() : "<null>");
  const switches& sw = g_switches.get();
  held_callback h;
  int64_t answer;
  {
    std::lock_guard<std::mutex> l(g_lock);
    if (g_dialog.open) std::printf("[cellMsgDialog] WARNING: dialog already open, closing previous\n");
    // A dialog that was still open is replaced outright; its callback is dropped and never gets an
    // answer.
    g_dialog = dialog{};
    g_dialog.open = true;
    g_dialog.callback = uint32_t(cb);
    g_dialog.userdata = uint32_t(ud);
    if (has_msg) {
      std::printf("========================================\n");
      std::printf("[DIALOG] %s\n", msg.c_str());
      std::printf("========================================\n");
    }
    // Any of these bits keeps the dialog open whatever the button bits say. No deadline is set, so
    // the tick leaves it alone.
    if (type & 0xF000) {
      std::printf("[cellMsgDialog] %s dialog opened (waits for Close/Abort)\n", "Progress bar");
      return 0;
    }
    // Two bits select the buttons: a type of 0x12 leaves 0x10, the yes/no case, and 0x20 is the OK
    // case.
    uint32_t buttons = type & 0x30;
    if (buttons == 0 && sw.nobutton_waits) {
      std::printf("[cellMsgDialog] %s dialog opened (waits for Close/Abort)\n", "No-button");
      // At clock 5000 with the default 2000 the deadline is 7000. The lower bound of 1 keeps the
      // result from being 0, which would mean no deadline.
      if (sw.dismiss_ms) g_dialog.deadline = std::max<uint64_t>(now_ms() + sw.dismiss_ms, 1);
      return 0;
    }
    if (buttons == 0x20) {
      std::printf("[cellMsgDialog] Auto-responding: OK\n");
      answer = kYes;
    } else if (buttons == 0x10) {
      // The message matters only under the 'A' setting: "Quit the game?" then gets NO, while under
      // 'Y' it gets YES.
      bool decided_no = sw.answer == 'A' && offers_to_abort(msg);
      answer = (sw.answer == 'N' || decided_no) ? kNo : kYes;
      std::printf("[cellMsgDialog] Auto-responding: %s%s\n", answer == kYes ? "YES" : "NO",
                  decided_no ? " (prompt offers to abort)" : "");
    } else {
      std::printf("[cellMsgDialog] Auto-responding: NONE (no buttons)\n");
      answer = kNone;
    }
    // An answered dialog is closed before the open call returns, so a later Close finds nothing
    // open.
    h = close_locked();
  }
  return deliver(h, answer);
}

// The bar calls' common checks; fn runs on the bar under the lock.
template <typename Fn>
uint64_t with_bar(uint64_t bar, Fn&& fn) {
  // The full 64-bit value is tested before it indexes the two bars, and a bad index is reported
  // even when no dialog is open.
  if (bar > 1) return lv2_err(kInvalidBar);
  std::lock_guard<std::mutex> l(g_lock);
  if (!g_dialog.open) return lv2_err(kNotOpen);
  fn(uint32_t(bar), g_dialog.bars[bar]);
  return 0;
}
}  // namespace

uint64_t cellMsgDialogOpen2(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
  return open2(r3, r4, r5, r6);
}
TW_HLE_MAIN(cellMsgDialogOpen2, cellMsgDialogOpen2);

uint64_t cellMsgDialogOpen(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
  return open2(r3, r4, r5, r6);
}
TW_HLE_MAIN(cellMsgDialogOpen, cellMsgDialogOpen);

// The delay is the caller's first floating-point argument, which a main-table
// handler does not receive: it is read from the calling thread's context.
uint64_t cellMsgDialogClose(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // The delay is only logged; the dialog closes immediately. Without a current thread context it
  // reads as 0.
  double delay = ppu_tb.current ? ppu_tb.current->fpr[1] : 0.0;
  std::printf("[cellMsgDialog] Close(delay=%.1f ms)\n", delay);
  held_callback h;
  {
    std::lock_guard<std::mutex> l(g_lock);
    if (!g_dialog.open) return lv2_err(kNotOpen);
    h = close_locked();
  }
  return deliver(h, kNone);
}
TW_HLE_MAIN(cellMsgDialogClose, cellMsgDialogClose);

uint64_t cellMsgDialogAbort(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellMsgDialog] Abort()\n");
  std::lock_guard<std::mutex> l(g_lock);
  // The returned callback is discarded on purpose of the call: an abort sends no answer. It also
  // succeeds when nothing is open.
  close_locked();
  return 0;
}
TW_HLE_MAIN(cellMsgDialogAbort, cellMsgDialogAbort);

uint64_t cellMsgDialogProgressBarSetMsg(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
  std::string text = r4 ? guest_read_string(uint32_t(r4), kBarText) : std::string();
  return with_bar(r3, [&](uint32_t i, progress_bar& b) {
    // A null text leaves the old one in place, yet the index and open checks have already run and
    // can still fail the call.
    if (!r4) return;
    b.text = text;
    std::printf("[cellMsgDialog] ProgressBar[%u] msg='%s'\n", i, b.text.c_str());
  });
}
TW_HLE_MAIN(cellMsgDialogProgressBarSetMsg, cellMsgDialogProgressBarSetMsg);

uint64_t cellMsgDialogProgressBarReset(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
  return with_bar(r3, [](uint32_t i, progress_bar& b) {
    // Only the percentage returns to 0; the bar's text stays.
    b.percent = 0;
    std::printf("[cellMsgDialog] ProgressBar[%u] reset to 0%%\n", i);
  });
}
TW_HLE_MAIN(cellMsgDialogProgressBarReset, cellMsgDialogProgressBarReset);

uint64_t cellMsgDialogProgressBarInc(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  return with_bar(r3, [&](uint32_t i, progress_bar& b) {
    // The sum is made in 64 bits so a huge step cannot wrap: 90 plus 20, or plus 0xFFFFFFFF, stops
    // at 100.
    b.percent = uint32_t(std::min<uint64_t>(uint64_t(b.percent) + uint32_t(r4), 100));
    std::printf("[cellMsgDialog] ProgressBar[%u] = %u%%\n", i, b.percent);
  });
}
TW_HLE_MAIN(cellMsgDialogProgressBarInc, cellMsgDialogProgressBarInc);

void cellMsgDialog_tick() {
  held_callback h;
  {
    std::lock_guard<std::mutex> l(g_lock);
    // A deadline of 7000 fires on the first tick at 7000 or later, so the real wait depends on how
    // often the tick runs.
    if (!g_dialog.open || !g_dialog.deadline || now_ms() < g_dialog.deadline) return;
    h = close_locked();
    std::printf("[cellMsgDialog] no-button dialog auto-dismissed after %u ms\n", g_switches.get().dismiss_ms);
  }
  // The dialog is already closed by now and the result is ignored, so a callback that fails to
  // queue is not tried again.
  deliver(h, kNone);
}

uint64_t hle_cellMsgDialog_tick(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  cellMsgDialog_tick();
  return 0;
}
TW_HLE_MAIN(cellMsgDialog_tick, hle_cellMsgDialog_tick);
