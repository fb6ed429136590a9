// cellVdec and cellVdecDivx. Decoding sits behind the backend seam; without a
// decoder every AU yields one placeholder 1280 x 720 picture, read out black. With
// one, AUs are kept in a ring, decoded pictures wait in a queue and are announced
// to the guest's callback once each, by whichever of decode, end of sequence or the
// idle drain delivered them.
#include "media/cell_vdec.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "gcm/gcm_services.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "media/image_source.h"
#include "media/media_hle.h"
#include "media/vdec_picture.h"

// create gives no decoder, and decode, drain, reset and destroy are called in this file only on a
// handle that has one. A handle opened with this backend therefore stays on the placeholder path.
const VdecBackend vdec_null_backend = {
    [](uint32_t) -> void* { return nullptr; },
    [](void*) {},
    [](void*, const uint8_t*, uint32_t, vdec_sink_fn, void*) { return -1; },
    [](void*, vdec_sink_fn, void*) {},
    [](void*) {},
};

namespace {
constexpr uint32_t kVdecArg = 0x80610101, kVdecBusy = 0x80610103, kVdecEmpty = 0x80610104;
constexpr uint32_t kDivxArg = 0x80610d03, kDivxNoFree = 0x80610d04;
// A decode is refused once 16 pictures wait, which leaves 16 of the 32 queue entries for what one
// further decode or a drain delivers. The ring remembers the last 64 AUs for pictures that come
// out later.
constexpr uint32_t kQueueSize = 32, kRefuseAt = 16, kRingSize = 64;
constexpr uint32_t kItemArea = 0x50000, kItemBytes = 256, kInfoOff = 0x80;
constexpr uint16_t kPlaceholderWidth = 1280, kPlaceholderHeight = 720;
// Marks a time stamp that was not supplied; vdec_picture_sink replaces it before a decoded picture
// is queued.
constexpr uint64_t kNoStamp = ~0ull;
enum : uint32_t { kMsgAuDone = 0, kMsgPictureOut = 1, kMsgSeqDone = 2 };

uint64_t err(uint32_t code) { return lv2_err(code); }

struct vdec_au {
  uint32_t addr, size;
  uint64_t pts, dts, user_data;
};
// What a picture item describes.
struct vdec_pic_desc {
  uint32_t codec_type, au_addr, au_size, au_number;
  uint64_t pts, dts, user_data;
  uint16_t width, height;
};
// Owns its pixels: moving it out of the queue hands over the buffer, and assigning an empty one
// frees it.
struct vdec_picture {
  std::unique_ptr<uint8_t[]> pixels;
  vdec_pic_desc desc;
  uint32_t coding_type, key_flag, frame_duration;
};
struct vdec_handle {
  int32_t in_use;
  uint32_t codec_type, callback, callback_arg;
  int32_t in_sequence;
  vdec_pic_desc placeholder;
  int32_t placeholder_pending;
  uint32_t au_count;
  void* decoder;
  const VdecBackend* backend;  // the one that made the decoder
  vdec_picture queue[kQueueSize];
  // The queue is circular: the oldest picture is at first and the next one goes to (first + count)
  // % 32. With first 30 and count 3, it lands in entry 1.
  uint32_t first, count;
  vdec_au ring[kRingSize];
  uint32_t pictures_added;
  uint64_t next_pts;
  uint32_t delivered;
  uint64_t last_au_ms;
  // Set by the idle drain and cleared by the next AU, so one quiet spell causes one drain.
  int32_t drained;
};

// One lock guards the four records and every backend call.
host_shared_lock g_lock;
vdec_handle g_vdec[4];
const VdecBackend* g_backend = &vdec_null_backend;
std::atomic<bool> g_idle_started{false};
std::atomic<uint32_t> g_pictures_read{0};

// The slot of a guest handle (1-4) in use, or -1. Lock held.
int slot_of(uint64_t handle) {
  return handle >= 1 && handle <= 4 && g_vdec[handle - 1].in_use ? int(handle - 1) : -1;
}

bool decode_trace() {
  static const env_cached<bool> on{[] { return env_set("VDEC_TRACE") || env_ps3_verbose(); }};
  return on.get();
}

void free_queue(vdec_handle& v) {
  for (vdec_picture& p : v.queue) p = vdec_picture{};
  v.first = v.count = 0;
}

// Sends a message to the handle's callback with the lock released; answers whether
// the handle is still open afterwards (false, and nothing sent, when it is not now).
bool vdec_send(int slot, uint32_t msg) {
  uint32_t fn, arg;
  {
    std::shared_lock lk(g_lock);
    if (!g_vdec[slot].in_use) return false;
    fn = g_vdec[slot].callback;
    arg = g_vdec[slot].callback_arg;
  }
  guest_call_fn hook = g_guest_call_hook;
  // Called without the lock because the guest may call cellVdec functions from its callback, and
  // those take g_lock themselves. With no callback or no hook the message is skipped, yet the
  // handle still counts as open.
  if (fn && hook) hook(fn, uint64_t(slot + 1), msg, 0, arg, 0, 0, 0, 0);
  std::shared_lock lk(g_lock);
  return g_vdec[slot].in_use != 0;
}

// Takes the pictures delivered since the last count and announces each once.
void vdec_announce(int slot) {
  uint32_t n;
  {
    // Reading and zeroing the number under one exclusive lock keeps two threads from announcing
    // the same pictures: with 3 added, the first caller takes 3 and the other finds 0.
    std::unique_lock lk(g_lock);
    n = g_vdec[slot].pictures_added;
    g_vdec[slot].pictures_added = 0;
  }
  while (n-- > 0 && vdec_send(slot, kMsgPictureOut)) {
  }
}

void vdec_write_pic_item(uint32_t area, const vdec_pic_desc& d) {
  // This also clears the info part at 0x80, so write_codec_info has to run after this function.
  // Without the fill, bytes from the handle's previous picture would show through.
  guest_fill(area, 0, kItemBytes);
  guest_write32(area + 0x00, d.codec_type);
  guest_write32(area + 0x04, d.au_addr);
  guest_write32(area + 0x08, d.au_size);
  guest_write8(area + 0x0C, 1);
  guest_write64(area + 0x10, d.pts);
  guest_write64(area + 0x18, kNoStamp);
  guest_write64(area + 0x20, d.dts);
  guest_write64(area + 0x28, kNoStamp);
  guest_write64(area + 0x30, d.user_data);
  guest_write32(area + 0x48, area + kInfoOff);
  guest_write16(area + kInfoOff, d.width);
  guest_write16(area + kInfoOff + 2, d.height);
}

// The idle drain: hands over what a decoder still holds once AUs stop coming.
void vdec_idle_drain(void*) {
  const uint64_t idle_ms = env_c_number("VDEC_IDLE_DRAIN_MS", 1500);
  if (idle_ms == 0) return;
  for (;;) {
    host_sleep_ms(50);
    for (int slot = 0; slot < 4; ++slot) {
      bool ran = false;
      {
        std::unique_lock lk(g_lock);
        vdec_handle& v = g_vdec[slot];
        // Drains when the queue is empty, fewer pictures were delivered than AUs given, and no AU
        // came for idle_ms. With the default of 1500, 10 AUs and 8 delivered pictures lead to a
        // drain about 1.5 s after the last AU. A last_au_ms of 0 means that the sequence has had
        // no AU yet.
        if (v.in_use && v.decoder && v.in_sequence && !v.drained && v.count == 0 && v.delivered < v.au_count &&
            v.last_au_ms != 0 && host_tick_ms() - v.last_au_ms >= idle_ms) {
          // Set whatever the drain delivers: a decoder that still gives fewer pictures than AUs
          // could otherwise be drained again on the next pass.
          v.drained = 1;
          v.backend->drain(v.decoder, vdec_picture_sink, &v);
          std::printf("[cellVdec] handle %u idle %llu ms: drained to %u of %u pictures\n", unsigned(slot + 1),
                      static_cast<unsigned long long>(idle_ms), v.delivered, v.au_count);
          ran = true;
        }
      }
      if (ran) vdec_announce(slot);
    }
  }
}

// Picks the code of the listed duration nearest to d. A duration of 0 gives 4, the code of 3003,
// which is also what vdec_picture_sink assumes for 0.
uint8_t frame_rate_code(uint32_t d) {
  if (d == 0) return 4;
  static constexpr struct {
    uint32_t duration;
    uint8_t code;
  } kRates[] = {{1500, 8}, {1502, 7}, {1800, 6}, {3000, 5}, {3003, 4}, {3600, 3}, {3750, 2}, {3754, 1}};
  uint8_t code = 0;
  uint32_t best = ~0u;
  for (const auto& r : kRates) {
    uint32_t dist = d > r.duration ? d - r.duration : r.duration - d;
    // For 1501, both 1500 and 1502 are 1 away; 1502 comes later in the table, so the code is 7.
    if (dist <= best) {  // a tie goes to the later candidate
      best = dist;
      code = r.code;
    }
  }
  return code;
}

void write_codec_info(uint32_t info, const vdec_picture& p) {
  const bool coded = p.coding_type >= 1 && p.coding_type <= 3;
  if (p.desc.codec_type == 0) {
    // Tests for 16:9 without dividing: 1280 x 720 gives 11520 on both sides and so 3, while 720 x
    // 480 gives 6480 against 7680 and so 2.
    guest_write8(info + 0x04, uint32_t(p.desc.width) * 9 == uint32_t(p.desc.height) * 16 ? 3 : 2);
    guest_write8(info + 0x05, frame_rate_code(p.frame_duration));
    guest_write8(info + 0x06, 1);
    guest_write8(info + 0x12, coded ? uint8_t(p.coding_type) : 0);
  } else if (p.desc.codec_type == 1) {
    // Here the coding type is written counting from 0, with 3 for one outside 1 to 3: type 2
    // becomes 1, where codec type 0 writes 2.
    guest_write8(info + 0x04, coded ? uint8_t(p.coding_type - 1) : 3);
    guest_write8(info + 0x05, 3);
    guest_write8(info + 0x06, p.coding_type == 1 && p.key_flag ? 1 : 0);
  }
}

// cellVdecGetPicture and cellVdecGetPictureExt with a decoder; lock held on entry
// (released here), the handle checked.
uint64_t take_and_copy(std::unique_lock<host_shared_lock>& lk, int slot, uint32_t format_rec, uint32_t alpha_off,
                       uint32_t out) {
  vdec_handle& v = g_vdec[slot];
  if (v.count == 0) return err(kVdecEmpty);
  // Moved out under the lock, so pic alone owns the pixels and frees them on return. The copy to
  // the guest can then run unlocked without holding up other calls.
  vdec_picture pic = std::move(v.queue[v.first]);
  v.first = (v.first + 1) % kQueueSize;
  --v.count;
  const uint32_t au_count = v.au_count;
  lk.unlock();
  const uint32_t type = guest_read32(format_rec), matrix = guest_read32(format_rec + 4),
                 alpha = guest_read8(format_rec + alpha_off);
  static const env_cached<bool> piclog{[] { return env_set("VDEC_PICLOG"); }};
  const uint32_t n = g_pictures_read.fetch_add(1) + 1;
  // With 100 AUs given, read 20 is not logged, but read 96 is, because reading has nearly caught
  // up with the AUs.
  if (piclog.get() && (n <= 16 || au_count < n + 5 || n % 1000 == 0))
    std::printf("[cellVdec] GetPicture #%u (AUs %u) %ux%u type=%u matrix=%u alpha=%u -> 0x%08X\n", n, au_count,
                pic.desc.width, pic.desc.height, type, matrix, alpha, out);
  // A null out skips the copy, but the picture has already left the queue and is discarded.
  if (out) vdec_copy_picture(out, pic.pixels.get(), pic.desc.width, pic.desc.height, type, matrix, uint8_t(alpha));
  return 0;
}
}  // namespace

