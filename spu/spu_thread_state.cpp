/*
 * Makes the calling thread's SPU state when spu_ts() finds spu_tls null, and registers an exit
 * callback that clears the pointer and frees the block.
 */
#include "spu/spu_thread_state.h"

#include <cstdio>
#include <cstdlib>

#include "host/thread.h"

constinit thread_local spu_thread_state* spu_tls = nullptr;

spu_thread_state* spu_thread_state_make() {
  // Zeroed memory is a valid empty state: count1 of 0 marks a free lookup entry.
  auto* s = static_cast<spu_thread_state*>(std::calloc(1, sizeof(spu_thread_state)));
  if (!s) {
    std::fprintf(stderr, "[spu] FATAL: cannot allocate the thread's SPU state\n");
    std::abort();
  }
  spu_tls = s;
  host_thread_at_exit(
      [](void* p) {
        spu_tls = nullptr;
        std::free(p);
      },
      s);
  return s;
}
