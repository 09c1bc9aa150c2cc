// The password module's pool: the threads that compute the Argon2id hashes and
// verifications, and what a new hash changes in the stored record.
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "accounts/password_internal.h"
#include "db/data_accounts.h"
#include "util/mutex.h"

#define POOL_NICE 10

namespace passwordmod {

// ------------------------------------------------------------------- pool

static bool make_hash(char (&out)[crypto_pwhash_STRBYTES], const char *typed) {
  if (crypto_pwhash_str(out, typed, strlen(typed), opslimit, memlimit) == 0) return true;
  lm->Log(L_ERROR, "<password> hashing failed (out of memory?)");
  return false;
}

// The stored record takes a new hash, in memory and in its row.
static void store(Check *c) {
  if (c->zone) {
    zd->Lock();
    memset(c->z->password, 0, sizeof c->z->password);
    memcpy(c->z->password, c->fresh, strlen(c->fresh));
    uint32_t serverid = c->z->serverid;
    zd->Unlock();
    if (sql) sql->Query(nullptr, nullptr, 0, SAVE_ZONE_PASSWORD, c->fresh, (int)serverid);
    return;
  }
  pd->Lock();
  memset(c->p->password, 0, sizeof c->p->password);
  memcpy(c->p->password, c->fresh, strlen(c->fresh));
  FieldText name(c->p->name);
  pd->Unlock();
  if (sql) sql->Query(nullptr, nullptr, 0, SAVE_USER_PASSWORD, c->fresh, name.s);
}

// A pool thread, with no lock held.
static void compute(Check *c) {
  switch (c->op) {
    case OP_HASH: {
      bool ok = make_hash(c->fresh, c->typed);
      c->hdone(ok ? c->fresh : nullptr, c->clos);
      wipe(c);
      delete c;
      return;
    }
    case OP_NEW: {
      if (!make_hash(c->fresh, c->typed)) {
        finish(c, PW_DROPPED);
        return;
      }
      char *pw = cand_password(c);
      memset(pw, 0, sizeof(Player::password));
      memcpy(pw, c->fresh, strlen(c->fresh));
      if (c->zone)
        c->z = c->zcand;
      else
        c->p = c->pcand;
      remember(c);
      finish(c, PW_NOSTORED);
      return;
    }
    case OP_VERIFY: {
      if (crypto_pwhash_str_verify(c->stored, c->typed, strlen(c->typed)) != 0) {
        finish(c, PW_NOMATCH);
        return;
      }
      if (crypto_pwhash_str_needs_rehash(c->stored, opslimit, memlimit) != 0 &&
          make_hash(c->fresh, c->typed))
        store(c);
      remember(c);
      finish(c, PW_MATCH);
      return;
    }
    case OP_REWRITE:
      if (make_hash(c->fresh, c->typed)) {
        store(c);
        remember(c);
      }
      finish(c, PW_MATCH);
      return;
    case OP_NONE:
      break;
  }
  finish(c, PW_DROPPED);
}

void worker() {
  // Below the threads that handle messages, so that a hash in progress never keeps a
  // zone's message waiting for a core: the nice value of this thread only.
  if (setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), POOL_NICE) != 0)
    lm->Log(L_WARN, "<password> could not lower the priority of a hashing thread");
  UniqueLock g(mtx);
  for (;;) {
    g.wait(work, []() REQUIRES(mtx) { return stopping || njobs > 0; });
    if (stopping) return;
    Check *c = next_job();
    if (!c) continue;
    g.unlock();
    compute(c);
    g.lock();
  }
}

// Unload: the checks nobody will compute end without an answer.
void drop(Check *c) {
  if (c->op == OP_HASH) {
    c->hdone(nullptr, c->clos);
    wipe(c);
    delete c;
    return;
  }
  sodium_memzero(cand_password(c), sizeof(Player::password));
  wipe(c);
  if (c->zone)
    c->zdone(c->zcand, PW_DROPPED);
  else
    c->pdone(c->pcand, c->cid, PW_DROPPED, c->answers);
  delete c;
}

}  // namespace passwordmod
