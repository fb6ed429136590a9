// The message dialog's answers and its auto-dismiss tick, the keyboard's states and
// events with preset texts and fake windows, and the input method's limits.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_context.h"
#include "host/time.h"
#include "host/thread.h"
#include "host/window.h"
#include "system/cell_dialogs.h"
#include "system/cell_sysutil.h"
#include "tests/support/callback_recorder.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"
#include "tests/support/hle_rows.h"
#include "tests/support/offscreen_video.h"
#include "tests/support/test_util.h"

namespace {
// Exercises the guest-facing dialog calls by name: a test writes its arguments to fixed guest
// addresses, makes a call, runs the sysutil pump and compares the callbacks that were recorded.
// Dialogs puts a settable clock under the message dialog, Osk adds a slot 0 callback and a
// prepared keyboard request, and OskWindow drives the real keyboard window with injected keys and
// mouse events. The tests share guest memory, the recorded calls, the environment and the window
// hooks, so the fixtures' order of set-up and tear-down matters. A keyboard's window runs on a
// thread of its own, which has to be finished before its hooks or clock go away.
constexpr uint32_t kMsg = 0x00A00000, kCb = 0x00B00000, kSlotCb = 0x00B00100;
// The prompt has 0x300 bytes before the initial text starts, room for 384 units. A longer prompt
// needs another place, which is why the test with 531 prompt units puts them at kOut.
constexpr uint32_t kField = 0x00A10000, kPrompt = 0x00A10100, kInitial = 0x00A10400;
constexpr uint32_t kRes = 0x00A20000, kBuf = 0x00A20100, kOut = 0x00A30000;
constexpr uint64_t e(uint32_t c) { return lv2_err(c); }
// Recorded callback arguments are compared as 64-bit values, so an answer of -1 has to have all 64
// bits set, not just the low 32.
constexpr uint64_t kMinus1 = uint64_t(-1);

class Dialogs : public CallbackRecorder {
 protected:
  // The variables are cleared before the base set-up so that a value from the shell or an earlier
  // test cannot choose an answer. s_clock is not put back here: a test that counts from a certain
  // time assigns it first.
  void SetUp() override {
    for (const char* v : {"MSGDIALOG_NOBUTTON_WAITS", "MSGDIALOG_ANSWER", "MSGDIALOG_AUTODISMISS_MS", "PS3_OSK_TEXT"})
      unsetenv(v);
    env_cache_reset();
    CallbackRecorder::SetUp();
    g_msg_dialog_clock_ms = [] { return s_clock; };
  }
  // Takes out both hooks so that the next test starts without this one's clock or window. A
  // keyboard window thread may still need them, so Osk waits for the threads before it comes here.
  void TearDown() override {
    g_msg_dialog_clock_ms = nullptr;
    g_osk_window = {};
  }
  // Variables are read through a cache, so a setenv without the reset could leave the old value in
  // force. Code below that calls setenv or unsetenv itself follows it with the same reset for this
  // reason.
  static void set(const char* name, const char* value) {
    setenv(name, value, 1);
    env_cache_reset();
  }
  // Answers the call's own return value; what the dialog answers comes later through answers(). A
  // null msg passes guest address 0, and a second open overwrites the text of the first at kMsg.
  // The last argument comes back as the second one of the callback.
  static uint64_t open(uint32_t type, const char* msg, uint32_t ud = 0x99) {
    if (msg) tw_test_put_string(kMsg, msg);
    return call("cellMsgDialogOpen2", {type, msg ? kMsg : 0, kCb, ud});
  }
  // The answers the pump hands the dialog's callback.
  static std::vector<uint64_t> answers() {
    sysutil_pump();
    std::vector<uint64_t> a;
    // A recorded call holds the callback's address first and its arguments after it, so c[1] is
    // the button answer. The filter leaves out calls to other callbacks, such as the keyboard's
    // slot.
    for (auto& c : g_recorded_calls)
      if (c[0] == kCb) a.push_back(c[1]);
    // Emptied so that the next look shows only what came since; the checks that a dialog answers
    // once depend on it.
    g_recorded_calls.clear();
    return a;
  }
  static inline uint64_t s_clock = 1000;
};

// ---- message dialog ----

TEST_F(Dialogs, yes_no_and_button_answers_follow_the_answer_switch) {
  // The rows show that the first letter of the switch counts, in either case: "Abide" acts as "a"
  // and "N" as "n". With "a" a yes/no prompt that speaks of quit, cancel or abort gets 2 and
  // others get 1; with "yes" even "quit" gets 1. Of the types, 0x10 asks yes or no, 0x20 has OK
  // alone, and 0x00 and 0x30 count as having no buttons and answer -1.
  struct row {
    const char* answer;  // MSGDIALOG_ANSWER, null: unset
    uint32_t type;
    const char* msg;
    uint64_t want;
    const char* line;
  } rows[] = {
      {nullptr, 0x10, "Really QUIT the game?", 1, "Auto-responding: YES\n"},
      {"a", 0x10, "Really QUIT the game?", 2, "Auto-responding: NO (prompt offers to abort)\n"},
      {"Abide", 0x10, "Cancel the download?", 2, "Auto-responding: NO (prompt offers to abort)\n"},
      {"a", 0x10, "ABORT", 2, "Auto-responding: NO (prompt offers to abort)\n"},
      {"a", 0x10, "Save your progress?", 1, "Auto-responding: YES\n"},
      {"n", 0x10, "Save your progress?", 2, "Auto-responding: NO\n"},
      {"N", 0x10, nullptr, 2, "Auto-responding: NO\n"},
      {"yes", 0x10, "quit", 1, "Auto-responding: YES\n"},
      {"a", 0x20, "quit", 1, "Auto-responding: OK\n"},
      {nullptr, 0x00, "Please wait", kMinus1, "Auto-responding: NONE (no buttons)\n"},
      {nullptr, 0x30, "both", kMinus1, "Auto-responding: NONE (no buttons)\n"},
  };
  for (const row& r : rows) {
    if (r.answer) set("MSGDIALOG_ANSWER", r.answer);
    else unsetenv("MSGDIALOG_ANSWER"), env_cache_reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(open(r.type, r.msg), 0u) << r.msg;
    // The log may still sit in the stdio buffer; it has to reach the captured descriptor before
    // the capture is read back.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("[cellMsgDialog] ") + r.line), std::string::npos) << out;
    EXPECT_EQ(answers(), std::vector<uint64_t>{r.want}) << (r.msg ? r.msg : "<null>");
    EXPECT_EQ(call("cellMsgDialogClose"), e(0x8002b010)) << "the dialog closed itself";
  }
}

// The output is compared whole, which also proves what is absent: a null message gets no block
// between rules, and the second open gives no warning about an open dialog, since one that
// answered by itself no longer counts as open even before the pump has run.
TEST_F(Dialogs, the_message_is_printed_between_rules) {
  testing::internal::CaptureStdout();
  open(0x10, "Hello");
  open(0x10, nullptr);
  std::fflush(stdout);
  std::string rule = "========================================\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[cellMsgDialog] Open2(type=0x00000010, msg='Hello')\n" + rule + "[DIALOG] Hello\n" + rule +
                "[cellMsgDialog] Auto-responding: YES\n"
                "[cellMsgDialog] Open2(type=0x00000010, msg='<null>')\n"
                "[cellMsgDialog] Auto-responding: YES\n");
}

// The delay runs from the clock value at the open, and its end is included: with "500" and an open
// at 1000, the pump at 1499 answers nothing and the pump at 1500 answers -1. The leading number of
// the text counts, so "150ms" is 150, while zero, a negative number and a text without a number
// turn the dismissal off.
TEST_F(Dialogs, a_waiting_no_button_dialog_is_dismissed_by_the_tick_on_its_clock) {
  struct row {
    const char* ms;  // MSGDIALOG_AUTODISMISS_MS, null: unset (2000)
    uint64_t after;  // 0: never
  } rows[] = {{nullptr, 2000}, {"500", 500}, {"0", 0}, {"-3", 0}, {"junk", 0}, {"150ms", 150}};
  set("MSGDIALOG_NOBUTTON_WAITS", "");
  for (const row& r : rows) {
    if (r.ms) set("MSGDIALOG_AUTODISMISS_MS", r.ms);
    else unsetenv("MSGDIALOG_AUTODISMISS_MS"), env_cache_reset();
    s_clock = 1000;
    EXPECT_EQ(open(0x00, "Saving..."), 0u);
    EXPECT_TRUE(answers().empty());
    if (r.after == 0) {
      // Far beyond the default of 2000, so a value that had fallen back to the default would show
      // up here as an answer.
      s_clock += 1000000;
      EXPECT_TRUE(answers().empty()) << "never dismissed";
      // A dialog that is not dismissed by time is still open: Close accepts it, and the next pump
      // delivers the -1.
      EXPECT_EQ(call("cellMsgDialogClose"), 0u);
      EXPECT_EQ(answers(), std::vector<uint64_t>{kMinus1});
      continue;
    }
    s_clock = 1000 + r.after - 1;
    EXPECT_TRUE(answers().empty()) << r.after;
    s_clock = 1000 + r.after;
    EXPECT_EQ(answers(), std::vector<uint64_t>{kMinus1}) << r.after;
    EXPECT_TRUE(answers().empty()) << "answered once";
    EXPECT_EQ(call("cellMsgDialogClose"), e(0x8002b010));
  }
}

