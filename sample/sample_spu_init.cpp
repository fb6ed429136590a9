// The generated static initialiser: registers the lifted SPU images before main.
#include "sample/sample_spu_image.h"
#include "sample/step_raw_spu.h"

static const int sample_spu_registered = (sample_spu_register(), 0);
static const int sample_raw_spu_registered = (sample_raw_spu_register(), 0);
