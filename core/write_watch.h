// The guest write watch: which 4 KiB guest pages were written since their record was
// last reset, by generated code, runtime stores, SPU transfers or host calls alike.
// The guest space is reserved with it unless PS3_VM_WRITE_WATCH begins with '0'.
//
// A reset makes the committed pages of its range read-only; the first write to such a
// page faults, the fault-handler chain records the page as written and opens it again.
// Pages never reset (and granules committed since) count as written.
#pragma once
#include <cstdint>

// Arms the watch over the reserved guest space (vm_reserve calls it).
bool vm_write_watch_arm();
// True once the guest space was reserved with the watch.
bool vm_write_watch_on();
// Writes into out, in ascending order and at most capacity of them, the guest addresses
// of the committed pages touching [ea, ea + len) written since their last reset; with
// reset, the record of the pages written out starts again (the others keep theirs).
// Answers how many it wrote, or -1 when the watch is off.
int64_t vm_write_watch_query(uint32_t ea, uint64_t len, uint32_t* out, uint64_t capacity, bool reset);
// Starts the record of every committed page touching [ea, ea + len) again; false when
// the watch is off.
bool vm_write_watch_reset(uint32_t ea, uint64_t len);
// A host call is about to write [ea, ea + len) (the kernel answers a write into a
// read-only page with an error, not a fault): its pages count as written and are open.
void vm_write_watch_open(uint32_t ea, uint64_t len);
