// The real module manager with logman and net loaded, a server socket on location 3
// bound to a free loopback port, a UDP client talking to it, and the recorders the
// tests assert on. Every wait is for an event (a barrier datagram or a log marker);
// the bounds only keep a broken build from hanging.
#pragma once

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logman.h"
#include "net/net.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_loader.h"

namespace nettest {

typedef std::vector<byte> Bytes;

// The client's barrier: the server answers it with the same byte, after
// everything the client sent before it has been dispatched.
constexpr byte BARRIER = 0xFE;
constexpr int SAFETY_SECONDS = 20;

struct Seen {
  std::string tag;
  int loc;
  Bytes data;
  sockaddr_in sender;
};

inline std::mutex seenmtx;
inline std::vector<Seen> seen;

inline void record(const char *tag, int loc, const byte *data, int len, const sockaddr_in *sender) {
  std::lock_guard<std::mutex> g(seenmtx);
  seen.push_back({tag, loc, Bytes(data, data + len), sender ? *sender : sockaddr_in{}});
}

inline std::vector<Seen> seen_packets() {
  std::lock_guard<std::mutex> g(seenmtx);
  return seen;
}

inline std::vector<Bytes> seen_data(const std::string &tag) {
  std::vector<Bytes> res;
  for (const Seen &s : seen_packets())
    if (s.tag == tag) res.push_back(s.data);
  return res;
}

inline byte rec_a(int loc, byte *data, int len, sockaddr_in *sender) {
  record("a", loc, data, len, sender);
  return 1;
}

inline byte rec_b(int loc, byte *data, int len, sockaddr_in *sender) {
  record("b", loc, data, len, sender);
  return 1;
}

inline byte rec_declines(int loc, byte *data, int len, sockaddr_in *sender) {
  record("declines", loc, data, len, sender);
  return 0;
}

inline NetIface *g_net;

inline byte barrier_handler(int loc, byte *data, int len, sockaddr_in *sender) {
  if (len == 1) g_net->SendPacketToFrom(sender, loc, data, len);
  return 1;
}

inline Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<byte>(x));
  return b;
}

class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t l = sizeof(addr_);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr_), &l);
    server_ = loopback(port);
  }
  ~Client() { close(fd_); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void send(const Bytes &b) const {
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&server_),
             sizeof(server_));
  }

  // Sends the barrier and returns every datagram that arrived before its answer.
  std::vector<Bytes> barrier() const {
    send({BARRIER});
    std::vector<Bytes> got;
    for (;;) {
      Bytes b = receive();
      if (b.empty()) {
        ADD_FAILURE() << "no answer to the barrier";
        return got;
      }
      if (b == Bytes{BARRIER}) return got;
      got.push_back(b);
    }
  }

  // One datagram, or nothing when none arrives within the safety bound.
  Bytes receive() const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, SAFETY_SECONDS * 1000) <= 0) return {};
    byte buf[2048];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }

  const sockaddr_in &addr() const { return addr_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  sockaddr_in addr_{};
  sockaddr_in server_{};
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(seenmtx);
      seen.clear();
    }
    mm = InitModuleManager();
    RegTestLoader(mm);
    ASSERT_EQ(mm->LoadModule_("<test> logman"), 0);
    log = std::make_unique<LogCapture>(mm);
    lm = GetIface<LogmanIface>(mm, I_LOGMAN);
    load("net");
    net = g_net = GetIface<NetIface>(mm, I_NET);
    ASSERT_NE(net, nullptr);
    open_server();
    net->AddPacket(LOC_BILLING, BARRIER, barrier_handler);
  }

  void TearDown() override {
    for (void *i : held) mm->ReleaseInterface(i);
    if (net) mm->ReleaseInterface(net);
    if (lm) mm->ReleaseInterface(lm);
    mm->UnloadAllModules();
    log.reset();
    UnregTestLoader(mm);
    DeInitModuleManager(mm);
  }

  void load(const char *name) {
    ASSERT_EQ(mm->LoadModule_((std::string("<test> ") + name).c_str()), 0) << name;
  }

  template <typename T>
  T *iface(const char *id) {
    T *i = GetIface<T>(mm, id);
    if (i) held.push_back(i);
    return i;
  }

  static int free_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Client::loopback(0);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
  }

  // Binds location loc to a free loopback port and returns the port.
  int open_bound(int loc) {
    net->CreateNewSocket(loc, 1);
    for (int attempt = 0; attempt < 20; attempt++) {
      int p = free_port();
      net->CreateNewEndpoint(loc, "127.0.0.1", p);
      if (net->ConnectToLocation(loc) == 1) return p;
    }
    ADD_FAILURE() << "no free port for location " << loc;
    return 0;
  }

  void open_server() {
    port = open_bound(LOC_BILLING);
    client = std::make_unique<Client>(port);
  }

  // Every line logged before this call, by any thread, has reached the sink when
  // it returns: the marker is queued behind them.
  std::vector<std::string> logged() {
    static int markers;
    std::string marker = "<test> marker " + std::to_string(++markers);
    lm->Log(L_DRIVEL, "%s", marker.c_str());
    size_t at = LogCapture::wait_line("BD " + marker, 0, std::chrono::seconds(SAFETY_SECONDS));
    EXPECT_NE(at, LogCapture::npos) << "log marker never delivered";
    std::vector<std::string> all = LogCapture::lines();
    std::vector<std::string> res;
    for (size_t i = 0; i < all.size() && i < at; i++)
      if (all[i].rfind("BD <test> marker", 0) != 0) res.push_back(all[i]);
    return res;
  }

  ModmanIface *mm = nullptr;
  LogmanIface *lm = nullptr;
  NetIface *net = nullptr;
  int port = 0;
  std::unique_ptr<Client> client;
  std::vector<void *> held;
  std::unique_ptr<LogCapture> log;
};

}  // namespace nettest
