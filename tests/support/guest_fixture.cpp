/*
 * Loads guest memory or registers for a test, makes one call into the runtime and hands back r3.
 * The system-call forms work on the caller's context, the firmware-call forms on a zeroed one
 * built per call. The shell helpers run child processes and touch no guest state.
 */
#include "tests/support/guest_fixture.h"

#include <sys/wait.h>

#include <cstdio>

#include "core/hle.h"
#include "core/nid.h"
#include "core/syscall.h"
#include "core/vm.h"

void tw_test_guest_space() {
  lazy_commit_install();
  // A set vm_base means the space is already reserved, so repeated calls skip this.
  if (!vm_base && !vm_reserve(false)) std::abort();
  vm_set_fast_limit(0);
}

void tw_test_put_string(uint32_t ea, const std::string& s) {
  // The + 1 takes in the terminator: "abc" writes four bytes.
  guest_write_bytes(ea, s.c_str(), s.size() + 1);
}

void tw_test_put_opd(uint32_t ea, uint32_t code, uint32_t toc) {
  guest_write32(ea, code);
  guest_write32(ea + 4, toc);
}

int tw_test_run(const std::string& cmd, std::string* out) {
  std::string full = cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string s;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  int st = pclose(p);
  if (out) *out = s;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::string tw_sh_quote(const std::string& word) {
  std::string q = "'";
  // Single quotes allow no escape inside, so a quote closes the word, adds an escaped one and
  // reopens: it's becomes 'it'\''s'.
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

uint64_t tw_test_syscall(ppu_context* c, uint64_t n, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                         uint64_t a8, uint64_t a9) {
  c->gpr[11] = n;
  c->gpr[3] = a3;
  c->gpr[4] = a4;
  c->gpr[5] = a5;
  c->gpr[6] = a6;
  c->gpr[7] = a7;
  c->gpr[8] = a8;
  c->gpr[9] = a9;
  ppu_syscall(c);
  return c->gpr[3];
}

uint64_t tw_test_syscall(ppu_context* c, uint64_t n, std::initializer_list<uint64_t> args) {
  // Registers past the list keep their values.
  int r = 3;
  // r3 to r10 hold eight values; later ones are dropped.
  for (uint64_t v : args)
    if (r <= 10) c->gpr[r++] = v;
  c->gpr[11] = n;
  ppu_syscall(c);
  return c->gpr[3];
}

uint64_t tw_test_hle_call(const char* name, std::initializer_list<uint64_t> args, uint32_t stack) {
  return tw_test_hle_fcall(name, args, 0, 0, stack);
}

uint64_t tw_test_hle_fcall(const char* name, std::initializer_list<uint64_t> args, double f1, double f2,
                           uint32_t stack) {
  ppu_context c{};
  c.gpr[1] = stack;
  int r = 3;
  for (uint64_t a : args) c.gpr[r++] = a;
  c.fpr[1] = f1;
  c.fpr[2] = f2;
  hle_call(nid_from_name(name), &c);
  return c.gpr[3];
}
