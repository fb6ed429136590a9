// The utility libraries that refuse what they cannot do: their flags, their queries,
// their refusals, and the callbacks that reach the game at the next pump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "system/cell_sysutil.h"
#include "tests/support/callback_recorder.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/hle_rows.h"

namespace {
// Checks a group of utility libraries that mostly answer with fixed codes. A table lists each
// library's calls with the answer expected before and after its init, and one test walks every
// library through init, repeated init, end and repeated end. The remaining tests cover state that
// a single answer cannot show: overlay ids, the USB driver list, recording flags and log text.
// Refused starts and voice-chat requests queue callbacks, which are compared after sysutil_pump.
constexpr uint32_t kA = 0x00A00000, kB = 0x00A01000, kCb = 0x00B00000;
constexpr uint64_t e(uint32_t c) { return lv2_err(c); }

using Stubs = CallbackRecorder;

// Each library's calls before and after its init, with the out pointer at kA (or
// null where the case says so); a query that answers 0 wrote its value to kA.
struct lib_case {
  const char* fn;
  std::vector<uint64_t> args;
  // Full 64-bit return values, already converted with e(); a plain 0 means success.
  uint64_t before, after;
  uint32_t written = 0;  // the u32 at kA after the call, when after is 0 and an out pointer is kA
};

// One table entry: the names of the functions that open and close a library, and the calls made
// between them. The codes in this struct are raw 32-bit values and still need e() before being
// compared.
struct library {
  const char* init;
  const char* end;
  uint32_t n, a, p;
  std::vector<lib_case> calls;
};

// Most calls answer the not-initialised code first, but some rows differ.
// cellSubdisplayGetRequiredMemory works before init and reports a null pointer even then, and the
// USB pipe and transfer calls give the same refusal in both states. The expected 1 for
// cellOvisCreateOverlay is the first overlay id after init. Address 0xFFFFFFFE leaves no room for
// a 4-byte result below the top of the 32-bit space, so it is refused like null.
std::vector<library> libraries() {
  // Shorthand for the two codes that recur throughout the first library's rows.
  const uint32_t bN = 0x80410901, bP = 0x80410903;
  return {
      {"cellBgdlInit", "cellBgdlTerm", bN, 0x80410902, bP,
       {{"cellBgdlGetInfo", {kA}, e(bN), e(0x80410904)},
        {"cellBgdlGetList", {0, 0, kA}, e(bN), 0},
        {"cellBgdlGetList", {kA, 0, 0}, e(bN), e(bP)},
        {"cellBgdlStartDownload", {}, e(bN), e(0x80410905)},
        {"cellBgdlPauseDownload", {}, e(bN), e(0x80410904)},
        {"cellBgdlResumeDownload", {}, e(bN), e(0x80410904)},
        {"cellBgdlCancelDownload", {}, e(bN), e(0x80410904)}}},
      {"cellOvisInit", "cellOvisTerm", 0x80410701, 0x80410702, 0x80410703,
       {{"cellOvisGetOverlayTableSize", {0, kA}, e(0x80410701), 0},
        {"cellOvisGetOverlayTableSize", {kA, 0}, e(0x80410701), e(0x80410703)},
        {"cellOvisCreateOverlay", {0, 0, kA}, e(0x80410701), 0, 1},
        {"cellOvisCreateOverlay", {0, 0, 0}, e(0x80410701), e(0x80410703)},
        {"cellOvisDestroyOverlay", {1}, e(0x80410701), 0},
        {"cellOvisInvalidateOverlay", {1}, e(0x80410701), 0}}},
      {"cellPrintInit", "cellPrintEnd", 0x80610a01, 0x80610a02, 0x80610a03,
       {{"cellPrintGetPrinterCount", {kA}, e(0x80610a01), 0},
        {"cellPrintGetPrinterCount", {0}, e(0x80610a01), e(0x80610a03)},
        {"cellPrintGetPrinterCount", {0xFFFFFFFE}, e(0x80610a01), e(0x80610a03)}}},
      {"cellRemotePlayInit", "cellRemotePlayEnd", 0x80029601, 0x80029602, 0x80029603,
       {{"cellRemotePlayIsAvailable", {}, e(0x80029601), 0},
        {"cellRemotePlayGetStatus", {kA}, e(0x80029601), 0},
        {"cellRemotePlayGetStatus", {0}, e(0x80029601), e(0x80029603)}}},
      {"cellSubdisplayInit", "cellSubdisplayEnd", 0x80029501, 0x80029502, 0x80029503,
       {{"cellSubdisplayStart", {}, e(0x80029501), 0},
        {"cellSubdisplayStop", {}, e(0x80029501), 0},
        {"cellSubdisplayGetRequiredMemory", {kA}, 0, 0, 0x100000},
        {"cellSubdisplayGetRequiredMemory", {0}, e(0x80029503), e(0x80029503)},
        {"cellSubdisplayGetTouchData", {kA}, e(0x80029501), 0},
        {"cellSubdisplayGetTouchData", {0}, e(0x80029501), e(0x80029503)},
        {"cellSubdisplayIsConnected", {}, e(0x80029501), 0}}},
      {"cellUsbdInit", "cellUsbdEnd", 0x80110001, 0x80110002, 0x80110003,
       {{"cellUsbdGetDeviceList", {0, 0, kA}, e(0x80110001), 0},
        {"cellUsbdGetDeviceList", {kA, 0, 0}, e(0x80110001), e(0x80110003)},
        {"cellUsbdRegisterLdd", {0}, e(0x80110001), e(0x80110003)},
        {"cellUsbdUnregisterLdd", {kB}, e(0x80110001), 0},
        {"cellUsbdOpenPipe", {}, e(0x80110004), e(0x80110004)},
        {"cellUsbdClosePipe", {}, e(0x80110005), e(0x80110005)},
        {"cellUsbdBulkTransfer", {}, e(0x80110005), e(0x80110005)},
        {"cellUsbdControlTransfer", {}, e(0x80110005), e(0x80110005)}}},
      {"cellVideoExportInit", "cellVideoExportEnd", 0x80610501, 0x80610502, 0x80610503,
       {{"cellVideoExportAbort", {}, e(0x80610501), 0},
        {"cellVideoExportGetProgress", {kA}, e(0x80610501), 0},
        {"cellVideoExportGetProgress", {0}, e(0x80610501), e(0x80610503)},
        {"cellVideoExportStart", {0, 0, 0}, e(0x80610501), e(0x80610505)}}},
      {"cellVideoUploadInit", "cellVideoUploadTerm", 0x8002c101, 0x8002c102, 0x8002c103,
       {{"cellVideoUploadStart", {}, e(0x8002c101), e(0x8002c104)},
        {"cellVideoUploadCancel", {}, e(0x8002c101), 0},
        {"cellVideoUploadGetStatus", {kA}, e(0x8002c101), 0},
        {"cellVideoUploadGetStatus", {0}, e(0x8002c101), e(0x8002c103)}}},
      {"cellPhotoExportInit", "cellPhotoExportEnd", 0x80610801, 0x80610802, 0,
       {{"cellPhotoExportStart", {0, 0, 0}, e(0x80610801), e(0x80610805)}}},
      {"cellPhotoImportInit", "cellPhotoImportEnd", 0x80610901, 0x80610902, 0,
       {{"cellPhotoImportStart", {0, 0}, e(0x80610901), e(0x80610905)}}},
      {"cellGameRecordingInit", "cellGameRecordingEnd", 0x80610701, 0x80610702, 0x80610703,
       {{"cellGameRecordingGetDuration", {kA}, e(0x80610701), 0},
        {"cellGameRecordingGetDuration", {0}, e(0x80610701), e(0x80610703)}}},
  };
}

// The call helper is given its arguments as a braced list, whose length is fixed in the source, so
// a vector of varying length is spread over eight registers. Missing arguments become 0 and those
// past the eighth are ignored.
uint64_t call_with(const char* fn, const std::vector<uint64_t>& a) {
  uint64_t r[8] = {};
  for (size_t i = 0; i < a.size() && i < 8; i++) r[i] = a[i];
  return tw_test_hle_call(fn, {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]});
}

