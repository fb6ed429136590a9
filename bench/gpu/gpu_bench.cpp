// The GPU layer's cost over its baselines: recording a frame's commands (barriers and
// clears) through the layer against the same Vulkan calls made directly, and a
// 1280 x 720 present into a window-like target against a memcpy of its 3.5 MiB.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/vk_direct.h"
#include "host/gpu.h"

namespace {

// Two pairs of benchmarks set the layer against a baseline. The recording pair fills a command
// list with the same barriers and clears, once through Layer and once through Direct, and submits
// neither, so only the CPU cost of recording is timed. The present pair sends a swap chain's image
// to to_surface and compares that with one memcpy of the same size. Layer and Direct are built on
// first use and kept for the whole process, and the present benchmark takes its queue from the
// same Layer as the recording one.
constexpr int kPairs = 64;  // barrier + clear pairs of one recorded list

struct Layer {
  GpuDevice* dev = nullptr;
  GpuCommandQueue* queue = nullptr;
  GpuCommandAllocator* alloc = nullptr;
  GpuCommandList* list = nullptr;
  GpuResource* tex = nullptr;
  GpuDescriptorHeap* rtv_heap = nullptr;
  // The benchmark library may call a benchmark function several times while it settles on an
  // iteration count. The static pointer makes the device only once, and the object is never
  // deleted.
  static Layer& get() {
    static Layer* l = [] {
      auto* x = new Layer;
      gpu_create_device(nullptr, kFeatureLevel11_0, &x->dev);
      x->dev->CreateCommandQueue(kListDirect, &x->queue);
      x->dev->CreateCommandAllocator(kListDirect, &x->alloc);
      x->dev->CreateCommandList(0, kListDirect, x->alloc, nullptr, &x->list);
      // The list is closed at once so that the first round, like the later ones, begins with Reset
      // on a closed list.
      x->list->Close();
      GpuResourceDesc d{kDimTexture2D, 0, 256, 256, 1, 1, kFmtR8G8B8A8Unorm, 1, 0, kLayoutUnknown,
                        kResFlagAllowRenderTarget};
      x->dev->CreateCommittedResource(kHeapDefault, &d, kStateRenderTarget, nullptr, &x->tex);
      x->dev->CreateDescriptorHeap(kHeapRtv, 1, 0, &x->rtv_heap);
      x->dev->CreateRenderTargetView(x->tex, nullptr, x->rtv_heap->GetCPUDescriptorHandleForHeapStart());
      return x;
    }();
    return *l;
  }
};

// One round records 128 barriers and 64 clears. The texture is created as a render target and each
// pair of barriers returns it to that state, which the clear needs and the next pair names as its
// starting point.
void BM_record_through_layer(benchmark::State& st) {
  Layer& L = Layer::get();
  const float c[4] = {0, 0, 0.1f, 1};
  GpuCpuHandle rtv = L.rtv_heap->GetCPUDescriptorHandleForHeapStart();
  for (auto _ : st) {
    L.alloc->Reset();
    L.list->Reset(L.alloc, nullptr);
    for (int i = 0; i < kPairs; i++) {
      GpuBarrier b{L.tex, kAllSubresources, kStateRenderTarget, kStateCopySource};
      L.list->ResourceBarrier(1, &b);
      GpuBarrier back{L.tex, kAllSubresources, kStateCopySource, kStateRenderTarget};
      L.list->ResourceBarrier(1, &back);
      L.list->ClearRenderTargetView(rtv, c, 0, nullptr);
    }
    L.list->Close();
  }
}
BENCHMARK(BM_record_through_layer);

// The same commands made straight on a device of its own.
struct Direct {
  VkDevice dev = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkImage img = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  static Direct& get() {
    static Direct* d = [] {
      auto* x = new Direct;
      x->dev = vk_direct_device_create().dev;
      // The pool has no flag for resetting single buffers, so the benchmark has to reset the whole
      // pool before it can begin cb again.
      VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
      vkCreateCommandPool(x->dev, &pi, nullptr, &x->pool);
      VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, x->pool,
                                     VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
      vkAllocateCommandBuffers(x->dev, &ai, &x->cb);
      VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
      ii.imageType = VK_IMAGE_TYPE_2D;
      ii.format = VK_FORMAT_R8G8B8A8_UNORM;
      ii.extent = {256, 256, 1};
      ii.mipLevels = ii.arrayLayers = 1;
      ii.samples = VK_SAMPLE_COUNT_1_BIT;
      ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
      vkCreateImage(x->dev, &ii, nullptr, &x->img);
      VkMemoryRequirements mr;
      vkGetImageMemoryRequirements(x->dev, x->img, &mr);
      VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, mr.size, 0};
      VkDeviceMemory mem;
      vkAllocateMemory(x->dev, &mai, nullptr, &mem);
      // Vulkan requires an image to have its memory bound before a view of it is made, so this
      // comes before vkCreateImageView.
      vkBindImageMemory(x->dev, x->img, mem, 0);
      VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      vi.image = x->img;
      vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
      vi.format = VK_FORMAT_R8G8B8A8_UNORM;
      vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCreateImageView(x->dev, &vi, nullptr, &x->view);
      return x;
    }();
    return *d;
  }
  void barrier(VkImageLayout from, VkImageLayout to) { vk_direct_barrier(cb, img, from, to); }
};

