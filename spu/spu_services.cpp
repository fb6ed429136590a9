// The SPU runtime is not built yet: no raw SPUs, no SPU system calls, no
// interrupt-handler threads.
#include "spu/spu_services.h"

#include "core/syscall.h"

void raw_spu_image_import(uint32_t, uint32_t) {}
bool intr_thread_is_bound(uint64_t) { return false; }
bool intr_thread_wait(uint64_t) { return false; }
void lv2_install_raw_spu_syscalls(lv2_syscall_fn*) {}
void lv2_install_spu_syscalls(lv2_syscall_fn*) {}

void (*spu_dma_write_hook)(uint32_t, uint32_t) = nullptr;
