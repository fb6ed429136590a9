// Pipelines of the guest fragment-program cache drawn on the CPU driver: the blend,
// write mask, cull, depth and stencil state a key decodes to, the alpha test, and the
// debug rewrites of the colour output, against hand-computed pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/render_legacy/shader_path_fixture.h"
#include "tests/render_legacy/vp_draw_support.h"
#include "tests/support/stderr_watch.h"

namespace {

struct Rgba {
  float v[4];
};

// The depth buffer and the colour target live through the whole test, and draw() clears both each
// time, so draws in one test do not affect each other. The pipelines come from the
// fragment-program cache and are not released here.
class ShaderDraw : public ShaderPathTest {
 protected:
  void SetUp() override {
    ShaderPathTest::SetUp();
    load(colour_vs());
    // Holds back what the translation prints on stdout, keeping it out of the test log.
    tw_stderr_watch quiet(1);
    ASSERT_EQ(vp_translate_per_draw(&st_), 0);
    quiet.stop();
    put_fp(kFpAddr, fp_colour_program());
    ASSERT_EQ(S.device->CreateDescriptorHeap(kHeapRtv, 1, 0, &rtv_heap_), kGpuOk);
    ASSERT_EQ(S.device->CreateDescriptorHeap(kHeapDsv, 1, 0, &dsv_heap_), kGpuOk);
    auto dd = texture_desc(32, 32, kFmtD24UnormS8Uint, kResFlagAllowDepthStencil);
    GpuClearValue cv{kFmtD24UnormS8Uint, {0, 0, 0, 0}, 1, 0};
    ASSERT_EQ(S.device->CreateCommittedResource(kHeapDefault, &dd, kStateDepthWrite, &cv, &depth_), kGpuOk);
    S.device->CreateDepthStencilView(depth_, nullptr, dsv_heap_->GetCPUDescriptorHandleForHeapStart());
    target_ = new Target(S.device, rtv_heap_, 32, 32, 0);
    S.device->TakeInfoMessages();
  }
  void TearDown() override {
    delete target_;
    depth_->Release();
    rtv_heap_->Release();
    dsv_heap_->Release();
    // The base fixture goes last, after the objects made from its device have been released.
    ShaderPathTest::TearDown();
  }
  // Position from attribute 0, colour 0 from attribute 3.
  static std::vector<uint32_t> colour_vs() {
    using namespace vpa;
    return assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                     I().vec(1).s0(src(kInput)).in(3).vmask("xyzw").out(1)});
  }
  // One triangle over the centre at depth z with colour c, over a target cleared to
  // `dest` and depth 0.5, stencil 0; answers the centre pixel.
  std::vector<uint8_t> draw(GpuPipelineState* pso, Rgba c, float z = 0.5f, Rgba dest = {{0, 0, 0, 1}}) {
    // A pipeline that failed to build gives an empty result, which expect_near() then reports
    // under the name of the case.
    EXPECT_TRUE(pso);
    if (!pso) return {};
    // A vertex is 64 floats, 256 bytes, with four floats to an attribute. Attribute 0 therefore
    // starts at float 0 and attribute 3 at float 12, where the colour is written.
    float verts[3][64] = {};
    // Bottom left, top, bottom right is clockwise on screen, the front face under D3D's default
    // rule. The cull cases and the two-sided stencil case depend on this order.
    const float pos[3][2] = {{-1, -1}, {0, 1}, {1, -1}};
    for (int v = 0; v < 3; v++) {
      float* a = verts[v];
      a[0] = pos[v][0], a[1] = pos[v][1], a[2] = z, a[3] = 1;
      for (int i = 0; i < 4; i++) a[12 + i] = c.v[i];
    }
    std::memcpy(S.vp_vb_ptr, verts, sizeof verts);
    float* k = reinterpret_cast<float*>(S.vp_cb_ptr);
    std::memset(k, 0, kLegacyVpSlotBytes);
    k[512 * 4 + 0] = k[512 * 4 + 1] = k[512 * 4 + 2] = k[512 * 4 + 3] = 1;
    // The zeroed slot also holds the alpha reference, so the alpha tests compare against 0.
    std::memset(S.vp_cb2_ptr, 0, kLegacyFpSlotBytes);
    S.allocators[0]->Reset();
    GpuCommandList* l = S.list;
    EXPECT_EQ(l->Reset(S.allocators[0], nullptr), kGpuOk);
    Target& t = *target_;
    GpuCpuHandle dsv = dsv_heap_->GetCPUDescriptorHandleForHeapStart();
    l->ClearRenderTargetView(t.rtv, dest.v, 0, nullptr);
    // Depth 0.5 lies between the test depths: 0.25 passes a less test, 0.75 fails it, and 0.5
    // passes an equal one.
    l->ClearDepthStencilView(dsv, kClearDepth | kClearStencil, 0.5f, 0, 0, nullptr);
    l->OMSetRenderTargets(1, &t.rtv, false, &dsv);
    GpuViewport vp{0, 0, 32, 32, 0, 1};
    GpuRect sc{0, 0, 32, 32};
    l->RSSetViewports(1, &vp);
    l->RSSetScissorRects(1, &sc);
    tw_vp_draw_and_wait(l, pso, 3, t);
    for (auto& m : S.device->TakeInfoMessages()) EXPECT_LT(m.severity, 2) << m.text;
    // A little below the middle of the 32 x 32 target, well inside the triangle and away from its
    // edges.
    return t.pixel(16, 20);
  }
  // Takes the state in the order the cases list it and puts it into the translator's order. An
  // alpha code of 0 means no alpha test.
  GpuPipelineState* pso(uint32_t blend, uint32_t cmask, uint32_t cull, uint64_t zs, uint32_t alpha = 0,
                        uint32_t ctrl = 0x40) {
    return fp_translate_legacy(0, fp_word(kFpAddr), blend, 1, kFmtR8G8B8A8Unorm, ctrl, cmask, cull, 0, zs, alpha);
  }
  GpuDescriptorHeap* rtv_heap_ = nullptr;
  GpuDescriptorHeap* dsv_heap_ = nullptr;
  GpuResource* depth_ = nullptr;
  Target* target_ = nullptr;
};

