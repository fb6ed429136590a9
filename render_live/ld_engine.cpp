// The live-draw engine's core: start-up, flush, deferred release, message drain and
// the device-loss report.
#include "render_live/ld_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cfloat>
#include <strings.h>

#include "core/env.h"
#include "core/report.h"
#include "core/tsan_racy.h"
#include "gcm/rsx_machine.h"
#include "host/gpu_shader.h"
#include "host/sync.h"
#include "host/time.h"
#include "render_live/ld_depth.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_present.h"
#include "render_live/ld_programs.h"
#include "render_live/ld_pso.h"
#include "render_live/ld_surfaces.h"
#include "render_live/ld_textures.h"
#include "render_live/ld_window.h"
#include "render_live/live_draw.h"

// Builds the GPU objects for live drawing at start-up, submits the recorded command list at each
// flush, and reports a lost device. Other code records into ld.list; live_draw_flush closes and
// submits it, then either waits in place or moves to the other frame context, and leaves the list
// open again. Objects the GPU may still read go through ld_defer_release, which holds them until a
// fence wait has passed. Texture uploads and view tables take space from the current context's
// ring and heap, so an upload may itself force a flush. ld_engine_up is set last at start-up and
// cleared by the first GPU failure, after which flushes do nothing.
LiveDrawEngine ld{};
uint32_t ld_frame_counter = 0;
// Compared by injected() with the step numbers of start-up; 0 matches none of them, so nothing
// fails by default.
uint32_t ld_test_fail_step = 0;
// Times the statistics window alone; wait_fence reads the host counter directly. A replacement
// must tick at host_perf_frequency, because the window length is worked out from that rate.
int64_t (*ld_clock_ticks)() = host_perf_counter;

namespace {

// Indexed by flush reason, so the order must follow the kFlush constants. A reason added without a
// name here would leave a null pointer for the statistics line to print.
const char* const kReasonNames[kFlushReasons] = {"present", "guest_ref", "vertex_ring", "vconst_ring",
                                                 "retire",  "movie",     "movie_present", "readback",
                                                 "pconst_ring", "descriptor_ring", "shutdown"};

// Goes through uint32_t first so that a negative code stays at eight hex digits where unsigned
// long has 64 bits.
unsigned long hex32(GpuResult r) { return static_cast<unsigned long>(uint32_t(r)); }

// A start-up step that may be failed on purpose by a test.
bool injected(uint32_t step) { return ld_test_fail_step == step; }

// A descriptor heap is a flat array, so a slot lies slot * inc bytes past its start. The slot is
// not checked here; callers keep it in range.
GpuCpuHandle at(GpuDescriptorHeap* h, uint32_t slot, uint32_t inc) {
  GpuCpuHandle c = h->GetCPUDescriptorHandleForHeapStart();
  c.ptr += uintptr_t(slot) * inc;
  return c;
}

// Takes the pointer by reference and nulls it, so releasing the same field a second time does
// nothing.
template <class T>
void release_t(T*& o) {
  if (o) o->Release();
  o = nullptr;
}

// Every object start-up made, on a failed start-up: nothing half-made stays.
void free_started() {
  for (auto& c : ld.contexts) {
    release_t(c.allocator);
    for (auto& r : c.rings) release_t(r);
    release_t(c.srv_heap);
    release_t(c.sampler_heap);
    std::memset(c.mapped, 0, sizeof c.mapped);
  }
  // The current slots are copies of a context's objects.
  ld.allocator = nullptr;
  // Cleared without a release: the contexts held the one reference to each ring, and the loop
  // above has already given it up.
  for (auto& r : ld.rings) r = {};
  ld.srv_heap = ld.sampler_heap = nullptr;
  release_t(ld.depth_snapshot_pso);
  release_t(ld.depth_snapshot_root);
  release_t(ld.draw_root_signature);
  release_t(ld.default_texture);
  release_t(ld.default_cube);
  release_t(ld.window_depth);
  release_t(ld.dsv_heap);
  release_t(ld.sampler_cpu_heap);
  release_t(ld.srv_cpu_heap);
  release_t(ld.rtv_heap);
  for (auto& b : ld.back_buffers) release_t(b);
  release_t(ld.swap_chain);
  release_t(ld.list);
  release_t(ld.fence);
  release_t(ld.queue);
  release_t(ld.device);
  release_t(ld.factory);
  delete ld.fence_event;
  ld.fence_event = nullptr;
}

// Lets each start-up step bail out in one statement. The value -1 is how ld_engine_init tells
// failure, since its 0 also covers an engine that is switched off or already up.
int fail_startup() {
  free_started();
  return -1;
}

// The buffer stays mapped and its address is kept beside it, so later writes need no map call. If
// mapping fails the buffer is released and *out nulled, so a context does not end up with a ring
// it can't write.
bool make_ring(uint32_t bytes, GpuResource** out, uint8_t** mapped) {
  // A buffer is described as a one-row resource: the byte count is the width, the format is
  // unknown and the layout row-major, as the API demands for buffers.
  GpuResourceDesc d{kDimBuffer, 0, bytes, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  if (gpu_failed(ld.device->CreateCommittedResource(kHeapUpload, &d, kStateGenericRead, nullptr, out))) return false;
  void* p = nullptr;
  if (gpu_failed((*out)->Map(0, nullptr, &p)) || !p) {
    release_t(*out);
    return false;
  }
  *mapped = static_cast<uint8_t*>(p);
  return true;
}

// A frame context: allocator (unless given), five rings, two shader-visible heaps.
bool make_context(LdFrameContext& c, GpuCommandAllocator* allocator, uint32_t step) {
  c.allocator = allocator;
  if (injected(step) || (!c.allocator && gpu_failed(ld.device->CreateCommandAllocator(kListDirect, &c.allocator))))
    return false;
  // Ring i fails under test step step * 10 + i: 120 onwards for context 0 (step 12) and 300
  // onwards for context 1 (step 30). Rings made before a failure stay in the context for the
  // caller to free.
  for (uint32_t i = 0; i < kRingCount; i++)
    if (injected(step * 10 + i) || !make_ring(kLdRingBytes[i], &c.rings[i], &c.mapped[i])) return false;
  return true;
}

// Success is judged by the two pointers, which were zeroed beforehand, not by the result codes.
// Both heaps are tried even if the first fails, so the caller's message can show which one is
// missing.
bool make_shader_heaps(LdFrameContext& c) {
  ld.device->CreateDescriptorHeap(kHeapCbvSrvUav, kLdSrvShaderSlots, kHeapFlagShaderVisible, &c.srv_heap);
  ld.device->CreateDescriptorHeap(kHeapSampler, kLdSamplerShaderSlots, kHeapFlagShaderVisible, &c.sampler_heap);
  return c.srv_heap && c.sampler_heap;
}

// Copies the context's pointers into the slots the rest of the engine uses; the context keeps
// ownership. The ring cursors restart at 0, so the GPU must have finished with this context first:
// the pipelined flush waits on its fence before calling here.
void make_current(uint32_t index) {
  LdFrameContext& c = ld.contexts[index];
  ld.current_context = index;
  ld.allocator = c.allocator;
  for (uint32_t i = 0; i < kRingCount; i++) ld.rings[i] = {c.rings[i], c.mapped[i], 0};
  ld.srv_heap = c.srv_heap;
  ld.sampler_heap = c.sampler_heap;
}

// hr and text may be null. Both blobs are released on each path; the serialized one is needed just
// until CreateRootSignature returns. On failure the message goes to text if the serializer gave
// one.
bool serialize_and_create(const GpuRootSignatureDesc& desc, GpuRootSignature** out, GpuResult* hr, std::string* text) {
  GpuBlob *blob = nullptr, *err = nullptr;
  GpuResult r = gpu_serialize_root_signature(&desc, kRootSigVersion1_0, &blob, &err);
  if (gpu_failed(r)) {
    if (hr) *hr = r;
    if (text && err) *text = static_cast<const char*>(err->GetBufferPointer());
    if (err) err->Release();
    return false;
  }
  if (err) err->Release();
  r = ld.device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), out);
  blob->Release();
  if (hr) *hr = r;
  return !gpu_failed(r);
}

