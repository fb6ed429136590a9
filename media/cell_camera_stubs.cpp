// The libraries the game does not import but the table registers: cellCamera with a
// virtual camera that renders a moving test pattern, and cellGem, cellMic,
// cellVoice, cellMusicDecode, cellMusicDecode2 and cellMusicExport answering that
// no device is there or the operation is not supported.
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/elf_loader.h"
#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "kernel/process.h"
#include "media/cell_camera_stubs.h"
#include "media/media_hle.h"

namespace {
// Handlers name 32-bit library codes; this gives the 64-bit result they return in place of 0.
uint64_t err(uint32_t code) { return lv2_err(code); }

// ---- camera ----
constexpr uint32_t kCamNotInit = 0x80140801, kCamNullAddr = 0x80140803, kCamDisabled = 0x80140805,
                   kCamNotStarted = 0x80140807;
// The width has to stay a multiple of 16, since the renderer fills rows in 16-byte steps and has
// no code for a remainder.
constexpr uint32_t kCamFixedBuffer = 0x3200000, kCamWidth = 640, kCamHeight = 480;
// One byte per pixel: 640 x 480 = 307200. Reads report the same number as their byte count, so the
// buffer and the frame are always the same size.
constexpr uint32_t kCamSize = kCamWidth * kCamHeight;
// These are separate flags, not one state machine: reads look only at started, Close clears open
// and started together, and End clears only init.
std::atomic<bool> g_cam_init{false}, g_cam_open{false}, g_cam_started{false};
// Counts successful reads, not time, so the pattern moves as fast as the game polls.
std::atomic<uint32_t> g_cam_frame{0};
std::atomic<bool> g_cam_reads_logged{false};
std::mutex g_cam_lock;  // the buffer choice and the rendering
// 0 means not chosen yet. Once set, the address stays for the run, because OpenEx has handed it to
// the game and later frames must land in the same place.
uint32_t g_cam_buffer = 0;

// OpenEx, IsAvailable, IsAttached and GetType consult this; Start and the reads do not.
const env_cached<bool> g_cam_enabled{[] { return env_on_unless_0("PS3_CAMERA"); }};

// The fixed address unless the executable was loaded over it; then one block of the
// never-freeing allocator for the rest of the run. 0 when neither is possible.
uint32_t camera_buffer_locked() {
  // Reusing the first choice keeps the address stable; allocating again would move the frames and
  // use up another block that is never freed.
  if (g_cam_buffer) return g_cam_buffer;
  // An answer equal to the start of the range is taken to mean that no loaded segment reaches into
  // it.
  if (ppu_loaded_extent_query(kCamFixedBuffer, uint64_t(kCamFixedBuffer) + kCamSize) == kCamFixedBuffer) {
    g_cam_buffer = kCamFixedBuffer;
  } else {
    // A failed allocation leaves 0 here, so the next open or read tries again instead of
    // remembering the failure.
    g_cam_buffer = guest_bump_alloc(kCamSize, 128);
    if (g_cam_buffer)
      std::printf("[cellCamera] guest 0x%08X lies in a loaded segment; frames at 0x%08X\n", kCamFixedBuffer,
                  g_cam_buffer);
  }
  return g_cam_buffer;
}

// Frame n: a 96-pixel square of 250 moving 5 right and 3 down per frame over
// alternating gradients.
void camera_render_locked(uint32_t n) {
  uint32_t buf = camera_buffer_locked();
  // Range check and commit both come before the host pointer is used, since the loops below write
  // through it with no checks of their own. When one of them fails nothing is drawn.
  if (!buf || !guest_range_ok(buf, kCamSize) || !guest_commit_range(buf, kCamSize)) return;
  uint8_t* px = guest_host_ptr(buf);
  // Row templates: the column gradient g where a row shows it (odd columns of even
  // rows, 255 - g in even columns of odd rows), zero where the row gradient goes.
  alignas(16) static uint8_t even_row[kCamWidth], odd_row[kCamWidth];
  // A plain bool is enough because rendering happens under g_cam_lock. The templates depend only
  // on the frame width, so they are built once and serve all later frames.
  static bool ready = false;
  if (!ready) {
    for (uint32_t c = 0; c < kCamWidth; ++c) {
      // Scales the column to 0-254: column 1 gives 0, column 320 gives 127 and column 639 gives
      // 254. An odd row shows the reverse, so its column 320 holds 255 - 127 = 128.
      uint8_t g = uint8_t(c * 255 / kCamWidth);
      even_row[c] = c & 1 ? g : 0;
      odd_row[c] = c & 1 ? 0 : uint8_t(255 - g);
    }
    ready = true;
  }
  // x86 is little-endian, so the low byte of a 16-bit lane is the even column: 0x00FF keeps
  // columns 0, 2, 4 and so on, 0xFF00 keeps 1, 3, 5 and so on.
  const __m128i even_cols = _mm_set1_epi16(0x00FF), odd_cols = _mm_set1_epi16(int16_t(0xFF00));
  // 544 is 640 - 96 and 384 is 480 - 96, so the square stays inside the frame and its memset
  // cannot run past a row. Frame 109 gives x0 = 545 % 544 = 1 and y0 = 327: the square jumps back
  // to the left edge while it is still moving down.
  uint32_t x0 = (n * 5) % 544, y0 = (n * 3) % 384;
  for (uint32_t r = 0; r < kCamHeight; ++r) {
    uint8_t* row = px + r * kCamWidth;
    // The row gradient is one value for the whole row, from 0 at the top to 254 at row 479. The
    // cast to char only satisfies the intrinsic; the bit pattern is unchanged.
    const __m128i h = _mm_set1_epi8(char(r * 255 / kCamHeight));
    const uint8_t* tmpl = r & 1 ? odd_row : even_row;
    // The mask keeps the row gradient exactly in the columns where this row's template is zero, so
    // the OR below interleaves the two gradients without mixing their bits. Changing the parity
    // here means changing it in the templates too.
    const __m128i hmask = _mm_and_si128(h, r & 1 ? odd_cols : even_cols);
    for (uint32_t c = 0; c < kCamWidth; c += 16) {
      // The aligned load relies on the templates' alignas(16) and on c moving in steps of 16; the
      // store is unaligned because nothing here guarantees the alignment of the guest buffer's
      // host address.
      __m128i t = _mm_load_si128(reinterpret_cast<const __m128i*>(tmpl + c));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + c), _mm_or_si128(t, hmask));
    }
    // Has to follow the gradient loop, which has just overwritten this whole row; drawn earlier,
    // the square would be lost.
    if (r >= y0 && r < y0 + 96) std::memset(row + x0, 250, 96);
  }
  // The pixels went in through a raw host pointer and not the guest_write helpers, so the write is
  // announced here, once, after the last row.
  guest_notify_written(buf, kCamSize);
}

