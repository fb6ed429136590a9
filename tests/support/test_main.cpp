// The test binaries' main. Runtime state is process-wide, so every selected case runs
// in a child process of its own, as CTest runs them, several at a time. A listing, a
// filter that names exactly one case, or a child (TW_TEST_CHILD set) runs in this
// process as gtest's own main would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// A filter of one case: no pattern characters and no list; "Suite.Name" or a
// parameterised "Prefix/Suite.Name/0".
bool names_one_case(const std::string& f) {
  return !f.empty() && f.find_first_of("*?:-") == std::string::npos && f.find('.') != std::string::npos;
}

// The environment CTest gives the cases (the GPU on the CPU driver, windows offscreen),
// set where the caller left it unset so a binary run by hand sees the same.
void default_environment() {
#ifdef TW_TEST_DEFAULT_ENV
  std::string all = TW_TEST_DEFAULT_ENV;
  size_t p = 0;
  while (p <= all.size()) {
    size_t e = all.find('|', p);
    if (e == std::string::npos) e = all.size();
    std::string kv = all.substr(p, e - p);
    size_t eq = kv.find('=');
    if (eq != std::string::npos && eq > 0) setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 0);
    p = e + 1;
  }
#endif
}

// The directory of this executable: CTest runs the cases there.
std::string exe_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string s(buf, size_t(n));
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash);
}

std::string exe_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

struct child {
  std::string name;
  pid_t pid = -1;
  int fd = -1;
  std::string out;
  clock_type::time_point start;
  bool timed_out = false;
};

// Starts exe with args in its own process group, stdout and stderr into one pipe.
bool spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& dir, child& c) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setpgroup(&at, 0);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &at, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return false;
  }
  c.pid = pid;
  c.fd = p[0];
  c.start = clock_type::now();
  return true;
}

// Runs exe with args to its end and answers its output, or false.
bool run_to_end(const std::string& exe, const std::vector<std::string>& args, std::string* out, int* status) {
  child c;
  if (!spawn(exe, args, exe_dir(), c)) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(c.fd);
  int st = 0;
  while (waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
  }
  *status = st;
  return true;
}

// The selected cases, in gtest's own order and filter: from a listing of this binary.
std::vector<std::string> list_cases(const std::string& exe, const std::vector<std::string>& pass) {
  std::vector<std::string> args = pass;
  args.push_back("--gtest_list_tests");
  args.push_back("--gtest_filter=" + std::string(GTEST_FLAG_GET(filter)));
  if (GTEST_FLAG_GET(also_run_disabled_tests)) args.push_back("--gtest_also_run_disabled_tests");
  std::string out;
  int st = 0;
  std::vector<std::string> cases;
  if (!run_to_end(exe, args, &out, &st) || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    fprintf(stderr, "test main: listing the cases failed\n%s", out.c_str());
    exit(1);
  }
  std::string suite;
  size_t p = 0;
  while (p < out.size()) {
    size_t e = out.find('\n', p);
    if (e == std::string::npos) e = out.size();
    std::string line = out.substr(p, e - p);
    p = e + 1;
    if (line.empty()) continue;
    if (line[0] != ' ') {
      suite = line.substr(0, line.find_first_of(" \t"));
    } else {
      size_t b = line.find_first_not_of(' ');
      std::string name = line.substr(b, line.find_first_of(" \t", b) - b);
      // The listing names disabled cases too; they run only when asked for.
      auto off = [](const std::string& n) { return n.rfind("DISABLED_", 0) == 0 || n.find("/DISABLED_") != std::string::npos; };
      const bool disabled = off(suite) || off(name);
      if (!suite.empty() && !name.empty() && (!disabled || GTEST_FLAG_GET(also_run_disabled_tests)))
        cases.push_back(suite + name);
    }
  }
  return cases;
}

