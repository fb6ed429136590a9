// The live-draw engine's clear and pipelined present of a 1280 x 720 surface against
// the same GPU work made in direct Vulkan calls: a render-pass clear of the surface, its copy onto
// a host-visible back buffer, one submission and the wait for it (the layer's Present
// waits for the frame's work before the window reads the buffer). No window: the
// read of the buffer by a window is left out on both sides.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/vk_direct.h"
#include "core/env.h"
#include "gcm/frame_clock.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_present.h"
#include "render_live/live_draw.h"

namespace {

constexpr uint32_t kW = 1280, kH = 720;

int64_t g_ticks = 1;
// Every present a display period after the last: none is skipped, none is paced.
int64_t bench_ticks() { return g_ticks; }

bool start_engine() {
  static bool up = [] {
    setenv("RSX_LIVE_DRAW", "1", 1);
    env_cache_reset();
    if (live_draw_init(nullptr, kW, kH, guest_addr_resolver, 0) != 0) return false;
    ld_clock_ticks = bench_ticks;
    gcm_live_draw.set_fast_forward(1);
    ld_feed_machine(0x208, 8);
    ld_feed_machine(0x200, kW << 16);
    ld_feed_machine(0x204, kH << 16);
    ld_feed_machine(0x210, 0x100000);
    ld_feed_machine(0x1D90, 0xFF204080);
    return true;
  }();
  return up;
}

void BM_live_draw_clear_and_present(benchmark::State& st) {
  if (!start_engine()) return st.SkipWithError("live-draw engine did not start");
  for (auto _ : st) {
    ld_feed_machine(0x1D94, 0xF0);
    g_ticks += ld.perf_freq / 60 + 1;
    live_draw_flip(0);
  }
}
BENCHMARK(BM_live_draw_clear_and_present)->UseRealTime();

constexpr VkImageUsageFlags kUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

struct Direct {
  VkDevice dev = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb[2] = {};
  VkFence fence[2] = {};
  VkImage surface = VK_NULL_HANDLE, back = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  bool first = true;
  static Direct& get() {
    static Direct* d = [] {
      auto* x = new Direct;
      vk_direct_device vd = vk_direct_device_create();
      VkPhysicalDevice pd = vd.pd;
      x->dev = vd.dev;
      vkGetDeviceQueue(x->dev, 0, 0, &x->queue);
      VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                 VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
      vkCreateCommandPool(x->dev, &pi, nullptr, &x->pool);
      VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, x->pool,
                                     VK_COMMAND_BUFFER_LEVEL_PRIMARY, 2};
      vkAllocateCommandBuffers(x->dev, &ai, x->cb);
      for (auto& f : x->fence) {
        VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
        vkCreateFence(x->dev, &fi, nullptr, &f);
      }
      x->surface = vk_direct_image(pd, x->dev, kW, kH, kUsage, false);
      x->back = vk_direct_image(pd, x->dev, kW, kH, kUsage, true);
      VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      vi.image = x->surface;
      vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
      vi.format = VK_FORMAT_R8G8B8A8_UNORM;
      vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCreateImageView(x->dev, &vi, nullptr, &x->view);
      return x;
    }();
    return *d;
  }
  // One frame in slot i: clear, copy onto the back buffer, submit, wait for it.
  void frame(uint32_t i) {
    vkWaitForFences(dev, 1, &fence[i], VK_TRUE, UINT64_MAX);
    vkResetFences(dev, 1, &fence[i]);
    VkCommandBuffer c = cb[i];
    vkResetCommandBuffer(c, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    vkBeginCommandBuffer(c, &bi);
    // The clear of a render target, as a render pass that clears it.
    vk_direct_barrier(c, surface, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo att{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    att.imageView = view;
    att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.clearValue.color = {{0.125f, 0.25f, 0.5f, 1}};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {kW, kH}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    vkCmdBeginRendering(c, &ri);
    vkCmdEndRendering(c);
    vk_direct_barrier(c, surface, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    vk_direct_barrier(c, back, first ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy ic{};
    ic.srcSubresource = ic.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    ic.extent = {kW, kH, 1};
    vkCmdCopyImage(c, surface, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, back, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &ic);
    vk_direct_barrier(c, back, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    vkEndCommandBuffer(c);
    first = false;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &c;
    vkQueueSubmit(queue, 1, &si, fence[i]);
    vkWaitForFences(dev, 1, &fence[i], VK_TRUE, UINT64_MAX);
  }
};

void BM_vulkan_clear_and_present(benchmark::State& st) {
  Direct& D = Direct::get();
  uint32_t i = 0;
  for (auto _ : st) {
    D.frame(i);
    i ^= 1;
  }
}
BENCHMARK(BM_vulkan_clear_and_present)->UseRealTime();

}  // namespace
