// cellVideoOut: resolution, configuration and device information of the single
// video output (HDMI, 720p by default).
#include <cstdio>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/syscall.h"
#include "gcm/display_libs.h"
#include "gcm/gcm_state.h"
#include "kernel/process.h"

// Holds the settings of the single video output and answers the guest's queries about it.
// Configure and the set-resolution call change the shared record, while the state and
// configuration queries copy from it into guest memory. Sizes and default pitches come from one
// table indexed by resolution id. Calls that fill or read a guest record validate its address
// before touching it.
video_out_state_t video_out_state = {2, 1, 2, 5120};

namespace {

constexpr uint32_t kErrNull = 0x8002B103, kErrUnsupported = 0x8002B106;

// Indexed by resolution id, with entry 0 as the fallback for ids outside the table. Each pitch is
// the width times four bytes: 1920 gives 7680 and 720 gives 2880.
constexpr video_resolution kResolutions[14] = {
    {1280, 720, 5120},  {1920, 1080, 7680}, {1280, 720, 5120},  {1280, 720, 5120},  {720, 480, 2880},
    {720, 576, 2880},   {1280, 720, 5120},  {1280, 720, 5120},  {1280, 720, 5120},  {1280, 720, 5120},
    {1600, 1080, 6400}, {1440, 1080, 5760}, {1280, 1080, 5120}, {960, 1080, 3840},
};

// The record check first, then the output: only output 0 exists.
uint32_t check(uint32_t out, uint32_t rec, uint64_t n) {
  // Zero means both checks passed, so callers can test the result and return it as the error. A
  // bad record on a missing output answers kErrNull, because the record is checked first.
  if (!gcm_out_ok(rec, n)) return kErrNull;
  return out != 0 ? kErrUnsupported : 0;
}

}  // namespace

video_resolution video_out_resolution(uint32_t id) { return kResolutions[id >= 1 && id <= 13 ? id : 0]; }

uint32_t cellVideoOut_set_resolution(uint32_t id) {
  // Only the id and pitch change; format and aspect keep their last configured values.
  video_out_state.resolution_id = uint8_t(id);
  video_out_state.pitch = video_out_resolution(id).pitch;
  return video_out_state.pitch;
}

uint64_t cellVideoOutGetState(TW_HLE_ARGS) {
  uint32_t out = uint32_t(r3), dev = uint32_t(r4), rec = uint32_t(r5);
  std::printf("[cellVideoOut] GetState(videoOut=%u, deviceIndex=%u)\n", out, dev);
  // Passing out > 1 rather than out lets outputs 0 and 1 through and refuses 2 and above. Output 1
  // then receives a record of zeros, since only output 0 is filled in below.
  if (uint32_t e = check(out > 1, rec, 16)) return lv2_err(e);
  uint8_t b[16] = {};
  if (out == 0) b[1] = 1, b[8] = video_out_state.resolution_id, b[9] = 1, b[11] = 2, b[15] = 1;
  guest_write_bytes(rec, b, sizeof b);
  return 0;
}
TW_HLE_MAIN(cellVideoOutGetState, cellVideoOutGetState);

uint64_t cellVideoOutGetResolution(TW_HLE_ARGS) {
  uint32_t id = uint32_t(r3), out = uint32_t(r4);
  if (!gcm_out_ok(out, 4)) return lv2_err(kErrNull);
  // An unknown id is not an error here: id 14 falls back to entry 0 and answers 1280 x 720.
  video_resolution r = video_out_resolution(id);
  guest_write16(out, uint16_t(r.width));
  guest_write16(out + 2, uint16_t(r.height));
  std::printf("[cellVideoOut] GetResolution(id=%u) -> %ux%u\n", id, r.width, r.height);
  return 0;
}
TW_HLE_MAIN(cellVideoOutGetResolution, cellVideoOutGetResolution);

