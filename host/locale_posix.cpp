/*
 * Splits the first non-empty locale variable into language and region: "pt_br.UTF-8" gives "pt"
 * and "BR". Both outputs are left empty on every false return.
 */
#include "host/locale.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

bool host_message_locale(std::string* language, std::string* region) {
  language->clear();
  region->clear();
  const char* text = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      text = v;
      break;
    }
  }
  if (!text) return false;
  std::string s = text;
  // Without either mark, find_first_of answers npos and substr keeps the whole text.
  s = s.substr(0, s.find_first_of(".@"));
  if (s == "C" || s == "POSIX" || s.empty()) return false;
  size_t us = s.find_first_of("_-");
  std::string lang = s.substr(0, us), reg = us == std::string::npos ? "" : s.substr(us + 1);
  for (char& c : lang) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : reg) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (lang.empty()) return false;
  *language = lang;
  *region = reg;
  return true;
}
