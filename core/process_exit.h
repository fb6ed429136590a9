// The process's orderly end. Subsystems whose threads read process-wide objects for
// as long as the process lives (the frame clock with the overlay it draws, the cheat
// thread) add a stop here; every end of the title runs the stops, the latest added
// first, before exit's handlers and static destructors tear those objects down.
#pragma once
#include <atomic>
#include <cstdint>

// Brings one thread to rest; false when it did not come to rest in time.
using process_exit_stop_fn = bool (*)();

// A thread's rest at the process's end: its stop asks and waits, the thread looks
// between two of its steps and rests there (it holds no lock then) until the end.
struct process_exit_rest {
  std::atomic<int> state{0};  // 0 running, 1 asked, 2 at rest
  bool asked() const { return state.load(std::memory_order_acquire) != 0; }
  [[noreturn]] void rest();
  void ask();
  // Waits up to wait_ms for the rest; false (with a line naming who) when not at rest.
  bool wait(int wait_ms, const char* who);
};

void process_exit_stop_add(process_exit_stop_fn stop);
// Runs the stops once (a later call answers the first one's result); true when
// every thread came to rest.
bool process_exit_stop_all();
// Ends the process with code: the stops, the streams flushed, then exit. When a
// thread did not come to rest its objects must not go: the process then ends
// without the destructors (the quick-exit handlers still flush the streams). A
// second thread ending the process meanwhile waits for the first one's end.
[[noreturn]] void process_exit(int code);

// Test switch TW_EXIT_HOLD_MS: the process lingers this long after exit's handlers
// and destructors ran, so whatever still reads their objects then shows itself.
void process_exit_hold_arm();
