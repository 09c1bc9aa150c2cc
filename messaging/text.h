// Text output to players, through the zone each player is connected to.
#pragma once

#include "billing/player.h"

#define I_TEXT "text-1"

// Any thread; no lock, no queue: every non-empty line of the formatted text is one
// datagram at once. Pass text you did not write as an argument to "%s", never as fmt.
struct TextIface {
  InterfaceHead head;
  void (*SendCommandResponse)(Player *p, const char *fmt, ...)
      __attribute__((format(printf, 2, 3)));
  // Reaches the player's zone even without links (the message carries no cid).
  void (*SendPrivate)(Player *p, int sound, const char *fmt, ...)
      __attribute__((format(printf, 3, 4)));
  void (*SendChat)(Player *p, int channel, const char *fmt, ...)
      __attribute__((format(printf, 3, 4)));
  void (*SendColorMsgP)(Player *p, int colour, const char *fmt, ...)
      __attribute__((format(printf, 3, 4)));
  // Reserved slot; does nothing.
  void (*SendColorMsgZ)(void *z, int colour, const char *fmt, ...);
};
