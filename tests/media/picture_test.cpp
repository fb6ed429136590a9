// The PNG, JPEG and GIF libraries as the guest reaches them (through hle_call), on
// fixtures written by Pillow and cjpeg and checked against Pillow and djpeg.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "media/image_codecs.h"
#include "system/vfs.h"
#include "tests/support/guest_fixture.h"

namespace fs = std::filesystem;

namespace {
// Every guest call in these tests gets this same address as its stack argument.
constexpr uint32_t kStack = 0x18000;
// Fixed scratch addresses in guest memory. kMain and kSub are four bytes apart, so each holds
// exactly one 32-bit handle. kSrc has 0x700 (1792) bytes before kHdr, enough for the 1064-byte
// source block that the JPEG and GIF calls take. When moving one, keep the gap to the next address
// at least as large as the biggest block written there.
constexpr uint32_t kMain = 0x00A00000, kSub = 0x00A00004, kSrc = 0x00A00100, kHdr = 0x00A00800,
                   kIn = 0x00A00900, kOut = 0x00A00A00, kCtl = 0x00A00B00, kRes = 0x00A00C00,
                   kPath = 0x00A01000, kPic = 0x01000000;
const std::string kOracle = std::string(TW_SOURCE_DIR) + "/tests/media/pic_oracle.py";

// The calls return 64-bit values, with a 32-bit error code sign-extended into them. 0x80611205 is
// therefore compared as 0xFFFFFFFF80611205; comparing against the plain 32-bit constant would
// fail.
uint64_t sext(uint32_t v) { return uint64_t(int64_t(int32_t(v))); }

// Fixture that gives each test a fresh directory of pictures, made by the Python oracle and
// visible to the guest under /pics/. The oracle also judges results: a test decodes through guest
// calls, reads the pixels back from guest memory and passes them to oracle(), which compares them
// with a reference decode of the same file.
class Pictures : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    // The process id keeps test processes that run at the same time out of each other's
    // directories. Tests within one process share the name, which is why the directory is removed
    // and made again here.
    dir_ = fs::temp_directory_path() / ("tw_pictures_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string log;
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against missing
    // pictures. The script's output becomes the failure message.
    ASSERT_EQ(tw_test_run("/usr/bin/python3 " + tw_sh_quote(kOracle) + " make " + tw_sh_quote(dir_.string()), &log),
              0)
        << log;
    vfs_reset_for_tests();
    // After this, "/pics/rgb.png" on the guest side and file("rgb.png") on the host side name the
    // same file. Tests use the first for guest calls and the second for the oracle and the
    // command-line tools.
    cellfs_add_path_mapping("/pics/", dir_.c_str());
    // Many tests pass a literal handle 0 right after one Create, so they depend on every test
    // starting with no handle in use.
    hle_tables_reset();
    ppu_hle_register_all();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static uint64_t call(const char* name, std::initializer_list<uint64_t> args) {
    return tw_test_hle_call(name, args, kStack);
  }
  static std::vector<uint8_t> guest_bytes(uint32_t ea, size_t n) {
    std::vector<uint8_t> v(n);
    guest_read_bytes(ea, v.data(), n);
    return v;
  }
  // Writes the bytes and asks the oracle; "" when equal, else what it said.
  std::string oracle(const std::string& args, const std::vector<uint8_t>& got) {
    // One file name serves all comparisons in a test; each call overwrites the bytes of the one
    // before.
    std::string raw = (dir_ / "got.raw").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), std::streamsize(got.size()));
    std::string out;
    int rc = tw_test_run("/usr/bin/python3 " + tw_sh_quote(kOracle) + " " + args + " " + tw_sh_quote(raw), &out);
    // The exit code is added to the text so that a script which fails without printing anything
    // still gives a non-empty string, and the comparison with "" fails.
    return rc == 0 ? std::string() : out + " (rc " + std::to_string(rc) + ")";
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// ---- PNG ----
struct png_run {
  // Return codes of the calls, zero for success. The sizes below are read from SetParameter's
  // output block and mean something only when param is zero.
  uint64_t open = 0, header = 0, param = 0, decode = 0;
  uint32_t width = 0, height = 0, comps = 0;
};

// Create, Open on a file (or a guest buffer), ReadHeader, SetParameter, DecodeData.
png_run png_decode_file(const std::string& guest_path, uint32_t space, uint64_t pitch = 0,
                        uint32_t buffer = 0, uint32_t buffer_size = 0, uint32_t pic = kPic) {
  // The whole sequence runs even when an early call fails, so tests of broken input also exercise
  // the later calls on a handle in that state. Callers check the returned codes themselves. The
  // checks in here are EXPECT because gtest's ASSERT macros need a function returning void.
  png_run r;
  EXPECT_EQ(tw_test_hle_call("cellPngDecCreate", {kMain, 0, 0}, kStack), 0u);
  uint32_t main = guest_read32(kMain);
  // The PNG source block is 28 bytes: the source kind at 0, a pointer to the path at 4, a 64-bit
  // file offset at 8, the file size at 16, the buffer address at 20 and the buffer size at 24.
  // Clearing it leaves offset and size zero, which reads the whole file.
  guest_fill(kSrc, 0, 28);
  // Kind 1 reads from guest memory and kind 0 from a file. A buffer address of zero therefore
  // selects the file.
  guest_write32(kSrc, buffer ? 1 : 0);
  tw_test_put_string(kPath, guest_path);
  guest_write32(kSrc + 4, kPath);
  guest_write32(kSrc + 20, buffer);
  guest_write32(kSrc + 24, buffer_size);
  r.open = tw_test_hle_call("cellPngDecOpen", {main, kSub, kSrc, 0}, kStack);
  uint32_t sub = guest_read32(kSub);
  r.header = tw_test_hle_call("cellPngDecReadHeader", {main, sub, kHdr}, kStack);
  guest_fill(kIn, 0, 28);
  // The wanted output colour space is the word at 8 of the input block. In these tests 1 gives one
  // byte per pixel, 2 gives three, and 10 and 20 give four.
  guest_write32(kIn + 8, space);
  r.param = tw_test_hle_call("cellPngDecSetParameter", {main, sub, kIn, kOut}, kStack);
  r.width = guest_read32(kOut + 8);
  r.height = guest_read32(kOut + 12);
  r.comps = guest_read32(kOut + 16);
  // The control block's first 64-bit value is the distance in bytes between output rows; zero asks
  // for rows packed without gaps.
  guest_write64(kCtl, pitch);
  r.decode = tw_test_hle_call("cellPngDecDecodeData", {main, sub, pic, kCtl, kRes}, kStack);
  // At most four main handles exist at a time, so without this a loop over many pictures would run
  // out at the fifth Create.
  tw_test_hle_call("cellPngDecDestroy", {main}, kStack);
  return r;
}

// Each row names a fixture, the colour space asked for and the bytes per pixel that should result.
// The same file appears with several spaces to cover conversions, such as rgba.png reduced to
// three bytes by dropping to space 2.
TEST_F(Pictures, png_every_colour_type_decodes_as_pillow_does) {
  struct row {
    const char* file;
    uint32_t space, comps;
  } rows[] = {{"gray.png", 1, 1},  {"gray.png", 10, 4}, {"ga.png", 10, 4},   {"rgb.png", 2, 3},
              {"rgba.png", 10, 4}, {"rgba.png", 2, 3},  {"pal.png", 10, 4},  {"trns.png", 10, 4},
              {"g16.png", 1, 1},   {"interlaced.png", 2, 3}};
  for (const row& c : rows) {
    SCOPED_TRACE(std::string(c.file) + " space " + std::to_string(c.space));
    png_run r = png_decode_file(std::string("/pics/") + c.file, c.space);
    ASSERT_EQ(r.decode, 0u);
    // The PNG result block keeps its status at 12: 0 after a finished decode, 1 after a failed
    // one.
    EXPECT_EQ(guest_read32(kRes + 12), 0u);
    ASSERT_EQ(r.comps, c.comps);
    // The byte count follows from the reported output, not from the file: rgb.png in space 2 gives
    // 37 x 23 x 3 = 2553 bytes. A wrong size from SetParameter thus also fails the comparison.
    EXPECT_EQ(oracle("png " + tw_sh_quote(file(c.file)) + " " + std::to_string(c.comps),
                     guest_bytes(kPic, size_t(r.width) * r.height * r.comps)),
              "");
  }
}

TEST_F(Pictures, png_header_and_out_parameters_follow_the_components) {
  png_run r = png_decode_file("/pics/ga.png", 9);
  EXPECT_EQ(r.header, 0u);
  // Two components: colour space 9 in the header; 9 asked yields RGBA (10).
  EXPECT_EQ(guest_read32(kHdr), 37u);
  EXPECT_EQ(guest_read32(kHdr + 4), 23u);
  EXPECT_EQ(guest_read32(kHdr + 8), 2u);
  EXPECT_EQ(guest_read32(kHdr + 12), 9u);
  EXPECT_EQ(guest_read32(kHdr + 16), 8u);
  // The output block begins with the row size in bytes as a 64-bit value, here 37 x 4 = 148. The
  // word at 32 is the whole picture, 148 x 23 = 3404.
  EXPECT_EQ(guest_read64(kOut), 37u * 4);
  EXPECT_EQ(guest_read32(kOut + 16), 4u);
  EXPECT_EQ(guest_read32(kOut + 28), 10u);
  EXPECT_EQ(guest_read32(kOut + 32), 37u * 4 * 23);
  // 20: alpha first.
  r = png_decode_file("/pics/rgba.png", 20);
  ASSERT_EQ(r.decode, 0u);
  std::vector<uint8_t> px = guest_bytes(kPic, 37 * 23 * 4);
  std::vector<uint8_t> rgba(px.size());
  for (size_t i = 0; i < px.size(); i += 4) {
    // The oracle expects RGBA, so each pixel is rotated by one byte: A R G B in guest memory
    // becomes R G B A.
    rgba[i] = px[i + 1], rgba[i + 1] = px[i + 2], rgba[i + 2] = px[i + 3], rgba[i + 3] = px[i];
  }
  EXPECT_EQ(oracle("png " + tw_sh_quote(file("rgba.png")) + " 4", rgba), "");
}

TEST_F(Pictures, png_pitch_below_the_row_is_the_row_and_a_wider_one_keeps_the_gaps) {
  // Both pitches are smaller than a row of 37 x 3 = 111 bytes, so the rows must come out packed,
  // 111 bytes apart.
  for (uint64_t pitch : {uint64_t(0), uint64_t(5)}) {
    png_run r = png_decode_file("/pics/rgb.png", 2, pitch);
    ASSERT_EQ(r.decode, 0u);
    EXPECT_EQ(oracle("png " + tw_sh_quote(file("rgb.png")) + " 3", guest_bytes(kPic, 37 * 23 * 3)), "");
  }
  // Fills the full 200 x 23 bytes first, so that any byte written between rows can be seen
  // afterwards.
  guest_fill(kPic, 0xEE, 200 * 23);
  png_run r = png_decode_file("/pics/rgb.png", 2, 200);
  ASSERT_EQ(r.decode, 0u);
  std::vector<uint8_t> rows;
  for (uint32_t y = 0; y < 23; ++y) {
    std::vector<uint8_t> line = guest_bytes(kPic + y * 200, 200);
    // The first 111 bytes of each 200 are pixels and are gathered into a packed picture for the
    // oracle. The other 89 must still hold the fill value.
    rows.insert(rows.end(), line.begin(), line.begin() + 111);
    for (size_t i = 111; i < 200; ++i) ASSERT_EQ(line[i], 0xEE) << "gap of row " << y;
  }
  EXPECT_EQ(oracle("png " + tw_sh_quote(file("rgb.png")) + " 3", rows), "");
}

TEST_F(Pictures, png_handles_are_lowest_first_and_sub_handles_are_shared) {
  // Handles count up from 0, and four is the limit: the fifth Create below fails. The third
  // argument is an address that receives an extra word; other calls pass 0 there.
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(call("cellPngDecCreate", {kMain, 0, kOut}), 0u);
    EXPECT_EQ(guest_read32(kMain), i);
  }
  EXPECT_EQ(guest_read32(kOut), 0x00010000u);
  EXPECT_EQ(call("cellPngDecCreate", {kMain, 0, 0}), sext(0x80611205));
  // Freeing handle 2 while 0, 1 and 3 stay in use shows that the next Create takes the lowest free
  // number, 2, and not the next unused one. A second Destroy of the same handle is an error.
  EXPECT_EQ(call("cellPngDecDestroy", {2}), 0u);
  EXPECT_EQ(call("cellPngDecDestroy", {2}), sext(0x80611203));
  ASSERT_EQ(call("cellPngDecCreate", {kMain, 0, 0}), 0u);
  EXPECT_EQ(guest_read32(kMain), 2u);
  guest_fill(kSrc, 0, 28);
  // A zero buffer address and size are enough here, since Open does not read the source.
  guest_write32(kSrc, 1);
  uint32_t subs[3];
  for (int i = 0; i < 3; ++i) {
    // The first two sub-handles belong to main 0 and the third to main 1. The third is still
    // numbered 2, so numbering runs on across the main handles.
    ASSERT_EQ(call("cellPngDecOpen", {uint64_t(i < 2 ? 0 : 1), kSub, kSrc, 0}), 0u);
    subs[i] = guest_read32(kSub);
  }
  EXPECT_EQ(subs[2], 2u);
  EXPECT_EQ(call("cellPngDecDestroy", {0}), 0u);
  EXPECT_EQ(call("cellPngDecClose", {1, 2}), 0u);   // main 1's sub-handle stayed open
  // Sub-handle 0 belonged to main 0, which was destroyed above.
  EXPECT_EQ(call("cellPngDecClose", {0, 0}), sext(0x80611204));
  EXPECT_EQ(call("cellPngDecOpen", {0, kSub, kSrc, 0}), sext(0x80611204));  // main 0 is gone
  // A zero address for the returned sub-handle gives a different code from an unknown main handle.
  EXPECT_EQ(call("cellPngDecOpen", {1, 0, kSrc, 0}), sext(0x80611203));
}

