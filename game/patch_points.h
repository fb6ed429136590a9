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

// The 60 Hz logic (inert unless VESK_LOGIC60 is "1"). Query forms: the logic rate
// (non-zero: one tick per frame, 16,667 us frames) and whether this tick skips the
// match update; the match update's start; an animation time just loaded as a float
// into *value (rewritten half a step ahead on an in-between tick), or into the
// context's f1; a 16-byte store's address that needs nothing.
uint32_t logic_rate();
uint32_t match_tick_skip();
void match_tick_begin();
void anim60_time(uint32_t key, double* value);
void anim60_time_ctx(ppu_context* ctx, uint32_t key);
void patch_nop(uint32_t addr);
// Context form, before the ball's position (words 0..2 of v29, key r31) is drawn.
void ball_smooth(ppu_context* ctx);
// At the start of every 60 Hz logic tick, and at the end of every match update.
uint32_t pose_track();
void pose_stats();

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

// The code-switch patch points. Each acts only while its code switch is on, unless
// it says otherwise; several serve more than one site, named by the guest function
// (site) and, within one function, by the step.
void patchYouthVisit(ppu_context* ctx);
void patchTradeChance(ppu_context* ctx, uint32_t site);
// 0x00584388 step 0 (always: the flag) and 1; 0x00583EAC step 0 (always: the
// pending team word) and 1; 0x005864DC.
void patchForeignSlots(ppu_context* ctx, uint32_t site, uint32_t step);
void patchHizoRoll(ppu_context* ctx, uint32_t site);
void patchFacilityCheck(ppu_context* ctx);
void patchFacilityWeek(ppu_context* ctx);
// 0x003CB8E8, 0x003CAD38, 0x003CC0D4 (step 0) and its entry (step 1, the refresh:
// non-zero runs the inserted path).
int32_t patchEditPoints(ppu_context* ctx, uint32_t site, uint32_t step);
void patchInterview(ppu_context* ctx);
void patchCourseAny(ppu_context* ctx, uint32_t site);
// At func_005177A0: the reports (step 0, always), the special-training slot keep
// (1) and the hizo slot keeps over the course tables at 0x00E154A8 (2) and
// 0x00E17238 (3).
void patchSlotKeep(ppu_context* ctx, uint32_t step);
// Value form, slot query k = 0..2: the report's player record (then cleared) or 0.
uint32_t patchSlotKeep(uint32_t slot);
void patchTrainingFactor(ppu_context* ctx, uint32_t site);
// 0x005177A0 step 0 (the special-training slot) and 1; 0x00512910.
void patchSpecialFactor(ppu_context* ctx, uint32_t site, uint32_t step);
void patchAwakeningFactor(ppu_context* ctx, uint32_t site);
void patchNegotiation(ppu_context* ctx);
void patchFullHouse(ppu_context* ctx);
void patchSatisfaction(ppu_context* ctx);
// Step 0 always sets the flag; step 1 acts.
void patchSuspensions(ppu_context* ctx, uint32_t step);
void patchKickOffTeam(uint32_t teamData, uint32_t team);
void patchTeamSkillUses(uint32_t addr, uint32_t team);
void patchNoCards(uint32_t foul, uint32_t matchContext);
void patchAttendance(ppu_context* ctx);
void patchSwitch22(ppu_context* ctx);
// Step 0 collect, 1 inject (the loop condition), 2 force.
int32_t patchSuperPlay(ppu_context* ctx, uint32_t step);
void patchSwitch24();
void patchSwitch25(ppu_context* ctx);
void patchPinnedWord(ppu_context* ctx);
// Value form (r25): non-zero sets r3 = 0.
int32_t isUserTeamEntry(uint32_t addr);
