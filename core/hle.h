// Firmware imports: the fast-path map, the raw table and the main table, their
// registrars, and hle_call, the entry of every generated import stub. Registration
// happens on the main thread at start-up; hle_call reads the tables without a lock.
//
// Row markers read by the NID-table generator (tools/nidgen): the one way a
// firmware function is registered. Each library writes, beside its handlers, one
// line per row, at the start of a line (indentation allowed) and ending in a
// semicolon:
//   TW_HLE_MAIN(platform_name, handler);     main-table row of the generated list (hle_fn)
//   TW_HLE_RAW_GEN(platform_name, handler);  raw row of the generated list (hle_raw_fn)
//   TW_HLE_RAW(group, platform_name, handler);
//       a raw row of the runtime's own registration: registered, with the other rows
//       of its group in marker order, when start-up calls hle_register_group(group)
//       (hle_raw_fn)
//   TW_HLE_RAW_AS(group, row_name, platform_name, handler);
//       the same, for a row the registration table names row_name but that answers
//       platform_name's NID (the firmware exports the function under that name)
//   TW_HLE_FAST(group, platform_name, handler);
//       a fast-path row of the group for platform_name's NID (hle_fast_fn)
// platform_name is the firmware's own function name, written as an identifier; the
// generator computes its NID with nid_from_name and writes it as a constant. No
// NID is typed by hand. A group is an identifier naming a registration step; the
// steps run in the order start-up gives them, so groups keep the precedence of
// raw rows (the first row registered for a NID answers it).
// ppu_hle_register_all registers the generated list, main rows first, raw rows
// last; hle_group_rows holds the group rows in file order (sources in path order).
// The handler needs external linkage: the generated file declares it by name.
// Fails the build: a malformed marker line; a name twice in the generated list or
// twice among the group rows; a NID twice in the generated list; a NID of two raw
// group rows unless one of them is a TW_HLE_RAW_AS pin (a pin registered first
// answers for the other name); a handler serving rows of two kinds.
#pragma once
#include <cstdint>
#include <type_traits>

#include "core/ppu_context.h"

using hle_fn = uint64_t (*)(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                            uint64_t r8, uint64_t r9, uint64_t r10);
using hle_raw_fn = void (*)(ppu_context* ctx);
using hle_fast_fn = int (*)(ppu_context* ctx);  // non-zero: call complete

constexpr uint32_t kHleMainRows = 4096;
constexpr uint32_t kHleRawRows = 256;
constexpr uint32_t kHleFastSlots = 64;

void hle_register(uint32_t nid, const char* name, hle_fn fn);
void hle_register_raw(uint32_t nid, const char* name, hle_raw_fn fn);
void hle_register_fastpath(uint32_t nid, hle_fast_fn fn);
uint32_t hle_handler_count();
uint32_t hle_raw_count();
// Generated from the libraries' row lists into a library of its own that the
// runner links; only the runner names it.
void ppu_hle_register_all();
// The registration list that hle_check_registered runs: a seam that the runner
// fills with ppu_hle_register_all (null: nothing registered).
extern void (*g_hle_register_all)();
void hle_check_registered();
// The same check over another registration list (tests use an empty one).
void hle_check_registered_using(void (*register_all)());
void hle_call(uint32_t nid, ppu_context* ctx);
// The export registry's side of hle_call's route index: an export registered or
// moved, and a registry emptied (the index is settled again from every source).
void hle_route_export(uint32_t nid, uint32_t opd);
void hle_routes_rebuild();

// Per-NID hooks around a firmware call: a registration table for the workarounds
// of the layers above (the game layer's fixes of its middleware). Each hook is
// optional; a NID without a row, or a null hook, runs the call plainly.
struct hle_nid_hook {
  uint32_t nid;
  // On entry, before the call is routed: non-zero when it answered the call (r3 set).
  int (*on_entry)(ppu_context* ctx);
  // Non-zero when QOWR_FORCE_HLE's bypass of the image export is waived for this call.
  int (*keep_export)(ppu_context* ctx);
  // Around a call routed to a firmware-image export; r4_entry is r4 as the call came.
  void (*before_export)(ppu_context* ctx);
  void (*after_export)(ppu_context* ctx, uint64_t r4_entry);
  // A call that nothing answers: the r3 to answer (before the unresolved line).
  uint64_t (*unresolved)(ppu_context* ctx);
};
// A second row of a NID replaces the first; NID 0 is refused. The rows live until
// the process ends (table resets keep them).
void hle_nid_hook_register(const hle_nid_hook& hook);
// Tests start from empty tables (env_cache_reset makes hle_call read its switches again).
void hle_tables_reset();

// Every row of the generated list with the NID the generator wrote for it,
// ended by a row with a null name.
struct hle_generated_row {
  uint32_t nid;
  const char* name;
  int raw;  // 1: a raw row
};
extern const hle_generated_row hle_generated_rows[];

// The marker macros (their forms are described at the top of this header).
// The generated file declares each handler by name alone, and a function's return
// type is not part of its linker name: a handler answering int32_t would link and
// hand hle_call a result whose upper half is not the sign extension. So the marker
// checks the exact type beside the handler.
#define TW_HLE_MAIN(name, handler)                                    \
  static_assert(std::is_same_v<decltype(&handler), hle_fn>, #name    \
                ": a main-table handler takes r3 to r10 as uint64_t and returns uint64_t")
#define TW_HLE_RAW_GEN(name, handler) \
  static_assert(std::is_same_v<decltype(&handler), hle_raw_fn>, #name ": a raw handler is void(ppu_context*)")
#define TW_HLE_RAW(group, name, handler) TW_HLE_RAW_GEN(name, handler)
#define TW_HLE_RAW_AS(group, row_name, name, handler) TW_HLE_RAW_GEN(row_name, handler)
#define TW_HLE_FAST(group, name, handler)                             \
  static_assert(std::is_same_v<decltype(&handler), hle_fast_fn>, #name \
                ": a fast-path handler is int(ppu_context*)")

// The group rows of the markers, in marker order, ended by a row with a null name.
struct hle_group_row {
  const char* group;
  uint32_t nid;
  const char* name;
  hle_raw_fn raw;    // a raw row
  hle_fast_fn fast;  // or a fast-path row
};
extern const hle_group_row hle_group_rows[];  // generated
// The group rows that hle_register_group reads: a seam the runner fills with
// hle_group_rows (null: no group rows).
extern const hle_group_row* g_hle_group_rows;
// Registers the rows of one group in marker order, through the given registrars.
void hle_register_group(const char* group, void (*raw)(uint32_t, const char*, hle_raw_fn) = hle_register_raw,
                        void (*fast)(uint32_t, hle_fast_fn) = hle_register_fastpath);
