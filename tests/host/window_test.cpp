// The window family under SDL's offscreen driver: messages from injected events,
// the pads' events left queued, frames shown and saved, and windows of other threads.
#include "host/window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <memory>
#include <cstring>
#include <thread>
#include <vector>

#include "host/sdl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/offscreen_video.h"
#include "tests/support/test_util.h"

namespace {

// Fills in the four fields named here and leaves the rest as the struct's own initialisation has
// them; callers set x, y, topmost or keep_awake on the copy they get back.
host_window_desc desc_of(const char* cls, const char* title, uint32_t width, uint32_t height) {
  host_window_desc d;
  d.class_name = cls;
  d.title = title;
  d.width = width;
  d.height = height;
  return d;
}

// Gives each test a 64x48 window of its own and an empty message queue, so the tests can compare
// exact message counts. The body of a test runs on the video thread, where drain() both pumps
// injected events and collects the messages made from them.
class WindowFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the window is made, because creating it starts video and the first test expects
    // the offscreen driver by then. The directory is kept for TearDown to clean up.
    dir = tw_offscreen_video_env("window");
    host_window_desc d = desc_of("tarnwheel_test", "test window", 64, 48);
    d.keep_awake = true;
    w = host_window_create(d);
    ASSERT_NE(w, nullptr) << host_window_error();
    // Throws away whatever creation queued; a leftover message would upset tests that expect
    // exactly one.
    drain();
  }
  void TearDown() override {
    // Several tests destroy w themselves and leave the pointer set, so only a window still alive
    // is destroyed here.
    if (host_window_alive(w)) host_window_destroy(w);
    // Destroying queues a host_wm_destroy for this thread, and the queue outlives the fixture;
    // without this the next test in the process could find it.
    drain();
    tw_offscreen_video_cleanup(dir);
  }
  // Everything queued for this thread, in order.
  std::vector<host_window_msg> drain() {
    // Peeking does not wait, so the loop ends as soon as nothing more is queued. On the video
    // thread it is also what serves the requests of other threads.
    std::vector<host_window_msg> v;
    host_window_msg m;
    while (host_window_peek(&m)) v.push_back(m);
    return v;
  }
  // The messages of one kind among those taken now.
  std::vector<host_window_msg> taken(uint32_t message) {
    // Messages of other kinds are taken off the queue as well and lost, so a test that needs two
    // kinds has to call drain() once and sort them itself.
    std::vector<host_window_msg> v;
    for (const auto& m : drain())
      if (m.message == message) v.push_back(m);
    return v;
  }
  // Not cleared when a test destroys the window: the stale handle is used on purpose to see that
  // later calls refuse it.
  host_window* w = nullptr;
  std::filesystem::path dir;
};

TEST_F(WindowFamily, StartsOnTheOffscreenDriverWithoutSdlSignalHandlers) {
  EXPECT_STREQ(host_sdl_video_driver(), "offscreen");
  EXPECT_TRUE(host_sdl_running() & host_sdl_video);
  EXPECT_TRUE(host_window_on_video_thread());
  // SDL left SIGINT and SIGTERM to the quit-signal watcher: no handler of its own, the
  // disposition the process started with (ignored under a shell's background job).
  for (int sig : {SIGINT, SIGTERM}) {
    // With a null new action sigaction changes nothing and just reports the current disposition.
    struct sigaction sa {};
    ASSERT_EQ(sigaction(sig, nullptr, &sa), 0);
    // Looked at before sa_handler, which is meaningful only when SA_SIGINFO is clear; with the
    // flag set the handler is in sa_sigaction.
    EXPECT_FALSE(sa.sa_flags & SA_SIGINFO) << sig;
    EXPECT_TRUE(sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) << sig;
  }
  EXPECT_EQ(host_sdl_init(host_sdl_video | host_sdl_events), 0);  // a second start costs nothing
}

TEST_F(WindowFamily, CloseButtonThenDestroyThenQuitArriveInOrder) {
  ASSERT_TRUE(host_window_inject_close(w));
  // The close button is a request: the window stays alive until its owner destroys it, which this
  // test does next.
  auto close = taken(host_wm_close);
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].window, w);
  host_window_destroy(w);
  EXPECT_FALSE(host_window_alive(w));
  // The destroy message is already queued at this point, so the quit must come out behind it. The
  // 3 is handed through as the quit message's wparam.
  host_window_post_quit(3);
  auto v = drain();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].message, host_wm_destroy);
  EXPECT_EQ(v[0].window, w);
  EXPECT_EQ(v[1].message, host_wm_quit);
  EXPECT_EQ(v[1].wparam, 3u);
  // Gone: its events are dropped and a second destroy changes nothing.
  EXPECT_FALSE(host_window_inject_close(w));
  // The handle is dead here; the empty drain below shows that no second host_wm_destroy is queued
  // for it.
  host_window_destroy(w);
  EXPECT_TRUE(drain().empty());
}

TEST_F(WindowFamily, SessionQuitBecomesQuitMessage) {
  ASSERT_TRUE(host_window_inject_quit());
  auto q = taken(host_wm_quit);
  ASSERT_EQ(q.size(), 1u);
  // A quit concerns the whole session, so it names no window.
  EXPECT_EQ(q[0].window, nullptr);
}

