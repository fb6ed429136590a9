// The sample title's guest functions in the generated form, and its tables.
//
// The entry checks what the runner handed it (argv, TLS image), exercises guest
// memory through the inline window and the slow paths, a tail call and an
// indirect call, then runs the steps of its step table, each showing one
// subsystem at work and printing one line through the terminal-write system
// call: threads with reservations, an event queue fed by a timer and a thread,
// a firmware import, a host-to-guest callback, lightweight mutex and condition
// with a semaphore, a line formatted by the runtime library in memory from the
// memory call, and the graphics library set up with its display buffers. It
// prints its verdict and ends through the process-exit import with code 0; a
// failed check or step prints its failure line and ends through the
// process-exit system call with code 1.
#include "core/func_table.h"
#include "core/hle.h"
#include "core/resv.h"
#include "core/syscall.h"
#include "core/vm.h"
#include "core/prx.h"
#include "sample/sample_layout.h"
#include "sample/sample_title.h"
#include "sample/step_blit.h"
#include "sample/step_drain.h"
#include "sample/step_live_draw.h"
#include "sample/step_live_draw_draws.h"
#include "sample/step_overlay.h"
#include "sample/step_live_textures.h"
#include "sample/step_scene.h"
#include "sample/step_live_depth.h"
#include "sample/step_draw.h"
#include "sample/step_frame_clock.h"
#include "sample/step_keyboard.h"
#include "sample/step_pad.h"
#include "sample/step_raw_spu.h"
#include "sample/step_spu_group.h"
#include "sample/step_save_data.h"
#include "sample/step_spurs.h"
#include "sample/step_spurs_task.h"
#include "game/patch_points.h"
#include "sample/step_atrac.h"
#include "sample/step_audio.h"
#include "sample/step_extra_masters.h"
#include "sample/step_vdec.h"
#include "sample/step_game_layer.h"
#include "sample/step_cheats.h"
#include "sample/step_code_switches.h"
#include "sample/step_loader_cb.h"
#include "sample/step_http.h"
#include "sample/step_net.h"
#include "sample/step_matching.h"
#include "sample/step_np.h"
#include "sample/step_picture.h"
#include "sample/step_smoothing.h"
#include "sample/step_null_write.h"
#include "sample/step_utility.h"

using namespace sample;

static void func_00010100(ppu_context* ctx);
static void func_00010200(ppu_context* ctx);
static void func_00010300(ppu_context* ctx);
static void func_00010400(ppu_context* ctx);
static void func_00010480(ppu_context* ctx);
static void func_00010500(ppu_context* ctx);
static void func_00010C00(ppu_context* ctx);
static void func_00011C00(ppu_context* ctx);
static void func_00011C20(ppu_context* ctx);
static void func_00011C40(ppu_context* ctx);
static void func_00011C60(ppu_context* ctx);
static void func_00011C80(ppu_context* ctx);
static void func_00011CA0(ppu_context* ctx);
static void func_00011CC0(ppu_context* ctx);
static void func_00011CE0(ppu_context* ctx);
static void func_00011D00(ppu_context* ctx);
static void func_00011D20(ppu_context* ctx);
static void func_00011D40(ppu_context* ctx);
static void func_00011D60(ppu_context* ctx);
static void func_00011D80(ppu_context* ctx);
static void func_00011DA0(ppu_context* ctx);
static void func_00011DC0(ppu_context* ctx);
static void func_00011DE0(ppu_context* ctx);
static void func_00011E00(ppu_context* ctx);
static void func_00011E20(ppu_context* ctx);
static void func_00011E40(ppu_context* ctx);
static void func_00011E60(ppu_context* ctx);
static void func_00011E80(ppu_context* ctx);
static void func_00011EA0(ppu_context* ctx);
static void func_00011EC0(ppu_context* ctx);
static void func_00011EE0(ppu_context* ctx);
static void func_00011F00(ppu_context* ctx);
static void func_00011F20(ppu_context* ctx);
static void func_00011F40(ppu_context* ctx);
static void func_00011F60(ppu_context* ctx);
static void func_00011F80(ppu_context* ctx);

// 0x00010000: entry (r3 argc, r4 argv, r5 envp)
static void func_00010000(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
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

  // The steps, called through their OPDs; each answers 0 or its failure line.
  // addi r31,r2,step_table
  ctx->gpr[31] = ctx->gpr[2] + toc(kStepTable);
loc_00010074:
  // lwz r9,0(r31) / cmpwi r9,0 / beq passed
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[31]));
  if (uint32_t(ctx->gpr[9]) == 0) goto loc_000100A8;
  // A step that never ran must not pass: r3 starts as the call failure line.
  // addi r3,r2,calls_failed / lwz r0,0(r9) / std r2,40(r1) / mtctr r0 / lwz r2,4(r9) / bctrl / ld r2,40(r1)
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrCallsFailed);
  ctx->gpr[0] = vm_ld32(ea(ctx->gpr[9]));
  vm_st64(ea(ctx->gpr[1]) + 40, ctx->gpr[2]);
  ctx->ctr = ctx->gpr[0];
  ctx->gpr[2] = vm_ld32(ea(ctx->gpr[9]) + 4);
  ctx->lr = 0x00010094;
  ppu_icall(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[2] = vm_ld64(ea(ctx->gpr[1]) + 40);
  // cmpwi r3,0 / bne fail / addi r31,r31,4 / b loop
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[31] += 4;
  goto loc_00010074;

loc_000100A8:
  // addi r3,r2,passed / bl puts
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrPassed);
  ctx->lr = 0x000100B0;
  func_00010600(ctx);
  ppu_drain_tail(ctx);
  // li r3,0 / bl sys_process_exit (does not return)
  ctx->gpr[3] = 0;
  ctx->lr = 0x000100B8;
  func_00011C60(ctx);
  ppu_drain_tail(ctx);
  goto out;

fail:
  // bl puts / li r3,1 / li r11,22 / sc (process exit; does not return)
  ctx->lr = 0x000100C4;
  func_00010600(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 1;
  ctx->gpr[11] = 22;
  ppu_syscall(ctx);

out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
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
  // stw r3,argc(r2) / stw r4,argv(r2): the steps read the arguments later
  vm_st32(ea(ctx->gpr[2] + toc(kArgc)), uint32_t(ctx->gpr[3]));
  vm_st32(ea(ctx->gpr[2] + toc(kArgv)), uint32_t(ctx->gpr[4]));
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
  // A pointer chase through r9, counted in r10, whose second link lies above the
  // window: the loop's one slow load is a cold call that keeps r9 and r10 where the
  // compiler holds them.
  ctx->gpr[9] = ctx->gpr[2] + toc(kBss);
  vm_st32(ea(ctx->gpr[9]) + 0x40, kHigh + 0x120);
  vm_st32(kHigh + 0x120, ea(ctx->gpr[9]) + 0x48);
  vm_st32(ea(ctx->gpr[9]) + 0x48, ea(ctx->gpr[9]) + 0x50);
  vm_st32(ea(ctx->gpr[9]) + 0x50, 0);
  ctx->gpr[9] += 0x40;
  ctx->gpr[10] = 0;
loc_00010380:
  // lwz r9,0(r9) / addi r10,r10,1 / cmpwi r9,0 / bne
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[9]));
  ctx->gpr[10] += 1;
  if (uint32_t(ctx->gpr[9]) != 0) goto loc_00010380;
  if (ctx->gpr[10] != 4) goto bad;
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
void func_00010600(ppu_context* ctx) {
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

// 0x00010700: line_begin (r3 prefix): the line buffer starts over with the prefix
void func_00010700(ppu_context* ctx) {
  // li r0,0 / stw r0,line_len(r2) / b line_str
  ctx->gpr[0] = 0;
  vm_st32(ea(ctx->gpr[2] + toc(kLineLen)), uint32_t(ctx->gpr[0]));
  ppu_tb.tail_call_slot = func_00010780;
}

// 0x00010780: line_str (r3 string): appends it, as far as the buffer has room
void func_00010780(ppu_context* ctx) {
  // lwz r9,line_len(r2) / addi r10,r2,line_buf
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kLineLen)));
  ctx->gpr[10] = ctx->gpr[2] + toc(kLineBuf);
loc_00010788:
  // lbz r11,0(r3) / cmpwi r11,0 / beq done / cmplwi r9,line_max / bge done
  ctx->gpr[11] = vm_ld8(ea(ctx->gpr[3]));
  if (ctx->gpr[11] == 0 || uint32_t(ctx->gpr[9]) >= kLineMax) goto loc_000107B0;
  // stbx r11,r10,r9 / addi r9,r9,1 / addi r3,r3,1 / b loop
  vm_st8(ea(ctx->gpr[10] + ctx->gpr[9]), uint8_t(ctx->gpr[11]));
  ctx->gpr[9] += 1;
  ctx->gpr[3] += 1;
  goto loc_00010788;
loc_000107B0:
  // stw r9,line_len(r2) / blr
  vm_st32(ea(ctx->gpr[2] + toc(kLineLen)), uint32_t(ctx->gpr[9]));
}

