// Records prepared for the oscillator kernels, in the frequency domain.
//
// The kernels take a record as linear between samples. That picture filters
// the record's spectrum by sinc^2(f dt) (3 % at ten samples per period, 60 %
// at the Nyquist frequency), and it cannot follow an oscillator whose period
// spans fewer than about ten samples. So before a record meets an oscillator
// of period T:
//   - it is resampled by the power of two F that gives T at least ten samples
//     (F = 1 when it already has them): the record, zero-padded so its end does
//     not wrap onto its start, is transformed, its spectrum extended with zeros
//     to the Nyquist frequency of dt / F (the Nyquist bin of the shorter
//     transform split between the two frequencies it stands for), and
//     transformed back;
//   - its spectrum is divided by sinc^2(f dt / F), the filter of linear
//     interpolation at the step the kernel will use.
// The piecewise-linear record the oscillator then sees carries the band-limited
// spectrum of the samples, up to their Nyquist frequency.
//
// Precision: the transforms are FFTW single precision (the records themselves
// are single precision); input and output are double. The planner is made
// thread-safe process-wide (make_planner_thread_safe, below) when the module
// loads and again before the first plan, so plans may be made on any thread
// alongside any other FFTW user.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace brontide::measures {

// Makes FFTW's planner thread-safe process-wide, once. Resampler does it
// before it plans; a module that loads this library calls it as it loads,
// before any thread can be inside the planner: installing the lock while
// another thread plans would have that thread release a lock it never took.
void make_planner_thread_safe();

// Samples an oscillator period must span in the record the kernel sees.
inline constexpr double kSamplesPerPeriod = 10.0;

// The power of two F >= 1 with period_s >= kSamplesPerPeriod * dt / F.
std::size_t resampling_factor(double period_s, double dt);

// One record length's transforms, for one thread: load a record, then ask for
// it at any factor. Not thread-safe; make one per thread.
class Resampler {
 public:
  explicit Resampler(std::size_t n_time);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;

  // Takes a record of n_time samples (transformed once, here).
  void load(std::span<const double> record);
  // The same for a single-precision record (the transforms are single
  // precision: loading x or double(x) is the same).
  void load(std::span<const float> record);
  // The loaded record prepared at factor F (a power of two): (n_time - 1) F + 1
  // samples at dt / F. Valid until the next load (the spans of other
  // factors stay valid).
  std::span<const double> prepared(std::size_t factor);
  // The same samples as the transform gives them, in single precision
  // (prepared() holds them converted to double, which is exact).
  std::span<const float> prepared_single(std::size_t factor);

  struct Impl;  // opaque: the buffers and plans

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brontide::measures
