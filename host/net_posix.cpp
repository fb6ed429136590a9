// Host sockets on BSD sockets.
#include "host/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Translates a host errno into a fixed number, so callers see the same value whatever the host
// calls it: EAGAIN becomes 35, though Linux numbers it 11. An error not listed comes out as 22,
// like EINVAL, and so does 0, so a caller must rule out "no error" before asking.
int host_net_map_error(int e) {
  switch (e) {
    case EINTR: return 4;
    case EBADF: return 9;
    case EACCES: return 13;
    case EFAULT: return 14;
    case EINVAL: return 22;
    case EMFILE: return 24;
    case EPIPE: return 32;
    case EAGAIN: return 35;
    case EINPROGRESS: return 36;
    case EALREADY: return 37;
    case ENOTSOCK: return 38;
    case EDESTADDRREQ: return 39;
    case EMSGSIZE: return 40;
    case EPROTOTYPE: return 41;
    case ENOPROTOOPT: return 42;
    case EPROTONOSUPPORT: return 43;
    case ESOCKTNOSUPPORT: return 44;
    case EOPNOTSUPP: return 45;
    case EPFNOSUPPORT: return 46;
    case EAFNOSUPPORT: return 47;
    case EADDRINUSE: return 48;
    case EADDRNOTAVAIL: return 49;
    case ENETDOWN: return 50;
    case ENETUNREACH: return 51;
    case ENETRESET: return 52;
    case ECONNABORTED: return 53;
    case ECONNRESET: return 54;
    case ENOBUFS: return 55;
    case EISCONN: return 56;
    case ENOTCONN: return 57;
    case ESHUTDOWN: return 58;
    case ETOOMANYREFS: return 59;
    case ETIMEDOUT: return 60;
    case ECONNREFUSED: return 61;
    case ELOOP: return 62;
    case ENAMETOOLONG: return 63;
    case EHOSTDOWN: return 64;
    case EHOSTUNREACH: return 65;
    default: return 22;
  }
}

namespace {

// Reads errno, so it must run before any other call that could change it. ECONNREFUSED, for
// example, comes back as -61.
int fail() { return -host_net_map_error(errno); }

// The address is taken as already in network byte order and stored untouched, while the port
// arrives in host order and is swapped here.
sockaddr_in make_addr(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  return sa;
}

// Undoes make_addr; either pointer may be null when the caller does not want that part.
void split_addr(const sockaddr_in& sa, uint32_t* addr, uint16_t* port) {
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
}

int recv_flags(int flags) {
  return ((flags & kHostNetPeek) ? MSG_PEEK : 0) | ((flags & kHostNetWaitAll) ? MSG_WAITALL : 0);
}

// Only reading and writing can be asked for. poll reports errors, hang-ups and bad descriptors
// unasked, and poll_from_host passes those on.
short poll_to_host(uint16_t ev) {
  return short(((ev & kHostPollIn) ? POLLIN : 0) | ((ev & kHostPollOut) ? POLLOUT : 0));
}

uint16_t poll_from_host(short ev) {
  return uint16_t(((ev & POLLIN) ? kHostPollIn : 0) | ((ev & POLLOUT) ? kHostPollOut : 0) |
                  ((ev & POLLERR) ? kHostPollErr : 0) | ((ev & POLLHUP) ? kHostPollHup : 0) |
                  ((ev & POLLNVAL) ? kHostPollNval : 0));
}

// Answers false for the two timeouts, which are no plain ints: host_net_set_option handles them
// before coming here, and host_net_get_option refuses them.
bool opt_of(host_net_opt opt, int* level, int* name) {
  *level = SOL_SOCKET;
  switch (opt) {
    case host_net_opt::reuse_addr: *name = SO_REUSEADDR; return true;
    case host_net_opt::keep_alive: *name = SO_KEEPALIVE; return true;
    case host_net_opt::broadcast: *name = SO_BROADCAST; return true;
    case host_net_opt::send_buffer: *name = SO_SNDBUF; return true;
    case host_net_opt::receive_buffer: *name = SO_RCVBUF; return true;
    case host_net_opt::error: *name = SO_ERROR; return true;
    case host_net_opt::type: *name = SO_TYPE; return true;
    case host_net_opt::tcp_nodelay: *level = IPPROTO_TCP; *name = TCP_NODELAY; return true;
    default: return false;
  }
}

}  // namespace

int host_net_socket(int type, int protocol) {
  int t = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : -1;
  if (t < 0) return -kNetEinval;
  // Close-on-exec is set by the creation itself, so a program started from another thread in
  // between cannot inherit the socket.
  int s = ::socket(AF_INET, t | SOCK_CLOEXEC, protocol);
  return s < 0 ? fail() : s;
}

