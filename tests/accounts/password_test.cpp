// The password module through its interface, on the real registries: hashes in the
// records, verifiers that spare a hash, typed passwords wiped; and the lockout counters.
#include "accounts/password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/lockout.h"
#include "tests/support/module_env.h"
#include "tests/support/stacks.h"

namespace {

struct Verdicts {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, std::thread::id>> got;
};
Verdicts *verdicts;

void on_verdict(Player *, int, int verdict, int) {
  std::lock_guard<std::mutex> g(verdicts->m);
  verdicts->got.emplace_back(verdict, std::this_thread::get_id());
  verdicts->cv.notify_all();
}

class Passwords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    verdicts = new Verdicts;
    env = std::make_unique<testenv::Env>(std::vector<std::pair<std::string, std::string>>{
        {"conf/global.conf",
         "[General]\nPerPlayerBytes = 4000\n[Security]\nPasswordHash = argon2id\n"
         "HashOpsLimit = 1\nHashMemLimitKiB = 8192\nHashThreads = 2\n"}});
    for (const char *m : stacks::kPassword) ASSERT_EQ(env->load(m), 0) << m;
    pd = env->iface<PlayerIface>(I_PLAYER);
    pw = env->iface<PasswordIface>(I_PASSWORD);
    ASSERT_TRUE(pd && pw);
  }

  void TearDown() override {
    for (Player *c : cands) pd->FreePlayer(c);
    env.reset();
    delete verdicts;
  }

  Player *candidate(const std::string &name, const std::string &typed) {
    Player *c = pd->NewPlayer();
    astrncpy(c->name, name.c_str(), sizeof c->name);
    astrncpy(c->password, typed.c_str(), 33);
    cands.push_back(c);
    return c;
  }

  // Checks c and waits for its verdict and the thread that delivered it.
  std::pair<int, std::thread::id> check(Player *c, int admit = 1) {
    size_t n;
    {
      std::lock_guard<std::mutex> g(verdicts->m);
      n = verdicts->got.size();
    }
    pw->CheckPlayer(c, 1, admit, 1, on_verdict);
    std::unique_lock<std::mutex> g(verdicts->m);
    EXPECT_TRUE(verdicts->cv.wait_for(g, std::chrono::seconds(20),
                                      [&] { return verdicts->got.size() > n; }));
    return verdicts->got.size() > n ? verdicts->got[n] : std::make_pair(-1, std::thread::id());
  }

  // Waits until no check of name is under way. A verdict is handed over before its key
  // is let go (the verdict may admit the record the next check is to find), so a check
  // asked the moment a verdict arrives can still queue behind it and be decided on the
  // thread that finishes the earlier one.
  bool settled(const char *name) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pw->PlayerPending(name)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The candidate becomes the stored record, as the billing service admits it.
  void store(Player *c) {
    auto it = std::find(cands.begin(), cands.end(), c);
    if (it != cands.end()) cands.erase(it);
    pd->Lock();
    LLAddLast(&pd->playerlist, c);
    pd->Unlock();
  }

  static bool zeroed(const Player *c) {
    for (char ch : c->password)
      if (ch) return false;
    return true;
  }

  std::unique_ptr<testenv::Env> env;
  PlayerIface *pd = nullptr;
  PasswordIface *pw = nullptr;
  std::vector<Player *> cands;
};

