// The font lookup over fontconfig.
#include "host/font_lookup.h"

#include <fontconfig/fontconfig.h>

#include <mutex>

namespace {
std::mutex g_lock;  // fontconfig's configuration is not safe to build from two threads
}

bool host_font_lookup(const char* pattern, uint32_t must_hold, host_font_match* out) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!FcInit()) return false;
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
  if (!pat) return false;
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res = FcResultNoMatch;
  FcPattern* m = FcFontMatch(nullptr, pat, &res);
  FcPatternDestroy(pat);
  if (!m) return false;
  bool ok = false;
  FcChar8* file = nullptr;
  FcCharSet* cs = nullptr;
  int index = 0;
  if (FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch &&
      FcPatternGetCharSet(m, FC_CHARSET, 0, &cs) == FcResultMatch && FcCharSetHasChar(cs, must_hold)) {
    if (FcPatternGetInteger(m, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    out->path = reinterpret_cast<const char*>(file);
    out->index = index;
    ok = true;
  }
  FcPatternDestroy(m);
  return ok;
}
