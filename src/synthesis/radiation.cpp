// Radiation coefficients of a double-couple source.
//
// Notation (all f32, radians):
//   phi_s strike, delta dip, lambda rake, az azimuth to the station,
//   theta take-off angle from the downward vertical (above pi/2: up-going),
//   phi = az - phi_s the azimuth measured from strike, alpha a horizontal
//   component's angle (-pi/2 for 090, 0 for 000).
//   s_x and c_x stand for sin x and cos x.
//
// S-wave pattern (Aki and Richards), with i the take-off angle:
//   R_SH = c_l c_d c_i s_p + c_l s_d s_i cos 2p + s_l cos 2d c_i c_p - 1/2 s_l sin 2d s_i sin 2p
//   R_SV = s_l cos 2d cos 2i s_p - c_l c_d cos 2i c_p + 1/2 c_l s_d sin 2i sin 2p
//          - 1/2 s_l sin 2d sin 2i (1 + s_p^2)
// Every product is evaluated left to right over these factors and the terms are
// summed left to right, in single precision, with the C library's sinf/cosf.
// The double-angle factors are formed from the single angles: cos 2x as
// c_x c_x - s_x s_x, and each "1/2 sin 2x" as s_x c_x (the half goes to the
// first double-angle sine after it: sin 2d in the rake terms, sin 2i in the
// c_l s_d term); a double-angle sine without a half is 2 s_x c_x. Scaling by 2
// or 1/2 is exact in binary floating point, so moving the half to another factor
// of the same product would give the same bits; what matters is that each
// double-angle factor is rounded on its own before it enters the product.
//
// The two hot loops (1000 directions for the vertical, 1000 perturbations per
// horizontal component) run in three passes over small stack arrays: the inputs
// (station uniforms or stream draws, in their fixed order) become angles, the
// angles become sines and cosines in one flat pass, and the pattern is summed.
// The sum is always taken in the original order, over terms formed in a pass
// of their own so that the pattern is evaluated as vectors; the two functions
// are compiled for AVX-512, AVX2 and the baseline and chosen at load time
// (element-wise IEEE arithmetic, no contraction: the same bits in each).
//
// The flat passes (and the arc cosines of the vertical's take-off draws) go
// through the vector maths of vmath.hpp: SLEEF's 1-ulp functions, whose FMA
// forms give the same bits on every CPU with FMA whatever the vector width, and
// whose results depend on an element's value alone, never on its position in
// the chunk or on the perturbation count. They differ from the C library's
// sinf/cosf/acosf in the last bit for a share of angles (within 1 ulp of the
// exact value). The portable build (BRONTIDE_PORTABLE) calls the C library's
// functions instead. The unperturbed (exact) values keep the scalar functions.
#include "radiation.hpp"

#include <algorithm>
#include <cmath>

#include "core.hpp"
#include "vmath.hpp"

