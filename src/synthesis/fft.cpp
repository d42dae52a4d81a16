// Fourier transform utilities.
//
// The transforms are FFTW's single-precision complex DFT and its real-input
// (r2c) and real-output (c2r) transforms. Reproducibility is part
// of the contract: the same input gives the same bits on every call, on every
// thread and wherever the buffer sits. Three choices secure it:
// - no plan is ever chosen by timing in the process. The real transforms take
//   their plans from wisdom stored in the library (src/synthesis/fft_wisdom.inc: plans
//   measured once, per machine kind, by tools/fft_wisdom.cpp) and planned with
//   FFTW_WISDOM_ONLY, so the same stored plan is rebuilt in every process; a
//   length the stored wisdom does not cover, a machine kind without stored
//   wisdom, or an FFTW build that rejects it, falls back to FFTW_ESTIMATE,
//   which chooses by a fixed model. transform_plan_identity() names which of
//   the two a process uses, for the scenario fingerprint: records made with
//   different plans differ in their last bits. The complex transform always
//   uses FFTW_ESTIMATE.
// - the stored plans carry FFTW_CONSERVE_MEMORY, a flag that changes which
//   wisdom entries a request may use. The measures module plans with FFTW in
//   the same process (with FFTW_ESTIMATE and without that flag): the stored
//   entries never answer its requests, and its entries never answer ours.
// - each plan is made on its own SIMD-aligned scratch buffers and is therefore
//   always the SIMD plan. A caller's buffer with the same alignment is
//   transformed where it lies; any other buffer is copied through the scratch,
//   so the same plan does the same arithmetic. (A plan made with
//   FFTW_UNALIGNED avoids the copy but runs two to three times slower.)
//
// FFTW's planner, its wisdom and plan destruction are not thread-safe; our
// calls into them run under one mutex. Executing a plan is thread-safe and
// takes no lock.
#include "fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "baseline.hpp"
#include "core.hpp"
#include "fft_wisdom.inc"
#include "vmath.hpp"

namespace brontide {

namespace {

// Serialises every call into FFTW's planner and wisdom: plan creation and
// destruction, the import of the stored wisdom.
std::mutex g_planner_mutex;

// The planner flags the stored plans were measured with (c2r adds
// FFTW_DESTROY_INPUT). FFTW_CONSERVE_MEMORY keeps these wisdom entries apart
// from every request made without it (see the opening comment).
constexpr unsigned kStoredPlanFlags = FFTW_MEASURE | FFTW_CONSERVE_MEMORY;

// The stored wisdom in use: set once, under g_planner_mutex, on the first
// plan or the first question about the plans.
struct WisdomState {
  bool checked = false;
  bool loaded = false;
  uint64_t max_length = 0;
  std::string identity;
};
WisdomState g_wisdom;

uint64_t fnv1a64(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char ch : text) h = (h ^ static_cast<unsigned char>(ch)) * 0x100000001b3ULL;
  return h;
}

std::string hex64(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = kDigits[v & 0xf];
  return out;
}

// Imports the stored wisdom of this machine's kind, once. Caller holds
// g_planner_mutex.
void load_stored_wisdom_locked() {
  if (g_wisdom.checked) return;
  g_wisdom.checked = true;
  const std::string version = fftwf_version;
  const std::string kind = transform_machine_kind();
  for (const StoredWisdom& stored : kStoredWisdom) {
    if (kind != stored.kind || version != stored.fftw_version) continue;
    if (fftwf_import_wisdom_from_string(stored.text) != 0) {
      g_wisdom.loaded = true;
      g_wisdom.max_length = stored.max_length;
      g_wisdom.identity = version + " wisdom " + kind + " " + hex64(fnv1a64(stored.text));
      return;
    }
  }
  g_wisdom.identity = version + " estimate " + kind;
}

// One prepared transform: a plan made in place on `scratch`, which holds n
// complex samples and has FFTW's SIMD alignment.
class PreparedTransform {
 public:
  PreparedTransform(uint64_t n, bool forward) : n_(n) {
    require(n <= static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max() / sizeof(fftwf_complex)),
            "transform length too large for the address space");
    scratch_ = fftwf_alloc_complex(static_cast<size_t>(n));
    if (scratch_ == nullptr) internal_error("cannot allocate the scratch of a transform of length " + std::to_string(n));
    const fftwf_iodim64 dim{static_cast<ptrdiff_t>(n), 1, 1};
    {
      std::lock_guard<std::mutex> lock(g_planner_mutex);
      // FFTW_ESTIMATE leaves the (uninitialised) scratch untouched.
      plan_ = fftwf_plan_guru64_dft(1, &dim, 0, nullptr, scratch_, scratch_, forward ? FFTW_FORWARD : FFTW_BACKWARD,
                                    FFTW_ESTIMATE);
    }
    if (plan_ == nullptr) {
      fftwf_free(scratch_);
      internal_error("FFTW could not prepare a transform of length " + std::to_string(n));
    }
  }
  ~PreparedTransform() {
    {
      std::lock_guard<std::mutex> lock(g_planner_mutex);
      fftwf_destroy_plan(plan_);
    }
    fftwf_free(scratch_);
  }
  PreparedTransform(const PreparedTransform&) = delete;
  PreparedTransform& operator=(const PreparedTransform&) = delete;

