// The SPU interpreter: decoding, the instruction routines and the run loop.
#pragma once
#include <cstdint>

#include "spu/spu_context.h"

// One id per mnemonic, alphabetical; 0 is an encoding the architecture does not assign.
constexpr int kSpuOpCount = 200;
extern const char* const spu_op_names[kSpuOpCount];
// The ids by name.
enum spu_op : int {
  op_word,
  op_a, op_absdb, op_addx, op_ah, op_ahi, op_ai, op_and, op_andbi, op_andc, op_andhi, op_andi, op_avgb, op_bg,
  op_bgx, op_bi, op_bihnz, op_bihz, op_binz, op_bisl, op_bisled, op_biz, op_br, op_bra, op_brasl, op_brhnz, op_brhz,
  op_brnz, op_brsl, op_brz, op_cbd, op_cbx, op_cdd, op_cdx, op_ceq, op_ceqb, op_ceqbi, op_ceqh, op_ceqhi, op_ceqi,
  op_cflts, op_cfltu, op_cg, op_cgt, op_cgtb, op_cgtbi, op_cgth, op_cgthi, op_cgti, op_cgx, op_chd, op_chx, op_clgt,
  op_clgtb, op_clgtbi, op_clgth, op_clgthi, op_clgti, op_clz, op_cntb, op_csflt, op_cuflt, op_cwd, op_cwx, op_dfa,
  op_dfceq, op_dfcgt, op_dfcmeq, op_dfcmgt, op_dfm, op_dfma, op_dfms, op_dfnma, op_dfnms, op_dfs, op_dftsv, op_dsync,
  op_eqv, op_fa, op_fceq, op_fcgt, op_fcmeq, op_fcmgt, op_fesd, op_fi, op_fm, op_fma, op_fms, op_fnms, op_frds,
  op_frest, op_frsqest, op_fs, op_fscrrd, op_fscrwr, op_fsm, op_fsmb, op_fsmbi, op_fsmh, op_gb, op_gbb, op_gbh,
  op_hbr, op_hbra, op_hbrr, op_heq, op_heqi, op_hgt, op_hgti, op_hlgt, op_hlgti, op_il, op_ila, op_ilh, op_ilhu,
  op_iohl, op_iret, op_lnop, op_lqa, op_lqd, op_lqr, op_lqx, op_mfspr, op_mpy, op_mpya, op_mpyh, op_mpyhh, op_mpyhha,
  op_mpyhhau, op_mpyhhu, op_mpyi, op_mpys, op_mpyu, op_mpyui, op_mtspr, op_nand, op_nop, op_nor, op_or, op_orbi,
  op_orc, op_orhi, op_ori, op_orx, op_rchcnt, op_rdch, op_rot, op_roth, op_rothi, op_rothm, op_rothmi, op_roti,
  op_rotm, op_rotma, op_rotmah, op_rotmahi, op_rotmai, op_rotmi, op_rotqbi, op_rotqbii, op_rotqby, op_rotqbybi,
  op_rotqbyi, op_rotqmbi, op_rotqmbii, op_rotqmby, op_rotqmbybi, op_rotqmbyi, op_selb, op_sf, op_sfh, op_sfhi,
  op_sfi, op_sfx, op_shl, op_shlh, op_shlhi, op_shli, op_shlqbi, op_shlqbii, op_shlqby, op_shlqbybi, op_shlqbyi,
  op_shufb, op_stop, op_stopd, op_stqa, op_stqd, op_stqr, op_stqx, op_sumb, op_sync, op_wrch, op_xor, op_xorbi,
  op_xorhi, op_xori, op_xsbh, op_xshw, op_xswd,
};

// The id of an instruction word.
int spu_interp_decode(uint32_t word);
// The name of an id (".word" for 0, "?" outside the table).
const char* spu_op_name(int id);


// 0: continue (pc advanced), 1: stopped or halted.
int spu_interp_step(spu_context* ctx);
void spu_interp_calltrace(uint32_t lsa);

// The process-wide state of the most recently finished run.
uint32_t spu_interp_last_pc();
uint64_t spu_interp_last_count();
// The call ring, oldest first: {from, to} pairs into dst (2 words each); the count.
uint32_t spu_interp_calls_copy(uint32_t* dst, uint32_t n);

// Single precision with the extended range: no infinities or NaNs, exponent 0 is zero,
// truncation, +0 below the range and saturation above it.
uint32_t spu_fa(uint32_t a, uint32_t b);
uint32_t spu_fs(uint32_t a, uint32_t b);
uint32_t spu_fm(uint32_t a, uint32_t b);
// a*b + c with the product's sign flipped by neg_product and the addend's by neg_addend.
uint32_t spu_fmadd(uint32_t a, uint32_t b, uint32_t c, bool neg_product, bool neg_addend);
uint32_t spu_frest(uint32_t a);
uint32_t spu_frsqest(uint32_t a);
uint32_t spu_fi(uint32_t a, uint32_t b);
uint32_t spu_cflts(uint32_t a, int scale);
uint32_t spu_cfltu(uint32_t a, int scale);
uint32_t spu_csflt(uint32_t a, int scale);
uint32_t spu_cuflt(uint32_t a, int scale);
// Signed-magnitude compares with exponent-0 values as zero.
bool spu_fcgt(uint32_t a, uint32_t b);
bool spu_fceq(uint32_t a, uint32_t b);
uint32_t spu_single_of_double(double d);  // truncated, extended range
uint64_t spu_fesd(uint32_t a);
uint32_t spu_frds(uint64_t d);

// Double precision: zero-exponent operands are signed zeros, NaNs give the default NaN.
constexpr uint64_t kSpuDefaultNaN = 0x7FF8000000000000ull;
uint64_t spu_dfa(uint64_t a, uint64_t b);
uint64_t spu_dfs(uint64_t a, uint64_t b);
uint64_t spu_dfm(uint64_t a, uint64_t b);
// a*b + c, the addend negated by neg_addend and the result by neg_result.
uint64_t spu_dfmadd(uint64_t a, uint64_t b, uint64_t c, bool neg_addend, bool neg_result);
bool spu_dfceq(uint64_t a, uint64_t b);
bool spu_dfcgt(uint64_t a, uint64_t b);
bool spu_dfcmeq(uint64_t a, uint64_t b);
bool spu_dfcmgt(uint64_t a, uint64_t b);
bool spu_dftsv(uint64_t a, uint32_t mask);
