// The sql module loaded through the real manager, against a private MariaDB.
#include "db/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gate.h"
#include "tests/support/mariadb.h"
#include "tests/support/module_env.h"
#include "tests/support/stacks.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Row = PrivateMariaDb::Row;

namespace {

PrivateMariaDb &db() {
  return PrivateMariaDb::shared();
}

// Set by load_conf and read by on_result and on_requeue on the module's thread. The tests that
// clear it before an unload queue only statements with no result function or with on_order, which
// does not use it.
SqlIface *sql;

// What one result function saw, read through the interface's accessors.
struct Call {
  std::mutex m;
  std::condition_variable cv;
  // Set last by on_result while it holds m. Once wait() has returned true, a test reads the other
  // fields without the lock, as nothing writes them again.
  bool done = false;
  // The -1 defaults tell a value that was not delivered from a real 0: a statement without a
  // result set leaves rowcount and fields at -1.
  int err = -1;
  bool has_res = false;
  int rowcount = -1;
  int fields = -1;
  std::vector<Row> rows;
  int insert_id = 0;
  std::thread::id thread;
  // The place of this result among all results of the test, from 0.
  int ran = -1;

  // Returns false after 60 seconds, so a lost result fails the test instead of hanging it.
  bool wait() {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, 60s, [&] { return done; });
  }
};

// Counts the calls of on_result alone. Statements queued with on_order, on_gate or no function do
// not advance it, so ran compares Calls with each other and nothing else. SetUp puts it back to 0.
std::atomic<int> results_seen;

void on_result(int err, db_res *res, void *clos) {
  Call *c = static_cast<Call *>(clos);
  std::lock_guard<std::mutex> g(c->m);
  c->ran = results_seen++;
  c->err = err;
  c->has_res = res != nullptr;
  if (res) {
    c->rowcount = sql->GetRowCount(res);
    c->fields = sql->GetFieldCount(res);
    // Copies every field into strings here, inside the result function, so the test can look at
    // the rows later without touching res again.
    while (db_row row = sql->GetRow(res)) {
      Row r;
      for (int i = 0; i < c->fields; i++) {
        // A null pointer stands for SQL NULL and becomes nullopt, which keeps it apart from an
        // empty string.
        const char *f = sql->GetField(row, i);
        r.push_back(f ? std::optional<std::string>(f) : std::nullopt);
      }
      c->rows.push_back(r);
    }
  }
  // Asked for inside the result function, where it belongs to the statement being reported; read
  // later from the test's thread it could not be tied to one statement.
  c->insert_id = sql->GetLastInsertId();
  c->thread = std::this_thread::get_id();
  c->done = true;
  // Notified with m still held. The waiter may destroy the Call as soon as it gets the mutex, so
  // cv must not be touched after m is let go.
  c->cv.notify_all();
}

// Result functions record their closure values in the order they ran.
struct Order {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<intptr_t, int>> seen;

  // Returns a copy made under the lock. After 60 seconds it returns whatever has arrived, so a
  // missing result shows up as a shorter list in the caller's comparison.
  std::vector<std::pair<intptr_t, int>> wait(size_t n) {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, 60s, [&] { return seen.size() >= n; });
    return seen;
  }
} order;

void on_order(int err, db_res *, void *clos) {
  std::lock_guard<std::mutex> g(order.m);
  // The closure value is a plain number carried in the pointer, not an address, so a test needs no
  // object that outlives the statement.
  order.seen.emplace_back(reinterpret_cast<intptr_t>(clos), err);
  order.cv.notify_all();
}

// Queues another statement from inside a result function.
void on_requeue(int err, db_res *res, void *clos) {
  // Recorded before the new statement is queued, so this entry stands ahead of 99 in order.seen.
  on_order(err, res, clos);
  sql->Query(on_order, reinterpret_cast<void *>(intptr_t{99}), 1,
             "INSERT INTO Users SET Name='requeued', Password=''");
}

// Holds the worker inside a result function until the test lets it go.
Gate gate;

void on_gate(int, db_res *, void *) {
  gate.hold();
}