void vdec_set_backend(const VdecBackend* backend) {
  std::unique_lock lk(g_lock);
  // Takes effect for handles opened afterwards; an open one keeps the backend stored in it. A null
  // pointer brings back the null backend.
  g_backend = backend ? backend : &vdec_null_backend;
}

// Passed to the backend's decode and drain, which are called with g_lock held exclusively, so it
// takes no lock and sends no message. It raises pictures_added instead, and the caller announces
// after releasing the lock.
void vdec_picture_sink(void* ctx, vdec_decoded_picture&& pic) {
  vdec_handle& v = *static_cast<vdec_handle*>(ctx);
  if (v.count == kQueueSize) {
    std::printf("[cellVdec] picture queue full; dropping the oldest\n");
    v.queue[v.first] = vdec_picture{};
    v.first = (v.first + 1) % kQueueSize;
    --v.count;
  }
  // Finds the AU where cellVdecDecodeAu stored it. Entries are reused after 64 AUs: number 70 lies
  // in entry 6, where AU 6 was before.
  const vdec_au& au = v.ring[pic.au_number % kRingSize];
  vdec_picture& e = v.queue[(v.first + v.count) % kQueueSize];
  e.pixels = std::move(pic.pixels);
  // A missing pts is predicted from the picture before: after one at 9000 with duration 3003 it
  // becomes 12003. A missing dts takes the pts found here.
  const uint64_t pts = au.pts == kNoStamp ? v.next_pts : au.pts;
  e.desc = vdec_pic_desc{v.codec_type, au.addr, au.size, pic.au_number, pts, au.dts == kNoStamp ? pts : au.dts,
                         au.user_data, pic.width, pic.height};
  e.coding_type = pic.coding_type;
  e.key_flag = pic.key_flag;
  e.frame_duration = pic.frame_duration;
  v.next_pts = pts + (pic.frame_duration ? pic.frame_duration : 3003);
  ++v.count;
  ++v.pictures_added;
  ++v.delivered;
}

