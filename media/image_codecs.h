// The host codecs behind the picture libraries: stb_image for PNG and GIF (each
// format compiled alone, so data handed to one decoder never reaches another
// format's decoder), libjpeg-turbo for JPEG, stb_image_write for both encoders.
// Pixel buffers come back tightly packed and are released with image_free.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct image_info {
  int width = 0, height = 0, components = 0;  // components as the decoder reports them
};

// The largest picture the decoders make, 8192 x 8192 RGBA: a larger declared size is
// refused before anything is decoded, so a few bytes cannot ask for gigabytes.
constexpr uint64_t kImageMaxBytes = uint64_t(256) << 20;
inline bool image_size_allowed(uint32_t width, uint32_t height) {
  return uint64_t(width) * height <= kImageMaxBytes / 4;
}

bool png_query(const uint8_t* data, size_t size, image_info* out, std::string* why);
// Refuses, before decoding, chunks that run past the end of the data and image data
// that inflates more than 64 KiB past what the header's size implies.
uint8_t* png_decode(const uint8_t* data, size_t size, int components, image_info* out, std::string* why);
// Test seam: sees each stream just before stb_image decodes it as PNG (null: none).
using png_input_watch_fn = void (*)(const uint8_t* data, size_t size);
void png_watch_decoder_input_for_tests(png_input_watch_fn watch);

bool gif_query(const uint8_t* data, size_t size, image_info* out, std::string* why);
uint8_t* gif_decode(const uint8_t* data, size_t size, int components, image_info* out, std::string* why);

// JPEG: 1 component for gray, else 3 (CMYK and YCCK become C*K, M*K, Y*K).
bool jpeg_query(const uint8_t* data, size_t size, image_info* out, std::string* why);
uint8_t* jpeg_decode(const uint8_t* data, size_t size, int components, image_info* out, std::string* why);

void image_free(void* pixels);

// Encoders: the PNG stream in a buffer released with image_free (null on failure);
// the JPEG stream through a callback (false on failure).
uint8_t* png_encode(const uint8_t* pixels, int width, int height, int components, int* out_len);
using jpeg_sink_fn = void (*)(void* context, void* bytes, int size);
bool jpeg_encode(jpeg_sink_fn sink, void* context, int width, int height, int components, const uint8_t* pixels,
                 int quality);
