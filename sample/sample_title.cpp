// The sample title's guest functions in the generated form, and its tables.
//
// The entry checks what the runner handed it (argv, TLS image), exercises guest
// memory through the inline window and the slow paths, a tail call and an
// indirect call, prints its verdict through the terminal-write system call and
// returns; a failed check ends the process with exit code 1.
#include "core/func_table.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "game/game_services.h"
#include "sample/sample_layout.h"

using namespace sample;

namespace {
// TOC-relative displacement of a data address (addi rX,r2,d).
constexpr int64_t toc(uint32_t addr) { return int64_t(addr) - int64_t(kToc); }
inline uint32_t ea(uint64_t r) { return uint32_t(r); }
}  // namespace

static void func_00010100(ppu_context* ctx);
static void func_00010200(ppu_context* ctx);
static void func_00010300(ppu_context* ctx);
static void func_00010400(ppu_context* ctx);
static void func_00010480(ppu_context* ctx);
static void func_00010500(ppu_context* ctx);
static void func_00010600(ppu_context* ctx);

// 0x00010000: entry (r3 argc, r4 argv, r5 envp)
static void func_00010000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // bl check_args
  ctx->lr = 0x00010010;
  func_00010100(ctx);
  ppu_drain_tail(ctx);
  // cmpwi r3,0 / addi r3,r2,args_failed / bne fail
  if (uint32_t(ctx->gpr[3]) != 0) {
    ctx->gpr[3] = ctx->gpr[2] + toc(kStrArgsFailed);
    goto fail;
  }

  // bl check_tls
  ctx->lr = 0x00010020;
  func_00010200(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) {
    ctx->gpr[3] = ctx->gpr[2] + toc(kStrTlsFailed);
    goto fail;
  }

  // bl check_memory
  ctx->lr = 0x00010030;
  func_00010300(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) {
    ctx->gpr[3] = ctx->gpr[2] + toc(kStrMemoryFailed);
    goto fail;
  }

  // li r3,20 / bl double_then_tail: doubles, then branches to add_two
  ctx->gpr[3] = 20;
  ctx->lr = 0x00010044;
  func_00010400(ctx);
  ppu_drain_tail(ctx);
  // cmpwi r3,42 / bne fail
  if (uint32_t(ctx->gpr[3]) != 42) {
    ctx->gpr[3] = ctx->gpr[2] + toc(kStrCallsFailed);
    goto fail;
  }

  // lwz r9,fn_ptr(r2) / lwz r0,0(r9) / std r2,40(r1) / mtctr r0 / lwz r2,4(r9)
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kFnPtrTable)));
  ctx->gpr[0] = vm_ld32(ea(ctx->gpr[9]));
  vm_st64(ea(ctx->gpr[1]) + 40, ctx->gpr[2]);
  ctx->ctr = ctx->gpr[0];
  ctx->gpr[2] = vm_ld32(ea(ctx->gpr[9]) + 4);
  // li r3,6 / li r4,7 / bctrl
  ctx->gpr[3] = 6;
  ctx->gpr[4] = 7;
  ctx->lr = 0x00010068;
  ppu_icall(ctx);
  ppu_drain_tail(ctx);
  // ld r2,40(r1)
  ctx->gpr[2] = vm_ld64(ea(ctx->gpr[1]) + 40);
  if (uint32_t(ctx->gpr[3]) != 42) {
    ctx->gpr[3] = ctx->gpr[2] + toc(kStrCallsFailed);
    goto fail;
  }

  // addi r3,r2,passed / bl puts
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrPassed);
  ctx->lr = 0x00010080;
  func_00010600(ctx);
  ppu_drain_tail(ctx);
  // li r3,0
  ctx->gpr[3] = 0;
  goto out;

fail:
  // bl puts / li r3,1 / li r11,22 / sc (process exit; does not return)
  ctx->lr = 0x00010090;
  func_00010600(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 1;
  ctx->gpr[11] = 22;
  ppu_syscall(ctx);

out:
  // addi r1,r1,128 / ld r0,16(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->lr = ctx->gpr[0];
}

