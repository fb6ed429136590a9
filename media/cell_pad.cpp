// cellPad: host controllers through host/pad on ports 0-3 in the standard pad's
// layout, the keyboard on port 0 while our window has the focus, hot-plug with
// ports kept by device GUID, rumble kept alive by re-sending, and the test inputs.
#include "media/cell_pad.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/report.h"
#include "gcm/gcm_flip.h"
#include "host/file.h"
#include "host/pad.h"
#include "host/sync.h"
#include "host/thread.h"
#include "host/time.h"
#include "host/window.h"
#include "media/media_hle.h"

// Turns host controllers, the keyboard and scripted test inputs into the guest's pad records.
// There is no polling thread: data and info calls trigger a poll when the last is at least 4 ms
// old, and it refreshes g_slots under g_lock. Each release of that lock publishes a copy of the
// slots, which cellPadGetData reads without locking unless slot-changing test inputs are on.
// cellPadInit must run before the other guest calls, which otherwise fail or do nothing. Change
// and freshness flags travel from the poll to the readers as atomics, and the first reader to take
// one clears it.
uint32_t (*pad_input_filter)(uint32_t port, uint32_t buttons) = nullptr;

namespace {
constexpr uint32_t kBadArg = 0x80121102, kAlreadyInit = 0x80121103, kNotInit = 0x80121104;
// Host controllers occupy four ports, but the guest may address and configure seven. Ports 4 to 6
// have settings and no device, so code indexing g_slots or g_ports must check kPorts first.
constexpr int kPorts = 4, kSettings = 7;
constexpr uint32_t kPressMode = 0x2, kSensorMode = 0x4;
// The data record is a 4-byte length and 64 words: 4 + 128 = 132. The info forms have a 12-byte
// header and arrays of seven 4-byte values, 28 bytes each: four arrays give 124. The old form ends
// with seven status bytes from offset 520, hence 527.
constexpr uint32_t kDataSize = 132, kInfo2Size = 124, kPeriphSize = 180, kOldInfoSize = 527, kCapSize = 256;

// Button word bits.
enum : uint16_t {
  // The record carries this word in two halves, low byte in word 2 and high byte in word 3. Cross,
  // 0x4000, therefore shows up as 0x40 in word 3.
  kSelect = 0x0001, kL3 = 0x0002, kR3 = 0x0004, kStart = 0x0008, kUp = 0x0010, kRight = 0x0020,
  kDown = 0x0040, kLeft = 0x0080, kL2 = 0x0100, kR2 = 0x0200, kL1 = 0x0400, kR1 = 0x0800,
  kTriangle = 0x1000, kCircle = 0x2000, kCross = 0x4000, kSquare = 0x8000,
};

// One port's inputs in the guest's terms. It is copied as raw 64-bit words for publishing, so it
// must stay trivially copyable and within 24 bytes; the fields take 22.
struct PadSlot {
  uint32_t connected;
  uint16_t buttons;
  uint8_t sticks[4];    // left x, left y, right x, right y
  uint8_t trigger[2];   // L2, R2
  uint8_t dir[4];       // right, left, up, down
  uint8_t face[4];      // triangle, circle, cross, square
  uint8_t shoulder[2];  // L1, R1
};
// An idle pad needs its sticks at 0x80, since zero would read as pushed fully left and up.
PadSlot cleared_slot() {
  PadSlot s{};
  std::memset(s.sticks, 0x80, sizeof s.sticks);
  return s;
}

// The motor strengths last requested and when they were sent, so that read_controller can renew
// them before the host's duration runs out.
struct PadRumble {
  uint16_t large = 0, small = 0;
  uint64_t last_ms = 0;
  bool pending = false;  // a request to re-send
};
// The host side of one port, guarded by g_lock. The GUID outlives a disconnect, which is how a
// returning controller finds its port again.
struct PadPort {
  host_pad* pad = nullptr;
  PadSlot read = {};  // the controller's inputs as last read
  int32_t instance = -1;
  uint8_t guid[16] = {};
  bool guid_valid = false;
  PadRumble rumble;
};

// Declared early because pad_lock_t::unlock calls it, while the slots it copies are defined
// further down.
void publish_slots();

// Waiters yield rather than spin: the holder may be inside a slow SDL call. Each
// release publishes the slots for the readers that copy them without the lock.
struct pad_lock_t {
  host_spinlock s;
  void lock() {
    while (!s.try_lock()) host_thread_yield();
  }
  bool try_lock() { return s.try_lock(); }
  void unlock() {
    // Runs before the spinlock is released, so there is one writer of the sequence count at a
    // time. Changes made to g_slots under the lock need no separate publishing step.
    publish_slots();
    s.unlock();
  }
};
pad_lock_t g_lock;

std::atomic<bool> g_init{false};
// The port limit from cellPadInit, at most 7; zero outside a session, which makes each port number
// out of range.
std::atomic<uint32_t> g_cap{0};
std::atomic<uint32_t> g_settings[kSettings];
// Guarded by g_lock.
PadSlot g_slots[kPorts];
// The slots as last released, behind a sequence count (odd while being written): a
// read of the pad takes no lock, so it costs about what writing its record does.
static_assert(sizeof(PadSlot) <= 24 && std::is_trivially_copyable_v<PadSlot>);
// Advances by two for each publication, so an even value marks a complete set of slots.
std::atomic<uint32_t> g_pub_seq{0};
std::atomic<uint64_t> g_pub[kPorts][3];
PadPort g_ports[kPorts];
uint64_t g_last_scan = 0;
bool g_scanned = false;
// The connection state last accounted for on each port. poll_locked compares against it to decide
// when to raise g_changed.
uint32_t g_last_seen[kPorts] = {};
bool g_port0_seen = false;
bool g_sdl_started = false;
bool g_hints_set = false;
// Read by the rate limit before the lock.
std::atomic<uint64_t> g_last_poll{0};
// False until a poll has run; clearing it makes the next poll due at once, whatever g_last_poll
// holds.
std::atomic<bool> g_polled{false};
// Set on a connection change and held until an info call takes it, so a change between two info
// calls is not lost.
std::atomic<uint32_t> g_changed[kPorts];
// Set for all ports by each poll and taken by the next data read, which then reports a nonzero
// length.
std::atomic<uint32_t> g_fresh[kPorts];
std::atomic<bool> g_keyboard_logged{false};

// Goes through a pointer so that pad_set_clock can substitute a controlled clock.
uint64_t (*g_tick_ms)() = host_tick_ms;
std::atomic<uint64_t> g_origin_ms{host_tick_ms()};
bool default_focused() { return host_window_app_focused(); }
bool default_key_down(uint32_t vk) { return host_key_down(vk); }
pad_keyboard_source g_keyboard{default_focused, default_key_down};

uint64_t err(uint32_t code) { return lv2_err(code); }
double process_seconds() { return double(g_tick_ms() - g_origin_ms.load(std::memory_order_relaxed)) / 1000.0; }

// ---- switches ----
constexpr int kScriptMax = 256;
struct pad_script_event {
  double time;
  uint16_t buttons;
};
struct pad_switches {
  // The fields mirror environment variables. Some inputs only add buttons to port 0's outgoing
  // record, while others overwrite g_slots and so need g_lock; any_port0 and any_slot separate the
  // two kinds.
  bool no_keyboard = false, always_change = false, autopress = false, flips_clock = false;
  bool qowr = false;
  uint32_t qowr_btn = 0x0008, qowr_delay = 3000;
  std::vector<pad_script_event> script;
  std::string file;
  bool stick = false;
  int stick_value[4] = {128, 128, 128, 128};
  double stick_start = 0, stick_end = 1e30;
  double sweep = 0;
  bool any_port0() const { return autopress || !script.empty() || !file.empty(); }
  bool any_slot() const { return qowr || stick || sweep > 0; }
  bool any_test = false;  // any_port0() or any_slot(), settled once
};

std::vector<pad_script_event> parse_script(const char* s, bool* truncated) {
  std::vector<pad_script_event> out;
  *truncated = false;
  const char* p = s;
  auto skip = [&] { while (*p == ',' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p; };
  for (skip(); *p; skip()) {
    char* end = nullptr;
    double t = std::strtod(p, &end);
    if (end == p) break;  // not a number: the rest is ignored
    p = end;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == ':') ++p;
    while (*p == ' ' || *p == '\t') ++p;
    unsigned long b = std::strtoul(p, &end, 0);
    // An event without a button number is kept with no buttons. Parsing still advances, because
    // strtod has consumed the time.
    if (end == p) b = 0;
    p = end;
    // Tested after the event is parsed, so exactly 256 events fit without a warning and the 257th
    // triggers it. The limit matches the fixed script arrays in pad_test_state.
    if (out.size() == kScriptMax) {
      *truncated = true;
      break;
    }
    out.push_back({t, uint16_t(b)});
  }
  return out;
}

const env_cached<pad_switches> g_sw{[] {
  pad_switches w;
  w.no_keyboard = env_set("PAD_NO_KEYBOARD");
  w.always_change = env_set("PAD_ALWAYS_CHANGE");
  w.autopress = env_set("PAD_AUTOPRESS");
  const char* clock = env_str("PAD_CLOCK");
  w.flips_clock = clock && std::strcmp(clock, "flips") == 0;
  w.qowr = env_set("QOWR_INJECT_PAD");
  w.qowr_btn = uint32_t(env_c_number("QOWR_PAD_BTN", 0x0008));
  w.qowr_delay = uint32_t(env_c_number("QOWR_PAD_DELAY", 3000));
  if (const char* s = env_str("PAD_SCRIPT")) {
    bool truncated = false;
    w.script = parse_script(s, &truncated);
    std::printf("[cellPad] PAD_SCRIPT: %d event(s)%s\n", int(w.script.size()),
                truncated ? " -- TRUNCATED at 256, the rest are ignored" : "");
  }
  if (const char* f = env_str("PAD_FILE"); f && *f && std::strlen(f) <= 511) w.file = f;
  if (const char* s = env_str("PAD_STICK")) {
    w.stick = true;
    // Values missing from the text keep their defaults. "0,255" moves just the left stick and
    // leaves the right one at 128, with a time window that effectively never ends.
    std::sscanf(s, "%d,%d,%d,%d,%lf,%lf", &w.stick_value[0], &w.stick_value[1], &w.stick_value[2],
                &w.stick_value[3], &w.stick_start, &w.stick_end);
    // Keeps the later cast to a byte from wrapping: 300 becomes 255 instead of 44.
    for (int& v : w.stick_value) v = std::clamp(v, 0, 255);
  }
  if (const char* s = env_str("PAD_SWEEP")) {
    double n = std::strtod(s, nullptr);
    if (n > 0) w.sweep = n;
  }
  // Must come after the switches are read, as it is derived from them. cellPadGetData uses it to
  // choose the plain or the tested read.
  w.any_test = w.any_port0() || w.any_slot();
  return w;
}};

// ---- test-input state ----
struct pad_test_state {
  std::mutex lock;  // port-0 inputs
  uint32_t autopress_count = 0;
  // Reads still to go for each script event. script_fired remembers that an event has started, so
  // it isn't pressed again when its count runs out.
  int script_left[kScriptMax] = {};
  bool script_fired[kScriptMax] = {};
  uint16_t file_buttons = 0;
  int file_left = 0;
  // Slot inputs, under g_lock.
  uint32_t qowr_calls = 0;
  bool qowr_armed = false, qowr_checked = false;
  double qowr_t0 = 0;
  int64_t sweep_step = -1;
};
pad_test_state g_test;
std::atomic<bool> g_first_read_logged{false};
std::atomic<uint64_t> g_first_read_ms{0};

double pad_test_clock(const pad_switches& w) {
  // With the flip clock, times in the script and stick window are counts of flip requests rather
  // than seconds. Otherwise time runs from the first cellPadGetData call.
  if (w.flips_clock) return double(cellGcm_flip_request_count());
  return double(g_tick_ms() - g_first_read_ms.load(std::memory_order_relaxed)) / 1000.0;
}

// ---- device poll (g_lock held) ----
void rumble_send(PadPort& pt, uint64_t now) {
  if (!pt.pad) return;
  PadRumble& r = pt.rumble;
  // The result is not checked: a controller without motors just ignores it.
  if (r.large) {
    // The request lasts 1000 ms and read_controller repeats it after 400 ms, so the motors don't
    // pause between repeats.
    host_pad_rumble(pt.pad, r.large, r.small, 1000);
    r.last_ms = now;
    r.pending = true;
  } else {
    // With both strengths zero this sends a stop and clears pending, which ends the re-sending.
    bool on = r.small != 0;
    host_pad_rumble(pt.pad, 0, r.small, on ? 1000 : 0);
    r.last_ms = on ? now : 0;
    r.pending = on;
  }
}

// Empties a port and recentres its slot but keeps the GUID, so that pad_hotplug can give the same
// controller the same port later. Call with g_lock held.
void forget_controller(int port) {
  PadPort& pt = g_ports[port];
  host_pad_close(pt.pad);
  pt.pad = nullptr;
  pt.instance = -1;
  pt.rumble = {};
  g_slots[port] = cleared_slot();
}

void publish_slots() {
  uint32_t seq = g_pub_seq.load(std::memory_order_relaxed);
  // Makes the count odd before the words change, so 6 becomes 7 while copying and 8 when done. A
  // reader that overlaps sees 7, or a count that differs from its first one, and retries.
  g_pub_seq.store(seq + 1, std::memory_order_relaxed);
  for (int p = 0; p < kPorts; ++p) {
    // Zeroed so that no undefined bytes are published should the slot be smaller than the three
    // words.
    uint64_t q[3] = {};
    std::memcpy(q, &g_slots[p], sizeof(PadSlot));
    // Release: a reader that sees a new word also sees the odd count before it.
    for (int i = 0; i < 3; ++i) g_pub[p][i].store(q[i], std::memory_order_release);
  }
  g_pub_seq.store(seq + 2, std::memory_order_release);
}

// Lock-free reader side of publish_slots. It loops until it has copied three words with the same
// even count before and after, so it can't return half of one update and half of another.
[[gnu::always_inline]] inline PadSlot published_slot(uint32_t port) {
  for (;;) {
    uint32_t before = g_pub_seq.load(std::memory_order_acquire);
    if (before & 1) {
      host_cpu_pause();
      continue;
    }
    uint64_t q[3];
    for (int i = 0; i < 3; ++i) q[i] = g_pub[port][i].load(std::memory_order_acquire);
    // May be relaxed because the acquire loads above can't be reordered after it; a changed count
    // means the copied words may be mixed.
    if (g_pub_seq.load(std::memory_order_relaxed) != before) continue;
    PadSlot s;
    std::memcpy(&s, q, sizeof s);
    return s;
  }
}

// Frees ports whose controller has gone, then scans for new ones. The order lets a controller that
// was unplugged and replugged between two polls regain its port in the same call.
void pad_hotplug(bool force, uint64_t now) {
  bool change = false;
  host_pad_drain_events(&change);
  for (int p = 0; p < kPorts; ++p) {
    PadPort& pt = g_ports[p];
    if (pt.pad && !host_pad_attached(pt.pad)) {
      std::fprintf(stderr, "[cellPad] SDL controller on port %d disconnected (instance %d)\n", p, pt.instance);
      forget_controller(p);
      change = true;
    }
  }
  // With no port empty there is nothing to assign, so the device scan is skipped.
  if (std::all_of(g_ports, g_ports + kPorts, [](const PadPort& pt) { return pt.pad != nullptr; })) return;
  // Scanning is limited to once per second unless a device event, a detach or the caller asks for
  // it.
  if (g_scanned && now - g_last_scan < 1000 && !change && !force) return;
  g_last_scan = now;
  g_scanned = true;
  for (int i = 0, n = host_pad_count(); i < n; ++i) {
    if (!host_pad_is_controller(i)) continue;
    int32_t inst = host_pad_instance_id(i);
    if (inst < 0) continue;
    // A controller already on a port is listed by the host again on each scan; matching the
    // instance id prevents opening it twice.
    if (std::any_of(g_ports, g_ports + kPorts, [&](const PadPort& pt) { return pt.pad && pt.instance == inst; }))
      continue;
    uint8_t guid[16] = {};
    host_pad_guid(i, guid);
    int port = -1;
    bool again = false;
    // First choice is an empty port that last held this GUID, so a pad that left port 2 returns
    // there even if port 0 is free. When several such ports match, the lowest wins.
    for (int p = 0; p < kPorts && port < 0; ++p)
      if (!g_ports[p].pad && g_ports[p].guid_valid && std::memcmp(g_ports[p].guid, guid, 16) == 0) {
        port = p;
        again = true;
      }
    // Otherwise the lowest empty port is used, even one remembered for a different controller,
    // whose GUID is then replaced.
    for (int p = 0; p < kPorts && port < 0; ++p)
      if (!g_ports[p].pad) port = p;
    if (port < 0) break;
    host_pad* pad = host_pad_open(i);
    if (!pad) {
      std::fprintf(stderr, "[cellPad] SDL controller %d: open failed: %s\n", i, host_pad_error());
      continue;
    }
    PadPort& pt = g_ports[port];
    pt.pad = pad;
    pt.instance = inst;
    std::memcpy(pt.guid, guid, 16);
    pt.guid_valid = true;
    pt.rumble = {};
    // Starts with the motors stopped, in line with the cleared rumble state.
    host_pad_rumble(pad, 0, 0, 0);
    const char* name = host_pad_name(pad);
    std::fprintf(stderr, "[cellPad] SDL controller %s on port %d: %s (instance %d)%s\n",
                 again ? "reconnected" : "connected", port, name ? name : "?", inst,
                 host_pad_has_rumble(pad) ? "" : " (no rumble)");
  }
}

// Maps -32768..32767 onto 0..255. The offset 8355840 is 32768 * 255, which keeps the dividend from
// going negative: -32768 gives 0, 32767 gives 255, and a centred 0 gives 127.
uint8_t stick_byte(int16_t axis) { return uint8_t((int32_t(axis) * 255 + 8355840) / 65535); }
// Scales 32767 to 255 and 3000 to 23. Negative values are held at 0, as they would wrap in the
// byte.
uint8_t trigger_pressure(int16_t axis) { return uint8_t(std::max(0, int32_t(axis) * 255 / 32767)); }

void read_controller(int port, uint64_t now) {
  PadPort& pt = g_ports[port];
  // Placed before the early return, so a controller that is held still keeps rumbling.
  if (pt.rumble.pending && now - pt.rumble.last_ms >= 400) rumble_send(pt, now);
  // SDL's reading walks the mapping for every input: read only a controller that moved.
  if (!host_pad_take_changed(pt.pad)) {
    // Copied back from the last reading rather than left alone, because slot_test_inputs may have
    // overwritten g_slots since then.
    g_slots[port] = pt.read;
    return;
  }
  PadSlot s = cleared_slot();
  s.connected = 1;
  struct row {
    host_pad_button b;
    uint16_t bit;
  };
  // Face buttons are matched by position, not by letter: SDL's a is the bottom button and becomes
  // Cross, and x on the left becomes Square.
  static constexpr row kRows[] = {
      {host_pad_button::back, kSelect},          {host_pad_button::left_stick, kL3},
      {host_pad_button::right_stick, kR3},       {host_pad_button::start, kStart},
      {host_pad_button::dpad_up, kUp},           {host_pad_button::dpad_right, kRight},
      {host_pad_button::dpad_down, kDown},       {host_pad_button::dpad_left, kLeft},
      {host_pad_button::left_shoulder, kL1},     {host_pad_button::right_shoulder, kR1},
      {host_pad_button::y, kTriangle},           {host_pad_button::b, kCircle},
      {host_pad_button::a, kCross},              {host_pad_button::x, kSquare},
  };
  for (const row& r : kRows)
    if (host_pad_read_button(pt.pad, r.b)) s.buttons |= r.bit;
  int16_t lt = host_pad_read_axis(pt.pad, host_pad_axis::trigger_left);
  int16_t rt = host_pad_read_axis(pt.pad, host_pad_axis::trigger_right);
  // A trigger counts as a pressed button above 3000 of 32767. A lighter pull still has a pressure:
  // 2000 sets no bit and gives 15.
  if (lt > 3000) s.buttons |= kL2;
  if (rt > 3000) s.buttons |= kR2;
  s.sticks[0] = stick_byte(host_pad_read_axis(pt.pad, host_pad_axis::left_x));
  s.sticks[1] = stick_byte(host_pad_read_axis(pt.pad, host_pad_axis::left_y));
  s.sticks[2] = stick_byte(host_pad_read_axis(pt.pad, host_pad_axis::right_x));
  s.sticks[3] = stick_byte(host_pad_read_axis(pt.pad, host_pad_axis::right_y));
  s.trigger[0] = trigger_pressure(lt);
  s.trigger[1] = trigger_pressure(rt);
  // These buttons are read as on or off, so their pressure is either 0 or 255.
  auto full = [&](uint16_t bit) { return uint8_t(s.buttons & bit ? 255 : 0); };
  const uint16_t dir[4] = {kRight, kLeft, kUp, kDown}, face[4] = {kTriangle, kCircle, kCross, kSquare};
  for (int i = 0; i < 4; ++i) {
    s.dir[i] = full(dir[i]);
    s.face[i] = full(face[i]);
  }
  s.shoulder[0] = full(kL1);
  s.shoulder[1] = full(kR1);
  pt.read = s;
  g_slots[port] = s;
}

void keyboard_fallback() {
  PadSlot& s = g_slots[0];
  // Without focus port 0 still reads as a connected, idle pad, and keys typed in another window
  // don't reach the guest.
  if (!g_keyboard.focused || !g_keyboard.focused()) {
    s.connected = 1;
    s.buttons = 0;
    std::memset(s.sticks, 0x80, sizeof s.sticks);
    return;
  }
  struct row {
    uint32_t vk;
    uint16_t bit;
  };
  static constexpr row kKeys[] = {
      {host_vk_tab, kSelect}, {host_vk_return, kStart}, {host_vk_up, kUp},       {host_vk_right, kRight},
      {host_vk_down, kDown},  {host_vk_left, kLeft},    {'1', kL2},              {'2', kR2},
      {'Q', kL1},             {'W', kR1},               {'S', kTriangle},        {'X', kCircle},
      {'Z', kCross},          {'A', kSquare},
  };
  auto held = [](uint32_t vk) { return g_keyboard.key_down && g_keyboard.key_down(vk); };
  uint16_t b = 0;
  for (const row& r : kKeys)
    if (held(r.vk)) b |= r.bit;
  // The direction, face and shoulder pressures stay zero here; pad_get_data reports 255 for a
  // button whose bit is set.
  s.buttons = b;
  s.connected = 1;
  // The arrow keys drive the left stick as well as the direction buttons. With both keys of an
  // axis down, left wins over right and up wins over down.
  s.sticks[0] = held(host_vk_left) ? 0 : held(host_vk_right) ? 255 : 128;
  s.sticks[1] = held(host_vk_up) ? 0 : held(host_vk_down) ? 255 : 128;
  s.sticks[2] = s.sticks[3] = 128;
  s.trigger[0] = held('1') ? 255 : 0;
  s.trigger[1] = held('2') ? 255 : 0;
  if (b && !g_keyboard_logged.exchange(true))
    std::printf("[cellPad] keyboard fallback active on port 0 (no XInput device)\n");
}

void poll_locked(uint64_t now) {
  // Each poll counts as new data for every port, even when no input changed.
  for (auto& f : g_fresh) f.store(1, std::memory_order_relaxed);
  host_pad_update();
  pad_hotplug(false, now);
  for (int p = 0; p < kPorts; ++p) {
    if (g_ports[p].pad) {
      read_controller(p, now);
    } else {
      // Reset on each poll, which also removes a keyboard or test state left from the previous
      // one.
      g_slots[p] = cleared_slot();
      g_ports[p].rumble = {};
    }
  }
  // The keyboard stands in just when no controller filled port 0, so it has to follow the loop
  // above.
  if (!g_slots[0].connected && !g_sw.get().no_keyboard) keyboard_fallback();
  // Port 0 is reported as connected whether or not a controller is there, so its change is raised
  // once and plugging devices in or out doesn't raise it again.
  if (!g_port0_seen) {
    g_port0_seen = true;
    g_last_seen[0] = 1;
    g_changed[0].store(1);
  }
  for (int p = 1; p < kPorts; ++p)
    if (g_slots[p].connected != g_last_seen[p]) {
      g_last_seen[p] = g_slots[p].connected;
      g_changed[p].store(1);
    }
}

// The slot-changing test inputs of one read (g_lock held).
void slot_test_inputs(const pad_switches& w, uint32_t port) {
  PadSlot& s = g_slots[port];
  if (w.qowr) {
    uint32_t n = g_test.qowr_calls++;
    // The clock is looked at on one read in 256 until the input is armed, and the first look sets
    // the time the delay counts from.
    if (!g_test.qowr_armed && n % 256 == 0) {
      double t = process_seconds();
      if (!g_test.qowr_checked) {
        g_test.qowr_checked = true;
        g_test.qowr_t0 = t;
      }
      if (t - g_test.qowr_t0 >= double(w.qowr_delay)) g_test.qowr_armed = true;
    }
    if (g_test.qowr_armed) {
      // Once armed, each cycle of 180 reads holds the buttons for 15 and forces them up for the
      // other 165, overriding the real device.
      if (n % 180 < 15) s.buttons |= uint16_t(w.qowr_btn);
      else s.buttons &= uint16_t(~w.qowr_btn);
      s.connected = 1;
    }
  }
  if (w.stick) {
    double t = pad_test_clock(w);
    // The start is included and the end is not. Outside the window the sticks keep the values from
    // the device.
    if (t >= w.stick_start && t < w.stick_end) {
      for (int i = 0; i < 4; ++i) s.sticks[i] = uint8_t(w.stick_value[i]);
      s.connected = 1;
    }
  }
  if (w.sweep > 0) {
    static constexpr uint8_t kSteps[9][4] = {{128, 128, 128, 128}, {128, 0, 128, 128}, {128, 255, 128, 128},
                                             {0, 128, 128, 128},   {255, 128, 128, 128}, {128, 128, 128, 0},
                                             {128, 128, 128, 255}, {128, 128, 0, 128},   {128, 128, 255, 128}};
    // Each position lasts w.sweep seconds. With a sweep of 2, second 7 is step 3, left stick fully
    // left; after nine steps the cycle repeats.
    int64_t step = int64_t(process_seconds() / w.sweep);
    const uint8_t* pos = kSteps[step % 9];
    std::memcpy(s.sticks, pos, 4);
    s.connected = 1;
    if (step != g_test.sweep_step) {
      g_test.sweep_step = step;
      std::fprintf(stderr, "[PADSWEEP] step %d: l=(%u,%u) r=(%u,%u)\n", int(step), pos[0], pos[1], pos[2], pos[3]);
    }
  }
}

// PAD_FILE: one bounded line "buttons [count]".
void file_read(const std::string& path) {
  std::FILE* f = host_open_regular_file(path.c_str(), nullptr, nullptr);
  if (!f) return;
  char line[256] = {};
  bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) return;
  char* end = nullptr;
  unsigned long b = std::strtoul(line, &end, 0);
  long count = std::strtol(end, nullptr, 0);
  // An empty or zero request is ignored before the file is touched, so the file emptied below
  // reads as no request.
  if ((b & 0xFFFF) == 0) return;
  g_test.file_buttons = uint16_t(b);
  // A missing count, or one below 1, means 40 reads. "0x4000 10" holds Cross for ten.
  g_test.file_left = count < 1 ? 40 : int(std::min<long>(count, 1 << 30));
  std::printf("[cellPad] PAD_FILE press 0x%04X\n", g_test.file_buttons);
  // Emptying the file marks the press as taken; otherwise it would start again as soon as its
  // count ran out.
  host_write_file(path.c_str(), "", 0);
}