// (library, call, initialised?) -> code; init twice answers A, end forgets the flag.
TEST_F(Stubs, each_library_answers_by_its_flag_and_refuses_what_it_cannot_do) {
  // Each library ends this loop closed again, so its entry does not leave an open library behind
  // for the next one.
  for (const library& lib : libraries()) {
    auto run = [&](bool init) {
      for (const lib_case& c : lib.calls) {
        // No row expects this pattern as a result, so a successful write of 0 can be told from no
        // write at all.
        guest_write32(kA, 0xFFFFFFFF);
        uint64_t got = call_with(c.fn, c.args);
        uint64_t want = init ? c.after : c.before;
        EXPECT_EQ(got, want) << c.fn << (init ? " after init" : " before init");
        // A write is expected when the call succeeded and kA was among its arguments.
        // cellBgdlGetList with kA first and a null output is refused after init, so kA must keep
        // its pattern. cellSubdisplayGetRequiredMemory succeeds before init too, so 0x100000 is
        // expected in both runs.
        bool wrote = got == 0 && std::find(c.args.begin(), c.args.end(), kA) != c.args.end();
        EXPECT_EQ(guest_read32(kA), wrote ? c.written : 0xFFFFFFFFu) << c.fn << (init ? " after init" : "");
      }
    };
    // Run before any init, this shows that a library starts out closed.
    run(false);
    EXPECT_EQ(call(lib.init), 0u) << lib.init;
    // The second init is refused but does not close the library, as the run that follows still
    // expects the initialised answers.
    EXPECT_EQ(call(lib.init), e(lib.a)) << lib.init << " twice";
    run(true);
    EXPECT_EQ(call(lib.end), 0u) << lib.end;
    // Ending a library that is already closed counts as success.
    EXPECT_EQ(call(lib.end), 0u) << lib.end << " twice";
    // The same answers as in the first run show that end cleared the flag completely.
    run(false);
  }
}

