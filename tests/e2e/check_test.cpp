// biller --check, --version and the arguments it refuses, run as the real binary in a
// folder of its own; and the start-up's warning about a number that does not read as one.
// The clean configuration is conf.example/ as run.sh writes it (secrets filled in), with
// the private MariaDB's [SQL] and free ports; each broken one changes one thing of it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/version.h"
#include "tests/support/free_port.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

std::string example(const std::string &file) {
  std::ifstream in(std::string(SOURCE_DIR) + "/conf.example/" + file);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  for (size_t at; (at = text.find("@secret@")) != std::string::npos;)
    text.replace(at, 8, "a-secret-of-this-test");
  return text;
}

// The lines of text without those that begin with prefix.
std::string drop_lines(const std::string &text, const std::string &prefix) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) != 0) out += line + "\n";
  return out;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// A folder with the four files; settings appended to a section later in the file take
// the place of those before (the file's table keeps the last one).
struct CheckDir {
  TempDir dir;
  int udp = free_udp_port();
  int http = free_tcp_port();
  std::string global, modules = example("modules.conf"), groupdef = example("groupdef.conf"),
                      staff = example("staff.conf");

  CheckDir() {
    global = example("global.conf") + "\n" + PrivateMariaDb::shared().sql_settings() +
             "[Listen]\nServersPort = " + std::to_string(udp) +
             "\nServersIP = 127.0.0.1\n[Metrics]\nListen = 127.0.0.1:" + std::to_string(http) +
             "\n";
  }

  // {udp}, {http} and {dbport} in text become the ports of this folder.
  std::string ports(const std::string &text) const {
    std::string s = replace_all(text, "{udp}", std::to_string(udp));
    s = replace_all(s, "{http}", std::to_string(http));
    return replace_all(s, "{dbport}", std::to_string(PrivateMariaDb::shared().port()));
  }

  void write(const std::string &sub = "conf") const {
    for (auto [name, text] : {std::pair{"global.conf", &global},
                              {"modules.conf", &modules},
                              {"groupdef.conf", &groupdef},
                              {"staff.conf", &staff}})
      if (!text->empty()) dir.write(sub + "/" + name, *text);
  }
};

struct Outcome {
  int status;
  std::string out, err;
};

Outcome biller(const std::string &workdir, const std::vector<std::string> &args) {
  Process p(BILLER_BINARY, workdir, args);
  int status = p.wait_exit();
  return {status, p.out(), p.err()};
}

const char usage_line[] = "usage: biller [--check | --version]";

TEST(Check, CleanConfigurationPasses) {
  CheckDir d;
  d.write();
  Outcome r = biller(d.dir.path(), {"--check"});
  EXPECT_EQ("", r.out);
  EXPECT_EQ(0, r.status) << r.err;
}

struct Broken {
  const char *name;
  // The file changed: text appended to it, or, with drop set, its lines that begin with
  // it removed.
  std::string CheckDir::*file;
  const char *text;
  bool drop;
  // The one line --check prints; with prefix set, what the line begins with (the rest is
  // the client library's message).
  const char *line;
  bool prefix;
};

