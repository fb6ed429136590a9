// Host call stacks for diagnostics: return addresses of the calling thread and
// the load address of the executable they are reported against.
#pragma once
#include <cstdint>

int host_backtrace(void** frames, int max);
uintptr_t host_executable_base();
