// Notation: w = omega (rad/s), z = zeta (damping ratio), wd = w sqrt(1 - z^2)
// (damped angular frequency), e = exp(-z w dt), s, c = sin, cos(wd dt);
// x, v = relative displacement and velocity; a = ground acceleration.
//
// The coefficients are Nigam & Jennings' (1969) closed form. Their excitation
// terms subtract quantities of order 1/(w^3 dt) to leave a result of order
// dt^2: in double precision the cancellation costs about log10(1/(w dt))^2
// digits, which leaves better than 1e-9 relative accuracy for w dt > 1e-3
// (10 s at dt = 0.01 s); a record sampled far finer than its longest period
// loses more.
#include "oscillator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace brontide::measures {

StepCoefficients step_coefficients(double w, double z, double dt) {
  const double sq = std::sqrt(1.0 - z * z);
  const double wd = w * sq;
  const double e = std::exp(-z * w * dt);
  const double s = std::sin(wd * dt);
  const double c = std::cos(wd * dt);
  const double r = z / sq;
  const double w2 = w * w;
  const double w3 = w2 * w;
  const double k1 = (2.0 * z * z - 1.0) / (w2 * dt);
  const double k2 = 2.0 * z / (w3 * dt);
  StepCoefficients k{};
  k.a11 = e * (r * s + c);
  k.a12 = e * s / wd;
  k.a21 = -(w / sq) * e * s;
  k.a22 = e * (c - r * s);
  k.b11 = e * ((k1 + z / w) * s / wd + (k2 + 1.0 / w2) * c) - k2;
  k.b12 = -e * (k1 * s / wd + k2 * c) - 1.0 / w2 + k2;
  k.b21 = e * ((k1 + z / w) * (c - r * s) - (k2 + 1.0 / w2) * (wd * s + z * w * c)) + 1.0 / (w2 * dt);
  k.b22 = -e * (k1 * (c - r * s) - k2 * (wd * s + z * w * c)) - 1.0 / (w2 * dt);
  return k;
}

std::size_t ring_steps(double period_s, double zeta, double dt) {
  const double damped_period = period_s / std::sqrt(1.0 - zeta * zeta);
  return static_cast<std::size_t>(std::ceil(0.5 * damped_period / dt)) + 1;
}

namespace {

double omega_of(double period_s) { return 2.0 * std::numbers::pi / period_s; }

// One step. The excitation terms do not depend on the state, so they are
// summed first, off the chain that carries the state from step to step
// (a multiply and two adds long).
struct State {
  double x, v;
};
inline State step(const StepCoefficients& k, State s, double a0, double a1) {
  const double ex = k.b11 * a0 + k.b12 * a1;
  const double ev = k.b21 * a0 + k.b22 * a1;
  return {(k.a11 * s.x + k.a12 * s.v) + ex, (k.a21 * s.x + k.a22 * s.v) + ev};
}

// The excitation at step i of a record followed by zeros.
inline double excitation(std::span<const double> acc, std::size_t i) { return i < acc.size() ? acc[i] : 0.0; }

}  // namespace

void oscillator_response(std::span<const double> acc, double dt, double period_s, double zeta, std::size_t extra,
                         std::span<double> x, std::span<double> v) {
  const std::size_t m = acc.size() + extra;
  if (m == 0) return;
  const StepCoefficients k = step_coefficients(omega_of(period_s), zeta, dt);
  State st{0.0, 0.0};
  x[0] = 0.0;
  v[0] = 0.0;
  for (std::size_t i = 0; i + 1 < m; ++i) {
    st = step(k, st, excitation(acc, i), excitation(acc, i + 1));
    x[i + 1] = st.x;
    v[i + 1] = st.v;
  }
}

void psa_record(std::span<const double> acc, double dt, std::span<const double> periods_s, double zeta,
                std::span<double> out) {
  const std::size_t n = acc.size();
  for (std::size_t p = 0; p < periods_s.size(); ++p) {
    if (n == 0) {
      out[p] = 0.0;
      continue;
    }
    const double w = omega_of(periods_s[p]);
    const StepCoefficients k = step_coefficients(w, zeta, dt);
    const std::size_t m = n + ring_steps(periods_s[p], zeta, dt);
    double xi = 0.0, vi = 0.0, peak = 0.0;
    for (std::size_t i = 0; i + 1 < m; ++i) {
      const auto [xn, vn] = step(k, State{xi, vi}, excitation(acc, i), excitation(acc, i + 1));
      // The velocity changes sign within the step: an extremum lies inside.
      if ((vi <= 0.0) != (vn <= 0.0)) peak = std::max(peak, hermite_peak(xi, vi, xn, vn, dt));
      xi = xn;
      vi = vn;
      peak = std::max(peak, std::abs(xi));
    }
    // A NaN or infinity anywhere in the record leaves a non-finite state for
    // good (the step mixes every input into both state variables).
    out[p] = std::isfinite(xi) && std::isfinite(vi) ? w * w * peak : std::nan("");
  }
}