TEST_F(Pictures, png_file_offset_and_size_pick_the_bytes_read) {
  std::vector<char> bytes(100, 'x');
  std::ofstream(file("hundred.bin"), std::ios::binary).write(bytes.data(), 100);
  struct row {
    uint64_t offset;
    uint32_t size;
    const char* line;
  } rows[] = {{100, 0, "File is empty or offset past end"}, {40, 0, "Loaded 60 bytes"}, {40, 80, "Loaded 60 bytes"},
              {40, 20, "Loaded 20 bytes"}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(call("cellPngDecCreate", {kMain, 0, 0}), 0u);
    guest_fill(kSrc, 0, 28);
    tw_test_put_string(kPath, "/pics/hundred.bin");
    guest_write32(kSrc + 4, kPath);
    guest_write64(kSrc + 8, c.offset);
    guest_write32(kSrc + 16, c.size);
    ASSERT_EQ(call("cellPngDecOpen", {0, kSub, kSrc, kRes}), 0u);
    // Capturing starts after Open, so the loading message found below must have been printed by
    // ReadHeader.
    testing::internal::CaptureStdout();
    uint64_t r = call("cellPngDecReadHeader", {0, guest_read32(kSub), kHdr});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // Not a PNG: the header query fails after a load, the load itself fails before.
    EXPECT_EQ(r, sext(c.offset == 100 ? 0x80611207 : 0x80611201));
    // Releases handle 0 so that the next row's Create returns it again; the calls above name it
    // literally.
    EXPECT_EQ(call("cellPngDecDestroy", {0}), 0u);
  }
}

