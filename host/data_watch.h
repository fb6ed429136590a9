// Data breakpoints for the diagnostics' write watch: a trap on every write of a
// watched 4-byte word by one thread. The trap reaches the fault chain of host/memory.h
// on the writing thread as HOST_FAULT_DATA_WATCH, with the word's index and pc on the
// instruction after the store.
#pragma once
#include <cstdint>

constexpr int kHostDataWatchWords = 4;

// Arms thread tid's breakpoints on words[0..n) (each 4-byte aligned; word i reports
// index i). Answers 0, or the error number of the first word the host refused (the
// thread is then left without any). A thread armed again loses its earlier words.
int host_data_watch_arm(uint32_t tid, const void* const* words, int n);
// Removes thread tid's breakpoints; false when it had none.
bool host_data_watch_disarm(uint32_t tid);
// Whether an error of host_data_watch_arm means the host forbids data breakpoints
// (rights, kernel settings, no such support), rather than that one thread could not
// take them (it exited, its debug registers are taken).
bool host_data_watch_refusal(int err);
