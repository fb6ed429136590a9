// The generated-function table, the guest-address hash over it, hooks, and the
// indirect-call entry of generated code.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/ppu_context.h"

struct ppu_func_row {
  uint64_t guest_addr;
  ppu_fn fn;
  const char* name;  // "func_%08X"
};

// Provided by the generated code set (a zero row may also end it). Only the
// runner names them: it registers them as ppu_func_rows.
extern const ppu_func_row ppu_func_table[];
extern const size_t ppu_func_table_count;
// The rows that ppu_func_table_fill inserts (a registration; no rows until the
// runner registers the generated set's).
extern const ppu_func_row* ppu_func_rows;
extern size_t ppu_func_row_count;
// Runs at the end of ppu_func_table_fill, for the game layer's replacements of
// rows (null: none).
extern void (*g_ppu_func_table_filled)();

// The game layer's hooks into the indirect call (null: none).
// A watch sees every indirect call before its target is looked up, for the title's
// fixes at fixed call targets; a watched call leaves the fast path, so `wanted` is
// asked once, when the call's switches are first read, whether to watch at all.
struct ppu_icall_watch_hook {
  bool (*wanted)();
  void (*watch)(ppu_context* ctx, uint32_t target);
};
extern ppu_icall_watch_hook g_ppu_icall_watch;
// Adds the title's own lines to the report of an unresolved target.
extern void (*g_ppu_unresolved_report)(const ppu_context* ctx);
// A guest word for reports: 0 outside the space or its bound, on a no-access page
// and on never-touched memory (nothing gets committed for a report).
uint32_t ppu_report_peek32(uint64_t ea);

constexpr uint32_t kFuncHashSlots = 1u << 18;
extern ppu_fn ppu_func_hash_fn[kFuncHashSlots];
extern uint32_t ppu_func_hash_addr[kFuncHashSlots];
extern uint32_t ppu_func_hash_count;

inline uint32_t ppu_func_slot(uint32_t addr) { return (addr * 227761u) & (kFuncHashSlots - 1); }
inline ppu_fn ppu_func_lookup(uint32_t addr) {
  uint32_t s = ppu_func_slot(addr);
  for (uint32_t i = 0; i < kFuncHashSlots; i += 2) {
    ppu_fn f = ppu_func_hash_fn[s];
    if (!f) return nullptr;
    if (ppu_func_hash_addr[s] == addr) return f;
    s = (s + 1) & (kFuncHashSlots - 1);
    f = ppu_func_hash_fn[s];
    if (!f) return nullptr;
    if (ppu_func_hash_addr[s] == addr) return f;
    s = (s + 1) & (kFuncHashSlots - 1);
  }
  return nullptr;
}
void ppu_func_register(uint32_t addr, ppu_fn fn);
void ppu_func_table_fill();
// Inserts rows in order until a zero row (the same for the firmware images' tables).
void ppu_func_table_fill_rows(const ppu_func_row* rows, size_t count);
// Empties the hash (tests build their own tables).
void ppu_func_hash_clear();

void ppu_icall(ppu_context* ctx);
void ppu_icall_dispatch(ppu_context* ctx);
void ppu_native_memmove(ppu_context* ctx);

// PS3_BREADCRUMB: last indirect-call target and call count per guest thread id % 64.
struct ppu_breadcrumb {
  uint32_t last_target;
  uint32_t calls;
};
extern ppu_breadcrumb ppu_breadcrumbs[64];

// The guest function that the nearest generated frame of the calling host stack belongs to.
uint32_t ppu_guest_fn_of_caller();
