// cellResc: the resolution converter. The game's display buffers are shown as they
// are: a converted flip is a direct flip of the next configured buffer in turn.
#include <atomic>
#include <cstdio>

#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_context.h"
#include "core/report.h"
#include "core/syscall.h"
#include "gcm/display_libs.h"
#include "gcm/gcm_state.h"
#include "kernel/process.h"

// Answers the guest's resolution-converter calls from one shared state record, without converting
// any pixels. Init clears the handlers, buffer turn, status and count, and several calls refuse to
// work until it has run. A converted flip hands the next display buffer to gcm_flip, advances the
// turn and runs the flip handler within the same call. A status reset followed by a status poll
// also completes a flip, and that poll runs both handlers. Sources and destinations are checked
// and logged but not kept.
resc_state_t resc_state = {false, 4, 0, 0, 0, 0, 0};

namespace {

constexpr uint32_t kErrNotInit = 0x80210301, kErrInit = 0x80210302, kErrValue = 0x80210303;

resc_state_t& R = resc_state;

double fpr(int n) { return ppu_tb.current ? ppu_tb.current->fpr[n] : 0.0; }
// An opd of 0 means no handler is registered. The call is also skipped while no guest-call hook is
// installed, so callers need no test of their own.
void call_handler(uint32_t opd, uint64_t arg) {
  if (opd && g_guest_call_hook) g_guest_call_hook(opd, arg, 0, 0, 0, 0, 0, 0, 0);
}

}  // namespace

uint64_t cellRescInit(TW_HLE_ARGS) {
  std::puts("[cellResc] Init()");
  if (R.initialised) return lv2_err(kErrInit);
  if (uint32_t(r3) == 0) return lv2_err(kErrValue);
  // The handler setters work before Init, so anything they stored earlier is dropped here.
  // display_mode is not reset: a mode set in one session survives Exit and the next Init.
  R.flip_handler = R.vblank_handler = 0;
  R.next_buffer = 0;
  R.flip_status = 0;
  R.flip_count = 0;
  R.initialised = true;
  return 0;
}
TW_HLE_MAIN(cellRescInit, cellRescInit);

uint64_t cellRescExit(TW_HLE_ARGS) {
  R.initialised = false;
  return uint32_t(std::puts("[cellResc] Exit()"));
}
TW_HLE_MAIN(cellRescExit, cellRescExit);

uint64_t cellRescSetDisplayMode(TW_HLE_ARGS) {
  std::printf("[cellResc] SetDisplayMode(0x%x)\n", uint32_t(r3));
  if (!R.initialised) return lv2_err(kErrNotInit);
  R.display_mode = uint32_t(r3);
  return 0;
}
TW_HLE_MAIN(cellRescSetDisplayMode, cellRescSetDisplayMode);

uint64_t cellRescGetDisplayMode(TW_HLE_ARGS) {
  if (!gcm_out_ok(uint32_t(r3), 4)) return lv2_err(kErrValue);
  guest_write32(uint32_t(r3), R.display_mode);
  return 0;
}
TW_HLE_MAIN(cellRescGetDisplayMode, cellRescGetDisplayMode);

uint64_t cellRescGetNumColorBuffers(TW_HLE_ARGS) {
  uint32_t pal = uint32_t(r4), out = uint32_t(r5);
  if (!gcm_out_ok(out, 4)) return lv2_err(kErrValue);
  // The conditional applies to the whole || chain: modes 2, 3 and 4 give 6, and any other value
  // gives 2.
  guest_write32(out, pal == 2 || pal == 3 || pal == 4 ? 6 : 2);
  return 0;
}
TW_HLE_MAIN(cellRescGetNumColorBuffers, cellRescGetNumColorBuffers);

uint64_t cellRescGetBufferSize(TW_HLE_ARGS) {
  if (!R.initialised) return lv2_err(kErrNotInit);
  const uint32_t outs[3] = {uint32_t(r3), uint32_t(r4), uint32_t(r5)}, sizes[3] = {8294400, 0x10000, 0x40000};
  // Each output is optional: a pointer that gcm_out_ok refuses is skipped, the others are still
  // filled, and the call succeeds.
  for (int i = 0; i < 3; i++)
    if (gcm_out_ok(outs[i], 4)) guest_write32(outs[i], sizes[i]);
  return 0;
}
TW_HLE_MAIN(cellRescGetBufferSize, cellRescGetBufferSize);

uint64_t cellRescSetBufferAddress(TW_HLE_ARGS) {
  if (!R.initialised) return lv2_err(kErrNotInit);
  std::puts("[cellResc] SetBufferAddress()");
  return 0;
}
TW_HLE_MAIN(cellRescSetBufferAddress, cellRescSetBufferAddress);

uint64_t cellRescSetSrc(TW_HLE_ARGS) {
  int32_t index = int32_t(r3);
  uint32_t rec = uint32_t(r4);
  if (!R.initialised) return lv2_err(kErrNotInit);
  std::printf("[cellResc] SetSrc(index=%d)\n", index);
  // The unsigned cast lets one comparison refuse negative indices too: -1 becomes 0xFFFFFFFF,
  // which is above 7. The 16 bytes checked cover the reads below, the last being the word at
  // offset 12.
  if (uint32_t(index) > 7 || !gcm_out_ok(rec, 16)) return lv2_err(kErrValue);
  std::printf("[cellResc] SetSrc(%d): offset=0x%X pitch=%u %ux%u fmt=%u\n", index, guest_read32(rec + 12),
              guest_read32(rec + 4), guest_read16(rec + 8), guest_read16(rec + 10), guest_read32(rec));
  return 0;
}
TW_HLE_MAIN(cellRescSetSrc, cellRescSetSrc);