const Broken broken[] = {
    {"misspelt key", &CheckDir::global, "[SQL]\nBatchSze = 16\n", false,
     "conf/global.conf [SQL] BatchSze: unknown key; did you mean BatchSize?", false},
    {"misspelt section", &CheckDir::global, "[Sequrity]\nMaxFailedLogins = 5\n", false,
     "conf/global.conf [Sequrity]: unknown section; did you mean Security?", false},
    {"key under another section", &CheckDir::global, "[SQL]\nMaxFailedLogins = 5\n", false,
     "conf/global.conf [SQL] MaxFailedLogins: unknown key; did you mean "
     "Security:MaxFailedLogins?",
     false},
    {"unknown key, nothing near", &CheckDir::global, "[Info]\nMotto = hello\n", false,
     "conf/global.conf [Info] Motto: unknown key", false},
    {"not a number", &CheckDir::global, "[Security]\nMaxFailedLogins = five\n", false,
     "conf/global.conf [Security] MaxFailedLogins: 'five' is not a number", false},
    {"trailing text", &CheckDir::global, "[SQL]\nWriteDelay = 60m\n", false,
     "conf/global.conf [SQL] WriteDelay: '60m' is not a number", false},
    {"above the range", &CheckDir::global, "[SQL]\nConnections = 65\n", false,
     "conf/global.conf [SQL] Connections: '65' is not within 1-64", false},
    {"below the range", &CheckDir::global, "[Security]\nMaxPendingHashes = -1\n", false,
     "conf/global.conf [Security] MaxPendingHashes: '-1' is below 0", false},
    {"indirect setting", &CheckDir::global, "[Security]\nMaxCommandsPerSecond = lots\n", false,
     "conf/global.conf [Security] MaxCommandsPerSecond: 'lots' is not a number", false},
    {"bytes per player", &CheckDir::global, "[General]\nPerPlayerBytes = -4\n", false,
     "conf/global.conf [General] PerPlayerBytes: '-4' is below 0", false},
    {"not a port", &CheckDir::global, "[Listen]\nServersPort = 70000\n", false,
     "conf/global.conf [Listen] ServersPort: '70000' is not within 1-65535", false},
    {"switch", &CheckDir::global, "[Security]\nAllowAllZones = true\n", false,
     "conf/global.conf [Security] AllowAllZones: 'true' is not a number, yes or no", false},
    {"word", &CheckDir::global, "[Security]\nPasswordHash = argon2\n", false,
     "conf/global.conf [Security] PasswordHash: 'argon2' is not one of plain, argon2id", false},
    {"log level", &CheckDir::global, "[Log]\nLevel = X\n", false,
     "conf/global.conf [Log] Level: 'X' is not one of D, I, M, W, E", false},
    {"log format", &CheckDir::global, "[Log]\nFormat = syslog\n", false,
     "conf/global.conf [Log] Format: 'syslog' is not one of plain, journald", false},
    {"log timestamps", &CheckDir::global, "[Log]\nTimestamps = 2\n", false,
     "conf/global.conf [Log] Timestamps: '2' is not within 0-1", false},
    {"zone timeout", &CheckDir::global, "[Net]\nZoneTimeout = -5\n", false,
     "conf/global.conf [Net] ZoneTimeout: '-5' is below 0", false},
    {"address", &CheckDir::global, "[Listen]\nServersIP = 10.0.0.300\n", false,
     "conf/global.conf [Listen] ServersIP: '10.0.0.300' is not an IPv4 address", false},
    {"metrics address", &CheckDir::global, "[Metrics]\nListen = localhost:9190\n", false,
     "conf/global.conf [Metrics] Listen: 'localhost:9190' is not an IPv4 address and port", false},
    {"database port", &CheckDir::global, "[SQL]\nHostName = db1:99999\n", false,
     "conf/global.conf [SQL] HostName: 'db1:99999' gives 'db1' no port of 1-65535", false},
    {"placeholder password", &CheckDir::global, "[SQL]\nPassword = change-me\n", false,
     "conf/global.conf [SQL] Password: the value is a placeholder; set a secret of your own",
     false},
    {"empty password", &CheckDir::global, "[SQL]\nPassword =\n", false,
     "conf/global.conf [SQL] Password: the value is empty; set it", false},
    {"placeholder token", &CheckDir::global, "[Metrics]\nToken = <secret>\n", false,
     "conf/global.conf [Metrics] Token: the value is a placeholder; set a secret of your own",
     false},
    {"missing database name", &CheckDir::global, "DataBase", true,
     "conf/global.conf [SQL] DataBase: missing: the sql module does not load", false},
    {"no token off loopback", &CheckDir::global, "[Metrics]\nListen = 0.0.0.0:{http}\n", false,
     "conf/global.conf [Metrics] Token: missing: the metrics module does not load with Listen "
     "0.0.0.0:{http}, not a loopback address, without it",
     false},
    // The reader's own words.
    {"include not found", &CheckDir::global, "#include nothere.conf\n", false,
     "conf/global.conf: Can't find file for arena '(null)', name 'nothere.conf'", false},
    {"no global.conf", &CheckDir::global, "", true,
     "conf/global.conf: missing: the config module does not load", false},
    {"database refuses", &CheckDir::global, "[SQL]\nPassword = not-the-password\n", false,
     "conf/global.conf [SQL] HostName: can't connect to the database biller at "
     "127.0.0.1:{dbport} as ",
     true},
    {"misspelt module", &CheckDir::modules, "bilin\n", false,
     "conf/modules.conf bilin: not a built-in module; did you mean billing?", false},
    {"library outside", &CheckDir::modules, "../evil:mod\n", false,
     "conf/modules.conf ../evil:mod: libraries load only from localbin/, bin/, corebin/ or core/",
     false},
    {"library not found", &CheckDir::modules, "extra:mod\n", false,
     "conf/modules.conf extra:mod: no extra.so in localbin/, bin/, corebin/ or core/", false},
    {"module twice", &CheckDir::modules, "chats\n", false,
     "conf/modules.conf chats: listed twice: the second one fails the start", false},
    {"no modules.conf", &CheckDir::modules, "", true,
     "conf/modules.conf: missing: the server loads no module", false},
    {"no main loop", &CheckDir::modules, "mainloop", true,
     "conf/modules.conf mainloop: not listed: the server does not start without it", false},
    {"capability", &CheckDir::groupdef, "[mod]\nisstaf = 1\n", false,
     "conf/groupdef.conf [mod] isstaf: not a capability (cmd_<command>, higher_than_<group>, "
     "isstaff, seeallstaff); did you mean isstaff?",
     false},
    {"staff group", &CheckDir::staff, "[Global]\nAlice = sysopp\n", false,
     "conf/staff.conf [Global] Alice: group 'sysopp' has no section in groupdef.conf; did you "
     "mean sysop?",
     false},
    {"group password", &CheckDir::staff, "[GroupPasswords]\nsysop = change-me\n", false,
     "conf/staff.conf [GroupPasswords] sysop: the value is a placeholder; set a secret of your "
     "own",
     false},
    {"staff section", &CheckDir::staff, "[GroupPassword]\nmod = x\n", false,
     "conf/staff.conf [GroupPassword]: unknown section; did you mean GroupPasswords?", false},
};

