// cellFont (TrueType fonts with metrics and glyph images), cellFontFT (faces with
// synthetic metrics; no font data is read) and cellFreeType (library handle and
// version). Outlines come from FreeType: it takes the data's size and refuses a face
// it cannot read, where a reader without bounds would run past the font.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BITMAP_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/fs.h"
#include "system/vfs.h"

namespace {
// ---- cellFont state ----
constexpr uint64_t kNotInit = lv2_err(0x80540003), kBadArg = lv2_err(0x80540002), kAlreadyInit = lv2_err(0x80540004),
                   kNoSlot = lv2_err(0x80540005), kFileOpen = lv2_err(0x80540007), kBound = lv2_err(0x80540011);

// One open font. `data` points into `owned` for a file and into guest memory for a memory font.
// FreeType reads the bytes in place, so they must outlive `face`. Resetting a slot by assignment
// does not release the face; free_font does.
struct FontSlot {
  uint32_t in_use = 0;
  uint32_t type = 0;
  float scale_x = 1, scale_y = 1;
  float weight = 0, slant = 0;
  // Index of the bound renderer, or -1 for none.
  int32_t renderer = -1;
  const uint8_t* data = nullptr;
  uint32_t data_size = 0;
  std::vector<uint8_t> owned;
  FT_Face face = nullptr;
  // Zero selects the synthetic metrics and disables drawing. When it is set, `face` is valid and
  // the hhea fields below are filled.
  uint32_t outlines_ready = 0;
  // From hhea and hmtx.
  int ascender = 0, descender = 0, line_gap = 0;
  uint32_t long_metrics = 0;
  std::vector<uint8_t> hmtx;
};
bool g_font_init = false;
FontSlot g_fonts[8];
// Nonzero marks a renderer as created; its index is the handle the guest receives.
uint32_t g_renderers[4];

// Created on first use and kept for the life of the process. Null after a failed start, which
// load_outlines treats like an unreadable font.
FT_Library ft_library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;
  }();
  return lib;
}

// The face goes first: it still refers to the bytes in `owned`, which the assignment then frees.
void free_font(FontSlot& f) {
  if (f.face) FT_Done_Face(f.face);
  f = FontSlot{};
}

// FreeType is asked twice: with a length of 0 it reports the table's size, then it fills the
// buffer. Empty tables and those above 64 MiB are refused before any allocation.
bool sfnt_table(FT_Face face, FT_ULong tag, std::vector<uint8_t>* out) {
  FT_ULong len = 0;
  if (FT_Load_Sfnt_Table(face, tag, 0, nullptr, &len) != 0 || len == 0 || len > (64u << 20)) return false;
  out->resize(len);
  return FT_Load_Sfnt_Table(face, tag, 0, out->data(), &len) == 0;
}
// Font tables are big-endian: FF 38 reads as -200. A position beyond the table reads as 0, so a
// truncated table yields zeros.
int16_t s16(const std::vector<uint8_t>& t, size_t at) {
  return at + 2 <= t.size() ? int16_t(t[at] << 8 | t[at + 1]) : 0;
}
uint16_t u16(const std::vector<uint8_t>& t, size_t at) {
  return at + 2 <= t.size() ? uint16_t(t[at] << 8 | t[at + 1]) : 0;
}

// Opens the face of font 0 (collections included); outlines ready when it was read.
void load_outlines(FontSlot& f) {
  FT_Library lib = ft_library();
  // A failure here or below leaves a null face and outlines_ready at 0. The font stays open with
  // synthetic metrics.
  if (!lib || !f.data || FT_New_Memory_Face(lib, f.data, FT_Long(f.data_size), 0, &f.face) != 0) {
    f.face = nullptr;
    return;
  }
  std::vector<uint8_t> hhea;
  // The last field needed is the 16-bit count at offset 34, hence at least 36 bytes.
  if (!FT_IS_SFNT(f.face) || !sfnt_table(f.face, TTAG_hhea, &hhea) || hhea.size() < 36) {
    FT_Done_Face(f.face);
    f.face = nullptr;
    return;
  }
  f.ascender = s16(hhea, 4);
  f.descender = s16(hhea, 6);
  f.line_gap = s16(hhea, 8);
  f.long_metrics = u16(hhea, 34);
  // A font without hmtx is still usable: the empty table makes its advances and left bearings read
  // as 0.
  if (!sfnt_table(f.face, TTAG_hmtx, &f.hmtx)) f.hmtx.clear();
  f.outlines_ready = 1;
}

// Pixels per font unit, such that ascender minus descender spans scale_y. With 1900, -500 and a
// scale_y of 24 it is 24 / 2400 = 0.01. It is also the horizontal factor; scale_x serves only the
// synthetic values and the missing-glyph advance.
float font_scale(const FontSlot& f) {
  int units = f.ascender - f.descender;
  return units ? f.scale_y / float(units) : 0.0f;
}

// Saturating float-to-int, NaN as 0.
int32_t sat_i32(double v) {
  // NaN must be caught first: it fails both comparisons below and would reach a cast that is
  // undefined for it.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return int32_t(v);
}

