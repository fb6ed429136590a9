// Shared pieces of the recording tests: big-endian guest writers, a method-handler
// state with vertex arrays, and the backend started on the CPU driver.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/env.h"
#include "core/guest_mem.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "gcm/rsx_backend.h"
#include "core/ppu_thread.h"
#include "core/syscall.h"
#include "render_legacy/legacy_backend.h"
#include "tests/support/guest_threads.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/offscreen_video.h"
#include "tests/support/stderr_watch.h"

inline uint32_t tw_fbits(float f) { return __builtin_bit_cast(uint32_t, f); }
inline void tw_put_floats(uint32_t ea, std::initializer_list<float> v) {
  for (float f : v) guest_write32(ea, tw_fbits(f)), ea += 4;
}
inline void tw_put_u16s(uint32_t ea, std::initializer_list<uint32_t> v) {
  for (uint32_t x : v) guest_write16(ea, uint16_t(x)), ea += 2;
}
inline void tw_put_u32s(uint32_t ea, std::initializer_list<uint32_t> v) {
  for (uint32_t x : v) guest_write32(ea, x), ea += 4;
}

// One vertex array as SET_VERTEX_DATA_ARRAY_FORMAT and _OFFSET leave it (local
// memory sits at guest 0 in these tests, so an offset is its guest address).
inline void tw_set_array(RsxState* s, uint32_t a, uint32_t type, uint32_t size, uint32_t stride, uint32_t offset,
                         uint32_t frequency = 0) {
  RsxVertexArray& v = s->vertex_arrays[a];
  v.format = frequency << 16 | stride << 8 | size << 4 | type;
  v.type = type, v.size = size, v.stride = stride, v.offset = offset, v.frequency = frequency;
  v.enabled = size != 0;
}

// A vertex read back from a 256-byte slot.
struct tw_vp_vertex {
  float a[16][4];
};
inline tw_vp_vertex tw_vp_at(const uint8_t* p) {
  tw_vp_vertex v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A joinable guest thread whose stack has a guard page at 0xD0000000, the start of
// the stack window; joined when the object goes.
struct tw_guard_page_thread {
  static constexpr uint32_t kOut = 0x00090000;
  ppu_context* c;
  tw_guard_page_thread() {
    lv2_install_ppu_thread_syscalls(lv2_syscall_table);
    c = tw_main_context(7);
    EXPECT_EQ(tw_test_syscall(c, 41, kOut, 0, 0, 1000, 0x4000, 1, 0), 0u);
    EXPECT_TRUE(ppu_stack_guard_page(0xD0000000u));
  }
  ~tw_guard_page_thread() { EXPECT_EQ(tw_test_syscall(c, 44, guest_read64(kOut), kOut + 8), 0u); }
};

// Reading a texture back: the copy of level 0 (w x h texels of bpp bytes, left in
// `state`) into a new read-back buffer, recorded on the renderer's open list; then,
// once the list ran, its rows without the pitch padding (the buffer released).
struct tw_readback {
  GpuResource* buffer = nullptr;
  uint32_t pitch = 0, row_bytes = 0, height = 0;
};
inline tw_readback tw_record_readback(GpuResource* t, uint32_t w, uint32_t h, uint32_t format, uint32_t bpp,
                                      uint32_t state, uint32_t subresource = 0) {
  LegacyState& S = g_legacy;
  tw_readback r{nullptr, (w * bpp + 255) & ~255u, w * bpp, h};
  GpuResourceDesc d{kDimBuffer, 0, uint64_t(r.pitch) * h, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  EXPECT_FALSE(gpu_failed(S.device->CreateCommittedResource(kHeapReadback, &d, kStateCopyDest, nullptr, &r.buffer)));
  GpuBarrier to{t, kAllSubresources, state, kStateCopySource};
  S.list->ResourceBarrier(1, &to);
  GpuCopyLocation dst{r.buffer, true, 0, {0, format, w, h, 1, r.pitch}};
  GpuCopyLocation src{t, false, subresource, {}};
  S.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  GpuBarrier back{t, kAllSubresources, kStateCopySource, state};
  S.list->ResourceBarrier(1, &back);
  return r;
}
inline std::vector<uint8_t> tw_take_rows(tw_readback& r) {
  void* p = nullptr;
  r.buffer->Map(0, nullptr, &p);
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < r.height; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(p) + uint64_t(y) * r.pitch;
    out.insert(out.end(), row, row + r.row_bytes);
  }
  r.buffer->Release();
  r.buffer = nullptr;
  return out;
}

// The test's files land in a folder of its own, the working directory meanwhile.
struct InTempDir {
  std::filesystem::path dir, was;
  explicit InTempDir(const char* tag)
      : dir(std::filesystem::temp_directory_path() / (tag + std::to_string(getpid()))),
        was(std::filesystem::current_path()) {
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
  }
  ~InTempDir() {
    std::filesystem::current_path(was);
    std::filesystem::remove_all(dir);
  }
};

// Guest memory and a reset state; local memory at guest 0.
class LegacyRecordingBase : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    gcm_state.config.local_address = 0;
    env_cache_reset();
    rsx_state_reset(&st_);
  }
  RsxState st_{};
};

// The backend up on the CPU driver, its state pointer on st_.
class LegacyRecordingGpu : public LegacyRecordingBase {
 protected:
  static void SetUpTestSuite() { tw_offscreen_video_env("recording"); }
  void SetUp() override {
    LegacyRecordingBase::SetUp();
    tw_stderr_watch quiet(1);
    ASSERT_EQ(gcm_legacy_renderer.backend_init(1280, 720, "recording test"), 0);
    quiet.stop();
    g_legacy.state = &st_;
  }
};

// The backend up with its command list open for the test's commands; submitted at the
// end, with no validation error on the way.
class LegacyOpenListGpu : public LegacyRecordingGpu {
 protected:
  void SetUp() override {
    LegacyRecordingGpu::SetUp();
    g_legacy.device->TakeInfoMessages();
    open();
  }
  void TearDown() override {
    submit();
    for (auto& m : g_legacy.device->TakeInfoMessages()) EXPECT_LT(m.severity, 2) << m.text;
  }
  void open() {
    ASSERT_FALSE(gpu_failed(g_legacy.allocators[0]->Reset()));
    ASSERT_FALSE(gpu_failed(g_legacy.list->Reset(g_legacy.allocators[0], nullptr)));
  }
  void submit() {
    g_legacy.list->Close();
    g_legacy.queue->ExecuteCommandLists(1, &g_legacy.list);
    wait_for_gpu();
  }
};
