// Fixtures written twice: SPU assembly, and the same program lifted into host C++ in
// the generated form. The lifted road (the driver and the dispatcher on a context
// whose image has the lifted functions) and the interpreted road (a job context of
// image -1, which never hands over) must leave the same registers, local store,
// mailboxes and guest memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/guest_mem.h"
#include "spu/spu_context.h"
#include "spu/spu_mfc.h"
#include "spu/spu_runtime.h"
#include "tests/spu/spu_fixture.h"
#include "tests/support/guest_fixture.h"

namespace {

// Runs five small SPU programs on both roads and compares everything they leave behind. run_road
// loads the assembly into a new context, resets the guest block, runs one road and returns the
// final state; the parameterised test compares the interpreter's state with two lifted runs. The
// lifted functions must be registered under the fixture's image before a lifted run. Their
// addresses are written by hand for a program loaded at kBase, so adding or removing an
// instruction moves the labels, link addresses, data addresses and stop addresses in the C++ twin
// too. A last test pins known results.
constexpr uint32_t kBase = 0x1000;
// The program GETs the first 0x40 bytes, PUTs them back at offset 0x40 and runs its atomic loop on
// the line at 0x80.
constexpr uint32_t kGuest = 0x10400000;  // a 0x100-byte guest block for the DMA fixture
constexpr uint32_t kGuestSize = 0x100;

// Register access as generated code does it: word i is lane i, byte i of the register
// is host byte i ^ 3.
void set_all(spu_context* c, int r, uint32_t v) {
  for (auto& w : c->gpr[r]) w = v;
}
// SPU byte 0 is the most significant byte of word 0, which a little-endian host keeps at offset 3.
// Byte 5 is likewise found at offset 6.
uint8_t& byte(spu_context* c, int r, int i) { return reinterpret_cast<uint8_t*>(c->gpr[r])[i ^ 3]; }
// SPU compares set every bit of a true word, so the result can feed selb directly.
uint32_t mask(bool b) { return b ? 0xFFFFFFFFu : 0; }
// memcpy moves the bits without breaking the aliasing rules and without converting the value.
float as_float(uint32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}
uint32_t as_word(float f) {
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}
// The high word comes first: 1.25 is 0x3FF40000 in w[0] and 0 in w[1].
double as_double(const uint32_t* w) {
  uint64_t b = uint64_t(w[0]) << 32 | w[1];
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
void put_double(uint32_t* w, double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  w[0] = uint32_t(b >> 32);
  w[1] = uint32_t(b);
}
void wrch(spu_context* c, uint32_t ch, int r) { spu_wrch(c, ch, c->gpr[r]); }
void rdch(spu_context* c, int r, uint32_t ch) { spu_rdch(c->gpr[r], c, ch); }
// After a stop the pc names the next instruction. The roads test compares pc, so the lifted side
// has to set it by hand.
void stop_at(spu_context* c, uint32_t lsa, uint32_t code) {
  c->pc = lsa + 4;
  spu_gen_stop(c, code);
}

// --- calls, loops, compares and select ---------------------------------------------
const char* const kCallsSrc = R"(
_start:
  il    $3, 1071
  il    $4, 462
  brsl  $0, gcd
  shli  $6, $5, 3
  rotmi $7, $6, -2
  ceqi  $8, $5, 21
  selb  $9, $3, $6, $8
  mpyu  $10, $6, $7
  stqa  $9, 0x2000
  stqa  $10, 0x2010
  stop  0x102
gcd:
  ceq   $10, $3, $4
  brnz  $10, gcd_done
  clgt  $11, $3, $4
  brz   $11, gcd_less
  sf    $3, $4, $3
  br    gcd
gcd_less:
  sf    $4, $3, $4
  br    gcd
gcd_done:
  ori   $5, $3, 0
  bi    $0
)";
// Subtractive gcd: 1071 and 462 come down to 147 and 462, then 147 and 21, then 21 and 21. Both
// compare results are written to their registers although the host could branch directly, because
// all registers are compared at the end; the last pass leaves $11 as it was.
void calls_gcd(spu_context* c) {  // 0x102C
  for (;;) {
    for (int i = 0; i < 4; i++) c->gpr[10][i] = mask(c->gpr[3][i] == c->gpr[4][i]);
    if (c->gpr[10][0] != 0) break;
    // clgt compares unsigned, which the unsigned lanes give without a cast.
    for (int i = 0; i < 4; i++) c->gpr[11][i] = mask(c->gpr[3][i] > c->gpr[4][i]);
    // The branch looks at word 0 alone, while the arithmetic runs on all four words.
    if (c->gpr[11][0] == 0) {
      // sf subtracts its first source from its second, so $4 becomes $4 - $3.
      for (int i = 0; i < 4; i++) c->gpr[4][i] = c->gpr[4][i] - c->gpr[3][i];
      continue;
    }
    for (int i = 0; i < 4; i++) c->gpr[3][i] = c->gpr[3][i] - c->gpr[4][i];
  }
  for (int i = 0; i < 4; i++) c->gpr[5][i] = c->gpr[3][i] | 0;
  spu_gen_return(c);
}
void calls_start(spu_context* c) {  // 0x1000
  set_all(c, 3, 1071);
  set_all(c, 4, 462);
  // 0x100C is the link address, the instruction after the brsl at 0x1008. It ends up in $0 and
  // must match the interpreter's.
  spu_gen_call(c, calls_gcd, 0x100C);
  for (int i = 0; i < 4; i++) c->gpr[6][i] = c->gpr[5][i] << 3;
  // rotmi by -2 is a logical right shift by 2: 168 becomes 42.
  for (int i = 0; i < 4; i++) c->gpr[7][i] = c->gpr[6][i] >> 2;
  for (int i = 0; i < 4; i++) c->gpr[8][i] = mask(c->gpr[5][i] == 21);
  // selb takes $6 where the mask is set and $3 elsewhere. The gcd is 21, so the result is 168.
  for (int i = 0; i < 4; i++) c->gpr[9][i] = (c->gpr[8][i] & c->gpr[6][i]) | (~c->gpr[8][i] & c->gpr[3][i]);
  // mpyu multiplies the unsigned low halves of the words: 168 * 42 = 7056.
  for (int i = 0; i < 4; i++) c->gpr[10][i] = (c->gpr[6][i] & 0xFFFF) * (c->gpr[7][i] & 0xFFFF);
  spu_gen_stq(c, 0x2000, c->gpr[9]);
  spu_gen_stq(c, 0x2010, c->gpr[10]);
  stop_at(c, 0x1028, 0x102);
}
// Every function is registered at the address its label gets. Eleven instructions of 4 bytes come
// before gcd, which puts it at 0x102C.
void calls_register() {
  spu_fn_register(0x1000, calls_start);
  spu_fn_register(0x102C, calls_gcd);
}

// --- quadwords: shuffles, insertion, rotates, masks, sums, indexed and wrapping LS ----
const char* const kQuadSrc = R"(
_start:
  ila   $3, data
  lqd   $4, 0($3)
  lqd   $5, 16($3)
  lqd   $6, 32($3)
  shufb $7, $4, $5, $6
  il    $8, 0x77
  cwd   $9, 8($3)
  shufb $10, $8, $4, $9
  rotqbyi $11, $4, 5
  fsmbi $12, 0xA5C3
  gbb   $13, $4
  sumb  $14, $4, $5
  il    $15, 0x30
  stqx  $7, $3, $15
  lqx   $16, $3, $15
  il    $17, -16
  stqd  $10, 0($17)
  stqd  $11, 32($17)
  lqa   $18, 0x10
  stop  0x103
.align 4
data:
  .byte 0x00,0x11,0x22,0x33,0x44,0x55,0x66,0x77,0x88,0x99,0xAA,0xBB,0xCC,0xDD,0xEE,0xFF
  .byte 0x10,0x21,0x32,0x43,0x54,0x65,0x76,0x87,0x98,0xA9,0xBA,0xCB,0xDC,0xED,0xFE,0x0F
  .byte 0x1F,0x00,0x80,0xC0,0xE0,0x13,0x02,0x9F,0x11,0x0E,0xDF,0x05,0x18,0x07,0xFF,0x10
)";
// Twenty instructions end at 0x1050, which is already 16-byte aligned, so .align adds nothing.
constexpr uint32_t kQuadData = 0x1050;
// The top bits of a control byte choose a constant; otherwise its low five bits pick one of 32
// source bytes, ra first and then rb. With this data 0x13 picks byte 3 of $5, 0x43, while 0x9F
// gives 0x00, 0xDF gives 0xFF and 0xE0 gives 0x80. The result is collected in out, so rt may name
// one of the sources.
void shufb(spu_context* c, int rt, int ra, int rb, int rc) {
  uint8_t out[16];
  for (int i = 0; i < 16; i++) {
    uint8_t s = byte(c, rc, i);
    if ((s & 0xC0) == 0x80)
      out[i] = 0x00;
    else if ((s & 0xE0) == 0xC0)
      out[i] = 0xFF;
    else if ((s & 0xE0) == 0xE0)
      out[i] = 0x80;
    else
      out[i] = (s & 0x10) ? byte(c, rb, s & 0xF) : byte(c, ra, s & 0xF);
  }
  for (int i = 0; i < 16; i++) byte(c, rt, i) = out[i];
}
void quad_start(spu_context* c) {  // 0x1000
  set_all(c, 3, kQuadData);
  spu_gen_lq(c, c->gpr[3][0] + 0, c->gpr[4]);
  spu_gen_lq(c, c->gpr[3][0] + 16, c->gpr[5]);
  spu_gen_lq(c, c->gpr[3][0] + 32, c->gpr[6]);
  shufb(c, 7, 4, 5, 6);
  set_all(c, 8, 0x77);
  // cwd $9,8($3): insert a word at byte (r3 + 8) & 0xF.
  uint32_t slot = (c->gpr[3][0] + 8) & 0xC;
  // Controls 0x10 to 0x1F copy the second source unchanged. The next line puts 0 to 3 over the
  // chosen word, so word 0 of the first source lands there. The slot is (0x1050 + 8) & 0xC = 8,
  // which is word 2.
  for (int i = 0; i < 16; i++) byte(c, 9, i) = uint8_t(0x10 + i);
  for (int i = 0; i < 4; i++) byte(c, 9, int(slot) + i) = uint8_t(i);
  shufb(c, 10, 8, 4, 9);
  uint8_t rot[16];
  // A left rotation by 5 bytes: byte 0 of the result is byte 5 of the source, 0x55.
  for (int i = 0; i < 16; i++) rot[i] = byte(c, 4, (i + 5) & 0xF);
  for (int i = 0; i < 16; i++) byte(c, 11, i) = rot[i];
  // The most significant mask bit controls byte 0, so the leading bits 1010 give FF 00 FF 00.
  for (int i = 0; i < 16; i++) byte(c, 12, i) = (0xA5C3 >> (15 - i)) & 1 ? 0xFF : 0x00;
  // gbb collects the lowest bit of each byte, byte 0 ending up highest. The bytes 0x00, 0x11, 0x22
  // and so on alternate, which gives 0x5555.
  uint32_t g = 0;
  for (int i = 0; i < 16; i++) g = g << 1 | (byte(c, 4, i) & 1);
  c->gpr[13][0] = g;
  c->gpr[13][1] = c->gpr[13][2] = c->gpr[13][3] = 0;
  // Each word holds the byte sum of $5 in its upper half and that of $4 in its lower half. Word 0
  // is 0xA6 and 0x66, so 0x00A60066.
  for (int w = 0; w < 4; w++) {
    uint32_t sa = 0, sb = 0;
    for (int k = 0; k < 4; k++) sa += byte(c, 4, 4 * w + k), sb += byte(c, 5, 4 * w + k);
    c->gpr[14][w] = sb << 16 | sa;
  }
  set_all(c, 15, 0x30);
  // The address is 0x1050 + 0x30 = 0x1080, just past the three data quadwords, so no input is
  // overwritten.
  spu_gen_stq(c, c->gpr[3][0] + c->gpr[15][0], c->gpr[7]);
  spu_gen_lq(c, c->gpr[3][0] + c->gpr[15][0], c->gpr[16]);
  set_all(c, 17, uint32_t(-16));
  spu_gen_stq(c, c->gpr[17][0] + 0, c->gpr[10]);   // LS 0x3FFF0
  spu_gen_stq(c, c->gpr[17][0] + 32, c->gpr[11]);  // wraps to LS 0x00010
  spu_gen_lq(c, 0x10, c->gpr[18]);
  stop_at(c, 0x104C, 0x103);
}
void quad_register() { spu_fn_register(0x1000, quad_start); }