// The order is the guest's record layout, because the eight values are written out as they stand.
// Values not filled in stay 0.
struct glyph_metrics {
  float v[8] = {};  // width, height, bearing x, bearing y, advance, vertical bearing x, y, vertical advance
};
// Pixel edges relative to the pen position with y pointing down, so a glyph above the baseline has
// a negative iy0.
struct glyph_box {
  bool present = false;
  int ix0 = 0, iy0 = 0, ix1 = 0, iy1 = 0;  // saturated edges: their differences need 64 bits
  int64_t width() const { return int64_t(ix1) - ix0; }
  int64_t height() const { return int64_t(iy1) - iy0; }
};

// The unscaled outline of a glyph in font units (null when it has none).
FT_Outline* unscaled_outline(const FontSlot& f, FT_UInt gi) {
  // The returned outline belongs to the face's single glyph slot: the next glyph load on this face
  // replaces it. Glyphs without contours, such as a space, give null.
  if (FT_Load_Glyph(f.face, gi, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return nullptr;
  FT_GlyphSlot g = f.face->glyph;
  if (g->format != FT_GLYPH_FORMAT_OUTLINE || g->outline.n_points == 0 || g->outline.n_contours == 0) return nullptr;
  return &g->outline;
}

// Rounds outwards so that partly covered pixels are kept. At scale 0.01, x from 50 to 1010 gives 0
// to 11 and y from -20 to 1450 gives -15 to 1: a box of 11 x 16 pixels.
glyph_box pixel_box(const FontSlot& f, FT_UInt gi, float s) {
  glyph_box b;
  FT_Outline* o = unscaled_outline(f, gi);
  if (!o) return b;
  FT_BBox c;
  // The control box bounds all points including the curves' control points, so it may exceed the
  // visible shape but does not cut it.
  FT_Outline_Get_CBox(o, &c);
  b.present = true;
  // In single precision: the float scale decides the edge pixels.
  b.ix0 = sat_i32(std::floor(float(c.xMin) * s));
  b.iy0 = sat_i32(std::floor(-float(c.yMax) * s));
  b.ix1 = sat_i32(std::ceil(float(c.xMax) * s));
  b.iy1 = sat_i32(std::ceil(-float(c.yMin) * s));
  return b;
}

// hmtx holds n pairs of advance and left bearing, then bare bearings for the remaining glyphs,
// which share the last advance. With n = 3, glyph 5 takes its advance from byte 8 and its bearing
// from byte 12 + 4 = 16.
void hmtx_of(const FontSlot& f, FT_UInt gi, int* advance, int* lsb) {
  uint32_t n = f.long_metrics;
  if (n == 0) {
    *advance = *lsb = 0;
  } else if (gi < n) {
    *advance = u16(f.hmtx, 4 * size_t(gi));
    *lsb = s16(f.hmtx, 4 * size_t(gi) + 2);
  } else {
    *advance = u16(f.hmtx, 4 * size_t(n - 1));
    *lsb = s16(f.hmtx, 4 * size_t(n) + 2 * size_t(gi - n));
  }
}

// With box_out, the glyph's unscaled outline stays loaded in the face's slot.
glyph_metrics cellFont_glyph_metrics(const FontSlot& f, uint32_t code, FT_UInt* gi_out = nullptr,
                                     glyph_box* box_out = nullptr) {
  glyph_metrics m;
  if (gi_out) *gi_out = 0;
  // Without outlines the metrics are fixed fractions of the scale, the same for all characters.
  // The glyph index stays 0, so the drawing call produces no image.
  if (!f.outlines_ready) {
    m.v[0] = 0.6f * f.scale_x;
    m.v[1] = 0.8f * f.scale_y;
    m.v[3] = 0.7f * f.scale_y;
    m.v[4] = 0.6f * f.scale_x;
    m.v[7] = f.scale_y;
    return m;
  }
  FT_UInt gi = FT_Get_Char_Index(f.face, code);
  if (gi_out) *gi_out = gi;
  // Glyph 0 means the font lacks the character. It gets an advance of half scale_x and no size,
  // and the caller's box stays absent.
  if (gi == 0) {
    m.v[4] = 0.5f * f.scale_x;
    return m;
  }
  float s = font_scale(f);
  int advance, lsb;
  hmtx_of(f, gi, &advance, &lsb);
  glyph_box b = pixel_box(f, gi, s);
  if (box_out) *box_out = b;
  // A glyph without an outline keeps a size of 0 but still gets its bearing and advance below, so
  // a space moves the pen.
  if (b.present) {
    m.v[0] = float(b.width());
    m.v[1] = float(b.height());
    // The box's top edge with its sign turned: an iy0 of -15 gives a bearing of 15 above the
    // baseline. It is widened first because the lowest int has no positive counterpart.
    m.v[3] = float(-int64_t(b.iy0));
  }
  m.v[2] = float(lsb) * s;
  m.v[4] = float(advance) * s;
  m.v[7] = m.v[1];
  return m;
}

// Copies the float's bits into a word so that it goes through the same guest write as the
// integers.
void put_floats(uint32_t ea, const float* v, int n) {
  for (int i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    guest_write32(ea + 4 * i, bits);
  }
}
void put_float(uint32_t ea, float v) { put_floats(ea, &v, 1); }

// Uses the low 32 bits of the address and answers 0 when it is null or the record does not fit in
// guest memory. Callers use that 0 both for required and for skippable records.
uint32_t record(uint64_t ea, uint64_t size) { return ea && guest_range_ok(uint32_t(ea), size) ? uint32_t(ea) : 0; }

// Fills the 16-byte handle record: slot index, type and the two scales. The index is the link back
// to g_fonts. The scales of 1 match a fresh FontSlot.
void cellFont_write_font(uint32_t ea, uint32_t index, uint32_t type) {
  if (!ea) return;
  guest_write32(ea, index);
  guest_write32(ea + 4, type);
  put_float(ea + 8, 1.0f);
  put_float(ea + 12, 1.0f);
}
void cellFont_write_metrics(uint32_t ea, const glyph_metrics& m) {
  if (ea) put_floats(ea, m.v, 8);
}
// Five words, 20 bytes in all. The width appears twice; the coverage is built with a row length
// equal to its width.
void cellFont_write_trans_info(uint32_t ea, uint32_t w, uint32_t h) {
  if (!ea) return;
  const uint32_t words[5] = {0, w, 1, w, h};
  for (int i = 0; i < 5; ++i) guest_write32(ea + 4 * i, words[i]);
}

// The open font a handle record names, or null.
FontSlot* font_of(uint64_t ea) {
  uint32_t rec = record(ea, 16);
  if (!rec) return nullptr;
  // The record lies in guest memory and may hold anything, so the index is checked for range and
  // for an open slot each time.
  uint32_t index = guest_read32(rec);
  return index <= 7 && g_fonts[index].in_use ? &g_fonts[index] : nullptr;
}

int lowest_free_font() {
  for (int i = 0; i < 8; ++i)
    if (!g_fonts[i].in_use) return i;
  return -1;
}
}  // namespace

// ---- cellFont ----
uint64_t cellFontInit(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellFont] Init()\n");
  if (g_font_init) return kAlreadyInit;
  for (auto& f : g_fonts) free_font(f);
  std::memset(g_renderers, 0, sizeof g_renderers);
  g_font_init = true;
  return 0;
}
TW_HLE_MAIN(cellFontInit, cellFontInit);
TW_HLE_MAIN(cellFontInitializeWithRevision, cellFontInit);

