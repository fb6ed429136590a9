// cellJpgDec, cellGifDec and cellJpgEnc: the JPEG and GIF decoders, built like the
// PNG decoder but with the file name held inline in the source record, and the JPEG
// encoder, of which the guest learns only the stream size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "media/image_codecs.h"
#include "media/image_source.h"

namespace {
// Everything that differs between the two decoders in the shared templates is carried in these
// records: the log tag and the library's own error codes. The same helper therefore reports a JPEG
// fault as 0x806113xx and a GIF fault as 0x806114xx.
constexpr image_dec_lib kJpg{"[cellJpgDec]", 0x80611303, 0x80611304, 0x80611305, 0x80611307};
constexpr image_dec_lib kGif{"[cellGifDec]", 0x80611403, 0x80611404, 0x80611405, 0x80611407};
constexpr uint32_t kJpgHeaderFailed = 0x80611301, kJpgDecodeFailed = 0x80611302;
constexpr uint32_t kGifHeaderFailed = 0x80611401, kGifDecodeFailed = 0x80611402;
// Layout as read by open_inline: select at 0, 1024 path bytes from 4 to 1027, then a 64-bit file
// offset at 1032, file size at 1040, a 64-bit stream address at 1048, stream size at 1056 and a
// last word at 1060. That word ends at 1064.
constexpr uint32_t kSourceRecord = 1064;

// State of one opened JPEG, built up in order: Open fills src, ReadHeader loads the data and sets
// header_read, SetParameter stores in_params and sets params_set, and DecodeData refuses to run
// until both flags are set.
struct JpgDecSubHandle {
  uint32_t in_use = 0, main = 0;
  image_source src;
  uint32_t fifth = 0;
  // The size from the header, before any division; SetParameter and DecodeData each work out the
  // divided size from it.
  uint32_t width = 0, height = 0, components = 0, color_space = 0;
  // The guest's words as given. Word 2 is the output colour space and word 3 the divisor, where 0
  // counts as 1.
  uint32_t in_params[5] = {};
  uint32_t header_read = 0, params_set = 0;
};
// The GIF counterpart, with the same two flags and the same call order. There is no divisor here:
// output has the full size at four bytes a pixel, and in_params[1] picks the byte order.
struct GifDecSubHandle {
  uint32_t in_use = 0, main = 0;
  image_source src;
  uint32_t fifth = 0;
  uint32_t header[8] = {};
  uint32_t in_params[3] = {};
  uint32_t header_read = 0, params_set = 0;
  uint32_t width = 0, height = 0;
};
// The number handed to the guest is an index into these tables, so a sub handle from one decoder
// means nothing to the other.
image_dec_tables<JpgDecSubHandle> g_jpg;
image_dec_tables<GifDecSubHandle> g_gif;

// Open of both decoders: logged before any check; the path is inline at +4.
template <typename Sub>
uint64_t open_inline(image_dec_tables<Sub>& t, const image_dec_lib& lib, uint64_t r3, uint64_t r4, uint64_t r5,
                     uint64_t r6) {
  uint32_t main = uint32_t(r3);
  // A result of 0 from image_record is treated as a missing record. out and rec are required,
  // while info may be absent.
  uint32_t out = image_record(r4, 4), rec = image_record(r5, kSourceRecord), info = image_record(r6, 4);
  // Without a record the log line still needs a value, so all ones stands in; the call is then
  // refused below.
  uint32_t select = rec ? guest_read32(rec) : 0xFFFFFFFFu;
  std::printf("%s Open(main=%u, srcSelect=%u)\n", lib.tag, main, select);
  // The range test has to come first, since it guards the index into main_in_use.
  if (main > 3 || !t.main_in_use[main]) return lv2_err(lib.bad_handle);
  if (!out || !rec) return lv2_err(lib.bad_arg);
  // A slot is taken only after the arguments have passed. No later step here returns an error, so
  // no path has to give the slot back.
  int n = image_dec_take_sub(t, main);
  if (n < 0) return lv2_err(lib.no_handle);
  Sub& s = t.sub[n];
  s.src.select = select;
  char path[1024];
  // The whole field is copied whatever the length of the name, and the last byte is then forced to
  // zero. Without that, a name filling all 1024 bytes would make the string assignment below read
  // past the array; such a name is cut to 1023 characters.
  guest_read_bytes(rec + 4, path, sizeof path);
  path[1023] = 0;
  s.src.path = path;
  s.src.file_offset = guest_read64(rec + 1032);
  s.src.file_size = guest_read32(rec + 1040);
  // The record holds a 64-bit address, but only its low 32 bits are kept.
  s.src.stream_addr = uint32_t(guest_read64(rec + 1048));
  s.src.stream_size = guest_read32(rec + 1056);
  s.fifth = guest_read32(rec + 1060);
  image_put32(out, uint32_t(n));
  if (info) image_put32(info, 0);
  // Other select values are not refused at this point; they just get no second log line.
  if (select == 1)
    std::printf("%s   buffer: guest_addr=0x%08X size=%u\n", lib.tag, s.src.stream_addr, s.src.stream_size);
  else if (select == 0)
    std::printf("%s   file: '%s'\n", lib.tag, s.src.path.c_str());
  return 0;
}

// Bytes per output pixel for a colour space: 1 gives 1, 10 and 20 give 4, and any other value
// gives 3. SetParameter and DecodeData both use this, so the announced row size matches what is
// written.
uint32_t jpg_components(uint32_t space) { return space == 1 ? 1 : space == 10 || space == 20 ? 4 : 3; }
}  // namespace

