// The real biller under sustained load for a bounded time: zones whose players log in,
// chat, send private and squad messages and type commands as fast as windows of
// outstanding requests allow, while some zones send malformed and oversized datagrams
// between their valid ones. Every request must get exactly its answers, with the exact
// text, at the right zone and player; the users must be in the database once each after
// an orderly stop; resident memory must stay flat between two identical rounds.
//
//   SOAK_SECONDS  length of the two timed rounds together (default 20)
//   SOAK_PLAYERS  players per zone (default 500, 120 under sanitizers)
//   SOAK_WINDOW   outstanding requests per zone (default 8)
//   SOAK_RSS_MARGIN_KB  allowed growth of resident memory in the second round
//   SOAK_LOG      a file for the server's standard output
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proto/protocol.h"
#include "tests/support/biller_fixture.h"

namespace {

using namespace bproto;
using namespace e2e;

int env_int(const char *name, int def) {
  const char *v = getenv(name);
  return v && *v ? atoi(v) : def;
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

const int ZONES = 8;
const int SHARED_NAMES = 32;
// A request unanswered for this long is lost; nothing on loopback takes a tenth of it.
const int LOST_MS = sanitized ? 20000 : 10000;

enum Kind { K_LOGIN, K_COMMAND, K_CHAT, K_PRIVATE, K_SQUAD, K_KINDS };
const char *const kind_names[K_KINDS] = {"logins", "commands", "chat lines", "private messages",
                                         "squad messages"};

enum : int { FREE, OPEN, DONE, LOST };

// Login cids of timed requests: the zone and the request's sequence number.
constexpr int32_t CID_BASE = 0x20000000;
constexpr uint32_t SEQ_BITS = 24;
constexpr uint32_t SEQ_MASK = (1u << SEQ_BITS) - 1;
constexpr uint32_t RING = 1u << 14;

// A request in flight. Written by its zone's thread before the datagram goes out and
// read by whichever zone's thread receives an answer, so every field is atomic; seq is
// stored last (release) and read first (acquire).
struct Slot {
  std::atomic<uint32_t> seq{~0u};
  std::atomic<int> state{FREE};
  std::atomic<int> remaining{0};
  std::atomic<uint32_t> zones_seen{0};
  std::atomic<int> kind{0};
  std::atomic<int> sender{0};
  std::atomic<int> target_zone{0};
};

struct Counts {
  std::atomic<long> sent[K_KINDS] = {};
  std::atomic<long> answered[K_KINDS] = {};
  std::atomic<long> lost[K_KINDS] = {};
  std::atomic<long> deliveries{0}, expected{0};
  std::atomic<long> malformed{0};
  // Faults: each must stay zero.
  std::atomic<long> late{0}, extra{0}, misrouted{0}, wrong_text{0}, bad_code{0};
  std::mutex mtx;
  std::vector<std::string> examples;  // the first few faults, for the failure message
  void example(const std::string &what) {
    std::lock_guard<std::mutex> g(mtx);
    if (examples.size() < 10) examples.push_back(what);
  }
};

struct Soak;

struct ZoneRun {
  int index = 0;
  std::unique_ptr<ZoneClient> client;
  std::unique_ptr<Slot[]> slots{new Slot[RING]};
  std::atomic<int> outstanding{0};
  uint32_t next_seq = 0;
  std::deque<std::pair<uint32_t, long long>> fifo;
  // Command replies per talker, in the order the commands were sent.
  std::vector<std::deque<std::pair<uint32_t, std::string>>> replies;
  std::vector<int32_t> login_cid;  // per loginer: its cid while logged in, else 0
  std::vector<bool> login_busy;
  size_t next_loginer = 0;
  size_t next_bad = 0;
  std::mt19937 rng;
};

std::string talker(int zone, int i) {
  return "z" + std::to_string(zone) + "t" + std::to_string(i);
}
std::string loginer(int zone, int i) {
  return "z" + std::to_string(zone) + "l" + std::to_string(i);
}
std::string token(int zone, uint32_t seq) {
  return "#" + std::to_string(zone) + "." + std::to_string(seq);
}

// Datagrams that must be logged and dropped, or answered only at the core level; none
// may change what the valid traffic gets.
std::vector<std::vector<unsigned char>> bad_datagrams() {
  std::vector<std::vector<unsigned char>> v;
  auto filled = [](std::initializer_list<unsigned char> head, size_t len, unsigned char fill) {
    std::vector<unsigned char> m(len, fill);
    std::copy(head.begin(), head.end(), m.begin());
    return m;
  };
  v.push_back({});
  v.push_back(filled({Z2B_USER_LOGIN}, 20, 'A'));
  v.push_back({Z2B_COMMAND, 0x31, 0xD4});
  v.push_back(filled({Z2B_CHAT, 0x31, 0xD4, 0, 0, '1'}, 30, 0));
  v.push_back(filled({Z2B_USER_LOGOFF, 0x31, 0xD4}, 8, 0));
  v.push_back(filled({Z2B_BANNER, 0x31, 0xD4}, 50, 0x55));
  v.push_back(filled({Z2B_SCORE, 0x31, 0xD4}, 10, 0));
  v.push_back(filled({Z2B_BROADCAST, 0xFF, 0xFF, 0xFF, 0xFF}, 6, 0));
  v.push_back(filled({0x77}, 200, 0x77));
  v.push_back(filled({0xFF}, 1, 0));
  // Longer than anything the server reads: each must be dropped whole, not cut into a
  // command of a player that would answer. (Larger ones take so much of the server's
  // socket buffer that the kernel drops valid datagrams behind them.)
  v.push_back(filled({Z2B_COMMAND, 1, 0, 0, 0, '?', 'c', 'h', 'a', 't'}, 1025, 0));
  v.push_back(filled({Z2B_COMMAND, 1, 0, 0, 0, '?', 'c', 'h', 'a', 't'}, 4000, 0));
  v.push_back(filled({Z2B_CHAT, 1, 0, 0, 0, '1', 0}, 1500, 'x'));
  // Players nobody holds, texts that fit nothing.
  v.push_back(filled({Z2B_COMMAND, 0x31, 0xD4, 0, 0, '?', 'c', 'h', 'a', 't'}, 11, 0));
  v.push_back(filled({Z2B_CHAT, 0x31, 0xD4, 0, 0, '1'}, 60, 0));
  v.push_back(
      filled({Z2B_BROADCAST, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 'n', 'o', ':'}, 20, 0));
  v.push_back(filled({Z2B_BROADCAST, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, ':', 'x', ':', '('},
                     260, 'y'));
  v.push_back(filled({Z2B_COMMAND, 0x31, 0xD4, 0, 0}, 5, 0));
  // Core protocol pieces: short, past their end, unfinished streams and chunks.
  v.push_back({0x00});
  v.push_back({0x00, 0x01, 1, 2});
  v.push_back({0x00, 0x03, 1});
  v.push_back({0x00, 0x0E, 0x40, 0x77});
  v.push_back({0x00, 0x0E, 0x00, 0x00, 0x02, 0x77, 0x77});
  v.push_back(filled({0x00, 0x0A, 0xFF, 0xFF, 0xFF, 0x7F}, 40, 0x77));
  v.push_back(filled({0x00, 0x0A, 100, 0, 0, 0}, 30, 0x77));
  v.push_back({0x00, 0x0B});
  v.push_back(filled({0x00, 0x08}, 900, 0x77));
  v.push_back(filled({0x00, 0x09}, 10, 0x77));
  v.push_back({0x00, 0x55, 1, 2, 3});
  return v;
}

struct Soak {
  int players = 0, talkers = 0, loginers = 0, window = 0;
  BillerFixture biller;
  std::vector<std::unique_ptr<ZoneRun>> zones;
  Counts c;
  std::vector<std::vector<unsigned char>> bad = bad_datagrams();
  std::atomic<long> shared_new{0}, shared_ok{0}, setup_unanswered{0};

  Slot *find(int zone, uint32_t seq) {
    if (zone < 0 || zone >= ZONES) return nullptr;
    Slot &s = zones[static_cast<size_t>(zone)]->slots[seq % RING];
    return s.seq.load(std::memory_order_acquire) == seq ? &s : nullptr;
  }

  void complete(Slot &s, int owner) {
    int open = OPEN;
    if (!s.state.compare_exchange_strong(open, DONE)) return;
    c.answered[s.kind.load()]++;
    zones[static_cast<size_t>(owner)]->outstanding--;
  }

  // One delivery for the slot at zone receiver; false when it is not an expected one.
  void deliver(Slot *s, int owner, int receiver) {
    if (!s) {
      c.extra++;
      return;
    }
    if (s->state.load() == LOST) {
      c.late++;
      return;
    }
    uint32_t bit = 1u << receiver;
    if (s->zones_seen.fetch_or(bit) & bit) {
      c.extra++;
      return;
    }
    c.deliveries++;
    if (--s->remaining == 0) complete(*s, owner);
  }

  void handle(ZoneRun &z, const std::vector<unsigned char> &m) {
    if (m.empty() || m[0] == 0x00) return;  // core-level answers to the malformed pieces
    if (m[0] == B2Z_PLAYER_LOGIN_RESPONSE && m.size() == PLAYER_LOGIN_RESPONSE_LEN) {
      int32_t cid = get_i32(m.data() + 2);
      int owner = (cid - CID_BASE) >> SEQ_BITS;
      Slot *s = cid >= CID_BASE ? find(owner, (uint32_t)(cid - CID_BASE) & SEQ_MASK) : nullptr;
      if (!s || s->kind.load() != K_LOGIN) {
        c.extra++;
        return;
      }
      if (owner != z.index) c.misrouted++;
      if (m[1] != LOGIN_OK) c.bad_code++;
      deliver(s, owner, z.index);
      return;
    }
    UserText t;
    if (!read_user_text(m.data(), (int)m.size(), &t)) {
      c.extra++;
      c.example("datagram type " + std::to_string(m[0]) + ", " + std::to_string(m.size()) +
                " bytes");
      return;
    }
    std::string text = t.text;
    if (t.type == B2Z_USER_MESSAGE) {
      int i = t.cid - 1;
      if (i < 0 || i >= talkers || z.replies[static_cast<size_t>(i)].empty()) {
        c.extra++;
        c.example("reply \"" + text + "\" for cid " + std::to_string(t.cid));
        return;
      }
      auto want = z.replies[static_cast<size_t>(i)].front();
      z.replies[static_cast<size_t>(i)].pop_front();
      if (text != want.second) {
        c.wrong_text++;
        c.example("reply \"" + text + "\", wanted \"" + want.second + "\"");
      }
      deliver(find(z.index, want.first), z.index, z.index);
      return;
    }
    size_t hash = text.rfind('#');
    size_t dot = text.find('.', hash == std::string::npos ? 0 : hash);
    if (hash == std::string::npos || dot == std::string::npos) {
      c.extra++;
      c.example("text \"" + text + "\" of type " + std::to_string(t.type));
      return;
    }
    int owner = atoi(text.c_str() + hash + 1);
    uint32_t seq = (uint32_t)strtoul(text.c_str() + dot + 1, nullptr, 10);
    Slot *s = find(owner, seq);
    if (!s) {
      c.extra++;
      return;
    }
    int kind = s->kind.load();
    int sender = s->sender.load();
    std::string from = talker(owner, sender);
    std::string want;
    if (t.type == B2Z_USER_PRIVATE && kind == K_PRIVATE) {
      want = "(" + from + ")> p" + token(owner, seq);
      if (z.index != s->target_zone.load() || t.sound != 5) c.misrouted++;
    } else if (t.type == B2Z_USER_CHAT && kind == K_CHAT) {
      want = from + "> c" + token(owner, seq);
      if (z.index == owner || t.cid != sender + 1 || t.sound != 1) c.misrouted++;
    } else if (t.type == B2Z_USER_CHAT && kind == K_SQUAD) {
      want = "(s" + std::to_string(sender) + ") " + from + "> q" + token(owner, seq);
      if (t.cid != sender + 1 || t.sound != 0) c.misrouted++;
    } else {
      c.extra++;
      return;
    }
    if (text != want) {
      c.wrong_text++;
      c.example("text \"" + text + "\", wanted \"" + want + "\"");
    }
    deliver(s, owner, z.index);
  }

  void receive(ZoneRun &z, int wait_ms) {
    std::vector<unsigned char> m;
    if (!z.client->receive(m, wait_ms)) return;
    handle(z, m);
    for (int i = 0; i < 10000 && z.client->receive(m, 0); i++) handle(z, m);
  }

  // A slot for the next request of z, or null when the ring is full of requests still open.
  Slot *claim(ZoneRun &z, Kind k, int remaining, int sender, int target_zone, uint32_t *seq_out) {
    for (int tries = 0; tries < 4; tries++) {
      uint32_t seq = z.next_seq++ & SEQ_MASK;
      Slot &s = z.slots[seq % RING];
      if (s.state.load() == OPEN) continue;
      s.state.store(OPEN);
      s.kind.store(k);
      s.remaining.store(remaining);
      s.zones_seen.store(0);
      s.sender.store(sender);
      s.target_zone.store(target_zone);
      s.seq.store(seq, std::memory_order_release);
      z.fifo.emplace_back(seq, now_ms());
      z.outstanding++;
      c.sent[k]++;
      *seq_out = seq;
      return &s;
    }
    return nullptr;
  }

  void send_login(ZoneRun &z) {
    for (size_t n = 0; n < z.login_busy.size(); n++) {
      size_t i = z.next_loginer++ % z.login_busy.size();
      if (z.login_busy[i]) continue;
      uint32_t seq;
      if (!claim(z, K_LOGIN, 1, (int)i, z.index, &seq)) return;
      z.login_busy[i] = true;
      if (z.login_cid[i]) z.client->send_logoff(z.login_cid[i]);
      int32_t cid = CID_BASE + (z.index << SEQ_BITS) + (int32_t)seq;
      z.login_cid[i] = cid;
      z.client->send_player_login(loginer(z.index, (int)i), "pw", cid);
      return;
    }
  }

  void send_command(ZoneRun &z, int i) {
    std::string line, reply;
    int other = (int)(z.rng() % static_cast<unsigned>(talkers));
    switch (z.rng() % 4) {
      case 0:
        line = "?chat";
        reply = "Chats: c" + std::to_string(i);
        break;
      case 1: {
        std::string name = talker((int)(z.rng() % ZONES), other);
        line = "?squad " + name;
        reply = "[" + name + "] is in s" + std::to_string(other) + ".";
        break;
      }
      case 2:
        line = "?buptime";
        reply = "You are not allowed to use ?buptime.";
        break;
      default:
        line = "?bset Soak:Key=" + std::to_string(other);
        reply = "You are not allowed to use ?bset.";
        break;
    }
    uint32_t seq;
    if (!claim(z, K_COMMAND, 1, i, z.index, &seq)) return;
    z.replies[static_cast<size_t>(i)].emplace_back(seq, reply);
    z.client->send_command(i + 1, line);
  }

  void send_one(ZoneRun &z) {
    int kind = (int)(z.rng() % 5);
    if (kind == K_LOGIN) return send_login(z);
    int i = (int)(z.rng() % static_cast<unsigned>(talkers));
    if (kind == K_COMMAND) return send_command(z, i);
    uint32_t seq;
    if (kind == K_CHAT) {
      if (!claim(z, K_CHAT, ZONES - 1, i, -1, &seq)) return;
      c.expected += ZONES - 1;
      z.client->send_chat(i + 1, "1", "c" + token(z.index, seq));
    } else if (kind == K_SQUAD) {
      if (!claim(z, K_SQUAD, ZONES, i, -1, &seq)) return;
      c.expected += ZONES;
      z.client->send_private(":#s" + std::to_string(i) + ":(" + talker(z.index, i) + ")> q" +
                             token(z.index, seq));
    } else {
      int tz = (int)((static_cast<unsigned>(z.index) + 1 + z.rng() % (ZONES - 1)) % ZONES);
      int ti = (int)(z.rng() % static_cast<unsigned>(talkers));
      if (!claim(z, K_PRIVATE, 1, i, tz, &seq)) return;
      c.expected += 1;
      z.client->send_private(
          ":" + talker(tz, ti) + ":(" + talker(z.index, i) + ")> p" + token(z.index, seq), 5);
    }
  }

  // Settles requests whose answers are all in, and declares lost those past LOST_MS (or
  // all still open when force is set).
  void expire(ZoneRun &z, bool force) {
    long long now = now_ms();
    while (!z.fifo.empty()) {
      auto [seq, sent] = z.fifo.front();
      Slot &s = z.slots[seq % RING];
      if (s.seq.load() != seq) {
        z.fifo.pop_front();
        continue;
      }
      if (s.state.load() != OPEN) {
        if (s.kind.load() == K_LOGIN) z.login_busy[static_cast<size_t>(s.sender.load())] = false;
        z.fifo.pop_front();
        continue;
      }
      if (!force && now - sent < LOST_MS) return;
      int open = OPEN;
      if (s.state.compare_exchange_strong(open, LOST)) {
        c.lost[s.kind.load()]++;
        z.outstanding--;
      }
      if (s.kind.load() == K_LOGIN) z.login_busy[static_cast<size_t>(s.sender.load())] = false;
      z.fifo.pop_front();
    }
  }

  long open_requests() {
    long n = 0;
    for (auto &z : zones) n += z->outstanding.load();
    return n;
  }

  // The timed load of one zone: sends while its window has room, malformed datagrams
  // between the valid ones on odd zones; then waits for the answers still due.
  void round(ZoneRun &z, long long end) {
    long sent = 0;
    while (now_ms() < end) {
      while (z.outstanding.load() < window && now_ms() < end) {
        send_one(z);
        if (z.index % 2 == 1 && ++sent % 4 == 0) {
          z.client->send_raw(bad[z.next_bad++ % bad.size()]);
          c.malformed++;
        }
      }
      receive(z, 2);
      expire(z, false);
    }
    // Answers to other zones' requests arrive here too, so every zone keeps reading
    // until all of them are settled.
    long long settle = now_ms() + LOST_MS;
    while (open_requests() > 0 && now_ms() < settle) {
      receive(z, 5);
      expire(z, false);
    }
    expire(z, true);
  }

  // Logoffs have no answer; a command of the first talker after each window of them
  // answers once the server has read them all, since it handles a zone's datagrams in
  // order.
  bool log_off(ZoneRun &z, const std::vector<int32_t> &cids) {
    for (size_t n = 0; n < cids.size();) {
      for (int w = 0; w < window && n < cids.size(); w++) z.client->send_logoff(cids[n++]);
      z.client->send_command(1, "?squad nobody");
      UserText t;
      if (!z.client->receive_text(t, WAIT_MS) || std::string(t.text) != "[nobody] is offline.") {
        setup_unanswered++;
        return false;
      }
    }
    return true;
  }

  // Logs in every player of the zone (new users), with a window of outstanding logins,
  // and gives each talker a chat channel and a squad. False when a login or a reply is
  // missing.
  bool setup(ZoneRun &z) {
    std::vector<std::pair<std::string, int32_t>> todo;
    for (int i = 0; i < talkers; i++) todo.emplace_back(talker(z.index, i), i + 1);
    for (int i = 0; i < loginers; i++) todo.emplace_back(loginer(z.index, i), 0x10000 + i);
    std::vector<bool> answered(todo.size());
    size_t next = 0, done = 0;
    long long deadline = now_ms() + WAIT_MS * 4;
    int in_flight = 0;
    while (done < todo.size() && now_ms() < deadline) {
      while (next < todo.size() && in_flight < window) {
        z.client->send_player_login(todo[next].first, "pw", todo[next].second);
        next++;
        in_flight++;
      }
      std::vector<unsigned char> m;
      if (!z.client->receive(m, 100)) continue;
      if (m.size() != PLAYER_LOGIN_RESPONSE_LEN || m[0] != B2Z_PLAYER_LOGIN_RESPONSE) continue;
      int32_t cid = get_i32(m.data() + 2);
      size_t k = static_cast<size_t>(cid >= 0x10000 ? talkers + (cid - 0x10000) : cid - 1);
      if (k >= todo.size() || answered[k] || m[1] != LOGIN_NEW) {
        c.bad_code++;
        continue;
      }
      answered[k] = true;
      done++;
      in_flight--;
    }
    setup_unanswered += (long)(todo.size() - done);
    std::vector<int32_t> logoffs;
    for (int i = 0; i < loginers; i++) logoffs.push_back(0x10000 + i);
    if (!log_off(z, logoffs)) return false;

    // The same names from every zone at once: one new user each, the others admitted.
    // Everything here goes out in windows too: the server's socket holds only a few
    // hundred datagrams, and the kernel drops what comes on top.
    int answered_shared = 0;
    for (int k = 0, got = 0; got < SHARED_NAMES;) {
      while (k < SHARED_NAMES && k - got < window) {
        z.client->send_player_login("shared" + std::to_string(k), "pw", 0x20000 + k);
        k++;
      }
      std::vector<unsigned char> m;
      got++;
      if (!z.client->receive_match(m, WAIT_MS, [](const std::vector<unsigned char> &v) {
            return v.size() == PLAYER_LOGIN_RESPONSE_LEN && v[0] == B2Z_PLAYER_LOGIN_RESPONSE;
          }))
        continue;
      answered_shared++;
      if (m[1] == LOGIN_NEW)
        shared_new++;
      else if (m[1] == LOGIN_OK)
        shared_ok++;
      else
        c.bad_code++;
    }
    setup_unanswered += SHARED_NAMES - answered_shared;
    logoffs.clear();
    for (int k = 0; k < SHARED_NAMES; k++) logoffs.push_back(0x20000 + k);
    if (!log_off(z, logoffs)) return false;

    int replies = 0;
    for (int n = 0, got = 0; got < 2 * talkers;) {
      while (n < 2 * talkers && n - got < window) {
        int i = n / 2;
        z.client->send_command(
            i + 1, n % 2 ? "?squadjoin s" + std::to_string(i) : "?chat c" + std::to_string(i));
        n++;
      }
      UserText t;
      got++;
      if (!z.client->receive_text(t, WAIT_MS)) continue;
      replies++;
      std::string i = std::to_string(t.cid - 1);
      std::string text = t.text;
      if (text != "Chats set to: c" + i && text != "Squad set to s" + i + ".") c.wrong_text++;
    }
    setup_unanswered += 2 * talkers - replies;
    return setup_unanswered.load() == 0;
  }
};

TEST(Soak, ZonesUnderLoadGetEveryAnswerAndLoseNothing) {
  const int seconds = env_int("SOAK_SECONDS", 20);
  Soak s;
  s.players = std::max(4, env_int("SOAK_PLAYERS", sanitized ? 120 : 500));
  s.talkers = s.players / 2;
  s.loginers = s.players - s.talkers;
  s.window = std::max(1, env_int("SOAK_WINDOW", 8));
  ASSERT_LE(s.talkers, 0xFFFF);

  db().exec("DELETE FROM Users; DELETE FROM Zones");
  // Long runs see periodic saves as well as the final one.
  s.biller.write_conf("[Security]\nAllowAllZones = 1\n[SQL]\nWriteDelay = 1\n");
  ASSERT_TRUE(s.biller.start()) << s.biller.proc->out();

  for (int z = 0; z < ZONES; z++) {
    auto run = std::make_unique<ZoneRun>();
    run->index = z;
    run->rng.seed(static_cast<std::mt19937::result_type>(1234 + z));
    run->client = s.biller.zone(static_cast<uint32_t>(100 + z));
    ASSERT_TRUE(run->client) << "zone " << z;
    run->replies.resize(static_cast<size_t>(s.talkers));
    run->login_cid.assign(static_cast<size_t>(s.loginers), 0);
    run->login_busy.assign(static_cast<size_t>(s.loginers), false);
    s.zones.push_back(std::move(run));
  }

  std::atomic<bool> sampling{true};
  std::atomic<long> peak_kb{0};
  std::thread sampler([&] {
    for (int i = 0; sampling.load() && i < 100000; i++) {
      long kb = s.biller.rss_kb();
      if (kb > peak_kb.load()) peak_kb.store(kb);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  long rss_after_setup = 0, rss_warm = 0, rss_final = 0;
  long long t_setup = now_ms();
  std::atomic<int> setup_ok{0};
  long long round_ms = seconds * 1000LL / 2;
  long long t_round1 = 0, t_round2 = 0;
  std::barrier sync(ZONES, [&]() noexcept {
    long kb = s.biller.rss_kb();
    long long now = now_ms();
    if (!t_round1) {
      rss_after_setup = kb;
      t_round1 = now;
    } else if (!t_round2) {
      rss_warm = kb;
      t_round2 = now;
    } else {
      rss_final = kb;
    }
  });
  std::vector<std::thread> threads;
  for (int z = 0; z < ZONES; z++) {
    threads.emplace_back([&, z] {
      ZoneRun &zr = *s.zones[static_cast<size_t>(z)];
      if (s.setup(zr)) setup_ok++;
      sync.arrive_and_wait();
      s.round(zr, t_round1 + round_ms);
      sync.arrive_and_wait();
      s.round(zr, t_round2 + round_ms);
      sync.arrive_and_wait();
    });
  }
  for (auto &t : threads) t.join();
  long long t_end = now_ms();
  sampling = false;
  sampler.join();
  long hwm = s.biller.peak_rss_kb();

  EXPECT_EQ(setup_ok.load(), ZONES);
  EXPECT_EQ(s.setup_unanswered.load(), 0);
  EXPECT_EQ(s.shared_new.load(), SHARED_NAMES);
  EXPECT_EQ(s.shared_ok.load(), SHARED_NAMES * (ZONES - 1));

  long total_sent = 0, total_lost = 0;
  for (int k = 0; k < K_KINDS; k++) {
    total_sent += s.c.sent[k];
    total_lost += s.c.lost[k];
    EXPECT_EQ(s.c.lost[k].load(), 0) << kind_names[k] << " lost";
    EXPECT_EQ(s.c.answered[k].load(), s.c.sent[k].load()) << kind_names[k];
  }
  EXPECT_GT(s.c.sent[K_LOGIN].load(), 0);
  EXPECT_EQ(s.c.deliveries.load(),
            s.c.expected.load() + s.c.sent[K_LOGIN].load() + s.c.sent[K_COMMAND].load());
  EXPECT_EQ(s.c.late.load(), 0);
  EXPECT_EQ(s.c.extra.load(), 0);
  EXPECT_EQ(s.c.misrouted.load(), 0);
  EXPECT_EQ(s.c.wrong_text.load(), 0);
  for (auto &e : s.c.examples) ADD_FAILURE() << e;
  EXPECT_EQ(s.c.bad_code.load(), 0);
  EXPECT_GT(s.c.malformed.load(), 0);

  // The server still serves after everything.
  auto probe = s.biller.zone(100);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->login_player("LastOne", "pw", 7, WAIT_MS).code, LOGIN_NEW);

  for (auto &z : s.zones) z->client.reset();
  probe.reset();
  EXPECT_EQ(s.biller.stop(), 1) << s.biller.proc->err();
  if (const char *path = getenv("SOAK_LOG")) {
    FILE *f = fopen(path, "w");
    if (f) {
      std::string out = s.biller.proc->out();
      fwrite(out.data(), 1, out.size(), f);
      fclose(f);
    }
  }
  EXPECT_EQ(s.biller.sanitizer_report(), "");
  EXPECT_EQ(s.biller.count("BW <sql> unload:"), 0) << "statements dropped at the stop";
  EXPECT_GE(s.biller.count("<data_sql> saved 8 zones and "), 1);

  EXPECT_EQ(db().query("SELECT Name FROM Users GROUP BY Name HAVING COUNT(*) > 1"),
            std::vector<PrivateMariaDb::Row>{});
  long users = ZONES * (long)s.players + SHARED_NAMES + 1;
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users"), std::to_string(users));
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE Password = 'pw' AND LastSeen IS NOT "
                        "NULL AND (Name REGEXP '^z[0-7][tl][0-9]+$' OR Name REGEXP "
                        "'^shared[0-9]+$' OR Name = 'LastOne')"),
            std::to_string(users));
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Users WHERE Name REGEXP '^z[0-7]t[0-9]+$' AND "
                        "Squad = CONCAT('s', SUBSTRING(Name, 4))"),
            std::to_string(ZONES * s.talkers));
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM Zones"), std::to_string(ZONES));

