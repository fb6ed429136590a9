// stb_image with the PNG decoder alone.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <zlib.h>

#include "media/image_codecs.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace {
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// What the chunk walk learns: the header fields and where the image data lies.
struct png_layout {
  bool ihdr = false, raw_deflate = false;  // raw_deflate: the Apple form, without zlib header
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, color = 0, interlace = 0;
  std::vector<std::pair<size_t, size_t>> idat;  // offset and length of each non-empty IDAT's data
  std::vector<size_t> empty;                     // offset of each empty IDAT chunk (12 bytes)
};

// Walks the chunks up to IEND; false when a chunk or a chunk header runs past the end
// (such a file could make the decoder grow its buffers far past the data).
bool png_walk(const uint8_t* data, size_t size, png_layout* l) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size < 8 || std::memcmp(data, kSig, 8) != 0) return true;  // not a PNG: the decoder says so
  size_t pos = 8;
  while (pos < size) {
    if (size - pos < 8) return false;
    uint64_t len = be32(data + pos);
    if (len + 12 > size - pos) return false;
    const uint8_t* type = data + pos + 4;
    const uint8_t* body = data + pos + 8;
    if (std::memcmp(type, "IEND", 4) == 0) return true;
    if (std::memcmp(type, "CgBI", 4) == 0) l->raw_deflate = true;
    if (std::memcmp(type, "IHDR", 4) == 0 && len >= 13 && !l->ihdr) {
      l->ihdr = true;
      l->width = be32(body);
      l->height = be32(body + 4);
      l->depth = body[8];
      l->color = body[9];
      l->interlace = body[12];
    }
    if (std::memcmp(type, "IDAT", 4) == 0) {
      if (len)
        l->idat.emplace_back(pos + 8, size_t(len));
      else
        l->empty.push_back(pos);
    }
    pos += size_t(len) + 12;
  }
  return true;
}

// The filtered image data the header implies: a filter byte and the packed pixels of
// each row, pass after pass when interlaced. 0 when the header is not one PNG allows.
uint64_t png_raw_size(const png_layout& l) {
  static const uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  if (l.color > 6 || !kChannels[l.color] || !l.depth || l.depth > 16) return 0;
  const uint64_t bits = uint64_t(kChannels[l.color]) * l.depth;
  auto rows = [&](uint64_t w, uint64_t h) { return w && h ? h * (1 + (w * bits + 7) / 8) : 0; };
  if (!l.interlace) return rows(l.width, l.height);
  static const uint8_t kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};  // x0, y0, dx, dy
  uint64_t n = 0;
  for (const auto& p : kPass) {
    uint64_t w = l.width > p[0] ? (uint64_t(l.width) - p[0] + p[2] - 1) / p[2] : 0;
    uint64_t h = l.height > p[1] ? (uint64_t(l.height) - p[1] + p[3] - 1) / p[3] : 0;
    n += rows(w, h);
  }
  return n;
}

// Encoders may leave bytes after the last row, and readers ignore them: data this much
// past the picture still decodes, a bomb of more is refused.
constexpr uint64_t kImageDataSlack = uint64_t(64) << 10;

// How far the image data inflates: at most `limit` bytes, past it, or not at all (a
// damaged stream). The decoder's own inflater grows its output without bound, so the
// stream is measured first, into a small buffer, stopping as soon as it passes the limit.
enum class png_inflated { within, past, damaged };
png_inflated png_measure(const uint8_t* data, const png_layout& l, uint64_t limit) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return png_inflated::damaged;
  uint8_t sink[1 << 16];
  size_t skip = l.raw_deflate ? 0 : 2;  // the zlib header; the decoder checks it itself
  uint64_t total = 0;
  int rc = Z_OK;
  for (size_t i = 0; i < l.idat.size() && rc == Z_OK && total <= limit; ++i) {
    size_t cut = std::min(skip, l.idat[i].second);
    skip -= cut;
    z.next_in = const_cast<Bytef*>(data + l.idat[i].first + cut);
    z.avail_in = uInt(l.idat[i].second - cut);
    while (z.avail_in && rc == Z_OK && total <= limit) {
      z.next_out = sink;
      z.avail_out = sizeof sink;
      rc = inflate(&z, Z_NO_FLUSH);
      total += sizeof sink - z.avail_out;
    }
  }
  inflateEnd(&z);
  if (total > limit) return png_inflated::past;
  return rc == Z_OK || rc == Z_STREAM_END ? png_inflated::within : png_inflated::damaged;
}

std::atomic<png_input_watch_fn> g_input_watch{nullptr};
}  // namespace

void png_watch_decoder_input_for_tests(png_input_watch_fn watch) { g_input_watch.store(watch); }

bool png_query(const uint8_t* data, size_t size, image_info* out, std::string* why) {
  if (size > 0x7FFFFFFF || !stbi_info_from_memory(data, int(size), &out->width, &out->height, &out->components)) {
    *why = stbi_failure_reason() ? stbi_failure_reason() : "unknown";
    return false;
  }
  return true;
}

uint8_t* png_decode(const uint8_t* data, size_t size, int components, image_info* out, std::string* why) {
  png_layout l;
  if (size > 0x7FFFFFFF) {
    *why = "too large";
    return nullptr;
  }
  if (!png_walk(data, size, &l)) {
    *why = "chunk runs past the end of the data";
    return nullptr;
  }
  if (l.ihdr && !image_size_allowed(l.width, l.height)) {
    *why = "image too large";
    return nullptr;
  }
  // A header the decoder refuses by itself (raw size 0) is left to it.
  if (uint64_t raw = l.ihdr ? png_raw_size(l) : 0) {
    png_inflated m = png_measure(data, l, raw + kImageDataSlack);
    if (m != png_inflated::within) {
      *why = m == png_inflated::past ? "image data larger than the picture" : "damaged image data";
      return nullptr;
    }
  }
  // The decoder copies an empty IDAT from a null buffer: it gets a copy without them
  // (the data may be the guest's own memory, never edited).
  std::vector<uint8_t> copy;
  if (!l.empty.empty()) {
    copy.reserve(size);
    size_t from = 0;
    for (size_t at : l.empty) {
      copy.insert(copy.end(), data + from, data + at);
      from = at + 12;
    }
    copy.insert(copy.end(), data + from, data + size);
    data = copy.data();
    size = copy.size();
  }
  if (png_input_watch_fn watch = g_input_watch.load()) watch(data, size);
  uint8_t* p = stbi_load_from_memory(data, int(size), &out->width, &out->height, &out->components, components);
  if (!p) *why = stbi_failure_reason() ? stbi_failure_reason() : "unknown";
  return p;
}

void image_free(void* pixels) { std::free(pixels); }
