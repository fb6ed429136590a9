// The SPU runtime: what the layers above call, and its installer into the seams
// of the layers below.
#pragma once
#include <cstdint>

#include "core/syscall.h"

void raw_spu_image_import(uint32_t elf, uint32_t entry);
// Interrupt-handler threads of raw SPUs (a PPU thread re-runs its entry per interrupt).
bool intr_thread_is_bound(uint64_t tid);
bool intr_thread_wait(uint64_t tid);
// Called by the MFC engine after every DMA transfer that wrote guest memory (guest
// address, size in bytes); null until the graphics library installs its hook.
extern void (*spu_dma_write_hook)(uint32_t ea, uint32_t size);
// The guest address of the command word on which the RSX command drain is parked (0
// when it is not); null until the graphics front end installs its reader.
extern uint32_t (*spu_rsx_park_addr_hook)();
void lv2_install_raw_spu_syscalls(lv2_syscall_fn* table);
// The SPU images, thread groups and threads family (its rows and the two delivery
// hooks of the channels).
extern const lv2_syscall_family lv2_spu_family;
void lv2_install_spu_syscalls(lv2_syscall_fn* table);
// spu_mbox_delivery_hook (unless a handler chained in front of the thread delivery
// is already installed) and spu_user_event_hook.
void spu_install_delivery_hooks();

// Installs the interrupt-thread hooks, the image calls, the two system-call
// families and the image-import row, and arms the SPU_ATOM_EA watch.
void spu_install();
