// Placeholder until the process services land.
#include "kernel/process.h"

#include <cstdio>
#include <cstdlib>

#include "core/main.h"

void sysprx_register_raw() {}
uint32_t guest_bump_alloc(uint32_t size, uint32_t align) {
  static uint32_t cursor = 0x0F800000;
  if (align < 17) align = 16;
  uint32_t r = (cursor + align - 1) & ~(align - 1);
  cursor = (r + size + 15) & ~15u;
  return r;
}
void sys_process_exit(uint64_t code) {
  ppu_recorded_exit_code = int(code);
  std::fflush(nullptr);
  std::exit(int(code));
}
uint32_t spu_image_registry_lookup(uint32_t) { return 0; }
void spu_image_registry_add(uint32_t, uint32_t) {}
