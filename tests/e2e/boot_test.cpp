// The runner as a process: its argument, its start-up failures and the sample title.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/fs.h"
#include "sample/sample_layout.h"
#include "sample/step_blit.h"
#include "sample/step_drain.h"
#include "sample/step_draw.h"
#include "sample/step_live_depth.h"
#include "sample/step_spurs.h"
#include "sample/step_spurs_task.h"
#include "sample/step_atrac.h"
#include "sample/step_audio.h"
#include "sample/step_frame_clock.h"
#include "sample/step_cheats.h"
#include "sample/step_code_switches.h"
#include "sample/step_extra_masters.h"
#include "sample/step_game_layer.h"
#include "sample/step_loader_cb.h"
#include "sample/step_http.h"
#include "sample/step_net.h"
#include "sample/step_np.h"
#include "sample/step_pad.h"
#include "sample/step_picture.h"
#include "sample/step_smoothing.h"
#include "sample/step_keyboard.h"
#include "sample/step_utility.h"
#include "tests/e2e/sample_working_dir.h"
#include "tests/support/test_util.h"
#include "sample/step_raw_spu.h"
#include "sample/step_spu_group.h"
#include "sample/step_save_data.h"
#include "sample/step_vdec.h"
#include "sample/step_live_draw_draws.h"
#include "tests/support/expect_lines.h"
#include "tests/support/offscreen_video.h"
#include "tests/support/guest_fixture.h"
#include "tools/ppu_elf_builder.h"

namespace {

// The NP step's line: the id, and online both the network state and the EULA status.
std::string np_line(const char* id, bool online) {
  using namespace sample::np;
  const char* state = online ? kIpObtained : kOffline;
  return std::string(kLine) + id + kNetCtl + state + kEula + (online ? kAccepted : kOffline) + kTrophy + "\n";
}

namespace fs = std::filesystem;

const std::string kRunnerPath = TW_TARNWHEEL;
const std::string kRunner = tw_sh_quote(kRunnerPath);
// Lines of both streams are checked in their order, which only unbuffered streams keep.
const std::string kRunnerInOrder = "PS3_STDIO_UNBUFFERED=1 " + kRunner;
const std::string kSamplePath = TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/EBOOT.BIN";
const std::string kSample = tw_sh_quote(kSamplePath);

bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

// The pad step's line for the buttons and the left stick it saw.
std::string pad_line(const char* buttons, const char* stick) {
  using namespace sample::pad;
  return std::string(kLinePad) + "connected" + kLineButtons + buttons + kLineStick + stick + kLineKb + "connected, 0" +
         kLineKeys + "\n";
}

const std::string kDrawLine =
    std::string(sample::draw::kLine) + "5" + sample::draw::kLineConstants + "4" + sample::draw::kLineDraw + "3" +
    sample::draw::kLineEnd + "\n";

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tw_e2e_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // The title saves: each test keeps its saves in a tree of its own.
    ::setenv("PS3_GAMEDATA_ROOT", (dir_ / "gamedata").c_str(), 1);
    ::setenv("RSX_D3D12_SHADER_CACHE_DIR", TW_BIN_DIR "/shader_cache_tests", 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }
  fs::path dir_;
};

TEST_F(Runner, WithoutAnArgumentPrintsUsageAndExits2) {
  std::string out;
  EXPECT_EQ(tw_test_run(kRunner, &out), 2);
  EXPECT_EQ(out, "usage: " + kRunnerPath + " <PPU ELF>\n");
}

TEST_F(Runner, FilesThatCannotBeLoadedExit1) {
  ppu_elf_builder b;
  b.entry = 0x20000;
  std::vector<uint8_t> elf = b.build();
  std::vector<uint8_t> little = elf, narrow = elf;
  little[5] = 1;
  narrow[4] = 1;
  // A FIFO without a writer: an ordinary open would wait for one for good.
  std::string fifo = (dir_ / "stream.elf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct row {
    std::string path;
    std::string message;
  } rows[] = {
      {(dir_ / "missing.elf").string(),
       "[ppu] cannot open " + (dir_ / "missing.elf").string() + ": No such file or directory\n"},
      {dir_.string(), "[ppu] cannot open " + dir_.string() + ": is a directory\n"},
      {fifo, "[ppu] cannot open " + fifo + ": not a regular file\n"},
      {"/bin/true", "[ppu] not a 64-bit big-endian ELF\n"},
      {write_file("short.elf", std::vector<uint8_t>(elf.begin(), elf.begin() + 40)),
       "[ppu] not a 64-bit big-endian ELF\n"},
      {write_file("little.elf", little), "[ppu] not a 64-bit big-endian ELF\n"},
      {write_file("narrow.elf", narrow), "[ppu] not a 64-bit big-endian ELF\n"},
  };
  for (const row& r : rows) {
    std::string out;
    // The time limit turns a runner that blocks into a failure (timeout exits 124).
    EXPECT_EQ(tw_test_run("timeout 60 " + kRunner + " " + tw_sh_quote(r.path), &out), 1) << out;
    EXPECT_TRUE(has(out, r.message)) << out;
    EXPECT_TRUE(has(out, "ERROR: could not load " + r.path + "\n")) << out;
    EXPECT_TRUE(has(out, "=== tarnwheel game runner ===\n"));
    EXPECT_FALSE(has(out, "[boot] dispatching")) << out;
  }
}

// An executable whose entry OPD names code with no host function.
ppu_elf_builder entry_without_a_host_function() {
  ppu_image data(0x00090000);
  data.put_opd(0x00090000, 0x00012340, 0x00098000);
  ppu_elf_builder b;
  b.entry = 0x00090000;
  b.load(data, 0x100);
  return b;
}