TEST_F(Pictures, png_order_and_source_errors_write_nothing) {
  ASSERT_EQ(call("cellPngDecCreate", {kMain, 0, 0}), 0u);
  guest_fill(kSrc, 0, 28);
  tw_test_put_string(kPath, "/pics/missing.png");
  guest_write32(kSrc + 4, kPath);
  ASSERT_EQ(call("cellPngDecOpen", {0, kSub, kSrc, 0}), 0u);  // nothing is read at Open
  // The missing file shows up only now, at the first call that needs its bytes.
  EXPECT_EQ(call("cellPngDecReadHeader", {0, 0, kHdr}), sext(0x80611207));
  // Frees sub-handle 0, so that the next Open hands out 0 again and the literal zeros below stay
  // right.
  call("cellPngDecClose", {0, 0});
  tw_test_put_string(kPath, "/pics/rgb.png");
  ASSERT_EQ(call("cellPngDecOpen", {0, kSub, kSrc, 0}), 0u);
  ASSERT_EQ(call("cellPngDecReadHeader", {0, 0, kHdr}), 0u);
  // Known bytes in the result block and the picture make a stray write visible after the refused
  // call.
  guest_fill(kRes, 0x55, 16);
  guest_fill(kPic, 0x55, 64);
  // The header has been read but SetParameter has not been called, so there is no output format
  // yet. The call is refused as out of order and leaves even the status word untouched.
  EXPECT_EQ(call("cellPngDecDecodeData", {0, 0, kPic, 0, kRes}), sext(0x80611204));
  EXPECT_EQ(guest_read32(kRes + 12), 0x55555555u);
  EXPECT_EQ(guest_read32(kPic), 0x55555555u);
  // Sub-handle 8 was never opened, while the next call has a valid handle but no input block. The
  // two cases give different codes.
  EXPECT_EQ(call("cellPngDecSetParameter", {0, 8, kIn, kOut}), sext(0x80611204));
  EXPECT_EQ(call("cellPngDecSetParameter", {0, 0, 0, kOut}), sext(0x80611203));
}

TEST_F(Pictures, png_hostile_inputs_answer_errors_and_leave_memory_alone) {
  std::ifstream in(file("rgb.png"), std::ios::binary);
  std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), {});
  // The first chunk after IHDR claims 2 GiB: a decoding failure before any decode.
  std::vector<uint8_t> bomb(png.begin(), png.begin() + 33);
  // The length is 0x7FFFFFF0, 16 below 2^31, yet only two bytes of data follow. ReadHeader still
  // succeeds because IHDR is whole; the failure belongs to DecodeData.
  const uint8_t idat[] = {0x7F, 0xFF, 0xFF, 0xF0, 'I', 'D', 'A', 'T', 0x78, 0x9C};
  bomb.resize(33 + sizeof idat);
  std::memcpy(bomb.data() + 33, idat, sizeof idat);
  constexpr uint32_t kBuf = 0x00B00000;
  guest_write_bytes(kBuf, bomb.data(), bomb.size());
  png_run r = png_decode_file("", 2, 0, kBuf, uint32_t(bomb.size()));
  EXPECT_EQ(r.header, 0u);
  EXPECT_EQ(r.decode, sext(0x80611202));
  EXPECT_EQ(guest_read32(kRes + 12), 1u);

  // Pictures that would run past the guest space: refused, nothing written.
  constexpr uint32_t kSentinel = 0xFFFFF000;
  guest_fill(kSentinel, 0xA5, 0x1000);
  // The picture needs 2553 bytes but only 256 remain above 0xFFFFFF00.
  r = png_decode_file("/pics/rgb.png", 2, 0, 0, 0, 0xFFFFFF00);
  EXPECT_EQ(r.decode, sext(0x80611203));
  // Here the start address is fine and the pitch of 2^40 is the problem: the second row would
  // already lie outside 32 bits. Size arithmetic done in 32 bits would wrap this pitch to zero.
  r = png_decode_file("/pics/rgb.png", 2, uint64_t(1) << 40, 0, 0, 0x00C00000);
  EXPECT_EQ(r.decode, sext(0x80611203));
  std::vector<uint8_t> sentinel = guest_bytes(kSentinel, 0x1000);
  EXPECT_TRUE(std::all_of(sentinel.begin(), sentinel.end(), [](uint8_t b) { return b == 0xA5; }));

  // A 30000 x 30000 header: refused before anything is allocated for it.
  std::vector<uint8_t> huge(png.begin(), png.end());
  const uint8_t dims[8] = {0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30};
  // IHDR's data starts at 16, after the signature, the length and the type, with width first and
  // then height. 0x7530 is 30000.
  std::memcpy(huge.data() + 16, dims, 8);
  guest_write_bytes(kBuf, huge.data(), huge.size());
  r = png_decode_file("", 10, 0, kBuf, uint32_t(huge.size()), 0x40000000);
  EXPECT_EQ(r.header, sext(0x80611201));
  EXPECT_NE(r.decode, 0u);

  // A buffer source outside the guest space, a traversal and an over-long path.
  EXPECT_EQ(png_decode_file("", 2, 0, 0xFFFFFF00, 0x1000).header, sext(0x80611207));
  EXPECT_EQ(png_decode_file("/pics/../../etc/passwd", 2).header, sext(0x80611207));
  testing::internal::CaptureStdout();
  // The name is longer than the translation accepts. The call must report it as a source that
  // cannot be opened, with the message checked below.
  r = png_decode_file("/pics/" + std::string(1100, 'a') + ".png", 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.header, sext(0x80611207));
  EXPECT_NE(out.find("Cannot translate path"), std::string::npos);

  // Mutated files through the whole call order: errors or pictures, never a fault.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> m = png;
    // Flips one bit at each of four random places.
    for (int k = 0; k < 4; ++k) m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
    // Every tenth file is also cut at a random length, which may be zero. The results are ignored,
    // since either outcome is allowed.
    if (i % 10 == 0) m.resize(rng() % m.size());
    guest_write_bytes(kBuf, m.data(), m.size());
    png_decode_file("", 10, 0, kBuf, uint32_t(m.size()));
  }
}

