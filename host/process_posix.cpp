/*
 * Runs a child program whose standard input is a pipe written by this process. Spawning hands out
 * an object that holds the pid and the write end; data goes through it until closing, which ends
 * the child's input, waits for it and frees the object, even when the wait runs out. The object
 * must not be used after that.
 */
#include "host/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>

extern char** environ;

struct host_process {
  pid_t pid;
  int fd;
};

host_process* host_process_spawn_pipe(const char* const argv[]) {
  int fds[2];
  if (!argv || !argv[0] || pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 0 loses close-on-exec, while both pipe ends vanish in the child, so it
  // can see end of input.
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the read end still open here, writes would never fail after the child has gone.
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return nullptr;
  }
  return new host_process{pid, fds[1]};
}

bool host_process_write(host_process* p, const void* data, size_t size) {
  if (!p || p->fd < 0) return false;
  // A write to a pipe whose reader has gone raises SIGPIPE: held back on this thread
  // and taken back out, so that only the write fails.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const char* at = static_cast<const char*>(data);
  bool ok = true;
  while (size) {
    ssize_t n = write(p->fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    at += n;
    size -= size_t(n);
  }
  if (!ok && errno == EPIPE) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

int host_process_close_wait(host_process* p, uint32_t timeout_ms) {
  if (!p) return -1;
  if (p->fd >= 0) close(p->fd);
  p->fd = -1;
  int status = 0;
  for (uint32_t waited = 0;; waited += 10) {
    pid_t r = waitpid(p->pid, &status, WNOHANG);
    if (r == p->pid) break;
    // Checked every 10 ms, so a limit of 25 gives up once 30 are counted.
    if (r < 0 || waited >= timeout_ms) {
      delete p;
      return -1;
    }
    usleep(10000);
  }
  delete p;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t host_process_id() { return uint32_t(getpid()); }
