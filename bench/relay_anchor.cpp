// The least a relay of chat lines and private texts has to do, as a yardstick for the
// server: one thread, one UDP socket, the billing messages that tools/loadgen sends
// (zone and player logins, logoffs, "?chat" lists, chat lines, private texts) and
// nothing else: no core protocol, no log lines, no database, no capabilities. A chat
// line walks every player's list, as the server's relay does.
//
//   relay_anchor PORT SECONDS     serves on 127.0.0.1:PORT, ends after SECONDS
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "proto/protocol.h"

using namespace bproto;

namespace {

// One record per distinct name, ignoring letter case. Records are never removed, so an index into
// players stays valid for the whole run.
struct Player {
  std::string name;
  sockaddr_in zone;
  int32_t cid;
  // Channel names in lower case; position plus one is the number this player uses for the channel,
  // so order matters.
  std::vector<std::string> list;
};

int fd;
// The maps below hold indices, not pointers, because push_back may move the records.
std::vector<Player> players;
// Lower-case name to index in players.
std::map<std::string, size_t> by_name;
// Keyed by zone address and cid together, as two zones may use the same cid for different players.
std::map<std::pair<uint64_t, int32_t>, size_t> by_cid;

// Address in the upper bits, port in the low 16. The cast comes before the shift, which would
// otherwise lose the top of the 32-bit address. Both stay in network byte order, as the key is
// only compared.
uint64_t addr_key(const sockaddr_in &a) {
  return (uint64_t)a.sin_addr.s_addr << 16 | a.sin_port;
}

std::string lower(std::string s) {
  for (char &c : s) c = (char)tolower((unsigned char)c);
  return s;
}

void send_to(const sockaddr_in &a, const byte *m, int len) {
  sendto(fd, m, (size_t)len, 0, (const sockaddr *)&a, sizeof a);
}

// Null when that zone has no such player logged in. The pointer holds only until the next
// on_login, which may grow players.
Player *by_zone_cid(const sockaddr_in &from, int32_t cid) {
  auto it = by_cid.find({addr_key(from), cid});
  return it == by_cid.end() ? nullptr : &players[it->second];
}

void on_login(const byte *m, int len, const sockaddr_in &from) {
  UserLogin u;
  read_user_login(m, len, &u);
  // strnlen stops at the end of the field when the name fills it without a terminator.
  std::string name(u.name, strnlen(u.name, sizeof u.name));
  auto it = by_name.find(lower(name));
  size_t i;
  byte code = LOGIN_OK;
  if (it == by_name.end()) {
    i = players.size();
    players.push_back({name, from, u.cid, {}});
    by_name[lower(name)] = i;
    code = LOGIN_NEW;
  } else {
    i = it->second;
    // A known name moves to the zone and cid of its latest login, so later lines reach it there;
    // its channel list and first spelling are kept.
    players[i].zone = from;
    players[i].cid = u.cid;
  }
  by_cid[{addr_key(from), u.cid}] = i;
  byte r[PLAYER_LOGIN_RESPONSE_LEN];
  byte banner[BANNER_LEN] = {};
  send_to(from, r, build_player_login_response(r, code, u.cid, u.name, "", banner));
}

void on_command(const byte *m, int len, const sockaddr_in &from) {
  Player *p = by_zone_cid(from, read_cid(m));
  if (!p) return;
  char text[COMMAND_TEXT_MAX + 1];
  read_command_text(text, m, len);
  if (strncasecmp(text, "?chat ", 6) != 0) return;
  p->list.clear();
  std::string l = text + 6;
  size_t start = 0;
  for (;;) {
    size_t comma = l.find(',', start);
    // Without a further comma the count wraps to a huge value and substr stops at the end of the
    // string. "?chat a,,B" stores "a", "" and "b": the empty entry stays, so b is number 3.
    p->list.push_back(lower(l.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string reply = "Chats set to: " + l;
  byte r[USER_MESSAGE_LEN];
  send_to(p->zone, r, build_user_message(r, p->cid, reply.c_str(), (int)reply.size()));
}

void on_chat(const byte *m, int len, const sockaddr_in &from) {
  Player *p = by_zone_cid(from, read_cid(m));
  if (!p) return;
  char channel[CHAT_CHANNEL_MAX + 1], text[CHAT_TEXT_MAX + 1];
  read_chat(channel, text, m, len);
  // The sender's own number for the channel, counted from 1; text that is no number gives 0 and is
  // dropped.
  int n = atoi(channel);
  if (n < 1 || n > (int)p->list.size()) return;
  const std::string &name = p->list[(size_t)n - 1];
  char line[LINE_LEN + 1];
  int ll = snprintf(line, sizeof line, "%s> %s", p->name.c_str(), text);
  // snprintf returns the length the whole line would have had, so a cut line must be clamped to
  // what the buffer holds.
  if (ll > LINE_LEN) ll = LINE_LEN;
  for (Player &q : players) {
    if (&q == p) continue;
    for (size_t i = 0; i < q.list.size(); i++) {
      if (q.list[i] != name) continue;
      byte r[USER_CHAT_LEN];
      // Sent under the recipient's number: a sender with "a,b" writes to 2, and a player whose
      // list is just "b" gets it as 1.
      send_to(q.zone, r, build_user_chat(r, q.cid, (byte)(i + 1), line, ll));
    }
  }
}

// ":target:(sender)> message"
void on_broadcast(const byte *m, int len) {
  if ((int32_t)read_cid(m) >= 0) return;
  char text[BROADCAST_TEXT_MAX + 1];
  read_broadcast_text(text, m, len);
  if (text[0] != ':') return;
  const char *colon = strchr(text + 1, ':');
  if (!colon || colon[1] != '(') return;
  const char *close = strstr(colon + 2, ")>");
  if (!close) return;
  // In ":bob:(amy)>" the second colon is at offset 4, so the target is 4 - 1 = 3 characters long.
  auto it = by_name.find(lower(std::string(text + 1, (size_t)(colon - text - 1))));
  if (it == by_name.end()) return;
  char line[LINE_LEN + 1];
  int ll =
      snprintf(line, sizeof line, "(%.*s)> %s", (int)(close - colon - 2), colon + 2, close + 2);
  if (ll > LINE_LEN) ll = LINE_LEN;
  byte r[USER_PRIVATE_LEN];
  send_to(players[it->second].zone, r, build_user_private(r, read_broadcast_sound(m), line, ll));
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: relay_anchor PORT SECONDS\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int seconds = atoi(argv[2]);
  if (port <= 0 || port > 65535 || seconds <= 0 || seconds > 3600) return 2;
  fd = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr *)&a, sizeof a) < 0) {
    perror("bind");
    return 1;
  }
  printf("relay_anchor listening on 127.0.0.1:%d for %d s\n", port, seconds);
  fflush(stdout);
  long long end = now_ms() + seconds * 1000LL;
  byte m[2048];
  while (now_ms() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout lets the loop notice the end time even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from;
    socklen_t fl = sizeof from;
    int len = (int)recvfrom(fd, m, sizeof m, 0, (sockaddr *)&from, &fl);
    if (len < 1) continue;
    switch (m[0]) {
      case Z2B_SERVER_CONNECT:
        if (len >= SERVER_CONNECT_MIN) {
          byte r[ZONE_LOGIN_RESPONSE_LEN];
          send_to(from, r, build_zone_login_response(r, get_u32(m + 1), LOGIN_OK));
        }
        break;
      case Z2B_USER_LOGIN:
        if (len >= USER_LOGIN_MIN) on_login(m, len, from);
        break;
      case Z2B_USER_LOGOFF:
        // Only the cid mapping goes; the record stays, so the same name logging in again gets
        // LOGIN_OK rather than LOGIN_NEW.
        if (len >= USER_LOGOFF_MIN) by_cid.erase({addr_key(from), read_cid(m)});
        break;
      case Z2B_COMMAND:
        if (len >= COMMAND_MIN) on_command(m, len, from);
        break;
      case Z2B_CHAT:
        if (len >= CHAT_MIN) on_chat(m, len, from);
        break;
      case Z2B_BROADCAST:
        if (len >= BROADCAST_MIN) on_broadcast(m, len);
        break;
      default:
        break;
    }
  }
  close(fd);
  return 0;
}
