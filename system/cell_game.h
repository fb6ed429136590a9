// The game-content and game-exec libraries on host directories: how the title
// booted, where its content lives, free space, game-data directories, the title's
// parameters (read from its PARAM.SFO) and the exit parameters for a next title.
#pragma once
#include <cstdint>

#include "core/hle.h"
#include "kernel/process.h"  // TW_HLE_ARGS

constexpr uint32_t CELL_GAME_ERROR_PARAM = 0x8002CB07;
constexpr uint32_t CELL_HDDGAME_ERROR_CBRESULT = 0x8002BA01;
constexpr uint32_t CELL_HDDGAME_ERROR_PARAM = 0x8002BA04;

// Runtime entry points for other modules (host texts).
void cellGame_init_from_paramsfo(const char* host_path);
void cellGame_set_title_id(const char* id);
void cellGame_set_title(const char* title);
const char* cellGame_get_title();
void cellGame_set_content_path(const char* host_dir);
const char* cellGame_get_title_id();
// The title id of an HDD game (CATEGORY "HG") when it is not empty, else null.
const char* cellGame_get_hdd_title_id();

// The firmware handlers that the game layer's boot rows call.
uint64_t hle_cellGameBootCheck(TW_HLE_ARGS);
uint64_t hle_cellGameContentPermit(TW_HLE_ARGS);
uint64_t hle_cellGameDataCheck(TW_HLE_ARGS);
uint64_t hle_cellGameGetParamString(TW_HLE_ARGS);

// Free KiB on the volume of a host directory (walking up past missing names),
// 0x7FFFFFFF from 2 TiB on, 0 on any other host failure.
int32_t cellgame_free_kb(const char* host_dir);
// The content root as fixed on first use (fixes it when not yet fixed).
const char* cellgame_content_root();

// Gives the resolver's layout fix-up the installed game's id.
void cellgame_install();

// Tests: the title state back to its initial values.
void cellgame_reset_for_tests();
