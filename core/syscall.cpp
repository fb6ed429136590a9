// Placeholder until the system-call table lands.
#include "core/syscall.h"

lv2_syscall_fn lv2_syscall_table[kSyscallSlots];
uint64_t lv2_unimplemented_syscall(ppu_context*) { return lv2_err(0x80010003); }
int lv2_syscall_dispatch(ppu_context* ctx) {
  uint32_t n = uint32_t(ctx->gpr[11]);
  if (n >= kSyscallSlots || !lv2_syscall_table[n] || lv2_syscall_table[n] == lv2_unimplemented_syscall) return 0;
  ctx->gpr[3] = lv2_syscall_table[n](ctx);
  return 1;
}
void ppu_syscall(ppu_context* ctx) {
  if (!lv2_syscall_dispatch(ctx)) ctx->gpr[3] = 0;
}
void lv2_install_syscalls(lv2_syscall_fn* table) {
  for (int i = 0; i < kSyscallSlots; i++) table[i] = lv2_unimplemented_syscall;
}
void lv2_init() { lv2_install_syscalls(lv2_syscall_table); }
