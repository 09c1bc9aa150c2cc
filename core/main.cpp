// Start-up: the banner, the module manager, the modules of conf/modules.conf, the
// main loop until a stop code, then everything in reverse. With --check, the check of
// the configuration instead (core/check.h); with --version, the title and version.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "core/check.h"
#include "core/cmod.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "core/module.h"
#include "core/version.h"
#include "util/exit_status.h"
#include "util/linereader.h"
#include "util/mutex.h"
#include "util/util.h"

// The stop signals and SIGHUP are blocked in every thread, inherited from the main
// thread before any other thread exists, and taken by sigthd with sigwait: no handler
// runs, no module thread sees EINTR, and a signal that arrives before the main loop is
// known is kept in stoppending or reloadpending until it is. A SIGHUP asks the main loop
// to read the configuration again (CB_RELOADCONFIG); while that reload is queued and has
// not begun (reloadqueued), more of them add nothing.
static pthread_t sigthd;
static Mutex sigmtx;
static ModmanIface *sigmm GUARDED_BY(sigmtx);
static MainloopIface *sigml GUARDED_BY(sigmtx);
static int stoppending GUARDED_BY(sigmtx);
static int reloadpending GUARDED_BY(sigmtx);
static int reloadqueued GUARDED_BY(sigmtx);
static int sigdone GUARDED_BY(sigmtx);

static int finder(char *dest, int destlen, const char *, const char *name) {
  astrncpy(dest, name, static_cast<size_t>(destlen));
  return 0;
}

static void error(const char *message) {
  Error(EXIT_STARTUP_FAILED, "Error in modules: %s", message);
}

static void stop_signal_set(sigset_t *set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
}

static void taken_signal_set(sigset_t *set) {
  stop_signal_set(set);
  sigaddset(set, SIGHUP);
}

// The main loop's timer after a SIGHUP. The main loop's thread loads and unloads the
// modules, so none goes while the callbacks run.
static int reload_config(void *) EXCLUDES(sigmtx) {
  ModmanIface *mm;
  {
    MutexLock g(sigmtx);
    // A SIGHUP from now on may follow a change this reload no longer reads.
    reloadqueued = 0;
    mm = sigmm;
  }
  if (mm) DoCallbacks<ReloadConfigFunc>(mm, CB_RELOADCONFIG);
  return 0;
}

// The timer lock is taken under sigmtx, never the reverse: a timer runs with the timer
// lock released.
static void queue_reload() REQUIRES(sigmtx) {
  if (!sigml || !reloadpending || reloadqueued) return;
  reloadpending = 0;
  reloadqueued = 1;
  sigml->StartTimer(reload_config, 0, 0, nullptr, nullptr);
}

static void *signal_thread(void *) {
  sigset_t set;
  taken_signal_set(&set);
  for (;;) {
    int sig;
    if (sigwait(&set, &sig) != 0) continue;
    MutexLock g(sigmtx);
    if (sigdone) return nullptr;
    if (sig == SIGHUP)
      reloadpending = 1;
    else if (sigml)
      sigml->KillML(EXIT_STOP);
    else
      stoppending = 1;
    queue_reload();
  }
}

