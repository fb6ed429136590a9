// Utility libraries a port of this game never needs for real: they keep their flags,
// answer queries with nothing and refuse what they cannot do, so the game takes its
// paths for a missing service. Guest callbacks go through the sysutil FIFO.
//
// One table holds each library's tag, its three codes (not initialised, already
// initialised, null pointer) and the state its init and end reset; the handlers
// below are one line each over the table's few patterns.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "system/cell_sysutil.h"

namespace {

// Each value is the index of its library's row in g_util, so the two lists must keep the same
// order; kUtilCount stays last because it sizes the table.
enum util_id {
  kBgdl,
  kGameRec,
  kOvis,
  kPhotoExport,
  kPhotoImport,
  kPrint,
  kRemotePlay,
  kScreenShot,
  kSubdisplay,
  kAvc2,
  kUsbd,
  kVideoExport,
  kVideoUpload,
  kUtilCount
};

// Library state that init and end reset.
std::atomic<bool> g_recording{false};
// The id the next created overlay gets. It is atomic so that guest threads creating overlays at
// once get different ids.
std::atomic<uint32_t> g_next_overlay{1};
// The most registrations held at one time; usbd_register refuses the next one.
constexpr size_t kUsbdDrivers = 8;
std::mutex g_usbd_lock;
std::vector<uint32_t> g_usbd_drivers;  // the registered drivers' records, in order

// The reset functions run from util_init, on the call that really initialises, and from util_end
// on every call.
void reset_recording() { g_recording = false; }
void reset_overlays() { g_next_overlay = 1; }
// Takes g_usbd_lock itself, so it must not be called with that lock held.
void reset_usbd() {
  std::lock_guard<std::mutex> l(g_usbd_lock);
  g_usbd_drivers.clear();
}

// The rows of g_util fill the members in this order and leave out the flag, so each library starts
// uninitialised. A null reset means there is no state to clear.
struct util_library {
  const char* tag;
  uint32_t n, a, p;  // 0: the library has no such code
  void (*reset)();
  std::atomic<bool> initialised{false};
};

// Rows are matched to util_id by position alone: a row added or moved here needs the same change
// in the enum, or handlers answer with another library's codes.
util_library g_util[kUtilCount] = {
    {"[cellBGDL]", 0x80410901, 0x80410902, 0x80410903, nullptr},
    {"[cellGameRecording]", 0x80610701, 0x80610702, 0x80610703, reset_recording},
    {"[cellOvis]", 0x80410701, 0x80410702, 0x80410703, reset_overlays},
    {"[cellPhotoExport]", 0x80610801, 0x80610802, 0, nullptr},
    {"[cellPhotoImport]", 0x80610901, 0x80610902, 0, nullptr},
    {"[cellPrint]", 0x80610a01, 0x80610a02, 0x80610a03, nullptr},
    {"[cellRemotePlay]", 0x80029601, 0x80029602, 0x80029603, nullptr},
    {"[cellScreenshot]", 0, 0, 0, nullptr},
    {"[cellSubdisplay]", 0x80029501, 0x80029502, 0x80029503, nullptr},
    {"[cellSysutilAvc2]", 0, 0, 0, nullptr},
    {"[cellUsbd]", 0x80110001, 0x80110002, 0x80110003, reset_usbd},
    {"[cellVideoExport]", 0x80610501, 0x80610502, 0x80610503, nullptr},
    {"[cellVideoUpload]", 0x8002c101, 0x8002c102, 0x8002c103, nullptr},
};

// A table entry of 0 gives plain 0, the success answer, instead of passing 0 through lv2_err.
uint64_t code(uint32_t c) { return c ? lv2_err(c) : 0; }

uint64_t util_init(util_id id) {
  util_library& L = g_util[id];
  std::printf("%s Init()\n", L.tag);
  // The exchange lets one of several callers win. The others get the "already initialised" code
  // and skip the reset, so a repeated init keeps, for example, the registered USB drivers.
  if (L.initialised.exchange(true)) return code(L.a);
  if (L.reset) L.reset();
  return 0;
}

// word: "End" or "Term", as the function is named.
uint64_t util_end(util_id id, const char* word) {
  util_library& L = g_util[id];
  std::printf("%s %s()\n", L.tag, word);
  L.initialised = false;
  if (L.reset) L.reset();
  return 0;
}

// N before init, else what.
uint64_t util_gate(util_id id, uint64_t what) { return g_util[id].initialised ? what : code(g_util[id].n); }

// The query pattern: N before init, P for a null (or unwritable) out pointer, else
// the u32 value written.
uint64_t util_query(util_id id, uint64_t ea, uint32_t value = 0, bool needs_init = true) {
  // Init is tested before the pointer, so a null pointer before init gets the N code. With
  // needs_init false only the pointer matters.
  const util_library& L = g_util[id];
  if (needs_init && !L.initialised) return code(L.n);
  if (ea == 0 || !guest_range_ok(ea, 4)) return code(L.p);
  guest_write32(uint32_t(ea), value);
  return 0;
}

// A start that cannot be done: the callback hears the refusal at the next pump and
// the call answers it. Args after the refusal as the library hands them.
uint64_t util_refuse_start(util_id id, uint32_t refusal, uint64_t cb, uint64_t a1, uint64_t a2) {
  // The line is printed even when the library is not initialised; in that case the callback hears
  // nothing and only the return value tells.
  std::printf("%s Start() - not supported\n", g_util[id].tag);
  if (!g_util[id].initialised) return code(g_util[id].n);
  const uint64_t args[8] = {lv2_err(refusal), a1, a2, 0, 0, 0, 0, 0};
  // A callback that cannot be queued changes nothing: the start is refused all the same.
  cellSysutilQueueGuestCallbackArgs(uint32_t(cb), args);
  return lv2_err(refusal);
}

// Start and resume both pass true, stop and pause both pass false, so a paused recording looks the
// same as a stopped one. Before init the flag is left alone.
uint64_t rec_set(bool on) {
  if (!g_util[kGameRec].initialised) return code(g_util[kGameRec].n);
  g_recording = on;
  return 0;
}

// Voice chat: the remembered callback and its userdata.
std::mutex g_avc_lock;
// Written and read as a pair under g_avc_lock, so a callback is never posted with another load's
// userdata. A callback of 0 means none.
uint32_t g_avc_cb = 0, g_avc_arg = 0;
// The pair is copied under the lock and queued after its release, so the lock is not held across
// the call into the sysutil queue. The answer is 0 even with no callback or a failed queueing.
uint64_t avc_post(uint32_t event) {
  uint32_t cb, arg;
  {
    std::lock_guard<std::mutex> l(g_avc_lock);
    cb = g_avc_cb;
    arg = g_avc_arg;
  }
  if (cb) {
    // The callback's arguments are the event number, 0 and the remembered userdata.
    const uint64_t args[8] = {event, 0, arg, 0, 0, 0, 0, 0};
    cellSysutilQueueGuestCallbackArgs(cb, args);
  }
  return 0;
}

// Screenshot overlay images: the first free of 4 entries, else the first.
struct overlay_image {
  // Set when an image is stored and not cleared again, not even by cellScreenShotDisable. After
  // four images every later one therefore replaces entry 0.
  bool used = false;
  std::string dir, file;
  int32_t x = 0, y = 0;
};
// The length limit handed to guest_read_string for an overlay's directory and file name.
constexpr size_t kOverlayText = 1023;
std::mutex g_shot_lock;
overlay_image g_shot_images[4];

// Only a null address gives the substitute text; any other address is read as a guest string with
// cap as the limit.
std::string text_or(uint64_t ea, const char* none, size_t cap) {
  return ea ? guest_read_string(uint32_t(ea), cap) : std::string(none);
}

constexpr size_t kLddName = 255;
// rec is the guest address of a driver record whose first word points to the driver's name. The
// name is fetched first so that refused calls are logged too: "null" for an unreadable record, "?"
// for a null name pointer.
uint64_t usbd_register(uint64_t rec) {
  const util_library& L = g_util[kUsbd];
  bool readable = rec && guest_range_ok(rec, 4);
  std::string name = !readable ? "null" : text_or(guest_read32(uint32_t(rec)), "?", kLddName);
  std::printf("[cellUsbd] RegisterLdd(%s)\n", name.c_str());
  if (!L.initialised) return code(L.n);
  std::lock_guard<std::mutex> l(g_usbd_lock);
  // A full list gets the same code as a bad record: with eight drivers held, the ninth
  // registration answers P. Duplicates are not looked for, so one record registered twice takes
  // two places.
  if (!readable || g_usbd_drivers.size() >= kUsbdDrivers) return code(L.p);
  g_usbd_drivers.push_back(uint32_t(rec));
  return 0;
}

uint64_t usbd_unregister(uint64_t rec) {
  if (!g_util[kUsbd].initialised) return code(g_util[kUsbd].n);
  std::lock_guard<std::mutex> l(g_usbd_lock);
  // Only the first match goes, so a record registered twice must be unregistered twice. An unknown
  // record is not an error and answers 0.
  auto it = std::find(g_usbd_drivers.begin(), g_usbd_drivers.end(), uint32_t(rec));
  if (it != g_usbd_drivers.end()) g_usbd_drivers.erase(it);
  return 0;
}

// result is an argument, so it is worked out before the line is printed: in cellGameRecordingStart
// the flag has already changed when "Start()" appears. The line is printed for failures too.
uint64_t logged(const char* line, uint64_t result) {
  std::printf("%s\n", line);
  return result;
}

}  // namespace

