// cellAdec, cellAdecAtrac3p and cellAdecCelp8: access units are taken and silent
// PCM handed back with the notifications the guest waits for. The codec type is
// recorded but selects nothing.
#include <cstdio>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_context.h"
#include "core/report.h"
#include "gcm/gcm_services.h"
#include "media/image_source.h"
#include "media/media_hle.h"

namespace {
// Each of the three front ends answers with its own error codes, so a failed cellAdec call can be
// told from a failed cellAdecAtrac3p or cellAdecCelp8 call.
constexpr uint32_t kAdecArg = 0x80610003, kAdecNoFree = 0x80610004, kAdecNoPcm = 0x80610005;
constexpr uint32_t kAt3Arg = 0x80612103, kAt3NoFree = 0x80612104;
constexpr uint32_t kCelpArg = 0x80612203, kCelpNoFree = 0x80612204;
// Each handle owns 0x4000 bytes of guest memory: the item at its start, the info block at 0x40 and
// the PCM from 0x100 to 0x2100. Raising kPcmBytes past 0x3F00 would run into the next handle's
// region.
constexpr uint32_t kPcmBytes = 8192, kRegion = 0x40000, kRegionStride = 0x4000;
constexpr uint32_t kItemOff = 0x00, kInfoOff = 0x40, kPcmOff = 0x100;

uint64_t err(uint32_t code) { return lv2_err(code); }

struct AdecHandle {
  // item and pcm are guest addresses, fixed at open. pcm_ready holds at most one decoded unit.
  // cellAdecOpen fills the fields by position, so their order matters.
  uint32_t in_use, codec_type, callback, callback_arg, started, item, pcm, pcm_ready, aus;
};
AdecHandle g_adec[4];

// Runs the guest callback synchronously with the handle, the message, its data and the argument
// given at open. The callback may call back into these handlers before this returns. Without a
// callback or a hook nothing is sent and the caller carries on.
void adec_notify(uint32_t h, uint32_t msg, uint32_t data) {
  const AdecHandle& a = g_adec[h];
  static report_cap cap{4};
  if (cap.take())
    std::printf("[cellAdec] notify h=%u msg=%u data=0x%X cb=0x%08X arg=0x%08X caller=%d\n", h, msg, data, a.callback,
                a.callback_arg, g_guest_call_hook ? 1 : 0);
  if (a.callback && g_guest_call_hook) g_guest_call_hook(a.callback, h, msg, data, a.callback_arg, 0, 0, 0, 0);
}
// The full 64-bit value is compared, so 0x100000000 is refused although its low word is 0. Callers
// may therefore narrow the handle to 32 bits once this has accepted it.
AdecHandle* adec_open_handle(uint64_t h) { return h < 4 && g_adec[h].in_use ? &g_adec[h] : nullptr; }
}  // namespace

// The answer is the same three words whatever codec is asked about, as r3 is not looked at.
uint64_t cellAdecQueryAttr(MEDIA_HLE_ARGS) {
  uint32_t attr = image_record(r4, 12);
  if (!attr) return err(kAdecArg);
  guest_write32(attr, 0x40000);
  guest_write32(attr + 4, 0x10000);
  guest_write32(attr + 8, 0);
  return 0;
}
TW_HLE_MAIN(cellAdecQueryAttr, cellAdecQueryAttr);

uint64_t cellAdecOpen(MEDIA_HLE_ARGS) {
  // The callback record is optional: without it the function stays 0 and adec_notify sends
  // nothing. The type record and the output word are required.
  uint32_t type_rec = image_record(r3, 4), cb = image_record(r5, 8), out = image_record(r6, 4);
  uint32_t type = type_rec ? guest_read32(type_rec) : 0, fn = cb ? guest_read32(cb) : 0,
           arg = cb ? guest_read32(cb + 4) : 0;
  std::printf("[cellAdec] Open(codecType=%u, cb=0x%08X, handle=0x%08X)\n", type, fn, out);
  if (!type_rec || !out) return err(kAdecArg);
  uint32_t h = 0;
  while (h < 4 && g_adec[h].in_use) ++h;
  if (h == 4) return err(kAdecNoFree);
  // Handle 2, for example, gets its item at gcm_control_base + 0x48000 and its PCM at + 0x48100.
  uint32_t region = gcm_control_base + kRegion + h * kRegionStride;
  g_adec[h] = AdecHandle{1, type, fn, arg, 0, region + kItemOff, region + kPcmOff, 0, 0};
  guest_write32(out, h);
  std::printf("[cellAdec] Open -> handle=%u item=0x%08X pcm=0x%08X\n", h, g_adec[h].item, g_adec[h].pcm);
  return 0;
}
TW_HLE_MAIN(cellAdecOpen, cellAdecOpen);