// 0x00010800: line_u32 (r3 value): appends it in decimal
void func_00010800(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / stdu r1,-80(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 80, ctx->gpr[1]);
  ctx->gpr[1] -= 80;
  // addi r10,r1,75 / li r0,0 / stb r0,0(r10): the digits are built backwards from 75(r1)
  ctx->gpr[10] = ctx->gpr[1] + 75;
  ctx->gpr[0] = 0;
  vm_st8(ea(ctx->gpr[10]), uint8_t(ctx->gpr[0]));
loc_0001081C:
  // li r12,10 / divwu r11,r3,r12 / mullw r12,r11,r12 / subf r12,r12,r3 / addi r12,r12,'0'
  ctx->gpr[11] = uint32_t(ctx->gpr[3]) / 10;
  ctx->gpr[12] = uint32_t(ctx->gpr[3]) - uint32_t(ctx->gpr[11]) * 10 + '0';
  // stbu r12,-1(r10) / mr. r3,r11 / bne loop
  ctx->gpr[10] -= 1;
  vm_st8(ea(ctx->gpr[10]), uint8_t(ctx->gpr[12]));
  ctx->gpr[3] = ctx->gpr[11];
  if (ctx->gpr[3] != 0) goto loc_0001081C;
  // mr r3,r10 / bl line_str
  ctx->gpr[3] = ctx->gpr[10];
  ctx->lr = 0x00010848;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  // addi r1,r1,80 / ld r0,16(r1) / mtlr r0 / blr
  ctx->gpr[1] += 80;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->lr = ctx->gpr[0];
}

// 0x00010880: line_end: ends the line with a newline and writes it out
void func_00010880(ppu_context* ctx) {
  // lwz r9,line_len(r2) / addi r3,r2,line_buf / li r11,'\n' / stbx r11,r3,r9
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kLineLen)));
  ctx->gpr[3] = ctx->gpr[2] + toc(kLineBuf);
  ctx->gpr[11] = '\n';
  vm_st8(ea(ctx->gpr[3] + ctx->gpr[9]), uint8_t(ctx->gpr[11]));
  // addi r9,r9,1 / li r11,0 / stbx r11,r3,r9 / b puts
  ctx->gpr[9] += 1;
  ctx->gpr[11] = 0;
  vm_st8(ea(ctx->gpr[3] + ctx->gpr[9]), uint8_t(ctx->gpr[11]));
  ppu_tb.tail_call_slot = func_00010600;
}

// 0x00010900: step_threads: two joinable threads each add 1 to one counter
// kCounterIterations times with lwarx/stwcx.; the total shows no update was lost.
static void func_00010900(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / std r30,-16(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // li r31,0
  ctx->gpr[31] = 0;
loc_00010918:
  // sys_ppu_thread_create(&thread_ids[r31], counter_worker, iterations, prio, stack, joinable, name)
  ctx->gpr[3] = ctx->gpr[2] + toc(kThreadIds) + (ctx->gpr[31] << 3);
  ctx->gpr[4] = ctx->gpr[2] + toc(kOpdCounterWorker);
  ctx->gpr[5] = kCounterIterations;
  ctx->gpr[6] = kThreadPriority;
  ctx->gpr[7] = kThreadStackSize;
  ctx->gpr[8] = 1;
  ctx->gpr[9] = ctx->gpr[2] + toc(kStrWorkerName);
  ctx->gpr[11] = 41;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // addi r31,r31,1 / cmplwi r31,2 / blt loop
  ctx->gpr[31] += 1;
  if (uint32_t(ctx->gpr[31]) < 2) goto loc_00010918;

  // li r31,0
  ctx->gpr[31] = 0;
loc_00010960:
  // sys_ppu_thread_join(thread_ids[r31], &status): each ends with its count as its status
  ctx->gpr[3] = vm_ld64(ea(ctx->gpr[2] + toc(kThreadIds) + (ctx->gpr[31] << 3)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kThreadStatus);
  ctx->gpr[11] = 44;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld64(ea(ctx->gpr[2] + toc(kThreadStatus))) != kCounterIterations) goto fail;
  ctx->gpr[31] += 1;
  if (uint32_t(ctx->gpr[31]) < 2) goto loc_00010960;

  // lwz r30,counter(r2) / cmplwi r30,2*iterations / bne fail
  ctx->gpr[30] = vm_ld32(ea(ctx->gpr[2] + toc(kCounter)));
  if (uint32_t(ctx->gpr[30]) != 2 * kCounterIterations) goto fail;
  // "sample: 2 threads counted to <total>"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrThreadsLine);
  ctx->lr = 0x000109A8;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[30];
  ctx->lr = 0x000109B0;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x000109B4;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrThreadsFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / ld r30,-16(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->lr = ctx->gpr[0];
}

// 0x00010A00: counter_worker (r3 count), a thread entry: adds 1 to the shared
// counter r3 times, then ends the thread with r3 as its exit status.
static void func_00010A00(ppu_context* ctx) {
  // mtctr r3 / addi r31,r2,counter
  ctx->ctr = ctx->gpr[3];
  ctx->gpr[31] = ctx->gpr[2] + toc(kCounter);
loc_00010A08:
  // lwarx r9,0,r31 / addi r9,r9,1 / stwcx. r9,0,r31 / bne- loc_00010A08
  ctx->gpr[9] = ppu_lwarx(ctx, ea(ctx->gpr[31]));
  ctx->gpr[9] += 1;
  ppu_stwcx_cr(ctx, ea(ctx->gpr[31]), uint32_t(ctx->gpr[9]));
  if (!(ctx->cr & 0x20000000)) goto loc_00010A08;
  // bdnz loc_00010A08
  if (--ctx->ctr != 0) goto loc_00010A08;
  // li r11,42 / sc (thread exit with status r3; does not return)
  ctx->gpr[11] = 42;
  ppu_syscall(ctx);
}

// 0x00010B00: step_events: a timer and a second thread feed one event queue, and
// this thread drains it, writing down who sent each event. The timer is stopped
// while the thread sends, so the order is fixed: timer, thread, timer.
static void func_00010B00(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // sys_event_queue_create(&queue_id, &attr, key, 8)
  ctx->gpr[3] = ctx->gpr[2] + toc(kQueueId);
  ctx->gpr[4] = ctx->gpr[2] + toc(kEventQueueAttr);
  ctx->gpr[5] = kQueueKey;
  ctx->gpr[6] = 8;
  ctx->gpr[11] = 128;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_event_port_create(&port_id, 1 (local), name)
  ctx->gpr[3] = ctx->gpr[2] + toc(kPortId);
  ctx->gpr[4] = 1;
  ctx->gpr[5] = kPortName;
  ctx->gpr[11] = 134;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_event_port_connect_local(port_id, queue_id)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kPortId)));
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kQueueId)));
  ctx->gpr[11] = 136;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_timer_create(&timer_id)
  ctx->gpr[3] = ctx->gpr[2] + toc(kTimerId);
  ctx->gpr[11] = 70;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_timer_connect_event_queue(timer_id, queue_id, source, 0, 0)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kTimerId)));
  ctx->gpr[4] = vm_ld32(ea(ctx->gpr[2] + toc(kQueueId)));
  ctx->gpr[5] = kTimerSource;
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  ctx->gpr[11] = 75;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // "sample: event queue order:"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrEventsLine);
  ctx->lr = 0x00010B9C;
  func_00010700(ctx);
  ppu_drain_tail(ctx);

  // sys_timer_start(timer_id, 0, period) / bl receive_event
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kTimerId)));
  ctx->gpr[4] = 0;
  ctx->gpr[5] = kTimerPeriodUs;
  ctx->gpr[11] = 73;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->lr = 0x00010BB8;
  func_00010C00(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_timer_stop(timer_id) / sys_event_queue_drain(queue_id): a tick that came
  // in before the stop is dropped
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kTimerId)));
  ctx->gpr[11] = 74;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kQueueId)));
  ctx->gpr[11] = 133;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // sys_ppu_thread_create(&thread_ids[0], event_producer, port_id, prio, stack, joinable, name)
  ctx->gpr[3] = ctx->gpr[2] + toc(kThreadIds);
  ctx->gpr[4] = ctx->gpr[2] + toc(kOpdEventProducer);
  ctx->gpr[5] = vm_ld32(ea(ctx->gpr[2] + toc(kPortId)));
  ctx->gpr[6] = kThreadPriority;
  ctx->gpr[7] = kThreadStackSize;
  ctx->gpr[8] = 1;
  ctx->gpr[9] = ctx->gpr[2] + toc(kStrProducerName);
  ctx->gpr[11] = 41;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->lr = 0x00010C24;
  func_00010C00(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_ppu_thread_join(thread_ids[0], &status): the status is the send's answer
  ctx->gpr[3] = vm_ld64(ea(ctx->gpr[2] + toc(kThreadIds)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kThreadStatus);
  ctx->gpr[11] = 44;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld64(ea(ctx->gpr[2] + toc(kThreadStatus))) != 0) goto fail;

  // sys_timer_start(timer_id, 0, period) / bl receive_event / sys_timer_stop(timer_id)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kTimerId)));
  ctx->gpr[4] = 0;
  ctx->gpr[5] = kTimerPeriodUs;
  ctx->gpr[11] = 73;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->lr = 0x00010C6C;
  func_00010C00(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kTimerId)));
  ctx->gpr[11] = 74;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // sys_timer_destroy, sys_event_port_disconnect, sys_event_port_destroy, sys_event_queue_destroy
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kTimerId)));
  ctx->gpr[11] = 71;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kPortId)));
  ctx->gpr[11] = 137;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kPortId)));
  ctx->gpr[11] = 135;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kQueueId)));
  ctx->gpr[11] = 129;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // bl line_end
  ctx->lr = 0x00010CD0;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrEventsFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->lr = ctx->gpr[0];
}