// The parameter order is a contract with the code that binds draws: 0 is the vertex constant
// buffer b0, 1 the pixel textures t0 to t15, 2 the pixel samplers s0 to s15, 3 the vertex textures
// t16 to t19, 4 the pixel constant buffer b1. Vertex textures start at 16 so that their registers
// follow the pixel ones.
bool make_draw_root_signature() {
  GpuDescriptorRange pixel_srv{kRangeSrv, 16, 0, 0, 0};
  GpuDescriptorRange samplers{kRangeSampler, 16, 0, 0, 0};
  GpuDescriptorRange vertex_srv{kRangeSrv, 4, 16, 0, 0};
  GpuRootParameter p[5] = {};
  p[0] = {kRootCbv, 0, nullptr, 0, 0, 0, kVisVertex};
  p[1] = {kRootTable, 1, &pixel_srv, 0, 0, 0, kVisPixel};
  p[2] = {kRootTable, 1, &samplers, 0, 0, 0, kVisPixel};
  p[3] = {kRootTable, 1, &vertex_srv, 0, 0, 0, kVisVertex};
  p[4] = {kRootCbv, 0, nullptr, 1, 0, 0, kVisPixel};
  // Point samplers s0 to s3 for vertex texture reads. They share register numbers with the pixel
  // sampler table, which is allowed because the two are visible to different stages.
  GpuStaticSampler st[4];
  for (uint32_t i = 0; i < 4; i++)
    st[i] = {kFilterMinMagMipPoint, kAddrClamp, kAddrClamp, kAddrClamp, 0, 1, kCmpNever, 0, 0, FLT_MAX, i, 0,
             kVisVertex};
  GpuRootSignatureDesc d{5, p, 4, st, kRootFlagAllowInputLayout};
  return serialize_and_create(d, &ld.draw_root_signature, nullptr, nullptr);
}

// The size test matters when the target is not a multiple of 8: a width of 100 needs 13 groups,
// which cover 104 columns, and ids 100 to 103 must write nothing.
const char kDepthSnapshotCompute[] =
    "Texture2D<float> depth_source : register(t0);\n"
    "RWTexture2D<float> depth_destination : register(u0);\n"
    "[numthreads(8, 8, 1)]\n"
    "void main(uint3 id : SV_DispatchThreadID) {\n"
    "  uint w, h;\n"
    "  depth_destination.GetDimensions(w, h);\n"
    "  if (id.x < w && id.y < h) depth_destination[id.xy] = depth_source.Load(int3(id.xy, 0));\n"
    "}\n";

bool make_depth_snapshot_pipeline() {
  GpuBlob *code = nullptr, *err = nullptr;
  // The injected failure leaves err null, which is why the message has a fallback text. The size
  // passed leaves out the string's terminating zero.
  GpuResult r = injected(18) ? kGpuFail
                             : gpu_compile_hlsl(kDepthSnapshotCompute, sizeof kDepthSnapshotCompute - 1,
                                                "depth_snapshot_compute", "main", "cs_5_0", 1u << 15, 0, &code, &err);
  if (gpu_failed(r)) {
    std::fprintf(stderr, "[zetatrack] depth snapshot shader compile failed hr=0x%08lX: %s\n", hex32(r),
                 err ? static_cast<const char*>(err->GetBufferPointer()) : "<no diagnostics>");
    if (err) err->Release();
    if (code) code->Release();
    return false;
  }
  GpuDescriptorRange srv{kRangeSrv, 1, 0, 0, 0};
  GpuDescriptorRange uav{kRangeUav, 1, 0, 0, 0};
  // Two tables of one descriptor each: parameter 0 is the depth source t0, parameter 1 the
  // destination u0.
  GpuRootParameter p[2] = {{kRootTable, 1, &srv, 0, 0, 0, kVisAll}, {kRootTable, 1, &uav, 0, 0, 0, kVisAll}};
  GpuRootSignatureDesc d{2, p, 0, nullptr, 0};
  GpuBlob *blob = nullptr, *serr = nullptr;
  r = gpu_serialize_root_signature(&d, kRootSigVersion1_0, &blob, &serr);
  if (gpu_failed(r)) {
    std::fprintf(stderr, "[zetatrack] depth snapshot root signature failed hr=0x%08lX: %s\n", hex32(r),
                 serr ? static_cast<const char*>(serr->GetBufferPointer()) : "<no diagnostics>");
    if (serr) serr->Release();
    code->Release();
    return false;
  }
  if (serr) serr->Release();
  r = ld.device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), &ld.depth_snapshot_root);
  blob->Release();
  // The pipeline needs the root signature, so it is tried only if that was made. Either failure
  // ends up in r; a root signature already made stays in ld, where free_started releases it.
  if (!gpu_failed(r)) {
    GpuComputePipelineDesc pd{ld.depth_snapshot_root, {code->GetBufferPointer(), code->GetBufferSize()}};
    r = ld.device->CreateComputePipelineState(&pd, &ld.depth_snapshot_pso);
  }
  code->Release();
  return !gpu_failed(r);
}

