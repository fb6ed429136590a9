// cellPngDec and cellPngEnc: PNG files of the guest tree or PNG bytes in guest
// memory decoded into pixel rows in guest memory; pixels encoded into a PNG stream
// of which the guest learns the size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "media/image_codecs.h"
#include "media/image_source.h"

namespace {
// The decoder's result codes. The encoder further down has its own set, in which some of the same
// numbers carry another meaning.
constexpr uint32_t kHeaderFailed = 0x80611201, kDecodeFailed = 0x80611202, kBadArg = 0x80611203,
                   kBadHandle = 0x80611204, kNoHandle = 0x80611205, kSource = 0x80611207;
// Gives the shared image_dec_* and image_source_load helpers this library's log tag and codes, so
// that their failures come back to the guest as cellPngDec errors.
constexpr image_dec_lib kLib{"[cellPngDec]", kBadArg, kBadHandle, kNoHandle, kSource};

// State of one opened picture, indexed by the sub handle. Open fills src, ReadHeader the sizes and
// header_read, SetParameter in_params and params_set. DecodeData refuses to run until both flags
// are set.
struct PngDecSubHandle {
  uint32_t in_use = 0, main = 0;
  image_source src;
  uint32_t width = 0, height = 0, components = 0, color_space = 0;
  // All seven words of the guest's record are kept, but only index 2, the output colour space, is
  // used later.
  uint32_t in_params[7] = {};
  uint32_t header_read = 0, params_set = 0;
};
image_dec_tables<PngDecSubHandle> g_dec;

struct PngEncHandle {
  uint32_t in_use = 0;
  uint32_t config[8] = {};
};
// The index into this table is the handle the guest receives, so valid handles are 0 to 3.
PngEncHandle g_enc[4];

uint64_t err(uint32_t code) { return lv2_err(code); }
PngDecSubHandle* open_sub(uint64_t sub) { return image_dec_sub(g_dec, sub); }
// Status 0 (written) or 1 (decode failed) into the data-result record.
void cellPngDec_write_out_info(uint32_t ea, uint32_t status) {
  // The record is optional: with none, the guest learns the outcome from the return code alone.
  if (!ea) return;
  guest_write32(ea, 0);
  guest_write32(ea + 4, 0);
  guest_write32(ea + 8, 0);
  guest_write32(ea + 12, status);
}
}  // namespace

uint64_t cellPngDecCreate(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return image_dec_create(g_dec, kLib, image_record(r3, 4), image_record(r5, 4));
}
TW_HLE_MAIN(cellPngDecCreate, cellPngDecCreate);

uint64_t cellPngDecDestroy(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return image_dec_destroy(g_dec, kLib, uint32_t(r3));
}
TW_HLE_MAIN(cellPngDecDestroy, cellPngDecDestroy);

uint64_t cellPngDecOpen(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                        uint64_t) {
  uint32_t main = uint32_t(r3);
  // The range test has to come first, because main indexes main_in_use.
  if (main > 3 || !g_dec.main_in_use[main]) return err(kBadHandle);
  uint32_t out = image_record(r4, 4), rec = image_record(r5, 28), info = image_record(r6, 4);
  // The handle destination and the source record are required. The info word is not, and is
  // skipped when absent.
  if (!out || !rec) return err(kBadArg);
  uint32_t select = guest_read32(rec);
  std::printf("[cellPngDec] Open(main=%u, srcSelect=%u)\n", main, select);
  // Claimed only after the arguments have passed. Nothing below returns an error, so a refused
  // Open leaves no slot occupied.
  int n = image_dec_take_sub(g_dec, main);
  if (n < 0) return err(kNoHandle);
  PngDecSubHandle& s = g_dec.sub[n];
  s.src.select = select;
  // Source record layout: select at 0, path pointer at 4, 64-bit file offset at 8, file size at
  // 16, stream address at 20, stream size at 24.
  s.src.file_offset = guest_read64(rec + 8);
  s.src.file_size = guest_read32(rec + 16);
  s.src.stream_addr = guest_read32(rec + 20);
  s.src.stream_size = guest_read32(rec + 24);
  if (select == 1) {
    std::printf("[cellPngDec]   buffer: guest_addr=0x%08X size=%u\n", s.src.stream_addr, s.src.stream_size);
  } else if (select == 0) {
    uint32_t path = guest_read32(rec + 4);
    if (path) {
      // Measured one byte further than is read, to tell a path that just fits from one that was
      // shortened: 1023 characters give len 1023 and no cut, while 1024 or more give 1024 and set
      // path_cut.
      size_t len = guest_strnlen(path, 1024);
      s.src.path = guest_read_string(path, 1023);
      s.src.path_cut = len > 1023;
    }
    std::printf("[cellPngDec]   file: '%s'\n", s.src.path.c_str());
  }
  // The source has only been described so far. Its bytes are first loaded in ReadHeader, so a bad
  // path or buffer is reported there and not here.
  guest_write32(out, uint32_t(n));
  if (info) guest_write32(info, 0);
  return 0;
}
TW_HLE_MAIN(cellPngDecOpen, cellPngDecOpen);