// Closes the fonts that are still open. Renderer flags are left for the next Init to clear.
uint64_t cellFontEnd(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellFont] End()\n");
  if (!g_font_init) return kNotInit;
  for (auto& f : g_fonts) free_font(f);
  g_font_init = false;
  return 0;
}
TW_HLE_MAIN(cellFontEnd, cellFontEnd);

// Opens a font file, reads it whole into the slot and loads its outlines. The slot is marked in
// use only after the read, so an earlier return leaves it free.
uint64_t cellFontOpenFontFile(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  uint32_t path_ea = uint32_t(r4);
  std::string path = path_ea ? guest_read_string(path_ea, 1024) : std::string();
  std::printf("[cellFont] OpenFontFile(%s)\n", path_ea ? path.c_str() : "(null)");
  if (!g_font_init) return kNotInit;
  uint32_t out = record(r3, 16);
  if (!out || !path_ea) return kBadArg;
  int n = lowest_free_font();
  if (n < 0) return kNoSlot;
  FontSlot& f = g_fonts[n];
  // Beneath the mapping roots, like the picture decoders' files: a guest text never
  // names an arbitrary host file. A text that does not fit is never opened.
  host_fd fd;
  host_stat st;
  FILE* stream = nullptr;
  // The length test refuses a path with no terminator within 1024 bytes, which would have been cut
  // short. The target must also be a plain file below 256 MiB, since all of it is held in memory.
  if (guest_strnlen(path_ea, 1024) < 1024 &&
      vfs_open_read(vfs_rules::mapping, path.c_str(), &fd) == host_fs_status::ok &&
      host_file_stat(fd, &st) == host_fs_status::ok && st.kind == host_stat::file && st.size < (256u << 20))
    stream = host_file_stream(&fd, "rb");
  if (!stream) {
    std::printf("[cellFont] Cannot open font file: %s\n", path.c_str());
    return kFileOpen;
  }
  f = FontSlot{};
  try {
    f.owned.resize(size_t(st.size));
  } catch (const std::bad_alloc&) {
    std::fclose(stream);
    return kNoSlot;
  }
  size_t got = std::fread(f.owned.data(), 1, f.owned.size(), stream);
  std::fclose(stream);
  // A short read keeps just the bytes that arrived. The pointer and size are taken afterwards so
  // that they describe this final buffer.
  f.owned.resize(got);
  f.in_use = 1;
  f.data = f.owned.data();
  f.data_size = uint32_t(got);
  // A font FreeType cannot use does not fail the call: it is logged, and the handle works with
  // synthetic metrics.
  load_outlines(f);
  if (!f.outlines_ready) std::printf("[cellFont] stbtt_InitFont failed for: %s\n", path.c_str());
  cellFont_write_font(out, uint32_t(n), 0);
  return 0;
}
TW_HLE_MAIN(cellFontOpenFontFile, cellFontOpenFontFile);

