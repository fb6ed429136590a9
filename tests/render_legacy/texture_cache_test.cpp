// The guest-texture cache on the CPU driver: upload once, re-check once per frame,
// re-upload on a sampled change, the full table, refused formats and ranges, and the
// units served by offscreen targets.
#include "render_legacy/texture_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

#include "render_legacy/state_keys.h"
#include "render_legacy/texture_layout.h"
#include "tests/render_legacy/recording_fixture.h"
#include "tests/support/stderr_watch.h"

namespace {

// Checks the texture cache from the caller's side: tests write guest memory and draw records, run
// the frame prepass or a direct lookup, then compare upload and check counters, the slots written
// into the records, and pixels read back. S and C alias process-wide state, so the counters keep
// adding up within a test and its later expectations build on the earlier ones. GPU work is
// recorded on the list held in S. Debug switches are set around a callback, and their reports are
// read from captured stderr.
LegacyState& S = g_legacy;
LegacyTextureCache& C = legacy_texture_cache;

class TextureCache : public LegacyOpenListGpu {
 protected:
  // Address and offset get the same value, so a test that needs them to differ changes one
  // afterwards. The default format lacks the linear bit 0x20, so sides that are powers of two are
  // read in Morton order.
  static LegacyTexBinding tex(uint32_t ea, uint32_t w, uint32_t h, uint32_t format = 0x85) {
    LegacyTexBinding b{};
    b.bound = 1, b.ea = ea, b.offset = ea, b.width = w, b.height = h, b.format = format;
    return b;
  }
  // Records that each sample the binding at unit 0.
  void records(uint32_t n, const LegacyTexBinding& b) {
    for (uint32_t i = 0; i < n; ++i) {
      S.records[i] = {};
      S.records[i].is_vp = 1;
      S.records[i].tex[0] = b;
      // -1 means that no depth slot serves the unit; a plain 0 would read as a slot number.
      for (int32_t& z : S.records[i].tex_zeta) z = -1;
    }
    // Records past n keep what an earlier call left in them; only the count excludes them.
    S.record_count = n;
  }
  // Level 0 of a texture as host texels.
  std::vector<uint8_t> read_back(GpuResource* t, uint32_t w, uint32_t h) {
    // The copy is only recorded here. It runs at submit, so the rows can be taken no earlier, and
    // the list is opened again so the test can go on recording. Rows come back without padding.
    tw_readback r = tw_record_readback(t, w, h, kFmtR8G8B8A8Unorm, 4, kStatePixelShaderResource);
    submit();
    open();
    return tw_take_rows(r);
  }
};

TEST_F(TextureCache, one_texture_on_many_records_is_uploaded_once_and_rechecked_once_a_frame) {
  const uint32_t ea = 0x00300000;
  // 4x4 swizzled A8R8G8B8: texel at Morton index i holds A=0xFF, R=i, G=2i, B=3i.
  for (uint32_t i = 0; i < 16; ++i) tw_put_u32s(ea + 4 * i, {0xFF000000u | i << 16 | (2 * i) << 8 | 3 * i});
  records(100, tex(ea, 4, 4));
  legacy_texture_prepass();
  EXPECT_EQ(C.uploads, 1u);
  // An upload does not count as a check, and neither do the other 99 records of the same frame.
  EXPECT_EQ(C.checks, 0u);
  LegacyTextureEntry* e = legacy_texture_lookup(tex(ea, 4, 4), 0);
  ASSERT_TRUE(e);
  std::vector<uint8_t> px = read_back(e->texture, 4, 4);
  // (1, 0) is Morton index 1, (0, 1) index 2, (3, 3) index 15.
  EXPECT_EQ(std::vector<uint8_t>(px.begin() + 4, px.begin() + 8), (std::vector<uint8_t>{1, 2, 3, 0xFF}));
  // A host row is 4 texels of 4 bytes, so byte 16 starts texel (0, 1). Its Morton index 2 gives R
  // 2, G 4, B 6, and alpha moves from the first guest byte to the last host byte.
  EXPECT_EQ(std::vector<uint8_t>(px.begin() + 16, px.begin() + 20), (std::vector<uint8_t>{2, 4, 6, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(px.end() - 4, px.end()), (std::vector<uint8_t>{15, 30, 45, 0xFF}));

  legacy_texture_prepass();  // next frame, unchanged: one check, no upload
  EXPECT_EQ(C.uploads, 1u);
  EXPECT_EQ(C.checks, 1u);
  guest_write32(ea + 4 * 15, 0xFF0A0B0C);  // a sampled word changes
  legacy_texture_prepass();
  EXPECT_EQ(C.uploads, 2u);
  // The entry outlives the second upload, so e stays usable; its texture pointer is read again
  // here in case the upload replaced the resource.
  px = read_back(e->texture, 4, 4);
  EXPECT_EQ(std::vector<uint8_t>(px.end() - 4, px.end()), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0xFF}));
}

TEST_F(TextureCache, refused_formats_and_ranges_get_no_entry) {
  // The layout code can size both formats, at 2 and 8 bytes a texel, so the refusal has to come
  // from the cache.
  for (uint32_t format : {0x82u, 0x9Au}) {
    records(1, tex(0x00300000, 4, 4, format));
    legacy_texture_prepass();
  }
  EXPECT_EQ(C.uploads, 0u);
  // 64 x 64 x 4 is 16384 bytes, but only 256 remain below the 4 GiB end of the guest space.
  EXPECT_EQ(legacy_texture_lookup(tex(0xFFFFFF00u, 64, 64), 0), nullptr);  // runs off the space
  // The total of 6 GiB does not fit 32 bits: wrapped, it would be 2 GiB, which would seem to fit
  // above this address. The size has to be computed in 64 bits.
  LegacyTexBinding huge = tex(0x00100000, 16384, 16384);  // six faces of 1 GiB
  huge.cube = 1;
  EXPECT_EQ(legacy_texture_lookup(huge, 1), nullptr);
  {
    tw_guard_page_thread guarded;  // a texture over a stack guard page
    // The texture takes 256 bytes: the first 64 lie below 0xD0000000 and the rest above it, so
    // testing the start address alone would not be enough.
    EXPECT_EQ(legacy_texture_lookup(tex(0xD0000000u - 0x40, 8, 8), 0), nullptr);
  }
  EXPECT_EQ(legacy_texture_lookup(tex(0x00300000, 0, 64), 0), nullptr);
  EXPECT_EQ(C.uploads, 0u);
  for (const LegacyTextureEntry& e : C.entries) EXPECT_FALSE(e.validated);
}

TEST_F(TextureCache, a_full_frame_refuses_the_193rd_texture_until_the_next_frame_takes_the_oldest) {
  // This test calls the lookup directly, without a prepass, so it steps the frame by hand. The
  // count has to move, or the entries filled below could not be told from those of the next frame.
  legacy_texture_cache_new_frame();
  ++C.frame_count;
  // Each texture is 64 bytes and they start 256 apart, so no two ranges overlap.
  for (uint32_t i = 0; i < kLegacyTextureEntries; ++i)
    ASSERT_TRUE(legacy_texture_lookup(tex(0x00300000 + i * 0x100, 4, 4), 0)) << i;
  const LegacyTexBinding extra = tex(0x00400000, 4, 4);
  EXPECT_EQ(legacy_texture_lookup(extra, 0), nullptr);
  legacy_texture_cache_new_frame();
  ++C.frame_count;
  // Starting at 1 leaves texture 0 as the only one not used in the new frame, so its entry is the
  // only one that may be taken.
  for (uint32_t i = 1; i < kLegacyTextureEntries; ++i) legacy_texture_lookup(tex(0x00300000 + i * 0x100, 4, 4), 0);
  LegacyTextureEntry* e = legacy_texture_lookup(extra, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e, &C.entries[0]);  // the entry of the texture not used in this frame
}

TEST_F(TextureCache, units_at_an_offscreen_target_sample_it_and_name_its_slots) {
  const uint32_t off = 0x00500000;
  legacy_create_offscreen_target(off, 8, 8, 8);
  records(2, tex(off, 8, 8));
  // Targets are matched by offset while guest bytes come from the address. With the offset
  // cleared, the same address is read as ordinary guest memory.
  S.records[1].tex[0].offset = 0;  // the guest texture itself
  legacy_ensure_zeta_target(off, 8, 8);
  legacy_texture_prepass();
  EXPECT_EQ(S.records[0].tex_rt[0], legacy_offscreen_slot(off));
  EXPECT_EQ(S.records[0].tex_zeta[0], legacy_zeta_slot(off));
  EXPECT_EQ(S.records[0].tex_rt[1], -1);
  EXPECT_EQ(S.records[1].tex_rt[0], -1);
  EXPECT_EQ(C.uploads, 1u);  // only the record without the offset read guest memory
}

TEST_F(TextureCache, screen_sized_units_sample_the_frame_copy_unless_a_depth_copy_serves_them) {
  GpuResource* bb = S.back_buffers[0];
  // The clear needs the buffer in the render target state, and the frame copy is taken while it is
  // still there. The second barrier then returns it to the present state.
  GpuBarrier to{bb, kAllSubresources, kStatePresent, kStateRenderTarget};
  S.list->ResourceBarrier(1, &to);
  GpuCpuHandle rtv = S.rtv_heap->GetCPUDescriptorHandleForHeapStart();
  const float colour[4] = {1.0f, 0.0f, 1.0f, 1.0f};
  S.list->ClearRenderTargetView(rtv, colour, 0, nullptr);
  legacy_screen_as_texture(0);
  GpuBarrier back{bb, kAllSubresources, kStateRenderTarget, kStatePresent};
  S.list->ResourceBarrier(1, &back);
  ASSERT_TRUE(C.frame_copy);
  std::vector<uint8_t> px = read_back(C.frame_copy, S.width, S.height);
  EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), (std::vector<uint8_t>{255, 0, 255, 255}));

  const uint32_t off = 0x00600000, zoff = 0x00700000;
  legacy_create_offscreen_target(off, 0, 0, 8);
  legacy_create_offscreen_target(zoff, 0, 0, 8);
  legacy_ensure_zeta_target(zoff, S.width, S.height);
  // Both units have the size of the screen and a target at their offset; only the second also has
  // a depth target, which decides the outcome.
  records(2, tex(off, S.width, S.height));
  S.records[1].tex[0] = tex(zoff, S.width, S.height);
  legacy_texture_prepass();
  EXPECT_EQ(S.records[0].tex_rt[0], -1);  // the frame copy, over the target at the offset
  EXPECT_EQ(S.records[1].tex_rt[0], legacy_offscreen_slot(zoff));  // the depth copy wins
  EXPECT_EQ(S.records[1].tex_zeta[0], legacy_zeta_slot(zoff));
  EXPECT_EQ(C.uploads, 0u);
}