TEST_F(Pictures, png_encoder_reports_the_stream_size_of_the_rgba_picture) {
  constexpr uint32_t kCfg = 0x00A02000, kPx = 0x00B00000;
  // The encoder's settings: width at 0, height at 4 and pixel format at 8, where 0 is ARGB and 1
  // is RGBA.
  guest_fill(kCfg, 0, 32);
  guest_write32(kCfg, 8);
  guest_write32(kCfg + 4, 4);
  guest_write32(kCfg + 8, 0);  // ARGB
  std::vector<uint8_t> argb(8 * 4 * 4), rgba(argb.size());
  // Since 37 is odd, the 128 values are all different modulo 256, so a swapped channel or a
  // shifted row cannot go unnoticed.
  for (size_t i = 0; i < argb.size(); ++i) argb[i] = uint8_t(i * 37);
  for (size_t i = 0; i < argb.size(); i += 4)
    rgba[i] = argb[i + 1], rgba[i + 1] = argb[i + 2], rgba[i + 2] = argb[i + 3], rgba[i + 3] = argb[i];
  guest_write_bytes(kPx, argb.data(), argb.size());
  ASSERT_EQ(call("cellPngEncCreate", {kCfg, kMain}), 0u);
  ASSERT_EQ(call("cellPngEncEncode", {guest_read32(kMain), kPx, kRes}), 0u);
  int len = 0;
  // The guest call reports a stream size, and this direct call on the reordered pixels gives the
  // size to expect. They agree only if the guest call puts the channels in RGBA order or happens
  // to reach the same length; the pixel check below is made on this direct stream.
  uint8_t* stream = png_encode(rgba.data(), 8, 4, 4, &len);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(guest_read32(kRes), 0u);
  EXPECT_EQ(guest_read32(kRes + 8), uint32_t(len));
  // The stream passes pngcheck and decodes back to the RGBA pixels.
  std::ofstream(file("enc.png"), std::ios::binary).write(reinterpret_cast<const char*>(stream), len);
  image_info info;
  std::string why;
  uint8_t* back = png_decode(stream, size_t(len), 4, &info, &why);
  ASSERT_NE(back, nullptr) << why;
  EXPECT_EQ(std::vector<uint8_t>(back, back + rgba.size()), rgba);
  // Both buffers come from the codec functions and are released with image_free by the caller. The
  // comparison above copied the pixels, so nothing uses them afterwards.
  image_free(back);
  image_free(stream);
  std::string log;
  EXPECT_EQ(tw_test_run("pngcheck " + tw_sh_quote(file("enc.png")), &log), 0) << log;
  // The picture needs 128 bytes and only 16 remain at this address. The next call uses a handle
  // that was never created; both give the same code.
  EXPECT_EQ(call("cellPngEncEncode", {guest_read32(kMain), 0xFFFFFFF0, kRes}), sext(0x80611202));
  EXPECT_EQ(call("cellPngEncEncode", {3, kPx, kRes}), sext(0x80611202));
}

// ---- JPEG ----
struct jpg_run {
  // Return codes of the calls, as for PNG. The sizes come from SetParameter's output block, which
  // has them at the same offsets.
  uint64_t header = 0, param = 0, decode = 0;
  uint32_t width = 0, height = 0, comps = 0;
};
jpg_run jpg_decode_file(const std::string& guest_path, uint32_t space, uint32_t divisor = 0) {
  jpg_run r;
  EXPECT_EQ(tw_test_hle_call("cellJpgDecCreate", {kMain, 0, 0}, kStack), 0u);
  uint32_t main = guest_read32(kMain);
  // The JPEG source block is 1064 bytes and holds the path itself at 4, where the PNG block has a
  // pointer. For a memory source the 64-bit address is at 1048 and the size at 1056.
  guest_fill(kSrc, 0, 1064);
  // At most 1024 bytes are copied, so a long name cannot spill into the fields behind it. No
  // terminator is written: the cleared block supplies it for shorter names.
  guest_write_bytes(kSrc + 4, guest_path.c_str(), std::min<size_t>(guest_path.size(), 1024));
  EXPECT_EQ(tw_test_hle_call("cellJpgDecOpen", {main, kSub, kSrc, 0}, kStack), 0u);
  uint32_t sub = guest_read32(kSub);
  r.header = tw_test_hle_call("cellJpgDecReadHeader", {main, sub, kHdr}, kStack);
  guest_fill(kIn, 0, 20);
  guest_write32(kIn + 8, space);
  // The word at 12 asks for a reduced picture: both sides are divided by it, and 0 counts as 1.
  guest_write32(kIn + 12, divisor);
  r.param = tw_test_hle_call("cellJpgDecSetParameter", {main, sub, kIn, kOut}, kStack);
  r.width = guest_read32(kOut + 8);
  r.height = guest_read32(kOut + 12);
  r.comps = guest_read32(kOut + 16);
  // Unlike PNG there is no control block, so the rows are packed.
  r.decode = tw_test_hle_call("cellJpgDecDecodeData", {main, sub, kPic, kRes}, kStack);
  tw_test_hle_call("cellJpgDecDestroy", {main}, kStack);
  return r;
}

TEST_F(Pictures, jpeg_decodes_as_djpeg_does) {
  struct row {
    const char* file;
    uint32_t space, comps;
  } rows[] = {{"baseline.jpg", 2, 3}, {"progressive.jpg", 2, 3}, {"gray.jpg", 1, 1}, {"444.jpg", 2, 3},
              {"restart.jpg", 2, 3},  {"cmyk.jpg", 2, 3},        {"baseline.jpg", 10, 4}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.file);
    jpg_run r = jpg_decode_file(std::string("/pics/") + c.file, c.space);
    ASSERT_EQ(r.decode, 0u);
    // The JPEG status is the first word of the result block, not the one at 12 as for PNG.
    EXPECT_EQ(guest_read32(kRes), 0u);
    ASSERT_EQ(r.comps, c.comps);
    EXPECT_EQ(oracle("jpeg " + tw_sh_quote(file(c.file)) + " " + std::to_string(c.comps),
                     guest_bytes(kPic, size_t(r.width) * r.height * r.comps)),
              "");
  }
}

TEST_F(Pictures, jpeg_header_colour_spaces_and_divisors) {
  jpg_run r = jpg_decode_file("/pics/gray.jpg", 2);
  EXPECT_EQ(guest_read32(kHdr + 8), 1u);
  EXPECT_EQ(guest_read32(kHdr + 12), 1u);
  // Space 9 is answered differently from PNG: the output is reported as space 2 with three
  // components, where PNG turns 9 into 10 with four.
  r = jpg_decode_file("/pics/baseline.jpg", 9);
  EXPECT_EQ(guest_read32(kHdr + 8), 3u);
  EXPECT_EQ(guest_read32(kHdr + 12), 2u);
  EXPECT_EQ(r.comps, 3u);
  EXPECT_EQ(guest_read32(kOut + 24), 2u);
  r = jpg_decode_file("/pics/baseline.jpg", 20);
  EXPECT_EQ(r.comps, 4u);
  EXPECT_EQ(guest_read8(kPic), 255u);  // alpha first
  struct row {
    uint32_t divisor, w, h;
  } rows[] = {{4, 160, 120}, {0, 640, 480}, {1000, 1, 1}, {3, 213, 160}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.divisor);
    r = jpg_decode_file("/pics/vga.jpg", 2, c.divisor);
    EXPECT_EQ(r.width, c.w);
    EXPECT_EQ(r.height, c.h);
    // The divisor is reported as it was asked for, even when the size was held at 1; only 0 is
    // changed, to 1.
    EXPECT_EQ(guest_read32(kOut + 28), c.divisor ? c.divisor : 1);
    EXPECT_EQ(guest_read32(kOut + 32), c.w * 3 * c.h);
    ASSERT_EQ(r.decode, 0u);
    EXPECT_EQ(oracle("jpeg " + tw_sh_quote(file("vga.jpg")) + " 3 " +
                         std::to_string(c.divisor ? c.divisor : 1),
                     guest_bytes(kPic, size_t(c.w) * c.h * 3)),
              "");
  }
}

