// Stochastic spectra.
//
// Notation: n is the transform length of a record, K = n/2 + 1 its number of
// non-negative frequency bins, dt the sample interval, b the shape exponent of
// the time window w(t) = norm * t^b * exp(-c t), epsilon and eta the window
// constants, kappa the site's high-frequency decay.
//
// Every step runs in single precision unless a value is explicitly widened to
// double: the records' last bits depend on the precision and the order of each
// operation, so implicit float-to-double promotions are compile errors here.
#include "stoc.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <string>

#include "baseline.hpp"
#include "core.hpp"
#include "fft.hpp"
#include "radiation.hpp"
#include "vmath.hpp"

#pragma GCC diagnostic error "-Wdouble-promotion"
#pragma GCC diagnostic error "-Wfloat-conversion"

namespace brontide {

namespace {

constexpr float kFourPi = 12.566371f;
// 0.8946 = 0.63 * 2 * 0.71 (mean S-wave radiation, free surface, partition onto
// one horizontal component); the synthesis scale uses its half.
constexpr float kSourceConstant = 0.8946f;
constexpr float kSynthesisConstant = 0.4473f;

static_assert(std::bit_cast<uint32_t>(kSourceConstant) == 0x3F650481u);
static_assert(std::bit_cast<uint32_t>(kSynthesisConstant) == 0x3EE50481u);
static_assert(std::bit_cast<uint32_t>(kTwoPi) == 0x40C90FDBu);
static_assert(std::bit_cast<uint32_t>(kPi) == 0x40490FDBu);

constexpr double widen(float x) { return static_cast<double>(x); }

}  // namespace

float window_shape_exponent(float epsilon, float eta) {
  return (::logf(eta) * (-epsilon)) / ((::logf(epsilon) - 1.0f) * epsilon + 1.0f);
}

std::vector<float> taper_factors(uint64_t n) {
  std::vector<float> t;
  if (n < 10) return t;
  const uint64_t m = n / 10;
  const float v = kPi / static_cast<float>(m);
  t.resize(m);
  for (uint64_t j = 0; j < m; ++j) t[j] = (::cosf(static_cast<float>(j + 1) * v) + 1.0f) * 0.5f;
  return t;
}

SpectrumPlan make_spectrum_plan(uint64_t n, float dt, float q, float epsilon, float eta) {
  if (n < 2 || n % 2 != 0) {
    internal_error("a spectrum plan needs an even length of at least 2, got " + std::to_string(n));
  }
  SpectrumPlan plan;
  plan.n = n;
  plan.bin_count = n / 2 + 1;
  const uint64_t K = plan.bin_count;

  const float r = 1.0f / (static_cast<float>(n) * dt);
  const float exponent = 1.0f - q;
  plan.frequencies.resize(K);
  plan.log_frequencies.resize(K);
  plan.attenuation_powers.resize(K);
  for (uint64_t k = 0; k < K; ++k) {
    const float f = static_cast<float>(k) * r;
    plan.frequencies[k] = f;
    plan.log_frequencies[k] = ::logf(f);
    plan.attenuation_powers[k] = ::powf(f, exponent);
  }

  plan.taper = taper_factors(n);
  plan.rms_weights.resize(K);
  for (uint64_t k = 0; k < K; ++k) plan.rms_weights[k] = rms_weight(plan.frequencies[k]);

  const float b = window_shape_exponent(epsilon, eta);
  plan.window_powers.resize(n);
  for (uint64_t j = 0; j < n; ++j) {
    plan.window_powers[j] = ::powf(static_cast<float>(j) * dt, b);
  }
  return plan;
}

SpectrumPlanCache make_plan_cache(float dt, float q, float epsilon, float eta) {
  SpectrumPlanCache cache;
  cache.dt = dt;
  cache.q = q;
  cache.epsilon = epsilon;
  cache.eta = eta;
  return cache;
}

const SpectrumPlan& plan_for(SpectrumPlanCache& cache, uint64_t n) {
  auto it = cache.plans.find(n);
  if (it == cache.plans.end()) {
    // Nodes of an unordered_map never move, so references handed out earlier
    // stay valid while more plans are added.
    it = cache.plans.emplace(n, make_spectrum_plan(n, cache.dt, cache.q, cache.epsilon, cache.eta)).first;
  }
  return it->second;
}

SpectrumWorkspace make_workspace(uint64_t N) {
  SpectrumWorkspace ws;
  ws.window.assign(N, 0.0f);
  ws.target.assign(N, 0.0);
  ws.noise.assign(3 * N, 0.0f);
  ws.windowed.assign(N, 0.0f);
  ws.bin_scratch.assign(N / 2 + 1, 0.0f);
  ws.dt = 0.0f;
  return ws;
}

namespace {

// A ray's time window and target spectrum, sample by sample and bin by bin:
// begin_window_and_target makes the constants and the bins' exponentials;
// window_sample(j) must then be called for j = 0, 1, ... in order (the
// window's exponential factor is a chain of dependent products in double),
// and target_bins once.
struct WindowAndTarget {
  SpectrumWorkspace& ws;
  const SpectrumPlan& plan;
  float dt, norm, R_cm, omega_c, omega_x, CM, B, fc2, kappa;
  double decay;
  double D = 1.0;