// --- channels: mailboxes, GET, PUT, tag waits, the atomic unit ---------------------
const char* const kDmaSrc = R"(
_start:
  rdch  $4, $ch29
  rdch  $5, $ch29
  il    $6, 0x3000
  il    $7, 0
  wrch  $ch16, $6
  wrch  $ch17, $7
  wrch  $ch18, $3
  wrch  $ch19, $4
  il    $8, 5
  wrch  $ch20, $8
  il    $9, 0x40
  wrch  $ch21, $9
  il    $10, 0x20
  wrch  $ch22, $10
  il    $11, 2
  wrch  $ch23, $11
  rdch  $12, $ch24
  il    $13, 4
  il    $14, 0x3000
  il    $20, 0
add:
  lqd   $15, 0($14)
  a     $15, $15, $5
  stqd  $15, 0($14)
  a     $20, $20, $15
  ai    $14, $14, 16
  ai    $13, $13, -1
  brnz  $13, add
  ai    $16, $3, 0x40
  wrch  $ch16, $6
  wrch  $ch18, $16
  wrch  $ch19, $4
  il    $9, 0x20
  wrch  $ch21, $9
  wrch  $ch23, $11
  rdch  $12, $ch24
  wrch  $ch28, $20
  rchcnt $17, $ch28
  rchcnt $18, $ch29
  ai    $19, $3, 0x80
  il    $21, 0x3100