// The delay is a floating-point argument, so it is put in fpr[1] of the current guest context
// instead of the argument list. It shows in the log line, but the answer comes at the next pump
// although the test's clock has not moved.
TEST_F(Dialogs, close_reads_its_delay_from_f1_and_abort_forgets_the_callback) {
  tw_current_guest g(7);
  g.ctx.fpr[1] = 250.0;
  EXPECT_EQ(call("cellMsgDialogClose"), e(0x8002b010));
  EXPECT_EQ(open(0x1000, "Loading"), 0u);  // a progress bar waits
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("cellMsgDialogClose"), 0u);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[cellMsgDialog] Close(delay=250.0 ms)\n");
  EXPECT_EQ(answers(), std::vector<uint64_t>{kMinus1});
  EXPECT_EQ(open(0x1000, "Loading"), 0u);
  // Abort differs from Close in what the pump does afterwards: the dialog is gone, yet its
  // callback gets no answer.
  EXPECT_EQ(call("cellMsgDialogAbort"), 0u);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(call("cellMsgDialogClose"), e(0x8002b010));
  EXPECT_EQ(call("cellMsgDialogAbort"), 0u);  // nothing open: still 0
  // A second open replaces the first one's callback without calling it.
  open(0x1000, "first", 1);
  testing::internal::CaptureStdout();
  open(0x1000, "second", 2);
  std::fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("WARNING: dialog already open, closing previous"),
            std::string::npos);
  call("cellMsgDialogClose");
  // The pump is called directly because answers() would keep only the button value. The whole
  // record is needed here: its user data of 2 shows that the callback belongs to the second open,
  // and the single entry shows that the first got none.
  sysutil_pump();
  std::vector<std::vector<uint64_t>> want = {{kCb, kMinus1, 2, 0}};
  EXPECT_EQ(g_recorded_calls, want);
}

// The steps run in order on one dialog, and each builds on the ones before. With nothing open, bar
// 0 gives 0x8002b010 but bar 2 gives 0x8002b001, so the bar number is checked first. Increments
// stop at 100: 50 + 70 gives 100, and adding 0xFFFFFFFF keeps 100, where a wrapping 32-bit sum
// would give 99. Bar 1 goes to 7 while bar 0 stands at 100, so they count apart.
TEST_F(Dialogs, progress_bars_hold_their_percent_and_text) {
  struct step {
    const char* fn;
    std::vector<uint64_t> args;
    uint64_t want;
    const char* line;  // the log line, or empty
  } steps[] = {
      {"cellMsgDialogProgressBarInc", {0, 10}, e(0x8002b010), ""},
      {"cellMsgDialogProgressBarInc", {2, 10}, e(0x8002b001), ""},
      {"OPEN", {}, 0, ""},
      {"cellMsgDialogProgressBarInc", {2, 10}, e(0x8002b001), ""},
      {"cellMsgDialogProgressBarReset", {5, 0}, e(0x8002b001), ""},
      {"cellMsgDialogProgressBarSetMsg", {0xFFFFFFFF, kMsg + 0x100}, e(0x8002b001), ""},
      {"cellMsgDialogProgressBarInc", {0, 50}, 0, "ProgressBar[0] = 50%\n"},
      {"cellMsgDialogProgressBarInc", {0, 70}, 0, "ProgressBar[0] = 100%\n"},
      {"cellMsgDialogProgressBarInc", {0, 0xFFFFFFFF}, 0, "ProgressBar[0] = 100%\n"},
      {"cellMsgDialogProgressBarInc", {1, 7}, 0, "ProgressBar[1] = 7%\n"},
      {"cellMsgDialogProgressBarReset", {0, 0}, 0, "ProgressBar[0] reset to 0%\n"},
      {"cellMsgDialogProgressBarInc", {0, 1}, 0, "ProgressBar[0] = 1%\n"},
      {"cellMsgDialogProgressBarSetMsg", {1, kMsg + 0x100}, 0, "ProgressBar[1] msg='Copying'\n"},
      {"cellMsgDialogProgressBarSetMsg", {1, 0}, 0, ""},
      {"cellMsgDialogProgressBarSetMsg", {0, kMsg + 0x200}, 0, "ProgressBar[0] msg='"},
  };
  tw_test_put_string(kMsg + 0x100, "Copying");
  // Longer than the bar's text can be: the log is to show the first 255 characters.
  tw_test_put_string(kMsg + 0x200, std::string(300, 'z'));
  for (const step& s : steps) {
    // OPEN is no guest call but a mark in the table for the point where the dialog opens, so the
    // steps above it run with none open.
    if (std::string(s.fn) == "OPEN") {
      open(0x1000, "Copy");
      continue;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(s.fn, {s.args[0], s.args[1]}), s.want) << s.fn << " " << s.args[0];
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // rfind from position 0 matches only at the very start, so this is a test for a prefix: no
    // other line may come before the expected one. A step with an empty line has to print nothing
    // at all, even when it returns 0, as a message address of 0 does.
    if (*s.line) {
      EXPECT_EQ(out.rfind(std::string("[cellMsgDialog] ") + s.line, 0), 0u) << out;
    } else {
      EXPECT_EQ(out, "");
    }
    if (s.args[1] == kMsg + 0x200) {
      EXPECT_EQ(out, "[cellMsgDialog] ProgressBar[0] msg='" + std::string(255, 'z') + "'\n");
    }
  }
}

// ---- on-screen keyboard ----

void put_utf16(uint32_t ea, const std::u16string& s) {
  // Goes through guest_write16 unit by unit instead of copying the host string, so that the units
  // get the guest's byte order. The zero unit after the last one takes two more bytes.
  for (size_t i = 0; i < s.size(); i++) guest_write16(uint32_t(ea + 2 * i), uint16_t(s[i]));
  guest_write16(uint32_t(ea + 2 * s.size()), 0);
}
// Reads exactly n units and does not stop at a zero unit, so a test can ask for one more than the
// text and check the terminator, or the fill behind it.
std::u16string guest_utf16(uint32_t ea, size_t n) {
  std::u16string s;
  for (size_t i = 0; i < n; i++) s.push_back(char16_t(guest_read16(uint32_t(ea + 2 * i))));
  return s;
}
// The request is three 32-bit words: the prompt's address, the initial text's address and the
// maximum length in units.
void put_field(uint32_t prompt, uint32_t initial, uint32_t max) {
  guest_write32(kField, prompt);
  guest_write32(kField + 4, initial);
  guest_write32(kField + 8, max);
}
// The status word starts as 0xEEEEEEEE, so a call that writes no status can be told from one that
// writes 0. Fill the record again before a second call whose status matters. The capacity counts
// units without the terminator: 4 needs a buffer of 10 bytes.
void put_result_record(int32_t capacity, uint32_t buffer) {
  guest_write32(kRes, 0xEEEEEEEE);
  guest_write32(kRes + 4, uint32_t(capacity));
  guest_write32(kRes + 8, buffer);
}
int32_t result_status() { return int32_t(guest_read32(kRes)); }

// The statuses the pump hands slot 0's callback.
std::vector<uint64_t> statuses() {
  // Keyboard events wait until a pump, so a single call may return several. In these tests 0x0502
  // follows a load, 0x0503 says that a result is ready and 0x0504 follows an unload.
  sysutil_pump();
  std::vector<uint64_t> s;
  for (auto& c : g_recorded_calls)
    if (c[0] == kSlotCb) s.push_back(c[1]);
  g_recorded_calls.clear();
  return s;
}

// Waits for the keyboard to leave the window-open state (its thread published).
void wait_state_not_1() {
  auto start = std::chrono::steady_clock::now();
  while (osk_state_for_tests() == 1 && tw_ms_since(start) < 30000) host_thread_yield();
  // An ASSERT in a helper leaves only the helper: after a timeout the test records the failure and
  // still goes on to its next line.
  ASSERT_NE(osk_state_for_tests(), 1);
}
// A window thread can outlive its dialog, since unload gives up on a window that stays open.
// Waiting for state 0 would therefore not be enough before the hooks are changed.
void wait_threads_done() {
  auto start = std::chrono::steady_clock::now();
  while (osk_window_threads_running() && tw_ms_since(start) < 30000) host_thread_yield();
  ASSERT_EQ(osk_window_threads_running(), 0u);
}

class Osk : public Dialogs {
 protected:
  // The base set-up comes first because it prepares the recorder that the registered callback
  // reports to. Tests then change single parts of this request: the prompt "Name?", the initial
  // text "Player" and a maximum of 16 units.
  void SetUp() override {
    Dialogs::SetUp();
    ASSERT_EQ(call("cellSysutilRegisterCallback", {0, kSlotCb, 0x55}), 0u);
    put_utf16(kPrompt, u"Name?");
    put_utf16(kInitial, u"Player");
    put_field(kPrompt, kInitial, 16);
  }
  // The wait has to come first, because the base tear-down empties g_osk_window while a thread
  // might still be running the window.
  void TearDown() override {
    wait_threads_done();
    Dialogs::TearDown();
  }
};

TEST_F(Osk, a_preset_text_answers_without_a_window_in_three_events) {
  set("PS3_OSK_TEXT", "hello world");
  int runs = 0;
  static int* s_runs = &runs;
  g_osk_window.run = [](const osk_window_request&, std::u16string*) {
    ++*s_runs;
    return 0;
  };
  EXPECT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
  // With a preset text the result is there as soon as the load returns, so the state goes to 2
  // without passing through 1, the state of an open window. The one pump that follows delivers
  // both events and moves the state to 3.
  EXPECT_EQ(osk_state_for_tests(), 2);
  EXPECT_EQ(statuses(), (std::vector<uint64_t>{0x0502, 0x0503}));  // the tick runs first in this pump
  EXPECT_EQ(osk_state_for_tests(), 3);
  EXPECT_TRUE(statuses().empty());
  guest_fill(kBuf, 0xEE, 64);
  // A capacity of 4 cuts "hello world" to "hell" and adds the zero unit. That fills 5 units, 10
  // bytes, so the unit at kBuf + 10 has to keep its fill.
  put_result_record(4, kBuf);
  EXPECT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
  EXPECT_EQ(result_status(), 0);
  EXPECT_EQ(guest_utf16(kBuf, 5), std::u16string(u"hell") + char16_t(0));
  EXPECT_EQ(guest_read16(kBuf + 10), 0xEEEE);
  EXPECT_EQ(statuses(), std::vector<uint64_t>{0x0504});
  EXPECT_EQ(osk_state_for_tests(), 0);
  EXPECT_EQ(runs, 0);
  // The first unload ended the dialog, so the second finds none and is refused.
  EXPECT_EQ(call("cellOskDialogUnloadAsync", {kRes}), e(0x8002b304));
}

