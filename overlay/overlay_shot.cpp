// The capture of the 90th drawn frame (VESK_OVERLAY_SHOT): the back buffer copied
// into a read-back buffer, then written as a 32-bit top-down bitmap once the copy's
// fence has completed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/env.h"
#include "overlay/overlay.h"

// 0 counts frames, 1 means the copy is recorded, 2 that the fence signal is queued, 3 that the
// capture is over, whether written or failed.
int shotState = 0;
int shotFrameCount = 0;

namespace {

struct Shot {
  bool read = false;
  std::string path;  // empty: no capture
  GpuResource* buffer = nullptr;
  GpuFence* fence = nullptr;
  uint32_t pitch = 0, width = 0, height = 0, format = 0;
} S;

// Low byte first, as the bitmap format wants, whatever the host's byte order.
void put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = uint8_t(x);
  v[at + 1] = uint8_t(x >> 8);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  put16(v, at, x & 0xFFFF);
  put16(v, at + 2, x >> 16);
}

// The end of a successful capture too. State 3 is final: overlayShotFrame does nothing more
// afterwards.
void give_up() {
  shotState = 3;
  if (S.buffer) S.buffer->Release();
  if (S.fence) S.fence->Release();
  S.buffer = nullptr;
  S.fence = nullptr;
}

// The back buffer must be in the render target state, and it is returned to that state after the
// copy, so later draws in the list still work.
void record_copy(GpuDevice* device, GpuCommandList* list, GpuResource* back) {
  GpuResourceDesc d = back->GetDesc();
  S.width = uint32_t(d.Width);
  S.height = d.Height;
  S.format = d.Format;
  // Copy rows start at multiples of 256 bytes: a width of 1366 needs 5464 bytes and gets 5632.
  S.pitch = (S.width * 4 + 255) / 256 * 256;
  GpuResourceDesc bd{kDimBuffer, 0, uint64_t(S.pitch) * S.height, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  bool four_bytes = S.format == kFmtR8G8B8A8Unorm || S.format == kFmtB8G8R8A8Unorm;
  if (!four_bytes || S.width == 0 || S.height == 0 ||
      gpu_failed(device->CreateCommittedResource(kHeapReadback, &bd, kStateCopyDest, nullptr, &S.buffer)) ||
      gpu_failed(device->CreateFence(0, 0, &S.fence))) {
    give_up();
    return;
  }
  GpuBarrier to{back, kAllSubresources, kStateRenderTarget, kStateCopySource};
  list->ResourceBarrier(1, &to);
  GpuCopyLocation dst{S.buffer, true, 0, {0, S.format, S.width, S.height, 1, S.pitch}};
  GpuCopyLocation src{back, false, 0, {}};
  list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  GpuBarrier from{back, kAllSubresources, kStateCopySource, kStateRenderTarget};
  list->ResourceBarrier(1, &from);
  shotState = 1;
}

void write_bitmap() {
  void* p = nullptr;
  GpuRange r{0, size_t(S.pitch) * S.height};
  if (gpu_failed(S.buffer->Map(0, &r, &p))) {
    give_up();
    return;
  }
  // 54 bytes are the 14-byte file header plus the 40-byte info header. Four-byte pixels need no
  // row padding, so 1920 by 1080 makes 54 + 8294400 bytes.
  std::vector<uint8_t> out(54 + size_t(S.width) * 4 * S.height, 0);
  out[0] = 'B';
  out[1] = 'M';
  put32(out, 2, uint32_t(out.size()));
  put32(out, 10, 54);
  put32(out, 14, 40);
  put32(out, 18, S.width);
  put32(out, 22, uint32_t(-int32_t(S.height)));  // rows top to bottom
  put16(out, 26, 1);
  put16(out, 28, 32);
  // Blue, green, red from where the back buffer's format keeps them.
  bool rgba = S.format == kFmtR8G8B8A8Unorm;
  int bi = rgba ? 2 : 0, ri = rgba ? 0 : 2;
  uint8_t* o = out.data() + 54;
  for (uint32_t y = 0; y < S.height; y++) {
    const uint8_t* row = static_cast<const uint8_t*>(p) + size_t(y) * S.pitch;
    for (uint32_t x = 0; x < S.width; x++, o += 4) {
      o[0] = row[x * 4 + bi];
      o[1] = row[x * 4 + 1];
      o[2] = row[x * 4 + ri];
      // Written opaque whatever alpha the back buffer held.
      o[3] = 255;
    }
  }
  S.buffer->Unmap(0, nullptr);
  // The pixels are already in out, so the GPU objects can go before the file work, and a failed
  // write is not tried again.
  give_up();
  std::FILE* f = std::fopen(S.path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "[overlay] shot %s failed: %s\n", S.path.c_str(), std::strerror(errno));
    return;
  }
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // Kept because fclose may change errno; fclose stands first in the next line so that it runs
  // even after a short write.
  int saved = errno;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "[overlay] shot %s failed: %s\n", S.path.c_str(), std::strerror(saved ? saved : errno));
    return;
  }
  std::fprintf(stderr, "[overlay] shot %s (%ux%u)\n", S.path.c_str(), S.width, S.height);
}

}  // namespace

void overlayShotFrame(GpuDevice* device, GpuCommandQueue* queue, GpuCommandList* list, GpuResource* back) {
  if (!S.read) {
    S.read = true;
    if (const char* p = env_str("VESK_OVERLAY_SHOT")) S.path = p;
  }
  if (S.path.empty() || !back) return;
  switch (shotState) {
    case 0:
      // The counter is compared before it rises, so 89 calls pass and the ninetieth records.
      if (shotFrameCount++ >= 89) record_copy(device, list, back);
      break;
    case 1:
      // The copy was executed with the previous frame's list.
      if (gpu_failed(queue->Signal(S.fence, 1))) give_up();
      else shotState = 2;
      break;
    case 2:
      // Polled once per frame instead of waited for, so drawing never stalls on the copy.
      if (S.fence->GetCompletedValue() != 0) write_bitmap();
      break;
    default:
      break;
  }
}
