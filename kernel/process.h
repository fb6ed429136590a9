// Process services: the runtime's raw firmware rows (sysprx_register_raw), guest
// bump allocation, TLS set-up, SPU image import with its registry, offline socket
// rows, process exit and the process and module rows of the main table.
#pragma once
#include <cstdint>

#include "core/hle.h"
#include "core/main.h"
#include "core/ppu_context.h"

void sysprx_register_raw();
// Never-freeing guest allocation from 0x0F800000 up to the main thread's stack;
// 0 when the window is exhausted.
uint32_t guest_bump_alloc(uint32_t size, uint32_t align);
[[noreturn]] void sys_process_exit(uint64_t code);

// SPU images imported from guest memory.
uint32_t spu_image_registry_lookup(uint32_t image);
void spu_image_registry_add(uint32_t image, uint32_t source);
struct spu_import_summary {
  uint32_t first_src;   // guest source address of the first segment
  uint32_t first_ls;    // local-store start of the first segment
  uint32_t span;        // from that start to the local-store start of the last segment
};
extern spu_import_summary spu_last_import;
constexpr uint32_t kSpuSeglistBase = 0x0D000000, kSpuSeglistEnd = 0x0E000000;

// The steps of sysprx_register_raw, in order: a row (nid 0: computed from the name)
// or a call of another module's registrar. Tests read it.
struct sysprx_step {
  const char* name;
  uint32_t nid;
  hle_raw_fn fn;
  void (*call)();
};
extern const sysprx_step sysprx_steps[];
extern const unsigned sysprx_step_count;

// Raw handlers.
void sysprx_spu_image_import(ppu_context* ctx);
void gcm_context_callback(ppu_context* ctx);
void sys_initialize_tls(ppu_context* ctx);
void sys_time_get_system_time(ppu_context* ctx);
void sys_process_is_stack(ppu_context* ctx);
void hle_raw_success(ppu_context* ctx);
void sysprx_ppu_thread_get_id(ppu_context* ctx);
void sysprx_ppu_thread_create(ppu_context* ctx);
void sysprx_ppu_thread_exit(ppu_context* ctx);
// Offline socket rows.
void net_offline_errno_loc(ppu_context* ctx);
void net_offline_recv(ppu_context* ctx);
void net_offline_poll(ppu_context* ctx);
void net_offline_select(ppu_context* ctx);
void net_offline_socket(ppu_context* ctx);
void net_offline_send(ppu_context* ctx);
void net_offline_ok(ppu_context* ctx);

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

// Segment lists of SPU images are staged in 0x0D000000-0x0D7FFFFF (the image files
// follow from 0x0D800000). Hands out room for a list of `bytes`, starting again at
// the base when the rest of the window is too small. Shared by every importer.
uint32_t spu_seglist_reserve(uint32_t bytes);
constexpr uint32_t kSpuSeglistWindowEnd = 0x0D800000;