TEST_F(WindowFamily, KeysArriveByVirtualKeyWithTheRepeatBit) {
  // One injected key and the message expected from it. The rows run in order and share the key
  // state: F12 is pressed, repeated, then released. The release has both bits set, because the key
  // was down before it. Left shift is reported as plain shift, and F10 is a system key even
  // without Alt.
  struct row {
    uint32_t vk;
    bool down, repeat;
    uint32_t message, wparam;
    bool repeat_bit, release_bit;
  } rows[] = {
      {host_vk_escape, true, false, host_wm_keydown, 0x1B, false, false},
      {host_vk_f12, true, false, host_wm_keydown, 0x7B, false, false},
      {host_vk_f12, true, true, host_wm_keydown, 0x7B, true, false},
      {host_vk_f12, false, false, host_wm_keyup, 0x7B, true, true},
      {'A', true, false, host_wm_keydown, 'A', false, false},
      {'7', true, false, host_wm_keydown, '7', false, false},
      {host_vk_return, true, false, host_wm_keydown, 0x0D, false, false},
      {host_vk_left, true, false, host_wm_keydown, 0x25, false, false},
      {host_vk_lshift, true, false, host_wm_keydown, host_vk_shift, false, false},
      {host_vk_f10, true, false, host_wm_syskeydown, 0x79, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.vk);
    // Injected and drained row by row, so the count of one also shows that a key event alone makes
    // no character message; characters come from text events.
    ASSERT_TRUE(host_window_inject_key(w, r.vk, r.down, r.repeat));
    auto v = drain();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].window, w);
    EXPECT_EQ(v[0].message, r.message);
    EXPECT_EQ(v[0].wparam, r.wparam);
    EXPECT_EQ((v[0].lparam & host_key_repeat_bit) != 0, r.repeat_bit);
    EXPECT_EQ((v[0].lparam & host_key_release_bit) != 0, r.release_bit);
  }
}

// The owner takes a message later than the pump made it: it carries the modifiers
// held when its event came, not those held when it is taken.
TEST_F(WindowFamily, MessagesCarryTheModifiersHeldWhenTheirEventCame) {
  // All seven events are injected before anything is drained. By the time the messages are taken
  // no key is held, so a modifier read at that moment would be 0 in each of them.
  ASSERT_TRUE(host_window_inject_key(w, host_vk_shift, true, false));
  ASSERT_TRUE(host_window_inject_key(w, 'A', true, false));
  ASSERT_TRUE(host_window_inject_key(w, host_vk_shift, false, false));
  ASSERT_TRUE(host_window_inject_key(w, host_vk_control, true, false));
  ASSERT_TRUE(host_window_inject_mouse_button(w, 1, true, 3, 4));
  ASSERT_TRUE(host_window_inject_key(w, host_vk_control, false, false));
  ASSERT_TRUE(host_window_inject_key(w, 'B', true, false));
  struct seen {
    uint32_t message, wparam, mods;
    bool operator==(const seen&) const = default;
  };
  std::vector<seen> v;
  for (const auto& m : drain()) v.push_back({m.message, m.wparam, m.mods});
  // A message's modifiers include the effect of its own event: pressing shift already carries
  // shift, releasing it no longer does. For the mouse press, wparam holds the button and mods
  // holds control, kept apart until host_window_msg_params joins them.
  const std::vector<seen> want = {{host_wm_keydown, host_vk_shift, host_mk_shift},
                                  {host_wm_keydown, 'A', host_mk_shift},
                                  {host_wm_keyup, host_vk_shift, 0},
                                  {host_wm_keydown, host_vk_control, host_mk_control},
                                  {host_wm_lbuttondown, host_mk_lbutton, host_mk_control},
                                  {host_wm_keyup, host_vk_control, 0},
                                  {host_wm_keydown, 'B', 0}};
  ASSERT_EQ(v.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(v[i].message, want[i].message) << i;
    EXPECT_EQ(v[i].wparam, want[i].wparam) << i;
    EXPECT_EQ(v[i].mods, want[i].mods) << i;
  }
}

// Runs one case of this binary again under SDL's X11 driver on an X server of its own
// (TW_X11_CHILD set there); false when Xvfb or the X tools are missing.
bool run_under_xvfb(const char* test, std::string* out, int* rc) {
  // The shell's status is 0 only when all three tools are found, since && stops at the first one
  // missing.
  if (std::system("command -v Xvfb >/dev/null && command -v xprop >/dev/null && command -v xwininfo >/dev/null") != 0)
    return false;
  // The script below starts Xvfb, which picks a free display and writes its number through
  // descriptor 3 into a temporary file. It polls that file up to 100 times at 0.1 s, about 10 s,
  // then runs this binary with DISPLAY set to that number. The server is killed and waited for
  // afterwards, and the script ends with the status of the test run, not that of kill.
  std::string self = TW_BIN_DIR "/tests/" TW_TEST_EXE;
  *rc = tw_test_run(
      "d=$(mktemp); Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>\"$d\" >/dev/null 2>&1 & x=$!; "
      "for i in $(seq 100); do [ -s \"$d\" ] && break; sleep 0.1; done; n=$(cat \"$d\"); rm -f \"$d\"; "
      "DISPLAY=:$n SDL_VIDEODRIVER=x11 TW_X11_CHILD=1 " + tw_sh_quote(self) + " --gtest_filter=" + test +
          "; r=$?; kill $x; wait $x; exit $r",
      out);
  return true;
}

