// The PARAM.SFO parser and the title reader.
#include "system/param_sfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

uint32_t sfo_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t sfo_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool sfo_header_ok(std::span<const uint8_t> file) {
  static const uint8_t kMagic[4] = {0x00, 0x50, 0x53, 0x46};
  return file.size() >= kSfoHeaderSize && std::memcmp(file.data(), kMagic, 4) == 0;
}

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
  bool err = std::ferror(f);
  std::fclose(f);
  bytes->resize(got);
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
