// The trace ring behind frontier_record and frontier_ring_dump (declared in
// diag/diag.h): fixed records published through their sequence word, and the dump's
// file header.
#pragma once
#include <bit>
#include <cstdint>

constexpr uint32_t kFrontierSlots = 0x20000;

struct frontier_rec {
  uint64_t seq;  // sequence + 1; 0 while the record is being written
  uint64_t qpc;  // performance counter value
  uint32_t type, actor, pc;
  uint32_t a[6];
  uint32_t reserved;
};
static_assert(sizeof(frontier_rec) == 56);

// The dump file's header (little-endian, as the host).
struct frontier_header {
  char magic[8];  // "QJFTRC1"
  uint32_t version, record_size, capacity, reason;
  uint64_t records, first_retained, reserved;
};
static_assert(sizeof(frontier_header) == 48);
static_assert(std::endian::native == std::endian::little);

// What nothing in the system changes: the arm flag (0), multi-dump mode, the two
// record filters (types 41-48 only; types 12 and 15 dropped) and the path prefix.
// Tests set them before recording.
struct frontier_ring_mode {
  bool armed, multi_dump, parity_only, drop_stalls;
  const char* prefix;
};
void frontier_ring_set_mode(const frontier_ring_mode& m);
// The name of a record type ("unknown" outside 1-48).
const char* frontier_type_name(uint32_t type);
