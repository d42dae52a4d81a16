// Cost of the spectral inner loops: one deviate from each sampler, and one
// forward transform through the per-thread cache against a bare FFTW execute.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <complex>
#include <vector>

#include "fft.hpp"
#include "rng.hpp"

namespace {

using brontide::RandomStream;
using brontide::StreamMode;

StreamMode mode_of(const benchmark::State& state) {
  return state.range(0) == 0 ? StreamMode::pcg32 : StreamMode::fixture;
}

void BM_normal_f32(benchmark::State& state) {
  RandomStream s = brontide::child_stream(42, mode_of(state));
  for (auto _ : state) benchmark::DoNotOptimize(brontide::normal_f32(s));
  state.SetLabel(mode_of(state) == StreamMode::pcg32 ? "pcg32" : "fixture");
}
BENCHMARK(BM_normal_f32)->Arg(0)->Arg(1);

void BM_uniform_f32(benchmark::State& state) {
  RandomStream s = brontide::child_stream(42, mode_of(state));
  for (auto _ : state) benchmark::DoNotOptimize(brontide::uniform_f32(s));
  state.SetLabel(mode_of(state) == StreamMode::pcg32 ? "pcg32" : "fixture");
}
BENCHMARK(BM_uniform_f32)->Arg(0)->Arg(1);

// A noise series as the pipeline fills it: n normals into a float buffer
// through the block sampler (the same stream as n calls of normal_f32).
void BM_normal_fill(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<float> out(n);
  RandomStream s = brontide::child_stream(42, StreamMode::pcg32);
  for (auto _ : state) {
    brontide::fill_normal_f32(s, out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_normal_fill)->Arg(4096);

std::vector<std::complex<float>> signal(size_t n) {
  std::vector<std::complex<float>> x(n);
  RandomStream s = brontide::child_stream(7, StreamMode::pcg32);
  for (auto& v : x) v = {brontide::normal_f32(s), 0.0f};
  return x;
}

// The transform is unnormalised, so transforming its own output again would
// overflow after a few dozen rounds. Every round therefore restores the input
// first; BM_restore_only times that copy alone, to be subtracted.
void BM_restore_only(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<std::complex<float>> input = signal(n);
  std::vector<std::complex<float>> work(n);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), work.begin());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_restore_only)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096);

// Through the cache. offset 0: a buffer from the ordinary allocator, which has
// FFTW's SIMD alignment and is transformed where it lies; offset 1: shifted by
// one complex sample, which goes through the plan's scratch (two extra copies).
void BM_transform_cached(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const auto offset = static_cast<size_t>(state.range(1));
  const std::vector<std::complex<float>> input = signal(n);
  std::vector<std::complex<float>> big(n + offset);
  std::complex<float>* work = big.data() + offset;
  brontide::transform_in_place(work, n, true);  // prepares the plan
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), work);
    brontide::transform_in_place(work, n, true);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_transform_cached)->ArgsProduct({{512, 1024, 2048, 4096}, {0, 1}});

// Bare FFTW: the same kind of plan (estimate, in place, aligned), executed
// directly on its own buffer.
void BM_fftw_execute(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<std::complex<float>> input = signal(n);
  fftwf_complex* buffer = fftwf_alloc_complex(n);
  const fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), buffer, buffer, FFTW_FORWARD, FFTW_ESTIMATE);
  auto* work = reinterpret_cast<std::complex<float>*>(buffer);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), work);
    fftwf_execute(plan);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(buffer);
}
BENCHMARK(BM_fftw_execute)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