// The handlers' common shape: r3..r10 in, each may ignore any of them.
#define UTIL_FN(name, ...)                                                                                         \
  uint64_t name([[maybe_unused]] uint64_t r3, [[maybe_unused]] uint64_t r4, [[maybe_unused]] uint64_t r5,       \
                [[maybe_unused]] uint64_t r6, [[maybe_unused]] uint64_t r7, [[maybe_unused]] uint64_t r8,       \
                [[maybe_unused]] uint64_t r9, [[maybe_unused]] uint64_t r10) {                                  \
    return __VA_ARGS__;                                                                                           \
  }

// ---- background download ----
UTIL_FN(cellBgdlInit, util_init(kBgdl))
TW_HLE_MAIN(cellBgdlInit, cellBgdlInit);
UTIL_FN(cellBgdlTerm, util_end(kBgdl, "Term"))
TW_HLE_MAIN(cellBgdlTerm, cellBgdlTerm);
// Once initialised, GetInfo, Pause, Resume and Cancel all answer 0x80410904 whatever id they are
// given, since StartDownload never creates a download.
UTIL_FN(cellBgdlGetInfo, util_gate(kBgdl, lv2_err(0x80410904)))
TW_HLE_MAIN(cellBgdlGetInfo, cellBgdlGetInfo);
// Writes a count of 0 through r5; the other arguments are ignored.
UTIL_FN(cellBgdlGetList, util_query(kBgdl, r5))
TW_HLE_MAIN(cellBgdlGetList, cellBgdlGetList);
// Refused with its own code, 0x80410905, and no callback is queued.
UTIL_FN(cellBgdlStartDownload, logged("[cellBGDL] StartDownload() - stub", util_gate(kBgdl, lv2_err(0x80410905))))
TW_HLE_MAIN(cellBgdlStartDownload, cellBgdlStartDownload);
UTIL_FN(cellBgdlPauseDownload, util_gate(kBgdl, lv2_err(0x80410904)))
TW_HLE_MAIN(cellBgdlPauseDownload, cellBgdlPauseDownload);
UTIL_FN(cellBgdlResumeDownload, util_gate(kBgdl, lv2_err(0x80410904)))
TW_HLE_MAIN(cellBgdlResumeDownload, cellBgdlResumeDownload);
UTIL_FN(cellBgdlCancelDownload, util_gate(kBgdl, lv2_err(0x80410904)))
TW_HLE_MAIN(cellBgdlCancelDownload, cellBgdlCancelDownload);

