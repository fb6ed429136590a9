// The runtime library's formatted output, string and memory rows. Guest pointers
// are 32-bit addresses (0 is null); every access is bounded by the guest space and
// by string ends found inside it, and stores take the guest-store sequence.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/syscall.h"
#include "kernel/runtime_lib.h"

namespace {

uint64_t space_top() { return vm_fast_limit ? vm_fast_limit : 0x100000000ull; }
// Bytes from ea to the end of the guest space.
uint64_t space_left(uint32_t ea) { return vm_base && ea < space_top() ? space_top() - ea : 0; }
uint64_t clamp_count(uint32_t ea, uint64_t n) { return n < space_left(ea) ? n : space_left(ea); }

guest_va make_va(int first, uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                 uint64_t r9, uint64_t r10) {
  guest_va va{{r3, r4, r5, r6, r7, r8, r9, r10}, uint64_t(first), 0};
  if (ppu_context* c = ppu_tb.current) va.sp = uint32_t(c->gpr[1]);
  return va;
}

// Stores at most cap bytes (terminator included) at dst.
uint64_t format_to_guest(uint32_t dst, uint64_t cap, uint32_t fmt, guest_va& va) {
  if (!dst) return 0;
  cap = clamp_count(dst, cap);
  if (!cap) return 0;
  return guest_printf_to_guest(dst, cap, fmt, va);
}

int sign_of(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Compares two guest strings (at most n characters); a string that runs into the end
// of the guest space ends there.
int compare_strings(uint32_t a, uint32_t b, uint64_t n) {
  uint64_t la = space_left(a), lb = space_left(b);
  for (uint64_t i = 0; i < n; i++) {
    int ca = i < la ? guest_read8(uint32_t(a + i)) : 0;
    int cb = i < lb ? guest_read8(uint32_t(b + i)) : 0;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (!ca) return 0;
  }
  return 0;
}

// Copies n guest bytes from src to dst through a host buffer. The buffer is on the
// stack: static TLS is part of every thread's stack, and a library thread started
// with a small one (SDL's audio thread has 64 KiB) fails to start past it.
void copy_guest(uint32_t dst, uint32_t src, uint64_t n) {
  uint8_t buf[4096];
  bool backward = dst > src && dst < src + n;  // overlapping: keep memmove's result
  for (uint64_t done = 0; done < n;) {
    uint64_t k = n - done < sizeof buf ? n - done : sizeof buf;
    uint64_t off = backward ? n - done - k : done;
    guest_read_bytes(uint32_t(src + off), buf, size_t(k));
    guest_write_bytes(uint32_t(dst + off), buf, size_t(k));
    done += k;
  }
}

// Copies at most max characters of the guest string at s to d and terminates it, as
// far as the guest space reaches; guest to guest, so a long string costs no host memory.
void copy_string(uint32_t d, uint32_t s, uint64_t max) {
  uint64_t room = space_left(d);
  uint64_t len = guest_strnlen(s, size_t(std::min({max, space_left(s), room})));
  copy_guest(d, s, len);
  if (len < room) guest_write8(uint32_t(d + len), 0);
}

}  // namespace

uint64_t hle_sys_printf(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9,
                        uint64_t r10) {
  guest_va va = make_va(1, r3, r4, r5, r6, r7, r8, r9, r10);
  char buf[2048];
  size_t n = guest_printf_format(buf, sizeof buf, uint32_t(r3), va);
  std::printf("[PS3] %s", buf);
  return n;
}
TW_HLE_MAIN(_sys_printf, hle_sys_printf);

uint64_t hle_sys_sprintf(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9,
                         uint64_t r10) {
  guest_va va = make_va(2, r3, r4, r5, r6, r7, r8, r9, r10);
  return format_to_guest(uint32_t(r3), 65536, uint32_t(r4), va);
}
TW_HLE_MAIN(_sys_sprintf, hle_sys_sprintf);

uint64_t hle_sys_snprintf(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9,
                          uint64_t r10) {
  guest_va va = make_va(3, r3, r4, r5, r6, r7, r8, r9, r10);
  uint32_t size = uint32_t(r4);
  return format_to_guest(uint32_t(r3), size ? size : 1, uint32_t(r5), va);
}
TW_HLE_MAIN(_sys_snprintf, hle_sys_snprintf);

uint64_t hle_sys_strlen(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t s = uint32_t(r3);
  return s ? guest_strnlen(s, size_t(space_left(s))) : 0;
}
TW_HLE_MAIN(_sys_strlen, hle_sys_strlen);

uint64_t hle_sys_strcpy(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t d = uint32_t(r3), s = uint32_t(r4);
  if (d && s) copy_string(d, s, ~0ull);
  return r3;
}
TW_HLE_MAIN(_sys_strcpy, hle_sys_strcpy);

uint64_t hle_sys_strncpy(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t d = uint32_t(r3), s = uint32_t(r4);
  uint64_t n = uint32_t(r5);
  if (!d || !s) return lv2_err(CELL_EFAULT);
  n = clamp_count(d, n);
  uint64_t len = guest_strnlen(s, size_t(clamp_count(s, n)));
  copy_guest(d, s, len);
  if (n > len) guest_fill(uint32_t(d + len), 0, size_t(n - len));
  return 0;
}
TW_HLE_MAIN(_sys_strncpy, hle_sys_strncpy);

static void append_string(uint32_t d, uint32_t s, uint64_t max) {
  uint64_t dl = guest_strnlen(d, size_t(space_left(d)));
  if (dl >= space_left(d)) return;  // no terminator inside the guest space
  copy_string(uint32_t(d + dl), s, max);
}

uint64_t hle_sys_strcat(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t d = uint32_t(r3), s = uint32_t(r4);
  if (!d || !s) return lv2_err(CELL_EFAULT);
  append_string(d, s, ~0ull);
  return 0;
}
TW_HLE_MAIN(_sys_strcat, hle_sys_strcat);

uint64_t hle_sys_strncat(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t d = uint32_t(r3), s = uint32_t(r4);
  if (d && s) append_string(d, s, uint32_t(r5));
  return r3;
}
TW_HLE_MAIN(_sys_strncat, hle_sys_strncat);

uint64_t hle_sys_strcmp(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t a = uint32_t(r3), b = uint32_t(r4);
  if (!a || !b) return 0xFFFFFFFFu;
  return uint32_t(compare_strings(a, b, ~0ull));
}
TW_HLE_MAIN(_sys_strcmp, hle_sys_strcmp);

uint64_t hle_sys_strncmp(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t a = uint32_t(r3), b = uint32_t(r4);
  if (!a || !b) return 0xFFFFFFFFu;
  return uint32_t(compare_strings(a, b, uint32_t(r5)));
}
TW_HLE_MAIN(_sys_strncmp, hle_sys_strncmp);

uint64_t hle_sys_memset(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t d = uint32_t(r3);
  if (d) guest_fill(d, uint8_t(r4), size_t(clamp_count(d, uint32_t(r5))));
  return r3;
}
TW_HLE_MAIN(_sys_memset, hle_sys_memset);

uint64_t hle_sys_memcpy(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t d = uint32_t(r3), s = uint32_t(r4);
  if (d && s) copy_guest(d, s, clamp_count(s, clamp_count(d, uint32_t(r5))));
  return r3;
}
TW_HLE_MAIN(_sys_memcpy, hle_sys_memcpy);

uint64_t hle_sys_memcmp(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t a = uint32_t(r3), b = uint32_t(r4);
  if (!a || !b) return 0;
  uint64_t n = clamp_count(a, clamp_count(b, uint32_t(r5)));
  for (uint64_t i = 0; i < n; i++) {
    int ca = guest_read8(uint32_t(a + i)), cb = guest_read8(uint32_t(b + i));
    if (ca != cb) return uint64_t(int64_t(sign_of(ca - cb)));
  }
  return 0;
}
TW_HLE_MAIN(_sys_memcmp, hle_sys_memcmp);

// C locale: only the ASCII letters change; every other value comes back as it was.
uint64_t hle_sys_toupper(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t c = uint32_t(r3);
  return c >= 'a' && c <= 'z' ? c - 32 : c;
}
TW_HLE_MAIN(_sys_toupper, hle_sys_toupper);

uint64_t hle_sys_tolower(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t c = uint32_t(r3);
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}
TW_HLE_MAIN(_sys_tolower, hle_sys_tolower);
