// Small statistics for the lab's report.
#pragma once

#include <vector>

struct TSummary {
  double Median = 0;
  double P95 = 0;
  double Max = 0;
};

// Nearest-rank percentiles; all zero for no values.
TSummary Summarize(std::vector<double> Values);

struct TInterval {
  double Low = 0;
  double High = 0;
};

// The Wilson score interval for Successes out of Trials, at 95 %.
TInterval WilsonInterval(long Successes, long Trials);
