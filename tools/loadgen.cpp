// Load generator for a running server on loopback: N zones (one thread each), M players
// per zone, and a timed phase of one kind of request, either paced (--rate) or as fast as
// a window of outstanding requests allows (--rate 0). Prints counts, whole-run rates and
// request->answer latency percentiles, and a last line "RESULT key=value ..." for scripts.
// --count ends the timed phase after that many requests (a fixed amount of work, for
// costs per request); --cpu-pid reports the CPU time that process used over the timed
// phase; --phase-hook runs a command with "start" before the phase and "end" after it.
//
// Modes (what one request is, and what answers it):
//   login        login of a name never used before (new user)    B2Z_PLAYER_LOGIN_RESPONSE
//   storedlogin  login of a player logged in (and off) at set-up  B2Z_PLAYER_LOGIN_RESPONSE
//   chat         a channel line of a set-up player                 every B2Z_USER_CHAT it makes
//   private      a private text to a player on another zone        B2Z_USER_PRIVATE
//   mixed        a third of each of storedlogin, chat and private
//   idle         nothing but pings
// Answered logins are followed by a logoff, so that links do not pile up in the server.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/zoneclient.h"

namespace {

enum Mode { M_LOGIN, M_STORED, M_CHAT, M_PRIVATE, M_MIXED, M_IDLE };
enum Kind : unsigned char { K_LOGIN, K_STORED, K_CHAT, K_PRIVATE };
const char *const kind_names[] = {"login", "storedlogin", "chat", "private"};

struct Options {
  std::string host = "127.0.0.1";
  int port = 9001;
  int zones = 1;
  int players = 100;
  Mode mode = M_STORED;
  std::string mode_name = "storedlogin";
  double seconds = 10;
  double rate = 0;
  int window = 64;
  uint32_t serverid = 1;
  std::string zonepw = "loadgen";
  std::string password = "pw";
  std::string prefix;
  int channels = 100;
  int lists = 2;
  int ping_ms = 1000;
  int lost_ms = 1000;
  double setup_seconds = 120;
  bool quiet = false;
  // Each timed login from its own player address in 11.0.0.0/8 (else the unknown 0), so
  // that the server's address checks run on every one.
  bool addresses = false;
  long count = 0;
  int cpu_pid = 0;
  std::string phase_hook;
};

Options opt;

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Requests in flight, indexed by sequence number modulo the ring size; a slot is reused
// only after its request was answered or declared lost, and outstanding requests are
// capped far below the ring size.
constexpr uint32_t RING = 1u << 21;
constexpr int MAX_OUTSTANDING = 1 << 18;
// Login cids above this belong to timed requests (cid = base + sequence number); set-up
// logins use the player's index + 1.
constexpr int32_t CID_BASE = 100000000;

enum : int { OPEN = 0, DONE = 1, LOST = 2 };

struct Slot {
  std::atomic<uint32_t> seq_plus1{0};
  std::atomic<int> state{OPEN};
  std::atomic<int> remaining{0};
  std::atomic<long long> sent_ns{0};
  int zone = 0;
  Kind kind = K_LOGIN;
};

std::unique_ptr<Slot[]> slots;
std::atomic<uint32_t> next_seq{0};
// Requests the timed phase may still send, when --count bounds it.
std::atomic<long> budget{0};
std::atomic<long> global_outstanding{0};

struct Player {
  std::string name;
  int32_t cid;
  int zone;
  std::vector<std::string> list;
};

// The players of the login pool are stored in the server but not logged in during the
// timed phase; the talk pool stays logged in and sends chat lines and private texts.
std::vector<Player> login_pool, talk_pool;
// Times each channel name stands in a talk-pool list (names compared ignoring case).
std::map<std::string, int> channel_count;

std::string lower(std::string s) {
  for (char &c : s) c = (char)tolower((unsigned char)c);
  return s;
}

struct Stats {
  long sent[4] = {};
  long answered[4] = {};
  long lost[4] = {};
  long late = 0;
  long deliveries = 0;
  long expected = 0;
  long extra = 0;
  long codes[6] = {};
  long pings = 0;
  long long last_done_ns = 0;
  std::vector<uint32_t> lat_us[4];
};

struct ZoneState {
  std::unique_ptr<ZoneClient> client;
  std::atomic<int> outstanding{0};
  std::deque<uint32_t> fifo;
  Stats st;
  std::mt19937_64 rng;
  std::vector<int> talkers;
  bool ok = false;
};

std::vector<std::unique_ptr<ZoneState>> zs;
long long phase_start_ns = 0;

void record_latency(Stats &st, Kind k, long long sent_ns, long long now) {
  long long us = (now - sent_ns) / 1000;
  if (us < 0) us = 0;
  if (us > 0xFFFFFFFFLL) us = 0xFFFFFFFFLL;
  st.lat_us[k].push_back((uint32_t)us);
}

void complete(Slot &s, Stats &st, long long now) {
  int expected = OPEN;
  if (!s.state.compare_exchange_strong(expected, DONE)) return;
  st.answered[s.kind]++;
  if (now > st.last_done_ns) st.last_done_ns = now;
  zs[static_cast<size_t>(s.zone)]->outstanding--;
  global_outstanding--;
}

Slot *find_slot(uint32_t seq) {
  Slot &s = slots[seq % RING];
  if (s.seq_plus1.load(std::memory_order_acquire) != seq + 1) return nullptr;
  return &s;
}

// Sequence number at the end of a delivered line "...> <seq>".
bool parse_seq(const char *text, uint32_t *seq) {
  const char *p = strstr(text, "> ");
  const char *last = nullptr;
  while (p) {
    last = p;
    p = strstr(p + 2, "> ");
  }
  if (!last) return false;
  char *end;
  unsigned long v = strtoul(last + 2, &end, 10);
  if (end == last + 2 || *end) return false;
  *seq = (uint32_t)v;
  return true;
}

void handle(ZoneState &z, int zi, const std::vector<unsigned char> &m, long long now) {
  Stats &st = z.st;
  if (m.empty()) return;
  if (m[0] == bproto::B2Z_PLAYER_LOGIN_RESPONSE && m.size() == bproto::PLAYER_LOGIN_RESPONSE_LEN) {
    int32_t cid = bproto::get_i32(m.data() + 2);
    st.codes[std::min<int>(m[1], 5)]++;
    if (cid < CID_BASE) return;
    Slot *s = find_slot((uint32_t)(cid - CID_BASE));
    if (!s) return;
    if (s->state.load() == LOST) st.late++;
    record_latency(st, s->kind, s->sent_ns, now);
    complete(*s, st, now);
    z.client->send_logoff(cid);
    (void)zi;
    return;
  }
  bproto::UserText t;
  if (!bproto::read_user_text(m.data(), (int)m.size(), &t)) return;
  if (t.type != bproto::B2Z_USER_CHAT && t.type != bproto::B2Z_USER_PRIVATE) return;
  uint32_t seq;
  if (!parse_seq(t.text, &seq)) return;
  Slot *s = find_slot(seq);
  if (!s) {
    st.extra++;
    return;
  }
  st.deliveries++;
  record_latency(st, s->kind, s->sent_ns, now);
  if (s->state.load() == LOST) {
    st.late++;
    return;
  }
  int left = --s->remaining;
  if (left == 0) complete(*s, st, now);
  if (left < 0) st.extra++;
}

int expected_deliveries(const Player &sender, const std::string &channel) {
  auto it = channel_count.find(lower(channel));
  if (it == channel_count.end()) return 0;
  int own = 0;
  for (auto &e : sender.list)
    if (lower(e) == lower(channel)) own++;
  return it->second - own;
}

// The address of the seq'th login as the login's ip field carries it (first octet in
// the low byte): 11.x.y.z, or 0 without --addresses.
uint32_t login_address(uint64_t seq) {
  if (!opt.addresses) return 0;
  return 11u | (uint32_t)((seq >> 16) & 0xFF) << 8 | (uint32_t)((seq >> 8) & 0xFF) << 16 |
         (uint32_t)(seq & 0xFF) << 24;
}

// Sends one timed request of the zone; false when it has nothing to send.
bool send_one(ZoneState &z, int zi, long long now) {
  Kind k;
  switch (opt.mode) {
    case M_LOGIN:
      k = K_LOGIN;
      break;
    case M_STORED:
      k = K_STORED;
      break;
    case M_CHAT:
      k = K_CHAT;
      break;
    case M_PRIVATE:
      k = K_PRIVATE;
      break;
    case M_MIXED:
      k = (Kind)(K_STORED + z.rng() % 3);
      break;
    default:
      return false;
  }
  if ((k == K_CHAT || k == K_PRIVATE) && z.talkers.empty()) return false;
  if (k == K_STORED && login_pool.empty()) return false;
  if (opt.count > 0 && budget.fetch_sub(1) <= 0) return false;

  uint32_t seq = next_seq++;
  Slot &s = slots[seq % RING];
  // The slot's previous request is long settled: outstanding requests stay below RING.
  s.seq_plus1.store(0, std::memory_order_relaxed);
  s.state.store(OPEN, std::memory_order_relaxed);
  s.zone = zi;
  s.kind = k;
  s.sent_ns = now;
  int expect = 1;
  std::string chat_channel, chat_text, priv_text;
  const Player *sender = nullptr;
  if (k == K_CHAT || k == K_PRIVATE)
    sender = &talk_pool[static_cast<size_t>(z.talkers[z.rng() % z.talkers.size()])];
  if (k == K_CHAT) {
    int n = 1 + (int)(z.rng() % sender->list.size());
    chat_channel = std::to_string(n);
    expect = expected_deliveries(*sender, sender->list[static_cast<size_t>(n - 1)]);
    chat_text = std::to_string(seq);
  } else if (k == K_PRIVATE) {
    const Player *target;
    do {
      target = &talk_pool[z.rng() % talk_pool.size()];
    } while (target == sender || (opt.zones > 1 && target->zone == sender->zone));
    priv_text = ":" + target->name + ":(" + sender->name + ")> " + std::to_string(seq);
  }
  s.remaining.store(expect, std::memory_order_relaxed);
  s.seq_plus1.store(seq + 1, std::memory_order_release);
  z.st.sent[k]++;
  if (k == K_CHAT || k == K_PRIVATE) z.st.expected += expect;
  if (expect > 0) {
    z.outstanding++;
    global_outstanding++;
    z.fifo.push_back(seq);
  } else {
    s.state.store(DONE);
    z.st.answered[k]++;
  }
  switch (k) {
    case K_LOGIN: {
      std::string name = opt.prefix + "n" + std::to_string(seq);
      z.client->send_player_login(name, opt.password, CID_BASE + (int32_t)seq, false,
                                  login_address(seq));
      break;
    }
    case K_STORED: {
      const Player &p = login_pool[z.rng() % login_pool.size()];
      z.client->send_player_login(p.name, opt.password, CID_BASE + (int32_t)seq, false,
                                  login_address(seq));
      break;
    }
    case K_CHAT:
      z.client->send_chat(sender->cid, chat_channel, chat_text);
      break;
    case K_PRIVATE:
      z.client->send_private(priv_text);
      break;
  }
  return true;
}

// Declares requests lost that have waited longer than lost_ms (all of them when force).
void expire(ZoneState &z, long long now, bool force) {
  while (!z.fifo.empty()) {
    Slot &s = slots[z.fifo.front() % RING];
    if (s.seq_plus1.load() != z.fifo.front() + 1 || s.state.load() != OPEN) {
      z.fifo.pop_front();
      continue;
    }
    if (!force && now - s.sent_ns < (long long)opt.lost_ms * 1000000) return;
    int expected = OPEN;
    if (s.state.compare_exchange_strong(expected, LOST)) {
      z.st.lost[s.kind]++;
      z.outstanding--;
      global_outstanding--;
    }
    z.fifo.pop_front();
  }
}

void receive_all(ZoneState &z, int zi, int wait_ms) {
  std::vector<unsigned char> m;
  if (!z.client->receive(m, wait_ms)) return;
  handle(z, zi, m, now_ns());
  for (int i = 0; i < 4096 && z.client->receive(m, 0); i++) handle(z, zi, m, now_ns());
}

// Sends one request per player with a window of 64 and waits for each answer, sending
// again after SETUP_RETRY_MS without one (a busy server may drop datagrams). answer()
// gives the cid a message answers, or 0. Returns the number answered.
constexpr int SETUP_RETRY_MS = 3000;
constexpr int SETUP_TRIES = 5;

template <typename Send, typename Answer>
int setup_requests(ZoneState &z, const std::vector<Player *> &ps, long long deadline, Send send,
                   Answer answer) {
  struct Pending {
    Player *p;
    long long sent_ns;
    int tries;
  };
  std::map<int32_t, Pending> open;
  size_t next = 0;
  int answered = 0;
  std::vector<unsigned char> m;
  while ((next < ps.size() || !open.empty()) && now_ns() < deadline) {
    long long now = now_ns();
    while (next < ps.size() && open.size() < 64) {
      send(ps[next]);
      open[ps[next]->cid] = {ps[next], now, 1};
      next++;
    }
    for (auto it = open.begin(); it != open.end();) {
      Pending &w = it->second;
      if (now - w.sent_ns < (long long)SETUP_RETRY_MS * 1000000) {
        ++it;
      } else if (w.tries >= SETUP_TRIES) {
        it = open.erase(it);
      } else {
        send(w.p);
        w.sent_ns = now;
        w.tries++;
        ++it;
      }
    }
    if (!z.client->receive(m, 200)) continue;
    auto it = open.find(answer(m));
    if (it == open.end()) continue;
    open.erase(it);
    answered++;
  }
  return answered;
}

// Logs the players in; with logoff, logs each off again once admitted.
int setup_logins(ZoneState &z, const std::vector<Player *> &ps, bool logoff, long long deadline) {
  return setup_requests(
      z, ps, deadline,
      [&](Player *p) { z.client->send_player_login(p->name, opt.password, p->cid); },
      [&](const std::vector<unsigned char> &m) -> int32_t {
        if (m.size() != bproto::PLAYER_LOGIN_RESPONSE_LEN ||
            m[0] != bproto::B2Z_PLAYER_LOGIN_RESPONSE ||
            (m[1] != bproto::LOGIN_OK && m[1] != bproto::LOGIN_NEW))
          return 0;
        int32_t cid = bproto::get_i32(m.data() + 2);
        if (logoff && cid > 0 && cid < CID_BASE) z.client->send_logoff(cid);
        return cid;
      });
}

// Sets every talk-pool player's channel list with "?chat".
int setup_chats(ZoneState &z, const std::vector<Player *> &ps, long long deadline) {
  return setup_requests(
      z, ps, deadline,
      [&](Player *p) {
        std::string l;
        for (auto &e : p->list) l += (l.empty() ? "" : ",") + e;
        z.client->send_command(p->cid, "?chat " + l);
      },
      [&](const std::vector<unsigned char> &m) -> int32_t {
        bproto::UserText t;
        if (m.empty() || m[0] != bproto::B2Z_USER_MESSAGE ||
            !bproto::read_user_text(m.data(), (int)m.size(), &t) ||
            strncmp(t.text, "Chats set to: ", 14) != 0)
          return 0;
        return t.cid;
      });
}

std::barrier<> *sync_point;
std::atomic<int> setup_failures{0};

// utime + stime of the process, in clock ticks; -1 when it cannot be read.
long long cpu_ticks(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // The command name may hold spaces and parentheses: the fields follow the last ')'.
  const char *p = strrchr(buf, ')');
  unsigned long long utime, stime;
  if (!p ||
      sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return -1;
  return (long long)(utime + stime);
}
long long cpu0 = -1, cpu1 = -1;

void run_hook(const char *what) {
  if (opt.phase_hook.empty()) return;
  std::string c = opt.phase_hook + " " + what;
  if (system(c.c_str()) != 0) fprintf(stderr, "phase hook failed: %s\n", c.c_str());
}

void zone_thread(int zi) {
  ZoneState &z = *zs[static_cast<size_t>(zi)];
  long long deadline = now_ns() + (long long)(opt.setup_seconds * 1e9);
  int code = z.client->login_zone(opt.serverid + (uint32_t)zi, opt.zonepw,
                                  "loadgen zone " + std::to_string(zi));
  if (code != bproto::LOGIN_OK && code != bproto::LOGIN_NEW) {
    fprintf(stderr, "zone %d (ServerID %u): login answered %d\n", zi,
            opt.serverid + static_cast<uint32_t>(zi), code);
    setup_failures++;
  } else {
    std::vector<Player *> mine_login, mine_talk;
    for (auto &p : login_pool)
      if (p.zone == zi) mine_login.push_back(&p);
    for (auto &p : talk_pool)
      if (p.zone == zi) mine_talk.push_back(&p);
    int a = setup_logins(z, mine_login, true, deadline);
    int b = setup_logins(z, mine_talk, false, deadline);
    int c = mine_talk.empty() || opt.mode == M_PRIVATE ? (int)mine_talk.size()
                                                       : setup_chats(z, mine_talk, deadline);
    if (a != (int)mine_login.size() || b != (int)mine_talk.size() || c != (int)mine_talk.size()) {
      fprintf(stderr, "zone %d: set-up incomplete: %d/%zu + %d/%zu logins, %d/%zu chat lists\n", zi,
              a, mine_login.size(), b, mine_talk.size(), c, mine_talk.size());
      setup_failures++;
    }
    z.client->drain(20);
  }
  sync_point->arrive_and_wait();
  if (setup_failures > 0) return;
  if (zi == 0) {
    run_hook("start");
    if (opt.cpu_pid) cpu0 = cpu_ticks(opt.cpu_pid);
    phase_start_ns = now_ns();
  }
  sync_point->arrive_and_wait();

  long long start = phase_start_ns;
  long long end = start + (long long)(opt.seconds * 1e9);
  int window = std::max(1, opt.window / opt.zones);
  double interval_ns = opt.rate > 0 ? 1e9 * opt.zones / opt.rate : 0;
  // Zones start their paced sends at staggered offsets.
  double next_send = static_cast<double>(start) + interval_ns * zi / opt.zones;
  long long next_ping = start + (long long)opt.ping_ms * 1000000 * zi / opt.zones;
  for (;;) {
    long long now = now_ns();
    if (now >= end) break;
    if (opt.count > 0 && budget.load() <= 0 && z.outstanding == 0) break;
    if (now >= next_ping) {
      z.client->send_ping();
      z.st.pings++;
      next_ping += (long long)opt.ping_ms * 1000000;
    }
    int wait_ms = 1;
    if (opt.mode != M_IDLE) {
      if (opt.rate > 0) {
        while (next_send <= static_cast<double>(now) &&
               z.outstanding < MAX_OUTSTANDING / opt.zones) {
          send_one(z, zi, now);
          next_send += interval_ns;
        }
        double nowd = static_cast<double>(now);
        wait_ms = next_send > nowd ? std::min<int>(1, (int)((next_send - nowd) / 1000000)) : 0;
      } else {
        while (z.outstanding < window && send_one(z, zi, now)) {
        }
      }
    } else {
      wait_ms = (int)std::min<long long>(100, (std::min(end, next_ping) - now) / 1000000);
    }
    expire(z, now, false);
    receive_all(z, zi, std::max(0, wait_ms));
  }
  // Answers still on their way; then whatever is open is lost.
  long long drain_end = now_ns() + (long long)opt.lost_ms * 1000000;
  while (now_ns() < drain_end && global_outstanding > 0) {
    receive_all(z, zi, 5);
    expire(z, now_ns(), false);
  }
  sync_point->arrive_and_wait();
  if (zi == 0) {
    if (opt.cpu_pid) cpu1 = cpu_ticks(opt.cpu_pid);
    run_hook("end");
  }
  receive_all(z, zi, 20);
  expire(z, now_ns(), true);
}

bool loopback_host(const std::string &h) {
  in_addr a;
  return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: loadgen [--host 127.x.y.z] [--port P] [--zones N] [--players-per-zone M]\n"
          "               [--mode login|storedlogin|chat|private|mixed|idle] [--seconds S]\n"
          "               [--rate R] [--window W] [--serverid FIRST] [--zonepw PW]\n"
          "               [--password PW] [--prefix P] [--channels C] [--lists K]\n"
          "               [--ping-ms MS] [--lost-ms MS] [--setup-seconds S] [--quiet]\n"
          "               [--count N] [--cpu-pid PID] [--phase-hook CMD] [--addresses]\n"
          "--rate is requests per second over all zones; 0 keeps W requests outstanding.\n"
          "Zone i logs in with ServerID FIRST+i (the server must admit them). Player names\n"
          "start with the prefix (default: made from the process id).\n");
  exit(2);
}

void parse(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--host")
      opt.host = next();
    else if (a == "--port")
      opt.port = atoi(next().c_str());
    else if (a == "--zones")
      opt.zones = atoi(next().c_str());
    else if (a == "--players-per-zone")
      opt.players = atoi(next().c_str());
    else if (a == "--mode") {
      opt.mode_name = next();
      const char *names[] = {"login", "storedlogin", "chat", "private", "mixed", "idle"};
      int m = -1;
      for (int j = 0; j < 6; j++)
        if (opt.mode_name == names[j]) m = j;
      if (m < 0) usage();
      opt.mode = (Mode)m;
    } else if (a == "--seconds")
      opt.seconds = atof(next().c_str());
    else if (a == "--rate")
      opt.rate = atof(next().c_str());
    else if (a == "--window")
      opt.window = atoi(next().c_str());
    else if (a == "--serverid")
      opt.serverid = (uint32_t)strtoul(next().c_str(), nullptr, 10);
    else if (a == "--zonepw")
      opt.zonepw = next();
    else if (a == "--password")
      opt.password = next();
    else if (a == "--prefix")
      opt.prefix = next();
    else if (a == "--channels")
      opt.channels = atoi(next().c_str());
    else if (a == "--lists")
      opt.lists = atoi(next().c_str());
    else if (a == "--ping-ms")
      opt.ping_ms = atoi(next().c_str());
    else if (a == "--lost-ms")
      opt.lost_ms = atoi(next().c_str());
    else if (a == "--setup-seconds")
      opt.setup_seconds = atof(next().c_str());
    else if (a == "--quiet")
      opt.quiet = true;
    else if (a == "--addresses")
      opt.addresses = true;
    else if (a == "--count")
      opt.count = atol(next().c_str());
    else if (a == "--cpu-pid")
      opt.cpu_pid = atoi(next().c_str());
    else if (a == "--phase-hook")
      opt.phase_hook = next();
    else
      usage();
  }
  if (!loopback_host(opt.host)) {
    fprintf(stderr, "loadgen sends only to 127.0.0.0/8, not to %s\n", opt.host.c_str());
    exit(2);
  }
  // Bounds that keep every run short and its bookkeeping inside the ring.
  if (opt.zones < 1 || opt.zones > 64 || opt.players < 0 || opt.players > 200000 ||
      opt.seconds <= 0 || opt.seconds > 600 || opt.rate < 0 || opt.window < 1 ||
      opt.window > 65536 || opt.channels < 1 || opt.lists < 1 || opt.lists > 8 ||
      opt.ping_ms < 10 || opt.lost_ms < 10 || opt.lost_ms > 60000 || opt.setup_seconds <= 0 ||
      opt.setup_seconds > 1800 || opt.count < 0 || opt.count > MAX_OUTSTANDING * 64L ||
      opt.cpu_pid < 0)
    usage();
  if (opt.prefix.empty()) {
    char b[16];
    snprintf(b, sizeof b, "lg%x", (unsigned)(getpid() ^ (time(nullptr) << 8)) & 0xFFFFFF);
    opt.prefix = b;
  }
  if (opt.prefix.size() > 12) usage();
}

