// Text output to players, through the zone each player is connected to.
#pragma once

#include "registry/player.h"

#define I_TEXT "text-1"

// Any thread; no lock, no queue: every non-empty line of the formatted text is one
// datagram at once. Pass text you did not write as an argument to "%s", never as fmt.
// Each reads p->zone and p->links unlocked, so call where they cannot change meanwhile.
// Nothing is sent for a null p or fmt, or a player without a zone. The text is cut at
// 4095 bytes, each line to its message's field (250 bytes, coloured 256), and the
// sound, channel and colour to one byte.
// A chat line's receiver and the channel number it is sent on.
struct ChatTarget {
  Player *p;
  int channel;
};

// A line of text to a player record that has a sink (SetSink): len bytes, no newline, not
// terminated; called on the sending thread, with no lock of text's held.
typedef void (*TextSinkFunc)(void *clos, const char *line, int len);

struct TextIface {
  InterfaceHead head;
  // A command answer to the player's newest link; nothing without links.
  void (*SendCommandResponse)(Player *p, const char *fmt, ...)
      __attribute__((format(printf, 2, 3)));
  // Reaches the player's zone even without links (the message carries no cid).
  void (*SendPrivate)(Player *p, int sound, const char *fmt, ...)
      __attribute__((format(printf, 3, 4)));
  // On a chat channel number, to the newest link; nothing without links.
  void (*SendChat)(Player *p, int channel, const char *fmt, ...)
      __attribute__((format(printf, 3, 4)));
  // A coloured answer to the newest link, without terminator; nothing without links.
  void (*SendColorMsgP)(Player *p, int colour, const char *fmt, ...)
      __attribute__((format(printf, 3, 4)));
  // Reserved slot; does nothing and ignores every argument.
  void (*SendColorMsgZ)(void *z, int colour, const char *fmt, ...);
  // The datagrams of SendChat(t.p, t.channel, "%s", line) for every target t in order,
  // each zone's in that order, but as copies (see NetIface's SendCopies): a line of one
  // piece to many goes to each zone as copies of one datagram, so a fan-out costs the
  // caller little more than the list; a zone's relayed lines keep their order among
  // themselves, and its other datagrams may overtake them. All of them are dropped when
  // FanoutRoom would say 0. Reads the targets' zones and links as SendChat does.
  void (*SendChats)(const ChatTarget *targets, int count, const char *line);
  // Whether SendChats during the message being handled on this thread sends (1) or
  // drops (0) its line (NetIface's CopiesRoom); a 0 counts the message as dropped. Ask
  // before finding the receivers. Any thread; takes net's send lock.
  int (*FanoutRoom)();
  // For a record without a zone (one that stands for an actor who is not a player, as
  // the admin API's): every text to p, of any of the slots above, goes to fn line by line
  // instead, each line cut as its message would cut it. A null fn removes p's sink; call
  // that before the record is freed. Looked up only for records without a zone, so the
  // texts to players cost nothing more. Any thread; takes a leaf lock of its own, which
  // is not held while fn runs.
  void (*SetSink)(Player *p, TextSinkFunc fn, void *clos);
  // The datagrams of SendColorMsgP(t.p, colour, "%s", line) for every target t in order
  // (its channel unused), as copies just as SendChats sends its lines, with the same order
  // and bounds. Reads the targets' zones and links as SendColorMsgP does.
  void (*SendColorMsgs)(const ChatTarget *targets, int count, int colour, const char *line);
};