// Runs f with the switch set (the switches are read once: the caches are reset).
template <typename F>
void with_env(const char* name, const char* value, F f) {
  setenv(name, value, 1);
  env_cache_reset();
  f();
  // A fatal assertion inside f returns from f alone, so this cleanup still runs, and the rest of
  // the test does too. The variable is removed, not restored to an earlier value.
  unsetenv(name);
  env_cache_reset();
}

TEST_F(TextureCache, budget_and_nocache_limit_and_repeat_uploads) {
  with_env("TEX_BUDGET", "2", [&] {
    for (uint32_t i = 0; i < 3; ++i) {
      S.records[i] = {};
      S.records[i].is_vp = 1;
      S.records[i].tex[0] = tex(0x00300000 + i * 0x100, 4, 4);
    }
    S.record_count = 3;
    legacy_texture_prepass();
    EXPECT_EQ(C.uploads, 2u);  // the third unit of the frame gets the null view
    legacy_texture_prepass();
    // The budget counts the units served in a frame, not the uploads made. The first two need only
    // a check now, yet the third is still refused; otherwise the count would be 3.
    EXPECT_EQ(C.uploads, 2u);
    EXPECT_EQ(C.checks, 2u);
  });
  with_env("TEX_NOCACHE", "1", [&] {
    records(5, tex(0x00300000, 4, 4));
    legacy_texture_prepass();  // once per frame, without the content check
    // The texture has been cached since the first block, yet it is uploaded again: one more for
    // the frame, not one for each of the five records.
    EXPECT_EQ(C.uploads, 3u);
    EXPECT_EQ(C.checks, 2u);
  });
}

