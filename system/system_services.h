// What the core and kernel call in the storage and system services.
#pragma once

void cellfs_register_raw_handlers();
extern void (*fs_open_hook)(const char* path);
void cellSaveData_register_ctx_handlers();
void vfs_translate(const char* guest_path, char* host_out, unsigned size);
