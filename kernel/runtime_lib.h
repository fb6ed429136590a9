// The firmware runtime library's formatting, string and memory rows on guest
// memory. Every read and write stays inside the guest space.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/process.h"

// The variable arguments of a guest call: register doublewords r3..r10 first, then
// the caller's parameter save area on the guest stack (r1 + 48 + 8 * index).
struct guest_va {
  uint64_t regs[8];
  uint64_t next;  // doubleword index of the next argument
  uint32_t sp;   // caller's r1, 0 when unknown (missing arguments read as 0)
  uint64_t take();
};
// Formats the guest format string at fmt into out (capacity cap, always terminated
// when cap >= 1); answers the characters written before the terminator.
size_t guest_printf_format(char* out, size_t cap, uint32_t fmt, guest_va& va);
// The same, written straight into guest memory at dst (at most cap bytes with the
// terminator; the caller bounds cap by the guest space).
size_t guest_printf_to_guest(uint32_t dst, uint64_t cap, uint32_t fmt, guest_va& va);

uint64_t hle_sys_printf(TW_HLE_ARGS);
uint64_t hle_sys_sprintf(TW_HLE_ARGS);
uint64_t hle_sys_snprintf(TW_HLE_ARGS);
uint64_t hle_sys_strlen(TW_HLE_ARGS);
uint64_t hle_sys_strcpy(TW_HLE_ARGS);
uint64_t hle_sys_strncpy(TW_HLE_ARGS);
uint64_t hle_sys_strcat(TW_HLE_ARGS);
uint64_t hle_sys_strncat(TW_HLE_ARGS);
uint64_t hle_sys_strcmp(TW_HLE_ARGS);
uint64_t hle_sys_strncmp(TW_HLE_ARGS);
uint64_t hle_sys_memset(TW_HLE_ARGS);
uint64_t hle_sys_memcpy(TW_HLE_ARGS);
uint64_t hle_sys_memcmp(TW_HLE_ARGS);
uint64_t hle_sys_toupper(TW_HLE_ARGS);
uint64_t hle_sys_tolower(TW_HLE_ARGS);