// Under X11 the window's class name is its WM_CLASS, each window its own (SDL alone
// gives every window of the process the first one). An X server of the test's own.
TEST(WindowX11, the_class_name_is_the_windows_wm_class) {
  // The test plays two parts. Without the variable it is the parent, which starts itself again
  // under Xvfb and judges the child by status and output; with it, it is the child and runs the
  // code below. The variable also keeps the child from starting another child.
  if (!std::getenv("TW_X11_CHILD")) {
    std::string out;
    int rc = 0;
    if (!run_under_xvfb("WindowX11.the_class_name_is_the_windows_wm_class", &out, &rc))
      GTEST_SKIP() << "no Xvfb, xprop or xwininfo";
    EXPECT_EQ(rc, 0) << out;
    // The child prints the title, then xprop's answer. WM_CLASS has two strings, instance and
    // class, and both are expected to be the window's class name.
    EXPECT_NE(out.find("tw-first: WM_CLASS(STRING) = \"tarnwheel_d3d12\", \"tarnwheel_d3d12\""), std::string::npos)
        << out;
    EXPECT_NE(out.find("tw-second: WM_CLASS(STRING) = \"VeskOskDialog\", \"VeskOskDialog\""), std::string::npos)
        << out;
    return;
  }
  // Both windows stay open until the end, so the second is checked while the first, with its
  // different class, still exists.
  std::vector<host_window*> made;
  for (auto [cls, title] : {std::pair{"tarnwheel_d3d12", "tw-first"}, std::pair{"VeskOskDialog", "tw-second"}}) {
    host_window* win = host_window_create(desc_of(cls, title, 64, 48));
    ASSERT_NE(win, nullptr) << host_window_error();
    made.push_back(win);
  }
  // The messages themselves do not matter here; what counts is what the X server reports below.
  host_window_msg m;
  while (host_window_peek(&m)) {
  }
  for (const char* title : {"tw-first", "tw-second"}) {
    std::string out;
    // xprop looks the window up by its title, so the titles must differ from each other.
    EXPECT_EQ(tw_test_run(std::string("xprop -name ") + title + " WM_CLASS", &out), 0) << out;
    // The parent searches the child's output for this line, so its form has to match the strings
    // expected above.
    std::printf("%s: %s", title, out.c_str());
  }
  for (host_window* win : made) host_window_destroy(win);
}

// Under X11 a title that is not Latin-1 (the keyboard window's own, a Korean one) reads
// back from WM_NAME as the same text, as COMPOUND_TEXT, for window managers that read
// only WM_NAME; a Latin-1 title stays STRING; _NET_WM_NAME holds the UTF-8 title. A
// title set later is written the same way. xprop decodes each as its locale (UTF-8).
TEST(WindowX11, the_title_reads_back_from_wm_name_as_the_same_text) {
  // Parent and child parts, as in the WM_CLASS test above.
  if (!std::getenv("TW_X11_CHILD")) {
    std::string out;
    int rc = 0;
    if (!run_under_xvfb("WindowX11.the_title_reads_back_from_wm_name_as_the_same_text", &out, &rc))
      GTEST_SKIP() << "no Xvfb, xprop or xwininfo";
    EXPECT_EQ(rc, 0) << out;
    // Checked besides the status, because a run whose filter matches no test also ends with 0. The
    // line proves that the body ran to its end with four cases.
    EXPECT_NE(out.find("titles checked: 4\n"), std::string::npos) << out;
    return;
  }
  // The class names must be unique, since they are the key by which a window is found in the tree.
  // The Latin-1 title is written as two literals because the letter e straight after \xA9 would be
  // read as one more hex digit.
  struct {
    const char* cls;
    const char* title;    // at creation
    const char* retitle;  // set afterwards, or null
    const char* type;     // of WM_NAME
  } cases[] = {
      {"VeskOskDialog", "\xE5\x85\xA5\xE5\x8A\x9B (Text input)", nullptr, "COMPOUND_TEXT"},
      {"tw-korean", "\xEC\x9E\x85\xEB\xA0\xA5 \xEC\xB0\xBD", nullptr, "COMPOUND_TEXT"},
      {"tw-latin1", "Entr\xC3\xA9" "e \xC3\x9C", nullptr, "STRING"},
      {"tw-retitled", "tw-plain", "\xED\x8C\x80 \xEC\x83\x89\xEC\x83\x81", "COMPOUND_TEXT"},
  };
  std::vector<host_window*> made;
  for (const auto& c : cases) {
    host_window* win = host_window_create(desc_of(c.cls, c.title, 64, 48));
    ASSERT_NE(win, nullptr) << host_window_error();
    // The retitled case starts with a plain ASCII title, so its WM_NAME has to change type as well
    // as text.
    if (c.retitle) host_window_set_title(win, c.retitle);
    made.push_back(win);
  }
  host_window_msg m;
  while (host_window_peek(&m)) {
  }
  std::string tree;
  // Windows are looked up in the tree by class and not by title, as the titles are the very thing
  // under test.
  ASSERT_EQ(tw_test_run("xwininfo -root -tree", &tree), 0) << tree;
  int checked = 0;
  for (const auto& c : cases) {
    // The window's id, from its line in the tree: 0x... "name": ("class" "class") ...
    size_t at = tree.find(std::string("(\"") + c.cls + "\" \"" + c.cls + "\")");
    ASSERT_NE(at, std::string::npos) << c.cls << "\n" << tree;
    // Goes back from the class to the start of its line and takes the first 0x there. On the
    // tree's first line rfind gives npos, and npos + 1 wraps to 0, the start of the text.
    size_t hex = tree.find("0x", tree.rfind('\n', at) + 1);
    // The id runs up to the next space: a line beginning 0x200001 "name" gives 0x200001.
    std::string id = tree.substr(hex, tree.find(' ', hex) - hex);
    std::string out;
    ASSERT_EQ(tw_test_run("LC_ALL=C.UTF-8 xprop -id " + id + " WM_NAME _NET_WM_NAME", &out), 0) << out;
    const std::string text = c.retitle ? c.retitle : c.title;
    // The text WM_NAME( also occurs within _NET_WM_NAME(, but that property has type UTF8_STRING,
    // so naming the type picks the right line. The closing quote and newline make sure nothing
    // follows the title.
    EXPECT_NE(out.find(std::string("WM_NAME(") + c.type + ") = \"" + text + "\"\n"), std::string::npos)
        << c.cls << "\n" << out;
    EXPECT_NE(out.find("_NET_WM_NAME(UTF8_STRING) = \"" + text + "\"\n"), std::string::npos) << c.cls << "\n" << out;
    checked++;
  }
  std::printf("titles checked: %d\n", checked);
  for (host_window* win : made) host_window_destroy(win);
}

