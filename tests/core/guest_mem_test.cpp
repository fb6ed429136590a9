/*
 * Checks typed guest-memory access against raw bytes and against the edges of the 32-bit guest
 * space. Values go in through guest_ptr and are read back byte by byte as hex, so a wrong byte
 * order cannot cancel out between store and load. SetUp fills 64 bytes at kAt with 0xEE before
 * each test, which makes an untouched byte visible. TearDown resets the limit that the second test
 * lowers, so it cannot reach a later one.
 */
#include "core/guest_mem.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/guest_fixture.h"

namespace {

constexpr uint32_t kAt = 0x00400000;

// Members follow without padding, 4+2+2+4+4+8 = 24 bytes, so struct offsets are guest offsets;
// kind, for instance, is reached at offset 4.
struct rec {
  be<uint32_t> id;
  be<uint16_t> kind;
  be<int16_t> delta;
  be<float> scale;
  be<uint32_t> flags;
  be<uint64_t> stamp;
};
static_assert(sizeof(rec) == 24);

class GuestMem : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    guest_fill(kAt, 0xEE, 64);
  }
  void TearDown() override { vm_set_fast_limit(0); }
  static std::string bytes(uint32_t ea, size_t n) {
    std::string s;
    char hex[4];
    for (size_t i = 0; i < n; i++) {
      std::snprintf(hex, sizeof hex, "%02X", guest_read8(uint32_t(ea + i)));
      s += hex;
    }
    return s;
  }
};

TEST_F(GuestMem, typed_values_and_records_lie_big_endian_in_guest_memory) {
  guest_ptr<uint32_t>(kAt).store(0x11223344);
  guest_ptr<uint16_t>(kAt + 4).store(0xA1B2);
  guest_ptr<uint64_t>(kAt + 8).store(0x0102030405060708ull);
  guest_ptr<float>(kAt + 16).store(1.0f);
  // EEEE at bytes 6 and 7 is the fill, showing that the 16-bit store wrote two bytes only.
  EXPECT_EQ(bytes(kAt, 20), "11223344A1B2EEEE01020304050607083F800000");
  EXPECT_EQ(guest_ptr<uint32_t>(kAt).load(), 0x11223344u);
  EXPECT_EQ(guest_ptr<float>(kAt + 16).load(), 1.0f);

  guest_ptr<rec> r(kAt + 32);
  r.store({7, 2, -2, 0.5f, 0x80000001, 0x99});
  EXPECT_EQ(bytes(kAt + 32, 24), "000000070002FFFE3F000000800000010000000000000099");
  rec back{};
  ASSERT_TRUE(r.get(&back));
  EXPECT_EQ(back.id, 7u);
  EXPECT_EQ(back.delta, -2);
  EXPECT_EQ(back.stamp, 0x99u);
  EXPECT_EQ(back.scale, 0.5f);
  // A field by its offset, an element by its index.
  EXPECT_EQ(r.at<uint16_t>(4).load(), 2u);
  EXPECT_EQ((guest_ptr<uint16_t>(kAt) + 1).load(), 0x3344u);
}

TEST_F(GuestMem, checked_accessors_refuse_null_and_addresses_outside_the_space) {
  struct row {
    const char* name;
    uint64_t ea;  // as a register holds it
    bool put_answer, written, out_ok;
  } rows[] = {
      {"null: not wanted", 0, true, false, true},
      {"upper register half is ignored", 0x100000000ull, true, false, true},
      {"inside", kAt, true, true, true},
      {"last word of the space", 0xFFFFFFFC, true, true, true},
      {"runs past the space", 0xFFFFFFFE, false, false, false},
  };
  for (const row& r : rows) {
    guest_ptr<uint32_t> p(r.ea);
    // The old word is read only where four bytes fit; at 0xFFFFFFFE the read itself would leave
    // the space.
    uint32_t before = r.ea && uint32_t(r.ea) <= 0xFFFFFFFC ? guest_read32(uint32_t(r.ea)) : 0;
    EXPECT_EQ(p.put(0x5A5A5A5A), r.put_answer) << r.name;
    EXPECT_EQ(p.out_ok(), r.out_ok) << r.name;
    uint32_t v = 0;
    EXPECT_EQ(p.get(&v), r.written) << r.name;
    if (r.written) {
      EXPECT_EQ(v, 0x5A5A5A5Au) << r.name;
    } else if (uint32_t(r.ea) && uint32_t(r.ea) <= 0xFFFFFFFC) {
      EXPECT_EQ(guest_read32(uint32_t(r.ea)), before) << r.name;
    }
  }
  EXPECT_EQ(guest_read32(0), 0u) << "a null out-parameter never reaches guest address 0";
  // A bound makes the space end there.
  vm_set_fast_limit(0x20000000);
  EXPECT_FALSE(guest_ptr<uint64_t>(0x1FFFFFFC).put(1));
  // 0x1FFFFFF0 + 24 is 0x20000008, past the bound; the four bytes at 0x1FFFFFFC end exactly on it
  // and are accepted.
  EXPECT_FALSE(guest_ptr<rec>(0x1FFFFFF0).valid());
  EXPECT_TRUE(guest_ptr<uint32_t>(0x1FFFFFFC).put(1));
}

}  // namespace
