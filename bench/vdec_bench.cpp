// The video decoder's picture conversion at 720p against its host baselines in the
// same run: libswscale's yuv420p -> rgba for the RGB formats, and a plain memcpy of
// the same bytes for the planar format.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "core/guest_mem.h"
#include "media/vdec_picture.h"
#include "tests/support/guest_fixture.h"

namespace {
constexpr uint32_t kPic = 0x03000000;
constexpr int kW = 1280, kH = 720;

// A planar picture with texture in every plane.
const std::vector<uint8_t>& source() {
  // The lambda runs on the first call only, and each benchmark calls source() before its loop, so
  // filling the buffer isn't timed.
  static const std::vector<uint8_t> src = [] {
    std::vector<uint8_t> s(vdec_planar_bytes(kW, kH));
    // The low byte of i * 7 repeats every 256 bytes, and a 1280-byte row is five such periods, so
    // that term alone would make every luma row the same. The i >> 9 term breaks this up: row 1
    // starts at i = 1280 with 0 ^ 2 = 2, where row 0 starts with 0.
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t((i * 7) ^ (i >> 9));
    return s;
  }();
  return src;
}

void BM_vdec_copy_picture_rgba_720p(benchmark::State& st) {
  tw_test_guest_space();
  const std::vector<uint8_t>& src = source();
  for (auto _ : st) vdec_copy_picture(kPic, src.data(), kW, kH, 1, 0, 0xFF);
  benchmark::DoNotOptimize(guest_read32(kPic));
  // Counts output bytes, 1280 * 720 * 4 = 3,686,400 an iteration, exactly as the swscale baseline
  // does, so the two rates compare directly.
  st.SetBytesProcessed(int64_t(st.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_vdec_copy_picture_rgba_720p);

void BM_swscale_yuv420p_to_rgba_720p(benchmark::State& st) {
  const std::vector<uint8_t>& src = source();
  // Source and destination sizes are equal, so the work is colour conversion without a change of
  // resolution.
  SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  std::vector<uint8_t> out(size_t(kW) * kH * 4);
  // The planes lie back to back without padding: the first at 0, the second at 921,600, the third
  // at 921,600 + 230,400 = 1,152,000.
  const uint8_t* planes[3] = {src.data(), src.data() + kW * kH, src.data() + kW * kH + (kW / 2) * (kH / 2)};
  const int strides[3] = {kW, kW / 2, kW / 2};
  uint8_t* dst[1] = {out.data()};
  const int dst_stride[1] = {kW * 4};
  for (auto _ : st) sws_scale(sws, planes, strides, 0, kH, dst, dst_stride);
  benchmark::DoNotOptimize(out[0]);
  sws_freeContext(sws);
  st.SetBytesProcessed(int64_t(st.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_swscale_yuv420p_to_rgba_720p);

void BM_vdec_copy_picture_planar_720p(benchmark::State& st) {
  tw_test_guest_space();
  const std::vector<uint8_t>& src = source();
  for (auto _ : st) vdec_copy_picture(kPic, src.data(), kW, kH, 3, 0, 0);
  benchmark::DoNotOptimize(guest_read32(kPic));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_vdec_copy_picture_planar_720p);

void BM_memcpy_planar_720p(benchmark::State& st) {
  tw_test_guest_space();
  const std::vector<uint8_t>& src = source();
  for (auto _ : st) {
    std::memcpy(guest_host_ptr(kPic), src.data(), src.size());
    // Makes the compiler treat the copied bytes as read, so the memcpy can't be dropped.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_memcpy_planar_720p);
}  // namespace
