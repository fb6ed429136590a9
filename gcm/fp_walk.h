// The per-instruction step of the fragment-program translator and the walk state
// it shares with the assembly of the whole shader (gcm/fp_translate.cpp).
#pragma once
#include <cstdint>

#include "gcm/shader_text.h"

struct FpBlock {
  uint64_t end;      // byte offset where the block closes
  uint64_t else_at;  // byte offset where the else part opens; 0 = none
  bool loop;
};

struct FpWalk {
  shader_text* sink;
  uint32_t cube_mask;
  bool buffered;
  uint32_t constant_number = 0;  // running number of inline constants
  bool pack_used = false;
  bool written[2][4] = {};  // [0 full, 1 half][colour output]
  FpBlock blocks[32];
  int depth = 0;
  int open_loops = 0;
  int next_loop = 0;
  bool failed = false;  // a failure that is not an append (an expansion too long)
  // Debug capture of one register value.
  bool debug = false;
  int64_t debug_after = 0;
  char debug_bank = 'r';
  uint32_t debug_reg = 0;
  char debug_suffix[8] = {};
  int64_t results = 0;
  bool debug_due = false;
  bool debug_done = false;
};

// Closes the blocks that end at `offset` and opens an else part that begins there.
void fp_close_blocks_at(FpWalk& w, uint64_t offset);
void fp_close_all_blocks(FpWalk& w);
// One instruction at byte offset `offset`; `constant` is its inline constant or null.
void fp_emit_instruction(FpWalk& w, const uint32_t words[4], const float* constant, uint64_t next_offset);
// Bank register of colour output k: full precision 0, 2, 3, 4; half precision 0, 4, 6, 8.
uint32_t fp_output_register(bool half, uint32_t k);