uint64_t cellFontOpenFontMemory(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  uint32_t size = uint32_t(r5), data = uint32_t(r4);
  std::printf("[cellFont] OpenFontMemory(size=%u)\n", size);
  if (!g_font_init) return kNotInit;
  uint32_t out = record(r3, 16);
  if (!out || !data || !size || !guest_range_ok(data, size)) return kBadArg;
  int n = lowest_free_font();
  if (n < 0) return kNoSlot;
  FontSlot& f = g_fonts[n];
  f = FontSlot{};
  f.in_use = 1;
  // The font is read in place, not copied, so the guest must keep these bytes unchanged until it
  // closes the font.
  f.data = vm_base + data;
  f.data_size = size;
  load_outlines(f);
  cellFont_write_font(out, uint32_t(n), 0);
  return 0;
}
TW_HLE_MAIN(cellFontOpenFontMemory, cellFontOpenFontMemory);

// A fontset has no font data behind it, so its metrics are synthetic. An unreadable type record
// counts as type 0, while the output record is required.
uint64_t cellFontOpenFontset(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  uint32_t type_ea = record(r4, 4);
  uint32_t type = type_ea ? guest_read32(type_ea) : 0;
  std::printf("[cellFont] OpenFontset(type=0x%X)\n", type);
  if (!g_font_init) return kNotInit;
  uint32_t out = record(r5, 16);
  if (!out) return kBadArg;
  int n = lowest_free_font();
  if (n < 0) return kNoSlot;
  g_fonts[n] = FontSlot{};
  g_fonts[n].in_use = 1;
  g_fonts[n].type = type;
  cellFont_write_font(out, uint32_t(n), type);
  return 0;
}
TW_HLE_MAIN(cellFontOpenFontset, cellFontOpenFontset);

// The guest's record keeps its index, but font_of refuses it as soon as the slot is no longer in
// use.
uint64_t cellFontCloseFont(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (!g_font_init) return kNotInit;
  FontSlot* f = font_of(r3);
  if (!f) return kBadArg;
  // The binding field is left as it is: only Unbind clears it.
  free_font(*f);
  return 0;
}
TW_HLE_MAIN(cellFontCloseFont, cellFontCloseFont);

uint64_t cellFontSetFontOpenMode(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return 0;
}
TW_HLE_MAIN(cellFontSetFontOpenMode, cellFontSetFontOpenMode);

uint64_t cellFontCreateRenderer(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  if (!g_font_init) return kNotInit;
  uint32_t out = record(r4, 4);
  if (!out) return kBadArg;
  // Hands out the lowest free of four renderers; a destroyed one is given out again.
  for (uint32_t i = 0; i < 4; ++i)
    if (!g_renderers[i]) {
      g_renderers[i] = 1;
      guest_write32(out, i);
      return 0;
    }
  return kNoSlot;
}
TW_HLE_MAIN(cellFontCreateRenderer, cellFontCreateRenderer);

uint64_t cellFontDestroyRenderer(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  if (!g_font_init) return kNotInit;
  // The range test comes first, on the full register, so the array is never read beyond its four
  // entries.
  if (r3 > 3 || !g_renderers[r3]) return kBadArg;
  g_renderers[r3] = 0;
  return 0;
}
TW_HLE_MAIN(cellFontDestroyRenderer, cellFontDestroyRenderer);

uint64_t cellFontBindRenderer(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  if (!g_font_init) return kNotInit;
  FontSlot* f = font_of(r3);
  if (!f || r4 > 3 || !g_renderers[r4]) return kBadArg;
  // A bound font must be unbound first, even to bind the same renderer again.
  if (f->renderer >= 0) return kBound;
  f->renderer = int32_t(r4);
  return 0;
}
TW_HLE_MAIN(cellFontBindRenderer, cellFontBindRenderer);

uint64_t cellFontUnbindRenderer(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  if (!g_font_init) return kNotInit;
  FontSlot* f = font_of(r3);
  if (!f) return kBadArg;
  // Succeeds as well when no renderer was bound.
  f->renderer = -1;
  return 0;
}
TW_HLE_MAIN(cellFontUnbindRenderer, cellFontUnbindRenderer);

namespace {
// Raw rows read f1/f2; the font's handle record is r3.
uint64_t set_scale(ppu_context* ctx) {
  // The new scale is kept in the slot, where the metrics and drawing calls read it, and copied
  // into the guest's record at offsets 8 and 12.
  if (!g_font_init) return kNotInit;
  FontSlot* f = font_of(ctx->gpr[3]);
  if (!f) return kBadArg;
  f->scale_x = float(ctx->fpr[1]);
  f->scale_y = float(ctx->fpr[2]);
  put_float(uint32_t(ctx->gpr[3]) + 8, f->scale_x);
  put_float(uint32_t(ctx->gpr[3]) + 12, f->scale_y);
  return 0;
}
// Effect weight and slant are stored and change nothing; they skip the init check.
uint64_t set_effect(ppu_context* ctx, float FontSlot::*field) {
  // The member pointer chooses weight or slant, so both entry points share one body.
  FontSlot* f = font_of(ctx->gpr[3]);
  if (!f) return kBadArg;
  f->*field = float(ctx->fpr[1]);
  return 0;
}
}  // namespace