// ---- game recording: a recording flag that init and end clear ----
UTIL_FN(cellGameRecordingInit, util_init(kGameRec))
TW_HLE_MAIN(cellGameRecordingInit, cellGameRecordingInit);
// The reset behind util_end clears the recording flag, so a later init does not begin as
// recording.
UTIL_FN(cellGameRecordingEnd, util_end(kGameRec, "End"))
TW_HLE_MAIN(cellGameRecordingEnd, cellGameRecordingEnd);
UTIL_FN(cellGameRecordingStart, logged("[cellGameRecording] Start()", rec_set(true)))
TW_HLE_MAIN(cellGameRecordingStart, cellGameRecordingStart);
UTIL_FN(cellGameRecordingStop, logged("[cellGameRecording] Stop()", rec_set(false)))
TW_HLE_MAIN(cellGameRecordingStop, cellGameRecordingStop);
UTIL_FN(cellGameRecordingPause, rec_set(false))
TW_HLE_MAIN(cellGameRecordingPause, cellGameRecordingPause);
// Sets the flag even when no start came before it; only init is required.
UTIL_FN(cellGameRecordingResume, rec_set(true))
TW_HLE_MAIN(cellGameRecordingResume, cellGameRecordingResume);
// The state comes back as the return value, 1 or 0, not through a pointer; before init the value
// is the N code instead.
UTIL_FN(cellGameRecordingIsRecording, util_gate(kGameRec, g_recording ? 1 : 0))
TW_HLE_MAIN(cellGameRecordingIsRecording, cellGameRecordingIsRecording);
// The duration written is 0 even while the recording flag is set.
UTIL_FN(cellGameRecordingGetDuration, util_query(kGameRec, r3))
TW_HLE_MAIN(cellGameRecordingGetDuration, cellGameRecordingGetDuration);