// Shared by Read and ReadEx. It returns an error code or 0, and sets the frame number only on
// success.
uint64_t camera_read(uint32_t* frame) {
  if (!g_cam_started.load()) return err(kCamNotStarted);
  std::lock_guard<std::mutex> g(g_cam_lock);
  // The number is taken under the lock so that it matches the picture drawn with it, even when two
  // threads read at once. The first frame after a reset is 1, not 0. All frames share one buffer,
  // so the next read overwrites this picture.
  uint32_t n = g_cam_frame.fetch_add(1) + 1;
  camera_render_locked(n);
  *frame = n;
  return 0;
}

// ---- gem ----
constexpr uint32_t kGemNotInit = 0x80121801, kGemAlreadyInit = 0x80121802, kGemBadArg = 0x80121803,
                   kGemNotConnected = 0x80121804;
std::atomic<bool> g_gem_init{false};
// Controllers the game asked for in cellGemInit, capped at 4; GetInfo reports the number back.
std::atomic<uint32_t> g_gem_count{0};

// ---- mic ----
constexpr uint32_t kMicNotInit = 0x80140101, kMicAlreadyInit = 0x80140102, kMicNullAddr = 0x80140103,
                   kMicNoDevice = 0x80140104;
std::atomic<bool> g_mic_init{false};

// ---- voice ----
constexpr uint32_t kVoiceNotInit = 0x80310801, kVoiceAlreadyInit = 0x80310802, kVoiceNullAddr = 0x80310803,
                   kVoiceBadPort = 0x80310804, kVoiceNoPort = 0x80310805, kVoiceNotFound = 0x80310807,
                   kVoiceNoDevice = 0x80310812;
// Bytes copied in by CreatePort and out by GetPortInfo; UpdatePort changes only some of bytes
// 4-15.
constexpr uint32_t kVoiceParamSize = 36;
struct VoicePort {
  uint32_t in_use;
  uint8_t param[kVoiceParamSize];  // guest byte order
};
// Guards both the init flag and the port table, so a handler checks the library state and touches
// a port in one step, with no End or DeletePort in between.
std::mutex g_voice_lock;
bool g_voice_init = false;
// The index is the port id the game receives.
VoicePort g_voice[16];

// ---- music ----
std::atomic<bool> g_md_init{false}, g_md2_init{false}, g_mexp_init{false};
}  // namespace

// ---- cellCamera ----

uint64_t cellCameraInit(MEDIA_HLE_ARGS) {
  // Prints the preferred address; the buffer is not chosen until the first open or read, and
  // OpenEx logs the address really used.
  std::printf("[cellCamera] Init (virtual EyeToy2, RAW8 %ux%u @ guest 0x%08X)\n", kCamWidth, kCamHeight,
              kCamFixedBuffer);
  g_cam_init.store(true);
  return 0;
}
TW_HLE_MAIN(cellCameraInit, cellCameraInit);

uint64_t cellCameraEnd(MEDIA_HLE_ARGS) {
  g_cam_init.store(false);
  return 0;
}
TW_HLE_MAIN(cellCameraEnd, cellCameraEnd);