void expect_near(const std::vector<uint8_t>& got, std::vector<int> want, const std::string& what) {
  // An empty result stops here, before the loop would index past its end. The tolerance of 1
  // covers rounding: 0.5 * 255 is 127.5, which may be stored as 127 or 128.
  ASSERT_EQ(got.size(), 4u) << what;
  for (int i = 0; i < 4; i++) EXPECT_NEAR(int(got[i]), want[i], 1) << what << " channel " << i;
}

constexpr uint32_t blend_key(uint32_t src, uint32_t dst, uint32_t asrc, uint32_t adst, uint32_t op, uint32_t aop) {
  // Bit 0 turns blending on. The four factors take five bits each from bit 1, and the two
  // operations start at bits 21 and 24. Nothing is masked, so a factor above 31 or a colour
  // operation above 7 would spill into its neighbour.
  return 1 | src << 1 | dst << 6 | asrc << 11 | adst << 16 | op << 21 | aop << 24;
}
// RSX comparison numbers (never .. always).
constexpr uint64_t kNever = 0, kLess = 1, kEqual = 2, kNotEqual = 5, kAlways = 7;
// Bit 0 turns the test on, bit 1 allows writes and the comparison starts at bit 2, so kLess with
// writes is 1 | 2 | 4 = 7.
constexpr uint64_t depth_key(uint64_t func, bool write = true) { return 1 | uint64_t(write) << 1 | func << 2; }
// Uses bit 5 and up, while a depth key ends at bit 4, so the two can be combined with a plain or.
// The front comparison is at bit 6, the back one at bit 18.
constexpr uint64_t stencil_key(uint64_t front, uint64_t back) {
  return 1ull << 5 | front << 6 | back << 18 | 0xFFull << 32 | 0xFFull << 40;
}

