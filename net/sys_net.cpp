// The guest's socket library on host sockets. Rows are taken and freed under a
// short lock that no blocking call holds; a row closed while calls are in flight
// keeps its host socket until the last of them returns, so its number is never
// reused under a blocked call.
#include "net/sys_net.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/net.h"
#include "host/time.h"
#include "host/timezone.h"
#include "net/net_bytes.h"
#include "net/ubra.h"

namespace {

// One guest descriptor, guarded by table_lock. Calls work from a copy taken when they acquire the
// row and change the real one only under the lock.
struct net_row {
  int host = kHostSockNone;
  bool in_use = false;
  bool closing = false;  // closed by the guest; freed when no call is in flight
  // A host socket replaced by a relayed stream: shut down at once, closed when no
  // call is in flight, so that its number is not reused under a call that holds it.
  int retired = kHostSockNone;
  // nonblock mirrors the mode set on the host socket. fail_io needs it to tell a plain "would
  // block" from an expired time-out.
  bool nonblock = false, p2p = false, stream = false, listening = false;
  // Taken from bytes 8 and 9 of the address given to bind on a P2P row; an accepted row inherits
  // it from its listener.
  uint16_t vport = 0;
  // Calls holding the row right now. Its host sockets may be closed only when this is 0.
  uint32_t inflight = 0;
};

std::mutex table_lock;
// Row 0 stays unused: the searches start at 1, so 0 is never handed out as a descriptor.
net_row rows[kSysNetRows];
// The row that sends datagrams for the relay: the first P2P datagram row to be bound while none is
// set, or -1 for none.
int p2p_dgram = -1;  // under table_lock

// One value for the whole process, so an error on one guest thread replaces that of another.
std::atomic<uint32_t> last_errno{0};
std::mutex alloc_lock;
std::atomic<uint32_t (*)(uint32_t, uint32_t)> guest_alloc{nullptr};
// Guest addresses of blocks made by alloc_once on first use, 0 until then. They are reused from
// then on, so each inet_ntoa or gethostbyname result overwrites the one before.
std::atomic<uint32_t> errno_word{0}, h_errno_word{0}, ntoa_buf{0}, hostent_block{0};

struct relay_stream {
  int host;
  uint32_t addr;
  uint16_t port;
};
constexpr int kRelayQueue = 8;
std::mutex streams_lock;
// Streams handed over by the relay and not yet accepted, oldest first. The queue owns each host
// socket until accept takes it or moves on; all listening P2P stream rows share it.
relay_stream relay_streams[kRelayQueue];
int relay_count = 0;

const env_cached_flag net_trace{"PS3_NET_TRACE", 0};

constexpr uint32_t kAf = 2;
constexpr uint32_t kNetEisconn = 56;
constexpr uint32_t kMsgPeek = 0x2, kMsgWaitAll = 0x40, kMsgDontWait = 0x80;

// Records the error and builds the value the guest call returns. Once the guest has asked for its
// errno word, that word is updated too, because the guest may keep the address and read it
// directly.
uint64_t fail(uint32_t e) {
  last_errno.store(e);
  if (uint32_t w = errno_word.load()) guest_write32(w, e);
  return sys_net_error(e);
}
// Host calls report failure as a negative errno: -9 becomes errno 9.
uint64_t fail_host(int64_t neg) { return fail(uint32_t(-neg)); }

// Guest memory a host call reads or writes: null passes as null; a range outside
// the guest space is refused before the host could write past the reservation.
bool guest_buffer(uint32_t ea, uint64_t n, void** host) {
  *host = nullptr;
  if (!ea) return true;
  if (!guest_range_ok(ea, n) || !guest_commit_range(ea, n)) return false;
  *host = guest_host_ptr(ea);
  return true;
}

// Creates a guest block once and returns its address. The test is repeated under the lock because
// two threads may both find the word empty, and each would then allocate. With no allocator, or on
// failure, nothing is stored and the answer is 0, so a later call tries again.
uint32_t alloc_once(std::atomic<uint32_t>& word, uint32_t size) {
  if (uint32_t w = word.load()) return w;
  std::lock_guard<std::mutex> lk(alloc_lock);
  auto alloc = guest_alloc.load();
  if (!word.load() && alloc) {
    uint32_t a = alloc(size, 16);
    if (a && guest_commit_range(a, size)) {
      // Zeroed before the address is published: other threads read the word without the lock and
      // may use the block at once.
      guest_fill(a, 0, size);
      word.store(a);
    }
  }
  return word.load();
}

void row_free_locked(net_row& r);

// Holds a descriptor's row for one call: false for a descriptor outside 1-127, a
// free row or one being closed.
bool row_acquire(int32_t d, net_row* out) {
  if (d < 1 || d >= kSysNetRows) return false;
  std::lock_guard<std::mutex> lk(table_lock);
  net_row& r = rows[d];
  if (!r.in_use || r.closing) return false;
  // Counted under the same lock as the tests above, so a close cannot free the row in between.
  // Every successful acquire needs exactly one row_release of the same descriptor.
  r.inflight++;
  *out = r;
  return true;
}

// The last call to leave does the work that had to wait. If a row is closed with two calls in
// flight, the first release takes the count from 2 to 1 and returns, and the second frees the row.
void row_release(int32_t d) {
  std::lock_guard<std::mutex> lk(table_lock);
  net_row& r = rows[d];
  if (--r.inflight) return;
  // Tested first because row_free_locked closes a retired socket as well.
  if (r.closing) {
    row_free_locked(r);
  } else if (r.retired != kHostSockNone) {
    host_net_close(r.retired);
    r.retired = kHostSockNone;
  }
}

// Holds a row for the length of one guest call and releases it on every return path. The
// snapshot's host number stays valid meanwhile, even if the guest closes the row or connect swaps
// its socket. Callers must test it for true before using it.
class row_ref {
 public:
  // Narrowed to a signed 32-bit number, so a guest -1 is refused by the range test in row_acquire.
  explicit row_ref(uint64_t s) : d_(int32_t(s)) { ok_ = row_acquire(d_, &row_); }
  ~row_ref() {
    if (ok_) row_release(d_);
  }
  // A copy would release the row a second time and take away the count that protects another call.
  row_ref(const row_ref&) = delete;
  row_ref& operator=(const row_ref&) = delete;
  explicit operator bool() const { return ok_; }
  const net_row& operator*() const { return row_; }
  const net_row* operator->() const { return &row_; }
  int d() const { return d_; }
  // The guest closed the row while this call ran (its host call was woken).
  bool closed() const {
    // Reads the real row, because the snapshot was taken while the row was open and does not
    // follow a later close.
    std::lock_guard<std::mutex> lk(table_lock);
    return rows[d_].closing;
  }
  template <typename F>
  void update(F&& f) {
    // Changes the real row, then refreshes the snapshot so that the caller sees its own change.
    // The function passed in must not take table_lock, which is not recursive.
    std::lock_guard<std::mutex> lk(table_lock);
    f(rows[d_]);
    row_ = rows[d_];
  }

