// Host sockets for the guest's socket library and the relay client: IPv4 TCP and
// UDP, connect with a limit, send/receive, the socket options the guest may set,
// poll, shutdown and an IPv4 resolver. Every failure answers the negative error
// in the guest's (BSD) numbering, so callers never see the host's own numbers.
#pragma once
#include <cstddef>
#include <cstdint>

// IPv4 addresses are in network byte order (the four bytes as they stand in memory),
// ports in host order.
constexpr int kHostSockNone = -1;

// Errors in the guest's numbering that callers test by name.
enum : int {
  kNetEintr = 4, kNetEbadf = 9, kNetEacces = 13, kNetEfault = 14, kNetEinval = 22, kNetEmfile = 24,
  kNetEpipe = 32, kNetEagain = 35, kNetEinprogress = 36, kNetEalready = 37, kNetEafnosupport = 47,
  kNetEconnreset = 54, kNetEnotconn = 57, kNetEtimedout = 60, kNetEconnrefused = 61,
};
// A host error number in the guest's numbering (unknown ones become 22).
int host_net_map_error(int host_errno);

// type: 1 stream, 2 datagram. Answers the socket or -errno.
int host_net_socket(int type, int protocol);
void host_net_close(int s);
// how: 0 receive, 1 send, 2 both.
int host_net_shutdown(int s, int how);
int host_net_bind(int s, uint32_t addr, uint16_t port);
int host_net_listen(int s, int backlog);
// Answers the new socket or -errno; addr and port (when given) get the peer's.
int host_net_accept(int s, uint32_t* addr, uint16_t* port);
// A plain connect in the socket's own mode: 0, -36 for a non-blocking one under way.
int host_net_connect(int s, uint32_t addr, uint16_t port);
// A connect that gives up after limit_ms (the host would retry a lost SYN for
// minutes); the socket keeps its mode. 0 or -errno (-60 when the limit passed).
int host_net_connect_limit(int s, uint32_t addr, uint16_t port, uint32_t limit_ms);
int host_net_sockname(int s, uint32_t* addr, uint16_t* port);
int host_net_peername(int s, uint32_t* addr, uint16_t* port);

// Receive flags.
enum : int { kHostNetPeek = 1, kHostNetWaitAll = 2 };
// Counts or -errno. Sends never raise SIGPIPE (a closed peer answers -32).
int64_t host_net_send(int s, const void* buf, size_t n);
int64_t host_net_sendto(int s, const void* buf, size_t n, uint32_t addr, uint16_t port);
int64_t host_net_recv(int s, void* buf, size_t n, int flags);
// addr and port (when given) get the sender's.
int64_t host_net_recvfrom(int s, void* buf, size_t n, int flags, uint32_t* addr, uint16_t* port);

// Socket options by meaning.
enum class host_net_opt {
  reuse_addr, keep_alive, broadcast, send_buffer, receive_buffer, tcp_nodelay,
  send_timeout_ms, receive_timeout_ms,
  error,  // read only: the pending error, in the guest's numbering
  type,   // read only: 1 stream, 2 datagram
};
int host_net_set_option(int s, host_net_opt opt, int value);
// Answers 0 and *value, or -errno.
int host_net_get_option(int s, host_net_opt opt, int* value);
int host_net_set_linger(int s, int on, int seconds);
int host_net_set_nonblocking(int s, bool on);

// Poll events: 0x1 readable, 0x4 writable; returned also 0x8 error, 0x10 hang-up,
// 0x20 not a socket.
enum : uint16_t { kHostPollIn = 0x1, kHostPollOut = 0x4, kHostPollErr = 0x8, kHostPollHup = 0x10, kHostPollNval = 0x20 };
struct host_pollfd {
  int s;
  uint16_t events;
  uint16_t revents;
};
// timeout_ms < 0: no limit. Answers the number of entries with events, or -errno.
int host_net_poll(host_pollfd* fds, size_t n, int timeout_ms);
// One socket: true when it has one of the events within timeout_ms.
bool host_net_wait(int s, uint16_t events, int timeout_ms);

// IPv4 resolution of host (name or dotted text) for a stream or datagram type;
// fills up to max addresses and answers their count (0: not resolved).
int host_net_resolve(const char* host, uint16_t port, int type, uint32_t* addrs, int max);
// A dotted IPv4 text: 1 and *addr, else 0.
int host_net_inet_pton(const char* text, uint32_t* addr);

// The host's own IPv4 address (network order): the first non-loopback address of an
// interface that is up, else the loopback address. False when the interfaces cannot
// be listed.
bool host_net_local_ipv4(uint32_t* addr);

// A stream connection to a host name of any family (IPv4 or IPv6): the resolver's
// results are tried in their order until one connects, each socket with the given
// send and receive time-outs (ms, 0 = none) before its blocking connect. Answers
// the connected socket; kHostNetNoName (and *resolve_error, the resolver's code)
// when the name resolves to nothing; kHostNetNoSocket when no socket could be made;
// otherwise -errno of the last connect.
enum : int { kHostNetNoName = -1000, kHostNetNoSocket = -1001 };
int host_net_stream_connect(const char* host, uint16_t port, int send_ms, int recv_ms, int* resolve_error);
