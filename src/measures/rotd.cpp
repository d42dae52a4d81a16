// RotD spectra: the responses of every period (lanes.hpp), then, per period
// as soon as its steps end, the peak over time at every rotation angle (the
// peak search below, with the bounds of bounds.hpp) and their percentiles
// (percentile.hpp). See oscillator.hpp for the contract.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "bounds.hpp"
#include "lanes.hpp"
#include "oscillator.hpp"
#include "percentile.hpp"
#include "step.hpp"

namespace brontide::measures {

namespace {

using namespace detail;

// The records interleaved (a then b) into scratch.e, followed by zeros up to
// the longest response, so that the steps need no test for the end of the
// record.
template <class T>
void interleave(std::span<const T> acc_a, std::span<const T> acc_b, double dt, std::span<const double> periods_s,
                double zeta, std::vector<double>& e) {
  const std::size_t n = acc_a.size();
  std::size_t m_most = n;
  for (const double t : periods_s) m_most = std::max(m_most, n + ring_steps(t, zeta, dt));
  grow(e, 2 * m_most);
  double* out = e.data();
  const T* a = acc_a.data();
  const T* b = acc_b.data();
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = static_cast<double>(a[i]);
    out[2 * i + 1] = static_cast<double>(b[i]);
  }
  std::fill(out + 2 * n, out + 2 * m_most, 0.0);
}

// A pair of records of n samples at step dt, interleaved and padded in e
// (see interleave), the periods computed on it and where their percentiles
// go (out[q * periods.size() + p]).
struct Source {
  std::size_t n;
  double dt;
  std::span<const double> periods;
  std::span<double> out;
  const double* e;
};

// rotd_record on several sources at once: the periods of all of them are
// stepped four at a time, the longest together, whatever source they come
// from.
void rotd_sources(std::span<const Source> sources, std::span<const double> percentiles,
                  std::span<const double> angles_rad, double zeta, RotdScratch& scratch) {
#ifdef BRONTIDE_MEASURES_AVX
  static const bool has_avx = __builtin_cpu_supports("avx") != 0;
  static const bool has_avx512vl = has_avx && __builtin_cpu_supports("avx512f") != 0 &&
                                   __builtin_cpu_supports("avx512vl") != 0;
#endif
  const std::size_t n_angles = angles_rad.size();
  std::vector<double> cs(n_angles), sn(n_angles);
  for (std::size_t j = 0; j < n_angles; ++j) {
    cs[j] = std::cos(angles_rad[j]);
    sn[j] = std::sin(angles_rad[j]);
  }
  // Angles in increasing order modulo pi (theta and theta + pi give the same
  // peak), cut into buckets of up to kBucket neighbours.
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
  // A bucket's angles lie in [first, last]; each eighth of a turn k (from
  // k pi / 4 to (k + 1) pi / 4) it meets contributes a term: for theta between
  // the directions phi_k and phi_k+1 of two of a block's bounds h_k, h_k+1,
  // e_theta = (sin(phi_k+1 - theta) e_k + sin(theta - phi_k) e_k+1) / sin(pi / 4)
  // with both weights >= 0, so |p . e_theta| <= first h_k + second h_k+1 with
  // the weights' largest values over the part of [first, last] in that eighth.
  struct Bucket {
    std::size_t lo, hi;
    double c, s, sin_alpha, cos_alpha;
    std::vector<SectorTerm> terms;
  };
  std::vector<Bucket> buckets;
  for (std::size_t lo = 0; lo < n_angles; lo += kBucket) {
    const std::size_t hi = std::min(n_angles, lo + kBucket);
    const double first = folded[order[lo]], last = folded[order[hi - 1]];
    const double centre = 0.5 * (first + last), alpha = 0.5 * (last - first);
    Bucket bk{lo, hi, std::cos(centre), std::sin(centre), std::sin(alpha), std::cos(alpha), {}};
    constexpr double eighth = std::numbers::pi / 4.0;
    for (std::size_t k = 0; k < 4; ++k) {
      const double phi0 = eighth * static_cast<double>(k), phi1 = eighth * static_cast<double>(k + 1);
      if (last < phi0 || first > phi1) continue;
      const double from = std::max(first, phi0), to = std::min(last, phi1);
      // Rounded up a little: the weights are bounds.
      bk.terms.push_back({k, std::sin(phi1 - from) / kHalfSqrt2 * (1.0 + 1e-12),
                          std::sin(to - phi0) / kHalfSqrt2 * (1.0 + 1e-12)});
    }
    buckets.push_back(std::move(bk));
  }

  // The peaks of one period (p of source so, m samples) from the responses
  // in slot, and its percentiles.
  auto search = [&](const Source& so, std::size_t p, std::size_t m, std::size_t slot) {
    const double dt = so.dt;
    const std::size_t n_periods = so.periods.size();
    const std::span<double> out = so.out;
    const double w = omega_of(so.periods[p]);
    // (a, b) pairs.
    const double* xy = scratch.x[slot].data();
    const double* vxy = scratch.v[slot].data();
    const State sa{xy[2 * (m - 1)], vxy[2 * (m - 1)]}, sb{xy[2 * (m - 1) + 1], vxy[2 * (m - 1) + 1]};
    if (!(std::isfinite(sa.x) && std::isfinite(sa.v) && std::isfinite(sb.x) && std::isfinite(sb.v))) {
      for (std::size_t q = 0; q < percentiles.size(); ++q) out[q * n_periods + p] = std::nan("");
      return;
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
    //
    // The samples are cut into blocks. Per block (its samples and the first
    // of the next, which ends its last step) the largest |u|, |t|, |u + t|,
    // |u - t| and speed bound the projections at every angle; per bucket of
    // neighbouring angles, a block whose bound stays below the bucket's
    // smallest peak so far is passed over, and so is a whole group of blocks
    // whose bound (from the group's largest of each) stays below. The block
    // with the largest bound in the group with the largest bound is looked
    // at first, so the peaks are near their final values early.
    // Inside a block, a sample or step whose own bound stays below is not
    // projected either. The peaks are the same as projecting every step: a
    // maximum does not depend on the order it is taken in, and what is passed
    // over cannot beat it.
    scratch.peaks.assign(n_angles, 0.0);
    double* peaks = scratch.peaks.data();
    // Bounds are compared with this margin, which rounding cannot break, and
    // an allowance for the rounding of a projection (relative to the radius,
    // not to the projection, which may be near zero).
    constexpr double margin = 1e-9;
    constexpr double rounding = 1e-12;
    const double quarter_dt = 0.25 * dt;
    const double* pc = cs_o.data();
    const double* ps = sn_o.data();
    // Sample i at the angles order[lo..hi) (peaks[o] is the peak at angle
    // order[o]).
    auto project = [&](std::size_t i, std::size_t lo, std::size_t hi) {
      const double u = xy[2 * i], t = xy[2 * i + 1];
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
        const double d0 = c * vxy[2 * i] + sj * vxy[2 * i + 1], d1 = c * vxy[2 * (i + 1)] + sj * vxy[2 * (i + 1) + 1];
        if ((d0 <= 0.0) == (d1 <= 0.0)) continue;
        const double u0 = c * xy[2 * i] + sj * xy[2 * i + 1], u1 = c * xy[2 * (i + 1)] + sj * xy[2 * (i + 1) + 1];
        const double reach_j = std::max(std::abs(u0), std::abs(u1)) + quarter_dt * std::max(std::abs(d0), std::abs(d1));
        if (reach_j * (1.0 + margin) > peaks[o]) peaks[o] = std::max(peaks[o], hermite_peak(u0, d0, u1, d1, dt));
      }
    };

    const std::size_t n_blocks = (m + kBlock - 1) / kBlock;
    const double* top_u = scratch.top[slot].data();
    const double* top_t = top_u + n_blocks;
    const double* top_sum = top_t + n_blocks;
    const double* top_diff = top_sum + n_blocks;
    const double* top_speed2 = top_diff + n_blocks;
    // Per block: h / 4 times the largest speed, and the allowance for
    // rounding, relative to the radius and the speed.
    auto& reach_of = scratch.reach;
    auto& slack_of = scratch.slack;
    reach_of.resize(n_blocks);
    slack_of.resize(n_blocks);
    for (std::size_t blk = 0; blk < n_blocks; ++blk) {
      const double speed = std::sqrt(top_speed2[blk]);
      reach_of[blk] = quarter_dt * speed;
      const double radius = 1.1 * std::max(std::max(top_u[blk], top_t[blk]), std::max(top_sum[blk], top_diff[blk]));
      slack_of[blk] = rounding * (radius + dt * speed);
    }
    auto& block_bound = scratch.bounds;
    block_bound.resize(n_blocks + (n_blocks + kGroup - 1) / kGroup);
    // The octagon's bounds along 0, 45, 90, 135 and 180 degrees.
    auto& scaled = scratch.scaled;
    scaled.resize(2 * n_blocks);
    for (std::size_t blk = 0; blk < n_blocks; ++blk) {
      scaled[blk] = top_sum[blk] * kHalfSqrt2;
      scaled[n_blocks + blk] = top_diff[blk] * kHalfSqrt2;
    }
    const double* octagon[5] = {top_u, scaled.data(), top_t, scaled.data() + n_blocks, top_u};
    // The same per group of kGroup blocks: the largest of each over the
    // group's blocks. A block's bound below rises with each of them (its
    // weights are not negative, and rounding keeps the order of its
    // operands), so the group's bound is at least each of its blocks'.
    const std::size_t n_groups = (n_blocks + kGroup - 1) / kGroup;
    auto& group_top = scratch.group_top;
    group_top.resize(6 * n_groups);
    double* group_octagon[5] = {group_top.data(), group_top.data() + n_groups, group_top.data() + 2 * n_groups,
                                group_top.data() + 3 * n_groups, group_top.data()};
    double* group_reach = group_top.data() + 4 * n_groups;
    double* group_slack = group_top.data() + 5 * n_groups;
    {
      const double* of[6] = {octagon[0], octagon[1], octagon[2], octagon[3], reach_of.data(), slack_of.data()};
      // The six maxima side by side: independent chains of comparisons.
      for (std::size_t g = 0; g < n_groups; ++g) {
        const std::size_t first = g * kGroup, last = std::min(n_blocks, first + kGroup);
        double top[6] = {};
        for (std::size_t blk = first; blk < last; ++blk) {
          for (std::size_t h = 0; h < 6; ++h) top[h] = std::max(top[h], of[h][blk]);
        }
        for (std::size_t h = 0; h < 6; ++h) group_top[h * n_groups + g] = top[h];
      }
    }

    for (const Bucket& bk : buckets) {
      const Frame frame{bk.c, bk.s, bk.sin_alpha, bk.cos_alpha};
      // Bounds for this bucket of blocks [from, to) (or of groups) from their
      // octagons |u| <= h0, |u + t| <= h1 sqrt 2, |t| <= h2, |u - t| <= h3
      // sqrt 2 seen along the bucket's angles, term by term (one vector pass
      // each), with the cubic's reach and the rounding allowance.
      auto bounds_of = [&](const double* const* oct, const double* reach, const double* slack, std::size_t from,
                           std::size_t to, double* bb) {
        for (std::size_t j = 0; j < bk.terms.size(); ++j) {
          const SectorTerm& term = bk.terms[j];
          const double* ha = oct[term.sector];
          const double* hb = oct[term.sector + 1];
          const double f = term.first, g = term.second;
          if (j == 0) {
            for (std::size_t blk = from; blk < to; ++blk) bb[blk] = f * ha[blk] + g * hb[blk];
          } else {
            for (std::size_t blk = from; blk < to; ++blk) {
              const double v = f * ha[blk] + g * hb[blk];
              bb[blk] = v > bb[blk] ? v : bb[blk];
            }
          }
        }
        for (std::size_t blk = from; blk < to; ++blk) bb[blk] = (bb[blk] + reach[blk]) * (1.0 + margin) + slack[blk];
      };
      double* bb = block_bound.data();
      double* gb = block_bound.data() + n_blocks;
      // The bucket's smallest peak so far (peaks only grow: a stale value is
      // a lower bound, refreshed after each block projected).
      auto threshold_now = [&] {
        // Four running minima, so the comparisons do not wait on each other.
        double t[4];
        std::fill_n(t, 4, std::numeric_limits<double>::infinity());
        std::size_t o = bk.lo;
        for (; o + 4 <= bk.hi; o += 4) {
          for (std::size_t l = 0; l < 4; ++l) t[l] = std::min(t[l], peaks[o + l]);
        }
        for (; o < bk.hi; ++o) t[0] = std::min(t[0], peaks[o]);
        return std::min(std::min(t[0], t[1]), std::min(t[2], t[3]));
      };
      double threshold = threshold_now();
      auto visit = [&](std::size_t blk) {
        const std::size_t lo = blk * kBlock, hi = std::min(m - 1, lo + kBlock);
        const std::size_t steps = hi - lo;
        const double reach = reach_of[blk] * (1.0 + margin);
        const double slack = slack_of[blk];
        double bound[kBlock + kPad];
        long long sign[kBlock + kPad];
#ifdef BRONTIDE_MEASURES_AVX
        if (has_avx) {
          sample_bounds_avx(xy + 2 * lo, vxy + 2 * lo, steps + 1, frame, 1.0 + margin, slack, bound, sign);
        } else
#endif
        {
          sample_bounds(xy + 2 * lo, vxy + 2 * lo, steps + 1, frame, 1.0 + margin, slack, bound, sign);
        }
        // A sample is looked at where its bound beats the threshold; a step
        // where its ends' bounds (with the cubic's reach) beat it and the
        // velocity may change sign over the step at some angle of the bucket.
        for (std::size_t j = 0; j < steps; ++j) {
          const double here = bound[j], next = bound[j + 1];
          if (here > threshold) project(lo + j, bk.lo, bk.hi);
          if (std::max(here, next) + reach > threshold && (sign[j] == 0 || sign[j] != sign[j + 1]))
            project_step(lo + j, bk.lo, bk.hi);
        }
        // The last sample of the record ends no step; it is no block's next.
        if (hi == m - 1 && bound[steps] > threshold) project(hi, bk.lo, bk.hi);
        threshold = threshold_now();
      };
      // The group with the largest bound first, and in it the block with the
      // largest bound, so the peaks are near their final values early; then
      // every group whose bound beats the threshold, block by block.
      bounds_of(group_octagon, group_reach, group_slack, 0, n_groups, gb);
      const std::size_t first_group = static_cast<std::size_t>(std::max_element(gb, gb + n_groups) - gb);
      std::size_t first = n_blocks;
      if (gb[first_group] > threshold) {
        const std::size_t from = first_group * kGroup, to = std::min(n_blocks, from + kGroup);
        bounds_of(octagon, reach_of.data(), slack_of.data(), from, to, bb);
        first = static_cast<std::size_t>(std::max_element(bb + from, bb + to) - bb);
        if (bb[first] > threshold) visit(first);
      }
      for (std::size_t g = 0; g < n_groups; ++g) {
        if (!(gb[g] > threshold)) continue;
        const std::size_t from = g * kGroup, to = std::min(n_blocks, from + kGroup);
        if (g != first_group) bounds_of(octagon, reach_of.data(), slack_of.data(), from, to, bb);
        for (std::size_t blk = from; blk < to; ++blk) {
          if (blk != first && bb[blk] > threshold) visit(blk);
        }
      }
    }
    const double w2 = w * w;
    for (std::size_t q = 0; q < percentiles.size(); ++q) {
      out[q * n_periods + p] = w2 * percentile_linear(std::span<double>(peaks, n_angles), percentiles[q]);
    }
  };
  // Every period of every source, longest response first.
  struct Chain {
    std::size_t source, p, m;
  };
  std::vector<Chain> chains;
  for (std::size_t src = 0; src < sources.size(); ++src) {
    const Source& so = sources[src];
    for (std::size_t p = 0; p < so.periods.size(); ++p) {
      if (so.n == 0) {
        for (std::size_t q = 0; q < percentiles.size(); ++q) so.out[q * so.periods.size() + p] = 0.0;
        continue;
      }
      chains.push_back({src, p, so.n + ring_steps(so.periods[p], zeta, so.dt)});
    }
  }
  std::stable_sort(chains.begin(), chains.end(), [](const Chain& x, const Chain& y) { return x.m > y.m; });

  // The responses of every period, then their peaks. The two components of
  // a period are the lanes of a vector, and several periods are stepped
  // together as independent chains that keep the floating-point units busy
  // while each waits on its previous step. Each lane does the operations of
  // step(), in its order. Buffers are padded for the peak search's vector
  // loads.
  // Each period takes a buffer from a small pool as its steps begin and
  // gives it back once its peaks are found, right after its steps end, while
  // its responses are still in cache.
  const std::size_t n_chains = chains.size();
  std::vector<Response> responses(n_chains);
  for (std::size_t c = 0; c < n_chains; ++c) {
    const Chain& ch = chains[c];
    const Source& so = sources[ch.source];
    responses[c] = Response{step_coefficients(omega_of(so.periods[ch.p]), zeta, so.dt), ch.m, nullptr, nullptr, nullptr,
                            so.e};
  }
  std::vector<std::size_t> free_buffers, buffer_of(n_chains);
  for (std::size_t b = scratch.x.size(); b-- > 0;) free_buffers.push_back(b);
  auto on_begin = [&](std::size_t c) {
    if (free_buffers.empty()) {
      free_buffers.push_back(scratch.x.size());
      scratch.x.emplace_back();
      scratch.v.emplace_back();
      scratch.top.emplace_back();
    }
    const std::size_t b = free_buffers.back();
    free_buffers.pop_back();
    buffer_of[c] = b;
    Response& re = responses[c];
    grow(scratch.x[b], 2 * (re.m + kPad));
    grow(scratch.v[b], 2 * (re.m + kPad));
    grow(scratch.top[b], 5 * re.n_blocks());
    re.x = scratch.x[b].data();
    re.v = scratch.v[b].data();
    re.top = scratch.top[b].data();
  };
  auto on_end = [&](std::size_t c) {
    const Chain& ch = chains[c];
    search(sources[ch.source], ch.p, ch.m, buffer_of[c]);
    free_buffers.push_back(buffer_of[c]);
  };
#ifdef BRONTIDE_MEASURES_AVX
  if (has_avx) {
    struct Both {
      decltype(on_begin)* first;
      decltype(on_end)* last;
    } both{&on_begin, &on_end};
    const Hooks hooks{&both, [](void* b, std::size_t c) { (*static_cast<Both*>(b)->first)(c); },
                      [](void* b, std::size_t c) { (*static_cast<Both*>(b)->last)(c); }};
    if (has_avx512vl) {
      respond_avx512vl(responses.data(), n_chains, hooks);
    } else {
      respond_avx(responses.data(), n_chains, hooks);
    }
  } else
#endif
  {
    for (std::size_t c = 0; c < n_chains; c += 2) {
      const bool two = c + 1 < n_chains;
      on_begin(c);
      if (two) on_begin(c + 1);
      respond(responses[c], two ? &responses[c + 1] : nullptr);
      on_end(c);
      if (two) on_end(c + 1);
    }
  }
}

}  // namespace

