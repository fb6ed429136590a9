// What the sample title's steps in files of their own share with the main file:
// the TOC-relative address form and the line and output helpers they call directly.
#pragma once
#include <cstdint>

#include "core/func_table.h"
#include "sample/sample_layout.h"

namespace sample {
// TOC-relative displacement of a data address (addi rX,r2,d).
constexpr int64_t toc(uint32_t addr) { return int64_t(addr) - int64_t(kToc); }
inline uint32_t ea(uint64_t r) { return uint32_t(r); }
// A call as generated code makes it: the return address in LR, the callee, the
// tail slot drained (written out at each site in the title; one helper here).
inline void call(ppu_context* ctx, void (*fn)(ppu_context*), uint32_t lr) {
  ctx->lr = lr;
  fn(ctx);
  ppu_drain_tail(ctx);
}
}  // namespace sample

// 0x00010600: puts (r3 string) through the terminal write
void func_00010600(ppu_context* ctx);
// 0x00010700: line_begin (r3 prefix)
void func_00010700(ppu_context* ctx);
// 0x00010780: line_str (r3 string)
void func_00010780(ppu_context* ctx);
// 0x00010800: line_u32 (r3 value)
void func_00010800(ppu_context* ctx);
// 0x00010880: line_end: the newline, then the line is written out
void func_00010880(ppu_context* ctx);

namespace sample {
// mr r3,value / bl line_u32, then la r3,text / bl line_str
inline void line_u32_then(ppu_context* ctx, uint64_t value, uint32_t text, uint32_t lr) {
  ctx->gpr[3] = value;
  call(ctx, func_00010800, lr);
  ctx->gpr[3] = text;
  call(ctx, func_00010780, lr + 8);
}
}  // namespace sample