static void start_signal_thread() {
  sigset_t set;
  taken_signal_set(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (pthread_create(&sigthd, nullptr, signal_thread, nullptr))
    Error(EXIT_OUT_OF_MEMORY, "can't create signal thread");
}

static void stop_signal_thread() {
  {
    MutexLock g(sigmtx);
    sigdone = 1;
  }
  // Wakes the signal thread from sigwait to see sigdone; it returns by itself.
  pthread_kill(sigthd, SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  pthread_join(sigthd, nullptr);
}

// Called with the main loop before RunLoop and with none after it.
static void set_signal_target(ModmanIface *mm, MainloopIface *ml) EXCLUDES(sigmtx) {
  MutexLock g(sigmtx);
  sigmm = mm;
  sigml = ml;
  if (ml && stoppending) ml->KillML(EXIT_STOP);
  queue_reload();
}

static void load_modules(ModmanIface *mm) {
  char line[256];
  APPContext *ctx = APPInitContext(finder, error, nullptr);
  APPAddFile(ctx, "conf/modules.conf");
  while (APPGetLine(ctx, line, sizeof(line)))
    if (mm->LoadModule_(line) == 1)
      Error(EXIT_STARTUP_FAILED, "Error in loading module '%s'", line);
  APPFreeContext(ctx);
}

// The console waits for one key before it closes; without a terminal nobody could
// press one. A stop signal now ends the process as it would end the console.
static void pause_for_key() {
  if (!isatty(STDIN_FILENO)) return;
  sigset_t set;
  stop_signal_set(&set);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  printf("Press any key to continue . . .\n");
  struct termios saved, raw;
  int have_termios = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (have_termios) {
    raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  char c;
  ssize_t n = read(STDIN_FILENO, &c, 1);
  (void)n;
  if (have_termios) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

static int run() {
  printf("\n%s\nVersion %s\n\n", biller_title, biller_version);
  srand(static_cast<unsigned>(current_ticks()));
  start_signal_thread();

  ModmanIface *mm = InitModuleManager();
  RegCModLoader(mm);

  printf("%c%c <main> Loading modules\n", 'B', 'I');
  // Whatever a module opens to the outside waits until the start can no longer fail:
  // a zone must not be answered by a server that then exits with status 4.
  HoldPostLoad();
  load_modules(mm);

  LogmanIface *lm = GetIface<LogmanIface>(mm, I_LOGMAN);
  MainloopIface *ml = GetIface<MainloopIface>(mm, I_MAINLOOP);
  if (!lm) Error(EXIT_STARTUP_FAILED, "<main> Logman module missing");
  if (!ml) Error(EXIT_STARTUP_FAILED, "<main> Mainloop module missing");
  ReleasePostLoad();

  lm->Log(L_INFO | L_SYNC, "<main> Running main loop");
  set_signal_target(mm, ml);
  int status = ml->RunLoop();
  set_signal_target(nullptr, nullptr);
  lm->Log(L_INFO | L_SYNC, "<main> Exited main loop, unloading modules");

  ReleaseIfaces(mm, ml, lm);
  mm->UnloadAllModules();
  UnregCModLoader();
  DeInitModuleManager(mm);
  stop_signal_thread();

  pause_for_key();
  return status;
}

// ------------------------------------------------------------------------ --check

static int findings;

// "<file> [<section>] <key>: <text>", the parts there are.
static void print_finding(const char *file, const char *section, const char *key,
                          const char *text) {
  findings++;
  printf("%s", file);
  if (section) printf(" [%s]", section);
  if (key) printf(" %s", key);
  printf(": %s\n", text);
}

static bool has_builtin(const char *name) {
  void *self = dlopen(nullptr, RTLD_NOW);
  char sym[80];
  snprintf(sym, sizeof(sym), "MM_%s", name);
  bool found = self && dlsym(self, sym);
  if (self) dlclose(self);
  return found;
}

// Loads a module with standard output and error shut: the loader's lines and a module's
// own complaints (config's "global.conf missing") are not findings, and a failure that
// matters is one of the findings already.
static int quiet_load(ModmanIface *mm, const char *name) {
  fflush(stdout);
  int saved[2] = {dup(STDOUT_FILENO), dup(STDERR_FILENO)};
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    close(devnull);
  }
  int ret = mm->LoadModule_(name);
  fflush(stdout);
  for (int fd = 0; fd < 2; fd++)
    if (saved[fd] >= 0) {
      dup2(saved[fd], fd == 0 ? STDOUT_FILENO : STDERR_FILENO);
      close(saved[fd]);
    }
  return ret;
}

// Loads the check of module name when the server has one, runs it and unloads it.
static void run_check(ModmanIface *mm, const char *name) {
  char check[64];
  if (snprintf(check, sizeof(check), "%s_check", name) >= (int)sizeof(check)) return;
  if (!has_builtin(check) || quiet_load(mm, check) != 0) return;
  CheckIface *ci = static_cast<CheckIface *>(mm->GetInterfaceByName(check));
  if (ci) ci->Run(print_finding);
  mm->ReleaseInterface(ci);
  mm->UnloadModule(check);
}

static void ignore_error(const char *) {}

// The configuration check: config_check reads every file (and reports what is wrong
// with modules.conf too); then each built-in module of modules.conf that has a check
// runs it, with the settings of the config module. The logging module is loaded without
// a sink, so that the loader's and the modules' lines stay out of the findings.
static int check() {
  ModmanIface *mm = InitModuleManager();
  RegCModLoader(mm);
  for (const char *m : {"logman", "mainloop", "config"}) quiet_load(mm, m);
  run_check(mm, "config");

  char line[256];
  APPContext *ctx = APPInitContext(finder, ignore_error, nullptr);
  APPAddFile(ctx, "conf/modules.conf");
  while (APPGetLine(ctx, line, sizeof(line)))
    if (strcmp(line, "config") != 0 && !strchr(line, ':') && !strchr(line, ' '))
      run_check(mm, line);
  APPFreeContext(ctx);

  mm->UnloadAllModules();
  UnregCModLoader();
  DeInitModuleManager(mm);
  return findings ? EXIT_CHECK_FAILED : EXIT_OK;
}

static void usage(FILE *to) {
  fprintf(to,
          "usage: biller [--check | --version]\n"
          "  (no argument)  run the server with the configuration in conf/\n"
          "  --check        check the configuration in conf/, the listening addresses and\n"
          "                 the database; one line per finding, status 0 when there is none\n"
          "  --version      print the title and version\n");
}

int main(int argc, char **argv) {
  // Log lines must reach a pipe line by line, and Error ends the process without
  // flushing.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 1) return run();
  if (argc == 2 && strcmp(argv[1], "--check") == 0) return check();
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s %s\n", biller_title, biller_version);
    return EXIT_OK;
  }
  usage(stderr);
  return EXIT_USAGE;
}
