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

// Grows a buffer to at least n values, keeping it when it is long enough (a
// shorter size would value-initialise the values again next time).
void grow(std::vector<double>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// The two horizontal responses of one period: coefficients and outputs.
struct Response {
  StepCoefficients k;
  double *xa, *xb, *va, *vb;
};

// Two doubles, one per horizontal component, as one vector (SSE2 on x86-64,
// NEON on arm64): each lane does the operations of the scalar step, in its
// order (the build contracts nothing into fused multiply-adds).
typedef double Pair __attribute__((vector_size(16)));

struct PairCoefficients {
  Pair a11, a12, a21, a22, b11, b12, b21, b22;
  explicit PairCoefficients(const StepCoefficients& k)
      : a11{k.a11, k.a11}, a12{k.a12, k.a12}, a21{k.a21, k.a21}, a22{k.a22, k.a22},
        b11{k.b11, k.b11}, b12{k.b12, k.b12}, b21{k.b21, k.b21}, b22{k.b22, k.b22} {}
};

// step() on both components at once; x, v carry (a, b).
inline void step_pair(const PairCoefficients& k, Pair& x, Pair& v, Pair e0, Pair e1) {
  const Pair ex = k.b11 * e0 + k.b12 * e1;
  const Pair ev = k.b21 * e0 + k.b22 * e1;
  const Pair xn = (k.a11 * x + k.a12 * v) + ex;
  v = (k.a21 * x + k.a22 * v) + ev;
  x = xn;
}

inline void store(const Response& r, std::size_t i, Pair x, Pair v) {
  r.xa[i] = x[0];
  r.xb[i] = x[1];
  r.va[i] = v[0];
  r.vb[i] = v[1];
}

// Responses to the excitation e (the two records interleaved, a then b,
// padded with zeros) over m1 samples for r1 and m2 (0: none) for r2, from rest.
void respond(const double* e, std::size_t m1, Response& r1, std::size_t m2, Response& r2) {
  const PairCoefficients k1(r1.k), k2(r2.k);
  Pair x1{0.0, 0.0}, v1{0.0, 0.0}, x2{0.0, 0.0}, v2{0.0, 0.0};
  store(r1, 0, x1, v1);
  if (m2 > 0) store(r2, 0, x2, v2);
  auto load = [e](std::size_t i) {
    Pair p;
    __builtin_memcpy(&p, e + 2 * i, sizeof p);
    return p;
  };
  const std::size_t common = std::min(m1, m2);
  std::size_t i = 0;
  Pair e0 = load(0);
  for (; i + 1 < common; ++i) {
    const Pair e1 = load(i + 1);
    step_pair(k1, x1, v1, e0, e1);
    step_pair(k2, x2, v2, e0, e1);
    store(r1, i + 1, x1, v1);
    store(r2, i + 1, x2, v2);
    e0 = e1;
  }
  // The longer one goes on alone.
  const std::size_t i0 = i;
  for (i = i0; i + 1 < m1; ++i) {
    step_pair(k1, x1, v1, load(i), load(i + 1));
    store(r1, i + 1, x1, v1);
  }
  for (i = i0; i + 1 < m2; ++i) {
    step_pair(k2, x2, v2, load(i), load(i + 1));
    store(r2, i + 1, x2, v2);
  }
}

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
  // The directions in that order: the peaks below are kept in it too (the
  // percentiles do not depend on the order of the peaks).
  std::vector<double> cs_o(n_angles), sn_o(n_angles);
  for (std::size_t o = 0; o < n_angles; ++o) {
    cs_o[o] = cs[order[o]];
    sn_o[o] = sn[order[o]];
  }
  struct Bucket {
    std::size_t lo, hi;
    double c, s, sin_alpha, cos_alpha;
  };
  std::vector<Bucket> buckets;
  for (std::size_t lo = 0; lo < n_angles; lo += 16) {
    const std::size_t hi = std::min(n_angles, lo + 16);
    const double first = folded[order[lo]], last = folded[order[hi - 1]];
    const double centre = 0.5 * (first + last), alpha = 0.5 * (last - first);
    buckets.push_back({lo, hi, std::cos(centre), std::sin(centre), std::sin(alpha), std::cos(alpha)});
  }

  // The records followed by zeros up to the longest response, so that the
  // steps need no test for the end of the record.
  std::size_t m_most = n;
  for (std::size_t p = 0; p < n_periods; ++p) m_most = std::max(m_most, n + ring_steps(periods_s[p], zeta, dt));
  grow(scratch.e, 2 * m_most);
  for (std::size_t i = 0; i < n; ++i) {
    scratch.e[2 * i] = acc_a[i];
    scratch.e[2 * i + 1] = acc_b[i];
  }
  std::fill(scratch.e.begin() + static_cast<std::ptrdiff_t>(2 * n),
            scratch.e.begin() + static_cast<std::ptrdiff_t>(2 * m_most), 0.0);

  for (std::size_t p = 0; p < n_periods; ++p) {
    if (n == 0) {
      for (std::size_t q = 0; q < percentiles.size(); ++q) out[q * n_periods + p] = 0.0;
      continue;
    }
    const double w = omega_of(periods_s[p]);
    const std::size_t m = n + ring_steps(periods_s[p], zeta, dt);
    if (p % 2 == 0) {
      // The responses of this period and the next, computed together: the
      // two components as the lanes of a vector, the two periods as
      // independent chains that keep the floating-point units busy while
      // each waits on its previous step. Each lane does the operations of
      // step(), in its order.
      const bool pair = p + 1 < n_periods;
      const std::size_t m2 = pair ? n + ring_steps(periods_s[p + 1], zeta, dt) : 0;
      for (auto* v : {&scratch.xa, &scratch.xb, &scratch.va, &scratch.vb}) grow(*v, m);
      if (pair) {
        for (auto* v : {&scratch.xa2, &scratch.xb2, &scratch.va2, &scratch.vb2}) grow(*v, m2);
      }
      Response r1{step_coefficients(w, zeta, dt), scratch.xa.data(), scratch.xb.data(), scratch.va.data(),
                  scratch.vb.data()};
      Response r2{pair ? step_coefficients(omega_of(periods_s[p + 1]), zeta, dt) : StepCoefficients{},
                  scratch.xa2.data(), scratch.xb2.data(), scratch.va2.data(), scratch.vb2.data()};
      respond(scratch.e.data(), m, r1, pair ? m2 : 0, r2);
    } else {
      std::swap(scratch.xa, scratch.xa2);
      std::swap(scratch.xb, scratch.xb2);
      std::swap(scratch.va, scratch.va2);
      std::swap(scratch.vb, scratch.vb2);
    }
    double* xa = scratch.xa.data();
    double* xb = scratch.xb.data();
    double* vxa = scratch.va.data();
    double* vxb = scratch.vb.data();
    const State sa{xa[m - 1], vxa[m - 1]}, sb{xb[m - 1], vxb[m - 1]};

    // The bookkeeping for the bounds below, in passes of their own: the
    // largest |u|, |t|, |u + t|, |u - t| and u^2 + t^2 (along 0, 90, 45 and
    // 135 degrees and in radius) and the largest speed, per block of samples;
    // then, for each of the five, the first sample that reaches it, looked for
    // in the first block that does.
    constexpr std::size_t kBlock = 64;
    const std::size_t n_blocks = (m - 1 + kBlock - 1) / kBlock;  // over samples 1 .. m-1
    auto& block_top = scratch.block_top;
    block_top.assign(5 * n_blocks, 0.0);
    std::array<double, 5> top{};
    double top_speed2 = 0.0;
    auto sample_values = [&](std::size_t i) {
      const double u = xa[i], t = xb[i];
      return std::array<double, 5>{std::abs(u), std::abs(t), std::abs(u + t), std::abs(u - t), u * u + t * t};
    };
    for (std::size_t blk = 0; blk < n_blocks; ++blk) {
      const std::size_t lo = 1 + blk * kBlock, hi = std::min(m, lo + kBlock);
      double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0, t4 = 0.0, ts = 0.0;
      for (std::size_t i = lo; i < hi; ++i) {
        const double u = xa[i], t = xb[i];
        const double v0 = std::abs(u), v1 = std::abs(t), v2 = std::abs(u + t), v3 = std::abs(u - t);
        const double v4 = u * u + t * t, vs = vxa[i] * vxa[i] + vxb[i] * vxb[i];
        t0 = v0 > t0 ? v0 : t0;
        t1 = v1 > t1 ? v1 : t1;
        t2 = v2 > t2 ? v2 : t2;
        t3 = v3 > t3 ? v3 : t3;
        t4 = v4 > t4 ? v4 : t4;
        ts = vs > ts ? vs : ts;
      }
      const std::array<double, 5> bt{t0, t1, t2, t3, t4};
      for (std::size_t d = 0; d < 5; ++d) {
        block_top[d * n_blocks + blk] = bt[d];
        top[d] = bt[d] > top[d] ? bt[d] : top[d];
      }
      top_speed2 = ts > top_speed2 ? ts : top_speed2;
    }
    std::array<std::size_t, 5> arg{};  // 0 where nothing exceeds 0
    for (std::size_t d = 0; d < 5; ++d) {
      if (!(top[d] > 0.0)) continue;
      std::size_t blk = 0;
      while (blk < n_blocks && !(block_top[d * n_blocks + blk] == top[d])) ++blk;
      const std::size_t lo = 1 + blk * kBlock, hi = std::min(m, lo + kBlock);
      for (std::size_t i = lo; i < hi; ++i) {
        if (sample_values(i)[d] == top[d]) {
          arg[d] = i;
          break;
        }
      }
    }
    if (!(std::isfinite(sa.x) && std::isfinite(sa.v) && std::isfinite(sb.x) && std::isfinite(sb.v))) {
      for (std::size_t q = 0; q < percentiles.size(); ++q) out[q * n_periods + p] = std::nan("");
      continue;
    }

    // Each angle's peak is the largest of |u| over the samples and, over each
    // step (i, i + 1) where the projected velocity changes sign, of the
    // extreme of the cubic between them (the rule psa follows, so at angle 0
    // with b = 0 the peak is psa's). The continuous peak may lie in another
    // cycle than the largest sample (a crest halfway between two samples
    // stands up to 5 % above them), so every step that may hold it is looked
    // at, not only those beside the largest sample.
    //
    // Bound of a step: on s in [0, 1] the cubic is a convex mix of its end
    // values plus h (s (1 - s)^2 v0 - s^2 (1 - s) v1), so it stays within
    // max(|x0|, |x1|) + h / 4 max(|v0|, |v1|) (for any projection, with the
    // projected values).
    scratch.peaks.assign(n_angles, 0.0);
    double* peaks = scratch.peaks.data();
    // Bounds are compared with this margin, which rounding cannot break.
    constexpr double margin = 1e-9;
    const double quarter_dt = 0.25 * dt;
    const double top_speed = std::sqrt(top_speed2);
    // Sample i at the angles order[lo..hi) (peaks[o] is the peak at angle
    // order[o]).
    const double* pc = cs_o.data();
    const double* ps = sn_o.data();
    auto project = [&](std::size_t i, std::size_t lo, std::size_t hi) {
      const double u = xa[i], t = xb[i];
      for (std::size_t o = lo; o < hi; ++o) {
        const double value = std::abs(pc[o] * u + ps[o] * t);
        peaks[o] = peaks[o] < value ? value : peaks[o];
      }
    };
    // Step i at the angles order[lo..hi): the cubic where the projected
    // velocity changes sign (its ends are among the samples).
    auto project_step = [&](std::size_t i, std::size_t lo, std::size_t hi) {
      for (std::size_t o = lo; o < hi; ++o) {
        const double c = pc[o], sj = ps[o];
        const double d0 = c * vxa[i] + sj * vxb[i], d1 = c * vxa[i + 1] + sj * vxb[i + 1];
        if ((d0 <= 0.0) == (d1 <= 0.0)) continue;
        const double u0 = c * xa[i] + sj * xb[i], u1 = c * xa[i + 1] + sj * xb[i + 1];
        const double reach_j = std::max(std::abs(u0), std::abs(u1)) + quarter_dt * std::max(std::abs(d0), std::abs(d1));
        if (reach_j * (1.0 + margin) > peaks[o]) peaks[o] = std::max(peaks[o], hermite_peak(u0, d0, u1, d1, dt));
      }
    };
    // A lower bound of every angle's peak: the projections of those extreme
    // samples.
    for (std::size_t d = 0; d < 5; ++d) project(arg[d], 0, n_angles);
    const double floor_peak = *std::min_element(peaks, peaks + n_angles);
    // 1. Radius: a sample no farther out than the smallest peak so far less
    //    h / 4 times the largest speed cannot beat any angle's peak, nor can a
    //    step between two such samples. The others are kept, in order.
    const double reach = floor_peak * (1.0 - margin) - quarter_dt * top_speed * (1.0 + margin);
    const double reach_r2 = reach > 0.0 ? reach * reach : -1.0;
    auto& cand = scratch.candidates;
    cand.clear();
    for (std::size_t i = 0; top[4] > 0.0 && i < m; ++i) {
      if (xa[i] * xa[i] + xb[i] * xb[i] > reach_r2) cand.push_back(i);
    }
    const std::size_t n_cand = cand.size();
    // 2. Per bucket of neighbouring angles (centre c, half-width alpha): for
    //    theta in the bucket, |p . e_theta| <= |p . e_c| + |p . e_perp| sin(alpha)
    //    <= |p| sqrt(1 + sin(alpha)^2), for displacement and velocity alike.
    //    The bucket's angles are touched by no other bucket, so its samples
    //    are projected first, then its steps are tested against the sampled
    //    peaks. A sample or step whose bound stays below the bucket's smallest
    //    peak so far is not projected there.
    auto bucket_bound = [](const Bucket& bk, const double* x, const double* y, std::size_t i) {
      return std::abs(bk.c * x[i] + bk.s * y[i]) + std::abs(bk.s * x[i] - bk.c * y[i]) * bk.sin_alpha;
    };
    auto bucket_threshold = [&](const Bucket& bk) {
      double threshold = std::numeric_limits<double>::infinity();
      for (std::size_t o = bk.lo; o < bk.hi; ++o) threshold = std::min(threshold, peaks[o]);
      return threshold * (1.0 - margin);
    };
    // Per kept sample, the largest speed of it and its neighbours (the ends
    // of the two steps it closes and opens), and whether a neighbour was not
    // kept.
    auto speed2_at = [&](std::size_t i) { return vxa[i] * vxa[i] + vxb[i] * vxb[i]; };
    auto& near_speed = scratch.near_speed;
    auto& lonely = scratch.lonely;
    near_speed.resize(n_cand);
    lonely.resize(n_cand);
    for (std::size_t k = 0; k < n_cand; ++k) {
      const std::size_t i = cand[k];
      double speed2 = speed2_at(i);
      bool alone = false;
      if (i > 0) {
        speed2 = std::max(speed2, speed2_at(i - 1));
        alone = alone || !(k > 0 && cand[k - 1] == i - 1);
      }
      if (i + 1 < m) {
        speed2 = std::max(speed2, speed2_at(i + 1));
        alone = alone || !(k + 1 < n_cand && cand[k + 1] == i + 1);
      }
      near_speed[k] = std::sqrt(speed2);
      lonely[k] = alone ? 1.0 : 0.0;
    }
    auto& bx = scratch.bounds;
    bx.resize(n_cand);
    // The kept samples' coordinates side by side, so that each bucket's bounds
    // are one vector pass (the same arithmetic as bucket_bound).
    auto& cx = scratch.cand_x;
    auto& cy = scratch.cand_y;
    cx.resize(n_cand);
    cy.resize(n_cand);
    for (std::size_t k = 0; k < n_cand; ++k) {
      cx[k] = xa[cand[k]];
      cy[k] = xb[cand[k]];
    }
    for (const Bucket& bk : buckets) {
      const double sampled_threshold = bucket_threshold(bk);
      {
        const double c = bk.c, s = bk.s, sin_alpha = bk.sin_alpha;
        const double* px = cx.data();
        const double* py = cy.data();
        double* pb = bx.data();
        for (std::size_t k = 0; k < n_cand; ++k) {
          pb[k] = std::abs(c * px[k] + s * py[k]) + std::abs(s * px[k] - c * py[k]) * sin_alpha;
        }
      }
      // The kept samples whose bound beats the threshold, listed without a
      // branch per sample, then projected in order.
      auto& chosen = scratch.chosen;
      chosen.resize(n_cand);
      std::size_t n_chosen = 0;
      for (std::size_t k = 0; k < n_cand; ++k) {
        chosen[n_chosen] = k;
        n_chosen += bx[k] > sampled_threshold ? 1 : 0;
      }
      for (std::size_t c = 0; c < n_chosen; ++c) project(cand[chosen[c]], bk.lo, bk.hi);
      const double threshold = bucket_threshold(bk);
      // h / 4 times the bound of the velocity over the bucket, per unit
      // speed; and the bound of a sample not kept (its radius is at most reach).
      const double spread = std::sqrt(1.0 + bk.sin_alpha * bk.sin_alpha) * (1.0 + margin);
      const double reach_per_speed = quarter_dt * spread;
      const double outside = std::max(reach, 0.0) * spread;
      // The velocity along c, and a bound of its change over the bucket:
      // where |v . e_c| cos(alpha) beats |v . e_perp| sin(alpha) (with room for
      // rounding), v . e_theta has the sign of v . e_c for every theta there.
      struct Along {
        double along, bound;
        bool fixed;
      };
      auto velocity = [&](std::size_t i) {
        const double along = bk.c * vxa[i] + bk.s * vxb[i];
        const double across = std::abs(bk.s * vxa[i] - bk.c * vxb[i]);
        const double a = std::abs(along);
        return Along{along, a + across * bk.sin_alpha,
                     a * bk.cos_alpha > across * bk.sin_alpha + 1e-12 * (a + across)};
      };
      // A step whose bound beats the threshold has an end that is kept and
      // whose bound, with its neighbours' largest speed, beats it too: the end
      // with the larger bound if that is kept, else the other one, whose
      // neighbour lies within `outside`. From each such end its two steps are
      // examined, each once.
      auto x_at = [&](std::size_t k, std::size_t i) {
        return k < n_cand && cand[k] == i ? bx[k] : bucket_bound(bk, xa, xb, i);
      };
      auto examine = [&](std::size_t i, double x0, double x1) {
        const Along v0 = velocity(i), v1 = velocity(i + 1);
        // No angle of the bucket sees its velocity change sign: no cubic.
        if (v0.fixed && v1.fixed && (v0.along > 0.0) == (v1.along > 0.0)) return;
        if (std::max(x0, x1) + quarter_dt * std::max(v0.bound, v1.bound) * (1.0 + margin) > threshold) {
          project_step(i, bk.lo, bk.hi);
        }
      };
      // The kept samples whose bound, with their neighbours' speed, beats the
      // threshold (listed without a branch per sample), in order.
      n_chosen = 0;
      for (std::size_t k = 0; k < n_cand; ++k) {
        chosen[n_chosen] = k;
        n_chosen += std::max(bx[k], lonely[k] * outside) + reach_per_speed * near_speed[k] <= threshold ? 0 : 1;
      }
      std::size_t next_step = 0;  // steps before this one were examined
      for (std::size_t c = 0; c < n_chosen; ++c) {
        const std::size_t k = chosen[c];
        const std::size_t i = cand[k];
        if (i > 0 && i - 1 >= next_step) examine(i - 1, x_at(k - 1, i - 1), bx[k]);
        if (i + 1 < m) examine(i, bx[k], x_at(k + 1, i + 1));
        next_step = i + 1;
      }
    }
    const double w2 = w * w;
    for (std::size_t q = 0; q < percentiles.size(); ++q) {
      out[q * n_periods + p] = w2 * percentile_linear(std::span<double>(peaks, n_angles), percentiles[q]);
    }
  }
}

}  // namespace brontide::measures
