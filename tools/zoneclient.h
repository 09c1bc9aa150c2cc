// A zone as the server sees one: a UDP socket that speaks the core framing and the
// billing messages. Used by the end-to-end tests, the benchmarks and tools/zonesim.
#pragma once

#include <netinet/in.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "proto/protocol.h"

class ZoneClient {
 public:
  // Binds a socket on local (any free port) that talks to host:port.
  ZoneClient(const std::string &host, int port, const std::string &local = "127.0.0.1");
  ~ZoneClient();
  ZoneClient(const ZoneClient &) = delete;
  ZoneClient &operator=(const ZoneClient &) = delete;

  int local_port() const;

  // Sends one datagram as it is; with reliable set, wrapped in a core reliable packet
  // (the server's acknowledgement is consumed by receive()).
  void send_raw(const void *data, int len, bool reliable = false);
  void send_raw(const std::vector<unsigned char> &msg, bool reliable = false) {
    send_raw(msg.data(), (int)msg.size(), reliable);
  }

  // The next datagram from the server that is not a core acknowledgement, or false
  // when nothing arrives within timeout_ms.
  bool receive(std::vector<unsigned char> &out, int timeout_ms);
  // Waits for a datagram accepted by pred; others received meanwhile are kept for
  // later receive() calls. False on time-out.
  bool receive_match(std::vector<unsigned char> &out, int timeout_ms,
                     const std::function<bool(const std::vector<unsigned char> &)> &pred);
  // Drops everything already waiting.
  void drain(int quiet_ms = 50);

  // Core login request; returns the key the server echoed, or -1.
  long long core_login(uint32_t key, int timeout_ms = 2000);

  // Returns the response code, or -1 on time-out.
  int login_zone(uint32_t serverid, const std::string &password, const std::string &name = "zone",
                 int timeout_ms = 5000);
  // Returns the response, code -1 on time-out.
  bproto::PlayerLoginResponse login_player(const std::string &name, const std::string &password,
                                           int32_t cid, int timeout_ms = 5000);
  // Sends the login without waiting for its answer.
  void send_player_login(const std::string &name, const std::string &password, int32_t cid,
                         bool reliable = false, uint32_t ip = 0);

  void send_command(int32_t cid, const std::string &line);
  void send_chat(int32_t cid, const std::string &channel, const std::string &text);
  void send_private(const std::string &text, unsigned char sound = 0);
  void send_logoff(int32_t cid, uint16_t reason = 0);
  void send_ping();

  // The next text message (command response, private, chat or coloured) for which
  // pred holds; false on time-out.
  bool receive_text(
      bproto::UserText &out, int timeout_ms,
      const std::function<bool(const bproto::UserText &)> &pred = [](const bproto::UserText &) {
        return true;
      });

 private:
  int fd_ = -1;
  sockaddr_in server_{};
  uint32_t seq_ = 0;
  std::deque<std::vector<unsigned char>> pending_;

  bool read_one(std::vector<unsigned char> &out, int timeout_ms);
};
