// The shared set-up of the fuzz targets: the guest space, the firmware tables, a
// check that each entry a target drives resolves, and a reader of the input bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/ppu_context.h"

// Reserves the guest space (its commit handler stays in charge of SIGSEGV), runs the
// subsystems' registration list and sends the modules' standard output to /dev/null.
void fuzz_setup();
// Stops the process unless every name is a row of the registration list: an
// unresolved NID answers 0, and a target on it would test nothing.
void fuzz_require(std::initializer_list<const char*> names);
// A firmware call by name as a generated stub makes it; answers r3.
uint64_t fuzz_call(const char* name, std::initializer_list<uint64_t> args);
// The same with f1 and f2 set.
uint64_t fuzz_fcall(const char* name, std::initializer_list<uint64_t> args, double f1, double f2 = 0);
// Gives a range of the guest space its pages back (they read as zero afterwards),
// so that what one input wrote neither reaches the next one nor stays resident.
void fuzz_guest_drop(uint32_t ea, uint64_t n);
// A fresh directory under the temporary folder, made once per process.
const std::string& fuzz_temp_dir();
// Writes bytes to a file; false on failure.
bool fuzz_write_file(const std::string& path, const void* data, size_t n);

// Reads fixed-size fields off the front of the input; past the end it reads zeros.
struct fuzz_input {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
  uint32_t u32() { return uint32_t(u16()) << 16 | u16(); }
  float f32() {
    uint32_t b = u32();
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
  // The next count bytes (fewer at the end).
  std::string take(size_t count) {
    count = count < n ? count : n;
    std::string s(reinterpret_cast<const char*>(p), count);
    p += count;
    n -= count;
    return s;
  }
  std::string rest() { return take(n); }
};