TEST_F(Passwords, NewRecordHoldsTheHashAndARepeatCostsNoHash) {
  EXPECT_TRUE(pw->Hashing());
  Player *c = candidate("Ann", "secret-1");
  auto v = check(c);
  EXPECT_EQ(v.first, PW_NOSTORED);
  EXPECT_NE(v.second, std::this_thread::get_id()) << "hashed on the caller's thread";
  std::string stored(c->password, strnlen(c->password, sizeof c->password));
  ASSERT_EQ(stored.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(crypto_pwhash_str_verify(stored.c_str(), "secret-1", 8), 0);
  store(c);
  ASSERT_TRUE(settled("Ann"));

  // The same password again is decided on the asking thread: no hash was computed.
  Player *again = candidate("ann", "secret-1");
  v = check(again);
  EXPECT_EQ(v.first, PW_MATCH);
  EXPECT_EQ(v.second, std::this_thread::get_id());
  EXPECT_TRUE(zeroed(again)) << "the typed password outlived its check";

  // Another password needs the hash, on the pool.
  Player *wrong = candidate("Ann", "secret-2");
  v = check(wrong);
  EXPECT_EQ(v.first, PW_NOMATCH);
  EXPECT_NE(v.second, std::this_thread::get_id());
  EXPECT_TRUE(zeroed(wrong));
  // The record still holds the hash.
  EXPECT_EQ(std::string(c->password, strnlen(c->password, sizeof c->password)), stored);
}

TEST_F(Passwords, PlainRecordTakesAHashAtItsMatch) {
  Player *rec = pd->NewPlayer();
  astrncpy(rec->name, "Bea", sizeof rec->name);
  astrncpy(rec->password, "plain-pw", sizeof rec->password);
  store(rec);
  EXPECT_EQ(check(candidate("Bea", "plain-px")).first, PW_NOMATCH);
  EXPECT_STREQ(rec->password, "plain-pw");
  EXPECT_EQ(check(candidate("Bea", "plain-pw")).first, PW_MATCH);
  pd->Lock();
  std::string now(rec->password, strnlen(rec->password, sizeof rec->password));
  pd->Unlock();
  ASSERT_EQ(now.rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(now.find("plain-pw"), std::string::npos);
  EXPECT_EQ(crypto_pwhash_str_verify(now.c_str(), "plain-pw", 8), 0);
  // Not admitted and not stored: nothing is hashed, the verdict comes at once.
  auto v = check(candidate("Nobody", "x"), 0);
  EXPECT_EQ(v.first, PW_NOSTORED);
  EXPECT_EQ(v.second, std::this_thread::get_id());
}

TEST(SecretEqual, ComparesWholeFieldsUpToTheirPadding) {
  char a[32] = "same", b[128] = "same", c[128] = "samf", d[32] = "same-but-longer";
  EXPECT_TRUE(secret_equal(a, b));
  EXPECT_FALSE(secret_equal(a, c));
  EXPECT_FALSE(secret_equal(a, d));
  char full[32];
  memset(full, 'x', sizeof full);
  char wide[128] = {};
  memset(wide, 'x', 32);
  EXPECT_TRUE(secret_equal(full, wide));
  wide[32] = 'x';
  EXPECT_FALSE(secret_equal(full, wide));
}

// Ticks are hundredths of a second; the counters are driven with made-up times.
TEST(LockoutCounters, LimitWindowSuccessAndBound) {
  Lockout l;
  l.configure(3, 1000, 4);
  EXPECT_FALSE(l.failed("a", 0));
  EXPECT_FALSE(l.failed("a", 10));
  EXPECT_FALSE(l.locked("a", 20));
  EXPECT_TRUE(l.failed("a", 20));
  EXPECT_TRUE(l.locked("a", 500));
  // Locked for a whole window from the miss that reached the limit.
  EXPECT_TRUE(l.locked("a", 1019));
  EXPECT_FALSE(l.locked("a", 1020));
  // A counter ends with its window, without a success.
  l.failed("b", 0);
  l.failed("b", 999);
  EXPECT_FALSE(l.failed("b", 1000));
  EXPECT_FALSE(l.failed("b", 1001));
  EXPECT_TRUE(l.failed("b", 1002));
  // A success resets it.
  l.failed("c", 0);
  l.failed("c", 1);
  l.succeeded("c");
  EXPECT_FALSE(l.failed("c", 2));
  EXPECT_FALSE(l.locked("c", 3));
  // Bounded: the key counted first is forgotten first.
  l.clear();
  for (int i = 0; i < 3; i++) l.failed("old", i);
  EXPECT_TRUE(l.locked("old", 5));
  for (int i = 0; i < 4; i++) l.failed("k" + std::to_string(i), 10);
  EXPECT_EQ(l.size(), 4u);
  EXPECT_FALSE(l.locked("old", 11));
}

TEST(LockoutCounters, OffCountsNothing) {
  Lockout l;
  l.configure(0, 1000, 4);
  for (int i = 0; i < 10; i++) EXPECT_FALSE(l.failed("a", i));
  EXPECT_FALSE(l.locked("a", 20));
  EXPECT_EQ(l.size(), 0u);
}

}  // namespace