void rotd_record(std::span<const double> acc_a, std::span<const double> acc_b, double dt,
                 std::span<const double> periods_s, std::span<const double> percentiles,
                 std::span<const double> angles_rad, double zeta, RotdScratch& scratch, std::span<double> out) {
  if (scratch.e.empty()) scratch.e.resize(1);
  interleave(acc_a, acc_b, dt, periods_s, zeta, scratch.e[0]);
  const Source source{acc_a.size(), dt, periods_s, out, scratch.e[0].data()};
  rotd_sources({&source, 1}, percentiles, angles_rad, zeta, scratch);
}

void rotd_records(std::span<const RotdSource> sources, std::span<const double> percentiles,
                  std::span<const double> angles_rad, double zeta, RotdScratch& scratch) {
  if (scratch.e.size() < sources.size()) scratch.e.resize(sources.size());
  std::vector<Source> prepared;
  prepared.reserve(sources.size());
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const RotdSource& so = sources[k];
    interleave(so.a, so.b, so.dt, so.periods_s, zeta, scratch.e[k]);
    prepared.push_back({so.a.size(), so.dt, so.periods_s, so.out, scratch.e[k].data()});
  }
  rotd_sources(prepared, percentiles, angles_rad, zeta, scratch);
}

}  // namespace brontide::measures