TEST_F(Runner, EntryWithoutAHostFunctionFailsTheRunWithExitCode1) {
  ppu_elf_builder b = entry_without_a_host_function();
  // Bad segments are skipped and the boot goes on.
  ppu_elf_segment far;
  far.vaddr = 0xFFFFF000;
  far.memsz = 0x2000;
  b.add(far);
  ppu_elf_segment cut;
  cut.vaddr = 0x000A0000;
  cut.memsz = 0x100;
  cut.filesz = 0x100000;
  b.add(cut);
  std::string path = write_file("EBOOT.BIN", b.build()), out;
  EXPECT_EQ(tw_test_run(kRunnerInOrder + " " + tw_sh_quote(path), &out), 1) << out;
  tw_expect_in_order(out, {
                           "[ppu] loaded 1 PT_LOAD segments, entry OPD 0x00090000\n",
                           "[boot] dispatching entry OPD 0x00090000 (stack top 0x0FF00000)\n",
                           "[ppu] entry code 0x00012340 not registered\n",
                           "[boot] ppu_run returned -1 (entry function unwound)\n",
                           "ERROR: the entry function of " + path + " could not start\n",
                       });
  EXPECT_TRUE(has(out, "[ppu] segment 1 vaddr 0xFFFFF000+0x2000 exceeds VM (0x100000000), skipped\n")) << out;
  EXPECT_TRUE(has(out, "[ppu] segment 2 file range ")) << out;
}