// Step 2-3: the draw builder's modes.
void select_modes() {
  const char* fp = env_str("RSX_FP_CONSTANT_MODE");
  ld.fp_mode = 'B';
  if (fp && *fp) {
    size_t n = std::strlen(fp);
    // Either the bare letter or the whole word is accepted, in any case. A value such as "lit"
    // passes the letter test but neither length nor word, so it reaches the warning and stays
    // buffered.
    if ((fp[0] == 'L' || fp[0] == 'l') && (n == 1 || strcasecmp(fp, "literal") == 0))
      ld.fp_mode = 'L';
    else if ((fp[0] == 'B' || fp[0] == 'b') && (n == 1 || strcasecmp(fp, "buffered") == 0))
      ld.fp_mode = 'B';
    else
      std::fprintf(stderr, "[rsx-fp-constants] unknown RSX_FP_CONSTANT_MODE='%s'; using buffered\n", fp);
  }
  std::fprintf(stderr, "[rsx-fp-constants] mode=%s (startup-selected) d3dcompile_flags1=0x0 d3dcompile_flags2=0x0\n",
               ld.fp_mode == 'L' ? "literal" : "buffered");
  // RSX_VERTEX_PATH is looked at only when RSX_VERTEX_MODE is unset; there, a value other than
  // "compact" selects L.
  const char* vm = env_str("RSX_VERTEX_MODE");
  char mode = 'C';
  if (vm) {
    if (std::strlen(vm) == 1) {
      char c = char(std::toupper(uint8_t(vm[0])));
      if (c == 'C' || c == 'H' || c == 'M' || c == 'L')
        mode = c;
      else
        std::fprintf(stderr, "[rsx-vertex] unknown RSX_VERTEX_MODE='%s'; using C\n", vm);
    }
  } else {
    const char* path = env_str("RSX_VERTEX_PATH");
    if (path && std::strcmp(path, "compact") != 0) mode = 'L';
  }
  ld.vertex_mode = mode;
  // The bits nest: H sets bit 0, M adds bit 1, C adds bit 2, and L has none. Code can therefore
  // test one bit instead of listing modes.
  ld.vertex_features = mode == 'C' ? 7 : mode == 'H' ? 1 : mode == 'M' ? 3 : 0;
  ld.vertex_diag_dir[0] = 0;
  if (env_nonempty("RSX_VERTEX_DIAG_DIR"))
    std::snprintf(ld.vertex_diag_dir, sizeof ld.vertex_diag_dir, "%s", env_str("RSX_VERTEX_DIAG_DIR"));
  const char* name = mode == 'C' ? "C-compact" : mode == 'H' ? "H-hoist" : mode == 'M' ? "M-mask" : "L-legacy";
  std::fprintf(stderr, "[rsx-vertex] mode=%s features=0x%X (startup-selected)\n", name, ld.vertex_features);
}

bool present_into_window(void* ctx, const uint8_t* pixels, uint32_t w, uint32_t h, uint32_t pitch);

// A GPU failure during the run: one report, and the engine is down for good.
void engine_down(const char* what, const char* label, GpuResult hr) {
  // The report comes before the flag is cleared. From then on live_draw_flush returns at once, so
  // code that calls it must check ld_engine_up before relying on what a flush does.
  std::fprintf(stderr, "[d3d-fail] %s hr=0x%08lX frame=%u\n", what, hex32(hr), ld_frame_counter);
  ld_dred_report(label, hr);
  ld_engine_up.store(false, std::memory_order_release);
}

// Waits for the fence to reach value; false when the engine went down.
bool wait_fence(uint64_t value) {
  // A value already reached costs no wait and is not counted. This also covers a context that has
  // not been submitted yet: its fence_value is 0 and the fence starts at 0.
  if (ld.fence->GetCompletedValue() >= value) return true;
  GpuResult r = ld.fence->SetEventOnCompletion(value, ld.fence_event);
  if (gpu_failed(r)) {
    engine_down("fence SetEventOnCompletion", "SetEventOnCompletion", r);
    return false;
  }
  int64_t t0 = host_perf_counter();
  ld.fence_event->wait(-1);
  int64_t dt = host_perf_counter() - t0;
  // Multiplies before dividing to keep the fraction of a second: 25000 ticks at 10 MHz give 2500
  // microseconds.
  ld.wait_us_total += uint64_t(dt) * 1000000ull / uint64_t(host_perf_frequency());
  ld.wait_count++;
  return true;
}

// Call it only once the fence has passed the last submission that used these objects. The pointers
// stay in the array; the zero count is what makes them void.
void release_list(GpuObject** list, uint32_t& count) {
  for (uint32_t i = 0; i < count; i++) list[i]->Release();
  count = 0;
}

void statistics(uint32_t reason) {
  int64_t now = ld_clock_ticks();
  // A start of 0 means no window is open yet, which holds after start-up zeroes the engine.
  if (ld.flush_window_start == 0) {
    ld.perf_freq = host_perf_frequency();
    ld.flush_window_start = now;
  }
  ld.flush_counts[reason]++;
  // The window is tested only when a flush arrives, so a quiet spell makes it longer than five
  // seconds.
  if (now - ld.flush_window_start < 5 * ld.perf_freq) return;
  char fields[512] = "";
  size_t n = 0;
  // snprintf returns the length it wanted, not what it wrote, so n may pass the buffer size. The
  // test on n then stops further writes before sizeof fields - n could wrap to a huge number.
  for (uint32_t i = 0; i < kFlushReasons; i++)
    if (ld.flush_counts[i] && n < sizeof fields)
      n += size_t(std::snprintf(fields + n, sizeof fields - n, " %s=%u", kReasonNames[i], ld.flush_counts[i]));
  std::fprintf(stderr, "[ld-flush] last 5 s:%s  memo vp %u/%u fp %u/%u (hit/miss)\n", fields, ld.memo_vp_hits,
               ld.memo_vp_misses, ld.memo_fp_hits, ld.memo_fp_misses);
  std::memset(ld.flush_counts, 0, sizeof ld.flush_counts);
  ld.memo_vp_hits = ld.memo_vp_misses = ld.memo_fp_hits = ld.memo_fp_misses = 0;
  ld.flush_window_start = now;
  // The statistics window also paces the saving of the pipeline library, so that it is not done at
  // each flush.
  ld_pso_library_save();
}

}  // namespace