namespace brontide {

namespace detail {

void vector_sin_cos(std::span<const float> x, std::span<float> sines, std::span<float> cosines) {
  require(sines.size() == x.size() && cosines.size() == x.size(), "vector_sin_cos: output lengths differ from the input");
  vmath::sin_cos(x.data(), sines.data(), cosines.data(), x.size());
}

void vector_acos(std::span<const float> x, std::span<float> out) {
  require(out.size() == x.size(), "vector_acos: output length differs from the input");
  vmath::acos(x.data(), out.data(), x.size());
}

}  // namespace detail

namespace {

constexpr float kBandHalfWidth = 0.69813168f;  // 40 degrees
constexpr float kLn4 = 1.3862944f;

// Directions or perturbations handled per pass; the buffers live on the stack.
constexpr size_t kChunk = 128;

// The terms of the pattern that depend only on the rake and the dip.
struct Mechanism {
  float s_l, c_l, s_d, c_d;
  float cos_2d;       // c_d c_d - s_d s_d
  float half_sin_2d;  // s_d c_d
};

inline Mechanism mechanism(float s_l, float c_l, float s_d, float c_d) {
  return {s_l, c_l, s_d, c_d, c_d * c_d - s_d * s_d, s_d * c_d};
}

inline float pattern_sv(const Mechanism& m, float s_i, float c_i, float s_p, float c_p) {
  const float cos_2i = c_i * c_i - s_i * s_i;
  const float half_sin_2i = s_i * c_i;
  const float sin_2i = 2.0f * s_i * c_i;
  const float sin_2p = 2.0f * s_p * c_p;
  return m.s_l * m.cos_2d * cos_2i * s_p - m.c_l * m.c_d * cos_2i * c_p + m.c_l * m.s_d * half_sin_2i * sin_2p -
         m.s_l * m.half_sin_2d * sin_2i * (1.0f + s_p * s_p);
}

inline float pattern_sh(const Mechanism& m, float s_i, float c_i, float s_p, float c_p) {
  const float cos_2p = c_p * c_p - s_p * s_p;
  const float sin_2p = 2.0f * s_p * c_p;
  return m.c_l * m.c_d * c_i * s_p + m.c_l * m.s_d * s_i * cos_2p + m.s_l * m.cos_2d * c_i * c_p -
         m.s_l * m.half_sin_2d * s_i * sin_2p;
}

// Projection on a horizontal component; s_a, c_a are sin and cos of alpha - az.
inline float projection(const Mechanism& m, float s_i, float c_i, float s_p, float c_p, float s_a, float c_a) {
  return c_a * pattern_sv(m, s_i, c_i, s_p, c_p) + s_a * pattern_sh(m, s_i, c_i, s_p, c_p);
}

}  // namespace

RadiationPattern radiation_pattern(float strike, float dip, float rake, float az, float takeoff) {
  const Mechanism m = mechanism(sinf(rake), cosf(rake), sinf(dip), cosf(dip));
  const float phi = az - strike;
  const float s_i = sinf(takeoff), c_i = cosf(takeoff);
  const float s_p = sinf(phi), c_p = cosf(phi);
  return {pattern_sh(m, s_i, c_i, s_p, c_p), pattern_sv(m, s_i, c_i, s_p, c_p)};
}

BRONTIDE_VECTOR_CLONES
void radiation_coefficients(float strike, float dip, float rake, float az, float takeoff,
                            std::span<const float> frequencies, std::span<const float> u, std::span<const float> v,
                            uint64_t n_directions, std::span<float> out) {
  require(n_directions <= u.size(), "radiation_coefficients: more directions than take-off uniforms");
  require(out.size() == frequencies.size(), "radiation_coefficients: output length differs from the bin count");

  const Mechanism m = mechanism(sinf(rake), cosf(rake), sinf(dip), cosf(dip));

  // Take-off angles within 40 degrees of the ray's, clipped to the up-going half
  // [pi/2, pi]; drawn uniform in cos i. A NaN bound loses to the other operand,
  // so a NaN take-off angle averages over the whole up-going half.
  const float theta_lo = std::fmax(takeoff - kBandHalfWidth, kHalfPi);
  const float theta_hi = std::fmin(takeoff + kBandHalfWidth, kPi);
  const float c_lo = cosf(theta_lo);
  const float c_hi = cosf(theta_hi);

  const size_t count = static_cast<size_t>(std::min<uint64_t>(v.size(), n_directions));
  float sum = 0.0f;
  float cos_i[kChunk], angle[2 * kChunk], sines[2 * kChunk], cosines[2 * kChunk];
  for (size_t start = 0; start < count; start += kChunk) {
    const size_t len = std::min(kChunk, count - start);
    for (size_t j = 0; j < len; ++j) {
      const float uj = u[start + j];
      cos_i[j] = (1.0f - uj) * c_lo + uj * c_hi;
      angle[kChunk + j] = kTwoPi * v[start + j] - strike;  // phi_j, from strike
    }
    detail::vector_acos({cos_i, len}, {angle, len});
    for (size_t h = 0; h < 2; ++h) {
      detail::vector_sin_cos({angle + h * kChunk, len}, {sines + h * kChunk, len}, {cosines + h * kChunk, len});
    }
    // The terms in a vector pass, then their sum in order.
    float term[kChunk];
    for (size_t j = 0; j < len; ++j) {
      const float s_i = sines[j], c_i = cosines[j];
      const float s_p = sines[kChunk + j], c_p = cosines[kChunk + j];
      term[j] = fabsf(pattern_sv(m, s_i, c_i, s_p, c_p) * s_i);
    }
    for (size_t j = 0; j < len; ++j) sum += term[j];
  }
  // The divisor is the requested count, even when v is shorter.
  const float mean = (sum / static_cast<float>(n_directions)) * 0.5f;

  const float phi0 = az - strike;
  const float s_t = sinf(takeoff);
  const float exact = pattern_sv(m, s_t, cosf(takeoff), sinf(phi0), cosf(phi0)) * s_t;

  // Exact (signed) at f <= 0.001 Hz, the mean above 0.01 Hz (and for NaN), a
  // straight line in f between.
  for (size_t k = 0; k < frequencies.size(); ++k) {
    const float f = frequencies[k];
    float coefficient;
    if (f <= 0.001f) {
      coefficient = exact;
    } else if (f <= 0.01f) {
      coefficient = (f - 0.001f) * (mean - exact) / 0.009f + exact;
    } else {
      coefficient = mean;
    }
    out[k] = coefficient;
  }
}

float rms_weight(float f) {
  if (f <= 0.5f) return 0.0f;
  if (f <= 2.0f) return logf(2.0f * f) / kLn4;
  return 1.0f;
}

namespace {

// The exact projection of a horizontal component: its sign (a NaN projection
// counts as positive) and its size.
struct ExactProjection {
  float sign, size;
};
ExactProjection exact_projection(float strike, float dip, float rake, float az, float takeoff,
                                 float component_angle) {
  const Mechanism m0 = mechanism(sinf(rake), cosf(rake), sinf(dip), cosf(dip));
  const float phi0 = az - strike;
  const float a0 = component_angle - az;
  const float exact = projection(m0, sinf(takeoff), cosf(takeoff), sinf(phi0), cosf(phi0), sinf(a0), cosf(a0));
  return {exact < 0.0f ? -1.0f : 1.0f, fabsf(exact)};
}

// The squared projections over perturbed angles, chunk by chunk in draw order:
// consume(start, squares, len) receives perturbations start .. start + len - 1.
// Each perturbation takes five uniforms in the order theta, az, strike, dip,
// rake; every angle moves uniformly within +-45 degrees. The angle buffer
// holds, per chunk, the rows theta', dip', rake', phi' = az' - strike' and
// alpha - az'.
template <class Consume>
[[gnu::always_inline]] inline void perturbed_squares(float strike, float dip, float rake, float az, float takeoff,
                                                     float component_angle, uint64_t perturbation_count,
                                                     RandomStream& ray, Consume&& consume) {
  enum Row : size_t { kTheta, kDip, kRake, kPhi, kAlpha, kRows };
  float draws[5 * kChunk], angle[kRows * kChunk], sines[kRows * kChunk], cosines[kRows * kChunk];
  for (uint64_t start = 0; start < perturbation_count; start += kChunk) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kChunk, perturbation_count - start));
    fill_uniform_f32(ray, draws, 5 * len);
    for (size_t j = 0; j < len; ++j) {
      const float* d = draws + 5 * j;
      const float az_p = az + (0.5f - d[1]) * kHalfPi;
      const float strike_p = strike + (0.5f - d[2]) * kHalfPi;
      angle[kTheta * kChunk + j] = takeoff + (0.5f - d[0]) * kHalfPi;
      angle[kDip * kChunk + j] = dip + (0.5f - d[3]) * kHalfPi;
      angle[kRake * kChunk + j] = rake + (0.5f - d[4]) * kHalfPi;
      angle[kPhi * kChunk + j] = az_p - strike_p;
      angle[kAlpha * kChunk + j] = component_angle - az_p;
    }
    for (size_t r = 0; r < kRows; ++r) {
      detail::vector_sin_cos({angle + r * kChunk, len}, {sines + r * kChunk, len}, {cosines + r * kChunk, len});
    }
    // The squared projections in a vector pass.
    float square[kChunk];
    for (size_t j = 0; j < len; ++j) {
      const Mechanism m = mechanism(sines[kRake * kChunk + j], cosines[kRake * kChunk + j],
                                    sines[kDip * kChunk + j], cosines[kDip * kChunk + j]);
      const float p = projection(m, sines[kTheta * kChunk + j], cosines[kTheta * kChunk + j],
                                 sines[kPhi * kChunk + j], cosines[kPhi * kChunk + j], sines[kAlpha * kChunk + j],
                                 cosines[kAlpha * kChunk + j]);
      square[j] = p * p;
    }
    consume(start, square, len);
  }
}

