// Per-ray propagation costs: the radiation coefficients of the two horizontal
// components (1000 perturbations each) and of the vertical (1000 directions) for
// a 2048-point transform, and the tracing of the direct and the reflected ray
// through a six-layer crust with the air layer on top.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "input.hpp"
#include "radiation.hpp"
#include "ray.hpp"
#include "rng.hpp"

namespace {

using namespace brontide;

constexpr uint64_t kBins = 1025;  // n = 2048
constexpr float kDt = 0.01f;
constexpr uint64_t kPerturbations = 1000;

// The mechanism and the ray of one subfault, in radians.
constexpr float kStrike = 0.3f, kDip = 0.7f, kRake = 1.1f, kAzimuth = 2.0f, kTakeoff = 2.4f;

std::vector<float> bin_frequencies() {
  std::vector<float> f(kBins);
  for (uint64_t k = 0; k < kBins; ++k) f[k] = static_cast<float>(k) / (2048.0f * kDt);
  return f;
}

std::vector<float> station_uniforms(RandomStream& s) {
  std::vector<float> u(kPerturbations);
  for (float& x : u) x = uniform_f32(s);
  return u;
}

void BM_HorizontalCoefficients(benchmark::State& state) {
  const std::vector<float> freqs = bin_frequencies();
  std::vector<float> out(kBins);
  RandomStream ray = child_stream(42, StreamMode::pcg32);
  for (auto _ : state) {
    // Component 090, then 000, as the pipeline calls them.
    horizontal_coefficients(kStrike, kDip, kRake, kAzimuth, kTakeoff, -1.5707964f, freqs, kPerturbations, ray, out);
    benchmark::DoNotOptimize(out.data());
    horizontal_coefficients(kStrike, kDip, kRake, kAzimuth, kTakeoff, 0.0f, freqs, kPerturbations, ray, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HorizontalCoefficients)->Unit(benchmark::kMicrosecond);

void BM_VerticalCoefficients(benchmark::State& state) {
  const std::vector<float> freqs = bin_frequencies();
  RandomStream station = child_stream(7, StreamMode::pcg32);
  const std::vector<float> u = station_uniforms(station);
  const std::vector<float> v = station_uniforms(station);
  std::vector<float> out(kBins);
  for (auto _ : state) {
    radiation_coefficients(kStrike, kDip, kRake, kAzimuth, kTakeoff, freqs, u, v, kPerturbations, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_VerticalCoefficients)->Unit(benchmark::kMicrosecond);

// Air layer, then thickness 0.5, 1.5, 4, 10, 16 km over a half-space.
std::vector<PreparedLayer> crust() {
  struct Row {
    double thickness, vs, vp, density;
    float qs;
  };
  const Row rows[] = {
      {0.5, 1.8, 3.2, 2.2, 100.0f},  {1.5, 2.6, 4.5, 2.4, 150.0f},  {4.0, 3.4, 5.8, 2.6, 200.0f},
      {10.0, 3.6, 6.3, 2.8, 300.0f}, {16.0, 3.9, 6.8, 3.0, 400.0f}, {0.0, 4.5, 7.8, 3.3, 500.0f},
  };
  std::vector<PreparedLayer> layers;
  layers.push_back(PreparedLayer{static_cast<double>(0.0001f), static_cast<double>(0.0001f),
                                 static_cast<double>(0.001f), static_cast<double>(0.0005f),
                                 static_cast<double>(0.001f), 200.0f, 100.0f});
  double bottom = 0.0;
  for (const Row& r : rows) {
    bottom += r.thickness;
    layers.push_back(PreparedLayer{bottom, r.thickness, r.vp, r.vs, r.density, 2.0f * r.qs, r.qs});
  }
  return layers;
}

void BM_TraceRay(benchmark::State& state) {
  const std::vector<PreparedLayer> layers = crust();
  const int32_t ray_type = static_cast<int32_t>(state.range(0));
  RayPath path;
  float distance = 20.0f;
  for (auto _ : state) {
    RayResult r = trace_ray(path, layers, 9.0f, distance, ray_type, WaveType::S);
    benchmark::DoNotOptimize(r);
    // Step through a range of distances so no two calls are identical.
    distance = distance < 120.0f ? distance + 0.37f : 20.0f;
  }
}
BENCHMARK(BM_TraceRay)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