uint64_t cellRescSetDsts(TW_HLE_ARGS) {
  if (!R.initialised) return lv2_err(kErrNotInit);
  if (uint32_t(r4) == 0) return lv2_err(kErrValue);
  std::printf("[cellResc] SetDsts(mode=0x%x)\n", uint32_t(r3));
  return 0;
}
TW_HLE_MAIN(cellRescSetDsts, cellRescSetDsts);

uint64_t cellRescSetConvertAndFlip(TW_HLE_ARGS) {
  if (!R.initialised) return lv2_err(kErrNotInit);
  uint32_t n = cellGcm_display_buffer_count();
  // With no display buffers the flip is skipped, which also avoids a modulo by zero, yet the count
  // and the handler still run.
  if (n > 0) {
    // The turn is reduced again here because the buffer count may have changed since the last
    // flip. With a turn of 3 and a count now 2, buffer 1 is flipped and the next turn is 0.
    gcm_flip(R.next_buffer % n, 0);
    R.next_buffer = (R.next_buffer + 1) % n;
  }
  R.flip_count++;
  R.flip_status = 0;
  static report_cap cap{4};
  if (cap.take())
    std::printf("[cellResc] SetConvertAndFlip(src=%d) -> flip, %u display buffer(s)\n", int32_t(r3), n);
  call_handler(R.flip_handler, 1);
  return 0;
}
TW_HLE_MAIN(cellRescSetConvertAndFlip, cellRescSetConvertAndFlip);

uint64_t cellRescSetFlipHandler(TW_HLE_ARGS) {
  R.flip_handler = uint32_t(r3);
  std::printf("[cellResc] SetFlipHandler(opd=0x%08X)\n", R.flip_handler);
  return 0;
}
TW_HLE_MAIN(cellRescSetFlipHandler, cellRescSetFlipHandler);

uint64_t cellRescSetVBlankHandler(TW_HLE_ARGS) {
  R.vblank_handler = uint32_t(r3);
  std::printf("[cellResc] SetVBlankHandler(opd=0x%08X)\n", R.vblank_handler);
  return 0;
}
TW_HLE_MAIN(cellRescSetVBlankHandler, cellRescSetVBlankHandler);

uint64_t cellRescGetLastFlipTime(TW_HLE_ARGS) {
  if (!gcm_out_ok(uint32_t(r3), 8)) return lv2_err(kErrValue);
  // This is the running number of flips, not a clock reading: after three flips the guest reads 3.
  guest_write64(uint32_t(r3), R.flip_count);
  return 0;
}
TW_HLE_MAIN(cellRescGetLastFlipTime, cellRescGetLastFlipTime);

uint64_t cellRescResetFlipStatus(TW_HLE_ARGS) {
  R.flip_status = 1;
  return 0;
}
TW_HLE_MAIN(cellRescResetFlipStatus, cellRescResetFlipStatus);

uint64_t cellRescGetFlipStatus(TW_HLE_ARGS) {
  if (R.flip_status == 1) {
    R.flip_count++;
    // Cleared before the handlers run, so a handler that polls the status does not enter this
    // branch again. The return below reads the field afresh, so a handler that resets the status
    // makes this poll answer 1.
    R.flip_status = 0;
    call_handler(R.flip_handler, 1);
    call_handler(R.vblank_handler, 1);
  }
  return R.flip_status;
}
TW_HLE_MAIN(cellRescGetFlipStatus, cellRescGetFlipStatus);

uint64_t cellRescSetPalInterpolateDropFlexRatio(TW_HLE_ARGS) {
  std::printf("[cellResc] SetPalInterpolateDropFlexRatio(%.2f)\n", double(float(fpr(1))));
  return 0;
}
TW_HLE_MAIN(cellRescSetPalInterpolateDropFlexRatio, cellRescSetPalInterpolateDropFlexRatio);

uint64_t cellRescCreateInterlaceTable(TW_HLE_ARGS) {
  uint32_t ea = uint32_t(r3), length = uint32_t(r5);
  std::printf("[cellResc] CreateInterlaceTable(len=%u, depth=%d)\n", length, int32_t(r6));
  if (ea == 0) return lv2_err(kErrValue);
  if (length == 0) return 0;
  // The whole table must lie in the guest space before a word of it is written.
  if (!guest_range_ok(ea, 4 * uint64_t(length))) return lv2_err(kErrValue);
  // Dividing by length - 1 makes the ramp end at exactly 1.0: length 5 gives 0, 0.25, 0.5, 0.75,
  // 1. A length of 1 divides by 1 instead, avoiding 0/0, and writes a single 0.0.
  float div = length == 1 ? 1.0f : float(length - 1);
  for (uint32_t i = 0; i < length; i++) {
    float v = float(i) / div;
    uint32_t bits;
    // The float's bits are copied, not converted, because guest_write32 takes an integer: 1.0 is
    // written as 0x3F800000.
    __builtin_memcpy(&bits, &v, 4);
    guest_write32(ea + 4 * i, bits);
  }
  return 0;
}
TW_HLE_MAIN(cellRescCreateInterlaceTable, cellRescCreateInterlaceTable);

uint64_t cellRescAdjustAspectRatio(TW_HLE_ARGS) {
  if (!R.initialised) return lv2_err(kErrNotInit);
  std::printf("[cellResc] AdjustAspectRatio(h=%.2f, v=%.2f)\n", double(float(fpr(1))), double(float(fpr(2))));
  return 0;
}
TW_HLE_MAIN(cellRescAdjustAspectRatio, cellRescAdjustAspectRatio);
