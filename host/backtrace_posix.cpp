/*
 * Walks the calling thread's stack with backtrace() and resolves addresses through the dynamic
 * loader: dladdr finds the module that holds a pc, dl_iterate_phdr lists the executable's
 * segments. Both host_backtrace_offsets and host_pc_in_executable measure against
 * host_executable_base.
 */
#include "host/backtrace.h"

#include <dlfcn.h>
#include <link.h>
#include <execinfo.h>
#include <unwind.h>

#include <cstdio>
#include <cstring>

namespace {
// The first backtrace() loads the unwinder; do it before any fault handler needs it.
struct backtrace_primer {
  backtrace_primer() {
    void* f[2];
    backtrace(f, 2);
  }
} g_primer;
}  // namespace

int host_backtrace(void** out, int max) {
  if (max <= 0) return 0;
  void* frames[128];
  // Frame 0 is this function and is dropped below, so one more is asked for: max 24 requests 25.
  // The array caps the answer at 127 addresses, however large max is.
  int want = max + 1 > 128 ? 128 : max + 1;
  int n = backtrace(frames, want);
  int k = 0;
  for (int i = 1; i < n && k < max; i++) out[k++] = frames[i];
  return k;
}

uint64_t host_module_offset(const void* pc) {
  Dl_info info{};
  if (dladdr(pc, &info) && info.dli_fbase)
    return uint64_t(reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_fbase));
  return uint64_t(reinterpret_cast<uintptr_t>(pc));
}

uintptr_t host_executable_base() {
  Dl_info info{};
  // The function's own address is the probe, so this code must be linked into the executable
  // itself, not into a shared library.
  if (dladdr(reinterpret_cast<void*>(&host_executable_base), &info) && info.dli_fbase)
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
  return 0;
}

bool host_pc_in_executable(const void* pc) {
  Dl_info info{};
  return dladdr(pc, &info) && info.dli_fbase &&
         reinterpret_cast<uintptr_t>(info.dli_fbase) == host_executable_base();
}

const void* host_function_start(const void* pc) {
  return _Unwind_FindEnclosingFunction(const_cast<void*>(pc));
}

void host_backtrace_offsets(char* out, unsigned size) {
  if (!size) return;
  out[0] = 0;
  void* f[24];
  int n = host_backtrace(f, 24);
  const uintptr_t base = host_executable_base();
  unsigned len = 0;
  for (int i = 0; i < n; i++) {
    int w = std::snprintf(out + len, size - len, " 0x%llX", (unsigned long long)(uintptr_t(f[i]) - base));
    // snprintf answers the length it wanted, so w equal to the room left already means a cut: with
    // 5 bytes left, " 0x1F" would lose its last digit to the terminator. The cut entry is dropped
    // whole.
    if (w < 0 || unsigned(w) >= size - len) {
      out[len] = 0;
      return;
    }
    len += unsigned(w);
  }
}

namespace {
void copy_out(char* out, unsigned size, const char* s) {
  if (out && size) std::snprintf(out, size, "%s", s);
}
}  // namespace

bool host_module_of(const void* pc, char* name, unsigned name_size, char* symbol, unsigned symbol_size) {
  Dl_info info{};
  if (!dladdr(pc, &info) || !info.dli_fbase) return false;
  const char* file = info.dli_fname ? info.dli_fname : "?";
  const char* slash = std::strrchr(file, '/');
  copy_out(name, name_size, slash ? slash + 1 : file);
  copy_out(symbol, symbol_size, info.dli_sname ? info.dli_sname : "?");
  return true;
}

uint64_t host_executable_image_size() {
  static const uint64_t size = [] {
    // Lowest segment start and highest segment end. A start of 0x1234 and an end of 0x5000 give
    // 0x4000, as the start is rounded down to its page; without a loadable segment the answer is
    // 0.
    uint64_t span[2] = {~0ull, 0};
    // The first object listed is the executable itself.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto* e = static_cast<uint64_t*>(data);
          for (int i = 0; i < info->dlpi_phnum; i++) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD) continue;
            if (ph.p_vaddr < e[0]) e[0] = ph.p_vaddr;
            if (ph.p_vaddr + ph.p_memsz > e[1]) e[1] = ph.p_vaddr + ph.p_memsz;
          }
          // A non-zero answer ends the iteration, which keeps shared libraries out of the span.
          return 1;
        },
        span);
    // The load address is where the lowest segment's page starts.
    return span[1] > span[0] ? span[1] - (span[0] & ~0xFFFull) : 0;
  }();
  return size;
}
