#include "percentile.hpp"

#include <algorithm>
#include <cstddef>

namespace brontide::measures {

double percentile_linear(std::span<double> values, double percentile) {
  const double rank = percentile / 100.0 * static_cast<double>(values.size() - 1);
  const std::size_t lo = std::min(static_cast<std::size_t>(rank), values.size() - 1);
  const std::size_t hi = std::min(lo + 1, values.size() - 1);
  const double frac = rank - static_cast<double>(lo);
  // The two order statistics around the rank, without sorting the rest: the
  // lo-th in place, the next the smallest of those after it.
  const auto at_lo = values.begin() + static_cast<std::ptrdiff_t>(lo);
  std::nth_element(values.begin(), at_lo, values.end());
  const double value_lo = *at_lo;
  const double value_hi = hi == lo ? value_lo : *std::min_element(at_lo + 1, values.end());
  return value_lo + frac * (value_hi - value_lo);
}

}  // namespace brontide::measures
