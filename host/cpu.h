// What the host processor offers beyond the x86-64 baseline the build targets.
#pragma once

// AVX2, asked of the processor once.
bool host_cpu_has_avx2();
