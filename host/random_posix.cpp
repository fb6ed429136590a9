/*
 * Fills a buffer from getrandom, asking again after short results and interrupted calls; zero
 * bytes succeed at once.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "host/random.h"

bool host_random_bytes(void* buf, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (n) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= size_t(got);
  }
  return true;
}
