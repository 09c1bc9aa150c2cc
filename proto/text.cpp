#include "proto/text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <unordered_map>
#include <vector>

#include "net/net.h"
#include "proto/protocol.h"
#include "registry/zone.h"
#include "util/mutex.h"

using namespace bproto;

#define FORMAT_SIZE 4096

static ModmanIface *mm;
static NetIface *net;

static void SendCommandResponse(Player *p, const char *fmt, ...);
static void SendPrivate(Player *p, int sound, const char *fmt, ...);
static void SendChat(Player *p, int channel, const char *fmt, ...);
static void SendColorMsgP(Player *p, int colour, const char *fmt, ...);
static void SendColorMsgZ(void *z, int colour, const char *fmt, ...);
static void SendChats(const ChatTarget *targets, int count, const char *line);
static int FanoutRoom();
static void SetSink(Player *p, TextSinkFunc fn, void *clos);
static void SendColorMsgs(const ChatTarget *targets, int count, int colour, const char *line);

static TextIface textint = {
    .head = INTERFACE_HEAD_INIT(I_TEXT, "text"),
    .SendCommandResponse = SendCommandResponse,
    .SendPrivate = SendPrivate,
    .SendChat = SendChat,
    .SendColorMsgP = SendColorMsgP,
    .SendColorMsgZ = SendColorMsgZ,
    .SendChats = SendChats,
    .FanoutRoom = FanoutRoom,
    .SetSink = SetSink,
    .SendColorMsgs = SendColorMsgs,
};

struct Sink {
  TextSinkFunc fn;
  void *clos;
};
// A leaf lock, taken only for texts to records without a zone.
static Mutex sinkmtx;
static std::unordered_map<Player *, Sink> sinks GUARDED_BY(sinkmtx);

enum Kind { K_RESPONSE, K_PRIVATE, K_CHAT, K_COLOUR };

// The cid and the channel: the bytes of a chat message that differ between receivers.
#define CHAT_PATCH_AT 1
#define CHAT_PATCH_LEN 5

// Calls each(line, len) for every non-empty line of the formatted text. A text passed
// through "%s", as a fan-out passes the line it formatted once, is cut where formatting
// would cut it but not copied through the formatter again.
template <typename Each>
static void for_each_line(const char *fmt, va_list args, Each each) {
  char buf[FORMAT_SIZE];
  const char *piece = buf;
  if (strcmp(fmt, "%s") == 0) {
    piece = va_arg(args, const char *);
    if (!piece) piece = "(null)";
  } else if (vsnprintf(buf, sizeof buf, fmt, args) < 0) {
    return;
  }
  const char *end = piece + strnlen(piece, FORMAT_SIZE - 1);
  while (piece < end) {
    const char *nl =
        static_cast<const char *>(memchr(piece, '\n', static_cast<size_t>(end - piece)));
    int len = static_cast<int>((nl ? nl : end) - piece);
    if (len > 0) each(piece, len);
    if (!nl) break;
    piece = nl + 1;
  }
}

// Each line cut to its message's field, as the zone would show it.
static void to_sink(Player *p, Kind kind, const char *fmt, va_list args) {
  Sink sink;
  {
    MutexLock g(sinkmtx);
    auto it = sinks.find(p);
    if (it == sinks.end()) return;
    sink = it->second;
  }
  int field = kind == K_COLOUR ? COLOR_TEXT_MAX : LINE_LEN;
  for_each_line(fmt, args, [&](const char *line, int len) {
    sink.fn(sink.clos, line, len < field ? len : field);
  });
}

// relayed: each datagram goes as a copy (of one), in the destination's queue of fan-outs.
static void send_lines(Player *p, Kind kind, int arg, bool relayed, const char *fmt, va_list args) {
  if (!p || !fmt) return;
  if (!p->zone) {
    to_sink(p, kind, fmt, args);
    return;
  }

  int cid = 0;
  Link *first = LLGetHead(&p->links);
  if (first)
    cid = static_cast<PlayerLink *>(first->data)->cid;
  else if (kind != K_PRIVATE)
    return;

  byte msg[USER_COLOR_MAX];
  for_each_line(fmt, args, [&](const char *piece, int len) {
    int mlen = 0;
    switch (kind) {
      case K_RESPONSE:
        mlen = build_user_message(msg, cid, piece, len);
        break;
      case K_PRIVATE:
        mlen = build_user_private(msg, static_cast<byte>(arg), piece, len);
        break;
      case K_CHAT:
        mlen = build_user_chat(msg, cid, static_cast<byte>(arg), piece, len);
        break;
      case K_COLOUR:
        mlen = build_user_color(msg, cid, static_cast<byte>(arg), piece, len);
        break;
    }
    if (relayed)
      net->SendCopies(&p->zone->addr, LOC_BILLING, msg, mlen, CHAT_PATCH_AT, CHAT_PATCH_LEN,
                      msg + CHAT_PATCH_AT, 1);
    else
      net->SendPacketToFrom(&p->zone->addr, LOC_BILLING, msg, mlen);
  });
}