TEST_F(Osk, result_buffers_are_checked_whole_before_anything_is_written) {
  set("PS3_OSK_TEXT", "abcdef");
  ASSERT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
  // 4 units and the zero unit need 10 bytes; the space ends 8 bytes after the buffer.
  const uint32_t edge = 0xFFFFFFF8;
  put_result_record(4, edge);
  EXPECT_EQ(call("cellOskDialogUnloadAsync", {kRes}), e(0x8002b303));
  // The refusal has to come before any write: a status stored ahead of the buffer check would tell
  // the guest of a result it did not get, while the dialog is still loaded.
  EXPECT_EQ(guest_read32(kRes), 0xEEEEEEEEu) << "no status written";
  put_result_record(-1, kBuf);
  EXPECT_EQ(call("cellOskDialogUnloadAsync", {kRes}), e(0x8002b303));
  EXPECT_EQ(call("cellOskDialogGetInputText", {kRes}), e(0x8002b303));
  EXPECT_EQ(call("cellOskDialogGetInputText", {0}), e(0x8002b303));
  // The record is 12 bytes long and only 4 are left at this address, so it cannot be read whole.
  EXPECT_EQ(call("cellOskDialogUnloadAsync", {0xFFFFFFFC}), e(0x8002b303));  // the record itself
  // Still loaded: a capacity of 3 fits the edge, then the dialog unloads.
  put_result_record(3, edge);
  // 3 units and the zero unit are 8 bytes and end exactly at the top of the guest space, which is
  // allowed. That this works also shows that the refused calls above left the dialog and its text
  // in place.
  EXPECT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
  EXPECT_EQ(guest_utf16(edge, 4), std::u16string(u"abc") + char16_t(0));
  // A capacity of 0 gives the zero unit alone; the text is capped at 511 units.
  set("PS3_OSK_TEXT", std::string(600, 'q').c_str());
  ASSERT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
  guest_fill(kBuf, 0xEE, 2048);
  put_result_record(0, kBuf);
  EXPECT_EQ(call("cellOskDialogGetInputText", {kRes}), 0u);
  EXPECT_EQ(guest_read16(kBuf), 0u);
  EXPECT_EQ(guest_read16(kBuf + 2), 0xEEEE);
  // A capacity beyond the text is no request for padding: 511 units and the zero unit fill 1024
  // bytes, and the unit after them keeps its fill. The request's maximum is still 16 here, so that
  // limit does not cut a preset text.
  put_result_record(100000, kBuf);
  EXPECT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
  EXPECT_EQ(guest_utf16(kBuf, 512), std::u16string(511, u'q') + char16_t(0));
  EXPECT_EQ(guest_read16(kBuf + 1024), 0xEEEE);
}