// Each test gets its own Env with a freshly loaded module, while the database is shared: SetUp
// empties the tables and the counters, TearDown unloads the module and leaves the server running.
class Sql : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test that ended early may have left the server stopped, and the DELETE below needs it.
    if (!db().running()) db().start();
    db().exec("DELETE FROM Users; DELETE FROM Zones");
    gate.reset();
    results_seen = 0;
    std::lock_guard<std::mutex> g(order.m);
    order.seen.clear();
  }

  void TearDown() override {
    // The unload may still run result functions, so it comes before sql is cleared. A test's own
    // Call objects are gone by now, which is why a test has to wait for each Call it queues before
    // it returns.
    testenv::within_limit("the unload at the end of the test", [this] { env.reset(); });
    sql = nullptr;
    if (!db().running()) db().start();
  }

  // Loads logman, mainloop, config and sql with the private server's settings.
  void load(const std::string &extra = "RetryDelay = 1\n") {
    load_conf(db().sql_settings() + extra);
  }

  void load_conf(const std::string &conf) {
    env = std::make_unique<testenv::Env>(
        std::vector<std::pair<std::string, std::string>>{{"conf/global.conf", conf}});
    // The modules sql builds on go in first, in the order of the list; sql reads its settings as
    // it loads, so global.conf has to be in place before that.
    for (const char *m : stacks::kConfig) ASSERT_EQ(env->load(m), 0) << m;
    ASSERT_EQ(env->load("sql"), 0);
    sql = env->iface<SqlIface>(I_SQL);
    ASSERT_NE(sql, nullptr);
  }

  // Collects log lines until n of them contain text; returns everything collected.
  std::vector<std::string> wait_line(const std::string &text, int n = 1) {
    std::vector<std::string> all;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto &l : env->lines("<sql>")) all.push_back(l);
      int found = 0;
      for (auto &l : all)
        if (l.find(text) != std::string::npos) found++;
      if (found >= n) return all;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no log line with: " << text;
    return all;
  }

  void wait_connected() {
    wait_line("<sql> connected");
    EXPECT_EQ(sql->GetStatus(), 1);
  }

  void unload_sql() {
    testenv::within_limit("the unload of sql",
                          [this] { EXPECT_EQ(env->mm->UnloadModule("sql"), 0); });
  }

  // Runs a statement through the module and waits for its result.
  std::unique_ptr<Call> run(const char *fmt, const std::string &a, const std::string &b) {
    // On the heap so that its address stays the same while the module holds it as the closure and
    // after it is handed to the caller.
    auto c = std::make_unique<Call>();
    // The 1 asks for the result function to be called on failure too; with 0 a failed statement
    // would leave wait() to run out its 60 seconds.
    sql->Query(on_result, c.get(), 1, fmt, a.c_str(), b.c_str());
    EXPECT_TRUE(c->wait()) << fmt;
    return c;
  }
  std::unique_ptr<Call> run(const char *fmt, const std::string &a) {
    auto c = std::make_unique<Call>();
    sql->Query(on_result, c.get(), 1, fmt, a.c_str());
    EXPECT_TRUE(c->wait()) << fmt;
    return c;
  }
  std::unique_ptr<Call> run(const char *fmt) {
    auto c = std::make_unique<Call>();
    sql->Query(on_result, c.get(), 1, fmt);
    EXPECT_TRUE(c->wait()) << fmt;
    return c;
  }

  // One connection that sends up to 16 ready statements in one round trip.
  void load_batches() {
    load_conf("[SQL]\nHostName = " + db().host() + "\nUserName = " + db().user() +
              "\nPassword = " + db().password() + "\nDataBase = " + db().database() +
              "\nRetryDelay = 1\nBatchSize = 16\n");
    wait_connected();
  }

  // Waits until n statements of the database wait for the named lock.
  void wait_for_lock(const std::string &lock, int n = 1) {
    // The text of this very query also contains the lock's name, but its own state is not 'User
    // lock', so it does not count itself.
    std::string q =
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' AND "
        "INFO LIKE '%" +
        lock + "%'";
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (db().admin_query(q).at(0).at(0) != std::to_string(n) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    // Asked once more after the loop, because the loop also ends at the deadline; that case must
    // fail here rather than let the test go on with nothing held.
    ASSERT_EQ(db().admin_query(q).at(0).at(0), std::to_string(n)) << lock;
  }

  // Holds the connection inside the database on a named lock the test owns, so that
  // everything queued until release() is ready at once when it is let go.
  void hold() {
    // A timeout of 0 takes the lock at once or returns 0. The lock belongs to the connection
    // behind db(), so release() has to go through db() as well.
    ASSERT_EQ(db().scalar("SELECT GET_LOCK('held_worker', 0)"), "1");
    // Queued without a result function, so it adds nothing to results_seen. On a single
    // connection, everything queued after it piles up until the lock is released or its 60 seconds
    // are over.
    sql->QueryKey("held", nullptr, nullptr, 1, "SELECT GET_LOCK('held_worker', 60)");
    wait_for_lock("held_worker");
  }
  void release() { ASSERT_EQ(db().scalar("SELECT RELEASE_LOCK('held_worker')"), "1"); }

  // What the database received, one text per round trip, from its general log: each
  // text split into its statements. Only texts that contain mark are kept.
  void start_general_log() {
    // A table as log output lets round_trips read the texts back with SELECT. Old entries are
    // removed before logging is switched on, so the table starts with what the test sends next.
    db().admin_exec(
        "SET GLOBAL log_output = 'TABLE'; TRUNCATE TABLE mysql.general_log; "
        "SET GLOBAL general_log = 1");
  }
  std::vector<std::vector<std::string>> round_trips(const std::string &mark) {
    // Switched off first, so that reading the log does not add to it.
    db().admin_exec("SET GLOBAL general_log = 0");
    std::vector<std::vector<std::string>> out;
    for (auto &row : db().admin_query("SELECT argument FROM mysql.general_log WHERE "
                                      "command_type = 'Query' ORDER BY event_time")) {
      const std::string &text = row.at(0).value();
      // The second condition drops the statements that handle the log itself, which would match if
      // mark occurred in them.
      if (text.find(mark) == std::string::npos || text.find("general_log") != std::string::npos)
        continue;
      std::vector<std::string> parts;
      size_t from = 0;
      // Cuts at every semicolon, so "A;B" gives "A" and "B". It does not know about quotes: a
      // statement under test must not carry a semicolon inside a literal.
      for (size_t at; (at = text.find(';', from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
      parts.push_back(text.substr(from));
      out.push_back(parts);
    }
    db().admin_exec("TRUNCATE TABLE mysql.general_log");
    return out;
  }

  // The counter covers the whole server, inserts made through db() included, so a test compares
  // two readings and inserts nothing by other means in between.
  static int com_insert() {
    return std::stoi(db().admin_query("SHOW GLOBAL STATUS LIKE 'Com_insert'").at(0).at(1).value());
  }

  void expect_no_password(const std::vector<std::string> &lines) {
    for (auto &l : lines) EXPECT_EQ(l.find(db().password()), std::string::npos) << l;
  }

  std::unique_ptr<testenv::Env> env;
};

TEST_F(Sql, TextWithQuoteAndBackslashIsStoredExactly) {
  load();
  // The last name needs both characters escaped. With the quote alone escaped, x\' would become
  // x\\', where the two backslashes are one character and the quote closes the literal, leaving
  // DROP TABLE to run.
  for (const std::string name :
       {"O'Brien", "back\\slash", "'\\'", "\\", "x\\'; DROP TABLE Users"}) {
    auto c = run("INSERT INTO Users SET Name=?, Password=?", name, name + "'pw");
    EXPECT_EQ(c->err, 0) << name;
    EXPECT_FALSE(c->has_res);
    // Looked up through the fixture's own quoting and connection, so that an error made the same
    // way in the module's INSERT and SELECT cannot cancel itself out.
    EXPECT_EQ(db().scalar("SELECT Password FROM Users WHERE Name=" + db().quote(name)),
              name + "'pw");
    auto sel = run("SELECT Name, Password FROM Users WHERE Name=?", name);
    ASSERT_EQ(sel->rows.size(), 1u) << name;
    EXPECT_EQ(sel->rows[0], (Row{name, name + "'pw"}));
  }
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users"), "5");
}

TEST_F(Sql, NumberPlaceholderIsUnsigned32Bit) {
  load();
  auto c = std::make_unique<Call>();
  // -1 has all 32 bits set, so read as unsigned it is 4294967295. A signed conversion would send
  // -1 instead.
  sql->Query(on_result, c.get(), 1, "INSERT INTO Users SET Name='n', IP=#, MachineID=#, Timezone=#",
             -1, 0, 123456789);
  ASSERT_TRUE(c->wait());
  EXPECT_EQ(c->err, 0);
  auto rows = db().query("SELECT IP, MachineID, Timezone FROM Users WHERE Name='n'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{"4294967295", "0", "123456789"}));
}

TEST_F(Sql, FormatWithoutPlaceholdersIsSentUnchanged) {
  load();
  auto c = run("INSERT INTO Users SET Name='plain', Password='a''b', Timezone=7");
  EXPECT_EQ(c->err, 0);
  // Looks for 'PLAIN' where 'plain' was stored and still expects the row, as names compare without
  // regard to case. The literal NULL adds a column that must come back as a null field.
  auto sel = run("SELECT Name, Password, Timezone, NULL FROM Users WHERE Name='PLAIN' LIMIT 1");
  EXPECT_EQ(sel->err, 0);
  EXPECT_TRUE(sel->has_res);
  EXPECT_EQ(sel->rowcount, 1);
  EXPECT_EQ(sel->fields, 4);
  ASSERT_EQ(sel->rows.size(), 1u);
  EXPECT_EQ(sel->rows[0], (Row{"plain", "a'b", "7", std::nullopt}));

  // A SELECT that matches nothing still delivers a result set, with 0 rows; that is how a result
  // function tells it from an INSERT, which delivers none.
  auto none = run("SELECT Name FROM Users WHERE Name='absent'");
  EXPECT_EQ(none->err, 0);
  EXPECT_TRUE(none->has_res);
  EXPECT_EQ(none->rowcount, 0);
  EXPECT_TRUE(none->rows.empty());
}

TEST_F(Sql, EscapeStringNeedsTwiceTheLengthPlusOne) {
  load();
  struct Case {
    std::string in, out;
  };
  for (const Case &t : std::vector<Case>{{"", ""},
                                         {"abc", "abc"},
                                         {"a'b", "a\\'b"},
                                         {"\\", "\\\\"},
                                         {"''''", "\\'\\'\\'\\'"},
                                         {"x\"y\n", "x\\\"y\\n"}}) {
    // The room asked for depends on the input's length, not on what gets escaped: "a'b" needs
    // 2*3+1 = 7 although its output takes 4 characters and the terminator.
    int exact = static_cast<int>(2 * t.in.size() + 1);
    std::vector<char> buf(static_cast<size_t>(exact + 8), '#');
    EXPECT_EQ(sql->EscapeString(t.in.c_str(), buf.data(), exact), 1) << t.in;
    EXPECT_EQ(std::string(buf.data()), t.out);
    // The empty input needs 1, and one less would be a buffer of size 0, so the refusal is tried
    // from one character upwards.
    if (exact > 1) {
      std::vector<char> small(static_cast<size_t>(exact + 8), '#');
      EXPECT_EQ(sql->EscapeString(t.in.c_str(), small.data(), exact - 1), 0) << t.in;
      // A refused call must leave the buffer as it was. The filler reaches 8 characters past the
      // needed size, so a write beyond the end would show too.
      EXPECT_EQ(std::string(small.begin(), small.end()),
                std::string(static_cast<size_t>(exact + 8), '#'));
    }
  }
}

TEST_F(Sql, EveryByteRoundTripsInNameAndPassword) {
  load();
  // Splits the byte values into eight names: 1 to 32, 33 to 64 and so on up to 225 to 255, the
  // last one a byte shorter. Byte 0 is left out because the arguments are C strings.
  for (int from = 1; from < 256; from += 32) {
    std::string name, password;
    for (int b = from; b < std::min(from + 32, 256); b++) name += static_cast<char>(b);
    for (int b = 255; b > 255 - 32; b--) password += static_cast<char>(b == 0x27 ? from : b);
    auto ins = run("INSERT INTO Users SET Name=?, Password=?", name, password);
    ASSERT_EQ(ins->err, 0) << "bytes from " << from;
    auto sel = run("SELECT Name, Password FROM Users WHERE Name=? LIMIT 1", name);
    ASSERT_EQ(sel->rows.size(), 1u) << "bytes from " << from;
    EXPECT_EQ(sel->rows[0], (Row{name, password})) << "bytes from " << from;
    // Compares the stored bytes as hex on the server's side, so the check does not depend on how
    // the module reads text back.
    EXPECT_EQ(
        db().scalar("SELECT HEX(Name) FROM Users WHERE UserID=" + std::to_string(ins->insert_id)),
        db().scalar("SELECT HEX(" + db().quote(name) + ")"));
  }
}

TEST_F(Sql, NamesMatchIgnoringAsciiCaseButNotTrailingBlanks) {
  load();
  EXPECT_EQ(run("INSERT INTO Users SET Name=?, Password=?", "Bob", "one")->err, 0);
  // Accepted only because the trailing blank makes it another name; were blanks ignored, it would
  // fail like "bOB" below.
  EXPECT_EQ(run("INSERT INTO Users SET Name=?, Password=?", "Bob ", "two")->err, 0);
  auto lower = run("SELECT Name, Password FROM Users WHERE Name=? LIMIT 1", "bob");
  ASSERT_EQ(lower->rows.size(), 1u);
  EXPECT_EQ(lower->rows[0], (Row{"Bob", "one"}));
  auto blank = run("SELECT Name, Password FROM Users WHERE Name=? LIMIT 1", "BOB ");
  ASSERT_EQ(blank->rows.size(), 1u);
  EXPECT_EQ(blank->rows[0], (Row{"Bob ", "two"}));
  // The same name in another case is the same user.
  EXPECT_NE(run("INSERT INTO Users SET Name=?, Password=?", "bOB", "three")->err, 0);
}

TEST_F(Sql, ResultFunctionsRunInQueueOrderOnOneWorkerThread) {
  load();
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 50; i++) {
    // One Call per statement, each on the heap, so the growing vector does not move an object
    // whose address the module already has.
    calls.push_back(std::make_unique<Call>());
    sql->Query(on_result, calls.back().get(), 1, "INSERT INTO Users SET Name=?, Timezone=#",
               ("order" + std::to_string(i)).c_str(), i);
  }
  for (auto &c : calls) ASSERT_TRUE(c->wait());
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_EQ(calls[i]->err, 0);
    EXPECT_EQ(calls[i]->thread, calls[0]->thread);
    // Insert ids grow in queue order.
    if (i) {
      EXPECT_GT(calls[i]->insert_id, calls[i - 1]->insert_id);
    }
    // Reads the row back by the reported id, which ties each id to the statement that made it;
    // growing ids alone would not show that.
    EXPECT_EQ(db().scalar("SELECT Timezone FROM Users WHERE UserID=" +
                          std::to_string(calls[i]->insert_id)),
              std::to_string(i));
  }
  EXPECT_NE(calls[0]->thread, std::this_thread::get_id());
}

TEST_F(Sql, QueryFromAResultFunctionIsQueuedBehind) {
  load();
  // Two statements are queued here but three results are expected: on_requeue queues the third
  // from the module's own thread, so Query must not wait there for results that same thread has to
  // deliver.
  sql->Query(on_requeue, reinterpret_cast<void *>(intptr_t{1}), 1, "SELECT 1");
  sql->Query(on_order, reinterpret_cast<void *>(intptr_t{2}), 1, "SELECT 2");
  auto seen = order.wait(3);
  EXPECT_EQ(seen, (std::vector<std::pair<intptr_t, int>>{{1, 0}, {2, 0}, {99, 0}}));
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE Name='requeued'"), "1");
}

TEST_F(Sql, FailedStatementIsLoggedAndNotifiedOnlyWhenAsked) {
  load();
  wait_connected();
  sql->Query(on_order, reinterpret_cast<void *>(intptr_t{1}), 0, "SELEC 1");
  sql->Query(on_order, reinterpret_cast<void *>(intptr_t{2}), 1, "SELEC 2");
  sql->Query(on_order, reinterpret_cast<void *>(intptr_t{3}), 1, "SELECT 3");
  // Waits for two results, not three: statement 1 was queued with 0, so its failure is logged
  // without calling on_order. 1064 is the server's syntax error.
  auto seen = order.wait(2);
  EXPECT_EQ(seen, (std::vector<std::pair<intptr_t, int>>{{2, 1064}, {3, 0}}));
  auto lines = wait_line("SELEC 2");
  int errors = 0;
  for (auto &l : lines)
    if (l.rfind("BW <sql> error in query: ", 0) == 0) errors++;
  // Both failures are logged, whether or not a result was asked for.
  EXPECT_EQ(errors, 2);
}

TEST_F(Sql, MissingSettingFailsTheLoad) {
  for (const char *key : {"HostName", "UserName", "Password", "DataBase"}) {
    std::string conf;
    // Writes the settings except the one under test. The value x can stand for all of them, as the
    // load has to fail before any connection is tried.
    for (const char *k : {"HostName", "UserName", "Password", "DataBase"})
      if (std::string(k) != key) conf += std::string("SQL:") + k + " = x\n";
    env = std::make_unique<testenv::Env>(
        std::vector<std::pair<std::string, std::string>>{{"conf/global.conf", conf}});
    for (const char *m : stacks::kConfig) ASSERT_EQ(env->load(m), 0) << m;
    EXPECT_NE(env->load("sql"), 0) << key;
    EXPECT_EQ(env->mm->GetInterface(I_SQL), nullptr);
    // Compares the whole list, so a second message, such as a connection attempt, would fail the
    // test as well.
    EXPECT_EQ(env->lines("<sql>"), std::vector<std::string>{"BI <sql> SQL information missing."})
        << key;
    env.reset();
  }
}

TEST_F(Sql, LostDatabaseFailsOneRequestThenReconnects) {
  load();
  wait_connected();
  EXPECT_EQ(run("SELECT 1")->err, 0);
  db().stop();

  // With the server down the module cannot reconnect either, so this statement is given up with an
  // error instead of being held back.
  auto failed = run("SELECT Name FROM Users");
  EXPECT_NE(failed->err, 0);
  EXPECT_FALSE(failed->has_res);
  auto lines = wait_line("<sql> Attempt to reestablish database connection failed.");
  // Still 1 after the failed attempt; 0 is what RequestsWaitForTheFirstConnection sees while no
  // connection has been made yet.
  EXPECT_EQ(sql->GetStatus(), 1);

  db().start();
  // This statement prompts the reconnect and then runs on the new connection, so it succeeds
  // without a second try by the caller.
  auto ok = run("INSERT INTO Users SET Name=?, Password=?", "after", "pw");
  EXPECT_EQ(ok->err, 0);
  for (auto &l : wait_line("<sql> Connection to database reestablished.")) lines.push_back(l);
  EXPECT_EQ(db().scalar("SELECT Password FROM Users WHERE Name='after'"), "pw");
  expect_no_password(lines);
}

TEST_F(Sql, ConnectionLostUnderABacklogIsRestoredForTheWaitingRequest) {
  load();
  wait_connected();
  // Keeps the result thread inside on_gate while the server is restarted.
  sql->Query(on_gate, nullptr, 1, "SELECT 1");
  ASSERT_TRUE(gate.wait_entered());
  // A result function that waits holds no connection: the next statement runs meanwhile.
  sql->Query(nullptr, nullptr, 1, "INSERT INTO Users SET Name=?, Password=?", "first", "pw");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Watched in the database, because the statement has no result function and the result thread is
  // held at the gate.
  while (db().scalar("SELECT COUNT(*) FROM Users WHERE Name='first'") != "1" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE Name='first'"), "1");
  // After the restart the module's connection is dead but the server can be reached again. The
  // next statement has to survive that without an error, unlike in the test above, where the
  // server stays down.
  db().stop();
  db().start();
  auto behind = std::make_unique<Call>();
  sql->Query(on_result, behind.get(), 1, "INSERT INTO Users SET Name=?, Password=?", "queued",
             "pw");
  gate.open();
  ASSERT_TRUE(behind->wait());
  EXPECT_EQ(behind->err, 0);
  auto lines = wait_line("<sql> Connection to database reestablished.");
  for (auto &l : lines) EXPECT_EQ(l.find("error in query"), std::string::npos) << l;
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE Name='queued'"), "1");
}

TEST_F(Sql, RequestsWaitForTheFirstConnection) {
  // Stopped before the load, so the module starts with no connection at all and has to keep the
  // statements queued.
  db().stop();
  load("RetryDelay = 1\n");
  std::vector<std::string> lines = wait_line("<sql> connect failed: ");
  EXPECT_EQ(sql->GetStatus(), 0);
  for (int i = 0; i < 5; i++)
    sql->Query(on_order, reinterpret_cast<void *>(intptr_t{i}), 1,
               "INSERT INTO Users SET Name=?, Timezone=#", ("early" + std::to_string(i)).c_str(),
               i);
  db().start();
  auto seen = order.wait(5);
  EXPECT_EQ(seen, (std::vector<std::pair<intptr_t, int>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
  EXPECT_EQ(sql->GetStatus(), 1);
  // UserID grows with each insert, so the list 0,1,2,3,4 shows that the waiting statements reached
  // the database in queue order, not just that their results came back that way.
  EXPECT_EQ(db().scalar("SELECT GROUP_CONCAT(Timezone ORDER BY UserID) FROM Users"), "0,1,2,3,4");
  for (auto &l : wait_line("<sql> connected")) lines.push_back(l);
  EXPECT_EQ(lines.at(0), "BI <sql> connecting to mysql db on " + db().host() + ", user " +
                             db().user() + ", db " + db().database());
  expect_no_password(lines);
}

TEST_F(Sql, UnloadRunsEveryQueuedRequest) {
  load();
  for (int i = 0; i < 300; i++)
    sql->Query(nullptr, nullptr, 1, "INSERT INTO Users SET Name=?, Timezone=#",
               ("drain" + std::to_string(i)).c_str(), i);
  sql = nullptr;
  unload_sql();
  // Counted right after the unload with no waiting, so all 300 must have run by the time
  // UnloadModule returns.
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE Name LIKE 'drain%'"), "300");
  EXPECT_EQ(env->mm->GetInterface(I_SQL), nullptr);
}

TEST_F(Sql, UnloadGivesUpOnAnUnreachableDatabase) {
  db().stop();
  // The retry delay of an hour is far longer than the time limit on the unload, so the unload has
  // to break into that wait; ShutdownTimeout is what lets it give up.
  load("RetryDelay = 3600\nShutdownTimeout = 1\n");
  wait_line("<sql> connect failed: ");
  for (int i = 0; i < 3; i++)
    sql->Query(on_order, reinterpret_cast<void *>(intptr_t{i}), 1, "SELECT #", i);
  sql->Query(nullptr, nullptr, 1, "SELECT 4");
  sql = nullptr;
  unload_sql();
  auto seen = order.wait(3);
  // Dropped statements still call their result functions, in queue order, with 2006, the client
  // library's "server has gone away".
  EXPECT_EQ(seen, (std::vector<std::pair<intptr_t, int>>{{0, 2006}, {1, 2006}, {2, 2006}}));
  auto lines = env->lines("<sql>");
  // Four and not three: the statement without a result function is dropped and counted too.
  EXPECT_EQ(lines.back(), "BW <sql> unload: 4 queued requests dropped");
}

// Statements of one key in the order queued, over a pool: each checks that every one
// before it has run (Timezone counts them) and counts a miss in IP otherwise.
TEST_F(Sql, PoolRunsTheStatementsOfOneKeyInQueueOrder) {
  load("RetryDelay = 1\nConnections = 4\n");
  constexpr int keys = 6, per_key = 30;
  for (int k = 0; k < keys; k++)
    db().exec("INSERT INTO Users SET Name='key" + std::to_string(k) + "', Timezone=0, IP=0");
  std::vector<std::string> names;
  for (int k = 0; k < keys; k++) names.push_back("key" + std::to_string(k));
  // The keys take turns, so statements of different keys are ready side by side. IP is assigned
  // before Timezone, and MariaDB assigns from left to right, so the comparison sees the count
  // before this statement raises it.
  for (int i = 0; i < per_key; i++)
    for (int k = 0; k < keys; k++)
      sql->QueryKey(names[static_cast<size_t>(k)].c_str(), on_order,
                    reinterpret_cast<void *>(intptr_t{k * 1000 + i}), 1,
                    "UPDATE Users SET IP=IP+(Timezone<>#), Timezone=Timezone+1 WHERE Name=?", i,
                    names[static_cast<size_t>(k)].c_str());
  auto seen = order.wait(keys * per_key);
  ASSERT_EQ(seen.size(), size_t{keys * per_key});
  std::vector<int> next(keys, 0);
  for (auto &[clos, err] : seen) {
    EXPECT_EQ(err, 0);
    // Takes the closure apart again: 2017 is statement 17 of key 2. This works while per_key stays
    // at or below 1000.
    int k = static_cast<int>(clos / 1000), i = static_cast<int>(clos % 1000);
    // Results of different keys may mix freely; within one key they have to count up from 0
    // without a gap.
    EXPECT_EQ(i, next[static_cast<size_t>(k)]) << "result of key " << k << " out of order";
    next[static_cast<size_t>(k)] = i + 1;
  }
  // 30/0 for each key: all thirty updates ran, and none found the count different from its own
  // number.
  EXPECT_EQ(db().scalar("SELECT GROUP_CONCAT(CONCAT(Timezone, '/', IP) ORDER BY Name) FROM Users"),
            "30/0,30/0,30/0,30/0,30/0,30/0");
}

// Each result function sees the insert id of its own statement, not of whichever
// connection inserted last.
TEST_F(Sql, PoolGivesEachResultItsOwnInsertId) {
  load("RetryDelay = 1\nConnections = 4\n");
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 40; i++) {
    std::string name = "id" + std::to_string(i);
    calls.push_back(std::make_unique<Call>());
    sql->QueryKey(name.c_str(), on_result, calls.back().get(), 1,
                  "INSERT INTO Users SET Name=?, Timezone=#", name.c_str(), i);
  }
  for (size_t i = 0; i < calls.size(); i++) {
    ASSERT_TRUE(calls[i]->wait());
    EXPECT_EQ(calls[i]->err, 0);
    // An id taken from another connection would lead to another statement's row, and its Timezone
    // would not be i.
    EXPECT_EQ(db().scalar("SELECT Timezone FROM Users WHERE UserID=" +
                          std::to_string(calls[i]->insert_id)),
              std::to_string(i));
    // Every result function on the one result thread.
    EXPECT_EQ(calls[i]->thread, calls[0]->thread);
  }
}

// A statement held inside the database (a named lock the test owns) holds its key and
// any statement without a key, but not the other keys.
TEST_F(Sql, PoolRunsOtherKeysBesideAHeldOneAndAnUnkeyedQueryAfterAll) {
  load("RetryDelay = 1\nConnections = 4\n");
  // Every connection made, so that each statement below finds a worker free.
  wait_line("<sql> connected", 4);
  ASSERT_EQ(db().scalar("SELECT GET_LOCK('pool_gate', 0)"), "1");
  auto held = std::make_unique<Call>();
  auto after_held = std::make_unique<Call>();
  auto beside = std::make_unique<Call>();
  auto count = std::make_unique<Call>();
  auto later = std::make_unique<Call>();
  // Waits on the lock taken above and so keeps key "a" and one connection busy until the test
  // releases it.
  sql->QueryKey("a", on_result, held.get(), 1, "SELECT GET_LOCK('pool_gate', 60)");
  sql->QueryKey("a", on_result, after_held.get(), 1, "INSERT INTO Users SET Name='after_held'");
  sql->QueryKey("b", on_result, beside.get(), 1, "INSERT INTO Users SET Name='beside'");
  // Without a key it has to wait for all four statements' worth of order around it: those queued
  // before it finish first, and "later" may not start until it is done.
  sql->Query(on_result, count.get(), 1, "SELECT COUNT(*) FROM Users");
  sql->QueryKey("c", on_result, later.get(), 1, "INSERT INTO Users SET Name='later'");
  ASSERT_TRUE(beside->wait());
  EXPECT_EQ(beside->err, 0);
  // Queued before "beside" and behind the held statement of its key.
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE Name IN ('after_held', 'later')"), "0");
  {
    // The result may arrive at a time the test does not control, so done is read under the mutex
    // here instead of through wait().
    std::lock_guard<std::mutex> g(held->m);
    EXPECT_FALSE(held->done);
  }
  ASSERT_EQ(db().scalar("SELECT RELEASE_LOCK('pool_gate')"), "1");
  for (Call *c : {held.get(), after_held.get(), count.get(), later.get()}) {
    ASSERT_TRUE(c->wait());
    EXPECT_EQ(c->err, 0);
  }
  ASSERT_EQ(count->rows.size(), 1u);
  // after_held and beside are in the table and later is not, which places the unkeyed count
  // exactly between them.
  EXPECT_EQ(count->rows[0], (Row{"2"}));
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users"), "3");
  ASSERT_EQ(held->rows.size(), 1u);
  // GET_LOCK returns 1 when it gets the lock and 0 when its 60 seconds run out, so the statement
  // really waited for the release.
  EXPECT_EQ(held->rows[0], (Row{"1"}));
}

// A TCP port on 127.0.0.1 that refuses connections while the object lives: bound, never
// listening.
struct RefusingPort {
  RefusingPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    port = ntohs(a.sin_port);
  }
  // Keeping the socket bound keeps the port taken, so no other process can start listening on it
  // while a test counts on the refusal.
  ~RefusingPort() { close(fd); }
  int fd, port;
};

std::string list_settings(const std::string &hosts) {
  return "[SQL]\nHostName = " + hosts + "\nUserName = " + db().user() +
         "\nPassword = " + db().password() + "\nDataBase = " + db().database() +
         "\nRetryDelay = 1\n";
}

std::string entry(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

TEST_F(Sql, HostListSkipsANodeThatRefusesAndNamesBoth) {
  RefusingPort dead;
  // The blanks around the entries are part of the test: they must not end up in a host name.
  load_conf(list_settings(" " + entry(dead.port) + " , " + entry(db().port())));
  auto lines = wait_line("<sql> connected to " + entry(db().port()));
  // The server answers with its own port, which shows which node of the list the connection really
  // reached.
  auto c = run("SELECT @@port");
  ASSERT_EQ(c->rows.size(), 1u);
  EXPECT_EQ(c->rows[0], (Row{std::to_string(db().port())}));
  int refused = 0;
  for (auto &l : lines)
    if (l.rfind("BW <sql> " + entry(dead.port) + " unreachable: ", 0) == 0) refused++;
  EXPECT_EQ(refused, 1);
  expect_no_password(lines);
}

TEST_F(Sql, HostListOfNodesThatAllRefuseIsRetriedAsOneServer) {
  RefusingPort a, b;
  // No node of this list ever answers, so the short timeout keeps the unload in TearDown from
  // waiting long for a connection.
  load_conf(list_settings(entry(a.port) + "," + entry(b.port)) + "ShutdownTimeout = 1\n");
  auto lines = wait_line("<sql> connect failed: no node of the list is usable", 2);
  // At least four, as a third round may already have begun when the second failure line is read.
  int refused = 0;
  for (auto &l : lines)
    if (l.find(" unreachable: ") != std::string::npos) refused++;
  // Two full rounds of the list, one line per node each.
  EXPECT_GE(refused, 4);
  EXPECT_EQ(sql->GetStatus(), 0);
}

// The node in use is killed under statements of several keys: every statement queued
// afterwards runs on the next node, and every connection follows it there.
TEST_F(Sql, EveryConnectionMovesToTheNextNodeWhenTheNodeInUseDies) {
  PrivateMariaDb second;
  // One password for both, as a cluster's nodes share their users.
  second.exec("SET PASSWORD = PASSWORD('" + db().password() + "')");
  load_conf(list_settings(entry(db().port()) + "," + entry(second.port())) + "Connections = 4\n");
  // All four connections must be on the first node before it is killed; one made later would go to
  // the second node without having moved.
  wait_line("<sql> connected to " + entry(db().port()), 4);
  db().kill();
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 12; i++) {
    std::string name = "moved" + std::to_string(i);
    calls.push_back(std::make_unique<Call>());
    // @@port is evaluated by the server that runs the insert, so each row records which node took
    // it.
    sql->QueryKey(name.c_str(), on_result, calls.back().get(), 1,
                  "INSERT INTO Users SET Name=?, Timezone=@@port", name.c_str());
  }
  for (auto &c : calls) {
    ASSERT_TRUE(c->wait());
    EXPECT_EQ(c->err, 0);
  }
  EXPECT_EQ(second.scalar("SELECT COUNT(*) FROM Users WHERE Name LIKE 'moved%' AND Timezone=" +
                          std::to_string(second.port())),
            "12");
  // A connection moves when it next takes a statement, and which one takes which is the
  // pool's choice: on a busy machine one may have taken none of the twelve. Statements go
  // until every connection has moved (each round gives an idle one its turn).
  std::vector<std::string> lines;
  // Counts connections that reached the second node, over all lines collected so far. The loop
  // below adds new lines before each count.
  auto moved = [&] {
    int n = 0;
    for (auto &l : lines)
      if (l.find("<sql> connected to " + entry(second.port())) != std::string::npos) n++;
    return n;
  };
  for (int round = 0; round < 200; round++) {
    for (auto &l : env->lines("<sql>")) lines.push_back(l);
    if (moved() >= 4) break;
    std::vector<std::unique_ptr<Call>> probes;
    for (int i = 0; i < 8; i++) {
      probes.push_back(std::make_unique<Call>());
      // A key of its own for each probe, such as "probe3.5", lets the eight run beside each other;
      // with a shared key they would run one after another and could all land on one connection.
      std::string key = "probe" + std::to_string(round) + "." + std::to_string(i);
      sql->QueryKey(key.c_str(), on_result, probes.back().get(), 1, "SELECT @@port");
    }
    // The round's Calls are destroyed with the vector, so each result has to be in before the next
    // round starts.
    for (auto &c : probes) ASSERT_TRUE(c->wait());
  }
  // Exactly four: more would mean that a connection was made a second time on the second node.
  EXPECT_EQ(moved(), 4);
  int gone = 0;
  for (auto &l : lines)
    if (l.rfind("BW <sql> " + entry(db().port()) + " unreachable: ", 0) == 0) gone++;
  EXPECT_GE(gone, 1);
  // The first node back: the connections stay where they are.
  db().start();
  calls.clear();
  for (int i = 0; i < 8; i++) {
    calls.push_back(std::make_unique<Call>());
    sql->QueryKey(std::to_string(i).c_str(), on_result, calls.back().get(), 1, "SELECT @@port");
  }
  for (auto &c : calls) {
    ASSERT_TRUE(c->wait());
    ASSERT_EQ(c->rows.size(), 1u);
    // With the first node listed first and running again, an answer from it would mean that a
    // connection had gone back.
    EXPECT_EQ(c->rows[0], (Row{std::to_string(second.port())}));
  }
  // Before the second server goes.
  testenv::within_limit("the unload", [this] { env.reset(); });
}

// Statements ready together go out in round trips of at most BatchSize, in queue order,
// and each result is its own statement's: its rows, its insert id.
TEST_F(Sql, BatchesKeepQueueOrderAndEachStatementsOwnResult) {
  load_batches();
  hold();
  start_general_log();
  // Read after hold() and before anything is queued, so the difference at the end covers this
  // test's inserts alone.
  int inserts0 = com_insert();
  constexpr int n = 24;
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < n; i++) {
    // Four keys, each several times over.
    std::string key = "k" + std::to_string(i % 4), name = "batch" + std::to_string(i);
    calls.push_back(std::make_unique<Call>());
    // Statements 5, 11, 17 and 23 are counts and the other twenty are inserts. The counts must
    // give 5, 10, 15 and 20, which holds only if every earlier insert has run and no later one
    // has.
    if (i % 6 == 5)
      sql->QueryKey(key.c_str(), on_result, calls.back().get(), 1,
                    "SELECT COUNT(*) FROM Users WHERE Name LIKE 'batch%'");
    else
      sql->QueryKey(key.c_str(), on_result, calls.back().get(), 1,
                    "INSERT INTO Users SET Name=?, Timezone=#", name.c_str(), i);
  }
  release();
  int inserted = 0;
  for (int i = 0; i < n; i++) {
    Call &c = *calls[static_cast<size_t>(i)];
    ASSERT_TRUE(c.wait());
    EXPECT_EQ(c.err, 0) << i;
    // After the held statement, whose result nobody waits for.
    EXPECT_EQ(c.ran, i);
    if (i % 6 == 5) {
      ASSERT_EQ(c.rows.size(), 1u);
      EXPECT_EQ(c.rows[0], (Row{std::to_string(inserted)})) << "count at " << i;
    } else {
      EXPECT_FALSE(c.has_res);
      // Several inserts share one round trip, so each id is followed to its row to see that it
      // belongs to this statement and not to the last one of the batch.
      EXPECT_EQ(
          db().scalar("SELECT Timezone FROM Users WHERE UserID=" + std::to_string(c.insert_id)),
          std::to_string(i));
      inserted++;
    }
  }
  // The database counts each statement of a round trip as one.
  EXPECT_EQ(com_insert() - inserts0, inserted);
  auto trips = round_trips("batch");
  // 24 statements at no more than 16 a trip make 16 and 8. The hold is what makes this exact:
  // without it the first ones would leave before the rest were queued.
  ASSERT_EQ(trips.size(), 2u);
  EXPECT_EQ(trips[0].size(), 16u);
  EXPECT_EQ(trips[1].size(), 8u);
  EXPECT_EQ(trips[0].at(0), "INSERT INTO Users SET Name='batch0', Timezone=0");
  EXPECT_EQ(trips[1].back(), "SELECT COUNT(*) FROM Users WHERE Name LIKE 'batch%'");
}

// The database stops a round trip at a statement that fails: that one reports its error,
// and those after it run on their own and report their own results.
TEST_F(Sql, StatementsAfterAFailedOneInABatchStillRun) {
  load_batches();
  // Takes the name in advance, so the second statement of the batch fails with 1062, a duplicate
  // entry.
  db().exec("INSERT INTO Users SET Name='taken', Timezone=99");
  hold();
  start_general_log();
  auto before = std::make_unique<Call>(), dup = std::make_unique<Call>(),
       after = std::make_unique<Call>(), count = std::make_unique<Call>();
  sql->QueryKey("a", on_result, before.get(), 1, "INSERT INTO Users SET Name='first', Timezone=1");
  sql->QueryKey("b", on_result, dup.get(), 1, "INSERT INTO Users SET Name='taken', Timezone=2");
  sql->QueryKey("c", on_result, after.get(), 1, "INSERT INTO Users SET Name='third', Timezone=3");
  sql->QueryKey("d", on_result, count.get(), 1, "SELECT COUNT(*) FROM Users WHERE Timezone<>0");
  release();
  for (Call *c : {before.get(), dup.get(), after.get(), count.get()}) ASSERT_TRUE(c->wait());
  EXPECT_EQ(before->err, 0);
  EXPECT_EQ(dup->err, 1062);
  EXPECT_EQ(after->err, 0);
  EXPECT_EQ(count->err, 0);
  EXPECT_EQ((std::vector<int>{before->ran, dup->ran, after->ran, count->ran}),
            (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(
      db().scalar("SELECT Timezone FROM Users WHERE UserID=" + std::to_string(before->insert_id)),
      "1");
  EXPECT_EQ(
      db().scalar("SELECT Timezone FROM Users WHERE UserID=" + std::to_string(after->insert_id)),
      "3");
  ASSERT_EQ(count->rows.size(), 1u);
  // Counts 'taken' with 99, 'first' with 1 and 'third' with 3. The failed insert added nothing,
  // and the insert after it had run before the count.
  EXPECT_EQ(count->rows[0], (Row{"3"}));
  EXPECT_EQ(db().scalar("SELECT GROUP_CONCAT(Timezone ORDER BY Timezone) FROM Users"), "1,3,99");
  // All four went out together; the two the database did not reach, again.
  auto trips = round_trips("Timezone");
  // A lower bound, because the SELECTs above mention Timezone too and are in the log; the batch is
  // still the first match, as they were sent after its results came in.
  ASSERT_GE(trips.size(), 2u);
  EXPECT_EQ(trips[0].size(), 4u);
  size_t third = 0;
  for (auto &t : trips)
    for (auto &s : t)
      if (s.find("'third'") != std::string::npos) third++;
  // Once in the full batch and once when it was sent again. The row itself exists once, as the
  // list 1,3,99 shows.
  EXPECT_EQ(third, 2u);
  int errors = 0;
  for (auto &l : wait_line("Duplicate entry"))
    if (l.rfind("BW <sql> error in query: Duplicate entry 'taken'", 0) == 0) errors++;
  EXPECT_EQ(errors, 1);
}

// The connection is cut while the database works on the middle statement of a round
// trip: the one before it keeps its result, the connection is made again, and the cut
// statement and the one after it run then. Every result function runs once.
TEST_F(Sql, ConnectionCutInTheMiddleOfABatch) {
  load_batches();
  // The connection behind db() now holds two locks. release() gives up held_worker only, so the
  // batch starts and then stops at its middle statement.
  ASSERT_EQ(db().scalar("SELECT GET_LOCK('mid_batch', 0)"), "1");
  hold();
  start_general_log();
  sql->QueryKey("a", on_order, reinterpret_cast<void *>(intptr_t{1}), 1,
                "INSERT INTO Users SET Name='before_cut'");
  sql->QueryKey("b", on_order, reinterpret_cast<void *>(intptr_t{2}), 1,
                "SELECT GET_LOCK('mid_batch', 60)");
  sql->QueryKey("c", on_order, reinterpret_cast<void *>(intptr_t{3}), 1,
                "INSERT INTO Users SET Name='after_cut'");
  release();
  wait_for_lock("mid_batch");
  auto id = db().admin_query(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' AND INFO LIKE "
      "'%mid_batch%'");
  ASSERT_EQ(id.size(), 1u);
  // Confirms that the first statement had finished before the cut, which is why it must not run
  // again afterwards.
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE Name='before_cut'"), "1");
  // Ends the module's connection from the server's side while the server itself keeps running, so
  // a reconnect can succeed at once.
  db().admin_exec("KILL CONNECTION " + id.at(0).at(0).value());
  // Released after the kill: the first attempt can no longer get the lock, while the repeated
  // statement finds it free and does not wait.
  ASSERT_EQ(db().scalar("SELECT RELEASE_LOCK('mid_batch')"), "1");
  // A statement with a known answer behind them, so that a doubled result would show.
  sql->QueryKey("d", on_order, reinterpret_cast<void *>(intptr_t{4}), 1, "SELECT 4");
  auto seen = order.wait(4);
  // Results arrive in order, and "d" was queued last, so a result reported twice would push it out
  // of the fourth place.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::pair<intptr_t, int>{1, 0}));
  // Cut before it could answer, it ran again on the new connection.
  EXPECT_EQ(seen[1], (std::pair<intptr_t, int>{2, 0}));
  EXPECT_EQ(seen[2], (std::pair<intptr_t, int>{3, 0}));
  EXPECT_EQ(seen[3], (std::pair<intptr_t, int>{4, 0}));
  wait_line("<sql> Connection to database reestablished.");
  EXPECT_EQ(db().scalar("SELECT GROUP_CONCAT(Name ORDER BY UserID) FROM Users"),
            "before_cut,after_cut");
  auto trips = round_trips("_cut");
  ASSERT_GE(trips.size(), 1u);
  // The middle statement does not contain the mark itself but travels in the same text, so it is
  // counted among the three.
  EXPECT_EQ(trips[0].size(), 3u);
}

// Batches or not, unload waits for every statement queued before it.
TEST_F(Sql, UnloadRunsEveryQueuedBatch) {
  load_batches();
  for (int i = 0; i < 300; i++) {
    std::string name = "drain" + std::to_string(i);
    sql->QueryKey(name.c_str(), nullptr, nullptr, 1, "INSERT INTO Users SET Name=?, Timezone=#",
                  name.c_str(), i);
  }
  sql = nullptr;
  unload_sql();
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE Name LIKE 'drain%'"), "300");
  // 0 + 1 + ... + 299 = 300 * 299 / 2 = 44850, so each statement ran with its own number, which
  // the count of 300 alone would not show.
  EXPECT_EQ(db().scalar("SELECT SUM(Timezone) FROM Users"), "44850");
}

}  // namespace
