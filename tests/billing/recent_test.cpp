// Short-lived memory of the billing module, driven with tick values of its own: what
// it keeps is what was touched within its ticks, however long the touching goes on, and
// a key touched again lives from its last touch.
#include <gtest/gtest.h>

#include <stdint.h>

#include "billing/recent.h"

namespace {

TEST(Recent, AKeyIsForgottenItsTicksAfterItsLastTouch) {
  Recent<uint32_t, int> r(500);
  r.touch(1, 1000) = 7;
  r.touch(2, 1200);
  ASSERT_NE(r.find(1, 1499), nullptr);
  EXPECT_EQ(*r.find(1, 1499), 7);
  EXPECT_EQ(r.find(1, 1500), nullptr);
  EXPECT_NE(r.find(2, 1500), nullptr);
  // Touched again: its value stays and the older touch no longer counts.
  r.touch(2, 1600) = 3;
  EXPECT_EQ(*r.find(2, 1800), 3);
  EXPECT_EQ(*r.find(2, 2099), 3);
  EXPECT_EQ(r.find(2, 2100), nullptr);
  // Forgotten, a key comes back value-initialised.
  EXPECT_EQ(r.touch(1, 2200), 0);
}

TEST(Recent, WhatIsKeptStaysInProportionToTheTicksHoweverLongKeysComeIn) {
  Recent<uint64_t, int> r(200);
  size_t most = 0;
  // Ten keys a tick for 100,000 ticks, across the point where ticks wrap.
  const unsigned start = 0x7FFFFFFFu - 50000;
  for (int t = 0; t < 100000; t++) {
    int now = TICK_MAKE(start + static_cast<unsigned>(t));
    for (uint64_t k = 0; k < 10; k++) r.touch(static_cast<uint64_t>(t) * 10 + k, now);
    if (r.size() > most) most = r.size();
  }
  EXPECT_EQ(most, 2000u);
  int last = TICK_MAKE(start + 99999);
  EXPECT_NE(r.find(999990, last), nullptr);
  EXPECT_EQ(r.find(999990 - 2000, last), nullptr);
  r.clear();
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.find(999990, last), nullptr);
}

}  // namespace
