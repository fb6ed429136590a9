// Process services: the runtime's raw firmware rows (sysprx_register_raw), guest
// bump allocation, TLS set-up, process exit and the process and module rows of the
// main table.
#pragma once
#include <cstdint>

#include "core/hle.h"
#include "core/ppu_run.h"
#include "core/ppu_context.h"
#include "core/syscall.h"

void sysprx_register_raw();
// Never-freeing guest allocation from 0x0F800000 up to the main thread's stack;
// 0 when the window is exhausted.
uint32_t guest_bump_alloc(uint32_t size, uint32_t align);
[[noreturn]] void sys_process_exit(uint64_t code);
// System calls 1, 3, 14, 22 and 25.
void lv2_install_process_syscalls(lv2_syscall_fn* table);

// The steps of sysprx_register_raw, in order: a group of marker rows (TW_HLE_RAW,
// registered with hle_register_group), or a hook of g_sysprx_hooks. Tests read it.
struct sysprx_step {
  const char* group;
  void (**hook)();
};

// The steps that register rows of the subsystems above the kernel, at their place
// in the order (raw rows are searched first-registered-first). A seam: each hook
// is null while its subsystem is absent and installed by it (gcm_install,
// spu_install, net_install, system_install); a null hook registers nothing.
struct sysprx_hooks {
  void (*gcm_init_body_row)();     // _cellGcmInitBody
  void (*spu_image_import_row)();  // _sys_spu_image_import
  void (*host_socket_rows)();      // the host-socket rows under PS3_NET_ONLINE (before the offline ones)
  void (*ranking_rows)();          // the score-ranking rows
  void (*savedata_ctx_rows)();     // the save-data context handlers
  void (*gamma_rows)();            // the display-gamma handler
  void (*net_offline_rows)();      // the offline socket rows
  void (*gcm_context_callback)();  // the command-buffer callback at the control block
};
extern sysprx_hooks g_sysprx_hooks;
extern const sysprx_step sysprx_steps[];
extern const unsigned sysprx_step_count;

// Raw handlers.
void sys_initialize_tls(ppu_context* ctx);
void sys_time_get_system_time(ppu_context* ctx);
void sys_process_is_stack(ppu_context* ctx);
void hle_raw_success(ppu_context* ctx);
void sysprx_ppu_thread_get_id(ppu_context* ctx);
void sysprx_ppu_thread_create(ppu_context* ctx);
void sysprx_ppu_thread_exit(ppu_context* ctx);
constexpr uint32_t kTlsWindowBase = 0x0E000000, kBumpWindowBase = 0x0F800000;

// Main-table rows (r3..r10 in, r3 out).
#define TW_HLE_ARGS uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9, uint64_t r10
uint64_t hle_sys_prx_exitspawn_with_level(TW_HLE_ARGS);
uint64_t hle_sys_prx_get_module_id_by_name(TW_HLE_ARGS);
uint64_t hle_sys_get_random_number(TW_HLE_ARGS);
uint64_t hle_sys_process_get_paramsfo(TW_HLE_ARGS);
uint64_t hle_sys_process_exit(TW_HLE_ARGS);
uint64_t hle_sys_process_getpid(TW_HLE_ARGS);
uint64_t hle_sys_process_get_number_of_object(TW_HLE_ARGS);
uint64_t hle_sys_process_is_spu_lock_line_reservation_address(TW_HLE_ARGS);
uint64_t hle_sys_ppu_thread_once(TW_HLE_ARGS);
uint64_t hle_sys_trap_process(TW_HLE_ARGS);
