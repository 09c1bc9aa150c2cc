// The bookkeeping of logins waiting for a load, driven directly with records of its own:
// a repetition is found among many waiting requests by its origin alone, requests that
// share an origin number are still told apart, and the index holds after a failed load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "billing/pending.h"

namespace {

struct Rec {
  int from;
  int password;
};

int compared;

bool same(const Rec *a, int acid, const Rec *b, int bcid) {
  compared++;
  return a->from == b->from && acid == bcid && a->password == b->password;
}

// Every other origin shares its number with the one before.
uint64_t origin(const Rec *r, int cid) {
  return static_cast<uint64_t>(r->from / 2) << 32 | static_cast<uint32_t>(cid);
}

struct Pending : ::testing::Test {
  PendingLoads<std::string, Rec> loads{same, origin};
  std::vector<Rec> recs = std::vector<Rec>(1001);
  Rec *load = nullptr;

  void SetUp() override {
    compared = 0;
    for (size_t i = 0; i < recs.size(); i++) recs[i] = {static_cast<int>(i), 7};
  }

  // recs[0] loads "bob"; recs[1..n] wait behind it, each from its own origin.
  void wait_behind_load(size_t n) {
    ASSERT_EQ(loads.claim("bob", &recs[0], 1, 0, &load), CLAIM_START);
    for (size_t i = 1; i <= n; i++)
      ASSERT_EQ(loads.claim("bob", &recs[i], 1, 0, &load), CLAIM_WAIT);
  }
};

TEST_F(Pending, ARepetitionAmongManyWaitingComparesOnlyWithItsOrigin) {
  wait_behind_load(1000);
  for (size_t i : std::vector<size_t>{1, 2, 500, 999, 1000}) {
    Rec again = recs[i];
    compared = 0;
    EXPECT_EQ(loads.absorb("bob", &again, 1, 0), CLAIM_REPEAT) << i;
    // The load's own request, then at most the two that share the origin number.
    EXPECT_LE(compared, 3) << i;
    compared = 0;
    Rec cand = recs[i];
    EXPECT_EQ(loads.claim("bob", &cand, 1, 0, &load), CLAIM_REPEAT) << i;
    EXPECT_LE(compared, 3) << i;
  }
  // Another cid or password of a waiting origin is a request of its own.
  Rec other_password = {2, 8};
  EXPECT_EQ(loads.absorb("bob", &other_password, 1, 0), CLAIM_START);
  EXPECT_EQ(loads.absorb("bob", &recs[2], 2, 0), CLAIM_START);

  std::vector<PendingLoads<std::string, Rec>::Request> waiting;
  EXPECT_EQ(loads.finish("bob", &recs[0], &waiting), 1);
  ASSERT_EQ(waiting.size(), 1000u);
  for (size_t i = 1; i <= 1000; i++) {
    EXPECT_EQ(waiting[i - 1].cand, &recs[i]);
    bool repeated = i == 1 || i == 2 || i == 500 || i == 999 || i == 1000;
    EXPECT_EQ(waiting[i - 1].answers, repeated ? 3 : 1) << i;
  }
  EXPECT_EQ(loads.count(), 0u);
}

TEST_F(Pending, AfterAFailedLoadTheOthersStillWaitAndAreFound) {
  wait_behind_load(10);
  loads.forget(&recs[0]);
  // A repetition of the fifth waiting request becomes the load.
  Rec again = recs[5];
  ASSERT_EQ(loads.claim("bob", &again, 1, 0, &load), CLAIM_START);
  EXPECT_EQ(load, &recs[5]);
  for (size_t i : std::vector<size_t>{1, 4, 6, 10}) {
    Rec r = recs[i];
    EXPECT_EQ(loads.absorb("bob", &r, 1, 0), CLAIM_REPEAT) << i;
  }
  Rec r5 = recs[5];
  EXPECT_EQ(loads.absorb("bob", &r5, 1, 0), CLAIM_REPEAT);

  std::vector<PendingLoads<std::string, Rec>::Request> waiting;
  EXPECT_EQ(loads.finish("bob", &recs[5], &waiting), 3);
  std::vector<Rec *> order;
  for (auto &w : waiting) order.push_back(w.cand);
  EXPECT_EQ(order, (std::vector<Rec *>{&recs[1], &recs[2], &recs[3], &recs[4], &recs[6], &recs[7],
                                       &recs[8], &recs[9], &recs[10]}));
  EXPECT_EQ(waiting[0].answers, 2);
  EXPECT_EQ(waiting[1].answers, 1);
  EXPECT_EQ(loads.count(), 0u);
}

}  // namespace
