// Storage and system services are not built yet: nothing is registered, the file
// system installs no system calls, and guest paths map under the VFS root.
#include "system/system_services.h"

#include <cstdio>

#include "core/ppu_run.h"
#include "core/syscall.h"
#include "kernel/process.h"

void (*fs_open_hook)(const char*) = nullptr;
void cellfs_register_raw_handlers() {}
void cellSaveData_register_ctx_handlers() {}
void sys_fs_install(lv2_syscall_fn*) {}
void vfs_translate(const char* guest_path, char* host_out, unsigned size) {
  if (size) std::snprintf(host_out, size, "%s%s", vfs_root, guest_path ? guest_path : "");
}

void system_install() {
  lv2_syscall_families[kLv2FamilyFs] = sys_fs_install;
  g_sysprx_hooks.savedata_ctx_rows = cellSaveData_register_ctx_handlers;
}