// 0x00010C00: receive_event: takes the next event of the step's queue and appends
// its sender to the line -> r3 0, or 1 when none came or the sender is unknown
static void func_00010C00(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / stdu r1,-64(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 64, ctx->gpr[1]);
  ctx->gpr[1] -= 64;
  // sys_event_queue_receive(queue_id, &event, timeout): the event comes in r4-r7 and the record
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kQueueId)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kEventOut);
  ctx->gpr[5] = kReceiveTimeoutUs;
  ctx->gpr[11] = 130;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto bad;
  if (vm_ld64(ea(ctx->gpr[2] + toc(kEventOut))) != ctx->gpr[4]) goto bad;
  // the timer's source, or the port's name
  if (ctx->gpr[4] == kTimerSource) {
    ctx->gpr[3] = ctx->gpr[2] + toc(kStrEventTimer);
  } else if (ctx->gpr[4] == kPortName && ctx->gpr[5] == 1) {
    ctx->gpr[3] = ctx->gpr[2] + toc(kStrEventThread);
  } else {
    goto bad;
  }
  ctx->lr = 0x00010C70;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
bad:
  ctx->gpr[3] = 1;
out:
  // addi r1,r1,64 / ld r0,16(r1) / mtlr r0 / blr
  ctx->gpr[1] += 64;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->lr = ctx->gpr[0];
}

// 0x00010D00: event_producer (r3 port id), a thread entry: sends one event through
// the port and returns the send's answer as its exit status
static void func_00010D00(ppu_context* ctx) {
  // li r4,1 / li r5,0 / li r6,0 / li r11,138 / sc / blr
  ctx->gpr[4] = 1;
  ctx->gpr[5] = 0;
  ctx->gpr[6] = 0;
  ctx->gpr[11] = 138;
  ppu_syscall(ctx);
}

// 0x00010E00: step_import: a firmware function answered by its HLE handler
static void func_00010E00(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;
  // bl sys_process_getpid / mr r31,r3 / cmplwi r31,1001 / bne fail
  ctx->lr = 0x00010E18;
  func_00011C00(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[31] = ctx->gpr[3];
  if (ctx->gpr[31] != 1001) goto fail;
  // "sample: sys_process_getpid import answered <pid>"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrImportLine);
  ctx->lr = 0x00010E34;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[31];
  ctx->lr = 0x00010E3C;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x00010E40;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrImportFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->lr = ctx->gpr[0];
}

// 0x00010F00: step_callback: sys_ppu_thread_once calls the init function back
// through a host-to-guest call the first time only
static void func_00010F00(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;
  // li r31,0
  ctx->gpr[31] = 0;
loc_00010F18:
  // addi r3,r2,once_ctrl / addi r4,r2,opd_once_init / bl sys_ppu_thread_once / cmpwi r3,0 / bne fail
  ctx->gpr[3] = ctx->gpr[2] + toc(kOnceCtrl);
  ctx->gpr[4] = ctx->gpr[2] + toc(kOpdOnceInit);
  ctx->lr = 0x00010F24;
  func_00011C20(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // addi r31,r31,1 / cmplwi r31,2 / blt loop
  ctx->gpr[31] += 1;
  if (uint32_t(ctx->gpr[31]) < 2) goto loc_00010F18;
  // the control word is done, the init ran once and on a callback stack
  if (vm_ld32(ea(ctx->gpr[2] + toc(kOnceCtrl))) != 1) goto fail;
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kOnceCount)));
  if (uint32_t(ctx->gpr[31]) != 1) goto fail;
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kOnceStack)));
  if (uint32_t(ctx->gpr[9]) < kCallbackStacks || uint32_t(ctx->gpr[9]) >= kCallbackStacksEnd) goto fail;
  // "sample: 2 sys_ppu_thread_once calls ran the init <n> time through a host-to-guest call"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrCallbackLine);
  ctx->lr = 0x00010F74;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[31];
  ctx->lr = 0x00010F7C;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrCallbackLineEnd);
  ctx->lr = 0x00010F84;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x00010F88;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrCallbackFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->lr = ctx->gpr[0];
}

// 0x00011000: once_init, run by sys_ppu_thread_once: counts its runs and notes its stack
static void func_00011000(ppu_context* ctx) {
  // lwz r9,once_count(r2) / addi r9,r9,1 / stw r9,once_count(r2) / stw r1,once_stack(r2) / blr
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kOnceCount)));
  ctx->gpr[9] += 1;
  vm_st32(ea(ctx->gpr[2] + toc(kOnceCount)), uint32_t(ctx->gpr[9]));
  vm_st32(ea(ctx->gpr[2] + toc(kOnceStack)), uint32_t(ctx->gpr[1]));
}

// 0x00011100: step_printf: a block from the memory call holds a line formatted by
// the runtime's _sys_snprintf, written out as it is
static void func_00011100(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / std r30,-16(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;
  // sys_memory_allocate(64 KiB, 64 KiB pages, &mem_addr)
  ctx->gpr[3] = kMemBlockSize;
  ctx->gpr[4] = kMemPage64K;
  ctx->gpr[5] = ctx->gpr[2] + toc(kMemAddr);
  ctx->gpr[11] = 348;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kMemAddr)));
  // _sys_snprintf(block, size, format, KiB, block)
  ctx->gpr[3] = ctx->gpr[31];
  ctx->gpr[4] = kPrintfBufSize;
  ctx->gpr[5] = ctx->gpr[2] + toc(kStrPrintfFormat);
  ctx->gpr[6] = kMemBlockSize >> 10;
  ctx->gpr[7] = ctx->gpr[31];
  ctx->lr = 0x00011150;
  func_00011C40(ctx);
  ppu_drain_tail(ctx);
  // mr r30,r3 / cmpwi r30,0 / ble fail / cmplwi r30,size / bge fail
  ctx->gpr[30] = ctx->gpr[3];
  if (int32_t(ctx->gpr[30]) <= 0 || uint32_t(ctx->gpr[30]) >= kPrintfBufSize) goto fail;
  // terminal write (0, block, length, &written)
  ctx->gpr[3] = 0;
  ctx->gpr[4] = ctx->gpr[31];
  ctx->gpr[5] = ctx->gpr[30];
  ctx->gpr[6] = ctx->gpr[2] + toc(kTtyWritten);
  ctx->gpr[11] = 403;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kTtyWritten))) != uint32_t(ctx->gpr[30])) goto fail;
  // sys_memory_free(block)
  ctx->gpr[3] = ctx->gpr[31];
  ctx->gpr[11] = 349;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrPrintfFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / ld r30,-16(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->lr = ctx->gpr[0];
}

// 0x00011200: step_sync: two threads take shared items under a lightweight mutex,
// waiting on its condition until work comes; each taken item is posted on a
// semaphore, and this thread waits for one post per item.
static void func_00011200(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / std r30,-16(r1) / std r29,-24(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 24, ctx->gpr[29]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // sys_lwmutex_create(&mutex, &attr) / sys_lwcond_create(&cond, &mutex, &attr)
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwMutex);
  ctx->gpr[4] = ctx->gpr[2] + toc(kLwMutexAttr);
  ctx->lr = 0x00011220;
  func_00011C80(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwCond);
  ctx->gpr[4] = ctx->gpr[2] + toc(kLwMutex);
  ctx->gpr[5] = ctx->gpr[2] + toc(kLwCondAttr);
  ctx->lr = 0x00011238;
  func_00011D00(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // sys_semaphore_create(&sem_id, &attr, 0, items)
  ctx->gpr[3] = ctx->gpr[2] + toc(kSemaphoreId);
  ctx->gpr[4] = ctx->gpr[2] + toc(kSemaphoreAttr);
  ctx->gpr[5] = 0;
  ctx->gpr[6] = kWorkItems;
  ctx->gpr[11] = 90;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // two sync_worker threads, joinable, started before there is any work
  ctx->gpr[31] = 0;
loc_00011260:
  ctx->gpr[3] = ctx->gpr[2] + toc(kThreadIds) + (ctx->gpr[31] << 3);
  ctx->gpr[4] = ctx->gpr[2] + toc(kOpdSyncWorker);
  ctx->gpr[5] = ctx->gpr[31];
  ctx->gpr[6] = kThreadPriority;
  ctx->gpr[7] = kThreadStackSize;
  ctx->gpr[8] = 1;
  ctx->gpr[9] = ctx->gpr[2] + toc(kStrSyncWorkerName);
  ctx->gpr[11] = 41;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[31] += 1;
  if (uint32_t(ctx->gpr[31]) < 2) goto loc_00011260;

  // publish the work under the mutex and wake the waiters
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwMutex);
  ctx->gpr[4] = 0;
  ctx->lr = 0x000112A8;
  func_00011CA0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[9] = kWorkItems;
  vm_st32(ea(ctx->gpr[2] + toc(kWorkLeft)), uint32_t(ctx->gpr[9]));
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwCond);
  ctx->lr = 0x000112C0;
  func_00011D40(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwMutex);
  ctx->lr = 0x000112C8;
  func_00011CC0(ctx);
  ppu_drain_tail(ctx);

  // sys_semaphore_wait(sem_id, timeout) once per item
  ctx->gpr[30] = 0;