TEST_F(ShaderDraw, pipelines_draw_with_the_blend_mask_cull_and_depth_their_key_decodes_to) {
  // Over red, the source alpha case gives red 0.25 * 0.5 + 1 * 0.5 = 0.625, stored as 159, and
  // green 0.5 * 0.5 = 0.25, stored as 64. Its alpha uses one and zero and stays 0.5. Reverse
  // subtract is target minus source: red 1 - 0.25 = 0.75 gives 191, and green and blue fall below
  // 0 and are clamped.
  const Rgba c{{0.25f, 0.5f, 1, 0.5f}};
  const Rgba red{{1, 0, 0, 1}};
  struct Case {
    const char* what;
    // Mask bits 0 to 3 are red, green, blue and alpha: 0xA writes green and alpha and leaves the
    // target's red 255 and blue 0. Cull 1 drops back faces and 3 front faces. Adding 4 makes
    // counter-clockwise the front, so under 7 this clockwise triangle counts as a back face and is
    // drawn.
    uint32_t blend, cmask, cull;
    uint64_t zs;
    float z;
    std::vector<int> want;
  } cases[] = {
      {"plain", 0, 0xF, 0, 0, 0.5f, {64, 128, 255, 128}},
      {"src alpha over red", blend_key(kBlendSrcAlpha, kBlendInvSrcAlpha, kBlendOne, kBlendZero, kBlendOpAdd, kBlendOpAdd),
       0xF, 0, 0, 0.5f, {159, 64, 128, 128}},
      {"add", blend_key(kBlendOne, kBlendOne, kBlendOne, kBlendOne, kBlendOpAdd, kBlendOpAdd), 0xF, 0, 0, 0.5f,
       {255, 128, 255, 255}},
      {"reverse subtract", blend_key(kBlendOne, kBlendOne, kBlendZero, kBlendOne, kBlendOpRevSubtract, kBlendOpAdd),
       0xF, 0, 0, 0.5f, {191, 0, 0, 255}},
      {"max", blend_key(kBlendOne, kBlendOne, kBlendOne, kBlendOne, kBlendOpMax, kBlendOpMax), 0xF, 0, 0, 0.5f,
       {255, 128, 255, 255}},
      {"red only", 0, 0x1, 0, 0, 0.5f, {64, 0, 0, 255}},
      {"green and alpha", 0, 0xA, 0, 0, 0.5f, {255, 128, 0, 128}},
      {"back culled, front drawn", 0, 0xF, 1, 0, 0.5f, {64, 128, 255, 128}},
      {"front culled", 0, 0xF, 3, 0, 0.5f, {255, 0, 0, 255}},
      {"front culled, counter-clockwise front", 0, 0xF, 7, 0, 0.5f, {64, 128, 255, 128}},
      {"depth less, nearer", 0, 0xF, 0, depth_key(kLess), 0.25f, {64, 128, 255, 128}},
      {"depth less, farther", 0, 0xF, 0, depth_key(kLess), 0.75f, {255, 0, 0, 255}},
      {"depth never", 0, 0xF, 0, depth_key(kNever), 0.25f, {255, 0, 0, 255}},
      {"depth equal", 0, 0xF, 0, depth_key(kEqual), 0.5f, {64, 128, 255, 128}},
      {"stencil equal to 0", 0, 0xF, 0, stencil_key(kEqual, kEqual), 0.5f, {64, 128, 255, 128}},
      {"stencil not equal", 0, 0xF, 0, stencil_key(kNotEqual, kNotEqual), 0.5f, {255, 0, 0, 255}},
      {"stencil back face only", 0, 0xF, 0, stencil_key(kAlways, kNever), 0.5f, {64, 128, 255, 128}},
  };
  for (auto& k : cases) expect_near(draw(pso(k.blend, k.cmask, k.cull, k.zs), c, k.z, red), k.want, k.what);
}

TEST_F(ShaderDraw, depth_off_clears_depth_but_keeps_stencil) {
  // The switch has to be set before the pipelines are built, since it changes the state they are
  // built with.
  setenv("DEPTH_OFF", "1", 1);
  env_cache_reset();
  const Rgba c{{0.25f, 0.5f, 1, 1}};
  // Depth never (off now) draws; a stencil test that fails still stops the draw.
  expect_near(draw(pso(0, 0xF, 0, depth_key(kNever)), c, 0.75f), {64, 128, 255, 255}, "depth off");
  expect_near(draw(pso(0, 0xF, 0, depth_key(kNever) | stencil_key(kNotEqual, kNotEqual)), c), {0, 0, 0, 255},
              "stencil kept");
  unsetenv("DEPTH_OFF");
  env_cache_reset();
}

TEST_F(ShaderDraw, alpha_test_never_discards_and_always_shares_the_untested_pipeline) {
  const Rgba c{{0.25f, 0.5f, 1, 1}};
  // The code's input has the enable at bit 16 and the RSX comparison number from bit 8, so 0x10000
  // is never, 0x10600 greater or equal and 0x10700 always.
  expect_near(draw(pso(0, 0xF, 0, 0, legacy_alpha_code(0x10000)), c), {0, 0, 0, 255}, "never");
  // Compares pointers: a test that passes everything must find the very pipeline built without
  // one, not an equal copy.
  EXPECT_EQ(pso(0, 0xF, 0, 0, legacy_alpha_code(0x10700)), pso(0, 0xF, 0, 0, 0));
  // Greater or equal against a reference of 0 (the slot's fp_alpha) passes.
  expect_near(draw(pso(0, 0xF, 0, 0, legacy_alpha_code(0x10600)), c), {64, 128, 255, 255}, "gequal");
}

