// The system-utility library: the callback slots, the event ring and the guest
// callback FIFO through the pump, the system parameters and the language, and the
// quit sequence in child processes.
#include "system/cell_sysutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_call.h"
#include "core/hle.h"
#include "core/nid.h"
#include "host/time.h"
#include "system/cell_game.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"

namespace {
// Tests the system-utility library in two ways. In-process tests queue ring events and FIFO
// callbacks, pump, and inspect what record_hook stored in g_calls; the fixture resets the
// environment cache, library state and hook around each of them. The quit and host-locale tests
// start this same executable again as a child, with environment variables choosing what it does,
// and judge its exit code and printed lines. A last test counts the generated function rows by
// library prefix.
constexpr uint32_t kStack = 0x18000, kOut = 0x00A00000;

// One guest callback as the hook received it: the function address and its eight argument
// registers, r3 to r10.
struct call_rec {
  uint32_t fn;
  uint64_t a[8];
};
// Held while g_calls is appended to or counted. Tests read the entries themselves without it, at
// points where no other thread is delivering callbacks.
std::mutex g_calls_lock;
std::vector<call_rec> g_calls;
std::function<void(const call_rec&)> g_on_call;

uint64_t record_hook(uint32_t fn, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                     uint64_t a6, uint64_t a7) {
  call_rec r{fn, {a0, a1, a2, a3, a4, a5, a6, a7}};
  {
    std::lock_guard<std::mutex> l(g_calls_lock);
    g_calls.push_back(r);
  }
  // Runs after the lock is released because a handler may pump again. That re-enters this function
  // on the same thread, and std::mutex cannot be locked twice by one thread.
  if (g_on_call) g_on_call(r);
  return 0;
}

class Sysutil : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    unsetenv("PS3_LANG");
    // Settings are read through a cache, so changing the variable has no dependable effect until
    // the cache is dropped.
    env_cache_reset();
    sysutil_reset_for_tests();
    g_calls.clear();
    g_on_call = nullptr;
    g_guest_call_hook = record_hook;
    // The tables are emptied before registration, so each test looks its functions up in a freshly
    // filled set.
    hle_tables_reset();
    ppu_hle_register_all();
  }
  void TearDown() override {
    g_guest_call_hook = nullptr;
    // The handler may hold references to locals of the test body that has just ended, so it must
    // not outlive the test.
    g_on_call = nullptr;
    sysutil_reset_for_tests();
    ppu_tb.current = nullptr;
  }
  static uint64_t call(const char* name, std::initializer_list<uint64_t> args) {
    return tw_test_hle_call(name, args, kStack);
  }
  static size_t calls() {
    std::lock_guard<std::mutex> l(g_calls_lock);
    return g_calls.size();
  }
};
}  // namespace

// Valid slots are 0 to 3; number 4 is refused by both register and unregister.
TEST_F(Sysutil, slots_register_unregister_and_refuse_a_fifth) {
  EXPECT_EQ(call("cellSysutilRegisterCallback", {4, 0x1000, 7}), lv2_err(CELL_SYSUTIL_ERROR_NUM));
  EXPECT_EQ(call("cellSysutilUnregisterCallback", {4}), lv2_err(CELL_SYSUTIL_ERROR_NUM));
  EXPECT_EQ(call("cellSysutilRegisterCallback", {1, 0x1000, 7}), 0u);
  cellSysutilQueueEvent(1, 0x0101, 3);
  call("cellSysutilCheckCallback", {});
  ASSERT_EQ(calls(), 1u);
  EXPECT_EQ(g_calls[0].fn, 0x1000u);
  EXPECT_EQ(g_calls[0].a[0], 0x0101u);  // status, param, userdata in r3..r5
  EXPECT_EQ(g_calls[0].a[1], 3u);
  EXPECT_EQ(g_calls[0].a[2], 7u);
  // Function 0 empties the slot, userdata included.
  EXPECT_EQ(call("cellSysutilRegisterCallback", {1, 0, 9}), 0u);
  // The slot is empty now, so this event produces no call and the count stays at 1.
  cellSysutilQueueEvent(1, 0x0101, 0);
  call("cellSysutilCheckCallback", {});
  EXPECT_EQ(calls(), 1u);
  // Two checks have run by this point and the value is still 1, so it is not a tally of checks.
  EXPECT_EQ(cellSysutil_pump_seen(), 1u);
}