// The record-only inputs of port 0: buttons added to this read.
uint16_t port0_test_buttons(const pad_switches& w) {
  // Call with g_test.lock held, as the counters below are shared between reading threads.
  uint16_t add = 0;
  if (w.autopress) {
    // In each 240 reads, Cross is held for reads 0 to 11 and Start for reads 120 to 131. The gaps
    // give the guest separate presses.
    uint32_t n = g_test.autopress_count++ % 240;
    if (n < 12) add |= kCross;
    if (n >= 120 && n < 132) add |= kStart;
  }
  if (!w.script.empty()) {
    double t = pad_test_clock(w);
    for (size_t i = 0; i < w.script.size(); ++i) {
      // An event fires on the first read at or after its time, then is held for 40 reads. Events
      // overlapping in time have their buttons combined.
      if (!g_test.script_fired[i] && t >= w.script[i].time) {
        g_test.script_fired[i] = true;
        g_test.script_left[i] = 40;
        std::printf("[cellPad] PAD_SCRIPT t=%.1fs press 0x%04X\n", w.script[i].time, w.script[i].buttons);
      }
      if (g_test.script_left[i] > 0) {
        g_test.script_left[i]--;
        add |= w.script[i].buttons;
      }
    }
  }
  if (!w.file.empty()) {
    // The file is opened again only after the previous press is used up. pad_get_data does the
    // counting down, on reads that deliver data.
    if (g_test.file_left <= 0) file_read(w.file);
    if (g_test.file_left > 0) add |= g_test.file_buttons;
  }
  return add;
}