// Compares the entire captured text, so an extra line fails as well as a missing one.
// cellVideoUploadTerm is logged without an init before it, and StartDownload is logged although
// its library has already been closed.
TEST_F(Stubs, inits_and_ends_log_the_tag_and_the_word_of_the_name) {
  testing::internal::CaptureStdout();
  call("cellBgdlInit");
  call("cellBgdlTerm");
  call("cellPrintInit");
  call("cellVideoUploadTerm");
  call("cellBgdlStartDownload");
  // Pushes buffered text into the capture before it is read.
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[cellBGDL] Init()\n[cellBGDL] Term()\n[cellPrint] Init()\n[cellVideoUpload] Term()\n"
            "[cellBGDL] StartDownload() - stub\n");
}

TEST_F(Stubs, overlay_ids_count_from_one_after_each_init) {
  ASSERT_EQ(call("cellOvisInit"), 0u);
  // Ids rise by one with each successful create: 1, 2, 3.
  for (uint32_t want : {1u, 2u, 3u}) {
    ASSERT_EQ(call("cellOvisCreateOverlay", {0, 0, kA}), 0u);
    EXPECT_EQ(guest_read32(kA), want);
  }
  call("cellOvisTerm");
  call("cellOvisInit");
  ASSERT_EQ(call("cellOvisCreateOverlay", {0, 0, kA}), 0u);
  // The counter stood at 3 before the library was closed, so a 1 here shows that it starts over.
  EXPECT_EQ(guest_read32(kA), 1u);
}

TEST_F(Stubs, touch_data_is_36_zero_bytes_inside_the_guest_space) {
  call("cellSubdisplayInit");
  // Fills four bytes more than the 36 expected, so that a longer write would disturb the marker at
  // offset 36.
  guest_fill(kA, 0xEE, 40);
  ASSERT_EQ(call("cellSubdisplayGetTouchData", {kA}), 0u);
  for (uint32_t i = 0; i < 36; i++) EXPECT_EQ(guest_read8(kA + i), 0) << i;
  EXPECT_EQ(guest_read8(kA + 36), 0xEE);
  // A 36-byte block at 0xFFFFFFF0 would end at 0x100000014, past the 32-bit space, so the call is
  // refused with the code used for null.
  EXPECT_EQ(call("cellSubdisplayGetTouchData", {0xFFFFFFF0}), e(0x80029503));
}

