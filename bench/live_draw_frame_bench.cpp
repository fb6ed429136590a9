// Textured draws through live_draw_build_draw against the same draws recorded with
// direct Vulkan: (1) four texture units bound and the vertex and fragment constants
// changed at every draw, one pipeline; (2) a frame of 2,000 such draws over 20
// pipelines (sorted by pipeline) and 200 textures (four new ones per draw), built,
// submitted and waited for.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/ld_bench_engine.h"
#include "bench/vk_direct.h"
#include "tests/gcm/shader_asm.h"

namespace {

constexpr uint32_t kW = 64, kH = 64, kBatch = 512;
constexpr uint32_t kFrameDraws = 2000, kPipelines = 20, kTextures = 200, kUnits = 4;
constexpr uint32_t kTexcoords = 0x60000, kTextureBase = 0x70000, kTextureBytes = 8 * 8 * 4;
// The fragment program's inline constant: after its eighth instruction.
constexpr uint32_t kFpConstant = tw_draw::Memory::kFp + 7 * 16 + 16;

uint32_t bits(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

// Position from attribute 0, texture coordinates attribute 8 times constant 0; the
// colour the sum of units 0 and 1 times the sum of units 2 and 3, times an inline
// constant.
void textured_programs(tw_draw::Memory* m) {
  using namespace tw_draw;
  surface(kW, kH);
  {
    using namespace vpa;
    load_vp(assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                      I().vec(2).s0(src(kInput)).in(8).s1(src(kConst)).cidx(0).vmask("xyzw").out(7)}));
  }
  {
    using namespace fpa;
    std::vector<uint8_t> fp = assemble({I(0x17).dst(0).in(4).tex(0).s0(src(kInput)),
                                        I(0x17).dst(1).in(4).tex(1).s0(src(kInput)),
                                        I(0x17).dst(2).in(4).tex(2).s0(src(kInput)),
                                        I(0x17).dst(3).in(4).tex(3).s0(src(kInput)),
                                        I(3).dst(0).s0(src(kTemp, 0)).s1(src(kTemp, 1)),
                                        I(3).dst(2).s0(src(kTemp, 2)).s1(src(kTemp, 3)),
                                        I(2).dst(0).s0(src(kTemp, 0)).s1(src(kTemp, 2)),
                                        I(2).dst(0).s0(src(kTemp, 0)).s1(src(kConst)).constant(1, 1, 1, 1)});
    std::memcpy(m->data() + Memory::kFp, fp.data(), fp.size());
  }
  feed(0x8E4, Memory::kFp | 1);
  feed(0x1D60, 0x40);
  positions(m, {-1, -1, 1, -1, 0, 1});
  for (uint32_t v = 0; v < 3; v++) {
    m->put_float(kTexcoords + v * 16, float(v & 1)), m->put_float(kTexcoords + v * 16 + 4, float(v >> 1));
    m->put_float(kTexcoords + v * 16 + 8, 0), m->put_float(kTexcoords + v * 16 + 12, 1);
  }
  float4_array(8, kTexcoords);
  for (uint32_t t = 0; t < kTextures; t++)
    for (uint32_t i = 0; i < kTextureBytes; i++) m->data()[kTextureBase + t * kTextureBytes + i] = uint8_t(t * 7 + i);
  feed(0x310, 0);
}

// Unit u samples texture t: 8 x 8 A8R8G8B8, linear filtering, clamped.
void bind_texture(uint32_t u, uint32_t t) {
  using tw_draw::feed;
  const uint32_t b = 0x1A00 + 32 * u;
  feed(b, kTextureBase + t * kTextureBytes);
  feed(b + 4, 2u | (2u << 4) | (0x85u << 8) | (1u << 16));
  feed(b + 8, 3 | (3 << 8) | (3 << 16));
  feed(b + 0xC, 1u << 31);
  feed(b + 0x10, 0xAAE4);
  feed(b + 0x14, (2u << 16) | (2u << 24));
  feed(b + 0x18, (8u << 16) | 8u);
  feed(0x1840 + 4 * u, 0);
}