void cellFontSetScalePixel(ppu_context* ctx) { ctx->gpr[3] = set_scale(ctx); }
TW_HLE_RAW_GEN(cellFontSetScalePixel, cellFontSetScalePixel);
void cellFontSetupRenderScalePixel(ppu_context* ctx) { ctx->gpr[3] = set_scale(ctx); }
TW_HLE_RAW_GEN(cellFontSetupRenderScalePixel, cellFontSetupRenderScalePixel);
void cellFontSetEffectWeight(ppu_context* ctx) { ctx->gpr[3] = set_effect(ctx, &FontSlot::weight); }
TW_HLE_RAW_GEN(cellFontSetEffectWeight, cellFontSetEffectWeight);
void cellFontSetEffectSlant(ppu_context* ctx) { ctx->gpr[3] = set_effect(ctx, &FontSlot::slant); }
TW_HLE_RAW_GEN(cellFontSetEffectSlant, cellFontSetEffectSlant);

uint64_t cellFontGetHorizontalLayout(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  if (!g_font_init) return kNotInit;
  FontSlot* f = font_of(r3);
  uint32_t out = record(r4, 12);
  if (!f || !out) return kBadArg;
  float v[3];
  // Three values: baseline offset, line height and height of the glyph area. With ascender 1900,
  // descender -500, line gap 100 and scale 0.01 they are 19, 25 and 24. Without outlines they are
  // fixed fractions of scale_y.
  if (f->outlines_ready) {
    float s = font_scale(*f);
    v[0] = float(f->ascender) * s;
    v[1] = float(f->ascender - f->descender + f->line_gap) * s;
    v[2] = float(f->ascender - f->descender) * s;
  } else {
    v[0] = 0.8f * f->scale_y;
    v[1] = 1.2f * f->scale_y;
    v[2] = f->scale_y;
  }
  put_floats(out, v, 3);
  return 0;
}
TW_HLE_MAIN(cellFontGetHorizontalLayout, cellFontGetHorizontalLayout);

namespace {
// Shared by both orientations. The output record is checked before the library's state, so a bad
// pointer answers kBadArg even before Init.
uint64_t char_metrics(uint64_t font, uint64_t code, uint64_t out_ea, bool vertical) {
  uint32_t out = record(out_ea, 32);
  if (!out) return kBadArg;
  if (!g_font_init) return kNotInit;
  FontSlot* f = font_of(font);
  if (!f) return kBadArg;
  glyph_metrics m = cellFont_glyph_metrics(*f, uint32_t(code));
  // Exchanges bearing x, bearing y and advance (2 to 4) with their vertical counterparts (5 to 7).
  // Width and height keep their places.
  if (vertical)
    for (int i = 0; i < 3; ++i) std::swap(m.v[2 + i], m.v[5 + i]);
  cellFont_write_metrics(out, m);
  return 0;
}
}  // namespace

uint64_t cellFontGetRenderCharGlyphMetrics(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
  return char_metrics(r3, r4, r5, false);
}
TW_HLE_MAIN(cellFontGetRenderCharGlyphMetrics, cellFontGetRenderCharGlyphMetrics);
uint64_t cellFontGetRenderCharGlyphMetricsVertical(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t,
                                                   uint64_t, uint64_t, uint64_t) {
  return char_metrics(r3, r4, r5, true);
}
TW_HLE_MAIN(cellFontGetRenderCharGlyphMetricsVertical, cellFontGetRenderCharGlyphMetricsVertical);

namespace {
// The 8-bit coverage of the glyph whose unscaled outline the slot holds, scaled by s,
// unhinted, in its pixel box b (w x h).
bool font_glyph_coverage(const FontSlot& f, const glyph_box& b, float s, std::vector<uint8_t>* out, int* w,
                         int* h) {
  constexpr int64_t kMaxPixels = 64 << 20;
  const int64_t bw = b.width(), bh = b.height();
  // Each side is limited before the multiplication, so the product is at most 2^52 and cannot
  // overflow. The limit is 64 Mi pixels, one byte each.
  if (!b.present || bw <= 0 || bh <= 0 || bw > kMaxPixels || bh > kMaxPixels || bw * bh > kMaxPixels) return false;
  *w = int(bw);
  *h = int(bh);
  // This is the outline pixel_box left in the slot, and the loop below changes it in place. It
  // must therefore be freshly loaded and unscaled; a second call without a reload would scale it
  // twice.
  FT_Outline* o = &f.face->glyph->outline;
  // Font units to 26.6 pixels, y up, the box's bottom-left at the origin.
  for (int i = 0; i < o->n_points; ++i) {
    // 26.6 coordinates count 64ths of a pixel. At scale 0.01, x = 50 becomes 32, and y = -20
    // becomes -13, then 51 after adding 64 for an iy1 of 1. The shift puts the box's corner at the
    // origin.
    o->points[i].x = FT_Pos(std::lround(double(o->points[i].x) * s * 64.0)) - FT_Pos(b.ix0) * 64;
    o->points[i].y = FT_Pos(std::lround(double(o->points[i].y) * s * 64.0)) + FT_Pos(b.iy1) * 64;
  }
  // FreeType draws into the buffer without clearing it, so the zeros here are the background.
  out->assign(size_t(*w) * size_t(*h), 0);
  FT_Bitmap bm{};
  bm.rows = unsigned(*h);
  bm.width = unsigned(*w);
  // A positive pitch means the top row comes first, which is the order the copy to the surface
  // expects.
  bm.pitch = *w;
  bm.buffer = out->data();
  bm.num_grays = 256;
  bm.pixel_mode = FT_PIXEL_MODE_GRAY;
  return FT_Outline_Get_Bitmap(ft_library(), o, &bm) == 0;
}
}  // namespace