uint64_t cellPngDecReadHeader(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  uint32_t sub = uint32_t(r4);
  std::printf("[cellPngDec] ReadHeader(sub=%u)\n", sub);
  PngDecSubHandle* s = open_sub(sub);
  if (!s) return err(kBadHandle);
  uint32_t out = image_record(r5, 28);
  if (!out) return err(kBadArg);
  // The loaded bytes stay in s->src, where DecodeData reads them again without another load.
  if (uint32_t r = image_source_load(s->src, kLib)) return err(r);
  image_info info;
  std::string why;
  if (!png_query(s->src.data, s->src.data_size, &info, &why)) {
    std::printf("[cellPngDec] stbi_info failed: %s\n", why.c_str());
    return err(kHeaderFailed);
  }
  s->width = uint32_t(info.width);
  s->height = uint32_t(info.height);
  s->components = uint32_t(info.components);
  // Indexed by component count: 1 gives 1, 2 gives 9, 3 gives 2 and 4 gives 10. A count of 0 or
  // above 4 is reported as 10.
  static const uint32_t kSpace[] = {10, 1, 9, 2, 10};
  s->color_space = s->components <= 4 ? kSpace[s->components] : 10;
  std::printf("[cellPngDec]   %ux%u, %u components\n", s->width, s->height, s->components);
  s->header_read = 1;
  const uint32_t words[7] = {s->width, s->height, s->components, s->color_space, 8, 0, 0};
  for (int i = 0; i < 7; ++i) guest_write32(out + 4 * i, words[i]);
  return 0;
}
TW_HLE_MAIN(cellPngDecReadHeader, cellPngDecReadHeader);

namespace {
// Output components and the colour space produced, from outputColorSpace.
void output_form(uint32_t space, uint32_t* components, uint32_t* produced) {
  switch (space) {
    case 1: *components = 1, *produced = 1; return;
    case 2: *components = 3, *produced = 2; return;
    case 20: *components = 4, *produced = 20; return;
    default: *components = 4, *produced = 10; return;
  }
}
}  // namespace

uint64_t cellPngDecSetParameter(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  uint32_t sub = uint32_t(r4);
  PngDecSubHandle* s = open_sub(sub);
  if (!s) return err(kBadHandle);
  uint32_t in = image_record(r5, 28), out = image_record(r6, 36);
  if (!in || !out) return err(kBadArg);
  // The sizes answered below come from the header, so ReadHeader must have succeeded first.
  if (!s->header_read) return err(kBadHandle);
  for (int i = 0; i < 7; ++i) s->in_params[i] = guest_read32(in + 4 * i);
  s->params_set = 1;
  std::printf("[cellPngDec] SetParameter(sub=%u, outputColorSpace=%u)\n", sub, s->in_params[2]);
  uint32_t comps, produced;
  output_form(s->in_params[2], &comps, &produced);
  // Bytes in a tightly packed row. A 640x480 picture with output space 2 has rows of 640 * 3 =
  // 1920 bytes, and the total at offset 32 is 921600.
  uint64_t row = uint64_t(s->width) * comps;
  guest_write64(out, row);
  guest_write32(out + 8, s->width);
  guest_write32(out + 12, s->height);
  guest_write32(out + 16, comps);
  guest_write32(out + 20, 8);
  guest_write32(out + 24, 0);
  guest_write32(out + 28, produced);
  guest_write32(out + 32, uint32_t(row * s->height));
  return 0;
}
TW_HLE_MAIN(cellPngDecSetParameter, cellPngDecSetParameter);