 private:
  int d_;
  bool ok_ = false;
  net_row row_;
};

// The caller holds table_lock and no call is in flight. The reset clears in_use, which makes the
// descriptor available again.
void row_free_locked(net_row& r) {
  host_net_close(r.host);
  if (r.retired != kHostSockNone) host_net_close(r.retired);
  r = net_row{};
}

// The lowest free row for a new host socket, or -1 (the socket is closed).
int row_take(int host, bool p2p, bool stream, uint16_t vport) {
  std::lock_guard<std::mutex> lk(table_lock);
  for (int d = 1; d < kSysNetRows; d++) {
    net_row& r = rows[d];
    // A closing row keeps in_use until it is freed, so its descriptor is not given out while old
    // calls still refer to it.
    if (r.in_use) continue;
    r = net_row{};
    r.host = host;
    r.in_use = true;
    r.p2p = p2p;
    r.stream = stream;
    r.vport = vport;
    return d;
  }
  host_net_close(host);
  return -1;
}

int sys_net_p2p_datagram_send(const void* bytes, uint32_t length, const uint32_t* addr, uint16_t port);

// Under table_lock. Shutting down first wakes calls blocked in the host socket
// (closing it alone would not), and they answer errno 9.
void row_close_locked(int d) {
  net_row& r = rows[d];
  // The relay loses its sender together with the row; the next P2P datagram bind installs one
  // again.
  if (d == p2p_dgram) {
    p2p_dgram = -1;
    ubra_set_datagram_sender(nullptr);
  }
  host_net_shutdown(r.host, 2);
  r.closing = true;
  // With nothing in flight no release will follow, so the row has to be freed here.
  if (r.inflight == 0) row_free_locked(r);
}

std::string dotted(uint32_t addr) { return net_dotted(addr); }

void trace_io(const char* what, int d, uint32_t addr, uint16_t port, int64_t result, int host_error) {
  int64_t ms = host_wall_time_ms();
  host_tz_info tz{};
  // Shifts the time to local: a standard offset of 60 minutes with 60 more in summer adds 7200000
  // ms.
  if (host_timezone_at(ms / 1000, &tz)) ms += int64_t(tz.std_offset_min + (tz.dst_in_force ? tz.dst_delta_min : 0)) * 60000;
  // The second modulo keeps times before the epoch in range: -1 ms becomes 86399999, printed as
  // 23:59:59.999.
  int64_t day = ((ms % 86400000) + 86400000) % 86400000;
  std::printf("[sys_net %02u:%02u:%02u.%03u] %s(%d) %s:%u -> %d (host error %d)\n", unsigned(day / 3600000),
              unsigned(day / 60000 % 60), unsigned(day / 1000 % 60), unsigned(day % 1000), what, d,
              addr || port ? dotted(addr).c_str() : "-", unsigned(port), int(result), host_error);
}

// A guest sockaddr_in: address (network order) and port.
bool read_sockaddr(uint32_t ea, uint32_t* addr, uint16_t* port, uint16_t* vport) {
  if (!guest_range_ok(ea, 16)) return false;
  // The address is copied as raw bytes and stays in network order, while the two ports are read as
  // numbers.
  std::memcpy(addr, guest_host_ptr(ea) + 4, 4);
  *port = guest_read16(ea + 2);
  *vport = guest_read16(ea + 8);
  return true;
}

// The address of bind and connect: null is errno 22, outside the guest space 14.
uint64_t address_argument(uint32_t sa, uint32_t* addr, uint16_t* port, uint16_t* vport) {
  // Answers 0 to go on, or the finished error value, which the caller returns as it is.
  if (!sa) return fail(kNetEinval);
  return read_sockaddr(sa, addr, port, vport) ? 0 : fail(kNetEfault);
}

void write_sockaddr(uint32_t ea, uint32_t len_ea, uint32_t addr, uint16_t port, bool p2p, uint16_t vport) {
  // A null or bad pointer is passed over without an error: by now the connection or the data has
  // been taken and must still be reported to the guest.
  if (ea && guest_range_ok(ea, 16)) {
    // The first byte is the structure's length, the second the family; the port follows high byte
    // first, so 80 is stored as 00 50.
    uint8_t sa[16] = {16, uint8_t(kAf), uint8_t(port >> 8), uint8_t(port)};
    std::memcpy(sa + 4, &addr, 4);
    if (p2p) {
      sa[8] = uint8_t(vport >> 8);
      sa[9] = uint8_t(vport);
    }
    guest_write_bytes(ea, sa, 16);
  }
  if (len_ea && guest_range_ok(len_ea, 4)) guest_write32(len_ea, 16);
}

// An expired send or receive time-out of a blocking row: the host says "would
// block", the guest expects "timed out".
uint64_t fail_io(const net_row& r, int64_t neg) {
  if (neg == -kNetEagain && !r.nonblock) return fail(kNetEtimedout);
  return fail_host(neg);
}

// The don't-wait flag on a blocking row: a zero-time poll instead of the host flag.
bool would_block(const net_row& r, uint32_t flags, uint16_t events) {
  // The poll is needed only for this flag on a blocking row; a non-blocking row gets "would block"
  // from the host call itself.
  return (flags & kMsgDontWait) && !r.nonblock && !host_net_wait(r.host, events, 0);
}

// The don't-wait flag is left out on purpose, since would_block deals with it before the host
// call.
int recv_flags(uint32_t flags) {
  return ((flags & kMsgWaitAll) ? kHostNetWaitAll : 0) | ((flags & kMsgPeek) ? kHostNetPeek : 0);
}

// The answer may be out of date once the lock is dropped, so accept looks again under the lock
// when it takes an entry.
bool relay_queue_nonempty() {
  std::lock_guard<std::mutex> lk(streams_lock);
  return relay_count > 0;
}

// The relay calls this with a connected socket and gives up ownership: the socket is queued for
// accept or, with eight already waiting, closed.
void sys_net_p2p_stream_accept(int host_socket, const uint32_t* addr, uint16_t port) {
  std::lock_guard<std::mutex> lk(streams_lock);
  if (relay_count >= kRelayQueue) {
    host_net_close(host_socket);
    return;
  }
  relay_streams[relay_count++] = {host_socket, *addr, port};
}

int sys_net_p2p_datagram_send(const void* bytes, uint32_t length, const uint32_t* addr, uint16_t port) {
  int d;
  {
    std::lock_guard<std::mutex> lk(table_lock);
    // Only the number is copied under the lock. row_ref takes the same mutex, so building it
    // inside this block would deadlock.
    d = p2p_dgram;
  }
  // With no sender row, d is -1 and the acquire fails; so it does if the row has been closed since
  // the copy.
  row_ref r{uint64_t(d)};
  if (!r) return -1;
  return int(host_net_sendto(r->host, bytes, length, *addr, port));
}

// One entry of the shared poll: a guest descriptor and its events by meaning.
struct poll_entry {
  int32_t d;
  uint16_t events, revents;
};

// The poll of socketpoll and socketselect over host-side entries.
int64_t poll_core(poll_entry* e, uint32_t n, int timeout_ms) {
  // These arrays set the limit on n: both callers refuse more than 64 entries before they get
  // here.
  host_pollfd fds[64];
  int map[64];
  bool held[64] = {}, queued[64] = {};
  uint32_t valid = 0, invalid = 0;
  bool queued_any = false;
  for (uint32_t i = 0; i < n; i++) {
    e[i].revents = 0;
    net_row r;
    // Each entry holds its row until the poll is over, so no host socket is closed while the host
    // is waiting on it. A descriptor listed twice is held twice.
    if (!(held[i] = row_acquire(e[i].d, &r))) {
      e[i].revents = kHostPollNval;
      invalid++;
      continue;
    }
    // A relayed stream waits in the queue and not in the listening host socket, so the host poll
    // alone would not report it.
    if ((e[i].events & kHostPollIn) && r.listening && r.p2p && r.stream && relay_queue_nonempty())
      queued[i] = queued_any = true;
    fds[valid] = {r.host, e[i].events, 0};
    // Invalid entries are left out of the host array, so map leads back to the guest's: with entry
    // 1 of three invalid, fds holds entries 0 and 2 and map is 0, 2.
    map[valid++] = int(i);
  }
  // There is already something to report, so the host sockets are only looked at, without waiting.
  if (invalid || queued_any) timeout_ms = 0;
  int64_t result = invalid;
  if (!valid) {
    // With nothing to poll the time-out is still slept out, so a call with no descriptors works as
    // a delay.
    if (timeout_ms > 0) host_sleep_ms(uint32_t(timeout_ms));
  } else if ((result = host_net_poll(fds, valid, timeout_ms)) >= 0) {
    for (uint32_t k = 0; k < valid; k++) e[map[k]].revents = fds[k].revents;
    // Counted afresh, because the host's count knows nothing of invalid or queued entries: one of
    // each plus one ready socket gives 3, where the host may have said 1.
    result = 0;
    for (uint32_t i = 0; i < n; i++) {
      if (queued[i]) e[i].revents |= kHostPollIn;
      if (e[i].revents) result++;
    }
  }
  // Reached after a failed poll too. Releasing may free a row that the guest closed during the
  // wait.
  for (uint32_t i = 0; i < n; i++)
    if (held[i]) row_release(e[i].d);
  return result;
}

// A guest text argument of the resolver calls.
bool guest_text(uint32_t ea, std::string* out, size_t max = 256) {
  if (!ea || !guest_range_ok(ea, 1)) return false;
  *out = guest_read_string(ea, max);
  return true;
}

}  // namespace

