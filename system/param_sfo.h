// PARAM.SFO: the parameter file of titles and saves. A 20-byte header (magic
// "\0PSF", version, key table offset, data table offset, entry count, little-endian),
// 16-byte index entries, a key table and a data table.
//
// One bounded parser walks the index over the bytes that were read; every offset
// is summed in 64 bits and checked against the span before anything is read, so a
// damaged file can only make a key "not found". Readers differ only in policy:
// what an entry that points outside the file means for the walk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

constexpr size_t kSfoHeaderSize = 20;
constexpr size_t kSfoEntrySize = 16;
constexpr size_t kSfoMinFile = 20;
constexpr size_t kSfoMaxFile = 1u << 20;  // 1 MiB
constexpr uint16_t kSfoFormatRaw = 0x0004, kSfoFormatText = 0x0204, kSfoFormatInt = 0x0404;

struct sfo_entry {
  uint32_t index = 0;
  std::string_view key;  // the key text inside the file (no terminator); empty when it lies outside
  bool key_ok = false;   // the key's position lies inside the file and its text ends there
  uint16_t format = 0;
  uint32_t length = 0, max_length = 0;
  uint64_t value_pos = 0;               // data table offset + data offset (64-bit)
  std::span<const uint8_t> value;       // the bytes from value_pos to the file's end (empty outside)
};

// True when the span starts with the magic and has a whole header.
bool sfo_header_ok(std::span<const uint8_t> file);
// Calls fn(entry) for i = 0 .. count - 1 while entry i lies wholly inside the file;
// fn answers false to stop. False when the header is bad.
template <class Fn>
bool sfo_walk(std::span<const uint8_t> file, Fn&& fn);

// The lenient reader of title PARAM.SFO files: the first entry whose key equals key
// gives the value; its first min(length, bytes left, 255) bytes and a zero byte go to
// out (256 bytes). A value position at or past the end is not found. The format is not
// examined: an integer comes back as its four raw bytes. 0, or -1 when not found.
int paramsfo_find_a(std::span<const uint8_t> file, std::string_view key, char* out /* 256 */);

// Reads a whole host file of kSfoMinFile..kSfoMaxFile bytes; false for a missing,
// unreadable, too small or too large file (never more than kSfoMaxFile + 1 bytes read).
bool paramsfo_load(const char* host_path, std::string* bytes);
// paramsfo_load then paramsfo_find_a: 0 with out filled, -1 otherwise.
int paramsfo_read_string(const char* host_path, const char* key, char* out /* 256 */);

// ---- implementation of the template ----
uint32_t sfo_le32(const uint8_t* p);
uint16_t sfo_le16(const uint8_t* p);

template <class Fn>
bool sfo_walk(std::span<const uint8_t> file, Fn&& fn) {
  if (!sfo_header_ok(file)) return false;
  const uint8_t* b = file.data();
  const uint64_t size = file.size();
  const uint64_t key_table = sfo_le32(b + 8), data_table = sfo_le32(b + 12);
  const uint32_t count = sfo_le32(b + 16);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = kSfoHeaderSize + i * kSfoEntrySize;
    if (at + kSfoEntrySize > size) break;  // entries beyond the bytes read do not exist
    const uint8_t* e = b + at;
    sfo_entry ent;
    ent.index = uint32_t(i);
    const uint64_t key_pos = key_table + sfo_le16(e);
    if (key_pos < size) {
      const uint8_t* k = b + key_pos;
      const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(k, 0, size_t(size - key_pos)));
      if (nul) {
        ent.key = std::string_view(reinterpret_cast<const char*>(k), size_t(nul - k));
        ent.key_ok = true;
      }
    }
    ent.format = sfo_le16(e + 2);
    ent.length = sfo_le32(e + 4);
    ent.max_length = sfo_le32(e + 8);
    ent.value_pos = data_table + sfo_le32(e + 12);
    if (ent.value_pos < size) ent.value = file.subspan(size_t(ent.value_pos));
    if (!fn(ent)) break;
  }
  return true;
}

// The strict reader of save PARAM.SFO files (and of their older text form, lines of
// KEY=value ended by a line feed, a carriage return before it dropped): TITLE,
// SUB_TITLE, DETAIL, SAVEDATA_LIST_PARAM and ATTRIBUTE, each only with its own
// format; texts cut to 127, 127, 1023 and 7 characters. A header that fails its
// checks yields nothing; an entry that points outside the file is skipped.
struct sfo_save_fields {
  std::string title, subtitle, detail, list_param;
  uint32_t attribute = 0;
};
void paramsfo_read_b(std::span<const uint8_t> file, sfo_save_fields* out);