uint64_t cellVideoOutConfigure(TW_HLE_ARGS) {
  uint32_t out = uint32_t(r3), rec = uint32_t(r4);
  std::printf("[cellVideoOut] Configure(videoOut=%u)\n", out);
  if (uint32_t e = check(out, rec, 16)) return lv2_err(e);
  uint8_t id = guest_read8(rec), format = guest_read8(rec + 1), aspect = guest_read8(rec + 2);
  uint32_t pitch = guest_read32(rec + 12);
  // A pitch of 0 asks for the table's default: id 1 with pitch 0 stores 7680. A nonzero pitch is
  // kept as given, without comparison to the width.
  if (pitch == 0) pitch = video_out_resolution(id).pitch;
  video_out_state = {id, format, aspect, pitch};
  std::printf("[cellVideoOut] Configure: resId=%u, format=%u, aspect=%u, pitch=%u\n", id, format, aspect, pitch);
  return 0;
}
TW_HLE_MAIN(cellVideoOutConfigure, cellVideoOutConfigure);

uint64_t cellVideoOutGetConfiguration(TW_HLE_ARGS) {
  uint32_t out = uint32_t(r3), rec = uint32_t(r4);
  std::printf("[cellVideoOut] GetConfiguration(videoOut=%u)\n", out);
  if (uint32_t e = check(out, rec, 16)) return lv2_err(e);
  uint8_t b[12] = {video_out_state.resolution_id, video_out_state.format, video_out_state.aspect};
  guest_write_bytes(rec, b, sizeof b);
  // The pitch goes to offset 12, where Configure reads it, so a record fetched here can be passed
  // back to Configure unchanged.
  guest_write32(rec + 12, video_out_state.pitch);
  return 0;
}
TW_HLE_MAIN(cellVideoOutGetConfiguration, cellVideoOutGetConfiguration);

uint64_t cellVideoOutGetDeviceInfo(TW_HLE_ARGS) {
  uint32_t out = uint32_t(r3), dev = uint32_t(r4), rec = uint32_t(r5);
  std::printf("[cellVideoOut] GetDeviceInfo(videoOut=%u, deviceIndex=%u)\n", out, dev);
  if (uint32_t e = check(out, rec, 268)) return lv2_err(e);
  // The bytes not listed start at zero, so the guest gets a fully defined 268-byte record. The
  // loop fills four 8-byte entries at offsets 12, 20, 28 and 36.
  uint8_t b[268] = {5, 1, 0, 0, 4, 2, 1};
  const uint8_t modes[4] = {4, 5, 2, 1};
  for (int i = 0; i < 4; i++) {
    uint8_t* m = b + 12 + 8 * i;
    m[0] = modes[i], m[1] = 1, m[3] = 2;
  }
  guest_write_bytes(rec, b, sizeof b);
  return 0;
}
TW_HLE_MAIN(cellVideoOutGetDeviceInfo, cellVideoOutGetDeviceInfo);

uint64_t cellVideoOutGetNumberOfDevice(TW_HLE_ARGS) {
  std::printf("[cellVideoOut] GetNumberOfDevice(videoOut=%u)\n", uint32_t(r3));
  return uint32_t(r3) == 0 ? 1 : 0;
}
TW_HLE_MAIN(cellVideoOutGetNumberOfDevice, cellVideoOutGetNumberOfDevice);

uint64_t cellVideoOutGetResolutionAvailability(TW_HLE_ARGS) {
  std::printf("[cellVideoOut] GetResolutionAvailability(out=%u, res=%u) -> 1\n", uint32_t(r3), uint32_t(r4));
  // The resolution id plays no part in the answer: output 0 gives 1 for every id, and other
  // outputs give 0.
  return uint32_t(r3) == 0 ? 1 : 0;
}
TW_HLE_MAIN(cellVideoOutGetResolutionAvailability, cellVideoOutGetResolutionAvailability);

// Adapts the plain function to the HLE signature; the guest receives the new pitch as its result,
// so id 1 answers 7680.
uint64_t hle_cellVideoOut_set_resolution(TW_HLE_ARGS) { return cellVideoOut_set_resolution(uint32_t(r3)); }
TW_HLE_MAIN(cellVideoOut_set_resolution, hle_cellVideoOut_set_resolution);
