// The sample title's import stubs carry NIDs as constants, as generated stubs do;
// each must be the NID of its firmware name and have a row in the generated list.
#include <gtest/gtest.h>

#include <cstring>

#include "core/hle.h"
#include "core/nid.h"
#include "sample/sample_layout.h"

namespace {

const hle_generated_row* generated_row(uint32_t nid) {
  for (const hle_generated_row* r = hle_generated_rows; r->name; r++)
    if (r->nid == nid) return r;
  return nullptr;
}

TEST(SampleImports, StubNidsAreTheNidsOfTheirNamesAndHaveHandlerRows) {
  struct row {
    const char* name;
    uint32_t nid;
  } rows[] = {
      {"sys_process_getpid", sample::kNidSysProcessGetpid},
      {"sys_ppu_thread_once", sample::kNidSysPpuThreadOnce},
      {"_sys_snprintf", sample::kNidSysSnprintf},
      {"sys_process_exit", sample::kNidSysProcessExit},
  };
  for (const row& r : rows) {
    EXPECT_EQ(nid_from_name(r.name), r.nid) << r.name;
    const hle_generated_row* g = generated_row(r.nid);
    ASSERT_NE(g, nullptr) << r.name << " has no row in the generated list";
    EXPECT_STREQ(g->name, r.name);
  }
}

}  // namespace