// ---- cellJpgDec ----
uint64_t cellJpgDecCreate(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return image_dec_create(g_jpg, kJpg, image_record(r3, 4), image_record(r5, 4));
}
TW_HLE_MAIN(cellJpgDecCreate, cellJpgDecCreate);

uint64_t cellJpgDecDestroy(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return image_dec_destroy(g_jpg, kJpg, uint32_t(r3));
}
TW_HLE_MAIN(cellJpgDecDestroy, cellJpgDecDestroy);

uint64_t cellJpgDecOpen(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                        uint64_t) {
  return open_inline(g_jpg, kJpg, r3, r4, r5, r6);
}
TW_HLE_MAIN(cellJpgDecOpen, cellJpgDecOpen);

uint64_t cellJpgDecReadHeader(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  uint32_t sub = uint32_t(r4);
  std::printf("[cellJpgDec] ReadHeader(sub=%u)\n", sub);
  JpgDecSubHandle* s = image_dec_sub(g_jpg, sub);
  if (!s) return lv2_err(kJpg.bad_handle);
  uint32_t out = image_record(r5, 16);
  if (!out) return lv2_err(kJpg.bad_arg);
  // The loaded bytes stay in s->src, where DecodeData reads them later. A load error goes back to
  // the guest with the code the loader chose.
  if (uint32_t r = image_source_load(s->src, kJpg)) return lv2_err(r);
  image_info info;
  std::string why;
  // A failure returns before any field is changed, so after a failed first call header_read is
  // still 0 and the later steps refuse the handle.
  if (!jpeg_query(s->src.data, s->src.data_size, &info, &why)) {
    std::printf("[cellJpgDec] stbi_info failed: %s\n", why.c_str());
    return lv2_err(kJpgHeaderFailed);
  }
  s->width = uint32_t(info.width);
  s->height = uint32_t(info.height);
  s->components = uint32_t(info.components);
  // One component is reported as space 1 and everything else as 2, four-component files included.
  s->color_space = s->components == 1 ? 1 : 2;
  std::printf("[cellJpgDec]   %ux%u, %u components\n", s->width, s->height, s->components);
  s->header_read = 1;
  const uint32_t words[4] = {s->width, s->height, s->components, s->color_space};
  for (int i = 0; i < 4; ++i) image_put32(out + 4 * i, words[i]);
  return 0;
}
TW_HLE_MAIN(cellJpgDecReadHeader, cellJpgDecReadHeader);