// A failed start ends as an orderly exit does: the frame clock, with the live renderer
// coming up in a window, is at rest before exit's handlers and destructors run, and the
// process lingers after them, so a clock still going would show itself there.
TEST_F(Runner, AnEntryThatCannotStartExits1WithTheFrameClockAtRest) {
  std::string path = write_file("EBOOT.BIN", entry_without_a_host_function().build()), out;
  fs::create_directories(dir_ / "xdg");
  fs::permissions(dir_ / "xdg", fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(tw_test_run("cd " + tw_sh_quote(dir_.string()) + " && TW_EXIT_HOLD_MS=1500 SDL_VIDEODRIVER=offscreen "
                            "XDG_RUNTIME_DIR=" + tw_sh_quote((dir_ / "xdg").string()) +
                            " RSX_LIVE_DRAW=1 PS3_STDIO_UNBUFFERED=1 timeout 120 " + kRunner + " " + tw_sh_quote(path),
                        &out),
            1)
      << out;
  EXPECT_TRUE(has(out, "ERROR: the entry function of " + path + " could not start\n")) << out;
  for (const char* fault : {"Sanitizer", "runtime error:", "double free", "free(): ", "corrupted", "[exit]"})
    EXPECT_FALSE(has(out, fault)) << fault << "\n" << out;
}

// With the buffered streams both share one pipe: every line still comes out whole.
TEST_F(Runner, BufferedStreamsKeepTheirLinesWhole) {
  std::string out;
  EXPECT_EQ(tw_test_run(kRunner + " " + kSample, &out), 0) << out;
  EXPECT_TRUE(has(out, "\n[stdio] stdout/stderr buffered (64 KB each), flushed every 50 ms "
                       "(PS3_STDIO_UNBUFFERED=1: unbuffered)\n"))
      << out;
  EXPECT_TRUE(has(out, "\n[vesk] power throttling off (EcoQoS, timer resolution): ")) << out;
}

TEST_F(Runner, BootsTheSampleTitle) {
  ASSERT_TRUE(fs::exists(kSamplePath)) << "the sample_disc target writes " << kSamplePath;
  std::string out;
  EXPECT_EQ(tw_test_run(kRunnerInOrder + " " + kSample, &out), 0) << out;
  // Every function the title calls is in its table.
  EXPECT_FALSE(has(out, "unresolved indirect call")) << out;
  // The file step's checksum is the one of the file on the disc.
  std::ifstream dat(TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/Data/Sample.DAT", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(dat)), {});
  ASSERT_EQ(bytes.size(), sample::kSampleDatSize);
  const std::string fs_line =
      "sample: cellFs read " + std::to_string(bytes.size()) + " bytes in 2 reads around an lseek, checksum " +
      std::to_string(sample::sample_checksum(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()))) +
      ", directory entries 3\n";
  tw_expect_in_order(out, {
                           "=== tarnwheel game runner ===\n",
                           "[boot] VFS root: " TW_BIN_DIR "/sample_disc\n",
                           "[boot] dispatching entry OPD 0x00020000 (stack top 0x0FF00000)\n",
                           "[ppu] TLS image 0x10F00000 (r13/TP=0x10F07000)\n",
                           "[ppu] argv[0] @0x0FEFFFC0 = \"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN\"\n",
                           "[ppu] argc=1 argv=0x0FEFFFA0\n",
                           "[ppu] run: code 0x00010000, toc 0x00028000, sp 0x0FEFFF20\n",
                       });
  EXPECT_TRUE(has(out, "[ppu] PT_TLS template vaddr=0x00020400 filesz=0x10 memsz=0x30\n")) << out;
  EXPECT_TRUE(has(out, "[ppu] loaded 12 PT_LOAD segments, entry OPD 0x00020000\n")) << out;
  EXPECT_FALSE(has(out, "), skipped\n")) << out;  // no segment left out
  EXPECT_FALSE(has(out, "check failed")) << out;
  // Every step prints its line through the terminal write, then the verdict; the
  // title ends through the process-exit import, so the entry never returns.
  tw_expect_in_order(out, {
                           "sample: 2 threads counted to 100000\n",
                           "sample: event queue order: timer thread timer\n",
                           "sample: sys_process_getpid import answered 1001\n",
                           "sample: 2 sys_ppu_thread_once calls ran the init 1 time through a host-to-guest call\n",
                           "sample: 2 threads took 100 items under an lwmutex and lwcond; 100 semaphore waits; sum 5050\n",
                           "sample: sys_memory_allocate gave 64 KiB at 0x10000000, formatted by _sys_snprintf\n",
                           "sample: cellGcm local memory 256 MiB, main memory auto-mapped to IO page 1, 2 display "
                           "buffers, resolution 2 is 1280 x 720\n",
                           fs_line,
                           std::string(sample::frame_clock::kLine) + "\n",
                           sample::save_data::line(true),
                           kDrawLine,
                           std::string(sample::spu_group::kLine) + "\n",
                           std::string(sample::raw_spu::kLine) + std::to_string(sample::raw_spu::kSpuValue) +
                               sample::raw_spu::kLineCode + std::to_string(sample::raw_spu::kRawSpuStopCode) + "\n",
                           std::string(sample::drain::kLine) + "\n",
                           sample::spurs::line(),
                           sample::spurs_task::line(),
                           sample::picture::kLinePrefix,
                           sample::game_layer::kFullLine,
                           sample::loader_cb::kFullLine,
                           std::string(sample::net::kOffline) + "35\n",
                           np_line("PS3Player", false),
                           sample::smoothing::kLineOff,
                           std::string(sample::audio::kLine) + "\n",
                           std::string(sample::http::kSkipped) + "\n",
                           std::string(sample::extra_masters::kLine) + "\n",
                           pad_line("0000", "128,128"),
                           std::string(sample::vdec::kLine) + "\n",
                           sample::cheats::kFullLine,
                           sample::code_switches::kFullLine,
                           "sample: cellGame boot type 1, title id ",
                           "sample: all checks passed\n",
                           "[sysPrxForUser] sys_process_exit(code=0)\n",
                       });
  EXPECT_FALSE(has(out, "[boot] ppu_run returned")) << out;
  // The cheat engine read the sample's files and followed the club and its save
  // into the set of slot MAIN00.
  tw_expect_in_order(out, {"[cheats] 5 cheats, 4 on (0 once); 5 codes, 0 skipped (not data writes)\n",
                           "[cheats] 1 player edits\n", "[edit3] saved extra masters for MAIN00.DAT\n",
                           "[cheats] settings of: 세이브 1 (MAIN00.DAT)\n", sample::cheats::kFullLine});
  // The game layer bound the task ELF fixture and raised the sound object's lead.
  EXPECT_TRUE(has(out, "[vesk] SPU task ELF 0x00976100 -> lifted image 344610659 for LS 0x3000..0x0C310: registered"))
      << out;
  EXPECT_TRUE(has(out, "[vesk] sound ring lead 3 -> 7 blocks (obj 0x")) << out;
  // The drain step's commands reached the method handler.
  EXPECT_TRUE(has(out, "[RSX] CLEAR_SURFACE mask=0xF3 color=0xFF204080\n")) << out;
  // Every system call and import of the title has its handler.
  EXPECT_FALSE(has(out, "(stub)")) << out;
  EXPECT_FALSE(has(out, "[hle] unresolved NID")) << out;
}

// The loader-callback trace stands in front of the title's callback: sampled, the
// first 40 of its 45 calls print; with "1a" all of them; the title's checks pass.
TEST_F(Runner, LoaderCallbackTraceFollowsTheTitlesCalls) {
  for (const auto& [value, lines] : {std::pair<const char*, size_t>{"1", 40}, {"1a", 45}}) {
    SCOPED_TRACE(value);
    std::string out;
    EXPECT_EQ(tw_test_run(std::string("VESK_LOADER_CB_TRACE=") + value + " " + kRunnerInOrder + " " + kSample, &out), 0)
        << out;
    EXPECT_EQ(tw_count_of(out, "[loader-cb] #"), lines) << out;
    EXPECT_TRUE(has(out, "[loader-cb] #1 tid=")) << out;
    EXPECT_TRUE(has(out, "[loader-cb] #40 tid=")) << out;
    EXPECT_EQ(has(out, "[loader-cb] #45 tid="), lines == 45) << out;
    EXPECT_TRUE(has(out, " lr=0x00017C38 task=0x00C0FFE0 status=0x00000027 ")) << out;  // call 40
    EXPECT_TRUE(has(out, sample::loader_cb::kFullLine)) << out;
    EXPECT_TRUE(has(out, "sample: all checks passed\n")) << out;
  }
}

// With PS3_NET_ONLINE the game's socket imports reach host sockets: the socket
// step's datagram and stream bytes come back over loopback.
TEST_F(Runner, SampleSocketsRunOnHostSocketsWhenOnline) {
  std::string out;
  EXPECT_EQ(tw_test_run("PS3_NET_ONLINE=1 " + kRunnerInOrder + " " + kSample, &out), 0) << out;
  tw_expect_in_order(out, {
                           "[sys_net] PS3_NET_ONLINE: host sockets registered (28 exports)\n",
                           sample::spurs_task::line(),
                           std::string(sample::net::kLine) + "\n",
                           np_line("PS3Player", true),
                           std::string(sample::http::kLine) + "\n",
                           "sample: all checks passed\n",
                       });
  EXPECT_FALSE(has(out, "check failed")) << out;
  EXPECT_FALSE(has(out, "[hle] unresolved NID")) << out;
}

// The title's id comes from the PARAM.SFO that make_eboot wrote where the boot
// configuration reads it. With "wait-quit" the title pumps its system-utility
// callback; SIGTERM, sent once it says it waits, becomes REQUEST_EXITGAME, and the
// title exits with 0 on its own.
TEST_F(Runner, SampleReadsItsParamSfoAndQuitsOnSigterm) {
  const std::string log = (dir_ / "out.txt").string();
  const std::string cmd = "PS3_ARGV=wait-quit PS3_QUIT_GRACE_MS=60000 PS3_HDD0_ROOT=" +
                          tw_sh_quote(TW_BIN_DIR "/sample_hdd0") + " " + kRunnerInOrder + " " + kSample + " > " +
                          tw_sh_quote(log) +
                          " 2>&1 & pid=$!; "
                          // Wait for the line (at most a minute), then ask the title to quit.
                          "i=0; until grep -q 'sample: waiting for the quit request' " +
                          tw_sh_quote(log) +
                          " || [ $i -ge 1200 ]; do sleep 0.05; i=$((i+1)); done; "
                          "kill -TERM $pid; wait $pid";
  std::string ignored;
  int rc = tw_test_run(cmd, &ignored);
  std::ifstream in(log);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(rc, 0) << ignored << out;
  EXPECT_TRUE(has(out, "[cellGame] title id from PARAM.SFO (")) << out;
  tw_expect_in_order(out, {
                           "sample: cellGame boot type 1, title id TRUV58310\n",
                           "[cellSysutil] RegisterCallback(slot=0, func=0x000204C8)\n",
                           "sample: waiting for the quit request\n",
                           "[quit] requested (SIGTERM)\n",
                           "[quit] REQUEST_EXITGAME to 1 sysutil callback(s); waiting up to 60000 ms for the game\n",
                           "sample: REQUEST_EXITGAME arrived, exiting\n",
                           "[sysPrxForUser] sys_process_exit(code=0)\n",
                       });
  EXPECT_FALSE(has(out, "check failed")) << out;
  EXPECT_FALSE(has(out, "the game did not exit on its own")) << out;
}

// Two joinable threads add to one counter with lwarx/stwcx. and end through the
// thread-exit call; the main thread joins both and prints the total.
TEST_F(Runner, SampleThreadsCountWithReservationsAndAreJoined) {
  std::string out;
  EXPECT_EQ(tw_test_run(kRunnerInOrder + " " + kSample, &out), 0) << out;
  tw_expect_in_order(out, {
                           "[SYS] sys_ppu_thread_create tid=2 name=\"sample worker\" entry=0x00020018 arg=0xC350 "
                           "stack=0x10000 prio=1000 flags=0x1\n",
                           "[SYS] sys_ppu_thread_create tid=3 name=\"sample worker\" entry=0x00020018 arg=0xC350 "
                           "stack=0x10000 prio=1000 flags=0x1\n",
                           "sample: 2 threads counted to 100000\n",
                       });
  for (const char* tid : {"2", "3"}) {
    EXPECT_TRUE(has(out, std::string("[SYS] sys_ppu_thread_exit(tid=") + tid + " status=50000)\n")) << out;
    EXPECT_TRUE(has(out, std::string("[THREAD ") + tid + "] unwound out of sys_ppu_thread_exit\n")) << out;
  }
  EXPECT_FALSE(has(out, "sample: thread check failed")) << out;
}

// A timer and a producer thread feed one event queue that the main thread drains.
TEST_F(Runner, SampleEventQueueTakesTimerAndThreadEventsInOrder) {
  std::string out;
  EXPECT_EQ(tw_test_run(kRunnerInOrder + " " + kSample, &out), 0) << out;
  tw_expect_in_order(out, {
                           "[evt] queue_create -> id=1 key=0x53414D5000000001 size=8\n",
                           "[evt] port_create -> id=1 type=1 name=0x5448524541440000\n",
                           "[evt] port_connect_local(port=1 -> q=1)\n",
                           "[SYS] sys_ppu_thread_create tid=4 name=\"sample producer\" entry=0x00020020 arg=0x1 "
                           "stack=0x10000 prio=1000 flags=0x1\n",
                           "[THREAD 4] entry RETURNED (r3=0x0) -- thread finished\n",
                           "sample: event queue order: timer thread timer\n",
                       });
  EXPECT_FALSE(has(out, "sample: event check failed")) << out;
}

// An imported firmware function reaches its HLE handler through the import stub.
TEST_F(Runner, SampleImportIsAnsweredByItsHleHandler) {
  std::string out;
  EXPECT_EQ(tw_test_run(kRunnerInOrder + " " + kSample, &out), 0) << out;
  EXPECT_TRUE(has(out, "sample: sys_process_getpid import answered 1001\n")) << out;
  EXPECT_FALSE(has(out, "[hle] unresolved NID")) << out;
  EXPECT_FALSE(has(out, "sample: import check failed")) << out;
}

// sys_ppu_thread_once calls the guest init back once, on a callback stack, and not
// on the second call with the same control word.
TEST_F(Runner, SampleThreadOnceCallsItsInitBackOnce) {
  std::string out;
  EXPECT_EQ(tw_test_run(kRunnerInOrder + " " + kSample, &out), 0) << out;
  tw_expect_in_order(out, {
                           "[sysPrxForUser] sys_ppu_thread_once: running init 0x00020028 (ctrl 0x00026340)\n",
                           "sample: 2 sys_ppu_thread_once calls ran the init 1 time through a host-to-guest call\n",
                       });
  EXPECT_FALSE(has(out, "guest_call: OPD")) << out;
  EXPECT_FALSE(has(out, "sample: callback check failed")) << out;
}

// Two threads take shared items under a lightweight mutex, waiting on its condition
// until work comes; each item is posted on a semaphore the main thread waits on.
// The lightweight-mutex rows of the synchronisation library answer (their count
// switch names the record), not the older main-table rows.
TEST_F(Runner, SampleThreadsShareWorkUnderLwmutexLwcondAndSemaphore) {
  std::string out;
  EXPECT_EQ(tw_test_run("LWM_COUNT=1 " + kRunnerInOrder + " " + kSample, &out), 0) << out;
  tw_expect_in_order(out, {
                           "[LWM] create #1 lwm=0x00026380 attr=0x00000002\n",
                           "[sem] create id=1 name='samplsem' init=0 max=100 ",
                           "[SYS] sys_ppu_thread_create tid=5 name=\"sample sharer\" entry=0x00020030 arg=0x0 ",
                           "[SYS] sys_ppu_thread_create tid=6 name=\"sample sharer\" entry=0x00020030 arg=0x1 ",
                           "[WAKE] semaphore_post(sem=1 count=1)\n",
                           "sample: 2 threads took 100 items under an lwmutex and lwcond; 100 semaphore waits; sum 5050\n",
                       });
  EXPECT_FALSE(has(out, "(stub)")) << out;
  EXPECT_FALSE(has(out, "sample: sync check failed")) << out;
}

// The sharers re-test their predicate after every wait, so the work still gets
// done when signals do nothing and condition waits are plain short sleeps.
TEST_F(Runner, SampleSharesWorkAlsoWhenLightweightConditionsOnlyPoll) {
  std::string out;
  EXPECT_EQ(tw_test_run("PS3_LWCOND_POLL=1 " + kRunnerInOrder + " " + kSample, &out), 0) << out;
  EXPECT_TRUE(has(out, "sample: 2 threads took 100 items under an lwmutex and lwcond; 100 semaphore waits; sum 5050\n"))
      << out;
  EXPECT_TRUE(has(out, "sample: all checks passed\n")) << out;
}

// A 64 KiB block from the memory call holds the line that _sys_snprintf formats;
// the title then ends through the process-exit import with code 0.
TEST_F(Runner, SampleFormatsALineInAllocatedMemoryAndExitsWithItsCode) {
  std::string out;
  EXPECT_EQ(tw_test_run(kRunnerInOrder + " " + kSample, &out), 0) << out;
  tw_expect_in_order(out, {
                           "[sys_memory] allocate(size=0x10000, flags=0x200) -> 0x10000000\n",
                           "sample: sys_memory_allocate gave 64 KiB at 0x10000000, formatted by _sys_snprintf\n",
                           "sample: all checks passed\n",
                           "[sysPrxForUser] sys_process_exit(code=0)\n",
                       });
  EXPECT_FALSE(has(out, "sample: memory and printf check failed")) << out;
}

// The graphics library comes up through _cellGcmInitBody with an I/O area the
// runtime allocates; a local and a main-memory address are converted to RSX
// offsets (the main-memory page auto-mapped), two display buffers are set and the
// video output answers the resolution of id 2.
TEST_F(Runner, SampleSetsUpTheGraphicsLibraryAndItsDisplayBuffers) {
  std::string out;
  EXPECT_EQ(tw_test_run(kRunnerInOrder + " " + kSample, &out), 0) << out;
  tw_expect_in_order(out, {
                           "[HLE] _cellGcmInitBody(ctx_out=0x00026600, cmdSize=0x80000, ioSize=0x100000, ioAddr=0x0)\n",
                           "[cellGcmSys] Init(cmdSize=0x80000, ioSize=0x100000, ioAddr=0x",
                           "[cellGcmSys] AddressToOffset: auto-mapped ea 0x0FE00000 -> io 0x00100000\n",
                           "[cellGcmSys] SetDisplayBuffer(id=0, offset=0x0, pitch=5120, 1280x720)\n",
                           "[cellGcmSys] SetDisplayBuffer(id=1, offset=0x400000, pitch=5120, 1280x720)\n",
                           "[cellVideoOut] GetResolution(id=2) -> 1280x720\n",
                           "sample: cellGcm local memory 256 MiB, main memory auto-mapped to IO page 1, 2 display "
                           "buffers, resolution 2 is 1280 x 720\n",
                       });
  EXPECT_FALSE(has(out, "sample: graphics check failed")) << out;
  EXPECT_FALSE(has(out, "AddressToOffset failed")) << out;
}

// The keyboard step: an unattended run opens no window and the initial text is the
// entry; with a window (SDL's offscreen driver chosen) the text a scripted user types
// comes back through the status events, Enter taken once its filter lets it through.
TEST_F(Runner, SampleKeyboardAnswersWithTheInitialTextUnattendedAndTheTypedTextInAWindow) {
  namespace kb = sample::keyboard;
  std::string out;
  EXPECT_EQ(tw_test_run("env -u SDL_VIDEODRIVER -u DISPLAY -u WAYLAND_DISPLAY -u PS3_OSK_TEXT " + kRunnerInOrder +
                            " " + kSample,
                        &out),
            0)
      << out;
  tw_expect_in_order(out, {"[cellOskDialog] LoadAsync - Prompt: \"Your name?\"\n",
                        "[cellOskDialog] CreateWindowExW failed (error 0): answering with the initial text\n",
                        std::string(kb::kLine) + "0" + kb::kLineText + "Player\n", "sample: all checks passed"});
  fs::create_directories(dir_ / "xdg");
  fs::permissions(dir_ / "xdg", fs::perms::owner_all, fs::perm_options::replace);
  tw_sample_cheats_into(dir_);
  EXPECT_EQ(tw_test_run("cd " + tw_sh_quote(dir_.string()) + " && env -u PS3_OSK_TEXT SDL_VIDEODRIVER=offscreen XDG_RUNTIME_DIR=" +
                            tw_sh_quote((dir_ / "xdg").string()) + " PS3_OSK_TYPE=Tarn " + kRunnerInOrder + " " +
                            kSample,
                        &out),
            0)
      << out;
  tw_expect_in_order(out, {"[cellOskDialog] input window at (", "[cellOskDialog] key 0x0D +",
                        "[cellOskDialog] OK pressed after ", "[cellOskDialog] entered (4 chars)",
                        std::string(kb::kLine) + "0" + kb::kLineText + "Tarn\n", "sample: all checks passed"});
  EXPECT_FALSE(has(out, "sample: keyboard check failed")) << out;
}

// The title's YES/NO dialog answers YES through its callback at the next pump, a
// module is marked and unmarked, and the current tick prints as RFC 3339 in UTC
// within a few seconds of the host's clock.
// With the 60 Hz logic the title's frame and match functions take one tick per
// frame, the match runs every other tick, an animation time read between match
// updates is half a step ahead and a hop of the resting ball glides.
TEST_F(Runner, SampleRunsItsLogicAt60HzWithSmoothing) {
  std::string out;
  EXPECT_EQ(tw_test_run("VESK_LOGIC60=1 " + kRunner + " " + kSample, &out), 0) << out;
  EXPECT_TRUE(has(out, sample::smoothing::kLineOn)) << out;
  EXPECT_TRUE(has(out, "[vesk] logic rate: 60 ticks/s (VESK_LOGIC60)\n")) << out;
  EXPECT_TRUE(has(out, "sample: all checks passed\n")) << out;
}

// The pad step reads the scripted press and the stick position of the test inputs.
TEST_F(Runner, SamplePadReadsTheScriptedPressAndStick) {
  std::string out;
  EXPECT_EQ(tw_test_run("PAD_SCRIPT=0:0x4008 PAD_STICK=0,128,128,128 " + kRunner + " " + kSample, &out), 0) << out;
  EXPECT_TRUE(has(out, pad_line("4008", "0,128"))) << out;
  EXPECT_TRUE(has(out, "[cellPad] PAD_SCRIPT t=0.0s press 0x4008\n")) << out;
  EXPECT_TRUE(has(out, "sample: all checks passed\n")) << out;
}

// On SDL's disk driver the tone reaches the device: the mix dump and the driver's file
// (float stereo, what was played) both hold it at half scale on both sides. SDL writes
// silence around the queued audio and drops what is still queued at close. A device
// that pulls a buffer only every 150 ms is slow, not lost: it plays the tone too.
TEST_F(Runner, SamplePlaysItsToneThroughTheAudioMixer) {
  for (const char* delay : {"", "SDL_DISKAUDIODELAY=150 "}) {
    SCOPED_TRACE(delay);
    const std::string wav = (dir_ / "mix.raw").string(), disk = (dir_ / "disk.raw").string();
    fs::remove(wav);
    fs::remove(disk);
    std::string out;
    EXPECT_EQ(tw_test_run(std::string(delay) + "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + tw_sh_quote(disk) +
                              " AUDIO_WAV=" + tw_sh_quote(wav) + " " + kRunner + " " + kSample,
                          &out),
              0)
        << out;
    EXPECT_TRUE(has(out, std::string(sample::audio::kLine) + "\n")) << out;
    for (const std::string& path : {wav, disk}) {
      std::ifstream f(path, std::ios::binary);
      float frame[2];
      size_t loud[2] = {}, frames = 0;
      float peak[2] = {};
      while (f.read(reinterpret_cast<char*>(frame), sizeof frame)) {
        frames++;
        for (int side = 0; side < 2; ++side) {
          peak[side] = std::max(peak[side], std::fabs(frame[side]));
          loud[side] += std::fabs(frame[side]) > 0.25f;
        }
      }
      for (int side = 0; side < 2; ++side) {
        EXPECT_NEAR(peak[side], 0.5f, 1e-3) << path << " side " << side << ", " << frames << " frames";
        EXPECT_GE(loud[side], size_t(4 * 256)) << path << " side " << side;
      }
      // At least the ring written before the start.
      EXPECT_GE(loud[0] + loud[1], size_t(8 * 256)) << path << ", " << frames << " frames";
    }
  }
}

// The PNG that make_eboot wrote, decoded by the title through cellPngDec: the hash it
// prints is the one of Pillow's RGBA decode of the same file.
TEST_F(Runner, SampleDecodesItsPngAsPillowDoes) {
  std::string out, want;
  EXPECT_EQ(tw_test_run(kRunner + " " + kSample, &out), 0) << out;
  const std::string png = TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/SAMPLE.PNG";
  ASSERT_EQ(tw_test_run("/usr/bin/python3 -c " +
                            tw_sh_quote("import sys\nfrom PIL import Image\nh = 0xCBF29CE484222325\n"
                                        "for b in Image.open(sys.argv[1]).convert('RGBA').tobytes():\n"
                                        "    h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF\n"
                                        "print('%016X' % h, end='')") +
                            " " + tw_sh_quote(png),
                        &want),
            0)
      << want;
  EXPECT_TRUE(has(out, std::string(sample::picture::kLinePrefix) + want + "\n")) << want << "\n" << out;
}

// The stereo track beside the executable, decoded to its end by the title through
// cellAtrac: the count and hash it prints are those of ffmpeg's decode of the same
// file from the first sample (the track's delay + 368) on, as big-endian floats.
TEST_F(Runner, SampleDecodesItsAtracTrackAsFfmpegDoes) {
  std::string out, probe, log;
  EXPECT_EQ(tw_test_run(kRunner + " " + kSample, &out), 0) << out;
  const std::string at3 = TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/SAMPLE.AT3", raw = (dir_ / "pcm.raw").string();
  ASSERT_EQ(tw_test_run("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts,channels -of "
                        "default=nw=1 " + tw_sh_quote(at3), &probe), 0) << probe;
  ASSERT_NE(probe.find("channels=2"), std::string::npos) << probe;
  size_t at = probe.find("duration_ts=");
  ASSERT_NE(at, std::string::npos) << probe;
  const size_t samples = std::stoul(probe.substr(at + 12));
  ASSERT_EQ(tw_test_run("ffmpeg -v quiet -y -i " + tw_sh_quote(at3) + " -f f32be " + tw_sh_quote(raw), &log), 0) << log;
  std::ifstream f(raw, std::ios::binary);
  std::vector<uint8_t> pcm((std::istreambuf_iterator<char>(f)), {});
  const size_t from = 368 * 2 * 4, bytes = samples * 2 * 4;
  ASSERT_GE(pcm.size(), from + bytes);
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = from; i < from + bytes; ++i) h = (h ^ pcm[i]) * 0x100000001B3ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(h));
  EXPECT_TRUE(has(out, std::string(sample::atrac::kLinePrefix) + std::to_string(samples) + sample::atrac::kLineMid +
                           hex + "\n"))
      << hex << "\n" << out;
  EXPECT_FALSE(has(out, "sample: ATRAC check failed")) << out;
}

