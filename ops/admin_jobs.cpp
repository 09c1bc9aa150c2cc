// What the admin API's endpoints do, on the main-loop thread: there a request's work runs
// as a staff player's command would, with the registry lock taken only to copy what an
// answer needs and never while anything waits on a socket.
//
// A request acts through a record made for it (never listed, so no lookup finds it) that
// is named "api:<token name>", holds the token's group as its temporary group, and has
// no zone: text sends what would go to its zone to the job instead (TextIface SetSink).
// A command runs for that record through the command manager, with its capabilities,
// order and log line; the request is answered once the command manager holds nothing
// more of the record's (its replies from the database or the hashing threads are in),
// or after ADMIN_REPLY_WAIT with the lines so far.
#include <atomic>
#include <string>
#include <vector>

#include "db/data_accounts.h"
#include "db/data_admin.h"
#include "ops/admin_internal.h"

// The colour of ?bwarn's warnings.
#define WARN_COLOUR 8

namespace adminmod {

void audit_request(const Token &actor, const char *action, const std::string &target,
                   const std::string &detail) {
  lm->Log(L_INFO, "<admin> api:%s %s %s%s%s", actor.name.c_str(), action, target.c_str(),
          detail.empty() ? "" : ": ", detail.c_str());
}

static void answer(Job *j, unsigned status, const std::string &body) {
  MutexLock g(j->mtx);
  if (j->answered) return;
  j->answered = true;
  j->status = status;
  j->answer = body;
  MHD_resume_connection(j->conn);
}

static void sink(void *clos, const char *line, int len) {
  Job *j = static_cast<Job *>(clos);
  MutexLock g(j->mtx);
  j->lines.emplace_back(line, (size_t)len);
}

static void answer_lines(Job *j, bool pending) {
  json::Writer w;
  w.begin_object().key("lines").begin_array();
  {
    MutexLock g(j->mtx);
    for (const std::string &l : j->lines) w.str(l);
  }
  w.end_array();
  if (pending) w.key("pending").boolean(true);
  w.end_object();
  answer(j, MHD_HTTP_OK, w.text() + "\n");
}

static void run_command(Job *j, const std::string &line) {
  j->waiting = Job::WAIT_COMMAND;
  cmd->Command(line.c_str(), j->actor, 0);
}

void job_command(Job *j) {
  const std::string &line = j->arg1;
  // The word as the command manager splits it, for the answer 403.
  size_t start = line[0] == '?' ? 1 : 0;
  size_t end = line.find_first_of(" =", start);
  std::string word = line.substr(start, end == std::string::npos ? end : end - start);
  if (word.size() > 30) word.resize(30);
  std::string cap = "cmd_" + word;
  if (!word.empty() && cmd->GetHelpText(word.c_str()) &&
      !capman->HasCapability(j->actor, cap.c_str())) {
    answer(j, MHD_HTTP_FORBIDDEN,
           error_body("the group " + j->token->group + " lacks the capability " + cap));
    return;
  }
  audit_request(*j->token, "command", "?" + word, "");
  run_command(j, line);
}

void job_ban(Job *j) {
  const char *flag = j->arg1 == "zone" ? "-z " : j->arg1 == "ip" ? "-i " : "";
  audit_request(*j->token, "ban", j->arg1 + " " + j->arg2, j->arg3);
  run_command(j, "?bban " + std::string(flag) + j->arg2 + ":" + j->arg3);
}

void job_unban(Job *j) {
  const char *flag = j->arg1 == "zone" ? "-z " : j->arg1 == "ip" ? "-i " : "";
  audit_request(*j->token, "unban", j->arg1 + " " + j->arg2, "");
  run_command(j, "?bunban " + std::string(flag) + j->arg2);
}

void job_add_user(Job *j) {
  audit_request(*j->token, "add user", j->arg1, "");
  run_command(j, "?adduser " + j->arg1 + ":" + j->arg2);
  sodium_memzero(j->arg2.data(), j->arg2.size());
}

void job_add_zone(Job *j) {
  audit_request(*j->token, "add zone", j->arg1, "");
  run_command(j, "?addzone " + j->arg1 + ":" + j->arg2);
  sodium_memzero(j->arg2.data(), j->arg2.size());
}

template <size_t N>
static std::string field(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}

void job_zones(Job *j) {
  json::Writer w;
  w.begin_object().key("zones").begin_array();
  zd->Lock();
  for (Link *l = LLGetHead(&zd->zonelist); l; l = l->next) {
    Zone *z = static_cast<Zone *>(l->data);
    w.begin_object().key("serverid").num(z->serverid).key("name").str(field(z->name));
    w.key("connected").boolean(z->connected != 0);
    w.key("online").num(std::atomic_ref<int>(z->online).load(std::memory_order_relaxed));
    w.key("since");
    if (z->connected)
      w.num(z->connectedsince);
    else
      w.null();
    w.end_object();
  }
  zd->Unlock();
  w.end_array().end_object();
  answer(j, MHD_HTTP_OK, w.text() + "\n");
}

static bool contains_folded(const std::string &hay, const std::string &needle) {
  if (needle.empty()) return true;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; };
  for (size_t i = 0; i + needle.size() <= hay.size(); i++) {
    size_t k = 0;
    while (k < needle.size() && fold(hay[i + k]) == fold(needle[k])) k++;
    if (k == needle.size()) return true;
  }
  return false;
}

