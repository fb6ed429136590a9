// The process's orderly end: the stops run once, the latest added first, before
// exit's handlers; a thread that does not come to rest ends the process without them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/process_exit.h"

namespace {

bool stop_a() {
  std::fputs("stop a\n", stderr);
  return true;
}
bool stop_b() {
  std::fputs("stop b\n", stderr);
  return true;
}
bool stuck() {
  std::fputs("stuck\n", stderr);
  return false;
}
void exit_handler() { std::fputs("exit handler\n", stderr); }

TEST(ProcessEnd, stops_run_latest_first_then_the_exit_handlers) {
  EXPECT_EXIT(
      {
        std::atexit(exit_handler);
        process_exit_stop_add(stop_a);
        process_exit_stop_add(stop_b);
        process_exit(7);
      },
      ::testing::ExitedWithCode(7), "^stop b\nstop a\nexit handler\n$");
}

TEST(ProcessEnd, a_thread_not_at_rest_ends_the_process_without_the_exit_handlers) {
  EXPECT_EXIT(
      {
        std::atexit(exit_handler);
        process_exit_stop_add(stop_a);
        process_exit_stop_add(stuck);
        process_exit(3);
      },
      ::testing::ExitedWithCode(3),
      "^stuck\nstop a\n\\[exit\\] a thread did not come to rest: ending without the destructors\n$");
}

TEST(ProcessEnd, the_stops_run_once) {
  EXPECT_EXIT(
      {
        process_exit_stop_add(stop_a);
        bool first = process_exit_stop_all();
        bool again = process_exit_stop_all();
        std::fprintf(stderr, "%d %d\n", first, again);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^stop a\n1 1\n$");
}

// A thread that looks between its steps rests once asked; one that never looks
// leaves the wait without it.
process_exit_rest g_looking, g_busy;
TEST(ProcessEnd, a_thread_rests_between_its_steps_once_asked) {
  EXPECT_EXIT(
      {
        std::thread([] {
          for (;;) {
            if (g_looking.asked()) g_looking.rest();
            std::this_thread::yield();
          }
        }).detach();
        g_looking.ask();
        g_busy.ask();
        bool rested = g_looking.wait(5000, "the looking thread");
        bool busy = g_busy.wait(20, "the busy thread");
        std::fprintf(stderr, "%d %d\n", rested, busy);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^\\[exit\\] the busy thread did not come to rest within 20 ms\n1 0\n$");
}

}  // namespace
