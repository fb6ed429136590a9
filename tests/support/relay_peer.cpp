/*
 * Plays the relay server from a background thread that polls a listening socket, a UDP socket and
 * the accepted connections. Bytes are gathered per connection, cut into frames, recorded, and
 * answered by a script the test can replace. The first connection is the main one; later ones are
 * streams, closed or kept for the test after their first frame. lock_ guards the records, scripts
 * and connection sockets shared with the test's thread, and is released while polling.
 */
#include "tests/support/relay_peer.h"

#include <chrono>
#include <cstring>

#include "host/net.h"
#include "tests/support/test_util.h"

namespace {
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network order

// Splits complete client frames (all carry a sequence number) off the buffer.
bool take_frame(std::vector<uint8_t>& buf, tw_relay_frame* f) {
  // The header is a type byte and a big-endian length. An incomplete frame leaves buf untouched,
  // to be tried again when more bytes arrive.
  if (buf.size() < 3) return false;
  uint16_t len = uint16_t(buf[1] << 8 | buf[2]);
  if (buf.size() < 3u + len) return false;
  f->type = buf[0];
  f->length = len;
  f->seq = 0;
  f->payload.clear();
  // The length counts the sequence number: 10 means four bytes of it and six of payload, buf[7] to
  // buf[12]. A frame shorter than four is still consumed, with seq 0.
  if (len >= 4) {
    f->seq = uint32_t(buf[3]) << 24 | uint32_t(buf[4]) << 16 | uint32_t(buf[5]) << 8 | buf[6];
    f->payload.assign(buf.begin() + 7, buf.begin() + 3 + len);
  }
  buf.erase(buf.begin(), buf.begin() + 3 + len);
  return true;
}

// Partial sends advance at. A full socket is waited on for 10 ms at a time, so a peer that never
// reads ends the loop after 1000 tries, the rest unsent.
void send_all(int s, const std::vector<uint8_t>& b) {
  size_t at = 0;
  for (int tries = 0; at < b.size() && tries < 1000; tries++) {
    int64_t r = host_net_send(s, b.data() + at, b.size() - at);
    if (r > 0) at += size_t(r);
    else if (r == -kNetEagain) host_net_wait(s, kHostPollOut, 10);
    else return;
  }
}
}  // namespace

void tw_put_be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (24 - 8 * i)));
}
void tw_put_be16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}