  void run(std::complex<float>* data) const {
    auto* buffer = reinterpret_cast<fftwf_complex*>(data);
    if (fftwf_alignment_of(reinterpret_cast<float*>(data)) == fftwf_alignment_of(reinterpret_cast<float*>(scratch_))) {
      fftwf_execute_dft(plan_, buffer, buffer);
      return;
    }
    const size_t bytes = static_cast<size_t>(n_) * sizeof(fftwf_complex);
    std::memcpy(scratch_, buffer, bytes);
    fftwf_execute_dft(plan_, scratch_, scratch_);
    std::memcpy(buffer, scratch_, bytes);
  }

 private:
  uint64_t n_;
  fftwf_complex* scratch_ = nullptr;
  fftwf_plan plan_ = nullptr;
};

// A real transform, out of place between two SIMD-aligned scratch buffers (n
// real samples and n/2 + 1 complex bins) it was planned on; callers' buffers
// with the scratch's alignment are used where they lie, others go through the
// scratch, so the same plan always does the same arithmetic.
class PreparedRealTransform {
 public:
  PreparedRealTransform(uint64_t n, bool forward) : n_(n) {
    require(n <= static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max() / sizeof(fftwf_complex)),
            "transform length too large for the address space");
    real_ = fftwf_alloc_real(static_cast<size_t>(n));
    bins_ = fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1));
    if (real_ == nullptr || bins_ == nullptr) {
      release();
      internal_error("cannot allocate the scratch of a real transform of length " + std::to_string(n));
    }
    {
      std::lock_guard<std::mutex> lock(g_planner_mutex);
      load_stored_wisdom_locked();
      // Neither FFTW_WISDOM_ONLY nor FFTW_ESTIMATE touches the (uninitialised)
      // scratch; c2r may overwrite its input, which the callers allow.
      if (g_wisdom.loaded) {
        plan_ = plan_locked(forward, kStoredPlanFlags | FFTW_WISDOM_ONLY);
        from_wisdom_ = plan_ != nullptr;
      }
      if (plan_ == nullptr) plan_ = plan_locked(forward, FFTW_ESTIMATE);
    }
    if (plan_ == nullptr) {
      release();
      internal_error("FFTW could not prepare a real transform of length " + std::to_string(n));
    }
  }
  ~PreparedRealTransform() { release(); }
  bool from_wisdom() const { return from_wisdom_; }
  PreparedRealTransform(const PreparedRealTransform&) = delete;
  PreparedRealTransform& operator=(const PreparedRealTransform&) = delete;

  void forward(const float* x, std::complex<float>* bins) const {
    auto* out = reinterpret_cast<fftwf_complex*>(bins);
    const bool in_ok = aligned_like(x, real_);
    const bool out_ok = aligned_like(reinterpret_cast<const float*>(bins), reinterpret_cast<const float*>(bins_));
    float* in = in_ok ? const_cast<float*>(x) : real_;  // r2c reads its input only
    if (!in_ok) std::memcpy(real_, x, real_bytes());
    fftwf_execute_dft_r2c(plan_, in, out_ok ? out : bins_);
    if (!out_ok) std::memcpy(out, bins_, bin_bytes());
  }

  void inverse(std::complex<float>* bins, float* x) const {
    auto* in = reinterpret_cast<fftwf_complex*>(bins);
    const bool in_ok = aligned_like(reinterpret_cast<const float*>(bins), reinterpret_cast<const float*>(bins_));
    const bool out_ok = aligned_like(x, real_);
    if (!in_ok) std::memcpy(bins_, in, bin_bytes());
    fftwf_execute_dft_c2r(plan_, in_ok ? in : bins_, out_ok ? x : real_);
    if (!out_ok) std::memcpy(x, real_, real_bytes());
  }

 private:
  // The plan for the scratch buffers with these flags. Caller holds
  // g_planner_mutex.
  fftwf_plan plan_locked(bool forward, unsigned flags) const {
    const fftwf_iodim64 dim{static_cast<ptrdiff_t>(n_), 1, 1};
    return forward ? fftwf_plan_guru64_dft_r2c(1, &dim, 0, nullptr, real_, bins_, flags)
                   : fftwf_plan_guru64_dft_c2r(1, &dim, 0, nullptr, bins_, real_, flags | FFTW_DESTROY_INPUT);
  }
  static bool aligned_like(const float* a, const float* b) {
    return fftwf_alignment_of(const_cast<float*>(a)) == fftwf_alignment_of(const_cast<float*>(b));
  }
  size_t real_bytes() const { return static_cast<size_t>(n_) * sizeof(float); }
  size_t bin_bytes() const { return static_cast<size_t>(n_ / 2 + 1) * sizeof(fftwf_complex); }
  void release() {
    if (plan_ != nullptr) {
      std::lock_guard<std::mutex> lock(g_planner_mutex);
      fftwf_destroy_plan(plan_);
    }
    fftwf_free(real_);
    fftwf_free(bins_);
  }

  uint64_t n_;
  float* real_ = nullptr;
  fftwf_complex* bins_ = nullptr;
  fftwf_plan plan_ = nullptr;
  bool from_wisdom_ = false;
};

