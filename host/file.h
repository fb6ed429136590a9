// Opening input files that must be regular files (the game's executable, firmware
// images): a FIFO, a device or a directory at that path is refused before anything
// could block on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Opens path for binary reading when it names a regular file; *size_out gets its
// size. Otherwise null, and *why (when given) says why: the error text of the
// failed open, "is a directory", or "not a regular file".
std::FILE* host_open_regular_file(const char* path, uint64_t* size_out, std::string* why);

// Whether something exists at path now (a switch that names a gate file; the path
// is the user's configuration, not guest input).
bool host_file_exists(const char* path);

// Writes n bytes to path through a ".tmp" sibling renamed into place, so that a reader
// never sees a half-written dump; false when any step failed (nothing is left behind).
bool host_write_file(const char* path, const void* bytes, size_t n);
// The same for a file written piece by piece: open gives a stream on the ".tmp"
// sibling (null when it cannot be opened); close(ok) closes it and, when ok and every
// write succeeded, renames it into place, else removes it; true when the file is there.
std::FILE* host_file_begin(const char* path, std::string* tmp);
bool host_file_commit(std::FILE* f, const std::string& tmp, const char* path, bool ok);
// Appends n bytes of memory at src to f (flushed first) through the kernel, which stops
// at the first page it cannot read instead of faulting. Answers the bytes written;
// when fewer than n, *unreadable says whether such a page stopped it (else the write
// failed).
size_t host_file_write_readable(std::FILE* f, const void* src, size_t n, bool* unreadable);
