// Game controllers on SDL2's game-controller layer.
#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "host/pad.h"
#include "host/sdl.h"

// Owns the SDL controller from host_pad_open to host_pad_close. The instance id is stored so that
// the drain can match events to it, and changed is read and written under g_open_lock once the pad
// is listed.
struct host_pad {
  SDL_GameController* gc;
  SDL_JoystickID instance;
  bool changed;  // an input event came since the last host_pad_take_changed
};

namespace {
// Indexed by host_pad_button, so the order must follow that enum: dpad_up is 11 and finds
// SDL_CONTROLLER_BUTTON_DPAD_UP.
constexpr SDL_GameControllerButton kButtons[] = {
    SDL_CONTROLLER_BUTTON_A, SDL_CONTROLLER_BUTTON_B, SDL_CONTROLLER_BUTTON_X, SDL_CONTROLLER_BUTTON_Y,
    SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_GUIDE, SDL_CONTROLLER_BUTTON_START,
    SDL_CONTROLLER_BUTTON_LEFTSTICK, SDL_CONTROLLER_BUTTON_RIGHTSTICK, SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
    SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_DOWN,
    SDL_CONTROLLER_BUTTON_DPAD_LEFT, SDL_CONTROLLER_BUTTON_DPAD_RIGHT};
// Catches an entry added on one side only; two entries swapped would still pass.
static_assert(sizeof kButtons / sizeof kButtons[0] == size_t(host_pad_button::count));
constexpr SDL_GameControllerAxis kAxes[] = {SDL_CONTROLLER_AXIS_LEFTX,       SDL_CONTROLLER_AXIS_LEFTY,
                                            SDL_CONTROLLER_AXIS_RIGHTX,      SDL_CONTROLLER_AXIS_RIGHTY,
                                            SDL_CONTROLLER_AXIS_TRIGGERLEFT, SDL_CONTROLLER_AXIS_TRIGGERRIGHT};
static_assert(sizeof kAxes / sizeof kAxes[0] == size_t(host_pad_axis::count));

bool running() { return (host_sdl_running() & host_sdl_gamecontroller) != 0; }

// The open controllers, for the drain to mark the ones whose inputs moved.
std::mutex g_open_lock;
// Holds borrowed pointers: host_pad_close takes a pad out before deleting it.
std::vector<host_pad*> g_open;
// The caller holds g_open_lock. An instance of -1 marks every open pad.
void mark_changed(SDL_JoystickID instance) {
  for (host_pad* p : g_open)
    if (p->instance == instance || instance == -1) p->changed = true;
}
// A drain this long may have met a full queue, whose newest events SDL dropped.
constexpr int kDrainSuspect = 4096;

// Virtual controllers of the tests; handle = index + 1.
struct virtual_pad {
  SDL_JoystickID instance = -1;
  SDL_Joystick* held = nullptr;  // kept open to set its inputs
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> last{0};  // low << 16 | high
  std::atomic<uint32_t> requests{0};  // host_pad_rumble calls, also those SDL folds away
};
constexpr int kVirtualMax = 16;
// A static array, because SDL keeps the address of a slot as the user pointer of its rumble
// callback.
virtual_pad g_virtual[kVirtualMax];
std::mutex g_virtual_lock;

// Takes no lock and touches only atomics. Both motors share one word so that they are read as a
// pair: low 0x1234 and high 0x5678 give 0x12345678. The count is raised last, with release order,
// so whoever sees it also sees this request or a later one.
int SDLCALL virtual_rumble(void* user, Uint16 low, Uint16 high) {
  auto* v = static_cast<virtual_pad*>(user);
  v->last.store(uint32_t(low) << 16 | high, std::memory_order_relaxed);
  v->count.fetch_add(1, std::memory_order_release);
  return 0;
}

// SDL passes a request equal to the motors' current state on only as a new
// duration, so the tests count what was asked of each virtual pad here.
void count_virtual_request(SDL_JoystickID instance) {
  // Released on return, so it is not held while host_pad_rumble goes on into SDL.
  std::lock_guard<std::mutex> g(g_virtual_lock);
  for (virtual_pad& v : g_virtual)
    if (v.held && v.instance == instance) v.requests.fetch_add(1, std::memory_order_relaxed);
}

// The caller holds g_virtual_lock for as long as it uses the result. Handles run from 1 to 16, and
// a slot with no joystick held counts as free and gives null.
virtual_pad* virtual_of(int handle) {
  if (handle < 1 || handle > kVirtualMax) return nullptr;
  virtual_pad* v = &g_virtual[handle - 1];
  return v->held ? v : nullptr;
}
}  // namespace