TEST_F(TextureCache, offset_bias_moves_the_address_the_bytes_come_from) {
  const uint32_t ea = 0x00340000;  // 8 x 8 x 4 = 256 bytes; the levels down to 1 x 1 hold 340
  struct Case {
    const char* bias;
    bool zero;  // level 0 all zero
    uint32_t want;
  } cases[] = {{"1", false, ea - 256}, {"2", false, ea + 340}, {"3", false, ea}, {"3", true, ea + 340}};
  for (const Case& k : cases) {
    for (uint32_t i = 0; i < 256; i += 4) guest_write32(ea + i, k.zero ? 0 : 0x01020304);
    with_env("TEX_OFF_BIAS", k.bias, [&] {
      LegacyTexBinding b = tex(ea, 8, 8);
      b.format = 0xA5;  // linear
      b.offset = ea + (k.zero ? 1 : 0) + std::atoi(k.bias) * 0x10;  // a new entry each case
      b.ea = b.offset;
      legacy_texture_cache_new_frame();
      LegacyTextureEntry* e = legacy_texture_lookup(b, 0);
      ASSERT_TRUE(e) << k.bias;
      // The binding sits a few bytes above ea, so the shifts are compared instead of the
      // addresses. They are signed because bias 1 gives -256.
      EXPECT_EQ(int64_t(e->data_address) - int64_t(b.ea), int64_t(k.want) - int64_t(ea)) << k.bias << " " << k.zero;
      // The entry keeps the address of the binding; only data_address is moved.
      EXPECT_EQ(e->ea, b.ea);
    });
  }
}