// ---- overlays: ids counted from 1 after each init ----
UTIL_FN(cellOvisInit, util_init(kOvis))
TW_HLE_MAIN(cellOvisInit, cellOvisInit);
UTIL_FN(cellOvisTerm, util_end(kOvis, "Term"))
TW_HLE_MAIN(cellOvisTerm, cellOvisTerm);
// The size written through r4 is 0, whatever table the game describes.
UTIL_FN(cellOvisGetOverlayTableSize, util_query(kOvis, r4))
TW_HLE_MAIN(cellOvisGetOverlayTableSize, cellOvisGetOverlayTableSize);
uint64_t cellOvisCreateOverlay(uint64_t, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!g_util[kOvis].initialised) return code(g_util[kOvis].n);
  // Tested here although util_query tests it again: the id is taken while util_query's arguments
  // are evaluated, so without this line a bad pointer would use up an id.
  if (r5 == 0 || !guest_range_ok(r5, 4)) return code(g_util[kOvis].p);
  // The first create after init writes 1 through r5, the second 2.
  return util_query(kOvis, r5, g_next_overlay.fetch_add(1));
}
TW_HLE_MAIN(cellOvisCreateOverlay, cellOvisCreateOverlay);
// No overlay is recorded, so any id is accepted, and destroying one does not free its number for
// reuse.
UTIL_FN(cellOvisDestroyOverlay, util_gate(kOvis, 0))
TW_HLE_MAIN(cellOvisDestroyOverlay, cellOvisDestroyOverlay);
UTIL_FN(cellOvisInvalidateOverlay, util_gate(kOvis, 0))
TW_HLE_MAIN(cellOvisInvalidateOverlay, cellOvisInvalidateOverlay);

// ---- photo export and import: refused, the callback hears it ----
UTIL_FN(cellPhotoExportInit, util_init(kPhotoExport))
TW_HLE_MAIN(cellPhotoExportInit, cellPhotoExportInit);
UTIL_FN(cellPhotoExportEnd, util_end(kPhotoExport, "End"))
TW_HLE_MAIN(cellPhotoExportEnd, cellPhotoExportEnd);
// Export takes the callback in r4 and its userdata in r5, and the callback gets (refusal,
// userdata, 0).
UTIL_FN(cellPhotoExportStart, util_refuse_start(kPhotoExport, 0x80610805, r4, uint32_t(r5), 0))
TW_HLE_MAIN(cellPhotoExportStart, cellPhotoExportStart);
UTIL_FN(cellPhotoImportInit, util_init(kPhotoImport))
TW_HLE_MAIN(cellPhotoImportInit, cellPhotoImportInit);
UTIL_FN(cellPhotoImportEnd, util_end(kPhotoImport, "End"))
TW_HLE_MAIN(cellPhotoImportEnd, cellPhotoImportEnd);
// Import differs from export: the callback is in r3, and the userdata from r4 arrives as the third
// argument, (refusal, 0, userdata). Swapping the last two values would hand the game a 0 for its
// userdata.
UTIL_FN(cellPhotoImportStart, util_refuse_start(kPhotoImport, 0x80610905, r3, 0, uint32_t(r4)))
TW_HLE_MAIN(cellPhotoImportStart, cellPhotoImportStart);

