// cellPad on SDL virtual controllers (SDL maps them itself), an injected tick clock
// and a fake window state for the keyboard.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/pad.h"
#include "host/sdl.h"
#include "host/window.h"
#include "media/cell_pad.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_threads.h"
#include "tests/support/stderr_watch.h"

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kStack = 0x18000, kData = 0x00B00000, kInfo = 0x00B01000, kParam = 0x00B02000;
// Has to match the vendor in the SDL device list that SetUp sets, or the virtual pads would be
// ignored.
constexpr uint16_t kVendor = 0x7A57;
uint64_t call(const char* name, std::initializer_list<uint64_t> args) { return tw_test_hle_call(name, args, kStack); }

// Time moves only when a test adds to it, so poll limits, rumble re-sends and scripts are checked
// to the millisecond without waiting.
std::atomic<uint64_t> g_now{10000};
uint64_t fake_clock() { return g_now.load(); }
bool g_focus = false;
std::set<uint32_t> g_keys;
bool fake_focused() { return g_focus; }
bool fake_key(uint32_t vk) { return g_keys.count(vk) != 0; }
std::atomic<uint32_t> g_filter_answer{0};
std::atomic<uint32_t> g_filter_seen{0xFFFFFFFF};
// Records its arguments in one word, with the port in the upper half: port 0 with buttons 0x4002
// is stored as 0x4002. The start value 0xFFFFFFFF means "not called".
uint32_t test_filter(uint32_t port, uint32_t buttons) {
  g_filter_seen.store(port << 16 | buttons);
  return g_filter_answer.load();
}

// Host copy of the guest record: a 32-bit length in bytes, then 64 16-bit words from +4.
struct pad_record {
  int32_t length;
  uint16_t w[64];
};

class Pad : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    // Only the test's own virtual pads count, never a developer's controller.
    setenv("SDL_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT",
           "0x7A57/0x0001,0x7A57/0x0002,0x7A57/0x0003,0x7A57/0x0004,0x7A57/0x0005,0x7A57/0x0006", 1);
    // The test-input variables are removed before the cache reset, so a value set by an earlier
    // test cannot drive this one. A test that sets one itself has to reset the cache again before
    // it calls init().
    for (const char* v : {"PAD_NO_KEYBOARD", "PAD_ALWAYS_CHANGE", "PAD_AUTOPRESS", "PAD_CLOCK", "PAD_SCRIPT",
                          "PAD_FILE", "PAD_STICK", "PAD_SWEEP", "QOWR_INJECT_PAD", "QOWR_PAD_BTN", "QOWR_PAD_DELAY"})
      unsetenv(v);
    env_cache_reset();
    hle_tables_reset();
    ppu_hle_register_all();
    g_now = 10000;
    pad_set_clock(fake_clock);
    g_focus = false;
    g_keys.clear();
    pad_set_keyboard_source({fake_focused, fake_key});
    pad_input_filter = nullptr;
    pad_reset_for_tests();
    // Comes last, because the device list above has to be in the environment before SDL's
    // controller side starts.
    ASSERT_EQ(host_pad_start(), 0) << host_pad_error();
  }
  // End comes first so that the library lets go of its controllers before the devices vanish; its
  // result is ignored because some tests have already ended. Draining the events keeps these
  // removals from looking like a device change to the next test.
  void TearDown() override {
    call("cellPadEnd", {});
    for (int h : attached_) host_pad_virtual_detach(h);
    host_pad_drain_events(nullptr);
    pad_set_clock(nullptr);
  }
  // The product number tells the pads apart: the same number attached again is taken as the same
  // controller returning, another number as a new one.
  int attach(uint16_t product) {
    int h = host_pad_virtual_attach(kVendor, product, "tarnwheel test pad");
    EXPECT_GT(h, 0) << host_pad_error();
    attached_.push_back(h);
    // A virtual trigger at 0 reads half way down: released is the axis minimum.
    host_pad_virtual_set_axis(h, host_pad_axis::trigger_left, -32768);
    host_pad_virtual_set_axis(h, host_pad_axis::trigger_right, -32768);
    return h;
  }
  // The handle is also taken off the list, so TearDown does not detach it a second time.
  void detach(int h) {
    EXPECT_TRUE(host_pad_virtual_detach(h));
    attached_.erase(std::find(attached_.begin(), attached_.end(), h));
  }
  // A failed ASSERT in here returns from this helper only; the test that called it carries on.
  void init(uint32_t max = 4) { ASSERT_EQ(call("cellPadInit", {max}), 0u); }
  // One read after the poll limit has passed.
  pad_record read(uint32_t port, uint64_t advance_ms = 5) {
    g_now += advance_ms;
    EXPECT_EQ(call("cellPadGetData", {port, kData}), 0u);
    pad_record r{};
    r.length = int32_t(guest_read32(kData));
    for (int i = 0; i < 64; ++i) r.w[i] = guest_read16(kData + 4 + 2 * i);
    return r;
  }
  // The word is split over two halves: w[3] holds the high byte and w[2] the low one, so w[3] =
  // 0x40 and w[2] = 0 is cross, 0x4000.
  static uint16_t buttons(const pad_record& r) { return uint16_t(r.w[3] << 8 | r.w[2]); }
  // Which port a pad sits on: the one whose cross is seen.
  int port_of(int h) {
    host_pad_virtual_set_button(h, host_pad_button::a, true);
    int found = -1;
    for (uint32_t p = 0; p < 4; ++p)
      if (buttons(read(p)) & 0x4000) found = int(p);
    host_pad_virtual_set_button(h, host_pad_button::a, false);
    read(0);
    return found;
  }
  // Bit 0 means connected and bit 1 changed. The call consumes the changed bit, so asking twice
  // gives different answers.
  uint32_t status(uint32_t port) {
    EXPECT_EQ(call("cellPadGetInfo2", {kInfo}), 0u);
    return guest_read32(kInfo + 12 + 4 * port);
  }
  // The smallest virtual value of an axis at which SDL's own reading (through
  // another handle on the same device) reaches want; the reading is monotonic.
  int16_t axis_value_for(int h, host_pad* own, host_pad_axis a, int want) {
    int lo = -32768, hi = 32767;
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      host_pad_virtual_set_axis(h, a, int16_t(mid));
      host_pad_update();
      if (host_pad_read_axis(own, a) >= want) hi = mid;
      else lo = mid + 1;
    }
    // The last value tried may lie one step below the answer, so the axis is set once more before
    // returning.
    host_pad_virtual_set_axis(h, a, int16_t(lo));
    host_pad_update();
    return int16_t(lo);
  }
  // Handles still attached; TearDown detaches them.
  std::vector<int> attached_;
};

