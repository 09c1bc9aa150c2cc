// The six statements the server sends, run against db/schema.sql as it is.
#include "tests/support/mariadb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

PrivateMariaDb &db() {
  return PrivateMariaDb::shared();
}

// fill() takes its arguments in the order of the placeholders in these texts. For save_user that
// is squad, IP, machine id and timezone first, then name and password for the WHERE part.
const char *const load_zone =
    "SELECT ZoneID, Name, Password, ServerID FROM Zones WHERE ServerID=# LIMIT 1";
const char *const load_user = "SELECT UserID, Name, Password FROM Users WHERE Name=? LIMIT 1";
const char *const create_zone =
    "INSERT INTO Zones SET Name=?, Password=?, ServerID=#, ScoreID=#, GroupID=#, LastSeen=NOW()";
const char *const create_user =
    "INSERT INTO Users SET Name=?, Password=?, Squad=?, IP=#, MachineID=#, Timezone=#, "
    "LastSeen=NOW()";
// The password is part of the condition, so a save with a wrong one is no error: it changes no
// row, which only the row count shows.
const char *const save_zone =
    "UPDATE Zones SET Name=?, ScoreID=#, GroupID=#, LastSeen=NOW() WHERE ServerID=# AND "
    "Password=?";
const char *const save_user =
    "UPDATE Users SET Squad=?, IP=#, MachineID=#, Timezone=#, LastSeen=NOW() WHERE Name=? AND "
    "Password=?";

// An argument of a statement: text for "?", a 32-bit number for "#".
struct Arg {
  Arg(const std::string &t) : text(t), is_text(true) {}
  Arg(const char *t) : text(t), is_text(true) {}
  // The cast wraps negative numbers modulo 2^32, so -1 is sent as 4294967295. A literal 0 picks
  // this constructor, not the pointer one, because int is the exact match.
  Arg(int32_t n) : number(static_cast<uint32_t>(n)) {}
  std::string text;
  uint32_t number = 0;
  bool is_text = false;
};

// Fills the placeholders the way the server does: "?" a quoted, escaped text, "#" the
// unsigned decimal form of a 32-bit value.
std::string fill(const char *format, const std::vector<Arg> &args) {
  // Inserted text goes to out and is not scanned again, so a "?" or "#" inside an argument stays
  // as it is. The format is scanned without regard to SQL quotes, so a literal in it must not
  // contain either character.
  std::string out;
  size_t next = 0;
  for (const char *p = format; *p; p++) {
    if (*p != '?' && *p != '#') {
      out += *p;
      continue;
    }
    if (next >= args.size()) throw std::logic_error("too few arguments");
    const Arg &a = args[next++];
    // A number for "?" or a text for "#" is a mistake in the test, so it throws instead of sending
    // a wrong statement.
    if ((*p == '?') != a.is_text) throw std::logic_error("argument type");
    out += a.is_text ? db().quote(a.text) : std::to_string(a.number);
  }
  if (next != args.size()) throw std::logic_error("too many arguments");
  return out;
}

// ROW_COUNT() describes the previous statement of the same connection, so this has to directly
// follow the exec() it asks about.
uint64_t affected() {
  return std::stoull(db().scalar("SELECT ROW_COUNT()").value());
}

// The bytes from "from" up to but not including "to": range(1, 127) is 126 bytes, 0x01 to 0x7E.
std::string range(int from, int to) {
  std::string s;
  for (int b = from; b < to; b++) s += static_cast<char>(b);
  return s;
}

TEST(Schema, UserNamesAndPasswordsKeepEveryByte) {
  // Eight names of 32 bytes hold the bytes 0x01-0xFF; no two differ only in letter case.
  for (int from = 1; from < 256; from += 32) {
    // The last round starts at 225 and is cut at 256, which leaves 31 bytes.
    std::string name = range(from, std::min(from + 32, 256));
    // Passwords walk down while names walk up: from = 1 gives the bytes 223 to 254, from = 225
    // gives 1 to 30. Quote and backslash so turn up in both columns.
    std::string password = range(std::max(1, 256 - from - 32), 256 - from);
    db().exec(fill(create_user, {name, password, "sq", 1, 2, 3}));
    auto rows = db().query(fill(load_user, {name}));
    ASSERT_EQ(rows.size(), 1u) << "bytes from " << from;
    EXPECT_EQ(rows[0][1], name) << "bytes from " << from;
    EXPECT_EQ(rows[0][2], password) << "bytes from " << from;
  }
}

