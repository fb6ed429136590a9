// cellAtrac: ATRAC3plus tracks held whole in guest memory, decoded into big-endian
// float PCM. The track bytes stay in guest memory and are read on every decode.
#include <algorithm>
#include <bit>
#include <immintrin.h>
#include <cstdio>
#include <cstring>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/cpu.h"
#include "media/atrac3p.h"
#include "media/cell_atrac.h"
#include "media/image_source.h"
#include "media/media_hle.h"

namespace {
constexpr uint32_t kBadArg = 0x80610301, kNotAtrac = 0x80610312, kBadTrack = 0x80610315, kNoDecoder = 0x80610321,
                   kNoSlot = 0x80610322, kHaveDecoder = 0x80610323, kAllOut = 0x80610331, kNoLoop = 0x80610361,
                   kPastEnd = 0x80610371;
constexpr int32_t kFrameSamples = 2048;
constexpr int32_t kMaxCatchUpFrames = 64;  // about 3 s of sound

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
}  // namespace

uint32_t cellAtrac_parse_wave(const uint8_t* p, uint32_t length, AtracStreamInfo* si) {
  *si = AtracStreamInfo{};
  if (length < 12 || std::memcmp(p, "RIFF", 4) || std::memcmp(p + 8, "WAVE", 4)) return kNotAtrac;
  if (length < 20) return kBadTrack;
  static const uint8_t kGuid[16] = {0xBF, 0xAA, 0x23, 0xE9, 0x58, 0xCB, 0x71, 0x44,
                                    0xA1, 0x19, 0xFF, 0xFA, 0x01, 0xE4, 0xCE, 0x62};
  bool fact = false, smpl = false, data = false;
  uint32_t total = 0, delay = 0, base = 0, smpl_start = 0, smpl_end = 0;
  // 64-bit offsets: a chunk size near 2^32 ends the walk instead of wrapping.
  uint64_t off = 12;
  for (;;) {
    const uint8_t* c = p + off;
    uint64_t size = le32(c + 4);
    bool inside = off + 8 + size <= length;
    if (!std::memcmp(c, "fmt ", 4)) {
      if (size < 40 || off + 48 > length || le16(c + 8) != 0xFFFE || std::memcmp(c + 8 + 24, kGuid, 16))
        return kNotAtrac;
      si->channels = le16(c + 8 + 2);
      si->block_align = le16(c + 8 + 12);
    } else if (!std::memcmp(c, "fact", 4) && size >= 8 && inside) {
      fact = true;
      total = le32(c + 8);
      delay = le32(c + 12);
      base = size >= 12 ? le32(c + 16) : delay;
    } else if (!std::memcmp(c, "smpl", 4) && size >= 60 && inside && le32(c + 8 + 28)) {
      smpl = true;
      smpl_start = le32(c + 8 + 44);
      smpl_end = le32(c + 8 + 48);
    } else if (!std::memcmp(c, "data", 4)) {
      data = true;
      si->data_offset = uint32_t(off + 8);
      si->data_size = uint32_t(size);
      break;
    }
    if (off + size + 16 > length) break;
    off += size + 8;
  }
  if (!data || !si->block_align || (si->channels != 1 && si->channels != 2)) return kBadTrack;
  // A first sample past int32 would be a negative play position.
  if (uint64_t(delay) + 368 > 0x7FFFFFFF) return kBadTrack;
  si->first_sample = int32_t(fact ? delay + 368 : 368);
  si->end_sample = int32_t((si->data_size / si->block_align) * uint32_t(kFrameSamples));
  if (fact && int32_t(total + uint32_t(si->first_sample)) < si->end_sample)
    si->end_sample = int32_t(total + uint32_t(si->first_sample));
  if (smpl && smpl_end >= smpl_start && smpl_start >= base) {
    si->loop_start = int32_t(smpl_start - base + uint32_t(si->first_sample));
    int32_t e = int32_t(smpl_end - base + uint32_t(si->first_sample));
    si->loop_end = e >= si->end_sample ? si->end_sample : e + 1;
  }
  return 0;
}

