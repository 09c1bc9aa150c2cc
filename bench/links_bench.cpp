// Costs that grow with the links one zone holds, against a running server on loopback
// that admits new zones and players: one zone logs one player in under LINKS cids,
// then times, each up to the server's answer to a core sync request sent after it,
//   200 chat lines for cids the zone does not hold,
//   one user logoff, which releases all LINKS links,
// next to the bare sync round trip as the anchor. Last line: "RESULT key=value ...".
//
//   links_bench PORT LINKS [SERVERID]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench/common.h"
#include "tools/zoneclient.h"

namespace {

bool is_sync_response(const std::vector<unsigned char> &m) {
  return m.size() == 10 && m[0] == 0x00 && m[1] == 0x06;
}

// Milliseconds until the answer to a sync sent now, or -1 after 600 s.
double sync_ms(ZoneClient &z) {
  unsigned char m[2] = {0x00, 0x05};
  double t0 = now_ms();
  z.send_raw(m, 2);
  std::vector<unsigned char> r;
  if (!z.receive_match(r, 600000, is_sync_response)) return -1;
  return now_ms() - t0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: links_bench PORT LINKS [SERVERID]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int links = atoi(argv[2]);
  uint32_t sid = arg_serverid(argc, argv, 3, 70000);
  ZoneClient z("127.0.0.1", port);
  int code = z.login_zone(sid, "links", "links");
  if (code != bproto::LOGIN_NEW && code != bproto::LOGIN_OK) {
    printf("RESULT error=zonelogin code=%d\n", code);
    return 1;
  }
  std::string name = "lnk" + std::to_string(sid);
  // The first login makes the user; the rest find it in memory.
  int pc = z.login_player(name, "pw", 1, 30000).code;
  if (pc != bproto::LOGIN_NEW && pc != bproto::LOGIN_OK) {
    printf("RESULT error=playerlogin\n");
    return 1;
  }
  int answered = 1, refused = 0;
  const int window = 256;
  int next = 2;
  std::vector<unsigned char> r;
  while (answered + refused < links) {
    while (next <= links && next - 1 - answered - refused < window)
      z.send_player_login(name, "pw", next++);
    if (!z.receive_match(r, 30000, [](const std::vector<unsigned char> &v) {
          return !v.empty() && v[0] == bproto::B2Z_PLAYER_LOGIN_RESPONSE;
        })) {
      printf("RESULT error=lostlogin answered=%d\n", answered);
      return 1;
    }
    if (bproto::read_player_login_response(r.data(), (int)r.size()).code == bproto::LOGIN_OK)
      answered++;
    else
      refused++;
  }
  z.drain(100);
  double anchor = sync_ms(z);
  double t0 = now_ms();
  for (int i = 0; i < 200; i++) z.send_chat(links + 1000 + i, "c", "x");
  double unknown = sync_ms(z) < 0 ? -1 : now_ms() - t0;
  t0 = now_ms();
  z.send_logoff(1);
  double logoff = sync_ms(z) < 0 ? -1 : now_ms() - t0;
  printf("%d links (%d refused), sync %.2f ms, 200 unknown cids %.2f ms, one logoff %.2f ms\n",
         answered, refused, anchor, unknown, logoff);
  printf("RESULT links=%d refused=%d sync_ms=%.3f unknown200_ms=%.3f logoff_ms=%.3f\n", answered,
         refused, anchor, unknown, logoff);
  return 0;
}
