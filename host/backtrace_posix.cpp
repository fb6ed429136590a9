#include "host/backtrace.h"

#include <dlfcn.h>
#include <execinfo.h>

int host_backtrace(void** frames, int max) { return max > 0 ? backtrace(frames, max) : 0; }

uintptr_t host_executable_base() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&host_executable_base), &info) && info.dli_fbase)
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
  return 0;
}