const char* ld_flush_reason_name(uint32_t reason) { return reason < kFlushReasons ? kReasonNames[reason] : "?"; }

int ld_live_draw_enabled_read() {
  static const env_cached<int> on{[] { return env_set("RSX_LIVE_DRAW") && !env_begins("RSX_LIVE_DRAW", '0') ? 1 : 0; }};
  return on.get();
}

// Slots 0 and 1 are the back buffers; in the depth heap slot 0 is the window depth. These handles
// are right only once start-up has read the heap's increment.
GpuCpuHandle ld_rtv(uint32_t slot) { return at(ld.rtv_heap, slot, ld.rtv_inc); }
GpuCpuHandle ld_dsv(uint32_t slot) { return at(ld.dsv_heap, slot, ld.dsv_inc); }
namespace {
// Every handle of the CPU-side view heap handed out may be written through: the view
// tables copied from it are reused only while this count stands still.
uint64_t g_srv_cpu_handouts = 0;
}  // namespace
// Counts a handout even if the caller writes nothing, because that can't be seen from here. Code
// that just copies views out, such as ld_descriptor_alloc, calls at() directly: counting there
// would void the remembered tables with each new one.
GpuCpuHandle ld_srv_cpu(uint32_t slot) {
  g_srv_cpu_handouts++;
  return at(ld.srv_cpu_heap, slot, ld.srv_inc);
}
GpuCpuHandle ld_sampler_cpu(uint32_t slot) { return at(ld.sampler_cpu_heap, slot, ld.sampler_inc); }

// Recorded into the open list, not carried out at once. No state is tracked here, so the caller
// must give the true state before the change.
void ld_transition(GpuResource* r, uint32_t before, uint32_t after) {
  GpuBarrier b{r, kAllSubresources, before, after};
  ld.list->ResourceBarrier(1, &b);
}

namespace {
bool present_into_window(void* ctx, const uint8_t* pixels, uint32_t w, uint32_t h, uint32_t pitch) {
  return ld_window_show(ctx, pixels, w, h, pitch);
}
}  // namespace