// Refused starts answer at once; their callbacks hear the refusal at the next pump.
TEST_F(Stubs, refused_starts_reach_their_callbacks_at_the_next_pump) {
  call("cellPhotoExportInit");
  call("cellPhotoImportInit");
  call("cellVideoExportInit");
  // The callback addresses differ by 8, so each recorded call can be traced to the library that
  // queued it.
  EXPECT_EQ(call("cellPhotoExportStart", {0, kCb, 0x11}), e(0x80610805));
  EXPECT_EQ(call("cellPhotoImportStart", {kCb + 8, 0x22}), e(0x80610905));
  EXPECT_EQ(call("cellVideoExportStart", {0, kCb + 16, 0x33}), e(0x80610505));
  EXPECT_EQ(call("cellVideoExportStart", {0, 0, 0x44}), e(0x80610505));  // no callback: nothing queued
  EXPECT_TRUE(g_recorded_calls.empty());
  sysutil_pump();
  // Entries are the function, the refusal code and two more arguments. The two exports pass the
  // userdata second and a 0 third; the photo import has them the other way round, with 0x22 last.
  std::vector<std::vector<uint64_t>> want = {{kCb, e(0x80610805), 0x11, 0},
                                             {kCb + 8, e(0x80610905), 0, 0x22},
                                             {kCb + 16, e(0x80610505), 0x33, 0}};
  EXPECT_EQ(g_recorded_calls, want);
}

TEST_F(Stubs, a_refused_start_whose_callback_cannot_be_queued_answers_its_refusal) {
  call("cellPhotoExportInit");
  call("cellPhotoImportInit");
  call("cellVideoExportInit");
  // Makes the callback allocations of the three starts below fail, one for each call.
  sysutil_fail_callback_allocs_for_tests(3);
  EXPECT_EQ(call("cellPhotoExportStart", {0, kCb, 0x11}), e(0x80610805));
  EXPECT_EQ(call("cellPhotoImportStart", {kCb + 8, 0x22}), e(0x80610905));
  EXPECT_EQ(call("cellVideoExportStart", {0, kCb + 16, 0x33}), e(0x80610505));
  // Ends the forced failures before the pump, so later queueing works normally again.
  sysutil_fail_callback_allocs_for_tests(0);
  sysutil_pump();
  // The failed allocation costs the callback but does not change the code the start returned.
  EXPECT_TRUE(g_recorded_calls.empty()) << "nothing was queued";
}

TEST_F(Stubs, usb_drivers_fill_a_list_of_eight_and_leave_it_in_order) {
  ASSERT_EQ(call("cellUsbdInit"), 0u);
  EXPECT_EQ(call("cellUsbdInit"), e(0x80110002));
  // Records at kB + 16 i, each pointing at its name.
  for (uint32_t i = 0; i < 9; i++) {
    // The first word of a 16-byte record is the guest address of the driver's name. Names are 0x40
    // apart starting at kA, so the nine of them end well below the records at kB.
    guest_write32(kB + 16 * i, kA + 0x40 * i);
    tw_test_put_string(kA + 0x40 * i, "ldd" + std::to_string(i));
  }
  // Offset 0x200 lies beyond the nine records, which end at kB + 0x90.
  guest_write32(kB + 0x200, 0);  // a record without a name
  testing::internal::CaptureStdout();
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(call("cellUsbdRegisterLdd", {kB + 16 * i}), 0u) << i;
  // With eight drivers listed, a further one is refused with the same code as a null record.
  EXPECT_EQ(call("cellUsbdRegisterLdd", {kB + 16 * 8}), e(0x80110003));  // the ninth
  EXPECT_EQ(call("cellUsbdRegisterLdd", {0}), e(0x80110003));
  EXPECT_EQ(call("cellUsbdUnregisterLdd", {kB + 16 * 3}), 0u);
  EXPECT_EQ(call("cellUsbdUnregisterLdd", {kB + 16 * 3}), 0u);  // not found: still 0
  // Takes the place freed by driver 3. A record whose name pointer is null is still a valid entry,
  // so the list is full again and the next attempt with ldd8 fails.
  EXPECT_EQ(call("cellUsbdRegisterLdd", {kB + 0x200}), 0u);     // room again
  EXPECT_EQ(call("cellUsbdRegisterLdd", {kB + 16 * 8}), e(0x80110003));
  // Reading the 4-byte name pointer from this address would run past the end of the 32-bit space.
  EXPECT_EQ(call("cellUsbdRegisterLdd", {0xFFFFFFFE}), e(0x80110003));  // record outside the space
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellUsbd] RegisterLdd(ldd0)\n"), std::string::npos) << out;
  // Driver 8 was refused both times, yet its name is in the log: registration is logged whether or
  // not it succeeds.
  EXPECT_NE(out.find("[cellUsbd] RegisterLdd(ldd8)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[cellUsbd] RegisterLdd(null)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[cellUsbd] RegisterLdd(?)\n"), std::string::npos) << out;
  // End and init empty the list.
  call("cellUsbdEnd");
  call("cellUsbdInit");
  // The list was full before the library was closed, so eight successes here need an empty one.
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(call("cellUsbdRegisterLdd", {kB + 16 * i}), 0u) << i;
}