enum class TransformKind : uint64_t { complex_inverse, complex_forward, real_inverse, real_forward };

struct TransformKey {
  uint64_t n;
  TransformKind kind;
  bool operator==(const TransformKey&) const = default;
};

struct TransformKeyHash {
  size_t operator()(const TransformKey& key) const noexcept {
    return std::hash<uint64_t>{}(key.n * 4 + static_cast<uint64_t>(key.kind));
  }
};

// One per thread, created on the thread's first transform and never emptied.
// Entries never move or disappear, so a reference to one stays valid while it
// runs.
struct TransformCache {
  std::unordered_map<TransformKey, std::unique_ptr<PreparedTransform>, TransformKeyHash> entries;
  std::unordered_map<TransformKey, std::unique_ptr<PreparedRealTransform>, TransformKeyHash> real_entries;

  const PreparedTransform& get(uint64_t n, bool forward) {
    const TransformKey key{n, forward ? TransformKind::complex_forward : TransformKind::complex_inverse};
    auto it = entries.find(key);
    if (it == entries.end()) it = entries.emplace(key, std::make_unique<PreparedTransform>(n, forward)).first;
    return *it->second;
  }

  const PreparedRealTransform& get_real(uint64_t n, bool forward) {
    const TransformKey key{n, forward ? TransformKind::real_forward : TransformKind::real_inverse};
    auto it = real_entries.find(key);
    if (it == real_entries.end()) {
      it = real_entries.emplace(key, std::make_unique<PreparedRealTransform>(n, forward)).first;
    }
    return *it->second;
  }
};