TEST_F(Pictures, jpeg_open_logs_before_its_checks_and_reads_the_inline_path) {
  ASSERT_EQ(call("cellJpgDecCreate", {kMain, 0, 0}), 0u);
  testing::internal::CaptureStdout();
  // With no source block there is no kind to print, so the log shows 4294967295, which is
  // 0xFFFFFFFF. The log line must appear although the call then fails.
  uint64_t no_source = call("cellJpgDecOpen", {0, kSub, 0, 0});
  uint64_t bad_main = call("cellJpgDecOpen", {3, kSub, kSrc, 0});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(no_source, sext(0x80611303));
  EXPECT_EQ(bad_main, sext(0x80611304));
  EXPECT_NE(out.find("[cellJpgDec] Open(main=0, srcSelect=4294967295)"), std::string::npos) << out;
  EXPECT_NE(out.find("[cellJpgDec] Open(main=3,"), std::string::npos) << out;
  // A pointer at +4 is not followed: the bytes there are the name.
  guest_fill(kSrc, 0, 1064);
  guest_write32(kSrc + 4, kPath);
  tw_test_put_string(kPath, "/pics/baseline.jpg");
  ASSERT_EQ(call("cellJpgDecOpen", {0, kSub, kSrc, 0}), 0u);
  EXPECT_EQ(call("cellJpgDecReadHeader", {0, guest_read32(kSub), kHdr}), sext(0x80611307));
}

TEST_F(Pictures, jpeg_hostile_files_fail_cleanly) {
  std::ifstream in(file("progressive.jpg"), std::ios::binary);
  std::vector<uint8_t> jpg((std::istreambuf_iterator<char>(in)), {});
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> m = jpg;
    for (int k = 0; k < 6; ++k) m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
    if (i % 10 == 0) m.resize(rng() % m.size());
    // The stream closes at the end of the statement, so the guest reads the complete file. It
    // replaces the previous round's file.
    std::ofstream(file("m.jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(m.data()), std::streamsize(m.size()));
    // The divisors 0 to 4 take turns, so reduced output is exercised on damaged data too.
    jpg_run r = jpg_decode_file("/pics/m.jpg", 10, i % 5);
    if (r.decode == 0) {
      EXPECT_EQ(guest_read32(kRes), 0u);
    }
  }
  // A picture past the guest space is refused before decoding.
  ASSERT_EQ(call("cellJpgDecCreate", {kMain, 0, 0}), 0u);
  guest_fill(kSrc, 0, 1064);
  tw_test_put_string(kSrc + 4, "/pics/vga.jpg");
  ASSERT_EQ(call("cellJpgDecOpen", {0, kSub, kSrc, 0}), 0u);
  ASSERT_EQ(call("cellJpgDecReadHeader", {0, 0, kHdr}), 0u);
  guest_fill(kIn, 0, 20);
  ASSERT_EQ(call("cellJpgDecSetParameter", {0, 0, kIn, kOut}), 0u);
  // Only 64 KiB remain above this address. The 640 x 480 picture needs 307200 bytes even at one
  // byte per pixel, so it cannot fit in any format.
  EXPECT_EQ(call("cellJpgDecDecodeData", {0, 0, 0xFFFF0000, kRes}), sext(0x80611303));
}

TEST_F(Pictures, jpeg_encoder_defaults_quality_and_its_writer_keeps_30_db) {
  constexpr uint32_t kCfg = 0x00A02000, kPx = 0x00B00000;
  // Clearing the settings leaves the quality at 0. Create logs that value unchanged, and Encode
  // must still produce a stream.
  guest_fill(kCfg, 0, 32);
  guest_write32(kCfg, 64);
  guest_write32(kCfg + 4, 48);
  guest_write32(kCfg + 8, 1);  // RGBA
  testing::internal::CaptureStdout();
  ASSERT_EQ(call("cellJpgEncCreate", {kCfg, kMain}), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellJpgEnc] Create(64x48, quality=0)"), std::string::npos) << out;
  std::vector<uint8_t> rgba(64 * 48 * 4), rgb(64 * 48 * 3);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = &rgba[size_t(y * 64 + x) * 4];
      // Smooth ramps that stay below 256 (at most 252, 235 and 220), so there are no sharp wraps
      // for JPEG to blur. The alpha byte is left out of the rgb copy that the comparison uses.
      p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 5), p[2] = uint8_t((x + y) * 2), p[3] = 0x80;
      std::memcpy(&rgb[size_t(y * 64 + x) * 3], p, 3);
    }
  guest_write_bytes(kPx, rgba.data(), rgba.size());
  ASSERT_EQ(call("cellJpgEncEncode", {0, kPx, kRes}), 0u);
  EXPECT_GT(guest_read32(kRes + 8), 100u);
  // The writer at q90 against djpeg's decode of it.
  std::vector<uint8_t> stream;
  // The writer hands over its output in pieces. The callback appends each one to the vector passed
  // as its context pointer, so the stream is complete when the call returns.
  ASSERT_TRUE(jpeg_encode(
      [](void* c, void* d, int n) {
        auto* v = static_cast<std::vector<uint8_t>*>(c);
        v->insert(v->end(), static_cast<uint8_t*>(d), static_cast<uint8_t*>(d) + n);
      },
      &stream, 64, 48, 3, rgb.data(), 90));
  std::ofstream(file("enc.jpg"), std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
  std::string ppm;
  // The last 64 x 48 x 3 = 9216 bytes of djpeg's output are the pixels, so tail drops the text
  // header whatever its length. The -v option matters: without it od replaces repeated lines with
  // a star, and reading numbers would stop there.
  ASSERT_EQ(tw_test_run("djpeg -pnm " + tw_sh_quote(file("enc.jpg")) + " | tail -c " + std::to_string(rgb.size()) +
                            " | od -An -v -tu1",
                        &ppm),
            0);
  std::istringstream is(ppm);
  double se = 0;
  for (size_t i = 0; i < rgb.size(); ++i) {
    int v;
    ASSERT_TRUE(is >> v);
    se += (v - rgb[i]) * (v - rgb[i]);
  }
  // Peak signal-to-noise ratio from the mean squared error. The limit of 30 dB corresponds to a
  // mean squared error of about 65, or roughly 8 levels per sample.
  double psnr = 10 * std::log10(255.0 * 255.0 / (se / double(rgb.size())));
  EXPECT_GE(psnr, 30.0);
  // The source picture is 64 x 48 x 4 = 12288 bytes, and only 4096 remain at this address.
  EXPECT_EQ(call("cellJpgEncEncode", {0, 0xFFFFF000, kRes}), sext(0x80611102));
}

