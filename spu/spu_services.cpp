// The SPU runtime's installer into the seams of the layers below: the SPU thread
// and raw-SPU families, the delivery hooks of the channels, the event-queue hooks
// and the image-import row.
#include "spu/spu_services.h"

#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/service_hooks.h"
#include "diag/diag.h"
#include "kernel/event.h"
#include "kernel/process.h"
#include "spu/raw_spu.h"
#include "spu/spu_image_calls.h"
#include "spu/spu_import.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_threads.h"

// Both hooks start null, so a caller has to test them before the call. They are defined here, and
// the graphics side fills them in later.
void (*spu_dma_write_hook)(uint32_t, uint32_t) = nullptr;
uint32_t (*spu_rsx_park_addr_hook)() = nullptr;

// Registered under the NID of sys_spu_image_import: that name's callers reach it.
TW_HLE_RAW_AS(spu_image_import, _sys_spu_image_import, sys_spu_image_import, sysprx_spu_image_import);

namespace {
// Kept as a hook: spu_install stores it in g_sysprx_hooks, so the group is registered when that
// hook is called, not at install time.
void image_import_row() { hle_register_group("spu_image_import"); }

const lv2_syscall_row spu_rows[] = {
    TW_LV2_ROW(sys_spu_initialize, sys_spu_initialize),
    TW_LV2_ROW(sys_spu_image_open, sys_spu_image_open),
    TW_LV2_ROW(sys_spu_image_import, sys_spu_image_import),
    TW_LV2_ROW(sys_spu_thread_group_create, sys_spu_thread_group_create),
    TW_LV2_ROW(sys_spu_thread_group_destroy, sys_spu_thread_group_destroy),
    TW_LV2_ROW(sys_spu_thread_group_start, sys_spu_thread_group_start),
    TW_LV2_ROW(sys_spu_thread_group_terminate, sys_spu_thread_group_terminate),
    TW_LV2_ROW(sys_spu_thread_group_join, sys_spu_thread_group_join),
    TW_LV2_ROW(sys_spu_thread_initialize, sys_spu_thread_initialize),
    TW_LV2_ROW(sys_spu_thread_set_argument, sys_spu_thread_set_argument),
    TW_LV2_ROW(sys_spu_thread_get_exit_status, sys_spu_thread_get_exit_status),
    TW_LV2_ROW(sys_spu_thread_connect_event, sys_spu_thread_connect_event),
    TW_LV2_ROW(sys_spu_thread_group_connect_event, sys_spu_thread_group_connect_event),
    TW_LV2_ROW(sys_spu_thread_group_disconnect_event, sys_spu_thread_group_disconnect_event),
    TW_LV2_ROW(sys_spu_thread_write_ls, lv2_sc_181),
    TW_LV2_ROW(sys_spu_thread_read_ls, sys_spu_thread_read_ls),
    TW_LV2_ROW(sys_spu_thread_write_snr, sys_spu_thread_write_snr),
    TW_LV2_ROW(sys_spu_thread_set_spu_cfg, lv2_sc_187),
    TW_LV2_ROW(sys_spu_thread_get_spu_cfg, lv2_sc_188),
    TW_LV2_ROW(sys_spu_thread_write_spu_mb, sys_spu_thread_write_spu_mb),
    TW_LV2_ROW(sys_spu_thread_group_connect_event_all_threads, lv2_sc_251),
};

// Measures an ELF given by guest address, for the g_spu_elf_extent hook. The whole window of max
// bytes from ea has to be valid guest memory, so a short ELF that lies closer than max to the end
// of a valid range also answers 0, as a null ea does.
size_t elf_extent_at(uint32_t ea, size_t max) {
  if (!ea || !guest_range_ok(ea, max)) return 0;
  return spu_elf_extent(guest_host_ptr(ea), max);
}
}  // namespace

const lv2_syscall_family lv2_spu_family = lv2_family_of("SPU images, thread groups and threads", spu_rows);

void lv2_install_spu_syscalls(lv2_syscall_fn* table) {
  lv2_install_family(table, lv2_spu_family);
  spu_install_delivery_hooks();
}

// Reached from both lv2_install_spu_syscalls and spu_install, so it has to bear repeated calls:
// the mailbox hook is filled only while null, and the user-event hook is simply set again to the
// same function.
void spu_install_delivery_hooks() {
  // A raw-SPU handler chained in front of the thread delivery stays in place.
  if (!spu_mbox_delivery_hook) spu_mbox_delivery_hook = spu_deliver_outbound_interrupt;
  spu_user_event_hook = spu_deliver_user_event;
}

void spu_install() {
  g_spu_intr_thread_is_bound = intr_thread_is_bound;
  g_spu_intr_thread_wait = intr_thread_wait;
  g_spu_image_import = sys_spu_image_import;
  g_spu_image_open = sys_spu_image_open;
  // The table keeps a pointer, not a copy, so lv2_spu_family has to stay a global that lives for
  // the whole run.
  lv2_syscall_families[kLv2FamilySpu] = &lv2_spu_family;
  spu_install_delivery_hooks();  // before any raw SPU chains its handler in front
  g_spu_rerun_for_event = spu_rerun_for_event;
  g_spu_last_args_ea = spu_last_args_ea;
  g_spu_elf_extent = elf_extent_at;
  raw_spu_install();
  spu_atom_watch_arm();
  g_sysprx_hooks.spu_image_import_row = image_import_row;
  g_diag_sources.spu_fn_count = spu_fn_registry_count;
  // Adapts the registry's typed entry to the plain integer address that diagnostics want. fn
  // starts null and *host is written whatever the result, so a row the registry does not fill
  // gives address 0 beside the registry's own answer.
  g_diag_sources.spu_fn_entry = [](uint32_t i, uintptr_t* host, uint32_t* lsa) {
    spu_fn fn = nullptr;
    int ok = spu_fn_registry_entry(i, &fn, lsa);
    *host = reinterpret_cast<uintptr_t>(fn);
    return ok;
  };
}