namespace {
// The divided output size: width / d, but 1 when d is larger than the width.
uint32_t divided(uint32_t n, uint32_t d) { return d > n ? 1 : n / d; }
// Mapping 0 to 1 keeps divided and jpg_divide from dividing by zero.
uint32_t jpg_divisor(const JpgDecSubHandle& s) { return s.in_params[3] ? s.in_params[3] : 1; }
}  // namespace

uint64_t cellJpgDecSetParameter(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  JpgDecSubHandle* s = image_dec_sub(g_jpg, r4);
  if (!s) return lv2_err(kJpg.bad_handle);
  uint32_t in = image_record(r5, 20), out = image_record(r6, 36);
  if (!in || !out) return lv2_err(kJpg.bad_arg);
  // The output size is derived from the header's width and height, so this cannot run before
  // ReadHeader.
  if (!s->header_read) return lv2_err(kJpg.bad_handle);
  for (int i = 0; i < 5; ++i) s->in_params[i] = guest_read32(in + 4 * i);
  s->params_set = 1;
  uint32_t space = s->in_params[2];
  uint32_t comps = jpg_components(space);
  // Unknown spaces are reported as 2, in step with jpg_components, which gives them three bytes a
  // pixel.
  uint32_t produced = space == 1 || space == 10 || space == 20 ? space : 2;
  uint32_t d = jpg_divisor(*s);
  // With a 100x50 image, divisor 8 and space 10, this gives 12x6; the row is then 48 bytes and the
  // total 288.
  uint32_t w = divided(s->width, d), h = divided(s->height, d);
  uint64_t row = uint64_t(w) * comps;
  // The 36-byte record starts with the row size as 64 bits; the seven words follow from offset 8
  // to 35.
  guest_write64(out, row);
  const uint32_t words[7] = {w, h, comps, 0, produced, d, uint32_t(row * h)};
  for (int i = 0; i < 7; ++i) image_put32(out + 8 + 4 * i, words[i]);
  return 0;
}
TW_HLE_MAIN(cellJpgDecSetParameter, cellJpgDecSetParameter);

namespace {
// Each output pixel is the rounded mean of its d x d block, clipped to the image;
// what lies past the last whole block is dropped. Works in place (out <= in).
void jpg_divide(uint8_t* px, uint32_t w, uint32_t h, uint32_t comps, uint32_t d, uint32_t ow, uint32_t oh) {
  // Going forward is what makes working in place possible. An output pixel lands at or before the
  // first pixel of its own block, and later blocks start further on, so no input is overwritten
  // before it has been read.
  for (uint32_t oy = 0; oy < oh; ++oy)
    for (uint32_t ox = 0; ox < ow; ++ox)
      for (uint32_t c = 0; c < comps; ++c) {
        uint64_t sum = 0, n = 0;
        // The y < h and x < w limits matter when d exceeds a side. With w = 3 and d = 8 there is
        // one output column, averaged over the three real ones. In an image that is not empty each
        // block holds at least one pixel, so n is not 0 at the division.
        for (uint32_t y = oy * d; y < oy * d + d && y < h; ++y)
          for (uint32_t x = ox * d; x < ox * d + d && x < w; ++x, ++n) sum += px[(uint64_t(y) * w + x) * comps + c];
        // Adding n / 2 rounds to nearest: a sum of 7 over 4 pixels gives (7 + 2) / 4 = 2, where
        // plain division would give 1.
        px[(uint64_t(oy) * ow + ox) * comps + c] = uint8_t((sum + n / 2) / n);
      }
}
}  // namespace