// Draw k's constants: transform constant 0 and the fragment program's inline constant.
void set_constants(tw_draw::Memory* m, uint32_t k) {
  using tw_draw::feed;
  const float f = 1.0f / float(1 + (k & 63));
  feed(0x1EFC, 0);
  feed(0x1F00, bits(f)), feed(0x1F04, bits(f)), feed(0x1F08, bits(1)), feed(0x1F0C, bits(1));
  std::vector<uint8_t> c;
  for (float x : {f, 1.0f, f, 1.0f}) fpa::put_float(c, x);
  std::memcpy(m->data() + kFpConstant, c.data(), c.size());
}

// Pipeline p of the frame: one of 5 x 4 blend factor pairs.
constexpr uint32_t kSrcFactors[5] = {1, 0x302, 0x300, 0x304, 0x306};
constexpr uint32_t kDstFactors[4] = {0, 1, 0x303, 0x301};
void set_pipeline(uint32_t p) {
  using tw_draw::feed;
  const uint32_t s = kSrcFactors[p % 5], d = kDstFactors[p / 5];
  feed(0x310, 1);
  feed(0x314, s | s << 16);
  feed(0x318, d | d << 16);
}

bool start(tw_draw::Memory* m) {
  if (!ld_bench_start(m)) return false;
  textured_programs(m);
  for (uint32_t u = 0; u < kUnits; u++) bind_texture(u, u);
  set_constants(m, 0);
  tw_draw::draw_arrays(5, 0, 3);
  return ld_last_outcome && std::strcmp(ld_last_outcome, "execute") == 0;
}

void BM_live_draw_textured_draw(benchmark::State& st) {
  static tw_draw::Memory mem;
  guest_addr_resolver_fn saved = ld.resolver;
  void* saved_ctx = ld.resolver_ctx;
  if (!start(&mem)) return st.SkipWithError("live-draw engine or first textured draw failed");
  const uint64_t exec0 = ld_draw_stats.exec;
  uint32_t n = 0;
  for (auto _ : st) {
    set_constants(&mem, n);
    tw_draw::draw_arrays(5, 0, 3);
    if (++n % kBatch == 0) {
      st.PauseTiming();
      ld_bench_submit();
      st.ResumeTiming();
    }
  }
  if (ld_draw_stats.exec - exec0 < n) st.SkipWithError("a draw was dropped");
  ld_bench_submit();
  tw_draw::feed(0x310, 0);
  ld.resolver = saved;
  ld.resolver_ctx = saved_ctx;
}
BENCHMARK(BM_live_draw_textured_draw)->UseRealTime()->Iterations(16384);

