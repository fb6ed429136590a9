// A small guest memory of the test's own behind the engine's resolver, and RSX
// method sequences that set up and issue draws on the live-draw register file.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/env.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "render_live/ld_draw.h"
#include "render_live/ld_engine.h"
#include "render_live/ld_pso.h"
#include "render_live/live_draw.h"
#include "tests/gcm/shader_asm.h"
#include "tests/support/stderr_watch.h"

namespace tw_draw {

inline void feed(uint32_t method, uint32_t value) { ld_feed_machine(method, value); }

// The null window and the engine with the debug layer, its shader cache in dir;
// empty, or what start-up printed when it failed.
inline std::string start_engine(const std::filesystem::path& dir) {
  setenv("RSX_LIVE_DRAW", "1", 1);
  setenv("RSX_D3D_DEBUG", "1", 1);
  setenv("RSX_SHADER_CACHE_DIR", (dir / "cache").c_str(), 1);
  env_cache_reset();
  tw_stderr_watch err;
  int rc = null_backend_init(1280, 720, nullptr);
  if (rc == 0) rc = live_draw_init(gcm_live_draw.window_handle(), 1280, 720, guest_addr_resolver, 0);
  std::string out = err.stop();
  if (rc != 0) return out.empty() ? "start-up failed" : out;
  ld_pso_reset();
  ld_draw_reset();
  return {};
}

// 1 MiB, both locations; a range past its end does not resolve (the heap ends there,
// so a read past what resolved is a sanitizer finding). With a base it lies in the
// guest space instead (base .. base + size, which the test keeps committed).
struct Memory {
  static constexpr uint32_t kSize = 0x100000;
  static constexpr uint32_t kPositions = 0x10000, kColours = 0x20000, kFp = 0x30000, kIndices = 0x40000;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kSize);
  uint8_t* base = nullptr;
  uint32_t size = kSize;
  uint8_t* data() { return base ? base : bytes.data(); }
  static void* resolve(void* ctx, uint32_t, uint32_t offset, uint32_t size) {
    auto* m = static_cast<Memory*>(ctx);
    if (uint64_t(offset) + size > m->size) return nullptr;
    return m->data() + offset;
  }
  void install() {
    ld.resolver = &Memory::resolve;
    ld.resolver_ctx = this;
  }
  void put_be(uint32_t at, uint32_t v) {
    uint8_t* b = data();
    b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
  }
  void put_float(uint32_t at, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put_be(at, v);
  }
};

// Colour target A at offset 0 of local memory, width x height, A8R8G8B8.
inline void surface(uint32_t width, uint32_t height) {
  feed(0x208, 8);
  feed(0x200, width << 16);
  feed(0x204, height << 16);
  feed(0x210, 0);
  feed(0x20C, width * 4);
  feed(0x220, 1);
}
inline void clear(uint32_t argb) {
  feed(0x1D90, argb);
  feed(0x1D94, 0xF0);
}

inline void load_vp(const std::vector<uint32_t>& words) {
  feed(0x1E9C, 0);
  for (size_t i = 0; i < words.size(); i++) feed(0xB80 + 4 * uint32_t(i % 4), words[i]);
  feed(0x1EA0, 0);
}
// Colour = the interpolated vertex colour.
inline std::vector<uint8_t> passthrough_fp(bool end = true) {
  return fpa::assemble({fpa::I(1).dst(0).in(1).s0(fpa::src(fpa::kInput))}, end);
}
// Position from attribute 0, colour from attribute 3; the fragment program at kFp.
inline void passthrough_programs(Memory* m) {
  using namespace vpa;
  load_vp(assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                    I().vec(1).s0(src(kInput)).in(3).vmask("xyzw").out(1)}));
  std::vector<uint8_t> fp = passthrough_fp();
  std::memcpy(m->data() + Memory::kFp, fp.data(), fp.size());
  feed(0x8E4, Memory::kFp | 1);
  feed(0x1D60, 0x40);
}

