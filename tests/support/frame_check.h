// Checks of saved frames: the size, and one colour at the corners and the centre.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "tests/support/offscreen_video.h"

inline void tw_expect_frame_colour(const std::filesystem::path& f, uint32_t w, uint32_t h, std::vector<int> rgb) {
  tw_rgb_image img;
  ASSERT_TRUE(tw_read_image(f, &img)) << f;
  ASSERT_EQ(img.width, w) << f;
  ASSERT_EQ(img.height, h) << f;
  for (auto [x, y] : {std::pair{0u, 0u}, {w / 2, h / 2}, {w - 1, h - 1}}) {
    const uint8_t* p = img.at(x, y);
    EXPECT_EQ(std::vector<int>({p[0], p[1], p[2]}), rgb) << f << " at " << x << "," << y;
  }
}
