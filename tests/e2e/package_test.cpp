// The Debian package: built with cpack from this build, unpacked into a scratch root,
// its binary started there with its own configuration against the private MariaDB, and
// a zone logged in; its unit checked by systemd-analyze where that is present.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/biller_fixture.h"
#include "tests/support/http_get.h"

namespace {

using e2e::WAIT_MS;

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every line that starts with key and sep gets the value; false when there is none.
bool set_value(std::string &conf, const std::string &key, const std::string &value,
               const std::string &sep = " = ") {
  std::istringstream in(conf);
  std::string out, line;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.rfind(key + sep, 0) == 0) {
      line = key + sep + value;
      found = true;
    }
    out += line + "\n";
  }
  conf = out;
  return found;
}

TEST(Package, BuildsInstallsAndServes) {
  TempDir dir;
  std::string out = dir.path() + "/out", root = dir.path() + "/root";
  Ran pack =
      run_program("/usr/bin/cpack", {"-G", "DEB", "--config", CPACK_CONFIG, "-B", out}, dir.path());
  ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
  std::string deb = out + "/biller_" DEB_VERSION "_" DEB_ARCH ".deb";
  ASSERT_EQ(access(deb.c_str(), R_OK), 0) << pack.out;

  Ran contents = run_program("/usr/bin/dpkg", {"--contents", deb}, dir.path());
  ASSERT_EQ(contents.status, 0) << contents.err;
  for (const char *path :
       {"./usr/sbin/biller", "./usr/include/biller/core/module.h",
        "./usr/include/biller/util/util.h", "./usr/include/biller/billing/player.h",
        "./usr/include/biller/registry/player.h", "./usr/include/biller/proto/text.h",
        "./usr/include/biller/accounts/password.h", "./usr/include/biller/messaging/text.h",
        "./usr/share/biller/schema.sql", "./etc/biller/global.conf", "./etc/biller/modules.conf",
        "./etc/biller/groupdef.conf", "./etc/biller/staff.conf",
        "./lib/systemd/system/biller.service"})
    EXPECT_NE(contents.out.find(std::string(" ") + path + "\n"), std::string::npos) << path;
  // Headers private to a module ship with none of them.
  for (const char *name : {"idmap.h", "_internal.h"})
    EXPECT_EQ(contents.out.find(name), std::string::npos) << name;

  Ran conffiles = run_program("/usr/bin/dpkg-deb", {"--info", deb, "conffiles"}, dir.path());
  EXPECT_EQ(conffiles.out,
            "/etc/biller/global.conf\n/etc/biller/modules.conf\n/etc/biller/groupdef.conf\n"
            "/etc/biller/staff.conf\n");
  Ran postinst = run_program("/usr/bin/dpkg-deb", {"--info", deb, "postinst"}, dir.path());
  EXPECT_NE(postinst.out.find("useradd --system"), std::string::npos);
  EXPECT_EQ(postinst.out.find("systemctl"), std::string::npos) << "the package starts nothing";
  dir.write("postinst", postinst.out);
  EXPECT_EQ(run_program("/bin/sh", {"-n", "postinst"}, dir.path()).status, 0);

  ASSERT_EQ(run_program("/usr/bin/dpkg", {"-x", deb, root}, dir.path()).status, 0);
  // A header's old path forwards to its new one, for the library modules written before.
  for (auto [old_path, new_path] : {std::pair{"billing/player.h", "registry/player.h"},
                                    {"messaging/text.h", "proto/text.h"},
                                    {"config/app.h", "util/linereader.h"}}) {
    std::string fwd = read_file(root + "/usr/include/biller/" + old_path);
    EXPECT_NE(fwd.find(std::string("#include \"") + new_path + "\"\n"), std::string::npos)
        << old_path << ": " << fwd;
  }
  // No secret ships: the operator sets the database password and group passwords.
  std::string global = read_file(root + "/etc/biller/global.conf");
  EXPECT_NE(global.find("\nPassword = change-me\n"), std::string::npos);
  EXPECT_EQ(read_file(root + "/etc/biller/staff.conf").find("\nsysop ="), std::string::npos);

  // The installed binary with the installed configuration, pointed at the test database.
  std::string db = e2e::db().sql_settings();
  auto setting = [&db](const std::string &key) {
    size_t at = db.find(key + " = ") + key.size() + 3;
    return db.substr(at, db.find('\n', at) - at);
  };
  int port = free_udp_port(), http = free_tcp_port();
  for (const char *key : {"UserName", "Password", "DataBase"})
    ASSERT_TRUE(set_value(global, key, setting(key))) << key;
  ASSERT_TRUE(set_value(global, "ServersPort", std::to_string(port)));
  ASSERT_TRUE(set_value(global, "AllowAllZones", "1"));
  ASSERT_TRUE(set_value(global, "Listen", "127.0.0.1:" + std::to_string(http)));
  std::string modules = read_file(root + "/etc/biller/modules.conf");
  ASSERT_NE(modules.find("\n; metrics\n"), std::string::npos);
  modules.replace(modules.find("\n; metrics\n"), 11, "\nmetrics\n");
  dir.write("run/conf/global.conf", global);
  dir.write("run/conf/modules.conf", modules);
  dir.write("run/conf/groupdef.conf", read_file(root + "/etc/biller/groupdef.conf"));
  dir.write("run/conf/staff.conf", read_file(root + "/etc/biller/staff.conf"));

  Process biller(root + "/usr/sbin/biller", dir.path() + "/run");
  ASSERT_TRUE(biller.wait_for_output("<billing> Listening for servers on port", WAIT_MS))
      << biller.out();
  ASSERT_TRUE(biller.wait_for_output("BI <sql> connected", WAIT_MS)) << biller.out();
  ZoneClient zone("127.0.0.1", port);
  EXPECT_EQ(zone.login_zone(601, "pkgpw", "packaged", WAIT_MS), bproto::LOGIN_NEW);
  EXPECT_EQ(zone.login_player("Installed", "pw", 1, WAIT_MS).code, bproto::LOGIN_NEW);
  HttpReply m = http_get(http, "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("\nbiller_players_online 1\n"), std::string::npos) << m.body;
  biller.send_signal(SIGTERM);
  EXPECT_EQ(biller.wait_exit(WAIT_MS * 2), 1);
  EXPECT_EQ(biller.err().find("Sanitizer"), std::string::npos) << biller.err();

  const char *analyze = "/usr/bin/systemd-analyze";
  if (access(analyze, X_OK) != 0) {
    GTEST_SKIP() << "no systemd-analyze here; the unit was not verified";
  }
  // The unit as installed, its program found in the scratch root.
  std::string unit = read_file(root + "/lib/systemd/system/biller.service");
  ASSERT_TRUE(set_value(unit, "ExecStart", root + "/usr/sbin/biller", "="));
  ASSERT_TRUE(set_value(unit, "ExecStartPre", root + "/usr/sbin/biller --check", "="));
  for (const char *line : {"\nUser=biller\n", "\nWorkingDirectory=/var/lib/biller\n",
                           "\nRestartForceExitStatus=2\n", "\nKillSignal=SIGTERM\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  dir.write("unit/biller.service", unit);
  Ran verify = run_program(analyze, {"verify", dir.path() + "/unit/biller.service"}, dir.path());
  EXPECT_EQ(verify.status, 0) << verify.err;
  // It reports what it ignores on standard error but still succeeds.
  EXPECT_EQ(verify.err, "");
}

}  // namespace
