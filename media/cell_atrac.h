// cellAtrac's track parser, for the tests and the sample title.
#pragma once
#include <cstdint>

struct AtracStreamInfo {
  uint32_t channels = 0, block_align = 0, data_offset = 0, data_size = 0;
  int32_t first_sample = 0, end_sample = 0, loop_start = -1, loop_end = -1;
};
// Parses a RIFF/WAVE ATRAC3plus track of `length` bytes: 0 or the cellAtrac error code.
uint32_t cellAtrac_parse_wave(const uint8_t* track, uint32_t length, AtracStreamInfo* si);
