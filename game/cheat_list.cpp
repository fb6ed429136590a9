// The cheat list: its grammar, the code switches and the application of the codes.
#include "game/cheat_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/guest_mem.h"
#include "core/tsan_racy.h"
#include "game/cheat_lines.h"
#include "game/game_services.h"
#include "host/file.h"
#include "host/memory.h"

cheat_list_tables cheatList;
code_switch_tables codeSwitches;
pinned_word_state pinnedWord;
std::atomic<bool> cheatSetSwitched{false};

namespace {
constexpr char kBom[] = "\xEF\xBB\xBF";

// The previous list, for the carry-over of done.
char g_prev_names[kMaxCheats][128];
uint32_t g_prev_fp[kMaxCheats];
int32_t g_prev_done[kMaxCheats];
int32_t g_prev_count = 0;

// What a pass needs of the list, found at each reload (only a reload changes the
// codes, names, enabled and once flags): which cheats hold switch codes, the
// pinned word, and the plan of the pass.
uint8_t g_has_switch[kMaxCheats];
int32_t g_pinned_flag = 0;
uint32_t g_pinned_value = 0;

// The pass's stores in list order, 8 bytes a step: a plain store is its address
// (below 0x40000000: no other is ever readable) with log2 of its width in the top
// two bits, and its masked value; tag 3 marks any other code (its index) or the
// opening of a once-only cheat (its index, and in the low bits the count of its
// steps, which a pass skips while the cheat is done or waits).
constexpr uint32_t kStepSpecial = 3u << 30, kStepOnce = 1u << 29;
struct plan_step {
  uint32_t word, value;
};
plan_step g_plan[kMaxCheatCodes + kMaxCheats];
int32_t g_plan_size = 0;

void index_list() {
  g_pinned_flag = 0;
  g_pinned_value = 0;
  g_plan_size = 0;
  for (int32_t i = 0; i < cheatList.cheatCount; ++i) {
    const CheatRecord& c = cheatList.cheats[i];
    g_has_switch[i] = 0;
    plan_step* once = nullptr;
    if (c.enabled && c.once) {
      once = &g_plan[g_plan_size++];
      *once = {kStepSpecial | kStepOnce, uint32_t(i)};
    }
    for (int32_t k = 0; k < c.codeCount; ++k) {
      const CheatCode& code = cheatList.codes[c.firstCode + k];
      g_has_switch[i] |= code.width == 0;
      if (!g_pinned_flag && c.enabled && !c.once && code.width == 4 && code.address == kPinnedWordAddr &&
          code.repeat != 0 && code.cap == 0) {
        g_pinned_flag = 1;
        g_pinned_value = code.value;
      }
      if (!c.enabled || code.repeat == 0) continue;
      // A plain store within one granule; one that crosses a granule's end is tested
      // as any other code.
      const bool one_granule = code.address / kHostGranule == (code.address + code.width - 1) / kHostGranule;
      if (code.repeat == 1 && !code.cap && one_granule) {
        if (code.address >= 0x40000000u) continue;
        const uint32_t mask = code.width == 4 ? 0xFFFFFFFFu : (1u << (8 * code.width)) - 1;
        const uint32_t log2 = code.width == 4 ? 2 : code.width == 2 ? 1 : 0;
        g_plan[g_plan_size++] = {log2 << 30 | code.address, code.value & mask};
      } else {
        g_plan[g_plan_size++] = {kStepSpecial, uint32_t(c.firstCode + k)};
      }
      if (once) once->word++;
    }
  }
}

// The previous pass's switches, for the generation bumps.
uint8_t g_prev_on[kCodeSwitchCount], g_prev_cont[kCodeSwitchCount];
uint32_t g_prev_value[kCodeSwitchCount], g_prev_refresh[kCodeSwitchCount];

// Three hexadecimal numbers separated by single spaces, each within 32 bits.
bool three_hex(const char* s, uint32_t out[3]) {
  unsigned long long v[3];
  if (std::sscanf(s, "%llx %llx %llx", &v[0], &v[1], &v[2]) != 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (v[i] > 0xFFFFFFFFull) return false;
    out[i] = uint32_t(v[i]);
  }
  return true;
}

// Leading decimal digits (none: 0); false when they do not fit in 32 bits.
bool leading_decimal(const char* s, uint32_t* out) {
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s)
    if ((v = v * 10 + uint64_t(*s - '0')) > 0xFFFFFFFFull) return false;
  *out = uint32_t(v);
  return true;
}

