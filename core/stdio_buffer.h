// Buffered standard streams: 64 KiB each, flushed by a thread, at exit, on abort
// and on a crash. ppu_run sets it up before the guest starts.
#pragma once

void stdio_buffering_init();
