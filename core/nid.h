// NIDs: the 32-bit identifiers of firmware functions, derived from their names.
// Used by the HLE registry, the firmware-image loader and the NID-table generator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <array>

// SHA-1 over a byte string (one pass, any length).
std::array<uint8_t, 20> sha1_digest(const void* data, size_t len);

// First four bytes of SHA-1(name || platform suffix), read little-endian.
uint32_t nid_from_name(const char* name);