uint64_t cellVdecQueryAttr(MEDIA_HLE_ARGS) {
  uint32_t type = image_record(r3, 4), attr = image_record(r4, 16);
  if (!type || !attr) return err(kVdecArg);
  guest_write32(attr, 0x100000);
  guest_write8(attr + 4, 4);
  guest_write32(attr + 8, 0x00010000);
  guest_write32(attr + 12, 0);
  return 0;
}
TW_HLE_MAIN(cellVdecQueryAttr, cellVdecQueryAttr);
TW_HLE_MAIN(cellVdecQueryAttrEx, cellVdecQueryAttr);

uint64_t cellVdecOpen(MEDIA_HLE_ARGS) {
  uint32_t type_rec = image_record(r3, 4), cb = image_record(r5, 8), out = image_record(r6, 4);
  uint32_t type = type_rec ? guest_read32(type_rec) : 0;
  std::printf("[cellVdec] Open(codecType=%u)\n", type);
  if (!type_rec || !out) return err(kVdecArg);
  // The callback record is optional; without it fn is 0 and vdec_send calls nothing.
  const uint32_t fn = cb ? guest_read32(cb) : 0, arg = cb ? guest_read32(cb + 4) : 0;
  int slot = -1;
  bool decoding;
  {
    std::unique_lock lk(g_lock);
    for (int i = 0; i < 4 && slot < 0; ++i)
      if (!g_vdec[i].in_use) slot = i;
    if (slot < 0) return err(kVdecBusy);
    vdec_handle& v = g_vdec[slot];
    v = vdec_handle{};
    v.in_use = 1;
    v.codec_type = type;
    v.callback = fn;
    v.callback_arg = arg;
    v.backend = g_backend;
    // A null result is no failure: Open still succeeds and the handle yields placeholders.
    v.decoder = v.backend->create(type);
    decoding = v.decoder != nullptr;
  }
  guest_write32(out, uint32_t(slot + 1));
  std::printf("[cellVdec] Open -> handle=%u\n", unsigned(slot + 1));
  if (decoding) {
    std::printf("[cellVdec] decoding with libavcodec\n");
    // The exchange lets a single opener start the thread, however many handles open at once.
    if (!g_idle_started.exchange(true))
      if (host_thread* t = host_thread_start(vdec_idle_drain, nullptr, 256 * 1024, "vdec idle drain"))
        host_thread_detach(t);
  }
  return 0;
}
TW_HLE_MAIN(cellVdecOpen, cellVdecOpen);
TW_HLE_MAIN(cellVdecOpenEx, cellVdecOpen);

