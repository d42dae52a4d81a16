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
#include <cmath>

#include "step.hpp"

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

using detail::excitation;
using detail::omega_of;
using detail::State;
using detail::step;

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

}  // namespace brontide::measures