atom:
  wrch  $ch16, $21
  wrch  $ch18, $19
  il    $9, 0xD0
  wrch  $ch21, $9
  rdch  $22, $ch27
  lqa   $23, 0x3100
  a     $23, $23, $5
  stqa  $23, 0x3100
  il    $9, 0xB4
  wrch  $ch21, $9
  rdch  $22, $ch27
  brnz  $22, atom
  wrch  $ch30, $22
  stop  0x104
)";
// Adds the addend to a guest line by reservation: the first command loads the line into 0x3100 and
// reserves it, the second stores it only if the reservation still holds. It is a function of its
// own because the retry branches back to its address.
void dma_atom(spu_context* c) {  // 0x10A0
  wrch(c, 16, 21);
  wrch(c, 18, 19);
  set_all(c, 9, 0xD0);
  wrch(c, 21, 9);
  rdch(c, 22, 27);
  spu_gen_lq(c, 0x3100, c->gpr[23]);
  for (int i = 0; i < 4; i++) c->gpr[23][i] = c->gpr[23][i] + c->gpr[5][i];
  spu_gen_stq(c, 0x3100, c->gpr[23]);
  set_all(c, 9, 0xB4);
  wrch(c, 21, 9);
  // The status of the conditional store is 0 on success. Any other value repeats the whole
  // sequence, including the load, since the line may have changed.
  rdch(c, 22, 27);
  if (c->gpr[22][0] != 0) return spu_gen_branch(c, dma_atom, 0x10A0, 0);
  // The final status, 0, goes out through the interrupt mailbox, so both roads also have that
  // queue to compare.
  wrch(c, 30, 22);
  stop_at(c, 0x10D4, 0x104);
}
void dma_start(spu_context* c) {  // 0x1000
  // The two reads must follow the order in which dma_setup pushes: the size, then the addend. A
  // channel read fills word 0 and clears the others.
  rdch(c, 4, 29);
  rdch(c, 5, 29);
  set_all(c, 6, 0x3000);
  set_all(c, 7, 0);
  // Local address, guest address, size and tag are set up first, because the write to channel 21
  // starts the transfer with whatever they hold.
  wrch(c, 16, 6);
  wrch(c, 17, 7);
  wrch(c, 18, 3);
  wrch(c, 19, 4);
  set_all(c, 8, 5);
  wrch(c, 20, 8);
  set_all(c, 9, 0x40);
  wrch(c, 21, 9);
  // The tag mask is one bit per tag: 1 << 5 = 0x20.
  set_all(c, 10, 0x20);
  wrch(c, 22, 10);
  // Asks for all tags in the mask. The read of channel 24 then waits for the GET, without which
  // the loop below could read the buffer too early.
  set_all(c, 11, 2);
  wrch(c, 23, 11);
  rdch(c, 12, 24);
  set_all(c, 13, 4);
  set_all(c, 14, 0x3000);
  set_all(c, 20, 0);
  // Four passes cover the 0x40 bytes. $5 holds the addend in word 0 alone, so only the first word
  // of each quadword grows by 7, and $20 gathers the sums.
  do {
    spu_gen_lq(c, c->gpr[14][0], c->gpr[15]);
    for (int i = 0; i < 4; i++) c->gpr[15][i] = c->gpr[15][i] + c->gpr[5][i];
    spu_gen_stq(c, c->gpr[14][0], c->gpr[15]);
    for (int i = 0; i < 4; i++) c->gpr[20][i] = c->gpr[20][i] + c->gpr[15][i];
    for (int i = 0; i < 4; i++) c->gpr[14][i] = c->gpr[14][i] + 16;
    for (int i = 0; i < 4; i++) c->gpr[13][i] = c->gpr[13][i] - 1;
  } while (c->gpr[13][0] != 0);
  for (int i = 0; i < 4; i++) c->gpr[16][i] = c->gpr[3][i] + 0x40;
  // Only the local address, the low guest address and the size are written again; the high address
  // and tag 5 still hold from the GET.
  wrch(c, 16, 6);
  wrch(c, 18, 16);
  wrch(c, 19, 4);
  set_all(c, 9, 0x20);
  wrch(c, 21, 9);
  wrch(c, 23, 11);
  rdch(c, 12, 24);
  wrch(c, 28, 20);
  c->gpr[17][0] = spu_rchcnt(c, 28);
  c->gpr[17][1] = c->gpr[17][2] = c->gpr[17][3] = 0;
  // Both inbound values have been read by now, so this count is 0.
  c->gpr[18][0] = spu_rchcnt(c, 29);
  c->gpr[18][1] = c->gpr[18][2] = c->gpr[18][3] = 0;
  for (int i = 0; i < 4; i++) c->gpr[19][i] = c->gpr[3][i] + 0x80;
  set_all(c, 21, 0x3100);
  spu_gen_branch(c, dma_atom, 0x10A0, 1);
}
void dma_register() {
  spu_fn_register(0x1000, dma_start);
  spu_fn_register(0x10A0, dma_atom);
}
// Runs before the program on both roads; without the two values its first channel reads would find
// an empty mailbox.
void dma_setup(spu_context* c) {
  c->gpr[3][0] = kGuest;
  spu_fifo_push(&c->in_mbox, 0x40);  // the transfer size
  spu_fifo_push(&c->in_mbox, 7);     // the addend
}

