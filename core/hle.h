// Firmware imports: the fast-path map, the raw table and the main table, their
// registrars, and hle_call, the entry of every generated import stub.
#pragma once
#include <cstdint>

#include "core/ppu_context.h"

using hle_fn = uint64_t (*)(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                            uint64_t r8, uint64_t r9, uint64_t r10);
using hle_raw_fn = void (*)(ppu_context* ctx);
using hle_fast_fn = int (*)(ppu_context* ctx);  // non-zero: call complete

void hle_register(uint32_t nid, const char* name, hle_fn fn);
void hle_register_raw(uint32_t nid, const char* name, hle_raw_fn fn);
void hle_register_fastpath(uint32_t nid, hle_fast_fn fn);
uint32_t hle_handler_count();
void ppu_hle_register_all();  // generated from the libraries' row lists
void hle_check_registered();
void hle_call(uint32_t nid, ppu_context* ctx);
// Tests start from empty tables.
void hle_tables_reset();

// Row markers read by the NID-table generator (tools/nidgen). Each library writes,
// beside its handlers, one line per firmware function:
//   TW_HLE_MAIN(platform_name, handler)   main-table row, handler of type hle_fn
//   TW_HLE_RAW_GEN(platform_name, handler) raw row of the generated list
// The generator computes each NID from the name; no NID is typed by hand.
#define TW_HLE_MAIN(name, handler) static_assert(sizeof(&handler) > 0, #name)
#define TW_HLE_RAW_GEN(name, handler) static_assert(sizeof(&handler) > 0, #name)