TEST_F(Pad, controller_buttons_follow_the_pad_word_table) {
  int h = attach(1);
  init();
  struct row {
    host_pad_button b;
    uint16_t bit;
  };
  const row rows[] = {
      {host_pad_button::back, 0x0001},          {host_pad_button::left_stick, 0x0002},
      {host_pad_button::right_stick, 0x0004},   {host_pad_button::start, 0x0008},
      {host_pad_button::dpad_up, 0x0010},       {host_pad_button::dpad_right, 0x0020},
      {host_pad_button::dpad_down, 0x0040},     {host_pad_button::dpad_left, 0x0080},
      {host_pad_button::left_shoulder, 0x0400}, {host_pad_button::right_shoulder, 0x0800},
      {host_pad_button::y, 0x1000},             {host_pad_button::b, 0x2000},
      {host_pad_button::a, 0x4000},             {host_pad_button::x, 0x8000},
      {host_pad_button::guide, 0x0000},
  };
  // One button is down at a time and the whole word is compared, so a button that set a second bit
  // would fail too. The guide button must set none.
  for (const row& r : rows) {
    ASSERT_TRUE(host_pad_virtual_set_button(h, r.b, true));
    pad_record rec = read(0);
    EXPECT_EQ(rec.length, 8);
    EXPECT_EQ(buttons(rec), r.bit) << int(r.b);
    host_pad_virtual_set_button(h, r.b, false);
  }
  EXPECT_EQ(buttons(read(0)), 0);
}

TEST_F(Pad, triggers_press_above_3000_as_sdl_reads_them) {
  int h = attach(1);
  init();
  host_pad* own = host_pad_open(0);  // SDL's own reading of the same device
  ASSERT_NE(own, nullptr);
  struct row {
    host_pad_axis axis;
    uint16_t bit;
  };
  for (const row& r : {row{host_pad_axis::trigger_left, 0x0100}, row{host_pad_axis::trigger_right, 0x0200}}) {
    // The limit is strict: a reading of 3000 is still released and 3001 is pressed.
    for (int want : {3000, 3001}) {
      int16_t v = axis_value_for(h, own, r.axis, want);
      int16_t sdl = host_pad_read_axis(own, r.axis);
      // The search finds the first reading at or above want. This stops the test if SDL's scaling
      // skips the exact number, since the check below would then prove nothing about the limit.
      ASSERT_EQ(sdl, want);
      pad_record rec = read(0);
      EXPECT_EQ(buttons(rec) & r.bit, sdl > 3000 ? r.bit : 0) << "reading " << sdl << " value " << v;
    }
    // Back to the minimum, so the left trigger is released before the right one is tested.
    host_pad_virtual_set_axis(h, r.axis, -32768);
  }
  host_pad_close(own);
}

TEST_F(Pad, stick_axes_become_bytes_centred_on_127) {
  int h = attach(1);
  init();
  struct axis_row {
    host_pad_axis axis;
    int word;
  };
  // The right stick comes first in the record: words 4 and 5 are right x and y, words 6 and 7 left
  // x and y.
  const axis_row axes[] = {{host_pad_axis::left_x, 6}, {host_pad_axis::left_y, 7},
                           {host_pad_axis::right_x, 4}, {host_pad_axis::right_y, 5}};
  // Stretching the range over 0 to 255 puts the middle between two bytes: (0 + 32768) * 255 /
  // 65535 is 127.5, cut to 127. The keyboard and the neutral record rest at 128 instead.
  const std::pair<int16_t, uint16_t> values[] = {{-32768, 0}, {-1, 127}, {0, 127}, {1, 127}, {32767, 255}};
  for (const axis_row& a : axes) {
    for (auto [v, want] : values) {
      host_pad_virtual_set_axis(h, a.axis, v);
      EXPECT_EQ(read(0).w[a.word], want) << "axis " << int(a.axis) << " value " << v;
    }
    host_pad_virtual_set_axis(h, a.axis, 0);
  }
}