// min over k < n of (a + k * b) mod 2^32, counted without walking the series:
// the least v with at least one term at or below v, by a search over v whose
// counts come from sums of floors.
unsigned __int128 floor_sum(unsigned __int128 n, unsigned __int128 m, unsigned __int128 a, unsigned __int128 b) {
  unsigned __int128 ans = 0;  // sum over i < n of floor((a i + b) / m)
  for (;;) {
    if (a >= m) {
      ans += n * (n - 1) / 2 * (a / m);
      a %= m;
    }
    if (b >= m) {
      ans += n * (b / m);
      b %= m;
    }
    unsigned __int128 y = a * n + b;
    if (y < m) return ans;
    n = y / m;
    b = y % m;
    unsigned __int128 t = m;
    m = a;
    a = t;
  }
}
uint32_t series_min(uint32_t a, uint32_t b, uint64_t n) {
  const unsigned __int128 m = static_cast<unsigned __int128>(1) << 32;
  const unsigned __int128 base = floor_sum(n, m, b, a);
  uint64_t lo = 0, hi = 0xFFFFFFFFull;
  while (lo < hi) {
    uint64_t v = (lo + hi) / 2;
    // Terms above v: floor((t + m - 1 - v) / m) - floor(t / m) is 1 exactly then.
    unsigned __int128 above = floor_sum(n, m, b, a + (m - 1 - v)) - base;
    if (above < n)
      hi = v;
    else
      lo = v + 1;
  }
  return uint32_t(lo);
}

uint32_t read_be(uint32_t ea, int width) {
  return width == 1 ? guest_read8(ea) : width == 2 ? guest_read16(ea) : guest_read32(ea);
}

// guestRangeReadable with the last granule found committed in this pass
// remembered: codes mostly lie in a few granules of the game's data. Only a granule
// that passed the test is kept, so it lies within the tested bounds.
struct pass_ranges {
  uint32_t granule = UINT32_MAX;
  bool readable(uint32_t addr, uint32_t len) {
    const uint64_t end = uint64_t(addr) + len;
    if (addr >= 0x10000 && end <= 0x40000000ull && addr / kHostGranule == granule &&
        (end - 1) / kHostGranule == granule)
      return true;
    if (!guestRangeReadable(addr, len)) return false;
    if (addr / kHostGranule == (end - 1) / kHostGranule) granule = uint32_t(addr / kHostGranule);
    return true;
  }
};

// A code other than a plain single store.
void apply_code(const CheatCode& c, pass_ranges& ranges) {
  const uint64_t span = uint64_t(c.repeat - 1) * c.stride + c.width;
  // A span that does not fit below the guest space's top (or wraps) skips the code.
  if (uint64_t(c.address) + span > 0x40000000ull || !ranges.readable(c.address, uint32_t(span))) return;
  const uint32_t mask = c.width == 4 ? 0xFFFFFFFFu : (1u << (8 * c.width)) - 1;
  racy_scope racy;
  if (c.stride == 0) {
    // One address: its end state in one store.
    if (!c.cap) {
      guest_store(c.address, (c.value + (c.repeat - 1) * c.step) & mask, c.width);
      return;
    }
    uint32_t least = c.step == 0 ? c.value : series_min(c.value, c.step, c.repeat);
    if (read_be(c.address, c.width) > least) guest_store(c.address, least & mask, c.width);
    return;
  }
  uint32_t ea = c.address, v = c.value;
  for (uint32_t k = 0; k < c.repeat; ++k, ea += c.stride, v += c.step)
    if (!c.cap || read_be(ea, c.width) > v) guest_store(ea, v & mask, c.width);
}
}  // namespace

void cheatListRead(const char* path) {
  cheatList.cheatCount = cheatList.codeTotal = cheatList.skippedCodes = 0;
  int32_t pending = -1;  // the code waiting for its extension line
  cheat_file_lines(path, 512, false, [&](char* s) {
    cheat_list_tables& l = cheatList;
    if (s[0] == '_' && s[1] == 'V' && (s[2] == '0' || s[2] == '1')) {
      if (l.cheatCount == kMaxCheats) return false;
      s += 3;
      if (std::strncmp(s, kBom, 3) == 0) s += 3;
      while (*s == ' ' || *s == '\t') ++s;
      CheatRecord& c = l.cheats[l.cheatCount++];
      std::memset(&c, 0, sizeof c);
      std::snprintf(c.name, sizeof c.name, "%s", s);
      c.firstCode = l.codeTotal;
      pending = -1;
      return true;
    }
    uint32_t n[3];
    if (s[0] != '$' || l.cheatCount == 0 || !three_hex(s + 1, n)) return true;
    if (pending >= 0) {
      l.codes[pending].repeat = n[0];
      l.codes[pending].stride = n[1];
      l.codes[pending].step = n[2];
      pending = -1;
      return true;
    }
    const uint32_t type = n[0], kind = type >> 12, w = (type >> 8) & 0xF;
    const bool is_switch = type <= 0xFFFF && kind == 0xF;
    const bool is_data = type <= 0xFFFF && (kind == 0 || kind == 4 || kind == 0xC || kind == 0xD) && w <= 2;
    if (l.codeTotal >= kMaxCheatCodes || (!is_switch && !is_data)) {
      l.skippedCodes++;
      return true;
    }
    CheatCode& code = l.codes[l.codeTotal];
    if (is_switch)
      code = {0, 0, type & 0xFF, n[2], 0, 0, 0};
    else
      code = {uint8_t(1u << w), uint8_t((type & 0xC000) == 0xC000), n[1], n[2], 1, 0, 0};
    if (kind == 4 || kind == 0xD) pending = l.codeTotal;
    l.codeTotal++;
    l.cheats[l.cheatCount - 1].codeCount++;
    return true;
  });
}

