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

struct atrac3p_decoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  std::vector<uint8_t> bytes;  // the frame, then zero padding the decoder may read
  uint32_t channels = 0;
};

atrac3p_decoder* atrac3p_open(uint32_t channels, const uint32_t* block_align) {
  if ((channels != 1 && channels != 2) || !block_align || !*block_align) return nullptr;
  // The decoder reports every refused frame; a refused frame is silence here.
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC3P);
  if (!codec) return nullptr;
  auto* d = new atrac3p_decoder;
  d->channels = channels;
  d->ctx = avcodec_alloc_context3(codec);
  d->pkt = av_packet_alloc();
  d->frame = av_frame_alloc();
  if (d->ctx && d->pkt && d->frame) {
    av_channel_layout_default(&d->ctx->ch_layout, int(channels));
    d->ctx->block_align = int(*block_align);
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
  d->bytes.assign(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(d->bytes.data(), frame, size);
  d->pkt->data = d->bytes.data();
  d->pkt->size = int(size);
  if (avcodec_send_packet(d->ctx, d->pkt) < 0) return -1;
  int r = avcodec_receive_frame(d->ctx, d->frame);
  if (r < 0) return -1;
  if (d->frame->nb_samples != 2048 || d->frame->format != AV_SAMPLE_FMT_FLTP) {
    av_frame_unref(d->frame);
    return -1;
  }
  std::memcpy(plane0, d->frame->extended_data[0], 2048 * sizeof(float));
  if (d->channels == 2 && plane1) std::memcpy(plane1, d->frame->extended_data[1], 2048 * sizeof(float));
  av_frame_unref(d->frame);
  *samples = 2048;
  return 0;
}
