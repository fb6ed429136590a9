// Big-endian fields in host byte buffers: relay frames and datagrams, guest records
// built on the host before one copy into guest memory.
#pragma once
#include <cstdint>

inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline uint32_t get_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t get_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint64_t get_be64(const uint8_t* p) { return uint64_t(get_be32(p)) << 32 | get_be32(p + 4); }

#include <vector>
// Appends to a payload being built.
inline void push_be16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
inline void push_be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (24 - 8 * i)));
}
inline void push_be64(std::vector<uint8_t>& v, uint64_t x) {
  push_be32(v, uint32_t(x >> 32));
  push_be32(v, uint32_t(x));
}

#include <cstdio>
#include <string>
// An IPv4 address in network order as dotted text.
inline std::string net_dotted(uint32_t addr) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr);
  char t[16];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return t;
}