uint64_t cellCameraOpenEx(MEDIA_HLE_ARGS) {
  guest_ptr<uint8_t> info(r4);
  // 56 bytes cover the last word written below, at offset 52. This check comes before the enabled
  // check, so a bad record is reported as such even with the camera switched off.
  if (!info || !info.valid(56)) return err(kCamNullAddr);
  if (!g_cam_enabled.get()) return err(kCamDisabled);
  uint32_t buf;
  {
    std::lock_guard<std::mutex> g(g_cam_lock);
    buf = camera_buffer_locked();
  }
  uint32_t a = info.addr();
  // Pairs of byte offset and value. The buffer address goes in three times, at 12, 48 and 52;
  // offsets 0, 4, 8, 36 and 40 are not in the table and keep what the game put there.
  const uint32_t words[][2] = {{12, buf}, {16, kCamSize}, {20, kCamWidth}, {24, kCamHeight}, {28, 0},
                               {32, 0x00EE7031}, {44, 0}, {48, buf}, {52, buf}};
  for (const auto& w : words) guest_write32(a + w[0], w[1]);
  g_cam_open.store(true);
  std::printf("[cellCamera] OpenEx -> virtual frames at 0x%08X\n", buf);
  return 0;
}
TW_HLE_MAIN(cellCameraOpenEx, cellCameraOpenEx);
// Open shares the handler and so also takes the address of the record in r4.
TW_HLE_MAIN(cellCameraOpen, cellCameraOpenEx);

uint64_t cellCameraGetBufferSize(MEDIA_HLE_ARGS) { return kCamSize; }
TW_HLE_MAIN(cellCameraGetBufferSize, cellCameraGetBufferSize);

uint64_t cellCameraClose(MEDIA_HLE_ARGS) {
  g_cam_open.store(false);
  // Closing also stops, so a read after Close gets kCamNotStarted until Start is called again.
  g_cam_started.store(false);
  return 0;
}
TW_HLE_MAIN(cellCameraClose, cellCameraClose);

// Also registered for several cellMic calls further down. For cellMicIsAttached and cellMicIsOpen
// the 0 is an answer, no, and not just success.
uint64_t media_stub_ok(MEDIA_HLE_ARGS) { return 0; }
TW_HLE_MAIN(cellCameraReset, media_stub_ok);
TW_HLE_MAIN(cellCameraSetAttribute, media_stub_ok);
TW_HLE_MAIN(cellCameraSetNotifyCallback, media_stub_ok);
TW_HLE_MAIN(cellCameraRemoveNotifyCallback, media_stub_ok);

uint64_t cellCameraStart(MEDIA_HLE_ARGS) {
  g_cam_started.store(true);
  return 0;
}
TW_HLE_MAIN(cellCameraStart, cellCameraStart);
uint64_t cellCameraStop(MEDIA_HLE_ARGS) {
  g_cam_started.store(false);
  return 0;
}
TW_HLE_MAIN(cellCameraStop, cellCameraStop);

uint64_t cellCameraRead(MEDIA_HLE_ARGS) {
  guest_ptr<uint32_t> frame_out(r4), bytes_out(r5);
  uint32_t n = 0;
  // On failure both outputs are left untouched.
  if (uint64_t e = camera_read(&n)) return e;
  // The exchange lets exactly one caller see false, so the line is printed once even when several
  // threads read.
  if (!g_cam_reads_logged.exchange(true)) std::printf("[cellCamera] frame reads begin\n");
  frame_out.put(n);
  bytes_out.put(kCamSize);
  return 0;
}
TW_HLE_MAIN(cellCameraRead, cellCameraRead);

// Delivers the same two numbers as Read, but as consecutive words of one record. The frame is
// rendered and counted before the record is looked at, so a null record still advances the
// pattern.
uint64_t cellCameraReadEx(MEDIA_HLE_ARGS) {
  guest_ptr<uint32_t> rec(r4);
  uint32_t n = 0;
  if (uint64_t e = camera_read(&n)) return e;
  if (rec && rec.valid(2)) {
    rec.store(n);
    (rec + 1).store(kCamSize);
  }
  return 0;
}
TW_HLE_MAIN(cellCameraReadEx, cellCameraReadEx);

uint64_t cellCameraIsAvailable(MEDIA_HLE_ARGS) { return g_cam_enabled.get() ? 1 : 0; }
TW_HLE_MAIN(cellCameraIsAvailable, cellCameraIsAvailable);
TW_HLE_MAIN(cellCameraIsAttached, cellCameraIsAvailable);
uint64_t cellCameraIsOpen(MEDIA_HLE_ARGS) { return g_cam_open.load() ? 1 : 0; }
TW_HLE_MAIN(cellCameraIsOpen, cellCameraIsOpen);
uint64_t cellCameraIsStarted(MEDIA_HLE_ARGS) { return g_cam_started.load() ? 1 : 0; }
TW_HLE_MAIN(cellCameraIsStarted, cellCameraIsStarted);

uint64_t cellCameraGetType(MEDIA_HLE_ARGS) {
  guest_ptr<uint32_t> type(r4);
  if (!type || !type.valid()) return err(kCamNullAddr);
  type.store(g_cam_enabled.get() ? 2 : 0);
  return 0;
}
TW_HLE_MAIN(cellCameraGetType, cellCameraGetType);

// The attribute asked for is not examined: they all read back as 128 and 0, whatever SetAttribute
// was given.
uint64_t cellCameraGetAttribute(MEDIA_HLE_ARGS) {
  guest_ptr<uint32_t>(r5).put(128);
  guest_ptr<uint32_t>(r6).put(0);
  return 0;
}
TW_HLE_MAIN(cellCameraGetAttribute, cellCameraGetAttribute);