uint64_t cellVdecClose(MEDIA_HLE_ARGS) {
  std::printf("[cellVdec] Close(handle=%u)\n", uint32_t(r3));
  std::unique_lock lk(g_lock);
  int slot = slot_of(r3);
  if (slot < 0) return err(kVdecArg);
  vdec_handle& v = g_vdec[slot];
  if (v.decoder) {
    free_queue(v);
    v.backend->destroy(v.decoder);
    v.decoder = nullptr;
  }
  // An announcement that has not yet taken its number finds 0, and one already running stops when
  // vdec_send sees in_use cleared.
  v.pictures_added = 0;
  v.in_use = 0;
  return 0;
}
TW_HLE_MAIN(cellVdecClose, cellVdecClose);

uint64_t cellVdecStartSeq(MEDIA_HLE_ARGS) {
  std::printf("[cellVdec] StartSeq(handle=%u)\n", uint32_t(r3));
  std::unique_lock lk(g_lock);
  int slot = slot_of(r3);
  if (slot < 0) return err(kVdecArg);
  vdec_handle& v = g_vdec[slot];
  v.in_sequence = 1;
  if (v.decoder) {
    // AU numbers start again at 1 with the next decode, so the decoder, the queue and the counters
    // are reset in the same locked step.
    v.backend->reset(v.decoder);
    free_queue(v);
    v.au_count = 0;
    v.next_pts = 0;
    v.delivered = 0;
    v.last_au_ms = 0;
    v.drained = 0;
    v.pictures_added = 0;  // the pictures they counted are gone
  }
  return 0;
}
TW_HLE_MAIN(cellVdecStartSeq, cellVdecStartSeq);

