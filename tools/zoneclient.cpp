#include "tools/zoneclient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

using bproto::byte;

namespace {

// Monotonic, so a change to the wall clock cannot stretch or cut a deadline. 5 s and 250000000 ns
// give 5250.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool is_core_ack(const std::vector<unsigned char> &m) {
  return m.size() >= 2 && m[0] == 0x00 && m[1] == 0x04;
}

}  // namespace

ZoneClient::ZoneClient(const std::string &host, int port, const std::string &local_ip) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  int big = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, local_ip.c_str(), &local.sin_addr) != 1)
    throw std::runtime_error("bad local address " + local_ip);
  if (bind(fd_, (sockaddr *)&local, sizeof local) < 0) throw std::runtime_error("bind failed");
  server_.sin_family = AF_INET;
  server_.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, host.c_str(), &server_.sin_addr) != 1)
    throw std::runtime_error("bad server address " + host);
}

ZoneClient::~ZoneClient() {
  if (fd_ >= 0) close(fd_);
}

int ZoneClient::local_port() const {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd_, (sockaddr *)&a, &l);
  return ntohs(a.sin_port);
}

void ZoneClient::send_raw(const void *data, int len, bool reliable) {
  if (!reliable) {
    sendto(fd_, data, (size_t)len, 0, (sockaddr *)&server_, sizeof server_);
    return;
  }
  // Six bytes of header come before the payload: 00 03, then the sequence number. Only reliable
  // sends use up a number, starting at 0.
  std::vector<unsigned char> m(6 + (size_t)len);
  m[0] = 0x00;
  m[1] = 0x03;
  bproto::put_u32(m.data() + 2, seq_++);
  memcpy(m.data() + 6, data, (size_t)len);
  sendto(fd_, m.data(), m.size(), 0, (sockaddr *)&server_, sizeof server_);
}

bool ZoneClient::read_one(std::vector<unsigned char> &out, int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  // A datagram longer than 2048 bytes is cut to that size.
  unsigned char buf[2048];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return false;
  out.assign(buf, buf + n);
  return true;
}

bool ZoneClient::receive(std::vector<unsigned char> &out, int timeout_ms) {
  return receive_match(out, timeout_ms, [](const std::vector<unsigned char> &) { return true; });
}

// Searches the queue in arrival order, then reads the socket until the deadline. Acknowledgements
// are dropped before pred sees them, so pred can never match one and they never enter pending_.
bool ZoneClient::receive_match(
    std::vector<unsigned char> &out, int timeout_ms,
    const std::function<bool(const std::vector<unsigned char> &)> &pred) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (pred(*it)) {
      out = std::move(*it);
      pending_.erase(it);
      return true;
    }
  }
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    // Recomputed on each pass so that unrelated traffic cannot extend the wait: with 5000 ms
    // allowed and a stray datagram after 1200, the next poll gets 3800. At 0 the socket is still
    // polled once.
    long long left = deadline - now_ms();
    if (left < 0) return false;
    std::vector<unsigned char> m;
    if (!read_one(m, (int)left)) return false;
    if (is_core_ack(m)) continue;
    if (pred(m)) {
      out = std::move(m);
      return true;
    }
    pending_.push_back(std::move(m));
  }
}

// quiet_ms starts again after each datagram, so this returns only once the server has been silent
// that long. The sequence counter is kept.
void ZoneClient::drain(int quiet_ms) {
  pending_.clear();
  std::vector<unsigned char> m;
  while (read_one(m, quiet_ms)) {
  }
}

// The wide return type keeps -1 apart from every key: an echoed 0xFFFFFFFF comes back as
// 4294967295. The echo is not compared with key here.
long long ZoneClient::core_login(uint32_t key, int timeout_ms) {
  unsigned char m[8] = {0x00, 0x01};
  bproto::put_u32(m + 2, key);
  bproto::put_u16(m + 6, 1);
  send_raw(m, sizeof m);
  std::vector<unsigned char> r;
  if (!receive_match(r, timeout_ms, [](const std::vector<unsigned char> &v) {
        return v.size() == 6 && v[0] == 0x00 && v[1] == 0x02;
      }))
    return -1;
  return bproto::get_u32(r.data() + 2);
}

