// The two parts of the baseline correction of a sampled series (fft.hpp's
// baseline_correct), for callers that run the integration beside other work:
// the exact double integral of piecewise-linear series, and the line that
// brings the integral to rest. Single precision throughout.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace brontide {

// The exact double integral of S piecewise-linear series of n samples (sample
// interval dt, s), from sample i to i + 1 for i = 0 ... n-2, starting at rest:
//   d <- (d + dt v) + (2 x[i] + x[i+1]) q,  then  v <- (x[i] + x[i+1]) p + v,
// with p = dt / 2 and q = dt p / 3, so the displacement step uses the velocity
// before it advances. The final velocity and displacement go to v_out, d_out.
//
// The two terms that do not depend on the running sums are formed first for a
// chunk of steps (a vector pass); the running sums then take them in order,
// with the S series side by side so that their latency chains overlap, and
// beside(i) is called at step i: independent work placed there fills the
// chains' waits. Same bits as the step-by-step loop, whatever beside does
// (it must not write the series).
template <std::size_t S, class Beside>
[[gnu::always_inline]] inline void integrate_beside(const std::array<const float*, S>& x, std::size_t n, float dt,
                                                    std::array<float, S>& v_out, std::array<float, S>& d_out,
                                                    Beside&& beside) {
  const float p = dt * 0.5f;
  const float q = dt * p / 3.0f;  // dt^2 / 6
  constexpr std::size_t kChunk = 256;
  float disp[S][kChunk], vel[S][kChunk];
  std::array<float, S> v{}, d{};
  for (std::size_t start = 0; start + 1 < n; start += kChunk) {
    const std::size_t len = std::min(kChunk, n - 1 - start);
    for (std::size_t s = 0; s < S; ++s) {
      const float* xs = x[s] + start;
      for (std::size_t i = 0; i < len; ++i) {
        disp[s][i] = (2.0f * xs[i] + xs[i + 1]) * q;
        vel[s][i] = (xs[i] + xs[i + 1]) * p;
      }
    }
    for (std::size_t i = 0; i < len; ++i) {
      for (std::size_t s = 0; s < S; ++s) {
        d[s] = (d[s] + dt * v[s]) + disp[s][i];
        v[s] = vel[s][i] + v[s];
      }
      beside(start + i);
    }
  }
  v_out = v;
  d_out = d;
}

// Adds to samples 2 onward the straight line c0 + c1 t over [0, T], T = (n - 1)
// dt, that cancels a final velocity v and displacement d of the double
// integral; samples 0 and 1 keep their values. n >= 3.
void add_baseline_line(std::span<float> x, float v, float d, float dt);

}  // namespace brontide
