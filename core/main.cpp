// Placeholder until start-up lands.
#include "core/main.h"

#include <cstdio>

char vfs_root[1024] = ".";
ppu_context* volatile ppu_main_context = nullptr;
volatile int ppu_recorded_exit_code = -1;

bool vfs_root_from_path(const char*, char*, unsigned) { return false; }
int ppu_run(uint32_t, uint32_t) { return -1; }
int tw_main(int argc, char** argv) {
  // With no path argument the usage line goes out and the status is 2, distinct from the 1
  // returned when one is given.
  if (argc <= 1) {
    std::printf("usage: %s <PPU ELF>\n", argv[0]);
    return 2;
  }
  return 1;
}
