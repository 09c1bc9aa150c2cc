// Sequences of datagrams from four zone addresses through the whole message path: the
// socket layer, the core protocol, the zones' cipher, the billing dispatcher, the logins, the
// command manager with the built-in commands, and the private, squad and chat relays. A module
// standing in for the database completes every load at once without a row.
//
// Each run starts from a fresh stack in which two zones and three players have logged
// in from the first two addresses; the other two never logged in, and what they get back
// for a datagram never costs more than the datagram. The input is a list of records: a header byte
// (bits 0-1 the sending address, bits 2-3 the high bits of the length, bit 4 to wrap the datagram
// in a reliable core packet), the low byte of the length, then the datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "billing/billing.h"
#include "config/config.h"
#include "core/module.h"
#include "fuzz/fuzz_support.h"
#include "net/net.h"
#include "proto/protocol.h"
#include "registry/player.h"
#include "registry/zone.h"
#include "tests/support/free_port.h"
#include "tests/support/stacks.h"
#include "tests/support/stand_in_db.h"
#include "tests/support/test_loader.h"

using namespace bproto;

static ModmanIface *mm;
static ConfigIface *cfg;
static int zonesocks[4];
static sockaddr_in zoneaddrs[4];

// Modules that keep state between messages, reloaded for every run in this order.
static const char *const stack[] = {
    "net",    "proto_core", "enc_zun", "playerdata", "zonedata", "fuzzdb", "text",
    "capman", "cmdman",     "billing", "privs",      "squads",   "chats",  "usercmd",
};

// The port is picked once: every run binds it again after the previous run's net closed it.
static std::string global_conf() {
  static const int port = free_udp_port();
  return "[General]\nPerPlayerBytes = 4000\nPerZoneBytes = 4000\n"
         "[Listen]\nServersIP = 127.0.0.1\nServersPort = " +
         std::to_string(port) +
         "\n"
         "[Security]\nAllowAllZones = 1\nAllowAllPlayers = 1\n"
         "[Info]\nOwner = Fuzz Staff\nBillerName = Fuzz Biller\n";
}
// Every command for everyone but the two that stop the server; module commands, and the
// player's commands after them, wait for the main loop, which never runs here.
static const char groupdef_conf[] =
    "[default]\ncmd_find\ncmd_squadjoin\ncmd_squad\ncmd_chat\ncmd_bgetgroup\n"
    "cmd_bgrouplogin\ncmd_bversion\ncmd_bname\ncmd_bowner\ncmd_buptime\n"
    "\n[sysop]\nisstaff\nseeallstaff\nhigher_than_default\nhigher_than_mod\n"
    "cmd_find\ncmd_squadjoin\ncmd_squad\ncmd_chat\ncmd_bgetgroup\ncmd_bsetgroup\n"
    "cmd_bremovegroup\ncmd_bgrouplogin\ncmd_blistmod\ncmd_blistmodules\ncmd_bmoduleinfo\n"
    "cmd_binsertmodule\ncmd_bremovemodule\ncmd_addzone\ncmd_adduser\ncmd_bset\ncmd_bget\n"
    "cmd_breloadconf\ncmd_bwarn\ncmd_bversion\ncmd_bname\ncmd_bowner\ncmd_buptime\n"
    "\n[mod]\nisstaff\ncmd_bwarn\ncmd_find\ncmd_chat\n";
static const char staff_conf[] = "[Global]\nstaffer = sysop\n[GroupPasswords]\nmod = modpw\n";

// ------------------------------------------------------------ database stand-in

EXPORT int MM_fuzzdb(ModmanIface *m, int action) {
  return standin_db_entry(m, action);
}

// ------------------------------------------------------------------ helpers

static NetIface *net;

static void write_confs() {
  std::string global = global_conf();
  fuzzsup::write_file("conf/global.conf", global.data(), global.size());
  fuzzsup::write_file("conf/groupdef.conf", groupdef_conf, sizeof groupdef_conf - 1);
  fuzzsup::write_file("conf/staff.conf", staff_conf, sizeof staff_conf - 1);
}

