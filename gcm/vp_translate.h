// RSX vertex-program microcode to vs_5_0 HLSL text. Both renderers call it on the
// frame-clock thread, compile the text and cache it; the translator keeps
// process-wide scratch state and is not reentrant.
#pragma once
#include <cstdint>

// Program words are 16-byte instructions of four host-order words; an instruction
// is used only when all of its bytes lie inside byte_len.
int vp_instruction_count(const uint32_t* words, uint32_t byte_len);
void vp_set_start_slot(uint32_t slot);
void vp_set_branch_bits(uint32_t bits);
// 1 when the program holds BRB or CLB, so the text depends on the branch bits.
int vp_has_branches(const uint32_t* words, uint32_t byte_len);
// out[0]: mask of the input attributes read; out[1]: 1 when every opcode was known.
int vp_scan_registers(const uint32_t* words, uint32_t byte_len, uint32_t out[2]);

// Each answers the number of instructions translated, or -1 (the text must then
// not be compiled).
int vp_translate(const uint32_t* words, uint32_t byte_len, char* text, uint32_t capacity);
int vp_translate_at(const uint32_t* words, uint32_t byte_len, uint32_t vtex_mask, char* text,
                    uint32_t capacity);
int vp_translate_masked(const uint32_t* words, uint32_t byte_len, uint32_t vtex_mask,
                        uint32_t available_inputs, char* text, uint32_t capacity);
int vp_to_hlsl(const uint32_t* words, uint32_t byte_len, uint32_t vtex_mask, int masked_inputs,
               uint32_t input_mask, char* text, uint32_t capacity);
