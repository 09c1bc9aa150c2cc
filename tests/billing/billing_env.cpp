#include "tests/billing/billing_env.h"

#include <string.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "core/logman.h"
#include "tests/support/free_port.h"
#include "tests/support/stacks.h"
#include "tests/support/test_loader.h"

using namespace std::chrono_literals;

namespace {

// Set while the test module loads and used by the callbacks and commands below, which have no
// other way to reach the interfaces.
ModmanIface *tmm;
PlayerIface *tpd;
TextIface *ttext;
CmdmanIface *tcmd;

using standin::field;
using standin::lower;

void record(const std::string &e) {
  testdb->record(e);
}

void priv_msg(Zone *z, unsigned char sound, const char *text) {
  record("privmsg [" + field(z->name, sizeof z->name) + "] " + std::to_string(sound) + " " + text);
}

void broadcast(Player *p, unsigned char sound, const char *text) {
  record("broadcast " + field(p->name, sizeof p->name) + " " + std::to_string(sound) + " " + text);
}

void chat_msg(Player *p, const char *channel, const char *text) {
  record("chat " + field(p->name, sizeof p->name) + " [" + channel + "] " + text);
}

// The player may be null and is then recorded as "none". Of the data only the first byte is
// recorded, as a number.
void demographics(Player *p, const unsigned char *data) {
  record("demographics " + (p ? field(p->name, sizeof p->name) : std::string("none")) + " " +
         std::to_string(data[0]));
}

// ?x sends a line to the player it names, or else to the sender.
void Cx(Player *p, const char *, const char *params) {
  record("command x " + field(p->name, sizeof p->name) + " [" + params + "]");
  Player *to = *params ? tpd->FindPlayerByName(params) : nullptr;
  if (!to) to = p;
  ttext->SendCommandResponse(to, "hello %s", field(to->name, sizeof to->name).c_str());
}

void Cy(Player *p, const char *, const char *) {
  record("command y " + field(p->name, 32));
}

}  // namespace

// The stand-in for the database, and the message callbacks and two commands, recorded
// among the stand-in's events.
EXPORT int MM_billtest(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    tmm = mm_;
    if (standin_db_entry(tmm, MODACT_LOAD) != 0) return 1;
    tpd = GetIface<PlayerIface>(tmm, I_PLAYER);
    ttext = GetIface<TextIface>(tmm, I_TEXT);
    tcmd = GetIface<CmdmanIface>(tmm, I_CMDMAN);
    if (!tpd || !ttext || !tcmd) return 1;
    tmm->RegCallback(CB_PRIVMSG, reinterpret_cast<void *>(priv_msg));
    tmm->RegCallback(CB_BROADCAST, reinterpret_cast<void *>(broadcast));
    tmm->RegCallback(CB_CHATMSG, reinterpret_cast<void *>(chat_msg));
    tmm->RegCallback(CB_DEMOGRAPHICS, reinterpret_cast<void *>(demographics));
    tcmd->AddCommand("x", Cx, "test");
    tcmd->AddCommand("y", Cy, "test");
    return 0;
  }
  if (action == MODACT_UNLOAD) {
    tcmd->RemoveCommand("y", Cy);
    tcmd->RemoveCommand("x", Cx);
    tmm->UnregCallback(CB_DEMOGRAPHICS, reinterpret_cast<void *>(demographics));
    tmm->UnregCallback(CB_CHATMSG, reinterpret_cast<void *>(chat_msg));
    tmm->UnregCallback(CB_BROADCAST, reinterpret_cast<void *>(broadcast));
    tmm->UnregCallback(CB_PRIVMSG, reinterpret_cast<void *>(priv_msg));
    tmm->ReleaseInterface(tcmd);
    tmm->ReleaseInterface(ttext);
    tmm->ReleaseInterface(tpd);
    return standin_db_entry(tmm, MODACT_UNLOAD);
  }
  return 1;
}

namespace {

// The port is chosen before the constructor body runs, so the configuration written here and the
// clients made later use the same one. The change of directory affects the whole process and lets
// the modules find conf by its relative path.
struct ConfDir {
  TempDir dir;
  int port = free_udp_port();
  ConfDir() {
    dir.write("conf/global.conf",
              "[Listen]\nServersPort=" + std::to_string(port) + "\nServersIP=127.0.0.1\n");
    dir.write("conf/groupdef.conf", "[default]\ncmd_x=\n");
    if (chdir(dir.path().c_str()) != 0) throw std::runtime_error("chdir failed");
  }
};

// Made at the first call and kept until the process ends, so every environment in one test program
// shares the directory and the port.
ConfDir &confdir() {
  static ConfDir d;
  return d;
}

const auto stack =
    stacks::join(stacks::kConfig, stacks::kZoneSide, std::array{"billtest", "billing"});

bool is_sync_response(const std::vector<unsigned char> &m) {
  return m.size() == 10 && m[0] == 0x00 && m[1] == 0x06;
}

}  // namespace