// 0x00010100: check_args (r3 argc, r4 argv, r5 envp) -> r3 0 when sound
static void func_00010100(ppu_context* ctx) {
  // addi r9,r3,-1 / cmplwi r9,30 / bgt bad
  ctx->gpr[9] = ctx->gpr[3] - 1;
  if (uint32_t(ctx->gpr[9]) > 30) goto bad;
  // sldi r9,r3,3 / add r9,r4,r9 / ld r10,0(r9): argv ends with 0
  ctx->gpr[9] = ctx->gpr[4] + (ctx->gpr[3] << 3);
  if (vm_ld64(ea(ctx->gpr[9])) != 0) goto bad;
  // envp follows argv and is empty
  if (ctx->gpr[5] != ctx->gpr[9] + 8) goto bad;
  if (vm_ld64(ea(ctx->gpr[5])) != 0) goto bad;
  // every argument string starts on 16 bytes
  ctx->gpr[10] = 0;
loc_00010140:
  ctx->gpr[11] = vm_ld64(ea(ctx->gpr[4] + (ctx->gpr[10] << 3)));
  if ((ctx->gpr[11] & 15) != 0 || ctx->gpr[11] == 0) goto bad;
  ctx->gpr[10] += 1;
  if (uint32_t(ctx->gpr[10]) < uint32_t(ctx->gpr[3])) goto loc_00010140;
  // argv[0] is the disc's boot path
  ctx->gpr[9] = vm_ld64(ea(ctx->gpr[4]));
  ctx->gpr[10] = ctx->gpr[2] + toc(kStrBootPath);
loc_00010170:
  ctx->gpr[11] = vm_ld8(ea(ctx->gpr[9]));
  ctx->gpr[12] = vm_ld8(ea(ctx->gpr[10]));
  if (ctx->gpr[11] != ctx->gpr[12]) goto bad;
  if (ctx->gpr[11] == 0) goto good;
  ctx->gpr[9] += 1;
  ctx->gpr[10] += 1;
  goto loc_00010170;
good:
  ctx->gpr[3] = 0;
  return;
bad:
  ctx->gpr[3] = 1;
}

// 0x00010200: check_tls -> r3 0 when the thread's TLS image is the template's copy
static void func_00010200(ppu_context* ctx) {
  // cmpdi r13,0 / beq bad
  if (ctx->gpr[13] == 0) goto bad;
  // lwz r9,-0x7000(r13) ... the initialised part
  if (vm_ld32(ea(ctx->gpr[13] - 0x7000)) != kTlsMagic) goto bad;
  if (vm_ld32(ea(ctx->gpr[13] - 0x6FFC)) != 1) goto bad;
  if (vm_ld32(ea(ctx->gpr[13] - 0x6FF8)) != 2) goto bad;
  if (vm_ld32(ea(ctx->gpr[13] - 0x6FF4)) != 3) goto bad;
  // the zero part
  for (ctx->gpr[9] = kTlsFileSize; ctx->gpr[9] < kTlsMemSize; ctx->gpr[9] += 8)
    if (vm_ld64(ea(ctx->gpr[13] - 0x7000 + ctx->gpr[9])) != 0) goto bad;
  // li r10,99 / stw r10,-0x6FFC(r13): the store lands in the image, not the template
  ctx->gpr[10] = 99;
  vm_st32(ea(ctx->gpr[13] - 0x6FFC), ctx->gpr[10]);
  if (vm_ld32(ea(ctx->gpr[13] - 0x6FFC)) != 99) goto bad;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kTlsTemplate + 4))) != 1) goto bad;
  ctx->gpr[3] = 0;
  return;
bad:
  ctx->gpr[3] = 1;
}