// ---- printing: no printers ----
UTIL_FN(cellPrintInit, util_init(kPrint))
TW_HLE_MAIN(cellPrintInit, cellPrintInit);
UTIL_FN(cellPrintEnd, util_end(kPrint, "End"))
TW_HLE_MAIN(cellPrintEnd, cellPrintEnd);
UTIL_FN(cellPrintGetPrinterCount, util_query(kPrint, r3))
TW_HLE_MAIN(cellPrintGetPrinterCount, cellPrintGetPrinterCount);

// ---- remote play ----
UTIL_FN(cellRemotePlayInit, util_init(kRemotePlay))
TW_HLE_MAIN(cellRemotePlayInit, cellRemotePlayInit);
UTIL_FN(cellRemotePlayEnd, util_end(kRemotePlay, "End"))
TW_HLE_MAIN(cellRemotePlayEnd, cellRemotePlayEnd);
// The 0 here is the answer "not available" as well as the absence of an error; nothing is written
// to guest memory.
UTIL_FN(cellRemotePlayIsAvailable, util_gate(kRemotePlay, 0))
TW_HLE_MAIN(cellRemotePlayIsAvailable, cellRemotePlayIsAvailable);
UTIL_FN(cellRemotePlayGetStatus, util_query(kRemotePlay, r3))
TW_HLE_MAIN(cellRemotePlayGetStatus, cellRemotePlayGetStatus);

// ---- screenshots: never taken; the overlay images are remembered ----
UTIL_FN(cellScreenShotEnable, logged("[cellScreenshot] Enable()", 0))
TW_HLE_MAIN(cellScreenShotEnable, cellScreenShotEnable);
UTIL_FN(cellScreenShotDisable, logged("[cellScreenshot] Disable()", 0))
TW_HLE_MAIN(cellScreenShotDisable, cellScreenShotDisable);
// Only a null parameter pointer is refused; the block it points to is not read. The screenshot
// calls have no init, so none of them tests for it.
UTIL_FN(cellScreenShotSetParameter, logged("[cellScreenshot] SetParameter()", r3 ? 0 : lv2_err(CELL_EINVAL)))
TW_HLE_MAIN(cellScreenShotSetParameter, cellScreenShotSetParameter);
uint64_t cellScreenShotSetOverlayImage(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                       uint64_t, uint64_t) {
  // Both strings are read before the null test below, so a refused call still logs which one was
  // "(null)".
  std::string dir = text_or(r3, "(null)", kOverlayText), file = text_or(r4, "(null)", kOverlayText);
  int32_t x = int32_t(r5), y = int32_t(r6);
  std::printf("[cellScreenshot] SetOverlayImage(dir=%s, file=%s, x=%d, y=%d)\n", dir.c_str(), file.c_str(), x, y);
  if (!r3 || !r4) return lv2_err(CELL_EINVAL);
  std::lock_guard<std::mutex> l(g_shot_lock);
  // Entry 0 is the fallback when the loop finds no free entry: images one to four fill entries 0
  // to 3, the fifth overwrites entry 0.
  overlay_image* slot = &g_shot_images[0];
  for (overlay_image& e : g_shot_images)
    if (!e.used) {
      slot = &e;
      break;
    }
  *slot = {true, dir, file, x, y};
  return 0;
}
TW_HLE_MAIN(cellScreenShotSetOverlayImage, cellScreenShotSetOverlayImage);