TEST_F(Sysutil, the_ring_holds_31_and_events_for_empty_slots_are_consumed) {
  call("cellSysutilRegisterCallback", {0, 0x1000, 0});
  // Posts one event more than fits. The delivered ones are 0x100 to 0x11E, so a full ring drops
  // the new event, 0x11F, and keeps the older ones.
  for (uint32_t i = 0; i < 32; i++) cellSysutilQueueEvent(0, 0x100 + i, i);
  call("cellSysutilCheckCallback", {});
  ASSERT_EQ(calls(), 31u);
  for (uint32_t i = 0; i < 31; i++) EXPECT_EQ(g_calls[i].a[0], 0x100u + i);
  // An event for a slot nobody registered is taken and dropped.
  cellSysutilQueueEvent(2, 0x0101, 0);
  // Slot 9 does not exist at all; its event disappears just like the one for the empty slot 2.
  cellSysutilQueueEvent(9, 0x0101, 0);
  call("cellSysutilCheckCallback", {});
  EXPECT_EQ(calls(), 31u);
  // Registering afterwards must not bring the earlier event back, as the check has already taken
  // it out of the ring.
  call("cellSysutilRegisterCallback", {2, 0x2000, 0});
  call("cellSysutilCheckCallback", {});
  EXPECT_EQ(calls(), 31u);
  // Without the guest-call hook ring events are consumed; FIFO nodes wait.
  g_guest_call_hook = nullptr;
  // Slot 2 is registered at this point, so the missing hook is what costs this event its delivery.
  // The FIFO callback survives the same check and is the single new call once the hook is back,
  // taking the count from 31 to 32.
  cellSysutilQueueEvent(2, 0x0101, 0);
  EXPECT_EQ(cellSysutilQueueGuestCallback(0x3000, 1, 2), 0u);
  call("cellSysutilCheckCallback", {});
  g_guest_call_hook = record_hook;
  call("cellSysutilCheckCallback", {});
  ASSERT_EQ(calls(), 32u);
  EXPECT_EQ(g_calls[31].fn, 0x3000u);
}