int ld_engine_init(void* window, uint32_t width, uint32_t height, guest_addr_resolver_fn resolver, int zero) {
  if (!ld_live_draw_enabled_read() || ld_engine_up.load(std::memory_order_acquire)) return 0;
  // 1. Arguments, present ring, switches, counter frequency.
  std::memset(&ld, 0, sizeof ld);
  // The engine has just been zeroed, and the steps below rely on it: a failure at any point runs
  // free_started, which tells made from unmade objects by null alone.
  ld.window = window;
  ld.width = width;
  ld.height = height;
  ld.resolver = resolver;
  ld.resolver_ctx = reinterpret_cast<void*>(intptr_t(zero));
  ld_present_reset();
  ld.schedule_diag = env_set("RSX_SCHEDULE_DIAG");
  ld.perf_freq = host_perf_frequency();
  // 2-4.
  select_modes();
  ld_surfaces_reset();
  ld_depth_reset();
  // 5. Debug layer.
  if (env_set("RSX_D3D_DEBUG")) {
    // A missing debug layer does not stop start-up; with validation false, ld_info_queue_drain
    // returns at once.
    GpuResult r = gpu_enable_debug_layer();
    ld.validation = !gpu_failed(r);
    if (ld.validation)
      std::fputs("[d3d-debug] validation layer enabled\n", stderr);
    else
      std::fprintf(stderr, "[d3d-debug] validation layer unavailable hr=0x%08lX\n", hex32(r));
  }
  // 6. This host has no device-removed extended data; the layer keeps breadcrumbs itself.
  std::fputs("[dred] auto-breadcrumbs and page-fault tracking enabled\n", stderr);
  // 7. Factory and device.
  if (injected(7) || gpu_failed(gpu_create_factory(&ld.factory))) return fail_startup();
  if (gpu_failed(gpu_create_device(nullptr, kFeatureLevel11_0, &ld.device))) return fail_startup();
  // 8. The info queue: the layer's messages are drained at each flush.
  if (ld.validation) std::fputs("[d3d-debug] info queue attached (warning/error/corruption)\n", stderr);
  // 9. Queue, allocator, list, fence, event.
  GpuCommandAllocator* first_allocator = nullptr;
  if (injected(9) || gpu_failed(ld.device->CreateCommandQueue(kListDirect, &ld.queue)) ||
      gpu_failed(ld.device->CreateCommandAllocator(kListDirect, &first_allocator)))
    return fail_startup();
  // Stored before the next call that can fail, so that free_started finds the allocator through
  // its context.
  ld.contexts[0].allocator = first_allocator;
  // A new command list is already recording, so the default textures of step 19 can be copied
  // through it without a reset. Those copies run with the first flush.
  if (gpu_failed(ld.device->CreateCommandList(0, kListDirect, first_allocator, nullptr, &ld.list)) ||
      gpu_failed(ld.device->CreateFence(0, 0, &ld.fence)))
    return fail_startup();
  ld.queue->SetName("rsx-live-queue");
  ld.list->SetName("rsx-live-list");
  ld.fence_event = new host_event(false, false);
  // 10. Swap chain.
  GpuPresentTarget target{window, present_into_window};
  GpuSwapChainDesc sd{width, height, kFmtR8G8B8A8Unorm, 1, 0, 0x20, 2, kScalingStretch, kSwapEffectFlipDiscard, 0, 0};
  if (injected(10) || gpu_failed(ld.factory->CreateSwapChainForTarget(ld.queue, &target, &sd, &ld.swap_chain)))
    return fail_startup();
  // 11. Render-target views: the back buffers at 0 and 1.
  if (injected(11) || gpu_failed(ld.device->CreateDescriptorHeap(kHeapRtv, kLdRtvSlots, 0, &ld.rtv_heap)))
    return fail_startup();
  // Must come before the first ld_rtv call: with an increment of 0 both back-buffer views would
  // land in slot 0.
  ld.rtv_inc = ld.device->GetDescriptorHandleIncrementSize(kHeapRtv);
  for (uint32_t i = 0; i < 2; i++) {
    if (gpu_failed(ld.swap_chain->GetBuffer(i, &ld.back_buffers[i]))) return fail_startup();
    ld.device->CreateRenderTargetView(ld.back_buffers[i], nullptr, ld_rtv(i));
  }
  // 12-14. Context 0: its rings and shader-visible heaps, made current.
  if (!make_context(ld.contexts[0], first_allocator, 12)) return fail_startup();
  // These heaps are not visible to shaders. Views and samplers are created here, and
  // ld_descriptor_alloc copies views from here into the current context's visible heap.
  ld.device->CreateDescriptorHeap(kHeapCbvSrvUav, kLdSrvCpuSlots, 0, &ld.srv_cpu_heap);
  ld.device->CreateDescriptorHeap(kHeapSampler, kLdSamplerCpuSlots, 0, &ld.sampler_cpu_heap);
  if (injected(13) || !make_shader_heaps(ld.contexts[0]) || !ld.srv_cpu_heap || !ld.sampler_cpu_heap) {
    std::fprintf(stderr, "[live-draw] descriptor heap alloc failed (srv_cpu=%p srv=%p smp_cpu=%p smp=%p)\n",
                 static_cast<void*>(ld.srv_cpu_heap), static_cast<void*>(ld.contexts[0].srv_heap),
                 static_cast<void*>(ld.sampler_cpu_heap), static_cast<void*>(ld.contexts[0].sampler_heap));
    return fail_startup();
  }
  ld.srv_inc = ld.device->GetDescriptorHandleIncrementSize(kHeapCbvSrvUav);
  ld.sampler_inc = ld.device->GetDescriptorHandleIncrementSize(kHeapSampler);
  // From here ld.rings is usable, which the texture uploads of step 19 need.
  make_current(0);
  // 15. Frame pipelining.
  if (env_begins("LD_PIPELINE", '0')) {
    std::fputs("[live-draw] frame pipelining: off (LD_PIPELINE=0)\n", stderr);
  } else {
    LdFrameContext& c1 = ld.contexts[1];
    // Failing here is not fatal: the engine falls back to waiting for the GPU at each present. The
    // other steps end start-up through fail_startup.
    ld.pipelining = !injected(15) && make_context(c1, nullptr, 30) && make_shader_heaps(c1);
    if (!ld.pipelining) {
      // A half-made context 1 is freed at once: only context 0 runs.
      release_t(c1.allocator);
      for (auto& r : c1.rings) release_t(r);
      release_t(c1.srv_heap);
      release_t(c1.sampler_heap);
      std::memset(c1.mapped, 0, sizeof c1.mapped);
    }
    std::fprintf(stderr, "[live-draw] frame pipelining: %s\n",
                 ld.pipelining ? "on (2 frame contexts; LD_PIPELINE=0 = synchronous present)"
                               : "off (context 1 allocation failed)");
  }
  // 16. Default sampler, depth views, window depth.
  GpuSamplerDesc smp{kFilterMinMagMipLinear, kAddrClamp, kAddrClamp, kAddrClamp, 0, 1, kCmpNever, {0, 0, 0, 0},
                     0, FLT_MAX};
  ld.device->CreateSampler(&smp, ld_sampler_cpu(0));
  if (injected(16) || gpu_failed(ld.device->CreateDescriptorHeap(kHeapDsv, kLdDsvSlots, 0, &ld.dsv_heap)))
    return fail_startup();
  ld.dsv_inc = ld.device->GetDescriptorHandleIncrementSize(kHeapDsv);
  GpuResourceDesc dd{kDimTexture2D, 0, width, height, 1, 1, kFmtD24UnormS8Uint, 1, 0, kLayoutUnknown,
                     kResFlagAllowDepthStencil};
  GpuClearValue dclear{kFmtD24UnormS8Uint, {0, 0, 0, 0}, 1.0f, 0};
  // The window depth may be missing: start-up goes on with a null resource and no view in depth
  // slot 0.
  if (gpu_failed(ld.device->CreateCommittedResource(kHeapDefault, &dd, kStateDepthWrite, &dclear, &ld.window_depth)))
    ld.window_depth = nullptr;
  else
    ld.device->CreateDepthStencilView(ld.window_depth, nullptr, ld_dsv(0));
  // 17-18. Root signatures and the depth-snapshot pipeline.
  if (injected(17) || !make_draw_root_signature()) return fail_startup();
  if (!make_depth_snapshot_pipeline()) return fail_startup();
  // 19. The default texture: one opaque white texel.
  static const uint8_t kWhite[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  LdMipLevel white{1, 1, kWhite, 4, 1};
  ld.default_texture = injected(19) ? nullptr : create_texture_upload(kFmtR8G8B8A8Unorm, &white, 1);
  if (!ld.default_texture) return fail_startup();
  ld_write_srv(0, ld.default_texture);
  // Six copies of the same one-texel level, one per cube face, as upload_texture expects one entry
  // per face and mip.
  const LdMipLevel faces[6] = {white, white, white, white, white, white};
  ld.default_cube = create_cube_texture_upload(kFmtR8G8B8A8Unorm, faces, 1);
  if (!ld.default_cube) return fail_startup();
  GpuSrvDesc cube{kFmtR8G8B8A8Unorm, kDefaultComponentMapping, 0, 1, 0, kSrvDimTextureCube};
  ld.device->CreateShaderResourceView(ld.default_cube, &cube, ld_srv_cpu(kLdWhiteCubeSlot));
  // 20-21. The machine with this engine's hooks; up.
  LiveDrawHooks hooks{&ld,          ld_hook_clear,        ld_hook_begin,        ld_hook_end,    ld_hook_draw_arrays,
                      ld_hook_draw_indexed, ld_hook_inline_array, ld_hook_flip, nullptr};
  rsx_machine_init(&rsx_machine, &hooks);
  ld_pso_reset();
  ld_draw_reset();
  // Stored last and with release order, so a thread that reads true with acquire also sees
  // everything set up above.
  ld_engine_up.store(true, std::memory_order_release);
  return 0;
}

void ld_test_reset() {
  if (!ld_engine_up.load(std::memory_order_acquire)) return;
  // Finishes the recorded work before the tables it refers to are emptied.
  live_draw_flush(kFlushRetire);
  // Bounded by the array size as well as the count. Empty fields need no test, since
  // ld_defer_release ignores null.
  for (uint32_t i = 0; i < ld_surface_count && i < kLdSurfaces; i++) {
    ld_defer_release(ld_surfaces[i].color);
    ld_defer_release(ld_surfaces[i].shadow);
  }
  std::memset(ld_surfaces, 0, sizeof ld_surfaces);
  ld_surface_count = 0;
  ld_write_serial = ld_create_serial = 0;
  for (uint32_t i = 0; i < ld_zeta_count && i < kLdZetaSlots; i++) {
    ld_defer_release(ld_zeta[i].depth);
    ld_defer_release(ld_zeta[i].snapshot);
  }
  std::memset(ld_zeta, 0, sizeof ld_zeta);
  ld_zeta_count = 0;
  ld_draw_reset();
  // Copied out first because rsx_machine_init sets up the very object that holds them.
  LiveDrawHooks hooks = rsx_machine.hooks;
  rsx_machine_init(&rsx_machine, &hooks);
  // The deferred releases go once the GPU is done with them.
  live_draw_flush(kFlushRetire);
  // Cleared after the last flush, since the flush drains the layer's messages and may raise the
  // count.
  ld.debug_errors = 0;
}

// On success the list is open again but has lost its bindings, and a flush that waits has also
// rewound the texture ring, so upload offsets from before the call are stale. A failure returns
// early with the engine down and the list possibly still closed.
void live_draw_flush(uint32_t reason) {
  if (!ld_engine_up.load(std::memory_order_acquire) || reason >= kFlushReasons) return;
  // 1. Statistics.
  statistics(reason);
  // 2-3. Close, execute, signal.
  GpuResult r = ld.list->Close();
  if (gpu_failed(r)) return engine_down("command-list Close", "Close", r);
  GpuCommandList* lists[1] = {ld.list};
  ld.queue->ExecuteCommandLists(1, lists);
  // Raised before use, so the first submission signals 1 and 0 stays free to mean that nothing was
  // submitted.
  uint64_t value = ++ld.fence_value;
  r = ld.queue->Signal(ld.fence, value);
  if (gpu_failed(r)) return engine_down("queue Signal", "Signal", r);
  // Only a present with pipelining on can go ahead without waiting for its own submission; the
  // other reasons need the GPU to be finished on return.
  if (reason != kFlushPresent || !ld.pipelining) {
    // 4. Synchronous.
    if (!wait_fence(value)) return;
    ld_info_queue_drain("flush");
    release_list(ld.pending, ld.pending_count);
    // The queue runs in order and this fence value is the newest, so the earlier submissions of
    // both contexts are done too and their held objects can go.
    if (ld.pipelining)
      for (auto& c : ld.contexts) release_list(c.deferred, c.deferred_count);
    // An allocator may be reset only when the GPU has finished the commands recorded from it,
    // hence after the wait.
    ld.allocator->Reset();
    ld.list->Reset(ld.allocator, nullptr);
    // Of the rings, just the texture ring rewinds here. The other cursors and the descriptor
    // cursor keep their places, so data already written for the frame is not overwritten by later
    // draws.
    ld.rings[kRingTexture].cursor = 0;
    // A reset list forgets its root signature, heaps and buffers, so the draw code must set them
    // again.
    ld_bindings_lost();
    return;
  }
  // 5. Pipelined present: the pending objects ride with this context's submission.
  LdFrameContext& cur = ld.contexts[ld.current_context];
  cur.fence_value = value;
  // The current context's list was emptied before the context was taken up, so these entries do
  // not mix with those of an older submission.
  for (uint32_t i = 0; i < ld.pending_count; i++) cur.deferred[cur.deferred_count++] = ld.pending[i];
  ld.pending_count = 0;
  uint32_t next = ld.current_context ^ 1;
  // Waits for the other context's last submission, not the one just made, so the CPU runs about
  // one frame ahead. With presents alone: context 0 signals 1 and context 1, still at 0, is free
  // at once; context 1 then signals 2 and waits for 1 before context 0 is reused.
  if (!wait_fence(ld.contexts[next].fence_value)) return;
  ld_info_queue_drain("flush");
  release_list(ld.contexts[next].deferred, ld.contexts[next].deferred_count);
  make_current(next);
  ld.allocator->Reset();
  ld.list->Reset(ld.allocator, nullptr);
  // The new context has its own visible heap, idle since the wait, so its tables are handed out
  // from the start again.
  ld.descriptor_cursor = 0;
  ld.sampler_tables = 0;
  ld_bindings_lost();
}

// Takes over the caller's reference. A full list forces a waiting flush, so a call here can submit
// the open list and drop its bindings; don't hold ring offsets across it.
void ld_defer_release(GpuObject* object) {
  if (!object) return;
  if (ld.pending_count >= kLdDeferredMax) live_draw_flush(kFlushRetire);
  if (ld.pending_count >= kLdDeferredMax) {
    // The forced flush took the engine down before the list emptied: the object stays
    // alive to the end rather than growing the list or freeing work the GPU may hold.
    ld.kept_at_exit++;
    return;
  }
  ld.pending[ld.pending_count++] = object;
}

void ld_write_srv(uint32_t slot, GpuResource* resource) {
  // A null description gives a view of the whole resource in its own format. Out-of-range slots
  // are ignored. Going through ld_srv_cpu also voids the remembered view tables, which may hold a
  // copy of the old view.
  if (slot < kLdSrvCpuSlots) ld.device->CreateShaderResourceView(resource, nullptr, ld_srv_cpu(slot));
}

void ld_set_fast_forward_engine(int on) { ld.fast_forward = on != 0; }

// Gives the microseconds spent blocked on the fence and, if count is not null, the number of such
// waits, as wait_fence adds them up.
uint64_t ld_last_present_engine(uint32_t* count) {
  if (count) *count = ld.wait_count;
  return ld.wait_us_total;
}

void ld_info_queue_drain(const char* label) {
  if (!ld.validation || !ld.device) return;
  for (const GpuInfoMessage& m : ld.device->TakeInfoMessages()) {
    // The layer's queue keeps warnings and errors; its severities are 0 info, 1 warning, 2 error.
    if (m.severity < 1 || m.text.size() > (1u << 20)) continue;
    const char* sev = m.severity == 2 ? "error" : "warning";
    // Counts errors but not warnings; a message passed over above is not counted either.
    if (m.severity == 2) ld.debug_errors++;
    std::fprintf(stderr, "[d3d-debug] where=%s frame=%u severity=%s id=%u %s\n", label, ld_frame_counter, sev, 0u,
                 m.text.empty() ? "<no description>" : m.text.c_str());
  }
}

namespace {
const char* op_name(uint32_t op) {
  switch (op) {
    case 3: return "DrawInstanced";
    case 7: return "CopyBufferRegion";
    case 8: return "CopyTextureRegion";
    case 9: return "CopyResource";
    case 12: return "ClearRTV";
    case 14: return "ClearDSV";
    case 15: return "ResourceBarrier";
    case 17: return "Present";
    case 19: return "BeginSubmission";
    case 20: return "EndSubmission";
    default: return "other";
  }
}
}  // namespace

void ld_dred_report(const char* label, GpuResult hr) {
  // Only the first failure is reported. The flag is set before the work below, so later failures
  // do not bury the first under follow-on messages.
  if (ld.reported || !ld.device) return;
  ld.reported = true;
  ld_info_queue_drain(label);
  ld_draw_history_print();
  std::fprintf(stderr, "[dred] trigger=%s hr=0x%08lX removed=0x%08lX frame=%u surfaces=%u zetas=%u textures=%u psos=%u\n",
               label, hex32(hr), hex32(ld.device->GetDeviceRemovedReason()), ld_frame_counter, ld_surface_count,
               ld_zeta_count, ld_texture_cache_count, ld_pso_cache_count());
  std::vector<GpuBreadcrumbNode> nodes;
  GpuResult r = ld.device->GetAutoBreadcrumbs(&nodes);
  std::fprintf(stderr, "[dred] breadcrumbs hr=0x%08lX\n", hex32(r));
  if (!gpu_failed(r)) {
    for (size_t n = 0; n < nodes.size() && n < 16; n++) {
      const GpuBreadcrumbNode& b = nodes[n];
      uint32_t count = uint32_t(b.ops.size()), last = b.last_completed;
      std::fprintf(stderr, "[dred] node=%u list=%s queue=%s count=%u last=%u\n", uint32_t(n),
                   b.list_name.empty() ? "<unnamed>" : b.list_name.c_str(),
                   b.queue_name.empty() ? "<unnamed>" : b.queue_name.c_str(), count, last);
      // An empty node must be skipped before the range is worked out, since count - 1 would wrap.
      if (!count) continue;
      // Shows up to eight operations either side of the last completed one: last 50 of 100 prints
      // 42 to 58, last 3 of 5 prints 0 to 4.
      uint32_t from = last >= 8 ? last - 8 : 0, to = std::min(last + 8, count - 1);
      for (uint32_t i = from; i <= to; i++)
        std::fprintf(stderr, "[dred]   op[%u]%s=%u(%s)\n", i, i == last ? "*" : "", b.ops[i], op_name(b.ops[i]));
    }
  }
  uint64_t va = 0;
  r = ld.device->GetPageFaultAddress(&va);
  std::fprintf(stderr, "[dred] page-fault hr=0x%08lX va=0x%016llX\n", hex32(r), static_cast<unsigned long long>(va));
  std::fflush(stderr);
}

// A ring of records: serial n, counted from 1, belongs at index (n - 1) % kLdDrawHistory.
DrawHistoryRecord ld_draw_history[kLdDrawHistory];
uint64_t ld_draw_history_total = 0;

uint64_t ld_draw_history_descriptor_key(const DrawHistoryRecord& d) {
  // Hashes at most 48 words even if the record claims more. Equal keys in the log point to draws
  // that used the same view slots.
  return ld_fnv(d.table_slots, size_t(d.table_words < 48 ? d.table_words : 48) * 4, kFpHashBasis);
}

void ld_draw_history_print() {
  uint64_t total = ld_draw_history_total;
  // Keeps the last 128 serials: a total of 200 prints 73 to 200, a total of 5 prints 1 to 5, and a
  // total of 0 runs no loop.
  uint64_t first = total > 127 ? total - 127 : 1;
  std::fprintf(stderr, "[draw-history] total=%llu retained=%llu..%llu\n", static_cast<unsigned long long>(total),
               static_cast<unsigned long long>(first), static_cast<unsigned long long>(total));
  for (uint64_t n = first; n <= total; n++) {
    const DrawHistoryRecord& d = ld_draw_history[(n - 1) % kLdDrawHistory];
    // The slot may hold another draw, or none, so a record counts only if it carries the serial
    // looked for.
    if (d.serial != n) continue;
    std::fprintf(stderr,
                 "[draw-history] serial=%llu frame=%u key=%016llX vp=%u+%u fp=%u:0x%X+%u ctrl=0x%X "
                 "mask{tex=%04X cube=%04X vtex=%04X txl=%04X} prim=%u verts=%u target=%u z=%u clip=%u,%u %ux%u "
                 "desc=%016llX ring{srv=%u smp=%u cb=%u vb=%u}\n",
                 static_cast<unsigned long long>(d.serial), d.frame, static_cast<unsigned long long>(d.pipeline_key),
                 d.vp_start, d.vp_length, d.fp_location, d.fp_offset, d.fp_length, d.shader_control, d.texture_mask,
                 d.cube_mask, d.vtex_mask, d.layout_mask, d.primitive, d.vertex_count, d.target, d.depth, d.clip_x,
                 d.clip_y, d.width, d.height, static_cast<unsigned long long>(ld_draw_history_descriptor_key(d)), d.srv_cursor,
                 d.sampler_cursor, d.const_cursor, d.vertex_cursor);
  }
}

namespace {
// Tables written in this cycle, by their slots: a draw with the same slots, while their
// CPU-side views and the table itself are unchanged, reads the same table again.
struct TableMemo {
  uint32_t slots[16];
  GpuDescriptorHeap* heap;
  uint32_t table;
  // The stamp is the one the table got when written; 0 marks an entry not yet filled, as stamps
  // start at 1. handouts is the ld_srv_cpu count at that time.
  uint64_t stamp, handouts;
};
constexpr uint32_t kTableMemos = 256;
TableMemo g_table_memo[kTableMemos];
// Takes the top eight bits of the product, where multiplication has mixed in the most input. Two
// slot lists may share an index; the later one then replaces the earlier, and the full comparison
// in ld_view_table keeps them apart.
uint32_t table_memo_index(const uint32_t slots[16]) {
  uint64_t h = 0;
  for (uint32_t i = 0; i < 16; i++) h = (h ^ slots[i]) * 0x9FFAAC085635BC91ull;
  return uint32_t(h >> 56) % kTableMemos;
}
uint64_t g_table_stamps = 0;
uint64_t g_table_stamp[kLdDescriptorTables];  // who wrote each table last
}  // namespace

// Returns the GPU address of a fresh table of 16 views, or 0 when there is no heap or it is used
// up. It does not flush by itself, so the caller must handle 0. Table t starts at descriptor 16 *
// t: table 3 begins at descriptor 48.
uint64_t ld_descriptor_alloc(const uint32_t slots[16]) {
  if (!ld.srv_heap || ld.descriptor_cursor >= kLdDescriptorTables) return 0;
  uint32_t t = ld.descriptor_cursor++;
  GpuCpuHandle dst = ld.srv_heap->GetCPUDescriptorHandleForHeapStart();
  dst.ptr += uintptr_t(16 * t) * ld.srv_inc;
  GpuCpuHandle src[16];
  uint32_t ones[16], sixteen = 16;
  for (uint32_t i = 0; i < 16; i++) {
    src[i] = at(ld.srv_cpu_heap, slots[i] < kLdSrvCpuSlots ? slots[i] : 0, ld.srv_inc);
    ones[i] = 1;
  }
  // One destination range of 16 and sixteen source ranges of one, because the table is contiguous
  // while the slots are scattered.
  ld.device->CopyDescriptors(1, &dst, &sixteen, 16, src, ones, kHeapCbvSrvUav);
  g_table_stamp[t] = ++g_table_stamps;
  return ld.srv_heap->GetGPUDescriptorHandleForHeapStart().ptr + uint64_t(16 * t) * ld.srv_inc;
}

uint64_t ld_view_table(const uint32_t slots[16]) {
  if (!ld.srv_heap) return 0;
  const uint64_t base = ld.srv_heap->GetGPUDescriptorHandleForHeapStart().ptr;
  auto holds = [&](const TableMemo& m) {
    // Each test covers one way a table goes stale: another context's heap, a view slot handed out
    // since, a rewound cursor, or a rewrite. If table 5 is remembered, the cursor rewinds and then
    // passes 5 again, the cursor test passes, but the table's new stamp does not match.
    return m.stamp && m.heap == ld.srv_heap && m.handouts == g_srv_cpu_handouts && m.table < ld.descriptor_cursor &&
           g_table_stamp[m.table] == m.stamp && std::memcmp(m.slots, slots, sizeof m.slots) == 0;
  };
  // Most draws take the table of the draw before.
  static const TableMemo* last = nullptr;
  // last points into the static memo array, so it stays valid, but its entry may have been
  // refilled for other slots; holds() therefore checks it in full.
  if (last && holds(*last)) return base + uint64_t(16 * last->table) * ld.srv_inc;
  TableMemo& m = g_table_memo[table_memo_index(slots)];
  last = &m;
  if (holds(m)) return base + uint64_t(16 * m.table) * ld.srv_inc;
  const uint64_t h = ld_descriptor_alloc(slots);
  if (!h) return 0;
  std::memcpy(m.slots, slots, sizeof m.slots);
  m.heap = ld.srv_heap;
  // The allocation has just advanced the cursor, so the new table is the one before it.
  m.table = ld.descriptor_cursor - 1;
  m.stamp = g_table_stamp[m.table];
  m.handouts = g_srv_cpu_handouts;
  return h;
}

namespace {
// Fills subresources first.. of tex from the levels through the texture ring. A ring
// without room for a level is flushed (the flush rewinds it) and the copy goes on from
// its start; false when a level is larger than the whole ring or the flush took the
// engine down.
bool upload_levels(GpuResource* tex, uint32_t format, const LdMipLevel* levels, uint32_t count, uint32_t first) {
  LdRing& ring = ld.rings[kRingTexture];
  for (uint32_t i = 0; i < count; i++) {
    const LdMipLevel& m = levels[i];
    // Rows in a copy buffer must start on 256-byte steps: 4 bytes take 256, 300 take 512.
    const uint32_t pitch = (m.row_bytes + 255) & ~255u;
    const uint64_t bytes = uint64_t(pitch) * m.rows;
    // Such a level would not fit even in an empty ring, so a flush could not help.
    if (bytes > kLdRingBytes[kRingTexture] || !ring.mapped) return false;
    // A copy's source offset must be a multiple of 512: a cursor at 700 moves to 1024. The sum is
    // done in 64 bits so that it can't wrap.
    uint64_t cursor = (uint64_t(ring.cursor) + 511) & ~511ull;
    if (cursor + bytes > kLdRingBytes[kRingTexture]) {
      // This reason makes the flush wait, so the ring's bytes are free again afterwards and the
      // context does not change. Levels already recorded are copied by that submission, and the
      // texture stays a copy target for the rest.
      live_draw_flush(kFlushRetire);
      if (!ld_engine_up.load(std::memory_order_acquire)) return false;
      cursor = 0;
    }
    {
      racy_scope racy;  // block-compressed levels come straight from guest memory
      // Copied row by row because source rows are packed row_bytes apart, while rows in the ring
      // are pitch apart.
      for (uint32_t row = 0; row < m.rows; row++)
        std::memcpy(ring.mapped + cursor + uint64_t(row) * pitch,
                    static_cast<const uint8_t*>(m.data) + uint64_t(row) * m.row_bytes, m.row_bytes);
    }
    GpuCopyLocation dst{tex, false, first + i, {}};
    GpuCopyLocation src{ring.buffer, true, 0, {cursor, format, m.width, m.height, 1, pitch}};
    ld.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    // The copy is only recorded so far, so these bytes must stay untouched until the GPU has run
    // it; moving the cursor past them keeps the next level off them.
    ring.cursor = uint32_t(cursor + bytes);
  }
  return true;
}

// levels lists the mips of slice 0, then those of slice 1 and so on, matching the API's
// subresource numbers: with 3 mips, mip 1 of slice 2 is entry 7. The caller owns the returned
// texture; null means failure.
GpuResource* upload_texture(uint32_t format, const LdMipLevel* levels, uint32_t mips, uint16_t slices) {
  if (mips == 0 || !levels || !ld.device || !ld.list) return nullptr;
  GpuResourceDesc d{kDimTexture2D, 0, levels[0].width, levels[0].height, slices, uint16_t(mips), format, 1, 0,
                    kLayoutUnknown, kResFlagNone};
  GpuResource* tex = nullptr;
  if (gpu_failed(ld.device->CreateCommittedResource(kHeapDefault, &d, kStateCopyDest, nullptr, &tex))) return nullptr;
  for (uint32_t s = 0; s < slices; s++)
    if (!upload_levels(tex, format, levels + s * mips, mips, s * mips)) {
      // Not released directly, because copies of earlier levels into it may already be in the open
      // list.
      ld_defer_release(tex);
      return nullptr;
    }
  // Done once after the last slice, since each copy needs the texture in the copy-target state.
  ld_transition(tex, kStateCopyDest, kStatePixelShaderResource);
  return tex;
}
}  // namespace

GpuResource* create_texture_upload(uint32_t format, const LdMipLevel* levels, uint32_t count) {
  return upload_texture(format, levels, count, 1);
}

// count is the number of mips per face, so levels must hold 6 * count entries, face by face.
GpuResource* create_cube_texture_upload(uint32_t format, const LdMipLevel* levels, uint32_t count) {
  return upload_texture(format, levels, count, 6);
}