double hermite_peak(double x0, double v0, double x1, double v1, double h) {
  // p(s) = a s^3 + b s^2 + c s + x0 on s in [0, 1].
  const double c = h * v0;
  const double b = -3.0 * x0 - 2.0 * h * v0 + 3.0 * x1 - h * v1;
  const double a = 2.0 * x0 + h * v0 - 2.0 * x1 + h * v1;
  auto value = [&](double s) { return std::abs(((a * s + b) * s + c) * s + x0); };
  double peak = std::max(std::abs(x0), std::abs(x1));
  // p'(s) = 3a s^2 + 2b s + c.
  const double qa = 3.0 * a, qb = 2.0 * b;
  if (qa == 0.0) {
    if (qb != 0.0) {
      const double s = -c / qb;
      if (s > 0.0 && s < 1.0) peak = std::max(peak, value(s));
    }
    return peak;
  }
  const double disc = qb * qb - 4.0 * qa * c;
  if (disc < 0.0) return peak;
  // The root formula without cancellation.
  const double root = std::sqrt(disc);
  const double t = -0.5 * (qb + std::copysign(root, qb));
  const double s1 = t / qa;
  if (s1 > 0.0 && s1 < 1.0) peak = std::max(peak, value(s1));
  if (t != 0.0) {
    const double s2 = c / t;
    if (s2 > 0.0 && s2 < 1.0) peak = std::max(peak, value(s2));
  }
  return peak;
}

double percentile_linear(std::span<double> values, double percentile) {
  std::sort(values.begin(), values.end());
  const double rank = percentile / 100.0 * static_cast<double>(values.size() - 1);
  const std::size_t lo = std::min(static_cast<std::size_t>(rank), values.size() - 1);
  const std::size_t hi = std::min(lo + 1, values.size() - 1);
  const double frac = rank - static_cast<double>(lo);
  return values[lo] + frac * (values[hi] - values[lo]);
}

