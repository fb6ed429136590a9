// A 3-vertex draw with its programs and pipeline already cached, built and recorded
// through live_draw_build_draw, against recording the same draw with direct Vulkan
// calls as a direct renderer does: per draw the vertices and the constants copied into
// mapped buffers, the constants' descriptor set bound again at their new dynamic
// offsets and the draw from the draw's first vertex; the pipeline, viewport, scissor
// and vertex buffer once per command buffer, as nothing changes them. Both sides
// submit and wait outside the timing every kBatch draws; before its timing the direct
// side checks that it draws the renderer's pixels.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ld_bench_engine.h"
#include "bench/vk_direct.h"
#include "core/env.h"
#include "gcm/frame_clock.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_engine.h"
#include "render_live/live_draw.h"
#include "tests/render_live/draw_fixture.h"

namespace {

constexpr uint32_t kW = 64, kH = 64, kBatch = 512;

tw_draw::Memory& live_memory() {
  static tw_draw::Memory* m = new tw_draw::Memory;
  return *m;
}

void BM_live_draw_build_draw(benchmark::State& st) {
  tw_draw::Memory& mem = live_memory();
  guest_addr_resolver_fn saved = ld.resolver;
  void* saved_ctx = ld.resolver_ctx;
  if (!ld_bench_start(&mem)) return st.SkipWithError("live-draw engine or first draw failed");
  uint32_t n = 0;
  for (auto _ : st) {
    tw_draw::draw_arrays(5, 0, 3);
    if (++n % kBatch == 0) {
      st.PauseTiming();
      ld_bench_submit();
      st.ResumeTiming();
    }
  }
  if (ld_draw_stats.exec < n) st.SkipWithError("a draw was dropped");
  ld_bench_submit();
  ld.resolver = saved;
  ld.resolver_ctx = saved_ctx;
}
// Fixed counts: the submissions between batches are slow on the CPU driver.
BENCHMARK(BM_live_draw_build_draw)->UseRealTime()->Iterations(16384);

// The same draw's shaders: positions scaled and offset, the colour times a constant.
constexpr char kVs[] =
    "cbuffer VS : register(b0) { float4 scale; float4 offset; };\n"
    "struct VSOut { float4 pos : SV_Position; float4 col : COLOR0; };\n"
    "VSOut main(float4 p : ATTR0, float4 c : ATTR3) { VSOut o; o.pos = p * scale + offset; o.col = c; return o; }\n";
constexpr char kPs[] =
    "cbuffer PS : register(b1) { float4 k; };\n"
    "float4 main(float4 pos : SV_Position, float4 col : COLOR0) : SV_Target { return col * k; }\n";

struct Direct {
  VkPhysicalDevice pd = VK_NULL_HANDLE;
  VkDevice dev = VK_NULL_HANDLE;
  vk_direct_recorder rec;
  VkBuffer vb = VK_NULL_HANDLE, ub = VK_NULL_HANDLE;
  uint8_t *vmap = nullptr, *umap = nullptr;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkPipeline pipe = VK_NULL_HANDLE;
  bool ok = false;

