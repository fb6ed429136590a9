// Placeholder until PPU threads land.
#include "core/ppu_thread.h"

#include "core/func_table.h"
#include "core/syscall.h"
#include "core/vm.h"

void (*g_ppu_thread_entry_trampoline)(ppu_context*) = nullptr;
void ppu_thread_entry(ppu_context*) {}
uint64_t ppu_thread_create(ppu_context*) { return 0xFFFFFFFF80010001ull; }
uint64_t ppu_thread_exit(ppu_context*) { return 0; }
uint64_t ppu_thread_join(ppu_context*) { return 0xFFFFFFFF80010005ull; }
int ppu_register_main_thread() { return 1; }
void ppu_thread_set_main_stack(uint32_t, uint32_t) {}
void ppu_thread_mark_blocked(uint64_t) {}
void ppu_thread_gate_release() {}
void ppu_set_current_label(ppu_context*, uint32_t) {}
uint32_t ppu_thread_current_label(uint64_t) { return 0; }
uint64_t ppu_thread_cpu_time_us(uint64_t) { return 0; }
void ppu_thread_set_description(const char*, ...) {}
uint64_t ppu_current_tid() { return ppu_tb.current ? ppu_tb.current->tid : 0; }
void lv2_install_ppu_thread_syscalls(lv2_syscall_fn*) {}