TEST_F(Pad, press_mode_words_and_sensor_words) {
  int h = attach(1);
  init();
  host_pad* own = host_pad_open(0);
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(call("cellPadSetPressMode", {0, 1}), 0u);
  // The low digit of word 1 counts the data in 2-byte words: 12 here for 24 bytes, 4 for the plain
  // 8 bytes (0x74) and 14 for 28 bytes with the sensors.
  EXPECT_EQ(read(0).w[1], 0x70 | 12);
  EXPECT_EQ(read(0).length, 24);
  // Words 8-19: right, left, up, down, triangle, circle, cross, square, L1, R1, L2, R2.
  const std::pair<host_pad_button, int> rows[] = {
      {host_pad_button::dpad_right, 8}, {host_pad_button::dpad_left, 9},   {host_pad_button::dpad_up, 10},
      {host_pad_button::dpad_down, 11}, {host_pad_button::y, 12},          {host_pad_button::b, 13},
      {host_pad_button::a, 14},         {host_pad_button::x, 15},          {host_pad_button::left_shoulder, 16},
      {host_pad_button::right_shoulder, 17}};
  for (auto [b, word] : rows) {
    host_pad_virtual_set_button(h, b, true);
    pad_record rec = read(0);
    // Checks all twelve pressure words, so a press that leaked into a neighbour's word would show.
    for (int i = 8; i < 20; ++i) EXPECT_EQ(rec.w[i], i == word ? 255 : 0) << "word " << i;
    host_pad_virtual_set_button(h, b, false);
  }
  // L2 pressure below the press threshold comes from SDL's reading; above it the bit forces 255.
  axis_value_for(h, own, host_pad_axis::trigger_left, 2000);
  pad_record rec = read(0);
  // 2000 * 255 / 32767 is 15 after the integer division. The reading is under 3000, so there is
  // pressure without the L2 button bit.
  EXPECT_EQ(rec.w[18], 2000 * 255 / 32767);
  EXPECT_EQ(buttons(rec), 0);
  axis_value_for(h, own, host_pad_axis::trigger_right, 3001);
  rec = read(0);
  EXPECT_EQ(rec.w[19], 255);
  // The left trigger still reads 2000 here, so R2 must be the one bit set.
  EXPECT_EQ(buttons(rec), 0x0200);
  // Sensor words stay 0 until sensor mode is switched on below.
  EXPECT_EQ(rec.w[20], 0);
  ASSERT_EQ(call("cellPadSetSensorMode", {0, 1}), 0u);
  rec = read(0);
  EXPECT_EQ(rec.length, 28);
  EXPECT_EQ(rec.w[1], 0x70 | 14);
  // No real sensor is read: these are fixed resting values, and the second is not 512 like the
  // others.
  EXPECT_EQ(std::vector<uint16_t>(rec.w + 20, rec.w + 24), (std::vector<uint16_t>{512, 399, 512, 512}));
  host_pad_close(own);
}

TEST_F(Pad, mode_calls_set_their_bits_and_sensor_mode_logs_its_changes) {
  init();
  tw_stderr_watch out(1);
  // Five calls but three changes: off to on, on to off, off to on. The repeated values must not
  // log.
  for (uint64_t mode : {1, 1, 0, 0, 1}) ASSERT_EQ(call("cellPadSetSensorMode", {0, mode}), 0u);
  ASSERT_EQ(call("cellPadSetPressMode", {0, 1}), 0u);
  ASSERT_EQ(call("cellPadSetPortSetting", {1, 0x80}), 0u);
  std::string log = out.stop();
  const std::string on = "[cellPad] SetSensorMode(port 0) -> on\n", off = "[cellPad] SetSensorMode(port 0) -> off\n";
  // The three lines must follow each other directly, starting at the first "on". With an empty log
  // both searches would fail and still compare equal, so the count of '>' below, one per line, is
  // needed as well.
  EXPECT_EQ(log.find(on + off + on), log.find(on)) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '>'), 3) << log;
  ASSERT_EQ(call("cellPadGetInfo2", {kInfo}), 0u);
  // Settings are one word per port from +40. Port 0 holds press mode 0x2 plus sensor mode 0x4;
  // switching press mode off later leaves 0x4.
  EXPECT_EQ(guest_read32(kInfo + 40), 0x6u);
  EXPECT_EQ(guest_read32(kInfo + 44), 0x80u);  // stored as given
  ASSERT_EQ(call("cellPadSetPressMode", {0, 0}), 0u);
  ASSERT_EQ(call("cellPadGetInfo2", {kInfo}), 0u);
  EXPECT_EQ(guest_read32(kInfo + 40), 0x4u);
}