uint64_t cellCameraSetNotifyEventQueue2(MEDIA_HLE_ARGS) { return g_cam_init.load() ? 0 : err(kCamNotInit); }
TW_HLE_MAIN(cellCameraSetNotifyEventQueue2, cellCameraSetNotifyEventQueue2);
TW_HLE_MAIN(cellCameraRemoveNotifyEventQueue2, cellCameraSetNotifyEventQueue2);

// ---- cellGem ----

uint64_t cellGemInit(MEDIA_HLE_ARGS) {
  std::printf("[cellGem] Init()\n");
  if (g_gem_init.load()) return err(kGemAlreadyInit);
  guest_ptr<uint32_t> attr(r3);
  // Two words are needed because the count is the second one.
  if (!attr || !attr.valid(2)) return err(kGemBadArg);
  // A request for 7 is stored as 4. The count goes in before the init flag, so a thread that sees
  // the library initialised also sees its count.
  g_gem_count.store(std::min((attr + 1).load(), 4u));
  g_gem_init.store(true);
  return 0;
}
TW_HLE_MAIN(cellGemInit, cellGemInit);

uint64_t cellGemEnd(MEDIA_HLE_ARGS) {
  std::printf("[cellGem] End()\n");
  g_gem_init.store(false);
  return 0;
}
TW_HLE_MAIN(cellGemEnd, cellGemEnd);

uint64_t cellGemGetInfo(MEDIA_HLE_ARGS) {
  if (!g_gem_init.load()) return err(kGemNotInit);
  guest_ptr<uint8_t> info(r3);
  if (!info || !info.valid(40)) return err(kGemBadArg);
  uint8_t rec[40] = {};
  // Guest words are big-endian, so byte 3 is the low byte of the first word, which then reads as
  // the count; at most 4, it fits in one byte. The other words stay 0.
  rec[3] = uint8_t(g_gem_count.load());
  guest_write_bytes(info.addr(), rec, sizeof rec);
  return 0;
}
TW_HLE_MAIN(cellGemGetInfo, cellGemGetInfo);

uint64_t cellGemGetState(MEDIA_HLE_ARGS) {
  if (!g_gem_init.load()) return err(kGemNotInit);
  // r6 is only tested for zero, to choose the error; no state is written.
  return err(r6 ? kGemNotConnected : kGemBadArg);
}
TW_HLE_MAIN(cellGemGetState, cellGemGetState);

uint64_t cellGemGetHue(MEDIA_HLE_ARGS) {
  if (!g_gem_init.load()) return err(kGemNotInit);
  return err(r4 ? kGemNotConnected : kGemBadArg);
}
TW_HLE_MAIN(cellGemGetHue, cellGemGetHue);

// 1 means yes here, so after Init every hue is reported as trackable.
uint64_t cellGemIsTrackableHue(MEDIA_HLE_ARGS) { return g_gem_init.load() ? 1 : err(kGemNotInit); }
TW_HLE_MAIN(cellGemIsTrackableHue, cellGemIsTrackableHue);

uint64_t cellGemCalibrate(MEDIA_HLE_ARGS) { return err(g_gem_init.load() ? kGemNotConnected : kGemNotInit); }
TW_HLE_MAIN(cellGemCalibrate, cellGemCalibrate);

uint64_t cellGemGetStatusFlags(MEDIA_HLE_ARGS) {
  if (!g_gem_init.load()) return err(kGemNotInit);
  guest_ptr<uint64_t> flags(r4);
  if (!flags || !flags.valid()) return err(kGemBadArg);
  flags.store(0);
  return 0;
}
TW_HLE_MAIN(cellGemGetStatusFlags, cellGemGetStatusFlags);

// Shared by the calls that need nothing but an initialised library.
uint64_t media_gem_ok(MEDIA_HLE_ARGS) { return g_gem_init.load() ? 0 : err(kGemNotInit); }
TW_HLE_MAIN(cellGemTrackHues, media_gem_ok);
TW_HLE_MAIN(cellGemUpdateStart, media_gem_ok);
TW_HLE_MAIN(cellGemUpdateFinish, media_gem_ok);
TW_HLE_MAIN(cellGemReset, media_gem_ok);
TW_HLE_MAIN(cellGemEnableMagnetometer, media_gem_ok);
TW_HLE_MAIN(cellGemEnableCameraPitchAngleCorrection, media_gem_ok);

// Works before Init as well. Versions 1 and 2 get 0x120000, 3 and 4 get 0x140000, and other
// values, 0 included, are refused.
uint64_t cellGemGetMemorySize(MEDIA_HLE_ARGS) {
  if (r3 == 1 || r3 == 2) return 0x120000;
  if (r3 == 3 || r3 == 4) return 0x140000;
  return err(kGemBadArg);
}
TW_HLE_MAIN(cellGemGetMemorySize, cellGemGetMemorySize);

// ---- cellMic ----

