// The baselines' own Vulkan 1.3 device (dynamic rendering, synchronisation 2) on the
// first physical device, for benchmarks that compare the GPU layer with direct calls.
#pragma once
// Vulkan structures are started from their sType alone, the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <vulkan/vulkan.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/gpu_shader.h"

// Plain handles with no destructor: a copy refers to the same device and doesn't own it.
struct vk_direct_device {
  VkPhysicalDevice pd = VK_NULL_HANDLE;
  VkDevice dev = VK_NULL_HANDLE;
};

inline vk_direct_device vk_direct_device_create() {
  vk_direct_device out;
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "bench", 0, nullptr, 0, VK_API_VERSION_1_3};
  VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0, nullptr};
  VkInstance inst;
  vkCreateInstance(&ici, nullptr, &inst);
  // The count goes in as the array's capacity, so at most one device is written to pd however many
  // the host has.
  uint32_t n = 1;
  vkEnumeratePhysicalDevices(inst, &n, &out.pd);
  float prio = 1;
  // One queue from family 0. The recorder fetches queue 0 of family 0 and makes its command pool
  // for that family, so the three must change together.
  VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
  // Chained into the device creation through pNext. vkCmdBeginRendering needs dynamicRendering and
  // vkCmdPipelineBarrier2 needs synchronization2 enabled here.
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  f13.dynamicRendering = VK_TRUE;
  f13.synchronization2 = VK_TRUE;
  // The GPU layer's compiler marks its shaders with this extension.
  const char* exts[] = {VK_GOOGLE_HLSL_FUNCTIONALITY_1_EXTENSION_NAME};
  VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &f13, 0, 1, &qi, 0, nullptr, 1, exts, nullptr};
  vkCreateDevice(out.pd, &di, nullptr, &out.dev);
  return out;
}

// The first memory type among bits with every property of want.
inline uint32_t vk_direct_memory_type(VkPhysicalDevice pd, uint32_t bits, VkMemoryPropertyFlags want) {
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(pd, &mp);
  // Bit i of bits stands for memory type i. With bits = 0b1010 only types 1 and 3 are considered,
  // and type 3 is chosen if type 1 lacks one of the wanted properties.
  for (uint32_t i = 0; i < mp.memoryTypeCount; i++)
    if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) return i;
  return 0;
}

// A width x height RGBA8 image bound to memory of its own: linear and host-visible,
// or optimal in device memory.
inline VkImage vk_direct_image(VkPhysicalDevice pd, VkDevice dev, uint32_t width, uint32_t height,
                               VkImageUsageFlags usage, bool linear) {
  // The fields left at zero matter too: they mean exclusive sharing and an initial layout of
  // UNDEFINED, which is why the first barrier on an image starts from UNDEFINED.
  VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_R8G8B8A8_UNORM;
  ii.extent = {width, height, 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = linear ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
  ii.usage = usage;
  VkImage img;
  vkCreateImage(dev, &ii, nullptr, &img);
  VkMemoryRequirements mr;
  // Size and permitted memory types are known only once the image exists. The size can exceed
  // width * height * 4 because of tiling and alignment, so the allocation uses mr.size.
  vkGetImageMemoryRequirements(dev, img, &mr);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, mr.size,
                           vk_direct_memory_type(pd, mr.memoryTypeBits,
                                                 linear ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                              VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
                                                        : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)};
  VkDeviceMemory mem;
  vkAllocateMemory(dev, &mai, nullptr, &mem);
  // Each image has an allocation to itself, so offset 0 meets any alignment requirement.
  vkBindImageMemory(dev, img, mem, 0);
  return img;
}

// A full barrier moving a colour image from one layout to another.
inline void vk_direct_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  // Waits for all earlier commands and holds back all later ones, so callers needn't say which
  // stages touch the image. It costs more than a narrow barrier but serves every layout change in
  // this header.
  b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  // Passing UNDEFINED as the old layout lets the driver discard the image's contents, so it suits
  // only an image about to be overwritten.
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = img;
  // One mip level and one layer, which is all that vk_direct_image creates.
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.imageMemoryBarrierCount = 1;
  di.pImageMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cb, &di);
}

// A host-visible, coherent buffer of its own memory, mapped.
inline VkBuffer vk_direct_buffer(VkPhysicalDevice pd, VkDevice dev, VkDeviceSize size, VkBufferUsageFlags usage,
                                 uint8_t** mapped) {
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
  // Mapped for the buffer's lifetime. The memory is coherent, so neither CPU writes nor CPU reads
  // need an explicit flush or invalidate.
  vkMapMemory(dev, mem, 0, VK_WHOLE_SIZE, 0, reinterpret_cast<void**>(mapped));
  return b;
}

