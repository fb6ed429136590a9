// The storage and system services' installer. cellFs lives in system/cell_fs*.cpp,
// the sys_fs calls in system/sys_fs.cpp, guest paths in system/vfs.cpp, game
// content in system/cell_game.cpp.
#include "system/system_services.h"

#include "core/syscall.h"
#include "kernel/process.h"
#include "system/cell_dialogs.h"
#include "system/cell_game.h"

void system_install() {
  lv2_syscall_families[kLv2FamilyFs] = &sys_fs_family;
  g_sysprx_hooks.savedata_ctx_rows = cellSaveData_register_ctx_handlers;
  cellgame_install();
  osk_window_install();
}