uint64_t cellJpgDecDecodeData(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  uint32_t sub = uint32_t(r4);
  std::printf("[cellJpgDec] DecodeData(sub=%u)\n", sub);
  JpgDecSubHandle* s = image_dec_sub(g_jpg, sub);
  if (!s) return lv2_err(kJpg.bad_handle);
  // pic is taken as a bare address because the size of its buffer depends on the image;
  // image_span_ok tests it once that is known.
  uint32_t pic = uint32_t(r5), status = image_record(r6, 4);
  if (!pic || !status) return lv2_err(kJpg.bad_arg);
  if (!s->header_read || !s->params_set) return lv2_err(kJpg.bad_handle);
  uint32_t space = s->in_params[2], comps = jpg_components(space), d = jpg_divisor(*s);
  // Bytes the divided image will take. The cast on the first factor makes the whole product 128
  // bits wide, since two 32-bit sides times 4 can pass 64 bits.
  auto span = [&](uint32_t w, uint32_t h) {
    return (unsigned __int128)divided(w, d) * divided(h, d) * comps;
  };
  // A declared size past the limit is a failed decode, answered before anything else.
  const bool allowed = image_size_allowed(s->width, s->height);
  // Testing the header's size first means a bad output address is refused without decoding
  // anything.
  if (allowed && !image_span_ok(pic, span(s->width, s->height))) return lv2_err(kJpg.bad_arg);
  image_info info;
  // This text is what gets logged when the size limit stops the decoder from being called at all.
  std::string why = "image too large";
  uint8_t* px = allowed ? jpeg_decode(s->src.data, s->src.data_size, int(comps), &info, &why) : nullptr;
  if (!px) {
    std::printf("[cellJpgDec] stbi_load failed: %s\n", why.c_str());
    image_put32(status, 1);
    return lv2_err(kJpgDecodeFailed);
  }
  uint32_t w = uint32_t(info.width), h = uint32_t(info.height);
  // The decoder reports its own size, and that is what gets written, so the span is tested again.
  // From here on each exit must free px.
  if (!image_span_ok(pic, span(w, h))) {
    image_free(px);
    return lv2_err(kJpg.bad_arg);
  }
  // This has to run before the division, because the pixel count is that of the full image.
  if (space == 20) image_rgba_to_argb(px, size_t(w) * h);
  uint32_t ow = divided(w, d), oh = divided(h, d);
  if (d > 1) jpg_divide(px, w, h, comps, d, ow, oh);
  uint32_t bytes = ow * oh * comps;
  image_copy_out(pic, px, bytes);
  image_free(px);
  std::printf("[cellJpgDec]   decoded %ux%u (%u bytes) -> guest 0x%08X\n", ow, oh, bytes, pic);
  image_put32(status, 0);
  return 0;
}
TW_HLE_MAIN(cellJpgDecDecodeData, cellJpgDecDecodeData);

uint64_t cellJpgDecClose(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return image_dec_close(g_jpg, kJpg, uint32_t(r4));
}
TW_HLE_MAIN(cellJpgDecClose, cellJpgDecClose);

// ---- cellGifDec ----
uint64_t cellGifDecCreate(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return image_dec_create(g_gif, kGif, image_record(r3, 4), image_record(r5, 4));
}
TW_HLE_MAIN(cellGifDecCreate, cellGifDecCreate);

uint64_t cellGifDecDestroy(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return image_dec_destroy(g_gif, kGif, uint32_t(r3));
}
TW_HLE_MAIN(cellGifDecDestroy, cellGifDecDestroy);

uint64_t cellGifDecOpen(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                        uint64_t) {
  return open_inline(g_gif, kGif, r3, r4, r5, r6);
}
TW_HLE_MAIN(cellGifDecOpen, cellGifDecOpen);

namespace {
// The header words after width and height, from the logical screen descriptor.
void gif_screen_words(const uint8_t* d, uint32_t* h) {
  // Packed byte of the descriptor: bit 7 says a global colour table is present, bits 4 to 6 plus
  // one give the colour resolution, bit 3 is the sort flag, and the low three bits give the table
  // size. For 0xF7 the words are 1, 8, 0 and 256. The caller must hold at least 13 bytes, as d[12]
  // is read below.
  uint8_t p = d[10];
  h[2] = p >> 7;
  h[3] = ((p >> 4) & 7) + 1;
  h[4] = (p >> 3) & 1;
  h[5] = 2u << (p & 7);
  // Background colour index, followed by the pixel aspect ratio byte.
  h[6] = d[11];
  h[7] = d[12];
}
}  // namespace