TransformCache& this_thread_cache() {
  thread_local TransformCache cache;
  return cache;
}

}  // namespace

uint64_t fast_length(uint64_t n) {
  if (n > (uint64_t{1} << 63)) {
    internal_error("fast_length: " + std::to_string(n) +
                   " overflows the 64-bit size type; such a transform length is not a real request");
  }
  if (n <= 2) return 2;
  // The smallest c * 2^a >= n for each c (a >= 1, so c itself never counts);
  // a candidate that would overflow is simply not available.
  uint64_t best = std::numeric_limits<uint64_t>::max();
  for (const uint64_t c : {1, 3, 5, 7}) {
    uint64_t m = 2 * c;
    while (m < n && m <= std::numeric_limits<uint64_t>::max() / 2) m *= 2;
    if (m >= n && m < best) best = m;
  }
  return best;
}

void transform_in_place(std::complex<float>* data, uint64_t n, bool forward) {
  if (n % 2 != 0) internal_error("the transform requires an even length, got " + std::to_string(n));
  if (n == 0) return;
  require(data != nullptr, "transform_in_place: null buffer");
  this_thread_cache().get(n, forward).run(data);
}

void transform_real_forward(const float* x, std::complex<float>* bins, uint64_t n) {
  if (n % 2 != 0) internal_error("the transform requires an even length, got " + std::to_string(n));
  if (n == 0) return;
  require(x != nullptr && bins != nullptr, "transform_real_forward: null buffer");
  this_thread_cache().get_real(n, true).forward(x, bins);
}

void transform_real_inverse(std::complex<float>* bins, float* x, uint64_t n) {
  if (n % 2 != 0) internal_error("the transform requires an even length, got " + std::to_string(n));
  if (n == 0) return;
  require(x != nullptr && bins != nullptr, "transform_real_inverse: null buffer");
  this_thread_cache().get_real(n, false).inverse(bins, x);
}

bool real_transform_from_stored_plan(uint64_t n, bool forward) {
  if (n % 2 != 0 || n == 0) internal_error("the transform requires an even length, got " + std::to_string(n));
  return this_thread_cache().get_real(n, forward).from_wisdom();
}

std::string transform_machine_kind() {
  // The vector instruction sets that both this FFTW build (its version string
  // names them) and the CPU offer: FFTW chooses among those at run time.
  std::string kind;
#if defined(__x86_64__) && defined(__GNUC__)
  kind = "x86-64";
  __builtin_cpu_init();
  const std::string build = std::string(fftwf_version) + "-";
  const bool avx = __builtin_cpu_supports("avx") != 0;
  const bool avx2 = avx && __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") != 0;
  if (avx && build.find("-avx-") != std::string::npos) kind += "-avx";
  if (avx2 && build.find("-avx2-") != std::string::npos) kind += "-avx2";
  if (avx512 && build.find("-avx512-") != std::string::npos) kind += "-avx512";
#else
  kind = "other";
#endif
  return kind;
}

uint64_t stored_plan_max_length() {
  std::lock_guard<std::mutex> lock(g_planner_mutex);
  load_stored_wisdom_locked();
  return g_wisdom.max_length;
}

std::string transform_plan_identity() {
  std::lock_guard<std::mutex> lock(g_planner_mutex);
  load_stored_wisdom_locked();
  return g_wisdom.identity;
}

