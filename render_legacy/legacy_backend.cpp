// The legacy renderer's start-up, present gate, window procedure, pump, GPU wait and
// the frame of the replay. Everything runs on the frame-clock thread.
#include "render_legacy/legacy_backend.h"

#include <cfloat>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/env.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_flip.h"
#include "gcm/gcm_state.h"
#include "host/gpu_shader.h"
#include "host/renderdoc.h"
#include "host/time.h"
#include "host/window.h"
#include "render_legacy/recording.h"
#include "render_legacy/state_keys.h"
#include "render_legacy/texture_cache.h"
#include "render_legacy/vp_draw.h"

// Brings up a D3D12 device, window surface, buffers and pipelines, then replays recorded draws
// into them when a frame is presented. Start-up fills the shared state block, publishes an
// operation table to the RSX layer and sets the ready flag last; draw and state callbacks then
// work on that same block. Presenting goes through the gate or the table's present entry, both of
// which judge the recorded list before they replay it under one recursive lock. The GPU wait
// signals a fence on the queue and must have completed before resources are released or the
// process ends. Installation hooks the renderer into the gcm layer and comes before start-up.
LegacyState g_legacy{};

// Compiles one of the renderer's own shaders (entry main, no cache); a failure prints
// fail_fmt with the compiler's text or no_text.
GpuBlob* legacy_compile_fixed(const char* text, const char* name, const char* profile, const char* fail_fmt,
                              const char* no_text) {
  // Returns a blob the caller must release, or null on failure. A failed compile drops partial
  // code as well, so a non-null result always means success.
  GpuBlob* code = nullptr;
  GpuBlob* err = nullptr;
  GpuResult r = gpu_compile_hlsl(text, std::strlen(text), name, "main", profile, 0, 0, &code, &err);
  if (gpu_failed(r)) {
    std::printf(fail_fmt, err ? static_cast<const char*>(err->GetBufferPointer()) : no_text);
    if (code) code->Release();
    code = nullptr;
  }
  // The compiler can hand back text on success too, as warnings, so this release does not depend
  // on the result.
  if (err) err->Release();
  return code;
}

namespace {

// Start-up, replays and the pump hold this lock. The process's exit takes it for
// good (after the GPU finished), so that neither the driver's libraries nor the
// window family are torn down under the clock thread. Never destroyed.
std::recursive_mutex& g_gpu_use = *new std::recursive_mutex;
void quiesce_at_exit() {
  // There is no unlock: once this returns, another thread that wants to start a frame blocks until
  // the process is gone. The mutex is recursive, so the second exit handler can lock it again on
  // the same thread, and an exit raised from inside a locked section does not deadlock on itself.
  g_gpu_use.lock();
  // Before the ready flag is set the queue or fence may not exist, and the wait would dereference
  // null. The wait gives up after about six seconds, so a hung GPU cannot hold up the exit for
  // good.
  if (g_legacy.ready) wait_for_gpu();
}
// Registered before the driver is loaded, it runs after the driver's own handlers but
// before the loader is torn down: an exit during start-up waits for it to end, and no
// frame starts afterwards.
void hold_at_exit() { g_gpu_use.lock(); }

LegacyState& S = g_legacy;
constexpr auto kRelaxed = std::memory_order_relaxed;

// The matrix arrives as four columns, so the position is a sum of columns scaled by x, y and z,
// with col3 added whole because w is taken as 1. The sixteen floats are the root constants at b0
// in the fixed root signature.
const char kVsBasic[] = R"(
cbuffer Transform : register(b0) { float4 col0; float4 col1; float4 col2; float4 col3; };
struct VSOut { float4 pos : SV_Position; float4 color : COLOR0; };
VSOut main(float3 pos : POSITION, float4 color : COLOR) {
  VSOut o;
  o.pos = col0 * pos.x + col1 * pos.y + col2 * pos.z + col3;
  o.color = color;
  return o;
})";
const char kPsBasic[] = R"(
float4 main(float4 pos : SV_Position, float4 color : COLOR0) : SV_Target { return color; })";
const char kVsTex[] = R"(
cbuffer Transform : register(b0) { float4 col0; float4 col1; float4 col2; float4 col3; };
struct VSOut { float4 pos : SV_Position; float4 color : COLOR0; float2 uv : TEXCOORD0; };
VSOut main(float3 pos : POSITION, float4 color : COLOR, float2 uv : TEXCOORD) {
  VSOut o;
  o.pos = col0 * pos.x + col1 * pos.y + col2 * pos.z + col3;
  o.color = color;
  o.uv = uv;
  return o;
})";
// The atlas contributes only its red channel, used as coverage: the vertex colour passes through
// and its alpha is scaled. With alpha 0.5 and coverage 0.5 the output alpha is 0.25, which the
// textured pipeline then blends with.
const char kPsTex[] = R"(
Texture2D atlas : register(t0);
SamplerState samp : register(s0);
float4 main(float4 pos : SV_Position, float4 color : COLOR0, float2 uv : TEXCOORD0) : SV_Target {
  float coverage = atlas.Sample(samp, float2(uv.x * 10.0, uv.y * 8.0 + 0.59)).r;
  return float4(color.rgb, color.a * coverage);
})";

// Byte offsets within one 36-byte vertex: position takes 0 to 11, colour 12 to 27, texture
// coordinates 28 to 35. The stride in the fixed vertex buffer's view has to stay equal to this
// total.
const GpuInputElement kFixedLayout[] = {{"POSITION", 0, kFmtR32G32B32Float, 0, 0, 0, 0},
                                        {"COLOR", 0, kFmtR32G32B32A32Float, 0, 12, 0, 0},
                                        {"TEXCOORD", 0, kFmtR32G32Float, 0, 28, 0, 0}};

