// Timed samples of a benchmark and their quantiles.
#pragma once

#include <stddef.h>

#include <algorithm>
#include <vector>

struct Times {
  std::vector<double> ms;
  int failed = 0;
  // The sample at q of the sorted samples (0: the least, 1: the longest); -1 when none.
  double at(double q) const {
    if (ms.empty()) return -1;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  }
  void add(const Times &o) {
    ms.insert(ms.end(), o.ms.begin(), o.ms.end());
    failed += o.failed;
  }
};