uint64_t cellMicInit(MEDIA_HLE_ARGS) {
  std::printf("[cellMic] Init()\n");
  // Test and set in one step, so of two threads calling Init together only one succeeds.
  if (g_mic_init.exchange(true)) return err(kMicAlreadyInit);
  return 0;
}
TW_HLE_MAIN(cellMicInit, cellMicInit);

uint64_t cellMicEnd(MEDIA_HLE_ARGS) {
  std::printf("[cellMic] End()\n");
  g_mic_init.store(false);
  return 0;
}
TW_HLE_MAIN(cellMicEnd, cellMicEnd);

// Fails the same way whether or not Init was called.
uint64_t cellMicOpen(MEDIA_HLE_ARGS) {
  std::printf("[cellMic] Open(%d) - no device\n", int32_t(r3));
  return err(kMicNoDevice);
}
TW_HLE_MAIN(cellMicOpen, cellMicOpen);

uint64_t media_mic_no_device(MEDIA_HLE_ARGS) { return err(kMicNoDevice); }
TW_HLE_MAIN(cellMicStart, media_mic_no_device);
TW_HLE_MAIN(cellMicClose, media_stub_ok);
TW_HLE_MAIN(cellMicStop, media_stub_ok);
TW_HLE_MAIN(cellMicIsAttached, media_stub_ok);
TW_HLE_MAIN(cellMicIsOpen, media_stub_ok);
TW_HLE_MAIN(cellMicSetSignalAttr, media_stub_ok);

// Always fails, but first sets the count to 0 when the pointer is usable, so a caller that ignores
// the error finds no bytes to process.
uint64_t cellMicRead(MEDIA_HLE_ARGS) {
  guest_ptr<uint32_t> n(r6);
  if (!n || !n.valid()) return err(kMicNoDevice);
  n.store(0);
  return err(kMicNoDevice);
}
TW_HLE_MAIN(cellMicRead, cellMicRead);

uint64_t cellMicGetDeviceAttr(MEDIA_HLE_ARGS) { return err(r4 ? kMicNoDevice : kMicNullAddr); }
TW_HLE_MAIN(cellMicGetDeviceAttr, cellMicGetDeviceAttr);

uint64_t cellMicGetType(MEDIA_HLE_ARGS) {
  guest_ptr<uint32_t> out(r4);
  if (!out || !out.valid()) return err(kMicNullAddr);
  out.store(0);
  return 0;
}
TW_HLE_MAIN(cellMicGetType, cellMicGetType);
// Shares the handler: type and signal state are both a single word of 0 written through r4.
TW_HLE_MAIN(cellMicGetSignalState, cellMicGetType);

uint64_t cellMicGetDeviceGUID(MEDIA_HLE_ARGS) {
  guest_ptr<uint64_t> out(r4);
  if (!out || !out.valid()) return err(kMicNullAddr);
  out.store(0);
  return 0;
}
TW_HLE_MAIN(cellMicGetDeviceGUID, cellMicGetDeviceGUID);

uint64_t cellMicSetNotifyCallback(MEDIA_HLE_ARGS) { return g_mic_init.load() ? 0 : err(kMicNotInit); }
TW_HLE_MAIN(cellMicSetNotifyCallback, cellMicSetNotifyCallback);

// ---- cellVoice ----

uint64_t cellVoiceInit(MEDIA_HLE_ARGS) {
  std::printf("[cellVoice] Init()\n");
  std::lock_guard<std::mutex> g(g_voice_lock);
  if (g_voice_init) return err(kVoiceAlreadyInit);
  // End leaves the table alone, so clearing it here is what keeps ports of an earlier session from
  // showing up as in use.
  std::memset(g_voice, 0, sizeof g_voice);
  g_voice_init = true;
  return 0;
}
TW_HLE_MAIN(cellVoiceInit, cellVoiceInit);

uint64_t cellVoiceEnd(MEDIA_HLE_ARGS) {
  std::printf("[cellVoice] End()\n");
  std::lock_guard<std::mutex> g(g_voice_lock);
  // Dropping the flag is enough to retire the ports, because the port handlers test it before they
  // look at the table.
  g_voice_init = false;
  return 0;
}
TW_HLE_MAIN(cellVoiceEnd, cellVoiceEnd);

uint64_t cellVoiceCreatePort(MEDIA_HLE_ARGS) {
  guest_ptr<uint8_t> param(r3);
  guest_ptr<uint32_t> id_out(r4);
  std::lock_guard<std::mutex> g(g_voice_lock);
  if (!g_voice_init) return err(kVoiceNotInit);
  // Checked before the search, so a bad pointer takes no slot and is reported even when all 16 are
  // in use.
  if (!param || !param.valid(kVoiceParamSize) || !id_out || !id_out.valid()) return err(kVoiceNullAddr);
  // Takes the lowest free slot, so ids are reused: with ports 0-5 in use, deleting 3 makes the
  // next create return 3.
  for (uint32_t p = 0; p < 16; ++p)
    if (!g_voice[p].in_use) {
      g_voice[p].in_use = 1;
      guest_read_bytes(param.addr(), g_voice[p].param, kVoiceParamSize);
      id_out.store(p);
      return 0;
    }
  return err(kVoiceNoPort);
}
TW_HLE_MAIN(cellVoiceCreatePort, cellVoiceCreatePort);