loc_000112D0:
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSemaphoreId)));
  ctx->gpr[4] = kSemaphoreTimeoutUs;
  ctx->gpr[11] = 92;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[30] += 1;
  if (uint32_t(ctx->gpr[30]) < kWorkItems) goto loc_000112D0;

  // close the work under the mutex, wake the waiters, join both workers; their
  // exit statuses are the items each took
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwMutex);
  ctx->gpr[4] = 0;
  ctx->lr = 0x00011300;
  func_00011CA0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[9] = 1;
  vm_st32(ea(ctx->gpr[2] + toc(kWorkClosed)), uint32_t(ctx->gpr[9]));
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwCond);
  ctx->lr = 0x00011318;
  func_00011D40(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwMutex);
  ctx->lr = 0x00011320;
  func_00011CC0(ctx);
  ppu_drain_tail(ctx);
  // li r31,0 (items taken) / li r29,0 (thread index)
  ctx->gpr[31] = 0;
  ctx->gpr[29] = 0;
loc_00011330:
  ctx->gpr[3] = vm_ld64(ea(ctx->gpr[2] + toc(kThreadIds) + (ctx->gpr[29] << 3)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kThreadStatus);
  ctx->gpr[11] = 44;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[31] += vm_ld64(ea(ctx->gpr[2] + toc(kThreadStatus)));
  ctx->gpr[29] += 1;
  if (uint32_t(ctx->gpr[29]) < 2) goto loc_00011330;
  if (uint32_t(ctx->gpr[31]) != kWorkItems) goto fail;
  // every post was taken (a try-wait finds the count 0 and answers busy), and the
  // items add up: 1 + 2 + ... + items
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSemaphoreId)));
  ctx->gpr[11] = 93;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0x8001000A) goto fail;
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSemaphoreId)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kSemaphoreValue);
  ctx->gpr[11] = 114;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0 || vm_ld32(ea(ctx->gpr[2] + toc(kSemaphoreValue))) != 0) goto fail;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kWorkSum))) != kWorkItems * (kWorkItems + 1) / 2) goto fail;

  // sys_semaphore_destroy / sys_lwcond_destroy / sys_lwmutex_destroy
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSemaphoreId)));
  ctx->gpr[11] = 91;
  ppu_syscall(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwCond);
  ctx->lr = 0x000113B0;
  func_00011D60(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwMutex);
  ctx->lr = 0x000113BC;
  func_00011CE0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // "sample: 2 threads took <n> items under an lwmutex and lwcond; <n> semaphore waits; sum <s>"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrSyncLine);
  ctx->lr = 0x000113CC;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[31];
  ctx->lr = 0x000113D4;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrSyncLineMid);
  ctx->lr = 0x000113DC;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[30];
  ctx->lr = 0x000113E4;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrSyncLineSum);
  ctx->lr = 0x000113EC;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kWorkSum)));
  ctx->lr = 0x000113F4;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x000113F8;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrSyncFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / ld r30,-16(r1) / ld r29,-24(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->gpr[29] = vm_ld64(ea(ctx->gpr[1]) - 24);
  ctx->lr = ctx->gpr[0];
}

// 0x00011400: sync_worker (r3 index), a thread entry: takes items under the
// lightweight mutex until the work is closed, posting the semaphore for each;
// returns the number of items it took.
static void func_00011400(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;
  // li r31,0 / sys_lwmutex_lock(&mutex, 0)
  ctx->gpr[31] = 0;
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwMutex);
  ctx->gpr[4] = 0;
  ctx->lr = 0x00011424;
  func_00011CA0(ctx);
  ppu_drain_tail(ctx);
loc_00011428:
  // lwz r9,work_left(r2) / cmpwi r9,0 / bne take
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kWorkLeft)));
  if (uint32_t(ctx->gpr[9]) != 0) goto loc_00011450;
  // lwz r9,work_closed(r2) / cmpwi r9,0 / bne done
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kWorkClosed)));
  if (uint32_t(ctx->gpr[9]) != 0) goto loc_000114A0;
  // sys_lwcond_wait(&cond, 0): the mutex is released while waiting
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwCond);
  ctx->gpr[4] = 0;
  ctx->lr = 0x00011448;
  func_00011D20(ctx);
  ppu_drain_tail(ctx);
  goto loc_00011428;
loc_00011450:
  // take item r9: work_left = r9 - 1, work_sum += r9
  vm_st32(ea(ctx->gpr[2] + toc(kWorkLeft)), uint32_t(ctx->gpr[9]) - 1);
  ctx->gpr[10] = vm_ld32(ea(ctx->gpr[2] + toc(kWorkSum)));
  vm_st32(ea(ctx->gpr[2] + toc(kWorkSum)), uint32_t(ctx->gpr[10] + ctx->gpr[9]));
  ctx->gpr[31] += 1;
  // sys_lwmutex_unlock(&mutex) / sys_semaphore_post(sem_id, 1) / sys_lwmutex_lock(&mutex, 0)
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwMutex);
  ctx->lr = 0x00011470;
  func_00011CC0(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kSemaphoreId)));
  ctx->gpr[4] = 1;
  ctx->gpr[11] = 94;
  ppu_syscall(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwMutex);
  ctx->gpr[4] = 0;
  ctx->lr = 0x00011494;
  func_00011CA0(ctx);
  ppu_drain_tail(ctx);
  goto loc_00011428;
loc_000114A0:
  // sys_lwmutex_unlock(&mutex) / mr r3,r31
  ctx->gpr[3] = ctx->gpr[2] + toc(kLwMutex);
  ctx->lr = 0x000114A8;
  func_00011CC0(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[31];
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->lr = ctx->gpr[0];
}

// 0x00011500: step_gcm: the graphics library set up through _cellGcmInitBody with an
// I/O area, its configuration, a local and a main-memory address converted to RSX
// offsets, two display buffers and the video output's resolution
static void func_00011500(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / std r30,-16(r1) / std r29,-24(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 24, ctx->gpr[29]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // _cellGcmInitBody(&context_ptr, cmd size, io size, 0): the I/O area comes from the runtime
  ctx->gpr[3] = ctx->gpr[2] + toc(kGcmContextPtr);
  ctx->gpr[4] = kGcmCmdSize;
  ctx->gpr[5] = kGcmIoSize;
  ctx->gpr[6] = 0;
  ctx->lr = 0x0001153C;
  func_00011D80(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // lwz r9,context_ptr(r2) / lwz r10,0(r9) / lwz r11,8(r9): current starts at begin
  ctx->gpr[9] = vm_ld32(ea(ctx->gpr[2] + toc(kGcmContextPtr)));
  if (uint32_t(ctx->gpr[9]) == 0) goto fail;
  ctx->gpr[10] = vm_ld32(ea(ctx->gpr[9]));
  ctx->gpr[11] = vm_ld32(ea(ctx->gpr[9]) + 8);
  if (uint32_t(ctx->gpr[10]) == 0 || ctx->gpr[11] != ctx->gpr[10]) goto fail;

  // cellGcmGetConfiguration(&config): local memory at 0xC0000000; r31 = its size in MiB
  ctx->gpr[3] = ctx->gpr[2] + toc(kGcmConfig);
  ctx->lr = 0x00011574;
  func_00011DA0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kGcmConfig))) != kGcmLocalBase) goto fail;
  ctx->gpr[31] = vm_ld32(ea(ctx->gpr[2] + toc(kGcmConfig)) + 8) >> 20;

  // cellGcmAddressToOffset(local base + 1 MiB, &offset) -> 0x00100000
  ctx->gpr[3] = kGcmLocalBase + 0x100000;
  ctx->gpr[4] = ctx->gpr[2] + toc(kGcmOffset);
  ctx->lr = 0x000115A0;
  func_00011DC0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld32(ea(ctx->gpr[2] + toc(kGcmOffset))) != 0x100000) goto fail;
  // cellGcmAddressToOffset(r1, &offset): a stack page of main memory; r30 = its IO page (1 or later)
  ctx->gpr[3] = ctx->gpr[1];
  ctx->gpr[4] = ctx->gpr[2] + toc(kGcmOffset);
  ctx->lr = 0x000115C8;
  func_00011DC0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[30] = vm_ld32(ea(ctx->gpr[2] + toc(kGcmOffset))) >> 20;
  if (uint32_t(ctx->gpr[30]) < 1) goto fail;

  // two display buffers, ids 0 and 1, 4 MiB apart in local memory; r29 counts them
  ctx->gpr[29] = 0;