void BM_live_draw_frame(benchmark::State& st) {
  static tw_draw::Memory mem;
  guest_addr_resolver_fn saved = ld.resolver;
  void* saved_ctx = ld.resolver_ctx;
  if (!start(&mem)) return st.SkipWithError("live-draw engine or first textured draw failed");
  // Every pipeline and texture made once before the timing.
  for (uint32_t p = 0; p < kPipelines; p++) set_pipeline(p), tw_draw::draw_arrays(5, 0, 3);
  for (uint32_t t = 0; t < kTextures; t += kUnits) {
    for (uint32_t u = 0; u < kUnits; u++) bind_texture(u, t + u);
    tw_draw::draw_arrays(5, 0, 3);
  }
  ld_bench_submit();
  const uint64_t exec0 = ld_draw_stats.exec;
  uint64_t frames = 0;
  for (auto _ : st) {
    for (uint32_t k = 0; k < kFrameDraws; k++) {
      if (k % (kFrameDraws / kPipelines) == 0) set_pipeline(k / (kFrameDraws / kPipelines));
      for (uint32_t u = 0; u < kUnits; u++) bind_texture(u, (k * kUnits + u) % kTextures);
      set_constants(&mem, k);
      tw_draw::draw_arrays(5, 0, 3);
    }
    ld_bench_submit();
    frames++;
  }
  if (ld_draw_stats.exec - exec0 < frames * kFrameDraws) st.SkipWithError("a draw was dropped");
  // Seconds per draw (printed with its SI prefix).
  st.counters["per_draw"] = benchmark::Counter(double(frames) * kFrameDraws,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  tw_draw::feed(0x310, 0);
  ld.resolver = saved;
  ld.resolver_ctx = saved_ctx;
}
BENCHMARK(BM_live_draw_frame)->UseRealTime()->Iterations(20);

constexpr char kVs[] =
    "cbuffer VS : register(b0) { float4 scale; float4 offset; float4 k; };\n"
    "struct VSOut { float4 pos : SV_Position; float4 uv : TEXCOORD0; };\n"
    "VSOut main(float4 p : ATTR0, float4 t : ATTR8) { VSOut o; o.pos = p * scale + offset; o.uv = t * k; return o; }\n";
constexpr char kPs[] =
    "Texture2D t0 : register(t0); Texture2D t1 : register(t1); Texture2D t2 : register(t2);\n"
    "Texture2D t3 : register(t3); SamplerState s0 : register(s0);\n"
    "cbuffer PS : register(b1) { float4 k; };\n"
    "float4 main(float4 pos : SV_Position, float4 uv : TEXCOORD0) : SV_Target {\n"
    "  return (t0.Sample(s0, uv.xy) + t1.Sample(s0, uv.xy)) * (t2.Sample(s0, uv.xy) + t3.Sample(s0, uv.xy)) * k; }\n";

struct Direct {
  VkPhysicalDevice pd = VK_NULL_HANDLE;
  VkDevice dev = VK_NULL_HANDLE;
  vk_direct_recorder rec;
  VkBuffer vb = VK_NULL_HANDLE, ub = VK_NULL_HANDLE;
  uint8_t *vmap = nullptr, *umap = nullptr;
  VkDescriptorSetLayout layouts[3] = {};
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE, frame_pool = VK_NULL_HANDLE;
  VkDescriptorSet sets[3] = {};
  VkPipeline pipes[kPipelines] = {};
  VkImageView views[kTextures] = {};
  VkSampler sampler = VK_NULL_HANDLE;
  bool ok = false;

  static Direct& get() {
    static Direct* d = [] {
      auto* x = new Direct;
      x->ok = x->init();
      return x;
    }();
    return *d;
  }
  VkDescriptorSet texture_set(VkDescriptorPool from, const uint32_t t[kUnits]) {
    VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, from, 1, &layouts[1]};
    VkDescriptorSet s = VK_NULL_HANDLE;
    vkAllocateDescriptorSets(dev, &dai, &s);
    VkDescriptorImageInfo ii[kUnits];
    for (uint32_t u = 0; u < kUnits; u++) ii[u] = {VK_NULL_HANDLE, views[t[u]], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w[kUnits];
    for (uint32_t u = 0; u < kUnits; u++) {
      w[u] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      w[u].dstSet = s, w[u].dstBinding = u, w[u].descriptorCount = 1;
      w[u].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, w[u].pImageInfo = &ii[u];
    }
    vkUpdateDescriptorSets(dev, kUnits, w, 0, nullptr);
    return s;
  }
  bool init() {
    vk_direct_device vd = vk_direct_device_create();
    pd = vd.pd;
    dev = vd.dev;
    if (!dev) return false;
    rec.init(pd, dev, kW, kH);
    vb = vk_direct_buffer(pd, dev, kFrameDraws * 96, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vmap);
    ub = vk_direct_buffer(pd, dev, kFrameDraws * 512, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &umap);
    // Set 0: two constant blocks at dynamic offsets; 1: four textures (one binding
    // per register); 2: the sampler.
    VkDescriptorSetLayoutBinding b0[2] = {}, b1[kUnits] = {}, b2{};
    for (uint32_t i = 0; i < 2; i++)
      b0[i] = {i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1,
               VkShaderStageFlags(i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT), nullptr};
    for (uint32_t u = 0; u < kUnits; u++) b1[u] = {u, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    b2 = {0, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li[3] = {{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 2, b0},
                                             {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, kUnits, b1},
                                             {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &b2}};
    for (uint32_t i = 0; i < 3; i++) vkCreateDescriptorSetLayout(dev, &li[i], nullptr, &layouts[i]);
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 3, layouts};
    vkCreatePipelineLayout(dev, &pli, nullptr, &layout);
    VkDescriptorPoolSize ps[3] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 2},
                                  {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kUnits},
                                  {VK_DESCRIPTOR_TYPE_SAMPLER, 1}};
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 3, 3, ps};
    vkCreateDescriptorPool(dev, &dpi, nullptr, &pool);
    VkDescriptorPoolSize fps{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kUnits * kFrameDraws};
    VkDescriptorPoolCreateInfo fpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, kFrameDraws, 1, &fps};
    vkCreateDescriptorPool(dev, &fpi, nullptr, &frame_pool);
    // The textures, made shader-readable once.
    rec.begin();
    vkCmdEndRendering(rec.cb);
    for (uint32_t t = 0; t < kTextures; t++) {
      VkImage img = vk_direct_image(pd, dev, 8, 8, VK_IMAGE_USAGE_SAMPLED_BIT, false);
      vk_direct_barrier(rec.cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
      VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      vi.image = img;
      vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
      vi.format = VK_FORMAT_R8G8B8A8_UNORM;
      vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCreateImageView(dev, &vi, nullptr, &views[t]);
    }
    vkEndCommandBuffer(rec.cb);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1, si.pCommandBuffers = &rec.cb;
    vkQueueSubmit(rec.queue, 1, &si, rec.fence);
    vkWaitForFences(dev, 1, &rec.fence, VK_TRUE, UINT64_MAX);
    vkResetFences(dev, 1, &rec.fence);
    VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sci.magFilter = sci.minFilter = VK_FILTER_LINEAR;
    sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    vkCreateSampler(dev, &sci, nullptr, &sampler);
    VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 1, &layouts[0]};
    vkAllocateDescriptorSets(dev, &dai, &sets[0]);
    dai.pSetLayouts = &layouts[2];
    vkAllocateDescriptorSets(dev, &dai, &sets[2]);
    const uint32_t first[kUnits] = {0, 1, 2, 3};
    sets[1] = texture_set(pool, first);
    VkDescriptorBufferInfo bufs[2] = {{ub, 0, 256}, {ub, 0, 256}};
    VkDescriptorImageInfo si2{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    VkWriteDescriptorSet w[3] = {};
    for (uint32_t i = 0; i < 2; i++) {
      w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      w[i].dstSet = sets[0], w[i].dstBinding = i, w[i].descriptorCount = 1;
      w[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, w[i].pBufferInfo = &bufs[i];
    }
    w[2] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w[2].dstSet = sets[2], w[2].descriptorCount = 1, w[2].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    w[2].pImageInfo = &si2;
    vkUpdateDescriptorSets(dev, 3, w, 0, nullptr);
    GpuShaderReflection vr, pr;
    VkShaderModule vs = vk_direct_module(dev, kVs, "vs_5_0", &vr), fs = vk_direct_module(dev, kPs, "ps_5_0", &pr);
    if (!vs || !fs) return false;
    uint32_t offsets[16] = {};
    offsets[8] = 16;
    static const VkBlendFactor src[5] = {VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_SRC_COLOR,
                                         VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_DST_COLOR};
    static const VkBlendFactor dst[4] = {VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE,
                                         VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR};
    for (uint32_t p = 0; p < kPipelines; p++)
      if (!(pipes[p] = vk_direct_pipeline(dev, layout, vs, fs, vr, 32, offsets, src[p % 5], dst[p / 5]))) return false;
    return true;
  }
  // Draw i: its vertices and constants copied, the pipeline, the sets, the state.
  void draw(uint32_t i, VkPipeline pipe, VkDescriptorSet textures, const float* vertices, const float* vconst,
            const float* pconst) {
    VkCommandBuffer cb = rec.cb;
    std::memcpy(vmap + i * 96, vertices, 96);
    std::memcpy(umap + i * 512, vconst, 48);
    std::memcpy(umap + i * 512 + 256, pconst, 16);
    if (pipe) vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    uint32_t offsets[2] = {i * 512, i * 512 + 256};
    VkDescriptorSet s[3] = {sets[0], textures, sets[2]};
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 3, s, 2, offsets);
    VkViewport vp{0, float(kH), float(kW), -float(kH), 0, 1};
    vkCmdSetViewport(cb, 0, 1, &vp);
    VkRect2D sc{{0, 0}, {kW, kH}};
    vkCmdSetScissor(cb, 0, 1, &sc);
    VkDeviceSize off = i * 96;
    vkCmdBindVertexBuffers(cb, 0, 1, &vb, &off);
    vkCmdDraw(cb, 3, 1, 0, 0);
  }
};