// f1 x, f2 y; r5 the surface record, r8 the metrics out, r9 the image record out.
void cellFontRenderCharGlyphImage(ppu_context* ctx) {
  auto answer = [ctx](uint64_t v) { ctx->gpr[3] = v; };
  if (!g_font_init) return answer(kNotInit);
  FontSlot* f = font_of(ctx->gpr[3]);
  if (!f) return answer(kBadArg);
  FT_UInt gi = 0;
  glyph_box box;
  // This call also leaves the glyph's outline loaded. No other glyph may be loaded on this face
  // before font_glyph_coverage has used it.
  glyph_metrics m = cellFont_glyph_metrics(*f, uint32_t(ctx->gpr[4]), &gi, &box);
  uint32_t metrics = record(ctx->gpr[8], 32), trans = record(ctx->gpr[9], 20), surface = record(ctx->gpr[5], 20);
  cellFont_write_metrics(metrics, m);
  uint32_t buffer = surface ? guest_read32(surface) : 0;
  std::vector<uint8_t> cov;
  int w = 0, h = 0;
  if (surface && buffer && f->outlines_ready && gi != 0 && font_glyph_coverage(*f, box, font_scale(*f), &cov, &w, &h)) {
    // Row length, pixel step, width and height are read as signed and widened, so the address
    // arithmetic below does not wrap at 32 bits.
    int64_t bpl = int32_t(guest_read32(surface + 4)), bpp = int32_t(guest_read32(surface + 8));
    int64_t sw = int32_t(guest_read32(surface + 12)), sh = int32_t(guest_read32(surface + 16));
    // The pen position becomes the top-left pixel: add the left bearing, subtract the bearing
    // above the baseline. With f2 = 20 and a bearing of 15 the image starts at row 5.
    int64_t X = sat_i32(ctx->fpr[1] + double(m.v[2])), Y = sat_i32(ctx->fpr[2] - double(m.v[3]));
    // Columns of the coverage inside the surface (a position far off it gives none).
    const int64_t j0 = std::clamp<int64_t>(-X, 0, w), j1 = std::clamp<int64_t>(sw - X, 0, w);
    for (int i = 0; i < h; ++i) {
      // Rows above or below the surface are skipped, as are all rows when no column is visible.
      if (Y + i < 0 || Y + i >= sh || j0 >= j1) continue;
      const uint8_t* row = &cov[size_t(i) * size_t(w)];
      // 64-bit addresses; a byte outside the guest space is skipped.
      int64_t first = int64_t(buffer) + (X + j0) * bpp + (Y + i) * bpl;
      int64_t last = first + (j1 - 1 - j0) * bpp;
      // The whole span is checked at once and written in one go. This needs a positive step, since
      // only then is `first` the lowest address of the span.
      if (bpp > 0 && first >= 0 && guest_range_ok(uint64_t(first), uint64_t(last - first + 1))) {
        guest_store_coherent(uint32_t(first), uint32_t(last - first + 1), guest_line_rule::both_ends, [&] {
          // Pixels with no coverage leave the surface untouched; the others replace what was
          // there, without blending.
          for (int64_t j = j0; j < j1; ++j)
            if (row[j]) vm_base[first + (j - j0) * bpp] = row[j];
        });
        continue;
      }
      // Taken when the step is zero or negative or the span is partly outside guest memory. Each
      // byte is checked by itself, so the part that fits is still drawn.
      for (int64_t j = j0; j < j1; ++j) {
        int64_t at = first + int64_t(j - j0) * bpp;
        if (row[j] && at >= 0 && guest_range_ok(uint64_t(at), 1)) guest_write8(uint32_t(at), row[j]);
      }
    }
    cellFont_write_trans_info(trans, uint32_t(w), uint32_t(h));
    return answer(0);
  }
  // Without an image the record reports the measured size instead: zero for a missing glyph, the
  // synthetic size for a font without outlines.
  cellFont_write_trans_info(trans, uint32_t(sat_i32(m.v[0])), uint32_t(sat_i32(m.v[1])));
  answer(0);
}
TW_HLE_RAW_GEN(cellFontRenderCharGlyphImage, cellFontRenderCharGlyphImage);