TEST_F(WindowFamily, KeyStateFollowsTheKeysForEveryThread) {
  // Asks from a new thread, which has pumped nothing itself, and joins it before reading the
  // result, so the plain bool needs no lock.
  auto from_other_thread = [](uint32_t vk) {
    bool down = false;
    std::thread([&] { down = host_key_down(vk); }).join();
    return down;
  };
  ASSERT_TRUE(host_window_inject_key(w, host_vk_lshift, false, false));  // whatever came before
  ASSERT_TRUE(host_window_inject_key(w, host_vk_rshift, true, false));
  ASSERT_TRUE(host_window_inject_key(w, 'X', true, false));
  // The key state is read only after the pump has run over the injected events.
  drain();
  EXPECT_TRUE(from_other_thread('X'));
  EXPECT_TRUE(host_key_down(host_vk_rshift));
  EXPECT_TRUE(host_key_down(host_vk_shift));  // the plain code follows either side
  EXPECT_FALSE(host_key_down(host_vk_lshift));
  ASSERT_TRUE(host_window_inject_key(w, 'X', false, false));
  ASSERT_TRUE(host_window_inject_key(w, host_vk_rshift, false, false));
  drain();
  // Seen from a thread that made no window and took no message, so releases have to reach the
  // shared state just as presses do.
  EXPECT_FALSE(from_other_thread('X'));
  EXPECT_FALSE(host_key_down(host_vk_shift));
}

TEST_F(WindowFamily, KeysTypedWithAltAreSystemKeys) {
  ASSERT_TRUE(host_window_inject_key(w, host_vk_lmenu, true, false));
  ASSERT_TRUE(host_window_inject_key(w, 'F', true, false));
  ASSERT_TRUE(host_window_inject_key(w, 'F', false, false));
  ASSERT_TRUE(host_window_inject_key(w, host_vk_lmenu, false, false));
  auto v = drain();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].message, host_wm_syskeydown);
  // Left Alt is reported under the plain Alt code, as left shift is under plain shift.
  EXPECT_EQ(v[0].wparam, host_vk_menu);
  EXPECT_EQ(v[1].message, host_wm_syskeydown);
  EXPECT_EQ(v[1].wparam, uint32_t('F'));
  // F is released while Alt is still down, and Alt's own release counts as a system key too, so
  // both end as host_wm_syskeyup.
  EXPECT_EQ(v[2].message, host_wm_syskeyup);
  EXPECT_EQ(v[3].message, host_wm_syskeyup);
}

TEST_F(WindowFamily, TypedTextArrivesAsCodePoints) {
  // ASCII below 128 as characters, the rest (two, three and four UTF-8 bytes) as IME characters.
  ASSERT_TRUE(host_window_inject_text(w, "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80!"));
  auto v = drain();
  ASSERT_EQ(v.size(), 5u);
  // Each character makes one message with its whole code point: C3 A9 is U+00E9, E6 97 A5 is
  // U+65E5, and F0 9F 98 80 is U+1F600, not split into a surrogate pair.
  uint32_t want[][2] = {{host_wm_char, 'a'},
                        {host_wm_ime_char, 0xE9},
                        {host_wm_ime_char, 0x65E5},
                        {host_wm_ime_char, 0x1F600},
                        {host_wm_char, '!'}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(v[i].message, want[i][0]) << i;
    EXPECT_EQ(v[i].wparam, want[i][1]) << i;
    EXPECT_EQ(v[i].window, w);
  }
}

