// The localisation library's text conversions (Shift-JIS, UTF-8, UTF-16) and the
// keyboard's layout option, which the runtime has no handlers for, as raw rows;
// and the USRDIR overlay's club-name check.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "game/game_services.h"
#include "game/patch_points.h"

namespace {
// The first eight calls of each conversion are logged.
unsigned g_sjis_logs = 0, g_utf16_logs = 0;

// A guest word the override reads and writes: valid only inside the guest space.
bool word_ok(uint32_t ea) { return ea && guest_range_ok(ea, 4); }

// Shift-JIS (code page 932) to UTF-8; a byte the table refuses becomes U+FFFD and
// the conversion goes on after it.
std::string sjis_to_utf8(const std::string& in) {
  std::string out;
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == iconv_t(-1)) return out;
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  std::vector<char> buf(in.size() * 4 + 8);
  while (left) {
    char* dst = buf.data();
    size_t room = buf.size();
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf.data(), size_t(dst - buf.data()));
    if (r == size_t(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";
      src++;
      left--;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

void answer(ppu_context* ctx, uint64_t r) { ctx->gpr[3] = r; }
}  // namespace

// (src, srcLen, dst, dstLen): src is zero-terminated, srcLen is not read.
void SJISstoUTF8s(ppu_context* ctx) {
  uint32_t src = uint32_t(ctx->gpr[3]), dst = uint32_t(ctx->gpr[5]), dst_len = uint32_t(ctx->gpr[6]);
  if (!src || !word_ok(dst_len) || !guest_range_ok(src, 1)) return answer(ctx, 1);
  // A text without its zero ends at the end of the space.
  std::string text = guest_read_string(src, 0xFFFFFFFFu);
  std::string u8 = sjis_to_utf8(text);
  uint32_t len = uint32_t(u8.size()), cap = guest_read32(dst_len);
  if (g_sjis_logs < 8) {
    g_sjis_logs++;
    std::printf("[l10n] SJISstoUTF8s -> %u bytes (cap %d)\n", len, int32_t(cap));
  }
  if (dst) {
    if (!guest_range_ok(dst, cap)) return answer(ctx, 1);
    if (cap < len) return answer(ctx, 2);
    guest_write_bytes(dst, u8.data(), len);  // no terminator
  }
  guest_write32(dst_len, len);
  answer(ctx, 0);
}
TW_HLE_RAW(text_overrides, SJISstoUTF8s, SJISstoUTF8s);

namespace {
// One UTF-8 sequence at p (n bytes left): its length, or 0 when invalid.
inline uint32_t utf8_sequence(const uint8_t* p, uint32_t n, uint32_t* cp) {
  uint8_t b = p[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  uint32_t need, v;
  if (b >= 0xC2 && b <= 0xDF) need = 2, v = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) need = 3, v = b & 0x0F;
  else if (b >= 0xF0 && b <= 0xF4) need = 4, v = b & 0x07;
  else return 0;
  if (n < need) return 0;
  for (uint32_t i = 1; i < need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = v << 6 | (p[i] & 0x3F);
  }
  if (need == 3 && v < 0x800) return 0;
  if (need == 4 && (v < 0x10000 || v > 0x10FFFF)) return 0;
  if (v >= 0xD800 && v <= 0xDFFF) return 0;
  *cp = v;
  return need;
}
}  // namespace

// (src, srcLen, dst, dstLen): lengths by pointer; dst null counts.
void UTF8stoUTF16s(ppu_context* ctx) {
  uint32_t src = uint32_t(ctx->gpr[3]), src_len = uint32_t(ctx->gpr[4]), dst = uint32_t(ctx->gpr[5]);
  uint32_t dst_len = uint32_t(ctx->gpr[6]);
  if (!src || !word_ok(src_len) || !word_ok(dst_len)) return answer(ctx, 1);
  uint32_t n = guest_read32(src_len), cap = dst ? guest_read32(dst_len) : 0;
  if (n == 0) {
    guest_write32(dst_len, 0);
    return answer(ctx, 0);
  }
  // Both ranges are checked before anything is read or written: lengths near 4 GiB
  // would pass the guest reservation.
  if (!guest_range_ok(src, n) || (dst && !guest_range_ok(dst, uint64_t(cap) * 2))) return answer(ctx, 1);
  const uint8_t* in = guest_host_ptr(src);
  // The units are built big-endian on the host and stored in one guest write.
  static thread_local std::vector<uint16_t> out;
  // n bytes give at most n units: a capacity far past the input asks for no more.
  if (dst) out.resize(std::min(cap, n));
  uint32_t units = 0, rc = 0;
  uint32_t i = 0;
  while (i < n) {
    // Runs of ASCII eight bytes at a time.
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, in + i, 8);
      if (!(w & 0x8080808080808080ull)) {
        if (dst) {
          if (units + 8 > cap) {
            rc = 2;
            break;
          }
          for (int k = 0; k < 8; ++k) out[units + k] = uint16_t(uint16_t(in[i + k]) << 8);
        }
        units += 8;
        i += 8;
        continue;
      }
    }
    uint32_t cp, len;
    if (in[i] < 0x80) {
      cp = in[i], len = 1;
    } else if (!(len = utf8_sequence(&in[i], n - i, &cp))) [[unlikely]] {
      guest_write32(src_len, n - i);
      rc = 1;
      break;
    }
    uint32_t need = cp > 0xFFFF ? 2 : 1;
    if (dst) {
      if (units + need > cap) {
        rc = 2;
        break;
      }
      if (need == 1) {
        out[units] = __builtin_bswap16(uint16_t(cp));
      } else {
        out[units] = __builtin_bswap16(uint16_t(0xD800 + ((cp - 0x10000) >> 10)));
        out[units + 1] = __builtin_bswap16(uint16_t(0xDC00 + (cp & 0x3FF)));
      }
    }
    units += need;
    i += len;
  }
  if (dst && units) guest_write_bytes(dst, out.data(), size_t(units) * 2);
  guest_write32(dst_len, units);
  if (g_utf16_logs < 8) {
    g_utf16_logs++;
    std::printf("[l10n] UTF8stoUTF16s(len=%u cap=%u) -> rc=%d units=%u\n", n, cap, int(rc), units);
  }
  answer(ctx, rc);
}
TW_HLE_RAW(text_overrides, UTF8stoUTF16s, UTF8stoUTF16s);

