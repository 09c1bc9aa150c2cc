// The admin module's requests, on the HTTP thread (libmicrohttpd): the token, the body,
// the route, and the answer once the main loop has made it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "ops/admin_internal.h"

namespace adminmod {

// What one request carries between the library's calls.
struct Request {
  // Points into tokens, which load fills before the daemon starts and unload clears only after it
  // has stopped, so it stays valid for the whole request.
  const Token *token = nullptr;
  std::string body;
  // Set when a chunk would take the body past ADMIN_BODY_MAX; the rest is still read and the 413
  // goes out once the upload has ended.
  bool toolarge = false;
  // Null until the request is queued, which is how handle tells a resumed call from the first one
  // after the body. This reference keeps the answer alive after finish has dropped the job from
  // the list.
  std::shared_ptr<Job> job;
};

std::string error_body(const std::string &message) {
  json::Writer w;
  w.begin_object().key("error").str(message).end_object();
  return w.text() + "\n";
}

static MHD_Result reply(MHD_Connection *c, unsigned status, const std::string &body) {
  // The body is often a temporary or a local of the caller, gone before the library sends it,
  // hence the copy.
  MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", "application/json");
  MHD_add_response_header(r, "Cache-Control", "no-store");
  if (status == MHD_HTTP_UNAUTHORIZED) MHD_add_response_header(r, "WWW-Authenticate", "Bearer");
  MHD_Result ret = MHD_queue_response(c, status, r);
  // Drops only this function's reference; a queued response holds its own until it is sent.
  MHD_destroy_response(r);
  return ret;
}

// The token whose digest is that of the one sent, or null. Every token is compared, each
// over a digest of fixed length, so the time taken tells nothing of the tokens.
static const Token *token_of(const char *header) {
  // Matched exactly, case and single blank included; sizeof less one leaves out the terminating
  // zero, so 7 bytes are compared and skipped.
  static const char prefix[] = "Bearer ";
  if (!header || strncmp(header, prefix, sizeof prefix - 1) != 0) return nullptr;
  const char *got = header + sizeof prefix - 1;
  unsigned char digest[crypto_generichash_BYTES];
  // Unkeyed and of the same length as in read_tokens, or no digest would ever match.
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(got),
                     strlen(got), nullptr, 0);
  const Token *found = nullptr;
  // There is no early exit, so if two entries carry the same token the later one names the actor.
  for (const Token &t : tokens)
    if (sodium_memcmp(digest, t.digest, sizeof digest) == 0) found = &t;
  return found;
}

// For the log line of a refused request only; a peer without an IPv4 address shows as "?".
static std::string client_text(MHD_Connection *c) {
  const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!ci || !ci->client_addr || ci->client_addr->sa_family != AF_INET) return "?";
  char ip[INET_ADDRSTRLEN];
  const sockaddr_in *a = reinterpret_cast<const sockaddr_in *>(ci->client_addr);
  inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return ip;
}

// A route's answer before any work: 0 when the job is to be queued.
struct Refusal {
  unsigned status;
  std::string message;
};

// An absent optional member succeeds and leaves *out as it was; a member of another kind fails
// even when optional.
static bool is_text(const json::Value &v, const char *name, bool required, std::string *out) {
  const json::Value *m = v.get(name);
  if (!m) return !required;
  if (m->kind != json::STRING) return false;
  *out = m->s;
  return true;
}

// A key of a command line: no separator of the command's syntax in it.
static bool plain(const std::string &s) {
  // The jobs paste the key into a line such as "?bban -z 12:90d:spam": a ':' in it would shift the
  // fields after it, and a leading '-' could pass for a flag.
  return !s.empty() && s.find(':') == std::string::npos && s[0] != '-';
}