TEST_F(WindowFamily, LongAndMalformedTextKeepsEveryCodePoint) {
  // 20 three-byte characters span several of SDL's events; none is split.
  std::string kana;
  // 60 bytes in all. A cut at a byte count that is not a multiple of three would fall inside a
  // character and show below as a wrong count or code point.
  for (int i = 0; i < 20; ++i) kana += "\xE3\x81\x82";  // U+3042
  ASSERT_TRUE(host_window_inject_text(w, kana.c_str()));
  auto v = drain();
  ASSERT_EQ(v.size(), 20u);
  for (const auto& m : v) EXPECT_EQ(m.wparam, 0x3042u);
  // A stray continuation byte and an overlong form read as U+FFFD, the rest stays.
  ASSERT_TRUE(host_window_inject_text(w, "x\x80y\xC0\xAFz"));
  std::vector<uint32_t> got;
  for (const auto& m : drain()) got.push_back(m.wparam);
  // Replacement goes byte by byte: 80 gives one U+FFFD, and the overlong pair C0 AF gives two, so
  // six input bytes make six code points.
  EXPECT_EQ(got, (std::vector<uint32_t>{'x', 0xFFFD, 'y', 0xFFFD, 0xFFFD, 'z'}));
}

TEST_F(WindowFamily, CompositionTextArrivesWhole) {
  ASSERT_TRUE(host_window_inject_composition(w, "\xE3\x81\x8B\xE3\x81\xAA", 1));
  // Both characters, six bytes, must come in one message, unlike typed text, which comes one code
  // point at a time. The 1 passed in returns as wparam.
  auto v = taken(host_wm_ime_composition);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_STREQ(v[0].text, "\xE3\x81\x8B\xE3\x81\xAA");
  EXPECT_EQ(v[0].wparam, 1u);
}

TEST_F(WindowFamily, MouseArrivesInClientCoordinatesWithButtonsHeld) {
  ASSERT_TRUE(host_window_inject_mouse_move(w, 10, 20));
  ASSERT_TRUE(host_window_inject_mouse_button(w, 1, true, 11, 21));
  // Pressed while the left button is still held, so the messages from here on show how overlapping
  // buttons are reported.
  ASSERT_TRUE(host_window_inject_mouse_button(w, 3, true, 12, 22));
  ASSERT_TRUE(host_window_inject_mouse_button(w, 1, false, 13, 23));
  ASSERT_TRUE(host_window_inject_mouse_button(w, 3, false, 14, 24));
  auto v = drain();
  ASSERT_EQ(v.size(), 5u);
  // wparam holds the buttons down after the event: a press includes its own button, a release
  // leaves it out. Left down, right down, left up, right up therefore gives left, both, right,
  // none.
  struct {
    uint32_t message, wparam;
    int32_t x, y;
  } want[] = {{host_wm_mousemove, 0, 10, 20},
              {host_wm_lbuttondown, host_mk_lbutton, 11, 21},
              {host_wm_rbuttondown, host_mk_lbutton | host_mk_rbutton, 12, 22},
              {host_wm_lbuttonup, host_mk_rbutton, 13, 23},
              {host_wm_rbuttonup, 0, 14, 24}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(v[i].message, want[i].message) << i;
    EXPECT_EQ(v[i].wparam, want[i].wparam) << i;
    EXPECT_EQ(v[i].x, want[i].x) << i;
    EXPECT_EQ(v[i].y, want[i].y) << i;
  }
}

TEST_F(WindowFamily, MouseMessagesPackTheirPositionAndModifiersAsWindowProceduresTakeThem) {
  ASSERT_TRUE(host_window_inject_key(w, host_vk_lcontrol, true, false));
  ASSERT_TRUE(host_window_inject_mouse_move(w, 10, 20));
  // The key message for control is dropped here along with everything else that is not a move.
  auto v = taken(host_wm_mousemove);
  ASSERT_EQ(v.size(), 1u);
  uint64_t wparam = 0;
  int64_t lparam = 0;
  host_window_msg_params(v[0], &wparam, &lparam);
  EXPECT_EQ(wparam, host_mk_control);
  // x is in the low 16 bits and y in the bits above: 20 and 10 make 0x0014000A.
  EXPECT_EQ(lparam, (20 << 16) | 10);
  // Messages built by hand, with the parameters expected for them. In the first row the wheel's
  // -240, two notches of 120, becomes 0xFF10 in the high half of wparam. Its x of -5 must be cut
  // to 16 bits, 0xFFFB, or its sign bits would overwrite the y of 300 above it. The key and
  // character rows gain no control bit although the key is held.
  struct {
    host_window_msg m;
    uint64_t wparam;
    int64_t lparam;
  } rows[] = {
      // Off the client area to the left, two notches towards the user.
      {{w, host_wm_mousewheel, host_mk_lbutton, 0, -5, 300, -240, {}}, 0xFF10'0000u | host_mk_lbutton | host_mk_control,
       (300 << 16) | 0xFFFB},
      {{w, host_wm_rbuttondown, host_mk_rbutton, 0, 7, 8, 0, {}}, host_mk_rbutton | host_mk_control, (8 << 16) | 7},
      // Others keep theirs.
      {{w, host_wm_keydown, 'A', 1u | host_key_repeat_bit, 0, 0, 0, {}}, 'A', int64_t(1u | host_key_repeat_bit)},
      {{w, host_wm_ime_char, 0xD55C, 0, 0, 0, 0, {}}, 0xD55C, 0},
  };
  for (const auto& r : rows) {
    host_window_msg_params(r.m, &wparam, &lparam);
    EXPECT_EQ(wparam, r.wparam) << std::hex << r.m.message;
    EXPECT_EQ(lparam, r.lparam) << std::hex << r.m.message;
  }
  // Key state belongs to the process, not the window, so a control key left down could reach into
  // later tests.
  ASSERT_TRUE(host_window_inject_key(w, host_vk_lcontrol, false, false));
  drain();
}