TEST_F(Pad, rumble_requests_reach_the_motors_and_are_resent_every_400_ms) {
  int h = attach(1);
  init();
  // Later counts are compared with this starting value, so requests made while attaching or
  // initialising do not matter.
  const host_pad_rumble_seen base = host_pad_virtual_rumble(h);
  // The first byte switches the small motor on or off, the second sets the strength of the large
  // one. In SDL's terms small is the high-frequency motor and large the low-frequency one.
  auto act = [&](uint8_t small_on, uint8_t large) {
    guest_write8(kParam, small_on);
    guest_write8(kParam + 1, large);
    ASSERT_EQ(call("cellPadSetActDirect", {0, kParam}), 0u);
  };
  act(1, 0);
  host_pad_rumble_seen r = host_pad_virtual_rumble(h);
  EXPECT_EQ(r.count, base.count + 1);
  EXPECT_EQ(r.low, 0);
  EXPECT_EQ(r.high, 0xFFFF);
  EXPECT_EQ(r.requests, base.requests + 1);
  // read() moves the clock before it polls, so this poll happens exactly 395 ms after the request.
  read(0, 395);  // 395 ms after the request: not yet
  EXPECT_EQ(host_pad_virtual_rumble(h).requests, base.requests + 1);
  read(0, 5);  // 400 ms: the same request again
  EXPECT_EQ(host_pad_virtual_rumble(h).requests, base.requests + 2);
  // The interval runs again from the last re-send, not from the first request.
  read(0, 400);
  r = host_pad_virtual_rumble(h);
  EXPECT_EQ(r.requests, base.requests + 3);
  EXPECT_EQ(r.high, 0xFFFF);
  act(0, 200);
  r = host_pad_virtual_rumble(h);
  // A byte is widened by 257: 200 * 257 = 51400, and 255 would give exactly 65535.
  EXPECT_EQ(r.low, 51400);
  EXPECT_EQ(r.high, 0);
  act(0, 0);  // off at once, and nothing left to re-send
  r = host_pad_virtual_rumble(h);
  EXPECT_EQ(r.low, 0);
  EXPECT_EQ(r.high, 0);
  read(0, 1000);
  EXPECT_EQ(host_pad_virtual_rumble(h).requests, r.requests);
  // Ports 4-6 accept the call without effect; bad ports and addresses do not.
  EXPECT_EQ(call("cellPadSetActDirect", {5, kParam}), 0u);
  EXPECT_EQ(call("cellPadSetActDirect", {7, kParam}), lv2_err(0x80121102));
  EXPECT_EQ(call("cellPadSetActDirect", {0, 0}), lv2_err(0x80121102));
}

TEST_F(Pad, a_replugged_controller_gets_its_old_port_back) {
  int a = attach(1), b = attach(2), c = attach(3), d = attach(4);
  init();
  // All four were attached before Init and take their ports in the order of attaching.
  EXPECT_EQ(port_of(a), 0);
  EXPECT_EQ(port_of(b), 1);
  EXPECT_EQ(port_of(c), 2);
  EXPECT_EQ(port_of(d), 3);
  status(0);  // consume the flags
  detach(c);
  detach(b);
  detach(d);
  // Removals are noticed by a poll, so a read has to come before the status is asked. The same
  // holds for each arrival below.
  read(0);
  EXPECT_EQ(status(1), 2u);  // disconnected and changed
  EXPECT_EQ(status(1), 0u);
  EXPECT_EQ(read(2).length, 0);
  int e = attach(5);  // another GUID: the lowest free port
  read(0);
  // Ports 1, 2 and 3 are free now. The newcomer takes 1 although the pad that last sat there may
  // return.
  EXPECT_EQ(port_of(e), 1);
  EXPECT_EQ(status(1), 3u);  // connected and changed
  c = attach(3);
  read(0);
  // Port 2 is still free and was this controller's before, so it is chosen ahead of port 3.
  EXPECT_EQ(port_of(c), 2);
  b = attach(2);  // its port is taken: the first free one
  read(0);
  EXPECT_EQ(port_of(b), 3);
}

// End closes the controllers but keeps their GUIDs: after Init a controller finds
// its port again even when a lower one is free.
TEST_F(Pad, end_keeps_the_ports_of_the_controllers_for_the_next_init) {
  int a = attach(1), b = attach(2);
  init();
  EXPECT_EQ(port_of(a), 0);
  EXPECT_EQ(port_of(b), 1);
  ASSERT_EQ(call("cellPadEnd", {}), 0u);
  // With the first pad gone, port 0 is free when Init runs again. A search for the lowest free
  // port would move the second pad there.
  detach(a);
  init();
  EXPECT_EQ(port_of(b), 1);
  EXPECT_EQ(read(0).w[1], 0x74);  // the keyboard's port 0 still reads
}

TEST_F(Pad, the_scan_waits_a_second_unless_a_device_event_came) {
  init();
  int h = attach(1);
  host_pad_drain_events(nullptr);  // the arrival's events taken away: no change seen
  EXPECT_EQ(read(1).length, 0);
  // port_of spends 25 ms and the read before it 5 ms, far less than the one-second scan interval,
  // so the pad stays unseen.
  EXPECT_EQ(port_of(h), -1);
  g_now += 1000;
  EXPECT_EQ(port_of(h), 0);
}

