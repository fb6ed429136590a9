// Method streams into the legacy renderer on the CPU driver under the validation
// layer: every record through the method handler, then one frame replayed. An
// error-severity message of the layer stops the run. The renderer is reset before
// each input, so that a saved input reproduces alone.
// Input: the method stream of rsx_stream.h.
#include <cstdio>
#include <cstdlib>

#include "core/env.h"
#include "core/guest_mem.h"
#include "gcm/frame_clock.h"
#include "gcm/gcm_state.h"
#include "gcm/rsx_backend.h"
#include "render_legacy/legacy_backend.h"
#include "tests/fuzz/gpu_env.h"
#include "tests/fuzz/rsx_stream.h"

namespace {
std::vector<uint8_t> g_memory(rsx_fuzz::kMemorySize);

void stop_on_errors() {
  for (const GpuInfoMessage& m : g_legacy.device->TakeInfoMessages())
    if (m.severity >= 2) {
      std::fprintf(stderr, "fuzz: validation error: %s\n", m.text.c_str());
      std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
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
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  uint8_t pattern;
  std::vector<rsx_fuzz::method> stream = rsx_fuzz::decode(in, &pattern);
  legacy_test_reset();
  rsx_fuzz::fill_memory(g_memory.data(), pattern);
  guest_write_bytes(0, g_memory.data(), g_memory.size());
  rsx_state_reset(&rsx_state);
  for (const rsx_fuzz::method& m : stream) rsx_method(&rsx_state, m.offset, m.value);
  render_frame();
  wait_for_gpu();
  stop_on_errors();
  return 0;
}