TEST_F(Sysutil, a_nested_pump_gets_ring_events_at_once_and_fifo_nodes_at_the_next_outer_pump) {
  call("cellSysutilRegisterCallback", {0, 0x1000, 0});
  // Entries are "function:first argument" in decimal: 0x1000 shows as 4096, 0x3000 as 12288 and
  // 0x4000 as 16384.
  std::vector<std::string> order;
  g_on_call = [&](const call_rec& r) {
    order.push_back(std::to_string(r.fn) + ":" + std::to_string(r.a[0]));
    if (r.fn == 0x3000) {  // a queued guest callback that pumps again
      cellSysutilQueueGuestCallback(0x4000, 5, 0);
      cellSysutilQueueEvent(0, 2, 0);
      // This inner pump runs while the outer one is still inside the FIFO callback. It delivers
      // ring events 1 and 2 but leaves 0x4000 queued.
      sysutil_pump();
      order.push_back("nested done");
    }
    // The test for 7 ends the recursion: events 8 and 9 reach this same function and do not pump
    // again.
    if (r.fn == 0x1000 && r.a[0] == 7) {  // a ring callback that pumps again
      cellSysutilQueueEvent(0, 8, 0);
      sysutil_pump();
      order.push_back("nested ring done");
    }
  };
  cellSysutilQueueGuestCallback(0x3000, 4, 0);
  // Although both are pending, the FIFO callback runs before this ring event in the outer pump,
  // which is why 12288 comes first in the expected order.
  cellSysutilQueueEvent(0, 1, 0);
  sysutil_pump();
  // The nested pump takes every pending ring event, the one posted before too.
  EXPECT_EQ(order, (std::vector<std::string>{"12288:4", "4096:1", "4096:2", "nested done"}));
  order.clear();
  // With no outer pump active, the node queued from inside the callback is now delivered.
  sysutil_pump();
  EXPECT_EQ(order, (std::vector<std::string>{"16384:5"}));
  order.clear();
  cellSysutilQueueEvent(0, 7, 0);
  cellSysutilQueueEvent(0, 9, 0);
  sysutil_pump();
  // Event 7 pumps from its own callback. The inner pump finds 9 already waiting and 8 behind it,
  // so they run in that order before the callback for 7 finishes.
  EXPECT_EQ(order, (std::vector<std::string>{"4096:7", "4096:9", "4096:8", "nested ring done"}));
  // The guest row of the args form reads eight guest words.
  for (int i = 0; i < 8; i++) guest_write64(kOut + 8 * i, 0x100 + i);
  EXPECT_EQ(call("cellSysutilQueueGuestCallbackArgs", {0x5000, kOut}), 0u);
  // A zero function address is accepted with 0 but leads to no call: after the pump the last
  // record is still the one for 0x5000.
  EXPECT_EQ(call("cellSysutilQueueGuestCallbackArgs", {0, kOut}), 0u);
  sysutil_pump();
  ASSERT_EQ(g_calls.back().fn, 0x5000u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(g_calls.back().a[i], 0x100u + i);
}

// Each node carries its thread number and a running index, which lets the check at the end detect
// loss, duplication and reordering for each poster separately.
TEST_F(Sysutil, fifo_posts_from_several_threads_arrive_once_each) {
  constexpr int kThreads = 4, kPosts = 2000;
  std::atomic<int> done{0};
  std::vector<std::unique_ptr<tw_guest_thread>> threads;
  for (int t = 0; t < kThreads; t++)
    threads.push_back(std::make_unique<tw_guest_thread>(20 + t, [t, &done](ppu_context*) {
      for (int i = 0; i < kPosts; i++) EXPECT_EQ(cellSysutilQueueGuestCallback(0x1000 + t, t, i), 0u);
      // Counted after the thread's last post, so once done reaches 4 all 8000 nodes have been
      // queued.
      done++;
    }));
  // Pump while they post, then until every node has come.
  while (done.load() < kThreads || calls() < size_t(kThreads * kPosts)) {
    sysutil_pump();
    if (done.load() == kThreads && calls() < size_t(kThreads * kPosts)) sysutil_pump();
    // Ends the loop as soon as posting is finished, even if nodes are left; the pump after the
    // joins collects those.
    if (done.load() == kThreads) break;
  }
  for (auto& t : threads) t->join();
  sysutil_pump();
  ASSERT_EQ(calls(), size_t(kThreads * kPosts));
  // Next expected index for each thread. Posts of different threads may interleave freely, but
  // within one thread the indices must run 0, 1, 2 and so on.
  std::map<int, int> next;
  for (const call_rec& r : g_calls) {
    int t = int(r.a[0]);
    EXPECT_EQ(r.fn, 0x1000u + t);
    EXPECT_EQ(int(r.a[1]), next[t]++) << "thread " << t;  // once each, in posting order
  }
}

TEST_F(Sysutil, system_parameters) {
  EXPECT_EQ(call("cellSysutilGetSystemParamInt", {0x112, 0}), lv2_err(CELL_SYSUTIL_ERROR_VALUE));
  // The last entry is an id outside the known set: it succeeds and writes 0 instead of failing.
  struct {
    uint32_t id, want;
  } ints[] = {{0x112, 1}, {0x114, 0}, {0x141, 1}, {0x152, 1}, {0x156, 0}, {0x999, 0}};
  for (auto& c : ints) {
    // A preset nonzero pattern proves that an expected 0 was really stored.
    guest_write32(kOut, 0xEEEEEEEE);
    EXPECT_EQ(call("cellSysutilGetSystemParamInt", {c.id, kOut}), 0u);
    EXPECT_EQ(guest_read32(kOut), c.want) << std::hex << c.id;
  }
  guest_fill(kOut, 0xEE, 16);
  // Size 5 exactly holds the four letters and the terminator, so byte 5 must keep its filler. With
  // size 1 there is room for the terminator alone, and size 0 is refused.
  EXPECT_EQ(call("cellSysutilGetSystemParamString", {0x113, kOut, 5}), 0u);
  EXPECT_EQ(guest_read_string(kOut, 16), "tarn");
  EXPECT_EQ(guest_read8(kOut + 5), 0xEEu);
  EXPECT_EQ(call("cellSysutilGetSystemParamString", {0x131, kOut, 1}), 0u);
  EXPECT_EQ(guest_read8(kOut), 0u);
  EXPECT_EQ(call("cellSysutilGetSystemParamString", {0x131, kOut, 0}), lv2_err(CELL_SYSUTIL_ERROR_VALUE));
  // The disc-boot information.
  setenv("PS3_DISCGAME_BOOT", "0", 1);
  env_cache_reset();
  cellGame_set_title_id("ABCD12345X");
  // The error does not stop the output: the title id is written anyway, cut from ten characters to
  // nine.
  EXPECT_EQ(call("cellDiscGameGetBootDiscInfo", {kOut}), lv2_err(CELL_DISCGAME_ERROR_NOT_DISCBOOT));
  EXPECT_EQ(guest_read_string(kOut, 16), "ABCD12345");
  unsetenv("PS3_DISCGAME_BOOT");
  // The fixture does not call this reset itself, so the title id set above is cleared here.
  cellgame_reset_for_tests();
}

TEST_F(Sysutil, ps3_lang_cases) {
  // A value may be a number from 0 to 19 or a language tag in either letter case. Number 20 and
  // unknown tags fall back to 1.
  struct {
    const char* value;
    int32_t want;
  } cases[] = {{"7", 7}, {"PT-BR", 17}, {"pt-br", 17}, {"20", 1}, {"xx", 1}, {"en-GB", 18}, {"0", 0}, {"19", 19}};
  for (auto& c : cases) {
    setenv("PS3_LANG", c.value, 1);
    // Both resets come after setenv and before the query, so that a case cannot see the language
    // worked out for the one before.
    env_cache_reset();
    sysutil_reset_for_tests();
    guest_write32(kOut, 0xEEEEEEEE);
    EXPECT_EQ(call("cellSysutilGetSystemParamInt", {0x111, kOut}), 0u);
    EXPECT_EQ(int32_t(guest_read32(kOut)), c.want) << c.value;
  }
  unsetenv("PS3_LANG");
}

// ---- child processes ----

namespace {
// Builds a shell command that reruns this test binary with a filter for a single SysutilChild
// test. The env text comes first after the env command, so it may contain -u options as well as
// assignments. Standard error is merged into the output the parent searches.
std::string child(const std::string& env, const std::string& body) {
  return "env " + env + " TW_SYSUTIL_CHILD=1 " + tw_sh_quote(TW_BIN_DIR "/tests/" TW_TEST_EXE) +
         " --gtest_filter=SysutilChild." + body + " 2>&1";
}
// Counts occurrences rather than testing for presence, so that a message delivered twice is
// noticed.
int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}
// Separates a child from an ordinary run of the whole binary, where the SysutilChild tests must
// skip because the quit body signals its own process.
bool in_child() { return std::getenv("TW_SYSUTIL_CHILD") != nullptr; }

// The parent sees the child's text and nothing else, so callbacks are printed instead of recorded.
// Output to a pipe is buffered, and the flush gets each line out before the process ends.
uint64_t print_hook(uint32_t fn, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t, uint64_t, uint64_t, uint64_t,
                    uint64_t) {
  std::printf("callback fn=0x%X status=0x%X param=%u userdata=0x%X\n", fn, unsigned(a0), unsigned(a1),
              unsigned(a2));
  std::fflush(stdout);
  return 0;
}
// Keeps the test body from returning. If it returned, the test framework would finish the process
// itself and its exit code could be mistaken for that of the quit sequence.
[[noreturn]] void wait_for_the_end() {
  for (;;) host_sleep_ms(1000);
}
}  // namespace

