// Save directories on the host: the save root, the system-file parameter record,
// the PARAM.SFO image written into a save and PARAM.PFD, the list of secure files.
// Every file of a save is written by atomic replacement (host_fs_replace).
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "host/fs.h"

// The parameter record as the game reads and sets it (1552 guest bytes).
constexpr uint32_t kSaveParamsSize = 1552;
struct save_params {
  char title[128] = {};
  char subtitle[128] = {};
  char detail[1024] = {};
  uint32_t attribute = 0;
  char list_param[8] = {};
};
// Guest layout <-> host record (texts cut to their fields, always terminated).
void save_params_from_guest(const uint8_t* rec /* 1552 */, save_params* out);
void save_params_to_guest(const save_params& p, uint8_t* rec /* 1552 */);

// The save root: "%s/dev_hdd0/home/00000001/savedata" of PS3_GAMEDATA_ROOT, else of
// "./gamedata"; decided and opened (created) on first use, kept for the process.
const std::string& save_root_text();
// The open root, or null when it cannot be made.
const host_fd* save_root();
void save_root_reset_for_tests();

// A usable save directory or file name: 1..max characters, no '/' or '\\', not "."
// or "..".
bool save_name_ok(const std::string& name, size_t max);

constexpr size_t kSaveSfoImageSize = 2736;
// The PARAM.SFO image of a save; dir_value is the directory's own name.
std::array<uint8_t, kSaveSfoImageSize> save_sfo_image(const save_params& p, const std::string& dir_value);
// Writes PARAM.SFO into the open save directory; false when it cannot be written.
bool save_sfo_write(const host_fd& dir, const save_params& p, const std::string& dir_value);
// Reads PARAM.SFO of the directory into p (zeroed first; an unreadable file leaves it zero).
void save_sfo_read(const host_fd& dir, save_params* p);

// PARAM.PFD of the open directory: whether it lists name; adding a name it lacks
// (false when the file cannot be written).
bool pfd_read(const host_fd& dir, const std::string& name);
bool pfd_append(const host_fd& dir, const std::string& name);