uint64_t cellPngDecDecodeData(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t, uint64_t,
                              uint64_t) {
  uint32_t sub = uint32_t(r4);
  std::printf("[cellPngDec] DecodeData(sub=%u)\n", sub);
  PngDecSubHandle* s = open_sub(sub);
  if (!s) return err(kBadHandle);
  uint32_t pic = uint32_t(r5), ctl = image_record(r6, 8), result = image_record(r7, 16);
  if (!pic) return err(kBadArg);
  if (!s->header_read || !s->params_set) return err(kBadHandle);
  uint32_t space = s->in_params[2];
  int comps = space == 1 ? 1 : space == 2 ? 3 : 4;
  uint64_t row = uint64_t(s->width) * comps;
  uint64_t pitch = ctl ? guest_read64(ctl) : 0;
  // A missing control record or too small a pitch becomes tightly packed rows, so that one row
  // can't overwrite the next.
  if (pitch < row) pitch = row;
  // The whole picture must lie in the guest space before anything is decoded.
  auto span = [&](uint64_t w, uint64_t h) {
    // The last row needs only its pixels, not a full pitch: 100x10 at 4 components and pitch 512
    // spans 9 * 512 + 400 = 5008 bytes. The pitch is a 64-bit guest value, so the product is taken
    // in 128 bits; in 64 it could wrap to a small span that passes the check.
    return h ? (unsigned __int128)(h - 1) * pitch + w * comps : (unsigned __int128)0;
  };
  // A declared size past the limit is a failed decode, answered before anything else.
  const bool allowed = image_size_allowed(s->width, s->height);
  if (allowed && !image_span_ok(pic, span(s->width, s->height))) return err(kBadArg);
  // Preset for the case where the size limit rules the picture out and png_decode never runs to
  // supply a reason.
  std::string why = "image too large";
  image_info info;
  uint8_t* px = allowed ? png_decode(s->src.data, s->src.data_size, comps, &info, &why) : nullptr;
  if (!px) {
    std::printf("[cellPngDec] stbi_load failed: %s\n", why.c_str());
    cellPngDec_write_out_info(result, 1);
    return err(kDecodeFailed);
  }
  // The copy follows the size the decoder reports, not the one stored by ReadHeader, so row, pitch
  // and span are worked out again. The span lambda captures pitch by reference and sees the raised
  // value.
  uint64_t w = uint32_t(info.width), h = uint32_t(info.height);
  row = w * comps;
  if (pitch < row) pitch = row;
  if (!image_span_ok(pic, span(w, h))) {
    image_free(px);
    return err(kBadArg);
  }
  // Reordered in place before the copy, so the guest only sees the final byte order.
  if (space == 20) image_rgba_to_argb(px, size_t(w * h));
  // Rows are packed in px but lie pitch bytes apart in guest memory.
  for (uint64_t y = 0; y < h; ++y) image_copy_out(uint32_t(pic + y * pitch), px + y * row, size_t(row));
  image_free(px);
  std::printf("[cellPngDec]   decoded %ux%u -> guest 0x%08X (pitch %llu, row %u)\n", uint32_t(w), uint32_t(h), pic,
              (unsigned long long)pitch, uint32_t(row));
  cellPngDec_write_out_info(result, 0);
  return 0;
}
TW_HLE_MAIN(cellPngDecDecodeData, cellPngDecDecodeData);

uint64_t cellPngDecClose(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return image_dec_close(g_dec, kLib, uint32_t(r4));
}
TW_HLE_MAIN(cellPngDecClose, cellPngDecClose);

// ---- encoder ----
namespace {
// 0x80611202 means a bad argument here but a failed decode in the decoder, so the two sets can't
// be swapped.
constexpr uint32_t kEncBadArg = 0x80611202, kEncNoHandle = 0x80611203, kEncFailed = 0x80611205;
// Compares the full 64-bit register, so a value with high bits set is refused and not cut down to
// a valid index.
PngEncHandle* enc_handle(uint64_t h) { return h <= 3 && g_enc[h].in_use ? &g_enc[h] : nullptr; }
}  // namespace

uint64_t cellPngEncQueryAttr(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t out = image_record(r4, 4);
  if (!out) return err(kEncBadArg);
  guest_write32(out, 0x00100000);
  return 0;
}
TW_HLE_MAIN(cellPngEncQueryAttr, cellPngEncQueryAttr);