uint32_t sys_net_last_errno() { return last_errno.load(); }

uint64_t sys_net_initialize_network_ex(TW_HLE_ARGS) {
  return 0;
}

uint64_t sys_net_finalize_network(TW_HLE_ARGS) {
  std::lock_guard<std::mutex> lk(table_lock);
  // Rows already closing are passed over; the last call in each of them frees it.
  for (int d = 1; d < kSysNetRows; d++)
    if (rows[d].in_use && !rows[d].closing) row_close_locked(d);
  p2p_dgram = -1;
  ubra_set_datagram_sender(nullptr);
  return 0;
}

uint64_t sys_net_bnet_socket(TW_HLE_ARGS) {
  uint32_t family = uint32_t(r3), type = uint32_t(r4), protocol = uint32_t(r5);
  if (family != kAf) return fail(kNetEinval);
  // Four types are served: 1 stream, 2 datagram, 6 P2P datagram and 10 P2P stream. The P2P types
  // use ordinary host stream or datagram sockets, with the guest's protocol number replaced by 0.
  bool stream = type == 1 || type == 10, p2p = type == 6 || type == 10;
  if (type != 1 && type != 2 && !p2p) return fail(kNetEinval);
  int host = host_net_socket(stream ? 1 : 2, p2p ? 0 : int(protocol));
  if (host < 0) return fail_host(host);
  int d = row_take(host, p2p, stream, 0);
  // The table is full; row_take has already closed the host socket.
  if (d < 0) return fail(12);
  std::printf("[sys_net] socket(%d, %d, %d) -> %d\n", 2, int(type), int(protocol), d);
  return uint64_t(d);
}

uint64_t sys_net_bnet_close(TW_HLE_ARGS) {
  int32_t d = int32_t(r3);
  std::lock_guard<std::mutex> lk(table_lock);
  // Test and close share one lock, so of two threads closing the same descriptor one succeeds and
  // the other gets errno 9.
  if (d < 1 || d >= kSysNetRows || !rows[d].in_use || rows[d].closing) return fail(kNetEbadf);
  row_close_locked(d);
  return 0;
}

uint64_t sys_net_bnet_bind(TW_HLE_ARGS) {
  row_ref r(r3);
  if (!r) return fail(kNetEbadf);
  uint32_t addr;
  uint16_t port, vport;
  if (uint64_t e = address_argument(uint32_t(r4), &addr, &port, &vport)) return e;
  int rc;
  if (r->p2p) {
    // For P2P rows the guest's own address and port are not bound on the host, only printed below.
    // The port from bytes 8 and 9 is remembered in the row.
    r.update([&](net_row& row) { row.vport = vport; });
    if (r->stream) host_net_set_option(r->host, host_net_opt::reuse_addr, 1);
    rc = host_net_bind(r->host, 0, uint16_t(ubra_p2p_port()));
    // A stream that cannot have the shared P2P port falls back to port 0, which lets the host
    // choose one. A datagram row reports the error instead.
    if (rc < 0 && r->stream) rc = host_net_bind(r->host, 0, 0);
  } else {
    rc = host_net_bind(r->host, addr, port);
  }
  if (rc < 0) return fail_host(rc);
  std::printf("[sys_net] bind(%d, %s:%u%s)\n", r.d(), dotted(addr).c_str(), unsigned(port), r->p2p ? ", p2p" : "");
  if (r->p2p && !r->stream) {
    std::lock_guard<std::mutex> lk(table_lock);
    // Test and set happen under one lock, so two binds cannot both become the sender. Later P2P
    // datagram rows leave the first in place.
    if (p2p_dgram < 0) {
      p2p_dgram = r.d();
      ubra_set_datagram_sender(sys_net_p2p_datagram_send);
    }
  }
  return 0;
}

