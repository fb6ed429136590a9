// cellAvconfExt: audio-output capabilities of the one output (6 channels of linear
// PCM, 2 without the 48 kHz multi-channel bit) and the video gamma.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_context.h"
#include "core/syscall.h"
#include "gcm/display_libs.h"
#include "gcm/gcm_state.h"
#include "gcm/gcm_services.h"
#include "kernel/process.h"

// Answers the guest's audio-output queries with fixed records and keeps one gamma value for the
// video side. A query that fills a record checks the guest pointer first, builds the bytes in a
// local array and copies them out in one write; configure and copy-control calls are logged and
// report success. Both gamma setters go through set_gamma, which stores video_gamma once the value
// passes its range check. The guest reads that value back as raw float bits, while
// cellAvconfExt_display_gamma lets an environment override win over it.
float video_gamma = 1.0f;

namespace {

constexpr uint32_t kErrValue = 0x80010002, kErrGamma = 0x8002B223;

void put_bytes(uint32_t ea, const uint8_t* b, size_t n) { guest_write_bytes(ea, b, n); }

// The gamma arrives in f1 as a double; the library keeps it in single precision.
uint64_t set_gamma(ppu_context* c) {
  // Without a context the value becomes 0.0, which the range check refuses, so the stored gamma
  // stays as it was.
  float g = c ? float(c->fpr[1]) : 0.0f;
  std::printf("[cellAvconfExt] VideoOutSetGamma(%.2f)\n", double(g));
  // Both bounds are accepted. The negated test also refuses NaN, for which both comparisons are
  // false.
  if (!(g >= 0.8f && g <= 1.2f)) return lv2_err(kErrGamma);
  video_gamma = g;
  return 0;
}

}  // namespace

// The gamma lies in a floating-point register, so this handler takes the whole context and has to
// put the result into r3 itself.
void cellVideoOutSetGamma_raw(ppu_context* ctx) { ctx->gpr[3] = set_gamma(ctx); }

float cellAvconfExt_display_gamma() {
  // Read on the first call and kept. An unset, unparsable, zero or negative value becomes 0, which
  // means no override; a value such as 2.2 is accepted, as the 0.8 to 1.2 range applies to
  // set_gamma alone.
  static const float display_gamma_override = [] {
    const char* v = env_str("PS3_DISPLAY_GAMMA");
    float g = v ? std::strtof(v, nullptr) : 0.0f;
    return g > 0 ? g : 0.0f;
  }();
  return display_gamma_override > 0 ? display_gamma_override : video_gamma;
}

TW_HLE_RAW(gamma, cellVideoOutSetGamma, cellVideoOutSetGamma_raw);
void cellAvconfExt_register_gamma_handler() { hle_register_group("gamma"); }