// --- indirect branches through a table, an indirect call, biz/binz ------------------
const char* const kBranchSrc = R"(
_start:
  il    $4, 2
  ila   $5, table
  lqd   $7, 0($5)
  shli  $6, $4, 2
  rotqby $7, $7, $6
  bi    $7
case0:
  il    $3, 100
  br    join
case1:
  il    $3, 101
  br    join
case2:
  il    $3, 102
  br    join
case3:
  il    $3, 103
join:
  ila   $8, twice
  bisl  $0, $8
  ila   $9, skip
  biz   $3, $9
  binz  $3, $9
  stop  0x1FF
skip:
  stop  0x105
twice:
  a     $3, $3, $3
  bi    $0
.align 4
table:
  .long case0, case1, case2, case3
)";
void branch_join(spu_context* c);
// Shared tail of the three cases that jump to join; case3 differs because it reaches join without
// a branch.
void branch_case(spu_context* c, uint32_t v) {
  set_all(c, 3, v);
  spu_gen_branch(c, branch_join, 0x1034, 2);
}
void branch_case0(spu_context* c) { branch_case(c, 100); }  // 0x1018
void branch_case1(spu_context* c) { branch_case(c, 101); }  // 0x1020
void branch_case2(spu_context* c) { branch_case(c, 102); }  // 0x1028
void branch_case3(spu_context* c) {                          // 0x1030 falls into join
  set_all(c, 3, 103);
  spu_gen_branch(c, branch_join, 0x1034, 3);
}
void branch_skip(spu_context* c) { stop_at(c, 0x104C, 0x105); }  // 0x104C
void branch_twice(spu_context* c) {                              // 0x1050
  for (int i = 0; i < 4; i++) c->gpr[3][i] = c->gpr[3][i] + c->gpr[3][i];
  spu_gen_return(c);
}
void branch_join(spu_context* c) {  // 0x1034
  set_all(c, 8, 0x1050);
  // The mask wraps the target into the local store and clears the two low bits. 0x103C is the link
  // address after the bisl at 0x1038.
  spu_gen_call_unbound(c, c->gpr[8][0] & 0x3FFFC, 0x103C);  // bisl $0,$8
  set_all(c, 9, 0x104C);
  // biz and binz test the same register and share a target, so one of them is always taken. $3 is
  // 204 here, so it is the second, and the stop with 0x1FF would show up as a wrong stop code.
  if (c->gpr[3][0] == 0) return spu_gen_branch_indirect(c, c->gpr[9][0] & 0x3FFFC);
  if (c->gpr[3][0] != 0) return spu_gen_branch_indirect(c, c->gpr[9][0] & 0x3FFFC);
  stop_at(c, 0x1048, 0x1FF);
}
void branch_start(spu_context* c) {  // 0x1000
  set_all(c, 4, 2);
  // The code ends at 0x1058 and .align 4 moves the table up to 0x1060.
  set_all(c, 5, 0x1060);
  spu_gen_lq(c, c->gpr[5][0], c->gpr[7]);
  for (int i = 0; i < 4; i++) c->gpr[6][i] = c->gpr[4][i] << 2;
  uint8_t rot[16];
  // Entry 2 lies 2 << 2 = 8 bytes into the table. Rotating left by 8 brings it into word 0, where
  // the branch takes its target: 0x1028.
  uint32_t n = c->gpr[6][0] & 0xF;
  for (int i = 0; i < 16; i++) rot[i] = byte(c, 7, int((i + n) & 0xF));
  for (int i = 0; i < 16; i++) byte(c, 7, i) = rot[i];
  spu_gen_branch_indirect(c, c->gpr[7][0] & 0x3FFFC);
}
void branch_register() {
  spu_fn_register(0x1000, branch_start);
  spu_fn_register(0x1018, branch_case0);
  spu_fn_register(0x1020, branch_case1);
  spu_fn_register(0x1028, branch_case2);
  spu_fn_register(0x1030, branch_case3);
  spu_fn_register(0x1034, branch_join);
  spu_fn_register(0x104C, branch_skip);
  spu_fn_register(0x1050, branch_twice);
}

