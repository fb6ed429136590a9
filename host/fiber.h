// Host fibers: cooperative contexts with their own reserved stacks on one thread.
#pragma once
#include <cstddef>

struct host_fiber;

// The calling thread as a fiber (made on first use; freed at thread exit).
host_fiber* host_fiber_of_thread();
// A fiber whose stack reserves stack_size bytes (plus a no-access guard page) and
// starts fn(arg) at its first switch. fn must not return: when it does, the fiber
// switches back to the fiber that last switched to it, and stays finished.
host_fiber* host_fiber_create(size_t stack_size, void (*fn)(void*), void* arg);
void host_fiber_switch(host_fiber* to);
// Frees a fiber that is not running; its stack is released.
void host_fiber_delete(host_fiber* f);
host_fiber* host_fiber_current();  // null until the thread became a fiber