namespace {
// The full 64-bit register is compared before it is used as an index, so 0x100000002 is refused
// and not cut down to port 2. The caller holds g_voice_lock.
bool voice_in_use(uint64_t port) { return port <= 15 && g_voice[port].in_use; }
// The common checks of the port calls (lock held): 0 when they pass.
uint32_t voice_port_check(uint64_t port) {
  // The init test comes first because the table can still hold ports after End. The result is the
  // bare 32-bit code, which callers pass through err().
  if (!g_voice_init) return kVoiceNotInit;
  return voice_in_use(port) ? 0 : kVoiceBadPort;
}
}  // namespace

uint64_t cellVoiceDeletePort(MEDIA_HLE_ARGS) {
  std::lock_guard<std::mutex> g(g_voice_lock);
  if (uint32_t e = voice_port_check(r3)) return err(e);
  // Clears the parameters along with in_use, and the slot is free for the next create.
  g_voice[r3] = {};
  return 0;
}
TW_HLE_MAIN(cellVoiceDeletePort, cellVoiceDeletePort);

uint64_t media_voice_ok(MEDIA_HLE_ARGS) {
  std::lock_guard<std::mutex> g(g_voice_lock);
  return g_voice_init ? 0 : err(kVoiceNotInit);
}
TW_HLE_MAIN(cellVoiceConnectIPortToOPort, media_voice_ok);
TW_HLE_MAIN(cellVoiceDisconnectIPortFromOPort, media_voice_ok);
TW_HLE_MAIN(cellVoiceSetNotifyEventType, media_voice_ok);
TW_HLE_MAIN(cellVoiceSetCallback, media_voice_ok);

uint64_t cellVoiceStart(MEDIA_HLE_ARGS) {
  std::printf("[cellVoice] Start()\n");
  // Takes g_voice_lock itself, so it must not be called with the lock held: std::mutex is not
  // recursive.
  return media_voice_ok(r3, r4, r5, r6, r7, r8, r9, r10);
}
TW_HLE_MAIN(cellVoiceStart, cellVoiceStart);
uint64_t cellVoiceStop(MEDIA_HLE_ARGS) {
  std::printf("[cellVoice] Stop()\n");
  return media_voice_ok(r3, r4, r5, r6, r7, r8, r9, r10);
}
TW_HLE_MAIN(cellVoiceStop, cellVoiceStop);

// Volume and mute settings are accepted for a live port but not stored.
uint64_t media_voice_port_ok(MEDIA_HLE_ARGS) {
  std::lock_guard<std::mutex> g(g_voice_lock);
  if (uint32_t e = voice_port_check(r3)) return err(e);
  return 0;
}
TW_HLE_MAIN(cellVoiceSetMuteFlag, media_voice_port_ok);
TW_HLE_MAIN(cellVoiceSetVolume, media_voice_port_ok);

uint64_t cellVoiceGetPortInfo(MEDIA_HLE_ARGS) {
  guest_ptr<uint8_t> info(r4);
  std::lock_guard<std::mutex> g(g_voice_lock);
  if (uint32_t e = voice_port_check(r3)) return err(e);
  if (!info || !info.valid(kVoiceParamSize)) return err(kVoiceNullAddr);
  // Returns the block given at creation with later UpdatePort changes. It is kept in guest byte
  // order, so it is copied without conversion.
  guest_write_bytes(info.addr(), g_voice[r3].param, kVoiceParamSize);
  return 0;
}
TW_HLE_MAIN(cellVoiceGetPortInfo, cellVoiceGetPortInfo);

uint64_t cellVoiceWriteToIPort(MEDIA_HLE_ARGS) {
  std::lock_guard<std::mutex> g(g_voice_lock);
  if (uint32_t e = voice_port_check(r3)) return err(e);
  // Reports 0 bytes transferred. This suits both users of the handler: a write consumed nothing, a
  // read delivered nothing.
  guest_ptr<uint32_t>(r5).put(0);
  return 0;
}
TW_HLE_MAIN(cellVoiceWriteToIPort, cellVoiceWriteToIPort);
TW_HLE_MAIN(cellVoiceReadFromOPort, cellVoiceWriteToIPort);

uint64_t cellVoiceResetPort(MEDIA_HLE_ARGS) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true))
    std::printf("[cellVoice] ResetPort(%u): no voice buffers to flush (stub)\n", uint32_t(r3));
  std::lock_guard<std::mutex> g(g_voice_lock);
  if (!g_voice_init) return err(kVoiceNotInit);
  // The checks are spelled out here because an unknown port gives kVoiceNotFound in this call,
  // where voice_port_check would give kVoiceBadPort.
  return voice_in_use(r3) ? 0 : err(kVoiceNotFound);
}
TW_HLE_MAIN(cellVoiceResetPort, cellVoiceResetPort);