// Compiles one fixed shader; the failure line is the caller's format with the text.
GpuPipelineDesc fixed_pipeline_desc(GpuBlob* vs, GpuBlob* ps, uint32_t topology_type) {
  // The description borrows the bytecode pointers, so both blobs must stay alive until the
  // pipeline has been created. Fields not set here stay zero, which leaves blending and stencil
  // off.
  GpuPipelineDesc d{};
  d.pRootSignature = S.fixed_root;
  d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
  d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
  d.BlendState.RenderTarget[0].RenderTargetWriteMask = 0xF;
  d.BlendState.RenderTarget[0].SrcBlend = kBlendOne;
  d.BlendState.RenderTarget[0].DestBlend = kBlendZero;
  d.BlendState.RenderTarget[0].BlendOp = kBlendOpAdd;
  d.BlendState.RenderTarget[0].SrcBlendAlpha = kBlendOne;
  d.BlendState.RenderTarget[0].DestBlendAlpha = kBlendZero;
  d.BlendState.RenderTarget[0].BlendOpAlpha = kBlendOpAdd;
  d.SampleMask = 0xFFFFFFFF;
  d.RasterizerState.FillMode = kFillSolid;
  d.RasterizerState.CullMode = kCullNone;
  d.RasterizerState.DepthClipEnable = 1;
  d.DepthStencilState.DepthEnable = 1;
  d.DepthStencilState.DepthWriteMask = 1;
  d.DepthStencilState.DepthFunc = kCmpLessEqual;
  // Both shader pairs share this layout. The basic vertex shader does not read TEXCOORD, which
  // D3D12 accepts; an input the shader reads but the layout lacks would make creation fail.
  d.pInputElementDescs = kFixedLayout;
  d.NumElements = 3;
  d.PrimitiveTopologyType = topology_type;
  d.NumRenderTargets = 1;
  d.RTVFormats[0] = kFmtR8G8B8A8Unorm;
  // Must match the format of the depth buffer made at start-up, just as the colour format above
  // must match the swap chain's.
  d.DSVFormat = kFmtD24UnormS8Uint;
  d.SampleCount = 1;
  return d;
}

// Builds four pipelines from two shader pairs. A failure here is printed and leaves that pipeline
// missing, but start-up goes on.
void create_fixed_pipelines() {
  GpuBlob* vs = legacy_compile_fixed(kVsBasic, "vs_basic", "vs_5_0", "[D3D12] VS compile failed: %s\n", "unknown");
  GpuBlob* ps = legacy_compile_fixed(kPsBasic, "ps_basic", "ps_5_0", "[D3D12] PS compile failed: %s\n", "unknown");
  if (vs && ps) {
    // D3D12 fixes the topology class in the pipeline, so triangles, lines and points each need
    // their own object although everything else in the description is the same.
    struct {
      uint32_t type;
      GpuPipelineState** out;
      const char* ok;
      const char* fail;
    } kinds[] = {
        {kTopoTypeTriangle, &S.pso_triangle, "[D3D12] Pipeline state created (triangle class)",
         "[D3D12] PSO TRIANGLE creation failed (0x%08lX)\n"},
        {kTopoTypeLine, &S.pso_line, "[D3D12] Pipeline state created (line class)",
         "[D3D12] PSO LINE creation failed (0x%08lX)\n"},
        {kTopoTypePoint, &S.pso_point, "[D3D12] Pipeline state created (point class)",
         "[D3D12] PSO POINT creation failed (0x%08lX)\n"},
    };
    for (auto& k : kinds) {
      GpuPipelineDesc d = fixed_pipeline_desc(vs, ps, k.type);
      GpuResult r = S.device->CreateGraphicsPipelineState(&d, k.out);
      if (gpu_failed(r))
        std::printf(k.fail, static_cast<unsigned long>(uint32_t(r)));
      else
        std::puts(k.ok);
    }
    // The triangle pipeline alone decides readiness; a missing line or point pipeline does not
    // clear the flag. Start-up can still reset it later if the fixed vertex buffer cannot be made.
    S.fixed_ready = S.pso_triangle != nullptr;
  }
  if (vs) vs->Release();
  if (ps) ps->Release();
  GpuBlob* vst = legacy_compile_fixed(kVsTex, "vs_tex", "vs_5_0", "[D3D12] VS(tex) compile failed: %s\n", "?");
  GpuBlob* pst = legacy_compile_fixed(kPsTex, "ps_tex", "ps_5_0", "[D3D12] PS(tex) compile failed: %s\n", "?");
  if (vst && pst) {
    // Starts from the opaque description and changes blending and depth only. With source alpha
    // 0.25 the colour becomes a quarter source plus three quarters destination, and the alpha
    // becomes 0.25 plus three quarters of the destination's.
    GpuPipelineDesc d = fixed_pipeline_desc(vst, pst, kTopoTypeTriangle);
    GpuRenderTargetBlend& b = d.BlendState.RenderTarget[0];
    b.BlendEnable = 1;
    b.SrcBlend = kBlendSrcAlpha;
    b.DestBlend = kBlendInvSrcAlpha;
    b.BlendOp = kBlendOpAdd;
    b.SrcBlendAlpha = kBlendOne;
    b.DestBlendAlpha = kBlendInvSrcAlpha;
    b.BlendOpAlpha = kBlendOpAdd;
    // Textured draws neither test nor write depth, so they land over what was drawn before them,
    // in submission order.
    d.DepthStencilState.DepthEnable = 0;
    d.DepthStencilState.DepthWriteMask = 0;
    GpuResult r = S.device->CreateGraphicsPipelineState(&d, &S.pso_textured);
    if (gpu_failed(r))
      std::printf("[D3D12] PSO TEX creation failed (0x%08lX)\n", static_cast<unsigned long>(uint32_t(r)));
    else
      std::puts("[D3D12] Pipeline state created (textured class)");
  }
  if (vst) vst->Release();
  if (pst) pst->Release();
}

}  // namespace

// Serializes the description and creates the root signature from the result. Null means either
// step failed; serialize_failed tells the caller which, so that it can print its own line for a
// creation failure without reporting a serialization failure twice.
GpuRootSignature* legacy_make_root(const GpuRootSignatureDesc& d, const char* serialize_fmt, const char* no_text,
                            bool* serialize_failed) {
  GpuBlob* blob = nullptr;
  GpuBlob* err = nullptr;
  *serialize_failed = false;
  GpuResult r = gpu_serialize_root_signature(&d, kRootSigVersion1_0, &blob, &err);
  if (gpu_failed(r)) {
    // A null no_text keeps the failure silent when the serializer gave no message, since the
    // format would otherwise be handed a null string.
    if (err || no_text) std::printf(serialize_fmt, err ? static_cast<const char*>(err->GetBufferPointer()) : no_text);
    if (err) err->Release();
    *serialize_failed = true;
    return nullptr;
  }
  if (err) err->Release();
  GpuRootSignature* root = nullptr;
  r = S.device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), &root);
  blob->Release();
  return gpu_failed(r) ? nullptr : root;
}

