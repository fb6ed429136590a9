// The raw-SPU system calls (create, destroy, interrupt tags, masks and status,
// the interrupt mailbox) and the interrupt threads that serve raw-SPU interrupts.
#include <cstdio>
#include <mutex>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "core/vm.h"
#include "host/time.h"
#include "spu/raw_spu.h"
#include "spu/raw_spu_state.h"
#include "spu/spu_mfc.h"
#include "spu/spu_services.h"

namespace {

// Implements the system calls that hand out raw-SPU slots and manage their interrupts. A tag
// carries its slot number in bits 8-15; establishing a thread enters the tag and thread id in a
// table under raw_spu_lock. intr_thread_wait then polls that table and the slot's mask and status
// until an unmasked bit is set or the binding is gone. Handlers that have an out-pointer check it
// before they change any state. raw_spu_install connects the call family and the register windows.
constexpr int kIntrThreadSlots = 8;
// An entry counts only while in_use is set; tag and tid keep old values after a disestablish, so
// lookups test in_use first.
struct intr_thread_slot {
  uint32_t tag;
  uint64_t tid;
  uint32_t in_use;
};
intr_thread_slot intr_thread_slots[kIntrThreadSlots];  // under raw_spu_lock

const env_cached<bool> sw_dbg_mbox{[] { return env_set("SPU_DBG_MBOX"); }};

uint32_t arg32(const ppu_context* ctx, int r) { return uint32_t(ctx->gpr[r]); }

// An out-parameter that is not 0 must be a guest address the handler can write.
template <typename T>
bool out_ok(uint32_t ea) {
  return guest_ptr<T>(ea).out_ok();
}
template <typename T>
void put(uint32_t ea, T v) {
  guest_ptr<T>(ea).put(v);
}

// Copies the tag out under the lock, so the caller keeps no reference into the table. *tag is
// untouched when the thread has no binding.
bool intr_find(uint64_t tid, uint32_t* tag) {
  std::lock_guard<std::mutex> g(raw_spu_lock);
  for (const intr_thread_slot& e : intr_thread_slots)
    if (e.in_use && e.tid == tid) {
      *tag = e.tag;
      return true;
    }
  return false;
}

// 84: establish an interrupt thread for a tag.
uint64_t lv2_sc_84(ppu_context* ctx) {
  uint32_t out = arg32(ctx, 3), tag = arg32(ctx, 4);
  if (!out_ok<uint64_t>(out)) return lv2_err(CELL_EFAULT);
  // The thread id is taken as the full 64-bit register, unlike the other arguments.
  if (intr_thread_establish(tag, ctx->gpr[5]) != 0) return lv2_err(CELL_EAGAIN);
  // The handle returned is the tag itself, which is why the disestablish call can look it up as a
  // tag.
  put<uint64_t>(out, tag);
  return 0;
}

// 88: end of interrupt.
uint64_t lv2_sc_88(ppu_context*) { return 0; }

// 89: disestablish; the thread's wait then ends and the thread finishes.
uint64_t lv2_sc_89(ppu_context* ctx) {
  uint32_t tag = arg32(ctx, 3), out = arg32(ctx, 4);
  if (!out_ok<uint64_t>(out)) return lv2_err(CELL_EFAULT);
  {
    std::lock_guard<std::mutex> g(raw_spu_lock);
    for (intr_thread_slot& e : intr_thread_slots)
      if (e.in_use && e.tag == tag) {
        // One match is enough, since intr_thread_establish keeps at most one entry per tag. A tag
        // that is not bound also returns success.
        e.in_use = 0;
        break;
      }
  }
  put<uint64_t>(out, 0);
  return 0;
}

// 150: create the interrupt tag of a raw SPU and class.
uint64_t lv2_sc_150(ppu_context* ctx) {
  uint32_t n = arg32(ctx, 3), cls = arg32(ctx, 4), out = arg32(ctx, 6);
  if (n >= kRawSpuCount) return lv2_err(CELL_EINVAL);
  if (!out_ok<uint32_t>(out)) return lv2_err(CELL_EFAULT);
  // SPU 3 with class 2 gives 0x52000302. intr_thread_wait gets the 3 back from bits 8-15, which
  // holds as long as the class fits in the low byte.
  uint32_t tag = 0x52000000 + n * 0x100 + cls;
  raw_spu_slots[n].intr_tag.store(tag, std::memory_order_relaxed);
  put<uint32_t>(out, tag);
  return 0;
}

// 151-154: one mask for every class; status bits written are cleared.
uint64_t lv2_sc_151(ppu_context* ctx) {
  uint32_t n = arg32(ctx, 3);
  if (n < kRawSpuCount) {
    // Replaces the whole mask, whichever class the call names.
    raw_spu_slots[n].intr_mask.store(arg32(ctx, 5), std::memory_order_release);
    if (sw_dbg_mbox.get())
      std::fprintf(stderr, "[spu-raw] spu%u interrupt mask (class %u) = 0x%X\n", n, arg32(ctx, 4), arg32(ctx, 5));
  }
  return 0;
}

uint64_t lv2_sc_152(ppu_context* ctx) {
  uint32_t n = arg32(ctx, 3), out = arg32(ctx, 5);
  if (n >= kRawSpuCount) return 0;
  if (!out_ok<uint64_t>(out)) return lv2_err(CELL_EFAULT);
  put<uint64_t>(out, raw_spu_slots[n].intr_mask.load(std::memory_order_acquire));
  return 0;
}

uint64_t lv2_sc_153(ppu_context* ctx) {
  uint32_t n = arg32(ctx, 3);
  // Written bits are cleared and the rest stay: status 3 with 2 written leaves 1. The atomic
  // operation keeps a bit that the SPU's thread sets at the same moment.
  if (n < kRawSpuCount) raw_spu_slots[n].intr_status.fetch_and(~arg32(ctx, 5), std::memory_order_acq_rel);
  return 0;
}

uint64_t lv2_sc_154(ppu_context* ctx) {
  uint32_t n = arg32(ctx, 3), out = arg32(ctx, 5);
  if (n >= kRawSpuCount) return 0;
  if (!out_ok<uint64_t>(out)) return lv2_err(CELL_EFAULT);
  const raw_spu_slot& s = raw_spu_slots[n];
  // Shows only what the mask lets through, the same test that wakes an interrupt thread: status 3
  // with mask 2 reads as 2.
  put<uint64_t>(out, s.intr_status.load(std::memory_order_acquire) & s.intr_mask.load(std::memory_order_acquire));
  return 0;
}

// 160: create a raw SPU.
uint64_t lv2_sc_160(ppu_context* ctx) {
  uint32_t out = arg32(ctx, 3);
  if (!out_ok<uint32_t>(out)) return lv2_err(CELL_EFAULT);
  // kRawSpuCount stands for "none free" until the search finds a slot.
  uint32_t n = kRawSpuCount;
  {
    // The search and the claim share one lock, so two creates cannot get the same slot.
    std::lock_guard<std::mutex> g(raw_spu_lock);
    for (uint32_t i = 0; i < kRawSpuCount; i++)
      if (!raw_spu_slots[i].in_use.load(std::memory_order_relaxed)) {
        n = i;
        break;
      }
    if (n == kRawSpuCount) return lv2_err(CELL_ENOMEM);
    uint32_t w = raw_spu_window(n);
    // Clears the registers that the last owner left, NPC among them, but starts above local store,
    // whose bytes stay as they are.
    guest_fill(w + kRawSpuProblem, 0, 0x100000 - kRawSpuProblem);
    // One free inbound entry until the SPU first starts.
    guest_write32(w + kRawMboxStat, 0x00000100);
    raw_spu_slots[n].in_use.store(1, std::memory_order_release);
    // The delivery hook must be in front before this SPU can run and write its interrupt mailbox.
    raw_spu_chain_delivery();
  }
  put<uint32_t>(out, n);
  std::fprintf(stderr, "[spu-raw] create -> raw spu %u, window 0x%08X\n", n, raw_spu_window(n));
  std::fflush(stderr);
  return 0;
}

// 161: the slot is free again; a running SPU and its context are left alone.
uint64_t lv2_sc_161(ppu_context* ctx) {
  uint32_t n = arg32(ctx, 3);
  if (n < kRawSpuCount) {
    std::lock_guard<std::mutex> g(raw_spu_lock);
    // From here on intr_thread_wait and the mailbox delivery pass the slot over.
    raw_spu_slots[n].in_use.store(0, std::memory_order_release);
  }
  return 0;
}

// 163: pop the outbound interrupt mailbox.
uint64_t lv2_sc_163(ppu_context* ctx) {
  uint32_t n = arg32(ctx, 3), out = arg32(ctx, 4);
  // The context appears with the first start, so an SPU that never ran gets the same error as a
  // number out of range.
  spu_context* spu = n < kRawSpuCount ? raw_spu_slots[n].ctx.load(std::memory_order_acquire) : nullptr;
  if (!spu) return lv2_err(CELL_EINVAL);
  if (!out_ok<uint32_t>(out)) return lv2_err(CELL_EFAULT);
  // Popped only after the address check, so that a bad pointer does not lose the value.
  uint32_t v = spu_fifo_pop(&spu->out_intr_mbox);
  put<uint32_t>(out, v);
  // Brings the interrupt mailbox count in the window's status word down again.
  raw_spu_refresh(n);
  static const env_cached<bool> dbg{[] { return env_set("SPU_RAW_DBG"); }};
  if (dbg.get()) std::fprintf(stderr, "[spu-raw] spu%u read_puint_mb -> 0x%08X\n", n, v);
  return 0;
}

const lv2_syscall_row raw_spu_rows[] = {
    TW_LV2_ROW(sys_interrupt_thread_establish, lv2_sc_84),
    TW_LV2_ROW(sys_interrupt_thread_eoi, lv2_sc_88),
    TW_LV2_ROW(sys_interrupt_thread_disestablish, lv2_sc_89),
    TW_LV2_ROW(sys_raw_spu_create_interrupt_tag, lv2_sc_150),
    TW_LV2_ROW(sys_raw_spu_set_int_mask, lv2_sc_151),
    TW_LV2_ROW(sys_raw_spu_get_int_mask, lv2_sc_152),
    TW_LV2_ROW(sys_raw_spu_set_int_stat, lv2_sc_153),
    TW_LV2_ROW(sys_raw_spu_get_int_stat, lv2_sc_154),
    TW_LV2_ROW(sys_raw_spu_create, lv2_sc_160),
    TW_LV2_ROW(sys_raw_spu_destroy, lv2_sc_161),
    TW_LV2_ROW(sys_raw_spu_read_puint_mb, lv2_sc_163),
};

}  // namespace

