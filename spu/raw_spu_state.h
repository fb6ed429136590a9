// The raw-SPU slots, shared by the register windows and the raw-SPU system calls.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "host/sync.h"
#include "spu/raw_spu.h"
#include "spu/spu_context.h"

constexpr uint32_t kRawSpuRegions = 8;
struct raw_spu_region {
  uint32_t start, end;  // LS range noted by proxy GETs since the last start
};

struct raw_spu_slot {
  // Claims are made under raw_spu_lock; the delivery hook and the interrupt wait read it.
  std::atomic<uint32_t> in_use{0};
  // Null until the first start; then kept, and zeroed by every later start.
  std::atomic<spu_context*> ctx{nullptr};
  std::atomic<uint32_t> intr_tag{0};
  std::atomic<uint32_t> intr_mask{0};
  std::atomic<uint32_t> intr_status{0};
  std::atomic<uint32_t> running{0};  // set while its host thread has the context
  // Under raw_spu_lock.
  spu_fn entry_fn = nullptr;  // the function last started
  raw_spu_region regions[kRawSpuRegions] = {};
  uint32_t region_count = 0;
  // Serialises the refreshes of the status words in guest memory.
  host_spinlock words_lock;
  std::atomic<uint32_t> mbox_chain_reports{0};
  std::atomic<uint64_t> sig_stores[2] = {};
  std::atomic<uint32_t> sig_last[2] = {};
};
extern raw_spu_slot raw_spu_slots[kRawSpuCount];
// Guards the claims, the noted regions, the pending image and the interrupt-thread
// table. Never held while waiting for an SPU.
extern std::mutex raw_spu_lock;

// The SPU_Mbox_Stat word of a context.
uint32_t raw_spu_mbox_stat(const spu_context* ctx);
// Writes SPU_Status, SPU_Mbox_Stat and (when not empty) SPU_Out_Mbox into the window.
void raw_spu_refresh(uint32_t n);
// Puts raw_spu_mbox_delivery in front of the installed delivery hook (when it is not).
void raw_spu_chain_delivery();
