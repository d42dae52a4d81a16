// Internal to the station pipeline (and its benchmark): the synthesis of one
// ray's three component series and the per-segment buffers it works in. Callers
// outside the core use simulate_station or simulate_stations instead.
//
// A ray's series is stochastic noise shaped by the source, path and window
// spectrum, the quarter-wavelength site gain and the radiation coefficients of
// its component, all in single precision; see stoc.hpp, site.hpp and
// radiation.hpp for the steps.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "input.hpp"
#include "prepare.hpp"
#include "ray.hpp"
#include "rng.hpp"
#include "stoc.hpp"

namespace brontide {

// Buffers of one segment, sized by its largest transform length N and reused by
// every subfault, ray and component of the segment.
struct SegmentBuffers {
  explicit SegmentBuffers(uint64_t n);
  std::span<std::complex<float>> spectrum(int c, uint64_t n) { return {spectra.data() + c * length, n}; }
  std::span<float> series_row(int c, uint64_t n) { return {series.data() + c * length, n}; }

  std::vector<std::complex<float>> spectra;  // 3 x N
  std::vector<float> series;                 // 3 x N
  std::vector<float> coefficients;           // 2 x K: the two horizontals' (the vertical reuses the first)
  std::vector<float> squares;                // perturbation_count, the 090 squares (grown on first use)
  std::array<float, kSiteKnotCount> site_knots{};
  // Site gain curves by (source layer, transform length), the only two things
  // they depend on within a station; filled on first use.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<float>> gains;
  SpectrumWorkspace workspace;
  RayPath ray_path;
  uint64_t length;  // N
};

// What a ray reads of its station: kappa and the station's 2 x 1000 uniforms.
struct StationTerms {
  float kappa_s;
  std::span<const float> u, v;
};

// What a ray reads of its subfault: the segment's mechanism and the subfault's
// source terms.
struct SubfaultTerms {
  SegmentMechanism mechanism;
  float azimuth_rad;  // at the subfault, towards the station
  uint64_t layer;     // source layer k
  float vs_k, rho_k;  // km/s, g/cm^3
  float fc;           // corner frequency, Hz
  float duration_s;   // T_sub, also the window duration
  SubfaultScaling scaling;
};

// The ray's own path terms.
struct RayTerms {
  float path_km, tstar_s, takeoff_rad;
};

// Everything one ray's synthesis reads besides the prepared state, assembled
// from its three levels: RayInputs{station, subfault, ray}.
struct RayInputs : StationTerms, SubfaultTerms, RayTerms {};

// The three component series of one ray (090, 000, vertical) into
// buf.series_row(c, plan.n): shaped noise, site gain, radiation coefficients and
// inverse synthesis, drawing 3n normals then 2 x 5000 uniforms from `ray`.
void synthesize_ray(const SimulationState& state, const RayInputs& in, SegmentBuffers& buf, const SpectrumPlan& plan,
                    RandomStream& ray);

}  // namespace brontide