TEST_F(WindowFamily, FocusIsSeenFromEveryThread) {
  // The helper thread owns no window, so it can see the focus only if the state is kept for the
  // whole process.
  auto focused_elsewhere = [] {
    bool f = false;
    std::thread([&] { f = host_window_app_focused(); }).join();
    return f;
  };
  ASSERT_TRUE(host_window_inject_focus(w, true));
  EXPECT_EQ(taken(host_wm_setfocus).size(), 1u);
  EXPECT_TRUE(focused_elsewhere());
  EXPECT_TRUE(host_window_has_focus(w));
  ASSERT_TRUE(host_window_inject_focus(w, false));
  EXPECT_EQ(taken(host_wm_killfocus).size(), 1u);
  EXPECT_FALSE(focused_elsewhere());
  // A focused window that goes takes the focus with it.
  ASSERT_TRUE(host_window_inject_focus(w, true));
  drain();
  // No pump runs between the destroy and the check below, so the focus has to be cleared by the
  // destroy itself.
  host_window_destroy(w);
  EXPECT_FALSE(host_window_app_focused());
}

TEST_F(WindowFamily, PumpLeavesControllerEventsQueuedForThePads) {
  // In SDL's numbering 0x600 to 0x6FF covers joystick and controller events. Some may be waiting
  // already, so the check below counts from this value.
  int before = host_sdl_queued_events(0x600, 0x6FF);
  ASSERT_TRUE(host_window_inject_controller_added(0));
  ASSERT_TRUE(host_window_inject_key(w, host_vk_escape, true, false));
  auto v = drain();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].message, host_wm_keydown);
  EXPECT_EQ(host_sdl_queued_events(0x600, 0x6FF), before + 1);
  // The lower types, which include window, keyboard and mouse events, must be gone: the pump takes
  // those and leaves the pads' alone.
  EXPECT_EQ(host_sdl_queued_events(0x100, 0x5FF), 0);
}

// An image with a different colour in every pixel's channels (alpha ignored by the window).
std::vector<uint8_t> pattern(uint32_t w, uint32_t h, uint32_t pitch) {
  // The filler stays in the padding at the end of each row, so a reader that ignores the pitch
  // runs into 0xEE bytes and mismatches.
  std::vector<uint8_t> img(size_t(pitch) * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // At 64x48 none of the colours wrap: the largest are 63 * 4 = 252, 47 * 5 = 235 and 63 * 3 +
      // 47 = 236. Red gives the column and green the row, so a shifted or flipped image cannot
      // pass.
      uint8_t* p = &img[size_t(y) * pitch + x * 4];
      p[0] = uint8_t(x * 4);
      p[1] = uint8_t(y * 5);
      p[2] = uint8_t(x * 3 + y);
      p[3] = uint8_t(x);
    }
  return img;
}

TEST_F(WindowFamily, SavedFrameEqualsTheImageShown) {
  const uint32_t pitch = 64 * 4 + 16;  // rows with padding
  auto img = pattern(64, 48, pitch);
  size_t before = tw_saved_frames(host_window_id(w)).size();
  ASSERT_EQ(host_window_present_rgba8(w, img.data(), 64, 48, pitch), 0);
  auto frames = tw_saved_frames(host_window_id(w));
  // One present saves exactly one frame, and the newest is the last in the list.
  ASSERT_EQ(frames.size(), before + 1);
  tw_rgb_image got;
  ASSERT_TRUE(tw_read_image(frames.back(), &got));
  ASSERT_EQ(got.width, 64u);
  ASSERT_EQ(got.height, 48u);
  // Wrong pixels are counted, so a bad image gives one failure and not up to 3072. The comparison
  // covers three bytes a pixel and leaves alpha out.
  int wrong = 0;
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      wrong += std::memcmp(got.at(x, y), &img[size_t(y) * pitch + x * 4], 3) != 0;
  EXPECT_EQ(wrong, 0);
}

