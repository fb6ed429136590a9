// Buffered standard streams: 64 KiB each, flushed by a thread, at exit, on abort
// and on a crash. ppu_run sets it up before the guest starts.
#pragma once

void stdio_buffering_init();
// Gives standard error its buffer before anything is written to it: a buffer given to
// a stream already in use splits the line written next. main calls it first; unless
// PS3_STDIO_UNBUFFERED begins with '1', stderr is fully buffered from then on and
// stdio_buffering_init only adds the flushing.
void stdio_stderr_prepare();
