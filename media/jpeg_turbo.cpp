// JPEG decoding on libjpeg-turbo. Its errors leave by longjmp, so the functions that
// call into it own no C++ object; the reason comes back as text.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "media/image_codecs.h"

namespace {
struct jpeg_error {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr c) {
  jpeg_error* e = reinterpret_cast<jpeg_error*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}
// Warnings (corrupt data recovered) stay quiet, except the end of the data before the
// end of the image: the library would go on with gray rows, a picture that is not there.
void on_message(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) on_error(c);
}

// libjpeg's own allocations (the coefficient arrays of a progressive picture take up to
// twice its RGBA bytes) stay bounded whatever a header declares.
constexpr long kJpegMemory = long(2 * kImageMaxBytes + (64 << 20));

// Rounded product of two bytes over 255.
inline uint8_t mul255(unsigned x, unsigned y) {
  unsigned t = x * y + 128;
  return uint8_t((t + (t >> 8)) >> 8);
}

struct decode_job {
  const uint8_t* data;
  size_t size;
  int want;       // 0: header only
  int width, height, components;
  uint8_t* pixels;
  char text[JMSG_LENGTH_MAX];
};

// want: 1 gray, 3 RGB, 4 RGBA.
bool run(decode_job* job) {
  jpeg_decompress_struct d;
  jpeg_error err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.emit_message = on_message;
  err.text[0] = 0;
  uint8_t* volatile pixels = nullptr;
  uint8_t* volatile row = nullptr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    std::free(pixels);
    std::free(row);
    std::memcpy(job->text, err.text, sizeof job->text);
    return false;
  }
  jpeg_create_decompress(&d);
  d.mem->max_memory_to_use = kJpegMemory;
  jpeg_mem_src(&d, job->data, static_cast<unsigned long>(job->size));
  jpeg_read_header(&d, TRUE);
  bool cmyk = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
  job->width = int(d.image_width);
  job->height = int(d.image_height);
  job->components = d.num_components == 1 ? 1 : 3;
  if (!job->want) {
    jpeg_destroy_decompress(&d);
    return true;
  }
  // Before the decompressor starts: it allocates for the whole declared picture.
  if (!image_size_allowed(d.image_width, d.image_height)) {
    std::strcpy(err.text, "image too large");
    std::longjmp(err.jump, 1);
  }
  if (cmyk) d.out_color_space = JCS_CMYK;
  else if (job->want == 1) d.out_color_space = JCS_GRAYSCALE;
  else if (job->want == 3) d.out_color_space = JCS_RGB;
  else d.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&d);
  size_t w = d.output_width, h = d.output_height, n = size_t(job->want);
  if (w * h > (size_t(1) << 31) / n) {
    std::strcpy(err.text, "image too large");
    std::longjmp(err.jump, 1);
  }
  pixels = static_cast<uint8_t*>(std::malloc(w * h * n));
  row = static_cast<uint8_t*>(std::malloc(w * size_t(d.output_components)));
  if (!pixels || !row) {
    std::strcpy(err.text, "out of memory");
    std::longjmp(err.jump, 1);
  }
  while (d.output_scanline < d.output_height) {
    size_t y = d.output_scanline;
    uint8_t* out = pixels + y * w * n;
    JSAMPROW rows[1] = {cmyk ? row : out};
    jpeg_read_scanlines(&d, rows, 1);
    if (!cmyk) continue;
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* s = row + x * 4;
      uint8_t r = mul255(s[0], s[3]), g = mul255(s[1], s[3]), b = mul255(s[2], s[3]);
      if (n == 1) {
        out[x] = uint8_t((r * 77 + g * 150 + b * 29) >> 8);
      } else {
        out[x * n] = r;
        out[x * n + 1] = g;
        out[x * n + 2] = b;
        if (n == 4) out[x * n + 3] = 255;
      }
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::free(row);
  job->width = int(w);
  job->height = int(h);
  job->pixels = pixels;
  return true;
}

bool start(const uint8_t* data, size_t size, int want, image_info* out, std::string* why, uint8_t** pixels) {
  decode_job job{};
  job.data = data;
  job.size = size;
  job.want = want;
  if (!run(&job)) {
    *why = job.text[0] ? job.text : "unknown";
    return false;
  }
  out->width = job.width;
  out->height = job.height;
  out->components = job.components;
  if (pixels) *pixels = job.pixels;
  return true;
}
}  // namespace

bool jpeg_query(const uint8_t* data, size_t size, image_info* out, std::string* why) {
  return start(data, size, 0, out, why, nullptr);
}

uint8_t* jpeg_decode(const uint8_t* data, size_t size, int components, image_info* out, std::string* why) {
  uint8_t* pixels = nullptr;
  if (components != 1 && components != 3 && components != 4) components = 3;
  return start(data, size, components, out, why, &pixels) ? pixels : nullptr;
}