void host_net_close(int s) {
  // A negative handle is ignored, so the result of a failed host_net_socket or host_net_accept can
  // be passed in.
  if (s >= 0) ::close(s);
}

int host_net_shutdown(int s, int how) {
  // Any value other than 0 or 1 shuts both directions.
  int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(s, h) < 0 ? fail() : 0;
}

int host_net_bind(int s, uint32_t addr, uint16_t port) {
  sockaddr_in sa = make_addr(addr, port);
  return ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ? fail() : 0;
}

int host_net_listen(int s, int backlog) { return ::listen(s, backlog) < 0 ? fail() : 0; }

int host_net_accept(int s, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Close-on-exec does not carry over from the listening socket, so it is asked for again.
  int c = ::accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (c < 0) return fail();
  split_addr(sa, addr, port);
  return c;
}

int host_net_connect(int s, uint32_t addr, uint16_t port) {
  sockaddr_in sa = make_addr(addr, port);
  return ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ? fail() : 0;
}

// Connects without blocking, then polls for the outcome. The socket stays open and belongs to the
// caller whatever the result, and the blocking mode it came with is put back before returning.
int host_net_connect_limit(int s, uint32_t addr, uint16_t port, uint32_t limit_ms) {
  int fl = ::fcntl(s, F_GETFL);
  if (fl < 0) return fail();
  if (!(fl & O_NONBLOCK)) ::fcntl(s, F_SETFL, fl | O_NONBLOCK);
  int r = host_net_connect(s, addr, port);
  if (r == -kNetEinprogress) {
    // A socket turns writable when its connect finishes, whether it worked or not, so waking up
    // says only that there is a result to fetch.
    pollfd p{s, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, int(limit_ms)); while (n < 0 && errno == EINTR);
    if (n == 0) {
      r = -kNetEtimedout;
    } else if (n < 0) {
      r = fail();
    } else {
      // SO_ERROR holds the outcome of the finished connect: 0 means connected, and ECONNREFUSED
      // becomes -61. The test for 0 is needed because host_net_map_error would turn it into 22.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err ? -host_net_map_error(err) : 0;
    }
  }
  // r was settled above, so whatever this call does to errno cannot alter the answer.
  if (!(fl & O_NONBLOCK)) ::fcntl(s, F_SETFL, fl);
  return r;
}

int host_net_sockname(int s, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return fail();
  split_addr(sa, addr, port);
  return 0;
}

int host_net_peername(int s, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return fail();
  split_addr(sa, addr, port);
  return 0;
}

int64_t host_net_send(int s, const void* buf, size_t n) {
  // Without MSG_NOSIGNAL, sending to a stream whose peer has gone would raise SIGPIPE; this way
  // the caller gets -32. Fewer than n bytes may be taken, so the count matters.
  ssize_t r = ::send(s, buf, n, MSG_NOSIGNAL);
  return r < 0 ? fail() : r;
}

int64_t host_net_sendto(int s, const void* buf, size_t n, uint32_t addr, uint16_t port) {
  sockaddr_in sa = make_addr(addr, port);
  ssize_t r = ::sendto(s, buf, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return r < 0 ? fail() : r;
}

int64_t host_net_recv(int s, void* buf, size_t n, int flags) {
  // On a stream, 0 for a non-zero n means the peer has finished sending, not an error.
  ssize_t r = ::recv(s, buf, n, recv_flags(flags));
  return r < 0 ? fail() : r;
}

int64_t host_net_recvfrom(int s, void* buf, size_t n, int flags, uint32_t* addr, uint16_t* port) {
  // Zeroed first, so that a socket that reports no source address yields address 0 and port 0
  // rather than stack contents.
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t r = ::recvfrom(s, buf, n, recv_flags(flags), reinterpret_cast<sockaddr*>(&sa), &len);
  if (r < 0) return fail();
  split_addr(sa, addr, port);
  return r;
}

int host_net_set_option(int s, host_net_opt opt, int value) {
  if (opt == host_net_opt::send_timeout_ms || opt == host_net_opt::receive_timeout_ms) {
    // A zero timeval means no timeout at all, so negative values ask for an unlimited wait.
    if (value < 0) value = 0;
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{value / 1000, (value % 1000) * 1000};
    int name = opt == host_net_opt::send_timeout_ms ? SO_SNDTIMEO : SO_RCVTIMEO;
    return ::setsockopt(s, SOL_SOCKET, name, &tv, sizeof tv) < 0 ? fail() : 0;
  }
  int level, name;
  if (!opt_of(opt, &level, &name)) return -kNetEinval;
  return ::setsockopt(s, level, name, &value, sizeof value) < 0 ? fail() : 0;
}

int host_net_get_option(int s, host_net_opt opt, int* value) {
  int level, name, v = 0;
  if (!opt_of(opt, &level, &name)) return -kNetEinval;
  socklen_t len = sizeof v;
  if (::getsockopt(s, level, name, &v, &len) < 0) return fail();
  // Reading SO_ERROR also clears it, so the caller sees each pending error once. Zero stays zero
  // instead of being mapped to 22.
  if (opt == host_net_opt::error && v) v = host_net_map_error(v);
  // Back to the numbers host_net_socket takes, 1 for stream and 2 for datagram.
  if (opt == host_net_opt::type) v = v == SOCK_STREAM ? 1 : 2;
  *value = v;
  return 0;
}

int host_net_set_linger(int s, int on, int seconds) {
  // With on set and seconds 0, closing a TCP connection drops unsent data and resets it instead of
  // finishing in order.
  linger l{on, seconds};
  return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) < 0 ? fail() : 0;
}