// The setting is held in a function-local static, shared by the tearing query and the swap chain
// flags, which have to agree.
bool legacy_vsync_off() {
  static const env_cached<bool> off{[] { return env_begins("D3D12_VSYNC", '0'); }};
  return off.get();
}

namespace {

// Creates a CPU-writable buffer and leaves it mapped, which D3D12 allows for an upload heap's
// whole life, so later writes go straight through the pointer. If creation fails, mapped is not
// written and keeps the null that start-up's clearing gave it.
GpuResult upload_buffer(uint64_t bytes, GpuResource** out, uint8_t** mapped) {
  // D3D12 demands this shape for a buffer: height, depth and mip count of 1, unknown format and
  // row-major layout. Resources on an upload heap must also start in the generic-read state.
  GpuResourceDesc d{kDimBuffer, 0, bytes, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  GpuResult r = S.device->CreateCommittedResource(kHeapUpload, &d, kStateGenericRead, nullptr, out);
  if (gpu_failed(r)) return r;
  void* p = nullptr;
  r = (*out)->Map(0, nullptr, &p);
  if (mapped) *mapped = static_cast<uint8_t*>(p);
  return r;
}

// Callback given to the swap chain's present target. Its ctx is the window stored beside it there,
// and the window's zero-for-success result is turned into true.
bool present_into_window(void* ctx, const uint8_t* pixels, uint32_t w, uint32_t h, uint32_t pitch) {
  return host_window_present_rgba8(static_cast<host_window*>(ctx), pixels, w, h, pitch) == 0;
}

// Common tail of the start-up failures after the window exists: prints the closing line and yields
// the -1 that start-up returns.
int fatal() {
  std::puts("[D3D12] ERROR: D3D12 initialization failed");
  return -1;
}

// Descriptor size depends on the device and the heap type, so the step has to be the increment
// queried for that heap. With an increment of 32, index 3 lies 96 bytes on. The index is widened
// before multiplying, so the product is formed at pointer width.
GpuCpuHandle offset_handle(GpuCpuHandle h, uint32_t index, uint32_t increment) {
  h.ptr += uintptr_t(index) * increment;
  return h;
}

void legacy_init_print(void*, uint32_t w, uint32_t h) { std::printf("[D3D12] Backend init(%ux%u)\n", w, h); }
int legacy_init(void* ctx, uint32_t w, uint32_t h) {
  legacy_init_print(ctx, w, h);
  return 0;
}
void legacy_shutdown(void*) { std::puts("[D3D12] Backend shutdown"); }
// Fills the begin-frame and end-frame slots of the table, which have no work to do here because
// drawing waits for the replay.
void legacy_nothing(void*) {}
void legacy_nothing_state(void*, const RsxState*) {}

// The first five calls of each print their line.
void legacy_set_render_target(void*, const RsxState* s) {
  static uint32_t printed = 0;
  // Keeps the pointer, not a copy, and does so before the null test, so a null state clears it.
  // Whoever reads it later sees the state as it is then.
  S.state = s;
  if (printed < 5 && s) {
    printed++;
    std::printf("[D3D12] set_render_target(%ux%u)\n", s->clip_width, s->clip_height);
  }
}
// Only logs; unlike the render-target, shader and vertex-attribute callbacks it leaves the
// remembered state pointer alone.
void legacy_set_blend(void*, const RsxState* s) {
  static uint32_t printed = 0;
  if (printed < 5 && s) {
    printed++;
    std::printf("[D3D12] set_blend(enable=%d, sfactor=0x%X, dfactor=0x%X)\n", int(s->blend_enable), s->blend_sfactor,
                s->blend_dfactor);
  }
}
void legacy_set_depth_stencil(void*, const RsxState* s) {
  static uint32_t printed = 0;
  if (printed < 5 && s) {
    printed++;
    std::printf("[D3D12] set_depth_stencil(depth=%d, stencil=%d, func=0x%X)\n", int(s->depth_test_enable),
                int(s->stencil_test_enable), s->depth_func);
  }
}
void legacy_set_shader(void*, const RsxState* s) {
  static uint32_t printed = 0;
  S.state = s;
  if (printed < 5 && s) {
    printed++;
    std::printf("[D3D12] set_shader: fp_addr=0x%08X, vp_load=%u, output_mask=0x%08X\n", s->fragment_program_offset,
                s->transform_program_load, s->attrib_output_mask);
  }
}
const char* vertex_type_name(uint32_t t) {
  switch (t) {
    case 1: return "snorm16";
    case 2: return "float32";
    case 3: return "float16";
    case 4: return "ubyte";
    case 5: return "s16";
    case 7: return "ubyte256";
    default: return "?";
  }
}
void legacy_set_vertex_attribs(void*, const RsxState* s) {
  static uint32_t printed = 0;
  S.state = s;
  // RSX_VTXDBG sets how many calls are printed, five by default. The state pointer has been stored
  // by now, so this early return affects the log alone.
  if (!s || printed >= env_u32("RSX_VTXDBG", 5)) return;
  printed++;
  std::printf("[D3D12] set_vertex_attribs:");
  for (int i = 0; i < 16; i++) {
    const RsxVertexArray& a = s->vertex_arrays[i];
    if (a.enabled)
      std::printf("  attrib[%d]: %s x%u, stride=%u, offset=0x%X\n", i, vertex_type_name(a.type), a.size, a.stride,
                  a.offset);
  }
}

}  // namespace

// Returns true once the fence has reached the wanted value, false when the time runs out. The
// value is tested before the clock, so a fence that is already done succeeds even with a timeout
// of zero.
bool legacy_fence_wait(uint64_t want, int64_t timeout_us) {
  // The deadline is fixed once, so stray wakes cannot stretch the wait. With a limit of 2,000,000
  // µs and a wake after 500,000, the next wait lasts at most 1,500,000.
  uint64_t deadline = host_clock_us() + uint64_t(timeout_us);
  for (;;) {
    if (S.fence->GetCompletedValue() >= want) return true;
    uint64_t now = host_clock_us();
    if (now >= deadline) return false;
    // The event is auto-reset and shared: an arm that timed out earlier may set it
    // for its own value, so a wake alone does not mean this value was reached.
    S.fence->SetEventOnCompletion(want, S.fence_event);
    // Cannot go negative or zero, because the check above has returned for now at or past the
    // deadline.
    S.fence_event->wait(int64_t(deadline - now));
  }
}

// Blocks until the GPU has passed everything queued so far. The device, queue and fence must
// exist. It returns nothing, so a caller cannot tell a finished GPU from one that was given up on.
void wait_for_gpu() {
  uint32_t slot = S.frame_index;
  // Raises the current slot's value before signalling, so the wait is for a point after the work
  // already submitted and not for a value the fence may have reached earlier.
  uint64_t want = ++S.fence_values[slot];
  S.queue->Signal(S.fence, want);
  // Three waits of two seconds, with a line after each one that fails, marked 2, 4 and 6 seconds.
  for (int i = 1; i <= 3; i++) {
    if (legacy_fence_wait(want, 2'000'000)) return;
    GpuResult removed = S.device->GetDeviceRemovedReason();
    std::printf("[D3D12] wait_for_gpu STUCK %ds: want %llu got %llu removed=0x%08lX\n", 2 * i,
                static_cast<unsigned long long>(want), static_cast<unsigned long long>(S.fence->GetCompletedValue()),
                static_cast<unsigned long>(uint32_t(removed)));
    // Flushed at once so that the report is visible even if the process hangs or is killed during
    // the next wait.
    std::fflush(stdout);
    // A removed device will do no more work, so further waiting is pointless.
    if (removed) return;
  }
}

void legacy_create_samplers() {
  // A failed sampler heap does not stop start-up, so this must cope with there being none.
  if (!S.sampler_heap) return;
  GpuCpuHandle h = S.sampler_heap->GetCPUDescriptorHandleForHeapStart();
  GpuSamplerDesc point{kFilterMinMagMipPoint, kAddrClamp, kAddrClamp, kAddrClamp, 0, 1, 0, {0, 0, 0, 0}, 0, FLT_MAX};
  GpuSamplerDesc linear{kFilterMinMagMipLinear, kAddrWrap, kAddrWrap, kAddrWrap, 0, 1, 0, {0, 0, 0, 0}, 0, FLT_MAX};
  S.device->CreateSampler(&point, h);
  S.device->CreateSampler(&linear, offset_handle(h, 1, S.sampler_increment));
  // Slots 0 (point, clamp) and 1 (linear, wrap) are now taken. Calling this again rewrites both
  // and sets the count back to 2.
  S.samplers_used = 2;
}

void render_frame() {
  // Held for the whole replay, so an exit on another thread waits for the frame to end. Being
  // recursive, it also admits a caller that already holds it.
  std::lock_guard<std::recursive_mutex> g(g_gpu_use);
  legacy_replay_frame();
}

// True if a recorded draw, as opposed to a clear, goes to target 0, the one the gate counts as on
// screen. A list with a clear on 0 and a draw on another target gives false.
bool legacy_screen_drawn() {
  // The count can run past the array's capacity, so it is clamped before being used to index the
  // records.
  uint32_t n = S.record_count < kLegacyRecords ? S.record_count : kLegacyRecords;
  for (uint32_t i = 0; i < n; i++)
    if (!S.records[i].is_clear && S.records[i].rt == 0) return true;
  return false;
}

// Returns a running backend to an empty state without rebuilding the device: targets and cached
// textures are released and the frame's records dropped.
void legacy_test_reset() {
  std::lock_guard<std::recursive_mutex> g(g_gpu_use);
  // D3D12 does not keep a resource alive for commands still in flight, so the GPU has to finish
  // before the releases below.
  wait_for_gpu();
  auto drop = [](GpuResource*& r) {
    if (r) r->Release();
    r = nullptr;
  };
  for (LegacyColorTarget& t : S.color_targets) {
    drop(t.resource);
    drop(t.upload);
    drop(t.copy);
    t = {};
  }
  for (LegacyZetaTarget& z : S.zeta_targets) {
    drop(z.resource);
    z = {};
  }
  for (LegacyTextureEntry& e : legacy_texture_cache.entries) {
    drop(e.texture);
    drop(e.upload);
    e = {};
  }
  // The units the streams before bound, which a refused bind would keep.
  std::memset(S.tex_units, 0, sizeof S.tex_units);
  S.atlas_bound = S.atlas_dirty = 0;
  legacy_start_new_frame();
  S.state = nullptr;
}

void legacy_start_new_frame() {
  // The used records are visited before the count is zeroed, since the count is what bounds the
  // loop.
  uint32_t n = S.record_count < kLegacyRecords ? S.record_count : kLegacyRecords;
  for (uint32_t i = 0; i < n; i++) S.records[i].indexed = 0;
  S.index_window_open = 0;
  S.record_count = 0;
  // The write positions return to the start, so the next frame's data reuses the same buffer
  // space.
  S.fixed_write_offset = 0;
  S.vp_vb_offset = 0;
  S.vp_ib_offset = 0;
  S.fixed_fence_checked = 0;
  S.fixed_dropped = 0;
}

// Present entry of the operation table. It replays when nothing was recorded or when a draw
// reached the screen; a list with only clears or offscreen draws is left as it is.
void legacy_present(void*) {
  if (env_set("GLINTMOR_BLINKDBG"))
    std::printf("[PRESENT] draws=%u clears_since_last=%u\n", S.record_count, S.clears_since_present);
  S.clears_since_present = 0;
  if (S.ready && (S.record_count == 0 || legacy_screen_drawn())) render_frame();
  uint64_t now = host_tick_ms();
  // The counter is published as it stands once at least 1000 ms have passed: 60 frames counted
  // over 1000 ms read as 60. It is not divided by the time elapsed.
  if (now - S.fps_timer > 999) {
    S.fps = uint32_t(S.frame_counter);
    S.fps_timer = now;
    S.frame_counter = 0;
  }
}

// Decides whether the recorded list is replayed and whether that replay counts as a present, two
// separate questions: offscreen work may have to run with nothing to show.
void legacy_renderer_present_gate() {
  if (env_set("GLINTMOR_BLINKDBG"))
    std::printf("[PRESENT] draws=%u clears_since_last=%u clear_presents=%u\n", S.record_count, S.clears_since_present,
                S.clear_presents);
  S.clears_since_present = 0;
  uint32_t flips = legacy_flip_request_count();
  // With no flip requested since the count stored in flips_at_clear, and clear_presents above
  // zero, this call does nothing and the records stay in place.
  if (flips == S.flips_at_clear && S.clear_presents > 0) return;
  // An empty list is presented only until real content has been seen, so later empty frames do not
  // replace the picture. A list with records needs a draw on the screen target; GCM_GUEST_FB
  // overrides both cases.
  bool screen = S.record_count == 0 ? !S.content_seen : legacy_screen_drawn();
  bool present = env_set("GCM_GUEST_FB") || screen;
  if (S.record_count && present) S.content_seen = 1;
  if (S.record_count && S.gate_stats_printed < env_u32("VP_SUBMIT", 0)) {
    S.gate_stats_printed++;
    uint32_t n = S.record_count < kLegacyRecords ? S.record_count : kLegacyRecords;
    uint32_t vp = 0, not_vp = 0, on = 0, off = 0, clears = 0;
    // Tallies up to eight distinct targets by linear search. Targets 0, 0, 5 give counts of 2 and
    // 1; a ninth distinct target is not listed, though its draws still count as on or off screen.
    uint32_t targets[8], counts[8], distinct = 0;
    for (uint32_t i = 0; i < n; i++) {
      const DrawRecord& r = S.records[i];
      if (r.is_clear) {
        clears++;
        continue;
      }
      (r.is_vp ? vp : not_vp)++;
      (r.rt == 0 ? on : off)++;
      uint32_t k = 0;
      while (k < distinct && targets[k] != r.rt) k++;
      if (k < distinct)
        counts[k]++;
      else if (distinct < 8) {
        targets[distinct] = r.rt;
        counts[distinct++] = 1;
      }
    }
    std::printf("[PRESENTGATE] is_vp=%u not_vp=%u%c", vp, not_vp, '\n');
    std::printf("[PRESENTGATE] targets:");
    for (uint32_t k = 0; k < distinct; k++) std::printf(" 0x%08X x%u", targets[k], counts[k]);
    std::printf("\n[PRESENTGATE] records=%u onscreen=%u offscreen=%u clears=%u has_display=%d seen_content=%d -> "
                "render_frame=%s\n",
                S.record_count, on, off, clears, int(present), int(S.content_seen),
                S.ready && present ? "YES" : "SKIPPED");
  }
  // A list that is not to be presented still goes on if it has records. Three offscreen draws give
  // present = 0 and record_count = 3, so they are replayed with present_flag 0.
  if (!S.ready || (!present && S.record_count == 0)) return;
  if (env_u32("TEX_REMAP", 0)) gcm_reset_region_claims();
  S.present_flag = present;
  render_frame();
  // Put back to 1 because the table's present entry calls the same replay without setting the flag
  // itself.
  S.present_flag = 1;
}

int64_t legacy_wnd_proc(const host_window_msg& m) {
  switch (m.message) {
    case host_wm_destroy: host_window_post_quit(0); return 0;
    // Messages are handed straight to the window procedure here, while the lock is held.
    case host_wm_close:
      // Closing and Escape take the same route: the flag is raised first, so the pump reports the
      // end even if no quit message has been read yet.
      S.close_flag = 1;
      host_window_destroy(m.window);
      return 0;
    case host_wm_keydown:
      // The repeat bit filters out auto-repeat, so holding F12 down asks for one capture and not
      // one per repeated message.
      if (m.wparam == host_vk_f12 && !(m.lparam & host_key_repeat_bit)) S.capture_request = 1;
      if (m.wparam == host_vk_escape) {
        S.close_flag = 1;
        host_window_destroy(m.window);
      }
      return 0;
    default: return 0;  // the system's default handling has nothing to do here
  }
}

// Drains the window's queue and returns -1 when the program should end, 0 otherwise. A quit
// message ends the loop at once; the close flag is looked at after the queue is empty.
int legacy_renderer_pump_messages() {
  std::lock_guard<std::recursive_mutex> g(g_gpu_use);
  host_window_msg m;
  while (host_window_peek(&m)) {
    if (m.message == host_wm_quit) return -1;
    legacy_wnd_proc(m);
  }
  return S.close_flag ? -1 : 0;
}

void legacy_renderer_set_fast_forward(int on) { S.fast_forward = on != 0; }
// The count is a lone atomic with no other data published through it, so relaxed ordering is
// enough.
uint32_t legacy_renderer_draw_count() { return S.last_frame_records.load(kRelaxed); }

void legacy_trace_vertex_position(const RsxState* s, const float p[4]) {
  static uint32_t printed = 0;
  // VTX_POS is the number of positions to print. It defaults to 0, so the trace is silent unless
  // asked for.
  if (!s || printed >= env_u32("VTX_POS", 0)) return;
  printed++;
  const RsxVertexArray& a = s->vertex_arrays[0];
  std::printf("[VTXPOS] a0 off=0x%X stride=%u size=%u type=%u -> (%g, %g, %g, %g)\n", a.offset, a.stride, a.size,
              a.type, double(p[0]), double(p[1]), double(p[2]), double(p[3]));
}

namespace {
int start_backend(uint32_t width, uint32_t height, const char* title);
}

int legacy_renderer_init(uint32_t width, uint32_t height, const char* title) {
  std::lock_guard<std::recursive_mutex> g(g_gpu_use);
  return start_backend(width, height, title);
}

namespace {
// Runs the numbered steps in dependency order and returns 0 or -1. The window, device, queue, swap
// chain, depth buffer, command objects and fixed root signature are required; later resources may
// fail with a message or a cleared flag, and start-up still completes.
int start_backend(uint32_t width, uint32_t height, const char* title) {
  // 1. The state block, but for the fast-forward flag and the last frame's count.
  std::memset(reinterpret_cast<char*>(&S) + offsetof(LegacyState, window), 0,
              sizeof(LegacyState) - offsetof(LegacyState, window));
  S.width = width;
  S.height = height;
  S.clear_color[0] = 0;
  S.clear_color[1] = 0;
  S.clear_color[2] = 0.1f;
  S.clear_color[3] = 1;
  S.present_flag = 1;
  // The texture cache's objects belong to the device of an earlier start-up.
  legacy_texture_cache = LegacyTextureCache{};
  // 2. Frame dumps.
  if (env_set("GLINTMOR_DUMP")) {
    uint32_t n = env_u32("GLINTMOR_DUMP", 0);
    // Values below 2 act as a plain switch and give 24 frames: 1 yields 24, while 5 yields 5.
    S.dump_remaining = n < 2 ? 24 : n;
  }
  S.dump_skip = env_u32("GLINTMOR_DUMP_SKIP", 0);
  // 3-4. Title and window.
  std::snprintf(S.base_title, sizeof S.base_title, "%s", title ? title : "tarnwheel");
  host_window_desc wd;
  wd.class_name = "tarnwheel_d3d12";
  wd.title = title ? title : "tarnwheel (D3D12)";
  wd.width = width;
  wd.height = height;
  wd.keep_awake = true;
  S.window = host_window_create(wd);
  if (!S.window) {
    std::puts("[D3D12] ERROR: Window creation failed");
    return -1;
  }
  // 5. Debug layer.
  if (env_set("D3D12_DBG")) {
    // Has to come before the device is created, because D3D12 applies the debug layer only to
    // devices made afterwards.
    GpuResult r = gpu_enable_debug_layer();
    if (gpu_failed(r))
      std::printf("[D3D12] Debug layer requested but unavailable (0x%08lX) -- install 'Graphics Tools' optional feature\n",
                  static_cast<unsigned long>(uint32_t(r)));
    else
      std::puts("[D3D12] Debug layer enabled");
  }
  // 6. RenderDoc.
  if (env_nonempty("RENDERDOC_DLL")) {
    const char* path = env_str("RENDERDOC_DLL");
    // Loaded ahead of the factory and device, since RenderDoc can capture only an API it has
    // hooked before the device exists.
    host_renderdoc_api_1_6_0* api = host_renderdoc_load(path, host_renderdoc_version_1_6_0);
    if (api) {
      // Static, so the template text stays valid after this block. With no RENDERDOC_DIR it reads
      // rdoc/gcm.
      static char tmpl[600];
      const char* dir = env_nonempty("RENDERDOC_DIR") ? env_str("RENDERDOC_DIR") : "rdoc";
      std::snprintf(tmpl, sizeof tmpl, "%s/gcm", dir);
      if (api->SetCaptureFilePathTemplate) api->SetCaptureFilePathTemplate(tmpl);
      S.renderdoc = api;
      S.capture_limit = int(env_u32("RENDERDOC_MAX", 2));
      std::printf("[rdoc] RenderDoc loaded; up to %d captures as %s_*.rdc%c", S.capture_limit, tmpl, '\n');
    } else {
      std::printf("[rdoc] cannot load RenderDoc from %s%c", path, '\n');
    }
  }
  // 7. Factory, adapters by preference (hardware ones only), else the default adapter.
  GpuFactory* factory = nullptr;
  GpuResult r = gpu_create_factory(&factory);
  if (gpu_failed(r)) {
    std::printf("[D3D12] ERROR: CreateDXGIFactory1 failed (0x%08lX)\n", static_cast<unsigned long>(uint32_t(r)));
    return fatal();
  }
  GpuPreference pref = env_set("GLINTMOR_IGPU") ? kPrefMinimumPower : kPrefHighPerformance;
  // Here i is the preference rank, so the first hardware adapter that yields a device wins.
  // Software adapters and those that fail are released and passed over, and the loop ends when the
  // factory runs out.
  for (uint32_t i = 0;; i++) {
    GpuAdapter* a = nullptr;
    if (factory->EnumAdapterByGpuPreference(i, pref, &a) == kGpuNotFound || !a) break;
    GpuAdapterDesc d = a->GetDesc();
    if (!(d.Flags & kAdapterFlagSoftware) && !gpu_failed(gpu_create_device(a, kFeatureLevel11_0, &S.device))) {
      std::printf("[D3D12] adapter: %s (VRAM %llu MB)\n", d.Description.c_str(),
                  static_cast<unsigned long long>(d.DedicatedVideoMemory >> 20));
      a->Release();
      break;
    }
    a->Release();
  }
  if (!S.device) {
    // A null adapter leaves the choice to the runtime, which may pick one the loop skipped.
    r = gpu_create_device(nullptr, kFeatureLevel11_0, &S.device);
    if (gpu_failed(r)) {
      std::printf("[D3D12] ERROR: D3D12CreateDevice failed (0x%08lX)\n", static_cast<unsigned long>(uint32_t(r)));
      return fatal();
    }
    std::puts("[D3D12] Device created on default adapter (feature level 11.0)");
  }
  // Registered once the driver is loaded, so that it runs before the driver's own
  // exit handlers.
  static const bool at_exit = [] { return std::atexit(quiesce_at_exit) == 0; }();
  (void)at_exit;
  // 8. Queue.
  if (gpu_failed(S.device->CreateCommandQueue(kListDirect, &S.queue))) {
    std::puts("[D3D12] ERROR: CreateCommandQueue failed");
    return fatal();
  }
  // 9. Vertical sync and tearing.
  if (legacy_vsync_off()) {
    int tearing = 0;
    // A failed query counts as no support. Tearing must be known before the swap chain is made,
    // because its flag is fixed at creation.
    if (gpu_failed(factory->CheckFeatureSupport(kFeatureTearing, &tearing, sizeof tearing))) tearing = 0;
    S.tearing_supported = tearing != 0;
    std::printf("[D3D12] D3D12_VSYNC=0: tearing %s\n", tearing ? "allowed" : "not supported");
  }
  // 10. Swap chain into the window's surface.
  GpuPresentTarget target{S.window, present_into_window};
  // Two buffers and a single sample are what the flip model requires at least; a multisampled swap
  // chain would be refused.
  GpuSwapChainDesc sd{width, height, kFmtR8G8B8A8Unorm, 1, 0, 0x20, 2, kScalingStretch, kSwapEffectFlipDiscard, 0,
                      S.tearing_supported && legacy_vsync_off() ? kSwapFlagAllowTearing : 0u};
  r = factory->CreateSwapChainForTarget(S.queue, &target, &sd, &S.swap_chain);
  if (gpu_failed(r)) {
    std::printf("[D3D12] ERROR: CreateSwapChainForHwnd failed (0x%08lX)\n", static_cast<unsigned long>(uint32_t(r)));
    return fatal();
  }
  // Stops DXGI from switching to full screen on Alt+Enter by itself.
  factory->MakeWindowAssociation(&target, kMwaNoAltEnter);
  // Taken from the swap chain instead of assuming 0, as this index selects the slot the GPU wait
  // uses.
  S.frame_index = S.swap_chain->GetCurrentBackBufferIndex();
  // 11. Back-buffer views.
  if (gpu_failed(S.device->CreateDescriptorHeap(kHeapRtv, 2, 0, &S.rtv_heap))) return fatal();
  S.rtv_increment = S.device->GetDescriptorHandleIncrementSize(kHeapRtv);
  for (uint32_t i = 0; i < 2; i++) {
    if (gpu_failed(S.swap_chain->GetBuffer(i, &S.back_buffers[i]))) return fatal();
    S.device->CreateRenderTargetView(S.back_buffers[i], nullptr,
                                     offset_handle(S.rtv_heap->GetCPUDescriptorHandleForHeapStart(), i, S.rtv_increment));
  }
  // 12. Depth buffer.
  if (gpu_failed(S.device->CreateDescriptorHeap(kHeapDsv, 1, 0, &S.dsv_heap))) {
    std::puts("[D3D12] DSV heap creation failed");
    return fatal();
  }
  // Sized 2048 by 2048 whatever the window's dimensions are.
  GpuResourceDesc dd{kDimTexture2D, 0, 2048, 2048, 1, 1, kFmtD24UnormS8Uint, 1, 0, kLayoutUnknown,
                     kResFlagAllowDepthStencil};
  // Clears are cheapest when they use the values given here. Depth 1.0 is the far end, so under
  // the less-equal test the first draw in range passes.
  GpuClearValue dclear{kFmtD24UnormS8Uint, {0, 0, 0, 0}, 1.0f, 0};
  r = S.device->CreateCommittedResource(kHeapDefault, &dd, kStateDepthWrite, &dclear, &S.depth_buffer);
  if (gpu_failed(r)) {
    std::printf("[D3D12] Depth buffer creation failed (0x%08lX)\n", static_cast<unsigned long>(uint32_t(r)));
    return fatal();
  }
  S.device->CreateDepthStencilView(S.depth_buffer, nullptr, S.dsv_heap->GetCPUDescriptorHandleForHeapStart());
  std::printf("[D3D12] Depth buffer created (%ux%u D24S8)\n", width, height);
  // 13. Allocators, list, fence.
  for (auto& a : S.allocators)
    if (gpu_failed(S.device->CreateCommandAllocator(kListDirect, &a))) return fatal();
  if (gpu_failed(S.device->CreateCommandList(0, kListDirect, S.allocators[0], nullptr, &S.list))) return fatal();
  // A new command list starts out recording, while resetting it for a frame requires a closed one.
  S.list->Close();
  // The fence starts at 0 and the per-slot values were zeroed above, so the first wait signals 1,
  // which the fence cannot already have reached.
  if (gpu_failed(S.device->CreateFence(0, 0, &S.fence))) return fatal();
  S.fence_event = new host_event(false, false);
  // 14. Fixed root signature.
  GpuDescriptorRange atlas_range{kRangeSrv, 1, 0, 0, kRangeOffsetAppend};
  // Parameter 0 carries 16 constants, the four float4 columns at b0, so a transform needs no
  // buffer. Parameter 1 is a table with the one atlas texture at t0.
  GpuRootParameter fixed_params[2] = {{kRootConstants, 0, nullptr, 0, 0, 16, kVisVertex},
                                      {kRootTable, 1, &atlas_range, 0, 0, 0, kVisPixel}};
  GpuStaticSampler fixed_sampler{kFilterMinMagMipLinear, kAddrClamp, kAddrClamp, kAddrClamp, 0, 0, 0, 0, 0, FLT_MAX,
                                 0, 0, kVisPixel};
  GpuRootSignatureDesc fixed{2, fixed_params, 1, &fixed_sampler,
                             kRootFlagAllowInputLayout | kRootFlagDenyHull | kRootFlagDenyDomain | kRootFlagDenyGeometry};
  bool serialize_failed;
  S.fixed_root = legacy_make_root(fixed, "[D3D12] Root signature serialization failed: %s\n", "?", &serialize_failed);
  if (!S.fixed_root) {
    // Printed only for a creation failure; the helper has already reported a serialization
    // failure.
    if (!serialize_failed) std::puts("[D3D12] Root signature creation failed");
    return fatal();
  }
  // 15. Fixed pipelines (not fatal).
  create_fixed_pipelines();
  // 16. Samplers.
  if (gpu_failed(S.device->CreateDescriptorHeap(kHeapSampler, 2048, kHeapFlagShaderVisible, &S.sampler_heap)))
    std::printf("[D3D12] sampler heap creation failed%c", '\n');
  S.sampler_increment = S.device->GetDescriptorHandleIncrementSize(kHeapSampler);
  legacy_create_samplers();
  // 17. The CBV/SRV heap, every slot a null view.
  S.srv_increment = S.device->GetDescriptorHandleIncrementSize(kHeapCbvSrvUav);
  r = S.device->CreateDescriptorHeap(kHeapCbvSrvUav, kLegacySrvDescriptors, kHeapFlagShaderVisible, &S.srv_heap);
  if (gpu_failed(r)) {
    std::printf("[D3D12] SRV heap creation failed (0x%08lX)\n", static_cast<unsigned long>(uint32_t(r)));
  } else {
    // A null resource still needs a format and dimension in its description. Filling every slot
    // gives a table that covers unbound textures defined reads of zero in place of uninitialised
    // descriptors.
    GpuSrvDesc null_view{kFmtR8Unorm, kDefaultComponentMapping, 0, 1, 0};
    GpuCpuHandle h = S.srv_heap->GetCPUDescriptorHandleForHeapStart();
    for (uint32_t i = 0; i < kLegacySrvDescriptors; i++)
      S.device->CreateShaderResourceView(nullptr, &null_view, offset_handle(h, i, S.srv_increment));
  }
  // 18. Offscreen targets' views.
  r = S.device->CreateDescriptorHeap(kHeapRtv, 16, 0, &S.offscreen_rtv_heap);
  if (gpu_failed(r))
    std::printf("[D3D12] offscreen RTV heap creation failed (0x%08lX)\n", static_cast<unsigned long>(uint32_t(r)));
  // 19. Fixed vertex buffer.
  if (!gpu_failed(upload_buffer(kLegacyFixedVbBytes, &S.fixed_vb, &S.fixed_vb_ptr))) {
    // The stride of 36 is 12 bytes of position, 16 of colour and 8 of texture coordinates, as in
    // the fixed input layout.
    S.fixed_vb_view = {S.fixed_vb->GetGPUVirtualAddress(), uint32_t(kLegacyFixedVbBytes), 36};
    std::printf("[D3D12] Vertex buffer created (%u KB)\n", 13824u);
  } else {
    // Without this buffer the fixed pipelines have no vertices to read, so the flag is withdrawn
    // even if they were built.
    S.fixed_ready = 0;
  }
  // 20. Vertex-program root signature.
  GpuDescriptorRange tex_range{kRangeSrv, 16, 0, 0, kRangeOffsetAppend};
  // The parameters hold pointers to these ranges, so the array must outlive the serialization
  // below.
  GpuDescriptorRange smp_ranges[16];
  GpuRootParameter vp_params[19];
  vp_params[0] = {kRootCbv, 0, nullptr, 0, 0, 0, kVisVertex};
  vp_params[1] = {kRootTable, 1, &tex_range, 0, 0, 0, kVisPixel};
  vp_params[2] = {kRootCbv, 0, nullptr, 1, 0, 0, kVisPixel};
  for (uint32_t n = 0; n < 16; n++) {
    smp_ranges[n] = {kRangeSampler, 1, n, 0, 0};
    // One table per sampler lets each register point at its own slot of the sampler heap. Register
    // s5 is parameter 8; with the three parameters before them the sixteen tables make 19.
    vp_params[3 + n] = {kRootTable, 1, &smp_ranges[n], 0, 0, 0, kVisPixel};
  }
  GpuRootSignatureDesc vp{19, vp_params, 0, nullptr, kRootFlagAllowInputLayout};
  // Not fatal: on failure vp_root stays null and start-up goes on. With a null fallback text, a
  // failure without a message prints nothing.
  S.vp_root = legacy_make_root(vp, "[D3D12] VP root sig: %s\n", nullptr, &serialize_failed);
  // 21. Vertex-program buffers.
  std::fprintf(stderr, "[VPVB] per-frame vertex buffer: %llu MB (%u verts, x2 parity)%c", 192ull, 0x60000u, '\n');
  if (gpu_failed(upload_buffer(kLegacyVpVbBytes, &S.vp_vb, &S.vp_vb_ptr)))
    std::fprintf(stderr, "[VPVB] ALLOCATION FAILED -- no VP geometry will render%c", '\n');
  if (gpu_failed(upload_buffer(kLegacyVpIbBytes, &S.vp_ib, &S.vp_ib_ptr)))
    std::fprintf(stderr, "[VPIB] allocation failed -- indexed draws are expanded to lists%c", '\n');
  std::fprintf(stderr, "[VPCB] per-draw constant buffer: %llu MB (%d draws)%c", 33ull, 2048, '\n');
  upload_buffer(kLegacyVpCbBytes, &S.vp_cb, &S.vp_cb_ptr);
  upload_buffer(kLegacyVpCb2Bytes, &S.vp_cb2, &S.vp_cb2_ptr);
  // 22.
  std::printf("[D3D12] VP path resources: rootsig=%p vb=%p cb=%p\n", static_cast<void*>(S.vp_root),
              static_cast<void*>(S.vp_vb), static_cast<void*>(S.vp_cb));
  std::printf("[D3D12] Initialization complete (%ux%u, %u buffers, pipeline=%s)\n", width, height, 2u,
              S.pso_triangle ? "ready" : "NOT ready");
  // 23. The operation table.
  S.ops = {};
  S.ops.ctx = &S;
  S.ops.init = legacy_init;
  S.ops.shutdown = legacy_shutdown;
  S.ops.begin_frame = legacy_nothing;
  S.ops.end_frame = legacy_nothing;
  S.ops.present = legacy_present;
  S.ops.set_render_target = legacy_set_render_target;
  S.ops.set_viewport = legacy_nothing_state;
  S.ops.set_blend = legacy_set_blend;
  S.ops.set_depth_stencil = legacy_set_depth_stencil;
  S.ops.set_shader = legacy_set_shader;
  S.ops.set_vertex_attribs = legacy_set_vertex_attribs;
  S.ops.clear = legacy_clear;
  S.ops.draw_arrays = legacy_draw_arrays;
  S.ops.draw_indexed = legacy_draw_indexed;
  S.ops.bind_texture = legacy_bind_texture;
  // The table is handed over by address, which stays valid because it lives in the global state
  // block.
  rsx_set_backend(&S.ops);
  // Set after every resource and the table are in place; the gate, the present entry and the exit
  // handler test it before touching the GPU.
  S.ready = 1;
  S.fps_timer = host_tick_ms();
  std::printf("[D3D12] Backend ready: %ux%u\n", width, height);
  factory->Release();
  return 0;
}

}  // namespace

bool render_legacy_enabled = true;

// Publishes the renderer's entry points to the gcm layer, or leaves that table untouched when the
// switch is off. The switch is read here alone, so changing it after installation has no effect.
void render_legacy_install() {
  if (!render_legacy_enabled) return;
  // The static initialiser registers the handler once even if installation is repeated.
  static const bool at_exit = [] { return std::atexit(hold_at_exit) == 0; }();
  (void)at_exit;
  gcm_legacy_renderer = {legacy_renderer_init, legacy_renderer_present_gate, legacy_renderer_pump_messages,
                         legacy_renderer_set_fast_forward, legacy_renderer_draw_count};
}