// Writes the high byte first, the guest's byte order, whatever the host's is.
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

// The pad data record in the guest's byte order: the s32 length, then 64 words.
struct pad_data_record {
  // _mm_store_si128 needs a 16-byte aligned address, so the stores in the constructor depend on
  // this alignment.
  alignas(16) uint16_t half[kDataSize / 2];
  pad_data_record() {
    // Eight 16-byte stores and a word: the string store the compiler picks for an
    // initialiser costs more than the rest of a read.
    const __m128i z = _mm_setzero_si128();
    auto* v = reinterpret_cast<__m128i*>(half);
    _mm_store_si128(v + 0, z);
    _mm_store_si128(v + 1, z);
    _mm_store_si128(v + 2, z);
    _mm_store_si128(v + 3, z);
    _mm_store_si128(v + 4, z);
    _mm_store_si128(v + 5, z);
    _mm_store_si128(v + 6, z);
    _mm_store_si128(v + 7, z);
    // The eight stores clear 128 bytes, halves 0 to 63; these two finish the 132-byte record.
    half[64] = half[65] = 0;
  }
  void length(uint32_t n) {
    half[0] = __builtin_bswap16(uint16_t(n >> 16));
    half[1] = __builtin_bswap16(uint16_t(n));
  }
  // Word 0 sits behind the 4-byte length, hence the offset of two halves. Valid indices are 0 to
  // 63.
  void word(int i, uint16_t v) { half[2 + i] = __builtin_bswap16(v); }
};

