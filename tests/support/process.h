// Runs a program (normally the real biller) as a child process for end-to-end tests.
//
//   TempDir dir;
//   dir.write("conf/modules.conf", "mainloop\nlogman\nlog_console\n");
//   Process p(BILLER_BINARY, dir.path());
//   ASSERT_TRUE(p.wait_for_output("BI <main> Running main loop"));
//   p.send_signal(SIGTERM);
//   EXPECT_EQ(p.wait_exit(), 1);
//   EXPECT_NE(p.err().find("..."), std::string::npos);
//
// The child runs in the given working directory with no arguments, standard input
// from /dev/null (so it never waits for a key), and standard output and standard
// error captured separately by a reader thread. The timeouts only bound a test that
// would otherwise hang; they are generous because sanitizer builds are slow.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Process {
 public:
  // Starts binary in workdir; a failure to start is a test failure (exit status 127).
  Process(const std::string &binary, const std::string &workdir);
  // The same with arguments after the program name (binary is a path, not looked up).
  Process(const std::string &binary, const std::string &workdir,
          const std::vector<std::string> &args);
  // A child still running is killed with SIGKILL and reaped.
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }

  // True once standard output (or standard error) contains text; false when the
  // timeout passes or the child closed the stream first.
  bool wait_for_output(const std::string &text, int timeout_ms = 30000);
  bool wait_for_stderr(const std::string &text, int timeout_ms = 30000);

  void send_signal(int sig);

  // With hold set, standard output is no longer read (as by a reader that hangs), so
  // the child's writes fill the pipe; unset, or once the child has ended, reading goes
  // on.
  void hold_output(bool hold) { hold_out_ = hold; }

  // Waits for the child to end and returns its exit status, or 128 + the signal that
  // ended it. After the timeout the child is killed with SIGKILL, the test fails and
  // the result is -1. Once it returns, out() and err() hold everything written.
  int wait_exit(int timeout_ms = 30000);
  bool exited() const { return reaped_; }
  // "running", "exited with status N" or "killed by signal N", without reaping the
  // child: safe from any thread while another may wait for it.
  std::string state() const;

  // Everything captured so far.
  std::string out() const;
  std::string err() const;

 private:
  bool wait_for(const std::string *stream, const std::string &text, int timeout_ms);
  void read_loop(int outfd, int errfd);

  pid_t pid_ = -1;
  // Read by state() on any thread.
  std::atomic<bool> reaped_{false};
  std::atomic<int> status_{-1};
  std::atomic<bool> hold_out_{false};
  mutable std::mutex mtx_;
  std::condition_variable cond_;
  std::string out_;
  std::string err_;
  bool eof_ = false;
  std::thread reader_;
};

// A program run to its end: its exit status (as Process::wait_exit gives it) and output.
struct Ran {
  int status;
  std::string out;
  std::string err;
};
Ran run_program(const std::string &binary, const std::vector<std::string> &args,
                const std::string &workdir, int timeout_ms = 300000);