uint64_t sys_net_bnet_listen(TW_HLE_ARGS) {
  row_ref r(r3);
  if (!r) return fail(kNetEbadf);
  int rc = host_net_listen(r->host, int(int32_t(r4)));
  if (rc < 0) return fail_host(rc);
  // Set only after the host has agreed to listen. accept and the poll use it to decide whether the
  // relay queue concerns this row.
  r.update([](net_row& row) { row.listening = true; });
  if (r->p2p) ubra_set_stream_acceptor(sys_net_p2p_stream_accept);
  std::printf("[sys_net] listen(%d)\n", r.d());
  return 0;
}

uint64_t sys_net_bnet_accept(TW_HLE_ARGS) {
  row_ref r(r3);
  if (!r) return fail(kNetEbadf);
  bool relay_row = r->p2p && r->stream;
  if (relay_row && !r->nonblock) {
    // A P2P listener has two sources, and the host can wait on only one. So it waits on the socket
    // for 100 ms at a time and looks at the relay queue in between, also noticing a close by the
    // guest.
    while (!(r->listening && relay_queue_nonempty()) && !host_net_wait(r->host, kHostPollIn, 100))
      if (r.closed()) return fail(kNetEbadf);
  }
  int host = kHostSockNone;
  uint32_t addr = 0;
  uint16_t port = 0;
  bool relayed = false;
  if (relay_row && r->listening) {
    relay_stream taken{kHostSockNone, 0, 0};
    {
      std::lock_guard<std::mutex> lk(streams_lock);
      if (relay_count > 0) {
        taken = relay_streams[0];
        // The decrement inside the call gives the number left to move: with three waiting,
        // relay_count becomes 2 and two entries shift down, keeping arrival order.
        std::memmove(relay_streams, relay_streams + 1, sizeof(relay_stream) * size_t(--relay_count));
      }
    }
    if (taken.host >= 0) {
      relayed = true;
      host = taken.host;
      addr = taken.addr;
      port = taken.port;
      // The relayed socket takes over the listener's blocking mode.
      host_net_set_nonblocking(host, r->nonblock);
    }
  }
  // No relayed stream was taken, so the connection comes from the host socket.
  if (host < 0) {
    host = host_net_accept(r->host, &addr, &port);
    // A close by the guest wakes the host call with some error of its own; the guest is told that
    // the descriptor is gone.
    if (host < 0) return r.closed() ? fail(kNetEbadf) : fail_host(host);
  }
  int d = row_take(host, r->p2p, true, r->vport);
  if (d < 0) return fail(12);
  if (relayed && r->nonblock) {
    // The row says what the host socket is, so that "would block" is not taken for a time-out.
    std::lock_guard<std::mutex> lk(table_lock);
    rows[d].nonblock = true;
  }
  if (net_trace.get()) std::printf("[sys_net] accept(%d) -> %d\n", r.d(), d);
  write_sockaddr(uint32_t(r4), uint32_t(r5), addr, port, r->p2p, port);
  return uint64_t(d);
}

uint64_t sys_net_bnet_connect(TW_HLE_ARGS) {
  row_ref r(r3);
  if (!r) return fail(kNetEbadf);
  uint32_t addr;
  uint16_t port, vport;
  if (uint64_t e = address_argument(uint32_t(r4), &addr, &port, &vport)) return e;
  bool relay_row = r->p2p && r->stream;
  // For a P2P stream the port at bytes 8 and 9 takes precedence over the ordinary one, unless it
  // is 0.
  if (relay_row && vport) port = vport;
  std::printf("[sys_net] connect(%d, %s:%u)\n", r.d(), dotted(addr).c_str(), unsigned(port));
  if (relay_row) {
    // Three outcomes: -1 ends as "connection refused", 0 or more is a connected host socket to put
    // into the row, and other negative values fall through to a direct host connect.
    int s = ubra_open_stream(&addr, port);
    if (s == -1) return fail(kNetEconnrefused);
    if (s >= 0) {
      host_net_set_nonblocking(s, r->nonblock);
      bool swapped = false;
      r.update([&](net_row& row) {
        // One retired socket at a time: a row still holding one is connected already.
        if (row.retired != kHostSockNone || row.closing) return;
        host_net_shutdown(row.host, 2);  // wakes the calls blocked in it
        // The old socket cannot be closed yet: this call itself is in flight, and others may be
        // using its number. The last row_release closes it.
        row.retired = row.host;
        row.host = s;
        swapped = true;
      });
      if (swapped) return 0;
      // The swap was refused, so the new socket still belongs to this call and would leak. The
      // guest gets errno 9 if it closed the row meanwhile, otherwise "already connected".
      host_net_close(s);
      return fail(r.closed() ? uint32_t(kNetEbadf) : kNetEisconn);
    }
  }
  int rc = host_net_connect(r->host, addr, port);
  if (rc == 0) return 0;
  if (r.closed()) return fail(kNetEbadf);
  // Split off only to keep a normal non-blocking start out of the failure trace below; the errno
  // returned is the same.
  if (rc == -kNetEinprogress) return fail(kNetEinprogress);
  if (net_trace.get()) std::printf("[sys_net] connect(%d) failed, errno %d\n", r.d(), int(-rc));
  return fail_host(rc);
}

uint64_t sys_net_bnet_shutdown(TW_HLE_ARGS) {
  row_ref r(r3);
  if (!r) return fail(kNetEbadf);
  int rc = host_net_shutdown(r->host, int(int32_t(r4)));
  return rc < 0 ? fail_host(rc) : 0;
}

namespace {

// Shared by send and sendto. The caller has acquired the row; addr and port count only when to is
// set.
uint64_t send_common(row_ref& r, const char* what, uint32_t buf, uint32_t len, uint32_t flags, bool to,
                     uint32_t addr, uint16_t port) {
  void* host_buf;
  if (!guest_buffer(buf, len, &host_buf)) return fail(kNetEfault);
  // The relay gets the first chance at an addressed P2P send. If it takes the bytes, the whole
  // length is reported as sent and the host socket is not used.
  if (to && r->p2p && host_buf && ubra_send_relayed(host_buf, len, &addr, port)) return len;
  if (would_block(*r, flags, kHostPollOut)) return fail(kNetEagain);
  int64_t n = to ? host_net_sendto(r->host, host_buf, len, addr, port) : host_net_send(r->host, host_buf, len);
  if (net_trace.get()) trace_io(what, r.d(), addr, port, n, n < 0 ? int(-n) : 0);
  // The close is checked first, because the error of a woken call says nothing useful and could be
  // taken for a time-out.
  if (n < 0) return r.closed() ? fail(kNetEbadf) : fail_io(*r, n);
  return uint64_t(n);
}

}  // namespace