TEST_F(WindowFamily, ImageOfAnotherSizeIsStretchedOverTheWindow) {
  std::vector<uint8_t> img(32 * 24 * 4);
  for (size_t i = 0; i < img.size(); i += 4) {
    // i / 4 is the pixel's index and % 32 its column: columns 0 to 15 are red, 16 to 31 blue.
    bool left = (i / 4) % 32 < 16;
    img[i] = left ? 200 : 0;
    img[i + 1] = 0;
    img[i + 2] = left ? 0 : 150;
  }
  ASSERT_EQ(host_window_present_rgba8(w, img.data(), 32, 24, 32 * 4), 0);
  tw_rgb_image got;
  ASSERT_TRUE(tw_read_image(tw_saved_frames(host_window_id(w)).back(), &got));
  ASSERT_EQ(got.width, 64u);
  // Doubled in size, the colours meet at x = 32. The samples at 5 and 60 lie far from that seam,
  // so blending there does not affect them.
  EXPECT_EQ(got.at(5, 40)[0], 200);
  EXPECT_EQ(got.at(60, 3)[2], 150);
  EXPECT_EQ(got.at(60, 3)[0], 0);
}

TEST_F(WindowFamily, BadImagesAreRefusedAndNothingIsShown) {
  // Large enough for a correct 64x48 call, so each refusal below comes from the one argument that
  // is wrong.
  std::vector<uint8_t> img(64 * 48 * 4);
  size_t before = tw_saved_frames(host_window_id(w)).size();
  EXPECT_EQ(host_window_present_rgba8(w, nullptr, 64, 48, 256), -1);
  EXPECT_EQ(host_window_present_rgba8(w, img.data(), 0, 48, 256), -1);
  EXPECT_EQ(host_window_present_rgba8(w, img.data(), 64, 0, 256), -1);
  EXPECT_EQ(host_window_present_rgba8(w, img.data(), 64, 48, 255), -1);  // pitch below a row
  // The pitch fits the width, 20000 * 4 = 80000, which leaves the width as the reason. The refusal
  // has to come before any pixel is read, as the buffer holds just 12288 bytes.
  EXPECT_EQ(host_window_present_rgba8(w, img.data(), 20000, 1, 80000), -1);
  EXPECT_EQ(host_window_present_rgba8(nullptr, img.data(), 64, 48, 256), -1);
  EXPECT_EQ(tw_saved_frames(host_window_id(w)).size(), before);
  // Taken while the window is alive, because the saved frames are looked up by it after the
  // destroy.
  uint32_t id = host_window_id(w);
  host_window_destroy(w);
  EXPECT_EQ(host_window_present_rgba8(w, img.data(), 64, 48, 256), -1);
  EXPECT_EQ(tw_saved_frames(id).size(), before);
}

TEST_F(WindowFamily, WindowsOfBadSizeAreNotMade) {
  // The height of 10 is valid, so the width alone is refused: once for being zero, once for being
  // too large.
  for (uint32_t size : {0u, 16385u}) {
    EXPECT_EQ(host_window_create(desc_of("", "", size, 10)), nullptr);
    EXPECT_NE(std::string(host_window_error()), "");
  }
}

TEST_F(WindowFamily, WindowsAreFoundByClassAndPlacedOnTheDisplay) {
  EXPECT_EQ(host_window_find("tarnwheel_test"), w);
  EXPECT_EQ(host_window_find("nothing"), nullptr);
  EXPECT_STREQ(host_window_class(w), "tarnwheel_test");
  // With a single window there is no other; this also shows that earlier tests left none behind.
  EXPECT_EQ(host_window_find_other(w), nullptr);
  host_window_desc d = desc_of("second", "", 100, 50);
  d.x = 30;
  d.y = 40;
  host_window* w2 = host_window_create(d);
  ASSERT_NE(w2, nullptr);
  EXPECT_EQ(host_window_find_other(w2), w);
  EXPECT_EQ(host_window_find_other(w), w2);
  host_rect r;
  ASSERT_TRUE(host_window_rect(w2, &r));
  EXPECT_EQ(r.x, 30);
  EXPECT_EQ(r.y, 40);
  EXPECT_EQ(r.w, 100);
  EXPECT_EQ(r.h, 50);
  EXPECT_FALSE(host_window_minimized(w2));
  host_rect area;
  ASSERT_TRUE(host_display_usable_area(r.x, r.y, &area));
  EXPECT_GT(area.w, 0);
  EXPECT_GT(area.h, 0);
  host_rect far;
  ASSERT_TRUE(host_display_usable_area(-100000, -100000, &far));  // no display there: the primary one
  EXPECT_EQ(far.w, area.w);
  host_window_destroy(w2);
  // The rectangle of a destroyed window is refused, and below its class is no longer found.
  EXPECT_FALSE(host_window_rect(w2, &r));
  EXPECT_EQ(host_window_find("second"), nullptr);
}

TEST_F(WindowFamily, ClipboardKeepsText) {
  ASSERT_TRUE(host_clipboard_set("tarnwheel \xE6\x97\xA5"));
  std::string s;
  ASSERT_TRUE(host_clipboard_get(&s));
  EXPECT_EQ(s, "tarnwheel \xE6\x97\xA5");
}

