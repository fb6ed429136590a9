// Writes an ATRAC3plus test track: Debian's FFmpeg has no ATRAC3plus encoder, so the
// frames are random bytes (first bit 0) kept only when a fresh decoder accepts every
// frame so far in sequence and the new frame's peak stays below 0.9.
//   tw_at3_gen OUT CHANNELS BLOCK_ALIGN FRAMES SEED TOTAL DELAY LOOP_START LOOP_END
// tests/media/data holds the output of
//   tw_at3_gen stereo.at3 2 0x230 16 1 30000 0 4000 20000
//   tw_at3_gen mono.at3 1 0x118 16 2 30000 0 4000 20000
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace {
// Decodes the frames with a fresh decoder; the peak of the last, or -1 when any is refused.
float last_peak(const std::vector<std::vector<uint8_t>>& frames, int channels, int block_align) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC3P);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  av_channel_layout_default(&ctx->ch_layout, channels);
  ctx->block_align = block_align;
  float peak = -1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    for (const auto& f : frames) {
      std::vector<uint8_t> buf(f);
      buf.resize(f.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      pkt->data = buf.data();
      pkt->size = int(f.size());
      peak = -1;
      if (avcodec_send_packet(ctx, pkt) < 0 || avcodec_receive_frame(ctx, fr) < 0) break;
      if (fr->nb_samples != 2048) break;
      peak = 0;
      for (int c = 0; c < channels; ++c)
        for (int i = 0; i < 2048; ++i) {
          float v = reinterpret_cast<const float*>(fr->extended_data[c])[i];
          if (!std::isfinite(v)) v = 99;
          peak = std::max(peak, std::fabs(v));
        }
      av_frame_unref(fr);
    }
  }
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return peak;
}

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void tag(std::vector<uint8_t>& b, const char* t, uint32_t size) {
  b.insert(b.end(), t, t + 4);
  put32(b, size);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) {
    std::fprintf(stderr, "usage: %s OUT CHANNELS BLOCK_ALIGN FRAMES SEED TOTAL DELAY LOOP_START LOOP_END\n", argv[0]);
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  int channels = std::atoi(argv[2]), ba = int(std::strtol(argv[3], nullptr, 0)), frames = std::atoi(argv[4]);
  std::mt19937 rng(uint32_t(std::atoi(argv[5])));
  uint32_t total = uint32_t(std::atoi(argv[6])), delay = uint32_t(std::atoi(argv[7]));
  uint32_t loop_start = uint32_t(std::atoi(argv[8])), loop_end = uint32_t(std::atoi(argv[9]));
  std::vector<std::vector<uint8_t>> kept;
  int tries = 0;
  while (int(kept.size()) < frames) {
    if (++tries > 100000) return 1;
    std::vector<uint8_t> f(static_cast<size_t>(ba));
    for (auto& x : f) x = uint8_t(rng());
    f[0] &= 0x7F;
    kept.push_back(f);
    float p = last_peak(kept, channels, ba);
    if (p < 0 || p >= 0.9f) kept.pop_back();
  }
  std::fprintf(stderr, "%d frames from %d candidates\n", frames, tries);
  std::vector<uint8_t> b;
  tag(b, "RIFF", 0);
  b.insert(b.end(), {'W', 'A', 'V', 'E'});
  tag(b, "fmt ", 40);
  put16(b, 0xFFFE);
  put16(b, uint32_t(channels));
  put32(b, 44100);
  put32(b, uint32_t(ba) * 44100 / 2048);
  put16(b, uint32_t(ba));
  put16(b, 0);
  put16(b, 22);
  put16(b, 0);
  put32(b, channels == 2 ? 3 : 4);
  const uint8_t guid[16] = {0xBF, 0xAA, 0x23, 0xE9, 0x58, 0xCB, 0x71, 0x44,
                            0xA1, 0x19, 0xFF, 0xFA, 0x01, 0xE4, 0xCE, 0x62};
  b.insert(b.end(), guid, guid + 16);
  tag(b, "fact", 12);
  put32(b, total);
  put32(b, delay);
  put32(b, delay);
  tag(b, "smpl", 60);
  for (int i = 0; i < 7; ++i) put32(b, 0);
  put32(b, 1);  // one loop
  put32(b, 0);
  put32(b, 0);  // cue id
  put32(b, 0);  // type
  put32(b, loop_start);
  put32(b, loop_end);
  put32(b, 0);
  put32(b, 0);
  tag(b, "data", uint32_t(frames * ba));
  for (const auto& f : kept) b.insert(b.end(), f.begin(), f.end());
  uint32_t riff = uint32_t(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(riff >> (8 * i));
  FILE* out = std::fopen(argv[1], "wb");
  if (!out || std::fwrite(b.data(), 1, b.size(), out) != b.size() || std::fclose(out)) return 1;
  return 0;
}