// The coefficients from the mean square q: the RMS weighted by w[k] against
// the exact projection, with the exact projection's sign throughout.
[[gnu::always_inline]] inline void write_coefficients(const ExactProjection& exact, float q,
                                                      uint64_t perturbation_count, std::span<const float> weights,
                                                      std::span<float> out) {
  const float rms = sqrtf(q / static_cast<float>(perturbation_count));
  const float spread = rms - exact.size;
  for (size_t k = 0; k < out.size(); ++k) out[k] = (weights[k] * spread + exact.size) * exact.sign;
}

}  // namespace

BRONTIDE_VECTOR_CLONES
void horizontal_coefficients(float strike, float dip, float rake, float az, float takeoff, float component_angle,
                             std::span<const float> frequencies, uint64_t perturbation_count, RandomStream& ray,
                             std::span<float> out) {
  require(out.size() == frequencies.size(), "horizontal_coefficients: output length differs from the bin count");
  const ExactProjection exact = exact_projection(strike, dip, rake, az, takeoff, component_angle);
  // The mean square: the squares summed in draw order.
  float q = 0.0f;
  perturbed_squares(strike, dip, rake, az, takeoff, component_angle, perturbation_count, ray,
                    [&](uint64_t, const float* square, size_t len) {
                      float sum = q;  // a local: the running sum stays in a register
                      for (size_t j = 0; j < len; ++j) sum += square[j];
                      q = sum;
                    });
  // Weight of the RMS: 0 up to 0.5 Hz, linear in ln f up to 2 Hz, then 1 (also
  // for NaN).
  for (size_t k = 0; k < frequencies.size(); ++k) out[k] = rms_weight(frequencies[k]);
  write_coefficients(exact, q, perturbation_count, out, out);
}