bool port_connected_locked(uint32_t port, uint32_t cap) {
  if (port >= cap || port >= kPorts) return false;
  return port == 0 || g_slots[port].connected != 0;
}
}  // namespace

void pad_set_clock(uint64_t (*tick_ms)()) {
  // Null restores the host clock. The origin is taken anew, so times measured from it restart near
  // zero on the new clock.
  g_tick_ms = tick_ms ? tick_ms : host_tick_ms;
  g_origin_ms.store(g_tick_ms());
}

void pad_set_keyboard_source(const pad_keyboard_source& s) { g_keyboard = s; }

namespace {
// The rate limit, inline in the reads: most reads find the last poll recent.
[[gnu::always_inline]] inline bool poll_due(uint64_t now) {
  // The acquire pairs with the release in poll_now, so a thread that sees g_polled set also sees a
  // poll time stored for it.
  return !g_polled.load(std::memory_order_acquire) || now - g_last_poll.load(std::memory_order_relaxed) >= 4;
}
[[gnu::noinline]] void poll_now(uint64_t now) {
  // If another thread holds the lock, the poll is skipped instead of waited for, and the caller
  // goes on with the slots last published.
  if (!g_lock.try_lock()) return;
  // Stored before the poll does its slow work, so other readers arriving meanwhile find it recent
  // and don't try as well.
  g_last_poll.store(now, std::memory_order_relaxed);
  g_polled.store(true, std::memory_order_release);
  poll_locked(now);
  g_lock.unlock();
}
}  // namespace