TEST_F(Runner, SampleDialogAnswersAtThePumpAndTheClockPrintsTheTimeOfDay) {
  namespace ut = sample::utility;
  std::string before, after, out;
  ASSERT_EQ(tw_test_run("date -u +%s", &before), 0);
  EXPECT_EQ(tw_test_run(kRunnerInOrder + " " + kSample, &out), 0) << out;
  ASSERT_EQ(tw_test_run("date -u +%s", &after), 0);
  tw_expect_in_order(out, {
                           "[cellMsgDialog] Open2(type=0x00000010, msg='" + std::string(ut::kMessage) + "')\n",
                           "[DIALOG] " + std::string(ut::kMessage) + "\n",
                           "[cellMsgDialog] Auto-responding: YES\n",
                           "[cellSysmodule] LoadModule(id=0x0009 'CELL_SYSMODULE_RTC')\n",
                           "[cellSysmodule] UnloadModule(id=0x0009 'CELL_SYSMODULE_RTC')\n",
                           std::string(ut::kDialogLine) + "1" + ut::kDialogEnd + "\n",
                           ut::kRtcLine,
                       });
  EXPECT_FALSE(has(out, "sample: utility check failed")) << out;
  size_t at = out.find(ut::kRtcLine);
  ASSERT_NE(at, std::string::npos) << out;
  std::string text = out.substr(at + std::strlen(ut::kRtcLine), 20);
  ASSERT_EQ(text.size(), 20u);
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text[19], 'Z') << text;
  std::string back;
  ASSERT_EQ(tw_test_run("date -u -d " + tw_sh_quote(text) + " +%s", &back), 0) << text;
  long long t = std::stoll(back), lo = std::stoll(before), hi = std::stoll(after);
  EXPECT_GE(t, lo - 2) << text;
  EXPECT_LE(t, hi + 2) << text;
}

