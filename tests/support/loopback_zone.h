// The billing socket (location 3) on 127.0.0.1 and a zone end that receives what the
// server sends to a Zone record whose addr is the client's address.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/net.h"
#include "proto/protocol.h"
#include "proto/text.h"
#include "registry/zone.h"
#include "tools/zoneclient.h"

class LoopbackZone {
 public:
  explicit LoopbackZone(NetIface *net) : client("127.0.0.1", 9) {
    net->CreateNewSocket(LOC_BILLING, 1);
    net->CreateNewEndpoint(LOC_BILLING, "127.0.0.1", 0);
    EXPECT_EQ(net->ConnectToLocation(LOC_BILLING), 1);
    zone.addr.sin_family = AF_INET;
    zone.addr.sin_port = htons(static_cast<uint16_t>(client.local_port()));
    zone.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }

  // The next datagram; empty when none arrives (a limit against hanging, not a timing).
  std::vector<unsigned char> next() {
    std::vector<unsigned char> m;
    if (!client.receive(m, 10000)) m.clear();
    return m;
  }

  // The next datagram read as a text message; fails the test when there is none.
  bproto::UserText next_text() {
    std::vector<unsigned char> m = next();
    bproto::UserText t{};
    EXPECT_TRUE(bproto::read_user_text(m.data(), static_cast<int>(m.size()), &t))
        << "no text message, " << m.size() << " bytes";
    return t;
  }

  // A registry player whose most recent login came through this zone under cid.
  Player *connect(PlayerIface *pd, const char *name, int cid) {
    player = pd->NewPlayer();
    astrncpy(player->name, name, sizeof player->name);
    player->zone = &zone;
    link = {&zone, player, cid};
    LLAddFirst(&player->links, &link);
    return player;
  }

  void release(PlayerIface *pd) {
    if (!player) return;
    LLEmpty(&player->links);
    pd->FreePlayer(player);
    player = nullptr;
  }

  // Sends a private marker to p: it must be the next datagram, so nothing was sent before.
  void expect_nothing_before_marker(TextIface *text, Player *p) {
    text->SendPrivate(p, 0, "marker");
    bproto::UserText t = next_text();
    EXPECT_EQ(t.type, bproto::B2Z_USER_PRIVATE);
    EXPECT_STREQ(t.text, "marker");
  }

  Zone zone{};
  ZoneClient client;
  Player *player = nullptr;
  PlayerLink link{};
};
