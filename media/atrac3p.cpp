// FFmpeg's ATRAC3plus decoder, one frame per packet.
#include "media/atrac3p.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {
// Samples per channel in one frame; atrac3p_decode refuses a frame of another length.
constexpr int kSamples = 2048;
constexpr uintptr_t kPlaneAlign = 64;  // what the decoder's vector code may assume of its output
}  // namespace

// Owns the FFmpeg objects and the input buffer. The planes are borrowed from the caller for one
// decode, and pkt only points into bytes.
struct atrac3p_decoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  std::vector<uint8_t> bytes;  // the frame, then zero padding the decoder may read
  uint32_t channels = 0;
  float* planes[2] = {};  // where the current decode's output goes
};

namespace {
// Release callback for the wrapped planes. The memory is the caller's, so dropping the last
// reference must free nothing.
void keep_plane(void*, uint8_t*) {}

// The decoder writes straight into the caller's planes when they suit it; else into
// buffers of its own that atrac3p_decode copies from.
int get_buffer(AVCodecContext* ctx, AVFrame* f, int flags) {
  auto* d = static_cast<atrac3p_decoder*>(ctx->opaque);
  // Direct output needs the exact length, planar float and the expected channel count, then a
  // non-null, aligned plane for each channel. A plane at 0x1040 qualifies; one at 0x1050 is 16
  // bytes off and sends the whole frame to FFmpeg's own buffers.
  bool direct = f->nb_samples == kSamples && f->format == AV_SAMPLE_FMT_FLTP &&
                f->ch_layout.nb_channels == int(d->channels);
  for (uint32_t c = 0; direct && c < d->channels; ++c)
    direct = d->planes[c] && reinterpret_cast<uintptr_t>(d->planes[c]) % kPlaneAlign == 0;
  if (!direct) return avcodec_default_get_buffer2(ctx, f, flags);
  for (uint32_t c = 0; c < d->channels; ++c) {
    // FFmpeg expects reference-counted frame data, so each plane is wrapped as a buffer of 2048
    // floats, 8192 bytes.
    f->buf[c] = av_buffer_create(reinterpret_cast<uint8_t*>(d->planes[c]), kSamples * sizeof(float), keep_plane,
                                 nullptr, 0);
    if (!f->buf[c]) {
      // Drops the wrappers already made, so a failed call leaves no references in the frame.
      for (uint32_t k = 0; k < c; ++k) av_buffer_unref(&f->buf[k]);
      return AVERROR(ENOMEM);
    }
    f->data[c] = f->buf[c]->data;
  }
  f->extended_data = f->data;
  f->linesize[0] = kSamples * sizeof(float);
  return 0;
}
}  // namespace

atrac3p_decoder* atrac3p_open(uint32_t channels, const uint32_t* block_align) {
  if ((channels != 1 && channels != 2) || !block_align || !*block_align) return nullptr;
  // The decoder reports every refused frame; a refused frame is silence here.
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC3P);
  if (!codec) return nullptr;
  auto* d = new atrac3p_decoder;
  d->channels = channels;
  // Sized for the usual frame plus its padding, so decoding frames of *block_align bytes never
  // reallocates.
  d->bytes.assign(*block_align + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  d->ctx = avcodec_alloc_context3(codec);
  d->pkt = av_packet_alloc();
  d->frame = av_frame_alloc();
  // If an allocation or the open fails, control falls to atrac3p_close, which copes with a
  // half-built decoder because the FFmpeg free calls accept null objects.
  if (d->ctx && d->pkt && d->frame) {
    av_channel_layout_default(&d->ctx->ch_layout, int(channels));
    d->ctx->block_align = int(*block_align);
    // get_buffer finds the decoder through opaque, so this is set before the codec is opened.
    d->ctx->opaque = d;
    // Only decoders with this capability take their output buffers from a custom get_buffer2;
    // others leave the copy in atrac3p_decode to fill the planes.
    if (codec->capabilities & AV_CODEC_CAP_DR1) d->ctx->get_buffer2 = get_buffer;
    if (avcodec_open2(d->ctx, codec, nullptr) == 0) return d;
  }
  atrac3p_close(d);
  return nullptr;
}

void atrac3p_close(atrac3p_decoder* d) {
  if (!d) return;
  av_frame_free(&d->frame);
  av_packet_free(&d->pkt);
  avcodec_free_context(&d->ctx);
  delete d;
}

void atrac3p_reset(atrac3p_decoder*) {}

int atrac3p_decode(atrac3p_decoder* d, float* plane0, float* plane1, int* samples, const uint8_t* frame,
                   uint32_t size) {
  if (!d || !frame || !size) return -1;
  // Grows but never shrinks. It has to come before data() is stored in the packet, since a resize
  // may move the bytes.
  if (d->bytes.size() < size + AV_INPUT_BUFFER_PADDING_SIZE) d->bytes.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(d->bytes.data(), frame, size);
  // The padding is cleared on each call because a longer earlier frame may have left data there:
  // after 400 bytes, a frame of 300 would be followed by old ones.
  std::memset(d->bytes.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  d->pkt->data = d->bytes.data();
  d->pkt->size = int(size);
  // Set before the packet is sent, because get_buffer reads them while FFmpeg decodes.
  d->planes[0] = plane0;
  d->planes[1] = plane1;
  if (avcodec_send_packet(d->ctx, d->pkt) < 0) return -1;
  int r = avcodec_receive_frame(d->ctx, d->frame);
  if (r < 0) return -1;
  // The copy below assumes 2048 floats per plane, so a frame of another shape is released and
  // refused.
  if (d->frame->nb_samples != kSamples || d->frame->format != AV_SAMPLE_FMT_FLTP) {
    av_frame_unref(d->frame);
    return -1;
  }
  float* out[2] = {plane0, d->channels == 2 ? plane1 : nullptr};
  // Equal pointers mean the decoder wrote in place, and copying a plane onto itself is skipped. A
  // null plane is skipped too, as plane 1 is for mono.
  for (uint32_t c = 0; c < 2; ++c)
    if (out[c] && d->frame->extended_data[c] != reinterpret_cast<uint8_t*>(out[c]))
      std::memcpy(out[c], d->frame->extended_data[c], kSamples * sizeof(float));
  // Releases the plane wrappers or FFmpeg's own buffers; samples in the caller's planes stay.
  av_frame_unref(d->frame);
  *samples = kSamples;
  return 0;
}
