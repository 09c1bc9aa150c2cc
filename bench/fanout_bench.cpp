// A large fan-out against a running server on loopback that admits new zones and
// players and lets every player use ?chat: on one zone PLAYERS players each list the same
// channel as often as a list holds (125 times), then one of them sends a chat line to
// it. Another zone's ?chat, sent just after, is timed to its answer, beside the same
// command with no fan-out running. With "squad", the players join one squad instead and
// one of them sends a squad message. Last line: "RESULT key=value ...".
//
// With "flood", the players of one zone list one channel once and every one of them
// sends 10 lines at once (a chat rate limit's burst), then 5 lines a second for SECONDS
// (default 10): each line goes to all the others, far more datagrams than can be sent.
// Meanwhile another zone's player sends ?buptime every 20 ms, each waiting at most 5 s
// for its answer; the percentiles of those times (an unanswered one counts as 5 s) are
// printed beside those of as many ?buptime before the flood.
//
//   fanout_bench PORT PLAYERS [SERVERID [squad | flood [SECONDS]]]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "tools/zoneclient.h"

namespace {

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

// Milliseconds from sending ?buptime on z as cid to its answer, or ANSWER_MS when none
// came within it.
constexpr double ANSWER_MS = 5000;
double buptime_ms(ZoneClient &z, int cid) {
  double t0 = now_ms();
  z.send_command(cid, "?buptime");
  bproto::UserText t;
  if (!z.receive_text(t, static_cast<int>(ANSWER_MS), [cid](const bproto::UserText &u) {
        return u.cid == cid && u.type == bproto::B2Z_USER_MESSAGE;
      }))
    return ANSWER_MS;
  return now_ms() - t0;
}

// The players of a are logged in as cids 1 to players with channel "rt"; b's player is
// cid 1.
int flood(ZoneClient &a, ZoneClient &b, int players, double seconds) {
  std::vector<double> idle, loud;
  for (int i = 0; i < 200; i++) {
    idle.push_back(buptime_ms(b, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::atomic<bool> done{false};
  std::atomic<long> lines{0};
  std::thread sender([&] {
    for (int round = 0; round < 10; round++)
      for (int cid = 1; cid <= players; cid++) {
        a.send_chat(cid, "1", "the burst of every player's first ten lines");
        lines++;
      }
    // 5 lines a second from every player, spread evenly.
    auto start = std::chrono::steady_clock::now();
    auto step = std::chrono::duration<double>(1.0 / (5.0 * players));
    for (long n = 0; !done; n++) {
      a.send_chat(static_cast<int32_t>(n % players + 1), "1", "and then five lines a second");
      lines++;
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                step * static_cast<double>(n + 1)));
    }
  });
  double start = now_ms();
  int lost = 0;
  while (now_ms() - start < seconds * 1e3) {
    double ms = buptime_ms(b, 1);
    if (ms >= ANSWER_MS) lost++;
    loud.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done = true;
  sender.join();
  double rate = static_cast<double>(lines) / ((now_ms() - start) / 1e3);
  printf(
      "%d players x 1 listing, 10 lines each and then 5 a second (%.0f lines/s): the other "
      "zone's ?buptime p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d of %zu unanswered in 5 s; "
      "idle p50 %.3f ms, p99 %.3f ms\n",
      players, rate, percentile(loud, 0.5), percentile(loud, 0.99), percentile(loud, 1), lost,
      loud.size(), percentile(idle, 0.5), percentile(idle, 0.99));
  printf(
      "RESULT players=%d lines_per_s=%.0f idle_p50_ms=%.3f idle_p99_ms=%.3f flood_p50_ms=%.3f "
      "flood_p99_ms=%.3f flood_max_ms=%.3f asked=%zu unanswered=%d\n",
      players, rate, percentile(idle, 0.5), percentile(idle, 0.99), percentile(loud, 0.5),
      percentile(loud, 0.99), percentile(loud, 1), loud.size(), lost);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: fanout_bench PORT PLAYERS [SERVERID [squad | flood [SECONDS]]]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int players = atoi(argv[2]);
  uint32_t sid = arg_serverid(argc, argv, 3, 90000);
  bool squad = argc > 4 && strcmp(argv[4], "squad") == 0;
  bool flooding = argc > 4 && strcmp(argv[4], "flood") == 0;
  double seconds = arg_double(argc, argv, 5, 10);
  ZoneClient a("127.0.0.1", port), b("127.0.0.1", port);
  if (!zone_login_or_fail(a, sid, "fan", "fanA", "zonelogin") ||
      !zone_login_or_fail(b, sid + 1, "fan", "fanB", "zonelogin"))
    return 1;
  std::string list;
  while (list.size() + 2 <= 249) list += "c,";
  list += "c";
  if (flooding) list = "rt";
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
  if (flooding) return flood(a, b, players, seconds);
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
