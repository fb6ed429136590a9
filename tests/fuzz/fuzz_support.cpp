#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/nid.h"
#include "core/vm.h"
#include "tests/support/guest_fixture.h"

extern "C" void __sanitizer_print_stack_trace();

namespace {
constexpr uint32_t kStack = 0x18000;

// Below the guest space's commit handler, which passes on what is not its own: a
// fault elsewhere becomes an abort, which libFuzzer reports with the input (its own
// SEGV handler would only call the commit handler back).
void deadly_fault(int sig, siginfo_t* si, void*) {
  std::fprintf(stderr, "==fuzz== %s at address %p\n", sig == SIGSEGV ? "SEGV" : "SIGBUS", si->si_addr);
  __sanitizer_print_stack_trace();
  std::abort();
}
}  // namespace

void fuzz_setup() {
  struct sigaction sa {};
  sa.sa_sigaction = deadly_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
  tw_test_guest_space();
  hle_tables_reset();
  ppu_hle_register_all();
  // The modules print a line a call: at thousands of calls a second that is the run.
  // libFuzzer and the sanitizers report on standard error.
  std::fflush(stdout);
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, 1);
    close(null);
  }
}

void fuzz_require(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    bool found = false;
    for (const hle_generated_row* r = hle_generated_rows; r->name && !found; ++r)
      found = std::strcmp(r->name, name) == 0 && r->nid == nid_from_name(name);
    if (!found) {
      std::fprintf(stderr, "fuzz: the entry %s does not resolve; nothing would be tested\n", name);
      std::exit(2);
    }
  }
}

uint64_t fuzz_call(const char* name, std::initializer_list<uint64_t> args) {
  return tw_test_hle_call(name, args, kStack);
}

uint64_t fuzz_fcall(const char* name, std::initializer_list<uint64_t> args, double f1, double f2) {
  return tw_test_hle_fcall(name, args, f1, f2, kStack);
}

void fuzz_guest_drop(uint32_t ea, uint64_t n) {
  uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  uint64_t from = (uint64_t(ea) + page - 1) / page * page, to = (uint64_t(ea) + n) / page * page;
  if (to > from) madvise(vm_base + from, to - from, MADV_DONTNEED);
}

const std::string& fuzz_temp_dir() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string& dir = *[] {
    char tmpl[] = "/tmp/tw_fuzz_XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) std::abort();
    // Each of a forked run's workers makes one: gone again when the worker ends.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fuzz_temp_dir(), ec);
    });
    return new std::string(d);
  }();
  return dir;
}

bool fuzz_write_file(const std::string& path, const void* data, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, n, f) == n;
  return std::fclose(f) == 0 && ok;
}
