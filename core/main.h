// Start-up: the runner's main and the run of the guest entry on the main thread.
#pragma once
#include <cstdint>

#include "core/ppu_context.h"

int tw_main(int argc, char** argv);
int ppu_run(uint32_t entry_opd, uint32_t stack_top);

extern char vfs_root[1024];
extern ppu_context* volatile ppu_main_context;
// Exit code recorded by the process-exit call; -1 when none was recorded.
extern volatile int ppu_recorded_exit_code;
bool vfs_root_from_path(const char* elf_path, char* out, unsigned out_size);
