/*
 * Reduces samples to rank-based figures and success counts to a bounded interval, keeping no state
 * between calls.
 */
#include "lab/Stats.h"

#include <algorithm>
#include <cmath>

namespace {
double Percentile(const std::vector<double>& Sorted, double P) {
  const auto Rank = static_cast<std::size_t>(std::ceil(P * static_cast<double>(Sorted.size())));
  // Needs a non-empty, ascending vector. Ten values at 0.95 give rank 10, index 9: the largest.
  return Sorted[std::clamp<std::size_t>(Rank, 1, Sorted.size()) - 1];
}
}  // namespace

TSummary Summarize(std::vector<double> Values) {
  if (Values.empty()) return {};
  std::sort(Values.begin(), Values.end());
  return {Percentile(Values, 0.5), Percentile(Values, 0.95), Values.back()};
}

TInterval WilsonInterval(long Successes, long Trials) {
  // Without trials any rate is possible, and dividing by N would fail.
  if (Trials <= 0) return {0, 1};
  constexpr double Z = 1.959963984540054;
  const double N = static_cast<double>(Trials);
  const double P = static_cast<double>(Successes) / N;
  const double Denominator = 1 + Z * Z / N;
  const double Centre = (P + Z * Z / (2 * N)) / Denominator;
  // With 0 of 10, the second term alone keeps the width: about 0 to 0.28.
  const double Half = Z * std::sqrt(P * (1 - P) / N + Z * Z / (4 * N * N)) / Denominator;
  return {std::max(0.0, Centre - Half), std::min(1.0, Centre + Half)};
}
