// The generated static initialiser: registers the lifted SPU images before main.
#include "sample/sample_spu_image.h"

static const int sample_spu_registered = (sample_spu_register(), 0);