// The frame clock starts with the headless legacy renderer and beats vblank on its
// timer thread; the title's vblank and flip handlers run through the pump while it
// sleeps.
TEST_F(Runner, SampleSeesItsFlipDoneThroughTheVblankBeatAndTheHandlerPump) {
  namespace fc = sample::frame_clock;
  std::string out;
  EXPECT_EQ(tw_test_run(kRunnerInOrder + " " + kSample, &out), 0) << out;
  EXPECT_TRUE(has(out, "[vesk] vblank beat: own timer thread\n")) << out;
  char opds[2][80];
  std::snprintf(opds[0], sizeof opds[0], "[cellGcmSys] SetVBlankHandler(opd=0x%08X)\n", fc::kOpdVblankHandler);
  std::snprintf(opds[1], sizeof opds[1], "[cellGcmSys] SetFlipHandler(opd=0x%08X)\n", fc::kOpdFlipHandler);
  tw_expect_in_order(out, {
                           opds[0],
                           opds[1],
                           "[cellGcmSys] SetFlipImmediate(bufferId=0)\n",
                           std::string(fc::kLine) + "\n",
                       });
  EXPECT_FALSE(has(out, "sample: flip check failed")) << out;
}

// The title saves through the automatic save and loads the save back; a second run
// with the same save tree finds the save the first one wrote. The save's PARAM.SFO
// is read by the tool written from the public format description.
TEST_F(Runner, SampleFindsOnItsSecondRunTheSaveTheFirstWrote) {
  namespace sd = sample::save_data;
  for (bool first : {true, false}) {
    std::string out;
    EXPECT_EQ(tw_test_run(kRunnerInOrder + " " + kSample, &out), 0) << out;
    char opened[96];
    std::snprintf(opened, sizeof opened, "[cellSaveData] %s dir='%s' (new=%d)\n", "SAVE", sd::kDirName, first ? 1 : 0);
    tw_expect_in_order(out, {
                             std::string("[cellSaveData] AutoSave2(version=1, dir='") + sd::kDirName + "')\n",
                             opened,
                             "[cellSaveData] file op=1 type=0 name='SAMPLE.BIN' off=0 size=4096 buf=4096 -> 4096\n",
                             "[cellSaveData] file op=1 type=2 name='' off=0 size=70 buf=70 -> 70\n",
                             std::string("[cellSaveData] LOAD dir='") + sd::kDirName + "' (new=0)\n",
                             "[cellSaveData] file op=0 type=0 name='SAMPLE.BIN' off=0 size=4096 buf=4096 -> 4096\n",
                             sd::line(first),
                             "sample: all checks passed\n",
                         });
    EXPECT_FALSE(has(out, "sample: save data check failed")) << out;
  }

  const fs::path save = dir_ / "gamedata/dev_hdd0/home/00000001/savedata" / sd::kDirName;
  auto hex = [](const std::string& s) {
    std::string h;
    char b[3];
    for (unsigned char c : s) std::snprintf(b, sizeof b, "%02x", c), h += b;
    return h;
  };
  auto sfo = [&](const char* key) {
    std::string out;
    EXPECT_EQ(tw_test_run("python3 " + tw_sh_quote(TW_SOURCE_DIR "/tests/tools/param_sfo.py") + " get " +
                              tw_sh_quote((save / "PARAM.SFO").string()) + " " + key,
                          &out),
              0)
        << out;
    return out;
  };
  EXPECT_EQ(sfo("TITLE"), hex(std::string(sd::kTitle) + '\0') + "\n");
  EXPECT_EQ(sfo("SAVEDATA_DIRECTORY"), hex(std::string(sd::kDirName) + '\0') + "\n");
  auto bytes = [&](const char* name) {
    std::ifstream in(save / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(bytes("PARAM.PFD"), std::string(sd::kFileName) + "\n");
  std::string secure = bytes(sd::kFileName), want(sd::kFileSize, '\0');
  for (uint32_t i = 0; i < sd::kFileSize; i++) want[i] = char(sd::file_byte(i));
  EXPECT_EQ(secure, want);
  EXPECT_EQ(bytes("ICON0.PNG"), std::string(reinterpret_cast<const char*>(sd::kIconBytes), sd::kIconSize));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(save)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ICON0.PNG", "PARAM.PFD", "PARAM.SFO", sd::kFileName}));
  for (const std::string& n : names) EXPECT_FALSE(host_fs_is_temp_name(n.c_str())) << n;
}

// The title writes its vertex program with constants, the offset of its fragment
// program in local memory and a draw into the command buffer; the frame clock's
// drain hands them to the method handler, which reports the draw.
TEST_F(Runner, SampleDrawsThroughTheCommandBufferWithItsPrograms) {
  std::string out;
  EXPECT_EQ(tw_test_run(kRunnerInOrder + " " + kSample, &out), 0) << out;
  tw_expect_in_order(out, {"[RSX] DRAW_ARRAYS prim=5 first=0 count=3\n", kDrawLine, "sample: all checks passed\n"});
  EXPECT_FALSE(has(out, "sample: draw check failed")) << out;

  // Traced, every data word reaches the handler as its method, in the buffer's order.
  EXPECT_EQ(tw_test_run("RSX_TRACE=100000 " + kRunnerInOrder + " " + kSample, &out), 0) << out;
  std::vector<std::string> methods;
  const auto& w = sample::draw::kCommands;
  for (size_t i = 0; i < w.size();) {
    uint32_t method = w[i] & 0x1FFC, count = w[i] >> 18;
    for (uint32_t k = 0; k < count; k++) {
      char line[64];
      std::snprintf(line, sizeof line, "[rsxm] method=0x%04X data=0x%08X\n", method + 4 * k, w[i + 1 + k]);
      methods.push_back(line);
    }
    i += 1 + count;
  }
  ASSERT_EQ(methods.size(), 65u);
  tw_expect_in_order(out, methods);
  EXPECT_TRUE(has(out, "[rsxm] method=0x08E4 data=0x00800001\n")) << out;
}

// With the live-draw renderer, its frame dumps and its shader cache in the internal
// drive's tree, the title finds its cleared surface and its drawn triangle in the
// dumps and a vertex and a pixel shader file in the cache, all through cellFs.
TEST_F(Runner, SampleDrawsItsTriangleThroughTheLiveDrawRenderer) {
  const fs::path hdd0 = dir_ / "hdd0";
  fs::create_directories(hdd0 / "live_draw");
  std::string out;
  EXPECT_EQ(tw_test_run("SDL_VIDEODRIVER=offscreen RSX_LIVE_DRAW=1 LD_FRAME_DUMP_EVERY=1 LD_FRAME_DUMP=" +
                            tw_sh_quote((hdd0 / "live_draw").string()) +
                            " RSX_SHADER_CACHE_DIR=" + tw_sh_quote((hdd0 / "live_draw_cache").string()) +
                            " PS3_HDD0_ROOT=" + tw_sh_quote(hdd0.string()) + " " + kRunnerInOrder + " " + kSample,
                        &out),
            0)
      << out;
  tw_expect_in_order(out, {"[rsx] live-draw engine up", "sample: live-draw presented the cleared surface: ",
                           std::string(sample::live_draw_draws::kLine) + "\n", "sample: all checks passed\n"});
  EXPECT_FALSE(has(out, "check failed")) << out;
  // The title flips once before it draws anything: that frame is black, as the
  // zeroed local memory behind it is, not what the driver's memory held.
  tw_rgb_image first;
  ASSERT_TRUE(tw_read_image(hdd0 / "live_draw" / "frame_000000.ppm", &first));
  EXPECT_EQ(std::count(first.rgb.begin(), first.rgb.end(), uint8_t(0)), std::ptrdiff_t(first.rgb.size()));
  size_t vertex = 0, pixel = 0;
  for (const auto& e : fs::directory_iterator(hdd0 / "live_draw_cache")) {
    const std::string name = e.path().filename().string();
    vertex += name[0] == 'V';
    pixel += name[0] == 'P';
  }
  EXPECT_GE(vertex, 1u);
  EXPECT_GE(pixel, 1u);
}

// In the same run the title resolves the depth of a quad at 0.5 out of its zeta
// buffer with a scaled 2D-engine blit, reads the packed depth back from the frame
// dump under and beside the quad, and sees a moved vertex in the next frame's; the
// draw CSV holds both resolves.
TEST_F(Runner, SampleResolvesTheLiveDrawDepthOfItsQuadAndSeesItsMovedVertex) {
  const fs::path hdd0 = dir_ / "hdd0";
  fs::create_directories(hdd0 / "live_draw");
  const fs::path csv = dir_ / "draws.csv";
  std::string out;
  EXPECT_EQ(tw_test_run("SDL_VIDEODRIVER=offscreen RSX_LIVE_DRAW=1 LD_FRAME_DUMP_EVERY=1 LD_FRAME_DUMP=" +
                            tw_sh_quote((hdd0 / "live_draw").string()) + " RSX_DRAW_CSV=" + tw_sh_quote(csv.string()) +
                            " RSX_SHADER_CACHE_DIR=" + tw_sh_quote((hdd0 / "live_draw_cache").string()) +
                            " PS3_HDD0_ROOT=" + tw_sh_quote(hdd0.string()) + " " + kRunnerInOrder + " " + kSample,
                        &out),
            0)
      << out;
  tw_expect_in_order(out, {std::string(sample::live_draw_draws::kLine) + "\n",
                           std::string(sample::live_depth::kLine) + "\n", "sample: all checks passed\n"});
  EXPECT_FALSE(has(out, "check failed")) << out;
  std::ifstream in(csv);
  size_t resolves = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("#depth-resolve,", 0) == 0) {
      resolves++;
      EXPECT_NE(line.find(",0:0xC00000,0:0x0,640x360"), std::string::npos) << line;
    }
  EXPECT_EQ(resolves, 2u);
}

// The title uploads an image through the 2D engine's inline-image object into its
// mapped main memory and blits it 1:1 into a second buffer; after the label it finds
// every pixel copied.
TEST_F(Runner, SampleBlitsAnInlineImageIntoASecondBuffer) {
  std::string out;
  EXPECT_EQ(tw_test_run(kRunnerInOrder + " " + kSample, &out), 0) << out;
  tw_expect_in_order(out, {std::string(sample::blit::kLine) + "64" + sample::blit::kLineEnd + "\n",
                        "sample: all checks passed\n"});
  EXPECT_FALSE(has(out, "sample: blit check failed")) << out;
  // Without the row copy the blit goes pixel by pixel, to the same pixels.
  EXPECT_EQ(tw_test_run("NV3089_ROWCOPY=0 " + kRunnerInOrder + " " + kSample, &out), 0) << out;
  EXPECT_TRUE(has(out, std::string(sample::blit::kLine) + "64" + sample::blit::kLineEnd + "\n")) << out;
}

TEST_F(Runner, SampleTakesItsArgumentsAndTheVfsRootSwitch) {
  // Another disc tree: the title's file step reads its data file from there.
  fs::path disc = fs::temp_directory_path() / ("tw_vfs_switch_" + std::to_string(::getpid()));
  fs::remove_all(disc);
  fs::create_directories(disc / "PS3_GAME/USRDIR/Data");
  fs::copy_file(TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/Data/Sample.DAT", disc / "PS3_GAME/USRDIR/Data/Sample.DAT");
  fs::copy_file(TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/SAMPLE.PNG", disc / "PS3_GAME/USRDIR/SAMPLE.PNG");
  fs::copy_file(TW_BIN_DIR "/sample_disc/PS3_GAME/USRDIR/SAMPLE.AT3", disc / "PS3_GAME/USRDIR/SAMPLE.AT3");
  std::string out;
  EXPECT_EQ(tw_test_run("PS3_ARGV='first;;third;' PS3_VFS_ROOT=" + disc.string() + " " + kRunnerInOrder + " " + kSample,
                        &out),
            0)
      << out;
  fs::remove_all(disc);
  EXPECT_TRUE(has(out, "[boot] VFS root: " + disc.string() + "\n")) << out;
  EXPECT_TRUE(has(out, "[fs] open '/dev_bdvd/PS3_GAME/USRDIR/DATA/SAMPLE.DAT' -> fd 3")) << out;
  tw_expect_in_order(out, {
                           "[ppu] argv[1] @0x0FEFFFD0 = \"first\"\n",
                           "[ppu] argv[2] @0x0FEFFFE0 = \"\"\n",
                           "[ppu] argv[3] @0x0FEFFFF0 = \"third\"\n",
                           "[ppu] argc=4 argv=0x0FEFFF60\n",
                       });
  EXPECT_TRUE(has(out, "sample: all checks passed\n")) << out;
}

// The sample's own checks: a boot path it does not expect fails its argv check,
// which it reports through the terminal write and ends with exit code 1.
TEST_F(Runner, SampleEndsWithExitCode1WhenACheckFails) {
  std::string out;
  EXPECT_EQ(tw_test_run("PS3_BOOT_PATH=/dev_hdd0/elsewhere/EBOOT.BIN " + kRunnerInOrder + " " + kSample, &out), 1)
      << out;
  tw_expect_in_order(out, {"sample: argv check failed\n", "[sysPrxForUser] sys_process_exit(code=1)\n"});
  // The first failure ends the run: no step runs after it.
  EXPECT_FALSE(has(out, "sample: 2 threads")) << out;
  EXPECT_FALSE(has(out, "sample: all checks passed")) << out;
  EXPECT_FALSE(has(out, "[boot] ppu_run returned")) << out;
}

}  // namespace
