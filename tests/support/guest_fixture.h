// Test helpers: a reserved guest space with commit on first touch, and small
// builders of guest records and fixture functions.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/guest_mem.h"
#include "core/ppu_context.h"

// Reserves the guest space (once per process) and installs the commit handler.
void tw_test_guest_space();
// Writes a zero-terminated string into guest memory.
void tw_test_put_string(uint32_t ea, const std::string& s);
// Writes an OPD {code, toc} at ea.
void tw_test_put_opd(uint32_t ea, uint32_t code, uint32_t toc);
// A system call as generated code makes it: number in r11, arguments from r3; answers r3.
uint64_t tw_test_syscall(ppu_context* c, uint64_t n, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0,
                         uint64_t a6 = 0, uint64_t a7 = 0, uint64_t a8 = 0, uint64_t a9 = 0);
// The same with the arguments as a list, from r3 on (at most eight).
uint64_t tw_test_syscall(ppu_context* c, uint64_t n, std::initializer_list<uint64_t> args);
// Runs a child process: the command line through /bin/sh, capturing stdout and stderr
// into one string; answers the exit status (or 128 + signal).
int tw_test_run(const std::string& cmd, std::string* out);
// One word of a /bin/sh command line, whatever the text holds (spaces, quotes, '$').
std::string tw_sh_quote(const std::string& word);
// A firmware call as a generated import stub makes it: the NID of name through
// hle_call on a fresh context (r1 = stack, arguments from r3); answers r3.
uint64_t tw_test_hle_call(const char* name, std::initializer_list<uint64_t> args, uint32_t stack = 0x18000);
// The same that also passes f1 and f2.
uint64_t tw_test_hle_fcall(const char* name, std::initializer_list<uint64_t> args, double f1, double f2 = 0,
                           uint32_t stack = 0x18000);