uint64_t cellVdecEndSeq(MEDIA_HLE_ARGS) {
  std::printf("[cellVdec] EndSeq(handle=%u)\n", uint32_t(r3));
  int slot;
  bool decoding;
  {
    std::unique_lock lk(g_lock);
    slot = slot_of(r3);
    if (slot < 0) return err(kVdecArg);
    vdec_handle& v = g_vdec[slot];
    v.in_sequence = 0;
    decoding = v.decoder != nullptr;
    if (decoding) v.backend->drain(v.decoder, vdec_picture_sink, &v);
  }
  // Pictures from the drain are announced before the end-of-sequence message, so the guest can
  // fetch them before it hears that the sequence is done.
  if (decoding) vdec_announce(slot);
  vdec_send(slot, kMsgSeqDone);
  return 0;
}
TW_HLE_MAIN(cellVdecEndSeq, cellVdecEndSeq);

uint64_t cellVdecDecodeAu(MEDIA_HLE_ARGS) {
  const uint32_t rec = image_record(r5, 32);
  vdec_au au{};
  if (rec)
    au = vdec_au{guest_read32(rec), guest_read32(rec + 4), guest_read64(rec + 8), guest_read64(rec + 16),
                 guest_read64(rec + 24)};
  int slot;
  {
    std::unique_lock lk(g_lock);
    slot = slot_of(r3);
    if (!rec || slot < 0) return err(kVdecArg);
    if (decode_trace())
      std::printf("[cellVdec] DecodeAu(handle=%u, addr=0x%X, size=%u, pts=%llu)\n", uint32_t(r3), au.addr, au.size,
                  static_cast<unsigned long long>(au.pts));
    vdec_handle& v = g_vdec[slot];
    if (v.decoder) {
      // The decoder reads the AU in place: it must lie in the guest space.
      if (au.size && !guest_range_ok(au.addr, au.size)) return err(kVdecArg);
      // Refused before au_count and the ring change, so the guest can pass the same AU again
      // without its being counted twice.
      if (v.count >= kRefuseAt) return err(kVdecBusy);
      ++v.au_count;
      v.ring[v.au_count % kRingSize] = au;
      if (au.size) v.backend->decode(v.decoder, guest_host_ptr(au.addr), au.size, vdec_picture_sink, &v);
      v.last_au_ms = host_tick_ms();
      v.drained = 0;
      // Released by hand because vdec_send and vdec_announce take g_lock. The AU is reported done
      // before its pictures, and if that callback closes the handle nothing more is announced.
      lk.unlock();
      if (vdec_send(slot, kMsgAuDone)) vdec_announce(slot);
      return 0;
    }
  }
  if (!vdec_send(slot, kMsgAuDone)) return 0;
  {
    std::unique_lock lk(g_lock);
    vdec_handle& v = g_vdec[slot];
    // The lock was free in between, so the handle may have closed since vdec_send looked.
    if (!v.in_use) return 0;
    ++v.au_count;
    // There is room for one placeholder: a second AU before the guest reads replaces the first.
    v.placeholder = vdec_pic_desc{v.codec_type, au.addr, au.size, v.au_count, au.pts, au.dts, au.user_data,
                                  kPlaceholderWidth, kPlaceholderHeight};
    v.placeholder_pending = 1;
  }
  vdec_send(slot, kMsgPictureOut);
  return 0;
}
TW_HLE_MAIN(cellVdecDecodeAu, cellVdecDecodeAu);

