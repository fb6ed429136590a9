// The save-data library: the flows that choose a save directory through the game's
// list or fixed callback, the directory operation that runs the game's status and
// file callbacks against it, the scratch region in which their records are built,
// and the game layer's hooks after each file request.
#pragma once
#include <cstdint>
#include <string>

#include "core/ppu_context.h"

constexpr uint32_t kSaveErrCallback = 0x8002b401;
constexpr uint32_t kSaveErrAccess = 0x8002b402;
constexpr uint32_t kSaveErrInternal = 0x8002b403;
constexpr uint32_t kSaveErrParam = 0x8002b404;
constexpr uint32_t kSaveErrNoData = 0x8002b40b;

// Game-layer hooks, called after every file request of a directory operation (a
// failed or refused one too) with (text, file name or "", operation, result): the
// first with the directory name, the second with the save directory's host path,
// after the file has reached its final name. Null: not installed. Results ignored.
using savedata_fileop_fn = int (*)(const char* text, const char* file, uint32_t op, int32_t result);
extern savedata_fileop_fn savedata_fileop_hook;
extern savedata_fileop_fn savedata_fileop_hook2;

// The scratch region the callback records are carved from.
struct save_scratch {
  uint32_t base = 0, size = 0, cursor = 0;
};
save_scratch save_scratch_region();  // decided on first use
void save_scratch_set(uint32_t base, uint32_t size);
// Resets the cursor to the base; the next carves start there.
void save_scratch_reset();
// A zero-filled block of len bytes (rounded up to 16), or 0 when it does not fit.
uint32_t save_scratch_carve(uint32_t len);

// Serialises the flows (they share the scratch region); the same thread may retake it.
void savedata_lock();
void savedata_unlock();

// The directory operation (mode 1 save, 0 load); 0 or a save-data error.
uint32_t savedata_dir_op(const char* name, int mode, uint32_t set_buf, uint32_t func_stat, uint32_t func_file,
                         uint32_t userdata);

// The save root's directories, in the order cellFs lists them: the entries beginning
// with prefix are stored (48 bytes each, at most cap) and every one is counted.
uint32_t savedata_list_dirs(const std::string& prefix, uint8_t* entries, uint32_t cap);

// The ninth argument of a raw row: the word at r1 + PS3_SAVEDATA_ARG9_OFF.
uint64_t savedata_recover_userdata(ppu_context* ctx);

// Tests start from the default region, an unread root and unread switches.
void savedata_reset_for_tests();