// --- single and double precision on values every rounding rule gives alike ---------
const char* const kFloatSrc = R"(
_start:
  ila   $3, fdata
  lqd   $4, 0($3)
  lqd   $5, 16($3)
  fa    $6, $4, $5
  fs    $7, $4, $5
  fm    $8, $4, $5
  fma   $9, $4, $5, $6
  fnms  $10, $4, $5, $6
  fcgt  $11, $4, $5
  fceq  $12, $4, $4
  cflts $13, $8, 4
  csflt $14, $13, 2
  lqd   $15, 32($3)
  lqd   $16, 48($3)
  dfm   $17, $15, $16
  dfa   $18, $15, $16
  dfs   $19, $15, $16
  stop  0x106
.align 4
fdata:
  .float 1.5, -2.0, 3.25, 0.0
  .float 2.0, 0.5, -4.0, 8.0
  .double 1.25, -3.0
  .double 4.0, 0.5
)";
// Eighteen instructions end at 0x1048, and the alignment moves the data up to 0x1050.
constexpr uint32_t kFloatData = 0x1050;
void float_start(spu_context* c) {  // 0x1000
  set_all(c, 3, kFloatData);
  spu_gen_lq(c, c->gpr[3][0], c->gpr[4]);
  spu_gen_lq(c, c->gpr[3][0] + 16, c->gpr[5]);
  for (int i = 0; i < 4; i++) {
    float a = as_float(c->gpr[4][i]), b = as_float(c->gpr[5][i]);
    float s = a + b;
    c->gpr[6][i] = as_word(s);
    c->gpr[7][i] = as_word(a - b);
    c->gpr[8][i] = as_word(a * b);
    // The sums and products are exactly representable, so one rounding or two gives the same bits.
    // Word 0 is 1.5 * 2 + 3.5 = 6.5 here and 3.5 - 3 = 0.5 for fnms.
    c->gpr[9][i] = as_word(a * b + s);
    c->gpr[10][i] = as_word(s - a * b);
    c->gpr[11][i] = mask(a > b);
    c->gpr[12][i] = mask(a == a);
  }
  // A scale of 4 multiplies by 2^4 before truncating, and the scale of 2 below divides by 2^2: 3.0
  // becomes 48 and then 12.0. The values stay well inside the int32_t range, so the host cast is
  // defined.
  for (int i = 0; i < 4; i++) c->gpr[13][i] = uint32_t(int32_t(as_float(c->gpr[8][i]) * 16.0f));
  for (int i = 0; i < 4; i++) c->gpr[14][i] = as_word(float(int32_t(c->gpr[13][i])) / 4.0f);
  spu_gen_lq(c, c->gpr[3][0] + 32, c->gpr[15]);
  spu_gen_lq(c, c->gpr[3][0] + 48, c->gpr[16]);
  // Each double takes two words, so d steps over words 0 and 2.
  for (int d = 0; d < 4; d += 2) {
    double a = as_double(&c->gpr[15][d]), b = as_double(&c->gpr[16][d]);
    put_double(&c->gpr[17][d], a * b);
    put_double(&c->gpr[18][d], a + b);
    put_double(&c->gpr[19][d], a - b);
  }
  stop_at(c, 0x1044, 0x106);
}
void float_register() { spu_fn_register(0x1000, float_start); }

