// Test fixtures of the GPU layer: resource descriptions and a render target that
// reads back through a copy into a read-back buffer.
#pragma once
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "host/gpu.h"

inline GpuResourceDesc texture_desc(uint32_t w, uint32_t h, uint32_t fmt, uint32_t flags) {
  return {kDimTexture2D, 0, w, h, 1, 1, fmt, 1, 0, kLayoutUnknown, flags};
}
inline GpuResourceDesc buffer_desc(uint64_t bytes) {
  return {kDimBuffer, 0, bytes, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
}

// A render target with its view in RTV slot `slot`, a read-back buffer, and the copy
// of the target into it.
struct Target {
  GpuResource* tex = nullptr;
  GpuResource* readback = nullptr;
  GpuCpuHandle rtv{};
  uint32_t w, h, pitch;
  Target(GpuDevice* dev, GpuDescriptorHeap* rtv_heap, uint32_t width, uint32_t height, uint32_t slot) : w(width), h(height) {
    pitch = (w * 4 + 255) / 256 * 256;
    auto td = texture_desc(w, h, kFmtR8G8B8A8Unorm, kResFlagAllowRenderTarget);
    EXPECT_EQ(dev->CreateCommittedResource(kHeapDefault, &td, kStateRenderTarget, nullptr, &tex), kGpuOk);
    auto bd = buffer_desc(uint64_t(pitch) * h);
    EXPECT_EQ(dev->CreateCommittedResource(kHeapReadback, &bd, kStateCopyDest, nullptr, &readback), kGpuOk);
    rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
    rtv.ptr += slot * dev->GetDescriptorHandleIncrementSize(kHeapRtv);
    dev->CreateRenderTargetView(tex, nullptr, rtv);
  }
  ~Target() {
    tex->Release();
    readback->Release();
  }
  // Clears to opaque black and draws into the whole target from now on.
  void clear_and_bind(GpuCommandList* l) {
    const float black[4] = {0, 0, 0, 1};
    l->ClearRenderTargetView(rtv, black, 0, nullptr);
    l->OMSetRenderTargets(1, &rtv, false, nullptr);
    GpuViewport vp{0, 0, float(w), float(h), 0, 1};
    GpuRect sc{0, 0, int32_t(w), int32_t(h)};
    l->RSSetViewports(1, &vp);
    l->RSSetScissorRects(1, &sc);
  }
  void copy_out(GpuCommandList* l) {
    GpuBarrier b{tex, kAllSubresources, kStateRenderTarget, kStateCopySource};
    l->ResourceBarrier(1, &b);
    GpuCopyLocation dst{readback, true, 0, {0, kFmtR8G8B8A8Unorm, w, h, 1, pitch}};
    GpuCopyLocation src{tex, false, 0, {}};
    l->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    GpuBarrier back{tex, kAllSubresources, kStateCopySource, kStateRenderTarget};
    l->ResourceBarrier(1, &back);
  }
  std::vector<uint8_t> pixel(uint32_t x, uint32_t y) {
    void* p = nullptr;
    readback->Map(0, nullptr, &p);
    const uint8_t* q = static_cast<const uint8_t*>(p) + y * pitch + x * 4;
    return {q[0], q[1], q[2], q[3]};
  }
};