// HLSL through the GPU layer's compiler, as a module; its reflection in *refl.
inline VkShaderModule vk_direct_module(VkDevice dev, const char* text, const char* profile, GpuShaderReflection* refl) {
  GpuBlob *code = nullptr, *err = nullptr;
  // A compile failure gives a null module, as does a container that can't be read below.
  if (gpu_failed(gpu_compile_hlsl(text, std::strlen(text), "bench", "main", profile, 0, 0, &code, &err))) return {};
  // A successful compile can still hand back a message blob, which has to be released as well.
  if (err) err->Release();
  std::vector<uint32_t> spirv;
  std::string why;
  // Copies the SPIR-V words into the local vector and fills *refl, which vk_direct_pipeline later
  // needs to place the vertex attributes.
  bool read = gpu_container_read(code->bytes.data(), code->bytes.size(), &spirv, refl, &why);
  // Released before the result is tested, so the success and failure paths both free it.
  code->Release();
  if (!read) return {};
  VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan wants bytes while the vector counts 32-bit words: 300 words give 1200.
  mi.codeSize = spirv.size() * 4;
  mi.pCode = spirv.data();
  VkShaderModule m = VK_NULL_HANDLE;
  vkCreateShaderModule(dev, &mi, nullptr, &m);
  return m;
}

// A triangle-list pipeline into one RGBA8 target with dynamic viewport and scissor:
// vertices of stride bytes whose ATTRn inputs (the vertex shader's reflection) lie
// at offsets[n]; blend factors src/dst (no blending when both are zero).
inline VkPipeline vk_direct_pipeline(VkDevice dev, VkPipelineLayout layout, VkShaderModule vs, VkShaderModule fs,
                                     const GpuShaderReflection& vr, uint32_t stride, const uint32_t offsets[16],
                                     VkBlendFactor src = VK_BLEND_FACTOR_ZERO, VkBlendFactor dst = VK_BLEND_FACTOR_ZERO) {
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT, stages[0].module = vs, stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT, stages[1].module = fs, stages[1].pName = "main";
  // Binding 0 is the slot that begin_draws binds its vertex buffer to.
  VkVertexInputBindingDescription vbind{0, stride, VK_VERTEX_INPUT_RATE_VERTEX};
  std::vector<VkVertexInputAttributeDescription> attrs;
  // The reflection supplies the shader location and the caller supplies the byte offset. An input
  // ATTR3 at location 1 becomes attribute 1 read from offsets[3]. Inputs of other semantics are
  // skipped, and the index test keeps the lookup inside the 16 offsets. Every attribute is read as
  // four floats, so the vertex data must be laid out that way.
  for (const auto& in : vr.inputs)
    if (in.semantic == "ATTR" && in.index < 16)
      attrs.push_back({in.location, 0, VK_FORMAT_R32G32B32A32_SFLOAT, offsets[in.index]});
  VkPipelineVertexInputStateCreateInfo vin{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vin.vertexBindingDescriptionCount = 1, vin.pVertexBindingDescriptions = &vbind;
  vin.vertexAttributeDescriptionCount = uint32_t(attrs.size()), vin.pVertexAttributeDescriptions = attrs.data();
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // The counts are still required with dynamic state; the rectangles themselves stay null here and
  // come from begin_draws.
  vps.viewportCount = vps.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  // With culling off the winding of triangles doesn't matter, which also covers the flipped
  // viewport of begin_draws.
  rs.polygonMode = VK_POLYGON_MODE_FILL, rs.cullMode = VK_CULL_MODE_NONE, rs.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState cba{};
  // Enables writes to all four channels; the zeroed default would write none.
  cba.colorWriteMask = 0xF;
  // VK_BLEND_FACTOR_ZERO has the value 0, so the default arguments leave blending off. Otherwise
  // the zeroed blend operation means add: with SRC_ALPHA and ONE_MINUS_SRC_ALPHA, a source alpha
  // of 0.25 gives 0.25 * source + 0.75 * target, and alpha uses the same factors.
  if (src || dst) {
    cba.blendEnable = VK_TRUE;
    cba.srcColorBlendFactor = cba.srcAlphaBlendFactor = src;
    cba.dstColorBlendFactor = cba.dstAlphaBlendFactor = dst;
  }
  VkPipelineColorBlendStateCreateInfo cbs{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cbs.attachmentCount = 1, cbs.pAttachments = &cba;
  VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  ds.dynamicStateCount = 2, ds.pDynamicStates = dyn;
  VkFormat color = VK_FORMAT_R8G8B8A8_UNORM;
  // Takes the place of a render pass, which stays null in the create info. The format must match
  // the attachment used when drawing, and the recorder's image is RGBA8 as well.
  VkPipelineRenderingCreateInfo pri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  pri.colorAttachmentCount = 1, pri.pColorAttachmentFormats = &color;
  VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &pri};
  gi.stageCount = 2, gi.pStages = stages, gi.pVertexInputState = &vin, gi.pInputAssemblyState = &ia;
  gi.pViewportState = &vps, gi.pRasterizationState = &rs, gi.pMultisampleState = &ms;
  gi.pColorBlendState = &cbs, gi.pDynamicState = &ds, gi.layout = layout;
  VkPipeline pipe = VK_NULL_HANDLE;
  vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gi, nullptr, &pipe);
  return pipe;
}