struct fixture {
  const char* name;
  const char* src;
  // Every program starts at 0x1000, so separate images keep their rows apart in the shared
  // function registry.
  int32_t image;
  // Registers under the current image, which the caller must set first.
  void (*register_fns)();
  void (*setup)(spu_context*);
  uint32_t stop_code;
};
// The values test picks its fixtures by position, 0 to 4, so new rows belong at the end.
const fixture kFixtures[] = {
    {"Calls", kCallsSrc, 0x71, calls_register, nullptr, 0x102},
    {"Quadwords", kQuadSrc, 0x72, quad_register, nullptr, 0x103},
    {"Channels", kDmaSrc, 0x73, dma_register, dma_setup, 0x104},
    {"Branches", kBranchSrc, 0x74, branch_register, nullptr, 0x105},
    {"Float", kFloatSrc, 0x75, float_register, nullptr, 0x106},
};
// Lets the test framework print the name instead of the raw bytes of the struct.
void PrintTo(const fixture& f, std::ostream* os) { *os << f.name; }

// What a road leaves behind.
struct outcome {
  spu_ctx_ptr ctx;
  std::vector<uint32_t> out_mbox, out_intr_mbox;
  std::vector<uint8_t> guest;
  std::string err;
};
// Empties the queue, so it can be read once per run.
std::vector<uint32_t> drain(spu_fifo* f) {
  std::vector<uint32_t> v;
  while (spu_fifo_count(f) != 0) v.push_back(spu_fifo_pop(f));
  return v;
}

