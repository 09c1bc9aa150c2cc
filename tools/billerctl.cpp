// billerctl: the operators' client of the admin API.
//
//   billerctl [--url URL] [--token TOKEN] [--cacert FILE] [--config FILE] [--json] COMMAND
//
// The URL, token and certificate authority come from the options, else from the file of
// --config (lines "url = ...", "token = ...", "cacert = ..."), else from BILLER_URL,
// BILLER_TOKEN and BILLER_CACERT; the URL defaults to http://127.0.0.1:9191. Passwords are read
// from the terminal without echo (one line from standard input when it is not a terminal), never
// from the command line. Exit status: 0 done, 1 refused (the server's message on standard error), 2
// bad usage.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tools/http_client.h"
#include "util/json.h"

namespace {

const char usage_text[] =
    "usage: billerctl [--url URL] [--token TOKEN] [--cacert FILE] [--config FILE] [--json] "
    "COMMAND\n"
    "commands:\n"
    "  status                      zones connected and players online\n"
    "  zones                       the zones\n"
    "  players [NAME]              the players online (whose name holds NAME)\n"
    "  ban NAME DURATION [REASON]  ban a player (DURATION: 30m, 12h, 90d; 0: permanent)\n"
    "  unban NAME                  lift a player's ban\n"
    "  user add NAME               add a user (the password is asked for)\n"
    "  user passwd NAME            set a user's password (asked for)\n"
    "  run '?LINE'                 run a staff command and show its replies\n";

enum { EXIT_DONE = 0, EXIT_REFUSED = 1, EXIT_USAGE = 2 };

// Hands back EXIT_USAGE so that main can end with "return usage(...)". The text goes to standard
// error here; --help prints the same text to standard output and returns EXIT_DONE.
int usage(const char *why = nullptr) {
  if (why) fprintf(stderr, "billerctl: %s\n", why);
  fputs(usage_text, stderr);
  return EXIT_USAGE;
}

struct Options {
  // cacert: the PEM certificates an https server's must be signed by (the system's when
  // empty).
  std::string url, token, cacert;
  bool json = false;
};

// A string of nothing but blanks gives npos for a and returns "". Otherwise both ends are kept: "
// ab " has a = 1 and b = 2, so two characters are taken.
std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// "key = value" lines; '#' or ';' begins a comment line.
bool read_config(const std::string &path, Options *o, bool seturl, bool settoken, bool setca) {
  // The three set flags are false for values already given as options, so the file can't override
  // the command line. False is returned only when the file can't be opened; its contents never
  // cause a failure.
  std::ifstream f(path);
  if (!f) return false;
  std::string line;
  while (std::getline(f, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // Splits at the first '=', so a value may hold more of them: "token = ab=" gives the value
    // "ab=". Lines without '=' and unknown keys are passed over silently.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    // When a key is repeated the last line wins. An empty value leaves the option empty, so main
    // still falls back to the environment for it.
    if (key == "url" && seturl) o->url = value;
    if (key == "token" && settoken) o->token = value;
    if (key == "cacert" && setca) o->cacert = value;
  }
  return true;
}

// Percent-encodes each byte that is not a letter, a digit or one of "-_.~", so that a name holding
// '/', '?' or a space stays within one path segment or query value: "a b/c" becomes "a%20b%2Fc".
std::string escape_path(const std::string &s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // char may be signed: without the cast a byte above 127 would be an invalid argument for
    // isalnum and a negative index into hex. Byte 0xE9 gives "%E9".
    unsigned char c = (unsigned char)ch;
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += (char)c;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A password from the terminal without echo, or one line of standard input; false at its
// end.
bool read_password(const char *prompt, std::string *out) {
  bool tty = isatty(STDIN_FILENO);
  termios saved{};
  // The prompt goes to standard error, which leaves standard output to the command's answer.
  if (tty) {
    fputs(prompt, stderr);
    fflush(stderr);
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    // ECHONL still shows the final newline although ECHO is off, so later output starts on its own
    // line.
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH also discards input typed before the prompt, so it can't become part of the
    // password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  out->clear();
  char c;
  bool got = false;
  // Reads byte by byte straight from the descriptor: no buffer takes in input beyond the newline,
  // which a second call would then miss.
  while (read(STDIN_FILENO, &c, 1) == 1) {
    got = true;
    if (c == '\n') break;
    // Dropping '\r' makes a line ending in CR LF give the same password as one ending in LF.
    if (c != '\r') *out += c;
  }
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // An empty line also counts as got, with *out empty, so the caller has to test for an empty
  // password itself.
  return got;
}

struct Call {
  std::string method, path, body;
};

// Prints the answer as the command shows it; returns the exit status.
int show(const Options &o, const std::string &command, const HttpAnswer &a) {
  // Status 0 means that no HTTP answer came, so a.error is all there is to show.
  if (!a.status) {
    fprintf(stderr, "billerctl: %s\n", a.error.c_str());
    return EXIT_REFUSED;
  }
  json::Value v;
  std::string error;
  // Parsed before the status is looked at, because a refusal takes its message from the JSON too.
  // A failed parse is an error in itself only for a successful answer shown without --json.
  bool parsed = json::parse(a.body, &v, &error);
  if (a.status < 200 || a.status > 299) {
    const std::string *msg = parsed ? v.str("error") : nullptr;
    // Falls back to the raw body when it isn't JSON or has no "error" string.
    fprintf(stderr, "billerctl: refused (%d): %s\n", a.status, msg ? msg->c_str() : a.body.c_str());
    // With --json the server's body reaches standard output for refusals as well; a script tells
    // the two apart by the exit status.
    if (o.json) fputs(a.body.c_str(), stdout);
    return EXIT_REFUSED;
  }
  if (o.json) {
    fputs(a.body.c_str(), stdout);
    return EXIT_DONE;
  }
  if (!parsed) {
    fprintf(stderr, "billerctl: the answer is not JSON: %s\n", error.c_str());
    return EXIT_REFUSED;
  }
  // The layout follows from which member the answer holds, not from the command. The command
  // matters only within "zones", since status and zones send the same request.
  if (const json::Value *lines = v.get("lines")) {
    for (const json::Value &l : lines->items) printf("%s\n", l.s.c_str());
    if (v.get("pending")) printf("(the command has not finished; later replies are not shown)\n");
  } else if (const json::Value *zones = v.get("zones")) {
    long long connected = 0, online = 0;
    for (const json::Value &z : zones->items) {
      // A missing "connected" counts as disconnected and a missing "online" as 0. Three zones, two
      // of them connected, with 5, 7 and 0 players print "2 of 3 zones connected, 12 players
      // online".
      bool c = z.get("connected") && z.get("connected")->b;
      long long n = z.get("online") ? (long long)z.get("online")->n : 0;
      connected += c;
      online += n;
      if (command == "zones")
        printf("%10lld  %-32s %-12s %lld online\n", (long long)z.get("serverid")->n,
               z.str("name") ? z.str("name")->c_str() : "", c ? "connected" : "disconnected", n);
    }
    if (command == "status")
      printf("%lld of %zu zones connected, %lld players online\n", connected, zones->items.size(),
             online);
  } else if (const json::Value *players = v.get("players")) {
    for (const json::Value &p : players->items)
      printf("%-24s %10lld  %s\n", p.str("name")->c_str(), (long long)p.get("zone")->n,
             p.str("zonename")->c_str());
    printf("%zu online\n", players->items.size());
  } else if (const std::string *changed = v.str("changed")) {
    printf("The password of [%s] is changed.\n", changed->c_str());
  } else {
    // An answer with none of the members above is printed as received.
    fputs(a.body.c_str(), stdout);
  }
  return EXIT_DONE;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  std::string config;
  bool flagurl = false, flagtoken = false, flagca = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the option's value by advancing the loop's own i, captured by reference, so the loop
    // doesn't see that argument again. False when the option is the last argument.
    auto value = [&](std::string *to) {
      if (i + 1 >= argc) return false;
      *to = argv[++i];
      return true;
    };
    if (a == "--url") {
      if (!value(&o.url)) return usage("--url needs a URL");
      flagurl = true;
    } else if (a == "--token") {
      if (!value(&o.token)) return usage("--token needs a token");
      flagtoken = true;
    } else if (a == "--cacert") {
      if (!value(&o.cacert)) return usage("--cacert needs a file");
      flagca = true;
    } else if (a == "--config") {
      if (!value(&config)) return usage("--config needs a file");
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--help" || a == "-h") {
      fputs(usage_text, stdout);
      return EXIT_DONE;
    } else if (a.size() > 1 && a[0] == '-' && args.empty()) {
      // Reached only before the command word. After it, an unrecognised word that begins with '-'
      // is an ordinary argument, so a ban reason may be "-spam"; the known options are still
      // recognised there.
      return usage(("unknown option " + a).c_str());
    } else {
      args.push_back(a);
    }
  }
  // Read after the whole command line, so --config may stand before or after the options that
  // override it.
  if (!config.empty() && !read_config(config, &o, !flagurl, !flagtoken, !flagca))
    return usage(("can't read " + config).c_str());
  // The environment fills only what options and file left empty, and the default URL comes last;
  // changing this order changes the precedence.
  if (o.url.empty() && getenv("BILLER_URL")) o.url = getenv("BILLER_URL");
  if (o.token.empty() && getenv("BILLER_TOKEN")) o.token = getenv("BILLER_TOKEN");
  if (o.cacert.empty() && getenv("BILLER_CACERT")) o.cacert = getenv("BILLER_CACERT");
  if (o.url.empty()) o.url = "http://127.0.0.1:9191";
  if (args.empty()) return usage("no command");

  const std::string &c = args[0];
  size_t n = args.size();
  Call call;
  // Builds an object whose values are all strings, in the order given: a ban's duration goes out
  // as "12h", or "0" for a permanent one, not as a number.
  auto body = [](std::initializer_list<std::pair<const char *, std::string>> members) {
    json::Writer w;
    w.begin_object();
    for (const auto &m : members) w.key(m.first).str(m.second);
    w.end_object();
    return w.text();
  };
  std::string password;
  // Each branch checks the number of words, so an unquoted reason is refused rather than cut
  // short: "ban bob 12h bad words" has n = 5 and ends in the usage error.
  if ((c == "status" || c == "zones") && n == 1) {
    call = {"GET", "/api/zones", ""};
  } else if (c == "players" && n <= 2) {
    call = {"GET", "/api/players" + (n == 2 ? "?name=" + escape_path(args[1]) : ""), ""};
  } else if (c == "ban" && (n == 3 || n == 4)) {
    call = {"POST", "/api/bans",
            body({{"kind", "player"},
                  {"key", args[1]},
                  {"duration", args[2]},
                  {"reason", n == 4 ? args[3] : ""}})};
  } else if (c == "unban" && n == 2) {
    call = {"DELETE", "/api/bans/player/" + escape_path(args[1]), ""};
  } else if (c == "user" && n == 3 && (args[1] == "add" || args[1] == "passwd")) {
    if (!read_password("Password: ", &password) || password.empty())
      return usage("no password given");
    // Typing can't be seen, so a terminal is asked twice; piped input supplies just one line.
    if (isatty(STDIN_FILENO)) {
      std::string again;
      if (!read_password("Again: ", &again) || again != password)
        return usage("the passwords differ");
    }
    if (args[1] == "add")
      call = {"POST", "/api/users", body({{"name", args[2]}, {"password", password}})};
    else
      call = {"POST", "/api/users/" + escape_path(args[2]) + "/password",
              body({{"password", password}})};
  } else if (c == "run" && n == 2) {
    call = {"POST", "/api/command", body({{"line", args[1]}})};
  } else {
    return usage(("bad command line for " + c).c_str());
  }
  // Comes after the command is matched, so a bad command line is reported ahead of a missing
  // token. Nothing has been sent yet.
  if (o.token.empty()) return usage("no token: give --token, --config or BILLER_TOKEN");
  HttpAnswer a = http_request(o.url, call.method, call.path, o.token, call.body, 30000, o.cacert);
  std::fill(call.body.begin(), call.body.end(), 0);
  std::fill(password.begin(), password.end(), 0);
  return show(o, c, a);
}