TEST_F(Osk, utf8_preset_texts_become_the_utf16_that_iconv_gives) {
  for (const char* text : {"plain ascii", "caf\xc3\xa9 na\xc3\xafve", "\xe5\x85\xa5\xe5\x8a\x9b",
                           "smile \xf0\x9f\x98\x80!", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"}) {
    std::string hex;
    // iconv serves as an independent converter. Big-endian UTF-16 without a byte order mark is the
    // form the text has in guest memory, and od prints it as plain hex bytes; -v keeps it from
    // folding repeated lines into an asterisk.
    ASSERT_EQ(tw_test_run("printf %s " + tw_sh_quote(text) + " | iconv -f UTF-8 -t UTF-16BE | od -An -tx1 -v", &hex),
              0);
    std::vector<uint8_t> want;
    std::istringstream in(hex);
    for (std::string b; in >> b;) want.push_back(uint8_t(std::stoul(b, nullptr, 16)));
    set("PS3_OSK_TEXT", text);
    ASSERT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
    guest_fill(kBuf, 0xEE, 256);
    put_result_record(100, kBuf);
    ASSERT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
    // Two bytes more than the text, so that the comparison takes in the zero unit after it.
    std::vector<uint8_t> got(want.size() + 2);
    guest_read_bytes(kBuf, got.data(), got.size());
    want.push_back(0);
    want.push_back(0);
    EXPECT_EQ(got, want) << text;
  }
  // Malformed bytes become U+FFFD; a pair that would pass the limit is left out.
  EXPECT_EQ(osk_utf8_to_utf16("a\xff" "b\xc3", 10), u"a\uFFFDb\uFFFD");
  // An overlong form and an encoded surrogate are both malformed. The five bytes give five
  // replacement characters, one for each byte rather than one for each sequence.
  EXPECT_EQ(osk_utf8_to_utf16("\xc0\xaf\xed\xa0\x80", 10), u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
  // The pair needs two units, but after "ab" only one of the three is left. Half a pair would be
  // malformed UTF-16, so the whole character is dropped.
  EXPECT_EQ(osk_utf8_to_utf16("ab\xf0\x9f\x98\x80", 3), u"ab");
}

// A fake window that stays open until a close request, then answers cancelled.
struct fake_window {
  // Static, because the hooks are lambdas without captures. The window thread and the test both
  // use these members, and the condition variable wakes a window that waits in run.
  static inline std::mutex lock;
  static inline std::condition_variable cv;
  static inline bool close_requested = false, release = false, honour_close = true;
  static inline std::vector<osk_window_request> requests;
  static inline std::u16string typed;  // entered at release
  // Call this only when no window thread is running, since it sets the flags and empties the
  // requests without the lock. With honour false the window ignores close requests and stays until
  // let_go.
  static void install(bool honour) {
    close_requested = release = false;
    honour_close = honour;
    requests.clear();
    g_osk_window.run = [](const osk_window_request& r, std::u16string* text) {
      std::unique_lock<std::mutex> l(lock);
      requests.push_back(r);
      // The flags are tested under the lock, so a close or release that comes before the wait
      // starts is not lost. When both are set, release wins and the window answers with the typed
      // text.
      cv.wait(l, [] { return release || (honour_close && close_requested); });
      if (release) {
        *text = typed;
        return kOskEntered;
      }
      return kOskCancelled;
    };
    g_osk_window.close = [](uint64_t) {
      std::lock_guard<std::mutex> l(lock);
      close_requested = true;
      cv.notify_all();
    };
  }
  // Text and flag change under one lock, so the woken window cannot see the release with an older
  // text.
  static void let_go(const std::u16string& t) {
    std::lock_guard<std::mutex> l(lock);
    typed = t;
    release = true;
    cv.notify_all();
  }
};

TEST_F(Osk, a_window_that_closes_on_request_gives_cancelled_and_an_empty_text) {
  fake_window::install(true);
  ASSERT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
  EXPECT_EQ(osk_state_for_tests(), 1);
  EXPECT_EQ(statuses(), std::vector<uint64_t>{0x0502});
  guest_fill(kBuf, 0xEE, 16);
  put_result_record(16, kBuf);
  // Unload asks the open window to close and waits for its answer, so the cancelled status is
  // already in the record when the call returns.
  ASSERT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
  EXPECT_TRUE(fake_window::close_requested);
  EXPECT_EQ(result_status(), 1);
  EXPECT_EQ(guest_read16(kBuf), 0xEEEE) << "no text for a cancelled entry";
  EXPECT_EQ(statuses(), std::vector<uint64_t>{0x0504}) << "the result never reached the game as ready";
  ASSERT_EQ(fake_window::requests.size(), 1u);
  EXPECT_EQ(fake_window::requests[0].prompt, u"Name?");
  EXPECT_EQ(fake_window::requests[0].initial, u"Player");
  EXPECT_EQ(fake_window::requests[0].max_length, 16u);
}

TEST_F(Osk, an_entered_text_is_ready_at_the_next_pump_and_get_input_text_marks_an_empty_one) {
  fake_window::install(true);
  // The maximum is brought into range before the window sees it: 0 and 1000 both become 512, while
  // 511 and 1 pass unchanged. An empty entry is reported as status 3 by GetInputText, yet as 0 by
  // the unload that follows.
  struct row {
    uint32_t max, want_max;
    std::u16string typed;
    int32_t input_status;  // what GetInputText reports
  } rows[] = {{0, 512, u"typed", 0}, {1000, 512, u"", 3}, {511, 511, u"x", 0}, {1, 1, u"\u5165", 0}};
  for (const row& r : rows) {
    fake_window::install(true);
    put_field(kPrompt, 0, r.max);
    ASSERT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
    EXPECT_EQ(statuses(), std::vector<uint64_t>{0x0502});
    fake_window::let_go(r.typed);
    // The pump has nothing to deliver until the window thread has published its result, so pumping
    // without this wait would make the next check a race.
    wait_state_not_1();
    EXPECT_EQ(statuses(), std::vector<uint64_t>{0x0503});
    guest_fill(kBuf, 0xEE, 32);
    put_result_record(8, kBuf);
    ASSERT_EQ(call("cellOskDialogGetInputText", {kRes}), 0u);
    EXPECT_EQ(result_status(), r.input_status);
    EXPECT_EQ(guest_utf16(kBuf, r.typed.size() + 1), r.typed + char16_t(0));
    // GetInputText leaves the dialog loaded. The record is written afresh so that the status read
    // after the unload cannot be the one left by this call.
    put_result_record(8, kBuf);
    ASSERT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
    EXPECT_EQ(result_status(), 0);
    EXPECT_EQ(statuses(), std::vector<uint64_t>{0x0504});
    ASSERT_EQ(fake_window::requests.size(), 1u);
    EXPECT_EQ(fake_window::requests[0].max_length, r.want_max) << r.max;
    EXPECT_EQ(fake_window::requests[0].initial, u"");
    // The next round installs the fake window again, which must not happen while this round's
    // thread still uses it.
    wait_threads_done();
  }
}

TEST_F(Osk, unload_gives_a_window_that_stays_open_a_second_and_its_late_result_is_dropped) {
  fake_window::install(false);
  ASSERT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
  EXPECT_EQ(statuses(), std::vector<uint64_t>{0x0502});
  put_result_record(16, kBuf);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
  // Unload waits about a second for the window before it gives up. The bound is a little lower to
  // allow for differences between clocks; there is no upper bound, because a loaded machine may
  // take longer.
  EXPECT_GE(tw_ms_since(start), 950.0);
  EXPECT_TRUE(fake_window::close_requested);
  EXPECT_EQ(result_status(), 0);
  EXPECT_EQ(guest_utf16(kBuf, 7), std::u16string(u"Player") + char16_t(0)) << "the text prepared at load";
  EXPECT_EQ(osk_state_for_tests(), 0);
  EXPECT_EQ(statuses(), std::vector<uint64_t>{0x0504});
  // A new dialog with a preset text; then the old window answers late.
  set("PS3_OSK_TEXT", "new");
  // This dialog is loaded while the thread of the old window still waits in run. The answer
  // "stale" then arrives with a dialog loaded that it does not belong to, so it has to be matched
  // to its own dialog and dropped.
  ASSERT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
  fake_window::let_go(u"stale");
  // Waiting before the pump makes sure that the late answer has had its chance to do harm;
  // checking earlier could pass merely because it had not arrived yet.
  wait_threads_done();
  EXPECT_EQ(statuses(), (std::vector<uint64_t>{0x0502, 0x0503}));
  put_result_record(16, kBuf);
  ASSERT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
  EXPECT_EQ(guest_utf16(kBuf, 4), std::u16string(u"new") + char16_t(0));
  EXPECT_TRUE(statuses() == std::vector<uint64_t>{0x0504});
}

// A window that answers after its dialog was unloaded notifies with no one waiting;
// the process may exit right after, without another call taking the keyboard's lock.
TEST_F(Osk, the_exit_after_a_late_window_answer_is_clean) {
  // The block runs in a child process, so its exit ends only the child. std::exit runs static
  // destructors, and the test fails if that step crashes or the child ends with another code.
  EXPECT_EXIT(
      {
        fake_window::install(false);
        call("cellOskDialogLoadAsync", {0, 0, kField});
        put_result_record(16, kBuf);
        call("cellOskDialogUnloadAsync", {kRes});
        fake_window::let_go(u"late");
        host_sleep_ms(100);  // its last notify is over, unseen by this thread
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Osk, abort_gives_status_2_and_no_window_answers_with_the_initial_text) {
  fake_window::install(true);
  EXPECT_EQ(call("cellOskDialogAbort"), e(0x8002b304));
  ASSERT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
  ASSERT_EQ(call("cellOskDialogAbort"), 0u);
  EXPECT_TRUE(fake_window::close_requested);
  // Abort makes a result of its own, so the state is 2 at once. No pump has run since the load,
  // which is why the next one delivers both the load event and the ready event.
  EXPECT_EQ(osk_state_for_tests(), 2);
  EXPECT_EQ(statuses(), (std::vector<uint64_t>{0x0502, 0x0503}));
  guest_fill(kBuf, 0xEE, 16);
  put_result_record(16, kBuf);
  ASSERT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
  EXPECT_EQ(result_status(), 2);
  EXPECT_EQ(guest_read16(kBuf), 0xEEEE);
  // The hooks are emptied next, so the fake window's thread has to be done with them.
  wait_threads_done();
  // No window family: the window cannot be created, the initial text is the entry.
  g_osk_window = {};
  testing::internal::CaptureStdout();
  ASSERT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
  wait_state_not_1();
  wait_threads_done();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("answering with the initial text"), std::string::npos) << out;
  EXPECT_NE(out.find("[cellOskDialog] LoadAsync - Prompt: \"Name?\"\n[cellOskDialog] Initial text: \"Player\"\n"),
            std::string::npos)
      << out;
  put_result_record(16, kBuf);
  ASSERT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
  EXPECT_EQ(result_status(), 0);
  EXPECT_EQ(guest_utf16(kBuf, 7), std::u16string(u"Player") + char16_t(0));
}

TEST_F(Osk, default_response_init_end_and_the_other_calls) {
  // End needs an Init before it and a second Init is refused, but loading does not depend on
  // either: the other keyboard tests load without calling Init.
  EXPECT_EQ(call("cellOskDialogEnd"), e(0x8002b301));
  EXPECT_EQ(call("cellOskDialogInit"), 0u);
  EXPECT_EQ(call("cellOskDialogInit"), e(0x8002b302));
  EXPECT_EQ(call("cellOskDialogLoadAsync", {0, 0, 0}), e(0x8002b303));
  tw_test_put_string(kMsg, "yes");
  EXPECT_EQ(call("cellOskDialogSetDefaultResponse", {0}), 0u);
  EXPECT_EQ(call("cellOskDialogSetDefaultResponse", {kMsg}), 0u);
  // The log shows one question mark for each of the two units above 127 and then the real one, so
  // the expected prompt is three question marks.
  put_utf16(kPrompt, u"\u540d\u524d?");  // shown with '?' for units above 127
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("cellOskDialogLoadAsync", {0x1234, 0, kField}), 0u);
  // The second load is refused and leaves the first dialog alone: its default text is still handed
  // out by the unload below.
  EXPECT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), e(0x8002b105));
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellOskDialog] LoadAsync(container=0x1234) t="), std::string::npos) << out;
  EXPECT_NE(out.find("[cellOskDialog] LoadAsync - Prompt: \"???\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[cellOskDialog] Returning default response: \"yes\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[cellOskDialog] LoadAsync while a dialog is loaded -> BUSY\n"), std::string::npos) << out;
  EXPECT_EQ(osk_state_for_tests(), 2);
  put_result_record(16, kBuf);
  EXPECT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
  EXPECT_EQ(guest_utf16(kBuf, 4), std::u16string(u"yes") + char16_t(0));
  // With nothing loaded the state is checked before the record, so this gives 0x8002b304. The same
  // null record is accepted further down, where a dialog is loaded.
  EXPECT_EQ(call("cellOskDialogUnloadAsync", {0}), e(0x8002b304));
  // Unload without a record only unloads.
  EXPECT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
  EXPECT_EQ(call("cellOskDialogUnloadAsync", {0}), 0u);
  EXPECT_EQ(call("cellOskDialogEnd"), 0u);

  EXPECT_EQ(call("cellOskDialogGetSize", {kOut, 0}), e(0x8002b303));
  EXPECT_EQ(call("cellOskDialogGetSize", {0, kOut}), e(0x8002b303));
  EXPECT_EQ(call("cellOskDialogGetSize", {kOut, kOut + 4}), 0u);
  EXPECT_EQ(guest_read32(kOut), 640u);
  EXPECT_EQ(guest_read32(kOut + 4), 240u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("cellOskDialogSetInitialKeyLayout", {2}), 0u);
  EXPECT_EQ(call("cellOskDialogSetLayoutMode", {6}), 0u);
  EXPECT_EQ(call("cellOskDialogSetInitialInputDevice", {1}), 0u);
  EXPECT_EQ(call("cellOskDialogSetSeparateWindowOption", {kOut}), 0u);
  std::fflush(stdout);
  // The whole output is compared, so this also says that the input device and separate window
  // calls succeed without logging anything.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[cellOskDialog] SetInitialKeyLayout(2)\n[cellOskDialog] SetLayoutMode(6)\n");
}

// The prompt and initial text are UTF-16 read to their zero unit, at most 512
// units, and never past the guest space.
TEST_F(Osk, guest_texts_are_read_as_bounded_utf16) {
  fake_window::install(true);
  put_utf16(kInitial, std::u16string(700, u'w'));
  const uint32_t edge = 0xFFFFFFFA;  // three units and no zero unit before the end
  // The three units fill the last 6 bytes of the guest space. The reader has to take the end of
  // the space as the end of the text, without an error and without wrapping to address 0.
  for (uint32_t i = 0; i < 3; i++) guest_write16(edge + 2 * i, 'e');
  put_field(edge, kInitial, 16);
  ASSERT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
  // Unload returns after the window has answered, so the request list can be read below without
  // the lock.
  ASSERT_EQ(call("cellOskDialogUnloadAsync", {0}), 0u);
  ASSERT_EQ(fake_window::requests.size(), 1u);
  EXPECT_EQ(fake_window::requests[0].prompt, u"eee");
  EXPECT_EQ(fake_window::requests[0].initial, std::u16string(512, u'w'));
}

// ---- keyboard window (the host window family under SDL's offscreen driver) ----

