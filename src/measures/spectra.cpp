#include "spectra.hpp"

#include <set>
#include <vector>

namespace brontide::measures {

namespace {

// The distinct factors of the periods, smallest first.
std::set<std::size_t> factors_of(std::span<const double> periods_s, double dt) {
  std::set<std::size_t> factors;
  for (const double t : periods_s) factors.insert(resampling_factor(t, dt));
  return factors;
}

// The periods with the given factor, appended to chosen in their order; their
// indices are recovered by the same test when scattering.
void append_periods(std::span<const double> periods_s, double dt, std::size_t factor, std::vector<double>& chosen) {
  for (const double t : periods_s) {
    if (resampling_factor(t, dt) == factor) chosen.push_back(t);
  }
}

}  // namespace

void psa_band_limited(std::span<const double> acc, double dt, std::span<const double> periods_s, double zeta,
                      SpectraScratch& scratch, std::span<double> out) {
  if (acc.size() < 2) {
    psa_record(acc, dt, periods_s, zeta, out);
    return;
  }
  scratch.a.load(acc);
  for (const std::size_t factor : factors_of(periods_s, dt)) {
    scratch.periods.clear();
    append_periods(periods_s, dt, factor, scratch.periods);
    scratch.values.resize(scratch.periods.size());
    psa_record(scratch.a.prepared(factor), dt / static_cast<double>(factor), scratch.periods, zeta, scratch.values);
    for (std::size_t p = 0, j = 0; p < periods_s.size(); ++p) {
      if (resampling_factor(periods_s[p], dt) == factor) out[p] = scratch.values[j++];
    }
  }
}

namespace {

template <class T>
void rotd_of(std::span<const T> acc_a, std::span<const T> acc_b, double dt, std::span<const double> periods_s,
             std::span<const double> percentiles, std::span<const double> angles_rad, double zeta,
             SpectraScratch& scratch, std::span<double> out) {
  if (acc_a.size() < 2) {
    // At most one sample: in double (exact from single precision).
    const std::vector<double> a(acc_a.begin(), acc_a.end()), b(acc_b.begin(), acc_b.end());
    rotd_record(a, b, dt, periods_s, percentiles, angles_rad, zeta, scratch.rotd, out);
    return;
  }
  scratch.a.load(acc_a);
  scratch.b.load(acc_b);
  const std::size_t n_periods = periods_s.size(), n_q = percentiles.size();
  // The periods grouped by factor, each group's values after the previous
  // group's; every factor's record is prepared (the samples of one factor
  // stay valid while the others are made), then all go to the kernel at once.
  const std::set<std::size_t> factors = factors_of(periods_s, dt);
  std::vector<std::size_t> starts;
  scratch.periods.clear();
  for (const std::size_t factor : factors) {
    starts.push_back(scratch.periods.size());
    append_periods(periods_s, dt, factor, scratch.periods);
  }
  starts.push_back(scratch.periods.size());
  scratch.values.resize(n_periods * n_q);
  std::vector<RotdSource> sources;
  std::size_t k = 0;
  for (const std::size_t factor : factors) {
    const std::size_t count = starts[k + 1] - starts[k];
    sources.push_back({scratch.a.prepared_single(factor), scratch.b.prepared_single(factor),
                       dt / static_cast<double>(factor),
                       std::span<const double>(scratch.periods).subspan(starts[k], count),
                       std::span<double>(scratch.values).subspan(starts[k] * n_q, count * n_q)});
    ++k;
  }
  rotd_records(sources, percentiles, angles_rad, zeta, scratch.rotd);
  k = 0;
  for (const std::size_t factor : factors) {
    const std::size_t count = starts[k + 1] - starts[k];
    const double* values = scratch.values.data() + starts[k] * n_q;
    for (std::size_t p = 0, j = 0; p < n_periods; ++p) {
      if (resampling_factor(periods_s[p], dt) != factor) continue;
      for (std::size_t q = 0; q < n_q; ++q) out[q * n_periods + p] = values[q * count + j];
      ++j;
    }
    ++k;
  }
}

}  // namespace

void rotd_band_limited(std::span<const double> acc_a, std::span<const double> acc_b, double dt,
                       std::span<const double> periods_s, std::span<const double> percentiles,
                       std::span<const double> angles_rad, double zeta, SpectraScratch& scratch,
                       std::span<double> out) {
  rotd_of(acc_a, acc_b, dt, periods_s, percentiles, angles_rad, zeta, scratch, out);
}

void rotd_band_limited(std::span<const float> acc_a, std::span<const float> acc_b, double dt,
                       std::span<const double> periods_s, std::span<const double> percentiles,
                       std::span<const double> angles_rad, double zeta, SpectraScratch& scratch,
                       std::span<double> out) {
  rotd_of(acc_a, acc_b, dt, periods_s, percentiles, angles_rad, zeta, scratch, out);
}

}  // namespace brontide::measures
