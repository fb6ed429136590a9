/*
 * Keeps the compiler builtin's answer in a static that the first call fills.
 */
#include "host/cpu.h"

bool host_cpu_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
