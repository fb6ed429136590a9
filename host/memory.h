// Host virtual memory: reservations without backing, commit on first touch from a
// fault-handler chain, explicit commit, protection, and a record of committed granules.
#pragma once
#include <cstddef>
#include <cstdint>

enum host_prot : int { HOST_PROT_NONE = 0, HOST_PROT_READ = 1, HOST_PROT_RW = 3, HOST_PROT_RWX = 7 };

constexpr size_t kHostGranule = 0x10000;  // commit unit
constexpr size_t kHostPage = 0x1000;

// A reservation: address space with no access and no backing until committed.
struct host_region {
  uint8_t* base = nullptr;
  size_t size = 0;
  uint64_t* committed = nullptr;  // one bit per 64 KiB granule
  uint64_t* guarded = nullptr;    // one bit per 4 KiB page made no-access on purpose
  int lock = 0;                   // serialises commits against guard changes
};

bool host_mem_reserve(host_region* r, size_t size);
// Commits (read-write) every granule touching [addr, addr+len) inside the region.
bool host_mem_commit(host_region* r, void* addr, size_t len);
bool host_mem_is_committed(const host_region* r, const void* addr, size_t len);
// Offset from addr of the first committed granule that touches [addr, addr+len)
// (0 when addr's own granule is committed), or len when none is.
size_t host_mem_first_committed(const host_region* r, const void* addr, size_t len);
bool host_mem_protect(void* addr, size_t len, host_prot prot);
// Makes pages no-access without uncommitting the granule record. Nothing records them,
// so a later commit of their granule may re-open them; inside a region use
// host_mem_guard_pages.
bool host_mem_guard(void* addr, size_t len);
// Commits the granules of [addr, addr+len), then makes its pages no-access and records
// them, so that no later commit of the region (explicit or on a fault) re-opens them.
bool host_mem_guard_pages(host_region* r, void* addr, size_t len);
bool host_mem_is_guarded(const host_region* r, const void* addr);  // async-signal safe
// How many of the `count` pages from page `first` of the region run on in one state:
// open for use (committed and not guarded) when usable is true, not open when false.
// Reads both records a word at a time; async-signal safe.
size_t host_mem_page_run(const host_region* r, size_t first, size_t count, bool usable);

// The kernel's record of written pages (soft-dirty bits): cleared for the whole
// process at once, read back per page. Pages mapped since the last clear read as
// written. Unavailable (false) when the kernel keeps no such record.
bool host_write_record_available();
bool host_write_record_clear();
// Sets bit i of out (pages / 64 words, rounded up; the caller zeroes it) for each page
// i of [addr, addr + pages * kHostPage) written since the last clear.
bool host_write_record_read(const void* addr, size_t pages, uint64_t* out);

// Faults. A handler answers HOST_FAULT_HANDLED to resume the faulting instruction,
// or HOST_FAULT_CONTINUE to pass the fault on to the next handler and finally to
// the handler that was installed before ours (or the default action). A data-watch
// trap that no handler takes is dropped: it is a report, not a fault.
// A data watch (host/data_watch.h) traps after the store, with pc on the next
// instruction and watch_index the index the watched word was armed with.
enum host_fault_kind { HOST_FAULT_ACCESS, HOST_FAULT_SINGLE_STEP, HOST_FAULT_DATA_WATCH };
struct host_fault {
  host_fault_kind kind;
  void* addr;       // faulting data address (access faults)
  bool is_write;
  void* pc;         // host instruction address
  void* uctx;       // the signal's ucontext, for host_fault_set_trap
  uint64_t watch_index;  // data watches
};
enum host_fault_answer { HOST_FAULT_CONTINUE = 0, HOST_FAULT_HANDLED = 1 };
using host_fault_handler = host_fault_answer (*)(host_fault*);

// first: run before every handler installed so far.
void host_fault_handler_add(host_fault_handler h, bool first);
void host_fault_set_trap(host_fault* f, bool on);  // single-step after resuming
// Copies up to n bytes from src to dst through the kernel: stops short at the first page
// that cannot be read instead of faulting. Answers the bytes copied.
size_t host_copy_readable(void* dst, const void* src, size_t n);