uint64_t cellGifDecReadHeader(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  uint32_t sub = uint32_t(r4);
  std::printf("[cellGifDec] ReadHeader(sub=%u)\n", sub);
  GifDecSubHandle* s = image_dec_sub(g_gif, sub);
  if (!s) return lv2_err(kGif.bad_handle);
  uint32_t out = image_record(r5, 32);
  if (!out) return lv2_err(kGif.bad_arg);
  if (uint32_t r = image_source_load(s->src, kGif)) return lv2_err(r);
  const uint8_t* d = s->src.data;
  uint32_t n = s->src.data_size;
  // The length is tested first so that memcmp does not read past a very short file.
  bool signed_gif = n >= 3 && std::memcmp(d, "GIF", 3) == 0;
  uint32_t h[8] = {};
  image_info info;
  std::string why;
  if (gif_query(d, n, &info, &why)) {
    h[0] = uint32_t(info.width);
    h[1] = uint32_t(info.height);
    // Without the signature or the full 13 bytes, words 2 to 7 stay zero.
    if (n > 12 && signed_gif) gif_screen_words(d, h);
    std::printf("[cellGifDec]   %ux%u\n", h[0], h[1]);
  } else {
    std::printf("[cellGifDec] stbi_info failed: %s\n", why.c_str());
    // Even when the query fails, the call can succeed from the 13 leading bytes alone. Too few
    // bytes and a wrong signature have different error codes.
    if (n < 13) return lv2_err(kGifHeaderFailed);
    if (!signed_gif) return lv2_err(kGifDecodeFailed);
    // Sides are stored low byte first: 0x40 0x01 is 64 + 256 = 320.
    h[0] = uint32_t(d[6] | d[7] << 8);
    h[1] = uint32_t(d[8] | d[9] << 8);
    gif_screen_words(d, h);
    std::printf("[cellGifDec]   %ux%u (header parse)\n", h[0], h[1]);
  }
  // The handle is updated only once the header is accepted, so a failed call leaves the earlier
  // state in place.
  std::memcpy(s->header, h, sizeof h);
  s->width = h[0];
  s->height = h[1];
  s->header_read = 1;
  for (int i = 0; i < 8; ++i) image_put32(out + 4 * i, h[i]);
  return 0;
}
TW_HLE_MAIN(cellGifDecReadHeader, cellGifDecReadHeader);

uint64_t cellGifDecSetParameter(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  GifDecSubHandle* s = image_dec_sub(g_gif, r4);
  if (!s) return lv2_err(kGif.bad_handle);
  uint32_t in = image_record(r5, 12), out = image_record(r6, 28);
  if (!in || !out) return lv2_err(kGif.bad_arg);
  if (!s->header_read) return lv2_err(kGif.bad_handle);
  for (int i = 0; i < 3; ++i) s->in_params[i] = guest_read32(in + 4 * i);
  s->params_set = 1;
  // A space of 0 is reported as 10, while the stored word stays 0. DecodeData only looks for 20,
  // so 0 and 10 decode alike.
  uint32_t space = s->in_params[1] ? s->in_params[1] : 10;
  guest_write64(out, uint64_t(s->width) * 4);
  // A 320x200 image gives a row of 1280 bytes and a total of 256000.
  const uint32_t words[5] = {s->width, s->height, 4, space, s->width * 4 * s->height};
  for (int i = 0; i < 5; ++i) image_put32(out + 8 + 4 * i, words[i]);
  return 0;
}
TW_HLE_MAIN(cellGifDecSetParameter, cellGifDecSetParameter);

