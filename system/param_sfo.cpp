// The PARAM.SFO parser and the title reader.
#include "system/param_sfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 00 01 00
// 00 gives 256. The caller makes sure that four bytes can be read.
uint32_t sfo_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t sfo_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool sfo_header_ok(std::span<const uint8_t> file) {
  static const uint8_t kMagic[4] = {0x00, 0x50, 0x53, 0x46};
  return file.size() >= kSfoHeaderSize && std::memcmp(file.data(), kMagic, 4) == 0;
}

// Answers 0 when the key is found and -1 otherwise, with out untouched on -1. The caller's buffer
// must hold 256 bytes: a value of 300 bytes is cut to 255 and the terminator goes in out[255].
int paramsfo_find_a(std::span<const uint8_t> file, std::string_view key, char* out) {
  int result = -1;
  sfo_walk(file, [&](const sfo_entry& e) {
    if (!e.key_ok || e.key != key) return true;
    if (e.value.empty()) return false;  // a value at or past the end: not found
    size_t n = std::min<uint64_t>({e.length, e.value.size(), 255});
    if (n) std::memcpy(out, e.value.data(), n);
    out[n] = 0;
    result = 0;
    return false;
  });
  return result;
}

bool paramsfo_load(const char* host_path, std::string* bytes) {
  bytes->clear();
  if (!host_path) return false;
  std::FILE* f = std::fopen(host_path, "rb");
  if (!f) return false;
  // One byte more than the largest file, so an oversized file shows without a stat.
  bytes->resize(kSfoMaxFile + 1);
  size_t got = std::fread(bytes->data(), 1, bytes->size(), f);
  // The error flag belongs to the stream, so it is read before fclose ends it.
  bool err = std::ferror(f);
  std::fclose(f);
  bytes->resize(got);
  // A file over the limit fills the extra byte, so got comes out as kSfoMaxFile + 1 and is refused
  // here. Each failure leaves bytes empty.
  if (err || got < kSfoMinFile || got > kSfoMaxFile) {
    bytes->clear();
    return false;
  }
  return true;
}

int paramsfo_read_string(const char* host_path, const char* key, char* out) {
  std::string bytes;
  if (!key || !out || !paramsfo_load(host_path, &bytes)) return -1;
  auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return paramsfo_find_a(span, key, out);
}

// ---- reader B: save directories ----

namespace {
// The text ends at its first zero byte, at the end of the stored bytes or at max, whichever comes
// first; strnlen keeps the scan inside a value with no terminator. max counts bytes, so a cut can
// split a multi-byte character.
std::string sfo_text_value(const sfo_entry& e, size_t max) {
  size_t n = std::min<size_t>(e.length, e.value.size());
  if (n == 0) return {};  // an empty span has no bytes to scan (its data may be null)
  const char* p = reinterpret_cast<const char*>(e.value.data());
  n = strnlen(p, n);
  return std::string(p, std::min(n, max));
}

void sfo_read_text_form(std::span<const uint8_t> file, sfo_save_fields* out) {
  std::string_view all(reinterpret_cast<const char*>(file.data()), std::min<size_t>(file.size(), 8192));
  while (!all.empty()) {
    size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Matches only at the start of the line, so "SUB_TITLE=x" is not taken as "TITLE=". A repeated
    // key overwrites the earlier value.
    auto take = [&](std::string_view key, size_t max, std::string* dst) {
      if (line.substr(0, key.size()) != key) return false;
      *dst = std::string(line.substr(key.size(), max));
      return true;
    };
    if (take("TITLE=", 127, &out->title) || take("SUB_TITLE=", 127, &out->subtitle) ||
        take("DETAIL=", 1023, &out->detail) || take("LIST_PARAM=", 7, &out->list_param))
      continue;
    if (line.substr(0, 10) == "ATTRIBUTE=") {
      std::string v(line.substr(10));
      // strtoul needs the terminator that a string_view lacks, hence the copy in v. Text that is
      // no number gives 0.
      out->attribute = uint32_t(std::strtoul(v.c_str(), nullptr, 10));
    }
  }
}
}  // namespace

void paramsfo_read_b(std::span<const uint8_t> file, sfo_save_fields* out) {
  *out = sfo_save_fields{};
  if (file.size() < 4 || std::memcmp(file.data(), "\0PSF", 4) != 0) {
    sfo_read_text_form(file, out);
    return;
  }
  // A file with the magic but a cut header keeps the default fields and is not tried as text.
  if (file.size() < kSfoHeaderSize) return;
  const uint64_t size = file.size(), count = sfo_le32(file.data() + 16);
  if (count > 256 || sfo_le32(file.data() + 8) > size || sfo_le32(file.data() + 12) > size ||
      kSfoHeaderSize + kSfoEntrySize * count > size)
    return;
  sfo_walk(file, [&](const sfo_entry& e) {
    // An entry that runs past the end is skipped and the walk goes on: in a file of 1000 bytes, a
    // value at 990 may have 10 bytes but not 11.
    if (!e.key_ok || e.value_pos + e.length > size) return true;
    const bool text = e.format == kSfoFormatText;
    if (text && e.key == "TITLE") out->title = sfo_text_value(e, 127);
    else if (text && e.key == "SUB_TITLE") out->subtitle = sfo_text_value(e, 127);
    else if (text && e.key == "DETAIL") out->detail = sfo_text_value(e, 1023);
    else if (text && e.key == "SAVEDATA_LIST_PARAM") out->list_param = sfo_text_value(e, 7);
    else if (e.key == "ATTRIBUTE" && e.format == kSfoFormatInt && e.length == 4) out->attribute = sfo_le32(e.value.data());
    return true;
  });
}