loc_000115E8:
  ctx->gpr[3] = ctx->gpr[29];
  ctx->gpr[4] = uint32_t(ctx->gpr[29]) * kGcmDisplayStride;
  ctx->gpr[5] = kGcmDisplayPitch;
  ctx->gpr[6] = kGcmDisplayWidth;
  ctx->gpr[7] = kGcmDisplayHeight;
  ctx->lr = 0x00011600;
  func_00011DE0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[29] += 1;
  if (uint32_t(ctx->gpr[29]) < 2) goto loc_000115E8;

  // cellVideoOutGetResolution(2, &resolution)
  ctx->gpr[3] = 2;
  ctx->gpr[4] = ctx->gpr[2] + toc(kVideoResolution);
  ctx->lr = 0x00011628;
  func_00011E00(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // "sample: cellGcm local memory <n> MiB, main memory auto-mapped to IO page <p>, <b> display
  // buffers, resolution 2 is <w> x <h>"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrGcmLine);
  ctx->lr = 0x00011638;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[31];
  ctx->lr = 0x00011640;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrGcmLineIo);
  ctx->lr = 0x00011648;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[30];
  ctx->lr = 0x00011650;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrGcmLineBuffers);
  ctx->lr = 0x00011658;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[29];
  ctx->lr = 0x00011660;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrGcmLineResolution);
  ctx->lr = 0x00011668;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld16(ea(ctx->gpr[2] + toc(kVideoResolution)));
  ctx->lr = 0x00011670;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrGcmLineBy);
  ctx->lr = 0x00011678;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld16(ea(ctx->gpr[2] + toc(kVideoResolution)) + 2);
  ctx->lr = 0x00011680;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x00011684;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrGcmFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / ld r30,-16(r1) / ld r29,-24(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->gpr[29] = vm_ld64(ea(ctx->gpr[1]) - 24);
  ctx->lr = ctx->gpr[0];
}

// 0x00011700: step_fs: a data file of the disc opened through cellFs in other letter
// case, its size from fstat, its bytes in two reads around an lseek, a checksum of
// them, and the entries of its directory
static void func_00011700(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31..r28,-8..-32(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 16, ctx->gpr[30]);
  vm_st64(ea(ctx->gpr[1]) - 24, ctx->gpr[29]);
  vm_st64(ea(ctx->gpr[1]) - 32, ctx->gpr[28]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // cellFsOpen(path, read-only, &fd, 0, 0)
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFsPath);
  ctx->gpr[4] = 0;
  ctx->gpr[5] = ctx->gpr[2] + toc(kFsFd);
  ctx->gpr[6] = 0;
  ctx->gpr[7] = 0;
  ctx->lr = 0x00011740;
  func_00011E20(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // cellFsFstat(fd, &stat): r31 = size (fits the buffer), r28 = half of it
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kFsFd)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kFsStat);
  ctx->lr = 0x00011758;
  func_00011E40(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[2] + toc(kFsStat)) + 36);
  if (ctx->gpr[31] == 0 || ctx->gpr[31] > kFsBufSize) goto fail;
  ctx->gpr[28] = ctx->gpr[31] >> 1;

  // cellFsRead(fd, buf, half, &count)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kFsFd)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kFsBuf);
  ctx->gpr[5] = ctx->gpr[28];
  ctx->gpr[6] = ctx->gpr[2] + toc(kFsCount);
  ctx->lr = 0x00011788;
  func_00011E60(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld64(ea(ctx->gpr[2] + toc(kFsCount))) != ctx->gpr[28]) goto fail;

  // cellFsLseek(fd, half, SEEK_SET, &position)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kFsFd)));
  ctx->gpr[4] = ctx->gpr[28];
  ctx->gpr[5] = 0;
  ctx->gpr[6] = ctx->gpr[2] + toc(kFsCount);
  ctx->lr = 0x000117B4;
  func_00011E80(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld64(ea(ctx->gpr[2] + toc(kFsCount))) != ctx->gpr[28]) goto fail;

  // cellFsRead(fd, buf + half, size - half, &count)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kFsFd)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kFsBuf) + ctx->gpr[28];
  ctx->gpr[5] = ctx->gpr[31] - ctx->gpr[28];
  ctx->gpr[6] = ctx->gpr[2] + toc(kFsCount);
  ctx->lr = 0x000117E4;
  func_00011E60(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld64(ea(ctx->gpr[2] + toc(kFsCount))) != ctx->gpr[31] - ctx->gpr[28]) goto fail;

  // cellFsClose(fd)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kFsFd)));
  ctx->lr = 0x00011800;
  func_00011EA0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // r30 = FNV-1a over the bytes: lbzx r10,r8,r9 / xor r30,r30,r10 / mullw r30,r30,prime
  ctx->gpr[30] = 0x811C9DC5u;
  ctx->gpr[8] = ctx->gpr[2] + toc(kFsBuf);
  ctx->gpr[9] = 0;
loc_00011818:
  ctx->gpr[10] = vm_ld8(ea(ctx->gpr[8] + ctx->gpr[9]));
  ctx->gpr[30] = uint32_t((uint32_t(ctx->gpr[30]) ^ uint32_t(ctx->gpr[10])) * 0x01000193u);
  ctx->gpr[9] += 1;
  if (ctx->gpr[9] < ctx->gpr[31]) goto loc_00011818;

  // cellFsOpendir(dir, &dirfd); r29 counts the entries read
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFsDir);
  ctx->gpr[4] = ctx->gpr[2] + toc(kFsDirFd);
  ctx->lr = 0x00011844;
  func_00011EC0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  ctx->gpr[29] = 0;
loc_00011850:
  // cellFsReaddir(dirfd, &entry, &count): a count of 0 is the end
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kFsDirFd)));
  ctx->gpr[4] = ctx->gpr[2] + toc(kFsDirent);
  ctx->gpr[5] = ctx->gpr[2] + toc(kFsCount);
  ctx->lr = 0x00011864;
  func_00011EE0(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  if (vm_ld64(ea(ctx->gpr[2] + toc(kFsCount))) == 0) goto loc_00011880;
  ctx->gpr[29] += 1;
  if (uint32_t(ctx->gpr[29]) < 64) goto loc_00011850;
  goto fail;
loc_00011880:
  // cellFsClosedir(dirfd)
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kFsDirFd)));
  ctx->lr = 0x00011888;
  func_00011F00(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // "sample: cellFs read <size> bytes in 2 reads around an lseek, checksum <c>, directory entries <n>"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFsLine);
  ctx->lr = 0x00011898;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[31];
  ctx->lr = 0x000118A0;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFsLinePieces);
  ctx->lr = 0x000118A8;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[30];
  ctx->lr = 0x000118B0;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFsLineList);
  ctx->lr = 0x000118B8;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[29];
  ctx->lr = 0x000118C0;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x000118C4;
  func_00010880(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrFsFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31..r28 / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->gpr[30] = vm_ld64(ea(ctx->gpr[1]) - 16);
  ctx->gpr[29] = vm_ld64(ea(ctx->gpr[1]) - 24);
  ctx->gpr[28] = vm_ld64(ea(ctx->gpr[1]) - 32);
  ctx->lr = ctx->gpr[0];
}