// 0x00010300: check_memory -> r3 0 when every access read back what it should
static void func_00010300(ppu_context* ctx) {
  // Inline window: sum the word table 1..8.
  ctx->gpr[9] = ctx->gpr[2] + toc(kWordTable);
  ctx->gpr[10] = 0;
  ctx->ctr = kWordTableCount;
loc_00010310:
  ctx->gpr[10] += vm_ld32(ea(ctx->gpr[9]));
  ctx->gpr[9] += 4;
  if (--ctx->ctr != 0) goto loc_00010310;
  if (uint32_t(ctx->gpr[10]) != 36) goto bad;
  // The BSS reads as zero; stores of every width read back in guest byte order.
  ctx->gpr[9] = ctx->gpr[2] + toc(kBss);
  if (vm_ld64(ea(ctx->gpr[9])) != 0 || vm_ld64(ea(ctx->gpr[9]) + 8) != 0) goto bad;
  vm_st64(ea(ctx->gpr[9]), 0x0102030405060708ull);
  vm_st32(ea(ctx->gpr[9]) + 8, 0x11223344);
  vm_st16(ea(ctx->gpr[9]) + 12, 0x5566);
  vm_st8(ea(ctx->gpr[9]) + 14, 0x77);
  if (vm_ld32(ea(ctx->gpr[9]) + 4) != 0x05060708 || vm_ld8(ea(ctx->gpr[9]) + 1) != 0x02) goto bad;
  if (vm_ld64(ea(ctx->gpr[9]) + 8) != 0x1122334455667700ull || vm_ld16(ea(ctx->gpr[9]) + 12) != 0x5566) goto bad;
  ctx->fpr[1] = 1.5;
  vm_stf64(ea(ctx->gpr[9]) + 16, ctx->fpr[1]);
  ctx->fpr[2] = vm_ldf64(ea(ctx->gpr[9]) + 16);
  if (ctx->fpr[2] != 1.5 || vm_ld64(ea(ctx->gpr[9]) + 16) != 0x3FF8000000000000ull) goto bad;
  // Slow paths: the segment above the window, its file words and its zero part.
  ctx->gpr[9] = kHigh;
  if (vm_ld32(ea(ctx->gpr[9])) != kHighWord0 || vm_ld32(ea(ctx->gpr[9]) + 4) != kHighWord1) goto bad;
  if (vm_ld64(ea(ctx->gpr[9]) + 8) != 0) goto bad;
  vm_st32(ea(ctx->gpr[9]) + 0x100, 0xFEEDBEEF);
  vm_st16(ea(ctx->gpr[9]) + 0x104, 0xBEEF);
  vm_st8(ea(ctx->gpr[9]) + 0x106, 0x5A);
  vm_st64(ea(ctx->gpr[9]) + 0x108, 0x8877665544332211ull);
  if (vm_ld32(ea(ctx->gpr[9]) + 0x100) != 0xFEEDBEEF || vm_ld16(ea(ctx->gpr[9]) + 0x104) != 0xBEEF) goto bad;
  if (vm_ld8(ea(ctx->gpr[9]) + 0x106) != 0x5A || vm_ld64(ea(ctx->gpr[9]) + 0x108) != 0x8877665544332211ull) goto bad;
  ctx->gpr[3] = 0;
  return;
bad:
  ctx->gpr[3] = 1;
}

// 0x00010400: double_then_tail (r3) -> add_two(r3 * 2)
static void func_00010400(ppu_context* ctx) {
  // slwi r3,r3,1 / b add_two
  ctx->gpr[3] = uint32_t(ctx->gpr[3]) << 1;
  ppu_tb.tail_call_slot = func_00010480;
}

// 0x00010480: add_two (r3) -> r3 + 2
static void func_00010480(ppu_context* ctx) { ctx->gpr[3] += 2; }

// 0x00010500: multiply (r3, r4) -> r3 * r4, reached through its OPD
static void func_00010500(ppu_context* ctx) {
  // mullw r3,r3,r4
  ctx->gpr[3] = uint64_t(int64_t(int32_t(uint32_t(ctx->gpr[3]) * uint32_t(ctx->gpr[4]))));
}

// 0x00010600: puts (r3 string) through the terminal write
static void func_00010600(ppu_context* ctx) {
  // stdu r1,-64(r1)
  vm_st64(ea(ctx->gpr[1]) - 64, ctx->gpr[1]);
  ctx->gpr[1] -= 64;
  // mr r4,r3 / li r5,0 / count the length
  ctx->gpr[4] = ctx->gpr[3];
  ctx->gpr[5] = 0;
loc_00010610:
  if (vm_ld8(ea(ctx->gpr[4] + ctx->gpr[5])) != 0) {
    ctx->gpr[5] += 1;
    goto loc_00010610;
  }
  // li r3,0 / addi r6,r1,48 / li r11,403 / sc
  ctx->gpr[3] = 0;
  ctx->gpr[6] = ctx->gpr[1] + 48;
  ctx->gpr[11] = 403;
  ppu_syscall(ctx);
  // addi r1,r1,64 / blr
  ctx->gpr[1] += 64;
}

const ppu_func_row ppu_func_table[] = {
    {0x00010000, func_00010000, "func_00010000"}, {0x00010100, func_00010100, "func_00010100"},
    {0x00010200, func_00010200, "func_00010200"}, {0x00010300, func_00010300, "func_00010300"},
    {0x00010400, func_00010400, "func_00010400"}, {0x00010480, func_00010480, "func_00010480"},
    {0x00010500, func_00010500, "func_00010500"}, {0x00010600, func_00010600, "func_00010600"},
};
const size_t ppu_func_table_count = sizeof ppu_func_table / sizeof ppu_func_table[0];

// The title links no firmware libraries.
const ppu_func_row prx_libsre_funcs[] = {{0, nullptr, nullptr}};
const uint64_t prx_libsre_func_count = 0;
const prx_export_row prx_libsre_exports[] = {{0, 0}};
const uint32_t prx_libsre_export_count = 0;
const ppu_func_row prx_libspurs_jq_funcs[] = {{0, nullptr, nullptr}};
const uint64_t prx_libspurs_jq_func_count = 0;
const prx_export_row prx_libspurs_jq_exports[] = {{0, 0}};
const uint32_t prx_libspurs_jq_export_count = 0;