TEST_F(Stubs, a_driver_name_is_read_with_a_cap) {
  call("cellUsbdInit");
  // The text and its terminator take 4001 bytes, which fits in the 0x1000 bytes between kA and kB
  // and leaves the record at kB intact.
  std::string longname(4000, 'x');
  tw_test_put_string(kA, longname);
  guest_write32(kB, kA);
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("cellUsbdRegisterLdd", {kB}), 0u);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // 255 characters of the name are kept and the rest is dropped without an error.
  EXPECT_EQ(out, "[cellUsbd] RegisterLdd(" + std::string(255, 'x') + ")\n");
}

TEST_F(Stubs, screenshots_remember_four_overlay_images_and_refuse_missing_texts) {
  tw_test_put_string(kA, "/dev_hdd0/x");
  tw_test_put_string(kA + 0x100, "logo.png");
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("cellScreenShotEnable"), 0u);
  EXPECT_EQ(call("cellScreenShotSetParameter", {0}), e(CELL_EINVAL));
  EXPECT_EQ(call("cellScreenShotSetParameter", {kA}), 0u);
  // The missing file name is refused, but the call still logs its line, with (null) in place of
  // the name. The y value goes in as a sign-extended 64-bit argument and is logged as -4.
  EXPECT_EQ(call("cellScreenShotSetOverlayImage", {kA, 0, 3, uint64_t(-4)}), e(CELL_EINVAL));
  // The fifth image is one more than the four that are remembered; it still answers 0 rather than
  // an error.
  for (int i = 0; i < 5; i++) EXPECT_EQ(call("cellScreenShotSetOverlayImage", {kA, kA + 0x100, 3, uint64_t(-4)}), 0u);
  EXPECT_EQ(call("cellScreenShotDisable"), 0u);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellScreenshot] Enable()\n[cellScreenshot] SetParameter()\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[cellScreenshot] SetOverlayImage(dir=/dev_hdd0/x, file=(null), x=3, y=-4)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[cellScreenshot] SetOverlayImage(dir=/dev_hdd0/x, file=logo.png, x=3, y=-4)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[cellScreenshot] Disable()\n"), std::string::npos) << out;
}

// The steps share the library's flags and must stay in order. Pause makes IsRecording answer 0 and
// resume makes it 1 again. The library is ended while recording, and the 0 after the second init
// shows that the recording state did not survive.
TEST_F(Stubs, game_recording_follows_its_flags) {
  const uint64_t kN = e(0x80610701);
  struct step {
    const char* fn;
    uint64_t want;
  } steps[] = {
      {"cellGameRecordingStart", kN}, {"cellGameRecordingIsRecording", kN}, {"cellGameRecordingInit", 0},
      {"cellGameRecordingIsRecording", 0}, {"cellGameRecordingStart", 0},  {"cellGameRecordingIsRecording", 1},
      {"cellGameRecordingPause", 0},       {"cellGameRecordingIsRecording", 0}, {"cellGameRecordingResume", 0},
      {"cellGameRecordingIsRecording", 1}, {"cellGameRecordingEnd", 0},    {"cellGameRecordingIsRecording", kN},
      {"cellGameRecordingInit", 0},        {"cellGameRecordingIsRecording", 0}, {"cellGameRecordingStart", 0},
      {"cellGameRecordingStop", 0},        {"cellGameRecordingIsRecording", 0},
  };
  for (const step& s : steps) EXPECT_EQ(call(s.fn), s.want) << s.fn;
}