uint64_t sys_net_bnet_send(TW_HLE_ARGS) {
  row_ref r(r3);
  if (!r) return fail(kNetEbadf);
  return send_common(r, "send", uint32_t(r4), uint32_t(r5), uint32_t(r6), false, 0, 0);
}

uint64_t sys_net_bnet_sendto(TW_HLE_ARGS) {
  row_ref r(r3);
  if (!r) return fail(kNetEbadf);
  uint32_t sa = uint32_t(r7);
  // Without an address this is a plain send on a connected socket.
  if (!sa) return send_common(r, "send", uint32_t(r4), uint32_t(r5), uint32_t(r6), false, 0, 0);
  uint32_t addr;
  uint16_t port, vport;
  if (!read_sockaddr(sa, &addr, &port, &vport)) return fail(kNetEfault);
  return send_common(r, "sendto", uint32_t(r4), uint32_t(r5), uint32_t(r6), true, addr, port);
}

uint64_t sys_net_bnet_recv(TW_HLE_ARGS) {
  row_ref r(r3);
  if (!r) return fail(kNetEbadf);
  uint32_t buf = uint32_t(r4), len = uint32_t(r5), flags = uint32_t(r6);
  void* host_buf;
  if (!guest_buffer(buf, len, &host_buf)) return fail(kNetEfault);
  if (would_block(*r, flags, kHostPollIn)) return fail(kNetEagain);
  int64_t n = host_net_recv(r->host, host_buf, len, recv_flags(flags));
  // A call woken by close returns nothing or an error.
  if (n <= 0 && r.closed()) return fail(kNetEbadf);
  if (n < 0) return fail_io(*r, n);
  // The host wrote straight through the pointer, not through the guest write functions, so the
  // changed range has to be announced separately.
  if (host_buf && n > 0) guest_notify_written(buf, size_t(n));
  if (net_trace.get()) trace_io("recv", r.d(), 0, 0, n, 0);
  return uint64_t(n);
}

uint64_t sys_net_bnet_recvfrom(TW_HLE_ARGS) {
  row_ref r(r3);
  if (!r) return fail(kNetEbadf);
  uint32_t buf = uint32_t(r4), len = uint32_t(r5), flags = uint32_t(r6);
  void* host_buf;
  if (!guest_buffer(buf, len, &host_buf)) return fail(kNetEfault);
  uint32_t addr = 0;
  uint16_t port = 0;
  int64_t n;
  // Goes round again for every datagram the relay keeps for itself, so the guest call ends only
  // with a datagram of its own, an error or a "would block".
  for (;;) {
    // Checked on every pass: after a consumed datagram the queue may be empty, and a don't-wait
    // call would otherwise block in the next receive.
    if (would_block(*r, flags, kHostPollIn)) return fail(kNetEagain);
    n = host_net_recvfrom(r->host, host_buf, len, recv_flags(flags), &addr, &port);
    if (n <= 0 && r.closed()) return fail(kNetEbadf);
    if (n < 0) return fail_io(*r, n);
    if (host_buf && n > 0) guest_notify_written(buf, size_t(n));
    // Relay datagrams travel only on P2P datagram rows: a stream's bytes are the game's.
    if (!r->p2p || r->stream || n <= 0 || !host_buf) break;
    uint32_t length = uint32_t(n);
    // True means that the relay consumed the datagram. Otherwise length, address and port may have
    // been rewritten for the guest.
    if (ubra_filter_datagram(static_cast<uint8_t*>(host_buf), &length, &addr, &port)) {
      // A consumed datagram that was only peeked is still queued: take it off once,
      // unfiltered, or the next peek would find it again for ever.
      if ((flags & kMsgPeek) && host_net_wait(r->host, kHostPollIn, 0)) {
        // The zero-time wait before this keeps the call from blocking if another thread has taken
        // the datagram already.
        int64_t m = host_net_recvfrom(r->host, host_buf, len, 0, nullptr, nullptr);
        if (m > 0) guest_notify_written(buf, size_t(m));
      }
      continue;
    }
    // The filter changed the length: if 60 bytes arrived and 40 are left, the 40 are announced
    // again and returned as the count.
    if (length != uint32_t(n)) guest_notify_written(buf, length);
    n = length;
    break;
  }
  if (net_trace.get()) trace_io("recvfrom", r.d(), addr, port, n, 0);
  write_sockaddr(uint32_t(r7), uint32_t(r8), addr, port, r->p2p, r->vport);
  return uint64_t(n);
}

uint64_t sys_net_bnet_setsockopt(TW_HLE_ARGS) {
  row_ref r(r3);
  if (!r) return fail(kNetEbadf);
  uint32_t level = uint32_t(r4), opt = uint32_t(r5), ptr = uint32_t(r6), len = uint32_t(r7);
  // Only the bytes an option reads: a word, a linger pair or a timeval.
  if (ptr && !guest_range_ok(ptr, len >= 16 ? 16 : len >= 8 ? 8 : 4)) return fail(kNetEfault);
  // A missing or short value counts as 0.
  int32_t value = ptr && len >= 4 ? int32_t(guest_read32(ptr)) : 0;
  // Stays 0 for options that are only printed or passed over, so the guest sees success for them.
  int rc = 0;
  if (level == 0xFFFF) {
    switch (opt) {
      case 0x4: case 0x200: rc = host_net_set_option(r->host, host_net_opt::reuse_addr, value); break;
      case 0x8: rc = host_net_set_option(r->host, host_net_opt::keep_alive, value); break;
      case 0x20: rc = host_net_set_option(r->host, host_net_opt::broadcast, value); break;
      case 0x80: {
        // The linger pair is an on/off word followed by seconds; a shorter argument leaves the
        // seconds at 0.
        int32_t secs = ptr && len >= 8 ? int32_t(guest_read32(ptr + 4)) : 0;
        rc = host_net_set_linger(r->host, value, secs);
        break;
      }
      case 0x1001: rc = host_net_set_option(r->host, host_net_opt::send_buffer, value); break;
      case 0x1002: rc = host_net_set_option(r->host, host_net_opt::receive_buffer, value); break;
      case 0x1005: case 0x1006: {
        int64_t ms = value;
        // A full timeval holds two 64-bit numbers, seconds and microseconds: 2 and 500000 make
        // 2500 ms. A shorter argument is taken as milliseconds directly.
        if (len >= 16) ms = (int64_t(guest_read64(ptr)) * 1000000 + int64_t(guest_read64(ptr + 8))) / 1000;
        // Keeps the later conversion to int in range.
        if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
        rc = host_net_set_option(r->host, opt == 0x1005 ? host_net_opt::send_timeout_ms : host_net_opt::receive_timeout_ms,
                                 int(ms));
        break;
      }
      case 0x1100:
        rc = host_net_set_nonblocking(r->host, value != 0);
        // Recorded only after the host has accepted the change: if the two disagreed, fail_io
        // would mistake "would block" for a time-out or the reverse.
        if (rc == 0) r.update([&](net_row& row) { row.nonblock = value != 0; });
        break;
      case 0x1101: case 0x1102: break;
      default: std::printf("[sys_net] setsockopt(%d, SOL_SOCKET, 0x%X) ignored\n", r.d(), opt);
    }
  } else if (level == 6 && opt == 1) {
    rc = host_net_set_option(r->host, host_net_opt::tcp_nodelay, value);
  } else {
    std::printf("[sys_net] setsockopt(%d, level %d, 0x%X) ignored\n", r.d(), int(level), opt);
  }
  return rc < 0 ? fail_host(rc) : 0;
}

