// System calls: the entry of generated code, the 1024-slot table and its set-up.
//
// Each family of system calls is a row table {number, name, handler} beside its
// handlers (TW_LV2_ROW names the row after its constant in core/syscall_numbers.h).
// lv2_install_syscalls stores the families in one fixed order, the lv2_family
// order below; a family may also reset its object tables before its rows are
// stored. Core's own families are known to core. The families of the layers above
// core reach the table through core's registration table: the higher layer's
// start-up calls lv2_syscall_family_register for its slot, and an empty slot is a
// family that is absent (its system calls stay empty).
#pragma once
#include <cstdint>

#include "core/error_codes.h"
#include "core/ppu_context.h"
#include "core/syscall_numbers.h"

using lv2_syscall_fn = uint64_t (*)(ppu_context* ctx);
constexpr int kSyscallSlots = 1024;
extern lv2_syscall_fn lv2_syscall_table[kSyscallSlots];

struct lv2_syscall_row {
  uint32_t number;
  const char* name;
  lv2_syscall_fn fn;
};
#define TW_LV2_ROW(name, handler) \
  lv2_syscall_row { lv2sc::name, #name, handler }

struct lv2_syscall_family {
  const char* name;
  const lv2_syscall_row* rows;
  uint32_t count;
  void (*reset)();  // run before the rows are stored; may be null
};
template <uint32_t N>
constexpr lv2_syscall_family lv2_family_of(const char* name, const lv2_syscall_row (&rows)[N],
                                           void (*reset)() = nullptr) {
  return {name, rows, N, reset};
}

// The fixed order in which lv2_install_syscalls stores the families; a later
// family's row replaces an earlier one's in the same slot.
enum lv2_family : int {
  LV2_FAMILY_PROCESS,     // kernel: process calls
  LV2_FAMILY_PPU_THREAD,  // core
  LV2_FAMILY_MUTEX,       // kernel
  LV2_FAMILY_COND,        // kernel
  LV2_FAMILY_SEM,         // kernel
  LV2_FAMILY_RWLOCK,      // kernel
  LV2_FAMILY_TIMER,       // kernel
  LV2_FAMILY_TIME,        // core: sleeps and time
  LV2_FAMILY_EVENT,       // kernel
  LV2_FAMILY_MEMORY,      // kernel
  LV2_FAMILY_VM,          // kernel
  LV2_FAMILY_FS,          // system: the file system
  LV2_FAMILY_RSX,         // gcm: the graphics kernel calls
  LV2_FAMILY_RAW_SPU,     // spu: raw SPUs and interrupts
  LV2_FAMILY_TERMINAL,    // core: the terminal write
  LV2_FAMILY_IDENTITY,    // kernel: terminal read, identity and pause calls
  LV2_FAMILY_SPU,         // spu: images, thread groups, threads, events, mailboxes
  LV2_FAMILY_SPU_STUBS,   // kernel: SPU calls that answer 0
  LV2_FAMILY_COUNT
};

// Registration table of the families above core (null unregisters).
void lv2_syscall_family_register(lv2_family slot, const lv2_syscall_family* family);
// The family stored at a place of the order: core's own or the registered one.
const lv2_syscall_family* lv2_syscall_family_at(lv2_family slot);
// Resets the family and stores its rows into the table.
void lv2_install_family(lv2_syscall_fn* table, const lv2_syscall_family& family);

// System call 337, answered by the entry itself: installed by the kernel's memory
// family (null: the call is not handled and answers as an empty slot does).
extern lv2_syscall_fn lv2_search_and_map_hook;

void ppu_syscall(ppu_context* ctx);
int lv2_syscall_dispatch(ppu_context* ctx);
void lv2_install_syscalls(lv2_syscall_fn* table);
void lv2_init();
uint64_t lv2_unimplemented_syscall(ppu_context* ctx);
// The PS3_SCTRACE line of a call (r3..r6 as they were before it).
void ppu_syscall_trace(uint64_t n, ppu_context* ctx, uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6);

// Core's families.
extern const lv2_syscall_family lv2_ppu_thread_family;
extern const lv2_syscall_family lv2_time_family;
extern const lv2_syscall_family lv2_terminal_family;
void lv2_install_ppu_thread_syscalls(lv2_syscall_fn* table);
void lv2_install_time_syscalls(lv2_syscall_fn* table);