void cheatEnabledRead(const char* path) {
  cheat_file_lines(path, 256, false, [](char* s) {
    if (*s)
      for (int32_t i = 0; i < cheatList.cheatCount; ++i)
        if (std::strcmp(cheatList.cheats[i].name, s) == 0) cheatList.cheats[i].enabled = 1;
    return true;
  });
}

void cheatValuesRead(const char* path) {
  cheat_file_lines(path, 512, false, [](char* s) {
    char* tab1 = std::strchr(s, '\t');
    char* tab2 = tab1 ? std::strchr(tab1 + 1, '\t') : nullptr;
    if (!tab2) return true;
    *tab1 = *tab2 = 0;
    const char *key = tab1 + 1, *text = tab2 + 1;
    uint32_t number = 0, index = 0;
    const bool is_once = std::strcmp(key, "once") == 0, is_refresh = std::strcmp(key, "refresh") == 0;
    if ((is_once || is_refresh) ? !leading_decimal(text, &number) : !leading_decimal(key, &index)) return true;
    if (!is_once && !is_refresh) {
      // A code value: hexadecimal after "0x", else decimal; one past 32 bits skips the line.
      char* end = nullptr;
      bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
      unsigned long long v = std::strtoull(hex ? text + 2 : text, &end, hex ? 16 : 10);
      if (text[0] == '-' || v > 0xFFFFFFFFull) return true;
      number = uint32_t(v);
    }
    for (int32_t i = 0; i < cheatList.cheatCount; ++i) {
      CheatRecord& c = cheatList.cheats[i];
      if (std::strcmp(c.name, s) != 0) continue;
      if (is_once) {
        if (number) c.once = 1;
      } else if (is_refresh) {
        c.refresh = number;
      } else if (index < uint32_t(c.codeCount)) {
        cheatList.codes[c.firstCode + int32_t(index)].value = number;
      }
    }
    return true;
  });
}

uint32_t cheatFingerprint(const CheatRecord& c) {
  uint32_t h = 0x811C9DC5u;
  for (int32_t i = 0; i < c.codeCount; ++i) {
    const CheatCode& k = cheatList.codes[c.firstCode + i];
    for (uint32_t w : {k.address, k.value, k.repeat, k.stride, k.step, uint32_t(k.width) << 8 | k.cap}) fingerprintWord(h, w);
  }
  fingerprintWord(h, uint32_t(c.enabled));
  fingerprintWord(h, uint32_t(c.once));
  fingerprintWord(h, c.refresh);
  return h;
}

void cheatListReload(const char* listPath, const std::string& setDir) {
  g_prev_count = cheatList.cheatCount;
  for (int32_t i = 0; i < g_prev_count; ++i) {
    std::memcpy(g_prev_names[i], cheatList.cheats[i].name, 128);
    g_prev_fp[i] = cheatFingerprint(cheatList.cheats[i]);
    g_prev_done[i] = cheatList.cheats[i].done;
  }
  cheatListRead(listPath);
  for (int32_t i = 0; i < cheatList.cheatCount; ++i) cheatList.cheats[i].enabled = 0;
  cheatEnabledRead((setDir + "enabled.txt").c_str());
  cheatValuesRead((setDir + "values.txt").c_str());
  if (!cheatSetSwitched.exchange(false))
    for (int32_t i = 0; i < cheatList.cheatCount; ++i) {
      CheatRecord& c = cheatList.cheats[i];
      for (int32_t p = 0; p < g_prev_count; ++p)
        if (std::strcmp(g_prev_names[p], c.name) == 0) {
          if (g_prev_fp[p] == cheatFingerprint(c)) c.done = g_prev_done[p];
          break;
        }
    }
  index_list();
  if (cheatList.cheatCount > 0) {
    int on = 0, once = 0;
    for (int32_t i = 0; i < cheatList.cheatCount; ++i) {
      on += cheatList.cheats[i].enabled;
      once += cheatList.cheats[i].enabled && cheatList.cheats[i].once;
    }
    std::fprintf(stderr, "[cheats] %d cheats, %d on (%d once); %d codes, %d skipped (not data writes)\n",
                 cheatList.cheatCount, on, once, cheatList.codeTotal, cheatList.skippedCodes);
  }
}

