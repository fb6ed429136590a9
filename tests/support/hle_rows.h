// Checks of a library's firmware rows in the generated list (tests only: uses gtest).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/hle.h"

struct tw_nid_row {
  const char* name;
  uint32_t nid;
};
// Each named row is a main-table row of the generated list carrying the given NID.
inline void tw_expect_main_rows(std::initializer_list<tw_nid_row> rows) {
  for (const tw_nid_row& want : rows) {
    int found = 0;
    for (const hle_generated_row* r = hle_generated_rows; r->name; r++)
      if (std::strcmp(r->name, want.name) == 0) {
        EXPECT_EQ(r->nid, want.nid) << want.name;
        EXPECT_EQ(r->raw, 0) << want.name;
        found++;
      }
    EXPECT_EQ(found, 1) << want.name;
  }
}