uint64_t cellGifDecDecodeData(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  uint32_t sub = uint32_t(r4);
  std::printf("[cellGifDec] DecodeData(sub=%u)\n", sub);
  GifDecSubHandle* s = image_dec_sub(g_gif, sub);
  if (!s) return lv2_err(kGif.bad_handle);
  // Two result words: the second carries the decode status, and the first is written only on
  // success.
  uint32_t pic = uint32_t(r5), result = image_record(r6, 8);
  if (!pic || !result) return lv2_err(kGif.bad_arg);
  if (!s->header_read || !s->params_set) return lv2_err(kGif.bad_handle);
  const bool allowed = image_size_allowed(s->width, s->height);
  if (allowed && !image_span_ok(pic, (unsigned __int128)s->width * s->height * 4)) return lv2_err(kGif.bad_arg);
  image_info info;
  std::string why = "image too large";
  // Four components are requested whatever the file holds, which the size formulas here rely on.
  uint8_t* px = allowed ? gif_decode(s->src.data, s->src.data_size, 4, &info, &why) : nullptr;
  if (!px) {
    std::printf("[cellGifDec] stbi_load failed: %s\n", why.c_str());
    image_put32(result + 4, 1);
    return lv2_err(kGifDecodeFailed);
  }
  uint64_t bytes = uint64_t(uint32_t(info.width)) * uint32_t(info.height) * 4;
  // Tested again with the decoder's own size, as that decides how many bytes are copied.
  if (!image_span_ok(pic, bytes)) {
    image_free(px);
    return lv2_err(kGif.bad_arg);
  }
  if (s->in_params[1] == 20) image_rgba_to_argb(px, size_t(bytes / 4));
  image_copy_out(pic, px, size_t(bytes));
  image_free(px);
  std::printf("[cellGifDec]   decoded %ux%u (%u bytes)\n", uint32_t(info.width), uint32_t(info.height),
              uint32_t(bytes));
  image_put32(result, 0);
  image_put32(result + 4, 0);
  return 0;
}
TW_HLE_MAIN(cellGifDecDecodeData, cellGifDecDecodeData);

uint64_t cellGifDecClose(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return image_dec_close(g_gif, kGif, uint32_t(r4));
}
TW_HLE_MAIN(cellGifDecClose, cellGifDecClose);