uint64_t sys_net_bnet_getsockopt(TW_HLE_ARGS) {
  row_ref r(r3);
  if (!r) return fail(kNetEbadf);
  uint32_t level = uint32_t(r4), opt = uint32_t(r5), ptr = uint32_t(r6), len_ptr = uint32_t(r7);
  if ((ptr && !guest_range_ok(ptr, 4)) || (len_ptr && !guest_range_ok(len_ptr, 4))) return fail(kNetEfault);
  // An unknown option or level reports 0 and succeeds.
  int value = 0, rc = 0;
  if (level == 0xFFFF) {
    switch (opt) {
      case 0x1001: rc = host_net_get_option(r->host, host_net_opt::send_buffer, &value); break;
      case 0x1002: rc = host_net_get_option(r->host, host_net_opt::receive_buffer, &value); break;
      case 0x1007: rc = host_net_get_option(r->host, host_net_opt::error, &value); break;
      case 0x1008: rc = host_net_get_option(r->host, host_net_opt::type, &value); break;
      // Answered from the row, which keeps the mode that setsockopt last applied.
      case 0x1100: value = r->nonblock ? 1 : 0; break;
      default: break;
    }
  }
  if (rc < 0) return fail_host(rc);
  if (ptr) guest_write32(ptr, uint32_t(value));
  // The answer is one 32-bit word for every option, so the length is always 4.
  if (len_ptr) guest_write32(len_ptr, 4);
  return 0;
}

namespace {
uint64_t name_common(uint64_t s, uint32_t sa, uint32_t len_ptr, bool peer) {
  row_ref r(s);
  if (!r) return fail(kNetEbadf);
  uint32_t addr;
  uint16_t port;
  int rc = peer ? host_net_peername(r->host, &addr, &port) : host_net_sockname(r->host, &addr, &port);
  if (rc < 0) return fail_host(rc);
  write_sockaddr(sa, len_ptr, addr, port, false, 0);
  return 0;
}
}  // namespace

uint64_t sys_net_bnet_getsockname(TW_HLE_ARGS) { return name_common(r3, uint32_t(r4), uint32_t(r5), false); }
uint64_t sys_net_bnet_getpeername(TW_HLE_ARGS) { return name_common(r3, uint32_t(r4), uint32_t(r5), true); }

uint64_t sys_net_bnet_poll(TW_HLE_ARGS) {
  uint32_t fds = uint32_t(r3), count = uint32_t(r4);
  int32_t timeout = int32_t(r5);
  // The limit matches the array below and those in poll_core.
  if (count > 64 || (!fds && count > 0)) return fail(kNetEinval);
  if (count && !guest_range_ok(fds, uint64_t(count) * 8)) return fail(kNetEfault);
  poll_entry e[64];
  // Each guest entry is 8 bytes: descriptor at 0, wanted events at 4, returned events at 6. Only
  // the in and out bits are passed on.
  for (uint32_t i = 0; i < count; i++)
    e[i] = {int32_t(guest_read32(fds + 8 * i)), uint16_t(guest_read16(fds + 8 * i + 4) & (kHostPollIn | kHostPollOut)), 0};
  int64_t n = poll_core(e, count, timeout);
  if (n < 0) return fail_host(n);
  for (uint32_t i = 0; i < count; i++) guest_write16(fds + 8 * i + 6, e[i].revents);
  return uint64_t(n);
}

uint64_t sys_net_bnet_select(TW_HLE_ARGS) {
  int32_t nfds = int32_t(r3);
  uint32_t sets[3] = {uint32_t(r4), uint32_t(r5), uint32_t(r6)};
  uint32_t tv = uint32_t(r7);
  // A descriptor set is 128 bytes, or 1024 bits, so a larger count would read past the range
  // checked below.
  if (nfds > 1024) nfds = 1024;
  if (nfds < 0) nfds = 0;
  for (uint32_t s : sets)
    if (s && !guest_range_ok(s, 128)) return fail(kNetEfault);
  if (tv && !guest_range_ok(tv, 16)) return fail(kNetEfault);
  poll_entry e[64];
  uint32_t n = 0;
  for (int32_t d = 0; d < nfds; d++) {
    uint16_t ev = 0;
    // Descriptor 37 is bit 5 of the second word, at offset 4.
    if (sets[0] && (guest_read32(sets[0] + 4 * uint32_t(d / 32)) >> (d % 32) & 1)) ev |= kHostPollIn;
    if (sets[1] && (guest_read32(sets[1] + 4 * uint32_t(d / 32)) >> (d % 32) & 1)) ev |= kHostPollOut;
    if (!ev) continue;
    // The limit is on descriptors asked for, not on nfds: 64 set bits are accepted wherever they
    // lie.
    if (n == 64) return fail(kNetEinval);
    e[n++] = {d, ev, 0};
  }
  // Without a timeval the call waits with no time limit.
  int timeout = -1;
  if (tv) {
    // Rounded up, so that a wait of 1 microsecond becomes 1 ms and not a poll that returns at
    // once; exactly 0 stays 0.
    int64_t ms = (int64_t(guest_read64(tv)) * 1000000 + int64_t(guest_read64(tv + 8)) + 999) / 1000;
    timeout = ms < 0 ? 0 : ms > 0x7FFFFFFF ? 0x7FFFFFFF : int(ms);
  }
  int64_t rc = poll_core(e, n, timeout);
  if (rc < 0) return fail_host(rc);
  // Cleared only after a successful poll, so a failed call leaves the guest's sets as they were.
  // The third set is not examined for input, only emptied.
  for (uint32_t s : sets)
    if (s) guest_fill(s, 0, 128);
  uint32_t bits = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t d = uint32_t(e[i].d);
    auto set_bit = [&](uint32_t set) {
      uint32_t w = set + 4 * (d / 32);
      guest_write32(w, guest_read32(w) | (1u << (d % 32)));
      // Counts set bits, not descriptors: one that is both readable and writable adds 2.
      bits++;
    };
    // An error or a hang-up counts as readable, so that a guest waiting to read wakes and learns
    // of it from its next call.
    if ((e[i].events & kHostPollIn) && (e[i].revents & (kHostPollIn | kHostPollErr | kHostPollHup)) && sets[0])
      set_bit(sets[0]);
    if ((e[i].events & kHostPollOut) && (e[i].revents & (kHostPollOut | kHostPollErr)) && sets[1]) set_bit(sets[1]);
  }
  static std::atomic<uint32_t> last_printed{0};
  // Prints while something is ready and once more when that ends, so an idle loop does not flood
  // the log.
  if (net_trace.get() && (bits || last_printed.load())) {
    std::printf("[sys_net] socketselect(nfds %d, %d fds asked) -> %d ready\n", nfds, int(n), int(bits));
    last_printed.store(bits);
  }
  return bits;
}