  static Direct& get() {
    static Direct* d = [] {
      auto* x = new Direct;
      x->ok = x->init();
      return x;
    }();
    return *d;
  }
  bool init() {
    vk_direct_device vd = vk_direct_device_create();
    pd = vd.pd;
    dev = vd.dev;
    if (!dev) return false;
    rec.init(pd, dev, kW, kH);
    // Buffers for a batch: vertices and constant blocks of 256 bytes each.
    vb = vk_direct_buffer(pd, dev, kBatch * 96, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vmap);
    ub = vk_direct_buffer(pd, dev, kBatch * 512, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &umap);
    // Set 0: the two constant blocks at dynamic offsets.
    VkDescriptorSetLayoutBinding b[2] = {};
    for (uint32_t i = 0; i < 2; i++) {
      b[i].binding = i;
      b[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
      b[i].descriptorCount = 1;
      b[i].stageFlags = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 2, b};
    vkCreateDescriptorSetLayout(dev, &li, nullptr, &set_layout);
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set_layout};
    vkCreatePipelineLayout(dev, &pli, nullptr, &layout);
    VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 2};
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 1, &ps};
    VkDescriptorPool dpool;
    vkCreateDescriptorPool(dev, &dpi, nullptr, &dpool);
    VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, dpool, 1, &set_layout};
    vkAllocateDescriptorSets(dev, &dai, &set);
    VkDescriptorBufferInfo bufs[2] = {{ub, 0, 256}, {ub, 0, 256}};
    VkWriteDescriptorSet w[2] = {};
    for (uint32_t i = 0; i < 2; i++) {
      w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      w[i].dstSet = set;
      w[i].dstBinding = i;
      w[i].descriptorCount = 1;
      w[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
      w[i].pBufferInfo = &bufs[i];
    }
    vkUpdateDescriptorSets(dev, 2, w, 0, nullptr);
    // The pipeline: position at 0, colour at 16.
    GpuShaderReflection vr, pr;
    VkShaderModule vs = vk_direct_module(dev, kVs, "vs_5_0", &vr), fs = vk_direct_module(dev, kPs, "ps_5_0", &pr);
    if (!vs || !fs) return false;
    uint32_t offsets[16] = {};
    offsets[3] = 16;
    pipe = vk_direct_pipeline(dev, layout, vs, fs, vr, 32, offsets);
    return pipe != VK_NULL_HANDLE;
  }
  // What stays for a whole command buffer.
  void begin(const float* clear = nullptr) {
    rec.begin_draws(vb, clear);
    vkCmdBindPipeline(rec.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
  }
  // Draw i of the batch.
  void draw(uint32_t i, const float* vertices, const float* transform, const float* tint) {
    VkCommandBuffer cb = rec.cb;
    std::memcpy(vmap + i * 96, vertices, 96);
    std::memcpy(umap + i * 512, transform, 32);
    std::memcpy(umap + i * 512 + 256, tint, 16);
    uint32_t offsets[2] = {i * 512, i * 512 + 256};
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 2, offsets);
    vkCmdDraw(cb, 3, 1, 3 * i, 0);
  }
};

const float kVertices[24] = {-1, -1, 0, 1, 1, 1, 1, 1, 1, -1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1};
// Scale w 1: the triangle covers what the renderer's does (w 0 was clipped whole).
const float kTransform[8] = {1, 1, 1, 1, 0, 0, 0, 0}, kTint[4] = {1, 1, 1, 1};

// The same white triangle drawn once by each side over a black target: where their
// pixels part (empty when they agree).
std::string pixels_differ(Direct& D) {
  tw_draw::Memory& mem = live_memory();
  guest_addr_resolver_fn saved = ld.resolver;
  void* saved_ctx = ld.resolver_ctx;
  if (!ld_bench_start(&mem)) return "live-draw engine or first draw failed";
  tw_draw::clear(0xFF000000);
  tw_draw::draw_arrays(5, 0, 3);
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> live = ld_bench_surface_rgb(0, &w, &h);
  ld_bench_submit();
  ld.resolver = saved;
  ld.resolver_ctx = saved_ctx;
  const float black[4] = {0, 0, 0, 1};
  D.begin(black);
  D.draw(0, kVertices, kTransform, kTint);
  std::vector<uint8_t> direct = D.rec.read_back();
  if (w != kW || h != kH) return "no renderer surface of the draw's size";
  const uint8_t clear_rgb[3] = {0, 0, 0};
  return ld_bench_pixels_differ(direct, live, kW, kH, clear_rgb,
                                {{32, 40}, {32, 62}, {4, 60}, {60, 60}, {4, 4}, {60, 4}, {32, 2}}, 0);
}

void BM_vulkan_record_draw(benchmark::State& st) {
  Direct& D = Direct::get();
  if (!D.ok) return st.SkipWithError("direct Vulkan pipeline not created");
  if (std::string why = pixels_differ(D); !why.empty())
    return st.SkipWithError(("direct and renderer pixels differ: " + why).c_str());
  uint32_t i = 0;
  D.begin();
  for (auto _ : st) {
    D.draw(i, kVertices, kTransform, kTint);
    if (++i == kBatch) {
      st.PauseTiming();
      D.rec.submit();
      D.begin();
      i = 0;
      st.ResumeTiming();
    }
  }
  D.rec.submit();
}
BENCHMARK(BM_vulkan_record_draw)->UseRealTime()->Iterations(262144);

}  // namespace
