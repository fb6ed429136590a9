// Process services: the runtime's raw firmware rows, guest bump allocation, TLS
// set-up and process exit.
#pragma once
#include <cstdint>

void sysprx_register_raw();
uint32_t guest_bump_alloc(uint32_t size, uint32_t align);
[[noreturn]] void sys_process_exit(uint64_t code);
uint32_t spu_image_registry_lookup(uint32_t image);
void spu_image_registry_add(uint32_t image, uint32_t source);