TEST_F(TextureCache, fixed_mappings_replace_the_remap_and_remapdbg_lists_each_pair_once) {
  uint32_t natural = legacy_texture_view_mapping(0xE4, 0x85);
  const uint32_t want[] = {natural, 0x1688, 0x10D1, 0x160A};
  for (uint32_t id = 1; id <= 3; ++id)
    with_env("TEX_REMAP_ID", std::to_string(id).c_str(),
             [&] { EXPECT_EQ(legacy_texture_view_mapping(0xE4, 0x85), want[id]) << id; });
  EXPECT_EQ(legacy_texture_view_mapping(0xE4, 0x81), 0x1000u);
  with_env("REMAPDBG", "1", [&] {
    tw_stderr_watch out;
    legacy_texture_view_mapping(0xE4, 0x85);
    legacy_texture_view_mapping(0xE4, 0xA5);  // the same code once the linear bit is off
    legacy_texture_view_mapping(0x1B, 0x85);
    std::string text = out.stop();
    // 0xA5 without the linear bit 0x20 is 0x85, so the first two calls form one pair; the third
    // differs in its remap word. That makes two lines for three calls.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("[REMAP] basef=0x85 c1=0x00E4 -> destR=", 0), 0u) << text;
  });
}

TEST_F(TextureCache, empty_texture_of_a_captured_sub_viewport_size_samples_the_capture) {
  GpuResourceDesc d{kDimTexture2D, 0, 16, 8, 1, 1, kFmtR8G8B8A8Unorm, 1, 0, kLayoutUnknown, 0};
  GpuResource* capture = nullptr;
  ASSERT_EQ(S.device->CreateCommittedResource(kHeapDefault, &d, kStatePixelShaderResource, nullptr, &capture), kGpuOk);
  S.subvp_captures[0] = {capture, 0, 0, 16, 8};
  S.subvp_count = 1;
  const uint32_t zero = 0x00350000, data = 0x00360000;
  guest_write32(data, 0x01000000);  // its first sampled byte is not zero
  // Both textures have the size of the capture. Nothing was written at the first address, so only
  // the content tells the two apart.
  records(2, tex(zero, 16, 8));
  S.records[1].tex[0] = tex(data, 16, 8);
  tw_stderr_watch out;
  with_env("SUBVP_DBG", "1", [&] { legacy_texture_prepass(); });
  std::string text = out.stop();
  EXPECT_EQ(C.uploads, 1u);  // only the texture with data
  EXPECT_EQ(text, "[SUBVP] unit 0 fp=0x0 <- captured 16x8\n");
  // A range off the end of the space is not taken for an empty one.
  records(1, tex(0xFFFFFF00u, 16, 8));
  legacy_texture_prepass();
  // The slot is cleared first so that nothing finds the capture again. The submit then runs the
  // commands that may still name it, and only after that is it released.
  S.subvp_captures[0] = {};
  S.subvp_count = 0;
  submit();
  capture->Release();
  open();
}

TEST_F(TextureCache, view_rt_redirects_unit_0_of_screen_records_to_the_target) {
  const uint32_t off = 0x00570000;
  legacy_create_offscreen_target(off, 8, 8, 8);
  records(2, tex(0x00300000, 4, 4));
  S.records[1].rt = 0x00580000;  // drawn offscreen: kept
  // The value is read as hexadecimal without a prefix, so 570000 names the target at 0x00570000.
  with_env("RTT_VIEWRT", "570000", [&] { legacy_texture_prepass(); });
  EXPECT_EQ(S.records[0].tex[0].offset, off);
  // The rewritten binding keeps no guest address, so the one upload counted below belongs to the
  // record drawn offscreen.
  EXPECT_EQ(S.records[0].tex[0].ea, 0u);
  EXPECT_EQ(S.records[0].tex_rt[0], legacy_offscreen_slot(off));
  EXPECT_EQ(S.records[1].tex_rt[0], -1);
  EXPECT_EQ(C.uploads, 1u);
}

