// System calls: the entry of generated code, the 1024-slot table and its set-up.
//
// Each family of system calls is a row table {number, name, handler} beside its
// handlers; TW_LV2_ROW names a row after its constant in core/syscall_numbers.h.
// lv2_install_syscalls stores the families in one fixed order, the order of
// lv2_family_slot below: a family first resets its object tables (when it has a
// reset), then its rows are stored, and a later family's row replaces an earlier
// one's in the same slot.
//
// lv2_syscall_families is a registration table: the core's own families are in it
// from the start; each higher layer stores its families into their slots from its
// xxx_install() at start-up. A null slot is a family that is absent (its calls stay
// unimplemented).
#pragma once
#include <cstdint>

#include "core/error_codes.h"
#include "core/ppu_context.h"
#include "core/syscall_numbers.h"

using lv2_syscall_fn = uint64_t (*)(ppu_context* ctx);
constexpr int kSyscallSlots = 1024;
extern lv2_syscall_fn lv2_syscall_table[kSyscallSlots];

void ppu_syscall(ppu_context* ctx);
int lv2_syscall_dispatch(ppu_context* ctx);
void lv2_install_syscalls(lv2_syscall_fn* table);
void lv2_init();
uint64_t lv2_unimplemented_syscall(ppu_context* ctx);
// The PS3_SCTRACE line of a call (r3..r6 as they were before it).
void ppu_syscall_trace(uint64_t n, ppu_context* ctx, uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6);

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
// Resets the family and stores its rows into the table.
void lv2_install_family(lv2_syscall_fn* table, const lv2_syscall_family& family);

enum lv2_family_slot : int {
  kLv2FamilyProcess,     // kernel: pid, exit, the reservation-address kind, SDK version
  kLv2FamilyPpuThread,   // core
  kLv2FamilyMutex,       // kernel
  kLv2FamilyCond,        // kernel
  kLv2FamilySemaphore,   // kernel
  kLv2FamilyRwlock,      // kernel
  kLv2FamilyTimer,       // kernel: the timer objects
  kLv2FamilyTime,        // core: sleeps and the time calls
  kLv2FamilyEvent,       // kernel
  kLv2FamilyMemory,      // kernel
  kLv2FamilyVm,          // kernel
  kLv2FamilyFs,          // storage services
  kLv2FamilyRsx,         // graphics front end
  kLv2FamilyRawSpu,      // SPU runtime
  kLv2FamilyTerminal,    // core: the terminal write
  kLv2FamilyIdentity,    // kernel: terminal read, open PSID, the pause call
  kLv2FamilySpu,         // SPU runtime
  kLv2FamilySpuStubs,    // kernel: SPU calls that answer 0
  kLv2FamilyCount
};
extern const lv2_syscall_family* lv2_syscall_families[kLv2FamilyCount];

// The core's families.
extern const lv2_syscall_family lv2_ppu_thread_family;
extern const lv2_syscall_family lv2_time_family;
extern const lv2_syscall_family lv2_terminal_family;
void lv2_install_ppu_thread_syscalls(lv2_syscall_fn* table);
void lv2_install_timer_syscalls(lv2_syscall_fn* table);  // the time calls, core/timebase.cpp

// Sees the text of every terminal write (len bytes, zero-terminated), for the
// title's reports on its own messages (game_install; null: none).
extern void (*g_tty_text_hook)(const char* text, uint32_t len);

// The two memory-mapper calls that ppu_syscall answers ahead of the table (the
// kernel installs them; while null they go through the table like any other).
extern lv2_syscall_fn g_lv2_mmapper_allocate_address;
extern lv2_syscall_fn g_lv2_mmapper_search_and_map;
