// Process signals that the standard-stream layer hooks: abort, and crashes that
// nothing else resolved. The hooks run in signal context: only async-signal-safe
// work belongs in them.
#pragma once
#include <cstddef>

using host_signal_hook = void (*)(int sig);

// Runs hook on the abort signal, then the previously installed handler when it
// was a real one (not the default action or ignore).
bool host_abort_hook_install(host_signal_hook hook);
// Runs hook for a crash that no one else handles: an access or bus fault that
// every handler of the fault chain passed on (the hook sits last in the chain),
// or an illegal-instruction or arithmetic fault; then the fault takes its course
// (the previous handler, else the default action).
bool host_crash_hook_install(host_signal_hook hook);
// A sleep that a signal handler may call (poll(2) with no descriptors).
void host_signal_safe_sleep_ms(int ms);
// write(2) of the whole buffer; async-signal-safe.
void host_raw_write(int fd, const void* data, size_t n);

// SIGINT and SIGTERM: the handlers only write the signal number to a pipe; a watcher
// thread turns the first signal into fn(its name, "SIGINT" or "SIGTERM") on that
// thread, and later signals do nothing. Installed once; false when the pipe, the
// thread or a handler could not be set up.
bool host_quit_signals_watch(void (*fn)(const char* reason));