class OskWindow : public Osk {
 protected:
  // The video environment is prepared before the base set-up, whose cache reset then covers it
  // too. The keyboard's clock reads s_now at each call, so a test moves the window's time by
  // assigning it.
  void SetUp() override {
    dir_ = tw_offscreen_video_env("osk");
    Osk::SetUp();
    osk_window_install();
    s_now = 1000;
    g_osk_clock_ms = [] { return s_now.load(); };
  }
  // The order matters: the window is asked to close and its threads are served until they end,
  // because the wait in the base tear-down only yields and handles no window messages. The clock
  // and the frame directory go last, when no window can use them any more.
  void TearDown() override {
    if (osk_state_for_tests() == 1) host_window_request_close(keyboard());
    pump_until([] { return osk_window_threads_running() == 0; });
    call("cellOskDialogUnloadAsync", {0});  // a dialog left loaded by a failed check
    Osk::TearDown();
    g_osk_clock_ms = nullptr;
    tw_offscreen_video_cleanup(dir_);
  }
  std::filesystem::path dir_;
  static host_window* keyboard() { return host_window_find("VeskOskDialog"); }
  // Waits for pred while serving the windows when this thread is the video thread.
  template <class Pred>
  static bool pump_until(Pred pred) {
    // When this thread is the video thread, the windows depend on it for their messages, and a
    // plain wait would block the very event it waits for. The messages are taken and dropped
    // between looks. Gives up after the default of 20000 ms and answers false.
    return tw_wait_until([&] {
      host_window_msg m;
      if (host_window_on_video_thread())
        while (host_window_peek(&m)) {
        }
      return pred();
    });
  }
  // Loads a dialog and waits until its window takes keys.
  static host_window* open_window() {
    // The window opens at 1000, so a key time less 1000 is its age in the window: 1299 is 299 ms
    // after opening. The load event is taken here too, which is why finish() expects only the
    // ready event.
    s_now = 1000;
    EXPECT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
    EXPECT_TRUE(pump_until([] { return osk_window_taking_keys_for_tests(); }));
    EXPECT_EQ(statuses(), std::vector<uint64_t>{0x0502});
    return keyboard();
  }
  // A key at s_now, waited for until the window took it.
  static void key_at(uint64_t t, uint32_t vk, bool repeat = false) {
    s_now = t;
    // The count is read before the key goes in; read afterwards it could already include the key,
    // and the wait would then not end. The wait also ends when the state leaves 1, as a key that
    // closes the window may do so before the count is seen.
    uint32_t seen = osk_window_keys_seen_for_tests();
    ASSERT_TRUE(host_window_inject_key(keyboard(), vk, true, repeat));
    ASSERT_TRUE(pump_until([&] { return osk_window_keys_seen_for_tests() > seen || osk_state_for_tests() != 1; }));
  }
  static void type(const char* utf8) {
    ASSERT_TRUE(host_window_inject_text(keyboard(), utf8));
    // A key after the text shows that the text was taken (keys and text share the queue).
    key_at(s_now, host_vk_shift);
    // Without the release Shift would stay down, and a later arrow or Tab would act as its shifted
    // form.
    ASSERT_TRUE(host_window_inject_key(keyboard(), host_vk_shift, false, false));
  }
  // A key with Shift and/or Control held (host_mk_* bits), waited for as key_at does.
  static void chord(uint32_t mods, uint32_t vk, uint64_t t = 1000) {
    s_now = t;
    uint32_t seen = osk_window_keys_seen_for_tests();
    // Counts the key presses the window should see, not the releases: a plain key is 1, and Ctrl+X
    // is 2. The wait needs all of them, or the next step could start while the main key is still
    // in the queue.
    uint32_t n = 1;
    host_window* w = keyboard();
    if (mods & host_mk_shift) {
      ASSERT_TRUE(host_window_inject_key(w, host_vk_shift, true, false));
      n++;
    }
    if (mods & host_mk_control) {
      ASSERT_TRUE(host_window_inject_key(w, host_vk_control, true, false));
      n++;
    }
    ASSERT_TRUE(host_window_inject_key(w, vk, true, false));
    ASSERT_TRUE(host_window_inject_key(w, vk, false, false));
    if (mods & host_mk_control) ASSERT_TRUE(host_window_inject_key(w, host_vk_control, false, false));
    if (mods & host_mk_shift) ASSERT_TRUE(host_window_inject_key(w, host_vk_shift, false, false));
    ASSERT_TRUE(pump_until([&] { return osk_window_keys_seen_for_tests() >= seen + n || osk_state_for_tests() != 1; }));
  }
  // A step of a scripted user: typed text, or a key with its modifiers.
  struct osk_step {
    // With a text set, the key and its modifiers are ignored. Text is typed at the current s_now,
    // so the time given to play() applies to keys only.
    uint32_t mods, vk;
    const char* text;
  };
  static void play(const std::vector<osk_step>& steps, uint64_t t) {
    for (const osk_step& st : steps) {
      if (st.text)
        type(st.text);
      else
        chord(st.mods, st.vk, t);
    }
  }
  // Mouse events, then a key that shows they were taken.
  static void mouse_then_mark(const std::function<void(host_window*)>& events) {
    // Mouse events are not counted as keys are, so there is nothing to wait on directly. They
    // share the queue with the Shift press after them, and once that has been counted they have
    // been handled.
    events(keyboard());
    key_at(s_now, host_vk_shift);
    ASSERT_TRUE(host_window_inject_key(keyboard(), host_vk_shift, false, false));
  }
  // Waits for the result, then unloads: the status and the text.
  static std::pair<int32_t, std::u16string> finish() {
    pump_until([] { return osk_state_for_tests() != 1; });
    EXPECT_EQ(statuses(), std::vector<uint64_t>{0x0503});
    guest_fill(kBuf, 0xEE, 2048);
    // A capacity of 600 is above the 511 units an unload gives at most, so this buffer does not
    // shorten the text.
    put_result_record(600, kBuf);
    EXPECT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
    EXPECT_EQ(statuses(), std::vector<uint64_t>{0x0504});
    std::u16string text;
    // Stops at the zero unit or at the fill. A cancelled dialog writes no text, so its buffer
    // still starts with 0xEEEE and the result is an empty string.
    for (uint32_t i = 0; i < 600 && guest_read16(kBuf + 2 * i) != 0 && guest_read16(kBuf + 2 * i) != 0xEEEE; i++)
      text.push_back(char16_t(guest_read16(kBuf + 2 * i)));
    return {result_status(), text};
  }
  // Atomic because the window's thread reads it through the clock hook while the test changes it.
  static inline std::atomic<uint64_t> s_now{1000};
};

TEST_F(OskWindow, enter_and_escape_are_dropped_within_300_ms_and_as_repeats) {
  struct row {
    uint32_t vk;
    int32_t status;
    std::u16string text;
    const char* pressed;
  } rows[] = {{host_vk_return, 0, u"Player", "OK"}, {host_vk_escape, 1, u"", "Cancel"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.pressed);
    testing::internal::CaptureStdout();
    open_window();
    key_at(1100, r.vk);
    EXPECT_EQ(osk_state_for_tests(), 1) << "100 ms after opening the key is dropped";
    // The last dropped moment: 299 ms is still within the filter and 300 ms is past it. The repeat
    // at 300 ms is dropped for being a repeat, and the same key at the same time then goes through
    // as a fresh press.
    key_at(1299, r.vk);
    EXPECT_EQ(osk_state_for_tests(), 1);
    key_at(1300, r.vk, true);
    EXPECT_EQ(osk_state_for_tests(), 1) << "an auto-repeat is dropped";
    key_at(1300, r.vk);
    auto [status, text] = finish();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(text, r.text);
    char k[8];
    std::snprintf(k, sizeof k, "0x%02X", r.vk);
    // The expected text is one unbroken run, so the dropped keys have to be logged as well, in
    // order and with nothing between them.
    std::string log = std::string("[cellOskDialog] key ") + k + " +100 ms\n[cellOskDialog] key " + k +
                      " +299 ms\n[cellOskDialog] key " + k + " (repeat) +300 ms\n[cellOskDialog] key " + k +
                      " +300 ms\n[cellOskDialog] " + r.pressed + " pressed after 300 ms\n";
    EXPECT_NE(out.find(log), std::string::npos) << out;
    EXPECT_NE(out.find(r.status == 0 ? "[cellOskDialog] entered (6 chars)" : "[cellOskDialog] cancelled (0 chars)"),
              std::string::npos)
        << out;
    EXPECT_EQ(keyboard(), nullptr);
    pump_until([] { return osk_window_threads_running() == 0; });
  }
}

TEST_F(OskWindow, typed_ascii_and_japanese_replace_the_selection_and_stop_at_the_maximum) {
  // A maximum of 5 is smaller than the six letters of the initial text, but typing replaces the
  // whole selection. "ab" and the first character beyond ASCII make 3 units, the pair makes 5, and
  // both characters typed after that are refused.
  put_field(kPrompt, kInitial, 5);
  open_window();
  type("ab\xE6\x97\xA5");            // "ab日" replaces the selected "Player"
  type("\xF0\x9F\x98\x80");          // U+1F600: two units, 5 in all
  type("z\xE8\xAA\x9E");             // past the maximum: nothing more
  key_at(1400, host_vk_return);
  auto [status, text] = finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, u"ab\u65E5\U0001F600");
}

TEST_F(OskWindow, edit_keys_move_the_caret_and_delete_units) {
  // Traced from "Player": typing s gives "Players", the character typed at the start goes before
  // the P, Delete takes the P and Backspace the s. Two steps left from the end put the caret
  // between y and e, where the hyphen goes.
  put_field(kPrompt, kInitial, 0);  // 512 units
  open_window();
  key_at(1000, host_vk_end);  // the caret after "Player", nothing selected any more
  type("s");
  key_at(1000, host_vk_home);
  type("\xE6\x96\xB0");             // 新 at the start
  key_at(1000, host_vk_delete);     // the 'P'
  key_at(1000, host_vk_end);
  key_at(1000, host_vk_back);       // the 's'
  key_at(1000, host_vk_left);
  key_at(1000, host_vk_left);
  type("-");
  key_at(2000, host_vk_return);
  auto [status, text] = finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, u"\u65B0lay-er");
}