void host_pad_set_hint(const char* name, const char* value) { SDL_SetHint(name, value); }

int host_pad_start() { return host_sdl_init(host_sdl_gamecontroller | host_sdl_joystick | host_sdl_events); }
bool host_pad_running() { return running(); }
const char* host_pad_error() { return SDL_GetError(); }

int host_pad_count() { return running() ? SDL_NumJoysticks() : 0; }
bool host_pad_is_controller(int index) { return running() && SDL_IsGameController(index) == SDL_TRUE; }
int32_t host_pad_instance_id(int index) { return running() ? SDL_JoystickGetDeviceInstanceID(index) : -1; }
bool host_pad_guid(int index, uint8_t out[16]) {
  // The index is checked here because SDL answers a bad one with an all-zero GUID, which would
  // look like success.
  if (!running() || index < 0 || index >= SDL_NumJoysticks()) return false;
  SDL_JoystickGUID g = SDL_JoystickGetDeviceGUID(index);
  for (int i = 0; i < 16; ++i) out[i] = g.data[i];
  return true;
}

host_pad* host_pad_open(int index) {
  if (!running()) return nullptr;
  SDL_GameController* gc = SDL_GameControllerOpen(index);
  if (!gc) return nullptr;
  SDL_Joystick* j = SDL_GameControllerGetJoystick(gc);
  // Starts out changed, so the first host_pad_take_changed makes the caller read the inputs once
  // before any event has come.
  auto* p = new host_pad{gc, j ? SDL_JoystickInstanceID(j) : -1, true};
  std::lock_guard<std::mutex> g(g_open_lock);
  g_open.push_back(p);
  return p;
}
void host_pad_close(host_pad* p) {
  if (!p) return;
  {
    // Unlisting under the lock keeps a drain on another thread from marking a pad that is about to
    // be deleted.
    std::lock_guard<std::mutex> g(g_open_lock);
    g_open.erase(std::remove(g_open.begin(), g_open.end(), p), g_open.end());
  }
  SDL_GameControllerClose(p->gc);
  delete p;
}
bool host_pad_take_changed(host_pad* p) {
  // Reading and clearing happen under the lock the drain holds, so a mark set in between cannot be
  // lost.
  std::lock_guard<std::mutex> g(g_open_lock);
  bool c = p && p->changed;
  if (p) p->changed = false;
  return c;
}
bool host_pad_attached(host_pad* p) { return p && SDL_GameControllerGetAttached(p->gc) == SDL_TRUE; }
int32_t host_pad_instance(host_pad* p) { return p ? p->instance : -1; }
const char* host_pad_name(host_pad* p) { return p ? SDL_GameControllerName(p->gc) : nullptr; }
bool host_pad_has_rumble(host_pad* p) { return p && SDL_GameControllerHasRumble(p->gc) == SDL_TRUE; }
int host_pad_rumble(host_pad* p, uint16_t low, uint16_t high, uint32_t duration_ms) {
  if (!p) return -1;
  // Counted before SDL is asked, so requests that SDL refuses are included.
  count_virtual_request(host_pad_instance(p));
  return SDL_GameControllerRumble(p->gc, low, high, duration_ms);
}
bool host_pad_read_button(host_pad* p, host_pad_button b) {
  // The range check comes before the table lookup; count itself is no button.
  return p && b < host_pad_button::count && SDL_GameControllerGetButton(p->gc, kButtons[size_t(b)]) != 0;
}
int16_t host_pad_read_axis(host_pad* p, host_pad_axis a) {
  return p && a < host_pad_axis::count ? SDL_GameControllerGetAxis(p->gc, kAxes[size_t(a)]) : 0;
}

void host_pad_update() {
  // Runs under the start-up lock, so it cannot overlap a host_sdl_init that is starting a
  // subsystem. The lambda captures nothing because host_sdl_locked takes a plain function pointer.
  if (running()) host_sdl_locked([] { SDL_GameControllerUpdate(); });
}

int host_pad_drain_events(bool* device_change) {
  // Cleared before the early return, so the caller's flag is set to a definite value even when SDL
  // is not running.
  if (device_change) *device_change = false;
  if (!running()) return 0;
  SDL_Event batch[32];
  int total = 0, n;
  std::lock_guard<std::mutex> g(g_open_lock);
  // Goes on until a call brings nothing: 70 events come as 32, 32 and 6. This only empties the
  // queue and does not gather new input from the devices.
  while ((n = SDL_PeepEvents(batch, 32, SDL_GETEVENT, 0x600, 0x6FF)) > 0) {
    for (int i = 0; i < n; ++i) {
      const SDL_Event& e = batch[i];
      switch (e.type) {
        case SDL_JOYDEVICEADDED:
        case SDL_JOYDEVICEREMOVED:
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_CONTROLLERDEVICEREMOVED:
          if (device_change) *device_change = true;
          break;
        default:
          // Every other joystick and controller event names its instance at the same place.
          mark_changed(e.jaxis.which);
          break;
      }
    }
    total += n;
  }
  // A dropped event could have belonged to any pad, so all are marked and get read again.
  if (total >= kDrainSuspect) mark_changed(-1);
  return total;
}

