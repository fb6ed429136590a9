// What the core and kernel call in the SPU runtime before it exists.
#pragma once
#include <cstdint>

void raw_spu_image_import(uint32_t elf, uint32_t entry);
// Interrupt-handler threads of raw SPUs (a PPU thread re-runs its entry per interrupt).
bool intr_thread_is_bound(uint64_t tid);
bool intr_thread_wait(uint64_t tid);
// Register the raw-SPU and the SPU system-call families with core's table (start-up).
void lv2_install_raw_spu_syscalls();
void lv2_install_spu_syscalls();