uint64_t cellPngEncCreate(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t cfg = image_record(r3, 32), out = image_record(r4, 4);
  // Zeroed and read before the argument check so that the log line can be printed for a refused
  // call too; without a config it shows 0x0.
  uint32_t words[8] = {};
  if (cfg)
    for (int i = 0; i < 8; ++i) words[i] = guest_read32(cfg + 4 * i);
  std::printf("[cellPngEnc] Create(%ux%u, colorSpace=%u)\n", words[0], words[1], words[2]);
  if (!cfg || !out) return err(kEncBadArg);
  // The lambda reports a slot as taken. Handles are reused, the lowest free one first.
  int h = image_lowest_free(g_enc, 4, [](const PngEncHandle& e) { return e.in_use != 0; });
  if (h < 0) return err(kEncNoHandle);
  g_enc[h].in_use = 1;
  // The config is copied, so later changes to the guest's record don't affect Encode. Encode uses
  // words 0 to 2: width, height and colour space.
  std::memcpy(g_enc[h].config, words, sizeof words);
  guest_write32(out, uint32_t(h));
  return 0;
}
TW_HLE_MAIN(cellPngEncCreate, cellPngEncCreate);

uint64_t cellPngEncDestroy(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellPngEnc] Destroy(%u)\n", uint32_t(r3));
  PngEncHandle* e = enc_handle(r3);
  if (!e) return err(kEncBadArg);
  *e = PngEncHandle{};
  return 0;
}
TW_HLE_MAIN(cellPngEncDestroy, cellPngEncDestroy);

uint64_t cellPngEncEncode(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  PngEncHandle* e = enc_handle(r3);
  uint32_t pixels = uint32_t(r4), result = image_record(r5, 12);
  if (!e || !pixels || !result) return err(kEncBadArg);
  uint32_t width = e->config[0], height = e->config[1], space = e->config[2];
  // Spaces 0 and 1 have four channels, 3 has two, and every other value is treated as one channel.
  int channels = space == 0 || space == 1 ? 4 : space == 3 ? 2 : 1;
  std::printf("[cellPngEnc] Encode(%ux%u, %d channels)\n", width, height, channels);
  uint64_t bytes = uint64_t(width) * height * channels;
  if (!image_span_ok(pixels, bytes)) return err(kEncBadArg);
  // The encoder takes int sizes, so width * 4 and height must each fit in one. Within those limits
  // the 64-bit product above can't wrap, so a wrapped value that passed the span check is refused
  // here. The largest picture accepted has 0x7FFFEFFF bytes.
  if (width > 0x7FFFFFFF / 4 || height > 0x7FFFFFFF || bytes + 4096 >= 0x80000000ull) return err(kEncFailed);
  // Unless the space is 0, the encoder reads the pixels straight from guest memory.
  const uint8_t* src = vm_base + pixels;
  uint8_t* converted = nullptr;
  if (space == 0) {
    // malloc(0) may return null, which would look like a failed allocation for an empty picture,
    // so at least one byte is requested.
    converted = static_cast<uint8_t*>(std::malloc(size_t(bytes ? bytes : 1)));
    if (!converted) return err(kEncNoHandle);
    // Moves the leading byte of each pixel to the end: 11 22 33 44 becomes 22 33 44 11. With four
    // channels, bytes is a multiple of 4, so i + 3 stays in range.
    for (uint64_t i = 0; i < bytes; i += 4) {
      converted[i] = src[i + 1];
      converted[i + 1] = src[i + 2];
      converted[i + 2] = src[i + 3];
      converted[i + 3] = src[i];
    }
    src = converted;
  }
  int len = 0;
  uint8_t* stream = png_encode(src, int(width), int(height), channels, &len);
  // Released before the result is tested, which covers success and failure alike; for the other
  // spaces it is null and free does nothing.
  std::free(converted);
  if (!stream) return err(kEncFailed);
  image_free(stream);
  // Only the size reaches the guest: the stream has no destination in its records.
  guest_write32(result, 0);
  guest_write32(result + 8, uint32_t(len));
  std::printf("[cellPngEnc] Encode complete: %u bytes\n", uint32_t(len));
  return 0;
}
TW_HLE_MAIN(cellPngEncEncode, cellPngEncEncode);

uint64_t cellPngEncReset(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // A handle holds only its config between calls, so there is no encoding state to clear and
  // checking the handle is enough.
  return enc_handle(r3) ? 0 : err(kEncBadArg);
}
TW_HLE_MAIN(cellPngEncReset, cellPngEncReset);
