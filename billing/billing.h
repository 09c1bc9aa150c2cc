// The callbacks of the billing service: the handlers it hands zone messages to, called
// through the module manager's callback lists outside every registry lock. The record
// events it calls (loads, actions, reach) are in registry/events.h.
#pragma once

#include <stdint.h>

#include "registry/events.h"
#include "registry/zone.h"

// The handlers of zone messages run on the receive thread; the texts are terminated
// copies that live for the call only.
// "privmsg": a broadcast the zone z sent without a player (negative cid).
#define CB_PRIVMSG "privmsg"
typedef void (*PrivMsgFunc)(Zone *z, unsigned char sound, const char *text);
// "broadcast": a broadcast from a logged-in player.
#define CB_BROADCAST "broadcast"
typedef void (*BroadcastFunc)(Player *p, unsigned char sound, const char *text);
// "demographics": p is null when the cid is not linked; data points into the message.
#define CB_DEMOGRAPHICS "demographics"
typedef void (*DemographicsFunc)(Player *p, const unsigned char *data);
// "score": the three score words and the half word of a logged-in player's message.
#define CB_SCORE "score"
typedef void (*ScoreFunc)(Player *p, uint32_t w1, uint32_t w2, uint32_t w3, uint16_t h);
// "chatmsg": a logged-in player's chat text on the named channel.
#define CB_CHATMSG "chatmsg"
typedef void (*ChatMsgFunc)(Player *p, const char *channel, const char *text);
