// Helpers for SPU tests: zero-filled contexts and captured report lines.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "spu/spu_context.h"

struct spu_ctx_free {
  void operator()(spu_context* c) const { std::free(c); }
};
using spu_ctx_ptr = std::unique_ptr<spu_context, spu_ctx_free>;

// A zero-filled context as owners make them, running the given image.
inline spu_ctx_ptr tw_spu_context(int32_t image) {
  void* p = std::aligned_alloc(64, sizeof(spu_context));
  std::memset(p, 0, sizeof(spu_context));
  auto* c = static_cast<spu_context*>(p);
  c->ls_ptr = c->ls;
  c->image_id = image;
  c->run_state = kSpuRunning;
  return spu_ctx_ptr(c);
}

inline void tw_spu_put32(spu_context* c, uint32_t lsa, uint32_t w) {
  c->ls[lsa] = uint8_t(w >> 24);
  c->ls[lsa + 1] = uint8_t(w >> 16);
  c->ls[lsa + 2] = uint8_t(w >> 8);
  c->ls[lsa + 3] = uint8_t(w);
}

inline size_t tw_count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

// Assembles and links an SPU program with the spu-elf tools (text and entry at
// text_base) into the bytes of its ELF file; false (with the tools' output in *err).
bool tw_spu_assemble_elf(const std::string& src, uint32_t text_base, std::vector<uint8_t>* elf, std::string* err);
// Assembles and links an SPU program with the spu-elf tools (text at text_base) and
// loads it into the context's LS; false (with the tools' output in *err) on failure.
bool tw_spu_assemble_load(spu_context* c, const std::string& src, uint32_t text_base, std::string* err);