std::string measure_transform_wisdom(uint64_t max_n) {
  std::lock_guard<std::mutex> lock(g_planner_mutex);
  if (g_wisdom.checked) internal_error("measure_transform_wisdom must run before any real transform is planned");
  g_wisdom.checked = true;  // this process plans by measurement: no stored wisdom
  g_wisdom.identity = std::string(fftwf_version) + " measured";
  fftwf_forget_wisdom();
  for (uint64_t n = 2; n <= max_n; n = fast_length(n + 1)) {
    float* real = fftwf_alloc_real(static_cast<size_t>(n));
    fftwf_complex* bins = fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1));
    if (real == nullptr || bins == nullptr) internal_error("cannot allocate the buffers to measure wisdom");
    const fftwf_iodim64 dim{static_cast<ptrdiff_t>(n), 1, 1};
    fftwf_plan r2c = fftwf_plan_guru64_dft_r2c(1, &dim, 0, nullptr, real, bins, kStoredPlanFlags);
    fftwf_plan c2r =
        fftwf_plan_guru64_dft_c2r(1, &dim, 0, nullptr, bins, real, kStoredPlanFlags | FFTW_DESTROY_INPUT);
    if (r2c == nullptr || c2r == nullptr) internal_error("FFTW could not measure a real transform of length " + std::to_string(n));
    fftwf_destroy_plan(r2c);
    fftwf_destroy_plan(c2r);
    fftwf_free(real);
    fftwf_free(bins);
  }
  char* text = fftwf_export_wisdom_to_string();
  if (text == nullptr) internal_error("FFTW could not export its wisdom");
  std::string out(text);
  std::free(text);
  return out;
}

std::size_t transform_cache_size() {
  const TransformCache& cache = this_thread_cache();
  return cache.entries.size() + cache.real_entries.size();
}

// The line c0 + c1 t over [0, T] that cancels a final velocity v and a final
// displacement d, added from sample 2 on; samples 0 and 1 stay. The sample
// index goes through a 32-bit integer (the same float as from size_t for every
// index below 2^31) so that the loop vectorises.
BRONTIDE_VECTOR_CLONES
void add_baseline_line(std::span<float> x, float v, float d, float dt) {
  const size_t n = x.size();
  const float T = static_cast<float>(n - 1) * dt;
  const float c0 = (v + (-3.0f / T) * d) * (2.0f / T);
  const float c1 = ((2.0f / T) * d - v) * (6.0f / T) / T;
  float* p = x.data();
  if (n <= static_cast<size_t>(INT32_MAX)) {
    const auto m = static_cast<int32_t>(n);
    for (int32_t j = 2; j < m; ++j) p[j] = (p[j] + c0) + (static_cast<float>(j) * c1) * dt;
  } else {
    for (size_t j = 2; j < n; ++j) p[j] = (p[j] + c0) + (static_cast<float>(j) * c1) * dt;
  }
}

namespace {

void require_baseline_length(size_t n) {
  if (n < 2) internal_error("baseline_correct needs at least two samples, got " + std::to_string(n));
}

}  // namespace

void baseline_correct(std::span<float> x, float dt) {
  const size_t n = x.size();
  require_baseline_length(n);
  std::array<float, 1> v, d;
  integrate_beside<1>({x.data()}, n, dt, v, d, [](size_t) {});
  if (n == 2) return;
  add_baseline_line(x, v[0], d[0], dt);
}

void baseline_correct_three(std::array<std::span<float>, 3> x, float dt) {
  const size_t n = x[0].size();
  require(x[1].size() == n && x[2].size() == n, "baseline_correct_three needs series of one length");
  require_baseline_length(n);
  // Each series gets exactly the arithmetic of baseline_correct.
  std::array<float, 3> v, d;
  integrate_beside<3>({x[0].data(), x[1].data(), x[2].data()}, n, dt, v, d, [](size_t) {});
  if (n == 2) return;
  for (size_t s = 0; s < 3; ++s) add_baseline_line(x[s], v[s], d[s], dt);
}

}  // namespace brontide
