/*
 * Starts a child program with its output on two pipes and collects what it writes. A reader thread
 * appends to out_ and err_ under mtx_ and signals cond_, on which wait_for() sleeps until the text
 * or the end of both streams arrives. wait_exit() reaps the child and then joins the reader, so
 * the captured text is complete when it returns.
 */
#include "tests/support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

Process::Process(const std::string &binary, const std::string &workdir)
    : Process(binary, workdir, {}) {}

Process::Process(const std::string &binary, const std::string &workdir,
                 const std::vector<std::string> &args) {
  int outp[2], errp[2];
  if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) {
    // pid_ stays -1, which the other methods take as a child that was never started.
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  const char *path = binary.c_str();
  const char *dir = workdir.c_str();
  std::vector<char *> argv = {const_cast<char *>(path)};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    // dup2 clears the close-on-exec flag on 0, 1 and 2; the original pipe descriptors close at
    // exec.
    if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(outp[1], STDOUT_FILENO) < 0 ||
        dup2(errp[1], STDERR_FILENO) < 0 || chdir(dir) != 0)
      _exit(127);
    execv(path, argv.data());
    _exit(127);
  }
  // The parent must give up its write ends, or the reader would never see the end of the streams.
  close(outp[1]);
  close(errp[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(outp[0]);
    close(errp[0]);
    return;
  }
  reader_ = std::thread(&Process::read_loop, this, outp[0], errp[0]);
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Destroying a thread that is still joinable would terminate the test process.
  if (reader_.joinable()) reader_.join();
}

// Reader thread: drains both pipes until the child has closed them.
void Process::read_loop(int outfd, int errfd) {
  pollfd fds[2] = {{outfd, POLLIN, 0}, {errfd, POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    // Read once per round, so that the poll and the loop below act on the same value even if
    // another thread changes it.
    bool held = hold_out_;
    // Held, standard output is left alone and polled for no longer than a while, to
    // see the hold end.
    int outfd_open = fds[0].fd;
    // poll() ignores negative descriptors; the real one is put back right after the call.
    if (held) fds[0].fd = -1;
    int r = poll(fds, 2, held ? 50 : -1);
    if (held) fds[0].fd = outfd_open;
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (held && i == 0) continue;
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      // Zero means that all write ends are closed. Setting the descriptor to -1 takes it out of
      // later polls.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
        continue;
      }
      std::lock_guard<std::mutex> lock(mtx_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      cond_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mtx_);
  // Also reached when poll() fails, so that waiters do not sleep until their timeout.
  eof_ = true;
  cond_.notify_all();
}

bool Process::wait_for(const std::string *stream, const std::string &text, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mtx_);
  // The end of the streams ends the wait too, so the text is looked for once more afterwards.
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return stream->find(text) != std::string::npos || eof_;
  }) && stream->find(text) != std::string::npos;
}

bool Process::wait_for_output(const std::string &text, int timeout_ms) {
  return wait_for(&out_, text, timeout_ms);
}

bool Process::wait_for_stderr(const std::string &text, int timeout_ms) {
  return wait_for(&err_, text, timeout_ms);
}

void Process::send_signal(int sig) {
  // Once the child is reaped its id may belong to another process, so nothing is sent.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int Process::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      usleep(10000);
    if (r == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      // While output is held the reader does not drain it and would not finish, so the hold must
      // end before the join.
      hold_out_ = false;
      if (reader_.joinable()) reader_.join();
      ADD_FAILURE() << "child " << pid_ << " did not exit within " << timeout_ms << " ms\nstdout:\n"
                    << out() << "\nstderr:\n"
                    << err();
      return -1;
    }
    // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137, as in a shell.
    if (WIFEXITED(status))
      status_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      status_ = 128 + WTERMSIG(status);
    // Set after status_, so a thread in state() that sees true also finds the final status.
    reaped_ = true;
    // What the child left in the pipe is read now.
    hold_out_ = false;
    if (reader_.joinable()) reader_.join();
  }
  return status_;
}

std::string Process::state() const {
  if (pid_ <= 0) return "not started";
  if (!reaped_) {
    siginfo_t info{};
    // WNOWAIT leaves the child for wait_exit() to reap; with WNOHANG, an si_pid still zero means
    // it has not ended.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return "unknown";
    if (info.si_pid == 0) return "running";
    if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
    return "killed by signal " + std::to_string(info.si_status);
  }
  int status = status_;
  if (status >= 128) return "killed by signal " + std::to_string(status - 128);
  return "exited with status " + std::to_string(status);
}

std::string Process::out() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return err_;
}

Ran run_program(const std::string &binary, const std::vector<std::string> &args,
                const std::string &workdir, int timeout_ms) {
  Process p(binary, workdir, args);
  // Must come before out() and err(), which would otherwise return only part of the output.
  int status = p.wait_exit(timeout_ms);
  return {status, p.out(), p.err()};
}