void cheatSwitchesUpdate() {
  uint8_t on[kCodeSwitchCount] = {}, cont[kCodeSwitchCount] = {};
  uint32_t value[kCodeSwitchCount] = {}, refresh[kCodeSwitchCount] = {};
  for (int32_t i = 0; i < cheatList.cheatCount; ++i) {
    const CheatRecord& c = cheatList.cheats[i];
    if (!c.enabled || !g_has_switch[i]) continue;
    for (int32_t k = 0; k < c.codeCount; ++k) {
      const CheatCode& code = cheatList.codes[c.firstCode + k];
      if (code.width != 0 || code.address >= uint32_t(kCodeSwitchCount)) continue;
      on[code.address] = 1;
      cont[code.address] = c.once == 0;
      value[code.address] = code.value;
      refresh[code.address] = c.refresh;
    }
  }
  for (int n = 0; n < kCodeSwitchCount; ++n) {
    codeSwitches.value[n].store(value[n], std::memory_order_relaxed);
    codeSwitches.continuous[n].store(cont[n], std::memory_order_relaxed);
    if (on[n] && (!g_prev_on[n] || value[n] != g_prev_value[n] || cont[n] != g_prev_cont[n] ||
                  refresh[n] != g_prev_refresh[n]))
      codeSwitches.generation[n].fetch_add(1, std::memory_order_relaxed);
    g_prev_on[n] = on[n];
    g_prev_value[n] = value[n];
    g_prev_cont[n] = cont[n];
    g_prev_refresh[n] = refresh[n];
    codeSwitches.on[n].store(on[n], std::memory_order_release);
  }
}

void cheatCodesApply(bool (*clubPresent)()) {
  pinnedWord.value.store(g_pinned_value, std::memory_order_relaxed);
  pinnedWord.flag.store(g_pinned_flag, std::memory_order_release);
  int club = -1;  // not asked yet this pass
  pass_ranges ranges;
  // The store sequence's switches and the reservation bitmap (null until its first
  // mark, then fixed) are read once per pass; each store still tests its lines.
  const uint8_t* lines = __atomic_load_n(&resv_line_bitmap, __ATOMIC_ACQUIRE);
  const bool diverted = guest_store_diverted();
  const int32_t steps = g_plan_size;
  // The granule in a local: guest stores may alias anything in memory, ranges too.
  uint32_t granule = ranges.granule;
  for (int32_t i = 0; i < steps; ++i) {
    const plan_step step = g_plan[i];
    const uint32_t tag = step.word >> 30;
    if (tag < 3) {
      const uint32_t ea = step.word & 0x3FFFFFFFu, width = 1u << tag;
      if (ea / kHostGranule != granule) {
        const bool ok = ranges.readable(ea, width);
        granule = ranges.granule;
        if (!ok) continue;
      }
      racy_scope racy;
      if (!diverted && !guest_lines_marked(lines, ea, width, guest_line_rule::both_ends))
        guest_store_raw(ea, step.value, int(width));
      else
        guest_store_slow(ea, step.value, int(width));
      continue;
    }
    if (!(step.word & kStepOnce)) {
      apply_code(cheatList.codes[step.value], ranges);
      granule = ranges.granule;
      continue;
    }
    CheatRecord& c = cheatList.cheats[step.value];
    if (!c.done && club < 0) club = clubPresent && clubPresent();
    if (c.done || !club) {
      i += int32_t(step.word & 0xFFFF);
      continue;
    }
    c.done = 1;
  }
}

void cheat_list_reset() {
  std::memset(&cheatList, 0, sizeof cheatList);
  for (int n = 0; n < kCodeSwitchCount; ++n) {
    codeSwitches.on[n] = 0;
    codeSwitches.value[n] = 0;
    codeSwitches.continuous[n] = 0;
    codeSwitches.generation[n] = 0;
    codeSwitches.used[n] = 0;
    g_prev_on[n] = g_prev_cont[n] = 0;
    g_prev_value[n] = g_prev_refresh[n] = 0;
  }
  pinnedWord.flag = 0;
  pinnedWord.value = 0;
  g_pinned_flag = 0;
  g_pinned_value = 0;
  cheatSetSwitched = false;
  g_prev_count = 0;
  g_plan_size = 0;
}