static void SetSink(Player *p, TextSinkFunc fn, void *clos) {
  if (!p) return;
  MutexLock g(sinkmtx);
  if (fn)
    sinks[p] = Sink{fn, clos};
  else
    sinks.erase(p);
}

static void SendCommandResponse(Player *p, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  send_lines(p, K_RESPONSE, 0, false, fmt, args);
  va_end(args);
}

static void SendPrivate(Player *p, int sound, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  send_lines(p, K_PRIVATE, sound, false, fmt, args);
  va_end(args);
}

static void SendChat(Player *p, int channel, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  send_lines(p, K_CHAT, channel, false, fmt, args);
  va_end(args);
}

static void SendColorMsgP(Player *p, int colour, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  send_lines(p, K_COLOUR, colour, false, fmt, args);
  va_end(args);
}

static void SendColorMsgZ(void *, int, const char *, ...) {}

static void send_relayed(Player *p, Kind kind, int arg, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

static void send_relayed(Player *p, Kind kind, int arg, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  send_lines(p, kind, arg, true, fmt, args);
  va_end(args);
}

#define FEW_RECEIVERS 64

// A chat line's copies differ in the cid and the channel, a coloured line's in the cid.
static void send_copies(Kind kind, const ChatTarget *targets, int count, int colour,
                        const char *line) {
  if (!targets || !line) return;
  size_t len = strnlen(line, FORMAT_SIZE - 1);
  bool chat = kind == K_CHAT;
  // What send_lines would split into several messages, or send nothing for, goes its way,
  // and so do a few receivers, for whom the copies' bookkeeping costs more than it saves;
  // still as copies, so that a zone's relayed lines keep their order among themselves.
  if (count < FEW_RECEIVERS || len == 0 || memchr(line, '\n', len)) {
    for (int i = 0; i < count; i++)
      send_relayed(targets[i].p, kind, chat ? targets[i].channel : colour, "%s", line);
    return;
  }
  byte msg[USER_COLOR_MAX];
  int mlen = chat
                 ? build_user_chat(msg, 0, 0, line, static_cast<int>(len))
                 : build_user_color(msg, 0, static_cast<byte>(colour), line, static_cast<int>(len));
  int patchlen = chat ? CHAT_PATCH_LEN : 4;

  std::vector<Zone *> zones;
  std::unordered_map<Zone *, std::vector<byte>> patches;
  Zone *last = nullptr;
  std::vector<byte> *lastpatches = nullptr;
  for (int i = 0; i < count; i++) {
    Player *p = targets[i].p;
    if (!p || !p->zone) continue;
    Link *first = LLGetHead(&p->links);
    if (!first) continue;
    // Where build_user_chat and build_user_color put them.
    byte patch[CHAT_PATCH_LEN];
    put_u32(patch, static_cast<uint32_t>(static_cast<PlayerLink *>(first->data)->cid));
    patch[4] = static_cast<byte>(targets[i].channel);
    // Receivers of one zone mostly come in a row.
    if (p->zone != last) {
      auto [at, added] = patches.try_emplace(p->zone);
      if (added) zones.push_back(p->zone);
      last = p->zone;
      lastpatches = &at->second;
    }
    lastpatches->insert(lastpatches->end(), patch, patch + patchlen);
  }
  for (Zone *z : zones) {
    const std::vector<byte> &v = patches[z];
    net->SendCopies(&z->addr, LOC_BILLING, msg, mlen, CHAT_PATCH_AT, patchlen, v.data(),
                    static_cast<int>(v.size()) / patchlen);
  }
}

static void SendChats(const ChatTarget *targets, int count, const char *line) {
  send_copies(K_CHAT, targets, count, 0, line);
}

static void SendColorMsgs(const ChatTarget *targets, int count, int colour, const char *line) {
  send_copies(K_COLOUR, targets, count, colour, line);
}

static int FanoutRoom() {
  return net->CopiesRoom();
}

MODULE_NEEDS(text, {I_NET, &net});

static int load() {
  if (!GetNeeds(mm, needs_text)) return 1;
  mm->RegInterface(&textint);
  return 0;
}

static int unload() {
  if (mm->UnregInterface(&textint)) return 1;
  ReleaseNeeds(mm, needs_text);
  return 0;
}

EXPORT int MM_text(ModmanIface *mm_, int action) {
  return ModuleEntry(mm, mm_, action, load, unload);
}