TEST_F(Stubs, voice_chat_events_reach_the_remembered_callback_at_the_next_pump) {
  // No callback has been given yet, so the request succeeds without queueing anything; the
  // expected list below has no entry for it.
  EXPECT_EQ(call("cellSysutilAvc2JoinChatRequest"), 0u);  // nothing remembered yet
  EXPECT_EQ(call("cellSysutilAvc2InitParam", {0, 0}), 0u);
  // Stores the callback and userdata used by the later requests, and queues an event of its own.
  EXPECT_EQ(call("cellSysutilAvc2LoadAsync", {0, 0, kCb, 0x77}), 0u);
  EXPECT_EQ(call("cellSysutilAvc2JoinChatRequest"), 0u);
  EXPECT_EQ(call("cellSysutilAvc2LeaveChatRequest"), 0u);
  EXPECT_EQ(call("cellSysutilAvc2UnloadAsync"), 0u);
  EXPECT_TRUE(g_recorded_calls.empty());
  sysutil_pump();
  // Events arrive in request order: 1 for load, 5 for join, 7 for leave and 3 for unload. Each
  // entry is the function, the event, a 0 and the remembered userdata.
  std::vector<std::vector<uint64_t>> want = {{kCb, 1, 0, 0x77}, {kCb, 5, 0, 0x77}, {kCb, 7, 0, 0x77}, {kCb, 3, 0, 0x77}};
  EXPECT_EQ(g_recorded_calls, want);
  // The nonzero preset shows that the 0 read back was written by the call.
  guest_write8(kA, 0xEE);
  EXPECT_EQ(call("cellSysutilAvc2IsMicAttached", {0, kA}), 0u);
  EXPECT_EQ(guest_read8(kA), 0);
  // A null output pointer is accepted and the call still succeeds.
  EXPECT_EQ(call("cellSysutilAvc2IsMicAttached", {0, 0}), 0u);
  for (const char* fn : {"cellSysutilAvc2StartStreaming", "cellSysutilAvc2StopStreaming",
                         "cellSysutilAvc2EnableVoiceDetection"})
    EXPECT_EQ(call(fn), 0u) << fn;
}