void BM_record_direct_vulkan(benchmark::State& st) {
  Direct& D = Direct::get();
  for (auto _ : st) {
    vkResetCommandPool(D.dev, D.pool, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    vkBeginCommandBuffer(D.cb, &bi);
    // This extra barrier gives the image a known layout at the start of each recording, as a new
    // image has an undefined one. It makes 129 barriers here against 128 through the layer.
    D.barrier(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    for (int i = 0; i < kPairs; i++) {
      D.barrier(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      D.barrier(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
      VkRenderingAttachmentInfo att{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      att.imageView = D.view;
      att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      att.clearValue.color = {{0, 0, 0.1f, 1}};
      VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
      ri.renderArea = {{0, 0}, {256, 256}};
      ri.layerCount = 1;
      ri.colorAttachmentCount = 1;
      ri.pColorAttachments = &att;
      // Nothing is drawn between begin and end: the clear is the attachment's load operation. The
      // attachment must be in the colour layout by now, which the second barrier of the pair
      // ensures.
      vkCmdBeginRendering(D.cb, &ri);
      vkCmdEndRendering(D.cb);
    }
    vkEndCommandBuffer(D.cb);
  }
}
BENCHMARK(BM_record_direct_vulkan);

// A window-like target: the image lands in a surface of its own.
std::vector<uint8_t> g_surface(1280 * 720 * 4);
// Source rows are pitch bytes apart, while the surface packs them at w * 4, so row 1 of a
// 1280-wide image lands at byte 5120. The surface has a fixed size, so w * h must not exceed 1280
// * 720.
bool to_surface(void*, const uint8_t* pixels, uint32_t w, uint32_t h, uint32_t pitch) {
  for (uint32_t y = 0; y < h; y++) std::memcpy(&g_surface[size_t(y) * w * 4], pixels + size_t(y) * pitch, w * 4);
  return true;
}

void BM_present_1280x720(benchmark::State& st) {
  Layer& L = Layer::get();
  // The chain is made once and outlives this call, so repeated runs time only Present. Its size
  // has to match the fixed surface that to_surface writes.
  static GpuSwapChain* chain = [&] {
    GpuFactory* f = nullptr;
    gpu_create_factory(&f);
    GpuPresentTarget t{nullptr, to_surface};
    GpuSwapChainDesc d{1280, 720, kFmtR8G8B8A8Unorm, 1, 0, 0x20, 2, kScalingStretch, kSwapEffectFlipDiscard, 0, 0};
    GpuSwapChain* s = nullptr;
    f->CreateSwapChainForTarget(L.queue, &t, &d, &s);
    return s;
  }();
  for (auto _ : st) chain->Present(0, 0);
  st.SetBytesProcessed(int64_t(st.iterations()) * 1280 * 720 * 4);
}
// Wall-clock time also counts work or waiting outside the calling thread, which CPU time would
// miss. The memcpy baseline uses the same clock to stay comparable.
BENCHMARK(BM_present_1280x720)->UseRealTime();

void BM_memcpy_1280x720(benchmark::State& st) {
  std::vector<uint8_t> src(1280 * 720 * 4, 7), dst(1280 * 720 * 4);
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 1280 * 720 * 4);
}
BENCHMARK(BM_memcpy_1280x720)->UseRealTime();

}  // namespace
