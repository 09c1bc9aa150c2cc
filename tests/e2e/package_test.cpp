// The Debian packages: built with cpack from this build, unpacked into a scratch root,
// its binary started there with its own configuration against the private MariaDB, and
// a zone logged in; its unit checked by systemd-analyze where that is present. Then
// installed with dpkg into a copy-on-write view of this machine's root, where the
// maintainer scripts run as on a real machine: a setting written by ?bset kept across
// an upgrade that changes the shipped configuration, and nothing of the package left
// after the purge but the user. Lintian, where it is installed, finds nothing but
// what the packaging notes explain.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/biller_fixture.h"
#include "tests/support/http_get.h"

namespace {

using e2e::WAIT_MS;

// Reads the shipped files, edits copies of them in memory and uses the results to run the
// installed program. read_file returns a whole file as text, and set_value rewrites settings in
// that text. The test passes configuration through both before writing it below run, the directory
// the process is given, and later does the same with the unit file. Each stage needs the output of
// the one before it, so the assertions stop the test where going on would be pointless, while the
// expectations let it continue.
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
    // The separator is part of the match, so "Password" does not hit a longer key that begins with
    // it, and a line commented out with "; " is left alone.
    if (line.rfind(key + sep, 0) == 0) {
      line = key + sep + value;
      found = true;
    }
    // Every line gets a newline, even a last one that had none, so later searches for "\n...\n"
    // also work at the end of the text.
    out += line + "\n";
  }
  conf = out;
  return found;
}

// The two packages of this build, made once for the tests of this file.
struct Debs {
  TempDir dir;
  std::string server, dev, error;
};

const Debs &debs() {
  static std::unique_ptr<Debs> made = [] {
    auto d = std::make_unique<Debs>();
    std::string out = d->dir.path() + "/out";
    Ran pack = run_program("/usr/bin/cpack", {"-G", "DEB", "--config", CPACK_CONFIG, "-B", out},
                           d->dir.path());
    d->server = out + "/biller_" DEB_VERSION "_" DEB_ARCH ".deb";
    d->dev = out + "/biller-dev_" DEB_VERSION "_" DEB_ARCH ".deb";
    if (pack.status != 0 || access(d->server.c_str(), R_OK) != 0 ||
        access(d->dev.c_str(), R_OK) != 0)
      d->error = "cpack: " + pack.out + pack.err;
    return d;
  }();
  return *made;
}