void pad_poll_devices() {
  uint64_t now = g_tick_ms();
  if (poll_due(now)) poll_now(now);
}

void pad_reset_for_tests() {
  g_lock.lock();
  for (int p = 0; p < kPorts; ++p) {
    forget_controller(p);
    g_ports[p] = PadPort{};
    g_last_seen[p] = 0;
    g_changed[p].store(0);
    g_fresh[p].store(0);
  }
  g_scanned = false;
  g_port0_seen = false;
  g_polled.store(false);
  g_init.store(false);
  g_cap.store(0);
  {
    // Taken inside g_lock. Code holding g_test.lock must therefore not wait for g_lock, and
    // pad_get_data releases one before taking the other.
    std::lock_guard<std::mutex> t(g_test.lock);
    g_test.autopress_count = 0;
    std::fill(std::begin(g_test.script_left), std::end(g_test.script_left), 0);
    std::fill(std::begin(g_test.script_fired), std::end(g_test.script_fired), false);
    g_test.file_buttons = 0;
    g_test.file_left = 0;
  }
  g_test.qowr_calls = 0;
  g_test.qowr_armed = g_test.qowr_checked = false;
  g_test.sweep_step = -1;
  g_first_read_logged.store(false);
  g_lock.unlock();
}

// ---- handlers ----

