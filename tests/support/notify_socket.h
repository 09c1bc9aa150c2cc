// A datagram socket where systemd's would be (NOTIFY_SOCKET), and what arrived there: the
// tests of what the server tells its service manager. Exported holds NOTIFY_SOCKET (and
// any other variable) in this process's environment for its scope, for a module loaded
// here or a child started meanwhile; a child started after it has gone (a database
// server, which would notify too) sees none.
#pragma once

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

class NotifySocket {
 public:
  explicit NotifySocket(const std::string &dir) : path_(dir + "/notify") {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof addr.sun_path) << path_;
    memcpy(addr.sun_path, path_.c_str(), std::min(path_.size() + 1, sizeof addr.sun_path));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket &) = delete;
  NotifySocket &operator=(const NotifySocket &) = delete;

  const std::string &path() const { return path_; }

  // What has arrived, without waiting: for a sender that has returned.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    while (std::optional<std::string> m = next(0)) out.push_back(*m);
    return out;
  }

  // Waits for a datagram that is text; every one taken meanwhile, it too, is appended to
  // *seen. False when the bound passes first.
  bool wait_for(const std::string &text, int timeout_ms, std::vector<std::string> *seen) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::optional<std::string> m = next(static_cast<int>(left.count()));
      if (!m) continue;
      seen->push_back(*m);
      if (*m == text) return true;
    }
  }

 private:
  std::optional<std::string> next(int timeout_ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  std::string path_;
  int fd_;
};

class Exported {
 public:
  Exported(const char *name, const std::string &value) : name_(name) {
    if (const char *old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~Exported() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  Exported(const Exported &) = delete;
  Exported &operator=(const Exported &) = delete;

 private:
  const char *name_;
  std::optional<std::string> old_;
};
