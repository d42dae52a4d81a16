#include "series.hpp"

#include <algorithm>
#include <cmath>

namespace brontide::measures {

namespace {

// The largest of a running maximum and a new value; a NaN sticks.
inline double nan_max(double running, double value) {
  return (value > running || std::isnan(value)) && !std::isnan(running) ? value : running;
}

}  // namespace

double peak_abs(std::span<const double> acc) {
  double peak = 0.0;
  for (const double a : acc) peak = nan_max(peak, std::abs(a));
  return peak;
}

double peak_velocity(std::span<const double> acc, double dt) {
  double v = 0.0, peak = 0.0;
  for (std::size_t i = 0; i + 1 < acc.size(); ++i) {
    v += 0.5 * dt * (acc[i] + acc[i + 1]);
    peak = nan_max(peak, std::abs(v));
  }
  return peak;
}

void husid(std::span<const double> acc, double dt, std::span<const double> fractions, std::span<double> out) {
  const std::size_t n = acc.size();
  std::vector<double> running(n > 0 ? n : 1, 0.0);
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double a0 = acc[i], a1 = acc[i + 1];
    total += 0.5 * dt * (a0 * a0 + a1 * a1);
    running[i + 1] = total;
  }
  out[0] = total;
  for (std::size_t j = 0; j < fractions.size(); ++j) {
    if (!(total > 0.0) || !std::isfinite(total)) {
      out[1 + j] = std::nan("");
      continue;
    }
    const double target = fractions[j] * total;
    // First sample at or above the target; the running sum never decreases.
    const auto it = std::lower_bound(running.begin(), running.begin() + static_cast<std::ptrdiff_t>(n), target);
    const std::size_t i = static_cast<std::size_t>(it - running.begin());
    if (i == 0) {
      out[1 + j] = 0.0;
    } else {
      const double lo = running[i - 1], hi = running[i];
      const double frac = hi > lo ? (target - lo) / (hi - lo) : 0.0;
      out[1 + j] = (static_cast<double>(i - 1) + frac) * dt;
    }
  }
}

std::vector<double> konno_ohmachi_weights(std::span<const double> frequencies, std::span<const double> centres,
                                          double bandwidth) {
  const std::size_t nf = frequencies.size();
  std::vector<double> weights(centres.size() * nf, 0.0);
  for (std::size_t c = 0; c < centres.size(); ++c) {
    double* row = weights.data() + c * nf;
    double sum = 0.0;
    for (std::size_t f = 0; f < nf; ++f) {
      if (!(frequencies[f] > 0.0)) continue;
      const double x = bandwidth * std::log10(frequencies[f] / centres[c]);
      const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
      const double w = (sinc * sinc) * (sinc * sinc);
      row[f] = w;
      sum += w;
    }
    const double scale = sum > 0.0 ? 1.0 / sum : std::nan("");
    for (std::size_t f = 0; f < nf; ++f) row[f] *= scale;
  }
  return weights;
}

void smooth_record(std::span<const double> weights, std::span<const double> amplitudes, std::span<double> out) {
  const std::size_t nf = amplitudes.size();
  for (std::size_t c = 0; c < out.size(); ++c) {
    const double* row = weights.data() + c * nf;
    double sum = 0.0;
    for (std::size_t f = 0; f < nf; ++f) sum += row[f] * amplitudes[f];
    out[c] = sum;
  }
}

}  // namespace brontide::measures
