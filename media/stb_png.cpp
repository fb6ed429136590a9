// stb_image with the PNG decoder alone.
#include <cstdlib>
#include <cstring>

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
}  // namespace

bool png_chunks_within(const uint8_t* data, size_t size) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size < 8 || std::memcmp(data, kSig, 8) != 0) return true;  // not a PNG: the decoder says so
  size_t pos = 8;
  while (pos < size) {
    if (size - pos < 8) return false;
    uint64_t len = be32(data + pos);
    if (len + 12 > size - pos) return false;
    if (std::memcmp(data + pos + 4, "IEND", 4) == 0) return true;
    pos += size_t(len) + 12;
  }
  return true;
}

bool png_query(const uint8_t* data, size_t size, image_info* out, std::string* why) {
  if (size > 0x7FFFFFFF || !stbi_info_from_memory(data, int(size), &out->width, &out->height, &out->components)) {
    *why = stbi_failure_reason() ? stbi_failure_reason() : "unknown";
    return false;
  }
  return true;
}

uint8_t* png_decode(const uint8_t* data, size_t size, int components, image_info* out, std::string* why) {
  uint8_t* p = size > 0x7FFFFFFF ? nullptr
                                 : stbi_load_from_memory(data, int(size), &out->width, &out->height,
                                                         &out->components, components);
  if (!p) *why = stbi_failure_reason() ? stbi_failure_reason() : "unknown";
  return p;
}

void image_free(void* pixels) { std::free(pixels); }