  [[gnu::always_inline]] void window_sample(uint64_t j) {
    ws.window[j] = static_cast<float>(D) * (plan.window_powers[j] * norm);
    D = D * decay;
  }

  // The target's bins 1 .. K-1: no chain joins them, so the loop vectorises.
  [[gnu::always_inline]] void target_bins() {
    const uint64_t K = plan.bin_count;
    const float* frequencies = plan.frequencies.data();
    const float* exponential = ws.bin_scratch.data();
    double* target = ws.target.data();
    if (kappa <= 0.0f) {
      for (uint64_t k = 1; k < K; ++k) {
        const float omega = frequencies[k] * kTwoPi;
        target[k] = bin(frequencies[k], widen(exponential[k] / R_cm) * widen(1.0f / (omega / omega_x + 1.0f)));
      }
    } else {
      for (uint64_t k = 1; k < K; ++k) target[k] = bin(frequencies[k], widen(exponential[k] / R_cm));
    }
  }

  // A bin at frequency f with attenuation and high cut A.
  [[gnu::always_inline]] double bin(float f, double A) const {
    const float omega = f * kTwoPi;
    const float ratio = omega / omega_c;
    double S = widen((omega * omega) / (ratio * ratio + 1.0f) * CM);
    S = S * A;

    const float f2 = f * f;
    const float H = ((f2 + fc2) * B) / (f2 * B + fc2);
    return widen(H) * S;
  }
};

[[gnu::always_inline]] inline WindowAndTarget begin_window_and_target(SpectrumWorkspace& ws, const SpectrumPlan& plan,
                                                                      const WindowParams& window,
                                                                      const SourceSpectrumParams& source) {
  const uint64_t n = plan.n;
  const uint64_t K = plan.bin_count;
  require(ws.window.size() >= n, "the workspace window is shorter than the plan's length");
  require(ws.target.size() >= K && ws.bin_scratch.size() >= K,
          "the workspace target is shorter than the plan's bin count");
  require(plan.window_powers.size() == n && plan.frequencies.size() == K && plan.attenuation_powers.size() == K,
          "the spectrum plan's tables do not match its length");

  // Time window: t^b exp(-c t), scaled to unit energy. The energy integral of
  // t^(2b) exp(-2 c t) is Gamma(2b + 1) / (2c)^(2b + 1).
  const float dt = window.dt;
  const float b = window_shape_exponent(window.epsilon, window.eta);
  const float c = b / window.epsilon / source.window_duration_s;
  const float two_b_plus_1 = (b + b) + 1.0f;
  const double g = std::tgamma(widen(two_b_plus_1));
  const float p = ::powf(c + c, two_b_plus_1);
  const double decay = std::exp(widen(dt) * (-widen(c)));
  const float norm = static_cast<float>(std::sqrt(widen(p) / g));

  // Target amplitude spectrum: omega-squared point source, geometric
  // spreading 1/R, anelastic attenuation exp(-pi f^(1-q) t*), and a high cut
  // that is exp(-pi kappa f) for a positive (or NaN) kappa and 1/(1 + f/fmax)
  // otherwise.
  const float beta_cm = source.beta * 100000.0f;
  const float beta_cm3 = (beta_cm * beta_cm) * beta_cm;
  const float C = kSourceConstant / ((source.rho * kFourPi) * beta_cm3);
  const float kappa = window.kappa;
  // The exponents first, then their exponentials in one vector pass; the rest
  // of each bin is target_bins. Every value sees the same operations in the
  // same order.
  float* exponent = ws.bin_scratch.data();
  if (kappa <= 0.0f) {
    for (uint64_t k = 1; k < K; ++k) exponent[k] = (plan.attenuation_powers[k] * source.tstar_s) * (-kPi);
  } else {
    for (uint64_t k = 1; k < K; ++k) {
      const float w = plan.attenuation_powers[k] * source.tstar_s;
      exponent[k] = (w + kappa * plan.frequencies[k]) * (-kPi);
    }
  }
  vmath::exp(exponent + 1, exponent + 1, K - 1);
  return WindowAndTarget{ws,
                         plan,
                         dt,
                         norm,
                         source.path_km * 100000.0f,
                         source.fc * kTwoPi,
                         source.fmax * kTwoPi,
                         C * source.moment,
                         source.moment_ratio,
                         source.fc * source.fc,
                         kappa,
                         decay};
}

}  // namespace

BRONTIDE_VECTOR_CLONES
void prepare(SpectrumWorkspace& ws, const SpectrumPlan& plan, const WindowParams& window,
             const SourceSpectrumParams& source) {
  WindowAndTarget wt = begin_window_and_target(ws, plan, window, source);
  wt.target_bins();
  for (uint64_t j = 0; j < plan.n; ++j) wt.window_sample(j);
  ws.dt = wt.dt;
}

namespace {

void require_noise_fits(const SpectrumWorkspace& ws, const SpectrumPlan& plan) {
  require(plan.n >= 2 && plan.bin_count == plan.n / 2 + 1, "the spectrum plan's length and bin count do not match");
  require(ws.length() >= plan.n && ws.noise.size() >= 3 * ws.length(),
          "the workspace noise is shorter than the plan's length");
}

}  // namespace

void draw_component_noise(SpectrumWorkspace& ws, const SpectrumPlan& plan, RandomStream& stream) {
  require_noise_fits(ws, plan);
  const uint64_t n = plan.n;
  for (int c = 0; c < 3; ++c) fill_normal_f32(stream, ws.noise_row(c), n);
  baseline_correct_three({std::span<float>(ws.noise_row(0), n), std::span<float>(ws.noise_row(1), n),
                          std::span<float>(ws.noise_row(2), n)},
                         ws.dt);
}

BRONTIDE_VECTOR_CLONES
void prepare_and_draw_noise(SpectrumWorkspace& ws, const SpectrumPlan& plan, const WindowParams& window,
                            const SourceSpectrumParams& source, RandomStream& stream) {
  require_noise_fits(ws, plan);
  const uint64_t n = plan.n;
  for (int c = 0; c < 3; ++c) fill_normal_f32(stream, ws.noise_row(c), n);
  WindowAndTarget wt = begin_window_and_target(ws, plan, window, source);
  wt.target_bins();
  // The baseline integration's chains (two dependent adds a sample) carry the
  // window's chain of products (one a sample) beside them.
  std::array<float, 3> v, d;
  integrate_beside<3>({ws.noise_row(0), ws.noise_row(1), ws.noise_row(2)}, n, wt.dt, v, d,
                      [&](uint64_t i) { wt.window_sample(i); });
  wt.window_sample(n - 1);
  if (n > 2) {
    for (int c = 0; c < 3; ++c) {
      add_baseline_line(std::span<float>(ws.noise_row(c), n), v[static_cast<size_t>(c)], d[static_cast<size_t>(c)],
                        wt.dt);
    }
  }
  ws.dt = wt.dt;
}

BRONTIDE_VECTOR_CLONES
void transform_drawn_noise(SpectrumWorkspace& ws, const SpectrumPlan& plan, int component,
                           std::span<std::complex<float>> row) {
  require_noise_fits(ws, plan);
  require(component >= 0 && component < 3, "a ray has three components");
  const uint64_t n = plan.n;
  require(ws.window.size() >= n, "the workspace window is shorter than the plan's length");
  require(ws.windowed.size() >= n, "the workspace's windowed series is shorter than the plan's length");
  require(row.size() >= plan.bin_count, "the spectrum row is shorter than the plan's bin count");
  const float* noise = ws.noise_row(component);
  const float* window = ws.window.data();
  float* windowed = ws.windowed.data();
  for (uint64_t j = 0; j < n; ++j) windowed[j] = noise[j] * window[j];
  // The K non-negative bins of the real series' transform; the negative
  // frequencies are their conjugate mirror and are never formed.
  transform_real_forward(windowed, row.data(), n);
}

float bin_power(std::span<const std::complex<float>> bins) {
  float P = 0.0f;
  for (const std::complex<float>& x : bins) {
    const float re = x.real();
    const float im = x.imag();
    P = P + (im * im + re * re);
  }
  return P;
}

std::array<float, 3> bin_power_three(std::array<std::span<const std::complex<float>>, 3> bins) {
  const size_t K = bins[0].size();
  require(bins[1].size() == K && bins[2].size() == K, "bin_power_three needs three rows of one length");
  // Three sums side by side, each in bin order: their latency chains overlap.
  const std::complex<float>* x0 = bins[0].data();
  const std::complex<float>* x1 = bins[1].data();
  const std::complex<float>* x2 = bins[2].data();
  float P0 = 0.0f, P1 = 0.0f, P2 = 0.0f;
  for (size_t k = 0; k < K; ++k) {
    P0 = P0 + (x0[k].imag() * x0[k].imag() + x0[k].real() * x0[k].real());
    P1 = P1 + (x1[k].imag() * x1[k].imag() + x1[k].real() * x1[k].real());
    P2 = P2 + (x2[k].imag() * x2[k].imag() + x2[k].real() * x2[k].real());
  }
  return {P0, P1, P2};
}

BRONTIDE_VECTOR_CLONES
void scale_to_target(const SpectrumWorkspace& ws, const SpectrumPlan& plan, float power,
                     std::span<std::complex<float>> row) {
  const uint64_t K = plan.bin_count;
  require(ws.target.size() >= K, "the workspace target is shorter than the plan's bin count");
  require(row.size() >= K, "the spectrum row is shorter than the plan's bin count");
  const double* target = ws.target.data();
  std::complex<float>* X = row.data();
  // Unit mean power over the K non-negative bins, divided by dt.
  const float scale = 1.0f / (ws.dt * ::sqrtf(power / static_cast<float>(K)));
  const double scale_d = widen(scale);
  // target[0] is 0, so the zero-frequency bin ends at 0.
  for (uint64_t k = 0; k < K; ++k) {
    const float re = static_cast<float>((target[k] * widen(X[k].real())) * scale_d);
    const float im = static_cast<float>((target[k] * widen(X[k].imag())) * scale_d);
    X[k] = std::complex<float>(re, im);
  }
}

void shape_drawn_noise(SpectrumWorkspace& ws, const SpectrumPlan& plan, int component,
                       std::span<std::complex<float>> row) {
  transform_drawn_noise(ws, plan, component, row);
  const std::span<std::complex<float>> bins = row.first(plan.bin_count);
  scale_to_target(ws, plan, bin_power(bins), bins);
}

BRONTIDE_VECTOR_CLONES
void apply_gain(std::span<std::complex<float>> bins, std::span<const float> gain) {
  require(bins.size() == gain.size(), "apply_gain: one gain per bin");
  std::complex<float>* X = bins.data();
  for (size_t k = 0; k < bins.size(); ++k) {
    const float g = gain[k];
    X[k] = std::complex<float>(X[k].real() * g, X[k].imag() * g);
  }
}

void shape_noise_spectrum(SpectrumWorkspace& ws, const SpectrumPlan& plan, RandomStream& stream,
                          std::span<std::complex<float>> row) {
  require_noise_fits(ws, plan);
  const uint64_t n = plan.n;
  float* noise = ws.noise_row(0);
  fill_normal_f32(stream, noise, n);
  baseline_correct(std::span<float>(noise, n), ws.dt);
  shape_drawn_noise(ws, plan, 0, row);
}

void synthesize_component(std::span<std::complex<float>> spectrum, std::span<const float> coefficients,
                          std::span<float> out) {
  synthesize_component(spectrum, coefficients, {}, out);
}

BRONTIDE_VECTOR_CLONES
void synthesize_component(std::span<std::complex<float>> spectrum, std::span<const float> coefficients,
                          std::span<const float> taper, std::span<float> out) {
  const uint64_t K = coefficients.size();
  require(K >= 2, "a component synthesis needs at least 2 coefficients");
  require(spectrum.size() == K, "shape mismatch: the spectrum of a synthesis must hold one bin per coefficient");
  require(out.size() == 2 * K - 2, "shape mismatch: the output row of a synthesis must hold 2K - 2 samples for K bins");
  const uint64_t n = out.size();
  const uint64_t m = n >= 10 ? n / 10 : 0;
  require(taper.empty() || taper.size() == m, "shape mismatch: a synthesis taper must hold n / 10 factors");
  std::complex<float>* X = spectrum.data();
  const float* c = coefficients.data();

  // The coefficients are real, so the spectrum stays that of a real series:
  // the inverse transform takes the K non-negative bins and implies the mirror.
  for (uint64_t k = 0; k < K; ++k) X[k] = std::complex<float>(X[k].real() * c[k], X[k].imag() * c[k]);
  float* x = out.data();
  transform_real_inverse(X, x, n);

  const float s = 1.0f / (static_cast<float>(n) * kSynthesisConstant);
  for (uint64_t i = 0; i < n; ++i) x[i] = x[i] * s;

  // Half-cosine taper over the last tenth of the record, ending at exactly 0;
  // the factors come from the plan or, without one, are computed in place (the
  // same bits), so nothing is allocated per call.
  float* tail = x + (n - m);
  if (!taper.empty()) {
    for (uint64_t j = 0; j < m; ++j) tail[j] = taper[j] * tail[j];
  } else if (m > 0) {
    const float v = kPi / static_cast<float>(m);
    for (uint64_t j = 0; j < m; ++j) {
      const float t = (::cosf(static_cast<float>(j + 1) * v) + 1.0f) * 0.5f;
      tail[j] = t * tail[j];
    }
  }
}

}  // namespace brontide