// 0x00011800: step_sysutil: how the title booted and its id from the game-content
// library, a system-utility callback registered; with the argument "wait-quit" the
// title pumps the callbacks until the quit request arrives, then exits with 0
static void func_00011800(ppu_context* ctx) {
  // mflr r0 / std r0,16(r1) / std r31,-8(r1) / stdu r1,-128(r1)
  ctx->gpr[0] = ctx->lr;
  vm_st64(ea(ctx->gpr[1]) + 16, ctx->gpr[0]);
  vm_st64(ea(ctx->gpr[1]) - 8, ctx->gpr[31]);
  vm_st64(ea(ctx->gpr[1]) - 128, ctx->gpr[1]);
  ctx->gpr[1] -= 128;

  // cellGameBootCheck(&type, &attributes, &size, dir_name)
  ctx->gpr[3] = ctx->gpr[2] + toc(kGameType);
  ctx->gpr[4] = ctx->gpr[2] + toc(kGameAttr);
  ctx->gpr[5] = ctx->gpr[2] + toc(kGameSize);
  ctx->gpr[6] = ctx->gpr[2] + toc(kGameDirName);
  ctx->lr = 0x00011830;
  func_00011F20(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // cellGameGetParamString(100 title id, buf, 16)
  ctx->gpr[3] = 100;
  ctx->gpr[4] = ctx->gpr[2] + toc(kGameTitleId);
  ctx->gpr[5] = 16;
  ctx->lr = 0x00011848;
  func_00011F40(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;
  // "sample: cellGame boot type <type>, title id <id>"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrSysutilLine);
  ctx->lr = 0x00011858;
  func_00010700(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = vm_ld32(ea(ctx->gpr[2] + toc(kGameType)));
  ctx->lr = 0x00011864;
  func_00010800(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrSysutilLineId);
  ctx->lr = 0x0001186C;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->gpr[3] = ctx->gpr[2] + toc(kGameTitleId);
  ctx->lr = 0x00011874;
  func_00010780(ctx);
  ppu_drain_tail(ctx);
  ctx->lr = 0x00011878;
  func_00010880(ctx);
  ppu_drain_tail(ctx);

  // cellSysutilRegisterCallback(0, callback, userdata)
  ctx->gpr[3] = 0;
  ctx->gpr[4] = ctx->gpr[2] + toc(kOpdSysutilCallback);
  ctx->gpr[5] = kSysutilUserdata;
  ctx->lr = 0x0001188C;
  func_00011F60(ctx);
  ppu_drain_tail(ctx);
  if (uint32_t(ctx->gpr[3]) != 0) goto fail;

  // argc >= 2 and argv[1] == "wait-quit"?
  if (vm_ld32(ea(ctx->gpr[2] + toc(kArgc))) < 2) goto done;
  ctx->gpr[9] = vm_ld64(ea(vm_ld32(ea(ctx->gpr[2] + toc(kArgv)))) + 8);
  ctx->gpr[10] = ctx->gpr[2] + toc(kStrWaitQuit);
loc_000118B0:
  ctx->gpr[11] = vm_ld8(ea(ctx->gpr[9]));
  ctx->gpr[12] = vm_ld8(ea(ctx->gpr[10]));
  if (ctx->gpr[11] != ctx->gpr[12]) goto done;
  if (ctx->gpr[11] != 0) {
    ctx->gpr[9] += 1;
    ctx->gpr[10] += 1;
    goto loc_000118B0;
  }
  // "sample: waiting for the quit request"
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrSysutilWaiting);
  ctx->lr = 0x000118D8;
  func_00010600(ctx);
  ppu_drain_tail(ctx);
loc_000118DC:
  // The main loop: pump, then sleep a frame, until the callback saw REQUEST_EXITGAME.
  ctx->lr = 0x000118E0;
  func_00011F80(ctx);
  ppu_drain_tail(ctx);
  if (vm_ld32(ea(ctx->gpr[2] + toc(kSysutilStatus))) == 0x0101) goto loc_00011A00;
  // li r3,16666 / li r11,141 / sc (sys_timer_usleep)
  ctx->gpr[3] = 16666;
  ctx->gpr[11] = 141;
  ppu_syscall(ctx);
  goto loc_000118DC;
loc_00011A00:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrSysutilQuit);
  ctx->lr = 0x00011A08;
  func_00010600(ctx);
  ppu_drain_tail(ctx);
  // li r3,0 / bl sys_process_exit (does not return)
  ctx->gpr[3] = 0;
  ctx->lr = 0x00011A10;
  func_00011C60(ctx);
  ppu_drain_tail(ctx);
done:
  ctx->gpr[3] = 0;
  goto out;
fail:
  ctx->gpr[3] = ctx->gpr[2] + toc(kStrSysutilFailed);
out:
  // addi r1,r1,128 / ld r0,16(r1) / ld r31,-8(r1) / mtlr r0 / blr
  ctx->gpr[1] += 128;
  ctx->gpr[0] = vm_ld64(ea(ctx->gpr[1]) + 16);
  ctx->gpr[31] = vm_ld64(ea(ctx->gpr[1]) - 8);
  ctx->lr = ctx->gpr[0];
}

// 0x00011900: sysutil_callback (r3 status, r4 param, r5 userdata): keeps the status
static void func_00011900(ppu_context* ctx) {
  // cmplwi r5,userdata / bnelr / stw r3,status(r2) / blr
  if (uint32_t(ctx->gpr[5]) != kSysutilUserdata) return;
  vm_st32(ea(ctx->gpr[2] + toc(kSysutilStatus)), uint32_t(ctx->gpr[3]));
}

// Import stubs.
// 0x00011C00: sys_process_getpid
static void func_00011C00(ppu_context* ctx) { hle_call(kNidSysProcessGetpid, ctx); }
// 0x00011C20: sys_ppu_thread_once
static void func_00011C20(ppu_context* ctx) { hle_call(kNidSysPpuThreadOnce, ctx); }
// 0x00011C40: _sys_snprintf
static void func_00011C40(ppu_context* ctx) { hle_call(kNidSysSnprintf, ctx); }
// 0x00011C60: sys_process_exit
static void func_00011C60(ppu_context* ctx) { hle_call(kNidSysProcessExit, ctx); }
// 0x00011C80: sys_lwmutex_create
static void func_00011C80(ppu_context* ctx) { hle_call(kNidSysLwmutexCreate, ctx); }
// 0x00011CA0: sys_lwmutex_lock
static void func_00011CA0(ppu_context* ctx) { hle_call(kNidSysLwmutexLock, ctx); }
// 0x00011CC0: sys_lwmutex_unlock
static void func_00011CC0(ppu_context* ctx) { hle_call(kNidSysLwmutexUnlock, ctx); }
// 0x00011CE0: sys_lwmutex_destroy
static void func_00011CE0(ppu_context* ctx) { hle_call(kNidSysLwmutexDestroy, ctx); }
// 0x00011D00: sys_lwcond_create
static void func_00011D00(ppu_context* ctx) { hle_call(kNidSysLwcondCreate, ctx); }
// 0x00011D20: sys_lwcond_wait
static void func_00011D20(ppu_context* ctx) { hle_call(kNidSysLwcondWait, ctx); }
// 0x00011D40: sys_lwcond_signal_all
static void func_00011D40(ppu_context* ctx) { hle_call(kNidSysLwcondSignalAll, ctx); }
// 0x00011D60: sys_lwcond_destroy
static void func_00011D60(ppu_context* ctx) { hle_call(kNidSysLwcondDestroy, ctx); }
// 0x00011D80: _cellGcmInitBody
static void func_00011D80(ppu_context* ctx) { hle_call(kNidGcmInitBody, ctx); }
// 0x00011DA0: cellGcmGetConfiguration
static void func_00011DA0(ppu_context* ctx) { hle_call(kNidGcmGetConfiguration, ctx); }
// 0x00011DC0: cellGcmAddressToOffset
static void func_00011DC0(ppu_context* ctx) { hle_call(kNidGcmAddressToOffset, ctx); }
// 0x00011DE0: cellGcmSetDisplayBuffer
static void func_00011DE0(ppu_context* ctx) { hle_call(kNidGcmSetDisplayBuffer, ctx); }
// 0x00011E00: cellVideoOutGetResolution
static void func_00011E00(ppu_context* ctx) { hle_call(kNidVideoOutGetResolution, ctx); }
// 0x00011E20: cellFsOpen
static void func_00011E20(ppu_context* ctx) { hle_call(kNidFsOpen, ctx); }
// 0x00011E40: cellFsFstat
static void func_00011E40(ppu_context* ctx) { hle_call(kNidFsFstat, ctx); }
// 0x00011E60: cellFsRead
static void func_00011E60(ppu_context* ctx) { hle_call(kNidFsRead, ctx); }
// 0x00011E80: cellFsLseek
static void func_00011E80(ppu_context* ctx) { hle_call(kNidFsLseek, ctx); }
// 0x00011EA0: cellFsClose
static void func_00011EA0(ppu_context* ctx) { hle_call(kNidFsClose, ctx); }
// 0x00011EC0: cellFsOpendir
static void func_00011EC0(ppu_context* ctx) { hle_call(kNidFsOpendir, ctx); }
// 0x00011EE0: cellFsReaddir
static void func_00011EE0(ppu_context* ctx) { hle_call(kNidFsReaddir, ctx); }
// 0x00011F00: cellFsClosedir
static void func_00011F00(ppu_context* ctx) { hle_call(kNidFsClosedir, ctx); }
// 0x00011F20: cellGameBootCheck
static void func_00011F20(ppu_context* ctx) { hle_call(kNidGameBootCheck, ctx); }
// 0x00011F40: cellGameGetParamString
static void func_00011F40(ppu_context* ctx) { hle_call(kNidGameGetParamString, ctx); }
// 0x00011F60: cellSysutilRegisterCallback
static void func_00011F60(ppu_context* ctx) { hle_call(kNidSysutilRegisterCallback, ctx); }
// 0x00011F80: cellSysutilCheckCallback
static void func_00011F80(ppu_context* ctx) { hle_call(kNidSysutilCheckCallback, ctx); }

const ppu_func_row ppu_func_table[] = {
    {0x00010000, func_00010000, "func_00010000"}, {0x00010100, func_00010100, "func_00010100"},
    {0x00010200, func_00010200, "func_00010200"}, {0x00010300, func_00010300, "func_00010300"},
    {0x00010400, func_00010400, "func_00010400"}, {0x00010480, func_00010480, "func_00010480"},
    {0x00010500, func_00010500, "func_00010500"}, {0x00010600, func_00010600, "func_00010600"},
    {0x00010700, func_00010700, "func_00010700"}, {0x00010780, func_00010780, "func_00010780"},
    {0x00010800, func_00010800, "func_00010800"}, {0x00010880, func_00010880, "func_00010880"},
    {0x00010900, func_00010900, "func_00010900"}, {0x00010A00, func_00010A00, "func_00010A00"},
    {0x00010B00, func_00010B00, "func_00010B00"}, {0x00010C00, func_00010C00, "func_00010C00"},
    {0x00010D00, func_00010D00, "func_00010D00"}, {0x00010E00, func_00010E00, "func_00010E00"},
    {0x00010F00, func_00010F00, "func_00010F00"}, {0x00011000, func_00011000, "func_00011000"},
    {0x00011100, func_00011100, "func_00011100"}, {0x00011C00, func_00011C00, "func_00011C00"},
    {0x00011C20, func_00011C20, "func_00011C20"}, {0x00011C40, func_00011C40, "func_00011C40"},
    {0x00011C60, func_00011C60, "func_00011C60"}, {0x00011200, func_00011200, "func_00011200"},
    {0x00011400, func_00011400, "func_00011400"}, {0x00011C80, func_00011C80, "func_00011C80"},
    {0x00011CA0, func_00011CA0, "func_00011CA0"}, {0x00011CC0, func_00011CC0, "func_00011CC0"},
    {0x00011CE0, func_00011CE0, "func_00011CE0"}, {0x00011D00, func_00011D00, "func_00011D00"},
    {0x00011D20, func_00011D20, "func_00011D20"}, {0x00011D40, func_00011D40, "func_00011D40"},
    {0x00011D60, func_00011D60, "func_00011D60"}, {0x00011500, func_00011500, "func_00011500"},
    {0x00011D80, func_00011D80, "func_00011D80"}, {0x00011DA0, func_00011DA0, "func_00011DA0"},
    {0x00011DC0, func_00011DC0, "func_00011DC0"}, {0x00011DE0, func_00011DE0, "func_00011DE0"},
    {0x00011E00, func_00011E00, "func_00011E00"}, {0x00011700, func_00011700, "func_00011700"},
    {0x00011E20, func_00011E20, "func_00011E20"}, {0x00011E40, func_00011E40, "func_00011E40"},
    {0x00011E60, func_00011E60, "func_00011E60"}, {0x00011E80, func_00011E80, "func_00011E80"},
    {0x00011EA0, func_00011EA0, "func_00011EA0"}, {0x00011EC0, func_00011EC0, "func_00011EC0"},
    {0x00011EE0, func_00011EE0, "func_00011EE0"}, {0x00011F00, func_00011F00, "func_00011F00"},
    {0x00011800, func_00011800, "func_00011800"}, {0x00011900, func_00011900, "func_00011900"},
    {0x00011F20, func_00011F20, "func_00011F20"}, {0x00011F40, func_00011F40, "func_00011F40"},
    {0x00011F60, func_00011F60, "func_00011F60"}, {0x00011F80, func_00011F80, "func_00011F80"},
    // The frame-clock step.
    {0x00012000, func_00012000, "func_00012000"}, {0x00012100, func_00012100, "func_00012100"},
    {0x00012180, func_00012180, "func_00012180"}, {0x00012800, func_00012800, "func_00012800"},
    {0x00012820, func_00012820, "func_00012820"}, {0x00012840, func_00012840, "func_00012840"},
    {0x00012860, func_00012860, "func_00012860"}, {0x00012880, func_00012880, "func_00012880"},
    // The save-data step.
    {0x00013000, func_00013000, "func_00013000"}, {0x00013400, func_00013400, "func_00013400"},
    {0x00013500, func_00013500, "func_00013500"}, {0x00013600, func_00013600, "func_00013600"},
    {0x00013700, func_00013700, "func_00013700"}, {0x00013800, func_00013800, "func_00013800"},
    {0x00013820, func_00013820, "func_00013820"},
    // The draw step.
    {0x00014000, func_00014000, "func_00014000"}, {0x00014800, func_00014800, "func_00014800"},
    {0x00014820, func_00014820, "func_00014820"},
    // The system-utility step.
    {0x00018000, func_00018000, "func_00018000"}, {0x00018400, func_00018400, "func_00018400"},
    {0x00018800, func_00018800, "func_00018800"}, {0x00018820, func_00018820, "func_00018820"},
    {0x00018840, func_00018840, "func_00018840"}, {0x00018860, func_00018860, "func_00018860"},
    {0x00018880, func_00018880, "func_00018880"}, {0x000188A0, func_000188A0, "func_000188A0"},
    {0x000188C0, func_000188C0, "func_000188C0"},
    // The on-screen keyboard step.
    {0x0001F000, func_0001F000, "func_0001F000"}, {0x0001F400, func_0001F400, "func_0001F400"},
    {0x0001F800, func_0001F800, "func_0001F800"}, {0x0001F820, func_0001F820, "func_0001F820"},
    {0x0001F840, func_0001F840, "func_0001F840"}, {0x0001F860, func_0001F860, "func_0001F860"},
    {0x0001F880, func_0001F880, "func_0001F880"},
    // The pad step.
    {0x00042000, func_00042000, "func_00042000"}, {0x00042800, func_00042800, "func_00042800"},
    {0x00042820, func_00042820, "func_00042820"}, {0x00042840, func_00042840, "func_00042840"},
    {0x00042860, func_00042860, "func_00042860"}, {0x00042880, func_00042880, "func_00042880"},
    {0x000428A0, func_000428A0, "func_000428A0"}, {0x000428C0, func_000428C0, "func_000428C0"},
    {0x000428E0, func_000428E0, "func_000428E0"},
    {0x00016000, func_00016000, "func_00016000"}, {0x00016800, func_00016800, "func_00016800"},
    {0x00016820, func_00016820, "func_00016820"}, {0x00016840, func_00016840, "func_00016840"},
    // The raw-SPU step.
    {0x00015800, func_00015800, "func_00015800"}, {0x00015900, func_00015900, "func_00015900"},
    {0x00015C00, func_00015C00, "func_00015C00"}, {0x00015C20, func_00015C20, "func_00015C20"},
    // The SPU thread-group step.
    {0x00015000, func_00015000, "func_00015000"}, {0x00015400, func_00015400, "func_00015400"},
    {0x00017000, func_00017000, "func_00017000"}, {0x00017200, func_00017200, "func_00017200"},
    {0x00017800, func_00017800, "func_00017800"}, {0x00017820, func_00017820, "func_00017820"},
    {0x00017840, func_00017840, "func_00017840"}, {0x00017860, func_00017860, "func_00017860"},
    {0x00017880, func_00017880, "func_00017880"},
    // The scene step.
    {0x00046000, func_00046000, "func_00046000"}, {0x00046800, func_00046800, "func_00046800"},
    {0x00046820, func_00046820, "func_00046820"},
    // The live-draw step.
    {0x00045000, func_00045000, "func_00045000"}, {0x00045800, func_00045800, "func_00045800"},
    {0x00045820, func_00045820, "func_00045820"}, {0x00045840, func_00045840, "func_00045840"},
    {0x00045860, func_00045860, "func_00045860"},
    {0x00049000, func_00049000, "func_00049000"}, {0x00049400, func_00049400, "func_00049400"},
    {0x00049600, func_00049600, "func_00049600"}, {0x00049800, func_00049800, "func_00049800"},
    {0x00049820, func_00049820, "func_00049820"}, {0x00049840, func_00049840, "func_00049840"},
    {0x00049860, func_00049860, "func_00049860"}, {0x00049880, func_00049880, "func_00049880"},
    {0x000498A0, func_000498A0, "func_000498A0"}, {0x000498C0, func_000498C0, "func_000498C0"},
    {0x00049900, func_00049900, "func_00049900"}, {0x00049920, func_00049920, "func_00049920"},
    // The overlay fixture's entry.
    {0x0004D000, func_0004D000, "func_0004D000"}, {0x0004D800, func_0004D800, "func_0004D800"},
    {0x0004D820, func_0004D820, "func_0004D820"},
    // The live-draw texture step.
    {0x0004A000, func_0004A000, "func_0004A000"}, {0x0004A400, func_0004A400, "func_0004A400"},
    {0x0004A600, func_0004A600, "func_0004A600"}, {0x0004A800, func_0004A800, "func_0004A800"},
    {0x0004A820, func_0004A820, "func_0004A820"}, {0x0004A840, func_0004A840, "func_0004A840"},
    {0x0004A860, func_0004A860, "func_0004A860"}, {0x0004A880, func_0004A880, "func_0004A880"},
    {0x0004A8A0, func_0004A8A0, "func_0004A8A0"}, {0x0004A8C0, func_0004A8C0, "func_0004A8C0"},
    {0x00049940, func_00049940, "func_00049940"}, {0x00049A00, func_00049A00, "func_00049A00"},
    {0x00049C00, func_00049C00, "func_00049C00"}, {0x00049E00, func_00049E00, "func_00049E00"},
    // The live-draw depth step.
    {0x0004B000, func_0004B000, "func_0004B000"},
    // The SPURS step.
    {0x00019000, func_00019000, "func_00019000"}, {0x00019800, func_00019800, "func_00019800"},
    {0x00019820, func_00019820, "func_00019820"}, {0x00019840, func_00019840, "func_00019840"},
    {0x00019860, func_00019860, "func_00019860"}, {0x00019880, func_00019880, "func_00019880"},
    {0x000198A0, func_000198A0, "func_000198A0"}, {0x000198C0, func_000198C0, "func_000198C0"},
    {0x000198E0, func_000198E0, "func_000198E0"}, {0x00019900, func_00019900, "func_00019900"},
    {0x00019300, func_00019300, "func_00019300"}, {0x00019A00, func_00019A00, "func_00019A00"},
    {0x00019A20, func_00019A20, "func_00019A20"}, {0x00019A40, func_00019A40, "func_00019A40"},
    {0x00019A60, func_00019A60, "func_00019A60"}, {0x00019A80, func_00019A80, "func_00019A80"},
    // The picture step.
    {0x0001A000, func_0001A000, "func_0001A000"}, {0x0001A800, func_0001A800, "func_0001A800"},
    {0x0001A820, func_0001A820, "func_0001A820"}, {0x0001A840, func_0001A840, "func_0001A840"},
    {0x0001A860, func_0001A860, "func_0001A860"}, {0x0001A880, func_0001A880, "func_0001A880"},
    {0x0001A8A0, func_0001A8A0, "func_0001A8A0"}, {0x0001A8C0, func_0001A8C0, "func_0001A8C0"},
    {0x0001A8E0, func_0001A8E0, "func_0001A8E0"}, {0x0001A900, func_0001A900, "func_0001A900"},
    {0x0001A920, func_0001A920, "func_0001A920"}, {0x0001A940, func_0001A940, "func_0001A940"},
    // The game-layer step and the title addresses it reaches through the table.
    {0x0001B000, func_0001B000, "func_0001B000"}, {0x0001B400, func_0001B400, "func_0001B400"},
    {0x0001B800, func_0001B800, "func_0001B800"}, {0x002E0030, func_002E0030, "func_002E0030"},
    {0x0071EB88, func_0071EB88, "func_0071EB88"},
    // The loader-callback step and the title's loader callback.
    {0x00017C00, func_00017C00, "func_00017C00"}, {0x002E1460, func_002E1460, "func_002E1460"},
    // The socket step.
    {0x0001C000, func_0001C000, "func_0001C000"}, {0x0001C800, func_0001C800, "func_0001C800"},
    {0x0001C820, func_0001C820, "func_0001C820"}, {0x0001C840, func_0001C840, "func_0001C840"},
    {0x0001C860, func_0001C860, "func_0001C860"}, {0x0001C880, func_0001C880, "func_0001C880"},
    {0x0001C8A0, func_0001C8A0, "func_0001C8A0"}, {0x0001C8C0, func_0001C8C0, "func_0001C8C0"},
    {0x0001C8E0, func_0001C8E0, "func_0001C8E0"}, {0x0001C900, func_0001C900, "func_0001C900"},
    {0x0001C920, func_0001C920, "func_0001C920"}, {0x0001C940, func_0001C940, "func_0001C940"},
    {0x0001C960, func_0001C960, "func_0001C960"}, {0x0001C980, func_0001C980, "func_0001C980"},
    {0x0001C9A0, func_0001C9A0, "func_0001C9A0"},
    // The NP step.
    {0x0001CA00, func_0001CA00, "func_0001CA00"}, {0x0001CB00, func_0001CB00, "func_0001CB00"},
    {0x0001CB80, func_0001CB80, "func_0001CB80"}, {0x0001CC00, func_0001CC00, "func_0001CC00"},
    {0x0001CC20, func_0001CC20, "func_0001CC20"}, {0x0001CC40, func_0001CC40, "func_0001CC40"},
    {0x0001CC60, func_0001CC60, "func_0001CC60"}, {0x0001CC80, func_0001CC80, "func_0001CC80"},
    {0x0001CCA0, func_0001CCA0, "func_0001CCA0"}, {0x0001CCC0, func_0001CCC0, "func_0001CCC0"},
    {0x0001CCE0, func_0001CCE0, "func_0001CCE0"}, {0x0001CD00, func_0001CD00, "func_0001CD00"},
    {0x0001CD20, func_0001CD20, "func_0001CD20"}, {0x0001CD40, func_0001CD40, "func_0001CD40"},
    {0x0001CD60, func_0001CD60, "func_0001CD60"}, {0x0001CD80, func_0001CD80, "func_0001CD80"},
    {0x0001CDA0, func_0001CDA0, "func_0001CDA0"}, {0x0001CDC0, func_0001CDC0, "func_0001CDC0"},
    {0x0001CDE0, func_0001CDE0, "func_0001CDE0"},
    // The smoothing step and the title functions that carry the 60 Hz patch sites.
    {0x0001D000, func_0001D000, "func_0001D000"}, {0x0019442C, func_0019442C, "func_0019442C"},
    {0x00634CF0, func_00634CF0, "func_00634CF0"}, {0x001F65AC, func_001F65AC, "func_001F65AC"},
    {0x001F2D94, func_001F2D94, "func_001F2D94"}, {0x0017CB30, func_0017CB30, "func_0017CB30"},
    // The HTTP step.
    {0x0001E000, func_0001E000, "func_0001E000"}, {0x0001E800, func_0001E800, "func_0001E800"},
    {0x0001E820, func_0001E820, "func_0001E820"}, {0x0001E840, func_0001E840, "func_0001E840"},
    {0x0001E860, func_0001E860, "func_0001E860"}, {0x0001E880, func_0001E880, "func_0001E880"},
    {0x0001E8A0, func_0001E8A0, "func_0001E8A0"}, {0x0001E8C0, func_0001E8C0, "func_0001E8C0"},
    {0x0001E8E0, func_0001E8E0, "func_0001E8E0"}, {0x0001E900, func_0001E900, "func_0001E900"},
    {0x0001E920, func_0001E920, "func_0001E920"}, {0x0001E940, func_0001E940, "func_0001E940"},
    {0x0001E960, func_0001E960, "func_0001E960"}, {0x0001E980, func_0001E980, "func_0001E980"},
    {0x0001E9A0, func_0001E9A0, "func_0001E9A0"},
    // The null-page step.
    {0x0001A400, func_0001A400, "func_0001A400"},
    // The audio step.
    {0x0001D400, func_0001D400, "func_0001D400"}, {0x0001D800, func_0001D800, "func_0001D800"},
    {0x0001D820, func_0001D820, "func_0001D820"}, {0x0001D840, func_0001D840, "func_0001D840"},
    {0x0001D860, func_0001D860, "func_0001D860"}, {0x0001D880, func_0001D880, "func_0001D880"},
    {0x0001D8A0, func_0001D8A0, "func_0001D8A0"}, {0x0001D8C0, func_0001D8C0, "func_0001D8C0"},
    {0x0001D8E0, func_0001D8E0, "func_0001D8E0"}, {0x0001D900, func_0001D900, "func_0001D900"},
    // The extra-masters step, and the title's replaced functions it reaches.
    {0x00044000, func_00044000, "func_00044000"}, {0x00048000, func_00048000, "func_00048000"}, {0x0001BA00, func_0001BA00, "func_0001BA00"}, {0x0001BD00, func_0001BD00, "func_0001BD00"},
    {0x0001BE00, func_0001BE00, "func_0001BE00"}, {0x0001BF00, func_0001BF00, "func_0001BF00"},
    {0x0001BF20, func_0001BF20, "func_0001BF20"}, {0x004C8764, func_004C8764, "func_004C8764"},
    {0x00522030, func_00522030, "func_00522030"}, {0x0052F810, func_0052F810, "func_0052F810"},
    {0x0052F8D4, func_0052F8D4, "func_0052F8D4"}, {0x0053440C, func_0053440C, "func_0053440C"},
    // The ATRAC step.
    {0x00040000, func_00040000, "func_00040000"}, {0x00040800, func_00040800, "func_00040800"},
    {0x00040820, func_00040820, "func_00040820"}, {0x00040840, func_00040840, "func_00040840"},
    {0x00040860, func_00040860, "func_00040860"}, {0x00040880, func_00040880, "func_00040880"},
    {0x000408A0, func_000408A0, "func_000408A0"}, {0x000408C0, func_000408C0, "func_000408C0"},
    {0x000408E0, func_000408E0, "func_000408E0"},
    // The matching step.
    {0x00043000, func_00043000, "func_00043000"}, {0x00043600, func_00043600, "func_00043600"},
    {0x00043800, func_00043800, "func_00043800"}, {0x00043880, func_00043880, "func_00043880"},
    {0x00043C00, func_00043C00, "func_00043C00"}, {0x00043C20, func_00043C20, "func_00043C20"},
    {0x00043C40, func_00043C40, "func_00043C40"}, {0x00043C60, func_00043C60, "func_00043C60"},
    {0x00043C80, func_00043C80, "func_00043C80"}, {0x00043CA0, func_00043CA0, "func_00043CA0"},
    {0x00043CC0, func_00043CC0, "func_00043CC0"}, {0x00043CE0, func_00043CE0, "func_00043CE0"},
    {0x00043D00, func_00043D00, "func_00043D00"}, {0x00043D20, func_00043D20, "func_00043D20"},
    {0x00043D40, func_00043D40, "func_00043D40"}, {0x00043D60, func_00043D60, "func_00043D60"},
    {0x00043D80, func_00043D80, "func_00043D80"}, {0x00043DA0, func_00043DA0, "func_00043DA0"},
    {0x00043DC0, func_00043DC0, "func_00043DC0"}, {0x00043DE0, func_00043DE0, "func_00043DE0"},
    {0x00043E00, func_00043E00, "func_00043E00"}, {0x00043E20, func_00043E20, "func_00043E20"},
    {0x00043E40, func_00043E40, "func_00043E40"}, {0x00043E60, func_00043E60, "func_00043E60"},
    {0x00043E80, func_00043E80, "func_00043E80"}, {0x00043EA0, func_00043EA0, "func_00043EA0"},
    {0x00043EC0, func_00043EC0, "func_00043EC0"}, {0x00043EE0, func_00043EE0, "func_00043EE0"},
    // The video step.
    {0x00041000, func_00041000, "func_00041000"}, {0x00041400, func_00041400, "func_00041400"},
    {0x00041480, func_00041480, "func_00041480"}, {0x00041800, func_00041800, "func_00041800"},
    {0x00041820, func_00041820, "func_00041820"}, {0x00041840, func_00041840, "func_00041840"},
    {0x00041860, func_00041860, "func_00041860"}, {0x00041880, func_00041880, "func_00041880"},
    {0x000418A0, func_000418A0, "func_000418A0"}, {0x000418C0, func_000418C0, "func_000418C0"},
    {0x000418E0, func_000418E0, "func_000418E0"}, {0x00041900, func_00041900, "func_00041900"},
    {0x00041920, func_00041920, "func_00041920"}, {0x00041940, func_00041940, "func_00041940"},
    {0x00041960, func_00041960, "func_00041960"},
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

// The title data recorded beside the lifted images: the sample records the
// fingerprint of its one task ELF fixture (game layer step), no job and no club.
const game_title_data_rows game_title_data{{sample::game_layer::kTaskElfFingerprint, 0, 0, 0}, {0, 0, 0, 0, 0, 0},
                                           nullptr};