// ---- cellFontFT ----
namespace {
constexpr uint64_t kFtNotInit = lv2_err(0x80540001), kFtAlreadyInit = lv2_err(0x80540002),
                   kFtBadArg = lv2_err(0x80540003), kFtNoFace = lv2_err(0x80540006);
// A face holds a size and where it came from, but no font data; the metrics calls derive their
// values from `size` alone.
struct FtFaceSlot {
  uint32_t in_use = 0;
  float size = 16;
  uint32_t kind = 0;  // 1 file, 0 memory
  std::string path;
};
bool g_ft_init = false;
FtFaceSlot g_faces[16];

// Fills the 28-byte face record. `kind` is the record's own numbering, 1 or 2, not the slot's 1 or
// 0; ft_open translates between them.
void cellFontFT_write_face(uint32_t ea, uint32_t index, uint32_t kind) {
  if (!ea) return;
  guest_write32(ea, index);
  guest_write32(ea + 4, kind);
  put_float(ea + 8, 1.0f);
  for (uint32_t at = 12; at < 28; at += 4) guest_write32(ea + at, 0);
}
// As in cellFont, the index comes from guest memory, so it is checked for range and for an open
// face before use.
FtFaceSlot* face_of(uint32_t rec) {
  uint32_t index = guest_read32(rec);
  return index <= 15 && g_faces[index].in_use ? &g_faces[index] : nullptr;
}
// Common end of both open calls: takes the lowest free of 16 slots. Whether the file exists is not
// examined, so opening succeeds for any path.
uint64_t ft_open(uint32_t out_ea, uint32_t kind, const std::string& path) {
  if (!g_ft_init) return kFtNotInit;
  uint32_t out = record(out_ea, 28);
  if (!out) return kFtBadArg;
  for (uint32_t i = 0; i < 16; ++i)
    if (!g_faces[i].in_use) {
      // The slot keeps at most 255 characters of the path. The size of 16 corresponds to the scale
      // of 1.0 in the guest's record.
      g_faces[i] = FtFaceSlot{1, 16.0f, kind, path.substr(0, 255)};
      cellFontFT_write_face(out, i, kind == 1 ? 1 : 2);
      return 0;
    }
  return kFtNoFace;
}
// The face record and an out record checked before the init state, then the face.
uint64_t ft_face_call(uint64_t face_ea, uint64_t out_ea, uint32_t out_size, FtFaceSlot** face, uint32_t* out) {
  // An out_size of 0 means that the call has no output record. On an error `face` may be unset or
  // null, so callers must test the result before using it.
  uint32_t rec = record(face_ea, 28);
  *out = out_size ? record(out_ea, out_size) : 0;
  if (!rec || (out_size && !*out)) return kFtBadArg;
  if (!g_ft_init) return kFtNotInit;
  *face = face_of(rec);
  return *face ? 0 : kFtBadArg;
}
}  // namespace

uint64_t cellFontFTInit(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellFontFT] Init()\n");
  if (g_ft_init) return kFtAlreadyInit;
  // The handle written below is a fixed 1, and the output is optional.
  for (auto& f : g_faces) f = FtFaceSlot{};
  g_ft_init = true;
  if (uint32_t out = record(r4, 4)) guest_write32(out, 1);
  return 0;
}
TW_HLE_MAIN(cellFontFTInit, cellFontFTInit);

uint64_t cellFontFTEnd(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellFontFT] End()\n");
  // Ending without a prior Init is accepted and answers 0, unlike cellFontEnd.
  for (auto& f : g_faces) f = FtFaceSlot{};
  g_ft_init = false;
  return 0;
}
TW_HLE_MAIN(cellFontFTEnd, cellFontFTEnd);

uint64_t cellFontFTOpenFontFile(uint64_t, uint64_t r4, uint64_t, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  uint32_t path_ea = uint32_t(r4);
  std::string path = path_ea ? guest_read_string(path_ea, 1024) : std::string();
  std::printf("[cellFontFT] OpenFontFile(%s)\n", path_ea ? path.c_str() : "(null)");
  // Tested only after Init, so that a null path on an uninitialised library falls through to
  // ft_open and answers kFtNotInit.
  if (g_ft_init && !path_ea) return kFtBadArg;
  return ft_open(uint32_t(r6), 1, path);
}
TW_HLE_MAIN(cellFontFTOpenFontFile, cellFontFTOpenFontFile);

uint64_t cellFontFTOpenFontMemory(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t r7, uint64_t, uint64_t,
                                  uint64_t) {
  std::printf("[cellFontFT] OpenFontMemory(size=%u)\n", uint32_t(r5));
  // The same order as for files: the missing library is reported ahead of the null address.
  if (g_ft_init && !uint32_t(r4)) return kFtBadArg;
  return ft_open(uint32_t(r7), 0, std::string());
}
TW_HLE_MAIN(cellFontFTOpenFontMemory, cellFontFTOpenFontMemory);

uint64_t cellFontFTCloseFont(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  FtFaceSlot* face;
  uint32_t out;
  if (uint64_t e = ft_face_call(r3, 0, 0, &face, &out)) return e;
  *face = FtFaceSlot{};
  // Clears the guest's whole 28-byte record along with the slot.
  for (uint32_t at = 0; at < 28; at += 4) guest_write32(uint32_t(r3) + at, 0);
  return 0;
}
TW_HLE_MAIN(cellFontFTCloseFont, cellFontFTCloseFont);

void cellFontFTSetFontSize(ppu_context* ctx) {
  FtFaceSlot* face;
  uint32_t out;
  uint64_t e = ft_face_call(ctx->gpr[3], 0, 0, &face, &out);
  if (!e) {
    face->size = float(ctx->fpr[1]);
    // 0.0625 is 1/16, so the scale is relative to the default size: a size of 24 gives 1.5.
    put_float(uint32_t(ctx->gpr[3]) + 8, face->size * 0.0625f);
  }
  ctx->gpr[3] = e;
}
TW_HLE_RAW_GEN(cellFontFTSetFontSize, cellFontFTSetFontSize);