uint64_t cellVoiceUpdatePort(MEDIA_HLE_ARGS) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true))
    std::printf("[cellVoice] UpdatePort(%u): parameters stored, no voice processing\n", uint32_t(r3));
  guest_ptr<uint8_t> param(r4);
  std::lock_guard<std::mutex> g(g_voice_lock);
  if (!g_voice_init) return err(kVoiceNotInit);
  // 16 bytes suffice since nothing beyond them is updated. A bad pointer is reported before an
  // unknown port.
  if (!param || !param.valid(16)) return err(kVoiceNoPort);
  if (!voice_in_use(r3)) return err(kVoiceNotFound);
  uint8_t fresh[16];
  guest_read_bytes(param.addr(), fresh, sizeof fresh);
  uint8_t* stored = g_voice[r3].param;
  // Bytes 0-3 are a big-endian word: 00 00 00 02 gives 2. The type comes from the stored block,
  // not from the new one, so an update cannot change what kind of port this is.
  uint32_t type = uint32_t(stored[0]) << 24 | uint32_t(stored[1]) << 16 | uint32_t(stored[2]) << 8 | stored[3];
  // Bytes 4-11 are replaced for all types and 12-15 only for types 2 and 4; bytes 0-3 and 16-35
  // stay as they were at creation.
  std::memcpy(stored + 4, fresh + 4, 8);
  if (type == 2 || type == 4) std::memcpy(stored + 12, fresh + 12, 4);
  return 0;
}
TW_HLE_MAIN(cellVoiceUpdatePort, cellVoiceUpdatePort);

uint64_t cellVoiceGetSignalState(MEDIA_HLE_ARGS) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true))
    std::printf("[cellVoice] GetSignalState(%u, attr=%u): no microphone -> DEVICE_NOT_PRESENT\n", uint32_t(r3),
                uint32_t(r4));
  std::lock_guard<std::mutex> g(g_voice_lock);
  if (!g_voice_init) return err(kVoiceNotInit);
  // A live port still ends in an error, and r4 is used only for the log line.
  return err(voice_in_use(r3) ? kVoiceNoDevice : kVoiceNotFound);
}
TW_HLE_MAIN(cellVoiceGetSignalState, cellVoiceGetSignalState);

// ---- cellMusicDecode and cellMusicDecode2 ----
// One family of handlers for both: base is the library's first code (0x80310d01 or
// 0x80310d11), its not-initialised code; +1 already initialised, +2 null address,
// +3 no data.

namespace {
// The flag is both test and set, so a second Init without a Finalize or Finish returns base + 1,
// for instance 0x80310d12 for cellMusicDecode2.
uint64_t md_init(std::atomic<bool>& flag, uint32_t base, const char* tag) {
  std::printf("[%s] Init()\n", tag);
  return flag.exchange(true) ? err(base + 1) : 0;
}
// The init check comes before the address check, and success always writes status 0.
uint64_t md_status(std::atomic<bool>& flag, uint32_t base, uint64_t addr) {
  if (!flag.load()) return err(base);
  guest_ptr<uint32_t> out(addr);
  if (!out || !out.valid()) return err(base + 2);
  out.store(0);
  return 0;
}
// Never succeeds once initialised: a good address gets a count of 0 and then base + 3. A bad
// address also gives base + 3 here, not the base + 2 of md_status.
uint64_t md_read(std::atomic<bool>& flag, uint32_t base, uint64_t addr) {
  if (!flag.load()) return err(base);
  guest_ptr<uint32_t> out(addr);
  if (!out || !out.valid()) return err(base + 3);
  out.store(0);
  return err(base + 3);
}
// For calls that have nothing to write: base before Init, base + 3 after it.
uint64_t md_no_data(std::atomic<bool>& flag, uint32_t base) { return err(flag.load() ? base + 3 : base); }
constexpr uint32_t kMd = 0x80310d01, kMd2 = 0x80310d11;
}  // namespace

uint64_t cellMusicDecode2Init(MEDIA_HLE_ARGS) { return md_init(g_md2_init, kMd2, "cellMusicDecode2"); }
TW_HLE_MAIN(cellMusicDecode2Init, cellMusicDecode2Init);
uint64_t cellMusicDecodeInit(MEDIA_HLE_ARGS) { return md_init(g_md_init, kMd, "cellMusicDecode"); }
TW_HLE_MAIN(cellMusicDecodeInit, cellMusicDecodeInit);

uint64_t cellMusicDecode2Finalize(MEDIA_HLE_ARGS) {
  std::printf("[cellMusicDecode2] Finalize()\n");
  g_md2_init.store(false);
  return 0;
}
TW_HLE_MAIN(cellMusicDecode2Finalize, cellMusicDecode2Finalize);
uint64_t cellMusicDecodeFinish(MEDIA_HLE_ARGS) {
  std::printf("[cellMusicDecode] Finish()\n");
  g_md_init.store(false);
  return 0;
}
TW_HLE_MAIN(cellMusicDecodeFinish, cellMusicDecodeFinish);

uint64_t cellMusicDecode2GetDecodeStatus(MEDIA_HLE_ARGS) { return md_status(g_md2_init, kMd2, r3); }
TW_HLE_MAIN(cellMusicDecode2GetDecodeStatus, cellMusicDecode2GetDecodeStatus);
uint64_t cellMusicDecodeGetDecodeStatus(MEDIA_HLE_ARGS) { return md_status(g_md_init, kMd, r3); }
TW_HLE_MAIN(cellMusicDecodeGetDecodeStatus, cellMusicDecodeGetDecodeStatus);