// ---- sub-display: never connected ----
UTIL_FN(cellSubdisplayInit, util_init(kSubdisplay))
TW_HLE_MAIN(cellSubdisplayInit, cellSubdisplayInit);
UTIL_FN(cellSubdisplayEnd, util_end(kSubdisplay, "End"))
TW_HLE_MAIN(cellSubdisplayEnd, cellSubdisplayEnd);
// Start and stop keep no state: after init either succeeds, in any order and any number of times.
UTIL_FN(cellSubdisplayStart, logged("[cellSubdisplay] Start()", util_gate(kSubdisplay, 0)))
TW_HLE_MAIN(cellSubdisplayStart, cellSubdisplayStart);
UTIL_FN(cellSubdisplayStop, logged("[cellSubdisplay] Stop()", util_gate(kSubdisplay, 0)))
TW_HLE_MAIN(cellSubdisplayStop, cellSubdisplayStop);
// Writes 0x100000, 1 MiB. needs_init is false so that the game can ask for the size before it
// initialises the library; a null pointer still gets the P code.
UTIL_FN(cellSubdisplayGetRequiredMemory, util_query(kSubdisplay, r3, 0x100000, false))
TW_HLE_MAIN(cellSubdisplayGetRequiredMemory, cellSubdisplayGetRequiredMemory);
// Written out because util_query checks and writes only 4 bytes, while this record has 36. It
// keeps the same order of tests: init first, then the pointer.
uint64_t cellSubdisplayGetTouchData(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  constexpr size_t kTouchData = 36;
  const util_library& L = g_util[kSubdisplay];
  if (!L.initialised) return code(L.n);
  if (r3 == 0 || !guest_range_ok(r3, kTouchData)) return code(L.p);
  guest_fill(uint32_t(r3), 0, kTouchData);
  return 0;
}
TW_HLE_MAIN(cellSubdisplayGetTouchData, cellSubdisplayGetTouchData);
UTIL_FN(cellSubdisplayIsConnected, util_gate(kSubdisplay, 0))
TW_HLE_MAIN(cellSubdisplayIsConnected, cellSubdisplayIsConnected);

// ---- voice chat: up and silent; its events reach the remembered callback ----
UTIL_FN(cellSysutilAvc2InitParam, 0)
TW_HLE_MAIN(cellSysutilAvc2InitParam, cellSysutilAvc2InitParam);
uint64_t cellSysutilAvc2LoadAsync(uint64_t, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  {
    // The block ends before avc_post, which takes the same non-recursive mutex; holding it across
    // that call would deadlock.
    std::lock_guard<std::mutex> l(g_avc_lock);
    g_avc_cb = uint32_t(r5);
    g_avc_arg = uint32_t(r6);
  }
  std::printf("[cellSysutilAvc2] LoadAsync: voice chat up, silent\n");
  // The callback is stored first, so event 1 already goes to the new one. Loading with callback 0
  // silences this event and the later ones.
  return avc_post(1);
}
TW_HLE_MAIN(cellSysutilAvc2LoadAsync, cellSysutilAvc2LoadAsync);
// The callback stays remembered after unload, so a join or leave request that follows still posts
// its event to it.
UTIL_FN(cellSysutilAvc2UnloadAsync, avc_post(3))
TW_HLE_MAIN(cellSysutilAvc2UnloadAsync, cellSysutilAvc2UnloadAsync);
UTIL_FN(cellSysutilAvc2JoinChatRequest, avc_post(5))
TW_HLE_MAIN(cellSysutilAvc2JoinChatRequest, cellSysutilAvc2JoinChatRequest);
UTIL_FN(cellSysutilAvc2LeaveChatRequest, avc_post(7))
TW_HLE_MAIN(cellSysutilAvc2LeaveChatRequest, cellSysutilAvc2LeaveChatRequest);
UTIL_FN(cellSysutilAvc2StartStreaming, 0)
TW_HLE_MAIN(cellSysutilAvc2StartStreaming, cellSysutilAvc2StartStreaming);
UTIL_FN(cellSysutilAvc2StopStreaming, 0)
TW_HLE_MAIN(cellSysutilAvc2StopStreaming, cellSysutilAvc2StopStreaming);
UTIL_FN(cellSysutilAvc2EnableVoiceDetection, 0)
TW_HLE_MAIN(cellSysutilAvc2EnableVoiceDetection, cellSysutilAvc2EnableVoiceDetection);
uint64_t cellSysutilAvc2IsMicAttached(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  // One byte is written, 0 for no microphone. A null or unwritable pointer is skipped and the call
  // still succeeds.
  if (r4 && guest_range_ok(r4, 1)) guest_write8(uint32_t(r4), 0);
  return 0;
}
TW_HLE_MAIN(cellSysutilAvc2IsMicAttached, cellSysutilAvc2IsMicAttached);