// The window family's pump leaves the joystick and controller events for the pads:
// an arrival is found at the next poll, without waiting for the scan interval.
TEST_F(Pad, a_controller_arriving_while_the_window_pumps_is_found_at_once) {
  init();
  host_window_desc d;
  d.class_name = "tw pad test";
  d.title = "pad";
  d.width = d.height = 64;
  d.visible = false;
  host_window* w = host_window_create(d);
  ASSERT_NE(w, nullptr) << host_window_error();
  // 0x600 to 0x6FF is SDL's range for joystick and controller events.
  int before = host_sdl_queued_events(0x600, 0x6FF);
  int h = attach(1);
  int mid = host_sdl_queued_events(0x600, 0x6FF);
  host_window_pump();
  // The pump must leave the number of queued pad events unchanged. The next check shows that the
  // arrival did queue some, without which an equal count would mean nothing.
  EXPECT_EQ(host_sdl_queued_events(0x600, 0x6FF), mid) << before;
  EXPECT_GT(mid, before);
  // The clock has not been moved by a second, so finding the pad here depends on those events
  // still being queued.
  EXPECT_EQ(port_of(h), 0);
  host_window_destroy(w);
}

TEST_F(Pad, reads_within_4_ms_report_length_0_with_the_full_words) {
  int h = attach(1);
  init();
  host_pad_virtual_set_button(h, host_pad_button::a, true);
  pad_record first = read(0);
  EXPECT_EQ(first.length, 8);
  pad_record second = read(0, 3);
  // Length 0 tells the guest that nothing new was polled, but the words still hold the last state,
  // including the 0x74 of the full record.
  EXPECT_EQ(second.length, 0);
  EXPECT_EQ(buttons(second), 0x4000);
  EXPECT_EQ(second.w[1], 0x74);
  // The early read did not restart the limit: 3 ms + 1 ms counts from the first poll.
  EXPECT_EQ(read(0, 1).length, 8);  // 4 ms: a new poll
}

TEST_F(Pad, always_change_reports_the_full_length_on_every_read) {
  setenv("PAD_ALWAYS_CHANGE", "", 1);
  env_cache_reset();
  attach(1);
  init();
  EXPECT_EQ(read(0).length, 8);
  // No time passes before this read; without the variable it would report length 0.
  EXPECT_EQ(read(0, 0).length, 8);
}

TEST_F(Pad, keyboard_drives_port_0_while_our_window_has_the_focus) {
  init();
  g_focus = true;
  ASSERT_EQ(call("cellPadSetPressMode", {0, 1}), 0u);
  struct row {
    std::set<uint32_t> keys;
    uint16_t buttons;
    uint16_t lx, ly;
  };
  // With opposite arrows held, both direction bits are set, but the stick goes to one side: left
  // beats right and up beats down. The arrows move the left stick as well as the direction
  // buttons.
  const row rows[] = {
      {{host_vk_left, host_vk_right}, 0x00A0, 0, 128},
      {{host_vk_up, host_vk_down}, 0x0050, 128, 0},
      {{host_vk_right}, 0x0020, 255, 128},
      {{host_vk_down}, 0x0040, 128, 255},
      {{host_vk_tab, host_vk_return}, 0x0009, 128, 128},
      {{'1', '2', 'Q', 'W'}, 0x0F00, 128, 128},
      {{'S', 'X', 'Z', 'A'}, 0xF000, 128, 128},
  };
  for (const row& r : rows) {
    g_keys = r.keys;
    pad_record rec = read(0);
    EXPECT_EQ(buttons(rec), r.buttons);
    EXPECT_EQ(rec.w[6], r.lx);
    EXPECT_EQ(rec.w[7], r.ly);
    // The right stick has no keys and stays centred in every row.
    EXPECT_EQ(rec.w[4], 128);
    EXPECT_EQ(rec.w[5], 128);
  }
  // Press words come from the final button word: cross reads 255 although the
  // keyboard's face pressure bytes stay 0; L2 and R2 from the keys 1 and 2.
  g_keys = {'Z', '1'};
  pad_record rec = read(0);
  EXPECT_EQ(rec.w[14], 255);
  EXPECT_EQ(rec.w[18], 255);
  EXPECT_EQ(rec.w[19], 0);
  // Without the focus: connected, no buttons, centred.
  g_focus = false;
  // Z and 1 are still held in the fake key set, so the empty button word is due to the lost focus
  // alone. The length stays 24 because press mode is still on.
  rec = read(0);
  EXPECT_EQ(rec.length, 24);
  EXPECT_EQ(buttons(rec), 0);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(rec.w[i], 0x80);
}

TEST_F(Pad, the_window_family_without_a_window_is_not_focused) {
  // Puts the real window functions in place of the fakes. This test creates no window, so they
  // have nothing to report as focused.
  pad_set_keyboard_source({[] { return host_window_app_focused(); }, [](uint32_t vk) { return host_key_down(vk); }});
  init();
  pad_record rec = read(0);
  EXPECT_EQ(buttons(rec), 0);
  EXPECT_EQ(rec.w[6], 0x80);
}

