// What the files of the admin module share: the interfaces it holds, its tokens, and the
// requests that wait for the main loop. admin.cpp holds the tokens, the settings and the
// entry, admin_http.cpp the requests on the HTTP thread, admin_jobs.cpp what each
// endpoint does on the main loop. Private to the module; no other module includes it.
#pragma once

#include <microhttpd.h>
#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

#include "accounts/bans.h"
#include "accounts/loginlog.h"
#include "accounts/password.h"
#include "commands/capman.h"
#include "commands/cmdman.h"
#include "config/config.h"
#include "core/logman.h"
#include "core/mainloop.h"
#include "db/sql.h"
#include "proto/text.h"
#include "registry/zone.h"
#include "util/json.h"
#include "util/mutex.h"

// The shortest token a load accepts.
#define ADMIN_TOKEN_MIN 16
// The largest request body read; a longer one is answered 413.
#define ADMIN_BODY_MAX 65536
// Ticks a request waits for a command's later replies before it is answered with the
// lines it has; the command goes on, its record kept until it is done.
#define ADMIN_REPLY_WAIT 1000
// Ticks a request waits for the database before it is answered 504.
#define ADMIN_DB_WAIT 3000
// Ticks between looks at a command whose replies are held.
#define ADMIN_POLL 5

namespace adminmod {

inline ModmanIface *mm;
inline LogmanIface *lm;
inline ConfigIface *cfg;
inline MainloopIface *ml;
inline CmdmanIface *cmd;
inline CapmanIface *capman;
inline GroupmanIface *groupman;
inline TextIface *text;
inline PlayerIface *pd;
inline ZoneIface *zd;
inline BansIface *bans;
inline SqlIface *sql;
inline PasswordIface *passwords;
// Optional: GET /api/logins reads the login log through it.
inline LoginLogIface *loginlog;
// staff.conf, for the stored group of a user.
inline ConfigHandle staff;

// One Admin:Tokens triple. Only a digest of the token is kept, so every comparison has the
// same length whatever was sent.
struct Token {
  std::string name, group;
  unsigned char digest[crypto_generichash_BYTES];
};
inline std::vector<Token> tokens;
inline MHD_Daemon *httpd;

// A request that the main loop answers. The HTTP thread makes it, suspends the connection
// and starts the job's timer; the main loop does the work, sets the answer and resumes the
// connection; the HTTP thread then sends the answer. mtx, a leaf lock, guards the answer.
struct Job {
  MHD_Connection *conn;
  const Token *token;
  // What the endpoint does, on the main loop: sets the answer, or runs a command whose
  // replies (lines) make it.
  void (*work)(Job *);
  std::string capability;
  std::string arg1, arg2, arg3;
  json::Value body;
  // The record that stands for the token's holder while the job runs (main loop only).
  Player *actor = nullptr;
  int started = 0;
  // What the main loop waits for once the work has run: nothing (it has answered), the
  // command's replies, or an answer from another thread (the database's).
  enum { WAIT_NONE, WAIT_COMMAND, WAIT_ANSWER } waiting = WAIT_NONE;
  Mutex mtx;
  std::vector<std::string> lines GUARDED_BY(mtx);
  bool answered GUARDED_BY(mtx) = false;
  unsigned status GUARDED_BY(mtx) = 0;
  std::string answer GUARDED_BY(mtx);
};

// The jobs the main loop still holds; the HTTP thread holds its own reference per request.
// jobsmtx takes the main loop's timer lock (a job's timer is started under it) and nothing
// else; a job's mtx takes libmicrohttpd's (the resume) and nothing else.
inline Mutex jobsmtx;
inline std::vector<std::shared_ptr<Job>> jobs GUARDED_BY(jobsmtx);
// Set at unload: a request that comes meanwhile is answered 503 instead of queued.
inline bool stopping GUARDED_BY(jobsmtx);

// admin_http.cpp.
MHD_Result handle(void *, MHD_Connection *c, const char *url, const char *method, const char *,
                  const char *upload, size_t *upload_size, void **state);
void request_done(void *, MHD_Connection *, void **state, MHD_RequestTerminationCode);
std::string error_body(const std::string &message);

// admin_jobs.cpp: the endpoints, and the timer that runs a job.
void job_command(Job *j);
void job_zones(Job *j);
void job_players(Job *j);
void job_bans(Job *j);
void job_logins(Job *j);
void job_ban(Job *j);
void job_unban(Job *j);
void job_add_user(Job *j);
void job_add_zone(Job *j);
void job_broadcast(Job *j);
void job_user(Job *j);
void job_password(Job *j);
int run_job(void *job);
// Answers every job still unanswered (the module unloads) and frees the records.
void end_jobs();
// Where a request that changes state is recorded: today a line of the log.
void audit_request(const Token &actor, const char *action, const std::string &target,
                   const std::string &detail);

}  // namespace adminmod