// Describes the oldest picture without removing it; cellVdecGetPicture does that. The item lies in
// a fixed area for each handle, so the next call on the same handle overwrites it.
uint64_t cellVdecGetPicItem(MEDIA_HLE_ARGS) {
  const uint32_t out = image_record(r4, 4);
  std::unique_lock lk(g_lock);
  int slot = slot_of(r3);
  if (slot < 0 || !out) return err(kVdecArg);
  const vdec_handle& v = g_vdec[slot];
  const uint32_t area = gcm_control_base + kItemArea + uint32_t(slot) * kItemBytes;
  if (!v.decoder) {
    if (!v.placeholder_pending) return err(kVdecEmpty);
    vdec_write_pic_item(area, v.placeholder);
  } else {
    if (v.count == 0) return err(kVdecEmpty);
    const vdec_picture& p = v.queue[v.first];
    vdec_write_pic_item(area, p.desc);
    write_codec_info(area + kInfoOff, p);
  }
  guest_write32(out, area);
  return 0;
}
TW_HLE_MAIN(cellVdecGetPicItem, cellVdecGetPicItem);

uint64_t cellVdecGetPicture(MEDIA_HLE_ARGS) {
  // The format record is read as two words and a byte at offset 8, hence 9 bytes;
  // cellVdecGetPictureExt has that byte at 12 and needs 13.
  const uint32_t fmt = image_record(r4, 9), out = uint32_t(r5);
  std::unique_lock lk(g_lock);
  int slot = slot_of(r3);
  if (slot < 0 || !fmt) return err(kVdecArg);
  vdec_handle& v = g_vdec[slot];
  if (v.decoder) return take_and_copy(lk, slot, fmt, 8, out);
  if (!v.placeholder_pending) return err(kVdecEmpty);
  // Cleared under the lock so that two readers cannot both take the placeholder, and cleared even
  // when out is 0. The black picture is written after the lock is released.
  v.placeholder_pending = 0;
  lk.unlock();
  if (out) vdec_write_black_picture(out, kPlaceholderWidth, kPlaceholderHeight, guest_read32(fmt), guest_read8(fmt + 8));
  return 0;
}
TW_HLE_MAIN(cellVdecGetPicture, cellVdecGetPicture);