TEST_F(Pad, without_controller_or_keyboard_port_0_stays_connected_and_neutral) {
  setenv("PAD_NO_KEYBOARD", "1", 1);
  env_cache_reset();
  init(2);
  // Focus and the Z key are both present, so cross would show if the keyboard were still being
  // read.
  g_focus = true;
  g_keys = {'Z'};
  ASSERT_EQ(call("cellPadGetInfo2", {kInfo}), 0u);
  // After three head words the record has one word per port for seven ports in each group: status
  // from +12, settings from +40 and capabilities from +68, each group 28 bytes long. Port 1 is
  // empty, so its capability word at +72 is 0.
  EXPECT_EQ(guest_read32(kInfo), 2u);      // max
  EXPECT_EQ(guest_read32(kInfo + 4), 1u);  // connected
  EXPECT_EQ(guest_read32(kInfo + 12) & 1, 1u);
  EXPECT_EQ(guest_read32(kInfo + 40 + 0), 0u);
  EXPECT_EQ(guest_read32(kInfo + 68 + 0), 31u);
  EXPECT_EQ(guest_read32(kInfo + 68 + 4), 0u);
  pad_record rec = read(0);
  EXPECT_EQ(buttons(rec), 0);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(rec.w[i], 0x80);
  rec = read(1);
  EXPECT_EQ(rec.length, 0);
  EXPECT_EQ(rec.w[1], 0);
}

TEST_F(Pad, the_input_filter_neutralises_the_record_but_keeps_its_length) {
  int h = attach(1);
  init();
  pad_input_filter = test_filter;
  // Press and sensor mode together give the longest record, so every group of words is there for
  // the filter to neutralise.
  ASSERT_EQ(call("cellPadSetPortSetting", {0, 0x6}), 0u);
  host_pad_virtual_set_button(h, host_pad_button::left_stick, true);
  host_pad_virtual_set_button(h, host_pad_button::a, true);
  host_pad_virtual_set_axis(h, host_pad_axis::left_x, 32767);
  g_filter_answer = 0;
  pad_record rec = read(0);
  // The filter sees the buttons as pressed, before any change. An answer of 0 lets the record
  // through as it is.
  EXPECT_EQ(g_filter_seen.load(), 0x4002u);
  EXPECT_EQ(buttons(rec), 0x4002);
  EXPECT_EQ(rec.w[14], 255);
  // Any held input must vanish now although nothing was released: buttons and pressures go to 0
  // and the sticks to 0x80, even with the left one pushed fully right.
  g_filter_answer = 1;
  rec = read(0);
  EXPECT_EQ(rec.length, 28);
  EXPECT_EQ(rec.w[1], 0x7E);
  EXPECT_EQ(buttons(rec), 0);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(rec.w[i], 0x80);
  for (int i = 8; i < 20; ++i) EXPECT_EQ(rec.w[i], 0);
  // The sensor words keep their resting values; zeroing them would read as a movement.
  EXPECT_EQ(rec.w[21], 399);
  // Not called for a port without data.
  g_filter_seen = 0xFFFFFFFF;
  read(2);
  EXPECT_EQ(g_filter_seen.load(), 0xFFFFFFFFu);
  pad_input_filter = nullptr;
}

TEST_F(Pad, init_and_the_per_port_calls_check_their_arguments) {
  const uint32_t bad = 0x80121102, again = 0x80121103, not_init = 0x80121104;
  struct row {
    const char* name;
    std::initializer_list<uint64_t> args;
    uint32_t want;
  };
  // The two bad Init arguments must leave the library uninitialised, as init(8) right after has to
  // succeed.
  const row before[] = {
      {"cellPadGetData", {0, kData}, not_init},         {"cellPadGetInfo2", {kInfo}, not_init},
      {"cellPadGetInfo", {kInfo}, not_init},            {"cellPadPeriphGetInfo", {kInfo}, not_init},
      {"cellPadSetPortSetting", {0, 2}, not_init},      {"cellPadClearBuf", {0}, not_init},
      {"cellPadSetActDirect", {0, kParam}, not_init},   {"cellPadGetCapabilityInfo", {0, kInfo}, not_init},
      {"cellPadInfoPressMode", {0}, not_init},          {"cellPadEnd", {}, not_init},
      {"cellPadInit", {0}, bad},                        {"cellPadInit", {128}, bad},
  };
  for (const row& r : before) EXPECT_EQ(call(r.name, r.args), lv2_err(r.want)) << r.name;
  init(8);
  ASSERT_EQ(call("cellPadGetInfo2", {kInfo}), 0u);
  // A request for more than seven ports is accepted and cut to seven.
  EXPECT_EQ(guest_read32(kInfo), 7u);
  const row after[] = {
      {"cellPadInit", {1}, again},                  {"cellPadGetData", {7, kData}, bad},
      {"cellPadGetData", {0, 0}, bad},              {"cellPadGetInfo2", {0}, bad},
      {"cellPadSetPortSetting", {7, 2}, bad},       {"cellPadClearBuf", {7}, bad},
      {"cellPadClearBuf", {6}, 0},                  {"cellPadInfoPressMode", {6}, 1},
      {"cellPadInfoSensorMode", {7}, bad},          {"cellPadGetCapabilityInfo", {0, 0}, bad},
      {"cellPadGetCapabilityInfo", {7, kInfo}, bad}, {"cellPadGetCapabilityInfo", {6, kInfo}, 0},
      {"cellPad_poll", {}, 0},
  };
  // The table mixes plain answers with error codes: a want of 0 or 1 is compared directly,
  // anything else goes through lv2_err first.
  for (const row& r : after) EXPECT_EQ(call(r.name, r.args), r.want < 2 ? r.want : lv2_err(r.want)) << r.name;
  // kInfo was last written by the capability row for port 6, which replaced the GetInfo2 answer of
  // 7 read above.
  EXPECT_EQ(guest_read32(kInfo), 31u);
  EXPECT_EQ(guest_read32(kInfo + 4), 0u);
  // Ports 4-6 read zero records.
  pad_record rec = read(5);
  EXPECT_EQ(rec.length, 0);
  EXPECT_EQ(rec.w[1], 0);
}

