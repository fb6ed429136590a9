// Line-oriented text files of the cheat engine's save sets and the user lists in
// "cheats": read into lines, split a line, write lines back whole. Used by the game
// text tables, the settings files and the overlay's tabs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum class text_read_status { missing, unreadable, ok };

// The lines without their line ends (a leading UTF-8 byte-order mark dropped from
// the first); *status (when given) tells a missing file from one that is present
// but could not be read, which both give no lines.
std::vector<std::string> readLines(const std::string& path, text_read_status* status = nullptr);
// The pieces between separators, empty ones and the last one included.
std::vector<std::string> splitString(const std::string& text, char separator);
// Creates "cheats" (and no other directory), then replaces path whole with each
// line + CR LF; false when it could not.
bool writeLinesFile(const std::string& path, const std::vector<std::string>& lines);

// A file's last-write time: the clock's stamp, with size and inode for coarse
// clocks; all zero for a missing file. Equal stamps: the file has not changed.
struct file_stamp {
  int64_t sec = 0, ns = 0;
  uint64_t size = 0, inode = 0;
  bool operator==(const file_stamp&) const = default;
};
file_stamp fileStamp(const std::string& path);