// The players online (with a link), as ?find sees them.
void job_players(Job *j) {
  bool byzone = !j->arg2.empty();
  uint32_t sid = byzone ? (uint32_t)strtoul(j->arg2.c_str(), nullptr, 10) : 0;
  json::Writer w;
  w.begin_object().key("players").begin_array();
  pd->Lock();
  for (Link *l = LLGetHead(&pd->playerlist); l; l = l->next) {
    Player *p = static_cast<Player *>(l->data);
    if (LLIsEmpty(&p->links) || !p->zone) continue;
    if (byzone && p->zone->serverid != sid) continue;
    std::string name = field(p->name);
    if (!contains_folded(name, j->arg1)) continue;
    w.begin_object().key("name").str(name).key("squad").str(field(p->squad));
    w.key("zone").num(p->zone->serverid).key("zonename").str(field(p->zone->name));
    w.end_object();
  }
  pd->Unlock();
  w.end_array().end_object();
  answer(j, MHD_HTTP_OK, w.text() + "\n");
}

static const char *const kindnames[] = {"player", "zone", "ip"};

static void list_ban(int kind, const BanInfo *info, void *clos) {
  json::Writer &w = *static_cast<json::Writer *>(clos);
  w.begin_object().key("kind").str(kindnames[kind]).key("key").str(info->key);
  w.key("until");
  if (info->until)
    w.num((long long)info->until);
  else
    w.null();
  w.key("reason").str(info->reason).key("by").str(info->by).end_object();
}

void job_bans(Job *j) {
  if (!bans) {
    answer(j, MHD_HTTP_SERVICE_UNAVAILABLE, error_body("the bans module is not loaded"));
    return;
  }
  json::Writer w;
  w.begin_object().key("bans").begin_array();
  bans->List(list_ban, &w);
  w.end_array().end_object();
  answer(j, MHD_HTTP_OK, w.text() + "\n");
}

// One warning per online player of the zone (or of every zone), as ?bwarn sends it.
void job_broadcast(Job *j) {
  bool byzone = !j->arg2.empty();
  uint32_t sid = byzone ? (uint32_t)strtoul(j->arg2.c_str(), nullptr, 10) : 0;
  char warning[250];
  if (capman->HasCapability(j->actor, "isstaff"))
    snprintf(warning, sizeof warning, "WARNING: %s -%s", j->arg1.c_str(),
             field(j->actor->name).c_str());
  else
    snprintf(warning, sizeof warning, "WARNING: %s", j->arg1.c_str());
  audit_request(*j->token, "broadcast", byzone ? "zone " + j->arg2 : "all zones", j->arg1);
  // Under the registry lock: the links and zones the texts read cannot change meanwhile.
  // The copies are made here, on the main loop, as a chat line's on the receive thread.
  std::vector<ChatTarget> targets;
  pd->Lock();
  for (Link *l = LLGetHead(&pd->playerlist); l; l = l->next) {
    Player *p = static_cast<Player *>(l->data);
    if (LLIsEmpty(&p->links) || !p->zone || (byzone && p->zone->serverid != sid)) continue;
    targets.push_back({p, 0});
  }
  text->SendColorMsgs(targets.data(), (int)targets.size(), WARN_COLOUR, warning);
  pd->Unlock();
  json::Writer w;
  w.begin_object().key("sent").num((long long)targets.size()).end_object();
  answer(j, MHD_HTTP_OK, w.text() + "\n");
}

// ------------------------------------------------------------------ users

// A job's reference for a result that comes on another thread: the job outlives the
// request, and the module's list, until that result has been handed over.
using Held = std::shared_ptr<Job>;

