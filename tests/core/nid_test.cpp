#include <gtest/gtest.h>

#include "core/nid.h"

TEST(Nid, known_names_give_the_platform_nids) {
  EXPECT_EQ(nid_from_name("cellFsOpen"), 0x718BF5F8u);
  EXPECT_EQ(nid_from_name("sys_process_exit"), 0xE6F2C1E7u);
}