// Two inits at once: the flag is claimed by one of them; an init with a bad argument
// never keeps a good one out.
TEST_F(Pad, of_two_inits_at_once_one_succeeds) {
  const uint64_t again = lv2_err(0x80121103), bad = lv2_err(0x80121102);
  struct row {
    uint32_t first, second;
  } rows[] = {{4, 4}, {0, 4}};
  for (const row& r : rows)
    for (int round = 0; round < 4; ++round) {
      std::atomic<int> ready{0};
      uint64_t got[2] = {};
      {
        auto body = [&](int i, uint32_t max, uint32_t stack) {
          // i, max and stack are captured by value because they are parameters of body and are
          // gone once it returns. The shared counter and results are captured by reference and
          // outlive the threads.
          return [&, i, max, stack](ppu_context*) {
            ready.fetch_add(1);
            // Each thread waits until both have arrived, so that the two Init calls start as close
            // together as possible.
            while (ready.load() < 2) {
            }
            got[i] = tw_test_hle_call("cellPadInit", {max}, stack);
          };
        };
        // Each thread gets its own guest stack. The inner block destroys both thread objects
        // before got is looked at.
        tw_guest_thread a(1, body(0, r.first, 0x18000)), b(2, body(1, r.second, 0x28000));
      }
      if (r.first == r.second) {
        EXPECT_TRUE((got[0] == 0 && got[1] == again) || (got[0] == again && got[1] == 0))
            << round << ": " << std::hex << got[0] << " " << got[1];
      } else {
        // The bad call may answer either error, depending on whether the good one had already
        // claimed the flag. The good one must succeed in both orders.
        EXPECT_TRUE(got[0] == bad || got[0] == again) << round << ": " << std::hex << got[0];
        EXPECT_EQ(got[1], 0u) << round;
      }
      // Ends the library so that the next round starts uninitialised. Its success also confirms
      // that one Init really took effect.
      EXPECT_EQ(call("cellPadEnd", {}), 0u) << round;
    }
}

TEST_F(Pad, the_old_info_form_and_the_peripheral_form) {
  attach(1);
  init(3);
  // The old form has room for 127 two-byte ids at +12 and again at +266, with status bytes from
  // +520, but just seven ports are filled in. The 0xEE bytes show which parts were left alone.
  guest_fill(kInfo, 0xEE, 600);
  ASSERT_EQ(call("cellPadGetInfo", {kInfo}), 0u);
  EXPECT_EQ(guest_read32(kInfo), 3u);
  EXPECT_EQ(guest_read32(kInfo + 4), 1u);
  EXPECT_EQ(guest_read32(kInfo + 8), 0u);
  EXPECT_EQ(guest_read16(kInfo + 12), 0x054C);
  EXPECT_EQ(guest_read16(kInfo + 266), 0x0268);
  EXPECT_EQ(guest_read16(kInfo + 14), 0);
  EXPECT_EQ(guest_read8(kInfo + 520), 1);  // no change pending right after Init
  EXPECT_EQ(guest_read8(kInfo + 521), 0);
  EXPECT_EQ(guest_read8(kInfo + 526), 0);
  EXPECT_EQ(guest_read8(kInfo + 527), 0xEE);  // the record ends at +526
  EXPECT_EQ(guest_read8(kInfo + 30), 0xEE);   // past the seven vendor ids: untouched
  guest_fill(kInfo, 0xEE, 600);
  tw_stderr_watch out(1);
  ASSERT_EQ(call("cellPadPeriphGetInfo", {kInfo}), 0u);
  EXPECT_NE(out.stop().find("[cellPad] PeriphGetInfo(max=3 now=1) -> STANDARD class"), std::string::npos);
  // Six groups of seven words follow the 12-byte head: 12 + 6 * 28 = 180. So +176 is the last word
  // written and +180 must be untouched.
  EXPECT_EQ(guest_read32(kInfo + 12), 1u);
  EXPECT_EQ(guest_read32(kInfo + 68), 31u);
  EXPECT_EQ(guest_read32(kInfo + 124), 0u);
  EXPECT_EQ(guest_read32(kInfo + 176), 0u);
  EXPECT_EQ(guest_read8(kInfo + 180), 0xEE);
}

// ---- test inputs ----