TEST_F(TextureCache, marked_texture_is_found_by_content_and_its_units_take_the_marked_offset) {
  const uint32_t ea = 0x00800000;
  for (uint32_t k = 0; k < 512 * 512 * 4; k += 4) guest_write32(ea + k, 0xFFC82800u);  // bytes FF C8 28 00
  LegacyTexBinding b = tex(ea, 512, 512);
  // The offset differs from both the address and the marked value, so the match must come from the
  // bytes and the rewrite shows.
  b.offset = 0x1234;
  records(2, b);
  with_env("RSX_DBG_VTX", "ABC0", [&] {
    tw_stderr_watch out;
    legacy_texture_prepass();
    // The second frame must add no line: the address found is kept in marked_ea, and the report
    // appears once.
    legacy_texture_prepass();
    std::string text = out.stop();
    EXPECT_EQ(text, "[DUCKTEX] resolved=0x00800000 identified by content\n");
  });
  EXPECT_EQ(S.records[0].tex[0].offset, 0xABC0u);
  EXPECT_EQ(S.records[1].tex[0].offset, 0xABC0u);
  EXPECT_EQ(C.marked_ea, ea);
}

TEST_F(TextureCache, markempty_and_hilite_paint_their_textures) {
  struct Case {
    const char* name;
    uint32_t word;
    std::vector<uint8_t> want;
  } cases[] = {{"TEX_MARKEMPTY", 0, {0xFF, 0, 0xFF, 0xFF}}, {"TEX_HILITE", 0xE0A0300Fu, {0xFF, 0, 0, 0xFF}}};
  uint32_t ea = 0x00900000;
  for (const Case& k : cases) {
    for (uint32_t i = 0; i < 512 * 512 * 4; i += 4) guest_write32(ea + i, k.word);
    with_env(k.name, "1", [&] {
      tw_stderr_watch out;
      LegacyTextureEntry* e = legacy_texture_lookup(tex(ea, 512, 512), 0);
      // The captured text is dropped; the watch only keeps the reports out of the test output.
      out.stop();
      ASSERT_TRUE(e) << k.name;
      std::vector<uint8_t> px = read_back(e->texture, 512, 512);
      EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), k.want) << k.name;
    });
    // The step is exactly one texture, 512 x 512 x 4 bytes, so the next case gets a fresh address
    // and cannot hit the entry painted before.
    ea += 0x00100000;
  }
}

TEST_F(TextureCache, screencopy_dump_copies_the_frame_copy_and_raises_the_request) {
  GpuResourceDesc d{kDimBuffer, 0, uint64_t(S.width) * 4 * S.height, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  ASSERT_EQ(S.device->CreateCommittedResource(kHeapReadback, &d, kStateCopyDest, nullptr, &S.dump_readback), kGpuOk);
  // The buffer and its pitch have to be in place before the call with the switch set, as that call
  // copies the frame copy into them.
  S.dump_pitch = S.width * 4;
  GpuBarrier to{S.back_buffers[0], kAllSubresources, kStatePresent, kStateRenderTarget};
  S.list->ResourceBarrier(1, &to);
  legacy_screen_as_texture(0);
  EXPECT_EQ(S.screencopy_request, 0u);
  with_env("SCREENCOPY_DUMP", "1", [&] { legacy_screen_as_texture(0); });
  EXPECT_EQ(S.screencopy_request, 1u);
  GpuBarrier back{S.back_buffers[0], kAllSubresources, kStateRenderTarget, kStatePresent};
  S.list->ResourceBarrier(1, &back);
}

TEST_F(TextureCache, cube_texture_uploads_six_faces_a_stride_apart_and_gets_a_cube_view) {
  const uint32_t ea = 0x00A00000;  // 4 x 4 x 4 bytes a face: stride 64 rounded up to 128
  for (uint32_t f = 0; f < 6; ++f)
    for (uint32_t i = 0; i < 16; ++i) guest_write32(ea + f * 128 + 4 * i, 0xFF000000u | (10 * f) << 16 | f << 8 | 7);
  LegacyTexBinding b = tex(ea, 4, 4, 0xA5);
  b.cube = 1;
  records(1, b);
  legacy_texture_prepass();
  ASSERT_EQ(C.uploads, 1u);
  LegacyTextureEntry* e = legacy_texture_lookup(b, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->texture->GetDesc().DepthOrArraySize, 6u);
  // The first, a middle and the last face. With an unrounded stride of 64, face 3 would be read
  // from byte 192, in the gap behind face 1, and not show 30, 3, 7.
  for (uint32_t f : {0u, 3u, 5u}) {
    tw_readback r = tw_record_readback(e->texture, 4, 4, kFmtR8G8B8A8Unorm, 4, kStatePixelShaderResource, f);
    submit();
    open();
    std::vector<uint8_t> px = tw_take_rows(r);
    EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4), (std::vector<uint8_t>{uint8_t(10 * f), uint8_t(f), 7, 0xFF}))
        << f;
  }
  // Faces that are not square make no cube.
  b = tex(ea + 0x10000, 8, 4, 0xA5);
  b.cube = 1;
  EXPECT_EQ(legacy_texture_lookup(b, 1), nullptr);
}

