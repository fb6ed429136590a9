// The HTTP utilities' URI, escape, form and Base64 calls on guest text, each with
// a guest buffer of the input's size. Past that size nothing may be written: a
// guard after the buffer is checked after every call.
// Input: an operation byte, the buffer size (16 bits), then the text.
#include <cstdio>
#include <cstdlib>

#include "core/guest_mem.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
constexpr uint32_t kOut = 0x00B00000, kRec = 0x00B00100, kPool = 0x00B10000, kText = 0x00C00000,
                   kValue = 0x00D00000, kBuf = 0x00E00000;
constexpr uint32_t kGuard = 256;
constexpr uint8_t kGuardByte = 0xA5;
constexpr size_t kMaxText = 0x10000;

// Fills the guard past [at, at + size) before a call ...
void guard(uint32_t at, uint32_t size) { guest_fill(at + size, kGuardByte, kGuard); }
// ... and stops at a write past the buffer after it.
void check(const char* what, uint32_t at, uint32_t size) {
  for (uint32_t i = 0; i < kGuard; ++i)
    if (guest_read8(at + size + i) != kGuardByte) {
      std::fprintf(stderr, "fuzz: %s wrote past its %u-byte buffer (at +%u)\n", what, size, size + i);
      std::abort();
    }
}
uint64_t guarded(const char* name, uint32_t at, uint32_t size, std::initializer_list<uint64_t> args) {
  guard(at, size);
  uint64_t r = fuzz_call(name, args);
  check(name, at, size);
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  fuzz_require({"cellHttpUtilParseUri", "cellHttpUtilBuildUri", "cellHttpUtilEscapeUri", "cellHttpUtilUnescapeUri",
                "cellHttpUtilFormUrlEncode", "cellHttpUtilBase64Encode", "cellHttpUtilBase64Decode"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  uint8_t op = in.u8();
  uint32_t n = in.u16();
  std::string text = in.take(kMaxText);
  guest_write_bytes(kText, text.data(), text.size());
  guest_write8(kText + uint32_t(text.size()), 0);
  const uint32_t len = uint32_t(text.size());
  switch (op % 6) {
    case 0: {
      guest_write32(kOut, 0);
      if (fuzz_call("cellHttpUtilParseUri", {kRec, kText, 0, 0, kOut}) != 0) break;
      uint32_t need = guest_read32(kOut);
      uint32_t pool = need < n ? need : n;
      if (guarded("cellHttpUtilParseUri", kPool, pool, {kRec, kText, kPool, pool, 0}) == 0)
        guarded("cellHttpUtilBuildUri", kBuf, n, {kBuf, n, kRec, kOut});
      break;
    }
    case 1: guarded("cellHttpUtilEscapeUri", kBuf, n, {kBuf, n, kText, len, kOut}); break;
    case 2: guarded("cellHttpUtilUnescapeUri", kBuf, n, {kBuf, n, kText, kOut}); break;
    case 3: {
      // The name up to the first '=', the value after it.
      size_t eq = text.find('=');
      std::string name = text.substr(0, eq), value = eq == std::string::npos ? "" : text.substr(eq + 1);
      guest_write_bytes(kText, name.c_str(), name.size() + 1);
      guest_write_bytes(kValue, value.c_str(), value.size() + 1);
      guarded("cellHttpUtilFormUrlEncode", kBuf, n, {kBuf, n, kText, kValue, kOut});
      break;
    }
    case 4: guarded("cellHttpUtilBase64Encode", kBuf, n, {kBuf, n, kText, len, kOut}); break;
    default: guarded("cellHttpUtilBase64Decode", kBuf, n, {kBuf, n, kText, len, kOut}); break;
  }
  return 0;
}