inline void float4_array(uint32_t attribute, uint32_t offset) {
  feed(0x1680 + 4 * attribute, offset);
  feed(0x1740 + 4 * attribute, 2 | (4 << 4) | (16 << 8));
}
// Positions (x, y pairs) as float4 (x, y, 0, 1) at kPositions, attribute 0.
inline void positions(Memory* m, const std::vector<float>& xy) {
  for (size_t v = 0; v < xy.size() / 2; v++) {
    uint32_t at = Memory::kPositions + uint32_t(v) * 16;
    m->put_float(at, xy[2 * v]), m->put_float(at + 4, xy[2 * v + 1]);
    m->put_float(at + 8, 0.0f), m->put_float(at + 12, 1.0f);
  }
  float4_array(0, Memory::kPositions);
}
// n vertex colours (r, g, b, 1) at kColours, attribute 3.
inline void colours(Memory* m, uint32_t n, float r, float g, float b) {
  for (uint32_t v = 0; v < n; v++) {
    uint32_t at = Memory::kColours + v * 16;
    m->put_float(at, r), m->put_float(at + 4, g), m->put_float(at + 8, b), m->put_float(at + 12, 1.0f);
  }
  float4_array(3, Memory::kColours);
}

// A 64 x 64 surface, the pass-through programs and a white full-height triangle.
inline void white_triangle(Memory* m) {
  surface(64, 64);
  passthrough_programs(m);
  positions(m, {-1, -1, 1, -1, 0, 1});
  colours(m, 3, 1, 1, 1);
}

// Texture unit 0's registers.
struct TextureUnit {
  uint32_t offset = 0, format = 0x85, width = 8, height = 8, mips = 1, pitch = 0, remap = 0xAAE4, cube = 0;
  uint32_t filter = (1u << 16) | (1u << 24), address = 3 | (3 << 8) | (3 << 16), control0 = 0;
  uint32_t local = 0;  // 1: local memory (the surfaces' location)
};
inline void texture_unit0(const TextureUnit& t) {
  feed(0x1A00, t.offset);
  feed(0x1A04, (t.local ? 1u : 2u) | (t.cube << 2) | (2u << 4) | (t.format << 8) | (t.mips << 16));
  feed(0x1A08, t.address);
  feed(0x1A0C, (1u << 31) | t.control0);
  feed(0x1A10, t.remap);
  feed(0x1A14, t.filter);
  feed(0x1A18, (t.width << 16) | t.height);
  feed(0x1840, t.pitch);
}
// A 64 x 64 surface, a full-surface quad whose texture coordinates (attribute 8, at
// texcoords) run (0, 0) at the top left to (1, 1) at the bottom right, and a fragment
// program sampling unit 0.
inline void textured_quad_programs(Memory* m, uint32_t texcoords) {
  surface(64, 64);
  using namespace vpa;
  load_vp(assemble({I().vec(1).s0(src(kInput)).in(0).vmask("xyzw").out(0),
                    I().vec(1).s0(src(kInput)).in(8).vmask("xyzw").out(7)}));
  std::vector<uint8_t> fp = fpa::assemble({fpa::I(0x17).dst(0).in(4).tex(0).s0(fpa::src(fpa::kInput))});
  std::memcpy(m->data() + Memory::kFp, fp.data(), fp.size());
  feed(0x8E4, Memory::kFp | 1);
  feed(0x1D60, 0x40);
  positions(m, {-1, 1, 1, 1, 1, -1, -1, -1});
  const float uv[8] = {0, 0, 1, 0, 1, 1, 0, 1};
  for (uint32_t v = 0; v < 4; v++) {
    m->put_float(texcoords + v * 16, uv[2 * v]), m->put_float(texcoords + v * 16 + 4, uv[2 * v + 1]);
    m->put_float(texcoords + v * 16 + 8, 0), m->put_float(texcoords + v * 16 + 12, 1);
  }
  float4_array(8, texcoords);
}

inline void draw_arrays(uint32_t prim, uint32_t first, uint32_t count) {
  feed(0x1808, prim);
  feed(0x1814, ((count - 1) << 24) | first);
  feed(0x1808, 0);
}
// Big-endian indices at kIndices, 32-bit or 16-bit.
inline void draw_indexed(Memory* m, uint32_t prim, const std::vector<uint32_t>& indices, bool wide = true) {
  for (size_t i = 0; i < indices.size(); i++) {
    uint32_t at = Memory::kIndices + uint32_t(i) * (wide ? 4 : 2);
    if (wide)
      m->put_be(at, indices[i]);
    else
      m->data()[at] = uint8_t(indices[i] >> 8), m->data()[at + 1] = uint8_t(indices[i]);
  }
  feed(0x181C, Memory::kIndices);
  feed(0x1820, wide ? 0u : 0x10u);
  feed(0x1808, prim);
  feed(0x1824, (uint32_t(indices.size()) - 1) << 24);
  feed(0x1808, 0);
}

}  // namespace tw_draw
