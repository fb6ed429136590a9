// The storage and system services: what the runner and the layers above call,
// and the installer into the seams of the layers below.
#pragma once
#include "core/syscall.h"

void cellfs_register_raw_handlers();
extern void (*fs_open_hook)(const char* path);
void cellSaveData_register_ctx_handlers();
void vfs_translate(const char* guest_path, char* host_out, unsigned size);

// Installs the file-system call family and the save-data context rows.
void system_install();