namespace {
struct AtracSlot {
  uint32_t key;
  uint32_t data;  // guest address of the track's first byte
  AtracStreamInfo info;
  atrac3p_decoder* decoder;
  int32_t position, loop_count, next_frame, decoded_frame;
  alignas(64) float pcm[2][kFrameSamples];  // aligned so that the decoder writes it in place
};
AtracSlot atrac_table[16];

uint64_t err(uint32_t code) { return lv2_err(code); }
AtracSlot* slot_of(uint64_t key) {
  if (!key) return nullptr;
  for (AtracSlot& s : atrac_table)
    if (s.key == uint32_t(key)) return &s;
  return nullptr;
}
// A result word: written where the address lies in the guest space; 0 is skipped
// only where the caller passes skip0.
void put_word(uint64_t ea, uint32_t v, bool skip0 = true) {
  if ((ea || !skip0) && guest_range_ok(ea, 4)) guest_write32(uint32_t(ea), v);
}
// Bytes of [ea, ea + n) that lie in the guest space from ea on.
uint32_t bytes_in_space(uint32_t ea, uint32_t n) {
  if (guest_range_ok(ea, n)) return n;
  uint64_t top = vm_fast_limit ? vm_fast_limit : 0x100000000ull;
  uint64_t have = ea < top ? top - ea : 0;
  return guest_range_ok(ea, have) ? uint32_t(have) : 0;
}

// n samples of one or two planes, interleaved by channel as big-endian floats; out
// may be unaligned (it is the guest's buffer).
void put_be(uint32_t* out, float v) {
  uint32_t b = __builtin_bswap32(std::bit_cast<uint32_t>(v));
  std::memcpy(out, &b, 4);
}
void interleave_be_sse2(const float* p0, const float* p1, int32_t n, uint32_t* out) {
  auto swap = [](__m128i x) {
    x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
    return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
  };
  int32_t i = 0;
  if (!p1) {
    for (; i + 4 <= n; i += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       swap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + i))));
    for (; i < n; ++i) put_be(out + i, p0[i]);
    return;
  }
  for (; i + 4 <= n; i += 4) {
    __m128i a = swap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + i)));
    __m128i b = swap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi32(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 4), _mm_unpackhi_epi32(a, b));
  }
  for (; i < n; ++i) {
    put_be(out + 2 * i, p0[i]);
    put_be(out + 2 * i + 1, p1[i]);
  }
}

// The same with one byte shuffle per 8 samples, where the host has AVX2.
__attribute__((target("avx2"))) void interleave_be_avx2(const float* p0, const float* p1, int32_t n,
                                                        uint32_t* out) {
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                                        3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  int32_t i = 0;
  if (!p1) {
    for (; i + 8 <= n; i += 8)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                          _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + i)), swap));
  } else {
    for (; i + 8 <= n; i += 8) {
      __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + i)), swap);
      __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + i)), swap);
      // Per 128-bit lane: lo = a0 b0 a1 b1 | a4 b4 a5 b5, hi = a2 b2 a3 b3 | a6 b6 a7 b7.
      __m256i lo = _mm256_unpacklo_epi32(a, b), hi = _mm256_unpackhi_epi32(a, b);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
  }
  if (i < n) interleave_be_sse2(p0 + i, p1 ? p1 + i : nullptr, n - i, out + (p1 ? 2 * i : i));
}

void interleave_be(const float* p0, const float* p1, int32_t n, uint32_t* out) {
  (host_cpu_has_avx2() ? interleave_be_avx2 : interleave_be_sse2)(p0, p1, n, out);
}

void decode_frame(AtracSlot& s, int32_t k) {
  const uint32_t ba = s.info.block_align;
  uint64_t at = uint64_t(s.data) + s.info.data_offset + uint64_t(k) * ba;
  int samples = 0;
  // A frame outside the guest space is silence, as a refused one.
  if (at + ba > 0x100000000ull || !guest_range_ok(at, ba) ||
      atrac3p_decode(s.decoder, s.pcm[0], s.pcm[1], &samples, guest_host_ptr(uint32_t(at)), ba) < 0 ||
      samples != kFrameSamples)
    std::memset(s.pcm, 0, sizeof s.pcm);
}
}  // namespace

uint64_t cellAtracSetDataAndGetMemSize(MEDIA_HLE_ARGS) {
  uint32_t key = uint32_t(r3), addr = uint32_t(r4), on_memory = uint32_t(r5);
  if (!key || !addr) return err(kBadArg);
  AtracSlot* s = slot_of(key);
  for (AtracSlot& t : atrac_table)
    if (!s && !t.key) s = &t;
  if (!s) return err(kBadArg);
  AtracStreamInfo info;
  uint32_t length = bytes_in_space(addr, on_memory);
  uint32_t r = length ? cellAtrac_parse_wave(guest_host_ptr(addr), length, &info) : kNotAtrac;
  if (r) {
    std::fprintf(stderr, "[cellAtrac] SetData: not an ATRAC3plus file (0x%08X)\n", r);
    return err(r);
  }
  if (uint64_t(on_memory) < uint64_t(info.data_offset) + info.data_size)
    std::fprintf(stderr,
                 "[cellAtrac] SetData: %u of %u bytes on memory -- STREAMING is not implemented; this track will "
                 "decode garbage\n",
                 on_memory, info.data_offset + info.data_size);
  if (s->decoder) atrac3p_close(s->decoder);
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->key = key;
  s->data = addr;
  s->info = info;
  s->position = info.first_sample;
  s->decoded_frame = -1;
  put_word(r7, 4096);
  std::fprintf(stderr, "[cellAtrac] SetData handle=0x%08X ch=%u frames=%u first=%d end=%d loop=[%d,%d)\n", key,
               info.channels, info.data_size / info.block_align, info.first_sample, info.end_sample,
               info.loop_start, info.loop_end);
  return 0;
}
TW_HLE_MAIN(cellAtracSetDataAndGetMemSize, cellAtracSetDataAndGetMemSize);

