// The GPU layer over Vulkan 1.3 (dynamic rendering, synchronisation 2, timeline
// semaphores). Resource states are tracked per resource and become image layouts and
// barriers; root arguments become one descriptor set per register class; the queue
// keeps a timeline of its own so that released objects outlive the work that uses them.
// Vulkan structures are started from their sType alone, the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <vulkan/vulkan.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "host/gpu.h"
#include "host/gpu_shader.h"
#include "host/sync.h"

namespace {

// ---- objects alive, info queue -------------------------------------------------
std::mutex g_alive_mu;
// Callers hold g_alive_mu for as long as they use the returned reference, since the set has no
// lock of its own. GpuObject's constructor and destructor add and erase entries.
std::unordered_set<const void*>& alive() {
  static auto* s = new std::unordered_set<const void*>;
  return *s;
}
// Process-wide lists are never destroyed: the frame clock may still use the layer
// while the process exits.
std::mutex g_info_mu;
// One list for the whole process, so TakeInfoMessages on one device also takes what another device
// reported. Guard each access with g_info_mu.
std::vector<GpuInfoMessage>& g_info = *new std::vector<GpuInfoMessage>;

// The count goes up even when the list is full. bind_arguments reads it before and after gathering
// a class of descriptors. If it moved, the set is not remembered, so the next draw gathers again
// and repeats its report. A message from another thread in between merely costs one more
// gathering.
std::atomic<uint64_t> g_info_count{0};  // messages so far: what was said once is said again
// Severity 2 is an error and also goes to stderr, 1 is a warning, and lower is information. Past
// 4096 messages that nobody has taken, new ones are counted and printed but no longer stored, so
// an unread list cannot grow without end.
void info(int severity, const std::string& text) {
  g_info_count.fetch_add(1, std::memory_order_relaxed);
  if (severity >= 2) std::fprintf(stderr, "[gpu] %s\n", text.c_str());
  std::lock_guard<std::mutex> g(g_info_mu);
  if (g_info.size() < 4096) g_info.push_back({severity, text});
}

// ---- instance -----------------------------------------------------------------
bool g_debug_wanted = false;
// Guards the creation of the instance and the wish for the debug layer, which must be settled
// before the instance exists.
std::mutex g_inst_mu;
VkInstance g_inst = VK_NULL_HANDLE;
// A failed creation is remembered, so later calls of instance() answer null at once instead of
// trying again.
bool g_inst_failed = false;
VkDebugUtilsMessengerEXT g_messenger = VK_NULL_HANDLE;

// Vulkan calls this on the thread whose call caused the message, possibly while that thread holds
// the device lock. It therefore takes no lock but g_info_mu, under which no Vulkan call is made.
// Returning VK_FALSE lets the reported call go on.
VKAPI_ATTR VkBool32 VKAPI_CALL on_validation(VkDebugUtilsMessageSeverityFlagBitsEXT sev,
                                             VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* d,
                                             void*) {
  // The severity flags rise in value with their weight, so the comparisons sort them: error 2,
  // warning 1, anything lower 0, which is then not reported.
  int s = sev >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT     ? 2
          : sev >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT ? 1
                                                                    : 0;
  if (s > 0) info(s, d && d->pMessage ? d->pMessage : "?");
  return VK_FALSE;
}

// Vulkan's usual pair of calls: the first gives the count, the second fills the array. With no
// layers installed the loop has nothing to visit and the answer is false.
bool layer_present(const char* name) {
  uint32_t n = 0;
  vkEnumerateInstanceLayerProperties(&n, nullptr);
  std::vector<VkLayerProperties> v(n);
  vkEnumerateInstanceLayerProperties(&n, v.data());
  for (auto& l : v)
    if (std::strcmp(l.layerName, name) == 0) return true;
  return false;
}

// A null layer name asks for the extensions of the implementation itself, not for those an
// explicit layer would add. That is why instance() also requests debug utils when it turns the
// validation layer on, whatever this answers.
bool instance_extension_present(const char* name) {
  uint32_t n = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> v(n);
  vkEnumerateInstanceExtensionProperties(nullptr, &n, v.data());
  for (auto& e : v)
    if (std::strcmp(e.extensionName, name) == 0) return true;
  return false;
}

// Set once the instance carries debug utils.
PFN_vkSetDebugUtilsObjectNameEXT g_set_object_name = nullptr;

// Stored last, with release order, once the messenger and g_set_object_name are in place. A thread
// that reads a non-null instance here with acquire order therefore also sees those two.
std::atomic<VkInstance> g_inst_ready{VK_NULL_HANDLE};

// Makes the process's one Vulkan instance at the first call and answers null when that failed. The
// first test runs without the lock. The second, under the lock, catches a thread that waited while
// another one made the instance.
VkInstance instance() {
  // Once made, the instance is read without the lock (the loader has locks of its own).
  if (VkInstance i = g_inst_ready.load(std::memory_order_acquire)) return i;
  std::lock_guard<std::mutex> g(g_inst_mu);
  if (g_inst || g_inst_failed) return g_inst;
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "tarnwheel";
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
  const char* exts[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
  // Synchronisation validation is not among the layer's default checks and has to be asked for. It
  // is what reports missing barriers between accesses.
  VkValidationFeatureEnableEXT enables[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
  VkValidationFeaturesEXT vf{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  vf.enabledValidationFeatureCount = 1;
  vf.pEnabledValidationFeatures = enables;
  // Vulkan refuses to create an instance that names an absent layer, so a wish for debugging on a
  // machine without the layer still yields a plain instance.
  bool debug = g_debug_wanted && layer_present(layers[0]);
  if (debug) {
    ci.enabledLayerCount = 1;
    ci.ppEnabledLayerNames = layers;
    // The structure belongs to an extension of the validation layer, so it is chained only
    // together with that layer.
    ci.pNext = &vf;
  }
  // Debug-utils object names reach a frame debugger even without the validation layer.
  if (debug || instance_extension_present(exts[0])) {
    ci.enabledExtensionCount = 1;
    ci.ppEnabledExtensionNames = exts;
  }
  if (vkCreateInstance(&ci, nullptr, &g_inst) != VK_SUCCESS) {
    // The handle's value after a failed creation is not to be relied on. It is set to null because
    // the test at the top of the locked part and the callers both read it.
    g_inst = VK_NULL_HANDLE;
    g_inst_failed = true;
    return g_inst;
  }
  if (debug) {
    // Extension functions have to be looked up through the instance. When the lookup gives null no
    // messenger is made, and gpu_enable_debug_layer later answers failure because g_messenger
    // stayed null.
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(g_inst, "vkCreateDebugUtilsMessengerEXT"));
    VkDebugUtilsMessengerCreateInfoEXT mi{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    mi.pfnUserCallback = on_validation;
    if (create) create(g_inst, &mi, nullptr, &g_messenger);
  }
  // The naming function belongs to the debug-utils extension, so it is looked up only when that
  // was enabled. Left null, it turns name_object into a no-op.
  if (ci.enabledExtensionCount)
    g_set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
        vkGetInstanceProcAddr(g_inst, "vkSetDebugUtilsObjectNameEXT"));
  g_inst_ready.store(g_inst, std::memory_order_release);
  return g_inst;
}

// Empty when there is no instance. The order is Vulkan's own: EnumAdapterByGpuPreference counts
// through it, and gpu_create_device takes entry 0 when no adapter is given.
std::vector<VkPhysicalDevice> physical_devices() {
  std::vector<VkPhysicalDevice> v;
  VkInstance inst = instance();
  if (!inst) return v;
  uint32_t n = 0;
  vkEnumeratePhysicalDevices(inst, &n, nullptr);
  v.resize(n);
  vkEnumeratePhysicalDevices(inst, &n, v.data());
  return v;
}

// ---- formats and states -------------------------------------------------------
struct FormatInfo {
  // The platform's format number, by which format_info searches.
  uint32_t dxgi;
  VkFormat vk;
  uint32_t bytes;      // per texel, or per block of a block-compressed format
  uint32_t block = 1;  // the block's side in texels
};
// A typeless depth format and its typed counterpart share one Vulkan format. Copies use bytes and
// block to measure rows: a 256-texel row of BC1 is 256 / 4 = 64 blocks of 8 bytes, so 512 bytes.
constexpr FormatInfo kFormats[] = {
    {kFmtR32G32B32A32Float, VK_FORMAT_R32G32B32A32_SFLOAT, 16}, {kFmtR32G32B32Float, VK_FORMAT_R32G32B32_SFLOAT, 12},
    {kFmtR16G16B16A16Float, VK_FORMAT_R16G16B16A16_SFLOAT, 8},  {kFmtR32G32Float, VK_FORMAT_R32G32_SFLOAT, 8},
    {kFmtR8G8B8A8Unorm, VK_FORMAT_R8G8B8A8_UNORM, 4},           {kFmtR8G8B8A8Uint, VK_FORMAT_R8G8B8A8_UINT, 4},
    {kFmtR16G16Float, VK_FORMAT_R16G16_SFLOAT, 4},              {kFmtD32Float, VK_FORMAT_D32_SFLOAT, 4},
    {kFmtR32Float, VK_FORMAT_R32_SFLOAT, 4},                    {kFmtR32Uint, VK_FORMAT_R32_UINT, 4},
    {kFmtD24UnormS8Uint, VK_FORMAT_D24_UNORM_S8_UINT, 4},       {kFmtR16Float, VK_FORMAT_R16_SFLOAT, 2},
    {kFmtR16Uint, VK_FORMAT_R16_UINT, 2},                       {kFmtR8Unorm, VK_FORMAT_R8_UNORM, 1},
    {kFmtB8G8R8A8Unorm, VK_FORMAT_B8G8R8A8_UNORM, 4},           {kFmtR24G8Typeless, VK_FORMAT_D24_UNORM_S8_UINT, 4},
    {kFmtR32G8X24Typeless, VK_FORMAT_D32_SFLOAT_S8_UINT, 8},    {kFmtD32FloatS8X24Uint, VK_FORMAT_D32_SFLOAT_S8_UINT, 8},
    {kFmtBC1Unorm, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8, 4},       {kFmtBC2Unorm, VK_FORMAT_BC2_UNORM_BLOCK, 16, 4},
    {kFmtBC3Unorm, VK_FORMAT_BC3_UNORM_BLOCK, 16, 4},
};
// Null for a format the table lacks. create_resource uses that as its test for an unsupported
// texture format, and CopyTextureRegion for an unsupported footprint.
const FormatInfo* format_info(uint32_t f) {
  for (auto& x : kFormats)
    if (x.dxgi == f) return &x;
  return nullptr;
}
// A typeless R24G8 texture is a D24S8 image whose planes can also be read as views.
bool is_d24s8(uint32_t f) { return f == kFmtD24UnormS8Uint || f == kFmtR24G8Typeless; }
// Likewise a typeless R32G8X24 texture is a D32S8 image.
bool is_d32s8(uint32_t f) { return f == kFmtD32FloatS8X24Uint || f == kFmtR32G8X24Typeless; }
// True for the typeless depth formats as well, so such a texture gets depth layouts, aspects and
// clears although its format name does not say depth.
bool is_depth(uint32_t f) { return is_d24s8(f) || is_d32s8(f) || f == kFmtD32Float; }
bool has_stencil(uint32_t f) { return is_d24s8(f) || is_d32s8(f); }

// Maps a mask of state bits to one layout; the order of the tests decides when several bits are
// set. Copy source must match exactly: a mix of read states containing it goes on to the tests
// below, so together with a shader-resource state it gets the shader's layout. A state that passes
// every test unmatched ends in GENERAL, the layout bind_arguments names for storage images.
VkImageLayout layout_of(uint32_t state, bool depth) {
  if (state & kStateRenderTarget) return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  if (state & kStateDepthWrite) return VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  if (state & kStateCopyDest) return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  if (state == kStateCopySource) return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  if (state & kStateDepthRead) return VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
  if (state & (kStatePixelShaderResource | kStateNonPixelShaderResource))
    return depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  return VK_IMAGE_LAYOUT_GENERAL;
}

// Both enumerations list the comparisons in the same order, with Vulkan's starting one lower,
// hence the subtraction. A value outside the range, such as the 0 given for the default sampler,
// compares as ALWAYS.
VkCompareOp compare_op(uint32_t c) {
  return c >= kCmpNever && c <= kCmpAlways ? VkCompareOp(c - 1) : VK_COMPARE_OP_ALWAYS;
}
// An unknown mode clamps to the edge. The mirror-once mode needs the samplerMirrorClampToEdge
// feature, which gpu_create_device enables.
VkSamplerAddressMode address_mode(uint32_t m) {
  switch (m) {
    case kAddrWrap: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case kAddrMirror: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case kAddrBorder: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case kAddrMirrorOnce: return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    default: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  }
}
// The platform's value is the index, so the table must keep its order and its fillers at 0, 12 and
// 13. For example 5 gives SRC_ALPHA and 14 the constant colour. Values from 16 on give ONE.
VkBlendFactor blend_factor(uint32_t b) {
  static const VkBlendFactor t[] = {VK_BLEND_FACTOR_ZERO,
                                    VK_BLEND_FACTOR_ZERO,
                                    VK_BLEND_FACTOR_ONE,
                                    VK_BLEND_FACTOR_SRC_COLOR,
                                    VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
                                    VK_BLEND_FACTOR_SRC_ALPHA,
                                    VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                                    VK_BLEND_FACTOR_DST_ALPHA,
                                    VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
                                    VK_BLEND_FACTOR_DST_COLOR,
                                    VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
                                    VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
                                    VK_BLEND_FACTOR_ONE,
                                    VK_BLEND_FACTOR_ONE,
                                    VK_BLEND_FACTOR_CONSTANT_COLOR,
                                    VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR};
  return b < 16 ? t[b] : VK_BLEND_FACTOR_ONE;
}
// Indexed by the platform's value as well, from 1 for ADD to 5 for MAX. Entry 0 is a filler, so a
// zeroed description reads as ADD, as does anything above 5.
VkBlendOp blend_op(uint32_t o) {
  static const VkBlendOp t[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT,
                                VK_BLEND_OP_MIN, VK_BLEND_OP_MAX};
  return o < 6 ? t[o] : VK_BLEND_OP_ADD;
}
// A zeroed field and any value above 8 read as KEEP, which leaves the stencil contents alone.
VkStencilOp stencil_op(uint32_t o) {
  // KEEP 1, ZERO 2, REPLACE 3, INCR_SAT 4, DECR_SAT 5, INVERT 6, INCR 7, DECR 8.
  static const VkStencilOp t[] = {VK_STENCIL_OP_KEEP,
                                  VK_STENCIL_OP_KEEP,
                                  VK_STENCIL_OP_ZERO,
                                  VK_STENCIL_OP_REPLACE,
                                  VK_STENCIL_OP_INCREMENT_AND_CLAMP,
                                  VK_STENCIL_OP_DECREMENT_AND_CLAMP,
                                  VK_STENCIL_OP_INVERT,
                                  VK_STENCIL_OP_INCREMENT_AND_WRAP,
                                  VK_STENCIL_OP_DECREMENT_AND_WRAP};
  return o < 9 ? t[o] : VK_STENCIL_OP_KEEP;
}

// ---- device ---------------------------------------------------------------------
struct VkRes;
struct VkFen;
struct VkDev;

// Views, samplers and resources are told apart by a serial that is never reused, so
// that a descriptor set written for one is not taken for its successor at the same
// handle.
std::atomic<uint64_t> g_serials{1};
// Serials start at 1, which leaves 0 free to mean that there is no object behind a descriptor or a
// root argument.
uint64_t next_serial() { return g_serials.fetch_add(1, std::memory_order_relaxed); }
// What a command list may remember from one draw to the next: it holds while no
// resource, heap or view was destroyed (destroy epoch) and no image changed its layout
// (layout epoch); descriptor writes count per heap.
std::atomic<uint64_t> g_destroy_epoch{1}, g_layout_epoch{1};
// Relaxed order is enough: the counters only tell that something changed and publish no other
// data.
void bump(std::atomic<uint64_t>& e) { e.fetch_add(1, std::memory_order_relaxed); }
uint64_t epoch(const std::atomic<uint64_t>& e) { return e.load(std::memory_order_relaxed); }

// An object without owners, and the submission whose end allows its deletion. VkDev::collect
// deletes it once the timeline has reached the serial.
struct Retired {
  GpuObject* obj;
  uint64_t serial;
};
// An object released while command lists were being recorded: those lists may name
// it, so it waits for the last of them to be submitted (or dropped) and for the
// submissions so far to complete.
struct Parked {
  GpuObject* obj;
  // Starts as the last submission at the time of the release. VkList::settle raises it to the
  // submission of each list that may name the object.
  uint64_t serial;
  // Recordings not yet settled. The one that brings this to 0 moves the object to the device's
  // retired list.
  uint32_t lists;
};
struct VkList;

// The device and everything its children share: the timeline that numbers submissions, the objects
// waiting for deletion, the buffer address map, the shared layouts and the watcher thread.
// Children hold a reference to it and retire through it when their last owner lets go.
struct VkDev final : GpuDevice {
  VkPhysicalDevice pd = VK_NULL_HANDLE;
  VkDevice dev = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t family = 0;
  VkPhysicalDeviceMemoryProperties mem{};
  VkPhysicalDeviceLimits limits{};
  // The Vulkan format behind every D24S8 texture, replaced in gpu_create_device when the device
  // cannot render to it. Images and pipelines must both take it from here, because Vulkan wants
  // the two formats equal.
  VkFormat depth24 = VK_FORMAT_D24_UNORM_S8_UINT;
  // Recursive because deletion nests: collect runs destructors under this lock, and they take it
  // again to leave the device's lists or to release further objects.
  std::recursive_mutex mu;
  // The layer's own timeline: one value per submission, in submission order.
  VkSemaphore serial_sem = VK_NULL_HANDLE;
  // The serial of the newest submission. It advances even while submissions are held, so
  // completed() stays below a held submission's number and nothing that one uses is freed early.
  uint64_t submitted = 0;
  // While true, run() queues work in held_work instead of executing it.
  bool held = false;
  std::vector<std::function<void()>> held_work;
  // In no particular order, since collect removes an entry by moving the last one into its place.
  std::vector<Retired> retired;
  std::vector<VkList*> lists;  // every command list, for what a release must wait for
  uint64_t budget_used = 0;
  // The reason for the device's loss, 0 while it works. Once set it stays: fences then report
  // their highest value, and queue signals and presents answer that the device was removed.
  std::atomic<int32_t> removed{0};
  // Buffer addresses are made up by the layer. They begin at 4 GiB, so 0 can mean an unset
  // address, and they only go up, so an address is not given to a second buffer.
  uint64_t next_va = 1ull << 32;
  // Start address to buffer, ordered so that resolve_va can find the nearest start at or below an
  // address.
  std::map<uint64_t, VkRes*> by_va;
  VkSampler default_sampler = VK_NULL_HANDLE;
  // Set and pipeline layouts shared by every pipeline of the same bindings, kept to
  // the device's end: a draw's sets then serve a later pipeline of the same shape,
  // and its sets stay bound across the switch. Layouts with static samplers are the
  // pipeline's own (its root signature's samplers die with the root).
  struct SharedLayout {
    VkDescriptorSetLayout set;
    uint64_t serial;
  };
  std::mutex layouts_mu;
  // The key is the register class followed by four words per binding, built in pipe_layout.
  std::map<std::vector<uint32_t>, SharedLayout> set_layouts;
  // The key is the serials of the four set layouts.
  std::map<std::vector<uint64_t>, VkPipelineLayout> pipe_layouts;
  // When a map is full, further layouts belong to the pipeline that made them. Evicting one is no
  // option, since living pipelines still use the handles.
  static constexpr size_t kSharedLayoutsMax = 1024;
  // Fence events: a watcher thread waits on the fences that have armed events.
  std::vector<VkFen*> fences;
  // Guards watch_kick alone. wake_watcher takes it while its caller may hold mu, so the watcher
  // must let go of it before taking mu. The other way round the two threads could block each
  // other.
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool watch_kick = false;
  std::thread watcher;
  std::atomic<bool> stopping{false};
  std::atomic<bool> fail_next{false};
  // The last submitted lists with the serial of their submission.
  std::deque<std::pair<GpuBreadcrumbNode, uint64_t>> crumbs;

  // The injected failure of the next Close, Signal, SetEventOnCompletion or Present.
  bool take_failure() {
    // The exchange lets a single caller use up the failure. The device then counts as removed for
    // good, not just for that call.
    if (!fail_next.exchange(false)) return false;
    removed.store(kGpuDeviceHung);
    return true;
  }

  ~VkDev() override;
  // Devices live as long as the process: released children may still be retiring.
  void on_last_release() override {}
  // The highest submission that has finished. It is 0 when the query fails, so nothing is taken
  // for finished then.
  uint64_t completed() {
    uint64_t v = 0;
    vkGetSemaphoreCounterValue(dev, serial_sem, &v);
    return v;
  }
  void collect();
  void retire(GpuObject* o);
  // Runs a submission now, or after the held ones when submissions are held.
  void run(std::function<void()> f) {
    // The caller holds the device lock, which keeps held and immediate work in the order of the
    // calls.
    if (held)
      held_work.push_back(std::move(f));
    else
      f();
  }
  void submit(const std::vector<VkCommandBuffer>& cbs, VkSemaphore sem2, uint64_t value2);
  void wake_watcher() {
    {
      // The flag is set under the lock before the notification. A kick that arrives just before
      // the watcher goes to sleep is then still seen by its wait condition.
      std::lock_guard<std::mutex> g(watch_mu);
      watch_kick = true;
    }
    watch_cv.notify_one();
  }
  void watch();
  VkRes* resolve_va(uint64_t va, uint64_t* offset);

  GpuResult CreateCommandQueue(GpuCommandListType type, GpuCommandQueue** out) override;
  GpuResult CreateCommandAllocator(GpuCommandListType type, GpuCommandAllocator** out) override;
  GpuResult CreateCommandList(uint32_t node, GpuCommandListType type, GpuCommandAllocator* allocator,
                              GpuPipelineState* initial, GpuCommandList** out) override;
  GpuResult CreateFence(uint64_t initial, uint32_t flags, GpuFence** out) override;
  GpuResult CreateCommittedResource(GpuHeapType heap, const GpuResourceDesc* desc, uint32_t initial_state,
                                    const GpuClearValue* clear, GpuResource** out) override;
  GpuResult CreateDescriptorHeap(GpuDescriptorHeapType type, uint32_t count, uint32_t flags,
                                 GpuDescriptorHeap** out) override;
  uint32_t GetDescriptorHandleIncrementSize(GpuDescriptorHeapType type) override;
  void CreateRenderTargetView(GpuResource* resource, const GpuRtvDesc* desc, GpuCpuHandle dest) override;
  void CreateDepthStencilView(GpuResource* resource, const GpuDsvDesc* desc, GpuCpuHandle dest) override;
  void CreateShaderResourceView(GpuResource* resource, const GpuSrvDesc* desc, GpuCpuHandle dest) override;
  void CreateConstantBufferView(const GpuCbvDesc* desc, GpuCpuHandle dest) override;
  void CreateSampler(const GpuSamplerDesc* desc, GpuCpuHandle dest) override;
  GpuResult CreateRootSignature(uint32_t node, const void* blob, size_t size, GpuRootSignature** out) override;
  GpuResult CreateGraphicsPipelineState(const GpuPipelineDesc* desc, GpuPipelineState** out) override {
    return create_graphics(desc, VK_NULL_HANDLE, out);
  }
  GpuResult create_graphics(const GpuPipelineDesc* desc, VkPipelineCache cache, GpuPipelineState** out);
  GpuResult CreatePipelineLibrary(const void* blob, size_t size, GpuPipelineLibrary** out) override;
  GpuResult CreateComputePipelineState(const GpuComputePipelineDesc* desc, GpuPipelineState** out) override;
  void CreateUnorderedAccessView(GpuResource* resource, const GpuUavDesc* desc, GpuCpuHandle dest) override;
  void CopyDescriptors(uint32_t dst_ranges, const GpuCpuHandle* dst_starts, const uint32_t* dst_sizes,
                       uint32_t src_ranges, const GpuCpuHandle* src_starts, const uint32_t* src_sizes,
                       GpuDescriptorHeapType type) override;
  GpuResult GetDeviceRemovedReason() override { return removed.load(); }
  GpuResult GetAutoBreadcrumbs(std::vector<GpuBreadcrumbNode>* out) override {
    if (!out) return kGpuInvalidArg;
    std::lock_guard<std::recursive_mutex> g(mu);
    uint64_t done = completed();
    out->clear();
    for (auto& [node, serial] : crumbs) {
      out->push_back(node);
      // Progress is known per submission, not per operation, so a list counts as wholly done or
      // not begun. A list of 120 operations in submission 7 reports 120 once the timeline is at 7,
      // and 0 while it is at 6.
      out->back().last_completed = done >= serial ? uint32_t(node.ops.size()) : 0;
    }
    return kGpuOk;
  }
  GpuResult GetPageFaultAddress(uint64_t*) override { return kGpuUnsupported; }
  GpuResult create_resource(GpuHeapType heap, const GpuResourceDesc* desc, uint32_t initial_state, bool linear,
                            GpuResource** out);
  std::vector<GpuInfoMessage> TakeInfoMessages() override {
    std::lock_guard<std::mutex> g(g_info_mu);
    std::vector<GpuInfoMessage> v;
    // The swap hands over the messages and empties the list, which also makes room again once it
    // had filled up.
    v.swap(g_info);
    return v;
  }
};

void name_object(VkDevice dev, VkObjectType type, uint64_t handle, const std::string& name) {
  // Without the debug-utils extension or without a handle there is nothing to name, and the call
  // does nothing.
  if (!g_set_object_name || !dev || !handle) return;
  VkDebugUtilsObjectNameInfoEXT ni{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  ni.objectType = type;
  ni.objectHandle = handle;
  ni.pObjectName = name.c_str();
  g_set_object_name(dev, &ni);
}

// Objects the GPU may read: their last release waits for the work submitted so far.
template <class Base>
struct DeviceChild : Base {
  // Every child keeps a reference to the device. The derived type's destructor gives it back as
  // its last step, since the steps before it still use d->dev.
  VkDev* d;
  explicit DeviceChild(VkDev* dev) : d(dev) { d->AddRef(); }
  // Does not delete: the object goes to the device, which frees it once neither recorded nor
  // submitted work can name it.
  void on_last_release() override { d->retire(this); }
};

// A buffer or a 2D texture with its own memory. Exactly one of buf and img is set on a finished
// resource, and methods tell the two kinds apart by that. Only buffers have an address, and only
// upload and read-back buffers have a mapped pointer.
struct VkRes final : DeviceChild<GpuResource> {
  GpuResourceDesc desc{};
  GpuHeapType heap = kHeapDefault;
  VkBuffer buf = VK_NULL_HANDLE;
  VkImage img = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkFormat vkfmt = VK_FORMAT_UNDEFINED;
  void* mapped = nullptr;
  uint64_t va = 0, bytes = 0;
  // The state at the point of recording, not of execution: ResourceBarrier changes it while the
  // commands are being recorded.
  uint32_t state = 0;
  bool initialised = false;  // image layout set from undefined
  bool cube = false;         // 6 square slices: cube views may be made of it
  // Swap-chain buffers: linear images the window reads straight from memory.
  uint8_t* host_image = nullptr;
  uint32_t host_pitch = 0;
  const uint64_t serial = next_serial();
  explicit VkRes(VkDev* dev) : DeviceChild(dev) {}
  // Each handle is tested because create_resource also releases half-made resources. The buffer or
  // image goes before the memory it is bound to. bytes stays 0 until the budget was charged, so an
  // early failure gives nothing back.
  ~VkRes() override {
    if (buf) vkDestroyBuffer(d->dev, buf, nullptr);
    if (img) vkDestroyImage(d->dev, img, nullptr);
    if (memory) vkFreeMemory(d->dev, memory, nullptr);
    std::lock_guard<std::recursive_mutex> g(d->mu);
    bump(g_destroy_epoch);
    d->budget_used -= bytes;
    if (va) d->by_va.erase(va);
    d->Release();
  }
  // All planes of the image, as barriers and clears need them: a depth-stencil image changes its
  // layout with both aspects named together.
  VkImageAspectFlags aspect() const {
    if (has_stencil(desc.Format)) return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    if (desc.Format == kFmtD32Float) return VK_IMAGE_ASPECT_DEPTH_BIT;
    return VK_IMAGE_ASPECT_COLOR_BIT;
  }
  // Upload and read-back buffers are mapped once at creation and stay so. Map hands out that
  // pointer, and Unmap has nothing to do. Textures and default-heap buffers have no pointer and
  // are refused.
  GpuResult Map(uint32_t sub, const GpuRange*, void** data) override {
    if (data) *data = nullptr;
    if (!mapped || sub != 0) return kGpuInvalidArg;
    if (data) *data = mapped;
    return kGpuOk;
  }
  void Unmap(uint32_t, const GpuRange*) override {}
  GpuResourceDesc GetDesc() const override { return desc; }
  GpuVirtualAddress GetGPUVirtualAddress() const override { return va; }
  void on_name() override {
    if (img) name_object(d->dev, VK_OBJECT_TYPE_IMAGE, uint64_t(img), name_);
    else if (buf) name_object(d->dev, VK_OBJECT_TYPE_BUFFER, uint64_t(buf), name_);
  }
};

// Finds the first buffer starting above the address and steps back one. With a 100-byte buffer at
// 0x100000000, address 0x100000063 gives offset 99, while 0x100000064 lies past its end and gives
// null, even though the next buffer starts only at 0x100010000.
VkRes* VkDev::resolve_va(uint64_t address, uint64_t* offset) {
  std::lock_guard<std::recursive_mutex> g(mu);
  auto it = by_va.upper_bound(address);
  if (it == by_va.begin()) return nullptr;
  --it;
  VkRes* r = it->second;
  if (address - r->va >= r->desc.Width) return nullptr;
  *offset = address - r->va;
  return r;
}

struct VkFen final : DeviceChild<GpuFence> {
  VkSemaphore sem = VK_NULL_HANDLE;
  // A Vulkan timeline may only count up, while the platform lets a fence be signalled with any
  // value. Each signal therefore takes the next number here, and pending remembers which value it
  // stands for. Signals of 5 and then 3 become 1 and 2, and the fence finally reads 3.
  uint64_t internal = 0;  // the semaphore's last value asked for
  std::deque<std::pair<uint64_t, uint64_t>> pending;  // (internal, value)
  uint64_t value = 0;
  // Events to set once the fence reaches a value; the fence does not own them.
  std::vector<std::pair<uint64_t, host_event*>> armed;
  explicit VkFen(VkDev* dev) : DeviceChild(dev) {}
  ~VkFen() override {
    {
      std::lock_guard<std::recursive_mutex> g(d->mu);
      // Leaving the device's list comes first, so that the watcher, which walks that list under
      // the same lock, no longer updates this fence.
      d->fences.erase(std::remove(d->fences.begin(), d->fences.end(), this), d->fences.end());
    }
    vkDestroySemaphore(d->dev, sem, nullptr);
    d->Release();
  }
  // Caller holds the device lock.
  uint64_t update() {
    uint64_t cur = 0;
    vkGetSemaphoreCounterValue(d->dev, sem, &cur);
    // Signals are reached in the order they were queued, so the last one taken off the front gives
    // the fence's present value, even if it is lower than the one before.
    while (!pending.empty() && pending.front().first <= cur) {
      value = pending.front().second;
      pending.pop_front();
    }
    // A removed device reports the highest value, which fires every armed event below. Otherwise
    // threads would wait for work that will not finish.
    uint64_t v = d->removed.load() ? UINT64_MAX : value;
    for (size_t i = 0; i < armed.size();) {
      if (armed[i].first <= v) {
        armed[i].second->set();
        // The last entry fills the gap, so the index stays where it is and that entry is tested
        // next.
        armed[i] = armed.back();
        armed.pop_back();
      } else {
        i++;
      }
    }
    return v;
  }
  uint64_t GetCompletedValue() override {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return update();
  }
  GpuResult SetEventOnCompletion(uint64_t v, host_event* ev) override {
    if (!ev) return kGpuInvalidArg;
    if (d->take_failure()) return kGpuDeviceRemoved;
    std::lock_guard<std::recursive_mutex> g(d->mu);
    // The event is armed before update() runs, so a value that was already reached sets it at
    // once. The kick makes the watcher include this fence in its next wait.
    armed.push_back({v, ev});
    update();
    d->wake_watcher();
    return kGpuOk;
  }
  // Caller holds the device lock: the next semaphore value, standing for v.
  uint64_t enqueue(uint64_t v) {
    // The caller must signal the returned number before it lets go of the lock, so that numbers
    // reach the semaphore in the order in which pending lists them.
    pending.push_back({++internal, v});
    return internal;
  }
  GpuResult Signal(uint64_t v) override {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    uint64_t iv = enqueue(v);
    VkSemaphoreSignalInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
    si.semaphore = sem;
    si.value = iv;
    // A signal from the CPU, without a submission. The update() that follows makes the value
    // visible and sets its events before Signal returns.
    vkSignalSemaphore(d->dev, &si);
    update();
    return kGpuOk;
  }
};

void VkDev::submit(const std::vector<VkCommandBuffer>& cbs, VkSemaphore sem2, uint64_t value2) {
  // The number is taken here and not inside the work, so held submissions are numbered in call
  // order, and callers can read it from submitted as soon as this returns.
  uint64_t serial = ++submitted;
  // Everything is captured by value, because held work runs long after the caller's vector is
  // gone.
  run([this, cbs, sem2, value2, serial] {
    std::vector<VkCommandBufferSubmitInfo> cb(cbs.size());
    for (size_t i = 0; i < cbs.size(); i++) cb[i] = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cbs[i], 0};
    VkSemaphoreSubmitInfo sig[2] = {};
    sig[0] = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, serial_sem, serial, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
    sig[1] = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, sem2, value2, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.commandBufferInfoCount = uint32_t(cb.size());
    si.pCommandBufferInfos = cb.data();
    // Without a fence the second entry holds a null semaphore and must stay out of the count. The
    // device's own timeline is signalled in both cases.
    si.signalSemaphoreInfoCount = sem2 ? 2 : 1;
    si.pSignalSemaphoreInfos = sig;
    // A refused submission will not signal its serial, so the device is marked as removed and its
    // fences let their waiters go.
    if (vkQueueSubmit2(queue, 1, &si, VK_NULL_HANDLE) != VK_SUCCESS) removed.store(kGpuDeviceHung);
  });
}

// Deletes the retired objects whose work is done. The caller holds the device lock, or is the
// device's destructor after the watcher has ended.
void VkDev::collect() {
  uint64_t done = completed();
  // Objects leave the list first and are deleted afterwards. A destructor may release another
  // object, as a pipeline does with its root signature. That comes back here through retire() and
  // would change the list in the middle of the loop.
  std::vector<GpuObject*> dead;
  for (size_t i = 0; i < retired.size();) {
    if (retired[i].serial <= done) {
      dead.push_back(retired[i].obj);
      retired[i] = retired.back();
      retired.pop_back();
    } else {
      i++;
    }
  }
  for (GpuObject* o : dead) delete o;
  // What is left waits for its work: the watcher frees it once that is done.
  if (!retired.empty()) wake_watcher();
}

// The watcher thread. In each round it gathers under the lock what to wait for, waits without the
// lock so that other threads can work, then updates the fences and frees retired objects under the
// lock again.
void VkDev::watch() {
  while (!stopping.load()) {
    std::vector<VkSemaphore> sems;
    std::vector<uint64_t> values;
    {
      std::lock_guard<std::recursive_mutex> g(mu);
      for (VkFen* f : fences)
        if (!f->armed.empty() && !f->pending.empty()) {
          // Only the front entry is needed, being the next value the semaphore reaches. A fence
          // with events but no queued signal has nothing to wait for.
          sems.push_back(f->sem);
          values.push_back(f->pending.front().first);
        }
      // Retired objects go when their work is done, whether or not a fence is armed.
      if (!retired.empty()) {
        // The lowest serial is enough: once it is reached, collect() frees what it can and the
        // next round waits for the rest.
        uint64_t low = UINT64_MAX;
        for (const Retired& r : retired) low = std::min(low, r.serial);
        sems.push_back(serial_sem);
        values.push_back(low);
      }
    }
    VkResult r = VK_TIMEOUT;
    if (!sems.empty()) {
      VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      // Any one of the semaphores ends the wait, since the fences have nothing to do with one
      // another.
      wi.flags = VK_SEMAPHORE_WAIT_ANY_BIT;
      wi.semaphoreCount = uint32_t(sems.size());
      wi.pSemaphores = sems.data();
      wi.pValues = values.data();
      // At most 2 ms, so that a fence armed during the wait is taken up by the next round soon
      // after.
      r = vkWaitSemaphores(dev, &wi, 2'000'000);
    }
    // Nothing to wait for, or a wait that fails at once (a lost device): sleep until kicked.
    if (sems.empty() || (r != VK_SUCCESS && r != VK_TIMEOUT)) {
      std::unique_lock<std::mutex> lk(watch_mu);
      // The kick flag covers a notification sent before the sleep began. The limit of 100 ms makes
      // the thread look again even without one.
      watch_cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return watch_kick || stopping.load(); });
      watch_kick = false;
      // With nothing gathered there is nothing to update, so the lists are read afresh. After a
      // failed wait the thread goes on below, where the fences of a removed device set their
      // events.
      if (sems.empty()) continue;
    }
    std::lock_guard<std::recursive_mutex> g(mu);
    for (VkFen* f : fences) f->update();
    collect();
  }
}

VkDev::~VkDev() {
  // Creation failed before the watcher, the semaphore and the sampler existed, so there is nothing
  // to take down.
  if (!dev) return;
  stopping.store(true);
  {
    std::lock_guard<std::recursive_mutex> g(mu);
    // Held submissions run first, because retired objects wait for their serials. The watcher is
    // joined before the idle wait and the last collect(), so nothing else touches the lists, and
    // the layouts and the semaphore go before the device they belong to.
    held = false;
    for (auto& f : held_work) f();
    held_work.clear();
    wake_watcher();
  }
  if (watcher.joinable()) watcher.join();
  vkDeviceWaitIdle(dev);
  collect();
  if (default_sampler) vkDestroySampler(dev, default_sampler, nullptr);
  for (auto& [key, l] : pipe_layouts) vkDestroyPipelineLayout(dev, l, nullptr);
  for (auto& [key, l] : set_layouts) vkDestroyDescriptorSetLayout(dev, l.set, nullptr);
  vkDestroySemaphore(dev, serial_sem, nullptr);
  vkDestroyDevice(dev, nullptr);
}

// ---- descriptor heaps -------------------------------------------------------------
enum DescKind : uint32_t { kDescEmpty, kDescRtv, kDescDsv, kDescSrv, kDescCbv, kDescSampler, kDescUav };
// The Vulkan view or sampler behind a descriptor, shared by its copies.
struct DescObjects {
  VkDevice dev;
  VkImageView view;
  VkSampler sampler;
  // Part of the key of kept descriptor sets. A new view may get the handle of a destroyed one, but
  // not its serial.
  uint64_t serial = next_serial();
  ~DescObjects() {
    // Lists drop the sets and lookups they remember when this moves, before the handles can come
    // back for other views.
    bump(g_destroy_epoch);
    if (view) vkDestroyImageView(dev, view, nullptr);
    if (sampler) vkDestroySampler(dev, sampler, nullptr);
  }
};
// One slot of a descriptor heap. The address of a slot is the handle the caller holds, and a copy
// of a descriptor shares its view or sampler through own.
struct Desc {
  uint32_t kind = kDescEmpty;
  VkRes* res = nullptr;  // not owned, as on the platform
  VkImageView view = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  uint64_t cbv_va = 0;
  uint32_t cbv_size = 0;
  uint32_t format = 0;
  std::shared_ptr<DescObjects> own;
  // CopyDescriptors uses this to skip copies that change nothing. The heap's write count then
  // stays put, and the sets that lists remember over it stay usable.
  bool same_as(const Desc& o) const {
    return kind == o.kind && res == o.res && view == o.view && sampler == o.sampler && cbv_va == o.cbv_va &&
           cbv_size == o.cbv_size && format == o.format && own == o.own;
  }
  // What a descriptor set written from this descriptor depends on (0: nothing).
  uint64_t serial() const { return own ? own->serial : 0; }
  // Takes ownership of the view and sampler just made.
  void adopt(VkDevice dev) {
    // Call it once the view and sampler fields are filled. A descriptor without either, such as a
    // constant-buffer view or a null view, gets no owner and so has serial 0.
    if (view || sampler) own.reset(new DescObjects{dev, view, sampler});
  }
};

struct VkHeap;
// Every heap of the process, so that a handle is checked before it is used.
std::mutex g_heaps_mu;
// Handles are plain addresses of slots. Looking them up here keeps a stray one from being read as
// a descriptor.
std::vector<VkHeap*>& g_heaps = *new std::vector<VkHeap*>;

struct VkHeap final : DeviceChild<GpuDescriptorHeap> {
  GpuDescriptorHeapType type;
  // Sized once in the constructor and not resized after, because handles are the addresses of its
  // elements.
  std::vector<Desc> slots;
  // Lists compare it with the count they saw when they wrote a set. Atomic, since descriptors may
  // be written while another thread records.
  std::atomic<uint64_t> writes{0};  // descriptors written into it so far
  VkHeap(VkDev* dev, GpuDescriptorHeapType t, uint32_t n) : DeviceChild(dev), type(t), slots(n) {}
  ~VkHeap() override {
    // Lists remember heaps by pointer and drop those pointers when this epoch moves. Clearing the
    // slots gives up their share of the views; recorded work keeps its own in VkAlloc::held.
    bump(g_destroy_epoch);
    {
      std::lock_guard<std::mutex> g(g_heaps_mu);
      g_heaps.erase(std::remove(g_heaps.begin(), g_heaps.end(), this), g_heaps.end());
    }
    for (auto& s : slots) clear(s);
    d->Release();
  }
  void clear(Desc& s) { s = Desc{}; }
  // Accepts only the start of a slot: an address inside one, or just past the last, is refused.
  bool owns(uintptr_t p) const {
    auto b = reinterpret_cast<uintptr_t>(slots.data());
    return p >= b && p < b + slots.size() * sizeof(Desc) && (p - b) % sizeof(Desc) == 0;
  }
  GpuCpuHandle GetCPUDescriptorHandleForHeapStart() const override {
    return {reinterpret_cast<uintptr_t>(slots.data())};
  }
  GpuGpuHandle GetGPUDescriptorHandleForHeapStart() const override {
    // The GPU handle is the same address as the CPU one. Tables are read from this memory when a
    // draw or dispatch is recorded, not when it runs.
    return {reinterpret_cast<uint64_t>(slots.data())};
  }
};

// The heap of that type holding slot p; the hint (the heap of the slot before) is
// tried first, so a run of slots costs one search.
VkHeap* heap_holding(uintptr_t p, GpuDescriptorHeapType type, VkHeap* hint = nullptr) {
  // The hint is used without the lock, so the caller must know that the heap still exists. view_at
  // ensures this by forgetting its hints whenever the destroy epoch moves.
  if (hint && hint->type == type && hint->owns(p)) return hint;
  std::lock_guard<std::mutex> g(g_heaps_mu);
  for (VkHeap* h : g_heaps)
    if (h->type == type && h->owns(p)) return h;
  return nullptr;
}
// Null when no heap of the type has a slot at that address, which callers report as a bad handle.
Desc* desc_at(uintptr_t p, GpuDescriptorHeapType type) {
  return heap_holding(p, type) ? reinterpret_cast<Desc*>(p) : nullptr;
}
// Searches heaps of every type, because a descriptor table's handle does not say what kind of heap
// it came from.
VkHeap* heap_of(uintptr_t p) {
  std::lock_guard<std::mutex> g(g_heaps_mu);
  for (VkHeap* h : g_heaps)
    if (h->owns(p)) return h;
  return nullptr;
}

// What a shader-resource view looks at besides format and mips.
struct ViewShape {
  // Four fields of 3 bits each, red in the lowest; make_view takes them apart and swizzle_of reads
  // one of them.
  uint32_t mapping = kDefaultComponentMapping;
  uint32_t dimension = 0;  // kSrvDim*, 0 = the resource's own
};

// aspect: 0 the resource's own, else the one asked for (the depth or stencil plane
// of a depth-stencil texture, read through a view).
// The swizzle of one destination component: mapping value v (0-3 a memory component,
// 4 zero, 5 one). A depth view's memory holds depth in R (G, B 0, A 1); the
// platform reads the stencil plane in G where Vulkan's stencil view gives R.
VkComponentSwizzle swizzle_of(uint32_t v, VkImageAspectFlags aspect) {
  if (v == 4) return VK_COMPONENT_SWIZZLE_ZERO;
  if (v >= 5) return VK_COMPONENT_SWIZZLE_ONE;
  // With the usual mapping 0, 1, 2, 3 a stencil view thus becomes ZERO, R, ZERO, ONE: the value
  // arrives in green, where the platform's shaders look for it.
  if (aspect == VK_IMAGE_ASPECT_STENCIL_BIT)
    return v == 1 ? VK_COMPONENT_SWIZZLE_R : v == 3 ? VK_COMPONENT_SWIZZLE_ONE : VK_COMPONENT_SWIZZLE_ZERO;
  if (aspect == VK_IMAGE_ASPECT_DEPTH_BIT)
    return v == 0 ? VK_COMPONENT_SWIZZLE_R : v == 3 ? VK_COMPONENT_SWIZZLE_ONE : VK_COMPONENT_SWIZZLE_ZERO;
  static const VkComponentSwizzle c[4] = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B,
                                          VK_COMPONENT_SWIZZLE_A};
  return c[v];
}

