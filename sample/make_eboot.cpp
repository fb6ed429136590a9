// Writes the sample title's PPU executable: make_eboot <path of EBOOT.BIN>.
#include <cstdio>

#include "sample/sample_layout.h"
#include "tools/ppu_elf_builder.h"

using namespace sample;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <EBOOT.BIN>\n", argv[0]);
    return 2;
  }

  // The functions run as host code; the text keeps a return at each entry point
  // and no-ops between them, as a stand-in for the machine code they came from.
  ppu_image text(kText);
  for (uint32_t a = kText; a < kText + kTextSize; a += 4) text.put32(a, 0x60000000);  // nop
  for (uint32_t fn : {kFnEntry, kFnCheckArgs, kFnCheckTls, kFnCheckMemory, kFnDoubleThenTail, kFnAddTwo,
                      kFnMultiply, kFnPuts})
    text.put32(fn, 0x4E800020);  // blr

  ppu_image data(kData);
  data.put_opd(kOpdEntry, kFnEntry, kToc);
  data.put_opd(kOpdMultiply, kFnMultiply, kToc);
  data.put32(kFnPtrTable, kOpdMultiply);
  for (uint32_t i = 0; i < kWordTableCount; i++) data.put32(kWordTable + 4 * i, i + 1);
  data.put_string(kStrBootPath, "/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN");
  data.put_string(kStrPassed, "sample: all checks passed\n");
  data.put_string(kStrArgsFailed, "sample: argv check failed\n");
  data.put_string(kStrTlsFailed, "sample: TLS check failed\n");
  data.put_string(kStrMemoryFailed, "sample: memory check failed\n");
  data.put_string(kStrCallsFailed, "sample: call check failed\n");
  data.put32(kTlsTemplate + 0, kTlsMagic);
  data.put32(kTlsTemplate + 4, 1);
  data.put32(kTlsTemplate + 8, 2);
  data.put32(kTlsTemplate + 12, 3);
  if (data.bytes.size() != kDataFileSize) {
    std::fprintf(stderr, "make_eboot: data segment is 0x%zX bytes, layout says 0x%X\n", data.bytes.size(),
                 kDataFileSize);
    return 1;
  }

  ppu_image high(kHigh);
  high.put32(kHigh, kHighWord0);
  high.put32(kHigh + 4, kHighWord1);

  ppu_elf_builder elf;
  elf.entry = kOpdEntry;
  elf.load(text, text.bytes.size(), kPfR | kPfX);
  size_t d = elf.load(data, kDataMemSize, kPfR | kPfW);
  elf.load(high, kHighMemSize, kPfR | kPfW);
  elf.tls(d, kTlsTemplate, kTlsFileSize, kTlsMemSize);
  if (!elf.write(argv[1])) {
    std::fprintf(stderr, "make_eboot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