uint64_t cellAdecClose(MEDIA_HLE_ARGS) {
  std::printf("[cellAdec] Close(handle=%u)\n", uint32_t(r3));
  // Closing clears the record without a notification. cellAdecDecodeAu depends on in_use dropping
  // to 0 here when its callback closes the handle.
  AdecHandle* a = adec_open_handle(r3);
  if (!a) return err(kAdecArg);
  *a = AdecHandle{};
  return 0;
}
TW_HLE_MAIN(cellAdecClose, cellAdecClose);

uint64_t cellAdecStartSeq(MEDIA_HLE_ARGS) {
  std::printf("[cellAdec] StartSeq(handle=%u)\n", uint32_t(r3));
  AdecHandle* a = adec_open_handle(r3);
  if (!a) return err(kAdecArg);
  // cellAdecDecodeAu does not test this flag, so units are also taken before the sequence starts.
  a->started = 1;
  return 0;
}
TW_HLE_MAIN(cellAdecStartSeq, cellAdecStartSeq);

uint64_t cellAdecEndSeq(MEDIA_HLE_ARGS) {
  std::printf("[cellAdec] EndSeq(handle=%u)\n", uint32_t(r3));
  // With ADEC_WHO set, the guest return address and thread id show who ended the sequence; both
  // print as 0 when there is no current context.
  if (env_set("ADEC_WHO")) {
    static report_cap cap{8};
    if (cap.take()) {
      const ppu_context* c = ppu_tb.current;
      std::printf("[cellAdec] EndSeq from guest lr=0x%08X tid=%llu\n", c ? uint32_t(c->lr) : 0u,
                  static_cast<unsigned long long>(c ? c->tid : 0));
    }
  }
  AdecHandle* a = adec_open_handle(r3);
  if (!a) return err(kAdecArg);
  // Cleared before the notification, so a callback that starts the next sequence does not have its
  // flag overwritten afterwards.
  a->started = 0;
  adec_notify(uint32_t(r3), 3, 0);
  return 0;
}
TW_HLE_MAIN(cellAdecEndSeq, cellAdecEndSeq);

// Sends message 0 with the unit's address, builds a silent PCM item, then sends message 1, all
// before returning.
uint64_t cellAdecDecodeAu(MEDIA_HLE_ARGS) {
  uint32_t h = uint32_t(r3), au = image_record(r4, 24);
  AdecHandle* a = adec_open_handle(r3);
  if (!a || !au) return err(kAdecArg);
  // The six words are copied before message 0, because the guest may reuse the record once it
  // hears that the unit was taken.
  uint32_t words[6];
  for (int i = 0; i < 6; ++i) words[i] = guest_read32(au + 4 * i);
  std::printf("[cellAdec] DecodeAu(handle=%u, addr=0x%X, size=%u)\n", h, words[0], words[1]);
  adec_notify(h, 0, au);
  // The callback for message 0 may have closed the handle. The pointer still leads into the static
  // table, so it can be tested; the unit was taken, hence 0.
  if (!a->in_use) return 0;
  ++a->aus;
  uint32_t info = a->item - kItemOff + kInfoOff;
  guest_fill(a->pcm, 0, kPcmBytes);
  guest_write32(a->item, h);
  guest_write32(a->item + 4, 0);
  guest_write32(a->item + 8, a->pcm);
  guest_write32(a->item + 12, kPcmBytes);
  // The clear must come before the size at offset 20 is written, or it would wipe it.
  guest_fill(info, 0, 64);
  guest_write32(info + 20, kPcmBytes);
  guest_write32(a->item + 16, info);
  // The access unit's words travel with the item at offsets 24 to 47, which still ends below the
  // info block at 0x40.
  for (int i = 0; i < 6; ++i) guest_write32(a->item + 24 + 4 * i, words[i]);
  // Set before message 1, so that a callback which fetches the PCM at once finds it.
  a->pcm_ready = 1;
  if (a->in_use) adec_notify(h, 1, 0);
  return 0;
}
TW_HLE_MAIN(cellAdecDecodeAu, cellAdecDecodeAu);