// ---- GIF ----
TEST_F(Pictures, gif_first_frame_and_header_words_match_pillow_and_giftext) {
  // The expected header words come from the giftext tool's own reading of the file and the
  // expected pixels from the oracle, so neither depends on the decoder being tested.
  ASSERT_EQ(call("cellGifDecCreate", {kMain, 0, 0}), 0u);
  guest_fill(kSrc, 0, 1064);
  tw_test_put_string(kSrc + 4, "/pics/anim.gif");
  ASSERT_EQ(call("cellGifDecOpen", {0, kSub, kSrc, 0}), 0u);
  ASSERT_EQ(call("cellGifDecReadHeader", {0, 0, kHdr}), 0u);
  std::string text;
  ASSERT_EQ(tw_test_run("giftext " + tw_sh_quote(file("anim.gif")), &text), 0);
  unsigned w = 0, h = 0, res = 0, bits = 0, back = 0, aspect = 0;
  size_t at = text.find("Screen Size");
  ASSERT_NE(at, std::string::npos) << text;
  // All six numbers must be read. A different giftext wording fails here instead of leaving zeros
  // to be compared below.
  ASSERT_EQ(std::sscanf(text.c_str() + at,
                        "Screen Size - Width = %u, Height = %u. ColorResolution = %u, BitsPerPixel = %u, "
                        "BackGround = %u, Aspect = %u.",
                        &w, &h, &res, &bits, &back, &aspect),
            6)
      << text;
  EXPECT_EQ(guest_read32(kHdr), w);
  EXPECT_EQ(guest_read32(kHdr + 4), h);
  EXPECT_EQ(guest_read32(kHdr + 8), text.find("Has Global Color Map") != std::string::npos ? 1u : 0u);
  EXPECT_EQ(guest_read32(kHdr + 12), res);
  // giftext prints bits per pixel, while the header word holds the number of colours: 8 bits would
  // be 256.
  EXPECT_EQ(guest_read32(kHdr + 20), 1u << bits);
  EXPECT_EQ(guest_read32(kHdr + 24), back);
  EXPECT_EQ(guest_read32(kHdr + 28), aspect);
  guest_fill(kIn, 0, 12);
  ASSERT_EQ(call("cellGifDecSetParameter", {0, 0, kIn, kOut}), 0u);
  EXPECT_EQ(guest_read32(kOut + 20), 10u);  // 0 is reported as RGBA
  EXPECT_EQ(guest_read32(kOut + 24), 37u * 4 * 23);
  // A non-zero fill proves that both result words were really written as 0.
  guest_fill(kRes, 0x77, 8);
  ASSERT_EQ(call("cellGifDecDecodeData", {0, 0, kPic, kRes}), 0u);
  EXPECT_EQ(guest_read32(kRes), 0u);
  EXPECT_EQ(guest_read32(kRes + 4), 0u);
  EXPECT_EQ(oracle("gif " + tw_sh_quote(file("anim.gif")), guest_bytes(kPic, 37 * 23 * 4)), "");
}

TEST_F(Pictures, gif_header_parse_fallback_and_hostile_sizes) {
  constexpr uint32_t kBuf = 0x00B00000;
  // Runs one byte string through the whole call sequence as a memory source and returns
  // ReadHeader's code. The decode happens only when the caller passes somewhere to store its code.
  auto header = [&](const std::vector<uint8_t>& bytes, uint64_t* decode = nullptr) {
    guest_write_bytes(kBuf, bytes.data(), bytes.size());
    EXPECT_EQ(call("cellGifDecCreate", {kMain, 0, 0}), 0u);
    guest_fill(kSrc, 0, 1064);
    guest_write32(kSrc, 1);
    guest_write64(kSrc + 1048, kBuf);
    guest_write32(kSrc + 1056, uint32_t(bytes.size()));
    EXPECT_EQ(call("cellGifDecOpen", {0, kSub, kSrc, 0}), 0u);
    uint64_t r = call("cellGifDecReadHeader", {0, 0, kHdr});
    if (decode) {
      guest_fill(kIn, 0, 12);
      call("cellGifDecSetParameter", {0, 0, kIn, kOut});
      *decode = call("cellGifDecDecodeData", {0, 0, 0x00C00000, kRes});
    }
    // Frees handle 0, which the next use of this lambda expects to get again.
    call("cellGifDecDestroy", {0});
    return r;
  };
  // stb refuses a version it does not know; 13 bytes beginning with "GIF" still give a header.
  std::vector<uint8_t> screen = {'G', 'I', 'F', '9', '0', 'a', 0x20, 0x01, 0x10, 0x00, 0xF7, 0x03, 0x31};
  testing::internal::CaptureStdout();
  EXPECT_EQ(header(screen), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellGifDec]   288x16 (header parse)"), std::string::npos) << out;
  // Worked from the bytes above: 0x20 0x01 is 0x0120 = 288 with the low byte first, and 0x10 0x00
  // is 16. The flags byte 0xF7 gives a global colour map (top bit), colour resolution 7 + 1 = 8, a
  // clear sort bit and 2^(7+1) = 256 colours. The last two bytes are the background, 3, and the
  // aspect, 0x31.
  const uint32_t want[8] = {288, 16, 1, 8, 0, 256, 3, 0x31};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(guest_read32(kHdr + 4 * i), want[i]) << i;
  // Six bytes are too few for the 13-byte screen header. The 20 bytes in the next check are long
  // enough but do not begin with "GIF", and that has its own code.
  EXPECT_EQ(header({'G', 'I', 'F', '9', '0', 'a'}), sext(0x80611401));
  EXPECT_EQ(header(std::vector<uint8_t>(20, 'x')), sext(0x80611402));
  // 65535 x 65535: the 16 GiB picture is a failed decode before any decoding.
  std::ifstream in(file("anim.gif"), std::ios::binary);
  std::vector<uint8_t> gif((std::istreambuf_iterator<char>(in)), {});
  // Bytes 6 to 9 are the screen's width and height.
  gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;
  uint64_t decode = 0;
  header(gif, &decode);
  EXPECT_EQ(decode, sext(0x80611402));
}
}  // namespace

