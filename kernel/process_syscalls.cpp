// The process, identity and stub system calls that belong to no object family,
// and the registration of every kernel family with core's table.
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/guest_mem.h"
#include "host/time.h"
#include "kernel/memory.h"
#include "kernel/process.h"
#include "kernel/syscalls.h"
#include "kernel/timer.h"

// Handles system calls whose arguments arrive in ctx->gpr from r3 up and whose return value is the
// status. Results go back through guest addresses held in those registers, with each range checked
// before the store. The handlers are grouped into row arrays, then into families, and
// kernel_syscalls_register hands these over together with the families of the other kernel
// objects. The hook declared here supplies an online id for sys_ss_get_open_psid and may stay
// null.
const char* (*lv2_online_id_hook)() = nullptr;

namespace {

// Narrows the address to 32 bits and silently drops the store when the four bytes are out of
// range, so callers still answer success in that case.
void put32(uint64_t ea, uint32_t v) {
  if (guest_range_ok(uint32_t(ea), 4)) guest_write32(uint32_t(ea), v);
}

uint64_t sys_process_getpid(ppu_context*) { return 1001; }

uint64_t sys_process_exit_call(ppu_context* ctx) { sys_process_exit(ctx->gpr[3]); }

uint64_t sys_process_is_spu_lock_line_reservation_address(ppu_context* ctx) {
  return lv2_address_kind(ctx->gpr[3], ctx->gpr[4]);
}

uint64_t sys_process_get_sdk_version(ppu_context* ctx) {
  uint64_t out = ctx->gpr[4];
  if (!uint32_t(out)) return lv2_err(CELL_EFAULT);
  uint32_t v = 0x00350001;
  const char* s = env_str("PS3_SDK_VERSION");
  // Base 0 lets the prefix choose the notation: 0x10 gives 16, 10 gives 10 and 010 gives 8.
  if (s && *s) v = uint32_t(std::strtoul(s, nullptr, 0));
  put32(out, v);
  return 0;
}

uint64_t sys_tty_read(ppu_context* ctx) {
  if (ctx->gpr[6]) put32(ctx->gpr[6], 0);
  return 0;
}

uint64_t lv2_clear_outs_and_pause(ppu_context* ctx) {
  // Each of r4, r5 and r6 is tested on its own, so a null or bad address skips that one store and
  // the others still happen.
  for (int r = 4; r <= 6; r++)
    if (ctx->gpr[r] && guest_range_ok(uint32_t(ctx->gpr[r]), 8)) guest_write64(uint32_t(ctx->gpr[r]), 0);
  host_sleep_ms(20);
  return 0;
}

uint32_t fnv1a(const char* s, uint32_t h) {
  for (; *s; s++) h = (h ^ uint8_t(*s)) * 0x01000193u;
  return h;
}

// Picks the identity in order: PS3_OPEN_PSID, then a hash of the online id, then four zero words.
uint64_t sys_ss_get_open_psid(ppu_context* ctx) {
  uint64_t out = ctx->gpr[3];
  if (!out || !guest_range_ok(uint32_t(out), 16)) return 0;
  uint32_t w[4] = {0, 0, 0, 0};
  const char* p = env_str("PS3_OPEN_PSID");
  const char* id = lv2_online_id_hook ? lv2_online_id_hook() : nullptr;
  if (p && std::strlen(p) >= 32) {
    for (int i = 0; i < 4; i++) {
      // Eight digits plus a terminator make strtoul stop at each group: a value starting
      // 0011223344556677 gives w[0] = 0x00112233 and w[1] = 0x44556677.
      char grp[9];
      std::memcpy(grp, p + 8 * i, 8);
      grp[8] = 0;
      w[i] = uint32_t(std::strtoul(grp, nullptr, 16));
    }
  } else if (id && *id) {
    w[0] = fnv1a(id, 0x811C9DC5u);
    // Each word is seeded from the one before, so one short id fills all 16 bytes and the same id
    // gives the same result on every run.
    for (int i = 1; i < 4; i++) w[i] = fnv1a(id, w[i - 1] ^ 0x9E3779B9u);
  }
  for (int i = 0; i < 4; i++) put32(out + 4 * i, w[i]);
  return 0;
}

uint64_t lv2_answer_zero(ppu_context*) { return 0; }

// Call 337: commit the memory id's size (1 MiB when none is recorded) at r3.
uint64_t sys_mmapper_search_and_map(ppu_context* ctx) {
  uint32_t size = mmapper_id_size(uint32_t(ctx->gpr[4]));
  if (!size) size = 0x100000;
  uint32_t word = 0;
  uint32_t rc = mmapper_commit_range(uint32_t(ctx->gpr[3]), size, &word);
  // The word is stored only on success, so a failing call leaves the guest's result untouched; a
  // zero r6 means the caller does not want it.
  if (rc == 0 && ctx->gpr[6]) put32(ctx->gpr[6], word);
  return lv2_err(rc);
}

const lv2_syscall_row process_rows[] = {
    TW_LV2_ROW(sys_process_getpid, sys_process_getpid),
    TW_LV2_ROW(sys_process_exit, sys_process_exit_call),
    TW_LV2_ROW(_sys_process_exit, sys_process_exit_call),
    TW_LV2_ROW(sys_process_get_sdk_version, sys_process_get_sdk_version),
    TW_LV2_ROW(sys_process_is_spu_lock_line_reservation_address, sys_process_is_spu_lock_line_reservation_address),
};

const lv2_syscall_row identity_rows[] = {
    TW_LV2_ROW(sys_tty_read, sys_tty_read),
    TW_LV2_ROW(sys_ss_get_open_psid, sys_ss_get_open_psid),
    TW_LV2_ROW(lv2_clear_outs_and_pause, lv2_clear_outs_and_pause),
};

const lv2_syscall_row spu_stub_rows[] = {
    TW_LV2_ROW(lv2_spu_stub_158, lv2_answer_zero), TW_LV2_ROW(lv2_spu_stub_174, lv2_answer_zero),
    TW_LV2_ROW(lv2_spu_stub_175, lv2_answer_zero), TW_LV2_ROW(lv2_spu_stub_176, lv2_answer_zero),
    TW_LV2_ROW(lv2_spu_stub_192, lv2_answer_zero), TW_LV2_ROW(lv2_spu_stub_193, lv2_answer_zero),
    TW_LV2_ROW(lv2_spu_stub_194, lv2_answer_zero),
};

}  // namespace

