// Data breakpoints: the trap of each watched write reaches the fault chain on the
// writing thread with its word's index; skipped where the kernel refuses them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "host/data_watch.h"
#include "host/memory.h"
#include "host/thread.h"

namespace {
// Volatile keeps every store in the code, so the two writes to g_words[1] stay two traps instead
// of being merged into one. Words 0 and 1 get armed, and word 2 is the unwatched control.
alignas(8) volatile uint32_t g_words[4];
std::atomic<int> g_hits[4];
std::atomic<uint32_t> g_hit_tid{0};
std::atomic<int> g_stage{0};  // 0 wait, 1 write, 2 written, 3 write again, 4 done
std::atomic<uint32_t> g_writer_tid{0};

// The index is checked before it is used, so a fault of another kind or beyond the four counters
// is passed on uncounted.
host_fault_answer count_hit(host_fault* f) {
  if (f->kind != HOST_FAULT_DATA_WATCH || f->watch_index >= 4) return HOST_FAULT_CONTINUE;
  g_hits[f->watch_index].fetch_add(1);
  g_hit_tid.store(host_thread_id());
  return HOST_FAULT_HANDLED;
}

void writer(void*) {
  // The id is published before the wait, since the test arms this thread by id while it is parked,
  // ahead of any write.
  g_writer_tid = host_thread_id();
  while (g_stage.load() != 1) host_thread_yield();
  g_words[1] = 1;
  g_words[1] = 2;
  g_words[0] = 3;
  g_words[2] = 4;  // not watched
  g_stage = 2;
  while (g_stage.load() != 3) host_thread_yield();
  g_words[0] = 5;
  g_stage = 4;
}
}  // namespace

TEST(HostDataWatch, TrapsEachWatchedWriteOnTheWritingThreadWithItsIndex) {
  host_fault_handler_add(count_hit, true);
  host_thread* t = host_thread_start(writer, nullptr, 0, "watch writer");
  while (!g_writer_tid.load()) host_thread_yield();
  const void* words[2] = {const_cast<uint32_t*>(&g_words[0]), const_cast<uint32_t*>(&g_words[1])};
  int err = host_data_watch_arm(g_writer_tid, words, 2);
  if (err != 0) {
    g_stage = 1;
    g_stage = 3;
    host_thread_join(t);
    if (host_data_watch_refusal(err)) GTEST_SKIP() << "data breakpoints refused: errno " << err;
    FAIL() << "arm failed: errno " << err;
  }
  g_stage = 1;
  while (g_stage.load() != 2) host_thread_yield();
  // The writer stored once to word 0 and twice to word 1, so the counts are 1 and 2.
  EXPECT_EQ(g_hits[0].load(), 1);
  EXPECT_EQ(g_hits[1].load(), 2);
  EXPECT_EQ(g_hits[2].load(), 0);
  EXPECT_EQ(g_hit_tid.load(), g_writer_tid.load());
  g_words[0] = 9;  // this thread carries no breakpoint
  EXPECT_EQ(g_hits[0].load(), 1);
  EXPECT_TRUE(host_data_watch_disarm(g_writer_tid));
  // The second disarm finds nothing left to remove and returns false.
  EXPECT_FALSE(host_data_watch_disarm(g_writer_tid));
  g_stage = 3;
  host_thread_join(t);
  EXPECT_EQ(g_hits[0].load(), 1);  // disarmed: the last write went unseen
}

TEST(HostDataWatch, RefusesUnalignedWordsAndTellsRefusalsFromThreadFailures) {
  // One byte past an aligned word is a misaligned address. The failed arm must leave nothing
  // behind, which the disarm below confirms.
  const void* odd[1] = {reinterpret_cast<const char*>(const_cast<uint32_t*>(&g_words[0])) + 1};
  EXPECT_EQ(host_data_watch_arm(host_thread_id(), odd, 1), EINVAL);
  EXPECT_FALSE(host_data_watch_disarm(host_thread_id()));
  for (int e : {EACCES, EPERM, ENOSYS, ENOENT, ENODEV, EOPNOTSUPP}) EXPECT_TRUE(host_data_watch_refusal(e)) << e;
  for (int e : {0, ESRCH, ENOSPC, EMFILE, EINVAL}) EXPECT_FALSE(host_data_watch_refusal(e)) << e;
}