void rotd_record(std::span<const double> acc_a, std::span<const double> acc_b, double dt,
                 std::span<const double> periods_s, std::span<const double> percentiles,
                 std::span<const double> angles_rad, double zeta, RotdScratch& scratch, std::span<double> out) {
  const std::size_t n = acc_a.size();
  const std::size_t n_periods = periods_s.size();
  const std::size_t n_angles = angles_rad.size();
  std::vector<double> cs(n_angles), sn(n_angles);
  for (std::size_t j = 0; j < n_angles; ++j) {
    cs[j] = std::cos(angles_rad[j]);
    sn[j] = std::sin(angles_rad[j]);
  }
  // Angles in increasing order modulo pi (theta and theta + pi give the same
  // peak), cut into buckets of up to 16 neighbours.
  std::vector<std::size_t> order(n_angles);
  std::vector<double> folded(n_angles);
  for (std::size_t j = 0; j < n_angles; ++j) {
    order[j] = j;
    folded[j] = angles_rad[j] - std::numbers::pi * std::floor(angles_rad[j] / std::numbers::pi);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return folded[x] < folded[y]; });
  struct Bucket {
    std::size_t lo, hi;
    double c, s, sin_alpha;
  };
  std::vector<Bucket> buckets;
  for (std::size_t lo = 0; lo < n_angles; lo += 16) {
    const std::size_t hi = std::min(n_angles, lo + 16);
    const double first = folded[order[lo]], last = folded[order[hi - 1]];
    const double centre = 0.5 * (first + last), alpha = 0.5 * (last - first);
    buckets.push_back({lo, hi, std::cos(centre), std::sin(centre), std::sin(alpha)});
  }

  for (std::size_t p = 0; p < n_periods; ++p) {
    if (n == 0) {
      for (std::size_t q = 0; q < percentiles.size(); ++q) out[q * n_periods + p] = 0.0;
      continue;
    }
    const double w = omega_of(periods_s[p]);
    const StepCoefficients k = step_coefficients(w, zeta, dt);
    const std::size_t m = n + ring_steps(periods_s[p], zeta, dt);
    scratch.xa.resize(m);
    scratch.xb.resize(m);
    scratch.va.resize(m);
    scratch.vb.resize(m);
    double* xa = scratch.xa.data();
    double* xb = scratch.xb.data();
    double* vxa = scratch.va.data();
    double* vxb = scratch.vb.data();

    // Both oscillators in one loop: two independent recurrences keep the
    // floating-point units busy while each waits on its previous step, and
    // so does the bookkeeping for the lower bound below: the samples extreme
    // along 0, 45, 90 and 135 degrees and in radius.
    State sa{0.0, 0.0}, sb{0.0, 0.0};
    xa[0] = xb[0] = vxa[0] = vxb[0] = 0.0;
    std::array<std::size_t, 5> arg{};
    std::array<double, 5> top{};
    for (std::size_t i = 0; i + 1 < m; ++i) {
      sa = step(k, sa, excitation(acc_a, i), excitation(acc_a, i + 1));
      sb = step(k, sb, excitation(acc_b, i), excitation(acc_b, i + 1));
      xa[i + 1] = sa.x;
      xb[i + 1] = sb.x;
      vxa[i + 1] = sa.v;
      vxb[i + 1] = sb.v;
      const double u = sa.x, t = sb.x;
      const std::array<double, 5> val{std::abs(u), std::abs(t), std::abs(u + t), std::abs(u - t), u * u + t * t};
      for (std::size_t d = 0; d < 5; ++d) {
        if (val[d] > top[d]) {
          top[d] = val[d];
          arg[d] = i + 1;
        }
      }
    }
    if (!(std::isfinite(sa.x) && std::isfinite(sa.v) && std::isfinite(sb.x) && std::isfinite(sb.v))) {
      for (std::size_t q = 0; q < percentiles.size(); ++q) out[q * n_periods + p] = std::nan("");
      continue;
    }

    // A lower bound of every angle's peak: the projections of those extreme
    // samples. A sample whose radius is below the smallest of those bounds
    // projects below every angle's peak at every angle, so only the others
    // are kept.
    scratch.peaks.assign(n_angles, 0.0);
    scratch.arg.assign(n_angles, 0);
    double* peaks = scratch.peaks.data();
    std::size_t* where = scratch.arg.data();
    // Projects sample i at the angles order[lo..hi), keeping each angle's
    // largest value and its first sample.
    auto project = [&](std::size_t i, std::size_t lo, std::size_t hi) {
      const double u = xa[i], t = xb[i];
      for (std::size_t o = lo; o < hi; ++o) {
        const std::size_t j = order[o];
        const double value = std::abs(cs[j] * u + sn[j] * t);
        if (value > peaks[j] || (value == peaks[j] && i < where[j])) {
          peaks[j] = value;
          where[j] = i;
        }
      }
    };
    for (std::size_t d = 0; d < 5; ++d) project(arg[d], 0, n_angles);
    const double floor_peak = *std::min_element(peaks, peaks + n_angles);
    // Two filters, each a bound that rounding cannot break at this margin.
    constexpr double margin = 1e-9;
    // 1. Radius: a sample no farther out than the smallest peak so far
    //    projects below every angle's peak.
    const double floor_r2 = floor_peak * floor_peak * (1.0 - margin);
    auto& cand = scratch.candidates;
    cand.clear();
    for (std::size_t i = 0; top[4] > 0.0 && i < m; ++i) {
      if (xa[i] * xa[i] + xb[i] * xb[i] > floor_r2) cand.push_back(i);
    }
    // 2. Per bucket of neighbouring angles (centre c, half-width alpha): for
    //    theta in the bucket, |p . e_theta| <= |p . e_c| + |p . e_perp| sin(alpha);
    //    a sample whose bound stays below the bucket's smallest peak so far is
    //    not projected there.
    for (std::size_t bkt = 0; bkt < buckets.size(); ++bkt) {
      const Bucket& bk = buckets[bkt];
      double threshold = std::numeric_limits<double>::infinity();
      for (std::size_t o = bk.lo; o < bk.hi; ++o) threshold = std::min(threshold, peaks[order[o]]);
      threshold *= 1.0 - margin;
      for (const std::size_t i : cand) {
        const double along = std::abs(bk.c * xa[i] + bk.s * xb[i]);
        const double across = std::abs(bk.s * xa[i] - bk.c * xb[i]);
        if (along + across * bk.sin_alpha > threshold) project(i, bk.lo, bk.hi);
      }
    }
    // Between samples: the steps on either side of each angle's peak sample.
    for (std::size_t j = 0; top[4] > 0.0 && j < n_angles; ++j) {
      const std::size_t i = where[j];
      auto u = [&](std::size_t k) { return cs[j] * xa[k] + sn[j] * xb[k]; };
      auto du = [&](std::size_t k) { return cs[j] * vxa[k] + sn[j] * vxb[k]; };
      if (i > 0) peaks[j] = std::max(peaks[j], hermite_peak(u(i - 1), du(i - 1), u(i), du(i), dt));
      if (i + 1 < m) peaks[j] = std::max(peaks[j], hermite_peak(u(i), du(i), u(i + 1), du(i + 1), dt));
    }
    const double w2 = w * w;
    for (std::size_t q = 0; q < percentiles.size(); ++q) {
      out[q * n_periods + p] = w2 * percentile_linear(std::span<double>(peaks, n_angles), percentiles[q]);
    }
  }
}

}  // namespace brontide::measures