int BillingEnv::port() {
  return confdir().port;
}

BillingEnv::BillingEnv() {
  // Called for its effect: the configuration must exist and be the working directory before a
  // module loads.
  confdir();
  mm = InitModuleManager();
  RegTestLoader(mm);
  log_ = std::make_unique<LogCapture>(mm);
  for (const char *name : stack) {
    // A failed load ends the construction before the interfaces are taken. loaded_ then names just
    // the modules that did load, which are the ones the destructor unloads.
    if (mm->LoadModule_((std::string("<test> ") + name).c_str()) != 0) return;
    loaded_.push_back(name);
  }
  pd = GetIface<PlayerIface>(mm, I_PLAYER);
  zd = GetIface<ZoneIface>(mm, I_ZONE);
  cfg = GetIface<ConfigIface>(mm, I_CONFIG);
  ok = pd && zd && cfg;
}

BillingEnv::~BillingEnv() {
  if (cfg) mm->ReleaseInterface(cfg);
  if (zd) mm->ReleaseInterface(zd);
  if (pd) mm->ReleaseInterface(pd);
  {
    std::lock_guard<std::mutex> g(testdb->mtx);
    testdb->hold = false;
  }
  if (ok) release_loads(0, true);
  // Newest first, so that a module goes before those it was loaded on top of.
  for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it) mm->UnloadModule(it->c_str());
  log_.reset();
  UnregTestLoader(mm);
  DeInitModuleManager(mm);
}

std::unique_ptr<ZoneClient> BillingEnv::client(const std::string &local) {
  return std::make_unique<ZoneClient>("127.0.0.1", port(), local);
}

std::vector<std::string> BillingEnv::lines(ZoneClient &c) {
  // No module handles type 0x42 on the billing location, so the network layer logs it.
  static const std::string marker = "BW <net> unhandled packet type on 3: 42";
  unsigned char m[1] = {0x42};
  c.send_raw(m, 1);
  // The wait is bounded, so a lost packet or a changed log text ends in an exception rather than a
  // hang.
  std::optional<std::vector<std::string>> out = LogCapture::take_until(marker, 10s);
  if (!out) throw std::runtime_error("marker line never logged");
  return *out;
}

std::vector<std::string> BillingEnv::billing_lines(ZoneClient &c) {
  std::vector<std::string> out;
  for (auto &l : lines(c))
    if (l.find("<billing>") != std::string::npos) out.push_back(l);
  return out;
}

// Returns the packets that arrived ahead of the sync response, in order and without the response
// itself. The time limit applies to each receive anew, not to the whole call.
std::vector<std::vector<unsigned char>> BillingEnv::until_sync(ZoneClient &c) {
  // As long as its answer, so that a sender that never logged in is answered too.
  unsigned char m[10] = {0x00, 0x05};
  c.send_raw(m, sizeof m);
  std::vector<std::vector<unsigned char>> out;
  for (;;) {
    std::vector<unsigned char> r;
    if (!c.receive(r, 10000)) throw std::runtime_error("no sync response");
    if (is_sync_response(r)) return out;
    out.push_back(std::move(r));
  }
}

void BillingEnv::wait_held(size_t n) {
  standin_wait_held(n);
}

void BillingEnv::release_loads(size_t n, bool fail) {
  standin_release_loads(n, fail);
}

// Returns a copy made under the mutex, so the test can examine it while other threads go on
// recording.
std::vector<std::string> BillingEnv::events() {
  std::lock_guard<std::mutex> g(testdb->mtx);
  return testdb->events;
}

void BillingEnv::clear_events() {
  std::lock_guard<std::mutex> g(testdb->mtx);
  testdb->events.clear();
}

// Walks the whole list rather than stopping at the first match, so that duplicates show. With
// "Ann" and "ann" stored in that order, asking for "ANN" gives the name and links of "Ann" and
// adds 2 to copies. The lock is held throughout because the links change under it; without a match
// the state is returned as constructed.
BillingEnv::PlayerState BillingEnv::player(const std::string &name) {
  PlayerState s;
  pd->Lock();
  for (Link *l = LLGetHead(&pd->playerlist); l; l = l->next) {
    Player *p = static_cast<Player *>(l->data);
    std::string n = field(p->name, sizeof p->name);
    if (lower(n) != lower(name)) continue;
    if (!s.found) {
      s.found = true;
      s.name = n;
      s.connected = p->connected;
      s.links = LLCount(&p->links);
    }
    s.copies++;
  }
  pd->Unlock();
  return s;
}
