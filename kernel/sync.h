// LV2 semaphores, mutexes, condition variables and reader-writer locks: host-backed
// objects named by 32-bit ids (table index + 1). The system-call set-up installs them
// through the lv2_install_*_syscalls registrars of core/syscall.h.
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
  std::atomic<int32_t> lock_count{0};  // nesting depth of the holder
  // Threads inside a blocking lock or a condition wait's re-acquisition.
  std::atomic<int32_t> waiters{0};
  std::atomic<bool> dead{false};       // destroyed; late arrivals answer "no such id"
  host_critical_section cs;            // the mutex itself; nests for its host thread
};
extern lv2_object_table<lv2_mutex, kLv2MutexSlots> lv2_mutex_table;

// Where a semaphore wait finds the graphics pump's wake event and pump function
// (gcm_pump_event unless a test installs a fake pump).
using lv2_pump_event_fn = host_event* (*)(void (**pump_out)());
extern lv2_pump_event_fn lv2_pump_event_provider;
