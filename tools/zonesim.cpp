// Plays a zone against a running server: logs the zone in, then players, sends
// commands, chat lines and private texts, and prints everything that comes back.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tools/zoneclient.h"

namespace {

// Ends the process with status 2 and does not return, so callers go on as if their input were well
// formed.
void usage() {
  fprintf(stderr,
          "usage: zonesim [--host H] [--port P] [--serverid N] [--zonepw PW] [--zonename NAME]\n"
          "               [--player NAME:PW]... [--command TEXT]... [--chat CHANNEL:TEXT]...\n"
          "               [--private TEXT]... [--listen SECONDS]\n"
          "Players get cids 1, 2, ... in the order given; commands and chat lines are sent\n"
          "as the first player. A private text is ':target:(sender)> message'.\n");
  exit(2);
}

const char *code_name(int code) {
  switch (code) {
    case bproto::LOGIN_OK:
      return "ok";
    case bproto::LOGIN_NEW:
      return "new";
    case bproto::LOGIN_BADPASSWORD:
      return "bad password";
    case bproto::LOGIN_BANNED:
      return "banned";
    case bproto::LOGIN_NOTFOUND:
      return "not found";
    default:
      return "no answer";
  }
}

// Escapes control bytes so that text from the server cannot move the cursor or recolour the
// terminal: byte 0x07 becomes the four characters \x07. Bytes of 0x80 and above pass unchanged,
// which keeps UTF-8 readable. They must be read as unsigned, or they would count as below 0x20.
std::string printable(const char *s) {
  std::string out;
  for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
    if (*p < 0x20 || *p == 0x7F) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", *p);
      out += b;
    } else {
      out += (char)*p;
    }
  }
  return out;
}

// The type decides first; the colour flag matters only for a text that is neither private nor
// chat.
void print_text(const bproto::UserText &t) {
  const char *kind = t.type == bproto::B2Z_USER_PRIVATE ? "private"
                     : t.type == bproto::B2Z_USER_CHAT  ? "chat"
                     : t.coloured                       ? "colour"
                                                        : "message";
  printf("<- %s cid=%d byte=%u: %s\n", kind, t.cid, t.sound, printable(t.text).c_str());
}

}  // namespace

int main(int argc, char **argv) {
  std::string host = "127.0.0.1", zonepw, zonename = "zonesim";
  int port = 9001, listen = 2;
  uint32_t serverid = 0;
  std::vector<std::pair<std::string, std::string>> players;
  // Kept by kind, so commands go out first, then chat lines, then private texts, whatever their
  // order in the arguments.
  std::vector<std::string> commands, chats, privates;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the value after an option and moves i onto it, so that the loop's own step lands on
    // the next option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--host")
      host = next();
    else if (a == "--port")
      port = atoi(next().c_str());
    else if (a == "--serverid")
      serverid = (uint32_t)strtoul(next().c_str(), nullptr, 10);
    else if (a == "--zonepw")
      zonepw = next();
    else if (a == "--zonename")
      zonename = next();
    else if (a == "--player") {
      std::string v = next();
      size_t c = v.find(':');
      // Only the first colon splits, so a password may hold more: bob:a:b is name bob with
      // password a:b.
      if (c == std::string::npos) usage();
      players.emplace_back(v.substr(0, c), v.substr(c + 1));
    } else if (a == "--command")
      commands.push_back(next());
    else if (a == "--chat")
      chats.push_back(next());
    else if (a == "--private")
      privates.push_back(next());
    else if (a == "--listen")
      listen = atoi(next().c_str());
    else
      usage();
  }

  ZoneClient zone(host, port);
  int code = zone.login_zone(serverid, zonepw, zonename);
  printf("zone %u login: %d (%s)\n", serverid, code, code_name(code));
  // Players need a zone that is logged in; any other code ends the run with status 1.
  if (code != bproto::LOGIN_OK && code != bproto::LOGIN_NEW) return 1;

  int cid = 1;
  for (auto &[name, pw] : players) {
    bproto::PlayerLoginResponse r = zone.login_player(name, pw, cid);
    printf("player %s (cid %d) login: %d (%s) name=%s squad=%s\n", name.c_str(), cid, r.code,
           code_name(r.code), printable(r.name).c_str(), printable(r.squad).c_str());
    cid++;
  }
  for (auto &c : commands) {
    printf("-> command: %s\n", c.c_str());
    zone.send_command(1, c);
  }
  for (auto &c : chats) {
    // Split at the first colon as well: 1:a:b sends a:b to channel 1.
    size_t colon = c.find(':');
    if (colon == std::string::npos) usage();
    printf("-> chat on %s: %s\n", c.substr(0, colon).c_str(), c.substr(colon + 1).c_str());
    zone.send_chat(1, c.substr(0, colon), c.substr(colon + 1));
  }
  for (auto &p : privates) {
    printf("-> private: %s\n", p.c_str());
    zone.send_private(p);
  }
  // The full wait is passed anew for each text, so time spent on earlier texts is not deducted:
  // the default of 2 passes 2000 every time.
  bproto::UserText t;
  while (zone.receive_text(t, listen * 1000)) print_text(t);
  return 0;
}
