// Percentiles of the RotD peaks.
//
// Contract: percentile_linear(values, nn) is the nn-th percentile (0..100)
// of values (at least one), linear between ranks: the numpy.percentile
// "linear" rule, value_lo + frac (value_hi - value_lo) from the two order
// statistics around the rank nn / 100 (n - 1). They are found by selection,
// so values are reordered in place (not sorted). NaN among values gives an
// unspecified order (the callers pass finite peaks).
#pragma once

#include <span>

namespace brontide::measures {

double percentile_linear(std::span<double> values, double percentile);

}  // namespace brontide::measures
