// The billing protocol between the server and its zones: every message both ways.
// This is the one place that knows offsets; the server, the tests and the zone tools
// all build and read messages through it. Integers are little-endian; text fields are
// NUL-padded and a full field carries no terminator.
#pragma once

#include <stdint.h>
#include <string.h>

#include "util/util.h"

namespace bproto {

typedef unsigned char byte;

// Zone to server.
enum : byte {
  Z2B_PING = 0x01,
  Z2B_SERVER_CONNECT = 0x02,
  Z2B_SERVER_LOGOFF = 0x03,
  Z2B_USER_LOGIN = 0x04,
  Z2B_USER_LOGOFF = 0x05,
  Z2B_BROADCAST = 0x07,
  Z2B_DEMOGRAPHICS = 0x0D,
  Z2B_BANNER = 0x10,
  Z2B_SCORE = 0x11,
  Z2B_COMMAND = 0x13,
  Z2B_CHAT = 0x14,
  Z2B_CAPABILITIES = 0x15,
};

// Server to zone; the values overlap those of the other direction.
enum : byte {
  B2Z_ZONE_LOGIN_RESPONSE = 0x41,
  B2Z_PLAYER_LOGIN_RESPONSE = 0x01,
  B2Z_USER_PRIVATE = 0x03,
  B2Z_USER_MESSAGE = 0x09,
  B2Z_USER_CHAT = 0x0A,
};

enum : byte {
  LOGIN_OK = 0,
  LOGIN_NEW = 1,
  LOGIN_BADPASSWORD = 2,
  LOGIN_BANNED = 3,
  LOGIN_NOTFOUND = 4,
};

// Shortest messages the server accepts.
constexpr int PING_MIN = 1;
constexpr int SERVER_CONNECT_MIN = 173;
constexpr int SERVER_LOGOFF_MIN = 1;
constexpr int USER_LOGIN_MIN = 86;
constexpr int USER_LOGOFF_MIN = 15;
constexpr int BROADCAST_MIN = 11;
constexpr int DEMOGRAPHICS_MIN = 5;
constexpr int BANNER_MIN = 101;
constexpr int SCORE_MIN = 19;
constexpr int COMMAND_MIN = 5;
constexpr int CHAT_MIN = 37;
constexpr int CAPABILITIES_MIN = 5;

// Field sizes.
constexpr int ZONE_NAME_LEN = 126;
constexpr int PASSWORD_LEN = 32;
constexpr int PLAYER_NAME_LEN = 32;
constexpr int SQUAD_LEN = 24;
constexpr int BANNER_LEN = 96;
constexpr int RESPONSE_NAME_LEN = 24;
constexpr int LINE_LEN = 250;
constexpr int COLOR_TEXT_MAX = 256;

// Received text limits: a text ends at its first NUL, at the end of the message, or
// after this many bytes.
constexpr int BROADCAST_TEXT_MAX = 249;
constexpr int COMMAND_TEXT_MAX = 249;
constexpr int CHAT_CHANNEL_MAX = 31;
constexpr int CHAT_TEXT_MAX = 249;

// Lengths of what the server sends.
constexpr int ZONE_LOGIN_RESPONSE_LEN = 6;
constexpr int PLAYER_LOGIN_RESPONSE_LEN = 192;
constexpr int USER_PRIVATE_LEN = 257;
constexpr int USER_MESSAGE_LEN = 255;
constexpr int USER_COLOR_HEADER = 11;
constexpr int USER_COLOR_MAX = USER_COLOR_HEADER + COLOR_TEXT_MAX;
constexpr int USER_CHAT_LEN = 256;

using ::get_i32;
using ::get_u16;
using ::get_u32;
using ::put_u16;
using ::put_u32;

// Copies the text at off into dest (size destlen, always terminated): it ends at a NUL,
// at the end of the message (len) or after max bytes. Returns the text's length.
inline int read_text(char *dest, int destlen, const byte *msg, int len, int off, int max) {
  int n = 0;
  while (off + n < len && n < max && n < destlen - 1 && msg[off + n]) n++;
  if (off < len && n > 0) memcpy(dest, msg + off, (size_t)n);
  dest[n] = 0;
  return n;
}

// Fills a fixed NUL-padded field of size fieldlen from the message (up to max bytes,
// the message end or a NUL); a full field keeps no terminator.
inline void read_field(char *field, int fieldlen, const byte *msg, int len, int off) {
  memset(field, 0, (size_t)fieldlen);
  for (int i = 0; i < fieldlen && off + i < len && msg[off + i]; i++) field[i] = (char)msg[off + i];
}

// Writes text into a fixed field: at most fieldlen bytes of it, NUL-padded; text may be
// a field itself (bounded by srclen, stopping at a NUL).
inline void write_field(byte *dest, int fieldlen, const char *text, int srclen) {
  memset(dest, 0, (size_t)fieldlen);
  for (int i = 0; i < fieldlen && i < srclen && text[i]; i++) dest[i] = (byte)text[i];
}

// ------------------------------------------------------------- zone to server

struct ServerConnect {
  uint32_t serverid;
  int32_t groupid;
  int32_t scoreid;
  char name[ZONE_NAME_LEN];
  uint16_t connectextra;
  char password[PASSWORD_LEN];
};

// Callers check len >= SERVER_CONNECT_MIN first.
inline void read_server_connect(const byte *m, int len, ServerConnect *out) {
  out->serverid = get_u32(m + 1);
  out->groupid = get_i32(m + 5);
  out->scoreid = get_i32(m + 9);
  read_field(out->name, ZONE_NAME_LEN, m, len, 13);
  out->connectextra = get_u16(m + 139);
  read_field(out->password, PASSWORD_LEN, m, len, 141);
}

inline int build_server_connect(byte *m, const ServerConnect &c) {
  memset(m, 0, SERVER_CONNECT_MIN);
  m[0] = Z2B_SERVER_CONNECT;
  put_u32(m + 1, c.serverid);
  put_u32(m + 5, (uint32_t)c.groupid);
  put_u32(m + 9, (uint32_t)c.scoreid);
  write_field(m + 13, ZONE_NAME_LEN, c.name, ZONE_NAME_LEN);
  put_u16(m + 139, c.connectextra);
  write_field(m + 141, PASSWORD_LEN, c.password, PASSWORD_LEN);
  return SERVER_CONNECT_MIN;
}

struct UserLogin {
  uint32_t ip;
  char name[PLAYER_NAME_LEN];
  char password[PASSWORD_LEN];
  int32_t cid;
  uint32_t machineid;
  int32_t timezone;
  uint16_t loginextra;
};

inline void read_user_login(const byte *m, int len, UserLogin *out) {
  out->ip = get_u32(m + 2);
  read_field(out->name, PLAYER_NAME_LEN, m, len, 6);
  read_field(out->password, PASSWORD_LEN, m, len, 38);
  out->cid = get_i32(m + 70);
  out->machineid = get_u32(m + 74);
  out->timezone = get_i32(m + 78);
  out->loginextra = get_u16(m + 84);
}

inline int build_user_login(byte *m, const UserLogin &u) {
  memset(m, 0, USER_LOGIN_MIN);
  m[0] = Z2B_USER_LOGIN;
  put_u32(m + 2, u.ip);
  write_field(m + 6, PLAYER_NAME_LEN, u.name, PLAYER_NAME_LEN);
  write_field(m + 38, PASSWORD_LEN, u.password, PASSWORD_LEN);
  put_u32(m + 70, (uint32_t)u.cid);
  put_u32(m + 74, u.machineid);
  put_u32(m + 78, (uint32_t)u.timezone);
  put_u16(m + 84, u.loginextra);
  return USER_LOGIN_MIN;
}

// The cid of every message about a player stands at offset 1.
inline int32_t read_cid(const byte *m) {
  return get_i32(m + 1);
}

inline uint16_t read_logoff_reason(const byte *m) {
  return get_u16(m + 5);
}

inline int build_user_logoff(byte *m, int32_t cid, uint16_t reason) {
  memset(m, 0, USER_LOGOFF_MIN);
  m[0] = Z2B_USER_LOGOFF;
  put_u32(m + 1, (uint32_t)cid);
  put_u16(m + 5, reason);
  return USER_LOGOFF_MIN;
}

inline byte read_broadcast_sound(const byte *m) {
  return m[10];
}
// dest holds at least BROADCAST_TEXT_MAX + 1 bytes.
inline void read_broadcast_text(char *dest, const byte *m, int len) {
  read_text(dest, BROADCAST_TEXT_MAX + 1, m, len, 11, BROADCAST_TEXT_MAX);
}

// Returns the length; text longer than the limit is cut.
inline int build_broadcast(byte *m, int32_t cid, byte sound, const char *text) {
  memset(m, 0, 11);
  m[0] = Z2B_BROADCAST;
  put_u32(m + 1, (uint32_t)cid);
  m[10] = sound;
  int n = (int)strnlen(text, BROADCAST_TEXT_MAX);
  memcpy(m + 11, text, (size_t)n);
  m[11 + n] = 0;
  return 12 + n;
}

inline const byte *demographics_data(const byte *m) {
  return m + 5;
}

inline const byte *banner_data(const byte *m) {
  return m + 5;
}

inline int build_banner(byte *m, int32_t cid, const byte *banner) {
  m[0] = Z2B_BANNER;
  put_u32(m + 1, (uint32_t)cid);
  memcpy(m + 5, banner, BANNER_LEN);
  return BANNER_MIN;
}

// The score bytes are read two ways: the log line's view and the handlers' view.
struct ScoreLog {
  uint16_t a, b, c;
  uint32_t d, e;
};
struct ScoreArgs {
  uint32_t w1, w2, w3;
  uint16_t h;
};
inline ScoreLog read_score_log(const byte *m) {
  return {get_u16(m + 5), get_u16(m + 7), get_u16(m + 9), get_u32(m + 11), get_u32(m + 15)};
}
inline ScoreArgs read_score_args(const byte *m) {
  return {get_u32(m + 5), get_u32(m + 9), get_u32(m + 13), get_u16(m + 17)};
}

inline int build_score(byte *m, int32_t cid, const byte *score14) {
  m[0] = Z2B_SCORE;
  put_u32(m + 1, (uint32_t)cid);
  memcpy(m + 5, score14, 14);
  return SCORE_MIN;
}

// dest holds at least COMMAND_TEXT_MAX + 1 bytes.
inline void read_command_text(char *dest, const byte *m, int len) {
  read_text(dest, COMMAND_TEXT_MAX + 1, m, len, 5, COMMAND_TEXT_MAX);
}

inline int build_command(byte *m, int32_t cid, const char *text) {
  m[0] = Z2B_COMMAND;
  put_u32(m + 1, (uint32_t)cid);
  int n = (int)strnlen(text, COMMAND_TEXT_MAX);
  memcpy(m + 5, text, (size_t)n);
  m[5 + n] = 0;
  return 6 + n;
}

// channel holds CHAT_CHANNEL_MAX + 1 bytes, text CHAT_TEXT_MAX + 1.
inline void read_chat(char *channel, char *text, const byte *m, int len) {
  read_text(channel, CHAT_CHANNEL_MAX + 1, m, len, 5, CHAT_CHANNEL_MAX);
  read_text(text, CHAT_TEXT_MAX + 1, m, len, 37, CHAT_TEXT_MAX);
}

inline int build_chat(byte *m, int32_t cid, const char *channel, const char *text) {
  memset(m, 0, CHAT_MIN);
  m[0] = Z2B_CHAT;
  put_u32(m + 1, (uint32_t)cid);
  write_field(m + 5, 32, channel, 32);
  int n = (int)strnlen(text, CHAT_TEXT_MAX);
  memcpy(m + 37, text, (size_t)n);
  m[37 + n] = 0;
  return 38 + n;
}

inline byte read_capabilities(const byte *m) {
  return m[1];
}

inline int build_capabilities(byte *m, byte bits) {
  memset(m, 0, CAPABILITIES_MIN);
  m[0] = Z2B_CAPABILITIES;
  m[1] = bits;
  return CAPABILITIES_MIN;
}

// ------------------------------------------------------------- server to zone

inline int build_zone_login_response(byte *m, uint32_t serverid, byte code) {
  m[0] = B2Z_ZONE_LOGIN_RESPONSE;
  put_u32(m + 1, serverid);
  m[5] = code;
  return ZONE_LOGIN_RESPONSE_LEN;
}

struct ZoneLoginResponse {
  uint32_t serverid;
  byte code;
};
inline ZoneLoginResponse read_zone_login_response(const byte *m) {
  return {get_u32(m + 1), m[5]};
}

// name is a 32-byte field of which the first 24 bytes go out; squad and banner only
// for the granting codes.
inline int build_player_login_response(byte *m, byte code, int32_t cid, const char *name,
                                       const char *squad, const byte *banner) {
  memset(m, 0, PLAYER_LOGIN_RESPONSE_LEN);
  m[0] = B2Z_PLAYER_LOGIN_RESPONSE;
  m[1] = code;
  put_u32(m + 2, (uint32_t)cid);
  write_field(m + 6, RESPONSE_NAME_LEN, name, PLAYER_NAME_LEN);
  if (code == LOGIN_OK || code == LOGIN_NEW) {
    write_field(m + 30, SQUAD_LEN, squad, SQUAD_LEN);
    memcpy(m + 54, banner, BANNER_LEN);
  }
  return PLAYER_LOGIN_RESPONSE_LEN;
}

struct PlayerLoginResponse {
  byte code;
  int32_t cid;
  char name[RESPONSE_NAME_LEN + 1];
  char squad[SQUAD_LEN + 1];
  byte banner[BANNER_LEN];
};
inline PlayerLoginResponse read_player_login_response(const byte *m, int len) {
  PlayerLoginResponse r;
  r.code = m[1];
  r.cid = get_i32(m + 2);
  read_text(r.name, sizeof r.name, m, len, 6, RESPONSE_NAME_LEN);
  read_text(r.squad, sizeof r.squad, m, len, 30, SQUAD_LEN);
  memcpy(r.banner, m + 54, BANNER_LEN);
  return r;
}

// Text of up to textlen bytes; a line of 250 bytes or more fills the field unterminated.
inline int build_user_private(byte *m, byte sound, const char *text, int textlen) {
  memset(m, 0, USER_PRIVATE_LEN);
  m[0] = B2Z_USER_PRIVATE;
  m[5] = 2;
  m[6] = sound;
  write_field(m + 7, LINE_LEN, text, textlen);
  return USER_PRIVATE_LEN;
}

inline int build_user_message(byte *m, int32_t cid, const char *text, int textlen) {
  memset(m, 0, USER_MESSAGE_LEN);
  m[0] = B2Z_USER_MESSAGE;
  put_u32(m + 1, (uint32_t)cid);
  write_field(m + 5, LINE_LEN, text, textlen);
  return USER_MESSAGE_LEN;
}

// The coloured form carries no terminator; its length is 11 plus the text's.
inline int build_user_color(byte *m, int32_t cid, byte colour, const char *text, int textlen) {
  memset(m, 0, USER_COLOR_HEADER);
  m[0] = B2Z_USER_MESSAGE;
  put_u32(m + 1, (uint32_t)cid);
  m[5] = 7;
  m[6] = colour;
  int n = 0;
  while (n < COLOR_TEXT_MAX && n < textlen && text[n]) n++;
  memcpy(m + USER_COLOR_HEADER, text, (size_t)n);
  return USER_COLOR_HEADER + n;
}

inline int build_user_chat(byte *m, int32_t cid, byte channel, const char *text, int textlen) {
  memset(m, 0, USER_CHAT_LEN);
  m[0] = B2Z_USER_CHAT;
  put_u32(m + 1, (uint32_t)cid);
  m[5] = channel;
  write_field(m + 6, LINE_LEN, text, textlen);
  return USER_CHAT_LEN;
}

// What a zone reads from the text messages it receives.
struct UserText {
  byte type;
  int32_t cid;  // 0 for private messages
  byte sound;   // private: the message byte; chat: the channel; coloured: the colour
  bool coloured;
  char text[COLOR_TEXT_MAX + 1];
};
inline bool read_user_text(const byte *m, int len, UserText *out) {
  if (len < 1) return false;
  out->type = m[0];
  out->coloured = false;
  out->cid = 0;
  out->sound = 0;
  out->text[0] = 0;
  switch (m[0]) {
    case B2Z_USER_PRIVATE:
      if (len < USER_PRIVATE_LEN) return false;
      out->sound = m[6];
      read_text(out->text, sizeof out->text, m, len, 7, LINE_LEN);
      return true;
    case B2Z_USER_MESSAGE:
      if (len >= USER_COLOR_HEADER && m[5] == 7 && len != USER_MESSAGE_LEN) {
        out->coloured = true;
        out->cid = get_i32(m + 1);
        out->sound = m[6];
        read_text(out->text, sizeof out->text, m, len, USER_COLOR_HEADER, COLOR_TEXT_MAX);
        return true;
      }
      if (len < USER_MESSAGE_LEN) return false;
      out->cid = get_i32(m + 1);
      read_text(out->text, sizeof out->text, m, len, 5, LINE_LEN);
      return true;
    case B2Z_USER_CHAT:
      if (len < USER_CHAT_LEN) return false;
      out->cid = get_i32(m + 1);
      out->sound = m[5];
      read_text(out->text, sizeof out->text, m, len, 6, LINE_LEN);
      return true;
    default:
      return false;
  }
}

}  // namespace bproto
