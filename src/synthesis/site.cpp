// Quarter-wavelength site amplification.
//
// Notation: layer j of the prepared list (0 = air, skipped), h_j its thickness,
// vs_j and rho_j its S velocity and density (all f64); k the source layer;
// t_q = 1/(4f) the quarter period; e the S travel time from the top of layer 1
// to the top of the current layer; S_h and S_rt the thickness and the sum of
// rho * travel time above it.
#include "site.hpp"

#include <cmath>
#include <string>

#include "core.hpp"

namespace brontide {

namespace {

// Past the last knot the upper end of the bracket moves to a far abscissa with
// the last value, so the curve stays flat there.
constexpr float kFarKnot = 1e15f;

// The log of the quarter-wavelength amplification at one knot frequency.
float log_amplification_at(std::span<const PreparedLayer> layers, uint64_t k, float knot_log) {
  const float f = expf(knot_log);
  const float t_q = 0.25f / f;
  const float z_src = static_cast<float>(layers[k].vs * layers[k].density);

  uint64_t j = 1;
  float e = 0.0f;     // travel time to the top of layer j
  float s_h = 0.0f;   // thickness above layer j
  float s_rt = 0.0f;  // sum of density * travel time above layer j
  // Travel time to the base of layer j, carried from step to step in f32.
  float base = static_cast<float>(layers[1].thickness / layers[1].vs);
  if (!(base >= t_q) && k != 1) {
    for (j = 2;; ++j) {
      require(j < layers.size(), "the quarter-wavelength walk ran past the last layer");
      const PreparedLayer& above = layers[j - 1];
      e = base;
      s_rt = static_cast<float>(static_cast<double>(s_rt) + above.density * above.thickness / above.vs);
      s_h = static_cast<float>(static_cast<double>(s_h) + above.thickness);
      const PreparedLayer& layer = layers[j];
      base = static_cast<float>(static_cast<double>(e) + layer.thickness / layer.vs);
      if (base >= t_q) break;
      // The average never goes below the source layer: inside it the walk keeps
      // that layer's properties, however thick it is.
      if (j == k) break;
    }
  }

  const PreparedLayer& stop = layers[j];
  const double d = static_cast<double>(t_q - e);
  const float v_mean = static_cast<float>((d * stop.vs + static_cast<double>(s_h)) / static_cast<double>(t_q));
  const float rho_mean =
      static_cast<float>((d * stop.density + static_cast<double>(s_rt)) / static_cast<double>(t_q));
  return 0.5f * logf(z_src / (rho_mean * v_mean));
}

}  // namespace

void quarter_wavelength_log_amplification(std::span<const PreparedLayer> layers, uint64_t k,
                                          std::span<const float> knot_logs, std::span<float> out) {
  require(layers.size() >= 2, "the site amplification needs at least two layers (the air layer and one below)");
  require(k < layers.size(), "the source layer index is outside the layer list");
  require(knot_logs.size() == out.size(), "the site knots and their log amplifications differ in length");
  for (size_t i = 0; i < knot_logs.size(); ++i) out[i] = log_amplification_at(layers, k, knot_logs[i]);
}

void interpolate_log_curve(std::span<const float> targets, std::span<const float> knots,
                           std::span<const float> values, std::span<float> out) {
  const size_t n_out = out.size();
  const size_t n_knots = values.size();
  require(n_out >= 1, "interpolate_log_curve needs a non-empty output curve");
  require(targets.size() >= n_out - 1, "interpolate_log_curve has fewer targets than output bins");
  require(n_knots >= 1, "interpolate_log_curve needs at least one knot value");
  require(knots.size() >= n_knots, "interpolate_log_curve has fewer knot abscissae than knot values");

  // The two ends take the end knots' values; their targets are not read (the
  // zero-frequency bin's target is ln 0).
  out[0] = expf(values[0]);
  out[n_out - 1] = expf(values[n_knots - 1]);
  if (n_out <= 2) return;

  // The bracket only moves up: targets come in increasing order.
  float x_lo = 0.0f, y_lo = values[0];
  float x_hi = knots[0], y_hi = values[0];
  size_t i = 0;
  for (size_t t = 1; t + 1 < n_out; ++t) {
    const float x = targets[t];
    while (x > x_hi && i < n_knots) {
      x_lo = x_hi;
      y_lo = y_hi;
      if (i + 1 < n_knots) {
        ++i;
        x_hi = knots[i];
        y_hi = values[i];
      } else {
        x_hi = kFarKnot;
        y_hi = values[n_knots - 1];
        i = n_knots;
      }
    }
    out[t] = expf((x - x_lo) * (y_hi - y_lo) / (x_hi - x_lo) + y_lo);
  }
}

void apply_gain_curve(std::span<std::complex<float>> row, uint64_t n, std::span<const float> gain) {
  require(n > 0 && n % 2 == 0, "apply_gain_curve needs a positive, even transform length");
  const uint64_t half = n / 2;
  if (gain.size() != half + 1) {
    internal_error("gain curve of " + std::to_string(gain.size()) + " values where " + std::to_string(half + 1) +
                   " are needed: a gain curve covers the positive half plus Nyquist, " + std::to_string(half + 1) +
                   " bins for a " + std::to_string(n) + "-point transform");
  }
  require(row.size() >= n, "apply_gain_curve got a spectrum row shorter than the transform");
  for (uint64_t k = 0; k <= half; ++k) {
    const float g = gain[k];
    row[k] = std::complex<float>(row[k].real() * g, row[k].imag() * g);
  }
  // A real signal's spectrum: the negative frequencies mirror the positive ones.
  for (uint64_t k = 1; k < half; ++k) row[n - k] = std::conj(row[k]);
}

}  // namespace brontide