TEST_F(Pad, pad_script_adds_each_event_to_40_reads_on_the_test_clock) {
  // Two events: at 0 s press 0x4008, at 2 s press 0x10. Time and buttons may be parted by a colon
  // or a space.
  setenv("PAD_SCRIPT", "0:0x4008, 2 0x10", 1);
  env_cache_reset();
  init();
  g_focus = false;
  tw_stderr_watch out(1);
  int with_cross = 0;
  // The reads are 1 ms apart, so many fall inside the poll limit and report length 0. They still
  // use up the event's 40 reads, unlike those of PAD_FILE.
  for (int i = 0; i < 50; ++i) with_cross += buttons(read(0, 1)) == 0x4008;
  EXPECT_EQ(with_cross, 40);
  g_now += 2000;
  EXPECT_EQ(buttons(read(0)), 0x10);
  std::string log = out.stop();
  EXPECT_NE(log.find("[cellPad] PAD_SCRIPT t=0.0s press 0x4008"), std::string::npos) << log;
  EXPECT_NE(log.find("[cellPad] PAD_SCRIPT t=2.0s press 0x0010"), std::string::npos) << log;
}

TEST_F(Pad, pad_script_keeps_256_events_and_says_so) {
  std::string s;
  // One event more than is kept. They start at 1000 s, and the message is expected from init()
  // itself, before any read.
  for (int i = 0; i < 257; ++i) s += std::to_string(1000 + i) + ":0x1,";
  setenv("PAD_SCRIPT", s.c_str(), 1);
  env_cache_reset();
  tw_stderr_watch out(1);
  init();
  EXPECT_NE(out.stop().find("[cellPad] PAD_SCRIPT: 256 event(s) -- TRUNCATED at 256, the rest are ignored"),
            std::string::npos);
}

TEST_F(Pad, pad_file_presses_once_and_empties_the_file) {
  fs::path f = fs::temp_directory_path() / ("tw_pad_file_" + std::to_string(::getpid()));
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // first read looks for it. It asks for circle, 0x2000, during three reads.
  std::ofstream(f) << "0x2000 3\n";
  setenv("PAD_FILE", f.c_str(), 1);
  env_cache_reset();
  init();
  EXPECT_EQ(buttons(read(0)), 0x2000);
  // Emptying the file marks the request as taken; otherwise the same press would start over.
  EXPECT_EQ(fs::file_size(f), 0u);
  EXPECT_EQ(buttons(read(0, 0)), 0x2000);  // a length-0 read does not count
  EXPECT_EQ(buttons(read(0)), 0x2000);
  EXPECT_EQ(buttons(read(0)), 0x2000);
  // Three full reads have shown the press, the first one included, so it is over.
  EXPECT_EQ(buttons(read(0)), 0);
  fs::remove(f);
  // A FIFO at the path is never opened.
  ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
  EXPECT_EQ(buttons(read(0)), 0);
  fs::remove(f);
}

TEST_F(Pad, pad_stick_replaces_the_sticks_inside_its_window) {
  // The numbers are left x and y, right x and y, then the start and end of the window in seconds.
  setenv("PAD_STICK", "0,255,10,20,1,2", 1);
  env_cache_reset();
  init(2);
  read(1);  // the test clock starts at the first read
  EXPECT_EQ(read(1).length, 0);
  g_now += 1000;
  pad_record rec = read(1);
  // Port 1 has no controller, yet it gives a full record while the window is open and falls back
  // to length 0 after it.
  EXPECT_EQ(rec.length, 8);
  EXPECT_EQ(rec.w[6], 0);
  EXPECT_EQ(rec.w[7], 255);
  EXPECT_EQ(rec.w[4], 10);
  EXPECT_EQ(rec.w[5], 20);
  g_now += 1000;
  // 2015 ms have passed since the clock started, just beyond the end at 2 s.
  EXPECT_EQ(read(1).length, 0);
}

TEST_F(Pad, pad_sweep_steps_the_sticks_on_the_process_clock) {
  setenv("PAD_SWEEP", "1", 1);
  env_cache_reset();
  init();
  tw_stderr_watch err(2);
  // One step per second: centred, up, down, left. The 5 ms that each read adds is too little to
  // skip a step.
  const uint16_t want[][2] = {{128, 128}, {128, 0}, {128, 255}, {0, 128}};
  for (const auto& w : want) {
    pad_record rec = read(0);
    EXPECT_EQ(rec.w[6], w[0]);
    EXPECT_EQ(rec.w[7], w[1]);
    g_now += 1000;
  }
  EXPECT_NE(err.stop().find("[PADSWEEP] step 3: l=(0,128) r=(128,128)"), std::string::npos);
}

TEST_F(Pad, qowr_injection_arms_after_its_delay_and_pulses) {
  setenv("QOWR_INJECT_PAD", "1", 1);
  setenv("QOWR_PAD_DELAY", "2", 1);
  setenv("QOWR_PAD_BTN", "0x20", 1);
  env_cache_reset();
  init(2);
  // Calls 0-255 are before arming; call 256 checks the clock again.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(read(1, 0).length, 0);
  g_now += 2000;
  std::vector<uint16_t> seen;
  // These are calls 256 to 435, one full cycle of 180, so exactly one pulse of 15 calls falls
  // among them wherever it starts.
  for (int i = 0; i < 180; ++i) seen.push_back(buttons(read(1, 0)));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0x20), 15);
  EXPECT_EQ(seen[0], 0);  // call 256 arms it: 256 mod 180 = 76, outside the pulse
  EXPECT_EQ(seen[360 - 256], 0x20);  // call 360 starts a pulse
}
}  // namespace
