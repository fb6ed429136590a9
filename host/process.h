// Child processes fed through a pipe to their standard input (an encoder reading
// images): started from an argument vector, never through a shell.
#pragma once
#include <cstddef>
#include <cstdint>

struct host_process;  // opaque

// Starts argv[0] (searched on PATH) with a pipe to its standard input; null on failure.
host_process* host_process_spawn_pipe(const char* const argv[]);
// Writes all of data; false once the child stopped reading (its end closed), without
// the signal that would end this process.
bool host_process_write(host_process* p, const void* data, size_t size);
// Closes the pipe and waits at most timeout_ms for the child; its exit status, or -1
// when it did not end in time (it is then left running) or failed.
int host_process_close_wait(host_process* p, uint32_t timeout_ms);
// This process's id.
uint32_t host_process_id();
