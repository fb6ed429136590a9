// The virtual camera and the device stubs, and how every input library answers
// records that lie outside the guest space or on a stack guard page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/elf_loader.h"
#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_thread.h"
#include "core/syscall.h"
#include "media/cell_camera_stubs.h"
#include "media/cell_kb_mouse.h"
#include "media/cell_pad.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"
#include "tests/support/stderr_watch.h"

namespace {
// kOut and kOut2 are 16 bytes apart, room for an 8-byte result in the first without touching the
// second.
constexpr uint32_t kStack = 0x18000, kInfo = 0x00B00000, kOut = 0x00B01000, kOut2 = 0x00B01010,
                   kParam = 0x00B02000;
// The frame address used when no loaded segment is in the way. A frame has one byte per pixel, 640
// * 480 = 307200 bytes.
constexpr uint32_t kFrames = 0x3200000, kW = 640, kH = 480;
uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args, kStack); }
uint64_t e(uint32_t code) { return lv2_err(code); }

// Fixture that resets the guest space, the HLE tables and the stub libraries' state, so each test
// meets every library uninitialised and the virtual camera present.
class Stubs : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    unsetenv("PS3_CAMERA");
    env_cache_reset();
    hle_tables_reset();
    ppu_hle_register_all();
    camera_stubs_reset_for_tests();
    // The camera looks at this list when it places its frames; a leftover segment would move them
    // away from kFrames.
    ppu_loaded_segments.clear();
  }
  void TearDown() override {
    ppu_loaded_segments.clear();
    // Removes a test's callback recorder so that later tests do not call into it.
    g_guest_call_hook = nullptr;
  }
  static uint8_t px(uint32_t buf, uint32_t r, uint32_t c) { return guest_read8(buf + r * kW + c); }
  // The pattern outside the square, as the camera draws it.
  static uint8_t background(uint32_t r, uint32_t c) {
    uint8_t h = uint8_t(r * 255 / kH), g = uint8_t(c * 255 / kW);
    if (r % 2 == 0) return c % 2 == 0 ? h : g;
    return c % 2 == 0 ? uint8_t(255 - g) : h;
  }
  // Checks all 307200 pixels against a 96-pixel square of value 250 on the background, but reports
  // one count, so a wrong frame gives one failure and not thousands.
  static void expect_frame(uint32_t buf, uint32_t x0, uint32_t y0) {
    uint32_t bad = 0;
    for (uint32_t r = 0; r < kH; ++r)
      for (uint32_t c = 0; c < kW; ++c) {
        bool in = c >= x0 && c < x0 + 96 && r >= y0 && r < y0 + 96;
        bad += px(buf, r, c) != (in ? 250 : background(r, c));
      }
    EXPECT_EQ(bad, 0u) << "square at " << x0 << "," << y0;
  }
};

