// What the core and kernel call in the storage and system services.
#pragma once

void cellfs_register_raw_handlers();
// Registers the file system's system-call family with core's table (start-up).
void sys_fs_install();
extern void (*fs_open_hook)(const char* path);
void cellSaveData_register_ctx_handlers();
void vfs_translate(const char* guest_path, char* host_out, unsigned size);