TEST(Schema, UserNamesIgnoreAsciiCaseOnly) {
  db().exec(fill(create_user, {"Bob", "pw", "", 0, 0, 0}));
  auto rows = db().query(fill(load_user, {"bOB"}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "Bob");
  // Names are unique without regard to ASCII case, so "bob" collides with the stored "Bob".
  EXPECT_THROW(db().exec(fill(create_user, {"bob", "other", "", 0, 0, 0})), std::runtime_error);

  // Bytes that differ by 0x20 without being ASCII letters are different names.
  for (const auto &[a, b] : std::vector<std::pair<std::string, std::string>>{
           {"x\xC9", "x\xE9"}, {"x[", "x{"}, {"x@", "x`"}, {"x\x01", "x!"}}) {
    // If the column treated the two names of a pair as equal, the second insert would throw. The
    // two passwords then show that each lookup finds its own row.
    db().exec(fill(create_user, {a, "pa", "", 0, 0, 0}));
    db().exec(fill(create_user, {b, "pb", "", 0, 0, 0}));
    EXPECT_EQ(db().query(fill(load_user, {a})).at(0)[2], "pa");
    EXPECT_EQ(db().query(fill(load_user, {b})).at(0)[2], "pb");
  }
}

TEST(Schema, TrailingBlanksMakeAnotherName) {
  db().exec(fill(create_user, {"Carl", "one", "", 0, 0, 0}));
  // A collation that ignores trailing blanks would reject this insert as a duplicate of "Carl".
  db().exec(fill(create_user, {"Carl ", "two", "", 0, 0, 0}));
  EXPECT_EQ(db().query(fill(load_user, {"Carl"})).at(0)[2], "one");
  EXPECT_EQ(db().query(fill(load_user, {"Carl "})).at(0)[2], "two");
  EXPECT_TRUE(db().query(fill(load_user, {"Carl  "})).empty());
}

TEST(Schema, UserSaveNeedsTheExactPassword) {
  db().exec(fill(create_user, {"Dora", "Secret", "", 0, 0, 0}));
  // "dora" finds Dora because names ignore case, but "secret" is not "Secret", so no row matches.
  db().exec(fill(save_user, {"squad", 7, 8, 9, "dora", "secret"}));
  EXPECT_EQ(affected(), 0u);
  db().exec(fill(save_user, {"squad", 7, 8, -1, "dora", "Secret"}));
  EXPECT_EQ(affected(), 1u);
  auto rows = db().query(
      "SELECT Squad, IP, MachineID, Timezone, LastSeen IS NOT NULL FROM Users "
      "WHERE Name='Dora'");
  ASSERT_EQ(rows.size(), 1u);
  // LastSeen is compared only as "is not null", which keeps the clock out of the expected row. The
  // timezone sent as -1 comes back as 4294967295.
  EXPECT_EQ(rows[0], (PrivateMariaDb::Row{"squad", "7", "8", "4294967295", "1"}));
}

TEST(Schema, NumbersAreUnsigned32Bit) {
  db().exec(fill(create_user, {"Eve", "pw", "", -1, -2, -1}));
  auto rows = db().query("SELECT IP, MachineID, Timezone FROM Users WHERE Name='Eve'");
  ASSERT_EQ(rows.size(), 1u);
  // A signed 32-bit column ends at 2147483647 and could not return these values; -2 becomes 2^32 -
  // 2 = 4294967294.
  EXPECT_EQ(rows[0], (PrivateMariaDb::Row{"4294967295", "4294967294", "4294967295"}));
}

TEST(Schema, NullPasswordLoadsAsNull) {
  db().exec("INSERT INTO Users SET Name='Nopass', Password=NULL");
  auto rows = db().query(fill(load_user, {"nopass"}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "Nopass");
  EXPECT_EQ(rows[0][2], std::nullopt);
}

TEST(Schema, ZonesRoundTripAndServerIdIsUnique) {
  std::string name = range(1, 127);
  std::string password = range(224, 256);
  db().exec(fill(create_zone, {name, password, -5, 11, 12}));
  auto rows = db().query(fill(load_zone, {-5}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0][0], std::nullopt);
  EXPECT_EQ(rows[0][1], name);
  EXPECT_EQ(rows[0][2], password);
  // -5 is stored as 2^32 - 5 = 4294967291, and the same -5 finds it again, since both statements
  // pass through the same conversion.
  EXPECT_EQ(rows[0][3], "4294967291");
  // The name differs, so it is the repeated ServerID that makes this fail.
  EXPECT_THROW(db().exec(fill(create_zone, {"again", "pw", -5, 0, 0})), std::runtime_error);
  EXPECT_TRUE(db().query(fill(load_zone, {77})).empty());
}

TEST(Schema, ZoneSaveNeedsTheExactPassword) {
  db().exec(fill(create_zone, {"Zone", "Pass", 300, 1, 2}));
  db().exec(fill(save_zone, {"Renamed", 5, 6, 300, "pass"}));
  EXPECT_EQ(affected(), 0u);
  db().exec(fill(save_zone, {"Renamed", 5, 6, 300, "Pass"}));
  EXPECT_EQ(affected(), 1u);
  auto rows = db().query(
      "SELECT Name, ScoreID, GroupID, LastSeen IS NOT NULL FROM Zones WHERE ServerID=300");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (PrivateMariaDb::Row{"Renamed", "5", "6", "1"}));
}

// A file that cannot be opened yields an empty string, not an error, so callers have to notice
// that themselves.
std::string schema() {
  std::ifstream in(SOURCE_DIR "/db/schema.sql");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Schema, ApplyingTheSchemaAgainKeepsRows) {
  db().exec(fill(create_user, {"Frank", "pw", "", 0, 0, 0}));
  std::string sql = schema();
  ASSERT_FALSE(sql.empty());
  db().exec(sql);
  EXPECT_EQ(db().query(fill(load_user, {"frank"})).size(), 1u);
}

std::string column_type(const std::string &table, const std::string &column) {
  return db()
      .scalar(
          "SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() "
          "AND TABLE_NAME=" +
          db().quote(table) + " AND COLUMN_NAME=" + db().quote(column))
      .value_or("");
}

// Tables made when passwords held 32 bytes at most are widened in place, twice over.
TEST(Schema, NarrowPasswordColumnsAreWidenedKeepingRows) {
  // Puts the columns back to their narrow form, which the first round below widens again.
  db().exec(
      "ALTER TABLE Users MODIFY Password VARBINARY(32) NULL;"
      "ALTER TABLE Zones MODIFY Password VARBINARY(32) NULL");
  // Exactly 32 bytes, all above 0x7F: the widest value the narrow column holds, and one that a
  // text conversion would change.
  std::string pw = range(224, 256);
  db().exec(fill(create_user, {"Gwen", pw, "sq", 1, 2, 3}));
  db().exec(fill(create_zone, {"old zone", pw, 900, 1, 2}));
  // The first round alters the columns, the second runs the same script on columns that are
  // already wide; neither may touch the rows.
  for (int round = 0; round < 2; round++) {
    db().exec(schema());
    EXPECT_EQ(column_type("Users", "Password"), "varbinary(128)");
    EXPECT_EQ(column_type("Zones", "Password"), "varbinary(128)");
    auto user = db().query(fill(load_user, {"gwen"}));
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0][2], pw);
    auto zone = db().query(fill(load_zone, {900}));
    ASSERT_EQ(zone.size(), 1u);
    EXPECT_EQ(zone[0][2], pw);
  }
  // 31 characters of prefix and 70 of filler make 101 bytes, too long for the old 32 and within
  // the new 128.
  std::string hash = "$argon2id$v=19$m=65536,t=2,p=1$" + std::string(70, 'h');
  db().exec(fill(create_user, {"Hash", hash, "", 0, 0, 0}));
  EXPECT_EQ(db().query(fill(load_user, {"hash"}))[0][2], hash);
}

}  // namespace