// A format of 0 means the resource's own. A null handle comes back for a buffer, for a cube view
// of a texture not made for it, for a dimension not handled here, and when Vulkan refuses the
// view.
VkImageView make_view(VkDev* d, VkRes* r, uint32_t format, uint32_t first_mip, uint32_t mips,
                      VkImageAspectFlags aspect, ViewShape shape = {}) {
  if (!r || !r->img) return VK_NULL_HANDLE;
  {
    const uint32_t d = shape.dimension;
    if (d == kSrvDimTextureCube && !r->cube) return VK_NULL_HANDLE;
    if (d && d != kSrvDimTexture2D && d != kSrvDimTexture2DArray && d != kSrvDimTextureCube) return VK_NULL_HANDLE;
  }
  const FormatInfo* fi = format_info(format ? format : r->desc.Format);
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = r->img;
  const uint32_t slices = r->desc.DepthOrArraySize ? r->desc.DepthOrArraySize : 1;
  // With no dimension asked for, a texture of several slices is viewed as an array and a single
  // slice as a plain 2D texture.
  const uint32_t dim = shape.dimension ? shape.dimension : slices > 1 ? kSrvDimTexture2DArray : kSrvDimTexture2D;
  vi.viewType = dim == kSrvDimTextureCube    ? VK_IMAGE_VIEW_TYPE_CUBE
                : dim == kSrvDimTexture2DArray ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                                               : VK_IMAGE_VIEW_TYPE_2D;
  // A view of a depth image keeps the image's own format, since Vulkan lets depth formats be
  // viewed only as themselves. The aspect then selects the plane, which the platform does by
  // format.
  vi.format = is_depth(r->desc.Format) ? r->vkfmt : fi ? fi->vk : r->vkfmt;
  vi.subresourceRange.aspectMask = aspect ? aspect : r->aspect();
  // Zero stands for a mapping that was not given. Taken literally it would put the red component
  // into all four.
  const uint32_t mapping = shape.mapping ? shape.mapping : kDefaultComponentMapping;
  // Otherwise the components stay zero, Vulkan's identity, which is also what it demands of
  // attachment views. The plain order packs to 0 | 1 << 3 | 2 << 6 | 3 << 9 = 0x688, so a mapping
  // with those low 12 bits needs no swizzle, unless a depth or stencil plane was asked for.
  if (aspect == VK_IMAGE_ASPECT_STENCIL_BIT || aspect == VK_IMAGE_ASPECT_DEPTH_BIT ||
      (mapping & 0xFFF) != (kDefaultComponentMapping & 0xFFF))
    vi.components = {swizzle_of(mapping & 7, aspect), swizzle_of(mapping >> 3 & 7, aspect),
                     swizzle_of(mapping >> 6 & 7, aspect), swizzle_of(mapping >> 9 & 7, aspect)};
  vi.subresourceRange.baseMipLevel = first_mip;
  // UINT32_MAX asks for all the levels that are left. With 10 levels and a first level of 3 that
  // gives 7.
  vi.subresourceRange.levelCount = std::max<uint32_t>(1, std::min<uint32_t>(mips, r->desc.MipLevels - first_mip));
  // A cube view takes its 6 faces, an array view all slices, a plain view the first one.
  vi.subresourceRange.layerCount = dim == kSrvDimTextureCube ? 6 : dim == kSrvDimTexture2DArray ? slices : 1;
  VkImageView v = VK_NULL_HANDLE;
  if (vkCreateImageView(d->dev, &vi, nullptr, &v) != VK_SUCCESS) return VK_NULL_HANDLE;
  return v;
}

// ---- root signatures ------------------------------------------------------------
// The serialised form: "RTS0", flags, parameters with their ranges, static samplers.
struct RootParam {
  // count is the number of 32-bit values and matters for root constants alone. A table describes
  // its contents in ranges and leaves reg unread.
  uint32_t type, reg, space, count, visibility;
  std::vector<GpuDescriptorRange> ranges;
};
struct RootLayout {
  uint32_t flags = 0;
  std::vector<RootParam> params;
  std::vector<GpuStaticSampler> statics;
};

// Gives the register class, and so the descriptor set, that a range's descriptors belong to.
uint32_t range_class(uint32_t range_type) {
  switch (range_type) {
    case kRangeSrv: return kRegT;
    case kRangeUav: return kRegU;
    case kRangeCbv: return kRegB;
    default: return kRegS;
  }
}
// Indexed by GpuRegisterClass, so the letters must follow the order of that enumeration.
const char kClassLetters[] = "btsu";

// Every register a layout binds, by class; false with the reason when one is bound twice.
// Whether bindings seen by these two stages may share a register (the platform
// allows it for stages apart).
bool visibilities_meet(uint32_t a, uint32_t b) { return a == kVisAll || b == kVisAll || a == b; }

// Serialising, parsing and creating a root signature all run this, so they refuse the same
// layouts. Register spaces play no part: two bindings of one class and number clash whatever space
// they name.
bool layout_registers(const RootLayout& L, std::vector<uint32_t> regs[4], std::string* why) {
  std::vector<std::pair<uint32_t, uint32_t>> seen[4];  // (register, visibility)
  // The same register may come twice for stages apart, and then appears once in regs. So b0 for
  // the vertex stage and b0 for the pixel stage pass, while b0 for all stages and b0 for the pixel
  // stage clash.
  auto add = [&](uint32_t cls, uint32_t reg, uint32_t vis) {
    for (auto& [r, v] : seen[cls])
      if (r == reg && visibilities_meet(v, vis)) {
        *why = std::string("register ") + kClassLetters[cls] + std::to_string(reg) + " is bound twice";
        return false;
      }
    seen[cls].push_back({reg, vis});
    if (std::find(regs[cls].begin(), regs[cls].end(), reg) == regs[cls].end()) regs[cls].push_back(reg);
    return true;
  };
  for (auto& p : L.params) {
    if (p.type == kRootTable) {
      for (auto& r : p.ranges)
        for (uint32_t i = 0; i < r.NumDescriptors; i++)
          if (!add(range_class(r.RangeType), r.BaseShaderRegister + i, p.visibility)) return false;
    } else if (!add(p.type == kRootSrv ? kRegT : p.type == kRootUav ? kRegU : kRegB, p.reg, p.visibility)) {
      return false;
    }
  }
  for (auto& s : L.statics)
    if (!add(kRegS, s.ShaderRegister, s.ShaderVisibility)) return false;
  return true;
}

// Appends the object's bytes as they lie in memory, so it is meant for types without pointers.
// parse_root must read the same types in the same order.
template <class T>
void put(std::vector<uint8_t>& v, const T& x) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&x);
  v.insert(v.end(), p, p + sizeof x);
}
// Fails without moving on when fewer bytes are left than the type needs. It copies with memcpy
// because the position in the blob need not be aligned.
template <class T>
bool get(const uint8_t*& p, const uint8_t* end, T* x) {
  if (size_t(end - p) < sizeof *x) return false;
  std::memcpy(x, p, sizeof *x);
  p += sizeof *x;
  return true;
}

