// cellAtracDecode over the whole stereo test track against libavcodec decoding the
// same frames directly (the host baseline).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "core/guest_mem.h"
#include "media/cell_atrac.h"
#include "tests/support/guest_fixture.h"

// Both benchmarks load the same track file and time one complete decode per iteration, decoder
// setup and teardown included. The first copies the file into guest memory, then sets the data,
// creates the decoder, decodes until a nonzero return and deletes the decoder. The second parses
// the wave header once, outside the timing, and feeds fixed-size blocks to a codec context that it
// builds anew each time.
uint64_t cellAtracSetDataAndGetMemSize(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t);
uint64_t cellAtracCreateDecoder(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellAtracDeleteDecoder(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellAtracDecode(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

namespace {
// The count word lies 0x100 bytes above the handle, so the handle's data has to fit in 256 bytes.
constexpr uint32_t kHandle = 0x00A00000, kTrack = 0x01000000, kOut = 0x00A10000, kCount = 0x00A00100;

std::vector<uint8_t> track_bytes() {
  std::ifstream f(std::string(TW_BENCH_SOURCE_DIR) + "/tests/media/data/stereo.at3", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void BM_AtracDecodeTrack(benchmark::State& state) {
  tw_test_guest_space();
  std::vector<uint8_t> b = track_bytes();
  guest_write_bytes(kTrack, b.data(), b.size());
  uint64_t samples = 0;
  for (auto _ : state) {
    cellAtracSetDataAndGetMemSize(kHandle, kTrack, b.size(), 0, 0, 0, 0, 0);
    cellAtracCreateDecoder(kHandle, 0, 0, 0, 0, 0, 0, 0);
    while (cellAtracDecode(kHandle, kOut, kCount, 0, 0, 0, 0, 0) == 0) samples += guest_read32(kCount);
    cellAtracDeleteDecoder(kHandle, 0, 0, 0, 0, 0, 0, 0);
  }
  // The sum runs over all iterations, so the division gives the samples of one pass through the
  // track.
  state.counters["samples"] = double(samples) / double(state.iterations());
}
BENCHMARK(BM_AtracDecodeTrack);

void BM_AtracDecodeTrack_Libavcodec(benchmark::State& state) {
  std::vector<uint8_t> b = track_bytes();
  AtracStreamInfo si;
  cellAtrac_parse_wave(b.data(), uint32_t(b.size()), &si);
  std::vector<float> out(2 * 2048);
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC3P);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // The packets are bare blocks without the wave header, so the channel layout and block size
    // must be set before avcodec_open2.
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->block_align = int(si.block_align);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* fr = av_frame_alloc();
    // libavcodec may read past the end of a packet. The copies below overwrite just the first
    // block_align bytes, so the padding stays zero.
    std::vector<uint8_t> buf(si.block_align + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // The integer division drops a partial block at the end of the data.
    for (uint32_t k = 0; k < si.data_size / si.block_align; ++k) {
      std::memcpy(buf.data(), b.data() + si.data_offset + k * si.block_align, si.block_align);
      pkt->data = buf.data();
      pkt->size = int(si.block_align);
      avcodec_send_packet(ctx, pkt);
      // A packet may yield no frame, and then out keeps its earlier samples. The samples are
      // planar floats, so each channel copies 2048 * 4 = 8192 bytes from its own plane.
      if (avcodec_receive_frame(ctx, fr) == 0) {
        std::memcpy(out.data(), fr->extended_data[0], 2048 * 4);
        std::memcpy(out.data() + 2048, fr->extended_data[1], 2048 * 4);
        av_frame_unref(fr);
      }
      benchmark::DoNotOptimize(out.data());
    }
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
}
BENCHMARK(BM_AtracDecodeTrack_Libavcodec);
}  // namespace
