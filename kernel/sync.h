// LV2 semaphores, mutexes, condition variables and reader-writer locks: host-backed
// objects named by 32-bit ids (table index + 1). Their system-call families are in
// kernel/syscalls.h.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "host/sync.h"
#include "kernel/object_table.h"

constexpr uint32_t kLv2SemaphoreSlots = 256;
constexpr uint32_t kLv2MutexSlots = 8192;
constexpr uint32_t kLv2CondSlots = 8192;
constexpr uint32_t kLv2RwlockSlots = 256;

struct lv2_mutex {
  char name[8] = {};
  uint32_t protocol = 0;  // stored only
  bool recursive = false;
  std::atomic<uint64_t> owner{0};     // guest thread id of the holder
  // The host thread that holds word: two host threads may carry one guest tid, and
  // only the one that took the lock may give it back.
  std::atomic<uintptr_t> owner_host{0};
  // Nesting depth of the holder. The word is taken once whatever the depth; owner,
  // owner_host and lock_count are written only by the thread that holds it.
  std::atomic<int32_t> lock_count{0};
  // Threads inside a blocking lock or a condition wait (from its release of the mutex
  // to its re-acquisition).
  std::atomic<int32_t> waiters{0};
  std::atomic<bool> dead{false};       // destroyed; late arrivals answer "no such id"
  host_futex_mutex word;               // the mutex itself
};
extern lv2_object_table<lv2_mutex, kLv2MutexSlots> lv2_mutex_table;

// Names the calling host thread (as an lv2_mutex owner_host).
inline uintptr_t lv2_host_self() {
  static thread_local char token;
  return reinterpret_cast<uintptr_t>(&token);
}
// True when the calling host thread, running guest thread tid, holds the mutex.
inline bool lv2_mutex_held_by(const lv2_mutex* m, uint64_t tid) {
  return m->owner.load(std::memory_order_relaxed) == tid &&
         m->owner_host.load(std::memory_order_relaxed) == lv2_host_self() &&
         m->lock_count.load(std::memory_order_relaxed) > 0;
}

// Where a semaphore wait finds the graphics pump's wake event and pump function
// (installed by the graphics front end, gcm_install; tests install a fake pump;
// null: no pump to wait for).
using lv2_pump_event_fn = host_event* (*)(void (**pump_out)());
extern lv2_pump_event_fn lv2_pump_event_provider;

// Threads asleep in a wait on semaphore id (0 for no such semaphore).
int32_t lv2_semaphore_waiters(uint32_t id);