// Reads what gpu_serialize_root_signature writes. The smallest form is 16 bytes: the magic, the
// flags, and the counts of parameters and samplers, with both counts zero.
bool parse_root(const void* blob, size_t size, RootLayout* L) {
  const uint8_t* p = static_cast<const uint8_t*>(blob);
  if (!p || size < 16 || std::memcmp(p, "RTS0", 4) != 0) return false;
  const uint8_t* end = p + size;
  p += 4;
  uint32_t np, ns;
  // The counts are checked before the vectors grow, so a damaged one cannot ask for a huge
  // allocation.
  if (!get(p, end, &L->flags) || !get(p, end, &np) || np > 64) return false;
  L->params.resize(np);
  for (auto& q : L->params) {
    uint32_t nr;
    if (!get(p, end, &q.type) || !get(p, end, &q.reg) || !get(p, end, &q.space) || !get(p, end, &q.count) ||
        !get(p, end, &q.visibility) || !get(p, end, &nr) || nr > 32)
      return false;
    q.ranges.resize(nr);
    for (auto& r : q.ranges)
      if (!get(p, end, &r)) return false;
  }
  if (!get(p, end, &ns) || ns > 32) return false;
  L->statics.resize(ns);
  for (auto& s : L->statics)
    if (!get(p, end, &s)) return false;
  std::vector<uint32_t> regs[4];
  std::string why;
  // Bytes left over after the last sampler make the blob invalid, as does a register bound twice.
  return p == end && layout_registers(*L, regs, &why);
}

struct VkRoot final : DeviceChild<GpuRootSignature> {
  RootLayout L;
  // All the registers the signature binds, by class; pipelines check their shaders against it.
  std::vector<uint32_t> regs[4];
  // In the order of L.statics, because source() answers an index that is good for both.
  std::vector<VkSampler> statics;
  explicit VkRoot(VkDev* dev) : DeviceChild(dev) {}
  ~VkRoot() override {
    for (auto s : statics) vkDestroySampler(d->dev, s, nullptr);
    d->Release();
  }
  bool binds(uint32_t cls, uint32_t reg) const {
    return std::find(regs[cls].begin(), regs[cls].end(), reg) != regs[cls].end();
  }
  // Where a register's descriptor comes from for the stages of vis: a parameter (and,
  // for a table, the descriptor's index in it), or a static sampler (param = -1,
  // index = sampler).
  bool source(uint32_t cls, uint32_t reg, uint32_t vis, int* param, uint32_t* index) const {
    // The first parameter that fits wins, and static samplers come after all the parameters. When
    // nothing fits, the outputs are left as they were, so a caller can set them to a marker
    // beforehand.
    for (size_t i = 0; i < L.params.size(); i++) {
      const RootParam& p = L.params[i];
      if (!visibilities_meet(p.visibility, vis)) continue;
      if (p.type == kRootTable) {
        // An appended range starts where the one before it ended. With 3 shader resources and then
        // 2 unordered-access views from u0, both appended, the ranges start at 0 and 3, and u1 is
        // found at index 3 + 1 = 4.
        uint32_t next = 0;
        for (auto& r : p.ranges) {
          uint32_t start = r.OffsetInDescriptorsFromTableStart == kRangeOffsetAppend ? next
                                                                                      : r.OffsetInDescriptorsFromTableStart;
          next = start + r.NumDescriptors;
          // The lower bound is tested first, so the subtraction cannot wrap, and comparing the
          // difference spares adding the count to the base.
          if (range_class(r.RangeType) == cls && reg >= r.BaseShaderRegister && reg - r.BaseShaderRegister < r.NumDescriptors) {
            *param = int(i);
            *index = start + reg - r.BaseShaderRegister;
            return true;
          }
        }
      } else {
        uint32_t pc = p.type == kRootSrv ? kRegT : p.type == kRootUav ? kRegU : kRegB;
        if (pc == cls && p.reg == reg) {
          *param = int(i);
          *index = 0;
          return true;
        }
      }
    }
    for (size_t i = 0; i < L.statics.size(); i++)
      if (cls == kRegS && L.statics[i].ShaderRegister == reg && visibilities_meet(L.statics[i].ShaderVisibility, vis)) {
        *param = -1;
        *index = uint32_t(i);
        return true;
      }
    return false;
  }
};

// Answers a null handle when Vulkan refuses the sampler. A null border pointer counts as
// transparent black.
VkSampler make_sampler(VkDev* d, uint32_t filter, uint32_t au, uint32_t av, uint32_t aw, float bias, uint32_t aniso,
                       uint32_t cmp, const float border[4], float min_lod, float max_lod) {
  VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  // Filter bits: mip 0x1, mag 0x4, min 0x10, anisotropic 0x55, comparison 0x80.
  si.mipmapMode = (filter & 0x1) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.magFilter = (filter & 0x4) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  si.minFilter = (filter & 0x10) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  si.addressModeU = address_mode(au);
  si.addressModeV = address_mode(av);
  si.addressModeW = address_mode(aw);
  si.mipLodBias = bias;
  // The bit 0x40 tells the anisotropic filter 0x55 from plain linear 0x15. Without anisotropy
  // above 1 it is no different from linear, so it stays off.
  si.anisotropyEnable = (filter & 0x40) && aniso > 1 ? VK_TRUE : VK_FALSE;
  si.maxAnisotropy = float(std::clamp<uint32_t>(aniso, 1, 16));
  si.compareEnable = (filter & 0x80) ? VK_TRUE : VK_FALSE;
  si.compareOp = compare_op(cmp);
  si.minLod = min_lod;
  // The platform's limit may be any large float. 1000 is Vulkan's value for no limit.
  si.maxLod = std::min(max_lod, 1000.0f);
  VkSamplerCustomBorderColorCreateInfoEXT cb{VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT};
  // Devices allow only a certain number of samplers with custom border colours, so the all-zero
  // colour uses the built-in one. The sampler's format is not known here, which needs the
  // customBorderColorWithoutFormat feature.
  if (border && (border[0] || border[1] || border[2] || border[3])) {
    std::memcpy(cb.customBorderColor.float32, border, 16);
    si.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
    si.pNext = &cb;
  } else {
    si.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  }
  VkSampler s = VK_NULL_HANDLE;
  vkCreateSampler(d->dev, &si, nullptr, &s);
  return s;
}

// ---- pipelines ------------------------------------------------------------------
// One binding of a pipeline's sets: registers reg .. reg + count - 1 of a class.
struct PipeBinding {
  uint32_t cls, reg, count;
  // A kVis value: the vertex stage, the pixel stage, or kVisAll once both read the binding.
  uint32_t vis;  // the stages that read it
  uint32_t bytes;  // a constant buffer's declared bytes (0: not known)
};

// What a pipeline library compares: every field of the description that shapes the
// pipeline, the shader bytes included.
uint64_t pipeline_desc_hash(const GpuPipelineDesc& d) {
  // FNV-1a over 64 bits. The result goes into saved libraries, so a change in the order or choice
  // of the fields makes stored entries fail to match.
  uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001B3ull;
  };
  // The contents of the shaders are hashed, not their addresses, so the same description in a
  // later run gives the same value.
  if (d.VS.pShaderBytecode) mix(d.VS.pShaderBytecode, d.VS.BytecodeLength);
  if (d.PS.pShaderBytecode) mix(d.PS.pShaderBytecode, d.PS.BytecodeLength);
  // Field by field: the structures have padding.
  auto u32 = [&](uint32_t v) { mix(&v, 4); };
  // Each value is widened to 32 bits first, so padding bytes of the structures do not get into the
  // hash.
  u32(uint32_t(d.BlendState.AlphaToCoverageEnable)), u32(uint32_t(d.BlendState.IndependentBlendEnable));
  for (const GpuRenderTargetBlend& b : d.BlendState.RenderTarget) {
    for (uint32_t v : {uint32_t(b.BlendEnable), uint32_t(b.LogicOpEnable), b.SrcBlend, b.DestBlend, b.BlendOp,
                       b.SrcBlendAlpha, b.DestBlendAlpha, b.BlendOpAlpha, b.LogicOp, uint32_t(b.RenderTargetWriteMask)})
      u32(v);
  }
  u32(d.SampleMask);
  const GpuRasterizerDesc& r = d.RasterizerState;
  for (uint32_t v : {r.FillMode, r.CullMode, uint32_t(r.FrontCounterClockwise), uint32_t(r.DepthBias),
                     uint32_t(r.DepthClipEnable), uint32_t(r.MultisampleEnable), uint32_t(r.AntialiasedLineEnable),
                     r.ForcedSampleCount, r.ConservativeRaster})
    u32(v);
  mix(&r.DepthBiasClamp, 4), mix(&r.SlopeScaledDepthBias, 4);
  const GpuDepthStencilDesc& z = d.DepthStencilState;
  for (uint32_t v : {uint32_t(z.DepthEnable), z.DepthWriteMask, z.DepthFunc, uint32_t(z.StencilEnable),
                     uint32_t(z.StencilReadMask), uint32_t(z.StencilWriteMask)})
    u32(v);
  for (const GpuStencilOpDesc& f : {z.FrontFace, z.BackFace})
    for (uint32_t v : {f.StencilFailOp, f.StencilDepthFailOp, f.StencilPassOp, f.StencilFunc}) u32(v);
  for (uint32_t i = 0; i < d.NumElements && d.pInputElementDescs; i++) {
    const GpuInputElement& e = d.pInputElementDescs[i];
    if (e.SemanticName) mix(e.SemanticName, std::strlen(e.SemanticName));
    for (uint32_t v : {e.SemanticIndex, e.Format, e.InputSlot, e.AlignedByteOffset, e.InputSlotClass,
                       e.InstanceDataStepRate})
      u32(v);
  }
  mix(&d.PrimitiveTopologyType, 4);
  mix(&d.NumRenderTargets, 4);
  mix(d.RTVFormats, sizeof d.RTVFormats);
  mix(&d.DSVFormat, 4);
  mix(&d.SampleCount, 8);
  return h;
}

// What a graphics pipeline is made of once its description was read: enough to make
// it again for another depth attachment format.
struct GraphicsRecipe {
  // Entry 0 is the vertex shader, entry 1 the pixel shader.
  std::vector<uint32_t> code[2];
  uint32_t nstages = 0;
  std::vector<VkVertexInputAttributeDescription> attrs;
  std::vector<VkVertexInputBindingDescription> binds;
  GpuPipelineDesc desc{};  // the fixed-function state; its pointers are not kept
};

// The Vulkan depth attachment format a depth-stencil view format draws into.
VkFormat depth_attachment_format(VkDev* d, uint32_t format) {
  // Textures get depth24 for the same formats, so image and pipeline agree. A format that is no
  // depth format gives UNDEFINED, which stands for a pipeline without a depth attachment.
  if (is_d24s8(format)) return d->depth24;
  if (is_d32s8(format)) return VK_FORMAT_D32_SFLOAT_S8_UINT;
  return format == kFmtD32Float ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_UNDEFINED;
}

// A graphics or compute pipeline together with what bind_arguments needs to feed it: which root
// argument or table slot gives each register, and the layouts of its four descriptor sets, one per
// register class.
struct VkPipe final : DeviceChild<GpuPipelineState> {
  VkPipeline pipe = VK_NULL_HANDLE;
  // Vulkan wants the pipeline's depth format to equal the bound one: the pipeline
  // for the described format, and the others made at their first draw.
  VkFormat depth = VK_FORMAT_UNDEFINED;
  // Null for a compute pipeline, which has no depth variants.
  std::unique_ptr<GraphicsRecipe> recipe;
  // One pipeline may be drawn with by several lists on different threads, and each of them may
  // need a variant that does not exist yet.
  std::mutex variants_mu;
  std::vector<std::pair<VkFormat, VkPipeline>> variants;
  VkPipeline for_depth(VkFormat format);
  uint64_t desc_hash = 0;  // what a pipeline library stores it under
  uint32_t color_count = 0;
  bool compute = false;
  // Set, with a reference taken, only when creation has succeeded. Until then it is null and the
  // destructor has nothing to release.
  VkRoot* root = nullptr;
  const uint64_t serial = next_serial();  // the last draw's sets are told apart by it, not by its handle
  std::vector<uint32_t> slots;  // vertex-buffer slots the input layout reads
  // The registers the shaders read, as bindings of one set per class.
  std::vector<PipeBinding> bindings;
  // Per class, where each register of the bindings comes from in the root signature
  // (static samplers left out: they are in the layout).
  struct Source {
    // The register number of the binding and the element within its array.
    uint32_t binding, k;
    int param;
    // The descriptor's place counted from the table's start; 0 for a root buffer or constants.
    uint32_t index;
    // A root buffer view's bytes from its address: what the shaders declare of it, as
    // the platform reads (a larger range costs the CPU driver a copy of it per draw).
    uint32_t window;
    int dyn = -1;  // a root buffer's place among the dynamic offsets
  };
  std::vector<Source> sources[4];
  // Root constants and root buffer views are dynamic uniform buffers: a draw that only
  // moves them rebinds the same set at new offsets.
  uint32_t dyn_count = 0;
  // Per class, the table parameters its descriptors come from; all of them as bits,
  // and whether the shaders read images (whose layouts their sets name).
  std::vector<int> table_params[4];
  // One bit per root parameter, of which there are at most 64. bind_arguments tests it against the
  // tables set since the last draw.
  uint64_t table_mask = 0;
  bool reads_images = false;
  VkDescriptorSetLayout sets[4] = {};
  // What kept sets of each class are told apart by: the shared layout's serial, or
  // one of the pipeline's own.
  uint64_t set_serials[4] = {};
  // Layouts not marked here are shared ones that belong to the device and must outlive this
  // pipeline.
  bool own_sets[4] = {}, own_layout = false;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  explicit VkPipe(VkDev* dev) : DeviceChild(dev) {}
  void on_name() override { name_object(d->dev, VK_OBJECT_TYPE_PIPELINE, uint64_t(pipe), name_); }
  ~VkPipe() override {
    // Pipelines and layouts go before the root signature is released, as the layouts may have its
    // static samplers built in.
    for (uint32_t c = 0; c < 4; c++)
      if (sets[c] && own_sets[c]) vkDestroyDescriptorSetLayout(d->dev, sets[c], nullptr);
    if (layout && own_layout) vkDestroyPipelineLayout(d->dev, layout, nullptr);
    if (pipe) vkDestroyPipeline(d->dev, pipe, nullptr);
    for (auto& v : variants) vkDestroyPipeline(d->dev, v.second, nullptr);
    if (root) root->Release();
    d->Release();
  }
};

// ---- allocators and command lists --------------------------------------------------
// The most a constant buffer holds, and so the range of a root buffer view whose
// shaders' declaration is not known.
constexpr uint32_t kRootViewBytes = 65536;
// A buffer kept mapped, from which root constants are handed out piece by piece until the
// allocator is reset.
struct Ring {
  VkBuffer buf;
  VkDeviceMemory memory;
  uint8_t* mapped;
};
constexpr uint32_t kRingBytes = 1u << 20;

// Takes the first allowed memory type with all the wanted properties, or else the first allowed
// one at all, so the properties are a wish and not a promise. UINT32_MAX means that the mask
// allowed none.
uint32_t memory_type(VkDev* d, uint32_t bits, VkMemoryPropertyFlags want) {
  for (uint32_t i = 0; i < d->mem.memoryTypeCount; i++)
    if ((bits & (1u << i)) && (d->mem.memoryTypes[i].propertyFlags & want) == want) return i;
  for (uint32_t i = 0; i < d->mem.memoryTypeCount; i++)
    if (bits & (1u << i)) return i;
  return UINT32_MAX;
}

// Owns whatever recorded commands need until the GPU is done with them: command buffers,
// descriptor pools, constant rings and references to views. Reset takes it all back at once and
// keeps the Vulkan objects for the next round.
struct VkAlloc final : DeviceChild<GpuCommandAllocator> {
  VkCommandPool pool = VK_NULL_HANDLE;
  std::vector<VkCommandBuffer> cbs;
  // Buffers before this index are in use since the last reset; those after it can be handed out
  // again.
  size_t cbs_used = 0;
  std::vector<VkDescriptorPool> dpools;
  size_t dpool_at = 0;
  std::vector<Ring> rings;
  size_t ring_at = 0;
  uint32_t ring_off = 0;
  // The newest submission with commands from this allocator, set by ExecuteCommandLists. Reset is
  // refused until it has finished.
  uint64_t last_serial = 0;
  // Lists compare this with the count they saw. The allocator's address alone would not show that
  // its sets were thrown away.
  uint64_t resets = 0;  // sets written before a reset are gone
  // Sets written since the last reset, by layout and contents: a draw that reads the
  // same descriptors as an earlier one binds that set again. A set is never written
  // twice, and its pool is only reset once the GPU is done with every list.
  struct KeptSet {
    VkDescriptorSetLayout layout;
    std::vector<uint64_t> key;
    VkDescriptorSet set;
  };
  // Found by hash, one entry per hash. kept_set compares the layout and the whole key as well, so
  // a collision costs a new set and does not bind a wrong one.
  std::unordered_map<uint64_t, KeptSet> kept;
  // The views and samplers that recorded work reads, kept until the reset: a slot
  // rewritten before the work has run must not destroy what the work still reads.
  std::vector<std::shared_ptr<DescObjects>> held;
  void hold(const Desc* x) {
    if (x && x->own) held.push_back(x->own);
  }
  // Bounds the memory of the map. Beyond it new sets still work but are not found again.
  static constexpr size_t kKeptMax = 4096;
  static uint64_t key_hash(VkDescriptorSetLayout layout, const std::vector<uint64_t>& key) {
    uint64_t h = uint64_t(layout) * 0x9E3779B97F4A7C15ull;
    for (uint64_t w : key) h = (h ^ w) * 0x100000001B3ull ^ (h >> 29);
    return h;
  }
  // hash: key_hash of layout and key.
  VkDescriptorSet kept_set(uint64_t hash, VkDescriptorSetLayout layout, const std::vector<uint64_t>& key) const {
    auto it = kept.find(hash);
    if (it == kept.end() || it->second.layout != layout || it->second.key != key) return VK_NULL_HANDLE;
    return it->second.set;
  }
  void keep_set(uint64_t hash, VkDescriptorSetLayout layout, const std::vector<uint64_t>& key, VkDescriptorSet set) {
    // When full, the entries already there stay, since earlier draws are likely to repeat.
    if (kept.size() >= kKeptMax) return;
    kept[hash] = {layout, key, set};
  }
  explicit VkAlloc(VkDev* dev) : DeviceChild(dev) {}
  ~VkAlloc() override {
    vkDestroyCommandPool(d->dev, pool, nullptr);
    for (auto p : dpools) vkDestroyDescriptorPool(d->dev, p, nullptr);
    for (auto& r : rings) {
      vkDestroyBuffer(d->dev, r.buf, nullptr);
      vkFreeMemory(d->dev, r.memory, nullptr);
    }
    d->Release();
  }
  // Resetting the pools frees the memory of commands and sets the GPU may still be reading, so it
  // is refused while the last submission runs. The kept sets die with their pools and must be
  // forgotten along with them.
  GpuResult Reset() override {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    if (d->completed() < last_serial) {
      info(2, "command allocator reset while the GPU still runs its commands");
      return kGpuFail;
    }
    vkResetCommandPool(d->dev, pool, 0);
    resets++;
    cbs_used = 0;
    for (auto p : dpools) vkResetDescriptorPool(d->dev, p, 0);
    dpool_at = 0;
    kept.clear();
    held.clear();
    ring_at = 0;
    ring_off = 0;
    return kGpuOk;
  }
  VkCommandBuffer next_cb() {
    // Every recording takes a buffer of its own, so several lists can be recorded from one
    // allocator one after the other. A new buffer is made only when all the existing ones are in
    // use.
    if (cbs_used == cbs.size()) {
      VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
      ai.commandPool = pool;
      ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      ai.commandBufferCount = 1;
      VkCommandBuffer cb = VK_NULL_HANDLE;
      if (vkAllocateCommandBuffers(d->dev, &ai, &cb) != VK_SUCCESS) return VK_NULL_HANDLE;
      cbs.push_back(cb);
    }
    return cbs[cbs_used++];
  }
  VkDescriptorSet new_set(VkDescriptorSetLayout layout) {
    // Takes a set from the current pool and moves to the next when that one is exhausted, making a
    // pool when none is left. Pools stay with the allocator and are filled again after a reset.
    for (;;) {
      if (dpool_at == dpools.size()) {
        VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8192},
                                        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 8192},
                                        {VK_DESCRIPTOR_TYPE_SAMPLER, 8192},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1024},
                                        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 8192}};
        VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pi.maxSets = 4096;
        pi.poolSizeCount = 5;
        pi.pPoolSizes = sizes;
        VkDescriptorPool p = VK_NULL_HANDLE;
        if (vkCreateDescriptorPool(d->dev, &pi, nullptr, &p) != VK_SUCCESS) return VK_NULL_HANDLE;
        dpools.push_back(p);
      }
      VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
      ai.descriptorPool = dpools[dpool_at];
      ai.descriptorSetCount = 1;
      ai.pSetLayouts = &layout;
      VkDescriptorSet s = VK_NULL_HANDLE;
      if (vkAllocateDescriptorSets(d->dev, &ai, &s) == VK_SUCCESS) return s;
      dpool_at++;
    }
  }
  // Space for root constants: a buffer and an offset.
  bool ring_take(uint32_t bytes, VkBuffer* buf, uint32_t* offset, uint8_t** ptr) {
    // Vulkan wants uniform buffer offsets aligned, so sizes are rounded up to keep the next offset
    // valid. With 256 bytes of alignment a request for 20 bytes takes 256 and one for 300 takes
    // 512.
    uint32_t align = uint32_t(std::max<VkDeviceSize>(256, d->limits.minUniformBufferOffsetAlignment));
    bytes = (bytes + align - 1) / align * align;
    // A request does not straddle two rings: if it does not fit, the rest of this ring stays
    // unused until the reset. With 256-byte pieces a ring of 1 MiB serves 4096 requests.
    if (ring_at < rings.size() && ring_off + bytes > kRingBytes) {
      ring_at++;
      ring_off = 0;
    }
    if (ring_at == rings.size()) {
      Ring r{};
      VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
      bi.size = kRingBytes;
      bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
      if (vkCreateBuffer(d->dev, &bi, nullptr, &r.buf) != VK_SUCCESS) return false;
      VkMemoryRequirements mr;
      vkGetBufferMemoryRequirements(d->dev, r.buf, &mr);
      VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
      ai.allocationSize = mr.size;
      ai.memoryTypeIndex =
          memory_type(d, mr.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
      void* m = nullptr;
      if (vkAllocateMemory(d->dev, &ai, nullptr, &r.memory) != VK_SUCCESS) {
        vkDestroyBuffer(d->dev, r.buf, nullptr);
        return false;
      }
      vkBindBufferMemory(d->dev, r.buf, r.memory, 0);
      // Mapped for the ring's whole life, so placing constants costs no more than a copy.
      vkMapMemory(d->dev, r.memory, 0, VK_WHOLE_SIZE, 0, &m);
      r.mapped = static_cast<uint8_t*>(m);
      rings.push_back(r);
      ring_off = 0;
    }
    *buf = rings[ring_at].buf;
    *offset = ring_off;
    *ptr = rings[ring_at].mapped + ring_off;
    ring_off += bytes;
    return true;
  }
};

// Which member counts depends on the kind of the root parameter. 64 constants are the most that a
// root signature can hold.
struct RootArg {
  uint32_t consts[64];
  uint64_t address;  // root descriptors
  uint64_t table;    // descriptor tables: the first descriptor
};