uint64_t cellPadInit(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t max = uint32_t(r3);
  std::printf("[cellPad] Init(max_connect=%u)\n", max);
  if (g_init.load()) return err(kAlreadyInit);
  if (max < 1 || max > 127) return err(kBadArg);
  // Claimed after the argument check, so that an init with a bad argument never
  // keeps a good one out; of two good ones at once, one claims it.
  bool expected = false;
  if (!g_init.compare_exchange_strong(expected, true)) return err(kAlreadyInit);
  // Seven is the length of g_settings, and a port below the cap indexes that array in the data and
  // info calls.
  g_cap.store(std::min(max, 7u));
  for (auto& s : g_settings) s.store(0);
  g_lock.lock();
  for (auto& s : g_slots) s = cleared_slot();
  // The hints also when another user started the subsystem: without the first, SDL
  // drops controller input while video runs and no window of ours has the focus.
  if (!g_hints_set) {
    // Set before SDL's controller support is started below, and once per process.
    host_pad_set_hint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    host_pad_set_hint("SDL_JOYSTICK_RAWINPUT", "0");
    g_hints_set = true;
  }
  if (!g_sdl_started && !host_pad_running()) {
    if (host_pad_start() == 0) g_sdl_started = true;
    else std::fprintf(stderr, "[cellPad] SDL game controllers unavailable: %s\n", host_pad_error());
  }
  for (auto& pt : g_ports) {
    pt.pad = nullptr;
    pt.instance = -1;
  }
  // Forced, so controllers already plugged in are found without waiting out the one-second limit.
  pad_hotplug(true, g_tick_ms());
  g_lock.unlock();
  g_polled.store(false);  // Init's own poll is not rate-limited by an earlier session
  pad_poll_devices();
  g_lock.lock();
  // Takes the present state as the baseline and discards the flags the first poll raised. Info
  // calls thus report changes from here on.
  for (int p = 0; p < kPorts; ++p) {
    g_changed[p].store(0);
    g_last_seen[p] = p == 0 ? 1 : g_slots[p].connected;
  }
  g_port0_seen = true;
  g_lock.unlock();
  return 0;
}
TW_HLE_MAIN(cellPadInit, cellPadInit);

uint64_t cellPadEnd(MEDIA_HLE_ARGS) {
  std::printf("[cellPad] End()\n");
  if (!g_init.load()) return err(kNotInit);
  g_lock.lock();
  for (int p = 0; p < kPorts; ++p) {
    // The motors are stopped while the handle is still open, since forget_controller closes it.
    if (g_ports[p].pad) host_pad_rumble(g_ports[p].pad, 0, 0, 0);
    forget_controller(p);
  }
  g_lock.unlock();
  g_init.store(false);
  g_cap.store(0);
  return 0;
}
TW_HLE_MAIN(cellPadEnd, cellPadEnd);

