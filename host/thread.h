// Host threads: start with a stack reservation and a description, priority,
// identity, join, CPU time.
#pragma once
#include <cstddef>
#include <cstdint>

struct host_thread;  // opaque
using host_thread_fn = void (*)(void* arg);

// Starts fn(arg) on a new thread whose stack reserves stack_size bytes (committed on
// use). The description is kept whole; the kernel name keeps its first 15 characters.
host_thread* host_thread_start(host_thread_fn fn, void* arg, size_t stack_size, const char* description);
// As host_thread_start, but fn does not run until host_thread_resume.
host_thread* host_thread_start_suspended(host_thread_fn fn, void* arg, size_t stack_size, const char* description);
void host_thread_resume(host_thread* t);
void host_thread_join(host_thread* t);    // waits, then frees the handle
void host_thread_detach(host_thread* t);  // frees the handle when the thread ends
uint64_t host_thread_cpu_time_us(host_thread* t);
// Raises the thread above normal priority where the process may; says once on
// standard error when it may not.
void host_thread_set_priority_above_normal(host_thread* t);
// Gives the calling thread the most urgent priority the host grants short of a
// real-time class (a runaway real-time thread would starve the machine); keeps
// normal priority, quietly, when refused. Answers the level it got.
int host_thread_set_priority_time_critical();
// The calling thread's scheduling level (its nice value: lower is more urgent).
int host_thread_priority_level();

uint32_t host_thread_id();                    // the kernel thread id of the caller
void host_thread_set_description(const char* description);  // the caller's
const char* host_thread_description();        // the caller's (empty when none)
void host_thread_yield();
// Runs fn at the calling thread's exit (before its thread-local storage goes).
void host_thread_at_exit(void (*fn)(void*), void* arg);
// A lasting handle of the calling thread (samplers read its CPU time); never joined
// or detached.
host_thread* host_thread_self_handle();
// Gives the calling thread a fault-handling stack of its own, so that a fault raised by
// running out of its stack can still be handled.
void host_thread_fault_stack(size_t size);
// From a fault handler: when the handler returns, the faulting thread calls fn as if the
// faulting instruction had called it, so that fn may throw through the faulting frames.
void host_fault_divert(void* uctx, void (*fn)());

// Kernel id of a handle's thread (0 until it runs).
uint32_t host_thread_kernel_id(host_thread* t);
// The kernel ids of the process's threads, at most max of them; answers the count.
int host_thread_list(uint32_t* out, int max);
// Where a thread stood: its instruction and stack pointers.
struct host_thread_regs {
  uint64_t ip, sp;
};
// Stops thread tid for an instant in a signal handler, which reads its registers and,
// when bytes > 0, copies up to bytes of its stack from the stack pointer upward
// (stopping at an unmapped page; the rest is zeroed) into stack. False when the thread
// did not answer within 20 ms (the sample is skipped; a late answer is dropped).
// Never for the calling thread.
bool host_thread_capture(uint32_t tid, host_thread_regs* regs, void* stack, size_t bytes);