TEST_F(Stubs, camera_frames_move_the_square_and_wrap) {
  ASSERT_EQ(call("cellCameraInit", {}), 0u);
  // The fill shows which words the call writes: the one at offset 36 must still hold it
  // afterwards.
  guest_fill(kInfo, 0xEE, 64);
  ASSERT_EQ(call("cellCameraOpenEx", {0, kInfo}), 0u);
  const std::pair<uint32_t, uint32_t> words[] = {{12, kFrames}, {16, 307200}, {20, 640}, {24, 480}, {28, 0},
                                                 {32, 0x00EE7031}, {44, 0}, {48, kFrames}, {52, kFrames}};
  for (auto [off, want] : words) EXPECT_EQ(guest_read32(kInfo + off), want) << off;
  EXPECT_EQ(guest_read32(kInfo + 36), 0xEEEEEEEEu);  // left as the game put it
  guest_fill(kFrames, 0x11, 307200);
  // Reading an open camera that has not been started is refused, and the 0x11 fill proves that no
  // frame was drawn.
  EXPECT_EQ(call("cellCameraRead", {0, kOut, kOut2}), e(0x80140807));
  EXPECT_EQ(px(kFrames, 0, 0), 0x11);  // nothing rendered
  ASSERT_EQ(call("cellCameraStart", {}), 0u);
  EXPECT_EQ(call("cellCameraIsStarted", {}), 1u);
  ASSERT_EQ(call("cellCameraRead", {0, kOut, kOut2}), 0u);
  EXPECT_EQ(guest_read32(kOut), 1u);
  EXPECT_EQ(guest_read32(kOut2), 307200u);
  expect_frame(kFrames, 5, 3);
  // Frame n has its square at 5n across and 3n down. This loop makes frames 2 to 108 and also
  // shows that a null record is accepted.
  for (int n = 2; n < 109; ++n) ASSERT_EQ(call("cellCameraReadEx", {0, 0}), 0u);
  ASSERT_EQ(call("cellCameraReadEx", {0, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 109u);
  EXPECT_EQ(guest_read32(kOut + 4), 307200u);
  // 5 * 109 = 545 wraps at 640 - 96 = 544 to 1, the first wrap across; 3 * 109 = 327 is still
  // below 480 - 96 = 384.
  expect_frame(kFrames, 1, 327);
  EXPECT_EQ(call("cellCameraGetBufferSize", {}), 307200u);
  EXPECT_EQ(call("cellCameraClose", {}), 0u);
  // Close also stops the camera, so the next read gets the not-started code again.
  EXPECT_EQ(call("cellCameraIsStarted", {}), 0u);
  EXPECT_EQ(call("cellCameraReadEx", {0, kOut}), e(0x80140807));
}

TEST_F(Stubs, camera_frames_move_off_a_loaded_segment) {
  // The segment begins 64 KB into the 307200-byte frame area, so the usual address overlaps it
  // although its first bytes are free.
  ppu_loaded_segments.push_back({kFrames + 0x10000, kFrames + 0x11000});
  guest_fill(kFrames + 0x10000, 0x77, 0x1000);
  tw_stderr_watch out(1);
  ASSERT_EQ(call("cellCameraOpenEx", {0, kInfo}), 0u);
  const uint32_t buf = guest_read32(kInfo + 12);
  EXPECT_NE(buf, kFrames);
  EXPECT_NE(buf, 0u);
  EXPECT_EQ(guest_read32(kInfo + 48), buf);
  EXPECT_EQ(guest_read32(kInfo + 52), buf);
  ASSERT_EQ(call("cellCameraStart", {}), 0u);
  ASSERT_EQ(call("cellCameraRead", {0, 0, 0}), 0u);
  // Opening again must reuse the block found the first time and not take another.
  ASSERT_EQ(call("cellCameraOpenEx", {0, kInfo}), 0u);
  EXPECT_EQ(guest_read32(kInfo + 12), buf);  // one block for the run
  char line[128];
  std::snprintf(line, sizeof line, "[cellCamera] guest 0x03200000 lies in a loaded segment; frames at 0x%08X", buf);
  std::string log = out.stop();
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // First and last match coincide, so the line was logged once although the camera was opened
  // twice.
  EXPECT_EQ(log.find(line), log.rfind(line));
  expect_frame(buf, 5, 3);
  // The segment's bytes must survive the frame drawn above.
  uint32_t changed = 0;
  for (uint32_t i = 0; i < 0x1000; ++i) changed += guest_read8(kFrames + 0x10000 + i) != 0x77;
  EXPECT_EQ(changed, 0u);
}

TEST_F(Stubs, a_disabled_camera_is_absent) {
  struct row {
    const char* value;
    uint64_t available, type, open;
  };
  // Unset and "1" give a camera, while "0" and "0no" both remove it, so trailing text does not
  // matter. The open column holds the bare code, wrapped by e() where it is compared.
  const row rows[] = {{nullptr, 1, 2, 0}, {"1", 1, 2, 0}, {"0", 0, 0, 0x80140805}, {"0no", 0, 0, 0x80140805}};
  for (const row& r : rows) {
    if (r.value) setenv("PS3_CAMERA", r.value, 1);
    else unsetenv("PS3_CAMERA");
    env_cache_reset();
    EXPECT_EQ(call("cellCameraIsAvailable", {}), r.available);
    EXPECT_EQ(call("cellCameraIsAttached", {}), r.available);
    // Asking for the type succeeds even with the camera absent; the absence shows as type 0.
    ASSERT_EQ(call("cellCameraGetType", {0, kOut}), 0u);
    EXPECT_EQ(guest_read32(kOut), r.type);
    EXPECT_EQ(call("cellCameraOpenEx", {0, kInfo}), r.open ? e(uint32_t(r.open)) : 0u);
  }
  // The camera is still disabled from the last row, yet the null record is reported and not the
  // missing device: arguments are checked first.
  EXPECT_EQ(call("cellCameraOpen", {0, 0}), e(0x80140803));
  EXPECT_EQ(call("cellCameraGetType", {0, 0}), e(0x80140803));
  // Unlike the calls above, this one insists on cellCameraInit.
  EXPECT_EQ(call("cellCameraSetNotifyEventQueue2", {}), e(0x80140801));
  ASSERT_EQ(call("cellCameraInit", {}), 0u);
  EXPECT_EQ(call("cellCameraSetNotifyEventQueue2", {}), 0u);
  EXPECT_EQ(call("cellCameraGetAttribute", {0, 1, kOut, kOut2}), 0u);
  EXPECT_EQ(guest_read32(kOut), 128u);
  EXPECT_EQ(guest_read32(kOut2), 0u);
}

TEST_F(Stubs, gem_answers_that_no_controller_is_connected) {
  // One and two controllers need the same memory, as do three and four; 0 and 5 are out of range.
  const std::pair<uint64_t, uint64_t> sizes[] = {{0, e(0x80121803)}, {1, 0x120000}, {2, 0x120000},
                                                 {3, 0x140000},      {4, 0x140000}, {5, e(0x80121803)}};
  for (auto [n, want] : sizes) EXPECT_EQ(call("cellGemGetMemorySize", {n}), want) << n;
  EXPECT_EQ(call("cellGemGetInfo", {kInfo}), e(0x80121801));
  // Before Init every one of these calls answers with the uninitialised code.
  EXPECT_EQ(call("cellGemCalibrate", {0}), e(0x80121801));
  EXPECT_EQ(call("cellGemInit", {0}), e(0x80121803));
  // Asks for 9 controllers; the first word of the info record still reads 4.
  guest_write32(kParam + 4, 9);
  ASSERT_EQ(call("cellGemInit", {kParam}), 0u);
  EXPECT_EQ(call("cellGemInit", {kParam}), e(0x80121802));
  // Fills one word more than the 40-byte record, so that a write past its end shows.
  guest_fill(kInfo, 0xEE, 44);
  ASSERT_EQ(call("cellGemGetInfo", {kInfo}), 0u);
  EXPECT_EQ(guest_read32(kInfo), 4u);
  for (uint32_t i = 1; i < 10; ++i) EXPECT_EQ(guest_read32(kInfo + 4 * i), 0u);
  EXPECT_EQ(guest_read32(kInfo + 40), 0xEEEEEEEEu);
  EXPECT_EQ(call("cellGemGetState", {0, 0, 0, 1}), e(0x80121804));
  // The null record is reported ahead of the missing controller, which is the answer when the
  // pointer is set.
  EXPECT_EQ(call("cellGemGetState", {0, 0, 0, 0}), e(0x80121803));
  EXPECT_EQ(call("cellGemGetHue", {0, 1}), e(0x80121804));
  EXPECT_EQ(call("cellGemIsTrackableHue", {0}), 1u);
  EXPECT_EQ(call("cellGemCalibrate", {0}), e(0x80121804));
  EXPECT_EQ(call("cellGemUpdateStart", {}), 0u);
  // All ones beforehand, so the zero that follows must have been written by the call.
  guest_write64(kOut, ~0ull);
  ASSERT_EQ(call("cellGemGetStatusFlags", {0, kOut}), 0u);
  EXPECT_EQ(guest_read64(kOut), 0u);
  EXPECT_EQ(call("cellGemEnd", {}), 0u);
  EXPECT_EQ(call("cellGemReset", {0}), e(0x80121801));
}

TEST_F(Stubs, mic_has_no_device) {
  ASSERT_EQ(call("cellMicInit", {}), 0u);
  EXPECT_EQ(call("cellMicInit", {}), e(0x80140102));
  EXPECT_EQ(call("cellMicOpen", {0}), e(0x80140104));
  EXPECT_EQ(call("cellMicStart", {0}), e(0x80140104));
  EXPECT_EQ(call("cellMicRead", {0, 0, 0, 0}), e(0x80140104));
  // The read fails for want of a device but still sets the count to 0, so a game that ignores the
  // code sees no data.
  guest_write32(kOut, 7);
  EXPECT_EQ(call("cellMicRead", {0, 0, 0, kOut}), e(0x80140104));
  EXPECT_EQ(guest_read32(kOut), 0u);
  // Address 1 is not null, so the call goes on to the missing device; the null one below stops at
  // the argument check.
  EXPECT_EQ(call("cellMicGetDeviceAttr", {0, 1}), e(0x80140104));
  EXPECT_EQ(call("cellMicGetDeviceAttr", {0, 0}), e(0x80140103));
  EXPECT_EQ(call("cellMicGetType", {0, 0}), e(0x80140103));
  guest_write64(kOut, ~0ull);
  EXPECT_EQ(call("cellMicGetDeviceGUID", {0, kOut}), 0u);
  EXPECT_EQ(guest_read64(kOut), 0u);
  EXPECT_EQ(call("cellMicSetNotifyCallback", {}), 0u);
  EXPECT_EQ(call("cellMicEnd", {}), 0u);
  // The same call succeeded before End, so the refusal comes from the library being shut down.
  EXPECT_EQ(call("cellMicSetNotifyCallback", {}), e(0x80140101));
}

TEST_F(Stubs, voice_ports_keep_their_parameters_verbatim) {
  EXPECT_EQ(call("cellVoiceCreatePort", {kParam, kOut}), e(0x80310801));
  ASSERT_EQ(call("cellVoiceInit", {}), 0u);
  EXPECT_EQ(call("cellVoiceInit", {}), e(0x80310802));
  // Each byte gets a different value, so a swapped or shifted field would show when the record is
  // read back.
  for (uint32_t i = 0; i < 36; ++i) guest_write8(kParam + i, uint8_t(i + 1));
  guest_write32(kParam, 2);  // port type 2: bytes 12-15 follow updates too
  // Sixteen ports can exist, numbered from 0 in order; the seventeenth is refused below.
  for (uint32_t p = 0; p < 16; ++p) {
    ASSERT_EQ(call("cellVoiceCreatePort", {kParam, kOut}), 0u);
    EXPECT_EQ(guest_read32(kOut), p);
  }
  EXPECT_EQ(call("cellVoiceCreatePort", {kParam, kOut}), e(0x80310805));
  // Four bytes more than the 36-byte record, to catch a write past its end.
  guest_fill(kInfo, 0xEE, 40);
  ASSERT_EQ(call("cellVoiceGetPortInfo", {3, kInfo}), 0u);
  for (uint32_t i = 0; i < 36; ++i) EXPECT_EQ(guest_read8(kInfo + i), guest_read8(kParam + i)) << i;
  EXPECT_EQ(guest_read8(kInfo + 36), 0xEE);
  // Update: bytes 4-11, and 12-15 for port types 2 and 4.
  guest_fill(kParam + 0x100, 0xAB, 36);
  ASSERT_EQ(call("cellVoiceUpdatePort", {3, kParam + 0x100}), 0u);
  ASSERT_EQ(call("cellVoiceGetPortInfo", {3, kInfo}), 0u);
  // Only bytes 4 to 15 changed; the port type before them and the rest after them keep the values
  // given at creation.
  for (uint32_t i = 0; i < 36; ++i)
    EXPECT_EQ(guest_read8(kInfo + i), i >= 4 && i < 16 ? 0xAB : guest_read8(kParam + i)) << i;
  EXPECT_EQ(call("cellVoiceUpdatePort", {3, 0}), e(0x80310805));
  EXPECT_EQ(call("cellVoiceDeletePort", {3}), 0u);
  // Deleting a port that is gone answers 0x80310804, while reset, update and signal state answer
  // 0x80310807 for the same port.
  EXPECT_EQ(call("cellVoiceDeletePort", {3}), e(0x80310804));
  EXPECT_EQ(call("cellVoiceResetPort", {3}), e(0x80310807));
  EXPECT_EQ(call("cellVoiceResetPort", {4}), 0u);
  EXPECT_EQ(call("cellVoiceUpdatePort", {3, kParam}), e(0x80310807));
  // Port 4 exists, so this code is about the missing signal and not about the port.
  EXPECT_EQ(call("cellVoiceGetSignalState", {4, 0, kOut}), e(0x80310812));
  EXPECT_EQ(call("cellVoiceGetSignalState", {3, 0, kOut}), e(0x80310807));
  // Port numbers end at 15, so 16 is refused, while port 4 accepts a volume.
  EXPECT_EQ(call("cellVoiceSetVolume", {16, 0}), e(0x80310804));
  EXPECT_EQ(call("cellVoiceSetVolume", {4, 0}), 0u);
  // A nonzero value first, so the zero size must come from the call.
  guest_write32(kOut, 9);
  EXPECT_EQ(call("cellVoiceReadFromOPort", {4, 0, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 0u);
  ASSERT_EQ(call("cellVoiceCreatePort", {kParam, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut), 3u);  // the lowest free port
  EXPECT_EQ(call("cellVoiceEnd", {}), 0u);
  EXPECT_EQ(call("cellVoiceStart", {}), e(0x80310801));
}

TEST_F(Stubs, music_libraries_answer_not_supported) {
  // One call with its expected answer before and after its library's Init. The args lists live as
  // long as rows because they are initialised in place; a copied row would not keep its list
  // alive.
  struct row {
    const char* name;
    std::initializer_list<uint64_t> args;
    uint64_t before, after;
  };
  const row rows[] = {
      {"cellMusicDecodeGetDecodeStatus", {kOut}, e(0x80310d01), 0},
      {"cellMusicDecodeGetDecodeStatus", {0}, e(0x80310d01), e(0x80310d03)},
      {"cellMusicDecodeRead", {0, kOut}, e(0x80310d01), e(0x80310d04)},
      {"cellMusicDecodeRead", {0, 0}, e(0x80310d01), e(0x80310d04)},
      {"cellMusicDecodeSetDecodeCommand", {0}, e(0x80310d01), e(0x80310d04)},
      {"cellMusicDecode2GetDecodeStatus", {0}, e(0x80310d11), e(0x80310d13)},
      {"cellMusicDecode2Read", {0, kOut}, e(0x80310d11), e(0x80310d14)},
      {"cellMusicDecode2GetSelectionContext", {0}, e(0x80310d11), e(0x80310d14)},
      {"cellMusicDecode2GetInfo", {kOut}, e(0x80310d11), e(0x80310d14)},
      {"cellMusicDecode2GetInfo", {0}, e(0x80310d11), e(0x80310d13)},
      {"cellMusicExportGetProgress", {kOut}, e(0x80610601), 0},
      {"cellMusicExportGetProgress", {0}, e(0x80610601), e(0x80610603)},
      {"cellMusicExportStart", {0, 0, 0}, e(0x80610601), e(0x80610605)},
  };
  // Before Init the uninitialised code wins over any complaint about a null pointer, so rows with
  // and without an address agree.
  for (const row& r : rows) EXPECT_EQ(call(r.name, r.args), r.before) << r.name;
  for (const char* init : {"cellMusicDecodeInit", "cellMusicDecode2Init", "cellMusicExportInit"})
    ASSERT_EQ(call(init, {}), 0u) << init;
  // Each library refuses a second Init with a code of its own.
  EXPECT_EQ(call("cellMusicDecodeInit", {}), e(0x80310d02));
  EXPECT_EQ(call("cellMusicDecode2Init", {}), e(0x80310d12));
  EXPECT_EQ(call("cellMusicExportInit", {}), e(0x80610602));
  for (const row& r : rows) {
    guest_write32(kOut, 5);
    EXPECT_EQ(call(r.name, r.args), r.after) << r.name;
  }
  EXPECT_EQ(call("cellMusicDecodeFinish", {}), 0u);
  // Finish returns the library to its first state, so the code from before Init is back.
  EXPECT_EQ(call("cellMusicDecodeRead", {0, kOut}), e(0x80310d01));
}

struct export_call {
  int calls = 0;
  uint32_t opd = 0;
  uint64_t a0 = 0, a1 = 0;
} g_export;
// Stands in for the call into guest code and keeps the descriptor address and the first two
// arguments; the hook's other six are ignored.
uint64_t record_call(uint32_t opd, uint64_t a0, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                     uint64_t) {
  g_export.calls++;
  g_export.opd = opd;
  g_export.a0 = a0;
  g_export.a1 = a1;
  return 0;
}

TEST_F(Stubs, music_export_start_calls_the_callback_once_with_not_supported) {
  g_guest_call_hook = record_call;
  // The recorder is a global, so its count is cleared before use.
  g_export = {};
  ASSERT_EQ(call("cellMusicExportInit", {}), 0u);
  EXPECT_EQ(call("cellMusicExportStart", {0, 0x00C00000, 0x1234}), e(0x80610605));
  EXPECT_EQ(g_export.calls, 1);
  EXPECT_EQ(g_export.opd, 0x00C00000u);
  // The callback receives the plain 32-bit error code, and the caller's own word, 0x1234, as its
  // second argument.
  EXPECT_EQ(g_export.a0, 0x80610605u);
  EXPECT_EQ(g_export.a1, 0x1234u);
  // Without a callback the answer is the same, and the count must stay at 1.
  EXPECT_EQ(call("cellMusicExportStart", {0, 0, 0x1234}), e(0x80610605));
  EXPECT_EQ(g_export.calls, 1);
}

// Every record the input and device libraries write or read, given an address past
// the guest space's end or on a thread stack's guard page: the library's code, and
// nothing written around it.
TEST_F(Stubs, records_outside_the_guest_space_get_their_codes) {
  setenv("PAD_NO_KEYBOARD", "1", 1);
  env_cache_reset();
  // After the cache is dropped, so that the reset libraries work with the new environment value.
  kb_mouse_reset_for_tests();
  pad_reset_for_tests();
  ppu_context* c = tw_main_context(7);
  lv2_install_ppu_thread_syscalls(lv2_syscall_table);
  ASSERT_EQ(tw_test_syscall(c, 41, kOut, 0, 0, 1000, 0x4000, 1, 0), 0u);  // a joinable thread
  // Read at once, because kOut is reused by the calls below; the id is needed to join the thread
  // at the end.
  const uint64_t tid = guest_read64(kOut);
  // Creating the thread gives it a stack whose guard page is expected here. The assertion stops
  // the test if that page lies elsewhere, since the rows would then prove nothing.
  const uint32_t guard = 0xD0000000u;
  ASSERT_TRUE(ppu_stack_guard_page(guard));

  // All the libraries are initialised first, or the rows would get uninitialised codes and not
  // reach the address check.
  ASSERT_EQ(call("cellPadInit", {1}), 0u);
  ASSERT_EQ(call("cellKbInit", {1}), 0u);
  ASSERT_EQ(call("cellMouseInit", {1}), 0u);
  ASSERT_EQ(call("cellKey2CharOpen", {0, kOut}), 0u);
  const uint64_t k2c = guest_read32(kOut);
  guest_write32(kParam + 4, 1);
  ASSERT_EQ(call("cellGemInit", {kParam}), 0u);
  ASSERT_EQ(call("cellCameraStart", {}), 0u);
  ASSERT_EQ(call("cellVoiceInit", {}), 0u);
  ASSERT_EQ(call("cellVoiceCreatePort", {kParam, kOut}), 0u);
  const uint64_t port = guest_read32(kOut);
  for (const char* init : {"cellMusicDecodeInit", "cellMusicDecode2Init", "cellMusicExportInit"})
    ASSERT_EQ(call(init, {}), 0u);

  constexpr uint64_t A = 0xA0A0A0A0;  // stands for the bad address
  // The size decides whether a record placed at a bad address really crosses the limit. Where want
  // is 0 the bad address is tolerated and the call succeeds without writing there.
  struct row {
    const char* name;
    std::vector<uint64_t> args;
    uint32_t size;  // of the record at A
    uint64_t want;
  };
  const row rows[] = {
      {"cellPadGetData", {0, A}, 132, e(0x80121102)},
      {"cellPadGetInfo2", {A}, 124, e(0x80121102)},
      {"cellPadGetInfo", {A}, 527, e(0x80121102)},
      {"cellPadPeriphGetInfo", {A}, 180, e(0x80121102)},
      {"cellPadGetCapabilityInfo", {0, A}, 256, e(0x80121102)},
      {"cellPadSetActDirect", {0, A}, 2, e(0x80121102)},
      {"cellKbGetData", {0, A}, 136, e(0x80121202)},
      {"cellKbGetInfo", {A}, 13, e(0x80121202)},
      {"cellMouseGetData", {0, A}, 8, e(0x80121302)},
      {"cellMouseGetDataList", {0, A}, 68, e(0x80121302)},
      {"cellMouseGetInfo", {A}, 647, e(0x80121302)},
      {"cellKey2CharOpen", {0, A}, 4, e(0x80121603)},
      {"cellKey2CharKeyCodeToChar", {k2c, 0, 0, 4, A, kOut}, 2, e(0x80121603)},
      {"cellKey2CharKeyCodeToChar", {k2c, 0, 0, 4, kOut, A}, 4, e(0x80121603)},
      {"cellKey2CharGetMode", {k2c, A}, 4, e(0x80121603)},
      {"cellCameraOpenEx", {0, A}, 56, e(0x80140803)},
      {"cellCameraGetType", {0, A}, 4, e(0x80140803)},
      {"cellCameraRead", {0, A, A}, 4, 0},
      {"cellCameraReadEx", {0, A}, 8, 0},
      {"cellCameraGetAttribute", {0, 0, A, A}, 4, 0},
      {"cellGemGetInfo", {A}, 40, e(0x80121803)},
      {"cellGemGetStatusFlags", {0, A}, 8, e(0x80121803)},
      {"cellMicRead", {0, 0, 0, A}, 4, e(0x80140104)},
      {"cellMicGetType", {0, A}, 4, e(0x80140103)},
      {"cellMicGetSignalState", {0, A}, 4, e(0x80140103)},
      {"cellMicGetDeviceGUID", {0, A}, 8, e(0x80140103)},
      {"cellVoiceCreatePort", {A, kOut}, 36, e(0x80310803)},
      {"cellVoiceCreatePort", {kParam, A}, 4, e(0x80310803)},
      {"cellVoiceGetPortInfo", {port, A}, 36, e(0x80310803)},
      {"cellVoiceUpdatePort", {port, A}, 16, e(0x80310805)},
      {"cellVoiceWriteToIPort", {port, 0, A}, 4, 0},
      {"cellMusicDecodeGetDecodeStatus", {A}, 4, e(0x80310d03)},
      {"cellMusicDecodeRead", {0, A}, 4, e(0x80310d04)},
      {"cellMusicDecode2GetDecodeStatus", {A}, 4, e(0x80310d13)},
      {"cellMusicDecode2Read", {0, A}, 4, e(0x80310d14)},
      {"cellMusicExportGetProgress", {A}, 4, e(0x80610603)},
  };
  // Two pages that can be written and lie right below a limit: the last of the guest space and the
  // one under the guard. A record that starts in one of them and runs on would leave marks there.
  const uint32_t top_page = 0xFFFFF000, below_guard = guard - 0x1000;
  int tried = 0;
  // 128 bytes before the end of the space, 2 bytes before it, on the guard page, and 16 bytes
  // below it.
  for (uint32_t bad : {0xFFFFFF80u, 0xFFFFFFFEu, guard, guard - 16}) {
    guest_fill(top_page, 0x5A, 0x1000);
    guest_fill(below_guard, 0x5A, 0x1000);
    for (const row& r : rows) {
      // A record that fits where it is placed is a good one: not this test's case.
      uint64_t end = uint64_t(bad) + r.size;
      // Skips records that end exactly at a limit as well: 2 bytes at 0xFFFFFFFE, or 16 bytes at
      // guard - 16, fit in full.
      if (end <= 0x100000000ull && (end <= guard || bad >= guard + 0x1000)) continue;
      std::vector<uint64_t> args = r.args;
      // Replaces every occurrence, since some rows pass the bad address for two arguments.
      for (uint64_t& a : args)
        if (a == A) a = bad;
      uint64_t got = 0;
      // call() takes an initializer list, which cannot be made from a vector at run time. The last
      // case assumes six arguments, so a row with five needs a case of its own.
      switch (args.size()) {
        case 1: got = call(r.name, {args[0]}); break;
        case 2: got = call(r.name, {args[0], args[1]}); break;
        case 3: got = call(r.name, {args[0], args[1], args[2]}); break;
        case 4: got = call(r.name, {args[0], args[1], args[2], args[3]}); break;
        default: got = call(r.name, {args[0], args[1], args[2], args[3], args[4], args[5]}); break;
      }
      EXPECT_EQ(got, r.want) << r.name << " at 0x" << std::hex << bad;
      tried++;
    }
    // Checked once per address after all its rows; a partly written record shows as bytes that are
    // no longer 0x5A.
    uint32_t changed = 0;
    for (uint32_t i = 0; i < 0x1000; ++i)
      changed += (guest_read8(top_page + i) != 0x5A) + (guest_read8(below_guard + i) != 0x5A);
    EXPECT_EQ(changed, 0u) << std::hex << bad;
  }
  // Guards against a skip condition that passes over too much and leaves the test with little to
  // check; the guard address alone runs all 36 rows.
  EXPECT_GT(tried, 80);
  call("cellPadEnd", {});
  // Joins the thread made at the start, so that it and its stack do not stay behind for the next
  // test.
  EXPECT_EQ(tw_test_syscall(c, 44, tid, kOut2), 0u);
}
}  // namespace