TEST(Check, EachBrokenConfigurationGivesItsLine) {
  for (const Broken &b : broken) {
    SCOPED_TRACE(b.name);
    CheckDir d;
    std::string &file = d.*b.file;
    if (!b.drop)
      file += d.ports(b.text);
    else if (!*b.text)
      file.clear();
    else
      file = drop_lines(file, b.text);
    d.write();
    Outcome r = biller(d.dir.path(), {"--check"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    std::string line = d.ports(b.line);
    if (b.prefix) {
      EXPECT_EQ(0u, r.out.rfind(line, 0)) << r.out;
      EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
    } else {
      EXPECT_EQ(line + "\n", r.out);
    }
  }
}

// A socket held by the test stands for another server on the port.
int hold(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a)) << strerror(errno);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(0, listen(fd, 1));
  }
  return fd;
}

TEST(Check, PortsInUseAreFindings) {
  CheckDir d;
  d.write();
  int udp = hold(SOCK_DGRAM, d.udp), tcp = hold(SOCK_STREAM, d.http);
  Outcome r = biller(d.dir.path(), {"--check"});
  close(udp);
  close(tcp);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(d.ports("conf/global.conf [Listen] ServersPort: can't bind the zones' UDP port "
                    "127.0.0.1:{udp}: Address already in use\n"
                    "conf/global.conf [Metrics] Listen: can't listen on 127.0.0.1:{http}: "
                    "Address already in use\n"),
            r.out);
  // Released: the same folder passes once the ports are free again.
  EXPECT_EQ(0, biller(d.dir.path(), {"--check"}).status);
}