const lv2_syscall_family lv2_raw_spu_family = lv2_family_of("raw SPUs and interrupts", raw_spu_rows);

// A tag that is already bound moves to the new thread before a free entry is looked for, so a tag
// never occupies two entries. Unless it holds another tag, the replaced thread is then no longer
// found by intr_find, and its wait ends.
int intr_thread_establish(uint32_t tag, uint64_t tid) {
  std::lock_guard<std::mutex> g(raw_spu_lock);
  for (intr_thread_slot& e : intr_thread_slots)
    if (e.in_use && e.tag == tag) {
      e.tid = tid;
      return 0;
    }
  for (intr_thread_slot& e : intr_thread_slots)
    if (!e.in_use) {
      e = {tag, tid, 1};
      std::fprintf(stderr, "[intr] tag 0x%08X -> ppu thread %llu\n", tag, (unsigned long long)tid);
      return 0;
    }
  // All entries are taken by other tags; the system call reports this as CELL_EAGAIN.
  return -1;
}

bool intr_thread_is_bound(uint64_t tid) {
  uint32_t tag;
  return intr_find(tid, &tag);
}

// Blocks until an interrupt is pending for the thread's tag (true) or the thread has no binding
// left (false). The status is only read here: the handler has to clear its bits through call 153,
// or the next wait returns at once.
bool intr_thread_wait(uint64_t tid) {
  static report_cap deliveries{8};
  // The binding is looked up on every pass, so that a disestablished (or replaced)
  // thread stops waiting and finishes.
  for (uint32_t tag; intr_find(tid, &tag);) {
    uint32_t n = (tag >> 8) & 0xFF;
    // A tag whose number names no raw SPU is never delivered, but its thread keeps waiting until
    // the binding is removed.
    if (n < kRawSpuCount) {
      const raw_spu_slot& s = raw_spu_slots[n];
      if (s.in_use.load(std::memory_order_acquire) &&
          (s.intr_mask.load(std::memory_order_acquire) & s.intr_status.load(std::memory_order_acquire))) {
        // The limit of eight log lines is shared by all interrupt threads.
        if (deliveries.take())
          std::fprintf(stderr, "[intr] deliver tag 0x%08X -> thread %llu\n", tag, (unsigned long long)tid);
        return true;
      }
    }
    // The sleep is outside raw_spu_lock, which intr_find has released, so other threads can change
    // the binding meanwhile.
    host_sleep_ms(1);
  }
  return false;
}

void lv2_install_raw_spu_syscalls(lv2_syscall_fn* table) { lv2_install_family(table, lv2_raw_spu_family); }

void raw_spu_install() {
  lv2_syscall_families[kLv2FamilyRawSpu] = &lv2_raw_spu_family;
  // From here on the memory slow paths reach the register windows.
  vm_rawspu_read_hook = raw_spu_mmio_read;
  vm_rawspu_write_hook = raw_spu_mmio_write;
}
