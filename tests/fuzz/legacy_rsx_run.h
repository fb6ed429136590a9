// The legacy renderer's fuzz run, shared by its two targets: method streams on the CPU
// driver under the validation layer, every record through the method handler, then one
// frame replayed. An error-severity message of the layer stops the run.
//   fresh:    the renderer and the method state are reset before each input, so that a
//             saved input reproduces alone.
//   carrying: both are kept from one input to the next, as a game's stream keeps them.
//             Before each input the streams carried into it are written, joined, to
//             "carried.rsx" in the working directory (the latest inputs, at most one
//             input's worth of records): after a fault, that file fed to either
//             target as one input replays them in order, in one frame.
// Input: the method stream of rsx_stream.h.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <vector>

#include "core/env.h"
#include "core/guest_mem.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "gcm/rsx_backend.h"
#include "render_legacy/legacy_backend.h"
#include "tests/fuzz/gpu_env.h"
#include "tests/fuzz/rsx_stream.h"

namespace legacy_rsx_run {

inline std::vector<uint8_t>& memory() {
  static std::vector<uint8_t> m(rsx_fuzz::kMemorySize);
  return m;
}

inline void stop_on_errors() {
  for (const GpuInfoMessage& m : g_legacy.device->TakeInfoMessages())
    if (m.severity >= 2) {
      std::fprintf(stderr, "fuzz: validation error: %s\n", m.text.c_str());
      std::abort();
    }
}

inline void init(bool carry) {
  fuzz_setup();
  fuzz_gpu_env("legacy");
  setenv("D3D12_DBG", "1", 1);
  env_cache_reset();
  gcm_state.config.local_address = 0;
  if (gcm_legacy_renderer.backend_init(1280, 720, "fuzz") != 0 || !g_legacy.ready) {
    std::fprintf(stderr, "fuzz: the legacy renderer does not start\n");
    std::exit(2);
  }
  wait_for_gpu();
  stop_on_errors();
  if (carry) {
    std::error_code ec;
    std::fprintf(stderr, "fuzz: the streams carried into each input go to %s/carried.rsx\n",
                 std::filesystem::current_path(ec).c_str());
  }
}

// The records of the latest inputs, whole records only, oldest first.
inline void write_carried(const uint8_t* data, size_t size) {
  static std::deque<std::vector<uint8_t>> recent;
  static size_t records = 0;
  size_t n = size ? (size - 1) / 6 : 0;
  if (n > rsx_fuzz::kMaxRecords) n = rsx_fuzz::kMaxRecords;
  recent.emplace_back(data + (size ? 1 : 0), data + (size ? 1 : 0) + 6 * n);
  records += n;
  while (records > rsx_fuzz::kMaxRecords) {
    records -= recent.front().size() / 6;
    recent.pop_front();
  }
  std::vector<uint8_t> joined{size ? data[0] : uint8_t(0)};
  for (const std::vector<uint8_t>& r : recent) joined.insert(joined.end(), r.begin(), r.end());
  fuzz_write_file("carried.rsx", joined.data(), joined.size());
}

inline int one(const uint8_t* data, size_t size, bool carry) {
  fuzz_input in{data, size};
  uint8_t pattern;
  std::vector<rsx_fuzz::method> stream = rsx_fuzz::decode(in, &pattern);
  if (carry) {
    write_carried(data, size);
  } else {
    legacy_test_reset();
    rsx_state_reset(&rsx_state);
  }
  rsx_fuzz::fill_memory(memory().data(), pattern);
  guest_write_bytes(0, memory().data(), memory().size());
  for (const rsx_fuzz::method& m : stream) rsx_method(&rsx_state, m.offset, m.value);
  render_frame();
  wait_for_gpu();
  stop_on_errors();
  return 0;
}

}  // namespace legacy_rsx_run