// ---- USB devices: drivers register, no device ever appears ----
UTIL_FN(cellUsbdInit, util_init(kUsbd))
TW_HLE_MAIN(cellUsbdInit, cellUsbdInit);
// Ending drops all registered drivers, so the game has to register them again after the next init.
UTIL_FN(cellUsbdEnd, util_end(kUsbd, "End"))
TW_HLE_MAIN(cellUsbdEnd, cellUsbdEnd);
UTIL_FN(cellUsbdRegisterLdd, usbd_register(r3))
TW_HLE_MAIN(cellUsbdRegisterLdd, cellUsbdRegisterLdd);
UTIL_FN(cellUsbdUnregisterLdd, usbd_unregister(r3))
TW_HLE_MAIN(cellUsbdUnregisterLdd, cellUsbdUnregisterLdd);
// The count of 0 goes through r5. Registered drivers do not change it, and none of them is ever
// called.
UTIL_FN(cellUsbdGetDeviceList, util_query(kUsbd, r5))
TW_HLE_MAIN(cellUsbdGetDeviceList, cellUsbdGetDeviceList);
// Opening always fails, so there is no valid pipe: close and both transfers answer 0x80110005
// whatever they are given. These four do not test for init.
UTIL_FN(cellUsbdOpenPipe, lv2_err(0x80110004))
TW_HLE_MAIN(cellUsbdOpenPipe, cellUsbdOpenPipe);
UTIL_FN(cellUsbdClosePipe, lv2_err(0x80110005))
TW_HLE_MAIN(cellUsbdClosePipe, cellUsbdClosePipe);
UTIL_FN(cellUsbdBulkTransfer, lv2_err(0x80110005))
TW_HLE_MAIN(cellUsbdBulkTransfer, cellUsbdBulkTransfer);
UTIL_FN(cellUsbdControlTransfer, lv2_err(0x80110005))
TW_HLE_MAIN(cellUsbdControlTransfer, cellUsbdControlTransfer);

// ---- video export and upload: refused ----
UTIL_FN(cellVideoExportInit, util_init(kVideoExport))
TW_HLE_MAIN(cellVideoExportInit, cellVideoExportInit);
UTIL_FN(cellVideoExportEnd, util_end(kVideoExport, "End"))
TW_HLE_MAIN(cellVideoExportEnd, cellVideoExportEnd);
// Same argument layout as photo export: callback in r4, userdata in r5 passed on as the second
// argument.
UTIL_FN(cellVideoExportStart, util_refuse_start(kVideoExport, 0x80610505, r4, uint32_t(r5), 0))
TW_HLE_MAIN(cellVideoExportStart, cellVideoExportStart);
// Succeeds after init with nothing to abort, because each start has already been refused.
UTIL_FN(cellVideoExportAbort, util_gate(kVideoExport, 0))
TW_HLE_MAIN(cellVideoExportAbort, cellVideoExportAbort);
UTIL_FN(cellVideoExportGetProgress, util_query(kVideoExport, r3))
TW_HLE_MAIN(cellVideoExportGetProgress, cellVideoExportGetProgress);
UTIL_FN(cellVideoUploadInit, util_init(kVideoUpload))
TW_HLE_MAIN(cellVideoUploadInit, cellVideoUploadInit);
UTIL_FN(cellVideoUploadTerm, util_end(kVideoUpload, "Term"))
TW_HLE_MAIN(cellVideoUploadTerm, cellVideoUploadTerm);
// Unlike video export, the refusal is only returned; no callback is queued, so the game must act
// on the return value.
UTIL_FN(cellVideoUploadStart, logged("[cellVideoUpload] Start() - not supported",
                                     util_gate(kVideoUpload, lv2_err(0x8002c104))))
TW_HLE_MAIN(cellVideoUploadStart, cellVideoUploadStart);
UTIL_FN(cellVideoUploadCancel, util_gate(kVideoUpload, 0))
TW_HLE_MAIN(cellVideoUploadCancel, cellVideoUploadCancel);
// The status written is 0 at all times, also after a refused start.
UTIL_FN(cellVideoUploadGetStatus, util_query(kVideoUpload, r3))
TW_HLE_MAIN(cellVideoUploadGetStatus, cellVideoUploadGetStatus);