TEST(SysutilChild, language) {
  if (!in_child()) GTEST_SKIP();
  std::printf("language=%d\n", sysutil_system_language());
}

// Plays one quit scenario picked by TW_QUIT_MODE. The hook and signal handlers must be in place
// before the process signals itself, since SIGTERM would otherwise end it by default action.
TEST(SysutilChild, quit) {
  if (!in_child()) GTEST_SKIP();
  std::string mode = std::getenv("TW_QUIT_MODE");
  sysutil_reset_for_tests();
  g_guest_call_hook = print_hook;
  ASSERT_TRUE(sysutil_quit_signals_install());
  if (mode == "slots") {
    // Slots 0 and 2 leave a gap, so the exit event has to find registered slots rather than a
    // leading run of them.
    hle_cellSysutilRegisterCallback(0, 0x1000, 0x11, 0, 0, 0, 0, 0);
    hle_cellSysutilRegisterCallback(2, 0x2000, 0x22, 0, 0, 0, 0, 0);
  }
  // Set before the signal, so the quit sequence finds a save already running.
  if (mode == "save") savedata_busy = 1;
  if (mode == "threads") {
    // Threads that keep posting while the process ends.
    for (int i = 0; i < 3; i++)
      if (host_thread* t = host_thread_start(
              [](void*) {
                // Nobody pumps in this mode, so the queue is still being appended to when the
                // process goes down.
                for (;;) cellSysutilQueueGuestCallback(0x7000, 0, 0);
              },
              nullptr, 0, "poster"))
        host_thread_detach(t);
  }
  kill(getpid(), SIGTERM);
  if (mode == "twice") {
    // Together with the first signal this makes three requests, one of them a SIGINT, which must
    // all join the same quit sequence.
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGINT);
  }
  if (mode == "save") {
    while (sysutil_quit_save_wait_steps() < 2) host_thread_yield();
    // Printed after the quit sequence has counted two waiting steps and before the save is
    // released, which gives the parent a fixed point to compare with the final line.
    std::printf("save still held\n");
    std::fflush(stdout);
    savedata_busy = 0;
  }
  if (mode == "slots") {
    // Callbacks run when the game pumps, so this loop is what delivers the exit event to both
    // slots.
    for (;;) sysutil_pump();  // the game's main loop
  }
  wait_for_the_end();
}

