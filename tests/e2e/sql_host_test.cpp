// SQL:HostName with one entry in the real biller: an entry's port (host:port) is the one
// connected to, as it is for the entries of a list; without one, SQL:Port or else the
// client library's default port (MYSQL_TCP_PORT here, the shared test server's) is used.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "proto/protocol.h"
#include "tests/support/biller_fixture.h"

namespace {

using namespace bproto;
using namespace e2e;

// Waits until the server has the zone's row; false when the bound passes first.
bool has_zone(PrivateMariaDb &server, uint32_t serverid) {
  const std::string sql = "SELECT 1 FROM Zones WHERE ServerID = " + std::to_string(serverid);
  for (int waited = 0; !server.scalar(sql); waited += 10) {
    if (waited >= WAIT_MS) return false;
    usleep(10000);
  }
  return true;
}

TEST(SqlHost, OneEntryConnectsToItsPortOrElseToSqlPortOrTheDefault) {
  // The shared server holds the default port (MYSQL_TCP_PORT), so the other one is
  // reached only through a port the configuration names.
  PrivateMariaDb &shared = db();
  PrivateMariaDb other;
  ASSERT_NE(other.port(), shared.port());
  const std::string otherport = std::to_string(other.port());
  struct Case {
    const char *what;
    std::string hostname;
    std::string extra;
    PrivateMariaDb *reached;
  };
  const Case cases[] = {
      {"host:port", "127.0.0.1:" + otherport, "", &other},
      {"host:port before SQL:Port", "127.0.0.1:" + otherport,
       "Port = " + std::to_string(shared.port() == 1 ? 2 : 1) + "\n", &other},
      {"a host and SQL:Port", "127.0.0.1", "Port = " + otherport + "\n", &other},
      {"a host alone: the default port", "127.0.0.1", "", &shared},
  };
  uint32_t serverid = 900;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    serverid++;
    PrivateMariaDb &to = *c.reached;
    to.exec("DELETE FROM Zones WHERE ServerID = " + std::to_string(serverid));
    BillerFixture b("[SQL]\nHostName = " + c.hostname + "\nUserName = " + to.user() +
                    "\nPassword = " + to.password() + "\nDataBase = " + to.database() + "\n" +
                    c.extra);
    ASSERT_TRUE(b.start()) << last_lines(b.proc->out(), 10);
    auto z = b.zone(serverid);
    ASSERT_TRUE(z);
    EXPECT_TRUE(has_zone(to, serverid)) << "the new zone's row is not where it was sent";
    EXPECT_EQ(b.stop(), 1);
    EXPECT_EQ(b.sanitizer_report(), "");
  }
}

}  // namespace
