// ATRAC3plus RIFF tracks from guest memory through cellAtrac: set-data, decoder,
// sound and loop info, positions and a bounded run of decodes.
// Input: a loop count (signed byte), a flags byte (1: reset the play position), the
// position (32 bits), then the track.
#include "core/guest_mem.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
constexpr uint32_t kHandle = 0x00A00000, kWords = 0x00A00100, kOut = 0x00A10000, kTrack = 0x01000000;
constexpr size_t kMaxTrack = 0x00400000;
// A looping track never finishes: the decodes of one input are counted.
constexpr int kMaxDecodes = 48;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  fuzz_require({"cellAtracSetDataAndGetMemSize", "cellAtracCreateDecoder", "cellAtracDeleteDecoder",
                "cellAtracDecode", "cellAtracGetSoundInfo", "cellAtracGetLoopInfo", "cellAtracGetChannel",
                "cellAtracGetBitrate", "cellAtracGetNextSample", "cellAtracGetNextDecodePosition",
                "cellAtracSetLoopNum", "cellAtracResetPlayPosition"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  int32_t loops = int8_t(in.u8());
  uint8_t flags = in.u8();
  uint32_t position = in.u32();
  std::string track = in.take(kMaxTrack);
  guest_write_bytes(kTrack, track.data(), track.size());
  if (fuzz_call("cellAtracSetDataAndGetMemSize", {kHandle, kTrack, track.size(), 0, kWords}) == 0) {
    fuzz_call("cellAtracGetSoundInfo", {kHandle, kWords, kWords + 4, kWords + 8});
    fuzz_call("cellAtracGetLoopInfo", {kHandle, kWords, kWords + 4});
    fuzz_call("cellAtracGetChannel", {kHandle, kWords});
    fuzz_call("cellAtracGetBitrate", {kHandle, kWords});
    fuzz_call("cellAtracSetLoopNum", {kHandle, uint32_t(loops)});
    if (flags & 1) fuzz_call("cellAtracResetPlayPosition", {kHandle, position});
    if (fuzz_call("cellAtracCreateDecoder", {kHandle, 0, 0, 0}) == 0) {
      for (int i = 0; i < kMaxDecodes; ++i) {
        if (fuzz_call("cellAtracDecode", {kHandle, kOut, kWords, kWords + 4, kWords + 8}) != 0) break;
        fuzz_call("cellAtracGetNextSample", {kHandle, kWords});
        fuzz_call("cellAtracGetNextDecodePosition", {kHandle, kWords});
      }
    }
  }
  fuzz_call("cellAtracDeleteDecoder", {kHandle});
  fuzz_guest_drop(kTrack, kMaxTrack);
  return 0;
}