int ZoneClient::login_zone(uint32_t serverid, const std::string &password, const std::string &name,
                           int timeout_ms) {
  bproto::ServerConnect c{};
  c.serverid = serverid;
  // Longer names are cut to the field; shorter ones leave the zeros from the initialiser behind
  // them.
  memcpy(c.name, name.data(), std::min(name.size(), sizeof c.name));
  memcpy(c.password, password.data(), std::min(password.size(), sizeof c.password));
  byte m[bproto::SERVER_CONNECT_MIN];
  int len = bproto::build_server_connect(m, c);
  send_raw(m, len);
  std::vector<unsigned char> r;
  if (!receive_match(r, timeout_ms, [serverid](const std::vector<unsigned char> &v) {
        // The size is tested first, so the reads after it stay in bounds. Matching serverid leaves
        // another zone's answer in the queue.
        return v.size() == bproto::ZONE_LOGIN_RESPONSE_LEN &&
               v[0] == bproto::B2Z_ZONE_LOGIN_RESPONSE && bproto::get_u32(v.data() + 1) == serverid;
      }))
    return -1;
  return bproto::read_zone_login_response(r.data()).code;
}

void ZoneClient::send_player_login(const std::string &name, const std::string &password,
                                   int32_t cid, bool reliable, uint32_t ip) {
  bproto::UserLogin u{};
  u.cid = cid;
  u.ip = ip;
  memcpy(u.name, name.data(), std::min(name.size(), sizeof u.name));
  memcpy(u.password, password.data(), std::min(password.size(), sizeof u.password));
  byte m[bproto::USER_LOGIN_MIN];
  int len = bproto::build_user_login(m, u);
  send_raw(m, len, reliable);
}

bproto::PlayerLoginResponse ZoneClient::login_player(const std::string &name,
                                                     const std::string &password, int32_t cid,
                                                     int timeout_ms) {
  send_player_login(name, password, cid);
  std::vector<unsigned char> r;
  bproto::PlayerLoginResponse resp{};
  // Set before the wait because this object is what a time-out returns.
  resp.code = 0xFF;
  if (!receive_match(r, timeout_ms, [cid](const std::vector<unsigned char> &v) {
        // Matching cid lets several logins be outstanding at once; answers for other players stay
        // queued for their own calls.
        return v.size() == bproto::PLAYER_LOGIN_RESPONSE_LEN &&
               v[0] == bproto::B2Z_PLAYER_LOGIN_RESPONSE && bproto::get_i32(v.data() + 2) == cid;
      }))
    return resp;
  return bproto::read_player_login_response(r.data(), (int)r.size());
}

void ZoneClient::send_command(int32_t cid, const std::string &line) {
  byte m[8 + bproto::COMMAND_TEXT_MAX];
  send_raw(m, bproto::build_command(m, cid, line.c_str()));
}

void ZoneClient::send_chat(int32_t cid, const std::string &channel, const std::string &text) {
  byte m[40 + bproto::CHAT_TEXT_MAX];
  send_raw(m, bproto::build_chat(m, cid, channel.c_str(), text.c_str()));
}

void ZoneClient::send_private(const std::string &text, unsigned char sound) {
  byte m[16 + bproto::BROADCAST_TEXT_MAX];
  send_raw(m, bproto::build_broadcast(m, -1, sound, text.c_str()));
}

void ZoneClient::send_logoff(int32_t cid, uint16_t reason) {
  byte m[bproto::USER_LOGOFF_MIN];
  send_raw(m, bproto::build_user_logoff(m, cid, reason));
}

void ZoneClient::send_ping() {
  byte m[1] = {bproto::Z2B_PING};
  send_raw(m, 1);
}

bool ZoneClient::receive_text(bproto::UserText &out, int timeout_ms,
                              const std::function<bool(const bproto::UserText &)> &pred) {
  std::vector<unsigned char> r;
  bproto::UserText t;
  bool ok = receive_match(r, timeout_ms, [&](const std::vector<unsigned char> &v) {
    // Login responses are turned away before parsing and stay queued for login_player.
    if (v.empty() || v[0] == bproto::B2Z_PLAYER_LOGIN_RESPONSE) return false;
    return bproto::read_user_text(v.data(), (int)v.size(), &t) && pred(t);
  });
  // receive_match stops at the first accepted datagram, so t still holds that message. On a
  // time-out t may hold a rejected one, and out is left alone.
  if (ok) out = t;
  return ok;
}
