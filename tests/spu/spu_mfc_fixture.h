// Channel and MFC commands as lifted SPU code issues them.
#pragma once
#include <cstdint>
#include <cstring>

#include "core/guest_mem.h"
#include "spu/spu_mfc.h"

inline void tw_wrch(spu_context* c, uint32_t ch, uint32_t v) {
  const uint32_t r[4] = {v, 0, 0, 0};
  spu_wrch(c, ch, r);
}
inline uint32_t tw_rdch(spu_context* c, uint32_t ch) {
  uint32_t o[4] = {1, 2, 3, 4};
  spu_rdch(o, c, ch);
  return o[0];
}
// Latches the parameters and issues the command.
inline void tw_mfc(spu_context* c, uint32_t cmd, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t tag = 0) {
  tw_wrch(c, 16, lsa);
  tw_wrch(c, 17, uint32_t(ea >> 32));
  tw_wrch(c, 18, uint32_t(ea));
  tw_wrch(c, 19, size);
  tw_wrch(c, 20, tag);
  tw_wrch(c, 21, cmd);
}
// True when the tag has nothing in flight (an immediate tag-status update).
inline bool tw_tag_done(spu_context* c, uint32_t tag) {
  tw_wrch(c, 22, 1u << tag);
  tw_wrch(c, 23, 0);
  return (tw_rdch(c, 24) >> tag) & 1;
}
inline uint32_t tw_ls_be32(const spu_context* c, uint32_t lsa) {
  const uint8_t* p = c->ls_ptr + lsa;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void tw_ls_put_be32(spu_context* c, uint32_t lsa, uint32_t v) {
  uint8_t* p = c->ls_ptr + lsa;
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