// lifted: 1 (direct calls on), 0 (off), or -1 for the interpreter.
outcome run_road(const fixture& fx, int lifted) {
  outcome o;
  o.ctx = tw_spu_context(lifted >= 0 ? fx.image : -1);
  std::string err;
  EXPECT_TRUE(tw_spu_assemble_load(o.ctx.get(), std::string(".text\n") + fx.src, kBase, &err)) << err;
  // The block is shared by all runs and the Channels program changes it, so each run starts from
  // the same pattern: 0x5A, 0x57 and so on for 0x40 bytes, then zeros.
  for (uint32_t i = 0; i < kGuestSize; i++) guest_host_ptr(kGuest)[i] = uint8_t(i < 0x40 ? 0x5A ^ (i * 13) : 0);
  if (fx.setup) fx.setup(o.ctx.get());
  testing::internal::CaptureStderr();
  if (lifted >= 0) {
    // This switch is global and keeps its value after the run.
    spu_direct_calls = lifted;
    // The driver starts from the context's pc, whereas the interpreter takes its start address as
    // an argument and returns the stop code.
    o.ctx->pc = kBase;
    EXPECT_EQ(spu_run_lifted(spu_dispatch, o.ctx.get()), 0);
  } else {
    EXPECT_EQ(spu_interp_run(o.ctx.get(), kBase, 0), int(fx.stop_code));
  }
  o.err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.ctx->run_state, kSpuStopped);
  EXPECT_EQ(o.ctx->stop_code, fx.stop_code);
  o.out_mbox = drain(&o.ctx->out_mbox);
  o.out_intr_mbox = drain(&o.ctx->out_intr_mbox);
  // A copy is needed because the next run overwrites the block.
  o.guest.assign(guest_host_ptr(kGuest), guest_host_ptr(kGuest) + kGuestSize);
  spu_ctx_release(o.ctx.get());
  return o;
}

class SpuRoads : public testing::TestWithParam<fixture> {};

