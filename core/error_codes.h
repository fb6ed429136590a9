// The platform's result codes that the kernel's system calls and the firmware
// handlers answer to the guest, in one place for the code and the tests. 0 is
// success; errors are 32-bit codes that handlers answer sign-extended to 64 bits
// (lv2_err), the way the guest's own libraries compare them.
#pragma once
#include <cstdint>

constexpr uint32_t CELL_OK = 0;

// Kernel and file-system codes.
constexpr uint32_t CELL_EAGAIN = 0x80010001;     // no free slot or record, no host object
constexpr uint32_t CELL_EINVAL = 0x80010002;     // invalid argument
constexpr uint32_t CELL_ENOSYS = 0x80010003;     // not implemented
constexpr uint32_t CELL_ENOMEM = 0x80010004;     // no memory
constexpr uint32_t CELL_ESRCH = 0x80010005;      // no such id, or the object is not in use
constexpr uint32_t CELL_ENOENT = 0x80010006;     // no such file
constexpr uint32_t CELL_EDEADLK = 0x80010008;    // the caller would wait for itself
constexpr uint32_t CELL_EPERM = 0x80010009;      // not the owner, or not allowed
constexpr uint32_t CELL_EBUSY = 0x8001000A;      // in use, full, or the condition is not met
constexpr uint32_t CELL_ETIMEDOUT = 0x8001000B;  // the wait timed out
constexpr uint32_t CELL_EFAULT = 0x8001000D;     // bad guest address
constexpr uint32_t CELL_EISDIR = 0x80010012;     // is a directory
constexpr uint32_t CELL_ECANCELED = 0x80010013;  // the wait was cancelled (object destroyed)
constexpr uint32_t CELL_EEXIST = 0x80010014;     // exists already
constexpr uint32_t CELL_EISCONN = 0x80010015;    // already connected
constexpr uint32_t CELL_ENOTCONN = 0x80010016;   // not connected
constexpr uint32_t CELL_EBADF = 0x8001002A;      // bad file descriptor (the sys_fs calls)
constexpr uint32_t CELL_ESTAT = 0x8001002B;      // the file's status cannot be read

// Interrupt tags and interrupt threads.
constexpr uint32_t CELL_INTR_ENULL_OUT = 0x80010803;    // null out-parameter
constexpr uint32_t CELL_INTR_EFULL = 0x80010804;        // no free row
constexpr uint32_t CELL_INTR_EBAD_HANDLE = 0x80010805;  // no such tag or thread

// Firmware modules.
constexpr uint32_t CELL_PRX_ERROR_UNKNOWN_MODULE = 0x8001112E;

// A code the way handlers answer it in r3: sign-extended to 64 bits.
constexpr uint64_t lv2_err(uint32_t code) { return uint64_t(int64_t(int32_t(code))); }