uint64_t cellAdecGetPcm(MEDIA_HLE_ARGS) {
  static report_cap cap{6};
  if (cap.take()) std::printf("[cellAdec] GetPcm(handle=%u out=0x%08X)\n", uint32_t(r3), uint32_t(r4));
  AdecHandle* a = adec_open_handle(r3);
  if (!a) return err(kAdecArg);
  if (!a->pcm_ready) return err(kAdecNoPcm);
  // Silence is written straight to the guest's buffer, not copied from the item's PCM. Without a
  // usable address nothing is written, yet the PCM still counts as taken.
  if (uint32_t out = image_record(r4, kPcmBytes)) guest_fill(out, 0, kPcmBytes);
  a->pcm_ready = 0;
  return 0;
}
TW_HLE_MAIN(cellAdecGetPcm, cellAdecGetPcm);

uint64_t cellAdecGetPcmItem(MEDIA_HLE_ARGS) {
  static report_cap cap{6};
  // The log comes before the handle check, so it guards its own table index and shows -1 for a
  // handle out of range.
  if (cap.take())
    std::printf("[cellAdec] GetPcmItem(handle=%u out=0x%08X hasPcm=%d)\n", uint32_t(r3), uint32_t(r4),
                r3 < 4 ? int(g_adec[r3].pcm_ready) : -1);
  AdecHandle* a = adec_open_handle(r3);
  if (!a) return err(kAdecArg);
  if (!a->pcm_ready) return err(kAdecNoPcm);
  // Only the item's address is handed out and pcm_ready stays set, so cellAdecGetPcm can follow.
  // The next unit on this handle overwrites the same item.
  if (uint32_t out = image_record(r4, 4)) guest_write32(out, a->item);
  return 0;
}
TW_HLE_MAIN(cellAdecGetPcmItem, cellAdecGetPcmItem);

// ---- the ATRAC3plus and CELP8 front ends ----
namespace {
struct Atrac3pHandle {
  uint32_t in_use, channels, sample_rate;
};
struct Celp8Handle {
  uint32_t in_use, bitrate;
};
Atrac3pHandle g_at3[8];
Celp8Handle g_celp[8];

template <typename T>
int lowest_free(T (&table)[8]) {
  for (int i = 0; i < 8; ++i)
    if (!table[i].in_use) return i;
  return -1;
}
// Like adec_open_handle, this compares all 64 bits before indexing.
template <typename T>
T* open_of(T (&table)[8], uint64_t h) {
  return h < 8 && table[h].in_use ? &table[h] : nullptr;
}

void cellAdecAtrac3p_write_pcm_info(uint32_t ea, const Atrac3pHandle& a) {
  // An unusable address is skipped quietly, which makes the info record optional for
  // cellAdecAtrac3pDecode.
  if (!(ea = image_record(ea, 16))) return;
  guest_write32(ea, a.channels);
  guest_write32(ea + 4, a.sample_rate);
  // 2048 samples of 16 bits make 4096 bytes a channel, the size cellAdecAtrac3pDecode fills; the
  // two must change together.
  guest_write32(ea + 8, 2048);
  guest_write32(ea + 12, 16);
}
}  // namespace

uint64_t cellAdecAtrac3pOpen(MEDIA_HLE_ARGS) {
  std::printf("[cellAdecAtrac3p] Open()\n");
  uint32_t cfg = image_record(r3, 8), out = image_record(r4, 4);
  if (!out) return err(kAt3Arg);
  int h = lowest_free(g_at3);
  if (h < 0) return err(kAt3NoFree);
  // Without a configuration record the handle gets 2 channels at 48000.
  g_at3[h] = Atrac3pHandle{1, cfg ? guest_read32(cfg) : 2, cfg ? guest_read32(cfg + 4) : 48000};
  guest_write32(out, uint32_t(h));
  return 0;
}
TW_HLE_MAIN(cellAdecAtrac3pOpen, cellAdecAtrac3pOpen);