static Held *hold(Job *j) {
  MutexLock g(jobsmtx);
  for (const Held &x : jobs)
    if (x.get() == j) return new Held(x);
  return nullptr;
}

static void wait_for_database(Job *j, query_callback cb) {
  Held *h = sql ? hold(j) : nullptr;
  if (!h) {
    answer(j, MHD_HTTP_SERVICE_UNAVAILABLE, error_body("the sql module is not loaded"));
    return;
  }
  j->waiting = Job::WAIT_ANSWER;
  sql->Query(cb, h, 1, LOAD_USER_SUMMARY, j->arg1.c_str());
}

// The stored row, or an answer saying why there is none; the sql result thread.
static db_row user_row(Job *j, int err, db_res *res) {
  db_row row = !err && res ? sql->GetRow(res) : nullptr;
  if (err)
    answer(j, MHD_HTTP_INTERNAL_SERVER_ERROR, error_body("database error " + std::to_string(err)));
  else if (!row)
    answer(j, MHD_HTTP_NOT_FOUND, error_body("no user " + j->arg1));
  return row;
}

// The sql result thread. The stored group is staff.conf's, as ?bban reads it for a
// player who is offline.
static void user_loaded(int err, db_res *res, void *clos) {
  std::unique_ptr<Held> h(static_cast<Held *>(clos));
  Job *j = h->get();
  db_row row = user_row(j, err, res);
  if (!row) return;
  const char *name = sql->GetField(row, 0), *squad = sql->GetField(row, 1),
             *seen = sql->GetField(row, 2);
  std::string n = name ? name : j->arg1;
  const char *group = staff ? cfg->GetStr(staff, "Global", n.c_str()) : nullptr;
  BanInfo info;
  bool banned = bans && bans->Get(BAN_PLAYER, n.c_str(), &info);
  pd->Lock();
  Player *p = pd->FindPlayerByName(n.c_str());
  bool online = p && !LLIsEmpty(&p->links);
  pd->Unlock();
  json::Writer w;
  w.begin_object().key("name").str(n).key("group").str(group ? group : "default");
  w.key("banned").boolean(banned);
  if (banned) {
    w.key("ban").begin_object().key("until");
    if (info.until)
      w.num((long long)info.until);
    else
      w.null();
    w.key("reason").str(info.reason).key("by").str(info.by).end_object();
  }
  w.key("squad").str(squad ? squad : "").key("online").boolean(online);
  // The table keeps no time of creation.
  w.key("created").null().key("lastlogin");
  if (seen)
    w.str(seen);
  else
    w.null();
  w.end_object();
  answer(j, MHD_HTTP_OK, w.text() + "\n");
}

void job_user(Job *j) {
  wait_for_database(j, user_loaded);
}

// ------------------------------------------------------------------ logins

// The sql result thread.
static void logins_read(int err, const LoginLogEntry *rows, int count, void *clos) {
  std::unique_ptr<Held> h(static_cast<Held *>(clos));
  Job *j = h->get();
  if (err) {
    answer(j, MHD_HTTP_INTERNAL_SERVER_ERROR, error_body("database error " + std::to_string(err)));
    return;
  }
  static const char *const results[] = {"ok", "new", "bad_password", "banned", "refused"};
  json::Writer w;
  w.begin_object().key("logins").begin_array();
  for (int i = 0; i < count; i++) {
    const LoginLogEntry &e = rows[i];
    w.begin_object().key("time").str(e.time).key("name").str(e.name);
    w.key("serverid").num((long long)e.serverid).key("ip").str(e.ip).key("code").num(e.code);
    w.key("result").str(e.code >= 0 && e.code < 5 ? results[e.code] : "refused").end_object();
  }
  w.end_array().end_object();
  answer(j, MHD_HTTP_OK, w.text() + "\n");
}

void job_logins(Job *j) {
  Held *h = loginlog ? hold(j) : nullptr;
  if (!h) {
    answer(j, MHD_HTTP_SERVICE_UNAVAILABLE, error_body("the login log is off"));
    return;
  }
  j->waiting = Job::WAIT_ANSWER;
  loginlog->Read(j->arg1.empty() ? nullptr : j->arg1.c_str(), j->arg2.c_str(), std::stoi(j->arg3),
                 logins_read, h);
}

static void password_saved(int err, db_res *, void *clos) {
  std::unique_ptr<Held> h(static_cast<Held *>(clos));
  Job *j = h->get();
  if (err) {
    answer(j, MHD_HTTP_INTERNAL_SERVER_ERROR, error_body("database error " + std::to_string(err)));
    return;
  }
  json::Writer w;
  w.begin_object().key("changed").str(j->arg1).end_object();
  answer(j, MHD_HTTP_OK, w.text() + "\n");
}