BRONTIDE_VECTOR_CLONES
void horizontal_coefficients_pair(float strike, float dip, float rake, float az, float takeoff,
                                  std::span<const float> rms_weights, uint64_t perturbation_count, RandomStream& ray,
                                  std::span<float> squares, std::span<float> out_090, std::span<float> out_000) {
  require(out_090.size() == rms_weights.size() && out_000.size() == rms_weights.size(),
          "horizontal_coefficients_pair: output length differs from the bin count");
  require(squares.size() >= perturbation_count, "horizontal_coefficients_pair: the squares scratch is too short");
  const float k090 = -kHalfPi;
  const ExactProjection exact_090 = exact_projection(strike, dip, rake, az, takeoff, k090);
  const ExactProjection exact_000 = exact_projection(strike, dip, rake, az, takeoff, 0.0f);
  // 090's squares are kept; its sum runs beside 000's, each in draw order.
  float* kept = squares.data();
  perturbed_squares(strike, dip, rake, az, takeoff, k090, perturbation_count, ray,
                    [&](uint64_t start, const float* square, size_t len) {
                      std::copy(square, square + len, kept + start);
                    });
  float q_090 = 0.0f, q_000 = 0.0f;
  perturbed_squares(strike, dip, rake, az, takeoff, 0.0f, perturbation_count, ray,
                    [&](uint64_t start, const float* square, size_t len) {
                      // Locals: the running sums stay in registers.
                      float sum_090 = q_090, sum_000 = q_000;
                      const float* first = kept + start;
                      for (size_t j = 0; j < len; ++j) {
                        sum_090 += first[j];
                        sum_000 += square[j];
                      }
                      q_090 = sum_090;
                      q_000 = sum_000;
                    });
  write_coefficients(exact_090, q_090, perturbation_count, rms_weights, out_090);
  write_coefficients(exact_000, q_000, perturbation_count, rms_weights, out_000);
}

}  // namespace brontide
