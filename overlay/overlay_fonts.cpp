// The overlay's fonts: a Korean face with a Japanese one merged into it, found by
// the host's font lookup, checked by FreeType and added from memory; ImGui's
// built-in font when no Korean face can be had.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_freetype.h>

#include "game/game_text.h"
#include "host/font_lookup.h"
#include "overlay/overlay.h"

namespace {

std::vector<std::string>& glyph_texts() {
  static std::vector<std::string> v;
  return v;
}
std::mutex g_glyph_lock;

// The atlas' character set: its fonts point at it for as long as the atlas lives.
ImVector<ImWchar> g_ranges;

const ImWchar* build_ranges() {
  ImFontGlyphRangesBuilder b;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  b.AddRanges(atlas->GetGlyphRangesKorean());
  b.AddRanges(atlas->GetGlyphRangesJapanese());
  {
    std::lock_guard<std::mutex> lock(g_glyph_lock);
    for (const std::string& t : glyph_texts()) b.AddText(t.c_str());
  }
  loadGameText();
  for (const game_text_map* m :
       {&playerNames, &countryNames, &coachNames, &scoutNames, &playStyleNames, &skillTypeNames, &skillNames,
        &skillOrigNames, &spCourseNames, &traitCourseNames, &awakenCourseNames, &staffSpNames})
    for (const auto& [id, name] : *m) b.AddText(name.c_str());
  for (const auto& [id, info] : playStyleInfo) {
    b.AddText(info.name.c_str());
    b.AddText(info.second_name.c_str());
  }
  for (const auto& [id, info] : skillTypeInfo) {
    b.AddText(info.name.c_str());
    b.AddText(info.level7_text.c_str());
  }
  for (const std::string& a : abilityNames) b.AddText(a.c_str());
  g_ranges.clear();
  b.BuildRanges(&g_ranges);
  return g_ranges.Data;
}

// The face the lookup names for pattern, read whole and accepted by FreeType; null
// (and a report) when there is none or it does not load.
void* load_face(const char* pattern, uint32_t must_hold, int* size, int* index) {
  host_font_match m;
  if (!host_font_lookup(pattern, must_hold, &m)) return nullptr;
  std::vector<uint8_t> bytes = readFileBytes(m.path);
  if (bytes.empty() || bytes.size() > size_t(INT32_MAX)) {
    std::fprintf(stderr, "[overlay] font %s: cannot be read, skipped\n", m.path.c_str());
    return nullptr;
  }
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  bool ok = FT_Init_FreeType(&lib) == 0 &&
            FT_New_Memory_Face(lib, bytes.data(), FT_Long(bytes.size()), FT_Long(m.index), &face) == 0;
  if (face) FT_Done_Face(face);
  if (lib) FT_Done_FreeType(lib);
  if (!ok) {
    std::fprintf(stderr, "[overlay] font %s: not a usable font, skipped\n", m.path.c_str());
    return nullptr;
  }
  void* data = IM_ALLOC(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  *size = int(bytes.size());
  *index = m.index;
  return data;
}

}  // namespace

float overlayFontPixels(uint32_t height) {
  float px = std::min(float(height) / 38.0f, 30.0f);
  return std::max(px, 18.0f);
}

void overlayGlyphText(const char* utf8) {
  if (!utf8) return;
  std::lock_guard<std::mutex> lock(g_glyph_lock);
  glyph_texts().emplace_back(utf8);
}

void overlayLoadFonts(float pixels) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  const ImWchar* ranges = build_ranges();
  int size = 0, index = 0;
  bool korean = false;
  if (void* data = load_face("sans-serif:lang=ko", 0xAC00, &size, &index)) {
    ImFontConfig cfg;
    cfg.FontNo = index;  // the atlas owns and frees the bytes
    korean = atlas->AddFontFromMemoryTTF(data, size, pixels, &cfg, ranges) != nullptr;
  }
  if (!korean) {
    ImFontConfig cfg;
    cfg.SizePixels = pixels;
    atlas->AddFontDefault(&cfg);
  }
  if (void* data = load_face("sans-serif:lang=ja", 0x30A2, &size, &index)) {
    ImFontConfig cfg;
    cfg.FontNo = index;
    cfg.MergeMode = true;
    atlas->AddFontFromMemoryTTF(data, size, pixels, &cfg, ranges);
  }
}