// The package's configuration, in a folder linked as conf/ (the unit's working folder
// links /etc/biller so): it fails only for the SQL password the operator must set, and
// passes once that is set. The zones' port is moved to a free one, as 9001 may be taken
// on a machine that runs tests.
TEST(Check, PackagedConfigurationNeedsOnlyThePassword) {
  CheckDir d;
  for (auto [name, text] : {std::pair{"global.conf", &d.global},
                            {"modules.conf", &d.modules},
                            {"groupdef.conf", &d.groupdef},
                            {"staff.conf", &d.staff}}) {
    std::string cmd = "sed -f " SOURCE_DIR "/tools/package/conf.sed " SOURCE_DIR "/conf.example/" +
                      std::string(name);
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    text->clear();
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text->append(buf, n);
    ASSERT_EQ(0, pclose(p));
  }
  d.global += d.ports("[Listen]\nServersPort = {udp}\n");
  d.write("etc");
  std::filesystem::create_directory_symlink(d.dir.path() + "/etc", d.dir.path() + "/conf");
  Outcome r = biller(d.dir.path(), {"--check"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "conf/global.conf [SQL] Password: the value is a placeholder; set a secret of your "
      "own\n",
      r.out);

  d.global += PrivateMariaDb::shared().sql_settings();
  d.write("etc");
  r = biller(d.dir.path(), {"--check"});
  EXPECT_EQ("", r.out);
  EXPECT_EQ(0, r.status);
}

TEST(Check, VersionAndRefusedArguments) {
  TempDir dir;
  Outcome v = biller(dir.path(), {"--version"});
  EXPECT_EQ(0, v.status);
  EXPECT_EQ(std::string(biller_title) + " " + biller_version + "\n", v.out);

  // Nothing is started: no banner, no module loaded.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-t"}, {"--chec"}, {"check"}, {"--check", "--version"}, {""}}) {
    SCOPED_TRACE(args[0]);
    Outcome r = biller(dir.path(), args);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, r.err.rfind(usage_line, 0)) << r.err;
  }
}

// The server still starts with a number it cannot read, and says what it took instead.
TEST(Check, StartUpWarnsOfAnUnreadableNumber) {
  TempDir dir;
  dir.write("conf/modules.conf", "logman\nlog_console\nmainloop\nconfig\n");
  dir.write("conf/global.conf",
            "[Security]\nMaxFailedLogins = five\nMaxPendingHashes = 10\nAllowAllZones = yes\n"
            "[SQL]\nBatchSize = 0x10\nConnections = 100\n[General]\nPerZoneBytes = 4294971296\n");
  Process p(BILLER_BINARY, dir.path());
  ASSERT_TRUE(p.wait_for_output("BI <main> Running main loop"));
  EXPECT_TRUE(p.wait_for_output(
      "BW <config> conf/global.conf: Security:MaxFailedLogins = five is not a number; using 0\n"));
  EXPECT_TRUE(
      p.wait_for_output("BW <config> conf/global.conf: General:PerZoneBytes = 4294971296 "
                        "is above 2147483647; using 4000\n"));
  p.send_signal(SIGTERM);
  EXPECT_EQ(1, p.wait_exit());
  // Only those two: the others read as the numbers written (Connections is bounded by
  // the sql module, which this server does not load).
  std::string out = p.out();
  size_t first = out.find("BW <config>");
  ASSERT_NE(std::string::npos, first) << out;
  EXPECT_EQ(out.find("BW <config>", first + 1), out.rfind("BW <config>")) << out;
}

}  // namespace