void make_players() {
  bool talk = opt.mode == M_CHAT || opt.mode == M_PRIVATE || opt.mode == M_MIXED;
  bool login = opt.mode == M_STORED || opt.mode == M_MIXED;
  int32_t cid = 1;
  for (int z = 0; z < opt.zones; z++)
    for (int i = 0; i < opt.players; i++) {
      int g = z * opt.players + i;
      if (login) login_pool.push_back({opt.prefix + "s" + std::to_string(g), cid++, z, {}});
      if (talk) {
        Player p{opt.prefix + "t" + std::to_string(g), cid++, z, {}};
        // Spread each channel's members over all zones: neighbours in g sit on one zone.
        for (int j = 0; j < opt.lists; j++)
          p.list.push_back(opt.prefix + "c" +
                           std::to_string((i * opt.zones + z + j * 37) % opt.channels));
        for (auto &e : p.list) channel_count[lower(e)]++;
        talk_pool.push_back(std::move(p));
      }
    }
  if (opt.mode == M_PRIVATE && talk_pool.size() < 2) {
    fprintf(stderr, "private mode needs at least two players\n");
    exit(2);
  }
}

double percentile(std::vector<uint32_t> &v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, (size_t)(q * (double)(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + (long)k, v.end());
  return v[k] / 1000.0;
}

}  // namespace

