// Programs of the translators compile through the GPU layer and draw under the
// renderer's vertex-program root signature (a constant buffer at b0, sixteen
// textures and samplers read as arrays, sixteen vertex attributes).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gcm/fp_translate.h"
#include "gcm/frame_clock.h"
#include "gcm/vp_translate.h"
#include "host/gpu_shader.h"
#include "render_legacy/legacy_backend.h"
#include "tests/gcm/shader_asm.h"
#include "tests/render_legacy/vp_draw_support.h"
#include "tests/support/gpu_target.h"
#include "tests/support/offscreen_video.h"

namespace {

// Carries one vertex and one fragment program from assembled microcode through translation to
// HLSL, compilation and a pipeline, then draws a triangle and reads two pixels back. The backend
// is started first, since the root signature, device, command list and mapped buffers used here
// come from its state. Both translations write into the same text buffer, so the vertex shader is
// compiled before the fragment program's text overwrites it.
LegacyState& S = g_legacy;

// The caller owns the returned blob, which is null when compiling failed; the test message then
// carries both the compiler's errors and the source. The error blob can also hold warnings of a
// successful run, hence its own release.
GpuBlob* compile(const std::string& text, const char* profile) {
  GpuBlob* code = nullptr;
  GpuBlob* err = nullptr;
  gpu_compile_hlsl(text.data(), text.size(), "translated", "main", profile, 0, 0, &code, &err);
  EXPECT_TRUE(code) << (err ? static_cast<const char*>(err->GetBufferPointer()) : "") << "\n" << text;
  if (err) err->Release();
  return code;
}

TEST(TranslatedPrograms, vertex_and_fragment_programs_draw_under_the_vertex_program_signature) {
  tw_offscreen_video_env("translated");
  setenv("D3D12_DBG", "1", 1);  // validation into the info queue
  ASSERT_EQ(gcm_legacy_renderer.backend_init(1280, 720, "translated"), 0);
  ASSERT_TRUE(S.vp_root);
  // Drops what start-up reported, so the check at the end sees only messages raised from here on.
  S.device->TakeInfoMessages();
  std::vector<char> buf(256 * 1024);
  // Position from attribute 0, colour from attribute 3.
  using namespace vpa;
  auto vw = assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                      I().vec(1).s0(src(kInput)).in(3).vmask("xyzw").out(1)});
  ASSERT_EQ(vp_translate(vw.data(), uint32_t(vw.size() * 4), buf.data(), uint32_t(buf.size())), 2);
  GpuBlob* vs = compile(buf.data(), "vs_5_0");
  auto fb = fpa::assemble({fpa::I(1).dst(0).in(1).s0(fpa::src(fpa::kInput))});
  ASSERT_EQ(fp_translate(fb.data(), uint32_t(fb.size()), 0x40, 0, buf.data(), uint32_t(buf.size())), 1);
  GpuBlob* ps = compile(buf.data(), "ps_5_0");
  ASSERT_TRUE(vs && ps);

  static const char* kAttr = "ATTR";
  GpuInputElement layout[16];
  // Sixteen bytes per attribute make a 256-byte vertex. Attribute 3 starts at byte 48, which is
  // float 12 of a vertex below.
  for (uint32_t i = 0; i < 16; i++) layout[i] = {kAttr, i, kFmtR32G32B32A32Float, 0, 16 * i, 0, 0};
  GpuPipelineDesc d{};
  d.pRootSignature = S.vp_root;
  d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
  d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
  d.BlendState.RenderTarget[0].RenderTargetWriteMask = 0xF;
  d.SampleMask = 0xFFFFFFFF;
  d.RasterizerState = {kFillSolid, kCullNone, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  d.pInputElementDescs = layout;
  d.NumElements = 16;
  d.PrimitiveTopologyType = kTopoTypeTriangle;
  d.NumRenderTargets = 1;
  d.RTVFormats[0] = kFmtR8G8B8A8Unorm;
  d.SampleCount = 1;
  GpuPipelineState* pso = nullptr;
  ASSERT_EQ(S.device->CreateGraphicsPipelineState(&d, &pso), kGpuOk);

  // One triangle over the centre; constants: the position scale 1 and offset 0.
  float verts[3][64] = {};
  const float pos[3][2] = {{-1, -1}, {0, 1}, {1, -1}};
  for (int v = 0; v < 3; v++) {
    float* a = verts[v];
    a[0] = pos[v][0], a[1] = pos[v][1], a[2] = 0, a[3] = 1;
    a[12] = 0.25f, a[13] = 0.5f, a[14] = 1, a[15] = 1;
  }
  std::memcpy(S.vp_vb_ptr, verts, sizeof verts);
  float* c = reinterpret_cast<float*>(S.vp_cb_ptr);
  std::memset(c, 0, 8448);
  // Registers are four floats wide, so this is register 512; the 8448 cleared bytes span 528
  // registers and leave the offset 0.
  c[512 * 4 + 0] = c[512 * 4 + 1] = c[512 * 4 + 2] = 1;

  GpuDescriptorHeap* heap = nullptr;
  ASSERT_EQ(S.device->CreateDescriptorHeap(kHeapRtv, 1, 0, &heap), kGpuOk);
  Target t(S.device, heap, 32, 32, 0);
  S.allocators[0]->Reset();
  GpuCommandList* l = S.list;
  ASSERT_EQ(l->Reset(S.allocators[0], nullptr), kGpuOk);
  t.clear_and_bind(l);
  tw_vp_draw_and_wait(l, pso, 3, t);
  // 0.25, 0.5 and 1 times 255 round to 64, 128 and 255; the three vertices share one colour, so
  // interpolation does not change it.
  EXPECT_EQ(t.pixel(16, 16), (std::vector<uint8_t>{64, 128, 255, 255}));
  EXPECT_EQ(t.pixel(0, 0), (std::vector<uint8_t>{0, 0, 0, 255}));
  for (auto& m : S.device->TakeInfoMessages()) EXPECT_LT(m.severity, 2) << m.text;
  pso->Release();
  heap->Release();
  vs->Release();
  ps->Release();
}

}  // namespace
