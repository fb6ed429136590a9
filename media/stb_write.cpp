// stb_image_write's PNG and JPEG writers.
#include "media/image_codecs.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

// The stride passed is width * components, so rows must be tightly packed: 100 RGBA pixels take
// 400 bytes, with no padding between rows.
uint8_t* png_encode(const uint8_t* pixels, int width, int height, int components, int* out_len) {
  return stbi_write_png_to_mem(pixels, width * components, width, height, components, out_len);
}

// The sink may be called many times for one picture, so it must append each piece in order.
bool jpeg_encode(jpeg_sink_fn sink, void* context, int width, int height, int components, const uint8_t* pixels,
                 int quality) {
  return stbi_write_jpg_to_func(sink, context, width, height, components, pixels, quality) != 0;
}
