// The URI record that cellHttpUtil's parser fills and cellHttp's transactions are
// created from: big-endian words of guest pointers to NUL-terminated texts (0 when
// the part is absent) and the port.
#pragma once
#include <cstdint>

struct http_uri_record {
  static constexpr uint32_t kScheme = 0, kHost = 4, kUser = 8, kPassword = 12, kPath = 16, kPort = 20;
  static constexpr uint32_t kSize = 24;
};