uint64_t cellFontFTGetFontMetrics(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  FtFaceSlot* face;
  uint32_t out;
  if (uint64_t e = ft_face_call(r3, r4, 16, &face, &out)) return e;
  float s = face->size;
  // Fixed fractions of the size, in the order written to the guest. A size of 20 gives 16, -4, 24
  // and 12.
  const float v[4] = {0.8f * s, -0.2f * s, 1.2f * s, 0.6f * s};
  put_floats(out, v, 4);
  return 0;
}
TW_HLE_MAIN(cellFontFTGetFontMetrics, cellFontFTGetFontMetrics);

uint64_t cellFontFTGetGlyphMetrics(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  FtFaceSlot* face;
  uint32_t out;
  if (uint64_t e = ft_face_call(r3, r5, 32, &face, &out)) return e;
  float s = face->size;
  // The glyph argument plays no part: all glyphs of a face share these values. At size 20 the
  // first two are 10 and 16.
  const float v[8] = {0.5f * s, 0.8f * s, 0, 0.8f * s, 0.6f * s, -0.25f * s, 0.1f * s, 1.2f * s};
  put_floats(out, v, 8);
  return 0;
}
TW_HLE_MAIN(cellFontFTGetGlyphMetrics, cellFontFTGetGlyphMetrics);

// Reports the size of a blank image and clears the guest's buffer if it supplied one. The record
// works both ways: its first word is the buffer address read here, and the next four are results.
uint64_t cellFontFTRenderGlyph(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  FtFaceSlot* face;
  uint32_t out;
  if (uint64_t e = ft_face_call(r3, r5, 20, &face, &out)) return e;
  // At least one pixel each way, even for a zero or negative size. A size of 16 gives 8 columns
  // and, from 12.8 rounded down, 12 rows: 96 bytes.
  uint32_t w = uint32_t(std::max(1, sat_i32(0.5 * face->size)));
  uint32_t rows = uint32_t(std::max(1, sat_i32(0.8f * face->size)));
  uint32_t buffer = guest_read32(out);
  // Checked before the first write, so a refused buffer leaves the record unchanged. The product
  // is made in 64 bits to avoid wrapping.
  if (buffer && !guest_range_ok(buffer, uint64_t(w) * rows)) return kFtBadArg;
  guest_write32(out + 4, w);
  guest_write32(out + 8, rows);
  guest_write32(out + 12, w);
  put_float(out + 16, 0.0f);
  if (buffer) guest_fill(buffer, 0, size_t(uint64_t(w) * rows));
  return 0;
}
TW_HLE_MAIN(cellFontFTRenderGlyph, cellFontFTRenderGlyph);

uint64_t cellFontFTGetCharGlyphCode(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  uint32_t out = record(r5, 4);
  if (!out) return kFtBadArg;
  // The character code doubles as the glyph code. This works without Init, since no face is
  // consulted.
  guest_write32(out, uint32_t(r4));
  return 0;
}
TW_HLE_MAIN(cellFontFTGetCharGlyphCode, cellFontFTGetCharGlyphCode);

uint64_t cellFontFTGetKerning(uint64_t, uint64_t, uint64_t, uint64_t r6, uint64_t r7, uint64_t, uint64_t,
                              uint64_t) {
  // Both kerning outputs are 0, and each is optional.
  for (uint64_t ea : {r6, r7})
    if (uint32_t out = record(ea, 4)) guest_write32(out, 0);
  return 0;
}
TW_HLE_MAIN(cellFontFTGetKerning, cellFontFTGetKerning);

// ---- cellFreeType ----
namespace {
constexpr uint64_t kFreeTypeNotInit = lv2_err(0x80540101), kFreeTypeAlreadyInit = lv2_err(0x80540102),
                   kFreeTypeNullOut = lv2_err(0x80540103);
// Separate from the flags of cellFont and cellFontFT: each of the three libraries is started and
// ended by itself.
bool g_freetype_init = false;
}  // namespace

uint64_t cellFreeTypeInit(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellFreeType] Init()\n");
  if (g_freetype_init) return kFreeTypeAlreadyInit;
  g_freetype_init = true;
  // The same fixed library value of 1 that cellFreeTypeGetLibrary returns; a null address is
  // skipped.
  if (uint32_t out = record(r4, 4)) guest_write32(out, 1);
  return 0;
}
TW_HLE_MAIN(cellFreeTypeInit, cellFreeTypeInit);

uint64_t cellFreeTypeEnd(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellFreeType] End()\n");
  g_freetype_init = false;
  return 0;
}
TW_HLE_MAIN(cellFreeTypeEnd, cellFreeTypeEnd);

// The version the platform's library reports, not the host FreeType's.
uint64_t cellFreeTypeGetVersion(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  // Needs no Init, and writes major, minor and patch as three words.
  uint32_t out = record(r3, 12);
  if (!out) return kFreeTypeNullOut;
  guest_write32(out, 2);
  guest_write32(out + 4, 4);
  guest_write32(out + 8, 12);
  return 0;
}
TW_HLE_MAIN(cellFreeTypeGetVersion, cellFreeTypeGetVersion);

uint64_t cellFreeTypeGetLibrary(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  // The library state is tested before the output address, so an uninitialised library is reported
  // even when the address is null.
  if (!g_freetype_init) return kFreeTypeNotInit;
  uint32_t out = record(r3, 4);
  if (!out) return kFreeTypeNullOut;
  guest_write32(out, 1);
  return 0;
}
TW_HLE_MAIN(cellFreeTypeGetLibrary, cellFreeTypeGetLibrary);