int host_net_set_nonblocking(int s, bool on) {
  int fl = ::fcntl(s, F_GETFL);
  if (fl < 0) return fail();
  // Starts from the current flags, since F_SETFL replaces the whole set and would clear the
  // others.
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  return ::fcntl(s, F_SETFL, fl) < 0 ? fail() : 0;
}

// Works on a copy in a fixed stack array, hence the limit of 64 entries. On failure the callers'
// revents keep their old values; on a timeout they are all cleared and the result is 0.
int host_net_poll(host_pollfd* fds, size_t n, int timeout_ms) {
  constexpr size_t kMax = 64;
  if (n > kMax) return -kNetEinval;
  pollfd p[kMax];
  for (size_t i = 0; i < n; i++) p[i] = {fds[i].s, poll_to_host(fds[i].events), 0};
  int r = ::poll(p, nfds_t(n), timeout_ms < 0 ? -1 : timeout_ms);
  if (r < 0) return fail();
  for (size_t i = 0; i < n; i++) fds[i].revents = poll_from_host(p[i].revents);
  return r;
}

bool host_net_wait(int s, uint16_t events, int timeout_ms) {
  host_pollfd p{s, events, 0};
  // Errors and hang-ups count as ready, so the caller goes on to the socket call that reports
  // them. A timeout, a failed poll or a bad descriptor gives false.
  return host_net_poll(&p, 1, timeout_ms) > 0 && (p.revents & (events | kHostPollErr | kHostPollHup));
}

int host_net_resolve(const char* host, uint16_t port, int type, uint32_t* addrs, int max) {
  // No AI_ADDRCONFIG: a namespace with loopback alone would answer nothing to it.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = type == 1 ? SOCK_STREAM : SOCK_DGRAM;
  char service[8];
  std::snprintf(service, sizeof service, "%u", unsigned(port));
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, service, &hints, &res) != 0 || !res) return 0;
  int n = 0;
  // Stops at max even if more addresses follow. They stay in network byte order, as
  // host_net_connect expects them.
  for (addrinfo* a = res; a && n < max; a = a->ai_next)
    if (a->ai_family == AF_INET) addrs[n++] = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  return n;
}

int host_net_inet_pton(const char* text, uint32_t* addr) {
  in_addr a{};
  // inet_pton answers 0 for text that is no dotted address; *addr is then left alone.
  if (::inet_pton(AF_INET, text, &a) != 1) return 0;
  *addr = a.s_addr;
  return 1;
}

bool host_net_local_ipv4(uint32_t* addr) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  *addr = htonl(INADDR_LOOPBACK);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come first.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    *addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    break;
  }
  ::freeifaddrs(list);
  return true;
}

// Tries the resolved addresses, IPv4 and IPv6, in order until one connects, and returns that
// socket for the caller to close. Otherwise it gives kHostNetNoName when the name does not
// resolve, the error of the last failed connect, or kHostNetNoSocket when no socket could be made.
// *resolve_error is written only when resolving fails.
int host_net_stream_connect(const char* host, uint16_t port, int send_ms, int recv_ms, int* resolve_error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  char service[8];
  std::snprintf(service, sizeof service, "%u", unsigned(port));
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host, service, &hints, &res);
  if (gai != 0 || !res) {
    if (resolve_error) *resolve_error = gai;
    if (res) ::freeaddrinfo(res);
    return kHostNetNoName;
  }
  // "localhost" answers ::1 first on a stock hosts file: a server on 127.0.0.1 alone
  // is reached by going on to the next result.
  int result = kHostNetNoSocket;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    // Set before connecting because on Linux the send timeout also bounds a blocking connect, for
    // each address separately.
    host_net_set_option(s, host_net_opt::send_timeout_ms, send_ms);
    host_net_set_option(s, host_net_opt::receive_timeout_ms, recv_ms);
    if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      result = s;
      break;
    }
    result = fail();
    ::close(s);
  }
  ::freeaddrinfo(res);
  return result;
}