// Fills the job for the route, or says why it is refused.
static Refusal route(const char *method, const std::string &url, MHD_Connection *c,
                     const std::string &body, Job *j) {
  bool get = strcmp(method, "GET") == 0, post = strcmp(method, "POST") == 0,
       del = strcmp(method, "DELETE") == 0;
  // Parsed before the path is looked at, so a POST with bad JSON gets 400 even where no endpoint
  // exists. For other methods j->body keeps its initial value and what was sent is ignored.
  if (post) {
    std::string error;
    if (!json::parse(body, &j->body, &error)) return {MHD_HTTP_BAD_REQUEST, "bad JSON: " + error};
    if (j->body.kind != json::OBJECT) return {MHD_HTTP_BAD_REQUEST, "the body is not an object"};
  }
  const json::Value &b = j->body;
  auto bad = [](const char *what) { return Refusal{MHD_HTTP_BAD_REQUEST, what}; };
  if (url == "/api/command" && post) {
    if (!is_text(b, "line", true, &j->arg1) || j->arg1.empty() || j->arg1.size() > 249)
      return bad("\"line\" must be a command line of 1-249 bytes");
    // No capability is set here: it depends on the command's word, so job_command checks it. For
    // the other routes run_job checks the one named here before it calls work.
    j->work = job_command;
    return {0, ""};
  }
  if (url == "/api/zones" && get) {
    j->work = job_zones;
    j->capability = "cmd_bstatus";
    return {0, ""};
  }
  if (url == "/api/players" && get) {
    const char *name = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "name");
    const char *zone = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "zone");
    j->arg1 = name ? name : "";
    j->arg2 = zone ? zone : "";
    // An empty zone is allowed and means every zone, since job_players filters only when arg2 is
    // not empty.
    if (!j->arg2.empty() && j->arg2.find_first_not_of("0123456789") != std::string::npos)
      return bad("zone must be a ServerID");
    j->work = job_players;
    j->capability = "cmd_find";
    return {0, ""};
  }
  if (url == "/api/logins" && get) {
    const char *name = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "name");
    const char *ip = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "ip");
    const char *count = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "count");
    uint32_t net;
    int len;
    // Both sides are truth values, so they are equal when both parameters are given or neither is.
    // An empty name beside a valid ip gets past this line but fails plain below.
    if ((name && *name) == (ip && *ip)) return bad("give one of name and ip");
    if (name && (!plain(name) || strlen(name) > 31))
      return bad("the name must be 1-31 bytes without ':'");
    // A slash is refused separately because this endpoint takes one address, not a range. net and
    // len are not used further; the address goes on as text.
    if (ip && (!ban_range(ip, &net, &len) || strchr(ip, '/')))
      return bad("ip must be an address a.b.c.d");
    j->arg1 = name ? name : "";
    j->arg2 = ip ? ip : "";
    j->arg3 = count ? count : "20";
    // The order matters: with one to three digits assured, std::stoi can neither throw nor
    // overflow. "1000" fails on its length, "0" on the range, and "007" passes as 7.
    if (j->arg3.empty() || j->arg3.size() > 3 ||
        j->arg3.find_first_not_of("0123456789") != std::string::npos || std::stoi(j->arg3) < 1 ||
        std::stoi(j->arg3) > 100)
      return bad("count must be 1-100");
    j->work = job_logins;
    j->capability = "cmd_blogins";
    return {0, ""};
  }
  if (url == "/api/bans" && get) {
    j->work = job_bans;
    j->capability = "cmd_bbaninfo";
    return {0, ""};
  }
  if (url == "/api/bans" && post) {
    if (!is_text(b, "kind", true, &j->arg1) ||
        (j->arg1 != "player" && j->arg1 != "zone" && j->arg1 != "ip"))
      return bad("\"kind\" must be \"player\", \"zone\" or \"ip\"");
    if (!is_text(b, "key", true, &j->arg2) || !plain(j->arg2))
      return bad("\"key\" must be a name, ServerID or range without ':'");
    if (!is_text(b, "duration", true, &j->arg3) || j->arg3.empty() ||
        j->arg3.find(':') != std::string::npos)
      return bad("\"duration\" must be a duration such as \"90d\" (\"0\": permanent)");
    std::string reason;
    if (!is_text(b, "reason", false, &reason)) return bad("\"reason\" must be a string");
    // Duration and reason travel as one argument: "90d" and "spam" become "90d:spam", which
    // job_ban appends after the key. The duration may hold no ':' for that reason, while the
    // reason, coming last, may. Without a reason the argument ends in ':'.
    j->arg3 += ":" + reason;
    j->work = job_ban;
    j->capability = "cmd_bban";
    return {0, ""};
  }
  static const char bansat[] = "/api/bans/";
  if (url.compare(0, sizeof bansat - 1, bansat) == 0 && del) {
    std::string rest = url.substr(sizeof bansat - 1);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return {MHD_HTTP_NOT_FOUND, "DELETE /api/bans/<kind>/<key>"};
    j->arg1 = rest.substr(0, slash);
    j->arg2 = rest.substr(slash + 1);
    if (j->arg1 != "player" && j->arg1 != "zone" && j->arg1 != "ip")
      return bad("the kind must be player, zone or ip");
    if (!plain(j->arg2)) return bad("the key must be a name, ServerID or range without ':'");
    j->work = job_unban;
    j->capability = "cmd_bunban";
    return {0, ""};
  }
  static const char usersat[] = "/api/users/";
  if (url.compare(0, sizeof usersat - 1, usersat) == 0 && (get || post)) {
    std::string rest = url.substr(sizeof usersat - 1);
    size_t slash = rest.find('/');
    // Without a slash the position is npos and substr takes the whole rest as the name.
    j->arg1 = rest.substr(0, slash);
    if (!plain(j->arg1) || j->arg1.size() > 31)
      return bad("the name must be 1-31 bytes without ':'");
    if (get && slash == std::string::npos) {
      j->work = job_user;
      j->capability = "cmd_find";
      return {0, ""};
    }
    // Without a slash the offset is rest.size(), which yields an empty string, where npos would
    // make substr throw. "bob/password" splits at 3 and leaves "/password"; a POST to plain "bob"
    // ends in the 404 below.
    if (post && rest.substr(slash == std::string::npos ? rest.size() : slash) == "/password") {
      if (!is_text(b, "password", true, &j->arg2) || j->arg2.empty() || j->arg2.size() > 32)
        return bad("\"password\" must be 1-32 bytes");
      j->work = job_password;
      j->capability = "cmd_adduser";
      return {0, ""};
    }
    return {MHD_HTTP_NOT_FOUND, "no such endpoint"};
  }
  if (url == "/api/users" && post) {
    if (!is_text(b, "name", true, &j->arg1) || !plain(j->arg1) || j->arg1.size() > 31)
      return bad("\"name\" must be a name of 1-31 bytes without ':'");
    // The password may contain ':', as it is the last field of the line job_add_user builds.
    if (!is_text(b, "password", true, &j->arg2) || j->arg2.empty() || j->arg2.size() > 32)
      return bad("\"password\" must be 1-32 bytes");
    j->work = job_add_user;
    j->capability = "cmd_adduser";
    return {0, ""};
  }
  if (url == "/api/zones" && post) {
    const json::Value *id = b.get("serverid");
    // The range is tested before the cast, as converting a double that does not fit the integer
    // type is undefined. The cast then finds fractions: 1.5 becomes 1, differs, and is refused.
    if (!id || id->kind != json::NUMBER || id->n < 0 || id->n > 4294967295.0 ||
        id->n != (double)(unsigned long long)id->n)
      return bad("\"serverid\" must be a whole number of 0-4294967295");
    // Goes through an integer because std::to_string of a double would write "12.000000".
    j->arg1 = std::to_string((unsigned long long)id->n);
    if (!is_text(b, "password", true, &j->arg2) || j->arg2.empty() || j->arg2.size() > 32)
      return bad("\"password\" must be 1-32 bytes");
    j->work = job_add_zone;
    j->capability = "cmd_addzone";
    return {0, ""};
  }
  if (url == "/api/broadcast" && post) {
    if (!is_text(b, "text", true, &j->arg1) || j->arg1.empty() || j->arg1.size() > 200 ||
        j->arg1.find('\n') != std::string::npos)
      return bad("\"text\" must be one line of 1-200 bytes");
    // Left out, it means all zones. A zone that is present but no valid number is refused, so a
    // mistyped one cannot turn into a broadcast to everybody.
    const json::Value *zone = b.get("zone");
    if (zone && (zone->kind != json::NUMBER || zone->n < 0 || zone->n > 4294967295.0 ||
                 zone->n != (double)(unsigned long long)zone->n))
      return bad("\"zone\" must be a ServerID");
    j->arg2 = zone ? std::to_string((unsigned long long)zone->n) : "";
    j->work = job_broadcast;
    j->capability = "cmd_bwarn";
    return {0, ""};
  }
  // A known path with a method it does not take ends here too, as a 404.
  return {MHD_HTTP_NOT_FOUND, "no such endpoint"};
}