// Records commands into a Vulkan command buffer. State setters mostly just note their value. A
// draw then opens the render pass instance, binds what differs from the previous draw and records
// itself. Copies, barriers and dispatches close the instance first, because Vulkan does not allow
// them inside one.
struct VkList final : DeviceChild<GpuCommandList> {
  VkAlloc* alloc = nullptr;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  bool open = false, rendering = false, bad = false;
  uint32_t rendering_colors = 0;  // attachments of the open render pass instance
  // Pointers into the descriptor heaps, not copies, so what the slots hold is read when a draw
  // needs it.
  Desc* rtv[8] = {};
  uint32_t rtv_count = 0;
  Desc* dsv = nullptr;
  VkPipe* pipe = nullptr;
  VkRoot* root = nullptr;
  // One per root parameter; they last until another root signature is set or the list is reset.
  RootArg args[64] = {};
  GpuViewport viewport{};
  GpuRect scissor{};
  uint32_t stencil_ref = 0;
  uint32_t topology = kTopoTriangleList;
  GpuVertexBufferView vbs[16] = {};
  GpuIndexBufferView ib{};
  VkRoot* compute_root = nullptr;
  RootArg compute_args[64] = {};
  // What the command buffer already holds from earlier draws, so that a draw records
  // only what changed: the graphics pipeline, the dynamic state, the vertex buffers.
  struct Bound {
    VkPipeline pipe;
    VkViewport viewport;
    VkRect2D scissor;
    uint32_t stencil_ref, topology;
    bool state;  // viewport, scissor, stencil reference and topology set
    struct Vb {
      uint64_t serial;  // of the resource: a handle may come back for another
      VkDeviceSize off, size, stride;
    } vbs[16];
  } bound{};
  // The last set of each register class, and what it was written from: the same
  // pipeline, tables, heap contents, image layouts and root buffers give the same set.
  // Every set kept here was written under the base of the last graphics bind (its
  // pipeline, its allocator's pools, nothing destroyed since); a new base drops them.
  struct BindBase {
    // The pipeline's serial, not its address, since an address may come back for another pipeline.
    uint64_t pipe;
    VkAlloc* alloc;
    uint64_t resets, destroy;
    bool operator==(const BindBase&) const = default;
  } last_base{};
  struct LastSet {
    VkDescriptorSet set;
    // The layout epoch at the time the set was written. It matters for the classes that name
    // images, because a set stores the layout of each.
    uint64_t layout;
    uint32_t ntables;
    // A class fed by more than 8 tables, or by more than 8 constant buffers, is not remembered
    // here.
    uint64_t tables[8];
    VkHeap* heaps[8];
    uint64_t heap_writes[8];
    VkBuffer bufs[8];  // constant buffers: the dynamic ones' buffers and ranges
    VkDeviceSize ranges[8];
  } last[4] = {};
  // A graphics bind that kept every class's set: the image layouts it saw and the
  // heaps of its tables with their writes then. Table parameters set to another
  // table since the last graphics bind, as bits.
  struct QuickBind {
    bool valid;
    uint64_t layouts;
    uint32_t nheaps;
    VkHeap* heaps[8];
    uint64_t writes[8];
  } quick_bind{};
  // All bits set means that no table can be taken as unchanged, the right start for a new
  // recording or a new root signature.
  uint64_t tables_set = ~0ull;
  // What the command buffer has bound at each bind point (graphics, compute): the
  // layout, the set of each class and the dynamic offsets.
  struct BoundSets {
    // Filled in after vkCmdBindDescriptorSets and compared by the next draw, so that it binds only
    // the sets that differ.
    VkPipelineLayout layout;
    VkDescriptorSet sets[4];
    uint32_t dyn[64];
  } bound_sets[2] = {};
  // Resources found by address lately (a root buffer, a vertex buffer), while nothing
  // was destroyed; an empty entry spans no bytes.
  struct VaHit {
    uint64_t lo, bytes;
    VkRes* r;
  } va_hits[4] = {};
  uint64_t va_epoch = 0;
  uint32_t va_next = 0;
  VkRes* resolve(uint64_t va, uint64_t* off) {
    // Looks in the last four hits before asking the device, which takes its lock. A destroyed
    // resource may have been one of them, so all four are dropped when the destroy epoch moves.
    const uint64_t e = epoch(g_destroy_epoch);
    if (va_epoch != e) std::memset(va_hits, 0, sizeof va_hits), va_epoch = e;
    for (const VaHit& h : va_hits)
      if (va - h.lo < h.bytes) {
        *off = va - h.lo;
        return h.r;
      }
    VkRes* r = d->resolve_va(va, off);
    // The four entries are overwritten in turn.
    if (r) va_hits[va_next++ & 3] = {r->va, r->desc.Width, r};
    return r;
  }
  // Breadcrumbs: the operations recorded since the last Reset (the first 65536).
  std::vector<uint32_t> ops;
  void crumb(uint32_t op) {
    // Recording goes on past the limit; just the trace stops growing.
    if (ops.size() < 65536) ops.push_back(op);
  }
  // Between Reset and Close (read under the device lock); the objects released
  // meanwhile, which its recording may name, held until it is submitted or dropped.
  bool recording = false;
  // An object released while several lists record is shared by all of them, and the last one to
  // settle passes it on.
  std::vector<std::shared_ptr<Parked>> parked;
  explicit VkList(VkDev* dev) : DeviceChild(dev) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    // From here on retire() can see this list and park released objects with it while it is
    // recording.
    d->lists.push_back(this);
  }
  ~VkList() override { d->Release(); }
  // Caller holds the device lock: the recording was submitted as `serial` (0: dropped).
  void settle(uint64_t serial) {
    // Say an object was released at submission 5 while two lists recorded. One is submitted as 8,
    // the other dropped with 0. The serial becomes 8, and the second settle puts the object on the
    // retired list, to be deleted once submission 8 has finished.
    for (auto& p : parked) {
      p->serial = std::max(p->serial, serial);
      if (--p->lists == 0) d->retired.push_back({p->obj, p->serial});
    }
    bool any = !parked.empty();
    parked.clear();
    if (any) d->collect();
  }
  void on_last_release() override {
    {
      std::lock_guard<std::recursive_mutex> g(d->mu);
      // The objects parked with this list would otherwise wait for it for ever. It also leaves the
      // device's lists here, not in the destructor, so nothing more is parked with it while it
      // waits for its own deletion.
      settle(0);
      d->lists.erase(std::remove(d->lists.begin(), d->lists.end(), this), d->lists.end());
    }
    d->retire(this);
  }

  void end_rendering() {
    // Called ahead of everything Vulkan forbids inside a render pass instance. The next draw opens
    // a new one, which loads what the attachments hold.
    if (rendering) vkCmdEndRendering(cb);
    rendering = false;
  }
  void image_barrier(VkRes* r, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    // The widest stages and accesses, as the tracked states say nothing of which stage comes next.
    // All levels and slices change together, because the state is kept per resource.
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = r->img;
    b.subresourceRange = {r->aspect(), 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
  }
  // Makes all earlier writes visible to the given stage and access. With the host stage it lets
  // the CPU read results once the submission has finished.
  void memory_barrier(VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
  }
  // An image's first use in any list gives it the layout of its tracked state, and
  // zeros: a committed resource reads as zeros before its first write, while new
  // Vulkan memory holds whatever was there (a surface shown before it is drawn would
  // show it). Block-compressed images cannot be cleared; they are only ever copied in.
  void touch(VkRes* r) {
    // Must be called outside a render pass instance, since it records barriers and clears.
    // begin_rendering and the copies therefore call it before they begin.
    if (!r->img || r->initialised) return;
    VkImageLayout to = layout_of(r->state, is_depth(r->desc.Format));
    const FormatInfo* fi = format_info(r->desc.Format);
    // The barrier alone leaves the contents undefined until the first copy.
    if (!fi || fi->block > 1) {
      image_barrier(r, VK_IMAGE_LAYOUT_UNDEFINED, to);
    } else {
      image_barrier(r, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      VkImageSubresourceRange all{r->aspect(), 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
      if (is_depth(r->desc.Format)) {
        VkClearDepthStencilValue zero{0.0f, 0};
        vkCmdClearDepthStencilImage(cb, r->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &all);
      } else {
        VkClearColorValue zero{};
        vkCmdClearColorImage(cb, r->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &all);
      }
      image_barrier(r, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, to);
    }
    r->initialised = true;
    // The layout differs from what a remembered set may name, so lists look at their image sets
    // again.
    bump(g_layout_epoch);
  }
  bool expect(VkRes* r, uint32_t state, const char* what) {
    // The state must be the one asked for, except that generic read is also satisfied by a state
    // with further bits. Nothing is changed here: on a mismatch the caller leaves the command out.
    if (r->state == state || (state == kStateGenericRead && (r->state & state) == state)) return true;
    info(2, std::string(what) + ": resource in state 0x" + hex(r->state) + ", needs 0x" + hex(state));
    return false;
  }
  static std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
  }
  // Asked by every command that records, so that use after Close is reported and does not reach
  // the command buffer.
  bool usable() {
    if (!open) info(2, "command recorded into a closed command list");
    return open && cb;
  }

  GpuResult Close() override {
    if (!open) {
      info(2, "Close on a closed command list");
      return kGpuFail;
    }
    // Vulkan does not let a command buffer end inside a render pass instance.
    end_rendering();
    open = false;
    {
      std::lock_guard<std::recursive_mutex> g(d->mu);
      // From now on releases no longer park with this list. What is parked already stays until it
      // is submitted or reset, because the commands may name it.
      recording = false;
    }
    // Tested after the list was closed, so an injected failure leaves it closed, and a later Reset
    // is accepted.
    if (d->take_failure()) return kGpuDeviceRemoved;
    return vkEndCommandBuffer(cb) == VK_SUCCESS && !bad ? kGpuOk : kGpuFail;
  }
  GpuResult Reset(GpuCommandAllocator* a, GpuPipelineState* initial) override {
    if (open) {
      info(2, "Reset on a command list that is still open");
      return kGpuFail;
    }
    if (!a) return kGpuInvalidArg;
    alloc = static_cast<VkAlloc*>(a);
    // A fresh buffer, not the last one recorded into, which may be waiting for its submission or
    // still running.
    cb = alloc->next_cb();
    if (!cb) return kGpuOutOfMemory;
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    {
      std::lock_guard<std::recursive_mutex> g(d->mu);
      settle(0);  // a recording never submitted is dropped
      recording = true;
    }
    open = true;
    bad = false;
    rendering = false;
    rtv_count = 0;
    dsv = nullptr;
    pipe = nullptr;
    root = nullptr;
    compute_root = nullptr;
    ops.clear();
    std::memset(args, 0, sizeof args);
    std::memset(compute_args, 0, sizeof compute_args);
    std::memset(vbs, 0, sizeof vbs);
    ib = {};
    topology = kTopoUndefined;
    // The new command buffer has nothing bound, so everything remembered of the old one must go.
    // Left in place, it would make draws skip state that was not set in this buffer.
    bound = {};
    std::memset(last, 0, sizeof last);
    std::memset(bound_sets, 0, sizeof bound_sets);
    quick_bind = {};
    tables_set = ~0ull;
    if (initial) SetPipelineState(initial);
    return kGpuOk;
  }
  void ResourceBarrier(uint32_t count, const GpuBarrier* barriers) override {
    if (!usable()) return;
    end_rendering();
    crumb(15);
    for (uint32_t i = 0; i < count; i++) {
      auto* r = static_cast<VkRes*>(barriers[i].pResource);
      if (!r) continue;
      // Has to come before the transition below, which takes the tracked layout as the old one. On
      // a new image that would be wrong, since its real layout is still undefined.
      touch(r);
      uint32_t before = barriers[i].StateBefore, after = barriers[i].StateAfter;
      // A wrong "before" state is reported, yet the barrier uses the tracked state, so that Vulkan
      // gets the layout the image is really in.
      if (before != r->state)
        info(2, "barrier: \"before\" state 0x" + hex(before) + " does not match the resource's 0x" + hex(r->state));
      if (r->img) {
        VkImageLayout from = layout_of(r->state, is_depth(r->desc.Format));
        VkImageLayout to = layout_of(after, is_depth(r->desc.Format));
        image_barrier(r, from, to);
        // The window reads a swap-chain buffer straight from memory, so the transition to the
        // present state also makes the GPU's writes visible to the CPU.
        if (r->host_image && after == kStatePresent)
          memory_barrier(VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
      } else {
        // Buffers have no layout; ordering and visibility are all they need.
        memory_barrier(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
      }
      r->state = after;
    }
    // Once for the whole call: remembered sets that name images are looked at again by the next
    // draw.
    bump(g_layout_epoch);
  }
  // The heaps the last render-target and depth views lay in, tried first while no heap
  // was destroyed: targets mostly come from one heap each.
  VkHeap* view_heaps[2] = {};
  uint64_t view_heaps_epoch = 0;
  Desc* view_at(uintptr_t p, GpuDescriptorHeapType type) {
    const uint64_t e = epoch(g_destroy_epoch);
    if (view_heaps_epoch != e) view_heaps[0] = view_heaps[1] = nullptr, view_heaps_epoch = e;
    // One hint for depth views and one for colour views, because the two come from different
    // heaps.
    VkHeap*& hint = view_heaps[type == kHeapDsv ? 1 : 0];
    VkHeap* h = heap_holding(p, type, hint);
    if (h) hint = h;
    return h ? reinterpret_cast<Desc*>(p) : nullptr;
  }
  void OMSetRenderTargets(uint32_t count, const GpuCpuHandle* rtvs, bool single, const GpuCpuHandle* ds) override {
    if (!usable()) return;
    rtv_count = 0;
    for (uint32_t i = 0; i < count && i < 8; i++) {
      // With single set, the first handle starts a run of neighbouring slots; otherwise each view
      // has a handle of its own.
      uintptr_t p = single ? rtvs[0].ptr + i * sizeof(Desc) : rtvs[i].ptr;
      Desc* x = view_at(p, kHeapRtv);
      if (!x || x->kind != kDescRtv) {
        // One bad handle leaves no target bound and the instance closed, so later draws cannot
        // render into the targets of before.
        end_rendering();
        info(2, "OMSetRenderTargets: not a render-target view");
        rtv_count = 0;
        return;
      }
      rtv[rtv_count++] = x;
    }
    dsv = nullptr;
    if (ds) {
      dsv = view_at(ds->ptr, kHeapDsv);
      if (!dsv || dsv->kind != kDescDsv) {
        info(2, "OMSetRenderTargets: not a depth-stencil view");
        dsv = nullptr;
      }
    }
    // The same views again leave the render pass instance open.
    if (!rendering || !same_attachments()) end_rendering();
  }
  // The attachments of the open render pass instance: colour views, then depth.
  VkImageView rendering_views[9] = {};
  uint32_t rendering_rtvs = 0;
  void note_attachments() {
    // Views are noted by their Vulkan handles because the slots may be rewritten while the
    // instance is open. begin_rendering also holds the views, so their handles cannot come back
    // for others in the meantime.
    rendering_rtvs = rtv_count;
    for (uint32_t i = 0; i < 8; i++) rendering_views[i] = i < rtv_count ? rtv[i]->view : VK_NULL_HANDLE;
    rendering_views[8] = dsv ? dsv->view : VK_NULL_HANDLE;
  }
  // Null depth views compare equal, so an instance without depth stays open when none is bound
  // again.
  bool same_attachments() const {
    if (rtv_count != rendering_rtvs || rendering_views[8] != (dsv ? dsv->view : VK_NULL_HANDLE)) return false;
    for (uint32_t i = 0; i < rtv_count; i++)
      if (rendering_views[i] != rtv[i]->view) return false;
    return true;
  }
  // Clears through a render pass instance with no draws in it: the load operation does the
  // clearing and the render area limits it to the rectangle.
  void clear_with_rendering(Desc* x, bool depth, const VkClearValue& value, uint32_t flags, const GpuRect* rect) {
    end_rendering();
    touch(x->res);
    alloc->hold(x);
    VkRenderingAttachmentInfo att{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    att.imageView = x->view;
    att.imageLayout = depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.clearValue = value;
    // Stencil gets its own copy so that one plane can be cleared and the other kept. With the
    // depth flag alone, depth clears while stencil loads its old contents.
    VkRenderingAttachmentInfo st = att;
    if (depth) {
      att.loadOp = (flags & kClearDepth) ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
      st.loadOp = (flags & kClearStencil) ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    }
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    uint32_t w = uint32_t(x->res->desc.Width), h = x->res->desc.Height;
    ri.renderArea = {{0, 0}, {w, h}};
    if (rect) {
      // On a 100 by 100 target a rectangle from (-10, 20) to (50, 200) becomes (0, 20) to (50,
      // 100), an area of 50 by 80. The right and bottom edges are clamped to at least the left and
      // top ones, so a reversed rectangle turns out empty, not negative.
      int32_t l = std::clamp<int32_t>(rect->left, 0, int32_t(w)), t = std::clamp<int32_t>(rect->top, 0, int32_t(h));
      int32_t r = std::clamp<int32_t>(rect->right, l, int32_t(w)), b = std::clamp<int32_t>(rect->bottom, t, int32_t(h));
      if (r == l || b == t) return;
      ri.renderArea = {{l, t}, {uint32_t(r - l), uint32_t(b - t)}};
    }
    ri.layerCount = 1;
    if (depth) {
      ri.pDepthAttachment = &att;
      if (has_stencil(x->res->desc.Format)) ri.pStencilAttachment = &st;
    } else {
      ri.colorAttachmentCount = 1;
      ri.pColorAttachments = &att;
    }
    vkCmdBeginRendering(cb, &ri);
    vkCmdEndRendering(cb);
  }
  void ClearRenderTargetView(GpuCpuHandle h, const float color[4], uint32_t rects, const GpuRect* rect) override {
    if (!usable()) return;
    Desc* x = desc_at(h.ptr, kHeapRtv);
    if (!x || x->kind != kDescRtv) return info(2, "ClearRenderTargetView: not a render-target view");
    crumb(12);
    if (!expect(x->res, kStateRenderTarget, "ClearRenderTargetView")) return;
    VkClearValue v{};
    // 16 bytes, four floats.
    std::memcpy(v.color.float32, color, 16);
    clear_with_rendering(x, false, v, 0, rects ? rect : nullptr);
  }
  void ClearDepthStencilView(GpuCpuHandle h, uint32_t flags, float depth, uint8_t stencil, uint32_t rects,
                             const GpuRect* rect) override {
    if (!usable()) return;
    Desc* x = desc_at(h.ptr, kHeapDsv);
    if (!x || x->kind != kDescDsv) return info(2, "ClearDepthStencilView: not a depth-stencil view");
    crumb(14);
    if (!expect(x->res, kStateDepthWrite, "ClearDepthStencilView")) return;
    VkClearValue v{};
    v.depthStencil = {depth, stencil};
    clear_with_rendering(x, true, v, flags, rects ? rect : nullptr);
  }
  void RSSetViewports(uint32_t count, const GpuViewport* v) override {
    // Pipelines are built with a single viewport and scissor, so the first one is all that counts.
    if (count) viewport = v[0];
  }
  void RSSetScissorRects(uint32_t count, const GpuRect* r) override {
    if (count) scissor = r[0];
  }
  void OMSetStencilRef(uint32_t ref) override { stencil_ref = ref; }
  // Binds nothing yet: which Vulkan pipeline is meant depends on the depth format bound when the
  // draw comes.
  void SetPipelineState(GpuPipelineState* p) override { pipe = static_cast<VkPipe*>(p); }
  void SetGraphicsRootSignature(GpuRootSignature* r) override {
    // Setting the same signature again keeps the arguments, while another one gives the parameter
    // indices a new meaning, so they are cleared and every table counts as changed.
    if (root != r) std::memset(args, 0, sizeof args), tables_set = ~0ull;
    root = static_cast<VkRoot*>(r);
  }
  // Nothing to do, since a table's handle is itself the address of its first descriptor and leads
  // to its heap.
  void SetDescriptorHeaps(uint32_t, GpuDescriptorHeap* const*) override {}
  // Every draw sets several root arguments: the check stays inline, its report does not.
  bool param_ok(uint32_t index, uint32_t type, const char* what) {
    if (root && index < root->L.params.size() && root->L.params[index].type == type) [[likely]]
      return true;
    param_refused(index, what);
    return false;
  }
  [[gnu::noinline, gnu::cold]] static void param_refused(uint32_t index, const char* what) {
    info(2, std::string(what) + ": root parameter " + std::to_string(index) + " is not of that kind");
  }
  void SetGraphicsRootDescriptorTable(uint32_t index, GpuGpuHandle base) override {
    // Setting the same table again does not mark it as changed, which keeps the quick way of
    // bind_arguments open.
    if (!param_ok(index, kRootTable, "SetGraphicsRootDescriptorTable") || args[index].table == base.ptr) return;
    args[index].table = base.ptr;
    tables_set |= 1ull << index;
  }
  void SetGraphicsRoot32BitConstants(uint32_t index, uint32_t count, const void* data, uint32_t offset) override {
    if (!param_ok(index, kRootConstants, "SetGraphicsRoot32BitConstants")) return;
    // Summed in 64 bits so that a large offset cannot wrap past the check. For a parameter of 4
    // constants, an offset of 2 with 3 values needs 5 and is refused.
    if (uint64_t(offset) + count > root->L.params[index].count || offset + count > 64)
      return info(2, "SetGraphicsRoot32BitConstants: past the parameter's constants");
    std::memcpy(args[index].consts + offset, data, count * 4);
  }
  void SetGraphicsRootConstantBufferView(uint32_t index, GpuVirtualAddress address) override {
    if (param_ok(index, kRootCbv, "SetGraphicsRootConstantBufferView")) args[index].address = address;
  }
  void IASetPrimitiveTopology(uint32_t t) override { topology = t; }
  void IASetVertexBuffers(uint32_t start, uint32_t count, const GpuVertexBufferView* views) override {
    // Null views unbind the slots, and slots from 16 on are ignored.
    for (uint32_t i = 0; i < count && start + i < 16; i++) vbs[start + i] = views ? views[i] : GpuVertexBufferView{};
  }
  void IASetIndexBuffer(const GpuIndexBufferView* v) override { ib = v ? *v : GpuIndexBufferView{}; }

  // A pipeline that writes more colour targets than are bound renders into null
  // attachments for the missing ones (their writes dropped).
  bool begin_rendering() {
    // With one target bound and a pipeline writing three, the instance gets three attachments, two
    // of them null. The open instance serves on while that number stays the same; a change of
    // views was already dealt with in OMSetRenderTargets.
    uint32_t colors = std::max(rtv_count, pipe && !pipe->compute ? std::min(pipe->color_count, 8u) : 0u);
    if (rendering && colors == rendering_colors) return true;
    if (rendering) end_rendering();
    VkRenderingAttachmentInfo col[8] = {};
    for (uint32_t i = rtv_count; i < colors; i++) col[i] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    // The render area is the overlap of all attachments, as Vulkan wants it to lie within each of
    // them.
    uint32_t w = UINT32_MAX, h = UINT32_MAX;
    for (uint32_t i = 0; i < rtv_count; i++) {
      if (!expect(rtv[i]->res, kStateRenderTarget, "draw")) return false;
      // First use and holding come before vkCmdBeginRendering, since the clear of a new image
      // cannot be recorded inside.
      touch(rtv[i]->res);
      alloc->hold(rtv[i]);
      col[i] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      col[i].imageView = rtv[i]->view;
      col[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      col[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
      col[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      w = std::min<uint32_t>(w, uint32_t(rtv[i]->res->desc.Width));
      h = std::min<uint32_t>(h, rtv[i]->res->desc.Height);
    }
    VkRenderingAttachmentInfo dep{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    if (dsv) {
      if (!expect(dsv->res, kStateDepthWrite, "draw")) return false;
      touch(dsv->res);
      alloc->hold(dsv);
      dep.imageView = dsv->view;
      dep.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
      dep.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
      dep.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      ri.pDepthAttachment = &dep;
      if (has_stencil(dsv->res->desc.Format)) ri.pStencilAttachment = &dep;
      w = std::min<uint32_t>(w, uint32_t(dsv->res->desc.Width));
      h = std::min<uint32_t>(h, dsv->res->desc.Height);
    }
    // Still the starting value, so neither a colour nor a depth view was bound.
    if (w == UINT32_MAX) {
      info(2, "draw without a render target");
      return false;
    }
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = colors;
    ri.pColorAttachments = col;
    vkCmdBeginRendering(cb, &ri);
    rendering = true;
    rendering_colors = colors;
    note_attachments();
    return true;
  }
  // The descriptor sets of the bound root arguments, one per register class: each
  // register the pipeline reads, from the parameter the root signature gives it.
  // What the arguments leave unset reads as zeros (null views, a default sampler).
  bool bind_arguments() { return bind_arguments(root, args, VK_PIPELINE_BIND_POINT_GRAPHICS); }
  // Kept between draws, so that binding allocates nothing once they have grown.
  std::vector<VkDescriptorBufferInfo> bind_bufs;
  std::vector<VkDescriptorImageInfo> bind_imgs;
  std::vector<VkWriteDescriptorSet> bind_writes;
  std::vector<uint64_t> bind_key;
  // The descriptors the elements came from, so that their views can be held once a set was written
  // from them.
  std::vector<const Desc*> bind_descs;
  // The buffer of a dynamic constant-buffer element and its offset: root constants
  // copied into the ring, or the resource a root buffer view's address lies in.
  bool dyn_buffer(const RootParam& p, const RootArg& a, uint32_t window, VkDescriptorBufferInfo* b, uint32_t* offset,
                  uint64_t* serial) {
    // Every call copies the constants to a new place in the ring, because earlier draws, which
    // have not run yet, still read theirs. At least 16 bytes are taken, one shader register.
    if (p.type == kRootConstants) {
      uint8_t* ptr;
      uint32_t bytes = std::max<uint32_t>(16, p.count * 4);
      if (!alloc->ring_take(bytes, &b->buffer, offset, &ptr)) return false;
      std::memcpy(ptr, a.consts, p.count * 4);
      b->offset = 0, b->range = bytes;
      *serial = 0;
      return true;
    }
    // An address that is unset or lies in no buffer gives a null buffer, which reads as zeros.
    // Vulkan wants offset 0 and the whole-size range with it.
    uint64_t off = 0;
    VkRes* r = a.address ? resolve(a.address, &off) : nullptr;
    if (!r) {
      *b = {VK_NULL_HANDLE, 0, VK_WHOLE_SIZE};
      *offset = 0, *serial = 0;
      return true;
    }
    // The device's alignment is a power of two.
    const uint64_t align = std::max<VkDeviceSize>(1, d->limits.minUniformBufferOffsetAlignment);
    // Vulkan refuses dynamic offsets that are not aligned, so the offset is rounded down after the
    // report. With 64-byte alignment 0x150 becomes 0x140.
    if (off & (align - 1)) {
      info(2, "root constant buffer view at an address not aligned to " + std::to_string(align) + " bytes");
      off &= ~(align - 1);
    }
    *b = {r->buf, 0, std::min<uint64_t>(window, r->desc.Width - off)};
    *offset = uint32_t(off);
    *serial = r->serial;
    return true;
  }
  // Finds the four sets by trying the cheapest way first: all sets of the last draw, then the last
  // set of each class, then a set with equal contents kept by the allocator, and finally a newly
  // written one. Afterwards only the sets or offsets that changed are bound.
  bool bind_arguments(VkRoot* root, RootArg* args, VkPipelineBindPoint point) {
    static const VkDescriptorType kTypes[4] = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                               VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
    const bool graphics = point == VK_PIPELINE_BIND_POINT_GRAPHICS;
    // The heap of each table argument, looked up once per draw.
    VkHeap* table_heaps[64];
    // A bit per parameter tells whether its entry in table_heaps was filled; the array itself
    // starts uninitialised.
    uint64_t heaps_known = 0;
    bool strayed = false;  // a table ran outside its heap
    auto heap_of_table = [&](int param) {
      if (!(heaps_known >> param & 1)) {
        table_heaps[param] = args[param].table ? heap_of(uintptr_t(args[param].table)) : nullptr;
        heaps_known |= 1ull << param;
      }
      return table_heaps[param];
    };
    auto table_desc = [&](int param, uint32_t index) -> const Desc* {
      if (!args[param].table) return nullptr;
      uintptr_t at = uintptr_t(args[param].table) + index * sizeof(Desc);
      VkHeap* heap = heap_of_table(param);
      // A slot beyond the end of the table's heap may still fall into another heap. It is used
      // then, but the draw is marked as strayed: the write count of the table's own heap would not
      // show a change in that slot.
      if (!heap || !heap->owns(at)) heap = heap_of(at), strayed = true;
      if (heap && heap->owns(at)) return reinterpret_cast<const Desc*>(at);
      info(2, "descriptor table runs outside its heap");
      return nullptr;
    };
    VkDescriptorSet sets[4] = {};
    uint32_t dyn_offsets[64];  // each placed by its root buffer below
    if (pipe->dyn_count > 64) return false;
    const uint64_t destroy = epoch(g_destroy_epoch), layouts = epoch(g_layout_epoch);
    bool same_base = true;
    // Any change of pipeline, allocator, allocator reset or destroyed object may have made the
    // remembered sets invalid, so all four are dropped before anything compares against them.
    if (graphics && !(last_base == BindBase{pipe->serial, alloc, alloc->resets, destroy})) {
      for (LastSet& L : last) L.set = VK_NULL_HANDLE;
      last_base = {pipe->serial, alloc, alloc->resets, destroy};
      same_base = false;
    }
    // Root constants and root buffer views are placed at their offsets first; without
    // dynamic offsets their sets are written each time.
    const std::vector<VkPipe::Source>& bsrc = pipe->sources[kRegB];
    // False when a constant buffer comes from a table or could not be made dynamic. Its buffer and
    // offset then lie in the set itself, and that set cannot be reused at a new offset.
    bool all_dynamic = true;
    uint64_t dyn_serials[8];  // read only for the buffers placed here
    bind_bufs.resize(bsrc.size());
    for (size_t i = 0; i < bsrc.size(); i++) {
      const VkPipe::Source& e = bsrc[i];
      const RootParam& p = root->L.params[size_t(e.param)];
      if (e.dyn < 0 || p.type == kRootTable) {
        all_dynamic = false;
        continue;
      }
      uint64_t serial = 0;
      if (!dyn_buffer(p, args[e.param], e.window, &bind_bufs[i], &dyn_offsets[e.dyn], &serial)) return false;
      if (i < 8) dyn_serials[i] = serial;
    }
    // After a bind that kept every set, a draw whose tables were not set again, over
    // the same heap contents and image layouts, whose root buffers only moved within
    // the ranges bound, reads the same sets at new offsets.
    bool quick = graphics && same_base && quick_bind.valid && all_dynamic && bsrc.size() <= 8 &&
                 !(tables_set & pipe->table_mask) && (!pipe->reads_images || quick_bind.layouts == layouts);
    // The heap pointers are good to follow here: a destroyed heap moves the destroy epoch, which
    // makes same_base false and ends the quick way before this loop.
    for (uint32_t j = 0; quick && j < quick_bind.nheaps; j++)
      quick = quick_bind.heaps[j]->writes.load(std::memory_order_relaxed) == quick_bind.writes[j];
    // Constants that merely moved within one ring keep the same buffer and range and differ in
    // their offset. When the allocator goes on to another ring the buffer differs and the set is
    // looked up again.
    for (size_t i = 0; quick && i < bsrc.size(); i++)
      quick = bind_bufs[i].buffer == last[kRegB].bufs[i] && bind_bufs[i].range == last[kRegB].ranges[i];
    for (uint32_t c = 0; quick && c < 4; c++) sets[c] = last[c].set;
    // Off unless this draw itself went the quick way; the slow way switches it on again at its
    // end.
    if (graphics) quick_bind.valid = quick;
    for (uint32_t c = 0; !quick && c < 4; c++) {
      const std::vector<VkPipe::Source>& src = pipe->sources[c];
      const std::vector<int>& tparams = pipe->table_params[c];
      const size_t n = src.size();
      bool keep = true;
      // The set of the last draw, when nothing it was written from has changed.
      LastSet& L = last[c];
      // Sets of constant buffers and samplers name no images, so a moved layout epoch does not
      // concern them.
      if (graphics && L.set && (c == kRegB || c == kRegS || L.layout == layouts) && L.ntables == tparams.size() &&
          (c != kRegB || all_dynamic)) {
        bool same = true;
        for (uint32_t j = 0; same && j < L.ntables; j++)
          same = args[tparams[j]].table == L.tables[j] &&
                 (!L.heaps[j] || L.heaps[j]->writes.load(std::memory_order_relaxed) == L.heap_writes[j]);
        for (size_t i = 0; same && c == kRegB && i < n && i < 8; i++)
          same = bind_bufs[i].buffer == L.bufs[i] && bind_bufs[i].range == L.ranges[i];
        if (same && (c != kRegB || n <= 8)) {
          sets[c] = L.set;
          continue;
        }
      }
      const uint64_t said = g_info_count.load(std::memory_order_relaxed);
      // Each element fills its slot of these: one info, one descriptor, its key words.
      if (c != kRegB) bind_imgs.resize(n);
      bind_descs.resize(n);
      // Four words per element: handles, serial, and the offset and range or the layout. One word
      // more holds the layout's serial, which tells apart layouts that share a handle over time.
      bind_key.assign(n * 4 + 1, 0);
      bind_key[n * 4] = pipe->set_serials[c];
      for (size_t i = 0; i < n; i++) {
        const VkPipe::Source& e = src[i];
        uint64_t* key = &bind_key[i * 4];
        const RootParam& p = root->L.params[size_t(e.param)];
        if (c == kRegB && e.dyn >= 0 && p.type != kRootTable) {  // placed above
          // Without the serial the key could mistake a new buffer at a reused handle for the old
          // one, so such a set is used once and not kept.
          if (i >= 8) keep = false;  // its buffer's serial was not kept
          key[0] = uint64_t(bind_bufs[i].buffer), key[1] = i < 8 ? dyn_serials[i] : 0, key[2] = 0;
          key[3] = bind_bufs[i].range;
          bind_descs[i] = nullptr;
          continue;
        }
        // The range ends with the buffer at the latest. The resource's serial is part of the key
        // because the handle may later belong to another buffer.
        auto buffer = [&](uint64_t address, uint32_t size) {
          uint64_t off = 0;
          VkRes* r = address ? resolve(address, &off) : nullptr;
          VkDescriptorBufferInfo& b = bind_bufs[i];
          if (r)
            b = {r->buf, off, std::min<uint64_t>(std::min(size, kRootViewBytes), r->desc.Width - off)};
          else
            b = {VK_NULL_HANDLE, 0, VK_WHOLE_SIZE};
          key[0] = uint64_t(b.buffer), key[1] = r ? r->serial : 0, key[2] = b.offset, key[3] = b.range;
        };
        auto image = [&](VkSampler sampler, VkImageView view, VkImageLayout layout, uint64_t serial) {
          bind_imgs[i] = {sampler, view, layout};
          // The layout belongs in the key, since the same view read in another layout needs
          // another set.
          key[0] = uint64_t(sampler), key[1] = uint64_t(view), key[2] = serial, key[3] = uint64_t(layout);
        };
        const Desc* x = p.type == kRootTable ? table_desc(e.param, e.index) : nullptr;
        bind_descs[i] = x;
        if (c == kRegB) {
          if (p.type == kRootConstants) {
            VkBuffer buf;
            uint32_t off;
            uint8_t* ptr;
            uint32_t bytes = std::max<uint32_t>(16, p.count * 4);
            if (!alloc->ring_take(bytes, &buf, &off, &ptr)) return false;
            std::memcpy(ptr, args[e.param].consts, p.count * 4);
            bind_bufs[i] = {buf, off, bytes};
            // The constants lie at a new place for every draw, so a kept set would not be found
            // again.
            keep = false;
          } else if (p.type == kRootCbv) {
            // For a root buffer view in a set without dynamic offsets, the address is written into
            // the set itself.
            buffer(args[e.param].address, e.window);
            keep = false;
          } else {
            buffer(x && x->kind == kDescCbv ? x->cbv_va : 0, x ? x->cbv_size : 0);
          }
        } else if (c == kRegT) {
          bool srv = x && x->kind == kDescSrv;
          // Outside a render pass a first use may still give the image its layout.
          if (srv && x->res && point == VK_PIPELINE_BIND_POINT_COMPUTE) touch(x->res);
          if (srv && x->res && !(x->res->state & (kStatePixelShaderResource | kStateNonPixelShaderResource)))
            info(2, "a texture read while not in a shader-resource state");
          // Vulkan wants the layout the image will have when the shader reads it. It is taken from
          // the tracked state, even after the report just above.
          VkImageLayout lay = srv && x->res ? layout_of(x->res->state, is_depth(x->res->desc.Format))
                                            : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
          image(VK_NULL_HANDLE, srv ? x->view : VK_NULL_HANDLE, lay, srv ? x->serial() : 0);
        } else if (c == kRegS) {
          bool own = x && x->kind == kDescSampler;
          // Null descriptors cover views and buffers but not samplers, so an unset slot gets the
          // device's default sampler.
          image(own ? x->sampler : d->default_sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, own ? x->serial() : 0);
        } else {
          bool uav = x && x->kind == kDescUav && x->res;
          // In a draw the render pass instance is already open, where a first use cannot be
          // recorded; only a dispatch can do it here.
          if (uav && point == VK_PIPELINE_BIND_POINT_COMPUTE) touch(x->res);
          if (uav && x->res->state != kStateUnorderedAccess)
            info(2, "an unordered-access texture used while not in the unordered-access state");
          image(VK_NULL_HANDLE, uav ? x->view : VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, uav ? x->serial() : 0);
        }
      }
      const uint64_t hash = keep ? VkAlloc::key_hash(pipe->sets[c], bind_key) : 0;
      if (!(keep && (sets[c] = alloc->kept_set(hash, pipe->sets[c], bind_key)))) {
        // Always a new set, not an update of an old one: commands recorded earlier may still refer
        // to that.
        sets[c] = alloc->new_set(pipe->sets[c]);
        if (!sets[c]) return false;
        bind_writes.clear();
        for (size_t i = 0; i < n; i++) {
          VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
          w.dstSet = sets[c];
          w.dstBinding = src[i].binding;
          w.dstArrayElement = src[i].k;
          w.descriptorCount = 1;
          w.descriptorType = c == kRegB && src[i].dyn >= 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : kTypes[c];
          if (c == kRegB)
            w.pBufferInfo = &bind_bufs[i];
          else
            w.pImageInfo = &bind_imgs[i];
          bind_writes.push_back(w);
          // Views are held when a set is written. A later draw that finds the same set kept needs
          // no second hold, as sets and holds are both dropped by the allocator's reset.
          alloc->hold(bind_descs[i]);
        }
        if (!bind_writes.empty())
          vkUpdateDescriptorSets(d->dev, uint32_t(bind_writes.size()), bind_writes.data(), 0, nullptr);
        if (keep) alloc->keep_set(hash, pipe->sets[c], bind_key, sets[c]);
      }
      // Remembered for the next draw, unless something here was reported (said again
      // then) or a table ran past its heap.
      if (!graphics) continue;
      L.set = VK_NULL_HANDLE;
      // A set is remembered only if comparing tables, heap writes and buffers is enough to know
      // that it still fits.
      if (keep && !strayed && tparams.size() <= 8 && (c != kRegB || n <= 8) &&
          g_info_count.load(std::memory_order_relaxed) == said) {
        L = {sets[c], layouts, uint32_t(tparams.size()), {}, {}, {}, {}, {}};
        for (uint32_t j = 0; j < L.ntables; j++) {
          L.tables[j] = args[tparams[j]].table;
          L.heaps[j] = heap_of_table(tparams[j]);
          // The count is read when the set is complete. Any later write to the heap makes the next
          // draw look at the descriptors again.
          L.heap_writes[j] = L.heaps[j] ? L.heaps[j]->writes.load(std::memory_order_relaxed) : 0;
        }
        for (size_t i = 0; c == kRegB && i < n; i++) L.bufs[i] = bind_bufs[i].buffer, L.ranges[i] = bind_bufs[i].range;
      }
    }
    if (graphics && !quick) {
      // The next draw may go the quick way when every set was kept; the heaps of all
      // the pipeline's tables are checked then.
      quick_bind = {true, layouts, 0, {}, {}};
      for (uint32_t c = 0; c < 4; c++) {
        const LastSet& L = last[c];
        // One class without a remembered set is enough to rule out the quick way.
        quick_bind.valid &= L.set != VK_NULL_HANDLE && L.ntables == pipe->table_params[c].size();
        for (uint32_t j = 0; quick_bind.valid && j < L.ntables; j++) {
          if (!L.heaps[j]) continue;
          // Heaps are listed once per table, so a heap used by several tables takes several of the
          // 8 places.
          if (quick_bind.nheaps == 8) quick_bind.valid = false;
          else quick_bind.heaps[quick_bind.nheaps] = L.heaps[j], quick_bind.writes[quick_bind.nheaps++] = L.heap_writes[j];
        }
      }
    }
    // From now on the bits record which tables change before the next draw.
    if (graphics) tables_set = 0;
    // Only the sets from the first that changed to the last that did: with one layout
    // the others stay bound. The dynamic offsets all belong to the first set.
    BoundSets& B = bound_sets[graphics ? 0 : 1];
    uint32_t first = 0, end = 4;
    // Bindings made with another pipeline layout are not relied on: all four sets are bound again.
    if (B.layout == pipe->layout) {
      uint32_t changed = 0;  // a bit per set
      for (uint32_t c = 0; c < 4; c++) changed |= uint32_t(sets[c] != B.sets[c]) << c;
      for (uint32_t i = 0; i < pipe->dyn_count; i++) changed |= uint32_t(B.dyn[i] != dyn_offsets[i]) << kRegB;
      if (!changed) return true;
      // If sets 1 and 2 differ, changed is binary 0110: the lowest bit gives first = 1, and 32
      // minus 29 leading zeros gives end = 3, so two sets are bound. A set that is unchanged
      // between two changed ones is bound along with them.
      first = uint32_t(__builtin_ctz(changed));
      end = 32 - uint32_t(__builtin_clz(changed));
    }
    // Vulkan takes offsets exactly for the dynamic buffers of the sets being bound, and all of
    // those are in the set of constant buffers.
    const uint32_t dyn = first == kRegB ? pipe->dyn_count : 0;
    vkCmdBindDescriptorSets(cb, point, pipe->layout, first, end - first, sets + first, dyn, dyn_offsets);
    B.layout = pipe->layout;
    std::memcpy(B.sets, sets, sizeof sets);
    std::copy_n(dyn_offsets, pipe->dyn_count, B.dyn);
    return true;
  }
  // Brings the command buffer to the state a draw needs and answers false when the draw must be
  // left out. The instance is opened first, because its attachments may need barriers that cannot
  // follow later.
  bool prepare_draw() {
    if (!usable()) return false;
    if (!pipe || !root) {
      info(2, "draw without a pipeline or a root signature");
      return false;
    }
    // The pipeline's sources are indices into the parameters of its own root signature, so the
    // arguments of another one would be read wrongly.
    if (pipe->compute || pipe->root != root) {
      info(2, "draw with a compute pipeline or one made for another root signature");
      return false;
    }
    if (!begin_rendering()) return false;
    // The depth format belongs to the Vulkan pipeline, so the variant is chosen by the depth
    // buffer bound now.
    VkPipeline vp_pipe = pipe->for_depth(dsv && dsv->res ? dsv->res->vkfmt : VK_FORMAT_UNDEFINED);
    if (!vp_pipe) {
      info(2, "draw: the pipeline could not be made for the bound depth format");
      return false;
    }
    if (bound.pipe != vp_pipe) vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, vp_pipe), bound.pipe = vp_pipe;
    // The platform's y points up: a flipped viewport keeps its y and its winding.
    VkViewport vp{viewport.TopLeftX, viewport.TopLeftY + viewport.Height, viewport.Width, -viewport.Height,
                  viewport.MinDepth, viewport.MaxDepth};
    // An empty viewport draws nothing and Vulkan does not accept it, so the draw is dropped
    // without a message.
    if (viewport.Width <= 0 || viewport.Height == 0) return false;
    // Vulkan forbids negative offsets. A scissor from -10 to 50 becomes offset 0 with extent 50,
    // and one that lies wholly left of the target gets extent 0.
    VkRect2D sc{{std::max(0, scissor.left), std::max(0, scissor.top)},
                {uint32_t(std::max(0, scissor.right - std::max(0, scissor.left))),
                 uint32_t(std::max(0, scissor.bottom - std::max(0, scissor.top)))}};
    static const VkPrimitiveTopology topo[] = {VK_PRIMITIVE_TOPOLOGY_POINT_LIST,    VK_PRIMITIVE_TOPOLOGY_POINT_LIST,
                                               VK_PRIMITIVE_TOPOLOGY_LINE_LIST,     VK_PRIMITIVE_TOPOLOGY_LINE_STRIP,
                                               VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP};
    // Checked before the value is used as an index into the table.
    if (topology < kTopoPointList || topology > kTopoTriangleStrip) {
      info(2, "draw with an undefined primitive topology");
      return false;
    }
    if (!bound.state || std::memcmp(&bound.viewport, &vp, sizeof vp) != 0)
      vkCmdSetViewport(cb, 0, 1, &vp), bound.viewport = vp;
    if (!bound.state || std::memcmp(&bound.scissor, &sc, sizeof sc) != 0)
      vkCmdSetScissor(cb, 0, 1, &sc), bound.scissor = sc;
    if (!bound.state || bound.stencil_ref != stencil_ref)
      vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, stencil_ref), bound.stencil_ref = stencil_ref;
    if (!bound.state || bound.topology != topology)
      vkCmdSetPrimitiveTopology(cb, topo[topology]), bound.topology = topology;
    bound.state = true;
    // Only the slots the input layout reads are looked at, so views left over in other slots do no
    // harm.
    for (uint32_t slot : pipe->slots) {
      uint64_t off = 0;
      VkRes* r = vbs[slot].BufferLocation ? resolve(vbs[slot].BufferLocation, &off) : nullptr;
      if (!r) {
        info(2, "draw without the vertex buffer of slot " + std::to_string(slot));
        return false;
      }
      // The size ends with the buffer even if the view claims more, as Vulkan does not accept a
      // range beyond it.
      VkDeviceSize o = off, size = std::min<uint64_t>(vbs[slot].SizeInBytes, r->desc.Width - off),
                   stride = vbs[slot].StrideInBytes;
      Bound::Vb& b = bound.vbs[slot];
      if (b.serial != r->serial || b.off != o || b.size != size || b.stride != stride) {
        vkCmdBindVertexBuffers2(cb, slot, 1, &r->buf, &o, &size, &stride);
        b = {r->serial, o, size, stride};
      }
    }
    return bind_arguments();
  }
  void DrawInstanced(uint32_t vertices, uint32_t instances, uint32_t first, uint32_t first_instance) override {
    if (!prepare_draw()) return;
    // Noted after the preparation, so a draw that was refused leaves no crumb.
    crumb(3);
    vkCmdDraw(cb, vertices, instances, first, first_instance);
  }
  void SetComputeRootSignature(GpuRootSignature* r) override {
    compute_root = static_cast<VkRoot*>(r);
    // Clears the arguments even when the same signature is set again, unlike the graphics side.
    std::memset(compute_args, 0, sizeof compute_args);
  }
  void SetComputeRootDescriptorTable(uint32_t index, GpuGpuHandle base) override {
    if (index < 64) compute_args[index].table = base.ptr;
  }
  void Dispatch(uint32_t x, uint32_t y, uint32_t z) override {
    if (!usable()) return;
    if (!pipe || !pipe->compute || !compute_root || pipe->root != compute_root)
      return info(2, "dispatch without a compute pipeline of the bound compute root signature");
    // Comes before the arguments are bound, since those may record first uses of images, which are
    // not allowed inside an instance.
    end_rendering();
    // Bound for each dispatch; the memory of what is bound covers the graphics pipeline alone, and
    // the compute bind point has no effect on it.
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe->pipe);
    if (!bind_arguments(compute_root, compute_args, VK_PIPELINE_BIND_POINT_COMPUTE)) return;
    crumb(6);
    vkCmdDispatch(cb, x, y, z);
  }
  void UavBarrier(GpuResource*) override {
    if (!usable()) return;
    end_rendering();
    crumb(15);
    // Covers all memory, whichever resource the caller names.
    memory_barrier(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
  }
  void DrawIndexedInstanced(uint32_t indices, uint32_t instances, uint32_t first, int32_t base,
                            uint32_t first_instance) override {
    if (!prepare_draw()) return;
    crumb(4);
    uint64_t off = 0;
    VkRes* r = ib.BufferLocation ? resolve(ib.BufferLocation, &off) : nullptr;
    if (!r || (ib.Format != kFmtR32Uint && ib.Format != kFmtR16Uint)) return info(2, "indexed draw without an index buffer");
    // The view's offset goes into the binding, so first counts indices from the start of the view.
    vkCmdBindIndexBuffer(cb, r->buf, off, ib.Format == kFmtR32Uint ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
    vkCmdDrawIndexed(cb, indices, instances, first, base, first_instance);
  }
  void CopyTextureRegion(const GpuCopyLocation* dst, uint32_t x, uint32_t y, uint32_t z, const GpuCopyLocation* src,
                         const GpuBox* box) override {
    if (!usable() || !dst || !src) return;
    end_rendering();
    crumb(8);
    auto* dr = static_cast<VkRes*>(dst->pResource);
    auto* sr = static_cast<VkRes*>(src->pResource);
    if (!dr || !sr) return;
    // Both images get a layout before their states are checked, so even a refused copy leaves them
    // initialised.
    touch(dr);
    touch(sr);
    if (dr->img && !expect(dr, kStateCopyDest, "CopyTextureRegion destination")) return;
    if (sr->img && !expect(sr, kStateCopySource, "CopyTextureRegion source")) return;
    // Works out the copy between a footprint in a buffer and a rectangle of an image level, for
    // either direction. It answers false when anything lies outside the buffer or the level.
    auto region = [&](const GpuCopyLocation* buf_loc, VkRes* img, uint32_t ox, uint32_t oy, bool img_is_dst,
                      VkBufferImageCopy* out) {
      const GpuFootprint& f = buf_loc->Footprint;
      const FormatInfo* fi = format_info(f.Format);
      // Rows of blocks for a block-compressed format; a copy may end at the level's
      // edge inside its last block.
      const uint32_t bs = fi ? fi->block : 1;
      // The pitch must hold whole blocks and a full row of them. A BC1 footprint 10 texels wide
      // has (10 + 3) / 4 = 3 blocks per row and needs at least 24 bytes.
      if (!fi || f.RowPitch % fi->bytes || f.RowPitch < (f.Width + bs - 1) / bs * fi->bytes) return false;
      const uint32_t sub = dst == buf_loc ? src->SubresourceIndex : dst->SubresourceIndex;
      const uint32_t mips = img->desc.MipLevels ? img->desc.MipLevels : 1;
      // Subresources count through the levels of one slice before the next slice: with 10 levels,
      // number 13 is level 3 of slice 1.
      const uint32_t mip = sub % mips, layer = sub / mips;
      if (layer >= img->desc.DepthOrArraySize) return false;
      const uint32_t mw = std::max<uint32_t>(1, uint32_t(img->desc.Width) >> mip),
                     mh = std::max<uint32_t>(1, img->desc.Height >> mip);
      uint32_t w = f.Width, h = f.Height, bx = 0, by = 0;
      if (box && (box->right <= box->left || box->bottom <= box->top)) return false;
      // The box lies in the source. When reading an image it picks a part of the level; when
      // writing one it picks a part of the footprint.
      if (box && !img_is_dst) {
        ox = box->left;
        oy = box->top;
        w = box->right - box->left;
        h = box->bottom - box->top;
      } else if (box) {
        bx = box->left;
        by = box->top;
        w = box->right - box->left;
        h = box->bottom - box->top;
      }
      if (bs > 1) {
        // Vulkan copies whole blocks, so the origins must fall on block borders. The size is then
        // cut at the level's edge: a footprint 12 wide over a level 10 wide copies 10 texels.
        if (ox % bs || oy % bs || bx % bs || by % bs) return false;
        w = std::min(w, mw > ox ? mw - ox : 0);
        h = std::min(h, mh > oy ? mh - oy : 0);
      }
      if (!w || !h || ox + w > mw || oy + h > mh) return false;
      // Counts the blocks the copy touches in each direction. A box from texel 4, 6 wide, in
      // blocks of 4 gives (4 + 6 + 3) / 4 - 4 / 4 = 2 columns.
      const uint32_t wb = (bx + w + bs - 1) / bs - bx / bs, hb = (h + bs - 1) / bs;
      // The last row needs only its own bytes, not a full pitch. Two rows of 60 RGBA8 texels at a
      // pitch of 256 need 256 + 240 = 496 bytes.
      uint64_t need = f.Offset + uint64_t(f.RowPitch) * ((by / bs) + hb - 1) + uint64_t(bx / bs + wb) * fi->bytes;
      auto* br = static_cast<VkRes*>(buf_loc->pResource);
      if (need > br->desc.Width) return false;
      *out = {};
      out->bufferOffset = f.Offset + uint64_t(f.RowPitch) * (by / bs) + uint64_t(bx / bs) * fi->bytes;
      // Vulkan counts the row length in texels, not bytes: a BC1 pitch of 512 is 64 blocks, so 256
      // texels.
      out->bufferRowLength = f.RowPitch / fi->bytes * bs;
      out->bufferImageHeight = (f.Height + bs - 1) / bs * bs;
      // A copy to or from a buffer takes one aspect at a time, so of a depth-stencil image the
      // depth plane is meant.
      out->imageSubresource = {img->aspect() & VK_IMAGE_ASPECT_COLOR_BIT ? VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT)
                                                                          : VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT),
                               mip, layer, 1};
      out->imageOffset = {int32_t(ox), int32_t(oy), 0};
      out->imageExtent = {w, h, 1};
      return true;
    };
    VkBufferImageCopy bic;
    // A placed location is a footprint in a buffer, any other a subresource of an image. The flags
    // must agree with what the resources really are.
    if (dst->placed && !src->placed && sr->img && !dr->img) {
      if (!region(dst, sr, 0, 0, false, &bic)) return info(2, "CopyTextureRegion: region out of range");
      vkCmdCopyImageToBuffer(cb, sr->img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dr->buf, 1, &bic);
      // The CPU will read this memory, which needs the copy's writes made available to the host.
      if (dr->heap == kHeapReadback) memory_barrier(VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    } else if (!dst->placed && src->placed && dr->img && !sr->img) {
      if (!region(src, dr, x, y, true, &bic)) return info(2, "CopyTextureRegion: region out of range");
      vkCmdCopyBufferToImage(cb, sr->buf, dr->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bic);
    } else if (!dst->placed && !src->placed && dr->img && sr->img) {
      VkImageCopy ic{};
      uint32_t smip = src->SubresourceIndex % sr->desc.MipLevels, slayer = src->SubresourceIndex / sr->desc.MipLevels;
      uint32_t dmip = dst->SubresourceIndex % dr->desc.MipLevels, dlayer = dst->SubresourceIndex / dr->desc.MipLevels;
      if (slayer >= sr->desc.DepthOrArraySize || dlayer >= dr->desc.DepthOrArraySize)
        return info(2, "CopyTextureRegion: subresource out of range");
      ic.srcSubresource = {sr->aspect(), smip, slayer, 1};
      ic.dstSubresource = {dr->aspect(), dmip, dlayer, 1};
      uint32_t sw = std::max<uint32_t>(1, uint32_t(sr->desc.Width >> smip)), sh = std::max<uint32_t>(1, sr->desc.Height >> smip);
      uint32_t dw = std::max<uint32_t>(1, uint32_t(dr->desc.Width >> dmip)), dh = std::max<uint32_t>(1, dr->desc.Height >> dmip);
      if (x >= dw || y >= dh || z != 0) return info(2, "CopyTextureRegion: region out of range");
      // Without a box the whole source level is copied, cut off where it would leave the
      // destination.
      uint32_t w = std::min<uint32_t>(sw, dw - x);
      uint32_t h = std::min<uint32_t>(sh, dh - y);
      if (box) {
        // Here the box must lie within the source level and span exactly one depth slice; it is
        // not clipped.
        if (box->right <= box->left || box->bottom <= box->top || box->right > sw || box->bottom > sh || box->front != 0 ||
            box->back != 1)
          return info(2, "CopyTextureRegion: region out of range");
        ic.srcOffset = {int32_t(box->left), int32_t(box->top), 0};
        w = std::min(w, box->right - box->left);
        h = std::min(h, box->bottom - box->top);
      }
      ic.dstOffset = {int32_t(x), int32_t(y), int32_t(z)};
      ic.extent = {w, h, 1};
      if (!w || !h) return;
      vkCmdCopyImage(cb, sr->img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dr->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                     &ic);
    } else {
      info(2, "CopyTextureRegion: locations do not match their resources");
    }
  }
  void CopyBufferRegion(GpuResource* dst, uint64_t doff, GpuResource* src, uint64_t soff, uint64_t bytes) override {
    if (!usable()) return;
    end_rendering();
    crumb(7);
    auto* dr = static_cast<VkRes*>(dst);
    auto* sr = static_cast<VkRes*>(src);
    // A copy of no bytes is refused too, since Vulkan requires a size above zero.
    if (!dr || !sr || !dr->buf || !sr->buf || doff + bytes > dr->desc.Width || soff + bytes > sr->desc.Width || !bytes)
      return info(2, "CopyBufferRegion: region out of range");
    VkBufferCopy c{soff, doff, bytes};
    vkCmdCopyBuffer(cb, sr->buf, dr->buf, 1, &c);
    if (dr->heap == kHeapReadback) memory_barrier(VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
  }
  void CopyResource(GpuResource* dst, GpuResource* src) override {
    if (!usable()) return;
    auto* dr = static_cast<VkRes*>(dst);
    auto* sr = static_cast<VkRes*>(src);
    if (!dr || !sr || dr == sr) return info(2, "CopyResource: two distinct resources are needed");
    const GpuResourceDesc &a = dr->desc, &b = sr->desc;
    // The whole contents are copied, so the two must match in shape and format; no conversion
    // takes place.
    if (a.Dimension != b.Dimension || a.Width != b.Width || a.Height != b.Height || a.Format != b.Format ||
        a.DepthOrArraySize != b.DepthOrArraySize || a.MipLevels != b.MipLevels)
      return info(2, "CopyResource: the resources differ in size, format or slices");
    // Equal descriptions mean that both are buffers, and the buffer copy records its own crumb and
    // barrier.
    if (sr->buf) return CopyBufferRegion(dst, 0, src, 0, a.Width);
    end_rendering();
    crumb(8);
    touch(dr);
    touch(sr);
    if (!expect(dr, kStateCopyDest, "CopyResource destination") || !expect(sr, kStateCopySource, "CopyResource source"))
      return;
    std::vector<VkImageCopy> regions;
    // One region per level, each covering all slices. The sides halve with each level but do not
    // go below 1.
    for (uint32_t mip = 0; mip < a.MipLevels; ++mip) {
      VkImageCopy ic{};
      ic.srcSubresource = {sr->aspect(), mip, 0, a.DepthOrArraySize};
      ic.dstSubresource = {dr->aspect(), mip, 0, a.DepthOrArraySize};
      ic.extent = {std::max<uint32_t>(1, uint32_t(a.Width >> mip)), std::max<uint32_t>(1, a.Height >> mip), 1};
      regions.push_back(ic);
    }
    vkCmdCopyImage(cb, sr->img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dr->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   uint32_t(regions.size()), regions.data());
  }
};

// The last step of every child's release. With no list recording, the object waits just for the
// submissions so far. Otherwise all the recording lists share one Parked entry, since any of them
// may name it.
void VkDev::retire(GpuObject* o) {
  std::lock_guard<std::recursive_mutex> g(mu);
  std::shared_ptr<Parked> p;
  for (VkList* l : lists)
    if (l->recording && l != o) {
      if (!p) p = std::make_shared<Parked>(Parked{o, submitted, 0});
      p->lists++;
      l->parked.push_back(p);
    }
  // The latest submission is the last that can use the object, as no recording is open that could
  // name it in a later one.
  if (!p) retired.push_back({o, submitted});
  collect();
}

struct VkQ final : DeviceChild<GpuCommandQueue> {
  explicit VkQ(VkDev* dev) : DeviceChild(dev) {}
  ~VkQ() override { d->Release(); }
  void ExecuteCommandLists(uint32_t count, GpuCommandList* const* lists) override {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    std::vector<VkCommandBuffer> cbs;
    // All the lists are checked before anything is submitted, so one open list keeps the whole
    // call from having an effect.
    for (uint32_t i = 0; i < count; i++) {
      auto* l = static_cast<VkList*>(lists[i]);
      if (!l || l->open || !l->cb) {
        info(2, "ExecuteCommandLists: a command list that is not closed");
        return;
      }
      cbs.push_back(l->cb);
    }
    d->submit(cbs, VK_NULL_HANDLE, 0);
    for (uint32_t i = 0; i < count; i++) {
      auto* l = static_cast<VkList*>(lists[i]);
      // Read after submit(), which has just advanced the number. The allocator's reset, the parked
      // objects and the breadcrumbs all wait for this submission.
      l->alloc->last_serial = d->submitted;
      l->settle(d->submitted);
      d->crumbs.push_back({GpuBreadcrumbNode{l->GetName(), GetName(), l->ops, 0}, d->submitted});
      // The trace keeps the last 16 lists, and the oldest goes first.
      if (d->crumbs.size() > 16) d->crumbs.pop_front();
    }
  }
  GpuResult Signal(GpuFence* fence, uint64_t value) override {
    if (!fence) return kGpuInvalidArg;
    if (d->take_failure() || d->removed.load()) return kGpuDeviceRemoved;
    std::lock_guard<std::recursive_mutex> g(d->mu);
    auto* f = static_cast<VkFen*>(fence);
    uint64_t iv = f->enqueue(value);
    // A submission without commands. The timelines are signalled once all the work submitted
    // earlier has finished, which is when the platform's fence takes its value.
    d->submit({}, f->sem, iv);
    d->collect();
    return kGpuOk;
  }
};

// ---- device creation ----------------------------------------------------------------
bool has_extension(VkPhysicalDevice pd, const char* name) {
  uint32_t n = 0;
  vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> v(n);
  vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, v.data());
  for (auto& e : v)
    if (std::strcmp(e.extensionName, name) == 0) return true;
  return false;
}

// Makes a semaphore that counts instead of being just set or unset. The counter can be read from
// the CPU, waited for by value, and raised by a submission or by the CPU.
VkSemaphore timeline(VkDevice dev, uint64_t initial) {
  VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  ti.initialValue = initial;
  VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  si.pNext = &ti;
  VkSemaphore s = VK_NULL_HANDLE;
  vkCreateSemaphore(dev, &si, nullptr, &s);
  return s;
}

struct VkAdapter final : GpuAdapter {
  VkPhysicalDevice pd;
  explicit VkAdapter(VkPhysicalDevice p) : pd(p) {}
  GpuAdapterDesc GetDesc() const override {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(pd, &p);
    VkPhysicalDeviceMemoryProperties m;
    vkGetPhysicalDeviceMemoryProperties(pd, &m);
    GpuAdapterDesc d;
    d.Description = p.deviceName;
    d.DedicatedVideoMemory = 0;
    // A CPU implementation has no video memory of its own, so it reports 0 and the software flag.
    // The test setting can make it pass as hardware.
    bool cpu = p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    for (uint32_t i = 0; i < m.memoryHeapCount; i++)
      if ((m.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) && !cpu) d.DedicatedVideoMemory += m.memoryHeaps[i].size;
    d.Flags = cpu && !gpu_test_hooks().adapters_hardware ? uint32_t(kAdapterFlagSoftware) : 0u;
    return d;
  }
};

}  // namespace

// ---- objects in common -------------------------------------------------------------
GpuObject::GpuObject() {
  std::lock_guard<std::mutex> g(g_alive_mu);
  // Every object of the layer is listed from here until its destructor, which includes the time it
  // spends retired and waiting for the GPU.
  alive().insert(this);
}
GpuObject::~GpuObject() {
  std::lock_guard<std::mutex> g(g_alive_mu);
  alive().erase(this);
}
uint32_t GpuObject::Release() {
  // Acquire-release: the last owner sees every write the others made before dropping theirs.
  uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Nothing of the object is touched after this call, which may delete it. The count to return was
  // put aside before.
  if (left == 0) on_last_release();
  return left;
}
bool gpu_test_alive(const void* object) {
  std::lock_guard<std::mutex> g(g_alive_mu);
  // Just compares addresses, so a pointer to an object deleted long ago may be asked about.
  return alive().count(object) != 0;
}
GpuTestHooks& gpu_test_hooks() {
  static GpuTestHooks h;
  return h;
}
void gpu_test_remove_device(GpuDevice* device) {
  auto* d = static_cast<VkDev*>(device);
  d->removed.store(kGpuDeviceHung);
  std::lock_guard<std::recursive_mutex> g(d->mu);
  // Sets the events of waiting threads at once rather than leaving that to the watcher.
  for (VkFen* f : d->fences) f->update();
}
void gpu_test_fail_next(GpuDevice* device) { static_cast<VkDev*>(device)->fail_next.store(true); }
void gpu_test_hold_submissions(GpuCommandQueue* queue, bool hold) {
  VkDev* d = static_cast<VkQ*>(queue)->d;
  std::lock_guard<std::recursive_mutex> g(d->mu);
  d->held = hold;
  if (!hold) {
    // The held work runs in the order it was submitted, still under the lock, so that no new
    // submission can get in between.
    auto work = std::move(d->held_work);
    d->held_work.clear();
    for (auto& f : work) f();
  }
}

GpuResult gpu_enable_debug_layer() {
  std::lock_guard<std::mutex> g(g_inst_mu);
  // Layers can be chosen only while the instance is being created. Once it exists, the call
  // succeeds only if the messenger was set up back then.
  if (g_inst && !g_messenger) return kGpuFail;  // the instance came up without it
  g_debug_wanted = true;
  return layer_present("VK_LAYER_KHRONOS_validation") ? kGpuOk : kGpuNoInterface;
}

GpuResult gpu_create_device(GpuAdapter* adapter, uint32_t feature_level, GpuDevice** out) {
  if (out) *out = nullptr;
  if (feature_level > kFeatureLevel11_0 && feature_level != 0xB100 && feature_level != 0xC000 && feature_level != 0xC100)
    return kGpuInvalidArg;
  std::vector<VkPhysicalDevice> pds = physical_devices();
  // Without an adapter, the first device Vulkan lists is taken.
  VkPhysicalDevice pd = adapter ? static_cast<VkAdapter*>(adapter)->pd : pds.empty() ? VK_NULL_HANDLE : pds[0];
  if (!pd) return kGpuUnsupported;
  const char* exts[] = {VK_EXT_ROBUSTNESS_2_EXTENSION_NAME, VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME,
                        VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME, VK_GOOGLE_HLSL_FUNCTIONALITY_1_EXTENSION_NAME,
                        VK_GOOGLE_USER_TYPE_EXTENSION_NAME};
  // The first four extensions are required and checked below. The last is enabled where the device
  // has it, by counting it in or not, so it must stay at the end of the array.
  uint32_t next_count = 4 + (has_extension(pd, VK_GOOGLE_USER_TYPE_EXTENSION_NAME) ? 1 : 0);
  for (uint32_t i = 0; i < 4; i++)
    if (!has_extension(pd, exts[i])) return kGpuUnsupported;
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(pd, &props);
  if (props.apiVersion < VK_API_VERSION_1_3) return kGpuUnsupported;
  // Only the tests above are done for a null out; nothing has been created at this point.
  if (out == nullptr) return kGpuFalse;  // the platform's "would succeed"
  uint32_t nq = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, nullptr);
  std::vector<VkQueueFamilyProperties> qf(nq);
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, qf.data());
  uint32_t family = UINT32_MAX;
  for (uint32_t i = 0; i < nq; i++)
    if (qf[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
      family = i;
      break;
    }
  if (family == UINT32_MAX) return kGpuUnsupported;
  float prio = 1.0f;
  VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qi.queueFamilyIndex = family;
  qi.queueCount = 1;
  qi.pQueuePriorities = &prio;
  // The feature structures are chained from the last to the first, and f2 at the end heads the
  // chain that vkCreateDevice reads.
  VkPhysicalDeviceDepthClipEnableFeaturesEXT clip{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_ENABLE_FEATURES_EXT};
  clip.depthClipEnable = VK_TRUE;
  VkPhysicalDeviceCustomBorderColorFeaturesEXT border{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
  border.pNext = &clip;
  border.customBorderColors = VK_TRUE;
  border.customBorderColorWithoutFormat = VK_TRUE;
  VkPhysicalDeviceRobustness2FeaturesEXT robust{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
  robust.pNext = &border;
  robust.robustBufferAccess2 = VK_TRUE;
  robust.robustImageAccess2 = VK_TRUE;
  // Lets bind_arguments write null views and null buffers for arguments that were not set; shaders
  // then read zeros from them.
  robust.nullDescriptor = VK_TRUE;
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  f13.pNext = &robust;
  f13.dynamicRendering = VK_TRUE;
  f13.synchronization2 = VK_TRUE;
  f13.maintenance4 = VK_TRUE;  // compute shaders give their group size by id
  f13.shaderDemoteToHelperInvocation = VK_TRUE;  // HLSL discard
  VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  f12.pNext = &f13;
  f12.timelineSemaphore = VK_TRUE;
  f12.samplerMirrorClampToEdge = VK_TRUE;
  VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  f2.pNext = &f12;
  f2.features.robustBufferAccess = VK_TRUE;
  f2.features.depthClamp = VK_TRUE;
  f2.features.fillModeNonSolid = VK_TRUE;
  f2.features.samplerAnisotropy = VK_TRUE;
  VkPhysicalDeviceFeatures have{};
  vkGetPhysicalDeviceFeatures(pd, &have);
  // Asked for only where it exists, since Vulkan refuses a device with a feature it lacks. The
  // other features are demanded outright, so a device without one of them counts as unsupported.
  f2.features.textureCompressionBC = have.textureCompressionBC;
  VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  di.pNext = &f2;
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  di.enabledExtensionCount = next_count;
  di.ppEnabledExtensionNames = exts;
  auto* d = new VkDev;
  d->pd = pd;
  d->family = family;
  if (vkCreateDevice(pd, &di, nullptr, &d->dev) != VK_SUCCESS) {
    // The null handle tells the destructor that there is nothing to take down.
    d->dev = VK_NULL_HANDLE;
    delete d;
    return kGpuUnsupported;
  }
  vkGetDeviceQueue(d->dev, family, 0, &d->queue);
  vkGetPhysicalDeviceMemoryProperties(pd, &d->mem);
  d->limits = props.limits;
  VkFormatProperties fp;
  vkGetPhysicalDeviceFormatProperties(pd, VK_FORMAT_D24_UNORM_S8_UINT, &fp);
  // Vulkan guarantees this only for one of the two combined formats, so a device may lack D24S8.
  // The choice is made before any image or pipeline can exist.
  if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))
    d->depth24 = VK_FORMAT_D32_SFLOAT_S8_UINT;  // same aspects, more depth bits
  // Starts at 0, and the first submission is number 1, so work released before any submission
  // counts as finished.
  d->serial_sem = timeline(d->dev, 0);
  float zero[4] = {0, 0, 0, 0};
  d->default_sampler = make_sampler(d, kFilterMinMagMipPoint, kAddrClamp, kAddrClamp, kAddrClamp, 0, 1, 0, zero, 0, 0);
  // Started last, because the thread uses the device and its timeline from its first round.
  d->watcher = std::thread([d] { d->watch(); });
  *out = d;
  return kGpuOk;
}

// ---- device methods -----------------------------------------------------------------
GpuResult VkDev::CreateCommandQueue(GpuCommandListType type, GpuCommandQueue** out) {
  if (!out) return kGpuInvalidArg;
  *out = nullptr;
  if (type != kListDirect) return kGpuInvalidArg;
  *out = new VkQ(this);
  return kGpuOk;
}

GpuResult VkDev::CreateCommandAllocator(GpuCommandListType type, GpuCommandAllocator** out) {
  if (!out) return kGpuInvalidArg;
  *out = nullptr;
  if (type != kListDirect) return kGpuInvalidArg;
  auto* a = new VkAlloc(this);
  VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // The pool is made without leave to reset single buffers: they are recycled together when
  // VkAlloc::Reset resets the pool.
  pi.queueFamilyIndex = family;
  if (vkCreateCommandPool(dev, &pi, nullptr, &a->pool) != VK_SUCCESS) {
    a->Release();
    return kGpuOutOfMemory;
  }
  *out = a;
  return kGpuOk;
}

GpuResult VkDev::CreateCommandList(uint32_t, GpuCommandListType type, GpuCommandAllocator* allocator,
                                   GpuPipelineState* initial, GpuCommandList** out) {
  if (!out) return kGpuInvalidArg;
  *out = nullptr;
  if (type != kListDirect || !allocator) return kGpuInvalidArg;
  auto* l = new VkList(this);
  // A new list is open already, as on the platform: the same Reset that reopens a used one begins
  // its first recording.
  GpuResult r = l->Reset(allocator, initial);
  if (gpu_failed(r)) {
    l->Release();
    return r;
  }
  *out = l;
  return kGpuOk;
}

GpuResult VkDev::CreateFence(uint64_t initial, uint32_t flags, GpuFence** out) {
  if (!out) return kGpuInvalidArg;
  *out = nullptr;
  if (flags) return kGpuInvalidArg;
  auto* f = new VkFen(this);
  f->sem = timeline(dev, 0);
  // The semaphore counts from 0 whatever the initial value, which is kept apart as the value to
  // report until the first signal.
  f->value = initial;
  std::lock_guard<std::recursive_mutex> g(mu);
  // Added once the semaphore exists, because the watcher waits on every fence it finds in the
  // list.
  fences.push_back(f);
  *out = f;
  return kGpuOk;
}

GpuResult VkDev::CreateCommittedResource(GpuHeapType heap, const GpuResourceDesc* desc, uint32_t initial_state,
                                         const GpuClearValue*, GpuResource** out) {
  return create_resource(heap, desc, initial_state, false, out);
}

// Checks the description, makes the buffer or image, charges the budget, and then allocates, binds
// and maps the memory. linear is asked for by swap chains, whose buffers the CPU reads directly.
GpuResult VkDev::create_resource(GpuHeapType heap, const GpuResourceDesc* desc, uint32_t initial_state, bool linear,
                                 GpuResource** out) {
  if (!out || !desc) return kGpuInvalidArg;
  *out = nullptr;
  if (heap < kHeapDefault || heap > kHeapReadback) return kGpuInvalidArg;
  bool buffer = desc->Dimension == kDimBuffer;
  if (buffer) {
    if (desc->Width == 0 || desc->Height != 1 || desc->DepthOrArraySize != 1 || desc->MipLevels != 1 ||
        desc->Layout != kLayoutRowMajor || desc->Format != kFmtUnknown)
      return kGpuInvalidArg;
    // Upload memory is read by the GPU; read-back memory is written by it.
    if (heap == kHeapUpload && initial_state != kStateGenericRead) return kGpuInvalidArg;
    if (heap == kHeapReadback && initial_state != kStateCopyDest) return kGpuInvalidArg;
  } else if (desc->Dimension == kDimTexture2D) {
    // What feature level 11_0 allows of a 2D texture.
    // What feature level 11_0 allows of a 2D texture; 6 slices make a cube when square.
    if (desc->Width == 0 || desc->Height == 0 || desc->Width > 16384 || desc->Height > 16384 ||
        desc->DepthOrArraySize == 0 || desc->DepthOrArraySize > 2048 || desc->SampleCount != 1 ||
        heap != kHeapDefault || !format_info(desc->Format))
      return kGpuInvalidArg;
    // Block-compressed textures are sampled and copied only.
    if (format_info(desc->Format)->block > 1 && desc->Flags != kResFlagNone) return kGpuInvalidArg;
    // Several slices are sampled only.
    if (desc->DepthOrArraySize != 1 && (is_depth(desc->Format) || (desc->Flags & kResFlagAllowRenderTarget)))
      return kGpuInvalidArg;
    // Counts down with each texture that gets this far and fails the one that brings it to 0: a
    // setting of 3 lets two pass and fails the third. At 0 it is off.
    if (uint32_t& at = gpu_test_hooks().fail_texture_at; at && --at == 0) return kGpuOutOfMemory;
    // The flag and the format must agree both ways: a depth format without the flag is refused
    // just like the flag on a colour format.
    if (is_depth(desc->Format) != bool(desc->Flags & kResFlagAllowDepthStencil)) return kGpuInvalidArg;
    if ((desc->Flags & kResFlagAllowRenderTarget) && is_depth(desc->Format)) return kGpuInvalidArg;
  } else {
    return kGpuInvalidArg;
  }
  // From here on a failure calls Release(), and the destructor frees whatever was made so far.
  auto* r = new VkRes(this);
  r->desc = *desc;
  r->heap = heap;
  r->state = initial_state;
  VkMemoryRequirements mr{};
  VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  if (buffer) {
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = desc->Width;
    // The description does not say what a buffer will be used for, so it gets every use the layer
    // can put it to.
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
               VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (vkCreateBuffer(dev, &bi, nullptr, &r->buf) != VK_SUCCESS) {
      r->Release();
      return kGpuOutOfMemory;
    }
    vkGetBufferMemoryRequirements(dev, r->buf, &mr);
    if (heap != kHeapDefault) want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Cached memory, because the CPU reads from it, which is slow on uncached memory.
    if (heap == kHeapReadback) want |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  } else {
    uint32_t mips = desc->MipLevels;
    // The number of levels down to 1 by 1, by the longer side: 1024 by 512 gives 1 + 10 = 11.
    uint32_t full = 1 + uint32_t(std::floor(std::log2(double(std::max<uint64_t>(desc->Width, desc->Height)))));
    // 0 asks for the full chain, and more than that is cut down to it. The real number goes into
    // the description, since subresource arithmetic divides by it.
    if (mips == 0 || mips > full) mips = full;
    r->desc.MipLevels = uint16_t(mips);
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = r->vkfmt = is_d24s8(desc->Format) ? depth24 : format_info(desc->Format)->vk;
    ii.extent = {uint32_t(desc->Width), desc->Height, 1};
    ii.mipLevels = mips;
    ii.arrayLayers = desc->DepthOrArraySize;
    // Vulkan has to know at creation that cube views will be made. Six square slices are therefore
    // marked even if no cube view ever comes.
    r->cube = desc->DepthOrArraySize == 6 && desc->Width == desc->Height;
    if (r->cube) ii.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = linear ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (desc->Flags & kResFlagAllowRenderTarget) ii.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (desc->Flags & kResFlagAllowDepthStencil) ii.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (desc->Flags & kResFlagAllowUnorderedAccess) ii.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(dev, &ii, nullptr, &r->img) != VK_SUCCESS) {
      r->Release();
      return kGpuOutOfMemory;
    }
    vkGetImageMemoryRequirements(dev, r->img, &mr);
    if (linear) want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  }
  {
    std::lock_guard<std::recursive_mutex> g(mu);
    // The charge and r->bytes change together under the lock, so the destructor gives back exactly
    // what was taken, even when the allocation below fails.
    if (budget_used + mr.size > gpu_test_hooks().budget_bytes) {
      r->Release();
      return kGpuOutOfMemory;
    }
    budget_used += mr.size;
    r->bytes = mr.size;
  }
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = mr.size;
  ai.memoryTypeIndex = memory_type(this, mr.memoryTypeBits, want);
  if (ai.memoryTypeIndex == UINT32_MAX || vkAllocateMemory(dev, &ai, nullptr, &r->memory) != VK_SUCCESS) {
    r->Release();
    return kGpuOutOfMemory;
  }
  if (buffer) {
    vkBindBufferMemory(dev, r->buf, r->memory, 0);
    if (heap != kHeapDefault && vkMapMemory(dev, r->memory, 0, VK_WHOLE_SIZE, 0, &r->mapped) != VK_SUCCESS) {
      r->Release();
      return kGpuOutOfMemory;
    }
    std::lock_guard<std::recursive_mutex> g(mu);
    r->va = next_va;
    // Rounded up to 64 KiB, which keeps every start address aligned to that: 100 bytes advance by
    // 65536, and 65537 bytes by 131072.
    next_va += (desc->Width + 0xFFFF) & ~0xFFFFull;
    by_va[r->va] = r;
  } else {
    vkBindImageMemory(dev, r->img, r->memory, 0);
    if (linear) {
      // Only a linear image has a layout the CPU can work out: the offset of the first row and the
      // distance between rows, which may exceed width times 4.
      VkImageSubresource sub{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
      VkSubresourceLayout lay;
      vkGetImageSubresourceLayout(dev, r->img, &sub, &lay);
      void* m = nullptr;
      if (vkMapMemory(dev, r->memory, 0, VK_WHOLE_SIZE, 0, &m) != VK_SUCCESS) {
        r->Release();
        return kGpuOutOfMemory;
      }
      r->host_image = static_cast<uint8_t*>(m) + lay.offset;
      r->host_pitch = uint32_t(lay.rowPitch);
    }
  }
  *out = r;
  return kGpuOk;
}

GpuResult VkDev::CreateDescriptorHeap(GpuDescriptorHeapType type, uint32_t count, uint32_t flags,
                                      GpuDescriptorHeap** out) {
  if (!out) return kGpuInvalidArg;
  *out = nullptr;
  // Render-target and depth heaps cannot be visible to shaders, and sampler heaps are limited to
  // 2048 entries.
  if (type > kHeapDsv || count == 0 || count > 1000000 || (type == kHeapSampler && count > 2048) ||
      ((flags & kHeapFlagShaderVisible) && type >= kHeapRtv))
    return kGpuInvalidArg;
  auto* h = new VkHeap(this, type, count);
  std::lock_guard<std::mutex> g(g_heaps_mu);
  g_heaps.push_back(h);
  *out = h;
  return kGpuOk;
}

// The same for all heap types. Callers add multiples of this to a heap's start, and VkHeap::owns
// accepts exactly the addresses that result.
uint32_t VkDev::GetDescriptorHandleIncrementSize(GpuDescriptorHeapType) { return uint32_t(sizeof(Desc)); }

namespace {
// The slot a handle names in a heap of that type, emptied for a new view.
Desc* fresh_slot(GpuCpuHandle h, GpuDescriptorHeapType type, const char* what) {
  Desc* x = desc_at(h.ptr, type);
  if (!x) {
    info(2, std::string(what) + ": handle outside every heap of its type");
    return nullptr;
  }
  VkHeap* heap = heap_of(h.ptr);
  // Drops the slot's share of its old view. Recorded work that reads that view holds a share of
  // its own.
  heap->clear(*x);
  // Tells the lists that sets written from this heap may be out of date.
  bump(heap->writes);
  return x;
}
}  // namespace

void VkDev::CreateRenderTargetView(GpuResource* resource, const GpuRtvDesc* desc, GpuCpuHandle dest) {
  auto* r = static_cast<VkRes*>(resource);
  // Checked before the slot is emptied, so a refused call leaves the old descriptor in place.
  if (!r || !r->img || !(r->desc.Flags & kResFlagAllowRenderTarget)) return info(2, "CreateRenderTargetView: not a render target");
  Desc* x = fresh_slot(dest, kHeapRtv, "CreateRenderTargetView");
  if (!x) return;
  *x = {kDescRtv, r, make_view(this, r, desc ? desc->Format : 0, 0, 1, 0)};
  x->adopt(dev);
}
void VkDev::CreateDepthStencilView(GpuResource* resource, const GpuDsvDesc*, GpuCpuHandle dest) {
  auto* r = static_cast<VkRes*>(resource);
  if (!r || !r->img || !(r->desc.Flags & kResFlagAllowDepthStencil)) return info(2, "CreateDepthStencilView: not a depth buffer");
  Desc* x = fresh_slot(dest, kHeapDsv, "CreateDepthStencilView");
  if (!x) return;
  *x = {kDescDsv, r, make_view(this, r, 0, 0, 1, 0)};
  x->adopt(dev);
}
void VkDev::CreateShaderResourceView(GpuResource* resource, const GpuSrvDesc* desc, GpuCpuHandle dest) {
  Desc* x = fresh_slot(dest, kHeapCbvSrvUav, "CreateShaderResourceView");
  if (!x) return;
  auto* r = static_cast<VkRes*>(resource);
  // The kind is set before the resource is looked at: with a null resource the slot is a valid
  // view of nothing, which reads as zeros.
  x->kind = kDescSrv;
  if (!r) return;  // a null view
  if (!r->img) return info(2, "CreateShaderResourceView: buffer views are not supported");
  uint32_t fmt = desc ? desc->Format : 0;
  VkImageAspectFlags aspect = 0;
  if (is_depth(r->desc.Format)) {
    // The stencil plane is chosen by the plane number or by one of the two formats that name it.
    // Any other view of a depth texture reads its depth.
    bool stencil = desc && (desc->PlaneSlice == 1 || fmt == kFmtX24TypelessG8Uint || fmt == kFmtX32TypelessG8X24Uint);
    if (stencil && !has_stencil(r->desc.Format)) return info(2, "CreateShaderResourceView: no stencil plane");
    aspect = stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_DEPTH_BIT;
  }
  ViewShape shape;
  if (desc) shape = {desc->Shader4ComponentMapping, desc->ViewDimension};
  if (shape.dimension == kSrvDimTextureCube && !r->cube)
    return info(2, "CreateShaderResourceView: a cube view of a texture that is not 6 square slices");
  x->res = r;
  // Depth views pass no format, since the aspect already says which plane is read. A level count
  // of 0 asks for all the levels from the first one on.
  x->view = make_view(this, r, aspect ? 0 : fmt, desc ? desc->MostDetailedMip : 0,
                      desc && desc->MipLevels ? desc->MipLevels : UINT32_MAX, aspect, shape);
  if (!x->view) {
    // Without the resource, bind_arguments sees a null view and looks at no state or layout.
    x->res = nullptr;
    return info(2, "CreateShaderResourceView: the view does not fit the texture (a cube needs 6 square slices)");
  }
  x->adopt(dev);
}
void VkDev::CreateUnorderedAccessView(GpuResource* resource, const GpuUavDesc* desc, GpuCpuHandle dest) {
  auto* r = static_cast<VkRes*>(resource);
  if (r && (!r->img || !(r->desc.Flags & kResFlagAllowUnorderedAccess)))
    return info(2, "CreateUnorderedAccessView: not an unordered-access texture");
  Desc* x = fresh_slot(dest, kHeapCbvSrvUav, "CreateUnorderedAccessView");
  if (!x) return;
  x->kind = kDescUav;
  if (!r) return;
  x->res = r;
  x->view = make_view(this, r, desc ? desc->Format : 0, 0, 1, 0);
  x->adopt(dev);
}
void VkDev::CopyDescriptors(uint32_t dst_ranges, const GpuCpuHandle* dst_starts, const uint32_t* dst_sizes,
                            uint32_t src_ranges, const GpuCpuHandle* src_starts, const uint32_t* src_sizes,
                            GpuDescriptorHeapType type) {
  // di and dk walk the destination ranges independently of the source's. With destination ranges
  // of 3 and 2 and one source range of 5, the fourth descriptor goes to slot 0 of the second
  // range.
  uint32_t di = 0, dk = 0;
  VkHeap *from_heap = nullptr, *to_heap = nullptr;
  for (uint32_t si = 0; si < src_ranges; si++) {
    uint32_t sn = src_sizes ? src_sizes[si] : 1;
    for (uint32_t sk = 0; sk < sn; sk++) {
      // A loop and not a single test, so that empty destination ranges are skipped. Without a size
      // array each range is one descriptor long.
      while (di < dst_ranges && dk >= (dst_sizes ? dst_sizes[di] : 1)) {
        di++;
        dk = 0;
      }
      // Descriptors copied up to this point stay copied.
      if (di >= dst_ranges) return info(2, "CopyDescriptors: more source than destination descriptors");
      const uintptr_t fp = src_starts[si].ptr + uintptr_t(sk) * sizeof(Desc);
      const uintptr_t tp = dst_starts[di].ptr + uintptr_t(dk) * sizeof(Desc);
      from_heap = heap_holding(fp, type, from_heap);
      to_heap = heap_holding(tp, type, to_heap);
      if (!from_heap || !to_heap) return info(2, "CopyDescriptors: handle outside every heap of its type");
      Desc* from = reinterpret_cast<Desc*>(fp);
      Desc* to = reinterpret_cast<Desc*>(tp);
      // A slot that already holds the same descriptor keeps it (no reference traffic).
      if (from != to && !to->same_as(*from)) {
        *to = *from;
        bump(to_heap->writes);
      }
      dk++;
    }
  }
}
void VkDev::CreateConstantBufferView(const GpuCbvDesc* desc, GpuCpuHandle dest) {
  Desc* x = fresh_slot(dest, kHeapCbvSrvUav, "CreateConstantBufferView");
  if (!x || !desc) return;
  x->kind = kDescCbv;
  // Just noted: the address is resolved to a buffer when a draw or dispatch binds the descriptor.
  x->cbv_va = desc->BufferLocation;
  x->cbv_size = desc->SizeInBytes;
}
void VkDev::CreateSampler(const GpuSamplerDesc* s, GpuCpuHandle dest) {
  Desc* x = fresh_slot(dest, kHeapSampler, "CreateSampler");
  if (!x || !s) return;
  x->kind = kDescSampler;
  x->sampler = make_sampler(this, s->Filter, s->AddressU, s->AddressV, s->AddressW, s->MipLODBias, s->MaxAnisotropy,
                            s->ComparisonFunc, s->BorderColor, s->MinLOD, s->MaxLOD);
  x->adopt(dev);
}

GpuResult VkDev::CreateRootSignature(uint32_t, const void* blob, size_t size, GpuRootSignature** out) {
  if (!out) return kGpuInvalidArg;
  *out = nullptr;
  auto* r = new VkRoot(this);
  if (!parse_root(blob, size, &r->L)) {
    r->Release();
    info(2, "CreateRootSignature: not a serialised root signature");
    return kGpuInvalidArg;
  }
  std::string why;
  // parse_root has already made sure that no register is bound twice; this run fills in regs.
  layout_registers(r->L, r->regs, &why);
  for (auto& s : r->L.statics) {
    // The platform's three static border colours: transparent black, opaque black and opaque
    // white. Larger values count as the last.
    static const float kBorders[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1, 1}};
    r->statics.push_back(make_sampler(this, s.Filter, s.AddressU, s.AddressV, s.AddressW, s.MipLODBias,
                                      s.MaxAnisotropy, s.ComparisonFunc, kBorders[std::min<uint32_t>(s.BorderColor, 2)],
                                      s.MinLOD, s.MaxLOD));
  }
  *out = r;
  return kGpuOk;
}

namespace {
// The pipeline's descriptor-set layouts (one per register class, static samplers
// built in) and its pipeline layout, from its bindings.
GpuResult pipe_layout(VkDev* d, VkPipe* p, VkRoot* root, VkShaderStageFlags stages, std::string* why) {
  static const VkDescriptorType kTypes[4] = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                             VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
  // The layout bindings merely point at these arrays, so they have to live until the set layouts
  // have been created.
  std::deque<std::vector<VkSampler>> immutable;
  for (auto& b : p->bindings)
    for (uint32_t k = 0; b.vis == kVisAll && k < b.count; k++) {
      // -2 marks a stage for which source() found nothing, as -1 already stands for a static
      // sampler.
      int pv = -2, pp = -2;
      uint32_t iv = 0, ip = 0;
      root->source(b.cls, b.reg + k, kVisVertex, &pv, &iv);
      root->source(b.cls, b.reg + k, kVisPixel, &pp, &ip);
      // Both stages share one binding, which can hold one descriptor. If t0 comes from parameter 1
      // for the vertex stage and parameter 2 for the pixel stage, it cannot serve both.
      if (pv != -2 && pp != -2 && (pv != pp || iv != ip)) {
        *why = std::string("both stages read ") + kClassLetters[b.cls] + std::to_string(b.reg + k) +
               ", which the root signature binds apart for each";
        return kGpuInvalidArg;
      }
    }
  // A constant-buffer binding fed only by root parameters is dynamic, while the
  // device allows that many.
  auto root_fed = [&](const PipeBinding& b) {
    for (uint32_t k = 0; k < b.count; k++) {
      int param = -1;
      uint32_t index = 0;
      if (!root->source(kRegB, b.reg + k, b.vis, &param, &index) || param < 0 ||
          root->L.params[size_t(param)].type == kRootTable)
        return false;
    }
    return true;
  };
  uint32_t dynamic = 0;
  for (auto& b : p->bindings)
    if (b.cls == kRegB && root_fed(b)) dynamic += b.count;
  // All or none: beyond the device's limit every root buffer is written into its set as an
  // ordinary one, which bind_arguments handles by writing a new set for each draw.
  const bool use_dynamic = dynamic <= d->limits.maxDescriptorSetUniformBuffersDynamic;
  std::vector<std::pair<uint32_t, uint32_t>> dyn_order;  // (binding, element) of each dynamic descriptor
  for (uint32_t c = 0; c < 4; c++) {
    std::vector<VkDescriptorSetLayoutBinding> lb;
    for (auto& b : p->bindings) {
      if (b.cls != c) continue;
      VkDescriptorSetLayoutBinding x{b.reg, kTypes[c], b.count, stages, nullptr};
      if (c == kRegB && use_dynamic && root_fed(b)) {
        x.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        for (uint32_t k = 0; k < b.count; k++) dyn_order.push_back({b.reg, k});
      }
      if (c == kRegS) {
        // Static samplers live in the layout; a binding is all static or all not.
        std::vector<VkSampler> fixed;
        for (uint32_t k = 0; k < b.count; k++) {
          int param = 0;
          uint32_t index = 0;
          if (root->source(c, b.reg + k, b.vis, &param, &index) && param < 0) fixed.push_back(root->statics[index]);
        }
        // Vulkan takes immutable samplers for a whole binding or not at all.
        if (!fixed.empty() && fixed.size() != b.count) {
          *why = "a sampler array mixes static and table samplers";
          return kGpuInvalidArg;
        }
        if (!fixed.empty()) {
          immutable.push_back(fixed);
          x.pImmutableSamplers = immutable.back().data();
        }
      }
      lb.push_back(x);
    }
    for (auto& b : p->bindings) {
      if (b.cls != c) continue;
      for (uint32_t k = 0; k < b.count; k++) {
        int param = -1;
        uint32_t index = 0;
        // Static samplers answer with param = -1 and are left out, as there is nothing to write
        // for them at draw time. An unknown size gets the largest window.
        if (root->source(c, b.reg + k, b.vis, &param, &index) && param >= 0)
          p->sources[c].push_back({b.reg, k, param, index, b.bytes ? std::min(b.bytes, kRootViewBytes) : kRootViewBytes});
      }
    }
    for (auto& e : p->sources[c])
      if (root->L.params[size_t(e.param)].type == kRootTable &&
          std::find(p->table_params[c].begin(), p->table_params[c].end(), e.param) == p->table_params[c].end()) {
        p->table_params[c].push_back(e.param);
        // Kept as bits so that a draw can test all its tables against the changed ones in one
        // step.
        p->table_mask |= 1ull << e.param;
      }
    if ((c == kRegT || c == kRegU) && !p->sources[c].empty()) p->reads_images = true;
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = uint32_t(lb.size());
    li.pBindings = lb.data();
    // Everything that makes two set layouts interchangeable: the class, and for each binding its
    // register, type, count and stages.
    std::vector<uint32_t> key{c};
    bool shareable = true;
    for (auto& x : lb) {
      shareable &= !x.pImmutableSamplers;
      key.insert(key.end(), {x.binding, uint32_t(x.descriptorType), x.descriptorCount, uint32_t(x.stageFlags)});
    }
    // Held across the search and the creation, so two threads making pipelines of one shape end up
    // with the same layout.
    std::lock_guard<std::mutex> g(d->layouts_mu);
    auto it = shareable ? d->set_layouts.find(key) : d->set_layouts.end();
    if (it != d->set_layouts.end()) {
      p->sets[c] = it->second.set, p->set_serials[c] = it->second.serial;
      continue;
    }
    if (vkCreateDescriptorSetLayout(d->dev, &li, nullptr, &p->sets[c]) != VK_SUCCESS) return kGpuOutOfMemory;
    // A layout found above brings its old serial along, so that sets kept for one pipeline are
    // found again by the next.
    p->set_serials[c] = next_serial();
    if (shareable && d->set_layouts.size() < VkDev::kSharedLayoutsMax)
      d->set_layouts[key] = {p->sets[c], p->set_serials[c]};
    else
      p->own_sets[c] = true;
  }
  // Dynamic offsets are given in binding order, then element order.
  std::sort(dyn_order.begin(), dyn_order.end());
  for (auto& e : p->sources[kRegB]) {
    auto it = std::find(dyn_order.begin(), dyn_order.end(), std::make_pair(e.binding, e.k));
    if (it != dyn_order.end()) e.dyn = int(it - dyn_order.begin());
  }
  p->dyn_count = uint32_t(dyn_order.size());
  VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  // Four sets in every layout, even when a class has no bindings, so that the set number equals
  // the register class.
  pli.setLayoutCount = 4;
  pli.pSetLayouts = p->sets;
  // A pipeline layout made of shared sets alone can be shared itself. One with a set of its own
  // would outlive that set in the map.
  const bool shared = !p->own_sets[0] && !p->own_sets[1] && !p->own_sets[2] && !p->own_sets[3];
  std::vector<uint64_t> key(p->set_serials, p->set_serials + 4);
  std::lock_guard<std::mutex> g(d->layouts_mu);
  if (auto it = shared ? d->pipe_layouts.find(key) : d->pipe_layouts.end(); it != d->pipe_layouts.end()) {
    p->layout = it->second;
    return kGpuOk;
  }
  if (vkCreatePipelineLayout(d->dev, &pli, nullptr, &p->layout) != VK_SUCCESS) return kGpuOutOfMemory;
  if (shared && d->pipe_layouts.size() < VkDev::kSharedLayoutsMax)
    d->pipe_layouts[key] = p->layout;
  else
    p->own_layout = true;
  return kGpuOk;
}
}  // namespace

namespace {
// The first register the shader reads that the root signature leaves unbound ("" for none).
std::string unbound_register(const VkRoot* root, const GpuShaderReflection& refl) {
  for (auto& res : refl.resources)
    for (uint32_t k = 0; k < res.count; k++)
      if (!root->binds(res.reg_class, res.reg + k))
        return std::string("shader reads ") + kClassLetters[res.reg_class] + std::to_string(res.reg + k) +
               ", which the root signature does not bind";
  return "";
}
}  // namespace

GpuResult VkDev::CreateComputePipelineState(const GpuComputePipelineDesc* desc, GpuPipelineState** out) {
  if (!out) return kGpuInvalidArg;
  *out = nullptr;
  auto refuse = [](const std::string& why) {
    info(2, "CreateComputePipelineState: " + why);
    return kGpuInvalidArg;
  };
  if (!desc || !desc->pRootSignature || !desc->CS.pShaderBytecode) return refuse("no root signature or compute shader");
  auto* root = static_cast<VkRoot*>(desc->pRootSignature);
  std::vector<uint32_t> code;
  GpuShaderReflection refl;
  std::string why;
  // Reads the container back and validates it, so bytecode that is damaged gets no further than
  // this.
  if (!gpu_container_read(desc->CS.pShaderBytecode, desc->CS.BytecodeLength, &code, &refl, &why)) return refuse(why);
  if (refl.stage != 2) return refuse("shader of the wrong stage");
  auto* p = new VkPipe(this);
  p->compute = true;
  why = unbound_register(root, refl);
  if (!why.empty()) {
    p->Release();
    return refuse(why);
  }
  for (auto& res : refl.resources) p->bindings.push_back({res.reg_class, res.reg, res.count, kVisAll, res.bytes});
  if (GpuResult r = pipe_layout(this, p, root, VK_SHADER_STAGE_COMPUTE_BIT, &why); gpu_failed(r)) {
    p->Release();
    return r == kGpuInvalidArg ? refuse(why) : r;
  }
  VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  mi.codeSize = code.size() * 4;
  mi.pCode = code.data();
  VkShaderModule mod = VK_NULL_HANDLE;
  if (vkCreateShaderModule(dev, &mi, nullptr, &mod) != VK_SUCCESS) {
    p->Release();
    return kGpuFail;
  }
  VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = mod;
  ci.stage.pName = "main";
  ci.layout = p->layout;
  VkResult vr = vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &ci, nullptr, &p->pipe);
  // The pipeline keeps what it needs, so the module can go whether or not the creation succeeded.
  vkDestroyShaderModule(dev, mod, nullptr);
  if (vr != VK_SUCCESS) {
    p->pipe = VK_NULL_HANDLE;
    p->Release();
    return kGpuFail;
  }
  // The reference is taken only now: the destructor of a pipeline that failed earlier finds null
  // and releases nothing.
  p->root = root;
  root->AddRef();
  *out = p;
  return kGpuOk;
}

// One Vulkan pipeline of a recipe for the depth attachment format it is drawn with.
VkPipeline build_graphics(VkDev* d, const GraphicsRecipe& g, VkPipelineLayout layout, VkFormat depth,
                          VkPipelineCache cache) {
  VkShaderModule mods[2] = {};
  VkPipelineShaderStageCreateInfo st[2] = {};
  for (uint32_t s = 0; s < g.nstages; s++) {
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = g.code[s].size() * 4;
    mi.pCode = g.code[s].data();
    vkCreateShaderModule(d->dev, &mi, nullptr, &mods[s]);
    st[s] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    st[s].stage = s == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    st[s].module = mods[s];
    st[s].pName = "main";
  }
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vi.vertexBindingDescriptionCount = uint32_t(g.binds.size());
  vi.pVertexBindingDescriptions = g.binds.data();
  vi.vertexAttributeDescriptionCount = uint32_t(g.attrs.size());
  vi.pVertexAttributeDescriptions = g.attrs.data();
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  // Just the class of topology. The exact one, such as a strip, is dynamic state set by each draw.
  ia.topology = g.desc.PrimitiveTopologyType == kTopoTypePoint  ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                : g.desc.PrimitiveTopologyType == kTopoTypeLine ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
                                                               : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vps.viewportCount = 1;
  vps.scissorCount = 1;
  const GpuRasterizerDesc& rs = g.desc.RasterizerState;
  VkPipelineRasterizationDepthClipStateCreateInfoEXT clip{
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_DEPTH_CLIP_STATE_CREATE_INFO_EXT};
  clip.depthClipEnable = rs.DepthClipEnable ? VK_TRUE : VK_FALSE;
  VkPipelineRasterizationStateCreateInfo ra{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  ra.pNext = &clip;
  // The opposite of clipping: the platform clamps the depth of what it does not clip.
  ra.depthClampEnable = rs.DepthClipEnable ? VK_FALSE : VK_TRUE;
  ra.polygonMode = rs.FillMode == kFillWireframe ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
  ra.cullMode = rs.CullMode == kCullFront ? VK_CULL_MODE_FRONT_BIT : rs.CullMode == kCullBack ? VK_CULL_MODE_BACK_BIT : 0;
  ra.frontFace = rs.FrontCounterClockwise ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
  ra.depthBiasEnable = rs.DepthBias || rs.SlopeScaledDepthBias ? VK_TRUE : VK_FALSE;
  ra.depthBiasConstantFactor = float(rs.DepthBias);
  ra.depthBiasClamp = rs.DepthBiasClamp;
  ra.depthBiasSlopeFactor = rs.SlopeScaledDepthBias;
  ra.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkSampleMask mask = g.desc.SampleMask;
  ms.pSampleMask = &mask;
  const GpuDepthStencilDesc& dsd = g.desc.DepthStencilState;
  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  ds.depthTestEnable = dsd.DepthEnable ? VK_TRUE : VK_FALSE;
  // Without the depth test nothing is written either, whatever the write mask says.
  ds.depthWriteEnable = dsd.DepthEnable && dsd.DepthWriteMask ? VK_TRUE : VK_FALSE;
  ds.depthCompareOp = compare_op(dsd.DepthFunc);
  ds.stencilTestEnable = dsd.StencilEnable ? VK_TRUE : VK_FALSE;
  auto sop = [&](const GpuStencilOpDesc& o) {
    // Vulkan's order is fail, pass, depth fail, which differs from the order the platform's fields
    // come in. The reference of 0 is replaced by the dynamic one at each draw.
    return VkStencilOpState{stencil_op(o.StencilFailOp), stencil_op(o.StencilPassOp), stencil_op(o.StencilDepthFailOp),
                            compare_op(o.StencilFunc), dsd.StencilReadMask, dsd.StencilWriteMask, 0};
  };
  ds.front = sop(dsd.FrontFace);
  ds.back = sop(dsd.BackFace);
  VkPipelineColorBlendAttachmentState cba[8] = {};
  for (uint32_t i = 0; i < g.desc.NumRenderTargets; i++) {
    // Without independent blending the first target's settings hold for all of them.
    const GpuRenderTargetBlend& b = g.desc.BlendState.RenderTarget[g.desc.BlendState.IndependentBlendEnable ? i : 0];
    cba[i].blendEnable = b.BlendEnable ? VK_TRUE : VK_FALSE;
    cba[i].srcColorBlendFactor = blend_factor(b.SrcBlend);
    cba[i].dstColorBlendFactor = blend_factor(b.DestBlend);
    cba[i].colorBlendOp = blend_op(b.BlendOp);
    cba[i].srcAlphaBlendFactor = blend_factor(b.SrcBlendAlpha);
    cba[i].dstAlphaBlendFactor = blend_factor(b.DestBlendAlpha);
    cba[i].alphaBlendOp = blend_op(b.BlendOpAlpha);
    cba[i].colorWriteMask = b.RenderTargetWriteMask & 0xF;
  }
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = g.desc.NumRenderTargets;
  cb.pAttachments = cba;
  VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
                          VK_DYNAMIC_STATE_STENCIL_REFERENCE, VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE};
  VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dy.dynamicStateCount = g.binds.empty() ? 4 : 5;  // the stride only with vertex buffers
  dy.pDynamicStates = dyn;
  VkFormat colors[8] = {};
  for (uint32_t i = 0; i < g.desc.NumRenderTargets; i++) {
    const FormatInfo* fi = format_info(g.desc.RTVFormats[i]);
    colors[i] = fi ? fi->vk : VK_FORMAT_UNDEFINED;
  }
  VkPipelineRenderingCreateInfo rci{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rci.colorAttachmentCount = g.desc.NumRenderTargets;
  rci.pColorAttachmentFormats = colors;
  rci.depthAttachmentFormat = depth;
  // The combined formats are given for both planes, because begin_rendering attaches the same view
  // as depth and stencil.
  if (depth == VK_FORMAT_D24_UNORM_S8_UINT || depth == VK_FORMAT_D32_SFLOAT_S8_UINT) rci.stencilAttachmentFormat = depth;
  VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gi.pNext = &rci;
  gi.stageCount = g.nstages;
  gi.pStages = st;
  gi.pVertexInputState = &vi;
  gi.pInputAssemblyState = &ia;
  gi.pViewportState = &vps;
  gi.pRasterizationState = &ra;
  gi.pMultisampleState = &ms;
  gi.pDepthStencilState = &ds;
  gi.pColorBlendState = &cb;
  gi.pDynamicState = &dy;
  gi.layout = layout;
  VkPipeline out = VK_NULL_HANDLE;
  VkResult vr = vkCreateGraphicsPipelines(d->dev, cache, 1, &gi, nullptr, &out);
  // Modules that were not made are null and skipped; the others are no longer needed once the
  // pipeline was built.
  for (auto m : mods)
    if (m) vkDestroyShaderModule(d->dev, m, nullptr);
  return vr == VK_SUCCESS ? out : VK_NULL_HANDLE;
}

VkPipeline VkPipe::for_depth(VkFormat format) {
  // Needs no lock, as neither the described format nor the recipe changes after creation.
  if (format == depth || !recipe) return pipe;
  std::lock_guard<std::mutex> g(variants_mu);
  for (auto& v : variants)
    if (v.first == format) return v.second;
  // Built under the lock, so two lists that need the same variant do not both make it. A failure
  // is not remembered, and the next draw tries again.
  VkPipeline made = build_graphics(d, *recipe, layout, format, VK_NULL_HANDLE);
  if (made) variants.push_back({format, made});
  return made;
}

GpuResult VkDev::create_graphics(const GpuPipelineDesc* desc, VkPipelineCache cache, GpuPipelineState** out) {
  if (!out) return kGpuInvalidArg;
  *out = nullptr;
  auto refuse = [](const std::string& why) {
    info(2, "CreateGraphicsPipelineState: " + why);
    return kGpuInvalidArg;
  };
  if (!desc || !desc->pRootSignature || !desc->VS.pShaderBytecode) return refuse("no root signature or vertex shader");
  auto* root = static_cast<VkRoot*>(desc->pRootSignature);
  std::vector<uint32_t> code[2];
  GpuShaderReflection refl[2];
  const GpuShaderBytecode* stages[2] = {&desc->VS, &desc->PS};
  // The pixel shader is optional: a pipeline that only writes depth has one stage.
  uint32_t nstages = desc->PS.pShaderBytecode ? 2 : 1;
  for (uint32_t s = 0; s < nstages; s++) {
    std::string why;
    if (!gpu_container_read(stages[s]->pShaderBytecode, stages[s]->BytecodeLength, &code[s], &refl[s], &why))
      return refuse(why);
    // Stage numbers in the reflection follow the loop: 0 vertex, 1 pixel.
    if (refl[s].stage != s) return refuse("shader of the wrong stage");
    why = unbound_register(root, refl[s]);
    if (!why.empty()) return refuse(why);
  }
  // The bindings both stages read (one per register, or per array of registers).
  std::vector<PipeBinding> bindings;
  for (uint32_t s = 0; s < nstages; s++)
    for (auto& res : refl[s].resources) {
      auto same = std::find_if(bindings.begin(), bindings.end(),
                               [&](const PipeBinding& b) { return b.cls == res.reg_class && b.reg == res.reg; });
      if (same == bindings.end()) {
        bindings.push_back(
            {res.reg_class, res.reg, res.count, s == 0 ? uint32_t(kVisVertex) : uint32_t(kVisPixel), res.bytes});
        continue;
      }
      if (same->count != res.count) return refuse("the stages read one register as arrays of different sizes");
      // A register that both stages read becomes one binding seen by both. If the vertex shader
      // declares 64 bytes of b0 and the pixel shader 256, the binding spans 256.
      if (same->vis != (s == 0 ? uint32_t(kVisVertex) : uint32_t(kVisPixel))) same->vis = kVisAll;
      // Both stages' declarations fit in the range bound.
      same->bytes = same->bytes && res.bytes ? std::max(same->bytes, res.bytes) : 0;
    }
  if (desc->NumRenderTargets > 8 || desc->SampleCount > 1) return refuse("render targets or samples out of range");
  std::vector<VkVertexInputAttributeDescription> attrs;
  std::vector<VkVertexInputBindingDescription> binds;
  auto* p = new VkPipe(this);
  p->bindings = bindings;
  std::string why;
  if (GpuResult r = pipe_layout(this, p, root, VK_SHADER_STAGE_ALL_GRAPHICS, &why); gpu_failed(r)) {
    p->Release();
    return r == kGpuInvalidArg ? refuse(why) : r;
  }
  // Driven by what the shader reads: elements of the layout it does not use are left out, while an
  // input without an element is an error.
  for (auto& in : refl[0].inputs) {
    const GpuInputElement* e = nullptr;
    for (uint32_t i = 0; i < desc->NumElements; i++) {
      std::string n = desc->pInputElementDescs[i].SemanticName ? desc->pInputElementDescs[i].SemanticName : "";
      // The reflection holds semantics in upper case, so the layout's names are raised to match.
      for (char& c : n) c = char(std::toupper(uint8_t(c)));
      if (n == in.semantic && desc->pInputElementDescs[i].SemanticIndex == in.index) e = &desc->pInputElementDescs[i];
    }
    const FormatInfo* fi = e ? format_info(e->Format) : nullptr;
    if (!e || !fi || e->InputSlot >= 16) {
      p->Release();
      return refuse("vertex input " + in.semantic + std::to_string(in.index) + " is not in the input layout");
    }
    attrs.push_back({in.location, e->InputSlot, fi->vk, e->AlignedByteOffset});
    // Each slot is one Vulkan binding, however many elements it feeds. The stride is 0 here
    // because draws supply it together with the buffer.
    if (std::find(p->slots.begin(), p->slots.end(), e->InputSlot) == p->slots.end()) {
      p->slots.push_back(e->InputSlot);
      binds.push_back({e->InputSlot, 0, e->InputSlotClass ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX});
    }
  }
  auto* g = new GraphicsRecipe;
  p->recipe.reset(g);
  for (uint32_t s = 0; s < nstages; s++) g->code[s] = std::move(code[s]);
  g->nstages = nstages;
  g->attrs = std::move(attrs);
  g->binds = std::move(binds);
  // The caller's shader, layout and root pointers are good only during this call, so they are
  // cleared in the copy that later variants are built from.
  g->desc = *desc;
  g->desc.pRootSignature = nullptr;
  g->desc.VS = g->desc.PS = {};
  g->desc.pInputElementDescs = nullptr;
  g->desc.NumElements = 0;
  p->color_count = desc->NumRenderTargets;
  p->depth = depth_attachment_format(this, desc->DSVFormat);
  p->pipe = build_graphics(this, *g, p->layout, p->depth, cache);
  // Taken from the caller's description, since the recipe's copy has lost the shaders and elements
  // the hash covers.
  p->desc_hash = pipeline_desc_hash(*desc);
  VkResult vr = p->pipe ? VK_SUCCESS : VK_ERROR_INITIALIZATION_FAILED;
  if (vr != VK_SUCCESS) {
    p->pipe = VK_NULL_HANDLE;
    p->Release();
    return kGpuFail;
  }
  p->root = root;
  root->AddRef();
  *out = p;
  return kGpuOk;
}

// Pipeline libraries: names with the hash of the description they were stored under,
// and a Vulkan pipeline cache. File: "TWPL", version, the device's cache UUID, the
// driver version, the compiler stamp, an FNV-1a 64 of everything after it, then the
// entries {name length, name in UTF-32, hash} and the cache data.
namespace {

uint64_t fnv64(const void* p, size_t n, uint64_t h = 0xCBF29CE484222325ull) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  // Passing an earlier result as h continues it over further bytes.
  for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001B3ull;
  return h;
}

constexpr uint32_t kLibVersion = 1;

struct LibHead {
  // The head is written and read as raw memory. All but the checksum identify the device, driver
  // and compiler, and a difference in any of them makes load() refuse the file.
  char magic[4];
  uint32_t version;
  uint8_t uuid[VK_UUID_SIZE];
  uint32_t driver;
  char stamp[64];
  uint64_t sum;
};

struct VkLibrary final : GpuPipelineLibrary {
  VkDev* d;
  VkPipelineCache cache = VK_NULL_HANDLE;
  // Names in the order they were stored, each with the hash of its pipeline's description.
  std::vector<std::pair<std::wstring, uint64_t>> entries;
  explicit VkLibrary(VkDev* dev) : d(dev) { d->AddRef(); }
  ~VkLibrary() override {
    if (cache) vkDestroyPipelineCache(d->dev, cache, nullptr);
    d->Release();
  }
  GpuResult StorePipeline(const wchar_t* name, GpuPipelineState* pipeline) override {
    if (!name || !pipeline) return kGpuInvalidArg;
    for (auto& e : entries)
      if (e.first == name) return kGpuInvalidArg;  // the platform's "already exists"
    // What is noted is the hash, not the pipeline, so the library holds no reference to it.
    entries.push_back({name, static_cast<VkPipe*>(pipeline)->desc_hash});
    return kGpuOk;
  }
  GpuResult LoadGraphicsPipeline(const wchar_t* name, const GpuPipelineDesc* desc, GpuPipelineState** out) override {
    if (!out) return kGpuInvalidArg;
    *out = nullptr;
    for (auto& e : entries)
      if (e.first == name) {
        // A name stored for another description is refused, so a changed pipeline is not taken for
        // the stored one. The pipeline itself is created anew, with the Vulkan cache to shorten
        // the compiling.
        if (!desc || e.second != pipeline_desc_hash(*desc)) return kGpuInvalidArg;
        return d->create_graphics(desc, cache, out);
      }
    return kGpuInvalidArg;  // not found
  }
  std::vector<uint8_t> bytes() {
    std::vector<uint8_t> body;
    auto put = [&](const void* p, size_t n) {
      body.insert(body.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    uint32_t n = uint32_t(entries.size());
    put(&n, 4);
    for (auto& e : entries) {
      uint32_t len = uint32_t(e.first.size());
      put(&len, 4);
      for (wchar_t c : e.first) {
        // Characters are written as 32 bits each, whatever the width of wchar_t.
        uint32_t u = uint32_t(c);
        put(&u, 4);
      }
      put(&e.second, 8);
    }
    size_t data = 0;
    vkGetPipelineCacheData(d->dev, cache, &data, nullptr);
    std::vector<uint8_t> cd(data);
    if (data) vkGetPipelineCacheData(d->dev, cache, &data, cd.data());
    // The size is read after the second call, which may have returned less than the first
    // announced.
    uint64_t dn = data;
    put(&dn, 8);
    put(cd.data(), data);
    LibHead h = head();
    // The checksum covers the body; the head is compared field by field when loading.
    h.sum = fnv64(body.data(), body.size());
    std::vector<uint8_t> out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  LibHead head() const {
    LibHead h{};
    std::memcpy(h.magic, "TWPL", 4);
    h.version = kLibVersion;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(d->pd, &props);
    std::memcpy(h.uuid, props.pipelineCacheUUID, VK_UUID_SIZE);
    h.driver = props.driverVersion;
    // Cut to 63 characters and a terminator. The same cut is applied when loading, so a longer
    // stamp still matches itself.
    std::snprintf(h.stamp, sizeof h.stamp, "%s", gpu_compiler_stamp());
    return h;
  }
  size_t GetSerializedSize() override { return bytes().size(); }
  GpuResult Serialize(void* data, size_t size) override {
    std::vector<uint8_t> b = bytes();
    // The bytes are built afresh and the size checked again, since the cache may have grown after
    // GetSerializedSize was asked.
    if (!data || size < b.size()) return kGpuInvalidArg;
    std::memcpy(data, b.data(), b.size());
    return kGpuOk;
  }
  // False when the bytes are damaged or were made elsewhere.
  bool load(const uint8_t* p, size_t size, const uint8_t** cache_data, size_t* cache_size) {
    LibHead want = head(), got;
    if (size < sizeof got) return false;
    std::memcpy(&got, p, sizeof got);
    if (std::memcmp(got.magic, want.magic, 4) || got.version != want.version ||
        std::memcmp(got.uuid, want.uuid, VK_UUID_SIZE) || got.driver != want.driver ||
        std::memcmp(got.stamp, want.stamp, sizeof want.stamp))
      return false;
    const uint8_t* b = p + sizeof got;
    size_t left = size - sizeof got;
    // Checked before any count is read, so damaged entries are not parsed.
    if (fnv64(b, left) != got.sum) return false;
    auto take = [&](void* o, size_t n) {
      if (left < n) return false;
      std::memcpy(o, b, n);
      b += n, left -= n;
      return true;
    };
    uint32_t n = 0;
    // An entry takes at least 12 bytes, 4 for the name's length and 8 for the hash, so a count
    // beyond left / 12 cannot be true.
    if (!take(&n, 4) || n > left / 12) return false;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t len = 0;
      // Checked before the string is made, so that its size is bounded by the bytes that are
      // there.
      if (!take(&len, 4) || len > left / 4) return false;
      std::wstring name(len, L' ');
      for (uint32_t k = 0; k < len; k++) {
        uint32_t u;
        if (!take(&u, 4)) return false;
        name[k] = wchar_t(u);
      }
      uint64_t hash;
      if (!take(&hash, 8)) return false;
      entries.push_back({name, hash});
    }
    uint64_t dn = 0;
    // The cache data must fill the rest exactly. The pointer given back leads into the caller's
    // bytes, which must stay until the Vulkan cache has been made from them.
    if (!take(&dn, 8) || dn != left) return false;
    *cache_data = b, *cache_size = size_t(dn);
    return true;
  }
};

}  // namespace

GpuResult VkDev::CreatePipelineLibrary(const void* blob, size_t size, GpuPipelineLibrary** out) {
  if (!out) return kGpuInvalidArg;
  *out = nullptr;
  auto* lib = new VkLibrary(this);
  const uint8_t* data = nullptr;
  size_t data_size = 0;
  // A size of 0 asks for an empty library and skips the loading.
  if (size && (!blob || !lib->load(static_cast<const uint8_t*>(blob), size, &data, &data_size))) {
    lib->Release();
    return kGpuInvalidArg;  // the platform's "driver or adapter changed / corrupt"
  }
  VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  ci.initialDataSize = data_size;
  ci.pInitialData = data;
  if (vkCreatePipelineCache(dev, &ci, nullptr, &lib->cache) != VK_SUCCESS) {
    lib->cache = VK_NULL_HANDLE;
    lib->Release();
    return kGpuFail;
  }
  *out = lib;
  return kGpuOk;
}

GpuResult gpu_serialize_root_signature(const GpuRootSignatureDesc* desc, uint32_t version, GpuBlob** blob,
                                       GpuBlob** error) {
  if (blob) *blob = nullptr;
  if (error) *error = nullptr;
  // Ends a refusal: the reason goes into the error blob with a closing zero byte, when the caller
  // asked for one.
  auto fail = [&](const std::string& why) {
    if (error) {
      *error = new GpuBlob;
      (*error)->bytes.assign(why.begin(), why.end());
      (*error)->bytes.push_back(0);
    }
    return kGpuInvalidArg;
  };
  if (!desc || !blob) return kGpuInvalidArg;
  if (version != kRootSigVersion1_0) return fail("only root signature version 1.0 is supported");
  if (desc->NumParameters > 64 || desc->NumStaticSamplers > 32) return fail("too many parameters or static samplers");
  RootLayout L;
  L.flags = desc->Flags;
  // The platform's cost of a root signature, at most 64: a table costs 1, a root buffer 2 and each
  // constant 1. Two tables, one buffer and 16 constants make 20.
  uint32_t dwords = 0;
  for (uint32_t i = 0; i < desc->NumParameters; i++) {
    const GpuRootParameter& p = desc->pParameters[i];
    RootParam q{p.ParameterType, p.ShaderRegister, p.RegisterSpace, p.Num32BitValues, p.ShaderVisibility, {}};
    if (p.ShaderVisibility > kVisPixel) return fail("parameter " + std::to_string(i) + ": bad shader visibility");
    switch (p.ParameterType) {
      case kRootTable:
        if (p.NumDescriptorRanges == 0 || p.NumDescriptorRanges > 32 || !p.pDescriptorRanges)
          return fail("parameter " + std::to_string(i) + ": a table needs 1 to 32 ranges");
        for (uint32_t k = 0; k < p.NumDescriptorRanges; k++) {
          const GpuDescriptorRange& r = p.pDescriptorRanges[k];
          if (r.RangeType > kRangeSampler || r.NumDescriptors == 0 || r.NumDescriptors > 1024 ||
              r.BaseShaderRegister + r.NumDescriptors > 1024)
            return fail("parameter " + std::to_string(i) + ": bad descriptor range");
          // The platform forbids samplers beside other descriptors in one table.
          if ((r.RangeType == kRangeSampler) != (p.pDescriptorRanges[0].RangeType == kRangeSampler))
            return fail("parameter " + std::to_string(i) + ": samplers mixed with other descriptors in one table");
          q.ranges.push_back(r);
        }
        dwords += 1;
        break;
      case kRootConstants:
        if (p.Num32BitValues == 0 || p.Num32BitValues > 64) return fail("parameter " + std::to_string(i) + ": bad constant count");
        if (p.ShaderRegister >= 1024) return fail("parameter " + std::to_string(i) + ": bad register");
        dwords += p.Num32BitValues;
        break;
      case kRootCbv:
      case kRootSrv:
      case kRootUav:
        if (p.ShaderRegister >= 1024) return fail("parameter " + std::to_string(i) + ": bad register");
        dwords += 2;
        break;
      default: return fail("parameter " + std::to_string(i) + ": unknown parameter type");
    }
    L.params.push_back(q);
  }
  if (dwords > 64) return fail("root signature larger than 64 DWORDs");
  for (uint32_t i = 0; i < desc->NumStaticSamplers; i++) {
    if (desc->pStaticSamplers[i].ShaderRegister >= 1024) return fail("static sampler: bad register");
    L.statics.push_back(desc->pStaticSamplers[i]);
  }
  // Only the check is wanted here; the register lists are filled again when the signature is
  // created from the blob.
  std::vector<uint32_t> regs[4];
  std::string why;
  if (!layout_registers(L, regs, &why)) return fail(why);
  auto* b = new GpuBlob;
  // The order of everything from here on must stay the same as the one parse_root reads.
  b->bytes = {'R', 'T', 'S', '0'};
  put(b->bytes, L.flags);
  put(b->bytes, uint32_t(L.params.size()));
  for (auto& q : L.params) {
    put(b->bytes, q.type);
    put(b->bytes, q.reg);
    put(b->bytes, q.space);
    put(b->bytes, q.count);
    put(b->bytes, q.visibility);
    put(b->bytes, uint32_t(q.ranges.size()));
    for (auto& r : q.ranges) put(b->bytes, r);
  }
  put(b->bytes, uint32_t(L.statics.size()));
  for (auto& s : L.statics) put(b->bytes, s);
  *blob = b;
  return kGpuOk;
}

// ---- swap chain and factory ----------------------------------------------------------
namespace {

// How long a present waits for its frame's work (a loaded machine's CPU driver can
// take seconds for one frame).
constexpr uint64_t kPresentWaitNs = 10'000'000'000ull;

// Two linear images that the window reads straight from memory. Present waits for the GPU, hands
// the image to the target's callback, keeps the pace asked for and switches to the other image.
struct VkSwap final : DeviceChild<GpuSwapChain> {
  VkQ* q = nullptr;
  GpuPresentTarget target{};
  GpuSwapChainDesc desc{};
  VkRes* buffers[2] = {};
  uint32_t index = 0;
  // When the last frame was due or shown; the next one is paced from it.
  std::chrono::steady_clock::time_point last{};
  uint64_t dropped = 0;  // frames not shown
  explicit VkSwap(VkDev* dev) : DeviceChild(dev) {}
  ~VkSwap() override {
    for (auto* b : buffers)
      if (b) b->Release();
    if (q) q->Release();
    d->Release();
  }
  GpuResult GetBuffer(uint32_t i, GpuResource** out) override {
    if (!out) return kGpuInvalidArg;
    *out = nullptr;
    if (i >= 2) return kGpuInvalidCall;
    // The caller gets a reference of its own and must release it.
    buffers[i]->AddRef();
    *out = buffers[i];
    return kGpuOk;
  }
  uint32_t GetCurrentBackBufferIndex() override { return index; }
  GpuResult Present(uint32_t sync, uint32_t flags) override {
    if (d->take_failure() || d->removed.load()) return kGpuDeviceRemoved;
    if (sync > 4) return kGpuInvalidCall;
    if ((flags & kPresentAllowTearing) && (sync != 0 || !(desc.Flags & kSwapFlagAllowTearing))) {
      info(2, "Present: tearing asked of a swap chain made without it, or with a sync interval");
      return kGpuInvalidCall;
    }
    VkRes* b = buffers[index];
    // Refused before anything is waited for: the barrier into this state is what makes the pixels
    // visible to the CPU.
    if (b->state != kStatePresent) {
      info(2, "Present: the back buffer is not in the present state");
      return kGpuInvalidCall;
    }
    // The queue's work so far ends in this buffer's present state: once it is done
    // the window reads the image's memory. The wait takes no lock (the device's other
    // users go on meanwhile) and is long: a frame is dropped only when its work is
    // held or does not end at all, and then it is said.
    bool held, done = false;
    uint64_t want;
    {
      std::lock_guard<std::recursive_mutex> g(d->mu);
      held = d->held;
      // The submissions up to this moment include all the drawing into this buffer. Later ones
      // need not be waited for.
      want = d->submitted;
    }
    // Held work will not finish until it is let go, so waiting for it would only use up the full
    // ten seconds.
    if (!held) {
      VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      wi.semaphoreCount = 1;
      wi.pSemaphores = &d->serial_sem;
      wi.pValues = &want;
      done = vkWaitSemaphores(d->dev, &wi, kPresentWaitNs) == VK_SUCCESS;
    }
    if (!done) {
      const uint64_t n = ++dropped;
      info(1, "Present: the frame's work was not done, the frame was not shown");
      // The first 8 drops are printed and then every hundredth, so a stuck device does not flood
      // the output.
      if (n <= 8 || n % 100 == 0)
        std::fprintf(stderr, "[gpu] Present: the frame's work was %s: frame not shown (%llu so far)\n",
                     held ? "held" : "not done within 10 s", static_cast<unsigned long long>(n));
    }
    if (done && target.present_rgba) target.present_rgba(target.ctx, b->host_image, desc.Width, desc.Height, b->host_pitch);
    if (sync > 0) {
      // One interval is 16667 microseconds, a sixtieth of a second; a sync of 2 makes frames 33334
      // microseconds apart.
      auto due = last + std::chrono::microseconds(16667 * sync);
      auto now = std::chrono::steady_clock::now();
      if (now < due) std::this_thread::sleep_for(due - now);
      // A frame in time moves on by exactly one step, so small delays do not add up. A late one
      // starts again from now, and the frames after it do not rush to catch up.
      last = std::max(due, now);
    } else {
      last = std::chrono::steady_clock::now();
    }
    // The buffers change places even if the frame was not shown, as the platform's callers expect
    // the next index after each present.
    index ^= 1;
    return kGpuOk;
  }
};

struct VkFactory final : GpuFactory {
  GpuResult EnumAdapterByGpuPreference(uint32_t i, GpuPreference, GpuAdapter** out) override {
    if (!out) return kGpuInvalidArg;
    *out = nullptr;
    std::vector<VkPhysicalDevice> pds = physical_devices();
    if (i >= pds.size()) return kGpuNotFound;
    *out = new VkAdapter(pds[i]);
    return kGpuOk;
  }
  GpuResult CheckFeatureSupport(uint32_t feature, void* data, uint32_t size) override {
    if (feature != kFeatureTearing || !data || size != sizeof(int)) return kGpuInvalidArg;
    *static_cast<int*>(data) = gpu_test_hooks().tearing ? 1 : 0;
    return kGpuOk;
  }
  GpuResult CreateSwapChainForTarget(GpuCommandQueue* queue, const GpuPresentTarget* t, const GpuSwapChainDesc* sd,
                                     GpuSwapChain** out) override {
    if (!out) return kGpuInvalidArg;
    *out = nullptr;
    // Exactly two buffers, because Present flips the index between 0 and 1.
    if (!queue || !t || !sd || sd->BufferCount != 2 || sd->Format != kFmtR8G8B8A8Unorm || sd->SampleCount != 1 ||
        sd->Width == 0 || sd->Height == 0 || sd->Width > 16384 || sd->Height > 16384)
      return kGpuInvalidCall;
    if ((sd->Flags & kSwapFlagAllowTearing) && !gpu_test_hooks().tearing) return kGpuInvalidCall;
    auto* q = static_cast<VkQ*>(queue);
    VkDev* d = q->d;
    auto* s = new VkSwap(d);
    s->q = q;
    q->AddRef();
    s->target = *t;
    s->desc = *sd;
    // One level and one slice, usable as a render target, and made in the present state, so the
    // first frame begins with a barrier out of it.
    GpuResourceDesc rd{kDimTexture2D, 0, sd->Width, sd->Height, 1, 1, kFmtR8G8B8A8Unorm, 1, 0, kLayoutUnknown,
                       kResFlagAllowRenderTarget};
    // Null until made, so if the second image fails the swap chain's destructor releases the first
    // and skips the other.
    GpuResource* r[2] = {};
    GpuResult e = d->create_resource(kHeapDefault, &rd, kStatePresent, true, &r[0]);
    if (!gpu_failed(e)) e = d->create_resource(kHeapDefault, &rd, kStatePresent, true, &r[1]);
    s->buffers[0] = static_cast<VkRes*>(r[0]);
    s->buffers[1] = static_cast<VkRes*>(r[1]);
    if (gpu_failed(e)) {
      s->Release();
      return e;
    }
    s->last = std::chrono::steady_clock::now();
    *out = s;
    return kGpuOk;
  }
  // There is no window behaviour to switch off here, so the call just succeeds.
  GpuResult MakeWindowAssociation(const GpuPresentTarget*, uint32_t) override { return kGpuOk; }
};

}  // namespace

GpuResult gpu_create_factory(GpuFactory** out) {
  if (!out) return kGpuInvalidArg;
  *out = nullptr;
  // Without Vulkan no factory is given, so callers learn of it before they look for adapters.
  if (!instance()) return kGpuUnsupported;
  *out = new VkFactory;
  return kGpuOk;
}
