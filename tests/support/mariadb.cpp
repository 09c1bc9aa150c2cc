/*
 * Runs a private MariaDB server as a child process and talks to it through the MySQL client
 * library. The constructor makes a temporary folder, installs the data, picks a port, starts the
 * server and waits until it is ready, then creates the account and the tables, each step subject
 * to the options. Statements of the test user share one connection, opened on first use and
 * guarded by conn_mtx_; administrative calls open their own over the socket. A positive pid_ means
 * a server not yet reaped, and the port shared between instances is kept in file-level variables
 * under port_mtx.
 */
#include "tests/support/mariadb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef SOURCE_DIR
#error "SOURCE_DIR must name the source tree"
#endif

namespace fs = std::filesystem;

namespace {

// The port handed to the client library as its default; it reads it once per process.
std::mutex port_mtx;
// Zero until an instance publishes its port; from then on it stays fixed for the process.
int default_port = 0;
// True while an instance claims the default port, so another one alive at the same time picks its
// own.
bool default_port_taken = false;

// The process id is mixed into the seed so that processes started together differ even if
// random_device gave them equal values.
std::mt19937 &rng() {
  static std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  return gen;
}

std::string random_hex(int n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++) s += digits[rng()() % 16];
  return s;
}

// Tests the port by binding a socket to it and closing it again. Nothing is reserved, so another
// process may take the port as soon as this returns.
bool port_free(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Below the kernel's ephemeral range (from 32768 by default), so the client connections of
// other tests running at the same time cannot occupy the port after it was found free.
int pick_port() {
  std::uniform_int_distribution<int> dist(20000, 32000);
  for (int i = 0; i < 500; i++) {
    int p = dist(rng());
    if (port_free(p)) return p;
  }
  throw std::runtime_error("no free TCP port on 127.0.0.1");
}

// Tries each name in all directories before the next name, so a mariadbd in the last directory
// wins over a mysqld in the first. names must not be empty.
std::string find_program(const std::vector<std::string> &names) {
  std::vector<std::string> dirs;
  if (const char *path = getenv("PATH")) {
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':'))
      if (!d.empty()) dirs.push_back(d);
  }
  for (const char *d : {"/usr/sbin", "/usr/local/sbin", "/sbin", "/usr/libexec"}) dirs.push_back(d);
  for (const auto &n : names)
    for (const auto &d : dirs) {
      std::string p = d + "/" + n;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  throw std::runtime_error("cannot find " + names.front() + " (is mariadb-server installed?)");
}

// A file that cannot be opened reads as an empty string, which lets wait_ready() poll the error
// log before the server has created it.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts argv with stdout and stderr appended to log. The child is killed when the
// calling thread ends, so no server outlives a crashed test.
pid_t spawn_process(const std::vector<std::string> &args, const std::string &log) {
  // The pointers refer to the strings in args, and the list is built before the fork because the
  // child must not allocate memory.
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // O_CLOEXEC applies to this descriptor only; the copies that dup2 makes on 1 and 2 stay open
  // across exec.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + log);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the test process has threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would never trigger the signal; the changed
    // parent id reveals that.
    if (getppid() != parent) _exit(127);
    dup2(fd, 1);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  close(fd);
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Throws only if the last client call left an error on the connection, so it can follow calls
// whose return value is ambiguous.
void check(MYSQL *m, const std::string &what) {
  if (mysql_errno(m))
    throw std::runtime_error(what + ": " + mysql_error(m) + " (" + std::to_string(mysql_errno(m)) +
                             ")");
}

// Runs every statement of sql and discards their results.
void run_all(MYSQL *m, const std::string &sql) {
  if (mysql_real_query(m, sql.data(), sql.size())) check(m, sql);
  for (;;) {
    // A null result means a statement without rows or a failure; the check() after it tells them
    // apart.
    if (MYSQL_RES *r = mysql_store_result(m)) mysql_free_result(r);
    check(m, sql);
    // Gives 0 for a further result, -1 when none is left and a positive value for an error.
    // Results left unread would make the next command on this connection fail as out of sync.
    int next = mysql_next_result(m);
    if (next < 0) break;
    if (next > 0) check(m, sql);
  }
}

// install() names this account as the one allowed in through the socket and admin_connection()
// logs in with it, so both must get the same answer.
std::string os_user() {
  if (geteuid() == 0) return "root";
  struct passwd *pw = getpwuid(geteuid());
  if (!pw) throw std::runtime_error("no name for the current user");
  return pw->pw_name;
}

// Initialising the client library is not thread-safe, and mysql_init would otherwise do it
// implicitly, so both connection methods come through here first.
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// A test process that was killed leaves its folder behind (its server dies with it);
// the next fixture removes it.
void remove_stale_folders(const std::string &root) {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(root, ec)) {
    if (e.path().filename().string().rfind("biller-mdb-", 0) != 0) continue;
    std::ifstream in(e.path() / "owner");
    long pid = 0;
    // A folder without a readable owner file is left alone; it may belong to a fixture that has
    // just created it.
    if (!(in >> pid) || pid <= 0) continue;
    // Signal 0 only probes. ESRCH alone proves that the owner is gone; EPERM, for one, means a
    // live process of another user.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    fs::remove_all(e.path(), ec);
  }
}

}  // namespace

