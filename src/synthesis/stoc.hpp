// Stochastic spectra: Gaussian noise shaped to a target Fourier amplitude
// spectrum (omega-squared point source, geometric spreading, anelastic
// attenuation, high-frequency cut), and the inverse synthesis of a component.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "rng.hpp"

namespace brontide {

struct SpectrumPlan {
  uint64_t n = 0;
  uint64_t bin_count = 0;                 // K = n/2 + 1
  std::vector<float> frequencies;         // K, f_k = k / (n dt)
  std::vector<float> log_frequencies;     // K, ln f_k (k = 0: -inf)
  std::vector<float> attenuation_powers;  // K, f_k^(1 - q)
  std::vector<float> window_powers;       // n, (j dt)^b
  std::vector<float> taper;               // n/10 (n >= 10), the synthesis end taper
  std::vector<float> rms_weights;         // K, rms_weight(f_k) of the horizontal coefficients
};

// The half-cosine end taper of a synthesis of n samples: m = n/10 factors
// (cos((j + 1) pi/m) + 1) / 2, none for n < 10.
std::vector<float> taper_factors(uint64_t n);

// Shape exponent b of the time window from epsilon and eta.
float window_shape_exponent(float epsilon, float eta);

SpectrumPlan make_spectrum_plan(uint64_t n, float dt, float q, float epsilon, float eta);

// One per station. Plans are built on first request and never move.
struct SpectrumPlanCache {
  float dt = 0, q = 0, epsilon = 0, eta = 0;
  std::unordered_map<uint64_t, SpectrumPlan> plans;
};
SpectrumPlanCache make_plan_cache(float dt, float q, float epsilon, float eta);
const SpectrumPlan& plan_for(SpectrumPlanCache& cache, uint64_t n);

// One per segment, sized by the segment's largest length N.
struct SpectrumWorkspace {
  std::vector<float> window;   // N
  std::vector<double> target;  // N, entries 1..K-1 used, entry 0 stays 0
  std::vector<float> noise;    // 3 x N: one noise series per component
  std::vector<float> windowed;  // N: the windowed series being transformed
  std::vector<float> bin_scratch;  // N/2 + 1: exponents of the target
  float dt = 0;
  uint64_t length() const { return window.size(); }  // N
  float* noise_row(int c) { return noise.data() + static_cast<uint64_t>(c) * length(); }
};
SpectrumWorkspace make_workspace(uint64_t N);

struct WindowParams {
  float dt, epsilon, eta, kappa;
};

struct SourceSpectrumParams {
  float path_km;            // R
  float window_duration_s;  // T_w
  float beta;               // km/s at the source
  float rho;                // g/cm^3 at the source
  float fc;                 // Hz
  float moment;             // subevent moment
  float moment_ratio;
  float fmax;               // component high cut, Hz
  float tstar_s;
};

// Writes window[0..n-1], target[1..K-1] and dt. The workspace must hold at
// least n window and K target entries.
void prepare(SpectrumWorkspace& ws, const SpectrumPlan& plan, const WindowParams& window,
             const SourceSpectrumParams& source);

// n normal draws, baseline correction, window, forward transform, unit mean
// power / dt, times the target. The first K entries of row receive the
// non-negative half of the spectrum (the negative frequencies are its conjugate
// mirror; row may be longer and the rest is left alone). The workspace buffers
// must hold at least n (window, noise, windowed) and K (target) entries.
void shape_noise_spectrum(SpectrumWorkspace& ws, const SpectrumPlan& plan, RandomStream& stream,
                          std::span<std::complex<float>> row);

// The two halves of shape_noise_spectrum for the three components of a ray:
// 3n normal draws in component order (component 0's series, then 1's, then
// 2's), each series baseline-corrected; then, per component, window, forward
// transform, unit mean power / dt, times the current target, into the first K
// entries of row. A ray may prepare a new target between its components.
void draw_component_noise(SpectrumWorkspace& ws, const SpectrumPlan& plan, RandomStream& stream);
void shape_drawn_noise(SpectrumWorkspace& ws, const SpectrumPlan& plan, int component,
                       std::span<std::complex<float>> row);

// prepare followed by draw_component_noise, with the same bits: the draws come
// first (prepare draws nothing), then the window and the target are made
// beside the baseline integration of the three series.
void prepare_and_draw_noise(SpectrumWorkspace& ws, const SpectrumPlan& plan, const WindowParams& window,
                            const SourceSpectrumParams& source, RandomStream& stream);

// shape_drawn_noise in three steps, so that a ray can run the three
// components' power sums side by side (same bits):
// - transform_drawn_noise: window, forward transform into the first K entries
//   of row;
// - bin_power: the sum over the bins of im^2 + re^2 in bin order (f32), and
//   bin_power_three, the same sum for three rows of one length at once;
// - scale_to_target: times the current target and 1 / (dt sqrt(power / K)).
void transform_drawn_noise(SpectrumWorkspace& ws, const SpectrumPlan& plan, int component,
                           std::span<std::complex<float>> row);
float bin_power(std::span<const std::complex<float>> bins);
std::array<float, 3> bin_power_three(std::array<std::span<const std::complex<float>>, 3> bins);
void scale_to_target(const SpectrumWorkspace& ws, const SpectrumPlan& plan, float power,
                     std::span<std::complex<float>> row);

// Multiplies each bin by its gain (real), both parts; one gain per bin.
void apply_gain(std::span<std::complex<float>> bins, std::span<const float> gain);

// Multiplies the K non-negative bins by the K real coefficients (the mirror
// follows), inverse transform to n = 2K - 2 real samples, scale 1/(n * 0.4473),
// end taper for n >= 10. spectrum is consumed as scratch. Shapes: K >= 2,
// spectrum.size() == K, out.size() == 2K - 2. Allocates nothing. The second
// form takes the taper factors from the plan (empty: computed in place).
void synthesize_component(std::span<std::complex<float>> spectrum, std::span<const float> coefficients,
                          std::span<float> out);
void synthesize_component(std::span<std::complex<float>> spectrum, std::span<const float> coefficients,
                          std::span<const float> taper, std::span<float> out);

}  // namespace brontide