TEST_F(ShaderDraw, colour_rewrites_draw_what_they_mean_in_every_output_form) {
  const Rgba c{{0.25f, 0.5f, 1, 1}};
  uint32_t f = kFpAddr | 1;
  // Repeats the hash behind FP_IDCOLOR to predict its colour. Each channel is or-ed with 0x80, so
  // it is at least 128 and cannot be mistaken for the black background.
  uint32_t id = f * 0x9E3779B1u;
  id ^= id >> 13;
  id *= 0x5BD1E995u;
  id ^= id >> 15;
  int idc[3] = {int(((id >> 16) & 0xFF) | 0x80), int(((id >> 8) & 0xFF) | 0x80), int((id & 0xFF) | 0x80)};
  char fp_hex[16];
  std::snprintf(fp_hex, sizeof fp_hex, "%X", f);
  struct Rewrite {
    const char* name;
    const char* value;
    const char* line;  // printed when it applies
    std::vector<int> want;
  } rewrites[] = {
      {"FP_ONE", fp_hex, nullptr, {255, 255, 255, 255}},
      {"FP_KILL", fp_hex, "[FPKILL] fp=0x200001 discards", {0, 0, 0, 255}},
      {"FP_SHOW", "float3(0, 1, 0)", "[FPSHOW] fp=0x200001 output replaced with float3(0, 1, 0)", {0, 255, 0, 255}},
      {"FP_IDCOLOR", "1", "[FPID] fp=0x200001 -> rgb(", {idc[0], idc[1], idc[2], 255}},
      {"FP_FORCE", "1", nullptr, {255, 0, 255, 255}},
      {"FP_TEX", "1", "[FP_TEX] program 0x200001 rewritten to sample unit 1", {0, 0, 0, 0}},
  };
  // One output; the depth output's form; one output under the alpha epilogue.
  struct Form {
    // The low bits added in 0x4E select the form with a depth output. A rewrite has to find the
    // colour statement in all three texts, whose endings differ.
    uint32_t ctrl, alpha;
  } forms[] = {{0x40, 0}, {0x4E, 0}, {0x40, legacy_alpha_code(0x10600)}};
  for (auto& w : rewrites)
    for (auto& form : forms) {
      setenv(w.name, w.value, 1);
      // Pipelines are cached, and one built under the previous rewrite would be handed back
      // unchanged. The reset drops the vertex program too, so it is loaded and translated again
      // before the next pipeline is built.
      legacy_shader_path_reset();
      load(colour_vs());
      tw_stderr_watch out(1);
      ASSERT_EQ(vp_translate_per_draw(&st_), 0);
      GpuPipelineState* p = pso(0, 0xF, 0, 0, form.alpha, form.ctrl);
      std::string text = out.stop();
      // The rewrite is already compiled into the pipeline, so the switch can go before the draw.
      // Unsetting it ahead of the ASSERT also keeps a failure from leaving it set.
      unsetenv(w.name);
      std::string what = std::string(w.name) + " ctrl " + std::to_string(form.ctrl) + " alpha " +
                         std::to_string(form.alpha);
      ASSERT_TRUE(p) << what << "\n" << text;
      if (w.line) EXPECT_NE(text.find(w.line), std::string::npos) << what << "\n" << text;
      // Sampling an unbound unit reads zeros; only the pixel's presence is shown there.
      if (std::string(w.name) != "FP_TEX") expect_near(draw(p, c), w.want, what);
    }
}

TEST(FpRewrites, a_text_without_the_colour_statement_is_left_alone_and_nothing_is_printed) {
  // The rewrites edit the text in place and can make it longer, so it sits in a large buffer;
  // static keeps those 256 KiB off the stack.
  static char text[256 * 1024];
  const char original[] = "float4 main(PSInput input) : SV_TARGET {\n    return r[0];\n}\n";
  // FP_ONE and FP_KILL name a program in hex, so "10" matches the 0x10 passed below. The rewrite
  // is thus really asked for, and the text is left alone because it has no "float4 _o ="
  // statement.
  const char* names[][2] = {{"FP_ONE", "10"}, {"FP_KILL", "10"}, {"FP_SHOW", "float3(1, 1, 1)"},
                            {"FP_IDCOLOR", "1"}, {"FP_TEX", "0"}, {"FP_FORCE", "1"}};
  for (auto& n : names) {
    std::strcpy(text, original);
    setenv(n[0], n[1], 1);
    tw_stderr_watch out(1);
    legacy_fp_rewrites(text, 0x10, 0);
    std::string printed = out.stop();
    unsetenv(n[0]);
    EXPECT_STREQ(text, original) << n[0];
    EXPECT_EQ(printed, "") << n[0];
  }
  // The statement found: only the value up to its ';' changes.
  std::strcpy(text, "    float4 _o = r[0];\n    return _o;\n");
  setenv("FP_ONE", "10", 1);
  legacy_fp_rewrites(text, 0x10, 0);
  unsetenv("FP_ONE");
  // The value r[0] became the longer (1.0).xxxx, and the return line behind it had to move along
  // intact.
  EXPECT_STREQ(text, "    float4 _o = (1.0).xxxx;\n    return _o;\n");
}

}  // namespace
