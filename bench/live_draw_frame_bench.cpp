// Textured draws through live_draw_build_draw against the same draws recorded with
// direct Vulkan: (1) four texture units bound and the vertex and fragment constants
// changed at every draw, one pipeline; (2) a frame of 2,000 such draws over 20
// pipelines (sorted by pipeline) and 200 textures (four new ones per draw), built,
// submitted and waited for. The direct side records what a direct renderer does:
// per draw the vertices and constants copied, the constants' descriptor set bound
// again at their new dynamic offsets (with a texture set written for the draw's four
// textures in the frame) and the draw from its first vertex; the pipeline when it
// changes, and the viewport, scissor, vertex buffer and the sets that stay once per
// command buffer. Its textures hold what the renderer uploads, from before the timing,
// and before its timing it checks that it draws the renderer's pixels.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/ld_bench_engine.h"
#include "bench/vk_direct.h"
#include "render_live/ld_texture_formats.h"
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
  // In the fragment program's word order (halves swapped), as fpa::put_float writes it.
  uint8_t* c = m->data() + kFpConstant;
  for (float x : {f, 1.0f, f, 1.0f}) {
    const uint32_t v = bits(x);
    c[0] = uint8_t(v >> 8), c[1] = uint8_t(v), c[2] = uint8_t(v >> 24), c[3] = uint8_t(v >> 16);
    c += 4;
  }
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

tw_draw::Memory& live_memory() {
  static tw_draw::Memory* m = new tw_draw::Memory;
  return *m;
}

void BM_live_draw_textured_draw(benchmark::State& st) {
  tw_draw::Memory& mem = live_memory();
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
  tw_draw::Memory& mem = live_memory();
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
  // CPU seconds of this thread a draw (printed with its SI prefix).
  st.counters["per_draw"] = benchmark::Counter(double(frames) * kFrameDraws,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  tw_draw::feed(0x310, 0);
  ld.resolver = saved;
  ld.resolver_ctx = saved_ctx;
}
BENCHMARK(BM_live_draw_frame)->Iterations(20);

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

// Texture t as the renderer uploads it: the guest's 8 x 8 swizzled A8R8G8B8 texels
// de-swizzled and converted to RGBA8 rows.
void texture_rgba(tw_draw::Memory& m, uint32_t t, uint8_t out[kTextureBytes]) {
  const uint8_t* src = m.data() + kTextureBase + t * kTextureBytes;
  for (uint32_t y = 0; y < 8; y++)
    for (uint32_t x = 0; x < 8; x++)
      texel_to_rgba(0x85, src + ld_swizzle_index(x, y, 8, 8) * 4, 0xAAE4, out + (y * 8 + x) * 4);
}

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
  // The textures hold what the renderer makes of the guest texels in m.
  bool init(tw_draw::Memory& m) {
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
    // Frame draws and the pixel check's draw.
    VkDescriptorPoolSize fps{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kUnits * (kFrameDraws + 1)};
    VkDescriptorPoolCreateInfo fpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, kFrameDraws + 1, 1, &fps};
    vkCreateDescriptorPool(dev, &fpi, nullptr, &frame_pool);
    // The textures, uploaded once through one staging buffer.
    uint8_t* staging_map = nullptr;
    VkBuffer staging =
        vk_direct_buffer(pd, dev, kTextures * kTextureBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &staging_map);
    rec.open();
    for (uint32_t t = 0; t < kTextures; t++) {
      texture_rgba(m, t, staging_map + t * kTextureBytes);
      VkImage img =
          vk_direct_image(pd, dev, 8, 8, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, false);
      vk_direct_upload(rec.cb, staging, t * kTextureBytes, img, 8, 8);
      VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      vi.image = img;
      vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
      vi.format = VK_FORMAT_R8G8B8A8_UNORM;
      vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCreateImageView(dev, &vi, nullptr, &views[t]);
    }
    rec.run();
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
  // What stays for a whole command buffer: the viewport, scissor and vertex buffer,
  // and the sets of the textures (when given) and of the sampler.
  void begin(VkDescriptorSet textures, const float* clear = nullptr) {
    rec.begin_draws(vb, clear);
    VkCommandBuffer cb = rec.cb;
    if (textures) {
      VkDescriptorSet s[2] = {textures, sets[2]};
      vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 1, 2, s, 0, nullptr);
    } else {
      vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 2, 1, &sets[2], 0, nullptr);
    }
  }
  // Draw i: its vertices and constants copied, the pipeline when it changes (null:
  // the one bound), the constants' set at its new offsets with the textures' set when
  // given (null: the one bound), the draw.
  void draw(uint32_t i, VkPipeline pipe, VkDescriptorSet textures, const float* vertices, const float* vconst,
            const float* pconst) {
    VkCommandBuffer cb = rec.cb;
    std::memcpy(vmap + i * 96, vertices, 96);
    std::memcpy(umap + i * 512, vconst, 48);
    std::memcpy(umap + i * 512 + 256, pconst, 16);
    if (pipe) vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    uint32_t offsets[2] = {i * 512, i * 512 + 256};
    VkDescriptorSet s[2] = {sets[0], textures};
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, textures ? 2 : 1, s, 2, offsets);
    vkCmdDraw(cb, 3, 1, 3 * i, 0);
  }
};

const float kVertices[24] = {-1, -1, 0, 1, 0, 0, 0, 1, 1, -1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};