// The hashing pool, or the sql result thread when nothing is hashed. The record in
// memory takes the new password with the row, and its verifier of the old one goes.
static void password_hashed(const char *hash, void *clos) {
  Held *h = static_cast<Held *>(clos);
  Job *j = h->get();
  if (!hash) {
    answer(j, MHD_HTTP_INTERNAL_SERVER_ERROR, error_body("the password could not be hashed"));
    delete h;
    return;
  }
  pd->Lock();
  Player *p = pd->FindPlayerByName(j->arg1.c_str());
  if (p) {
    astrncpy(p->password, hash, sizeof p->password);
    if (passwords) passwords->Forget(p);
  }
  pd->Unlock();
  sql->Query(password_saved, h, 1, SAVE_USER_PASSWORD, hash, j->arg1.c_str());
}

static void password_user_found(int err, db_res *res, void *clos) {
  Held *h = static_cast<Held *>(clos);
  Job *j = h->get();
  if (!user_row(j, err, res)) {
    delete h;
    return;
  }
  // Taken out of the job first: once handed on, h may be the job's last reference.
  std::string typed = j->arg2;
  sodium_memzero(j->arg2.data(), j->arg2.size());
  if (passwords && passwords->Hashing())
    passwords->Hash(typed.c_str(), password_hashed, h);
  else
    password_hashed(typed.c_str(), h);
  sodium_memzero(typed.data(), typed.size());
}

void job_password(Job *j) {
  audit_request(*j->token, "password", j->arg1, "");
  wait_for_database(j, password_user_found);
}

// The main loop's part of a job is over: the record goes, and the module's reference.
static int finish(Job *j) {
  if (j->actor) {
    text->SetSink(j->actor, nullptr, nullptr);
    pd->FreePlayer(j->actor);
    j->actor = nullptr;
  }
  MutexLock g(jobsmtx);
  std::erase_if(jobs, [j](const std::shared_ptr<Job> &x) { return x.get() == j; });
  return 0;
}

// The main-loop thread, from the job's timer: the first run does the work, the later ones
// wait for a command's held replies.
int run_job(void *param) {
  Job *j = static_cast<Job *>(param);
  if (!j->actor) {
    j->actor = pd->NewPlayer();
    snprintf(j->actor->name, sizeof j->actor->name, "api:%s", j->token->name.c_str());
    groupman->SetTempGroup(j->actor, j->token->group.c_str());
    text->SetSink(j->actor, sink, j);
    if (!j->capability.empty() && !capman->HasCapability(j->actor, j->capability.c_str())) {
      answer(j, MHD_HTTP_FORBIDDEN,
             error_body("the group " + j->token->group + " lacks the capability " + j->capability));
      return finish(j);
    }
    j->started = current_ticks();
    j->work(j);
    if (j->waiting == Job::WAIT_NONE) return finish(j);
  }
  if (j->waiting == Job::WAIT_ANSWER) {
    bool late = TICK_DIFF(current_ticks(), j->started) >= ADMIN_DB_WAIT;
    if (late) answer(j, MHD_HTTP_GATEWAY_TIMEOUT, error_body("the database did not answer"));
    MutexLock g(j->mtx);
    if (!j->answered) return 1;
  }
  if (j->waiting == Job::WAIT_ANSWER) return finish(j);
  bool pending = cmd->Pending(j->actor) != 0;
  if (!pending || TICK_DIFF(current_ticks(), j->started) >= ADMIN_REPLY_WAIT)
    answer_lines(j, pending);
  return pending ? 1 : finish(j);
}

void end_jobs() {
  std::vector<std::shared_ptr<Job>> left;
  {
    MutexLock g(jobsmtx);
    stopping = true;
    left.swap(jobs);
  }
  for (const auto &j : left) {
    ml->ClearTimer(run_job, j.get());
    answer(j.get(), MHD_HTTP_SERVICE_UNAVAILABLE, error_body("the module is unloading"));
    if (!j->actor) continue;
    text->SetSink(j->actor, nullptr, nullptr);
    // A command still running for the record (the ?bremovemodule that unloads this very
    // module) keeps it: the command manager reads it after the handler returns. It stays
    // unlisted, and the registry frees its block when it unloads.
    if (j->waiting != Job::WAIT_COMMAND || !cmd->Pending(j->actor)) pd->FreePlayer(j->actor);
    j->actor = nullptr;
  }
}

}  // namespace adminmod