TEST(SysutilProcess, sigterm_delivers_exit_game_to_each_registered_slot_then_exit_0) {
  std::string out;
  EXPECT_EQ(tw_test_run(child("TW_QUIT_MODE=slots PS3_QUIT_GRACE_MS=1500", "quit"), &out), 0) << out;
  EXPECT_NE(out.find("[quit] requested (SIGTERM)"), std::string::npos) << out;
  EXPECT_NE(out.find("REQUEST_EXITGAME to 2 sysutil callback(s); waiting up to 1500 ms"), std::string::npos) << out;
  // The child pumps continuously, so a count of exactly 1 shows that the exit event is queued once
  // per slot. The zero wait in the final line belongs to the save, not to the grace period.
  EXPECT_EQ(count(out, "callback fn=0x1000 status=0x101 param=0 userdata=0x11"), 1) << out;
  EXPECT_EQ(count(out, "callback fn=0x2000 status=0x101 param=0 userdata=0x22"), 1) << out;
  EXPECT_NE(out.find("(save in flight: no, waited 0 ms) -> exit 0"), std::string::npos) << out;
}

TEST(SysutilProcess, without_slots_it_exits_0_after_the_grace_and_two_signals_start_one_sequence) {
  std::string out;
  EXPECT_EQ(tw_test_run(child("TW_QUIT_MODE=none PS3_QUIT_GRACE_MS=100", "quit"), &out), 0) << out;
  EXPECT_NE(out.find("REQUEST_EXITGAME to 0 sysutil callback(s); waiting up to 100 ms"), std::string::npos) << out;
  EXPECT_NE(out.find("-> exit 0"), std::string::npos) << out;
  // The output must replace what the first run left in the string; if it were appended, the counts
  // below would come to 2.
  EXPECT_EQ(tw_test_run(child("TW_QUIT_MODE=twice PS3_QUIT_GRACE_MS=100", "quit"), &out), 0) << out;
  EXPECT_EQ(count(out, "[quit] requested"), 1) << out;
  EXPECT_EQ(count(out, "REQUEST_EXITGAME"), 1) << out;
  EXPECT_EQ(count(out, "-> exit 0"), 1) << out;
}

TEST(SysutilProcess, a_save_in_flight_delays_the_exit) {
  std::string out;
  // With no grace period, the save is the one thing left that can hold up the exit.
  EXPECT_EQ(tw_test_run(child("TW_QUIT_MODE=save PS3_QUIT_GRACE_MS=0", "quit"), &out), 0) << out;
  size_t held = out.find("save still held"), end = out.find("(save in flight: no, waited ");
  ASSERT_NE(held, std::string::npos) << out;
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_LT(held, end) << out;
  // Parses the digits that follow the matched prefix; atoi stops at the text after the number.
  int waited = std::atoi(out.c_str() + end + std::strlen("(save in flight: no, waited "));
  EXPECT_GE(waited, 100) << out;
}