TEST(StubRows, rows_and_the_counts_they_bring_to_their_families) {
  // Pairs each function name with the nid under which PS3 programs import it. The numbers are
  // literals, so they do not follow when a name is changed.
  tw_expect_main_rows({
      {"cellBgdlInit", 0xdcdc5136},           {"cellBgdlTerm", 0x6f08436a},
      {"cellBgdlGetInfo", 0x77eb5378},        {"cellBgdlGetList", 0xa52ac9e0},
      {"cellBgdlStartDownload", 0x8b389edb},  {"cellBgdlPauseDownload", 0x1fbdcfe9},
      {"cellBgdlResumeDownload", 0x9b07811b}, {"cellBgdlCancelDownload", 0x36bae796},
      {"cellGameRecordingInit", 0x0e5285c9},  {"cellGameRecordingEnd", 0x15a1d256},
      {"cellGameRecordingStart", 0xab8c74d3}, {"cellGameRecordingStop", 0x18df6629},
      {"cellGameRecordingPause", 0xc2b3dda5}, {"cellGameRecordingResume", 0xd2b5c59f},
      {"cellGameRecordingIsRecording", 0xb5c7d151}, {"cellGameRecordingGetDuration", 0x9b0cc473},
      {"cellOvisInit", 0xb3837da0},           {"cellOvisTerm", 0xc8b87e3c},
      {"cellOvisGetOverlayTableSize", 0x82f294b2}, {"cellOvisCreateOverlay", 0x5f6d4a94},
      {"cellOvisDestroyOverlay", 0xe9dba301}, {"cellOvisInvalidateOverlay", 0xe863d53f},
      {"cellPhotoExportInit", 0x3c5252a9},    {"cellPhotoExportEnd", 0x4cdb0c01},
      {"cellPhotoExportStart", 0xe6039a5a},   {"cellPhotoImportInit", 0xc593ba9f},
      {"cellPhotoImportEnd", 0x787ea0e6},     {"cellPhotoImportStart", 0x97aa4eb6},
      {"cellPrintInit", 0xcfc1c054},          {"cellPrintEnd", 0x82f2d5df},
      {"cellPrintGetPrinterCount", 0x5bbbf776}, {"cellRemotePlayInit", 0xb8831cd8},
      {"cellRemotePlayEnd", 0xe5aef77c},      {"cellRemotePlayIsAvailable", 0x45918089},
      {"cellRemotePlayGetStatus", 0x533f41df}, {"cellScreenShotEnable", 0x9e33ab8f},
      {"cellScreenShotDisable", 0xfc6f4e74},  {"cellScreenShotSetParameter", 0xd3ad63e4},
      {"cellScreenShotSetOverlayImage", 0x7a9c2243}, {"cellSubdisplayInit", 0xd834297d},
      {"cellSubdisplayEnd", 0xdbefa025},      {"cellSubdisplayStart", 0x9c2c053b},
      {"cellSubdisplayStop", 0x5b909cad},     {"cellSubdisplayGetRequiredMemory", 0xe7286273},
      {"cellSubdisplayGetTouchData", 0x83e04ddd}, {"cellSubdisplayIsConnected", 0x64c3a1df},
      {"cellSysutilAvc2InitParam", 0x89456724}, {"cellSysutilAvc2LoadAsync", 0x1d73ab8c},
      {"cellSysutilAvc2UnloadAsync", 0x17481336}, {"cellSysutilAvc2JoinChatRequest", 0x712d51d6},
      {"cellSysutilAvc2LeaveChatRequest", 0x97b2da6a}, {"cellSysutilAvc2StartStreaming", 0x74d22119},
      {"cellSysutilAvc2StopStreaming", 0x04e1e1e4}, {"cellSysutilAvc2EnableVoiceDetection", 0x79b8b170},
      {"cellSysutilAvc2IsMicAttached", 0xa26aa437}, {"cellUsbdInit", 0xd0e766fe},
      {"cellUsbdEnd", 0x35f22ac3},            {"cellUsbdRegisterLdd", 0x359befba},
      {"cellUsbdUnregisterLdd", 0x64951ac7},  {"cellUsbdGetDeviceList", 0xe44603ad},
      {"cellUsbdOpenPipe", 0x254289ac},       {"cellUsbdClosePipe", 0x9763e962},
      {"cellUsbdBulkTransfer", 0xac77eb78},   {"cellUsbdControlTransfer", 0x97cf128e},
      {"cellVideoExportInit", 0x0956e431},    {"cellVideoExportEnd", 0xb30b9584},
      {"cellVideoExportStart", 0x9aeb84f4},   {"cellVideoExportAbort", 0xd20c1b68},
      {"cellVideoExportGetProgress", 0xcd04255c}, {"cellVideoUploadInit", 0xa14f174d},
      {"cellVideoUploadTerm", 0x17f9309e},    {"cellVideoUploadStart", 0x2b3b7e2d},
      {"cellVideoUploadCancel", 0x2733193e},  {"cellVideoUploadGetStatus", 0x5ee7ee08},
  });
  // With these rows the cellGame and cellSysutil prefixes reach their counts (the
  // others are pinned with every library's rows).
  int game = 0, sysutil = 0;
  for (const hle_generated_row* r = hle_generated_rows; r->name; r++) {
    std::string n = r->name;
    // The comparison adds 1 or 0. rfind with position 0 can match at the very start of the name
    // and nowhere else, so it works as a prefix test.
    game += n.rfind("cellGame", 0) == 0;
    sysutil += n.rfind("cellSysutil", 0) == 0;
  }
  // The eight cellGameRecording rows and 24 others make 32; for cellSysutil, the nine Avc2 rows
  // and 16 others make 25. Adding a function under either prefix changes these totals.
  EXPECT_EQ(game, 32);
  EXPECT_EQ(sysutil, 25);
}
}  // namespace
