// Storage and system services are not built yet: nothing is registered and the file
// system installs no system calls. Guest paths are translated in system/vfs.cpp.
#include "system/system_services.h"

#include "core/syscall.h"
#include "kernel/process.h"

void (*fs_open_hook)(const char*) = nullptr;
void cellfs_register_raw_handlers() {}
void cellSaveData_register_ctx_handlers() {}

void system_install() {
  // The file system's family is not built yet: its slot stays empty.
  g_sysprx_hooks.savedata_ctx_rows = cellSaveData_register_ctx_handlers;
}