const lv2_syscall_family lv2_process_family = lv2_family_of("process", process_rows);
const lv2_syscall_family lv2_identity_family = lv2_family_of("terminal read and identity", identity_rows);
const lv2_syscall_family lv2_spu_stub_family = lv2_family_of("SPU stubs", spu_stub_rows);

void lv2_install_process_syscalls(lv2_syscall_fn* table) { lv2_install_family(table, lv2_process_family); }

void kernel_syscalls_register() {
  lv2_syscall_family_register(LV2_FAMILY_PROCESS, &lv2_process_family);
  lv2_syscall_family_register(LV2_FAMILY_MUTEX, &lv2_mutex_family);
  lv2_syscall_family_register(LV2_FAMILY_COND, &lv2_cond_family);
  lv2_syscall_family_register(LV2_FAMILY_SEM, &lv2_sem_family);
  lv2_syscall_family_register(LV2_FAMILY_RWLOCK, &lv2_rwlock_family);
  lv2_syscall_family_register(LV2_FAMILY_TIMER, &lv2_timer_family);
  lv2_syscall_family_register(LV2_FAMILY_EVENT, &lv2_event_family);
  lv2_syscall_family_register(LV2_FAMILY_MEMORY, &lv2_memory_family);
  lv2_syscall_family_register(LV2_FAMILY_VM, &lv2_vm_family);
  lv2_syscall_family_register(LV2_FAMILY_IDENTITY, &lv2_identity_family);
  lv2_syscall_family_register(LV2_FAMILY_SPU_STUBS, &lv2_spu_stub_family);
  // The handler sits in no row array and is local to this source, so this hook is how core reaches
  // it.
  lv2_search_and_map_hook = sys_mmapper_search_and_map;
}