// Tab order: the edit line, OK, Cancel. Enter presses the focused button (OK from the
// edit line), Space too; text typed while a button has the focus goes nowhere.
TEST_F(OskWindow, tab_moves_the_focus_and_enter_or_space_press_the_focused_button) {
  // Three tabs go once round and back to the edit line, which selects its whole text, so typing x
  // leaves x alone. Shift+Tab from the edit line goes backwards to Cancel, hence status 1 with no
  // text.
  struct row {
    const char* name;
    std::vector<osk_step> steps;
    int32_t status;
    std::u16string text;
  } rows[] = {
      {"tab, enter", {{0, host_vk_tab, nullptr}, {0, host_vk_return, nullptr}}, 0, u"Player"},
      {"tab tab, enter", {{0, host_vk_tab, nullptr}, {0, host_vk_tab, nullptr}, {0, host_vk_return, nullptr}}, 1, u""},
      {"shift+tab, enter", {{host_mk_shift, host_vk_tab, nullptr}, {0, host_vk_return, nullptr}}, 1, u""},
      {"tab, space", {{0, host_vk_tab, nullptr}, {0, host_vk_space, nullptr}}, 0, u"Player"},
      {"tab tab, space", {{0, host_vk_tab, nullptr}, {0, host_vk_tab, nullptr}, {0, host_vk_space, nullptr}}, 1, u""},
      {"round the tab order: the text selected again",
       {{0, host_vk_tab, nullptr}, {0, host_vk_tab, nullptr}, {0, host_vk_tab, nullptr}, {0, 0, "x"},
        {0, host_vk_return, nullptr}},
       0,
       u"x"},
      {"text on a button goes nowhere",
       {{0, host_vk_end, nullptr}, {0, host_vk_tab, nullptr}, {0, 0, "zz"}, {host_mk_shift, host_vk_tab, nullptr},
        {0, host_vk_return, nullptr}},
       0,
       u"Player"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    open_window();
    // Keys are sent at 1400, 400 ms after opening, so the filter for early keys does not swallow
    // the Enter.
    play(r.steps, 1400);
    auto [status, text] = finish();
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(text, r.text);
    pump_until([] { return osk_window_threads_running() == 0; });
  }
}

TEST_F(OskWindow, shift_arrows_select_and_the_clipboard_copies_cuts_and_pastes) {
  // The clipboard column shows which steps wrote to it. In the first row "yer" is copied and cut
  // from "Player" and pasted in front of "Pla". With a maximum of 8, pasting the ten digits adds
  // just "01"; Shift+Left then selects the 1 and the cut moves it to the clipboard. A paste drops
  // the tab and ends at the line break, so the third line's c is left out.
  struct row {
    const char* name;
    const char* clipboard_before;
    uint32_t max;
    std::vector<osk_step> steps;
    std::u16string text;
    const char* clipboard_after;
  } rows[] = {
      {"select three with shift+left, copy, cut, paste at the start", "-", 0,
       {{0, host_vk_end, nullptr}, {host_mk_shift, host_vk_left, nullptr}, {host_mk_shift, host_vk_left, nullptr},
        {host_mk_shift, host_vk_left, nullptr}, {host_mk_control, 'C', nullptr}, {host_mk_control, 'X', nullptr},
        {0, host_vk_home, nullptr}, {host_mk_control, 'V', nullptr}},
       u"yerPla", "yer"},
      {"shift+home from the end, then typing replaces the selection", "-", 0,
       {{0, host_vk_end, nullptr}, {0, host_vk_left, nullptr}, {host_mk_shift, host_vk_home, nullptr}, {0, 0, "Q"}},
       u"Qr", "-"},
      {"left and right end a selection at its edges", "-", 0,
       {{0, host_vk_left, nullptr}, {0, 0, "<"}, {host_mk_control, 'A', nullptr}, {0, host_vk_right, nullptr},
        {0, 0, ">"}},
       u"<Player>", "-"},
      {"a paste keeps one line without control characters", "a\tb\r\nc", 0,
       {{host_mk_control, 'V', nullptr}}, u"ab", "a\tb\r\nc"},
      {"a paste stops at the maximum; shift+insert pastes, shift+delete cuts", "0123456789", 8,
       {{0, host_vk_end, nullptr}, {host_mk_shift, host_vk_insert, nullptr}, {host_mk_shift, host_vk_left, nullptr},
        {host_mk_shift, host_vk_delete, nullptr}},
       u"Player0", "1"},
      {"nothing selected: copy leaves the clipboard alone", "keep", 0,
       {{0, host_vk_end, nullptr}, {host_mk_control, 'C', nullptr}, {host_mk_control, 'X', nullptr}},
       u"Player", "keep"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(host_clipboard_set(r.clipboard_before));
    put_field(kPrompt, kInitial, r.max);
    open_window();
    play(r.steps, 1000);
    // The editing keys are played at the opening time, which the filter allows; Enter has to come
    // later to count.
    key_at(1400, host_vk_return);
    auto [status, text] = finish();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, r.text);
    std::string clip;
    ASSERT_TRUE(host_clipboard_get(&clip));
    EXPECT_EQ(clip, r.clipboard_after);
    pump_until([] { return osk_window_threads_running() == 0; });
  }
}

TEST_F(OskWindow, the_mouse_places_the_caret_and_selects_by_dragging_or_shift_click) {
  // The line's middle is at 46 + 34 / 2 = 63. Both x values lie inside it, which spans 16 to 604:
  // 18 is before the first letter and 600 well past the end of the short text.
  const int32_t y = 63, left = 18, right = 600;  // the edit line is at (16, 46), 588 x 34
  struct row {
    const char* name;
    std::function<void(host_window*)> events;
    const char* typed;
    std::u16string text;
  } rows[] = {
      {"a click at the left edge puts the caret first",
       [&](host_window* w) {
         host_window_inject_mouse_button(w, 1, true, left, y);
         host_window_inject_mouse_button(w, 1, false, left, y);
       },
       "X", u"XPlayer"},
      {"a click past the text puts it last",
       [&](host_window* w) {
         host_window_inject_mouse_button(w, 1, true, right, y);
         host_window_inject_mouse_button(w, 1, false, right, y);
       },
       "X", u"PlayerX"},
      {"a drag from the left edge past the text selects it all",
       [&](host_window* w) {
         // A click at the far end comes first, so the caret is not already where the drag starts.
         // The press at the left edge has to set a new start for the selection.
         host_window_inject_mouse_button(w, 1, true, right, y);
         host_window_inject_mouse_button(w, 1, false, right, y);
         host_window_inject_mouse_button(w, 1, true, left, y);
         host_window_inject_mouse_move(w, 200, y);
         host_window_inject_mouse_move(w, right, y);
         host_window_inject_mouse_button(w, 1, false, right, y);
       },
       "Y", u"Y"},
      {"moving after the button went up selects nothing",
       [&](host_window* w) {
         host_window_inject_mouse_button(w, 1, true, left, y);
         host_window_inject_mouse_button(w, 1, false, left, y);
         host_window_inject_mouse_move(w, right, y);
       },
       "Z", u"ZPlayer"},
      {"shift+click extends from the caret",
       [&](host_window* w) {
         // The first click only sets the caret after the text. With Shift down the second click
         // keeps that as the fixed end and selects back to the left edge, so the W replaces
         // everything.
         host_window_inject_mouse_button(w, 1, true, right, y);
         host_window_inject_mouse_button(w, 1, false, right, y);
         host_window_inject_key(w, host_vk_shift, true, false);
         host_window_inject_mouse_button(w, 1, true, left, y);
         host_window_inject_mouse_button(w, 1, false, left, y);
         host_window_inject_key(w, host_vk_shift, false, false);
       },
       "W", u"W"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    open_window();
    mouse_then_mark(r.events);
    type(r.typed);
    key_at(1400, host_vk_return);
    auto [status, text] = finish();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, r.text);
    pump_until([] { return osk_window_threads_running() == 0; });
  }
}

// The caret shows for 530 ms, then hides for as long, while the edit line has the
// focus; with a button focused it stays hidden.
TEST_F(OskWindow, the_caret_blinks_while_the_edit_line_has_the_focus) {
  // Each change is judged by comparing saved frames. The count is taken before the clock moves and
  // the test waits for a higher one, since otherwise the latest frame could still be the one from
  // before the change.
  host_window* w = open_window();
  ASSERT_NE(w, nullptr);
  auto frames_now = [&] { return tw_saved_frames(host_window_id(w)).size(); };
  size_t n = frames_now();
  // End takes away the selection of the initial text, whose colours would otherwise hide what the
  // caret adds.
  key_at(1000, host_vk_end);  // the caret after the text, nothing selected
  ASSERT_TRUE(pump_until([&] { return frames_now() > n; }));
  auto latest = [&] {
    auto frames = tw_saved_frames(host_window_id(w));
    tw_rgb_image img;
    EXPECT_FALSE(frames.empty());
    if (!frames.empty()) EXPECT_TRUE(tw_read_image(frames.back(), &img));
    return img;
  };
  // Dark pixels of the edit line's inside, right of the text's middle (the caret).
  auto caret_ink = [](const tw_rgb_image& img) {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    // The limits leave out a border of 2 pixels round the edit line, so its frame is not taken for
    // ink. Only the letters and the caret are dark enough to count.
    for (uint32_t y = 48; y < 78; ++y)
      for (uint32_t x = 18; x < 602; ++x)
        if (img.at(x, y)[0] < 60) v.push_back({x, y});
    return v;
  };
  n = frames_now();
  tw_rgb_image on = latest();
  s_now = 1000 + 530;
  ASSERT_TRUE(pump_until([&] { return frames_now() > n; }));
  n = frames_now();
  tw_rgb_image off = latest();
  s_now = 1000 + 1060;
  ASSERT_TRUE(pump_until([&] { return frames_now() > n; }));
  tw_rgb_image on_again = latest();
  auto a = caret_ink(on), b = caret_ink(off), c = caret_ink(on_again);
  // One full period of 1060 ms later the same pixels have to be dark again. Between the two frames
  // only the caret may differ, so the pixels that vanished are its own: one column, at least 15
  // tall.
  EXPECT_EQ(a, c);
  ASSERT_GT(a.size(), b.size());
  // What went away is one column, the caret's, as tall as a line of text.
  std::set<uint32_t> columns;
  size_t gone = 0;
  for (auto& p : a)
    if (std::find(b.begin(), b.end(), p) == b.end()) columns.insert(p.first), gone++;
  EXPECT_EQ(columns.size(), 1u);
  EXPECT_GE(gone, 15u);
  // A focused button: no caret, blinking or not.
  size_t m = frames_now();
  // The clock stays at a moment when the caret was showing, so its absence in the next frame comes
  // from the focus and not from the blinking.
  chord(0, host_vk_tab, 1000 + 1060);
  ASSERT_TRUE(pump_until([&] { return frames_now() > m; }));
  EXPECT_EQ(caret_ink(latest()), b) << "no caret with the focus on OK";
  m = frames_now();
  s_now = 1000 + 1060 + 530;
  // A window without a blinking caret may have no reason to draw, so this waits at most 300 ms and
  // its result is not checked. Whichever frame is the latest, it must show no caret.
  tw_wait_until([&] { return pump_until([] { return true; }) && frames_now() > m; }, 300);
  EXPECT_EQ(caret_ink(latest()), b);
  key_at(2000, host_vk_escape);
  finish();
}

// The scripted user of whole-program runs: text, then keys in braces, then Enter once
// the filter lets it through.
TEST_F(OskWindow, a_scripted_user_types_text_and_keys_in_braces) {
  // In the first script "Pl" replaces the selected text, "zz" is lost on the OK button, and {End}
  // drops the selection made by coming back to the edit line, so the ! is added. The second cuts
  // "er" and pastes it in front. In the third the closing Enter falls on Cancel.
  struct row {
    const char* script;
    int32_t status;
    std::u16string text;
  } rows[] = {
      {"Pl{Tab}zz{Shift+Tab}{End}!", 0, u"Pl!"},
      {"{End}{Shift+Left}{Shift+Left}{Ctrl+X}{Home}{Ctrl+V}", 0, u"erPlay"},
      {"{Tab}{Tab}", 1, u""},
      {"{x}{Ctrl+}", 0, u"{x}{Ctrl+}"},  // no key of that name: typed as it stands
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    setenv("PS3_OSK_TYPE", r.script, 1);
    env_cache_reset();
    open_window();
    // Set once the window is open: at the opening time the script's Enter would be held back by
    // the filter.
    s_now = 2000;  // past the Enter filter: the scripted Enter goes through
    auto [status, text] = finish();
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(text, r.text);
    pump_until([] { return osk_window_threads_running() == 0; });
  }
  // The fixture's set-up does not clear this variable, so left in place it would also type into
  // the windows of later tests.
  unsetenv("PS3_OSK_TYPE");
  env_cache_reset();
}

TEST_F(OskWindow, ok_and_cancel_answer_a_click_in_their_rectangles) {
  // With a width of 620, OK spans x from 384 to 488 and Cancel from 500 to 604. The real click
  // goes down at 96, the top pixel row, and up at 131, the last one of the 36, so it checks the
  // edges as well.
  struct row {
    int32_t down_x, up_x;
    int32_t status;
    std::u16string text;
  } rows[] = {
      {384 + 2, 488 - 2, 0, u"Player"},  // OK at (W - 236, 96), 104 x 36
      {500 + 50, 500 + 103, 1, u""},     // Cancel at (W - 120, 96)
  };
  for (const row& r : rows) {
    host_window* w = open_window();
    ASSERT_NE(w, nullptr);
    // Down on one button and up on the other presses neither; then a real click.
    ASSERT_TRUE(host_window_inject_mouse_button(w, 1, true, r.down_x, 100));
    // The release falls on the other button. A button that acted on the press alone, or on any
    // release, would close the window here and answer before the real click.
    ASSERT_TRUE(host_window_inject_mouse_button(w, 1, false, r.down_x < 500 ? 550 : 400, 100));
    ASSERT_TRUE(host_window_inject_mouse_button(w, 1, true, r.down_x, 96));
    ASSERT_TRUE(host_window_inject_mouse_button(w, 1, false, r.up_x, 131));
    auto [status, text] = finish();
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(text, r.text);
    pump_until([] { return osk_window_threads_running() == 0; });
  }
}

TEST_F(OskWindow, unload_and_abort_close_an_open_window) {
  testing::internal::CaptureStdout();
  open_window();
  s_now = 1750;
  put_result_record(16, kBuf);
  guest_fill(kBuf, 0xEE, 16);
  ASSERT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
  EXPECT_EQ(result_status(), 1);
  EXPECT_EQ(guest_read16(kBuf), 0xEEEE);
  EXPECT_EQ(statuses(), std::vector<uint64_t>{0x0504});
  pump_until([] { return osk_window_threads_running() == 0; });
  EXPECT_EQ(keyboard(), nullptr);
  s_now = 1000;
  open_window();
  ASSERT_EQ(call("cellOskDialogAbort"), 0u);
  EXPECT_EQ(osk_state_for_tests(), 2);
  // open_window() has already taken the load event, so only the ready event is left. In the fake
  // window's abort test, where nothing was pumped in between, both come together.
  EXPECT_EQ(statuses(), std::vector<uint64_t>{0x0503});
  put_result_record(16, kBuf);
  ASSERT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
  EXPECT_EQ(result_status(), 2);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // The first window opened at 1000 and was closed with the clock at 1750; the second was closed
  // without the clock moving.
  EXPECT_NE(out.find("[cellOskDialog] window closed after 750 ms\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[cellOskDialog] window closed after 0 ms\n"), std::string::npos) << out;
}

// Frames are saved as the window draws; the prompt's rectangle holds its text.
TEST_F(OskWindow, the_saved_frame_shows_the_prompt_in_its_rectangle) {
  // Once with ASCII and once with characters beyond it, so missing glyphs would show as too little
  // ink. Dark pixels above the edit line and outside the prompt's rectangle would mean that text
  // spills over.
  for (const char16_t* prompt : {u"Name?", u"\u540D\u524D"}) {
    put_utf16(kPrompt, prompt);
    host_window* w = open_window();
    ASSERT_NE(w, nullptr);
    auto frames = tw_saved_frames(host_window_id(w));
    ASSERT_FALSE(frames.empty());
    tw_rgb_image img;
    ASSERT_TRUE(tw_read_image(frames.front(), &img));
    ASSERT_EQ(img.width, 620u);
    ASSERT_EQ(img.height, 190u);
    int ink = 0, ink_outside = 0;
    for (uint32_t y = 0; y < 190; ++y)
      for (uint32_t x = 0; x < 620; ++x) {
        bool dark = img.at(x, y)[0] < 100 && img.at(x, y)[1] < 100;
        bool in_prompt = x >= 16 && x < 16 + 588 && y >= 12 && y < 12 + 28;
        bool in_controls = y >= 46;
        if (dark && in_prompt) ink++;
        if (dark && !in_prompt && !in_controls) ink_outside++;
      }
    EXPECT_GT(ink, 20);
    EXPECT_EQ(ink_outside, 0);
    EXPECT_EQ(img.at(610, 5)[0], 0xF0);  // the dialog face around the controls
    // The edit line holds the selected initial text (white on the selection colour).
    EXPECT_EQ(img.at(20, 50)[0], 0xFF);
    // A repeated Escape is dropped, so the window is still open afterwards and it is the close
    // request that ends it.
    key_at(1000, host_vk_escape, true);
    host_window_request_close(w);
    finish();
    pump_until([] { return osk_window_threads_running() == 0; });
  }
}

TEST_F(OskWindow, the_window_opens_centred_on_the_game_window_and_inside_the_display) {
  host_window_desc d;
  d.class_name = "tarnwheel_d3d12";
  d.title = "game";
  d.width = 400;
  d.height = 300;
  host_rect display;
  ASSERT_TRUE(host_display_usable_area(0, 0, &display));
  // The window is 620 x 190, so 310 and 95 are its halves. The first row wants 100 + 200 - 310 =
  // -10 and 80 + 150 - 95 = 135; the -10 is then moved to the display's left edge by the max
  // below.
  struct row {
    int32_t x, y;  // the game window
    int32_t want_x, want_y;
  } rows[] = {
      {100, 80, 100 + 200 - 310, 80 + 150 - 95},                        // centred: may reach past the game window
      {display.w - 100, display.h - 50, display.w - 620, display.h - 190},  // kept inside at the far edges
      {-300, -250, 0, 0},                                                 // and at the near ones
  };
  for (const row& r : rows) {
    d.x = r.x;
    d.y = r.y;
    host_window* game = host_window_create(d);
    ASSERT_NE(game, nullptr);
    testing::internal::CaptureStdout();
    host_window* w = open_window();
    ASSERT_NE(w, nullptr);
    host_rect got;
    ASSERT_TRUE(host_window_rect(w, &got));
    int32_t want_x = std::max(r.want_x, display.x), want_y = std::max(r.want_y, display.y);
    EXPECT_EQ(got.x, want_x) << r.x;
    EXPECT_EQ(got.y, want_y) << r.y;
    EXPECT_EQ(got.w, 620);
    EXPECT_EQ(got.h, 190);
    key_at(1000, host_vk_escape, true);
    host_window_request_close(w);
    // The log is read before finish(), so the test waits here until the window has answered.
    pump_until([] { return osk_state_for_tests() != 1; });
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    char line[96];
    std::snprintf(line, sizeof line, "[cellOskDialog] input window at (%d,%d) 620x190, game window %p t=", want_x,
                  want_y, static_cast<void*>(game));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    finish();
    pump_until([] { return osk_window_threads_running() == 0; });
    // The game window goes only after the keyboard's thread has ended, as the next round creates
    // another one at a different place.
    host_window_destroy(game);
  }
}

TEST_F(OskWindow, without_a_game_window_it_opens_centred_on_the_display) {
  host_rect screen;
  ASSERT_TRUE(host_display_bounds(0, 0, &screen));
  host_window* w = open_window();
  ASSERT_NE(w, nullptr);
  host_rect got;
  ASSERT_TRUE(host_window_rect(w, &got));
  EXPECT_EQ(got.x, screen.x + screen.w / 2 - 310);
  EXPECT_EQ(got.y, screen.y + screen.h / 2 - 95);
  host_window_request_close(w);
  // Closing the window from outside counts as cancelling, so the status is 1.
  EXPECT_EQ(finish().first, 1);
}

TEST_F(OskWindow, malformed_and_long_guest_texts_are_shown_and_given_back_unchanged) {
  // Surrogates without their partner are malformed UTF-16. A conversion to UTF-8 and back would
  // turn them into replacement characters, so this catches a text that is not kept in its own
  // units.
  std::u16string initial = std::u16string(u"a") + char16_t(0xD800) + u"b" + char16_t(0xDC00);
  initial += std::u16string(600, u'w');
  put_utf16(kInitial, initial);
  put_utf16(kOut, std::u16string(530, u'p') + char16_t(0xDFFF));
  put_field(kOut, kInitial, 0);
  open_window();
  type("x");  // the whole initial text was selected: x alone stays
  key_at(1000, host_vk_back);
  key_at(1000, host_vk_return, false);
  // Filtered (0 ms after opening): the window is still open; let it answer at 300 ms.
  key_at(1300, host_vk_return);
  auto [status, text] = finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, u"");
  // Untouched, the text comes back as the guest gave it (cut at 512 units by the load, 511 by unload).
  open_window();
  key_at(1300, host_vk_return);
  auto [status2, text2] = finish();
  EXPECT_EQ(status2, 0);
  // The text has 604 units. The load keeps 512 and the unload hands out at most 511, so one more
  // unit is lost even though the buffer holds 600.
  EXPECT_EQ(text2, initial.substr(0, 511));
}