TEST(SysutilProcess, running_threads_do_not_change_the_exit_code_and_the_last_line_arrives) {
  // Repeated because the outcome depends on how the posting threads are scheduled at exit.
  for (int i = 0; i < 3; i++) {
    std::string out;
    EXPECT_EQ(tw_test_run(child("TW_QUIT_MODE=threads PS3_QUIT_GRACE_MS=0", "quit"), &out), 0) << out;
    // The newline is part of the match, so a last line cut short by the exit would fail.
    EXPECT_NE(out.find("ending it (save in flight: no, waited 0 ms) -> exit 0\n"), std::string::npos) << out;
  }
}

TEST(SysutilProcess, the_host_locale_gives_the_language) {
  // LC_ALL wins over LC_MESSAGES, which wins over LANG, and an empty variable counts as unset. C
  // and POSIX give 1 without trying LANG, as the de_DE case shows. A nonempty PS3_LANG overrides
  // the locale, while an empty one leaves it in charge.
  struct {
    const char* env;
    int want;
  } cases[] = {
      {"LC_ALL=en_GB.UTF-8", 18}, {"LC_ALL=pt_BR.UTF-8", 17}, {"LC_ALL=pt_PT", 7},   {"LC_ALL=zh_TW.UTF-8", 10},
      {"LC_ALL=zh_HK", 10},       {"LC_ALL=zh_CN.UTF-8", 11}, {"LC_ALL=en_US", 1},   {"LC_ALL=en_AU.UTF-8", 18},
      {"LC_ALL=nb_NO.UTF-8", 15}, {"LC_ALL=nn_NO", 15},       {"LC_ALL=ja_JP", 0},   {"LC_ALL=C LANG=de_DE", 1},
      {"LC_ALL=POSIX", 1},        {"LC_ALL= LC_MESSAGES=fr_FR LANG=de_DE", 2},    {"LC_ALL= LANG=sv_SE", 13},
      {"LC_ALL=xx_YY", 1},        {"LC_ALL=fr_FR PS3_LANG=4", 4},                  {"LC_ALL=fr_FR PS3_LANG=", 2},
  };
  for (auto& c : cases) {
    std::string out;
    // The inherited locale variables are removed first, so the result does not depend on the
    // machine running the test.
    std::string env = std::string("-u LC_ALL -u LC_MESSAGES -u LANG -u PS3_LANG ") + c.env;
    EXPECT_EQ(tw_test_run(child(env, "language"), &out), 0) << out;
    // The newline keeps an expected 1 from matching the start of 18 or 10.
    EXPECT_NE(out.find("language=" + std::to_string(c.want) + "\n"), std::string::npos) << c.env << "\n" << out;
  }
}

// The rows of the game-content and system-utility libraries in the generated list.
// cellGameRecording and cellSysutilAvc2 are libraries of their own (8 and 9 rows),
// which bring cellGame to 32 and cellSysutil to 25.
TEST(SysutilRows, each_library_has_its_rows_as_main_rows_under_the_nid_of_its_name) {
  // Maps a function name to its library prefix, or to an empty string if it is not counted here.
  // The two longer prefixes are tested first, because their names also begin with cellGame or
  // cellSysutil.
  auto lib = [](const std::string& n) -> std::string {
    auto starts = [&](const char* p) { return n.rfind(p, 0) == 0; };
    if (starts("cellGameRecording") || starts("cellSysutilAvc2")) return "";
    for (const char* p : {"cellGame", "cellSysutil", "cellDiscGame", "cellSysCache", "cellSysconf", "cellHddGame"})
      if (starts(p)) return p;
    return "";
  };
  std::map<std::string, int> counts;
  // The generated table ends with a row whose name is null.
  for (const hle_generated_row* r = hle_generated_rows; r->name; r++) {
    std::string l = lib(r->name);
    if (l.empty()) continue;
    counts[l]++;
    EXPECT_EQ(r->nid, nid_from_name(r->name)) << r->name;
    EXPECT_EQ(r->raw, 0) << r->name;
  }
  // Comparing whole maps catches a missing library as well as a wrong count.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"cellGame", 24}, {"cellSysutil", 16}, {"cellDiscGame", 3},
                                                {"cellSysCache", 2}, {"cellSysconf", 2}, {"cellHddGame", 1}}));
}
