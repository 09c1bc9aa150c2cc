// A MariaDB server of the test's own: a fresh data folder in a temporary directory, the
// server listening on 127.0.0.1 at a free port, a database and a user with a password, and
// the tables of db/schema.sql. Nothing of a system-wide MariaDB is used or touched.
//
// The server (like every MySQL client here) connects with "the default port", so the first
// instance of a process sets MYSQL_TCP_PORT to its port before the client library starts;
// a module loaded in the test process and every child process (a started biller) then
// reach this server with HostName 127.0.0.1 and the settings of sql_settings(). Later
// instances of the same process get the same port when it is free again.
//
// Start, stop and kill from the main thread: the server is told to die with the thread
// that started it, so a crashed test leaves no server behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct st_mysql MYSQL;

class PrivateMariaDb {
 public:
  using Row = std::vector<std::optional<std::string>>;

  // A server started with more arguments, such as a cluster node's.
  struct Options {
    std::vector<std::string> args;
    // false for a node that receives the database, the user and the tables from its
    // cluster instead.
    bool setup = true;
    // The test user's password; empty for a random one.
    std::string password;
    // true: no data folder is installed; the server receives it from its cluster by a
    // state transfer.
    bool empty = false;
    // Lines of an option file of the server's own, read instead of none. The server
    // hands its option file on to the helpers it runs, such as a cluster's state
    // transfer script, which would otherwise read the system's files; the buffer pool
    // size is written there too, as such a helper may refuse it on its command line.
    std::string option_file;
    // false: the server is not started yet (start() or start_async()).
    bool start = true;
  };

  // Installs the data folder, starts the server, creates database and user and applies the
  // schema. Throws std::runtime_error (with the end of the server's log) on failure.
  PrivateMariaDb();
  explicit PrivateMariaDb(Options options);
  // Kills the server and removes the data folder.
  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb &) = delete;
  PrivateMariaDb &operator=(const PrivateMariaDb &) = delete;

  // One instance per process, created at the first call and stopped at exit.
  static PrivateMariaDb &shared();
  // A TCP port on 127.0.0.1 that was free a moment ago, below the ephemeral range.
  static int free_port();
  // The account the administrator connects as, through the socket.
  static std::string system_user();

  const std::string &host() const { return host_; }
  int port() const { return port_; }
  const std::string &user() const { return user_; }
  const std::string &password() const { return password_; }
  const std::string &database() const { return database_; }
  const std::string &datadir() const { return datadir_; }
  const std::string &socket() const { return socket_; }

  // The "[SQL]" section of a global.conf that reaches this server; with
  // BILLER_TEST_SQL_CONNECTIONS set (the _pool4 runs of the database tests) it asks for
  // that many connections, and with BILLER_TEST_SQL_BATCH for that many statements per
  // round trip.
  std::string sql_settings() const;
  // Whether the settings ask for more than one connection.
  static bool pooled();

  // Shuts the server down cleanly and waits until it has ended.
  void stop();
  // Starts the server again on the same data and port; returns when it accepts clients.
  void start();
  // Starts it without waiting; wait_started() then waits until it accepts clients.
  void start_async();
  void wait_started();
  // The extra arguments of the next start.
  void set_args(std::vector<std::string> args) { options_.args = std::move(args); }
  // Ends the server with SIGKILL, as a crash would, and reaps it.
  void kill();
  bool running() const { return pid_ > 0; }
  // The server's process, for a test that stops it answering (SIGSTOP) without a close.
  pid_t pid() const { return pid_; }

  // Runs one or more statements (separated by ";") as the test user on the database;
  // throws std::runtime_error with the server's message when one fails.
  void exec(const std::string &sql);
  // Runs one statement and returns its rows; SQL NULL is std::nullopt. Bytes are exact:
  // the connection uses the ascii character set, as the server's does.
  std::vector<Row> query(const std::string &sql);
  // Creates database and user and applies the schema, as the constructor does unless
  // told not to.
  void setup_database();
  // Runs statements as the administrator, through the server's socket.
  void admin_exec(const std::string &sql);
  std::vector<Row> admin_query(const std::string &sql);
  // The first column of the first row, or std::nullopt for no row or NULL.
  std::optional<std::string> scalar(const std::string &sql);
  // bytes as a quoted SQL string literal.
  std::string quote(const std::string &bytes);
  // The end of the server's error log, for failure messages.
  std::string log_tail() const;

 private:
  void install();
  void spawn();
  void wait_ready();
  void reap();
  void cleanup();
  MYSQL *connection();
  MYSQL *admin_connection();
  void disconnect();

  std::string dir_, datadir_, socket_, pidfile_, errlog_;
  std::string host_ = "127.0.0.1";
  std::string user_ = "biller";
  std::string password_;
  std::string database_ = "biller";
  int port_ = 0;
  bool owns_default_port_ = false;
  pid_t pid_ = -1;
  Options options_;
  std::uintmax_t log_from_ = 0;
  std::mutex conn_mtx_;
  MYSQL *conn_ = nullptr;
};