int main(int argc, char **argv) {
  parse(argc, argv);
  make_players();
  slots.reset(new Slot[RING]);
  for (int i = 0; i < opt.zones; i++) {
    auto z = std::make_unique<ZoneState>();
    z->client = std::make_unique<ZoneClient>(opt.host, opt.port);
    z->rng.seed(1000 + (unsigned)i);
    for (size_t t = 0; t < talk_pool.size(); t++)
      if (talk_pool[t].zone == i) z->talkers.push_back((int)t);
    zs.push_back(std::move(z));
  }
  if (!opt.quiet)
    printf("loadgen: %d zones x %d players on 127.0.0.1:%d, mode %s, %.1f s, %s\n", opt.zones,
           opt.players, opt.port, opt.mode_name.c_str(), opt.seconds,
           opt.rate > 0 ? (std::to_string((long)opt.rate) + " requests/s").c_str()
                        : ("window " + std::to_string(opt.window)).c_str());
  budget = opt.count;
  std::barrier<> sync(opt.zones);
  sync_point = &sync;
  long long t0 = now_ns();
  std::vector<std::thread> threads;
  for (int i = 0; i < opt.zones; i++) threads.emplace_back(zone_thread, i);
  for (auto &t : threads) t.join();
  if (setup_failures > 0) {
    printf("RESULT mode=%s error=setup\n", opt.mode_name.c_str());
    return 1;
  }
  double setup_s = static_cast<double>(phase_start_ns - t0) / 1e9;

  Stats all;
  for (auto &z : zs) {
    Stats &s = z->st;
    for (int k = 0; k < 4; k++) {
      all.sent[k] += s.sent[k];
      all.answered[k] += s.answered[k];
      all.lost[k] += s.lost[k];
      all.lat_us[k].insert(all.lat_us[k].end(), s.lat_us[k].begin(), s.lat_us[k].end());
    }
    all.late += s.late;
    all.deliveries += s.deliveries;
    all.expected += s.expected;
    all.extra += s.extra;
    all.pings += s.pings;
    for (int c = 0; c < 6; c++) all.codes[c] += s.codes[c];
    all.last_done_ns = std::max(all.last_done_ns, s.last_done_ns);
  }
  // The rate counts from the first send to the last answer, within the timed phase and
  // its drain; a phase of a fixed count lasts until its last answer.
  double done_s = static_cast<double>(all.last_done_ns - phase_start_ns) / 1e9;
  double span = opt.count > 0 ? std::max(done_s, 1e-3) : std::max(opt.seconds, done_s);
  long sent = 0, answered = 0, lost = 0;
  std::vector<uint32_t> lat;
  for (int k = 0; k < 4; k++) {
    sent += all.sent[k];
    answered += all.answered[k];
    lost += all.lost[k];
    lat.insert(lat.end(), all.lat_us[k].begin(), all.lat_us[k].end());
  }
  double p50 = percentile(lat, 0.50), p99 = percentile(lat, 0.99);
  double pmax = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end()) / 1000.0;
  if (!opt.quiet) {
    printf("set-up: %zu stored + %zu talking players in %.2f s\n", login_pool.size(),
           talk_pool.size(), setup_s);
    for (int k = 0; k < 4; k++) {
      if (!all.sent[k]) continue;
      printf("%-12s sent %ld, answered %ld, lost %ld: %.0f answered/s, p50 %.3f ms, p99 %.3f ms\n",
             kind_names[k], all.sent[k], all.answered[k], all.lost[k],
             static_cast<double>(all.answered[k]) / span, percentile(all.lat_us[k], 0.5),
             percentile(all.lat_us[k], 0.99));
    }
    if (opt.mode == M_CHAT || opt.mode == M_PRIVATE || opt.mode == M_MIXED)
      printf("deliveries: %ld of %ld expected (%ld late, %ld unexpected): %.0f delivered/s\n",
             all.deliveries, all.expected, all.late, all.extra,
             static_cast<double>(all.deliveries) / span);
    if (all.codes[0] + all.codes[1] + all.codes[2] + all.codes[3] + all.codes[4] + all.codes[5])
      printf("login codes: ok %ld, new %ld, bad password %ld, banned %ld, not found %ld\n",
             all.codes[0], all.codes[1], all.codes[2], all.codes[3], all.codes[4]);
    printf("pings: %ld; timed phase %.2f s\n", all.pings, span);
  }
  printf(
      "RESULT mode=%s zones=%d players=%d sent=%ld answered=%ld lost=%ld late=%ld seconds=%.3f "
      "rate=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f deliveries=%ld expected=%ld "
      "delivery_rate=%.1f pings=%ld setup_s=%.2f",
      opt.mode_name.c_str(), opt.zones, opt.players, sent, answered, lost, all.late, span,
      static_cast<double>(answered) / span, p50, p99, pmax, all.deliveries, all.expected,
      static_cast<double>(all.deliveries) / span, all.pings, setup_s);
  if (opt.cpu_pid) {
    if (cpu0 < 0 || cpu1 < 0)
      printf(" cpu_s=failed");
    else
      printf(" cpu_s=%.2f",
             static_cast<double>(cpu1 - cpu0) / static_cast<double>(sysconf(_SC_CLK_TCK)));
  }
  printf("\n");
  return lost > 0 ? 3 : 0;
}