namespace {
[[gnu::noinline, gnu::cold]] void first_read(uint32_t port) {
  // The exchange lets one thread through when several make the first read together. The time
  // stored next is the zero point of the test clock.
  if (g_first_read_logged.exchange(true)) return;
  g_first_read_ms.store(g_tick_ms());
  std::printf("[cellPad] GetData polling begins (port %u)\n", port);
}

// One read after the checks and the poll. Tested: some test input is switched on
// (the plain form is the one a game runs, kept lean).
template <bool Tested>
uint64_t pad_get_data(uint32_t port, uint32_t addr, const pad_switches& w) {
  PadSlot s{};
  if (port < kPorts) {
    if (Tested && w.any_slot()) {
      // The test inputs are applied and copied under one hold of the lock, so a poll can't
      // overwrite them in between.
      g_lock.lock();
      slot_test_inputs(w, port);
      s = g_slots[port];
      g_lock.unlock();
    } else {
      s = published_slot(port);
    }
  }
  pad_data_record rec;
  // A port the guest may address but which has no device succeeds with an all-zero record, whose
  // length of 0 means no data. Port 0 is exempt, as it counts as connected.
  if (port >= kPorts || (port > 0 && !s.connected)) {
    guest_write_bytes(addr, rec.half, kDataSize);
    return 0;
  }
  uint32_t setting = g_settings[port].load(std::memory_order_relaxed);
  bool press = setting & kPressMode, sensor = setting & kSensorMode;
  // Sensor data lies beyond the pressure words, so sensor mode decides the length even when press
  // mode is off.
  uint32_t full = sensor ? 28 : press ? 24 : 8;
  uint16_t buttons = s.buttons;
  bool port0_inputs = Tested && port == 0 && w.any_port0();
  if (port0_inputs) {
    g_test.lock.lock();
    buttons |= port0_test_buttons(w);
  }
  // The flag is mostly clear between polls: a plain load spares the exchange.
  bool fresh = w.always_change || (g_fresh[port].load(std::memory_order_relaxed) &&
                                   g_fresh[port].exchange(0, std::memory_order_relaxed) != 0);
  // A second read before the next poll gets length 0, though the record still carries the current
  // state.
  uint32_t length = fresh ? full : 0;
  if (port0_inputs) {
    // Counted only when data is delivered, so a guest that reads faster than the polls still sees
    // the requested number of presses.
    if (length && g_test.file_left > 0) g_test.file_left--;
    g_test.lock.unlock();
  }
  rec.length(length);
  // The low four bits are half the length: 8 gives 0x74, 24 gives 0x7C and 28 gives 0x7E. It uses
  // the full length even when this read reports none.
  rec.word(1, uint16_t(0x70 | (full / 2)));
  rec.word(2, buttons & 0xFF);
  rec.word(3, buttons >> 8);
  // The record puts the right stick before the left, while the slot stores the left one first.
  rec.word(4, s.sticks[2]);
  rec.word(5, s.sticks[3]);
  rec.word(6, s.sticks[0]);
  rec.word(7, s.sticks[1]);
  if (press) {
    const uint8_t from_slot[12] = {s.dir[0],  s.dir[1],  s.dir[2],      s.dir[3],      s.face[0],   s.face[1],
                                   s.face[2], s.face[3], s.shoulder[0], s.shoulder[1], s.trigger[0], s.trigger[1]};
    static constexpr uint16_t kBits[12] = {kRight, kLeft,   kUp,    kDown, kTriangle, kCircle,
                                           kCross, kSquare, kL1,    kR1,   kL2,       kR2};
    // The button bit is consulted first because buttons from the keyboard or the test inputs carry
    // no pressure in the slot.
    for (int i = 0; i < 12; ++i) rec.word(8 + i, buttons & kBits[i] ? 255 : from_slot[i]);
  }
  if (sensor) {
    // Fixed values, as no motion is read from the host.
    rec.word(20, 512);
    rec.word(21, 399);
    rec.word(22, 512);
    rec.word(23, 512);
  }
  // A nonzero result from the filter hides this read from the guest: buttons and pressures go to
  // zero and sticks to centre, while the length stays. The filter sees the buttons with test
  // inputs included. The pointer is loaded once, so the one tested is the one called.
  if (auto filter = __atomic_load_n(&pad_input_filter, __ATOMIC_ACQUIRE); filter && filter(port, buttons)) {
    rec.word(2, 0);
    rec.word(3, 0);
    for (int i = 4; i < 8; ++i) rec.word(i, 0x80);
    for (int i = 8; i < 20; ++i) rec.word(i, 0);
  }
  guest_write_bytes(addr, rec.half, kDataSize);
  return 0;
}
}  // namespace

uint64_t cellPadGetData(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t port = uint32_t(r3);
  guest_ptr<uint8_t> data(r4);
  // Runs ahead of the init check, so the test clock starts with the first call even if that call
  // fails.
  if (!g_first_read_logged.load(std::memory_order_relaxed)) [[unlikely]]
    first_read(port);
  if (!g_init.load(std::memory_order_acquire)) return err(kNotInit);
  // Checked before the poll, so a bad call does no device work.
  if (!data || !data.valid(kDataSize) || port >= g_cap.load(std::memory_order_relaxed)) return err(kBadArg);
  if (uint64_t now = g_tick_ms(); poll_due(now)) poll_now(now);
  const pad_switches& w = g_sw.get();
  if (w.any_test) [[unlikely]]
    return pad_get_data<true>(port, data.addr(), w);
  return pad_get_data<false>(port, data.addr(), w);
}
TW_HLE_MAIN(cellPadGetData, cellPadGetData);

namespace {
enum class info_form { info2, periph, old };

uint64_t pad_info(uint64_t addr, info_form form) {
  if (!g_init.load()) return err(kNotInit);
  uint32_t size = form == info_form::info2 ? kInfo2Size : form == info_form::periph ? kPeriphSize : kOldInfoSize;
  guest_ptr<uint8_t> info(addr);
  if (!info || !info.valid(size)) return err(kBadArg);
  pad_poll_devices();
  uint32_t cap = g_cap.load();
  uint32_t status[kSettings] = {}, setting[kSettings] = {}, capability[kSettings] = {};
  uint32_t count = 0;
  g_lock.lock();
  // Ports beyond the limit given to Init, or beyond the four real ones, keep zeros in the arrays.
  for (uint32_t p = 0; p < kPorts && p < cap; ++p) {
    bool conn = port_connected_locked(p, cap);
    // Taking the flag clears it, so a change is reported by one info call, whichever of the three
    // forms comes first.
    bool changed = g_changed[p].exchange(0) != 0;
    // Bit 0 is connected and bit 1 is changed: 3 means just connected, 2 just disconnected.
    status[p] = (conn ? 1u : 0u) | (changed ? 2u : 0u);
    setting[p] = g_settings[p].load();
    capability[p] = conn ? 31 : 0;
    count += conn;
  }
  g_lock.unlock();
  if (form == info_form::periph) {
    static report_cap cap_log{2};
    if (cap_log.take()) std::printf("[cellPad] PeriphGetInfo(max=%u now=%u) -> STANDARD class\n", cap, count);
  }
  uint32_t a = info.addr();
  if (form == info_form::old) {
    guest_write32(a, cap);
    guest_write32(a + 4, count);
    guest_write32(a + 8, 0);
    // Entry i has two-byte values at 12 + 2i and 266 + 2i and a status byte at 520 + i, so the
    // last byte written is at 526.
    for (uint32_t i = 0; i < kSettings; ++i) {
      bool conn = status[i] & 1;
      guest_write16(a + 12 + 2 * i, conn ? 0x054C : 0);
      guest_write16(a + 266 + 2 * i, conn ? 0x0268 : 0);
      guest_write8(a + 520 + i, uint8_t(status[i]));
    }
    return 0;
  }
  // Sized for the largest form that uses it. The info2 form sends the first 124 bytes of the same
  // layout.
  uint8_t rec[kPeriphSize] = {};
  put32(rec, cap);
  put32(rec + 4, count);
  for (uint32_t i = 0; i < kSettings; ++i) {
    put32(rec + 12 + 4 * i, status[i]);
    put32(rec + 40 + 4 * i, setting[i]);
    put32(rec + 68 + 4 * i, capability[i]);
  }
  guest_write_bytes(a, rec, size);
  return 0;
}

// The common checks of the per-port calls: 0 when they pass.
uint32_t port_check(uint64_t port) {
  // Compares the whole 64-bit port, so the callers may index g_settings with it directly once this
  // returns 0.
  if (!g_init.load()) return kNotInit;
  return port > 6 ? kBadArg : 0;
}
}  // namespace

