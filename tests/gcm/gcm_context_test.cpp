// The command-buffer context that _cellGcmInitBody builds.
#include <gtest/gtest.h>

#include "core/guest_mem.h"
#include "gcm/gcm_services.h"
#include "kernel/process.h"
#include "tests/support/guest_fixture.h"

TEST(GcmContext, init_body_builds_the_context_from_the_bump_region) {
  tw_test_guest_space();
  ppu_context c{};
  c.gpr[3] = 0x00600000;
  c.gpr[4] = 0x80000;
  c.gpr[5] = 0x100000;
  c.gpr[6] = 0;
  sysprx_cellGcmInitBody(&c);
  EXPECT_EQ(c.gpr[3], 0u);
  uint32_t ctx = guest_read32(0x00600000);
  EXPECT_GE(ctx, kBumpWindowBase);
  EXPECT_LT(ctx, kMainStackBase);
  uint32_t desc = guest_read32(ctx + 12);
  EXPECT_EQ(guest_read32(desc), 0x20002F00u);
}
