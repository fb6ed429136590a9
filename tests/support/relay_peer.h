// A scripted relay server for the network tests, on loopback at a free port: it
// records every frame and datagram, answers the login (or what a script says),
// pushes frames, cuts the connection or stays silent, and takes stream
// connections. TCP and UDP share the port number, as the client expects.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct tw_relay_frame {
  uint8_t type = 0;
  uint16_t length = 0;  // the length field
  uint32_t seq = 0;
  std::vector<uint8_t> payload;
};

struct tw_relay_datagram {
  std::vector<uint8_t> bytes;
  uint32_t addr = 0;  // network order
  uint16_t port = 0;
};

// Frame bytes as the server sends them: with a sequence number, or without one.
std::vector<uint8_t> tw_relay_reply(uint8_t type, uint32_t seq, const std::vector<uint8_t>& payload);
std::vector<uint8_t> tw_relay_push(uint8_t type, const std::vector<uint8_t>& payload);
// A login answer 0x81: user id, seen address 127.0.0.1, then (when given) the
// connection id and the flags byte.
std::vector<uint8_t> tw_relay_login_ok(uint32_t seq, uint32_t user, int conn = -1, int flags = -1);
void tw_put_be32(std::vector<uint8_t>& v, uint32_t x);
void tw_put_be16(std::vector<uint8_t>& v, uint16_t x);

class tw_relay_peer {
 public:
  // What to send back for one frame of the main connection (empty: nothing).
  using script = std::function<std::vector<uint8_t>(const tw_relay_frame&)>;
  // For a stream connection's frame (48 or 49): the reply bytes; the socket is
  // kept for the test when the reply begins with 0x96.
  using stream_script = std::function<std::vector<uint8_t>(const tw_relay_frame&)>;

  // Answers the login with user 7, connection 9, relay offered. small_window: the
  // connections take a small receive buffer, so that a peer that stops reading
  // stalls the client soon.
  explicit tw_relay_peer(bool small_window = false);
  ~tw_relay_peer();
  tw_relay_peer(const tw_relay_peer&) = delete;
  tw_relay_peer& operator=(const tw_relay_peer&) = delete;

  uint16_t port() const { return port_; }
  std::string server() const;  // "127.0.0.1:<port>"
  void set_script(script s);
  void set_stream_script(stream_script s);

  std::vector<tw_relay_frame> frames();
  std::vector<uint8_t> bytes();  // every byte of the main connection, as received
  bool wait_frames(size_t n, int ms = 5000);
  std::vector<tw_relay_datagram> datagrams();
  bool wait_datagrams(size_t n, int ms = 5000);
  // Sends raw bytes on the main connection.
  void send(const std::vector<uint8_t>& bytes);
  void send_datagram(const std::vector<uint8_t>& bytes, uint32_t addr, uint16_t port);
  void cut();  // closes the main connection
  // Stops reading the main connection (its receive buffer then fills).
  void stop_reading();
  // The next kept stream socket (host socket of this side), or -1 after ms.
  int take_stream(int ms = 5000);
  uint32_t connections() const { return connections_.load(); }

 private:
  void run();
  void on_main_bytes();
  void on_stream_bytes(size_t i);

  int listen_ = -1, udp_ = -1, main_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, reading_{true};
  std::atomic<uint32_t> connections_{0};
  std::mutex lock_;
  script script_;
  stream_script stream_script_;
  std::vector<uint8_t> main_buf_, all_bytes_;
  std::vector<tw_relay_frame> frames_;
  std::vector<tw_relay_datagram> datagrams_;
  struct pending_stream {
    int s;
    std::vector<uint8_t> buf;
  };
  std::vector<pending_stream> streams_;
  std::vector<int> kept_streams_;
  std::thread thread_;
};
