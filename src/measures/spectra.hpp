// Pseudo-spectral acceleration and RotD spectra of records as sampled: each
// period is computed by the oscillator kernels (oscillator.hpp) on the record
// prepared for it in the frequency domain (resample.hpp): resampled by the
// power of two that gives the period ten samples, and freed of the low-pass
// of linear interpolation. Records of fewer than two samples are used as they
// are. Output layout and units as psa_record and rotd_record.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "oscillator.hpp"
#include "resample.hpp"

namespace brontide::measures {

// Per-thread scratch for one record length.
struct SpectraScratch {
  explicit SpectraScratch(std::size_t n_time) : a(n_time), b(n_time) {}
  Resampler a, b;
  RotdScratch rotd;
  std::vector<double> periods, values;
};

void psa_band_limited(std::span<const double> acc, double dt, std::span<const double> periods_s, double zeta,
                      SpectraScratch& scratch, std::span<double> out);

void rotd_band_limited(std::span<const double> acc_a, std::span<const double> acc_b, double dt,
                       std::span<const double> periods_s, std::span<const double> percentiles,
                       std::span<const double> angles_rad, double zeta, SpectraScratch& scratch,
                       std::span<double> out);
// The same for single-precision records: the same values as for the records
// converted to double (the resampling transforms are single precision).
void rotd_band_limited(std::span<const float> acc_a, std::span<const float> acc_b, double dt,
                       std::span<const double> periods_s, std::span<const double> percentiles,
                       std::span<const double> angles_rad, double zeta, SpectraScratch& scratch,
                       std::span<double> out);

}  // namespace brontide::measures
