// Method streams into the live-draw renderer on the CPU driver under the validation
// layer: every record into the register file, then the recorded work retired. An
// error-severity message of the layer stops the run. The renderer is reset before
// each input, so that a saved input reproduces alone. The streams draw from a memory
// of the target's own (both locations): a range past its end does not resolve, and a
// read past what resolved is a sanitizer finding.
// Input: the method stream of rsx_stream.h.
#include <cstdio>
#include <cstdlib>

#include "core/env.h"
#include "gcm/frame_clock.h"
#include "render_live/ld_engine.h"
#include "render_live/live_draw.h"
#include "tests/fuzz/gpu_env.h"
#include "tests/fuzz/rsx_stream.h"

namespace {
std::vector<uint8_t> g_memory(rsx_fuzz::kMemorySize);

void* resolve(void*, uint32_t, uint32_t offset, uint32_t size) {
  if (uint64_t(offset) + size > g_memory.size()) return nullptr;
  return g_memory.data() + offset;
}

void stop_on_errors() {
  if (ld.debug_errors) {
    std::fprintf(stderr, "fuzz: %u validation error(s), printed above\n", ld.debug_errors);
    std::abort();
  }
  if (!ld_engine_up.load()) {
    std::fprintf(stderr, "fuzz: the engine went down\n");
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_setup();
  fuzz_gpu_env("live");
  setenv("RSX_LIVE_DRAW", "1", 1);
  setenv("RSX_D3D_DEBUG", "1", 1);
  env_cache_reset();
  int rc = null_backend_init(1280, 720, nullptr);
  if (rc == 0) rc = live_draw_init(gcm_live_draw.window_handle(), 1280, 720, guest_addr_resolver, 0);
  if (rc != 0 || !ld_engine_up.load() || !ld.validation) {
    std::fprintf(stderr, "fuzz: the live-draw renderer does not start under the validation layer\n");
    std::exit(2);
  }
  ld.resolver = resolve;
  ld.resolver_ctx = nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  uint8_t pattern;
  std::vector<rsx_fuzz::method> stream = rsx_fuzz::decode(in, &pattern);
  ld_test_reset();
  stop_on_errors();
  rsx_fuzz::fill_memory(g_memory.data(), pattern);
  for (const rsx_fuzz::method& m : stream) ld_feed_machine(m.offset, m.value);
  live_draw_flush(kFlushRetire);
  stop_on_errors();
  return 0;
}