TEST_F(TextureCache, upload_reports_save_the_texture_and_look_for_its_data) {
  namespace fs = std::filesystem;
  // The dumps are written under relative names, so the test works in a temporary directory and
  // looks for them there.
  InTempDir in_dir("tw_texsave_");
  const fs::path& dir = in_dir.dir;
  const uint32_t ea = 0x00B00000, empty = 0x00B40000;
  for (uint32_t i = 0; i < 16; ++i) guest_write32(ea + 4 * i, 0x80102030u);
  guest_write32(empty - 0x2000, 0x01010101);  // data two pages below the empty texture
  // Writes 68 bytes spread over the page. The step is odd, so they do not all fall on one
  // power-of-two stride that a sparse probe might miss.
  for (uint32_t k = 0; k < 4096; k += 61) guest_write8(empty - 0x2000 + k, 1);
  tw_stderr_watch out;
  with_env("TEX_SAVE", "1", [&] { legacy_texture_lookup(tex(ea, 4, 4), 0); });
  with_env("TEX_SRCDBG", "1", [&] { legacy_texture_lookup(tex(empty, 4, 4), 0); });
  std::string text = out.stop();
  EXPECT_TRUE(fs::exists(dir / "tex_00B00000_4x4_rgb.bmp"));
  EXPECT_TRUE(fs::exists(dir / "tex_00B00000_4x4_a.bmp"));
  EXPECT_NE(text.find("[TEX_SAVE] tex_00B00000_4x4_a.bmp\n"), std::string::npos) << text;
  // The distance is signed and counted from the empty texture: 0x2000 bytes below it is -8192.
  EXPECT_NE(text.find("[TEXSRC] off=0x00B40000 4x4 fmt=0x85 bpp=4 nonzero=0/2  nearest data at -8192 (page nonzero="),
            std::string::npos)
      << text;
}

TEST_F(TextureCache, movie_find_looks_for_the_content_of_an_empty_movie_plane) {
  namespace fs = std::filesystem;
  InTempDir in_dir("tw_moviefind_");
  const fs::path& dir = in_dir.dir;
  const uint32_t plane = 0x00C00000, content = 0x00E00000;  // 2 MiB apart: near
  // The values run from 1 to 251, so no byte of the block is zero. The plane itself is left
  // unwritten, which is what starts the search.
  for (uint32_t k = 0; k < 640 * 360; ++k) guest_write8(content + k, uint8_t(k % 251 + 1));
  tw_stderr_watch out;
  with_env("MOVIE_FIND", "1", [&] { legacy_texture_lookup(tex(plane, 640, 360, 0xA1), 0); });
  std::string text = out.stop();
  EXPECT_NE(text.find("[movie-find] bound plane ea=0xC00000 is ZERO; full scan...\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[movie-find]   CONTENT @0x00E00000 (MAIN) nz="), std::string::npos) << text;
  EXPECT_NE(text.find(" <== NEAR bound plane\n"), std::string::npos);
  EXPECT_NE(text.find("[movie-find]   dumped binkscan_MAIN_00E00000.bmp\n"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(dir / "binkscan_MAIN_00E00000.bmp"));
  // The message for a search that finds nothing must not appear beside a hit.
  EXPECT_EQ(text.find("no 640x360 content block"), std::string::npos);
}

}  // namespace