TEST_P(SpuRoads, LiftedAndInterpretedRunsAgree) {
  const fixture& fx = GetParam();
  tw_test_guest_space();
  // The contexts belong to no SPU thread: their interrupt-mailbox values stay in the FIFO.
  spu_user_event_hook = nullptr;
  spu_mbox_delivery_hook = nullptr;
  // The image is put back to 0 once the functions are registered, so later registrations do not
  // land under this fixture.
  spu_fn_set_current_image(fx.image);
  fx.register_fns();
  spu_fn_set_current_image(0);
  outcome in = run_road(fx, -1);
  for (int direct : {1, 0}) {
    SCOPED_TRACE(direct ? "direct calls" : "calls through the slot");
    outcome li = run_road(fx, direct);
    // The lifted road never left lifted code.
    EXPECT_EQ(li.err.find("[spu"), std::string::npos) << li.err;
    EXPECT_EQ(li.ctx->pc, in.ctx->pc);
    for (int r = 0; r < 128; r++)
      for (int i = 0; i < 4; i++)
        EXPECT_EQ(li.ctx->gpr[r][i], in.ctx->gpr[r][i]) << "r" << r << " word " << i;
    // Comparing by quadword makes a failure name the address. The range covers the loaded program
    // as well as its data.
    for (uint32_t a = 0; a < kSpuLsSize; a += 16)
      EXPECT_EQ(std::memcmp(li.ctx->ls + a, in.ctx->ls + a, 16), 0) << "LS 0x" << std::hex << a;
    EXPECT_EQ(li.out_mbox, in.out_mbox);
    EXPECT_EQ(li.out_intr_mbox, in.out_intr_mbox);
    EXPECT_EQ(li.guest, in.guest);
    EXPECT_EQ(li.ctx->event_status, in.ctx->event_status);
    EXPECT_EQ(li.ctx->mfc_atomic_status, in.ctx->mfc_atomic_status);
  }
  // Keeps an instruction the interpreter reports as unimplemented from passing just because the
  // registers agree.
  EXPECT_EQ(in.err.find("unimplemented"), std::string::npos) << in.err;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SpuRoads, testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<fixture>& i) { return std::string(i.param.name); });

// The fixtures compute what their comments say (so agreement is not agreement on
// nothing).
TEST(SpuRoadsValues, FixturesComputeTheirResults) {
  tw_test_guest_space();
  {
    outcome o = run_road(kFixtures[0], -1);
    EXPECT_EQ(o.ctx->gpr[5][0], 21u);  // gcd(1071, 462)
    EXPECT_EQ(o.ctx->gpr[9][0], 168u);
    EXPECT_EQ(o.ctx->gpr[10][0], 168u * 42u);
  }
  {
    outcome o = run_road(kFixtures[1], -1);
    EXPECT_EQ(o.ctx->gpr[10][2], 0x77u);          // inserted into word 2
    EXPECT_EQ(o.ctx->gpr[12][0], 0xFF00FF00u);    // fsmbi 0xA5C3: bytes of 0xA5 = 10100101
    for (int i = 0; i < 4; i++) EXPECT_EQ(o.ctx->gpr[18][i], o.ctx->gpr[11][i]);  // stored through the wrap
    // 0x77 is the lowest byte of word 2, so it is byte 11 of the quadword stored at the top of the
    // local store.
    EXPECT_EQ(o.ctx->ls[0x3FFF0 + 11], 0x77);
  }
  {
    outcome o = run_road(kFixtures[2], -1);
    ASSERT_EQ(o.out_mbox.size(), 1u);
    EXPECT_EQ(o.ctx->gpr[12][0], 0x20u);  // tag 5 complete
    EXPECT_EQ(guest_read32(kGuest + 0x40), guest_read32(kGuest) + 7);
    // The second word is copied without the addend, since the addend sits in word 0 alone.
    EXPECT_EQ(guest_read32(kGuest + 0x44), guest_read32(kGuest + 4));
    // The line starts as zeros, so one successful pass of the atomic loop leaves 7.
    EXPECT_EQ(guest_read32(kGuest + 0x80), 7u);
    EXPECT_EQ(o.out_intr_mbox, std::vector<uint32_t>{0});
  }
  {
    outcome o = run_road(kFixtures[3], -1);
    EXPECT_EQ(o.ctx->gpr[3][0], 204u);  // case 2, doubled
  }
  {
    outcome o = run_road(kFixtures[4], -1);
    EXPECT_EQ(o.ctx->gpr[6][0], as_word(3.5f));
    EXPECT_EQ(o.ctx->gpr[13][2], uint32_t(-208));  // 3.25 * -4 * 16
    EXPECT_EQ(as_double(&o.ctx->gpr[17][0]), 5.0);
  }
}

}  // namespace
