// Event data of matching: sceNpMatching2GetEventData of a 16-member join response
// (its pointer words relocated to the guest buffer) against a plain copy of the same
// bytes into guest memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "core/guest_mem.h"
#include "kernel/process.h"
#include "net/np_matching.h"
#include "tests/support/guest_fixture.h"

uint64_t sceNpMatching2GetEventData(TW_HLE_ARGS);  // the main-table row

namespace {

constexpr uint32_t kBuf = 0x30000000, kBufSize = 0x10000;

// A join response of a full room: 16 members, each with one binary attribute; the
// bytes built and a key under which the same data is stored.
struct join16 {
  matching2_buf bytes;
  uint32_t key = 0;
  join16() {
    static matching2_context c;
    c = {};
    c.in_use = c.in_room = 1;
    c.room_id = 42;
    c.own_id = c.owner_id = 1;
    c.slots = 16;
    for (int i = 0; i < kM2Members; i++) {
      matching2_member& m = c.members[i];
      m.member_id = uint16_t(i + 1);
      std::snprintf(m.online_id, sizeof m.online_id, "Player_%02d", i + 1);
      m.join_time = 1700000000ull * 1000000;
      m.attrs.count = 1;
      m.attrs.e[0].id = 0x5A;
      m.attrs.e[0].kind = 1;
      m.attrs.e[0].length = 32;
    }
    c.member_count = kM2Members;
    matching2_buf_reserve(&bytes, 4, 4);
    matching2_buf_put_ptr(&bytes, 0, matching2_buf_put_room_internal(&bytes, &c));
    matching2_buf stored = bytes;
    key = matching2_event_store(&stored);
  }
};

void BM_PlainCopyJoin16(benchmark::State& state) {
  tw_test_guest_space();
  join16 j;
  guest_fill(kBuf, 0, kBufSize);
  for (auto _ : state)
    if (!guest_write_bytes(kBuf, j.bytes.bytes.data(), j.bytes.size())) state.SkipWithError("copy");
  state.SetBytesProcessed(int64_t(state.iterations()) * j.bytes.size());
}
BENCHMARK(BM_PlainCopyJoin16);

void BM_GetEventDataJoin16(benchmark::State& state) {
  tw_test_guest_space();
  join16 j;
  guest_fill(kBuf, 0, kBufSize);
  for (auto _ : state)
    if (sceNpMatching2GetEventData(1, j.key, kBuf, kBufSize, 0, 0, 0, 0) != j.bytes.size())
      state.SkipWithError("event data");
  state.SetBytesProcessed(int64_t(state.iterations()) * j.bytes.size());
  state.counters["pointer_words"] = double(j.bytes.relocs.size());
}
BENCHMARK(BM_GetEventDataJoin16);

}  // namespace