uint64_t cellMusicDecode2Read(MEDIA_HLE_ARGS) { return md_read(g_md2_init, kMd2, r4); }
TW_HLE_MAIN(cellMusicDecode2Read, cellMusicDecode2Read);
uint64_t cellMusicDecodeRead(MEDIA_HLE_ARGS) { return md_read(g_md_init, kMd, r4); }
TW_HLE_MAIN(cellMusicDecodeRead, cellMusicDecodeRead);

uint64_t media_md2_no_data(MEDIA_HLE_ARGS) { return md_no_data(g_md2_init, kMd2); }
TW_HLE_MAIN(cellMusicDecode2SetDecodeCommand, media_md2_no_data);
TW_HLE_MAIN(cellMusicDecode2GetSelectionContext, media_md2_no_data);
TW_HLE_MAIN(cellMusicDecode2SetSelectionContext, media_md2_no_data);
uint64_t media_md_no_data(MEDIA_HLE_ARGS) { return md_no_data(g_md_init, kMd); }
TW_HLE_MAIN(cellMusicDecodeSetDecodeCommand, media_md_no_data);
TW_HLE_MAIN(cellMusicDecodeGetSelectionContext, media_md_no_data);
TW_HLE_MAIN(cellMusicDecodeSetSelectionContext, media_md_no_data);

uint64_t cellMusicDecode2GetInfo(MEDIA_HLE_ARGS) {
  if (!g_md2_init.load()) return err(kMd2);
  // The address in r3 is only tested for zero; nothing is written through it.
  return err(r3 ? kMd2 + 3 : kMd2 + 2);
}
TW_HLE_MAIN(cellMusicDecode2GetInfo, cellMusicDecode2GetInfo);

// ---- cellMusicExport ----
namespace {
constexpr uint32_t kMexpNotInit = 0x80610601, kMexpAlreadyInit = 0x80610602, kMexpNullAddr = 0x80610603,
                   kMexpNotSupported = 0x80610605;
}

uint64_t cellMusicExportInit(MEDIA_HLE_ARGS) {
  std::printf("[cellMusicExport] Init()\n");
  return g_mexp_init.exchange(true) ? err(kMexpAlreadyInit) : 0;
}
TW_HLE_MAIN(cellMusicExportInit, cellMusicExportInit);

uint64_t cellMusicExportEnd(MEDIA_HLE_ARGS) {
  std::printf("[cellMusicExport] End()\n");
  g_mexp_init.store(false);
  return 0;
}
TW_HLE_MAIN(cellMusicExportEnd, cellMusicExportEnd);

uint64_t cellMusicExportStart(MEDIA_HLE_ARGS) {
  std::printf("[cellMusicExport] Start() - not supported\n");
  if (!g_mexp_init.load()) return err(kMexpNotInit);
  // Guest addresses are 32 bits wide, so the upper half of the register is dropped before the zero
  // test.
  uint32_t callback = uint32_t(r4);
  // The hook is loaded once into a local, so the pointer tested is the pointer called even if
  // another thread changes it meanwhile. The callback gets the not-supported code and the game's
  // r5, and runs before Start returns, so a game that waits for it is not left hanging. Without a
  // hook or a callback, the return value alone carries the failure.
  if (guest_call_fn call = __atomic_load_n(&g_guest_call_hook, __ATOMIC_ACQUIRE); call && callback)
    call(callback, kMexpNotSupported, r5, 0, 0, 0, 0, 0, 0);
  return err(kMexpNotSupported);
}
TW_HLE_MAIN(cellMusicExportStart, cellMusicExportStart);

uint64_t cellMusicExportGetProgress(MEDIA_HLE_ARGS) {
  if (!g_mexp_init.load()) return err(kMexpNotInit);
  guest_ptr<uint32_t> out(r3);
  if (!out || !out.valid()) return err(kMexpNullAddr);
  // No export ever runs, so progress stays at 0.
  out.store(0);
  return 0;
}
TW_HLE_MAIN(cellMusicExportGetProgress, cellMusicExportGetProgress);

// Puts the flags, the counters and the voice table back to their starting values. The cached
// PS3_CAMERA setting, the row templates and the once-only log flags inside the voice handlers are
// not touched, so a test cannot expect those to start afresh.
void camera_stubs_reset_for_tests() {
  g_cam_init.store(false);
  g_cam_open.store(false);
  g_cam_started.store(false);
  g_cam_frame.store(0);
  g_cam_reads_logged.store(false);
  {
    std::lock_guard<std::mutex> g(g_cam_lock);
    // Forgets the choice, so the next open or read checks the fixed address again. A block
    // allocated earlier is not given back.
    g_cam_buffer = 0;
  }
  g_gem_init.store(false);
  g_gem_count.store(0);
  g_mic_init.store(false);
  {
    std::lock_guard<std::mutex> g(g_voice_lock);
    g_voice_init = false;
    std::memset(g_voice, 0, sizeof g_voice);
  }
  g_md_init.store(false);
  g_md2_init.store(false);
  g_mexp_init.store(false);
}