// Exactly the datagram's size, so a read past its end is caught.
static void deliver(int from, const byte *data, int len) {
  byte *buf = new byte[len > 0 ? static_cast<size_t>(len) : 1];
  memcpy(buf, data, static_cast<size_t>(len));
  net->ReceivePacket(LOC_BILLING, buf, len, &zoneaddrs[from]);
  delete[] buf;
}

// What a datagram costs on the wire beyond its payload, as the socket layer counts it.
#define DATAGRAM_OVERHEAD 28

// Every answer waiting at zone socket i is a message the server sends (its type byte
// stays in clear under the cipher). Returns what they cost on the wire; admitted is set
// when one of them admitted a zone.
static long drain_socket(int i, bool *admitted) {
  byte buf[2048];
  long cost = 0;
  for (;;) {
    ssize_t n = recv(zonesocks[i], buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    if (n == 0) abort();
    switch (buf[0]) {
      case B2Z_ZONE_LOGIN_RESPONSE:
        if (n == ZONE_LOGIN_RESPONSE_LEN && (buf[5] == LOGIN_OK || buf[5] == LOGIN_NEW))
          *admitted = true;
        break;
      case 0x00:
      case B2Z_PLAYER_LOGIN_RESPONSE:
      case B2Z_USER_PRIVATE:
      case B2Z_USER_MESSAGE:
      case B2Z_USER_CHAT:
        break;
      default:
        abort();
    }
    cost += n + DATAGRAM_OVERHEAD;
  }
  return cost;
}

static void drain_answers() {
  bool admitted = false;
  for (int i = 0; i < 4; i++) drain_socket(i, &admitted);
}

static bool is_zone(const sockaddr_in *a) {
  ZoneIface *zd = GetIface<ZoneIface>(mm, I_ZONE);
  bool found = false;
  zd->Lock();
  for (Link *l = LLGetHead(&zd->zonelist); l && !found; l = l->next) {
    Zone *z = static_cast<Zone *>(l->data);
    found = z->connected && z->addr.sin_addr.s_addr == a->sin_addr.s_addr &&
            z->addr.sin_port == a->sin_port;
  }
  zd->Unlock();
  mm->ReleaseInterface(zd);
  return found;
}

// A sender that was no zone before the datagram and was not admitted by it got back at
// most what the datagram cost.
static void deliver_checked(int from, const byte *data, int len) {
  bool zone = is_zone(&zoneaddrs[from]);
  // What waits at the socket already answered earlier datagrams: those sent while the
  // address was a zone (a fan-out finishes on the sending thread, and a zone leaving has
  // all of it sent first) or at the previous input's unload.
  bool earlier = false;
  if (!zone) drain_socket(from, &earlier);
  deliver(from, data, len);
  bool admitted = false;
  long cost = drain_socket(from, &admitted);
  if (!zone && !admitted && cost > len + DATAGRAM_OVERHEAD) abort();
}

static void connect_zone(int from, uint32_t serverid, const char *name) {
  ServerConnect c{};
  c.serverid = serverid;
  astrncpy(c.name, name, sizeof c.name);
  astrncpy(c.password, "zonepw", sizeof c.password);
  byte m[SERVER_CONNECT_MIN];
  deliver(from, m, build_server_connect(m, c));
}

static void login(int from, const char *name, int32_t cid) {
  UserLogin u{};
  astrncpy(u.name, name, sizeof u.name);
  astrncpy(u.password, "userpw", sizeof u.password);
  u.cid = cid;
  byte m[USER_LOGIN_MIN];
  deliver(from, m, build_user_login(m, u));
}

static void command(int from, int32_t cid, const char *text) {
  byte m[COMMAND_MIN + COMMAND_TEXT_MAX];
  deliver(from, m, build_command(m, cid, text));
}

static void load_stack() {
  for (const char *m : stack)
    if (mm->LoadModule_((std::string("<test> ") + m).c_str())) Error(4, "can't load %s", m);
  net = GetIface<NetIface>(mm, I_NET);

  connect_zone(0, 1, "Zone One");
  connect_zone(1, 2, "Zone Two");
  login(0, "Alice", 1);
  login(0, "Staffer", 2);
  login(1, "Bob", 1);
  command(0, 1, "?squadjoin Fuzzers");
  command(1, 1, "?squadjoin fuzzers");
  drain_answers();

  // Without these every input would stop at the first lookup.
  PlayerIface *pd = GetIface<PlayerIface>(mm, I_PLAYER);
  static const char *const logged[][2] = {
      {"Alice", "Fuzzers"}, {"Staffer", ""}, {"Bob", "fuzzers"}};
  for (const auto &l : logged) {
    Player *p = pd->FindPlayerByName(l[0]);
    if (!p || !p->connected || strncmp(p->squad, l[1], sizeof p->squad) != 0)
      Error(4, "the logins before the input failed for %s", l[0]);
  }
  mm->ReleaseInterface(pd);
}

static void unload_stack() {
  mm->ReleaseInterface(net);
  net = nullptr;
  for (int i = static_cast<int>(sizeof stack / sizeof stack[0]) - 1; i >= 0; i--)
    if (mm->UnloadModule(stack[i])) Error(4, "can't unload %s", stack[i]);
  // Commands may have changed settings, in memory or in the files: both start over.
  cfg->FlushDirtyValues();
  write_confs();
  cfg->ForceReload(nullptr, nullptr, nullptr);
}

static bool has_link(LinkedList *links, const PlayerLink *pl) {
  for (Link *l = LLGetHead(links); l; l = l->next)
    if (l->data == pl) return true;
  return false;
}

// After any sequence: answers only ever go to addresses that sent something, and every
// link is known at both its ends, with the player's output zone that of its first link
// (none without a link).
static void check_records() {
  ZoneIface *zd = GetIface<ZoneIface>(mm, I_ZONE);
  PlayerIface *pd = GetIface<PlayerIface>(mm, I_PLAYER);
  zd->Lock();
  pd->Lock();
  for (Link *l = LLGetHead(&zd->zonelist); l; l = l->next) {
    Zone *z = static_cast<Zone *>(l->data);
    uint32_t a = ntohl(z->addr.sin_addr.s_addr);
    if (a != 0 && (a >> 24) != 127) abort();
    for (Link *k = LLGetHead(&z->links); k; k = k->next) {
      PlayerLink *pl = static_cast<PlayerLink *>(k->data);
      if (pl->zone != z) abort();
      if (pl->player && !has_link(&pl->player->links, pl)) abort();
    }
  }
  for (Link *l = LLGetHead(&pd->playerlist); l; l = l->next) {
    Player *p = static_cast<Player *>(l->data);
    Link *head = LLGetHead(&p->links);
    // A player without a link is nowhere.
    if (!head && p->zone) abort();
    if (!head) continue;
    if (!p->connected || static_cast<PlayerLink *>(head->data)->zone != p->zone) abort();
    for (Link *k = head; k; k = k->next) {
      PlayerLink *pl = static_cast<PlayerLink *>(k->data);
      if (pl->player != p || !has_link(&pl->zone->links, pl)) abort();
    }
  }
  pd->Unlock();
  zd->Unlock();
  mm->ReleaseInterface(pd);
  mm->ReleaseInterface(zd);
}

// ---------------------------------------------------------------- the target

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzsup::enter_private_dir(argc, argv);
  fuzzsup::quiet_stdout();
  mkdir("conf", 0755);
  write_confs();

  for (int i = 0; i < 4; i++) zonesocks[i] = fuzzsup::open_zone_socket(i, &zoneaddrs[i]);

  mm = InitModuleManager();
  RegTestLoader(mm);
  mm->RegInterface(&fuzzsup::quiet_logman);
  for (const char *m : stacks::kLoopConfig)
    if (mm->LoadModule_((std::string("<test> ") + m).c_str())) Error(4, "can't load %s", m);
  cfg = GetIface<ConfigIface>(mm, I_CONFIG);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 64 * 1024) return 0;
  load_stack();

  uint32_t seq = 0;
  fuzzsup::for_each_record(data, size, [&seq](int from, uint8_t h, const uint8_t *d, size_t len) {
    if (h & 0x10) {
      std::vector<byte> m(6 + len);
      m[0] = 0x00;
      m[1] = 0x03;
      put_u32(m.data() + 2, seq++);
      memcpy(m.data() + 6, d, len);
      deliver_checked(from, m.data(), static_cast<int>(m.size()));
    } else {
      deliver_checked(from, d, static_cast<int>(len));
    }
  });
  drain_answers();

  check_records();
  unload_stack();
  return 0;
}