uint64_t cellPadGetInfo2(MEDIA_HLE_ARGS) { return pad_info(r3, info_form::info2); }
TW_HLE_MAIN(cellPadGetInfo2, cellPadGetInfo2);
uint64_t cellPadGetInfo(MEDIA_HLE_ARGS) { return pad_info(r3, info_form::old); }
TW_HLE_MAIN(cellPadGetInfo, cellPadGetInfo);
uint64_t cellPadPeriphGetInfo(MEDIA_HLE_ARGS) { return pad_info(r3, info_form::periph); }
TW_HLE_MAIN(cellPadPeriphGetInfo, cellPadPeriphGetInfo);

uint64_t cellPadSetPortSetting(MEDIA_HLE_ARGS) {
  std::printf("[cellPad] SetPortSetting(port=%u, setting=0x%X)\n", uint32_t(r3), uint32_t(r4));
  if (uint32_t e = port_check(r3)) return err(e);
  // Replaces the whole setting, so it also switches press or sensor mode off if the new value
  // lacks their bits.
  g_settings[r3].store(uint32_t(r4));
  return 0;
}
TW_HLE_MAIN(cellPadSetPortSetting, cellPadSetPortSetting);

uint64_t cellPadInfoPressMode(MEDIA_HLE_ARGS) {
  if (uint32_t e = port_check(r3)) return err(e);
  return 1;
}
TW_HLE_MAIN(cellPadInfoPressMode, cellPadInfoPressMode);
TW_HLE_MAIN(cellPadInfoSensorMode, cellPadInfoPressMode);

uint64_t cellPadSetPressMode(MEDIA_HLE_ARGS) {
  if (uint32_t e = port_check(r3)) return err(e);
  // An atomic change of one bit, so a sensor mode call for the same port at the same time isn't
  // lost.
  if (r4) g_settings[r3].fetch_or(kPressMode);
  else g_settings[r3].fetch_and(~kPressMode);
  return 0;
}
TW_HLE_MAIN(cellPadSetPressMode, cellPadSetPressMode);

uint64_t cellPadSetSensorMode(MEDIA_HLE_ARGS) {
  if (uint32_t e = port_check(r3)) return err(e);
  // The old value comes from the atomic operation itself and keeps the log to real changes, even
  // if the guest sets the mode every frame.
  uint32_t before = r4 ? g_settings[r3].fetch_or(kSensorMode) : g_settings[r3].fetch_and(~kSensorMode);
  if (bool(before & kSensorMode) != bool(r4))
    std::printf("[cellPad] SetSensorMode(port %u) -> %s\n", uint32_t(r3), r4 ? "on" : "off");
  return 0;
}
TW_HLE_MAIN(cellPadSetSensorMode, cellPadSetSensorMode);

uint64_t cellPadGetCapabilityInfo(MEDIA_HLE_ARGS) {
  if (uint32_t e = port_check(r3)) return err(e);
  guest_ptr<uint8_t> info(r4);
  if (!info || !info.valid(kCapSize)) return err(kBadArg);
  uint8_t rec[kCapSize] = {};
  put32(rec, 31);
  guest_write_bytes(info.addr(), rec, kCapSize);
  return 0;
}
TW_HLE_MAIN(cellPadGetCapabilityInfo, cellPadGetCapabilityInfo);

uint64_t cellPadSetActDirect(MEDIA_HLE_ARGS) {
  if (uint32_t e = port_check(r3)) return err(e);
  guest_ptr<uint8_t> param(r4);
  if (!param || !param.valid(2)) return err(kBadArg);
  uint32_t port = uint32_t(r3);
  // Ports 4 to 6 are valid to the guest but have no motors, so the request succeeds without
  // effect.
  if (port >= kPorts) return 0;
  // The first byte switches the small motor on or off; the second is the strength of the large
  // one.
  uint8_t small_on = param.load(), large = (param + 1).load();
  g_lock.lock();
  PadPort& pt = g_ports[port];
  // Multiplying by 257 stretches a byte over 16 bits exactly: 255 becomes 65535 and 128 becomes
  // 32896.
  pt.rumble.large = uint16_t(large * 257);
  pt.rumble.small = small_on ? 0xFFFF : 0;
  // Sent at once rather than at the next poll. Without a controller nothing is sent, and the next
  // poll clears the stored strengths.
  rumble_send(pt, g_tick_ms());
  g_lock.unlock();
  return 0;
}
TW_HLE_MAIN(cellPadSetActDirect, cellPadSetActDirect);

uint64_t cellPadClearBuf(MEDIA_HLE_ARGS) {
  if (uint32_t e = port_check(r3)) return err(e);
  return 0;
}
TW_HLE_MAIN(cellPadClearBuf, cellPadClearBuf);

uint64_t cellPad_poll(MEDIA_HLE_ARGS) {
  // Does nothing before cellPadInit, so that polling doesn't touch controllers until the subsystem
  // has been set up.
  if (g_init.load()) pad_poll_devices();
  return 0;
}
TW_HLE_MAIN(cellPad_poll, cellPad_poll);