  long margin = env_int("SOAK_RSS_MARGIN_KB", static_cast<int>(std::max(8192L, rss_warm / 10)));
  double timed_s = static_cast<double>(t_end - t_round1) / 1000.0;
  printf("soak: %d zones x %d players, window %d, setup %.1f s, rounds %.1f s\n", ZONES, s.players,
         s.window, static_cast<double>(t_round1 - t_setup) / 1000.0, timed_s);
  for (int k = 0; k < K_KINDS; k++)
    printf("soak: %-17s sent %ld answered %ld lost %ld\n", kind_names[k], s.c.sent[k].load(),
           s.c.answered[k].load(), s.c.lost[k].load());
  printf("soak: %ld requests (%.0f/s), %ld deliveries, %ld malformed datagrams, %ld lost\n",
         total_sent, static_cast<double>(total_sent) / timed_s, s.c.deliveries.load(),
         s.c.malformed.load(), total_lost);
  printf(
      "soak: VmRSS after set-up %ld kB, after warm-up round %ld kB, final %ld kB, "
      "peak %ld kB (VmHWM %ld kB), margin %ld kB\n",
      rss_after_setup, rss_warm, rss_final, peak_kb.load(), hwm, margin);
  RecordProperty("requests", std::to_string(total_sent));
  RecordProperty("malformed", std::to_string(s.c.malformed.load()));
  RecordProperty("rss_warm_kb", std::to_string(rss_warm));
  RecordProperty("rss_final_kb", std::to_string(rss_final));
  if (sanitized) {
    // The sanitizers' quarantine and shadow memory grow with the work done, whatever the
    // server keeps; the figures are printed, the bound holds for the plain build.
    printf("soak: resident memory not bounded under a sanitizer\n");
  } else {
    EXPECT_GT(rss_warm, 0);
    EXPECT_LE(rss_final, rss_warm + margin) << "resident memory grew in the second round";
  }
}

}  // namespace