// Copies a width x height RGBA8 image from offset of a buffer into img, which it
// leaves shader-readable (img starts out in no layout).
inline void vk_direct_upload(VkCommandBuffer cb, VkBuffer from, VkDeviceSize offset, VkImage img, uint32_t width,
                             uint32_t height) {
  // Barriers of this kind and buffer copies aren't allowed while rendering is active, so an upload
  // is recorded after open and before run, not between begin and submit.
  vk_direct_barrier(cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy c{};
  // The row length and image height left at zero mean tightly packed rows of width * 4 bytes.
  // Several images can share one buffer at different offsets.
  c.bufferOffset = offset;
  c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  c.imageExtent = {width, height, 1};
  vkCmdCopyBufferToImage(cb, from, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  // Nothing is copied until the command buffer executes, so the source bytes must stay unchanged
  // until run returns.
  vk_direct_barrier(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// Recording into one colour image: open / run (a command buffer begun, then submitted
// and waited for), begin (opened, the image an attachment, cleared to clear when
// given, rendering begun), begin_draws and submit (rendering ended, run); read_back
// runs like submit and answers the image's RGBA rows.
struct vk_direct_recorder {
  VkDevice dev = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  // Unsignalled whenever no submission is in flight: init creates it so, and run resets it after
  // each wait.
  VkFence fence = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkBuffer readback = VK_NULL_HANDLE;
  uint8_t* readback_map = nullptr;
  uint32_t w = 0, h = 0;
  // Must come before any other method, since it creates the objects they all use. The size is
  // fixed here: image, viewport, scissor and readback buffer all follow from it.
  void init(VkPhysicalDevice pd, VkDevice d, uint32_t width, uint32_t height) {
    dev = d, w = width, h = height;
    vkGetDeviceQueue(dev, 0, 0, &queue);
    // The reset flag is what lets open reset this one command buffer rather than the whole pool.
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                               VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
    vkCreateCommandPool(dev, &pi, nullptr, &pool);
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    vkAllocateCommandBuffers(dev, &ai, &cb);
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    vkCreateFence(dev, &fi, nullptr, &fence);
    // Colour attachment usage is for drawing and transfer source usage for the copy in read_back;
    // without the second that copy would be invalid.
    image = vk_direct_image(pd, dev, w, h, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, false);
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCreateImageView(dev, &vi, nullptr, &view);
    // The width is widened first, so the product is computed in 64 bits.
    readback = vk_direct_buffer(pd, dev, VkDeviceSize(w) * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &readback_map);
  }
  void open() {
    // Allowed only when the GPU has finished with the buffer, which holds because run waits before
    // it returns.
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    vkBeginCommandBuffer(cb, &bi);
  }
  void run() {
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1, si.pCommandBuffers = &cb;
    vkQueueSubmit(queue, 1, &si, fence);
    // Blocks without a time limit, so a benchmark that times run measures the submission together
    // with the GPU's work.
    vkWaitForFences(dev, 1, &fence, VK_TRUE, UINT64_MAX);
    // A fence must be unsignalled when submitted, so it is reset here for the next run.
    vkResetFences(dev, 1, &fence);
  }
  void begin(const float* clear = nullptr) {
    open();
    vk_direct_barrier(cb, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo att{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    att.imageView = view;
    att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    // Keeps the drawn pixels after rendering ends, which read_back relies on.
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Copies 16 bytes, so clear must point to four floats in RGBA order.
    if (clear) std::memcpy(att.clearValue.color.float32, clear, 16);
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1, ri.colorAttachmentCount = 1, ri.pColorAttachments = &att;
    // Leaves rendering active: the caller records its draws next and must finish with submit or
    // read_back, since both end it.
    vkCmdBeginRendering(cb, &ri);
  }
  // Begun, with what the draws of a command buffer share: the whole image as viewport
  // (flipped: the platform's y points up) and scissor, and vertices from the start of
  // the buffer.
  void begin_draws(VkBuffer vertices, const float* clear = nullptr) {
    begin(clear);
    // The viewport starts at the bottom edge with a negative height. For h = 720, y = +1 lands at
    // 720 - 720 = row 0 and y = -1 at 720, so up in clip space is up in the image.
    VkViewport vp{0, float(h), float(w), -float(h), 0, 1};
    vkCmdSetViewport(cb, 0, 1, &vp);
    VkRect2D sc{{0, 0}, {w, h}};
    vkCmdSetScissor(cb, 0, 1, &sc);
    VkDeviceSize off = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &vertices, &off);
  }
  void submit() {
    vkCmdEndRendering(cb);
    run();
  }
  // Takes the place of submit after begin; calling both would end rendering twice.
  std::vector<uint8_t> read_back() {
    vkCmdEndRendering(cb);
    // A copy can't read the image in its attachment layout. The barrier also makes the draws'
    // writes available to the copy.
    vk_direct_barrier(cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &c);
    run();
    // Returns a copy, since the next read_back overwrites the mapped buffer. Rows are tightly
    // packed from the top: a 64 x 64 image gives 16,384 bytes.
    return std::vector<uint8_t>(readback_map, readback_map + size_t(w) * h * 4);
  }
};