// The video thread pumps until done; another thread makes, draws and listens to its own window.
TEST_F(WindowFamily, AnotherThreadsWindowIsMadeAndPumpedByTheVideoThread) {
  std::atomic<bool> done{false};
  std::vector<host_window_msg> theirs;
  // Plain variables are enough for what the threads share. other and other_id are written before
  // made is set, and the video thread uses other only after seeing made; the rest is read after
  // the join.
  host_window* other = nullptr;
  std::atomic<bool> made{false};
  uint32_t other_id = 0;
  // Neither success (0) nor refusal (-1), so a present that never ran can be told apart.
  int present_rc = -2;
  std::thread t([&] {
    EXPECT_FALSE(host_window_on_video_thread());
    host_window_desc d = desc_of("VeskOskDialog", "\xE5\x85\xA5\xE5\x8A\x9B (Text input)", 40, 30);
    d.topmost = true;
    // Waits for the video thread to make the window, so it depends on the peek loop below running
    // at the same time.
    other = host_window_create(d);
    if (!other) {
      // Set on this path too, or the video thread would go on pumping until its own wait gives up.
      done = true;
      return;
    }
    other_id = host_window_id(other);
    made = true;
    std::vector<uint8_t> img(40 * 30 * 4, 0);
    for (size_t i = 0; i < img.size(); i += 4) img[i + 1] = 180;
    present_rc = host_window_present_rgba8(other, img.data(), 40, 30, 160);
    host_window_msg m;
    // Ends on the destroy message; the 5000 ms limit ends it as well if nothing arrives.
    while (host_window_wait(&m, 5000)) {
      theirs.push_back(m);
      // Destroying inside the loop queues host_wm_destroy for this thread, the window's owner, and
      // the next turn takes it and breaks.
      if (m.message == host_wm_close) host_window_destroy(other);
      if (m.message == host_wm_destroy) break;
    }
    done = true;
  });
  std::vector<host_window_msg> mine;
  bool injected = false;
  // The condition is itself the pump: each call serves the other thread's requests and hands its
  // window's events over, so it must be called again and again until done is set.
  ASSERT_TRUE(tw_wait_until([&] {
    host_window_msg m;
    while (host_window_peek(&m)) mine.push_back(m);
    // Events are injected once, and not before the other thread has published its window.
    if (made && !injected) {
      injected = true;
      host_window_inject_key(other, 'Q', true, false);
      host_window_inject_text(other, "q");
      host_window_inject_close(other);
    }
    return done.load();
  }));
  t.join();
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(mine.empty());  // nothing of the other window reached the video thread's queue
  ASSERT_EQ(theirs.size(), 4u);
  EXPECT_EQ(theirs[0].message, host_wm_keydown);
  EXPECT_EQ(theirs[1].message, host_wm_char);
  EXPECT_EQ(theirs[2].message, host_wm_close);
  EXPECT_EQ(theirs[3].message, host_wm_destroy);
  for (const auto& m : theirs) EXPECT_EQ(m.window, other);
  EXPECT_EQ(present_rc, 0);
  auto frames = tw_saved_frames(other_id);
  ASSERT_EQ(frames.size(), 1u);
  tw_rgb_image got;
  ASSERT_TRUE(tw_read_image(frames[0], &got));
  EXPECT_EQ(got.at(20, 15)[1], 180);
  EXPECT_FALSE(host_window_alive(other));
  EXPECT_TRUE(host_window_alive(w));
}

TEST_F(WindowFamily, RequestOfAnotherThreadFailsWhenTheVideoThreadDoesNotPump) {
  // Starts as a non-null value that is no window, so the null seen afterwards must have come from
  // the call.
  host_window* other = reinterpret_cast<host_window*>(1);
  std::string error;
  std::thread([&] {
    // This thread is blocked in join and cannot pump, so the request has to give up by itself
    // after 100 ms.
    other = host_window_create(desc_of("", "", 10, 10), 100);
    // Read on the thread whose request failed, before it ends.
    error = host_window_error();
  }).join();
  EXPECT_EQ(other, nullptr);
  EXPECT_NE(error, "");
  // The abandoned request is never served later.
  drain();
  EXPECT_EQ(host_window_find_other(w), nullptr);
}

TEST_F(WindowFamily, CloseRequestedFromAnotherThreadReachesTheOwner) {
  // Unlike creation, this returns true while the video thread is blocked in join: the request is
  // just queued, and the owner finds it at its next drain.
  std::thread([&] { EXPECT_TRUE(host_window_request_close(w)); }).join();
  EXPECT_EQ(taken(host_wm_close).size(), 1u);
  host_window_destroy(w);
  EXPECT_FALSE(host_window_request_close(w));
}

}  // namespace

// A wait with a time-out ends once its deadline has passed, however late the thread
// wakes: a wake one millisecond past the deadline once meant waiting for ever.
TEST_F(WindowFamily, TimedWaitsOfAnotherThreadEndWhenNothingComes) {
  auto ended = std::make_shared<std::atomic<int>>(0);  // shared: a hung waiter outlives the test
  // Detached, so a wait that hangs fails the test below and does not block it in a join. The
  // counter is captured by value to keep it alive for the thread.
  std::thread([ended] {
    host_window_msg m;
    // Adds 1 for each wait that ends with no message, so only time-outs count. At 2 ms each, a
    // hundred take at least about 200 ms and offer many chances for a late wake.
    for (int i = 0; i < 100; ++i) *ended += host_window_wait(&m, 2) ? 0 : 1;
  }).detach();
  EXPECT_TRUE(tw_wait_until([&] { return ended->load() == 100; })) << ended->load() << " of 100 waits ended";
}
