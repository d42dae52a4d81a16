// The cost of one ray of one subfault, whole and split into its parts, for the
// transform lengths a 60 s record at 100 samples per second typically uses:
// 3n normal draws, three forward and three inverse real transforms, the horizontal
// coefficients (two components, 1000 perturbations each), the vertical
// coefficients (1000 directions), and the window, target and three
// baseline-corrected noise series (its normal draws included); the rest (site gain, unit-power scaling,
// synthesis scaling and taper) is the whole minus the parts.
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "fft.hpp"
#include "radiation.hpp"
#include "rng.hpp"
#include "sim.hpp"
#include "synthesis.hpp"
#include "stoc.hpp"

namespace {

using namespace brontide;

// The reference crust and a single 2 km subfault: only the prepared layers and
// constants matter here.
const SimulationState& state() {
  static const SimulationState st = [] {
    const std::vector<Layer> given = {
        {3.2, 1.8, 2.2, 0.0f, 0.5f, 200.0f, 100.0f},  {4.5, 2.6, 2.4, 0.0f, 1.5f, 350.0f, 175.0f},
        {5.8, 3.4, 2.6, 0.0f, 4.0f, 600.0f, 300.0f},  {6.3, 3.6, 2.7, 0.0f, 10.0f, 700.0f, 350.0f},
        {6.8, 3.9, 2.9, 0.0f, 16.0f, 800.0f, 400.0f}, {7.8, 4.5, 3.3, 0.0f, 0.0f, 1000.0f, 500.0f},
    };
    const float one[] = {100.0f}, stress[] = {50.0f};
    const GridView g{reinterpret_cast<const char*>(one), 1, 1, 4, 4};
    const GridView s{reinterpret_cast<const char*>(stress), 1, 1, 4, 4};
    const SegmentScalars sc{-118.0f, 34.0f, 90.0f, 90.0f, 180.0f, 0.5f, 2.0f, 2.0f, 0.0f, 1.0f};
    const auto model = build_slip_model({build_segment(sc, g, g, g, s).value()}).value();
    HfConfig c{{2.1f, 0.55f, 0.8f, 0.7f, 0.7f, 0.1f}, {{1, 2}, PathDurationModel::code11}, {10.0f}, {60.0f, 0.01f}};
    return prepare_simulation(c, model, truncate_at_moho(given, 4.5).value()).value();
  }();
  return st;
}

struct Fixture {
  explicit Fixture(uint64_t n)
      : plans(make_plan_cache(0.01f, 0.6f, 0.2f, 0.05f)), plan(plan_for(plans, n)), buf(n), u(1000), v(1000) {
    RandomStream station = child_stream(1, StreamMode::pcg32);
    for (float& x : u) x = uniform_f32(station);
    for (float& x : v) x = uniform_f32(station);
    in.mechanism = state().segment_mechanisms[0];
    in.azimuth_rad = 1.2f;
    in.kappa_s = 0.04f;
    in.u = u;
    in.v = v;
    in.layer = 3;
    in.vs_k = 3.6f;
    in.rho_k = 2.7f;
    in.fc = 0.9f;
    in.duration_s = 30.0f;
    in.scaling = {state().subevent_moment[0], state().moment_ratio[0]};
    in.path_km = 40.0f;
    in.tstar_s = 0.03f;
    in.takeoff_rad = 2.2f;
  }
  SpectrumPlanCache plans;
  const SpectrumPlan& plan;
  SegmentBuffers buf;
  std::vector<float> u, v;
  RayInputs in{};
};

void BM_RayWhole(benchmark::State& bs) {
  Fixture f(static_cast<uint64_t>(bs.range(0)));
  RandomStream ray = child_stream(99, StreamMode::pcg32);
  for (auto _ : bs) {
    synthesize_ray(state(), f.in, f.buf, f.plan, ray);
    benchmark::DoNotOptimize(f.buf.series.data());
  }
}

void BM_RayNormals(benchmark::State& bs) {
  const auto n = static_cast<uint64_t>(bs.range(0));
  std::vector<float> noise(n);
  RandomStream ray = child_stream(99, StreamMode::pcg32);
  for (auto _ : bs) {
    for (int c = 0; c < 3; ++c) fill_normal_f32(ray, noise.data(), n);
    benchmark::DoNotOptimize(noise.data());
  }
}

void BM_RayTransforms(benchmark::State& bs) {
  // Three real forward (r2c) and three real inverse (c2r) transforms; each
  // starts from fresh data so that the unnormalised values do not grow.
  const auto n = static_cast<uint64_t>(bs.range(0));
  std::vector<float> data(n), series(n);
  std::vector<std::complex<float>> bins(n / 2 + 1);
  RandomStream r = child_stream(5, StreamMode::pcg32);
  fill_normal_f32(r, data.data(), n);
  for (auto _ : bs) {
    for (int c = 0; c < 3; ++c) {
      transform_real_forward(data.data(), bins.data(), n);
      transform_real_inverse(bins.data(), series.data(), n);
    }
    benchmark::DoNotOptimize(series.data());
  }
}

void BM_RayWindowNoise(benchmark::State& bs) {
  // The window, the target and the three baseline-corrected noise series:
  // prepare, then draw_component_noise (Arg 0), or prepare_and_draw_noise,
  // which runs the window's chain beside the baseline integration (Arg 1).
  Fixture f(static_cast<uint64_t>(bs.range(0)));
  const bool fused = bs.range(1) != 0;
  const WindowParams window{0.01f, 0.2f, 0.05f, f.in.kappa_s};
  const SourceSpectrumParams source{f.in.path_km, f.in.duration_s, f.in.vs_k, f.in.rho_k, f.in.fc,
                                    f.in.scaling.subevent_moment, f.in.scaling.moment_ratio, 10.0f, f.in.tstar_s};
  RandomStream ray = child_stream(99, StreamMode::pcg32);
  for (auto _ : bs) {
    if (fused) {
      prepare_and_draw_noise(f.buf.workspace, f.plan, window, source, ray);
    } else {
      prepare(f.buf.workspace, f.plan, window, source);
      draw_component_noise(f.buf.workspace, f.plan, ray);
    }
    benchmark::DoNotOptimize(f.buf.workspace.noise.data());
  }
}

void BM_RayHorizontal(benchmark::State& bs) {
  Fixture f(static_cast<uint64_t>(bs.range(0)));
  const SegmentMechanism& m = f.in.mechanism;
  std::vector<float> out(2 * f.plan.bin_count), squares(1000);
  const std::span<float> out_090(out.data(), f.plan.bin_count);
  const std::span<float> out_000(out.data() + f.plan.bin_count, f.plan.bin_count);
  RandomStream ray = child_stream(99, StreamMode::pcg32);
  for (auto _ : bs) {
    horizontal_coefficients_pair(m.strike_rad, m.dip_rad, m.rake_rad, f.in.azimuth_rad, f.in.takeoff_rad,
                                 f.plan.rms_weights, 1000, ray, squares, out_090, out_000);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_RayVertical(benchmark::State& bs) {
  Fixture f(static_cast<uint64_t>(bs.range(0)));
  const SegmentMechanism& m = f.in.mechanism;
  std::vector<float> out(f.plan.bin_count);
  for (auto _ : bs) {
    radiation_coefficients(m.strike_rad, m.dip_rad, m.rake_rad, f.in.azimuth_rad, f.in.takeoff_rad,
                           f.plan.frequencies, f.u, f.v, 1000, out);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_RayWhole)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RayNormals)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RayTransforms)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RayWindowNoise)->ArgsProduct({{2048, 4096, 8192}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RayHorizontal)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RayVertical)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