TEST(Package, BuildsInstallsAndServes) {
  const Debs &debs = ::debs();
  ASSERT_EQ(debs.error, "");
  const std::string &deb = debs.server;
  TempDir dir;
  std::string root = dir.path() + "/root";

  Ran contents = run_program("/usr/bin/dpkg", {"--contents", deb}, dir.path());
  ASSERT_EQ(contents.status, 0) << contents.err;
  for (const char *path :
       {"./usr/sbin/biller", "./usr/share/biller/schema.sql",
        "./usr/share/biller/conf.example/global.conf",
        "./usr/share/biller/conf.example/modules.conf",
        "./usr/share/biller/conf.example/groupdef.conf",
        "./usr/share/biller/conf.example/staff.conf", "./lib/systemd/system/biller.service",
        "./usr/share/man/man8/biller.8.gz", "./usr/share/doc/biller/copyright",
        "./usr/share/doc/biller/changelog.Debian.gz"})
    EXPECT_NE(contents.out.find(std::string(" ") + path + "\n"), std::string::npos) << path;
  EXPECT_NE(contents.out.find(" ./usr/share/biller/biller-alerts.yml\n"), std::string::npos);
  // dpkg owns nothing the server or the operator writes: no conffile, nothing in /etc.
  EXPECT_EQ(contents.out.find(" ./etc/"), std::string::npos) << contents.out;
  EXPECT_EQ(contents.out.find(" ./usr/include/"), std::string::npos) << "headers are in -dev";
  Ran conffiles = run_program("/usr/bin/dpkg-deb", {"--info", deb, "conffiles"}, dir.path());
  EXPECT_NE(conffiles.status, 0) << conffiles.out;

  Ran dev = run_program("/usr/bin/dpkg", {"--contents", debs.dev}, dir.path());
  ASSERT_EQ(dev.status, 0) << dev.err;
  for (const char *path :
       {"./usr/include/biller/core/module.h", "./usr/include/biller/util/util.h",
        "./usr/include/biller/billing/player.h", "./usr/include/biller/registry/player.h",
        "./usr/include/biller/proto/text.h", "./usr/include/biller/accounts/password.h",
        "./usr/include/biller/messaging/text.h", "./usr/share/doc/biller-dev/copyright",
        "./usr/share/doc/biller-dev/changelog.Debian.gz"})
    EXPECT_NE(dev.out.find(std::string(" ") + path + "\n"), std::string::npos) << path;
  // Headers private to a module ship with none of them.
  for (const char *name : {"idmap.h", "_internal.h"})
    EXPECT_EQ(dev.out.find(name), std::string::npos) << name;
  Ran depends = run_program("/usr/bin/dpkg-deb", {"--field", debs.dev, "Depends"}, dir.path());
  EXPECT_EQ(depends.out, "biller (= " DEB_VERSION ")\n");

  for (const char *script : {"preinst", "postinst", "prerm", "postrm"}) {
    Ran text = run_program("/usr/bin/dpkg-deb", {"--info", deb, script}, dir.path());
    ASSERT_EQ(text.status, 0) << script << ": " << text.err;
    dir.write(script, text.out);
    EXPECT_EQ(run_program("/bin/sh", {"-n", script}, dir.path()).status, 0) << script;
  }

  ASSERT_EQ(run_program("/usr/bin/dpkg", {"-x", deb, root}, dir.path()).status, 0);
  std::string conf = root + "/usr/share/biller/conf.example/";
  std::string dev_root = dir.path() + "/dev";
  ASSERT_EQ(run_program("/usr/bin/dpkg", {"-x", debs.dev, dev_root}, dir.path()).status, 0);
  // A header's old path forwards to its new one, for the library modules written before.
  for (auto [old_path, new_path] : {std::pair{"billing/player.h", "registry/player.h"},
                                    {"messaging/text.h", "proto/text.h"},
                                    {"config/app.h", "util/linereader.h"}}) {
    std::string fwd = read_file(dev_root + "/usr/include/biller/" + old_path);
    EXPECT_NE(fwd.find(std::string("#include \"") + new_path + "\"\n"), std::string::npos)
        << old_path << ": " << fwd;
  }
  // No secret ships: the operator sets the database password and group passwords.
  std::string global = read_file(conf + "global.conf");
  EXPECT_NE(global.find("\nPassword = change-me\n"), std::string::npos);
  EXPECT_EQ(read_file(conf + "staff.conf").find("\nsysop ="), std::string::npos);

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
  std::string modules = read_file(conf + "modules.conf");
  ASSERT_NE(modules.find("\n; metrics\n"), std::string::npos);
  modules.replace(modules.find("\n; metrics\n"), 11, "\nmetrics\n");
  dir.write("run/conf/global.conf", global);
  dir.write("run/conf/modules.conf", modules);
  dir.write("run/conf/groupdef.conf", read_file(conf + "groupdef.conf"));
  dir.write("run/conf/staff.conf", read_file(conf + "staff.conf"));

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
  // Its Documentation= line names the manual page the package installs.
  Ran verify = run_program("/usr/bin/env",
                           {"MANPATH=" + root + "/usr/share/man", analyze, "verify",
                            dir.path() + "/unit/biller.service"},
                           dir.path());
  EXPECT_EQ(verify.status, 0) << verify.err;
  // It reports what it ignores on standard error but still succeeds.
  EXPECT_EQ(verify.err, "");
}

// A copy-on-write view of this machine's root: dpkg installs, upgrades and purges
// there with the maintainer scripts running as on a real machine (useradd,
// deb-systemd-helper, dpkg-maintscript-helper), and everything they change lands in
// upper/, which the test reads while no command runs. /tmp and /run are empty there,
// so systemd looks not to be running and no service is started.
class ScratchRoot {
 public:
  ScratchRoot() {
    for (const char *d : {"upper", "work", "merged", "pkgs"})
      std::filesystem::create_directories(dir.path() + "/" + d);
  }
  std::string upper(const std::string &rel = "") const { return dir.path() + "/upper/" + rel; }
  std::string pkgs() const { return dir.path() + "/pkgs"; }
  // Runs script with sh -e in the root, with the folder pkgs() as /mnt.
  Ran run(const std::string &script) const {
    static const char *mount_and_run =
        "set -e\n"
        "mount -t overlay overlay -o \"lowerdir=/,upperdir=$1,workdir=$2\" \"$3\"\n"
        "mount --bind /dev \"$3/dev\"\n"
        "mount -t proc proc \"$3/proc\"\n"
        "mount -t tmpfs tmpfs \"$3/tmp\"\n"
        "mount -t tmpfs tmpfs \"$3/run\"\n"
        "mount --bind \"$4\" \"$3/mnt\"\n"
        "exec chroot \"$3\" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/sh -ec "
        "\"$5\"\n";
    return run_program(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", mount_and_run, "sh", upper(),
         dir.path() + "/work", dir.path() + "/merged", pkgs(), script},
        dir.path());
  }
  // The paths below the root that the commands so far created (not changed or removed).
  std::vector<std::string> created() const {
    std::vector<std::string> paths;
    for (const auto &e : std::filesystem::recursive_directory_iterator(upper())) {
      struct stat st;
      std::string rel = std::filesystem::relative(e.path(), upper());
      if (lstat(e.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == 0)
        continue;  // a whiteout: removed
      if (lstat(("/" + rel).c_str(), &st) != 0) paths.push_back(rel);
    }
    return paths;
  }
  TempDir dir;
};