std::vector<uint8_t> tw_relay_reply(uint8_t type, uint32_t seq, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f{type};
  // The four bytes of seq count towards the length, so an empty payload gives 4.
  tw_put_be16(f, uint16_t(payload.size() + 4));
  tw_put_be32(f, seq);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::vector<uint8_t> tw_relay_push(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f{type};
  tw_put_be16(f, uint16_t(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::vector<uint8_t> tw_relay_login_ok(uint32_t seq, uint32_t user, int conn, int flags) {
  std::vector<uint8_t> p;
  tw_put_be32(p, user);
  p.insert(p.end(), {127, 0, 0, 1});
  if (conn >= 0) tw_put_be32(p, uint32_t(conn));
  if (flags >= 0) p.push_back(uint8_t(flags));
  return tw_relay_reply(0x81, seq, p);
}

tw_relay_peer::tw_relay_peer(bool small_window) {
  script_ = [](const tw_relay_frame& f) {
    return f.type == 1 ? tw_relay_login_ok(f.seq, 7, 9, 1) : std::vector<uint8_t>{};
  };
  stream_script_ = [](const tw_relay_frame&) { return tw_relay_push(0x96, {}); };
  // The TCP and UDP ports must be one number: try a few free TCP ports.
  for (int tries = 0; tries < 20 && udp_ < 0; tries++) {
    listen_ = host_net_socket(1, 0);
    // Set before listening, as accepted connections inherit it from this socket.
    if (small_window) host_net_set_option(listen_, host_net_opt::receive_buffer, 4096);
    host_net_bind(listen_, kLoopback, 0);
    host_net_listen(listen_, 16);
    host_net_sockname(listen_, nullptr, &port_);
    udp_ = host_net_socket(2, 0);
    // The number may be taken for UDP; then both sockets go and udp_ = -1 keeps the loop trying.
    if (host_net_bind(udp_, kLoopback, port_) != 0) {
      host_net_close(udp_);
      host_net_close(listen_);
      udp_ = listen_ = -1;
    }
  }
  host_net_set_nonblocking(listen_, true);
  host_net_set_nonblocking(udp_, true);
  thread_ = std::thread([this] { run(); });
}

tw_relay_peer::~tw_relay_peer() {
  stop_ = true;
  // run() sees stop_ once its 10 ms poll returns; the sockets close only after it has ended.
  thread_.join();
  host_net_close(listen_);
  host_net_close(udp_);
  host_net_close(main_);
  for (auto& p : streams_) host_net_close(p.s);
  for (int s : kept_streams_) host_net_close(s);
}

std::string tw_relay_peer::server() const { return "127.0.0.1:" + std::to_string(port_); }

void tw_relay_peer::set_script(script s) {
  std::lock_guard<std::mutex> lk(lock_);
  script_ = std::move(s);
}
void tw_relay_peer::set_stream_script(stream_script s) {
  std::lock_guard<std::mutex> lk(lock_);
  stream_script_ = std::move(s);
}

std::vector<tw_relay_frame> tw_relay_peer::frames() {
  std::lock_guard<std::mutex> lk(lock_);
  return frames_;
}
std::vector<uint8_t> tw_relay_peer::bytes() {
  std::lock_guard<std::mutex> lk(lock_);
  return all_bytes_;
}
bool tw_relay_peer::wait_frames(size_t n, int ms) {
  // frames() locks for each look, so the thread can add between them. n counts all frames since
  // the start, stream frames included.
  return tw_wait_until([&] { return frames().size() >= n; }, ms);
}
std::vector<tw_relay_datagram> tw_relay_peer::datagrams() {
  std::lock_guard<std::mutex> lk(lock_);
  return datagrams_;
}
bool tw_relay_peer::wait_datagrams(size_t n, int ms) {
  return tw_wait_until([&] { return datagrams().size() >= n; }, ms);
}

void tw_relay_peer::send(const std::vector<uint8_t>& b) {
  std::lock_guard<std::mutex> lk(lock_);
  if (main_ >= 0) send_all(main_, b);
}

void tw_relay_peer::send_datagram(const std::vector<uint8_t>& b, uint32_t addr, uint16_t port) {
  host_net_sendto(udp_, b.data(), b.size(), addr, port);
}

void tw_relay_peer::cut() {
  std::lock_guard<std::mutex> lk(lock_);
  host_net_close(main_);
  main_ = -1;
}

void tw_relay_peer::stop_reading() { reading_ = false; }

int tw_relay_peer::take_stream(int ms) {
  int s = -1;
  tw_wait_until(
      [&] {
        std::lock_guard<std::mutex> lk(lock_);
        if (kept_streams_.empty()) return false;
        s = kept_streams_.front();
        // The caller now owns the socket: the destructor closes only those still listed.
        kept_streams_.erase(kept_streams_.begin());
        return true;
      },
      ms);
  return s;
}

void tw_relay_peer::on_main_bytes() {
  uint8_t tmp[4096];
  int64_t n = host_net_recv(main_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    if (n != -kNetEagain) {
      host_net_close(main_);
      main_ = -1;
    }
    return;
  }
  all_bytes_.insert(all_bytes_.end(), tmp, tmp + n);
  main_buf_.insert(main_buf_.end(), tmp, tmp + n);
  tw_relay_frame f;
  while (take_frame(main_buf_, &f)) {
    frames_.push_back(f);
    // The script runs with lock_ held, so it must not call members that take it, such as frames()
    // or send().
    std::vector<uint8_t> reply = script_ ? script_(f) : std::vector<uint8_t>{};
    if (!reply.empty()) send_all(main_, reply);
  }
}

void tw_relay_peer::on_stream_bytes(size_t i) {
  pending_stream& p = streams_[i];
  uint8_t tmp[256];
  int64_t n = host_net_recv(p.s, tmp, sizeof tmp, 0);
  if (n <= 0) {
    if (n == -kNetEagain) return;
    host_net_close(p.s);
    streams_.erase(streams_.begin() + long(i));
    return;
  }
  p.buf.insert(p.buf.end(), tmp, tmp + n);
  tw_relay_frame f;
  if (!take_frame(p.buf, &f)) return;
  frames_.push_back(f);
  std::vector<uint8_t> reply = stream_script_ ? stream_script_(f) : std::vector<uint8_t>{};
  // Copied first: after the erase, p no longer refers to this stream.
  int s = p.s;
  streams_.erase(streams_.begin() + long(i));
  if (!reply.empty()) send_all(s, reply);
  if (!reply.empty() && reply[0] == 0x96) {
    host_net_set_nonblocking(s, false);
    kept_streams_.push_back(s);
  } else {
    host_net_close(s);
  }
}

void tw_relay_peer::run() {
  while (!stop_) {
    host_pollfd fds[64];
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lk(lock_);
      fds[n++] = {listen_, kHostPollIn, 0};
      fds[n++] = {udp_, kHostPollIn, 0};
      // -1 holds the place, so streams start at slot 3 whatever the main connection does.
      fds[n++] = {reading_ && main_ >= 0 ? main_ : -1, kHostPollIn, 0};
      for (size_t i = 0; i < streams_.size() && n < 64; i++) fds[n++] = {streams_[i].s, kHostPollIn, 0};
    }
    if (host_net_poll(fds, n, 10) <= 0) continue;
    std::lock_guard<std::mutex> lk(lock_);
    if (fds[0].revents & kHostPollIn) {
      int c = host_net_accept(listen_, nullptr, nullptr);
      if (c >= 0) {
        host_net_set_nonblocking(c, true);
        // connections_ never goes back, so a reconnect after cut() counts as a stream.
        if (connections_++ == 0) main_ = c;
        else streams_.push_back({c, {}});
      }
    }
    if (fds[1].revents & kHostPollIn) {
      uint8_t tmp[2048];
      tw_relay_datagram d;
      int64_t r = host_net_recvfrom(udp_, tmp, sizeof tmp, 0, &d.addr, &d.port);
      if (r >= 0) {
        d.bytes.assign(tmp, tmp + r);
        datagrams_.push_back(d);
      }
    }
    // cut() may have closed main_ during the poll; the compare skips stale events.
    if (main_ >= 0 && fds[2].s == main_ && fds[2].revents) on_main_bytes();
    // Goes downwards because on_stream_bytes() may erase its entry, which moves the later ones:
    // with n = 5, slot 4 (stream 1) comes before slot 3 (stream 0).
    for (size_t k = n; k-- > 3;)
      if (fds[k].revents && k - 3 < streams_.size() && streams_[k - 3].s == fds[k].s) on_stream_bytes(k - 3);
  }
}
