// Modules loaded through the real manager inside a private working folder, with the
// log lines they write.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logman.h"
#include "core/module.h"
#include "tests/support/log_capture.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_loader.h"

namespace testenv {

// Runs an unload that joins threads of its module, and fails the run with a message when
// it has not ended within two minutes, far beyond what any unload in the tests takes: a
// thread that waits for work which never comes (the database pool's threads for a
// statement queued before the stop that the pool never runs) would otherwise hang the
// test binary until ctest's limit without saying why. A stuck thread cannot be
// cancelled, so the process ends there.
inline void within_limit(const char *what, const std::function<void()> &stop) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread t([&stop, done] {
    stop();
    done->set_value();
  });
  if (ended.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << what << " has not ended after 120 s";
    fflush(stdout);
    _exit(1);
  }
  t.join();
}

class Env {
 public:
  // Files are relative to the folder, e.g. "conf/staff.conf".
  explicit Env(const std::vector<std::pair<std::string, std::string>> &files) {
    dir.write("conf/global.conf", "[General]\nPerPlayerBytes = 4000\n");
    for (auto &f : files) dir.write(f.first, f.second);
    char buf[4096];
    if (getcwd(buf, sizeof buf)) old_cwd = buf;
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
    mm = InitModuleManager();
    RegTestLoader(mm);
  }

  ~Env() {
    log.reset();
    if (lm) mm->ReleaseInterface(lm);
    mm->UnloadAllModules();
    UnregTestLoader(mm);
    DeInitModuleManager(mm);
    if (!old_cwd.empty()) {
      EXPECT_EQ(chdir(old_cwd.c_str()), 0);
    }
  }

  int load(const std::string &name) {
    int r = mm->LoadModule_(("<" TEST_LOADER_SIG "> " + name).c_str());
    if (r == 0 && name == "logman") {
      lm = static_cast<LogmanIface *>(mm->GetInterface(I_LOGMAN));
      log.emplace(mm);
    }
    return r;
  }

  template <typename T>
  T *iface(const char *id) {
    T *i = static_cast<T *>(mm->GetInterface(id));
    // The test's reference is dropped at once: modules stay loaded until the end.
    if (i) mm->ReleaseInterface(i);
    return i;
  }

  // Every line logged so far that contains tag, in order; earlier lines are consumed.
  // Lines are queued in order, so a marker logged now arrives after all of them.
  std::vector<std::string> lines(const std::string &tag) {
    std::string mark = "<test> mark " + std::to_string(++marks);
    lm->Log(L_DRIVEL, "%s", mark.c_str());
    std::optional<std::vector<std::string>> got =
        LogCapture::take_until("BD " + mark, std::chrono::seconds(20));
    EXPECT_TRUE(got) << "log marker lost";
    std::vector<std::string> out;
    for (auto &l : got.value_or(std::vector<std::string>{}))
      if (l.find(tag) != std::string::npos) out.push_back(l);
    return out;
  }

  TempDir dir;
  ModmanIface *mm = nullptr;
  LogmanIface *lm = nullptr;

 private:
  std::optional<LogCapture> log;
  std::string old_cwd;
  int marks = 0;
};

// Sets a record's NUL-padded text field: cut to its size, the rest zeroed.
template <size_t N>
void fill(char (&field)[N], const std::string &s) {
  set_field(field, N, s);
}

}  // namespace testenv