const float kVertices[24] = {-1, -1, 0, 1, 0, 0, 0, 1, 1, -1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};

void BM_vulkan_textured_draw(benchmark::State& st) {
  Direct& D = Direct::get();
  if (!D.ok) return st.SkipWithError("direct Vulkan pipeline not created");
  uint32_t i = 0;
  D.rec.begin();
  for (auto _ : st) {
    const float f = 1.0f / float(1 + (i & 63));
    // Scale w 1: the triangle covers what the renderer's does (w 0 was clipped whole).
    const float vconst[12] = {1, 1, 1, 1, 0, 0, 0, 0, f, f, 1, 1}, pconst[4] = {f, 1, f, 1};
    D.draw(i, D.pipes[0], D.sets[1], kVertices, vconst, pconst);
    if (++i == kBatch) {
      st.PauseTiming();
      D.rec.submit();
      D.rec.begin();
      i = 0;
      st.ResumeTiming();
    }
  }
  D.rec.submit();
}
BENCHMARK(BM_vulkan_textured_draw)->UseRealTime()->Iterations(262144);

void BM_vulkan_frame(benchmark::State& st) {
  Direct& D = Direct::get();
  if (!D.ok) return st.SkipWithError("direct Vulkan pipeline not created");
  uint64_t frames = 0;
  for (auto _ : st) {
    vkResetDescriptorPool(D.dev, D.frame_pool, 0);
    D.rec.begin();
    for (uint32_t k = 0; k < kFrameDraws; k++) {
      const bool change = k % (kFrameDraws / kPipelines) == 0;
      uint32_t t[kUnits];
      for (uint32_t u = 0; u < kUnits; u++) t[u] = (k * kUnits + u) % kTextures;
      const float f = 1.0f / float(1 + (k & 63));
      // Scale w 1: the triangle covers what the renderer's does (w 0 was clipped whole).
      const float vconst[12] = {1, 1, 1, 1, 0, 0, 0, 0, f, f, 1, 1}, pconst[4] = {f, 1, f, 1};
      D.draw(k, change ? D.pipes[k / (kFrameDraws / kPipelines)] : VK_NULL_HANDLE, D.texture_set(D.frame_pool, t),
             kVertices, vconst, pconst);
    }
    D.rec.submit();
    frames++;
  }
  st.counters["per_draw"] = benchmark::Counter(double(frames) * kFrameDraws,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_vulkan_frame)->UseRealTime()->Iterations(20);

}  // namespace