// (src, dst, dstLen): one character; the answer is the units consumed, 0 on error.
void UTF16toUTF8(ppu_context* ctx) {
  uint32_t src = uint32_t(ctx->gpr[3]), dst = uint32_t(ctx->gpr[4]), dst_len = uint32_t(ctx->gpr[5]);
  if (!src || !dst || !word_ok(dst_len) || !guest_range_ok(src, 2)) return answer(ctx, 0);
  uint32_t cp = guest_read16(src), used = 1;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    uint32_t lo = guest_range_ok(src + 2, 2) ? guest_read16(src + 2) : 0;
    if (lo < 0xDC00 || lo > 0xDFFF) return answer(ctx, 0);
    cp = cp * 1024 + lo - 0x35FDC00;
    used = 2;
  }
  uint8_t out[4];
  uint32_t n;
  if (cp < 0x80) {
    out[0] = uint8_t(cp), n = 1;
  } else if (cp < 0x800) {
    out[0] = uint8_t(0xC0 | cp >> 6), out[1] = uint8_t(0x80 | (cp & 0x3F)), n = 2;
  } else if (cp < 0x10000) {
    out[0] = uint8_t(0xE0 | cp >> 12), out[1] = uint8_t(0x80 | (cp >> 6 & 0x3F)), out[2] = uint8_t(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    out[0] = uint8_t(0xF0 | cp >> 18), out[1] = uint8_t(0x80 | (cp >> 12 & 0x3F));
    out[2] = uint8_t(0x80 | (cp >> 6 & 0x3F)), out[3] = uint8_t(0x80 | (cp & 0x3F)), n = 4;
  }
  // The encoded bytes must fit the guest space before anything is written.
  if (!guest_range_ok(dst, n)) return answer(ctx, 0);
  guest_write_bytes(dst, out, n);
  guest_write32(dst_len, n);
  answer(ctx, used);
}
TW_HLE_RAW(text_overrides, UTF16toUTF8, UTF16toUTF8);

// (character, dst, dstLen): single-byte characters only.
void UTF8toSJIS(ppu_context* ctx) {
  uint8_t c = uint8_t(ctx->gpr[3]);
  uint32_t dst = uint32_t(ctx->gpr[4]), dst_len = uint32_t(ctx->gpr[5]);
  if (!word_ok(dst_len) || (dst && !guest_range_ok(dst, 1))) return answer(ctx, 1);
  if (c < 0x80) {
    if (dst) guest_write8(dst, c);
    guest_write32(dst_len, 1);
  } else {
    guest_write32(dst_len, 0xFFFFFFFFu);
  }
  answer(ctx, 0);
}
TW_HLE_RAW(text_overrides, UTF8toSJIS, UTF8toSJIS);

void cellOskDialogSetKeyLayoutOption(ppu_context* ctx) {
  std::printf("[cellOskDialog] SetKeyLayoutOption(0x%X)\n", uint32_t(ctx->gpr[3]));
  answer(ctx, 0);
}
TW_HLE_RAW(text_overrides, cellOskDialogSetKeyLayoutOption, cellOskDialogSetKeyLayoutOption);

void textOverridesInstall() { hle_register_group("text_overrides"); }

// ---- the USRDIR overlay's club names ----
namespace {
constexpr uint32_t kFullName = 0x00EE27C0, kShortName = 0x00EE27E0, kUserClub = 0x00EE28AC;
const env_cached<bool> g_overlay{[] { return env_nonempty("PS3_USRDIR_OVERLAY"); }};
}  // namespace

int32_t usrdir_overlay_check(uint32_t addr) {
  if ((addr & ~0x20u) != kFullName || !g_overlay.get() || !game_title->club_names) return -1;
  if (!guest_range_ok(kUserClub, 4) || !guest_is_committed(kUserClub, 4) || !guest_is_committed(addr, 32)) return -1;
  uint32_t club = guest_read32(kUserClub);
  if (club < 1 || club > 40) return -1;
  const uint16_t* want = game_title->club_names[club - 1][addr == kFullName ? 1 : 0];
  for (int i = 0; i < 16; ++i) {
    uint16_t unit = guest_read16(addr + 2 * i);
    if (unit != want[i]) return -1;
    if (unit == 0) return int32_t(club);
  }
  return -1;
}