TEST_F(OskWindow, the_key_log_stops_at_24_lines_and_a_second_load_while_open_is_busy) {
  testing::internal::CaptureStdout();
  host_window* w = open_window();
  // Thirty presses, every second one marked as a repeat, are more than the log's limit, so the
  // later ones and the closing Enter add no line. Injected keys carry no text, which is why the
  // entry is still "Player" at the end.
  for (int i = 0; i < 30; i++) key_at(1000 + i, 'A' + i % 26, i % 2 == 1);
  EXPECT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), e(0x8002b105));
  EXPECT_EQ(keyboard(), w) << "the open window stays";
  key_at(1400, host_vk_return);
  auto [status, text] = finish();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(tw_count_of(out, "[cellOskDialog] key 0x"), 24u) << out;
  EXPECT_NE(out.find("[cellOskDialog] key 0x41 +0 ms\n[cellOskDialog] key 0x42 (repeat) +1 ms\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[cellOskDialog] LoadAsync while a dialog is loaded -> BUSY\n"), std::string::npos) << out;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, u"Player");
}

TEST_F(OskWindow, an_unattended_run_opens_no_window_and_answers_with_the_initial_text) {
  // Without a driver or a display named in the environment there is nowhere to show a window. The
  // dialog still has to finish, so that a guest waiting for its result does not hang.
  for (const char* v : {"SDL_VIDEODRIVER", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(v);
  testing::internal::CaptureStdout();
  ASSERT_EQ(call("cellOskDialogLoadAsync", {0, 0, kField}), 0u);
  pump_until([] { return osk_state_for_tests() != 1; });
  EXPECT_EQ(keyboard(), nullptr);
  EXPECT_EQ(statuses(), (std::vector<uint64_t>{0x0502, 0x0503}));
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("answering with the initial text"), std::string::npos) << out;
  put_result_record(16, kBuf);
  ASSERT_EQ(call("cellOskDialogUnloadAsync", {kRes}), 0u);
  EXPECT_EQ(result_status(), 0);
  EXPECT_EQ(guest_utf16(kBuf, 7), std::u16string(u"Player") + char16_t(0));
}

// ---- input method ----

TEST_F(Dialogs, the_input_method_keeps_four_instances_within_their_limits) {
  const uint64_t kBad = e(0x80040603), kFull = e(0x80040604);
  guest_write32(kOut + 0x100, 7);  // the mode the first instance opens with
  EXPECT_EQ(call("cellImeJpOpen", {kOut + 0x100, 0}), kBad);
  // Instances are numbered from the lowest free one, 0 to 3. Only the first is given a mode
  // address, and the mode 7 read back from it later shows that the value was taken over.
  for (uint32_t i = 0; i < 4; i++) {
    ASSERT_EQ(call("cellImeJpOpen", {i == 0 ? kOut + 0x100 : 0, kOut + 4 * i}), 0u);
    EXPECT_EQ(guest_read32(kOut + 4 * i), i);
  }
  EXPECT_EQ(call("cellImeJpOpen", {0, kOut + 0x40}), kFull);
  // The order is part of the test: instance 0 gets three characters and loses the last to
  // Backspace, so it holds two for the checks below. Instance 2 is closed and then refuses calls,
  // while 3 still works.
  struct step {
    const char* fn;
    uint64_t a, b, c;
    uint64_t want;
  } steps[] = {
      {"cellImeJpGetInputMode", 0, kOut + 0x20, 0, 0},  {"cellImeJpGetInputMode", 1, 0, 0, kBad},
      {"cellImeJpSetInputMode", 1, 3, 0, 0},            {"cellImeJpClose", 4, 0, 0, kBad},
      {"cellImeJpReset", 9, 0, 0, kBad},                {"cellImeJpAddChar", 0, 'a', 0, 0},
      {"cellImeJpAddChar", 0, 0x5165, 0, 0},            {"cellImeJpAddChar", 0, 'c', 0, 0},
      {"cellImeJpBackspace", 0, 0, 0, 0},               {"cellImeJpConfirm", 0, 0, 0, 0},
      {"cellImeJpGetInputString", 0, 0, kOut + 0x30, kBad},
      {"cellImeJpGetInputString", 0, kOut + 0x80, 0, kBad},
      {"cellImeJpClose", 2, 0, 0, 0},                   {"cellImeJpClose", 2, 0, 0, kBad},
      {"cellImeJpBackspace", 2, 0, 0, kBad},            {"cellImeJpBackspace", 3, 0, 0, 0},
  };
  for (const step& s : steps) EXPECT_EQ(call(s.fn, {s.a, s.b, s.c}), s.want) << s.fn << " " << s.a;
  EXPECT_EQ(guest_read32(kOut + 0x20), 7u);
  ASSERT_EQ(call("cellImeJpGetInputMode", {1, kOut + 0x20}), 0u);
  EXPECT_EQ(guest_read32(kOut + 0x20), 3u);
  // Two units held: a length of 1 gives one, a length of 10 gives two, no terminator.
  guest_fill(kOut + 0x80, 0xEE, 16);
  // The length word goes both ways: the room in units on entry, the number of units written on
  // return. With room for 1 the second unit of the buffer keeps its fill, and with room for 10 the
  // count comes back as 2.
  guest_write32(kOut + 0x30, 1);
  ASSERT_EQ(call("cellImeJpGetInputString", {0, kOut + 0x80, kOut + 0x30}), 0u);
  EXPECT_EQ(guest_read32(kOut + 0x30), 1u);
  EXPECT_EQ(guest_utf16(kOut + 0x80, 2), std::u16string(u"a") + char16_t(0xEEEE));
  guest_write32(kOut + 0x30, 10);
  ASSERT_EQ(call("cellImeJpGetConvertedString", {0, kOut + 0x80, kOut + 0x30}), 0u);
  EXPECT_EQ(guest_read32(kOut + 0x30), 2u);
  EXPECT_EQ(guest_utf16(kOut + 0x80, 3), std::u16string(u"a\u5165") + char16_t(0xEEEE));
  // 255 units fill an instance; reset empties it.
  for (int i = 0; i < 253; i++) ASSERT_EQ(call("cellImeJpAddChar", {0, 'z'}), 0u) << i;
  // The two units already held and the 253 added make 255, so this one would be the 256th.
  EXPECT_EQ(call("cellImeJpAddChar", {0, 'z'}), kFull);
  ASSERT_EQ(call("cellImeJpReset", {0}), 0u);
  guest_write32(kOut + 0x30, 10);
  ASSERT_EQ(call("cellImeJpGetInputString", {0, kOut + 0x80, kOut + 0x30}), 0u);
  EXPECT_EQ(guest_read32(kOut + 0x30), 0u);
  // A freed instance is the lowest free one again, with its input emptied.
  ASSERT_EQ(call("cellImeJpOpen", {0, kOut + 0x40}), 0u);
  // Instance 2 was closed above and is the only free one, so it is handed out again although
  // higher numbers are in use.
  EXPECT_EQ(guest_read32(kOut + 0x40), 2u);
}

// cellMsgDialogOpen and the two tick names are called by name in no test above; the ticks are
// reached only through the pump. For these three this table is the one check by name.
TEST(DialogRows, the_dialog_and_input_method_rows) {
  tw_expect_main_rows({
      {"cellMsgDialogOpen2", 0x7603d3db},
      {"cellMsgDialogOpen", 0xf81eca25},
      {"cellMsgDialogClose", 0x20543730},
      {"cellMsgDialogAbort", 0x62b0f803},
      {"cellMsgDialogProgressBarSetMsg", 0x9d6af72a},
      {"cellMsgDialogProgressBarReset", 0x7bc2c8a8},
      {"cellMsgDialogProgressBarInc", 0x94862702},
      {"cellMsgDialog_tick", 0xc4c53543},
      {"cellOskDialogInit", 0x84c55620},
      {"cellOskDialogEnd", 0xda1963b8},
      {"cellOskDialogSetDefaultResponse", 0x12b20a4f},
      {"cellOskDialogLoadAsync", 0x7fcfc915},
      {"cellOskDialogUnloadAsync", 0x3d1e1931},
      {"cellOskDialogAbort", 0xb6d84526},
      {"cellOskDialogGetInputText", 0x1d99c3ee},
      {"cellOskDialogGetSize", 0x35beade0},
      {"cellOskDialogSetInitialInputDevice", 0xf3b4b43e},
      {"cellOskDialogSetInitialKeyLayout", 0xc427890c},
      {"cellOskDialogSetLayoutMode", 0xf0ec3ccc},
      {"cellOskDialogSetSeparateWindowOption", 0x53e39df3},
      {"cellOskDialog_tick", 0x3fbb4842},
      {"cellImeJpOpen", 0x44608862},
      {"cellImeJpClose", 0x46d1234a},
      {"cellImeJpReset", 0x36d38701},
      {"cellImeJpSetInputMode", 0xa0037021},
      {"cellImeJpGetInputMode", 0x8938574b},
      {"cellImeJpAddChar", 0x02490bdc},
      {"cellImeJpBackspace", 0x77217f6c},
      {"cellImeJpConfirm", 0xb77c5e00},
      {"cellImeJpGetInputString", 0x5cc1c767},
      {"cellImeJpGetConvertedString", 0x891908f3},
  });
}
}  // namespace