PrivateMariaDb::PrivateMariaDb() : PrivateMariaDb(Options{}) {}

PrivateMariaDb::PrivateMariaDb(Options options) : options_(std::move(options)) {
  const char *base = getenv("TMPDIR");
  std::string root = base && *base ? base : "/tmp";
  // A socket path has room for about 107 bytes.
  if (root.size() > 60) root = "/tmp";
  remove_stale_folders(root);
  std::string tmpl = root + "/biller-mdb-XXXXXX";
  // mkdtemp replaces the six X in place, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + root);
  dir_ = tmpl;
  std::ofstream(dir_ + "/owner") << getpid() << "\n";
  datadir_ = dir_ + "/data";
  // With the longest accepted root the path has 60 + 18 + 12 = 90 characters, which fits the
  // limit.
  socket_ = dir_ + "/mysqld.sock";
  pidfile_ = dir_ + "/mysqld.pid";
  errlog_ = dir_ + "/error.log";
  // The random password has 24 characters, all letters or digits, so it needs no escaping in SQL
  // or in the settings.
  password_ = options_.password.empty() ? "pw" + random_hex(22) : options_.password;
  try {
    if (options_.empty)
      fs::create_directories(datadir_);
    else
      install();
    {
      std::lock_guard<std::mutex> g(port_mtx);
      // Three cases: no default exists yet, so this instance is to set it; the default is
      // unclaimed and free, so it is reused; otherwise the instance gets a port that clients using
      // the default do not reach.
      if (default_port == 0) {
        owns_default_port_ = true;
        default_port_taken = true;
        port_ = pick_port();
      } else if (!default_port_taken && port_free(default_port)) {
        owns_default_port_ = true;
        default_port_taken = true;
        port_ = default_port;
      } else {
        port_ = pick_port();
      }
    }
    // Another test may take a port between the check and the server's bind; the first
    // start can still move to another one, as no client has read the default yet.
    for (int attempt = 0; options_.start; attempt++) {
      try {
        spawn();
        wait_ready();
        break;
      } catch (const std::runtime_error &) {
        // An instance that owns a published default must keep its port, because clients may
        // already have read the number.
        bool unread;
        {
          std::lock_guard<std::mutex> g(port_mtx);
          unread = !owns_default_port_ || default_port == 0;
        }
        // Attempts 0 to 4 may move to another port, which makes six starts at most. Any failure
        // other than a refused bind is passed on.
        bool movable = attempt < 5 && !running() && unread &&
                       log_tail().find("Bind on TCP/IP port") != std::string::npos;
        if (!movable) throw;
        port_ = pick_port();
      }
    }
    // Done after the loop because a retry may have changed port_. A later owner finds default_port
    // set and leaves it and the environment alone.
    if (owns_default_port_) {
      std::lock_guard<std::mutex> g(port_mtx);
      if (default_port == 0) {
        default_port = port_;
        setenv("MYSQL_TCP_PORT", std::to_string(port_).c_str(), 1);
      }
    }
    // This connects to the server, so options that turn start off must turn setup off too.
    if (options_.setup) setup_database();
  } catch (...) {
    // The destructor does not run when the constructor throws, so the server, the port claim and
    // the folder are released here.
    cleanup();
    throw;
  }
}