namespace {
// ---- pictures that ask for more than they are ----
std::vector<uint8_t> data_file(const char* name) {
  // A file that cannot be opened gives an empty vector, not an error, so callers check the size or
  // emptiness before using it.
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/tests/media/data/" + name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}
std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// A progressive JPEG whose frame header is changed to say 65000 x 65000 (empty when
// the file has no progressive frame header).
std::vector<uint8_t> jpeg_declaring_65000_square(const std::string& progressive) {
  std::vector<uint8_t> jpeg = read_all(progressive);
  static const uint8_t kSof2[2] = {0xFF, 0xC2};
  auto sof = std::search(jpeg.begin(), jpeg.end(), kSof2, kSof2 + 2);
  // Nine bytes are needed: marker 2, length 2, precision 1, height 2 and width 2. This also covers
  // a failed search, where the distance to the end is zero.
  if (jpeg.end() - sof < 9) return {};
  // 0xFDE8 is 65000. The sizes start at offset 5 of the segment, after marker, length and
  // precision.
  const uint8_t dims[4] = {0xFD, 0xE8, 0xFD, 0xE8};  // height, width
  std::copy(dims, dims + 4, sof + 5);
  return jpeg;
}

// The process's peak resident size so far, in bytes.
uint64_t peak_rss() {
  // VmHWM is the kernel's high-water mark in kB. It never falls while the process runs normally,
  // so the difference of two readings is the growth past the earlier peak. stoull skips the
  // leading blanks and stops at the unit. The result is 0 when the line is absent.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

void put_be32(std::vector<uint8_t>& b, uint32_t v) {
  // PNG integers and the zlib checksum are stored with the highest byte first.
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void png_chunk(std::vector<uint8_t>& b, const char* type, const std::vector<uint8_t>& body) {
  put_be32(b, uint32_t(body.size()));
  // Remembered after the length has been written, because a chunk's CRC covers its type and data
  // but not its length.
  size_t at = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body.begin(), body.end());
  put_be32(b, uint32_t(crc32(0, b.data() + at, uInt(b.size() - at))));
}
// A PNG of the given header whose IDAT holds the zlib stream.
std::vector<uint8_t> png_file(uint32_t w, uint32_t h, uint8_t color, const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  // Bit depth 8, the colour type, then the standard compression and filter methods and no
  // interlacing.
  ihdr.insert(ihdr.end(), {8, color, 0, 0, 0});
  png_chunk(b, "IHDR", ihdr);
  png_chunk(b, "IDAT", stream);
  png_chunk(b, "IEND", {});
  return b;
}
// A zlib stream of 2^30 zero bytes in about 1 MB: after a full flush deflate starts
// afresh, so the block of one MiB repeats unchanged.
std::vector<uint8_t> gib_of_zeros() {
  // One MiB of zeros shrinks to about a kilobyte, so the 64 KiB output buffer holds a flushed
  // segment with plenty to spare.
  std::vector<uint8_t> zeros(1 << 20, 0), seg(1 << 16);
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  auto flushed = [&] {
    z.next_in = zeros.data();
    z.avail_in = uInt(zeros.size());
    z.next_out = seg.data();
    z.avail_out = uInt(seg.size());
    // A full flush ends on a byte boundary and forgets earlier input. That is what allows the
    // resulting block to be repeated by plain copying.
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    return std::vector<uint8_t>(seg.data(), z.next_out);
  };
  // The first segment starts with the two-byte zlib header and the second does not. The
  // declarators are evaluated in order, so swapping them would put the header in the wrong one.
  std::vector<uint8_t> first = flushed(), block = flushed();
  deflateEnd(&z);
  // Confirms that the two segments are equal apart from the header, which the copying below relies
  // on.
  EXPECT_TRUE(std::equal(block.begin(), block.end(), first.begin() + 2));
  std::vector<uint8_t> s(first.begin(), first.begin() + 2);
  for (int i = 0; i < 1024; ++i) s.insert(s.end(), block.begin(), block.end());
  s.insert(s.end(), {0x03, 0x00});                       // the final, empty block
  // With only zero bytes the low sum stays 1 and the high sum grows by 1 per byte, giving 2^30 mod
  // 65521 = 49197. The stored value is 0xC02D0001.
  put_be32(s, uint32_t((1u << 30) % 65521) << 16 | 1);   // adler-32 of zeros
  return s;
}

// One decoder's calls on a buffer source in guest memory.
struct pic_lib {
  const char* name;  // "Png", "Jpg" or "Gif"
  // The code this decoder returns when decoding fails; the three libraries use different ones.
  uint32_t decode_failed;
};
struct pic_run {
  uint64_t header = 0, param = 0, decode = 0;
  uint32_t width = 0, height = 0, status = 0;
  std::string out;
};
constexpr uint32_t kBuf = 0x10000000;  // past the largest picture written at kPic
pic_run decode_buffer(const pic_lib& lib, const std::vector<uint8_t>& bytes, uint32_t space) {
  // The three libraries differ only in the name, so "cell", "Png" and "Dec" plus an operation such
  // as "Open" make the full call name.
  const std::string n = std::string("cell") + lib.name + "Dec";
  const bool png = std::string(lib.name) == "Png", gif = std::string(lib.name) == "Gif";
  auto call = [&](const char* op, std::initializer_list<uint64_t> args) {
    return tw_test_hle_call((n + op).c_str(), args, kStack);
  };
  guest_write_bytes(kBuf, bytes.data(), bytes.size());
  pic_run r;
  EXPECT_EQ(call("Create", {kMain, 0, 0}), 0u);
  uint32_t main = guest_read32(kMain);
  // Clears the larger JPEG and GIF block for all three; PNG's 28 bytes lie inside it.
  guest_fill(kSrc, 0, 1064);
  if (png) {
    guest_write32(kSrc, 1);
    guest_write32(kSrc + 20, kBuf);
    guest_write32(kSrc + 24, uint32_t(bytes.size()));
  } else {
    guest_write32(kSrc, 1);
    guest_write64(kSrc + 1048, kBuf);
    guest_write32(kSrc + 1056, uint32_t(bytes.size()));
  }
  EXPECT_EQ(call("Open", {main, kSub, kSrc, 0}), 0u);
  uint32_t sub = guest_read32(kSub);
  r.header = call("ReadHeader", {main, sub, kHdr});
  guest_fill(kIn, 0, 28);
  // GIF keeps the colour space at 4 of its input block; the other two have it at 8.
  guest_write32(kIn + (gif ? 4 : 8), space);
  r.param = call("SetParameter", {main, sub, kIn, kOut});
  r.width = guest_read32(kOut + 8);
  r.height = guest_read32(kOut + 12);
  // The fill is neither 0 nor 1, so the status read below must have been written by DecodeData.
  guest_fill(kRes, 0x55, 16);
  testing::internal::CaptureStdout();
  // Only PNG takes a control block. The 0 passed for it means no pitch, so its rows are packed.
  r.decode = png ? call("DecodeData", {main, sub, kPic, 0, kRes}) : call("DecodeData", {main, sub, kPic, kRes});
  r.out = testing::internal::GetCapturedStdout();
  // The status word sits at a different place in each result block: 12 for PNG, 4 for GIF and 0
  // for JPEG.
  r.status = guest_read32(kRes + (png ? 12 : gif ? 4 : 0));
  call("Destroy", {main});
  return r;
}

TEST_F(Pictures, pictures_declared_past_the_limit_are_failed_decodes_without_their_memory) {
  std::vector<uint8_t> jpeg = jpeg_declaring_65000_square(file("progressive.jpg"));
  ASSERT_FALSE(jpeg.empty());
  struct row {
    pic_lib lib;
    std::vector<uint8_t> bytes;
    uint32_t width, height;
  } rows[] = {
      {{"Jpg", 0x80611302}, jpeg, 65000, 65000},
      {{"Gif", 0x80611402}, data_file("gif-35-bytes-23170x23170.gif"), 23170, 23170},
      {{"Png", 0x80611202}, png_file(1, 1, 6, gib_of_zeros()), 1, 1},  // its IDAT inflates to 1 GiB
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.lib.name);
    ASSERT_FALSE(c.bytes.empty());
    // Read after the inputs have been built, so their own memory does not count towards the
    // growth.
    const uint64_t before = peak_rss();
    pic_run r = decode_buffer(c.lib, c.bytes, 10);
    // The header and the parameters still tell the declared size.
    EXPECT_EQ(r.header, 0u);
    EXPECT_EQ(guest_read32(kHdr), c.width);
    EXPECT_EQ(guest_read32(kHdr + 4), c.height);
    EXPECT_EQ(r.param, 0u);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
    EXPECT_EQ(r.decode, sext(c.lib.decode_failed));
    EXPECT_EQ(r.status, 1u);
    EXPECT_NE(r.out.find(std::string("[cell") + c.lib.name + "Dec] stbi_load failed: "), std::string::npos) << r.out;
    // A decoder that allocated any of these pictures and touched the memory would pass 64 MiB by
    // far.
    EXPECT_LT(peak_rss() - before, uint64_t(64) << 20);
  }
}

// Encoders may leave bytes after the last row in the image data; readers take the rows
// and ignore the rest, so a little more than the header implies still decodes.
TEST_F(Pictures, png_with_image_data_a_little_past_its_picture_decodes_as_pillow_does) {
  // 17 is exactly one more row, a filter byte and 16 bytes of pixels; the others are a single byte
  // and much more than the picture's own 68.
  for (size_t extra : {size_t(1), size_t(17), size_t(4096)}) {
    SCOPED_TRACE(extra);
    std::vector<uint8_t> raw;
    for (uint8_t y = 0; y < 4; ++y) {
      raw.push_back(0);  // no filter
      for (uint8_t x = 0; x < 16; ++x) raw.push_back(uint8_t(y * 61 + x * 13 + 7));
    }
    // 0x5A is not one of PNG's filter types (0 to 4), so these bytes would be invalid if they were
    // taken as another row.
    raw.resize(raw.size() + extra, 0x5A);
    // compress2 takes the buffer's capacity in len and leaves the real length there, which is why
    // the vector is cut afterwards.
    uLongf len = compressBound(uLong(raw.size()));
    std::vector<uint8_t> stream(len);
    ASSERT_EQ(compress2(stream.data(), &len, raw.data(), uLong(raw.size()), 9), Z_OK);
    stream.resize(len);
    std::vector<uint8_t> png = png_file(4, 4, 6, stream);
    pic_run r = decode_buffer({"Png", 0x80611202}, png, 10);
    EXPECT_EQ(r.decode, 0u) << r.out;
    EXPECT_EQ(r.status, 0u);
    std::ofstream(file("extra.png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    EXPECT_EQ(oracle("png " + tw_sh_quote(file("extra.png")) + " 4", guest_bytes(kPic, 4 * 4 * 4)), "");
  }
}

// The limit is 8192 x 8192 RGBA of declared size, whatever the output form: a gray
// picture of 8192 x 8193 (64 MiB of output) is refused, one of 8192 x 8192 decodes.
TEST_F(Pictures, picture_limit_is_on_the_declared_size) {
  struct row {
    uint32_t width, height;
    bool decodes;
  } rows[] = {{8192, 8192, true}, {8192, 8193, false}, {8193, 8192, false}, {65536, 1024, true}};
  for (const row& c : rows) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // One filter byte and one gray byte per pixel in each row, all zero: a black picture without
    // filtering.
    std::vector<uint8_t> raw(size_t(c.height) * (c.width + 1), 0);
    uLongf len = compressBound(uLong(raw.size()));
    std::vector<uint8_t> stream(len);
    ASSERT_EQ(compress2(stream.data(), &len, raw.data(), uLong(raw.size()), 1), Z_OK);
    stream.resize(len);
    // Tells the outcomes apart: a decoded black picture turns these bytes to 0, and a refused one
    // leaves them at 0x33.
    guest_fill(kPic, 0x33, 16);
    pic_run r = decode_buffer({"Png", 0x80611202}, png_file(c.width, c.height, 0, stream), 1);
    ASSERT_EQ(r.header, 0u);
    EXPECT_EQ(guest_read32(kHdr), c.width);
    if (c.decodes) {
      EXPECT_EQ(r.decode, 0u) << r.out;
      EXPECT_EQ(r.status, 0u);
      EXPECT_EQ(guest_read32(kPic), 0u);
    } else {
      EXPECT_EQ(r.decode, sext(0x80611202));
      EXPECT_EQ(r.status, 1u);
      EXPECT_NE(r.out.find("[cellPngDec] stbi_load failed: image too large"), std::string::npos) << r.out;
      EXPECT_EQ(guest_read32(kPic), 0x33333333u);
    }
  }
}

// The lengths of a PNG stream's IDAT chunks, in order.
std::vector<uint32_t> idat_lengths(const uint8_t* p, size_t n) {
  std::vector<uint32_t> out;
  // Starts behind the 8-byte signature. Twelve bytes are the smallest chunk: length, type and CRC.
  // Testing n first keeps n - 12 from wrapping round on very short input.
  for (size_t at = 8; n >= 12 && at <= n - 12;) {
    uint32_t len = uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
    if (std::memcmp(p + at + 4, "IDAT", 4) == 0) out.push_back(len);
    // Compares with what is left instead of adding to the position, so a huge length cannot
    // overflow. The length of a cut-off IDAT has already been recorded by then.
    if (len > n - at - 12) break;
    at += 12 + size_t(len);
  }
  return out;
}
// Global because the decoder's hook is a plain function and cannot carry a test's own state. Clear
// it before use.
std::vector<std::vector<uint32_t>> g_decoder_idats;  // per stream handed to the decoder
void note_decoder_idats(const uint8_t* data, size_t size) { g_decoder_idats.push_back(idat_lengths(data, size)); }

// A zero-length IDAT before the real one: the picture decodes, the decoder never sees
// the empty chunk (it would copy it from a null buffer), and the guest's buffer
// holding the file is left as it was.
TEST_F(Pictures, png_with_an_empty_idat_decodes_to_its_picture) {
  std::vector<uint8_t> png = data_file("png-zero-length-idat.png");
  ASSERT_FALSE(png.empty());
  std::vector<uint32_t> idats = idat_lengths(png.data(), png.size());
  ASSERT_EQ(std::count(idats.begin(), idats.end(), 0u), 1);
  // What remains is the list the decoder should receive: the same lengths in the same order
  // without the empty one.
  idats.erase(std::find(idats.begin(), idats.end(), 0u));
  g_decoder_idats.clear();
  png_watch_decoder_input_for_tests(note_decoder_idats);
  pic_run r = decode_buffer({"Png", 0x80611202}, png, 2);
  // Removes the hook directly after the decode and before any ASSERT that could leave the test, so
  // later decodes do not add to the list.
  png_watch_decoder_input_for_tests(nullptr);
  // The nested list also requires that exactly one stream reached the decoder.
  EXPECT_EQ(g_decoder_idats, std::vector<std::vector<uint32_t>>{idats});
  ASSERT_EQ(r.decode, 0u) << r.out;
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.width, 4u);
  EXPECT_EQ(r.height, 4u);
  EXPECT_EQ(guest_bytes(kBuf, png.size()), png);
  std::ofstream(file("empty-idat.png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  EXPECT_EQ(oracle("png " + tw_sh_quote(file("empty-idat.png")) + " 3", guest_bytes(kPic, 4 * 4 * 3)), "");
}

// The first 800 bytes of a JPEG: the data ends before the picture does, a failed decode.
TEST_F(Pictures, jpeg_that_ends_before_its_picture_is_a_failed_decode) {
  std::vector<uint8_t> jpeg = data_file("jpeg-truncated-half.jpg");
  // Also catches a data file that could not be opened, which would have size 0.
  ASSERT_EQ(jpeg.size(), 800u);
  pic_run r = decode_buffer({"Jpg", 0x80611302}, jpeg, 2);
  // The frame header lies within the bytes that are present, so reading the header succeeds and
  // only the decode fails.
  EXPECT_EQ(r.header, 0u);
  EXPECT_EQ(r.decode, sext(0x80611302));
  EXPECT_EQ(r.status, 1u);
  EXPECT_NE(r.out.find("[cellJpgDec] stbi_load failed: Premature end of JPEG file"), std::string::npos) << r.out;
  // The whole file still decodes.
  r = decode_buffer({"Jpg", 0x80611302}, read_all(file("baseline.jpg")), 2);
  EXPECT_EQ(r.decode, 0u) << r.out;
  EXPECT_EQ(r.status, 0u);
}

// The codec itself checks the declared size before it starts the decompressor, so data
// changed after the header was read cannot make it allocate the whole picture.
TEST_F(Pictures, jpeg_codec_refuses_a_declared_size_past_the_limit_before_decoding) {
  std::vector<uint8_t> jpeg = jpeg_declaring_65000_square(file("progressive.jpg"));
  ASSERT_FALSE(jpeg.empty());
  image_info info;
  std::string why;
  // The query accepts the declared size and reports it, so the refusal below comes from
  // jpeg_decode itself.
  ASSERT_TRUE(jpeg_query(jpeg.data(), jpeg.size(), &info, &why)) << why;
  EXPECT_EQ(info.width, 65000);
  const uint64_t before = peak_rss();
  EXPECT_EQ(jpeg_decode(jpeg.data(), jpeg.size(), 4, &info, &why), nullptr);
  EXPECT_EQ(why, "image too large");
  // Progressive data needs the coefficients of the whole picture in memory, so starting the
  // decompressor at this size would show up as growth far beyond 64 MiB.
  EXPECT_LT(peak_rss() - before, uint64_t(64) << 20);
}
}  // namespace
