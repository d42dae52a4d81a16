// Notation: n = record length, N = padded transform length (even), F = factor;
// bin k of the padded spectrum is at f = k / (N dt), so f dt / F = k / (N F).
//
// FFTW's transforms are unnormalised: forward over N then backward over N F
// scales by N F, while resampling by F must keep amplitudes, so the spectrum
// is scaled by 1 / N once, together with the sinc^2 gain.
#include "resample.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <numbers>
#include <vector>

namespace brontide::measures {

namespace {

std::mutex g_plan_mutex;
std::once_flag g_thread_safe_once;

// Smallest even 2^a 3^b 5^c >= n.
std::size_t even_fast_length(std::size_t n) {
  std::size_t best = 2;
  while (best < n) best *= 2;
  for (std::size_t p5 = 1; p5 < best; p5 *= 5) {
    for (std::size_t p35 = p5; p35 < best; p35 *= 3) {
      std::size_t m = p35 * 2;
      while (m < n) m *= 2;
      best = std::min(best, m);
    }
  }
  return best;
}

template <class T>
struct FftwFree {
  void operator()(T* p) const { fftwf_free(p); }
};
template <class T>
using FftwBuffer = std::unique_ptr<T, FftwFree<T>>;

FftwBuffer<float> alloc_real(std::size_t n) {
  auto* p = fftwf_alloc_real(n);
  if (p == nullptr) throw std::bad_alloc();
  return FftwBuffer<float>(p);
}
FftwBuffer<fftwf_complex> alloc_complex(std::size_t n) {
  auto* p = fftwf_alloc_complex(n);
  if (p == nullptr) throw std::bad_alloc();
  return FftwBuffer<fftwf_complex>(p);
}

struct Plan {
  fftwf_plan plan = nullptr;
  Plan() = default;
  explicit Plan(fftwf_plan p) : plan(p) {
    if (p == nullptr) throw std::runtime_error("FFTW could not plan a transform");
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  Plan(Plan&& o) noexcept : plan(std::exchange(o.plan, nullptr)) {}
  // Swaps, so the plan held before is destroyed with the temporary, outside
  // any planner lock the caller holds.
  Plan& operator=(Plan&& o) noexcept {
    std::swap(plan, o.plan);
    return *this;
  }
  ~Plan() {
    if (plan != nullptr) {
      std::lock_guard<std::mutex> lock(g_plan_mutex);
      fftwf_destroy_plan(plan);
    }
  }
};

struct FactorStage {
  std::size_t factor;
  FftwBuffer<fftwf_complex> spectrum;  // N F / 2 + 1 bins
  FftwBuffer<float> fine;              // N F samples
  std::vector<float> gain;             // N / 2 + 1: sinc^-2 / N, Nyquist bin halved for F > 1
  std::size_t samples = 0;             // (n - 1) F + 1
  std::vector<double> out;             // the samples in double, when asked for
  Plan backward;
  bool ready = false;                  // fine holds the loaded record's samples
  bool converted = false;              // and out holds them too
};

}  // namespace

void make_planner_thread_safe() {
  std::call_once(g_thread_safe_once, [] { fftwf_make_planner_thread_safe(); });
}

std::size_t resampling_factor(double period_s, double dt) {
  std::size_t factor = 1;
  while (period_s * static_cast<double>(factor) < kSamplesPerPeriod * dt && factor < (std::size_t{1} << 20)) factor *= 2;
  return factor;
}

struct Resampler::Impl {
  std::size_t n = 0, length = 0;
  FftwBuffer<float> time;
  FftwBuffer<fftwf_complex> spectrum;
  Plan forward;
  std::map<std::size_t, FactorStage> stages;
};

Resampler::Resampler(std::size_t n_time) : impl_(std::make_unique<Impl>()) {
  make_planner_thread_safe();
  Impl& s = *impl_;
  s.n = n_time;
  s.length = even_fast_length(n_time + std::max<std::size_t>(16, n_time / 8));
  s.time = alloc_real(s.length);
  s.spectrum = alloc_complex(s.length / 2 + 1);
  fftwf_plan forward = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_plan_mutex);
    forward = fftwf_plan_dft_r2c_1d(static_cast<int>(s.length), s.time.get(), s.spectrum.get(), FFTW_ESTIMATE);
  }
  s.forward = Plan(forward);
}

Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

namespace {

template <class T>
void load_record(Resampler::Impl& s, std::span<const T> record) {
  float* t = s.time.get();
  for (std::size_t i = 0; i < s.n; ++i) t[i] = static_cast<float>(record[i]);
  std::fill(t + s.n, t + s.length, 0.0f);
  fftwf_execute(s.forward.plan);
  for (auto& [factor, stage] : s.stages) stage.ready = stage.converted = false;
}

}  // namespace

void Resampler::load(std::span<const double> record) { load_record(*impl_, record); }
void Resampler::load(std::span<const float> record) { load_record(*impl_, record); }

std::span<const double> Resampler::prepared(std::size_t factor) {
  const std::span<const float> fine = prepared_single(factor);
  FactorStage& stage = impl_->stages.find(factor)->second;
  if (!stage.converted) {
    stage.out.resize(stage.samples);
    for (std::size_t i = 0; i < stage.samples; ++i) stage.out[i] = static_cast<double>(fine[i]);
    stage.converted = true;
  }
  return stage.out;
}

std::span<const float> Resampler::prepared_single(std::size_t factor) {
  Impl& s = *impl_;
  auto it = s.stages.find(factor);
  if (it == s.stages.end()) {
    FactorStage stage;
    stage.factor = factor;
    const std::size_t fine_length = s.length * factor;
    stage.spectrum = alloc_complex(fine_length / 2 + 1);
    stage.fine = alloc_real(fine_length);
    stage.samples = (s.n - 1) * factor + 1;
    const std::size_t bins = s.length / 2 + 1;
    stage.gain.resize(bins);
    for (std::size_t k = 0; k < bins; ++k) {
      // Gains in double, rounded once to single precision.
      const double x = std::numbers::pi * static_cast<double>(k) / static_cast<double>(fine_length);
      const double sinc = k == 0 ? 1.0 : std::sin(x) / x;
      stage.gain[k] = static_cast<float>(1.0 / (sinc * sinc) / static_cast<double>(s.length));
    }
    if (factor > 1) stage.gain[bins - 1] *= 0.5f;
    std::fill_n(reinterpret_cast<float*>(stage.spectrum.get()), 2 * (fine_length / 2 + 1), 0.0f);
    fftwf_plan backward = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_plan_mutex);
      backward = fftwf_plan_dft_c2r_1d(static_cast<int>(fine_length), stage.spectrum.get(), stage.fine.get(),
                                       FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    }
    stage.backward = Plan(backward);
    it = s.stages.emplace(factor, std::move(stage)).first;
  }
  FactorStage& stage = it->second;
  if (!stage.ready) {
    const std::size_t bins = s.length / 2 + 1;
    const std::size_t fine_bins = s.length * factor / 2 + 1;
    fftwf_complex* dst = stage.spectrum.get();
    const fftwf_complex* src = s.spectrum.get();
    for (std::size_t k = 0; k < bins; ++k) {
      dst[k][0] = src[k][0] * stage.gain[k];
      dst[k][1] = src[k][1] * stage.gain[k];
    }
    // The backward transform destroys its input: clear the extension again.
    std::fill_n(reinterpret_cast<float*>(dst + bins), 2 * (fine_bins - bins), 0.0f);
    fftwf_execute(stage.backward.plan);
    stage.ready = true;
  }
  return {stage.fine.get(), stage.samples};
}

}  // namespace brontide::measures
