// The storage and system services: what the runner and the layers above call,
// and the installer into the seams of the layers below.
#pragma once
#include "core/syscall.h"

void cellfs_register_raw_handlers();
extern void (*fs_open_hook)(const char* path);
void cellSaveData_register_ctx_handlers();
void vfs_translate(const char* guest_path, char* host_out, unsigned size);
// The sys_fs calls (slots 801-809, 811-814, 818, 820); installing clears their tables.
extern const lv2_syscall_family sys_fs_family;
void sys_fs_install(lv2_syscall_fn* table);

// Installs the file-system call family and the save-data context rows.
void system_install();