uint64_t cellAdecAtrac3pClose(MEDIA_HLE_ARGS) {
  std::printf("[cellAdecAtrac3p] Close(%u)\n", uint32_t(r3));
  Atrac3pHandle* a = open_of(g_at3, r3);
  if (!a) return err(kAt3Arg);
  *a = Atrac3pHandle{};
  return 0;
}
TW_HLE_MAIN(cellAdecAtrac3pClose, cellAdecAtrac3pClose);

uint64_t cellAdecAtrac3pDecode(MEDIA_HLE_ARGS) {
  Atrac3pHandle* a = open_of(g_at3, r3);
  if (!a || !r6) return err(kAt3Arg);
  // Widened first because the channel count comes from the guest: 0x100000 channels would give 0
  // in 32 bits and pass the size check. Two channels need 8192 bytes.
  uint64_t bytes = uint64_t(a->channels) * 4096;
  if (r7 < bytes) return err(kAt3Arg);
  uint32_t out = image_record(r6, bytes);
  if (!out) return err(kAt3Arg);
  guest_fill(out, 0, bytes);
  cellAdecAtrac3p_write_pcm_info(uint32_t(r8), *a);
  return 0;
}
TW_HLE_MAIN(cellAdecAtrac3pDecode, cellAdecAtrac3pDecode);

uint64_t cellAdecAtrac3pReset(MEDIA_HLE_ARGS) { return open_of(g_at3, r3) ? 0 : err(kAt3Arg); }
TW_HLE_MAIN(cellAdecAtrac3pReset, cellAdecAtrac3pReset);

uint64_t cellAdecAtrac3pGetPcmInfo(MEDIA_HLE_ARGS) {
  Atrac3pHandle* a = open_of(g_at3, r3);
  // Checked here because the writer would skip a bad address without telling the caller.
  if (!a || !image_record(r4, 16)) return err(kAt3Arg);
  cellAdecAtrac3p_write_pcm_info(uint32_t(r4), *a);
  return 0;
}
TW_HLE_MAIN(cellAdecAtrac3pGetPcmInfo, cellAdecAtrac3pGetPcmInfo);

uint64_t cellAdecCelp8Open(MEDIA_HLE_ARGS) {
  std::printf("[cellAdecCelp8] Open()\n");
  uint32_t cfg = image_record(r3, 4), out = image_record(r4, 4);
  if (!out) return err(kCelpArg);
  int h = lowest_free(g_celp);
  if (h < 0) return err(kCelpNoFree);
  g_celp[h] = Celp8Handle{1, cfg ? guest_read32(cfg) : 6200};
  guest_write32(out, uint32_t(h));
  return 0;
}
TW_HLE_MAIN(cellAdecCelp8Open, cellAdecCelp8Open);

uint64_t cellAdecCelp8Close(MEDIA_HLE_ARGS) {
  std::printf("[cellAdecCelp8] Close(%u)\n", uint32_t(r3));
  Celp8Handle* c = open_of(g_celp, r3);
  if (!c) return err(kCelpArg);
  *c = Celp8Handle{};
  return 0;
}
TW_HLE_MAIN(cellAdecCelp8Close, cellAdecCelp8Close);

uint64_t cellAdecCelp8Decode(MEDIA_HLE_ARGS) {
  uint32_t out = image_record(r6, 320);
  if (!open_of(g_celp, r3) || !out) return err(kCelpArg);
  guest_fill(out, 0, 320);
  // 160 is half of the 320 bytes filled. The count is optional, while the output buffer is not.
  if (uint32_t n = image_record(r7, 4)) guest_write32(n, 160);
  return 0;
}
TW_HLE_MAIN(cellAdecCelp8Decode, cellAdecCelp8Decode);

uint64_t cellAdecCelp8Reset(MEDIA_HLE_ARGS) { return open_of(g_celp, r3) ? 0 : err(kCelpArg); }
TW_HLE_MAIN(cellAdecCelp8Reset, cellAdecCelp8Reset);
