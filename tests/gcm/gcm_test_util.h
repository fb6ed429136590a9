// Helpers of the graphics tests: firmware calls by name through hle_call, snapshots
// of the page tables, and big-endian reads of guest records.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/nid.h"
#include "gcm/gcm_state.h"
#include "tests/support/guest_fixture.h"

namespace gcm_test {

constexpr uint64_t sext(uint32_t code) { return uint64_t(int64_t(int32_t(code))); }

// A guest thread's context for firmware calls; r1 points at a stack in guest memory.
inline ppu_context& caller() {
  static ppu_context ctx{};
  return ctx;
}
constexpr uint32_t kStack = 0x00080000;  // r1 of the caller

inline void setup() {
  tw_test_guest_space();
  env_cache_reset();
  static bool registered = false;
  if (!registered) {
    hle_tables_reset();
    ppu_hle_register_all();
    registered = true;
  }
  ppu_tb.current = &caller();
}

// Calls the main-table or raw row of a firmware name with r3.. set; answers r3.
inline uint64_t call(const char* name, std::initializer_list<uint64_t> args = {}) {
  ppu_context& c = caller();
  std::memset(c.gpr, 0, sizeof c.gpr);
  c.gpr[1] = kStack;
  int r = 3;
  for (uint64_t a : args) c.gpr[r++] = a;
  ppu_tb.current = &c;
  hle_call(nid_from_name(name), &c);
  return c.gpr[3];
}

struct tables_snapshot {
  std::vector<uint16_t> ea, io;
  int32_t count;
  bool operator==(const tables_snapshot& o) const { return ea == o.ea && io == o.io && count == o.count; }
};
inline tables_snapshot snapshot() {
  tables_snapshot s{std::vector<uint16_t>(kGcmPages), std::vector<uint16_t>(kGcmPages), gcm_state.io_map_count};
  for (uint32_t i = 0; i < kGcmPages; i++) {
    s.ea[i] = gcm_tables.ea_to_io[i].load();
    s.io[i] = gcm_tables.io_to_ea[i].load();
  }
  return s;
}
inline uint16_t ea_row(uint32_t page) { return gcm_tables.ea_to_io[page].load(); }
inline uint16_t io_row(uint32_t page) { return gcm_tables.io_to_ea[page].load(); }

// The guest's words at ea, as host values.
inline std::vector<uint32_t> guest_words(uint32_t ea, unsigned n) {
  std::vector<uint32_t> w(n);
  for (unsigned i = 0; i < n; i++) w[i] = guest_read32(ea + 4 * i);
  return w;
}
template <typename T>
std::vector<uint32_t> host_words(const T& rec) {
  std::vector<uint32_t> w(sizeof(T) / 4);
  std::memcpy(w.data(), &rec, sizeof(T));
  return w;
}

}  // namespace gcm_test
