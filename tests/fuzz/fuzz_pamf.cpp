// PAMF containers through the reader's calls, and the demultiplexer on the same
// bytes: ES filters from the container's streams, then a script of stream and
// access-unit calls.
// Input: the PAMF header's size (32 bits, 0: the whole input), a script of 8 bytes
// (one operation each), then the container.
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
constexpr uint32_t kReader = 0x00A00400, kRec = 0x00A00000, kOut = 0x00A00100, kOut2 = 0x00A00104,
                   kBuf = 0x00A01000, kPamf = 0x00B00000;
// Caps how much of the input is taken as the container, and is also the length of guest memory
// dropped after each input.
constexpr size_t kMaxPamf = 0x00100000;
constexpr uint32_t kCallback = 0x10000;  // never run: the hook below answers every guest call

// Answers each guest call with 0, so the callback address handed to the demultiplexer needs no
// code behind it.
uint64_t no_guest_code(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return 0;
}

// The size is the one the input declares and may differ from the bytes really written at kPamf. A
// failed initialize ends the pass, as the calls below need the reader it sets up.
void read_container(uint32_t size) {
  if (fuzz_call("cellPamfReaderInitialize", {kReader, kPamf, size}) != 0) return;
  uint32_t streams = uint32_t(fuzz_call("cellPamfReaderGetNumberOfStreams", {kReader}));
  fuzz_call("cellPamfReaderGetMuxRateBound", {kReader});
  fuzz_call("cellPamfReaderGetPresentationStartTime", {kReader, kOut});
  fuzz_call("cellPamfReaderGetPresentationEndTime", {kReader, kOut});
  for (uint32_t type = 0; type < 6; ++type) {
    fuzz_call("cellPamfReaderGetNumberOfSpecificStreams", {kReader, type});
    fuzz_call("cellPamfReaderSetStreamWithType", {kReader, type, 0});
    fuzz_call("cellPamfReaderSetStreamWithTypeAndChannel", {kReader, type, 1});
  }
  // The cap of 32 bounds the loop whatever count the call returned.
  for (uint32_t i = 0; i < streams && i < 32; ++i) {
    if (fuzz_call("cellPamfReaderSetStreamWithIndex", {kReader, i}) != 0) continue;
    fuzz_call("cellPamfReaderGetStreamIndex", {kReader});
    fuzz_call("cellPamfReaderGetStreamInfo", {kReader, kBuf, 64});
    fuzz_call("cellPamfReaderGetNumberOfEp", {kReader, kOut});
    uint32_t eps = guest_read32(kOut);
    for (uint32_t e = 0; e < eps && e < 8; ++e) fuzz_call("cellPamfReaderGetEp", {kReader, e, kBuf});
    // Indexes start at 0, so this asks for one past the last: with 3 entry points the loop asks
    // for 0 to 2 and this for 3; with 20 it asks for 0 to 7 and this for 20.
    fuzz_call("cellPamfReaderGetEp", {kReader, eps, kBuf});
  }
}

void demultiplex(const uint8_t* script, uint32_t size) {
  guest_write32(kRec, 5);
  if (fuzz_call("cellDmuxOpen", {kRec, 0, kCallback, 1, kOut}) != 0) return;
  uint32_t h = guest_read32(kOut), es[4];
  uint32_t n_es = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    guest_write32(kRec + 8, 0xE0 + i);
    guest_write32(kRec + 12, 0);
    // Only handles that were enabled are stored, without gaps: if just the second call fails, es
    // holds three and n_es is 3.
    if (fuzz_call("cellDmuxEnableEs", {h, kRec + 8, 0, kCallback, i, kOut}) == 0) es[n_es++] = guest_read32(kOut);
  }
  for (int i = 0; i < 8; ++i) {
    uint8_t op = script[i];
    // The low three bits pick the operation, the upper five the handle: 0x1A is a peek (2) on es[3
    // % n_es]. With no stream enabled the raw value serves as the handle, which also avoids a
    // modulo by zero. Disabled handles stay in es, so later steps can still use them.
    uint32_t e = n_es ? es[(op >> 3) % n_es] : op >> 3;
    switch (op & 7) {
      case 0: fuzz_call("cellDmuxSetStream", {h, kPamf, size, uint64_t(op >> 7), uint64_t(i)}); break;
      case 1: fuzz_call("cellDmuxGetAu", {e, kOut, kOut2}); break;
      case 2: fuzz_call("cellDmuxPeekAu", {e, kOut, kOut2}); break;
      case 3: fuzz_call("cellDmuxReleaseAu", {e}); break;
      case 4: fuzz_call("cellDmuxFlushEs", {e}); break;
      case 5: fuzz_call("cellDmuxResetStream", {h}); break;
      case 6: fuzz_call("cellDmuxDisableEs", {e}); break;
      // Starts 0 to 31 bytes into the container with the size unchanged: 0x2F starts at byte 5, so
      // the range ends 5 bytes past the container.
      default: fuzz_call("cellDmuxSetStream", {h, kPamf + (op >> 3), size, 1, 0}); break;
    }
  }
  // Goes through every stored handle, including those the script has already disabled, before the
  // demultiplexer is closed.
  for (uint32_t i = 0; i < n_es; ++i) fuzz_call("cellDmuxDisableEs", {es[i]});
  fuzz_call("cellDmuxClose", {h});
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  // Must be in place before the first input, since kCallback is not the address of real guest
  // code.
  g_guest_call_hook = no_guest_code;
  fuzz_require({"cellPamfReaderInitialize", "cellPamfReaderGetNumberOfStreams", "cellPamfReaderGetMuxRateBound",
                "cellPamfReaderGetPresentationStartTime", "cellPamfReaderGetPresentationEndTime",
                "cellPamfReaderGetNumberOfSpecificStreams", "cellPamfReaderSetStreamWithType",
                "cellPamfReaderSetStreamWithTypeAndChannel", "cellPamfReaderSetStreamWithIndex",
                "cellPamfReaderGetStreamIndex", "cellPamfReaderGetStreamInfo", "cellPamfReaderGetNumberOfEp",
                "cellPamfReaderGetEp", "cellDmuxOpen", "cellDmuxEnableEs", "cellDmuxSetStream", "cellDmuxGetAu",
                "cellDmuxPeekAu", "cellDmuxReleaseAu", "cellDmuxFlushEs", "cellDmuxResetStream",
                "cellDmuxDisableEs", "cellDmuxClose"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  uint32_t declared = in.u32();
  std::string script = in.take(8);
  // Pads a script cut short by the end of the input, because demultiplex reads all 8 bytes; a zero
  // byte is a cellDmuxSetStream on the whole container.
  script.resize(8, '\0');
  std::string pamf = in.take(kMaxPamf);
  guest_write_bytes(kPamf, pamf.data(), pamf.size());
  read_container(declared ? declared : uint32_t(pamf.size()));
  demultiplex(reinterpret_cast<const uint8_t*>(script.data()), uint32_t(pamf.size()));
  // Drops the full window, not just this input's size, so a shorter container next time has no old
  // bytes behind it.
  fuzz_guest_drop(kPamf, kMaxPamf);
  return 0;
}
