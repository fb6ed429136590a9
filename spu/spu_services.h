// What the core and kernel call in the SPU runtime before it exists.
#pragma once
#include <cstdint>

void raw_spu_image_import(uint32_t elf, uint32_t entry);
// Interrupt-handler threads of raw SPUs (a PPU thread re-runs its entry per interrupt).
bool intr_thread_is_bound(uint64_t tid);
bool intr_thread_wait(uint64_t tid);
// Called by the MFC engine after every DMA transfer that wrote guest memory (guest
// address, size in bytes); null until the graphics library installs its hook.
extern void (*spu_dma_write_hook)(uint32_t ea, uint32_t size);
