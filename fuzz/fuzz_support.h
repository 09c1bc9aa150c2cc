// Helpers shared by the fuzz targets: a private working folder and files written into it.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/logman.h"
#include "util/util.h"

namespace fuzzsup {

inline std::string workdir;

inline void remove_workdir() {
  std::error_code ec;
  if (!workdir.empty()) std::filesystem::remove_all(workdir, ec);
}

// Creates a private folder and makes it the working folder, for modules that find their
// files relative to it. libFuzzer reads its arguments after LLVMFuzzerInitialize, so
// relative corpus and artifact paths are made absolute here first, and crash files go
// to the folder the target was started in unless a prefix was given.
inline void enter_private_dir(int *argc, char ***argv) {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) abort();
  // Every run writes files; memory-backed storage keeps that cheap.
  const char *base = getenv("TMPDIR");
  if (!base || !*base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  // A crash skips the clean-up at exit, so folders of processes that are gone are removed
  // here; the process id in the name tells whose a folder is.
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(base, ec)) {
    std::string n = e.path().filename().string();
    if (n.compare(0, 12, "biller-fuzz-") != 0) continue;
    long pid = strtol(n.c_str() + 12, nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      std::filesystem::remove_all(e.path(), ec);
  }
  workdir = std::string(base) + "/biller-fuzz-" + std::to_string(getpid());
  std::filesystem::remove_all(workdir, ec);
  if (mkdir(workdir.c_str(), 0700) != 0) abort();
  atexit(remove_workdir);

  // The new argument strings live as long as the process.
  char **nargv = new char *[static_cast<size_t>(*argc) + 2];
  bool prefix = false;
  int n = 0;
  for (int i = 0; i < *argc; i++) {
    std::string a = (*argv)[i];
    static const std::string ap = "-artifact_prefix=";
    if (i > 0 && a.compare(0, ap.size(), ap) == 0) {
      prefix = true;
      if (a.size() > ap.size() && a[ap.size()] != '/') a = ap + cwd + "/" + a.substr(ap.size());
    } else if (i > 0 && !a.empty() && a[0] != '-' && a[0] != '/') {
      a = std::string(cwd) + "/" + a;
    }
    nargv[n++] = strdup(a.c_str());
  }
  if (!prefix) nargv[n++] = strdup((std::string("-artifact_prefix=") + cwd + "/").c_str());
  nargv[n] = nullptr;
  *argc = n;
  *argv = nargv;

  if (chdir(workdir.c_str()) != 0) abort();
}

inline void write_file(const std::string &path, const void *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) abort();
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t w = write(fd, p, size);
    if (w <= 0) abort();
    p += w;
    size -= static_cast<size_t>(w);
  }
  close(fd);
}

inline std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// Some modules report on standard output; the fuzzer's own report goes to standard error.
// A zone's socket on 127.0.0.(i + 1), any port; its bound address goes to addr.
inline int open_zone_socket(int i, sockaddr_in *addr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(i));
  socklen_t alen = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen))
    Error(4, "can't open a zone socket on 127.0.0.%d", i + 1);
  *addr = a;
  return fd;
}

// Walks an input made of records: a header byte (bits 0-1 the sender, bits 2-3 the high
// bits of the length, the upper bits flags for the target), the low byte of the length,
// then the datagram, cut at the end of the input. fn(sender, header, datagram, length).
template <typename F>
void for_each_record(const uint8_t *data, size_t size, F fn) {
  size_t i = 0;
  while (i + 2 <= size) {
    uint8_t h = data[i];
    size_t len = data[i + 1] | static_cast<size_t>((h >> 2) & 3) << 8;
    i += 2;
    if (len > size - i) len = size - i;
    fn(h & 3, h, data + i, len);
    i += len;
  }
}

inline void quiet_stdout() {
  int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
}

// A logging interface that formats every line as the logging module does and drops it,
// on the caller's thread. The real module frees its lines on its own thread, so nearly
// every run would look like a leak to the fuzzer's check after each run, which then
// scans the whole heap.
inline void quiet_log(unsigned char, const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
}

inline LogmanIface quiet_logman = {
    .head = INTERFACE_HEAD_INIT(I_LOGMAN, "logman-fuzz"),
    .Log = quiet_log,
    .Hold = nullptr,
    .Configure = nullptr,
    .Format = nullptr,
};

}  // namespace fuzzsup