uint64_t sys_net_bnet_inet_pton(TW_HLE_ARGS) {
  uint32_t text = uint32_t(r4), out = uint32_t(r5);
  if (uint32_t(r3) != kAf) {
    fail(kNetEafnosupport);
    // Errors answer -1, while text that is not an address answers 0 without touching errno.
    return ~0ull;
  }
  std::string t;
  if (!out || !guest_range_ok(out, 4) || !guest_text(text, &t, 64)) {
    fail(kNetEfault);
    return ~0ull;
  }
  uint32_t addr;
  if (!host_net_inet_pton(t.c_str(), &addr)) return 0;
  guest_write_bytes(out, &addr, 4);
  return 1;
}

uint64_t sys_net_bnet_inet_aton(TW_HLE_ARGS) {
  std::string t;
  uint32_t out = uint32_t(r4), addr;
  if (!guest_text(uint32_t(r3), &t, 64) || !host_net_inet_pton(t.c_str(), &addr)) return 0;
  if (out && guest_range_ok(out, 4)) guest_write_bytes(out, &addr, 4);
  return 1;
}

uint64_t sys_net_bnet_inet_addr(TW_HLE_ARGS) {
  std::string t;
  uint32_t addr;
  if (!guest_text(uint32_t(r3), &t, 64) || !host_net_inet_pton(t.c_str(), &addr)) return 0xFFFFFFFFu;
  return __builtin_bswap32(addr);
}

uint64_t sys_net_bnet_inet_ntoa(TW_HLE_ARGS) {
  uint32_t buf = alloc_once(ntoa_buf, 16);
  if (!buf) return 0;
  uint32_t a = uint32_t(r3);
  char t[16];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  guest_write_bytes(buf, t, 16);
  return buf;
}

uint64_t sys_net_bnet_gethostbyname(TW_HLE_ARGS) {
  std::string name;
  // Without an allocator there is nowhere to put the answer, so the name is not even looked up.
  if (!guest_alloc.load() || !guest_text(uint32_t(r3), &name, 255)) return 0;
  uint32_t addr;
  if (host_net_resolve(name.c_str(), 0, 2, &addr, 1) < 1) {
    std::printf("[sys_net] gethostbyname('%s') failed\n", name.c_str());
    if (uint32_t h = alloc_once(h_errno_word, 4)) guest_write32(h, 1);
    return 0;
  }
  uint32_t b = alloc_once(hostent_block, 320);
  if (!b) return 0;
  uint8_t block[320] = {};
  auto put32 = [&](uint32_t off, uint32_t v) { put_be32(block + off, v); };
  // The block starts with the hostent fields: name pointer, alias list, family, address length,
  // address list. The alias list at 32 is left zero and so is empty. The address list at 40 points
  // to the address at 48 and ends with the zero word at 44.
  put32(0, b + 64);
  put32(4, b + 32);
  put32(8, 2);
  put32(12, 4);
  put32(16, b + 40);
  put32(40, b + 48);
  std::memcpy(block + 48, &addr, 4);
  // The name was read with a limit of 255 characters, so it ends at offset 318 at the latest and
  // the zero at 319 closes it.
  std::memcpy(block + 64, name.data(), name.size());
  guest_write_bytes(b, block, sizeof block);
  std::printf("[sys_net] gethostbyname('%s') -> %s\n", name.c_str(), dotted(addr).c_str());
  return b;
}

uint64_t sys_net_errno_loc(TW_HLE_ARGS) {
  uint32_t w = alloc_once(errno_word, 4);
  // Brings the word up to date on creation; from then on fail keeps it current as well.
  if (w) guest_write32(w, last_errno.load());
  return w;
}

namespace {
uint64_t h_errno_loc() { return alloc_once(h_errno_word, 4); }
}  // namespace

// The raw exports: the same operations, arguments from r3 to r8, result in r3.
#define SYS_NET_RAW(name, op) \
  void name(ppu_context* c) { c->gpr[3] = op(c->gpr[3], c->gpr[4], c->gpr[5], c->gpr[6], c->gpr[7], c->gpr[8], 0, 0); }
// The last two arguments are passed as 0, since none of these operations uses more than r3 to r8.
SYS_NET_RAW(sys_net_raw_socket, sys_net_bnet_socket)
SYS_NET_RAW(sys_net_raw_close, sys_net_bnet_close)
SYS_NET_RAW(sys_net_raw_bind, sys_net_bnet_bind)
SYS_NET_RAW(sys_net_raw_listen, sys_net_bnet_listen)
SYS_NET_RAW(sys_net_raw_accept, sys_net_bnet_accept)
SYS_NET_RAW(sys_net_raw_connect, sys_net_bnet_connect)
SYS_NET_RAW(sys_net_raw_shutdown, sys_net_bnet_shutdown)
SYS_NET_RAW(sys_net_raw_send, sys_net_bnet_send)
SYS_NET_RAW(sys_net_raw_sendto, sys_net_bnet_sendto)
SYS_NET_RAW(sys_net_raw_recv, sys_net_bnet_recv)
SYS_NET_RAW(sys_net_raw_recvfrom, sys_net_bnet_recvfrom)
SYS_NET_RAW(sys_net_raw_setsockopt, sys_net_bnet_setsockopt)
SYS_NET_RAW(sys_net_raw_getsockopt, sys_net_bnet_getsockopt)
SYS_NET_RAW(sys_net_raw_getsockname, sys_net_bnet_getsockname)
SYS_NET_RAW(sys_net_raw_getpeername, sys_net_bnet_getpeername)
SYS_NET_RAW(sys_net_raw_poll, sys_net_bnet_poll)
SYS_NET_RAW(sys_net_raw_select, sys_net_bnet_select)
SYS_NET_RAW(sys_net_raw_inet_aton, sys_net_bnet_inet_aton)
SYS_NET_RAW(sys_net_raw_inet_addr, sys_net_bnet_inet_addr)
SYS_NET_RAW(sys_net_raw_inet_ntoa, sys_net_bnet_inet_ntoa)
SYS_NET_RAW(sys_net_raw_inet_pton, sys_net_bnet_inet_pton)
SYS_NET_RAW(sys_net_raw_gethostbyname, sys_net_bnet_gethostbyname)
SYS_NET_RAW(sys_net_raw_errno_loc, sys_net_errno_loc)
SYS_NET_RAW(sys_net_raw_initialize, sys_net_initialize_network_ex)
SYS_NET_RAW(sys_net_raw_finalize, sys_net_finalize_network)
void sys_net_raw_h_errno_loc(ppu_context* c) { c->gpr[3] = h_errno_loc(); }
// For exports that have nothing to do here but must answer success.
void sys_net_raw_nothing(ppu_context* c) { c->gpr[3] = 0; }