// Draw k's constants, as set_constants gives them to the renderer. Scale w 1: the
// triangle covers what the renderer's does (w 0 was clipped whole).
struct DrawConstants {
  float vconst[12], pconst[4];
  explicit DrawConstants(uint32_t k) {
    const float f = 1.0f / float(1 + (k & 63));
    const float v[12] = {1, 1, 1, 1, 0, 0, 0, 0, f, f, 1, 1}, p[4] = {f, 1, f, 1};
    std::memcpy(vconst, v, sizeof v), std::memcpy(pconst, p, sizeof p);
  }
};

Direct& direct() {
  static Direct* d = [] {
    auto* x = new Direct;
    tw_draw::Memory& m = live_memory();
    textured_programs(&m);  // the guest texels the textures are made from
    x->ok = x->init(m);
    return x;
  }();
  return *d;
}

// Draw k with the frame's pipeline p (-1: the textured draw's, without blending) and
// the textures of units 0-3 drawn once by each side over a cleared target: where their
// pixels part (empty when they agree).
std::string pixels_differ(Direct& D, int p, const uint32_t t[kUnits], uint32_t k) {
  tw_draw::Memory& mem = live_memory();
  guest_addr_resolver_fn saved = ld.resolver;
  void* saved_ctx = ld.resolver_ctx;
  if (!start(&mem)) return "live-draw engine or first textured draw failed";
  // A clear colour of half alpha, so that blending with the target's alpha shows.
  const uint32_t argb = 0x80402010;
  tw_draw::clear(argb);
  if (p >= 0) set_pipeline(uint32_t(p));
  for (uint32_t u = 0; u < kUnits; u++) bind_texture(u, t[u]);
  set_constants(&mem, k);
  tw_draw::draw_arrays(5, 0, 3);
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> live = ld_bench_surface_rgb(0, &w, &h);
  ld_bench_submit();
  tw_draw::feed(0x310, 0);
  ld.resolver = saved;
  ld.resolver_ctx = saved_ctx;
  const float clear[4] = {0x40 / 255.0f, 0x20 / 255.0f, 0x10 / 255.0f, 0x80 / 255.0f};
  vkResetDescriptorPool(D.dev, D.frame_pool, 0);
  D.begin(VK_NULL_HANDLE, clear);
  const DrawConstants c(k);
  D.draw(0, D.pipes[p < 0 ? 0 : p], D.texture_set(D.frame_pool, t), kVertices, c.vconst, c.pconst);
  std::vector<uint8_t> direct = D.rec.read_back();
  if (w != kW || h != kH) return "no renderer surface of the draw's size";
  const uint8_t clear_rgb[3] = {0x40, 0x20, 0x10};
  // Filtering and blending may round apart by a step.
  return ld_bench_pixels_differ(direct, live, kW, kH, clear_rgb,
                                {{32, 40}, {32, 62}, {8, 60}, {56, 60}, {24, 50}, {40, 20}, {4, 4}, {60, 4}}, 1);
}

void BM_vulkan_textured_draw(benchmark::State& st) {
  Direct& D = direct();
  if (!D.ok) return st.SkipWithError("direct Vulkan pipeline not created");
  const uint32_t first[kUnits] = {0, 1, 2, 3};
  if (std::string why = pixels_differ(D, -1, first, 0); !why.empty())
    return st.SkipWithError(("direct and renderer pixels differ: " + why).c_str());
  uint32_t i = 0;
  D.begin(D.sets[1]);
  vkCmdBindPipeline(D.rec.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, D.pipes[0]);
  for (auto _ : st) {
    const DrawConstants c(i);
    D.draw(i, VK_NULL_HANDLE, VK_NULL_HANDLE, kVertices, c.vconst, c.pconst);
    if (++i == kBatch) {
      st.PauseTiming();
      D.rec.submit();
      D.begin(D.sets[1]);
      vkCmdBindPipeline(D.rec.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, D.pipes[0]);
      i = 0;
      st.ResumeTiming();
    }
  }
  D.rec.submit();
}
BENCHMARK(BM_vulkan_textured_draw)->UseRealTime()->Iterations(262144);

void BM_vulkan_frame(benchmark::State& st) {
  Direct& D = direct();
  if (!D.ok) return st.SkipWithError("direct Vulkan pipeline not created");
  // A blending pipeline and the last textures of the frame.
  const uint32_t last[kUnits] = {196, 197, 198, 199};
  if (std::string why = pixels_differ(D, 6, last, 5); !why.empty())
    return st.SkipWithError(("direct and renderer pixels differ: " + why).c_str());
  uint64_t frames = 0;
  for (auto _ : st) {
    vkResetDescriptorPool(D.dev, D.frame_pool, 0);
    D.begin(VK_NULL_HANDLE);
    for (uint32_t k = 0; k < kFrameDraws; k++) {
      const bool change = k % (kFrameDraws / kPipelines) == 0;
      uint32_t t[kUnits];
      for (uint32_t u = 0; u < kUnits; u++) t[u] = (k * kUnits + u) % kTextures;
      const DrawConstants c(k);
      D.draw(k, change ? D.pipes[k / (kFrameDraws / kPipelines)] : VK_NULL_HANDLE, D.texture_set(D.frame_pool, t),
             kVertices, c.vconst, c.pconst);
    }
    D.rec.submit();
    frames++;
  }
  // CPU seconds of this thread a draw.
  st.counters["per_draw"] = benchmark::Counter(double(frames) * kFrameDraws,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_vulkan_frame)->Iterations(20);

}  // namespace
