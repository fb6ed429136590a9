// PPU threads: the thread table, the thread system calls, the host routine of a
// created thread, thread exit, TLS blocks and small per-thread services.
// Used by the system-call table, start-up, the kernel waits and the HLE dispatcher.
#pragma once
#include <cstdint>

#include "core/ppu_context.h"

constexpr int kPpuThreadSlots = 64;
constexpr uint32_t kPpuStackWindowStart = 0xD0000000;
constexpr uint32_t kPpuStackWindowEnd = 0xDF000000;
constexpr uint32_t kPpuStackGuard = 4096;
constexpr uint32_t kPpuTlsBase = 0x10F00000;

// Thrown by thread exit and caught by the host routine that entered guest code;
// not a std::exception so that no handler of generated or library code catches it.
struct ppu_thread_exit_unwind {
  uint64_t status;
};

extern void (*g_ppu_thread_entry_trampoline)(ppu_context* ctx);
void ppu_thread_entry(ppu_context* ctx);

uint64_t ppu_thread_create(ppu_context* ctx);   // slot 41
uint64_t ppu_thread_exit(ppu_context* ctx);     // slot 42
uint64_t ppu_thread_yield(ppu_context* ctx);    // slot 43
uint64_t ppu_thread_join(ppu_context* ctx);     // slot 44
uint64_t sys_ppu_thread_detach(ppu_context* ctx);
uint64_t sys_ppu_thread_get_join_state(ppu_context* ctx);
uint64_t sys_ppu_thread_set_priority(ppu_context* ctx);
uint64_t sys_ppu_thread_get_priority(ppu_context* ctx);
uint64_t sys_ppu_thread_get_stack_information(ppu_context* ctx);
uint64_t sys_ppu_thread_rename(ppu_context* ctx);

int ppu_register_main_thread();
void ppu_thread_set_main_stack(uint32_t base, uint32_t size);
void ppu_thread_mark_blocked(uint64_t tid);
void ppu_thread_gate_release();
void ppu_set_current_label(ppu_context* ctx, uint32_t guest_fn);
// The label of the guest function whose host code holds host_pc, looked up only when
// the label is read (host_pc_to_guest, core/vm.h): every firmware and system call
// records its caller, and only a reader of the label pays for the search.
inline void ppu_set_current_label_from(ppu_context* ctx, const void* host_pc) {
  __atomic_store_n(&ctx->label_pc, reinterpret_cast<uint64_t>(host_pc), __ATOMIC_RELAXED);
}
uint32_t ppu_thread_current_label(uint64_t tid);
// The slot state of a thread id (0 free, 1 running, 2 exited, 3 running and detached);
// 0 for ids outside 1-64.
uint32_t ppu_thread_state(uint64_t tid);
uint64_t ppu_thread_cpu_time_us(uint64_t tid);
void ppu_thread_set_description(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The guest thread id of the calling host thread's current context, 0 without one.
uint64_t ppu_current_tid();
// True when ea lies in the no-access page below a thread stack.
bool ppu_stack_guard_page(uint32_t ea);
