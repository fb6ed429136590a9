// Game controllers: SDL's game-controller layer as the pad library needs it (device
// list, open and close, buttons, axes, rumble, the device events), plus virtual
// controllers for tests. The caller serialises every call (the pad library's lock).
#pragma once
#include <cstdint>

struct host_pad;  // an open controller (opaque)

enum class host_pad_button : uint8_t {
  a, b, x, y, back, guide, start, left_stick, right_stick, left_shoulder, right_shoulder,
  dpad_up, dpad_down, dpad_left, dpad_right, count
};
enum class host_pad_axis : uint8_t { left_x, left_y, right_x, right_y, trigger_left, trigger_right, count };

// Sets an SDL hint (before host_pad_start for the hints read at start-up).
void host_pad_set_hint(const char* name, const char* value);
// Starts SDL's game-controller subsystem (through the one SDL start-up); 0 or -1.
int host_pad_start();
bool host_pad_running();
const char* host_pad_error();

// The device list by joystick index, below host_pad_count().
int host_pad_count();
bool host_pad_is_controller(int index);
int32_t host_pad_instance_id(int index);  // -1 when none
bool host_pad_guid(int index, uint8_t out[16]);

host_pad* host_pad_open(int index);  // null on failure (host_pad_error says why)
void host_pad_close(host_pad* p);
bool host_pad_attached(host_pad* p);
int32_t host_pad_instance(host_pad* p);
const char* host_pad_name(host_pad* p);  // null when it has none
bool host_pad_has_rumble(host_pad* p);
// Motors: low = the large (low-frequency) one, high = the small one.
int host_pad_rumble(host_pad* p, uint16_t low, uint16_t high, uint32_t duration_ms);
bool host_pad_read_button(host_pad* p, host_pad_button b);
int16_t host_pad_read_axis(host_pad* p, host_pad_axis a);
// Whether an input of the controller may have changed since the last call (true
// after opening, after its input events were drained, and after a drain that may
// have met a full queue); clears the mark. Unchanged inputs need not be read again.
bool host_pad_take_changed(host_pad* p);

// Reads the devices' state into the open controllers.
void host_pad_update();
// Takes every joystick and controller event (SDL types 0x600-0x6FF) off SDL's queue,
// 32 at a time; answers how many were taken, *device_change set when one of them
// added or removed a device.
int host_pad_drain_events(bool* device_change);

// Tests: a virtual controller with every button and axis, which SDL maps itself.
// Answers its handle (> 0), or 0 on failure. Each request that reaches its motors
// is counted and remembered; requests counts every host_pad_rumble call for it
// (SDL passes one that repeats the motors' state on only as a new duration).
struct host_pad_rumble_seen {
  uint32_t count;
  uint16_t low, high;
  uint32_t requests;
};
int host_pad_virtual_attach(uint16_t vendor, uint16_t product, const char* name);
bool host_pad_virtual_detach(int handle);
bool host_pad_virtual_set_button(int handle, host_pad_button b, bool down);
bool host_pad_virtual_set_axis(int handle, host_pad_axis a, int16_t value);
host_pad_rumble_seen host_pad_virtual_rumble(int handle);
// SDL's default key (its keymap under a video driver that keeps it) for a USB HID
// usage code; 0 when none or video is not running.
int32_t host_pad_default_key(uint32_t usage);
