// What the lists, training, staff and team colour tabs share: the guarded rewrite of
// a settings file with its status message, and the one guest-data notice.
#pragma once
#include <string>

#include "game/text_files.h"
#include "overlay/main_window.h"

constexpr const char kNoGameData[] = "게임 데이터가 아직 없습니다 (세이브를 불러온 뒤).";

// Writes edits with write(path, edits) unless the file was present but unreadable;
// posts message (an ordinary one) only after a write that succeeded. The warnings
// are settingsWritable's and settingsWritten's.
template <typename Edits, typename Write>
bool writeSettingsAndLog(const std::string& path, text_read_status status, const Edits& edits, Write write,
                         const std::string& message) {
  if (!settingsWritable(path, status == text_read_status::unreadable)) return false;
  if (!settingsWritten(path, write(path, edits))) return false;
  statusLog(message, 0);
  return true;
}
