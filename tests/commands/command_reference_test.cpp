// docs/commands.md against the commands the modules really register: the modules of
// conf.example/modules.conf are loaded in its order against a private MariaDB, and the
// command manager's registration slots are wrapped to note every name on its way in.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/cmdman.h"
#include "tests/support/free_port.h"
#include "tests/support/mariadb.h"
#include "tests/support/module_env.h"

namespace {

std::mutex seenmtx;
std::set<std::string> seen;
CmdmanIface real;

void note(const char *name) {
  std::lock_guard<std::mutex> g(seenmtx);
  if (name) seen.insert(name);
}

void add_command(const char *name, CommandFunc func, const char *help) {
  note(name);
  real.AddCommand(name, func, help);
}

void add_commands(const CommandDef *defs, size_t count) {
  for (size_t i = 0; i < count; i++) note(defs[i].name);
  real.AddCommands(defs, count);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Section {
  std::string name;  // without the "?"
  std::string text;  // up to the next heading
};

// A command's section begins with a heading "### `?name ...`".
std::vector<Section> sections(const std::string &doc) {
  std::vector<Section> out;
  std::stringstream in(doc);
  std::string line;
  const std::string head = "### `?";
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      if (line.rfind(head, 0) == 0) {
        size_t end = line.find_first_of(" `", head.size());
        out.push_back({line.substr(head.size(), end - head.size()), line + "\n"});
        continue;
      }
      if (!out.empty() && line.rfind("####", 0) != 0) out.push_back({"", ""});
    }
    if (!out.empty()) out.back().text += line + "\n";
  }
  return out;
}

// What is wrong with the reference for these registered names, one line each.
std::vector<std::string> faults(const std::set<std::string> &registered, const std::string &doc) {
  std::vector<std::string> out;
  std::set<std::string> documented;
  for (const Section &s : sections(doc)) {
    if (s.name.empty()) continue;
    documented.insert(s.name);
    if (!registered.count(s.name)) out.push_back("?" + s.name + " is documented, not registered");
    if (s.text.find("`cmd_" + s.name + "`") == std::string::npos)
      out.push_back("?" + s.name + "'s section does not name its capability cmd_" + s.name);
  }
  for (const std::string &n : registered)
    if (!documented.count(n)) out.push_back("?" + n + " is registered, not documented");
  return out;
}

std::string joined(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &l : v) s += l + "\n";
  return s;
}

// The registered names, from loading every module the run configuration lists.
std::set<std::string> registered_commands() {
  PrivateMariaDb &db = PrivateMariaDb::shared();
  std::string global =
      "[General]\nPerPlayerBytes = 4000\nPerZoneBytes = 4000\n[Listen]\n"
      "ServersIP = 127.0.0.1\nServersPort = " +
      std::to_string(free_port(SOCK_DGRAM)) + "\n" + db.sql_settings() +
      "[Metrics]\nListen = 127.0.0.1:" + std::to_string(free_port(SOCK_STREAM)) + "\n" +
      "[Admin]\nListen = 127.0.0.1:" + std::to_string(free_port(SOCK_STREAM)) +
      "\nTokens = reference:sysop:0123456789abcdef\n"
      // As conf.example/global.conf has them: the commands they add are documented too.
      "[Security]\nAddressBans = 1\n[Accounts]\nLoginLog = 1\n";
  testenv::Env env({{"conf/global.conf", global}});
  std::ifstream conf(SOURCE_DIR "/conf.example/modules.conf");
  std::string line;
  int loaded = 0;
  bool wrapped = false;
  while (std::getline(conf, line)) {
    if (line.empty() || line[0] == ';' || line[0] == '/') continue;
    EXPECT_EQ(env.load(line), 0) << line;
    loaded++;
    if (line == "cmdman") {
      // Before any module that registers a command is loaded.
      CmdmanIface *cm = env.iface<CmdmanIface>(I_CMDMAN);
      if (!cm) break;
      real = *cm;
      cm->AddCommand = add_command;
      cm->AddCommands = add_commands;
      wrapped = true;
    }
  }
  EXPECT_TRUE(wrapped) << "conf.example/modules.conf loads no cmdman";
  EXPECT_GT(loaded, 10);
  std::lock_guard<std::mutex> g(seenmtx);
  // The wrapped slots go back before the modules unload.
  if (wrapped) {
    CmdmanIface *cm = env.iface<CmdmanIface>(I_CMDMAN);
    if (cm) {
      cm->AddCommand = real.AddCommand;
      cm->AddCommands = real.AddCommands;
    }
  }
  return seen;
}

TEST(CommandReference, EveryRegisteredCommandIsDocumented) {
  std::set<std::string> registered = registered_commands();
  // ?buptime and ?bstatus: the first and the last module that register commands.
  ASSERT_TRUE(registered.count("buptime") && registered.count("bstatus")) << registered.size();
  std::string doc = read_file(SOURCE_DIR "/docs/commands.md");
  ASSERT_FALSE(doc.empty());
  std::vector<std::string> found = faults(registered, doc);
  EXPECT_TRUE(found.empty()) << joined(found);

  // The check itself, on planted faults: a command's section cut out is reported as
  // undocumented; a registered name taken away shows its section as stale.
  std::vector<Section> all = sections(doc);
  auto planted = [&](const std::string &name) {
    std::string cut;
    for (const Section &s : all)
      if (s.name != name) cut += s.text;
    return faults(registered, cut);
  };
  for (const char *name : {"bban", "bstatus", "chat"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> f = planted(name);
    ASSERT_EQ(f.size(), 1u) << joined(f);
    EXPECT_EQ(f[0], "?" + std::string(name) + " is registered, not documented");
  }
  std::set<std::string> fewer = registered;
  fewer.erase("find");
  std::vector<std::string> stale = faults(fewer, doc);
  ASSERT_EQ(stale.size(), 1u) << joined(stale);
  EXPECT_EQ(stale[0], "?find is documented, not registered");
}

}  // namespace