uint64_t cellAtracCreateDecoder(MEDIA_HLE_ARGS) {
  AtracSlot* s = slot_of(r3);
  if (!s) return err(kNoSlot);
  if (s->decoder) return err(kHaveDecoder);
  uint32_t block_align = s->info.block_align;
  s->decoder = atrac3p_open(s->info.channels, &block_align);
  return s->decoder ? 0 : err(kBadArg);
}
TW_HLE_MAIN(cellAtracCreateDecoder, cellAtracCreateDecoder);
TW_HLE_MAIN(cellAtracCreateDecoderExt, cellAtracCreateDecoder);

uint64_t cellAtracDeleteDecoder(MEDIA_HLE_ARGS) {
  AtracSlot* s = slot_of(r3);
  if (!s) return err(kNoSlot);
  atrac3p_close(s->decoder);
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  return 0;
}
TW_HLE_MAIN(cellAtracDeleteDecoder, cellAtracDeleteDecoder);

uint64_t cellAtracDecode(MEDIA_HLE_ARGS) {
  AtracSlot* s = slot_of(r3);
  if (!s) return err(kNoSlot);
  if (!s->decoder) return err(kNoDecoder);
  put_word(r5, 0);
  const AtracStreamInfo& si = s->info;
  const bool has_loop = si.loop_start >= 0;
  auto limit_of = [&] { return has_loop && s->loop_count != 0 ? si.loop_end : si.end_sample; };
  int32_t limit = limit_of();
  if (s->position >= limit) {
    if (!has_loop || s->loop_count == 0) {
      put_word(r6, 1);
      return err(kAllOut);
    }
    s->position = si.loop_start;
    if (s->loop_count > 0) --s->loop_count;
    limit = limit_of();
    if (s->position >= limit) {
      put_word(r6, 1);
      return err(kAllOut);
    }
  }
  const int32_t f = s->position / kFrameSamples, o = s->position - f * kFrameSamples;
  const int32_t n = std::min(kFrameSamples - o, limit - s->position);
  // The run is read from one frame of the PCM buffer and never leaves it.
  if (o < 0 || o + n > kFrameSamples) return err(kBadTrack);
  const uint32_t ch = si.channels;
  // The whole run must land in the guest space; else nothing moves.
  uint32_t out = image_record(r4, uint64_t(n) * ch * 4);
  if (!out) return err(kBadArg);
  if (f != s->decoded_frame) {
    // Far ahead (a first sample deep into the track) it starts as a seek does, from the
    // frame before: catching up frame by frame could take minutes on one call.
    if (s->next_frame > f || f - s->next_frame > kMaxCatchUpFrames) {
      atrac3p_reset(s->decoder);
      s->next_frame = s->position >= kFrameSamples ? f - 1 : 0;
    }
    for (; s->next_frame <= f; ++s->next_frame) decode_frame(*s, s->next_frame);
    s->decoded_frame = f;
  }
  const float* p1 = ch == 2 ? s->pcm[1] + o : nullptr;
  const size_t bytes = size_t(n) * ch * 4;
  // Straight into guest memory while nothing diverts runtime stores; else through a copy.
  if (guest_write_in_place()) {
    interleave_be(s->pcm[0] + o, p1, n, reinterpret_cast<uint32_t*>(guest_host_ptr(out)));
    guest_notify_written(out, bytes);
  } else {
    uint32_t run[2 * kFrameSamples];
    interleave_be(s->pcm[0] + o, p1, n, run);
    guest_write_bytes(out, run, bytes);
  }
  s->position += n;
  put_word(r5, uint32_t(n));
  put_word(r6, (!has_loop || s->loop_count == 0) && s->position >= si.end_sample ? 1 : 0);
  put_word(r7, 0xFFFFFFFFu);
  return 0;
}
TW_HLE_MAIN(cellAtracDecode, cellAtracDecode);

