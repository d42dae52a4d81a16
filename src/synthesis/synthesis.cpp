#include "synthesis.hpp"

#include <array>
#include <cmath>

#include "radiation.hpp"
#include "site.hpp"

namespace brontide {

namespace {

constexpr float kVerticalFmaxCap = 15.0f;

}  // namespace

SegmentBuffers::SegmentBuffers(uint64_t n)
    : spectra(3 * n), series(3 * n), coefficients(2 * (n / 2 + 1)), workspace(make_workspace(n)),
      length(n) {}

void synthesize_ray(const SimulationState& st, const RayInputs& in, SegmentBuffers& buf, const SpectrumPlan& plan,
                    RandomStream& ray) {
  const uint64_t n = plan.n;
  const uint64_t k_bins = plan.bin_count;
  require(n <= buf.length, "a ray's transform is longer than its segment's buffers");
  const WindowParams window{st.dt, st.window_epsilon, st.window_eta, in.kappa_s};

  // The target is prepared for the horizontals and again for the vertical only
  // when its frequency limit differs (a NaN limit always differs). The
  // noise of all three is transformed first, so that their power sums run
  // side by side; each sum and each scaling is the one of shape_drawn_noise.
  const auto source_for = [&](float fmax_c) {
    return SourceSpectrumParams{in.path_km, in.duration_s,   in.vs_k,   in.rho_k, in.fc, in.scaling.subevent_moment,
                                in.scaling.moment_ratio, fmax_c, in.tstar_s};
  };
  const float fmax_h = st.fmax_hz;
  const float fmax_v = std::fmin(st.fmax_hz, kVerticalFmaxCap);
  prepare_and_draw_noise(buf.workspace, plan, window, source_for(fmax_h), ray);
  for (int c = 0; c < 3; ++c) transform_drawn_noise(buf.workspace, plan, c, buf.spectrum(c, k_bins));
  const std::array<float, 3> power =
      bin_power_three({buf.spectrum(0, k_bins), buf.spectrum(1, k_bins), buf.spectrum(2, k_bins)});
  for (int c = 0; c < 2; ++c) scale_to_target(buf.workspace, plan, power[c], buf.spectrum(c, k_bins));
  if (!(fmax_v == fmax_h)) prepare(buf.workspace, plan, window, source_for(fmax_v));
  scale_to_target(buf.workspace, plan, power[2], buf.spectrum(2, k_bins));

  // The site gain of the source layer on this plan's bins: computed by the
  // segment's first ray of that layer and length, reused by the others.
  auto [entry, fresh] = buf.gains.try_emplace({in.layer, n});
  std::vector<float>& gain = entry->second;
  if (fresh) {
    quarter_wavelength_log_amplification(st.layers, in.layer, st.site_knot_logs, buf.site_knots);
    gain.resize(k_bins);
    interpolate_log_curve(plan.log_frequencies, st.site_knot_logs, buf.site_knots, gain);
  }
  for (int c = 0; c < 3; ++c) apply_gain(buf.spectrum(c, k_bins), gain);

  // The two horizontals' coefficients together (their mean squares are summed
  // side by side), then the vertical's in the first row.
  const std::span<float> coefficients_090(buf.coefficients.data(), k_bins);
  const std::span<float> coefficients_000(buf.coefficients.data() + k_bins, k_bins);
  const SegmentMechanism& m = in.mechanism;
  if (buf.squares.size() < st.perturbation_count) buf.squares.resize(st.perturbation_count);
  horizontal_coefficients_pair(m.strike_rad, m.dip_rad, m.rake_rad, in.azimuth_rad, in.takeoff_rad,
                               plan.rms_weights, st.perturbation_count, ray, buf.squares, coefficients_090,
                               coefficients_000);
  synthesize_component(buf.spectrum(0, k_bins), coefficients_090, plan.taper, buf.series_row(0, n));
  synthesize_component(buf.spectrum(1, k_bins), coefficients_000, plan.taper, buf.series_row(1, n));
  radiation_coefficients(m.strike_rad, m.dip_rad, m.rake_rad, in.azimuth_rad, in.takeoff_rad, plan.frequencies, in.u,
                         in.v, st.perturbation_count, coefficients_090);
  synthesize_component(buf.spectrum(2, k_bins), coefficients_090, plan.taper, buf.series_row(2, n));
}

}  // namespace brontide