int host_pad_virtual_attach(uint16_t vendor, uint16_t product, const char* name) {
  if (!running()) return 0;
  std::lock_guard<std::mutex> g(g_virtual_lock);
  int slot = 0;
  while (slot < kVirtualMax && g_virtual[slot].held) ++slot;
  if (slot == kVirtualMax) return 0;
  virtual_pad& v = g_virtual[slot];
  SDL_VirtualJoystickDesc d{};
  d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  d.naxes = SDL_CONTROLLER_AXIS_MAX;
  d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  d.vendor_id = vendor;
  d.product_id = product;
  // One bit for each input, all set: six axes give 0x3F for the axis mask below.
  d.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
  d.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
  d.name = name;
  d.userdata = &v;
  d.Rumble = virtual_rumble;
  int index = SDL_JoystickAttachVirtualEx(&d);
  if (index < 0) return 0;
  // Keeping it open gives the set calls a joystick to act on, and a non-null held is also what
  // marks the slot as taken.
  v.held = SDL_JoystickOpen(index);
  if (!v.held) {
    // Without this the device would stay in SDL's list with no handle to remove it by.
    SDL_JoystickDetachVirtual(index);
    return 0;
  }
  v.instance = SDL_JoystickInstanceID(v.held);
  // The slot may have served an earlier controller, whose counts must not show up under the new
  // one.
  v.count.store(0);
  v.last.store(0);
  v.requests.store(0);
  return slot + 1;
}

bool host_pad_virtual_detach(int handle) {
  std::lock_guard<std::mutex> g(g_virtual_lock);
  virtual_pad* v = virtual_of(handle);
  if (!v) return false;
  bool ok = false;
  // Detaching needs the current device index, which shifts as devices come and go, so it is looked
  // up by the instance id, which does not.
  for (int i = 0, n = SDL_NumJoysticks(); i < n; ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == v->instance) {
      ok = SDL_JoystickDetachVirtual(i) == 0;
      break;
    }
  // The slot is freed even when no device matched or the detach failed; the result then is false,
  // and the handle is no longer valid either way.
  SDL_JoystickClose(v->held);
  v->held = nullptr;
  v->instance = -1;
  return ok;
}

// Only stores the new state; readers of the controller see it after the next joystick update, such
// as host_pad_update.
bool host_pad_virtual_set_button(int handle, host_pad_button b, bool down) {
  std::lock_guard<std::mutex> g(g_virtual_lock);
  virtual_pad* v = virtual_of(handle);
  return v && b < host_pad_button::count &&
         SDL_JoystickSetVirtualButton(v->held, kButtons[size_t(b)], down ? SDL_PRESSED : SDL_RELEASED) == 0;
}

bool host_pad_virtual_set_axis(int handle, host_pad_axis a, int16_t value) {
  std::lock_guard<std::mutex> g(g_virtual_lock);
  virtual_pad* v = virtual_of(handle);
  return v && a < host_pad_axis::count && SDL_JoystickSetVirtualAxis(v->held, kAxes[size_t(a)], value) == 0;
}

host_pad_rumble_seen host_pad_virtual_rumble(int handle) {
  std::lock_guard<std::mutex> g(g_virtual_lock);
  virtual_pad* v = virtual_of(handle);
  if (!v) return {0, 0, 0, 0};
  // The count is loaded first, with acquire order, to pair with virtual_rumble: the motor values
  // are then at least as new as the count.
  uint32_t n = v->count.load(std::memory_order_acquire), last = v->last.load(std::memory_order_relaxed);
  return {n, uint16_t(last >> 16), uint16_t(last), v->requests.load(std::memory_order_relaxed)};
}

int32_t host_pad_default_key(uint32_t usage) {
  if (!(host_sdl_running() & host_sdl_video) || usage >= SDL_NUM_SCANCODES) return 0;
  // SDL numbers its keyboard scancodes by USB usage, so the cast is enough: usage 4 is the A key,
  // which gives 'a' on a US layout.
  return SDL_GetKeyFromScancode(SDL_Scancode(usage));
}
