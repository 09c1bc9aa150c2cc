// Logins of the stored names bks<n> that bench/run puts in the database, for the
// benchmarks that need many players on.
#pragma once

#include <time.h>

#include <string>
#include <vector>

#include "proto/protocol.h"
#include "tools/zoneclient.h"

// Logs in bks<from>..bks<to-1> on z as cids 1.. with a window of outstanding logins;
// the number admitted. Gives up after 10 s without an answer.
inline long log_in_stored(ZoneClient &z, long from, long to) {
  auto now_ms = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  const long window = 128;
  long next = from, admitted = 0, open = 0;
  std::vector<unsigned char> m;
  double last = now_ms();
  while ((next < to || open > 0) && now_ms() - last < 10000) {
    while (next < to && open < window) {
      z.send_player_login("bks" + std::to_string(next), "pw", (int32_t)(next - from + 1));
      next++;
      open++;
    }
    if (!z.receive(m, 100)) continue;
    if (m.empty() || m[0] != bproto::B2Z_PLAYER_LOGIN_RESPONSE) continue;
    bproto::PlayerLoginResponse r = bproto::read_player_login_response(m.data(), (int)m.size());
    open--;
    last = now_ms();
    if (r.code == bproto::LOGIN_OK) admitted++;
  }
  return admitted;
}
