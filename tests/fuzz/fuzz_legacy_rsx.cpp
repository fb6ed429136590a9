// Method streams into the legacy renderer, the renderer reset before each input (the
// fresh run of legacy_rsx_run.h).
// Input: the method stream of rsx_stream.h.
#include "tests/fuzz/legacy_rsx_run.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  legacy_rsx_run::init(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return legacy_rsx_run::one(data, size, false);
}