// For type 0 the answer depends on bit 2 of fs: fs = 5 gives 6 channels, fs = 3 gives 2. Types 4
// and 8 give 6 whatever fs holds, other types 0.
uint64_t cellAudioOutGetSoundAvailability(TW_HLE_ARGS) {
  uint32_t type = uint32_t(r4), fs = uint32_t(r5);
  if (type == 0) return (fs & 4) ? 6 : 2;
  return type == 4 || type == 8 ? 6 : 0;
}
TW_HLE_MAIN(cellAudioOutGetSoundAvailability, cellAudioOutGetSoundAvailability);
// Answers yes or no for the channel count in r6, where the function above returns a count.
uint64_t cellAudioOutGetSoundAvailability2(TW_HLE_ARGS) {
  uint32_t type = uint32_t(r4), fs = uint32_t(r5), ch = uint32_t(r6);
  return type == 0 && (fs & 4) && (ch == 2 || ch == 6 || ch == 8) ? 1 : 0;
}
TW_HLE_MAIN(cellAudioOutGetSoundAvailability2, cellAudioOutGetSoundAvailability2);
uint64_t cellAudioOutGetDeviceInfo(TW_HLE_ARGS) {
  uint32_t out = uint32_t(r3), dev = uint32_t(r4), rec = uint32_t(r5);
  std::printf("[cellAvconfExt] AudioOutGetDeviceInfo(out=%u, dev=%u)\n", out, dev);
  if (!gcm_out_ok(rec, 70)) return lv2_err(kErrValue);
  // Bytes not set below reach the guest as zeros, so the full 70-byte record is overwritten.
  uint8_t b[70] = {};
  b[1] = 3, b[2] = 2, b[7] = 2, b[8] = 4, b[11] = 6, b[12] = 4, b[15] = 8, b[16] = 4;
  put_bytes(rec, b, sizeof b);
  return 0;
}
TW_HLE_MAIN(cellAudioOutGetDeviceInfo, cellAudioOutGetDeviceInfo);
uint64_t cellAudioOutGetConfiguration(TW_HLE_ARGS) {
  uint32_t rec = uint32_t(r4);
  std::puts("[cellAvconfExt] AudioOutGetConfiguration()");
  if (!gcm_out_ok(rec, 16)) return lv2_err(kErrValue);
  // The initialiser sets the first byte and zeroes the other 15.
  uint8_t b[16] = {2};
  put_bytes(rec, b, sizeof b);
  return 0;
}
TW_HLE_MAIN(cellAudioOutGetConfiguration, cellAudioOutGetConfiguration);
uint64_t cellAudioOutGetState(TW_HLE_ARGS) {
  uint32_t rec = uint32_t(r5);
  std::printf("[cellAvconfExt] AudioOutGetState(audioOut=%u)\n", uint32_t(r3));
  if (!gcm_out_ok(rec, 16)) return lv2_err(kErrValue);
  uint8_t b[16] = {};
  b[9] = 2, b[10] = 4;
  put_bytes(rec, b, sizeof b);
  return 0;
}
TW_HLE_MAIN(cellAudioOutGetState, cellAudioOutGetState);
uint64_t cellAudioOutSetCopyControl(TW_HLE_ARGS) {
  std::printf("[cellAvconfExt] AudioOutSetCopyControl(control=%u)\n", uint32_t(r4));
  return 0;
}
TW_HLE_MAIN(cellAudioOutSetCopyControl, cellAudioOutSetCopyControl);
uint64_t cellAudioOutGetNumberOfDevice(TW_HLE_ARGS) { return 1; }
TW_HLE_MAIN(cellAudioOutGetNumberOfDevice, cellAudioOutGetNumberOfDevice);
uint64_t cellAudioOutConfigure(TW_HLE_ARGS) {
  std::printf("[cellAvconfExt] AudioOutConfigure(audioOut=%u) -> ok\n", uint32_t(r3));
  return 0;
}
TW_HLE_MAIN(cellAudioOutConfigure, cellAudioOutConfigure);

uint64_t cellVideoOutGetGamma(TW_HLE_ARGS) {
  uint32_t out = uint32_t(r4);
  if (!gcm_out_ok(out, 4)) return lv2_err(kErrValue);
  uint32_t bits;
  // Copies the bit pattern instead of converting the number: 1.0 is handed out as 0x3F800000, not
  // as 1.
  std::memcpy(&bits, &video_gamma, 4);
  guest_write32(out, bits);
  return 0;
}
TW_HLE_MAIN(cellVideoOutGetGamma, cellVideoOutGetGamma);
// The raw row of the same NID shadows this one; a caller that reaches it by the
// main table is served from its thread's context all the same.
uint64_t cellVideoOutSetGamma(TW_HLE_ARGS) { return set_gamma(ppu_tb.current); }
TW_HLE_MAIN(cellVideoOutSetGamma, cellVideoOutSetGamma);
uint64_t hle_cellAvconfExt_display_gamma(TW_HLE_ARGS) {
  float g = cellAvconfExt_display_gamma();
  uint32_t bits;
  // The result register carries the float's bits, so the caller has to reinterpret the low 32 bits
  // as a float.
  std::memcpy(&bits, &g, 4);
  return bits;
}
TW_HLE_MAIN(cellAvconfExt_display_gamma, hle_cellAvconfExt_display_gamma);
