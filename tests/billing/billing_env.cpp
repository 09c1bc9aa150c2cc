#include "tests/billing/billing_env.h"

#include <ctype.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "core/logman.h"
#include "tests/support/free_port.h"
#include "tests/support/stacks.h"
#include "tests/support/test_loader.h"

using namespace std::chrono_literals;

TestDb *testdb;

namespace {

ModmanIface *tmm;
PlayerIface *tpd;
ZoneIface *tzd;
TextIface *ttext;
CmdmanIface *tcmd;

std::mutex logmtx;
std::condition_variable logcv;
std::vector<std::string> loglines;

void log_sink(const char *line) {
  std::lock_guard<std::mutex> g(logmtx);
  loglines.emplace_back(line);
  logcv.notify_all();
}

std::string lower(std::string s) {
  for (char &c : s) c = (char)tolower((unsigned char)c);
  return s;
}

std::string field(const char *f, size_t n) {
  return std::string(f, strnlen(f, n));
}

void record(const std::string &e) {
  std::lock_guard<std::mutex> g(testdb->mtx);
  testdb->events.push_back(e);
  testdb->cv.notify_all();
}

// A row becomes a stored record before the completion, as the database loader does.
void complete_zone(Zone *cand, ZoneLoadDoneFunc done) {
  TestRow row;
  bool found;
  int flag;
  {
    std::lock_guard<std::mutex> g(testdb->mtx);
    flag = testdb->found;
    auto it = testdb->zones.find(cand->serverid);
    found = it != testdb->zones.end();
    if (found) row = it->second;
  }
  if (found) {
    Zone *z = tzd->NewZone();
    set_field(z->name, sizeof z->name, row.name);
    set_field(z->password, sizeof z->password, row.password);
    z->serverid = cand->serverid;
    z->banned = row.banned;
    tzd->Lock();
    LLAddLast(&tzd->zonelist, z);
    tzd->Unlock();
  }
  done(cand, flag);
}

void complete_player(Player *cand, int cid, PlayerLoadDoneFunc done) {
  TestRow row;
  bool found;
  int flag;
  {
    std::lock_guard<std::mutex> g(testdb->mtx);
    flag = testdb->found;
    auto it = testdb->users.find(lower(field(cand->name, sizeof cand->name)));
    found = it != testdb->users.end();
    if (found) row = it->second;
  }
  if (found) {
    Player *p = tpd->NewPlayer();
    set_field(p->name, sizeof p->name, row.name);
    set_field(p->password, sizeof p->password, row.password);
    p->banned = row.banned;
    tpd->Lock();
    LLAddLast(&tpd->playerlist, p);
    tpd->Unlock();
  }
  done(cand, cid, flag);
}

void load_zone(Zone *cand, ZoneLoadDoneFunc done) {
  {
    std::lock_guard<std::mutex> g(testdb->mtx);
    testdb->zoneloads++;
    if (testdb->hold) {
      testdb->held.push_back({cand, nullptr, 0, done, nullptr});
      testdb->cv.notify_all();
      return;
    }
  }
  complete_zone(cand, done);
}

void load_player(Player *cand, int cid, PlayerLoadDoneFunc done) {
  {
    std::lock_guard<std::mutex> g(testdb->mtx);
    testdb->playerloads++;
    if (testdb->hold) {
      testdb->held.push_back({nullptr, cand, cid, nullptr, done});
      testdb->cv.notify_all();
      return;
    }
  }
  complete_player(cand, cid, done);
}

void zone_action(Zone *z, int action) {
  record("zone " + std::to_string(z->serverid) + " " + std::to_string(action));
}

void player_action(Player *p, int action) {
  record("player " + field(p->name, sizeof p->name) + " " + std::to_string(action));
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

EXPORT int MM_billtest(ModmanIface *mm_, int action) {
  if (action == MODACT_LOAD) {
    tmm = mm_;
    tpd = GetIface<PlayerIface>(tmm, I_PLAYER);
    tzd = GetIface<ZoneIface>(tmm, I_ZONE);
    ttext = GetIface<TextIface>(tmm, I_TEXT);
    tcmd = GetIface<CmdmanIface>(tmm, I_CMDMAN);
    if (!tpd || !tzd || !ttext || !tcmd) return 1;
    tmm->RegCallback(CB_LOADZONE, reinterpret_cast<void *>(load_zone));
    tmm->RegCallback(CB_LOADPLAYER, reinterpret_cast<void *>(load_player));
    tmm->RegCallback(CB_ZONEACTION, reinterpret_cast<void *>(zone_action));
    tmm->RegCallback(CB_PLAYERACTION, reinterpret_cast<void *>(player_action));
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
    tmm->UnregCallback(CB_PLAYERACTION, reinterpret_cast<void *>(player_action));
    tmm->UnregCallback(CB_ZONEACTION, reinterpret_cast<void *>(zone_action));
    tmm->UnregCallback(CB_LOADPLAYER, reinterpret_cast<void *>(load_player));
    tmm->UnregCallback(CB_LOADZONE, reinterpret_cast<void *>(load_zone));
    tmm->ReleaseInterface(tcmd);
    tmm->ReleaseInterface(ttext);
    tmm->ReleaseInterface(tzd);
    tmm->ReleaseInterface(tpd);
    return 0;
  }
  return 1;
}

namespace {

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
  confdir();
  testdb = new TestDb;
  {
    std::lock_guard<std::mutex> g(logmtx);
    loglines.clear();
  }
  mm = InitModuleManager();
  RegTestLoader(mm);
  mm->RegCallback(CB_LOG, reinterpret_cast<void *>(log_sink));
  for (const char *name : stack) {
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
  for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it) mm->UnloadModule(it->c_str());
  mm->UnregCallback(CB_LOG, reinterpret_cast<void *>(log_sink));
  UnregTestLoader(mm);
  DeInitModuleManager(mm);
  delete testdb;
  testdb = nullptr;
}

std::unique_ptr<ZoneClient> BillingEnv::client(const std::string &local) {
  return std::make_unique<ZoneClient>("127.0.0.1", port(), local);
}

std::vector<std::string> BillingEnv::lines(ZoneClient &c) {
  // No module handles type 0x42 on the billing location, so the network layer logs it.
  static const std::string marker = "BW <net> unhandled packet type on 3: 42";
  unsigned char m[1] = {0x42};
  c.send_raw(m, 1);
  std::unique_lock<std::mutex> lk(logmtx);
  std::vector<std::string> out;
  bool seen = logcv.wait_for(lk, 10s, [&] {
    for (size_t i = logpos_; i < loglines.size(); i++)
      if (loglines[i] == marker) return true;
    return false;
  });
  if (!seen) throw std::runtime_error("marker line never logged");
  while (loglines[logpos_] != marker) out.push_back(loglines[logpos_++]);
  logpos_++;
  return out;
}

std::vector<std::string> BillingEnv::billing_lines(ZoneClient &c) {
  std::vector<std::string> out;
  for (auto &l : lines(c))
    if (l.find("<billing>") != std::string::npos) out.push_back(l);
  return out;
}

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
  std::unique_lock<std::mutex> lk(testdb->mtx);
  if (!testdb->cv.wait_for(lk, 10s, [&] { return testdb->held.size() >= n; }))
    throw std::runtime_error("loads never arrived");
}

void BillingEnv::release_loads(size_t n, bool fail) {
  wait_held(n);
  std::deque<TestDb::Held> held;
  {
    std::lock_guard<std::mutex> g(testdb->mtx);
    held.swap(testdb->held);
  }
  for (auto &h : held) {
    if (h.zone && fail) tzd->FreeZone(h.zone);
    if (h.zone && !fail) complete_zone(h.zone, h.zdone);
    if (h.player && fail) tpd->FreePlayer(h.player);
    if (h.player && !fail) complete_player(h.player, h.cid, h.pdone);
  }
}

std::vector<std::string> BillingEnv::events() {
  std::lock_guard<std::mutex> g(testdb->mtx);
  return testdb->events;
}

void BillingEnv::clear_events() {
  std::lock_guard<std::mutex> g(testdb->mtx);
  testdb->events.clear();
}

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
