// The title's contract with its generated code: the native functions that the
// generated code calls at fixed guest sites (patch points), in the calling forms
// the sites use, and the title data recorded beside the lifted images. This is the
// one header outside core/ and spu/ that generated code includes.
#pragma once
#include <cstdint>

#include "core/ppu_context.h"

// Query form, at the decompression branch of the loader: non-zero keeps the game
// on its PPU path (the default), zero lets it take its SPU decoder task.
uint32_t loader_decode_switch();

// Value form, after the club-name body of the USRDIR overlay wrapper: the club
// number (1..40) whose default name the buffer at addr holds, or -1.
int32_t usrdir_overlay_check(uint32_t addr);

// The title data recorded when its programs were lifted, provided by the generated
// set: the expected fingerprints of the SPU task ELFs (mask-bit order) and of the
// middleware jobs (table order), 0 where none was recorded, and the 40 clubs'
// default names (short, full; host-order UTF-16 units, at most 16 with the
// terminator), null when the set has none.
struct game_title_data_rows {
  uint64_t task_fingerprints[4];
  uint64_t job_fingerprints[6];
  const uint16_t (*club_names)[2][16];
};
extern const game_title_data_rows game_title_data;

// The extra edited players (game/extra_masters.h). Value form at the master-id
// tests: true for 0x7FFB, 0x7FFC and 0x7FFF.
bool checkMasterId(uint32_t id);
// Context form at the entry of the master-record lookup: non-zero returns at once
// with r3 = the extra id's record.
int32_t patchExtraMasterInit(ppu_context* ctx);
// The replacements listed in the function table: the user-team flag (r3 = the
// result, sign-extended), the library copy and the save (each ends in its
// continuation, the generated body), and the entry-table clear.
int32_t userTeamFlags();
void patchExtraMasterCopy(ppu_context* ctx, ppu_fn continuation);
void patchExtraMasterSave(ppu_context* ctx, ppu_fn continuation);
void patchExtraMasterClear(ppu_context* ctx);