// The line of name in a file of name:field:... lines (passwd, group), or "".
std::string entry(const std::string &file, const std::string &name) {
  std::istringstream in(read_file(file));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line;
  return "";
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(Package, KeepsTheServersSettingsAcrossAnUpgradeAndPurgesClean) {
  if (geteuid() != 0) GTEST_SKIP() << "installing with dpkg needs root; not tried";
  const Debs &debs = ::debs();
  ASSERT_EQ(debs.error, "");
  ScratchRoot root;
  Ran probe = root.run("true");
  if (probe.status != 0)
    GTEST_SKIP() << "no scratch root here (a mount namespace with overlayfs): " << probe.err;
  std::filesystem::copy_file(debs.server, root.pkgs() + "/first.deb");

  Ran first = root.run("dpkg -i /mnt/first.deb </dev/null");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // The user, and the working configuration seeded from the example: the server's,
  // private to it (global.conf holds the database password), and dpkg's nowhere.
  std::string user = entry(root.upper("etc/passwd"), "biller");
  ASSERT_NE(user, "") << "no user biller";
  uid_t uid = static_cast<uid_t>(std::stoul(user.substr(user.find(":x:") + 3)));
  std::string conf = root.upper("var/lib/biller/conf/");
  struct stat st;
  ASSERT_EQ(lstat(conf.c_str(), &st), 0);
  ASSERT_TRUE(S_ISDIR(st.st_mode)) << "conf/ is not a folder of its own";
  for (const char *f : {"global.conf", "modules.conf", "groupdef.conf", "staff.conf"}) {
    ASSERT_EQ(lstat((conf + f).c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
    EXPECT_EQ(st.st_uid, uid) << f;
    EXPECT_EQ(read_file(conf + f), read_file(root.upper("usr/share/biller/conf.example/") + f))
        << f;
  }
  EXPECT_FALSE(exists(root.upper("etc/biller"))) << "/etc/biller holds nothing";
  const std::string wants = "etc/systemd/system/multi-user.target.wants/biller.service";
  EXPECT_FALSE(exists(root.upper(wants))) << "a first install enables nothing";

  // The operator enables the unit and points the configuration at the database.
  bool have_systemctl = access("/bin/systemctl", X_OK) == 0;
  if (have_systemctl) {
    Ran enable = root.run("systemctl enable biller.service");
    ASSERT_EQ(enable.status, 0) << enable.out << enable.err;
    ASSERT_TRUE(exists(root.upper(wants)));
  }
  std::string db = e2e::db().sql_settings();
  auto setting = [&db](const std::string &key) {
    size_t at = db.find(key + " = ") + key.size() + 3;
    return db.substr(at, db.find('\n', at) - at);
  };
  int port = free_udp_port();
  std::string global = read_file(conf + "global.conf");
  for (const char *key : {"UserName", "Password", "DataBase"})
    ASSERT_TRUE(set_value(global, key, setting(key))) << key;
  ASSERT_TRUE(set_value(global, "ServersPort", std::to_string(port)));
  ASSERT_TRUE(set_value(global, "AllowAllZones", "1"));
  std::string staff = read_file(conf + "staff.conf");
  ASSERT_NE(staff.find("[Global]\n"), std::string::npos);
  staff.replace(staff.find("[Global]\n"), 9, "[Global]\nUpgrader = sysop\n");
  std::ofstream(conf + "global.conf") << global;
  std::ofstream(conf + "staff.conf") << staff;

  // The installed server, in the folder the unit runs it in; staff set a permanent
  // setting, which the final save writes into the server's own global.conf.
  {
    Process biller(root.upper("usr/sbin/biller"), root.upper("var/lib/biller"));
    ASSERT_TRUE(biller.wait_for_output("<billing> Listening for servers on port", WAIT_MS))
        << biller.out();
    ASSERT_TRUE(biller.wait_for_output("BI <sql> connected", WAIT_MS)) << biller.out();
    ZoneClient zone("127.0.0.1", port);
    ASSERT_EQ(zone.login_zone(602, "pkgpw", "upgraded", WAIT_MS), bproto::LOGIN_NEW);
    ASSERT_EQ(zone.login_player("Upgrader", "pw", 1, WAIT_MS).code, bproto::LOGIN_NEW);
    EXPECT_EQ(e2e::run(zone, 1, "?bset Package:Kept=across upgrades"),
              "Set Package:Kept=across upgrades");
    biller.send_signal(SIGTERM);
    EXPECT_EQ(biller.wait_exit(WAIT_MS * 2), 1);
    EXPECT_EQ(biller.err().find("Sanitizer"), std::string::npos) << biller.err();
  }
  std::string written = read_file(conf + "global.conf");
  ASSERT_NE(written.find("\nPackage:Kept = across upgrades\n"), std::string::npos) << written;
  ASSERT_EQ(written.rfind(global, 0), 0u) << "the operator's lines changed";

  // The next release, whose shipped configuration changed: dpkg asks nothing (its
  // input is empty, so a question would fail the upgrade) and the server's files stay.
  Ran unpack = run_program("/usr/bin/dpkg-deb", {"-R", debs.server, "next"}, root.dir.path());
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  std::string control = read_file(root.dir.path() + "/next/DEBIAN/control");
  ASSERT_TRUE(set_value(control, "Version", DEB_VERSION "+next", ": "));
  std::ofstream(root.dir.path() + "/next/DEBIAN/control") << control;
  const std::string next_line = "; A line of the next release.\n";
  std::ofstream(root.dir.path() + "/next/usr/share/biller/conf.example/global.conf", std::ios::app)
      << next_line;
  Ran build =
      run_program("/usr/bin/dpkg-deb", {"-b", "next", root.pkgs() + "/next.deb"}, root.dir.path());
  ASSERT_EQ(build.status, 0) << build.out << build.err;
  Ran upgrade = root.run("dpkg -i /mnt/next.deb </dev/null");
  ASSERT_EQ(upgrade.status, 0) << upgrade.out << upgrade.err;
  EXPECT_EQ((upgrade.out + upgrade.err).find("Configuration file"), std::string::npos)
      << upgrade.out << upgrade.err;
  EXPECT_EQ(read_file(conf + "global.conf"), written);
  EXPECT_EQ(read_file(conf + "staff.conf"), staff);
  std::string example = read_file(root.upper("usr/share/biller/conf.example/global.conf"));
  EXPECT_NE(example.find(next_line), std::string::npos) << "the new example is there to compare";
  if (have_systemctl) {
    EXPECT_TRUE(exists(root.upper(wants))) << "the operator's enable is kept";
  }

  // A removal keeps the configuration; the purge takes it, the unit's state and every
  // file of the package. The user stays, as Debian's practice is.
  Ran remove = root.run("dpkg -r biller </dev/null");
  ASSERT_EQ(remove.status, 0) << remove.out << remove.err;
  EXPECT_FALSE(exists(root.upper("usr/sbin/biller")));
  EXPECT_EQ(read_file(conf + "global.conf"), written);
  Ran purge = root.run("dpkg --purge biller </dev/null");
  ASSERT_EQ(purge.status, 0) << purge.out << purge.err;
  EXPECT_EQ(entry(root.upper("etc/passwd"), "biller"), user);
  std::string left;
  for (const std::string &path : root.created())
    if (path.rfind("var/lib/dpkg/", 0) != 0 && path.rfind("var/log/", 0) != 0) left += path + "\n";
  EXPECT_EQ(left, "") << "left after the purge";
}

// Lintian's errors and warnings on both packages: none but those explained in the
// packaging notes (this build is no upload to Debian, so it closes no bug).
TEST(Package, LintianFindsNothingUnexplained) {
  if (access("/usr/bin/lintian", X_OK) != 0) GTEST_SKIP() << "no lintian here; not checked";
  const Debs &debs = ::debs();
  ASSERT_EQ(debs.error, "");
  TempDir dir;
  Ran lint =
      run_program("/usr/bin/lintian", {"--fail-on", "none", debs.server, debs.dev}, dir.path());
  ASSERT_EQ(lint.status, 0) << lint.out << lint.err;
  std::istringstream in(lint.out);
  std::string line, unexplained;
  while (std::getline(in, line))
    if ((line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) &&
        line.find(": initial-upload-closes-no-bugs ") == std::string::npos)
      unexplained += line + "\n";
  EXPECT_EQ(unexplained, "") << lint.out;
}

}  // namespace