uint64_t cellVdecGetPictureExt(MEDIA_HLE_ARGS) {
  const uint32_t fmt = image_record(r4, 13), out = uint32_t(r5);
  std::unique_lock lk(g_lock);
  int slot = slot_of(r3);
  // Unlike cellVdecGetPicture, a bad handle or one without a decoder gives 0 here, with nothing
  // written and a waiting placeholder left in place.
  if (slot < 0 || !g_vdec[slot].decoder) return 0;
  if (!fmt) return err(kVdecArg);
  return take_and_copy(lk, slot, fmt, 12, out);
}
TW_HLE_MAIN(cellVdecGetPictureExt, cellVdecGetPictureExt);

uint64_t cellVdecSetFrameRate(MEDIA_HLE_ARGS) {
  std::printf("[cellVdec] SetFrameRate(handle=%u, code=%u)\n", uint32_t(r3), uint32_t(r4));
  std::shared_lock lk(g_lock);
  // The code is logged and not kept. Checking the handle only reads the table, so a shared lock is
  // enough.
  return slot_of(r3) < 0 ? err(kVdecArg) : 0;
}
TW_HLE_MAIN(cellVdecSetFrameRate, cellVdecSetFrameRate);

// ---- cellVdecDivx: zero-filled frames ----
namespace {
struct divx_record {
  int32_t in_use;
  uint32_t width, height;
};
divx_record g_divx[4];
// These handles are the slot itself, 0 to 3, where those of cellVdec run from 1 to 4.
divx_record* divx_of(uint64_t h) { return h <= 3 && g_divx[h].in_use ? &g_divx[h] : nullptr; }
}  // namespace

uint64_t cellVdecDivxOpen(MEDIA_HLE_ARGS) {
  std::printf("[cellVdecDivx] Open()\n");
  const uint32_t cfg = image_record(r3, 12), out = image_record(r4, 4);
  if (!out) return err(kDivxArg);
  int h = image_lowest_free(g_divx, 4, [](const divx_record& d) { return d.in_use != 0; });
  if (h < 0) return err(kDivxNoFree);
  // Without a configuration record the size is 1920 x 1080; with one, its second and third words
  // give width and height.
  g_divx[h] = divx_record{1, cfg ? guest_read32(cfg + 4) : 1920, cfg ? guest_read32(cfg + 8) : 1080};
  guest_write32(out, uint32_t(h));
  return 0;
}
TW_HLE_MAIN(cellVdecDivxOpen, cellVdecDivxOpen);

uint64_t cellVdecDivxClose(MEDIA_HLE_ARGS) {
  std::printf("[cellVdecDivx] Close(%u)\n", uint32_t(r3));
  divx_record* d = divx_of(r3);
  if (!d) return err(kDivxArg);
  *d = divx_record{};
  return 0;
}
TW_HLE_MAIN(cellVdecDivxClose, cellVdecDivxClose);

// The input is not looked at: the output buffer is zeroed, and the info record gets the size noted
// at open and six zero words. Either part is skipped when its address is not usable, and the call
// still returns 0.
uint64_t cellVdecDivxDecode(MEDIA_HLE_ARGS) {
  const divx_record* d = divx_of(r3);
  if (!d) return err(kDivxArg);
  const uint32_t size = uint32_t(r7), buf = size ? image_record(r6, size) : 0;
  if (buf) guest_fill(buf, 0, size);
  if (const uint32_t info = image_record(r8, 32)) {
    const uint32_t words[8] = {d->width, d->height, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) guest_write32(info + 4 * i, words[i]);
  }
  return 0;
}
TW_HLE_MAIN(cellVdecDivxDecode, cellVdecDivxDecode);

// A record holds nothing that decoding changes, so checking the handle is all there is to do.
uint64_t cellVdecDivxReset(MEDIA_HLE_ARGS) { return divx_of(r3) ? 0 : err(kDivxArg); }
TW_HLE_MAIN(cellVdecDivxReset, cellVdecDivxReset);