// ---- cellJpgEnc ----
namespace {
constexpr uint32_t kEncBadArg = 0x80611102, kEncNoMemory = 0x80611103, kEncFailed = 0x80611105;
// Of the eight config words, Encode uses 0 as width, 1 as height, 2 as colour space and 3 as
// quality.
struct JpgEncHandle {
  uint32_t in_use = 0;
  uint32_t config[8] = {};
};
JpgEncHandle g_jpg_enc[4];
// Compares all 64 bits, so a value with high bits set is refused and not cut down to a valid
// index. Free slots give null as well.
JpgEncHandle* enc_handle(uint64_t h) { return h <= 3 && g_jpg_enc[h].in_use ? &g_jpg_enc[h] : nullptr; }

// The writer's output: capacity doubles, or grows to what is needed plus 4096 when
// doubling is not enough; a chunk that cannot be held is dropped.
struct jpg_stream {
  std::vector<uint8_t> bytes;
  // Bytes really written; bytes.size() is the room available, so the stream length must be taken
  // from here.
  size_t used = 0;
};
// Callback that jpeg_encode is given along with the jpg_stream; each call adds one chunk at the
// end.
void cellJpgEnc_append(void* context, void* data, int size) {
  auto* s = static_cast<jpg_stream*>(context);
  size_t n = size_t(size);
  if (s->used + n > s->bytes.size()) {
    size_t cap = s->bytes.size() * 2;
    // With 100 bytes of room and 90 used, a chunk of 50 fits the doubled 200. A chunk of 300 needs
    // 390, so the room becomes 4486.
    if (cap <= s->used + n) cap = s->used + n + 4096;
    try {
      s->bytes.resize(cap);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  std::memcpy(s->bytes.data() + s->used, data, n);
  s->used += n;
}
}  // namespace

uint64_t cellJpgEncQueryAttr(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t out = image_record(r4, 4);
  if (!out) return lv2_err(kEncBadArg);
  image_put32(out, 0x00100000);
  return 0;
}
TW_HLE_MAIN(cellJpgEncQueryAttr, cellJpgEncQueryAttr);

uint64_t cellJpgEncCreate(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t cfg = image_record(r3, 32), out = image_record(r4, 4);
  // Zeroed so that the log line below has values to print even when there is no config record.
  uint32_t words[8] = {};
  if (cfg)
    for (int i = 0; i < 8; ++i) words[i] = guest_read32(cfg + 4 * i);
  std::printf("[cellJpgEnc] Create(%ux%u, quality=%u)\n", words[0], words[1], words[3]);
  if (!cfg || !out) return lv2_err(kEncBadArg);
  int h = image_lowest_free(g_jpg_enc, 4, [](const JpgEncHandle& e) { return e.in_use != 0; });
  if (h < 0) return lv2_err(kEncNoMemory);
  g_jpg_enc[h].in_use = 1;
  std::memcpy(g_jpg_enc[h].config, words, sizeof words);
  // A quality of 0 selects 85. This comes after the log line, which therefore shows the guest's
  // own 0.
  if (!g_jpg_enc[h].config[3]) g_jpg_enc[h].config[3] = 85;
  image_put32(out, uint32_t(h));
  return 0;
}
TW_HLE_MAIN(cellJpgEncCreate, cellJpgEncCreate);

uint64_t cellJpgEncDestroy(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  JpgEncHandle* e = enc_handle(r3);
  if (!e) return lv2_err(kEncBadArg);
  *e = JpgEncHandle{};
  return 0;
}
TW_HLE_MAIN(cellJpgEncDestroy, cellJpgEncDestroy);

uint64_t cellJpgEncEncode(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  JpgEncHandle* e = enc_handle(r3);
  uint32_t pixels = uint32_t(r4), result = image_record(r5, 12);
  if (!e || !pixels || !result) return lv2_err(kEncBadArg);
  uint32_t width = e->config[0], height = e->config[1], space = e->config[2];
  int quality = int(e->config[3]);
  uint64_t count = uint64_t(width) * height;
  // Grayscale reads one byte a pixel, RGB three, the four-byte forms four.
  uint64_t in_size = count * (space == 3 ? 1 : space == 0 || space == 1 ? 4 : 3);
  // The input range must be checked before src is formed, because the pixels are read straight
  // from guest memory.
  if (!image_span_ok(pixels, in_size)) return lv2_err(kEncBadArg);
  int comps = space == 3 ? 1 : 3;
  // JPEG stores each side in 16 bits, and the raw size must also stay below 2^31. A 30000x30000
  // RGB image fits the first limit but needs 2.7 billion bytes, so it is refused.
  if (count * comps >= 0x80000000ull || width > 0xFFFF || height > 0xFFFF) return lv2_err(kEncFailed);
  const uint8_t* src = vm_base + pixels;
  // Declared outside the branch because src may point into it until encoding ends. Grayscale and
  // three-byte input is encoded directly from guest memory.
  std::vector<uint8_t> converted;
  if (space == 0 || space == 1) {
    try {
      converted.resize(size_t(count * 3));
    } catch (const std::bad_alloc&) {
      return lv2_err(kEncNoMemory);
    }
    int skip = space == 0 ? 1 : 0;  // ARGB keeps its last three bytes, RGBA its first three
    for (uint64_t i = 0; i < count; ++i) std::memcpy(&converted[i * 3], src + i * 4 + skip, 3);
    src = converted.data();
  }
  jpg_stream stream;
  try {
    // Room for the raw pixel size to start with, so the append callback seldom has to grow it; an
    // empty image still gets one byte.
    stream.bytes.resize(size_t(count * comps != 0 ? count * comps : 1));
  } catch (const std::bad_alloc&) {
    return lv2_err(kEncNoMemory);
  }
  if (!jpeg_encode(cellJpgEnc_append, &stream, int(width), int(height), comps, src, quality))
    return lv2_err(kEncFailed);
  image_put32(result, 0);
  // The size goes in the third word; the word at offset 4 is left untouched.
  image_put32(result + 8, uint32_t(stream.used));
  return 0;
}
TW_HLE_MAIN(cellJpgEncEncode, cellJpgEncEncode);

uint64_t cellJpgEncReset(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // Only checks the handle; the stored config remains and can be used for another Encode.
  return enc_handle(r3) ? 0 : lv2_err(kEncBadArg);
}
TW_HLE_MAIN(cellJpgEncReset, cellJpgEncReset);
