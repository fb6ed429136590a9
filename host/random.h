// Host random bytes from the system's preferred generator.
#pragma once
#include <cstddef>

// Fills buf with n random bytes; false when the host source fails (nothing weaker
// is substituted).
bool host_random_bytes(void* buf, size_t n);