int run_children(int argc, char** argv) {
  const std::string exe = exe_path();
  const std::string dir = exe_dir();
  // What gtest did not take is the binary's own: every child gets it too.
  std::vector<std::string> pass;
  for (int i = 1; i < argc; i++) pass.push_back(argv[i]);
  setenv("TW_TEST_CHILD", "1", 1);
  std::vector<std::string> cases = list_cases(exe, pass);

  unsigned jobs = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  if (const char* j = getenv("TW_TEST_JOBS")) jobs = std::max(1, atoi(j));
  long timeout_s = 300;
  if (const char* t = getenv("TW_TEST_TIMEOUT")) timeout_s = std::max(1, atoi(t));

  int repeat = GTEST_FLAG_GET(repeat);
  if (repeat == 0) return 0;
  unsigned passed = 0, failed = 0, skipped = 0;
  std::vector<std::string> failures;
  const auto t_all = clock_type::now();
  for (int round = 0; repeat < 0 || round < repeat; round++) {
    std::vector<std::string> order = cases;
    if (GTEST_FLAG_GET(shuffle)) {
      int seed = GTEST_FLAG_GET(random_seed);
      if (seed == 0) seed = int(time(nullptr) % 99999) + 1;
      seed += round;
      printf("Note: cases shuffled with seed %d\n", seed);
      std::mt19937 rng{static_cast<unsigned>(seed)};
      std::shuffle(order.begin(), order.end(), rng);
    }
    printf("[==========] Running %zu cases, each in a process of its own, %u at a time.\n", order.size(), jobs);
    fflush(stdout);
    std::vector<child> running;
    size_t next = 0;
    while (next < order.size() || !running.empty()) {
      while (next < order.size() && running.size() < jobs) {
        child c;
        c.name = order[next++];
        std::vector<std::string> args = pass;
        args.push_back("--gtest_filter=" + c.name);
        if (GTEST_FLAG_GET(also_run_disabled_tests)) args.push_back("--gtest_also_run_disabled_tests");
        args.push_back("--gtest_color=no");
        if (!spawn(exe, args, dir, c)) {
          printf("[  FAILED  ] %s (could not start: %s)\n", c.name.c_str(), strerror(errno));
          failed++;
          failures.push_back(c.name);
          continue;
        }
        running.push_back(std::move(c));
      }
      std::vector<pollfd> fds;
      for (auto& c : running) fds.push_back({c.fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 200);
      for (size_t i = 0; i < running.size();) {
        child& c = running[i];
        bool done = false;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[65536];
          ssize_t n = read(c.fd, buf, sizeof buf);
          if (n > 0) c.out.append(buf, size_t(n));
          else if (n == 0 || errno != EINTR) done = true;
        }
        const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - c.start).count();
        if (!done && !c.timed_out && ms > timeout_s * 1000.0) {
          c.timed_out = true;
          kill(-c.pid, SIGKILL);
        }
        if (!done) {
          i++;
          continue;
        }
        close(c.fd);
        int st = 0;
        while (waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
        }
        // What the case left running in its group goes with it.
        kill(-c.pid, SIGKILL);
        const bool ran = c.out.find("[ RUN      ] " + c.name) != std::string::npos;
        // A case that exits 0 from its middle (a stray exit in the code under test)
        // prints no end line of its own.
        const bool skip = c.out.find("[  SKIPPED ] " + c.name) != std::string::npos;
        const bool ended = skip || c.out.find("[       OK ] " + c.name) != std::string::npos;
        const bool exit0 = WIFEXITED(st) && WEXITSTATUS(st) == 0;
        const bool ok = !c.timed_out && exit0 && ran && ended;
        if (ok && skip) {
          skipped++;
          printf("[  SKIPPED ] %s (%.0f ms)\n", c.name.c_str(), ms);
        } else if (ok) {
          passed++;
          printf("[       OK ] %s (%.0f ms)\n", c.name.c_str(), ms);
        } else {
          failed++;
          failures.push_back(c.name);
          std::string why = c.timed_out             ? "timed out"
                            : !ran                  ? "did not run"
                            : WIFSIGNALED(st)       ? "signal " + std::to_string(WTERMSIG(st))
                            : exit0                 ? "exit 0 before the case ended"
                                                    : "exit " + std::to_string(WEXITSTATUS(st));
          printf("%s\n[  FAILED  ] %s (%.0f ms, %s)\n", c.out.c_str(), c.name.c_str(), ms, why.c_str());
        }
        fflush(stdout);
        running.erase(running.begin() + long(i));
        fds.erase(fds.begin() + long(i));
      }
    }
  }
  const double all_s = std::chrono::duration<double>(clock_type::now() - t_all).count();
  printf("[==========] %u cases ran (%.1f s).\n", passed + failed + skipped, all_s);
  for (auto& f : failures) printf("[  FAILED  ] %s\n", f.c_str());
  printf("%u passed, %u failed, %u skipped\n", passed, failed, skipped);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  default_environment();
  testing::InitGoogleTest(&argc, argv);
  const bool in_process = getenv("TW_TEST_CHILD") != nullptr || GTEST_FLAG_GET(list_tests) ||
                          names_one_case(GTEST_FLAG_GET(filter));
  if (in_process) return RUN_ALL_TESTS();
  return run_children(argc, argv);
}
