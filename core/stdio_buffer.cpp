// Placeholder until buffered streams land.
#include "core/stdio_buffer.h"

void stdio_buffering_init() {}