namespace {
// The handlers that write one word from the slot.
template <typename F>
uint64_t answer_word(uint64_t key, uint64_t ea, F value) {
  AtracSlot* s = slot_of(key);
  if (!s) return err(kNoSlot);
  put_word(ea, value(*s), false);
  return 0;
}
}  // namespace

uint64_t cellAtracGetRemainFrame(MEDIA_HLE_ARGS) {
  return answer_word(r3, r4, [](const AtracSlot&) { return 0xFFFFFFFFu; });
}
TW_HLE_MAIN(cellAtracGetRemainFrame, cellAtracGetRemainFrame);
uint64_t cellAtracGetChannel(MEDIA_HLE_ARGS) {
  return answer_word(r3, r4, [](const AtracSlot& s) { return s.info.channels; });
}
TW_HLE_MAIN(cellAtracGetChannel, cellAtracGetChannel);
uint64_t cellAtracGetMaxSample(MEDIA_HLE_ARGS) {
  return answer_word(r3, r4, [](const AtracSlot&) { return uint32_t(kFrameSamples); });
}
TW_HLE_MAIN(cellAtracGetMaxSample, cellAtracGetMaxSample);
uint64_t cellAtracGetNextSample(MEDIA_HLE_ARGS) {
  return answer_word(r3, r4, [](const AtracSlot& s) { return uint32_t(kFrameSamples - s.position % kFrameSamples); });
}
TW_HLE_MAIN(cellAtracGetNextSample, cellAtracGetNextSample);
uint64_t cellAtracGetBitrate(MEDIA_HLE_ARGS) {
  return answer_word(r3, r4, [](const AtracSlot& s) { return uint32_t(s.info.block_align * 384000u) / 2048000u; });
}
TW_HLE_MAIN(cellAtracGetBitrate, cellAtracGetBitrate);

uint64_t cellAtracGetSoundInfo(MEDIA_HLE_ARGS) {
  AtracSlot* s = slot_of(r3);
  if (!s) return err(kNoSlot);
  const AtracStreamInfo& si = s->info;
  // In 64 bits: the sample numbers of a long track may lie far apart; the guest gets the low word.
  const int64_t first = si.first_sample;
  put_word(r4, uint32_t(si.end_sample - first - 1), false);
  put_word(r5, si.loop_start >= 0 ? uint32_t(si.loop_start - first) : 0xFFFFFFFFu, false);
  put_word(r6, si.loop_start >= 0 ? uint32_t(si.loop_end - first - 1) : 0xFFFFFFFFu, false);
  return 0;
}
TW_HLE_MAIN(cellAtracGetSoundInfo, cellAtracGetSoundInfo);

uint64_t cellAtracGetNextDecodePosition(MEDIA_HLE_ARGS) {
  AtracSlot* s = slot_of(r3);
  if (!s) return err(kNoSlot);
  if (s->position >= s->info.end_sample) return err(kAllOut);
  put_word(r4, uint32_t(s->position - s->info.first_sample), false);
  return 0;
}
TW_HLE_MAIN(cellAtracGetNextDecodePosition, cellAtracGetNextDecodePosition);

uint64_t cellAtracGetLoopInfo(MEDIA_HLE_ARGS) {
  AtracSlot* s = slot_of(r3);
  if (!s) return err(kNoSlot);
  put_word(r4, uint32_t(s->loop_count), false);
  put_word(r5, s->info.loop_start >= 0 ? 1 : 0, false);
  return 0;
}
TW_HLE_MAIN(cellAtracGetLoopInfo, cellAtracGetLoopInfo);

uint64_t cellAtracSetLoopNum(MEDIA_HLE_ARGS) {
  AtracSlot* s = slot_of(r3);
  if (!s) return err(kNoSlot);
  int32_t count = int32_t(uint32_t(r4));
  if (count != 0 && s->info.loop_start < 0) return err(kNoLoop);
  s->loop_count = count;
  return 0;
}
TW_HLE_MAIN(cellAtracSetLoopNum, cellAtracSetLoopNum);

uint64_t cellAtracResetPlayPosition(MEDIA_HLE_ARGS) {
  AtracSlot* s = slot_of(r3);
  if (!s) return err(kNoSlot);
  int64_t pos = int64_t(int32_t(uint32_t(r4))) + s->info.first_sample;
  // A position before the track's sample 0 would index before the PCM buffer.
  if (pos >= s->info.end_sample || pos < 0) return err(kPastEnd);
  s->position = int32_t(pos);
  return 0;
}
TW_HLE_MAIN(cellAtracResetPlayPosition, cellAtracResetPlayPosition);
