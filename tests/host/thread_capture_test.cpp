// Capturing another thread's registers and stack, the thread list and the module of
// an address.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "host/backtrace.h"
#include "host/thread.h"
#include "host/time.h"

namespace {
std::atomic<bool> g_stop{false};
std::atomic<uint32_t> g_tid{0};
volatile uint64_t g_marker_slot;

void spin(void*) {
  // A known value on the spinner's own stack, above its stack pointer.
  volatile uint64_t marker = 0x5EED5EED5EED5EEDull;
  g_marker_slot = reinterpret_cast<uintptr_t>(&marker);
  g_tid = host_thread_id();
  while (!g_stop.load(std::memory_order_relaxed)) {
  }
  (void)marker;
}
}  // namespace

TEST(HostThreadCapture, ListsThreadsAndRefusesItselfAndUnknownOnes) {
  uint32_t ids[256];
  int n = host_thread_list(ids, 256);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::find(ids, ids + n, host_thread_id()), ids + n);
  host_thread_regs regs{};
  EXPECT_FALSE(host_thread_capture(host_thread_id(), &regs, nullptr, 0));
  EXPECT_FALSE(host_thread_capture(0, &regs, nullptr, 0));
  // An id no thread of the process holds (the signal cannot be sent).
  EXPECT_FALSE(host_thread_capture(0x3FFFFFFF, &regs, nullptr, 0));
}

#if !defined(__SANITIZE_THREAD__)
// The thread sanitizer defers the capture signal until the thread calls into it.
TEST(HostThreadCapture, ReadsASpinningThreadsRegistersAndStack) {
  host_thread* t = host_thread_start(spin, nullptr, 0, "spin");
  while (!g_tid.load()) host_thread_yield();
  EXPECT_EQ(host_thread_kernel_id(t), g_tid.load());
  static uint64_t stack[512];
  host_thread_regs regs{};
  int good = 0;
  for (int i = 0; i < 20; i++) {
    std::memset(stack, 0xAB, sizeof stack);
    // A capture gives up after 20 ms; on a loaded machine the spinner may not run that soon.
    bool got = false;
    for (int tries = 0; tries < 200 && !got; ++tries) got = host_thread_capture(g_tid.load(), &regs, stack, sizeof stack);
    ASSERT_TRUE(got);
    bool in_range = g_marker_slot >= regs.sp && g_marker_slot < regs.sp + sizeof stack;
    if (in_range && stack[(g_marker_slot - regs.sp) / 8] == 0x5EED5EED5EED5EEDull) good++;
  }
  g_stop = true;
  host_thread_join(t);
  EXPECT_EQ(good, 20);
  EXPECT_TRUE(host_pc_in_executable(reinterpret_cast<const void*>(regs.ip)));
}
#endif

TEST(HostModule, NamesTheLibraryAndExportOfAnAddress) {
  char name[64], sym[64];
  ASSERT_TRUE(host_module_of(reinterpret_cast<const void*>(&::getpid), name, sizeof name, sym, sizeof sym));
  EXPECT_STREQ(name, "libc.so.6");
  EXPECT_NE(std::strstr(sym, "getpid"), nullptr) << sym;  // an alias of the export may be named
  EXPECT_FALSE(host_module_of(reinterpret_cast<const void*>(uintptr_t(0x10)), name, sizeof name, sym, sizeof sym));
  const uint64_t size = host_executable_image_size();
  EXPECT_GT(size, 0u);
  uint64_t off = reinterpret_cast<uintptr_t>(&host_executable_image_size) - host_executable_base();
  EXPECT_LT(off, size);
}