PrivateMariaDb::~PrivateMariaDb() {
  cleanup();
}

// Also runs after a partly finished constructor, so each step checks whether there is something to
// release. The server is ended before its port is given up and its folder removed.
void PrivateMariaDb::cleanup() {
  disconnect();
  if (running()) kill();
  if (owns_default_port_) {
    std::lock_guard<std::mutex> g(port_mtx);
    // Only the claim ends; default_port keeps its number for the next instance.
    default_port_taken = false;
    owns_default_port_ = false;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

int PrivateMariaDb::free_port() {
  return pick_port();
}

std::string PrivateMariaDb::system_user() {
  return os_user();
}

// The server dies with the thread that makes the first call, so that thread must outlast its use.
PrivateMariaDb &PrivateMariaDb::shared() {
  static PrivateMariaDb db;
  return db;
}

bool PrivateMariaDb::pooled() {
  const char *n = getenv("BILLER_TEST_SQL_CONNECTIONS");
  return n && atoi(n) > 1;
}

std::string PrivateMariaDb::sql_settings() const {
  // The port is not part of the settings, so they reach this server only from a client whose
  // default port is port().
  std::string s = "[SQL]\nHostName = " + host_ + "\nUserName = " + user_ +
                  "\nPassword = " + password_ + "\nDataBase = " + database_ + "\n";
  // The same tests run again over a pool of connections (biller_test's POOL).
  if (const char *n = getenv("BILLER_TEST_SQL_CONNECTIONS"))
    s += std::string("Connections = ") + n + "\n";
  // And as run.sh's configuration sends them, several statements per round trip.
  if (const char *n = getenv("BILLER_TEST_SQL_BATCH")) s += std::string("BatchSize = ") + n + "\n";
  return s;
}

void PrivateMariaDb::install() {
  std::vector<std::string> args = {
      find_program({"mariadb-install-db", "mysql_install_db"}), "--no-defaults",
      "--datadir=" + datadir_, "--auth-root-authentication-method=socket",
      "--auth-root-socket-user=" + os_user(), "--skip-test-db", "--skip-name-resolve",
      "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=4M", "--innodb-use-native-aio=0",
      "--skip-log-bin",
      // Bootstraps running side by side (ctest -j) must not
      // share temporary tables in /tmp.
      "--tmpdir=" + dir_};
  if (geteuid() == 0) args.push_back("--user=root");
  std::string log = dir_ + "/install.log";
  // The bootstrap still fails now and then when several start at once; a fresh data
  // folder and another try is enough.
  for (int attempt = 1;; attempt++) {
    // The log is opened for appending, so after the third failure the message shows the output of
    // all three runs.
    int status = wait_exit(spawn_process(args, log));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (attempt == 3) throw std::runtime_error("mariadb-install-db failed:\n" + read_file(log));
    std::error_code ec;
    std::filesystem::remove_all(datadir_, ec);
    std::filesystem::create_directories(datadir_, ec);
  }
}

// Starts the server with the current port_ and options and returns without waiting; wait_ready()
// has to follow before clients can connect.
void PrivateMariaDb::spawn() {
  // The server accepts this option only as its first argument, so it must stay at the head of the
  // list.
  std::string defaults = "--no-defaults";
  if (!options_.option_file.empty()) {
    defaults = "--defaults-file=" + dir_ + "/my.cnf";
    // Rewritten at each start. The caller's lines come last, so they can override the two above
    // and belong to [mysqld] until they open another section.
    std::ofstream(dir_ + "/my.cnf")
        << "[mysqld]\ninnodb-buffer-pool-size=16M\ntmpdir=" << dir_ << "\n"
        << options_.option_file;
  }
  std::vector<std::string> args = {
      find_program({"mariadbd", "mysqld"}),
      defaults,
      "--datadir=" + datadir_,
      "--socket=" + socket_,
      "--port=" + std::to_string(port_),
      "--bind-address=" + host_,
      "--pid-file=" + pidfile_,
      "--log-error=" + errlog_,
      "--tmpdir=" + dir_,
      "--skip-name-resolve",
      "--skip-log-bin",
      "--innodb-log-file-size=4M",
      // Many servers run side by side in a test run; native AIO contexts are limited.
      "--innodb-use-native-aio=0",
      // A killed server still keeps every commit: the log is in the OS's cache.
      "--innodb-flush-log-at-trx-commit=2",
      "--innodb-doublewrite=0",
  };
  if (options_.option_file.empty()) args.push_back("--innodb-buffer-pool-size=16M");
  // The server refuses to run as root unless told to explicitly.
  if (geteuid() == 0) args.push_back("--user=root");
  // Placed last because the server takes the last value of a repeated option, so a caller can
  // override the ones above.
  for (const auto &a : options_.args) args.push_back(a);
  std::error_code ec;
  // A killed server leaves its socket file behind, and wait_ready() would take it for the new
  // server's.
  fs::remove(socket_, ec);
  // The server writes its error log from the start; only lines of this start count.
  log_from_ = fs::exists(errlog_, ec) ? fs::file_size(errlog_, ec) : 0;
  pid_ = spawn_process(args, dir_ + "/stdout.log");
}

void PrivateMariaDb::wait_ready() {
  std::uintmax_t from = log_from_;
  std::error_code ec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    int status = 0;
    // Returns 0 while the server lives. Once it has ended, this call has reaped it, so pid_ is
    // reset before a later kill() could signal a reused id.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mariadbd ended while starting:\n" + log_tail());
    }
    std::string log = read_file(errlog_);
    // Searching from the old size skips earlier runs: with 5000 bytes already in the log, a match
    // at 1200 is ignored and one at 5300 counts.
    if (log.size() > from && log.find("ready for connections", from) != std::string::npos &&
        fs::exists(socket_, ec))
      return;
    if (std::chrono::steady_clock::now() > deadline) {
      kill();
      throw std::runtime_error("mariadbd did not get ready:\n" + log_tail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Every row of the statement's result; later results are discarded.
static std::vector<PrivateMariaDb::Row> fetch_rows(MYSQL *m, const std::string &sql) {
  std::vector<PrivateMariaDb::Row> rows;
  if (mysql_real_query(m, sql.data(), sql.size())) check(m, sql);
  MYSQL_RES *r = mysql_store_result(m);
  check(m, sql);
  if (r) {
    unsigned n = mysql_num_fields(r);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      // Values may contain zero bytes, so their length must come from here; the array is valid for
      // the current row only.
      unsigned long *len = mysql_fetch_lengths(r);
      PrivateMariaDb::Row out;
      for (unsigned i = 0; i < n; i++) {
        // SQL NULL is a null pointer, while an empty string is a valid pointer with length 0, so
        // the two stay distinct.
        if (row[i])
          out.emplace_back(std::string(row[i], len[i]));
        else
          out.emplace_back(std::nullopt);
      }
      rows.push_back(std::move(out));
    }
    mysql_free_result(r);
  }
  // Drains the other results so the connection can take its next command. An error also ends the
  // loop, and the check() after it reports that.
  while (mysql_next_result(m) == 0)
    if (MYSQL_RES *more = mysql_store_result(m)) mysql_free_result(more);
  check(m, sql);
  return rows;
}

// Administration goes through the socket as the system user, so the server has no
// account that a password could open besides the test user.
MYSQL *PrivateMariaDb::admin_connection() {
  library_init();
  MYSQL *admin = mysql_init(nullptr);
  if (!admin) throw std::runtime_error("mysql_init failed");
  // The host name localhost with a socket path selects the Unix socket, where the server
  // identifies the system user itself, hence no password. The caller must close the returned
  // connection.
  if (!mysql_real_connect(admin, "localhost", os_user().c_str(), nullptr, nullptr, 0,
                          socket_.c_str(), CLIENT_MULTI_STATEMENTS)) {
    // The message belongs to the handle and has to be copied before mysql_close().
    std::string e = mysql_error(admin);
    mysql_close(admin);
    throw std::runtime_error("cannot connect as administrator: " + e);
  }
  return admin;
}

// Uses a connection of its own for the one call, so neither conn_ nor its mutex is involved.
void PrivateMariaDb::admin_exec(const std::string &sql) {
  MYSQL *admin = admin_connection();
  try {
    run_all(admin, sql);
  } catch (...) {
    mysql_close(admin);
    throw;
  }
  mysql_close(admin);
}

std::vector<PrivateMariaDb::Row> PrivateMariaDb::admin_query(const std::string &sql) {
  MYSQL *admin = admin_connection();
  std::vector<Row> rows;
  try {
    rows = fetch_rows(admin, sql);
  } catch (...) {
    mysql_close(admin);
    throw;
  }
  mysql_close(admin);
  return rows;
}

void PrivateMariaDb::setup_database() {
  std::string pw = password_;
  std::string sql = "CREATE DATABASE IF NOT EXISTS `" + database_ + "`;";
  for (const char *h : {"127.0.0.1", "localhost"}) {
    sql += "CREATE USER IF NOT EXISTS '" + user_ + "'@'" + h + "' IDENTIFIED BY '" + pw + "';";
    sql += "GRANT ALL PRIVILEGES ON `" + database_ + "`.* TO '" + user_ + "'@'" + h + "';";
  }
  admin_exec(sql);
  // Must follow admin_exec(), since exec() logs in as the user and into the database created
  // there.
  exec(read_file(SOURCE_DIR "/db/schema.sql"));
}

// Waits without a time limit, so pid_ must be a child that has been told to end.
void PrivateMariaDb::reap() {
  wait_exit(pid_);
  pid_ = -1;
}

void PrivateMariaDb::stop() {
  disconnect();
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  reap();
}

void PrivateMariaDb::start() {
  // Also returns for a server from start_async() that is not ready yet; wait_started() is the call
  // for that case.
  if (running()) return;
  spawn();
  wait_ready();
}

void PrivateMariaDb::start_async() {
  if (!running()) spawn();
}

// Needs a preceding start_async(), as it watches the process in pid_.
void PrivateMariaDb::wait_started() {
  wait_ready();
}

// Inside the class this name hides the system call, which is therefore written ::kill.
void PrivateMariaDb::kill() {
  disconnect();
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  reap();
}

// Call with conn_mtx_ held. conn_ is set only after a successful login, so a failed attempt is
// simply repeated by the next call, and a statement after a restart connects anew.
MYSQL *PrivateMariaDb::connection() {
  if (conn_) return conn_;
  library_init();
  MYSQL *m = mysql_init(nullptr);
  if (!m) throw std::runtime_error("mysql_init failed");
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "ascii");
  if (!mysql_real_connect(m, host_.c_str(), user_.c_str(), password_.c_str(), database_.c_str(),
                          static_cast<unsigned>(port_), nullptr, CLIENT_MULTI_STATEMENTS)) {
    std::string e = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error("cannot connect to the test database: " + e);
  }
  conn_ = m;
  return conn_;
}

// Waits for a statement running on another thread, and must not be called with conn_mtx_ already
// held.
void PrivateMariaDb::disconnect() {
  std::lock_guard<std::mutex> g(conn_mtx_);
  if (conn_) mysql_close(conn_);
  conn_ = nullptr;
}

void PrivateMariaDb::exec(const std::string &sql) {
  std::lock_guard<std::mutex> g(conn_mtx_);
  run_all(connection(), sql);
}

std::vector<PrivateMariaDb::Row> PrivateMariaDb::query(const std::string &sql) {
  std::lock_guard<std::mutex> g(conn_mtx_);
  return fetch_rows(connection(), sql);
}

// No row and a NULL value give the same result; use query() where the difference matters.
std::optional<std::string> PrivateMariaDb::scalar(const std::string &sql) {
  auto rows = query(sql);
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

std::string PrivateMariaDb::quote(const std::string &bytes) {
  std::lock_guard<std::mutex> g(conn_mtx_);
  // Escaping doubles a byte at most and a terminating zero is added, so 3 bytes need room for 7.
  // The resize below cuts the string to the length written.
  std::string out(bytes.size() * 2 + 1, '\0');
  unsigned long n = mysql_real_escape_string(connection(), out.data(), bytes.data(), bytes.size());
  out.resize(n);
  return "'" + out + "'";
}

std::string PrivateMariaDb::log_tail() const {
  std::string log = read_file(errlog_);
  // A log of 10000 bytes becomes 4003 characters, the dots included.
  if (log.size() > 4000) log = "..." + log.substr(log.size() - 4000);
  return log;
}
