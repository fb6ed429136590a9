// PNG, JPEG and GIF files from a guest buffer through the picture libraries' decode
// path: Create, Open, ReadHeader, SetParameter, DecodeData, Destroy.
// Input: a kind byte (0 PNG, 1 JPEG, 2 GIF, modulo 3), a colour-space byte, a
// divisor byte (JPEG), then the file.
#include "core/guest_mem.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
constexpr uint32_t kMain = 0x00A00000, kSub = 0x00A00004, kSrc = 0x00A00100, kHdr = 0x00A00800,
                   kIn = 0x00A00900, kOut = 0x00A00A00, kCtl = 0x00A00B00, kRes = 0x00A00C00,
                   kFile = 0x00B00000, kPic = 0x04000000;
// Files past 16 MiB reach nothing the decoders would not reach with smaller ones.
constexpr size_t kMaxFile = 0x01000000;

void png(const std::string& file, uint32_t space) {
  if (fuzz_call("cellPngDecCreate", {kMain, 0, 0}) != 0) return;
  uint32_t main = guest_read32(kMain);
  guest_fill(kSrc, 0, 28);
  guest_write32(kSrc, 1);
  guest_write32(kSrc + 20, kFile);
  guest_write32(kSrc + 24, uint32_t(file.size()));
  if (fuzz_call("cellPngDecOpen", {main, kSub, kSrc, 0}) == 0) {
    uint32_t sub = guest_read32(kSub);
    fuzz_call("cellPngDecReadHeader", {main, sub, kHdr});
    guest_fill(kIn, 0, 28);
    guest_write32(kIn + 8, space);
    fuzz_call("cellPngDecSetParameter", {main, sub, kIn, kOut});
    guest_write64(kCtl, 0);
    fuzz_call("cellPngDecDecodeData", {main, sub, kPic, kCtl, kRes});
    fuzz_call("cellPngDecClose", {main, sub});
  }
  fuzz_call("cellPngDecDestroy", {main});
}

// JPEG and GIF share the source record with the path inline.
void inline_source(const char* lib, const std::string& file, uint32_t space, uint32_t divisor) {
  std::string p(lib);
  if (fuzz_call((p + "Create").c_str(), {kMain, 0, 0}) != 0) return;
  uint32_t main = guest_read32(kMain);
  guest_fill(kSrc, 0, 1064);
  guest_write32(kSrc, 1);
  guest_write64(kSrc + 1048, kFile);
  guest_write32(kSrc + 1056, uint32_t(file.size()));
  if (fuzz_call((p + "Open").c_str(), {main, kSub, kSrc, 0}) == 0) {
    uint32_t sub = guest_read32(kSub);
    fuzz_call((p + "ReadHeader").c_str(), {main, sub, kHdr});
    guest_fill(kIn, 0, 20);
    if (p == "cellJpgDec") {
      guest_write32(kIn + 8, space);
      guest_write32(kIn + 12, divisor);
    } else {
      guest_write32(kIn + 4, space);
    }
    fuzz_call((p + "SetParameter").c_str(), {main, sub, kIn, kOut});
    fuzz_call((p + "DecodeData").c_str(), {main, sub, kPic, kRes});
    fuzz_call((p + "Close").c_str(), {main, sub});
  }
  fuzz_call((p + "Destroy").c_str(), {main});
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  fuzz_require({"cellPngDecCreate", "cellPngDecOpen", "cellPngDecReadHeader", "cellPngDecSetParameter",
                "cellPngDecDecodeData", "cellPngDecClose", "cellPngDecDestroy", "cellJpgDecCreate", "cellJpgDecOpen",
                "cellJpgDecReadHeader", "cellJpgDecSetParameter", "cellJpgDecDecodeData", "cellJpgDecClose",
                "cellJpgDecDestroy", "cellGifDecCreate", "cellGifDecOpen", "cellGifDecReadHeader",
                "cellGifDecSetParameter", "cellGifDecDecodeData", "cellGifDecClose", "cellGifDecDestroy"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  uint32_t kind = in.u8() % 3, space = in.u8() % 32, divisor = in.u8() % 16;
  std::string file = in.take(kMaxFile);
  guest_write_bytes(kFile, file.data(), file.size());
  if (kind == 0)
    png(file, space);
  else
    inline_source(kind == 1 ? "cellJpgDec" : "cellGifDec", file, space, divisor);
  // The decoded picture and the file: nothing stays for the next input.
  fuzz_guest_drop(kPic, 0xC0000000ull - kPic);
  fuzz_guest_drop(kFile, kMaxFile);
  return 0;
}