// The rows of this group are switched on together by sys_net_register_exports.
TW_HLE_RAW(host_sockets, socket, sys_net_raw_socket);
TW_HLE_RAW(host_sockets, socketclose, sys_net_raw_close);
TW_HLE_RAW(host_sockets, bind, sys_net_raw_bind);
TW_HLE_RAW(host_sockets, listen, sys_net_raw_listen);
TW_HLE_RAW(host_sockets, accept, sys_net_raw_accept);
TW_HLE_RAW(host_sockets, connect, sys_net_raw_connect);
TW_HLE_RAW(host_sockets, shutdown, sys_net_raw_shutdown);
TW_HLE_RAW(host_sockets, send, sys_net_raw_send);
TW_HLE_RAW(host_sockets, sendto, sys_net_raw_sendto);
TW_HLE_RAW(host_sockets, recv, sys_net_raw_recv);
TW_HLE_RAW(host_sockets, recvfrom, sys_net_raw_recvfrom);
TW_HLE_RAW(host_sockets, setsockopt, sys_net_raw_setsockopt);
TW_HLE_RAW(host_sockets, getsockopt, sys_net_raw_getsockopt);
TW_HLE_RAW(host_sockets, getsockname, sys_net_raw_getsockname);
TW_HLE_RAW(host_sockets, getpeername, sys_net_raw_getpeername);
TW_HLE_RAW(host_sockets, socketpoll, sys_net_raw_poll);
TW_HLE_RAW(host_sockets, socketselect, sys_net_raw_select);
TW_HLE_RAW(host_sockets, inet_aton, sys_net_raw_inet_aton);
TW_HLE_RAW(host_sockets, inet_addr, sys_net_raw_inet_addr);
TW_HLE_RAW(host_sockets, inet_ntoa, sys_net_raw_inet_ntoa);
TW_HLE_RAW(host_sockets, inet_pton, sys_net_raw_inet_pton);
TW_HLE_RAW(host_sockets, gethostbyname, sys_net_raw_gethostbyname);
// The offline rows carry this name as a plain row: the host row is a pin under its own.
TW_HLE_RAW_AS(host_sockets, sys_net_host_errno_loc, _sys_net_errno_loc, sys_net_raw_errno_loc);
TW_HLE_RAW(host_sockets, _sys_net_h_errno_loc, sys_net_raw_h_errno_loc);
TW_HLE_RAW(host_sockets, sys_net_initialize_network_ex, sys_net_raw_initialize);
TW_HLE_RAW(host_sockets, sys_net_finalize_network, sys_net_raw_finalize);
TW_HLE_RAW(host_sockets, sys_net_free_thread_context, sys_net_raw_nothing);
TW_HLE_RAW(host_sockets, sys_net_abort_resolver, sys_net_raw_nothing);

TW_HLE_MAIN(sys_net_initialize_network_ex, sys_net_initialize_network_ex);
TW_HLE_MAIN(sys_net_finalize_network, sys_net_finalize_network);
TW_HLE_MAIN(sys_net_bnet_socket, sys_net_bnet_socket);
TW_HLE_MAIN(sys_net_bnet_close, sys_net_bnet_close);
TW_HLE_MAIN(sys_net_bnet_bind, sys_net_bnet_bind);
TW_HLE_MAIN(sys_net_bnet_listen, sys_net_bnet_listen);
TW_HLE_MAIN(sys_net_bnet_accept, sys_net_bnet_accept);
TW_HLE_MAIN(sys_net_bnet_connect, sys_net_bnet_connect);
TW_HLE_MAIN(sys_net_bnet_shutdown, sys_net_bnet_shutdown);
TW_HLE_MAIN(sys_net_bnet_send, sys_net_bnet_send);
TW_HLE_MAIN(sys_net_bnet_sendto, sys_net_bnet_sendto);
TW_HLE_MAIN(sys_net_bnet_recv, sys_net_bnet_recv);
TW_HLE_MAIN(sys_net_bnet_recvfrom, sys_net_bnet_recvfrom);
TW_HLE_MAIN(sys_net_bnet_setsockopt, sys_net_bnet_setsockopt);
TW_HLE_MAIN(sys_net_bnet_getsockopt, sys_net_bnet_getsockopt);
TW_HLE_MAIN(sys_net_bnet_getsockname, sys_net_bnet_getsockname);
TW_HLE_MAIN(sys_net_bnet_getpeername, sys_net_bnet_getpeername);
TW_HLE_MAIN(sys_net_bnet_poll, sys_net_bnet_poll);
TW_HLE_MAIN(sys_net_bnet_select, sys_net_bnet_select);
TW_HLE_MAIN(sys_net_bnet_inet_pton, sys_net_bnet_inet_pton);
TW_HLE_MAIN(sys_net_bnet_inet_aton, sys_net_bnet_inet_aton);
TW_HLE_MAIN(sys_net_bnet_inet_addr, sys_net_bnet_inet_addr);
TW_HLE_MAIN(sys_net_bnet_inet_ntoa, sys_net_bnet_inet_ntoa);
TW_HLE_MAIN(sys_net_bnet_gethostbyname, sys_net_bnet_gethostbyname);
TW_HLE_MAIN(sys_net_errno_loc, sys_net_errno_loc);

void sys_net_register_exports(uint32_t (*alloc)(uint32_t size, uint32_t align)) {
  // Without this setting the allocator is not stored either, so inet_ntoa, gethostbyname and the
  // errno location calls answer 0.
  if (!env_set("PS3_NET_ONLINE")) return;
  // Stored before the group is registered, so that the exports find it from their first call.
  guest_alloc.store(alloc);
  uint32_t before = hle_raw_count();
  hle_register_group("host_sockets");
  std::printf("[sys_net] PS3_NET_ONLINE: host sockets registered (%u exports)\n", hle_raw_count() - before);
}