// The HTTP thread.
MHD_Result handle(void *, MHD_Connection *c, const char *url, const char *method, const char *,
                  const char *upload, size_t *upload_size, void **state) {
  // Null on the request's first call; from then on the Request made below, until request_done
  // frees it.
  Request *r = static_cast<Request *>(*state);
  // The first call comes once the headers are in, before any body is read: a request
  // without a valid token is answered there, so nothing it sends later costs anything.
  if (!r) {
    const Token *t =
        token_of(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION));
    if (!t) {
      lm->Log(L_MALICIOUS, "<admin> %s %.200s from %s without a valid token", method, url,
              client_text(c).c_str());
      return reply(c, MHD_HTTP_UNAUTHORIZED, error_body("a valid bearer token is required"));
    }
    r = new Request;
    r->token = t;
    *state = r;
    return MHD_YES;
  }
  if (*upload_size) {
    // A body of exactly ADMIN_BODY_MAX bytes is still accepted. Setting the size to zero below
    // tells the library that the chunk was consumed, even when it was dropped.
    if (r->body.size() + *upload_size > ADMIN_BODY_MAX)
      r->toolarge = true;
    else
      r->body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  if (r->job) {
    // Resumed: the main loop has answered.
    unsigned status;
    std::string answer;
    {
      // Pairs with answer in admin_jobs.cpp, which sets status and text under this lock before it
      // resumes the connection. The copies let reply run without the lock.
      MutexLock g(r->job->mtx);
      status = r->job->status;
      answer = r->job->answer;
    }
    return reply(c, status, answer);
  }
  if (r->toolarge)
    return reply(c, MHD_HTTP_CONTENT_TOO_LARGE, error_body("the body is larger than 64 KiB"));

  auto j = std::make_shared<Job>();
  j->conn = c;
  j->token = r->token;
  Refusal no = route(method, url, c, r->body, j.get());
  // The raw body may hold a password; it is wiped once route has read it and before the refusal
  // returns, so both outcomes pass here.
  sodium_memzero(r->body.data(), r->body.size());
  if (no.status) return reply(c, no.status, error_body(no.message));
  {
    MutexLock g(jobsmtx);
    // end_jobs sets stopping and takes the list under the same lock, so a request is either in the
    // list it answers or refused here; none stays suspended with nobody to resume it.
    if (stopping)
      return reply(c, MHD_HTTP_SERVICE_UNAVAILABLE, error_body("the module is unloading"));
    r->job = j;
    jobs.push_back(j);
    // Comes before the timer starts and while jobsmtx is held, so neither run_job nor end_jobs can
    // resume the connection before it is suspended.
    MHD_suspend_connection(c);
    // Under jobsmtx, so that an unload, which clears the timers of the jobs it takes from
    // the list, cannot come between the two.
    ml->StartTimer(run_job, 0, ADMIN_POLL, j.get(), j.get());
  }
  // No response is queued yet; after the resume the library calls handle again, and r->job leads
  // it to the answer.
  return MHD_YES;
}

// Gives up only the HTTP side's reference to the job; the list or a pending database result may
// still hold others. After a 401 *state is still null, and deleting null does nothing.
void request_done(void *, MHD_Connection *, void **state, MHD_RequestTerminationCode) {
  delete static_cast<Request *>(*state);
  *state = nullptr;
}

}  // namespace adminmod
