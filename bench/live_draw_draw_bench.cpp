// A 3-vertex draw with its programs and pipeline already cached, built and recorded
// through live_draw_build_draw, against recording the same draw with direct Vulkan
// calls (the vertices and the constants copied into mapped buffers, the pipeline and
// a descriptor set with dynamic offsets bound, viewport, scissor, vertex buffer, the
// draw). Both sides submit and wait outside the timing every kBatch draws.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/vk_direct.h"
#include "core/env.h"
#include "gcm/frame_clock.h"
#include "host/gpu_shader.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_engine.h"
#include "render_live/live_draw.h"
#include "tests/render_live/draw_fixture.h"

namespace {

constexpr uint32_t kW = 64, kH = 64, kBatch = 512;

// The engine (started once per process; another benchmark may have started it), a
// small guest memory behind its resolver, and the fixture's white triangle.
bool start_engine(tw_draw::Memory* m) {
  if (!ld_engine_up.load()) {
    setenv("RSX_LIVE_DRAW", "1", 1);
    env_cache_reset();
    if (live_draw_init(nullptr, 1280, 720, guest_addr_resolver, 0) != 0) return false;
  }
  m->install();
  tw_draw::white_triangle(m);
  tw_draw::draw_arrays(5, 0, 3);  // programs, pipeline and shaders cached from here on
  return ld_last_outcome && std::strcmp(ld_last_outcome, "execute") == 0;
}

// Work made so far runs; every ring and table starts again.
void submit_engine() {
  live_draw_flush(kFlushRetire);
  for (LdRing& r : ld.rings) r.cursor = 0;
  ld.descriptor_cursor = 0;
  ld.sampler_tables = 0;
}

void BM_live_draw_build_draw(benchmark::State& st) {
  static tw_draw::Memory mem;
  guest_addr_resolver_fn saved = ld.resolver;
  void* saved_ctx = ld.resolver_ctx;
  if (!start_engine(&mem)) return st.SkipWithError("live-draw engine or first draw failed");
  uint32_t n = 0;
  for (auto _ : st) {
    tw_draw::draw_arrays(5, 0, 3);
    if (++n % kBatch == 0) {
      st.PauseTiming();
      submit_engine();
      st.ResumeTiming();
    }
  }
  if (ld_draw_stats.exec < n) st.SkipWithError("a draw was dropped");
  submit_engine();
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
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkBuffer vb = VK_NULL_HANDLE, ub = VK_NULL_HANDLE;
  uint8_t *vmap = nullptr, *umap = nullptr;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkPipeline pipe = VK_NULL_HANDLE;
  bool ok = false;

  VkBuffer buffer(VkDeviceSize size, VkBufferUsageFlags usage, uint8_t** mapped) const {
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = usage;
    VkBuffer b;
    vkCreateBuffer(dev, &bi, nullptr, &b);
    VkMemoryRequirements mr;
    vkGetBufferMemoryRequirements(dev, b, &mr);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, mr.size,
                             vk_direct_memory_type(pd, mr.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                                           VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)};
    VkDeviceMemory mem;
    vkAllocateMemory(dev, &mai, nullptr, &mem);
    vkBindBufferMemory(dev, b, mem, 0);
    vkMapMemory(dev, mem, 0, VK_WHOLE_SIZE, 0, reinterpret_cast<void**>(mapped));
    return b;
  }
  VkShaderModule module(const char* text, const char* profile, GpuShaderReflection* refl) const {
    GpuBlob *code = nullptr, *err = nullptr;
    if (gpu_failed(gpu_compile_hlsl(text, std::strlen(text), "bench", "main", profile, 0, 0, &code, &err))) return {};
    if (err) err->Release();
    std::vector<uint32_t> spirv;
    std::string why;
    bool read = gpu_container_read(code->bytes.data(), code->bytes.size(), &spirv, refl, &why);
    code->Release();
    if (!read) return {};
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = spirv.size() * 4;
    mi.pCode = spirv.data();
    VkShaderModule m = VK_NULL_HANDLE;
    vkCreateShaderModule(dev, &mi, nullptr, &m);
    return m;
  }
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
    vkGetDeviceQueue(dev, 0, 0, &queue);
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                               VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
    vkCreateCommandPool(dev, &pi, nullptr, &pool);
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    vkAllocateCommandBuffers(dev, &ai, &cb);
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    vkCreateFence(dev, &fi, nullptr, &fence);
    // The target.
    image = vk_direct_image(pd, dev, kW, kH, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, false);
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCreateImageView(dev, &vi, nullptr, &view);
    // Buffers for a batch: vertices and constant blocks of 256 bytes each.
    vb = buffer(kBatch * 96, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &vmap);
    ub = buffer(kBatch * 512, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &umap);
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
    // The pipeline.
    GpuShaderReflection vr, pr;
    VkShaderModule vs = module(kVs, "vs_5_0", &vr), fs = module(kPs, "ps_5_0", &pr);
    if (!vs || !fs) return false;
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT, stages[0].module = vs, stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT, stages[1].module = fs, stages[1].pName = "main";
    VkVertexInputBindingDescription vbind{0, 32, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attrs[2] = {};
    uint32_t na = 0;
    for (const auto& in : vr.inputs)
      if (in.semantic == "ATTR" && na < 2)
        attrs[na++] = {in.location, 0, VK_FORMAT_R32G32B32A32_SFLOAT, in.index == 0 ? 0u : 16u};
    if (na != 2) return false;
    VkPipelineVertexInputStateCreateInfo vin{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vin.vertexBindingDescriptionCount = 1, vin.pVertexBindingDescriptions = &vbind;
    vin.vertexAttributeDescriptionCount = na, vin.pVertexAttributeDescriptions = attrs;
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vps.viewportCount = vps.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL, rs.cullMode = VK_CULL_MODE_NONE, rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState cba{};
    cba.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cbs{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cbs.attachmentCount = 1, cbs.pAttachments = &cba;
    VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    ds.dynamicStateCount = 2, ds.pDynamicStates = dyn;
    VkFormat color = VK_FORMAT_R8G8B8A8_UNORM;
    VkPipelineRenderingCreateInfo pri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    pri.colorAttachmentCount = 1, pri.pColorAttachmentFormats = &color;
    VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &pri};
    gi.stageCount = 2, gi.pStages = stages, gi.pVertexInputState = &vin, gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vps, gi.pRasterizationState = &rs, gi.pMultisampleState = &ms;
    gi.pColorBlendState = &cbs, gi.pDynamicState = &ds, gi.layout = layout;
    return vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gi, nullptr, &pipe) == VK_SUCCESS;
  }
  void begin() {
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    vkBeginCommandBuffer(cb, &bi);
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1, di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
    VkRenderingAttachmentInfo att{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    att.imageView = view;
    att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {kW, kH}};
    ri.layerCount = 1, ri.colorAttachmentCount = 1, ri.pColorAttachments = &att;
    vkCmdBeginRendering(cb, &ri);
  }
  void submit() {
    vkCmdEndRendering(cb);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1, si.pCommandBuffers = &cb;
    vkQueueSubmit(queue, 1, &si, fence);
    vkWaitForFences(dev, 1, &fence, VK_TRUE, UINT64_MAX);
    vkResetFences(dev, 1, &fence);
  }
  // Draw i of the batch.
  void draw(uint32_t i, const float* vertices, const float* transform, const float* tint) {
    std::memcpy(vmap + i * 96, vertices, 96);
    std::memcpy(umap + i * 512, transform, 32);
    std::memcpy(umap + i * 512 + 256, tint, 16);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    uint32_t offsets[2] = {i * 512, i * 512 + 256};
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 2, offsets);
    VkViewport vp{0, float(kH), float(kW), -float(kH), 0, 1};
    vkCmdSetViewport(cb, 0, 1, &vp);
    VkRect2D sc{{0, 0}, {kW, kH}};
    vkCmdSetScissor(cb, 0, 1, &sc);
    VkDeviceSize off = i * 96;
    vkCmdBindVertexBuffers(cb, 0, 1, &vb, &off);
    vkCmdDraw(cb, 3, 1, 0, 0);
  }
};

void BM_vulkan_record_draw(benchmark::State& st) {
  Direct& D = Direct::get();
  if (!D.ok) return st.SkipWithError("direct Vulkan pipeline not created");
  const float vertices[24] = {-1, -1, 0, 1, 1, 1, 1, 1, 1, -1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1};
  const float transform[8] = {1, 1, 1, 0, 0, 0, 0, 0}, tint[4] = {1, 1, 1, 1};
  uint32_t i = 0;
  D.begin();
  for (auto _ : st) {
    D.draw(i, vertices, transform, tint);
    if (++i == kBatch) {
      st.PauseTiming();
      D.submit();
      D.begin();
      i = 0;
      st.ResumeTiming();
    }
  }
  D.submit();
}
BENCHMARK(BM_vulkan_record_draw)->UseRealTime()->Iterations(262144);

}  // namespace
