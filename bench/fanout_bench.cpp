// A large fan-out against a running server on loopback that admits new zones and
// players and lets every player use ?chat: on one zone PLAYERS players each list the same
// channel as often as a list holds (125 times), then one of them sends a chat line to
// it. Another zone's ?chat, sent just after, is timed to its answer, beside the same
// command with no fan-out running. With "squad", the players join one squad instead and
// one of them sends a squad message. Last line: "RESULT key=value ...".
//
//   fanout_bench PORT PLAYERS [SERVERID [squad]]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "tools/zoneclient.h"

namespace {

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Milliseconds from sending ?chat on z as cid to its answer, or -1.
double chat_command_ms(ZoneClient &z, int cid) {
  double t0 = now_ms();
  z.send_command(cid, "?chat");
  bproto::UserText t;
  if (!z.receive_text(t, 60000, [cid](const bproto::UserText &u) {
        return u.cid == cid && strncmp(u.text, "Chats: ", 7) == 0;
      }))
    return -1;
  return now_ms() - t0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: fanout_bench PORT PLAYERS [SERVERID [squad]]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int players = atoi(argv[2]);
  uint32_t sid = argc > 3 ? (uint32_t)strtoul(argv[3], nullptr, 10) : 90000;
  bool squad = argc > 4 && strcmp(argv[4], "squad") == 0;
  ZoneClient a("127.0.0.1", port), b("127.0.0.1", port);
  if (a.login_zone(sid, "fan", "fanA", 10000) < 0 ||
      b.login_zone(sid + 1, "fan", "fanB", 10000) < 0) {
    printf("RESULT error=zonelogin\n");
    return 1;
  }
  std::string list;
  while (list.size() + 2 <= 249) list += "c,";
  list += "c";
  std::string prefix = "fo" + std::to_string(sid) + "_";
  for (int i = 1; i <= players; i++) {
    int code = a.login_player(prefix + std::to_string(i), "pw", i, 30000).code;
    if (code != bproto::LOGIN_NEW && code != bproto::LOGIN_OK) {
      printf("RESULT error=playerlogin player=%d\n", i);
      return 1;
    }
    a.send_command(i, squad ? "?squadjoin fans" : "?chat " + list);
    bproto::UserText t;
    if (!a.receive_text(t, 30000, [i](const bproto::UserText &u) { return u.cid == i; })) {
      printf("RESULT error=chatlist player=%d\n", i);
      return 1;
    }
  }
  if (b.login_player(prefix + "b", "pw", 1, 30000).code > bproto::LOGIN_NEW) {
    printf("RESULT error=otherzone\n");
    return 1;
  }
  double quiet = chat_command_ms(b, 1);
  if (squad)
    a.send_private(":#fans:(" + prefix + "1)> a thirty-nine byte line for everybody!");
  else
    a.send_chat(1, "1", "a thirty-nine byte line for everybody!");
  double loud = chat_command_ms(b, 1);
  a.drain(200);
  printf(
      "%d players x %s: the other zone's ?chat answered in %.2f ms after the line, "
      "%.2f ms without\n",
      players, squad ? "one squad" : "125 entries", loud, quiet);
  printf("RESULT players=%d quiet_ms=%.3f fanout_ms=%.3f\n", players, quiet, loud);
  return 0;
}
