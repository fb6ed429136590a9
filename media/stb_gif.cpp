// stb_image with the GIF decoder alone (the first frame).
#include "media/image_codecs.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_GIF
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

bool gif_query(const uint8_t* data, size_t size, image_info* out, std::string* why) {
  // The size is tested first because stb_image takes an int, and a larger value would not survive
  // the cast.
  if (size > 0x7FFFFFFF || !stbi_info_from_memory(data, int(size), &out->width, &out->height, &out->components)) {
    *why = stbi_failure_reason() ? stbi_failure_reason() : "unknown";
    return false;
  }
  return true;
}

uint8_t* gif_decode(const uint8_t* data, size_t size, int components, image_info* out, std::string* why) {
  // The decoder allocates the whole screen the header declares before it reads a pixel.
  int w = 0, h = 0, n = 0;
  // The limit is 67,108,864 pixels, so 8192 x 8192 passes and 8193 x 8192 is refused. If the
  // header cannot be read, control falls through to the decoder, which fails and supplies the
  // reason.
  if (size <= 0x7FFFFFFF && stbi_info_from_memory(data, int(size), &w, &h, &n) &&
      !image_size_allowed(uint32_t(w), uint32_t(h))) {
    *why = "image too large";
    return nullptr;
  }
  // A components value of 0 keeps the decoder's own channel count. out->components reports the
  // count in the file even when another was requested, so size the pixels by the request when it
  // is nonzero.
  uint8_t* p = size > 0x7FFFFFFF ? nullptr
                                 : stbi_load_from_memory(data, int(size), &out->width, &out->height,
                                                         &out->components, components);
  if (!p) *why = stbi_failure_reason() ? stbi_failure_reason() : "unknown";
  return p;
}
