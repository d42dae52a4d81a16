// Random streams: seeding of both modes, the station's mode from the
// environment, the ziggurat tables and the rare paths of the normal sampler.
#include "rng.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "vmath.hpp"

#if defined(BRONTIDE_DISPATCH)
#include "isa/kernels.hpp"
#endif

namespace brontide {

namespace {

// Increment used only for the four seeding steps in seed_pcg32, never as a stream's own increment.
// Changing it changes every pcg32 stream derived from a seed.
constexpr uint64_t kSeedExpansionIncrement = 0xa17654e46fbe17f3ULL;

// Start of the normal tail beyond the base layer (bits 0x400D3BB48209AD33).
constexpr double kZigguratR = 3.654152885361009;

// (value >> 12) | 0x3ff0000000000000 is in [1, 2); subtracting 1 - 2^-53
// (0x3FEFFFFFFFFFFFFF) shifts it exactly into the open interval (0, 1).
inline double open01(uint64_t value) {
  // The result is never exactly 0: value 0 gives 1.0 - (1 - 2^-53) = 2^-53, and the largest input
  // gives 1 - 2^-53. The std::log calls in the normal tail therefore stay finite.
  return std::bit_cast<double>((value >> 12) | 0x3ff0000000000000ULL) -
         std::bit_cast<double>(0x3FEFFFFFFFFFFFFFULL);
}

// Expands one 64-bit seed into a pcg32 stream. Nearby seeds give unrelated states and increments
// because both come from generator outputs, not from the seed bits directly.
RandomStream seed_pcg32(uint64_t seed) {
  // Four PCG32 steps on a fixed expansion increment (advance first, output
  // second) give four words; laid out little-endian they are two 64-bit values.
  uint64_t s = seed;
  uint64_t w[4];
  // Unlike pcg_next, each step advances the state before taking the output. For seed 0 the first
  // word is therefore pcg_output(kSeedExpansionIncrement), not pcg_output(0).
  for (uint64_t& word : w) {
    s = s * kPcgMultiplier + kSeedExpansionIncrement;
    word = detail::pcg_output(s);
  }
  // The first word becomes the low half, so a = w[0] + 2^32 * w[1], and likewise b from w[2] and
  // w[3].
  const uint64_t a = w[0] | (w[1] << 32);
  const uint64_t b = w[2] | (w[3] << 32);
  RandomStream stream;
  stream.mode = StreamMode::pcg32;
  // Forcing the low bit keeps the increment odd, as RandomStream requires. Seeds whose b differ
  // only in bit 0 get the same increment.
  stream.increment = b | 1;
  // Equals stepping from state 0 (giving the increment), adding a, and stepping once more, written
  // as one expression.
  stream.state = (a + stream.increment) * kPcgMultiplier + stream.increment;
  return stream;
}

RandomStream seed_fixture(uint64_t seed) {
  // Only the low 32 bits count, read as a signed value and sign-extended.
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(seed));
  RandomStream stream;
  stream.mode = StreamMode::fixture;
  // The XOR with the gamma keeps a zero seed from starting at state 0.
  stream.state = static_cast<uint64_t>(static_cast<int64_t>(low)) ^ kGoldenGamma;
  return stream;
}

}  // namespace

// Returns a copy; s itself is left untouched. steps = 0 returns s unchanged in both modes.
RandomStream advanced(const RandomStream& s, uint64_t steps) {
  RandomStream r = s;
  if (s.mode == StreamMode::fixture) {
    // splitmix_next adds kGoldenGamma once per output, so n outputs add n * kGoldenGamma, wrapping
    // modulo 2^64.
    r.state = s.state + steps * kGoldenGamma;
    return r;
  }
  // Brown's jump-ahead: square the one-step map (state * m + c) and apply the
  // powers that make up `steps`.
  uint64_t mult = kPcgMultiplier, plus = s.increment;
  // (acc_mult, acc_plus) is the affine map for the steps taken so far, starting from the identity.
  // (mult, plus) is the map for 2^j steps at bit j of steps.
  uint64_t acc_mult = 1, acc_plus = 0;
  // Example, steps = 3. At bit 0 acc becomes (m, c). Then plus = (m + 1)c and mult = m^2. At bit 1
  // acc becomes (m^3, c(m^2 + m + 1)), which is three single steps.
  for (uint64_t k = steps; k != 0; k >>= 1) {
    if (k & 1) {
      acc_mult *= mult;
      acc_plus = acc_plus * mult + plus;
    }
    // Squares the map: applying x*m + p twice gives x*m^2 + p(m + 1). The plus is updated before
    // mult so that it still uses the old m.
    plus = (mult + 1) * plus;
    mult *= mult;
  }
  // The increment is not stepped, so r keeps s.increment and only the state moves.
  r.state = acc_mult * s.state + acc_plus;
  return r;
}

namespace {

// n consecutive PCG32 outputs from s, as lanes where the CPU has a kernel for
// them; the rest, and everything in the portable build, one step at a time.
void pcg_fill(vmath::Isa isa, RandomStream& s, uint32_t* out, size_t n) {
  // Count of outputs already written by the lane kernel; stays 0 when no kernel runs, so the
  // scalar loop below does all n.
  size_t done = 0;
#if defined(BRONTIDE_DISPATCH)
  const size_t lanes = isa == vmath::Isa::avx512 ? isa::kPcgLanesAvx512
                       : isa == vmath::Isa::avx2 ? isa::kPcgLanesAvx2
                                                 : 0;
  // Lanes run only with at least two full groups. Shorter requests go to the scalar loop, which
  // skips the setup of the lane states.
  if (lanes != 0 && n >= 2 * lanes) {
    // L steps at once: state * m^L + c * (1 + m + ... + m^(L-1)).
    static const auto stride = [](size_t l) {
      // Advancing state 1 with increment 0 by l steps yields m^l. Advancing state 0 with increment
      // 1 yields 1 + m + ... + m^(l-1). Together they give the l-step map for any increment.
      const RandomStream one = advanced(RandomStream{StreamMode::pcg32, 1, 0}, l);   // m^L
      const RandomStream sum = advanced(RandomStream{StreamMode::pcg32, 0, 1}, l);   // sum of m^k
      return std::array<uint64_t, 2>{one.state, sum.state};
    };
    // Function-local statics: each stride is computed once, on first use, and shared by every
    // later call and stream, since it does not depend on the increment.
    static const std::array<uint64_t, 2> stride_avx2 = stride(isa::kPcgLanesAvx2);
    static const std::array<uint64_t, 2> stride_avx512 = stride(isa::kPcgLanesAvx512);
    const std::array<uint64_t, 2>& k = lanes == isa::kPcgLanesAvx512 ? stride_avx512 : stride_avx2;
    const uint64_t mult = k[0];
    // The L-step increment depends on the stream's own increment, so it is scaled here per call
    // rather than cached.
    const uint64_t plus = s.increment * k[1];
    // Lane i starts i steps ahead: state * m^i + c * (1 + m + ... + m^(i-1)),
    // the same integers as i single steps (arithmetic modulo 2^64), as
    // products that do not wait on each other.
    static const auto offsets = [] {
      std::array<std::array<uint64_t, 2>, isa::kPcgLanesAvx512> t{};
      for (size_t i = 0; i < t.size(); ++i) {
        t[i] = {advanced(RandomStream{StreamMode::pcg32, 1, 0}, i).state,
                advanced(RandomStream{StreamMode::pcg32, 0, 1}, i).state};
      }
      return t;
    }();
    // Sized for the widest kernel so one buffer serves both. Only the first `lanes` entries are
    // set and used.
    uint64_t state[isa::kPcgLanesAvx512];
    // Lane i is the stream i steps ahead. The kernel then advances every lane by L steps per
    // group, so the lanes together cover consecutive positions.
    for (size_t i = 0; i < lanes; ++i) state[i] = s.state * offsets[i][0] + s.increment * offsets[i][1];
    // Outputs past the last full group (n mod lanes of them) are left for the scalar loop.
    const size_t groups = n / lanes;
    if (isa == vmath::Isa::avx512) {
      isa::pcg_lanes_avx512(state, mult, plus, out, groups);
    } else {
      isa::pcg_lanes_avx2(state, mult, plus, out, groups);
    }
    // Taking lane 0's state hands the scalar tail the exact position groups * L, so the tail
    // continues the same sequence as n single pcg_next calls.
    s.state = state[0];  // lane 0 now stands at position groups * L
    done = groups * lanes;
  }
#else
  (void)isa;
#endif
  // pcg_next outputs before stepping, which matches the lane kernels' order: the first value
  // written is pcg_output(s.state) at entry.
  for (size_t i = done; i < n; ++i) out[i] = detail::pcg_next(s);
}

}  // namespace

// The public samplers pick the vector form at run time; the detail overloads below take it
// explicitly, so tests can force each form.
void fill_u32(RandomStream& s, uint32_t* out, size_t n) { detail::fill_u32(vmath::active_isa(), s, out, n); }
void fill_uniform_f32(RandomStream& s, float* out, size_t n) {
  detail::fill_uniform_f32(vmath::active_isa(), s, out, n);
}
void fill_normal_f32(RandomStream& s, float* out, size_t n) { detail::fill_normal_f32(vmath::active_isa(), s, out, n); }

namespace detail {

// Fixture mode has no lane form and goes through next_u32 one value at a time. In pcg32 mode the
// values and the final state match n next_u32 calls.
void fill_u32(vmath::Isa isa, RandomStream& s, uint32_t* out, size_t n) {
  if (s.mode == StreamMode::fixture) {
    for (size_t i = 0; i < n; ++i) out[i] = next_u32(s);
    return;
  }
  pcg_fill(isa, s, out, n);
}

void fill_uniform_f32(vmath::Isa isa, RandomStream& s, float* out, size_t n) {
  if (s.mode == StreamMode::fixture) {
    for (size_t i = 0; i < n; ++i) out[i] = uniform_f32(s);
    return;
  }
  // Works through a stack buffer of 256 words at a time, so large n allocates nothing.
  constexpr size_t kBlock = 256;
  uint32_t draws[kBlock];
  for (size_t start = 0; start < n; start += kBlock) {
    const size_t len = std::min(kBlock, n - start);
    pcg_fill(isa, s, draws, len);
    // The same top-24-bit mapping as uniform_f32 in pcg32 mode. For example, 0xFFFFFFFF gives
    // 0xFFFFFF * 2^-24 = 1 - 2^-24, so 1.0 is never produced.
    for (size_t i = 0; i < len; ++i) out[start + i] = static_cast<float>(draws[i] >> 8) * 0x1p-24f;
  }
}

}  // namespace detail

// Pure function of seed and mode; it does not touch the environment, so callers that already hold
// the mode can derive streams from any thread.
RandomStream child_stream(uint64_t seed, StreamMode mode) {
  return mode == StreamMode::fixture ? seed_fixture(seed) : seed_pcg32(seed);
}

StreamMode environment_stream_mode() {
  // The variable's presence decides, whatever its value (even empty).
  return std::getenv("ARVELO_FIXTURE_RNG") != nullptr ? StreamMode::fixture : StreamMode::pcg32;
}

// Reads the environment on each call; see environment_stream_mode for the threading rule.
RandomStream stream_for_station(uint64_t seed) { return child_stream(seed, environment_stream_mode()); }

// Both accessors hand out references to the tables the samplers use, not copies, so tests see the
// exact values.
const std::array<double, 257>& ziggurat_x() { return detail::kZigguratX; }
const std::array<double, 257>& ziggurat_f() { return detail::kZigguratF; }

namespace detail {

namespace {

// The rare rest of the sampler, drawing its 64-bit words from next64().
template <typename Next64>
float rejected(Next64&& next64, unsigned layer, double u, double x) {
  // Each pass either returns or draws a fresh layer and u that failed the common test, then tries
  // again. The loop ends only on acceptance.
  for (;;) {
    // Layer 0 is the base strip. Its common test (|x| < X[1] = R) has already failed, so the
    // sample must come from the tail beyond R.
    if (layer == 0) {
      // Tail beyond R (Marsaglia 1964); the sign comes from u.
      double a, y;
      // a is negative (a log of a value below 1, divided by R) and y is positive. A pair is kept
      // when a^2 <= y, and each try takes two 64-bit draws.
      do {
        a = std::log(open01(next64())) / kZigguratR;
        y = std::log(open01(next64())) * -2.0;
      } while (a * a > y);
      // R - a exceeds R because a < 0. The sign follows the u that chose this layer, so both tails
      // are covered symmetrically.
      return static_cast<float>(u < 0 ? a - kZigguratR : kZigguratR - a);
    }
    // The top 53 bits scaled by 2^-53 give w in [0, 1).
    const double w = static_cast<double>(next64() >> 11) * 0x1p-53;
    // t is uniform between F[layer + 1] and F[layer], the density range of this layer's wedge. X
    // decreases, so F[layer + 1] >= F[layer].
    const double t = w * (kZigguratF[layer] - kZigguratF[layer + 1]) + kZigguratF[layer + 1];
    const double p = std::exp((x * x) * -0.5);
    // Wedge test: x is kept when the true density at x lies above the uniform height t. Otherwise
    // the draw is discarded.
    if (p > t) return static_cast<float>(x);

    // The fresh draw is split exactly as in normal_f32: low 8 bits for the layer, the top 52 bits
    // for u.
    const uint64_t bits = next64();
    layer = static_cast<unsigned>(bits & 0xff);
    // The OR gives a double in [2, 4); minus 3 gives [-1, 1). bits >> 12 = 0 gives exactly -1, and
    // the all-ones value gives 1 - 2^-51.
    u = std::bit_cast<double>((bits >> 12) | 0x4000000000000000ULL) - 3.0;
    x = u * kZigguratX[layer];
    // If the fresh draw also fails, the loop repeats with its layer: a tail test if it is 0,
    // otherwise a wedge test.
    if (std::fabs(x) < kZigguratX[layer + 1]) return static_cast<float>(x);
  }
}

}  // namespace

// The scalar and block samplers share this rare path; only the source of 64-bit words differs. So
// both consume draws in the same order.
float normal_f32_rejected(RandomStream& s, unsigned layer, double u, double x) {
  return rejected([&s] { return next_u64(s); }, layer, u, x);
}

// Writes x and accept for n draws; it reads no stream state and needs bits filled beforehand.
void ziggurat_common(vmath::Isa isa, const uint64_t* bits, float* x, uint8_t* accept, size_t n) {
#if defined(BRONTIDE_DISPATCH)
  // Baseline falls through to the scalar loop, as does every call in the portable build.
  switch (isa) {
    case vmath::Isa::avx512:
      isa::ziggurat_common_avx512(bits, kZigguratX.data(), x, accept, n);
      return;
    case vmath::Isa::avx2:
      isa::ziggurat_common_avx2(bits, kZigguratX.data(), x, accept, n);
      return;
    case vmath::Isa::baseline:
      break;
  }
#else
  (void)isa;
#endif
  for (size_t i = 0; i < n; ++i) {
    const auto layer = static_cast<unsigned>(bits[i] & 0xff);
    const double u = std::bit_cast<double>((bits[i] >> 12) | 0x4000000000000000ULL) - 3.0;
    const double xx = u * kZigguratX[layer];
    x[i] = static_cast<float>(xx);
    // The comparison uses the double product before rounding, as normal_f32 does. A value just
    // under X[layer + 1] is accepted even if its f32 rounding is not.
    accept[i] = std::fabs(xx) < kZigguratX[layer + 1];
  }
}

// The tables follow the published rule for f(x) = exp(-x^2/2), R =
// 3.6541528853610088 and layer area V = 0.00492867323399:
//   X[0] = V / f(R), X[1] = R, X[i] = sqrt(-2 ln(V / X[i-1] + f(X[i-1]))) for
//   i = 2 ... 255, X[256] = 0, F[i] = f(X[i]),
// all in f64, each value then written with 18 digits after the decimal point and
// read back (which drops digits of the small F values). F[94] is the one
// exception: it is kept one unit in the last place below the correctly rounded
// exp, as 0x1.a6b7e0b1996dfp-3. Changing any entry changes the normal deviates.
const std::array<double, 257> kZigguratX = {
    3.910757959537090045, 3.654152885361008796, 3.449278298560964462, 3.320244733839166074,
    3.224575052047029100, 3.147889289517149969, 3.083526132001233044, 3.027837791768635434,
    2.978603279880844834, 2.934366867207854224, 2.894121053612348060, 2.857138730872132548,
    2.822877396825325125, 2.790921174000785765, 2.760944005278822555, 2.732685359042827056,
    2.705933656121858100, 2.680514643284522158, 2.656283037575502437, 2.633116393630324570,
    2.610910518487548515, 2.589575986706995181, 2.569035452680536569, 2.549221550323460761,
    2.530075232158516929, 2.511544441625342294, 2.493583041269680667, 2.476149939669143318,
    2.459208374333311298, 2.442725318198956774, 2.426670984935725972, 2.411018413899685520,
    2.395743119780480601, 2.380822795170626005, 2.366237056715818632, 2.351967227377659952,
    2.337996148795031370, 2.324308018869623016, 2.310888250599850036, 2.297723348901329565,
    2.284800802722946056, 2.272108990226823888, 2.259637095172217780, 2.247375032945807760,
    2.235313384928327984, 2.223443340090905718, 2.211756642882544366, 2.200245546609647995,
    2.188902771624720689, 2.177721467738641614, 2.166695180352645966, 2.155817819875063268,
    2.145083634046203613, 2.134487182844320152, 2.124023315687815661, 2.113687150684933957,
    2.103474055713146829, 2.093379631137050279, 2.083399693996551783, 2.073530263516978778,
    2.063767547809956415, 2.054107931648864849, 2.044547965215732788, 2.035084353727808715,
    2.025713947862032960, 2.016433734904371722, 2.007240830558684852, 1.998132471356564244,
    1.989106007615571325, 1.980158896898598364, 1.971288697931769640, 1.962493064942461896,
    1.953769742382734043, 1.945116560006753925, 1.936531428273758904, 1.928012334050718257,
    1.919557336591228847, 1.911164563769282232, 1.902832208548446369, 1.894558525668710081,
    1.886341828534776388, 1.878180486290977669, 1.870072921069236838, 1.862017605397632281,
    1.854013059758148119, 1.846057850283119750, 1.838150586580728607, 1.830289919680666566,
    1.822474540091783224, 1.814703175964167636, 1.806974591348693426, 1.799287584547580199,
    1.791640986550010028, 1.784033659547276329, 1.776464495522344977, 1.768932414909077933,
    1.761436365316706665, 1.753975320315455111, 1.746548278279492994, 1.739154261283669012,
    1.731792314050707216, 1.724461502945775715, 1.717160915015540690, 1.709889657069006086,
    1.702646854797613907, 1.695431651932238548, 1.688243209434858727, 1.681080704722823338,
    1.673943330923760353, 1.666830296159286684, 1.659740822855789499, 1.652674147080648526,
    1.645629517902360339, 1.638606196773111146, 1.631603456932422036, 1.624620582830568427,
    1.617656869570534228, 1.610711622367333673, 1.603784156023583041, 1.596873794420261339,
    1.589979870021648534, 1.583101723393471438, 1.576238702733332886, 1.569390163412534456,
    1.562555467528439657, 1.555733983466554893, 1.548925085471535512, 1.542128153226347553,
    1.535342571438843118, 1.528567729435024614, 1.521803020758293101, 1.515047842773992404,
    1.508301596278571965, 1.501563685112706548, 1.494833515777718391, 1.488110497054654369,
    1.481394039625375747, 1.474683555695025516, 1.467978458615230908, 1.461278162507407830,
    1.454582081885523293, 1.447889631277669675, 1.441200224845798017, 1.434513276002946425,
    1.427828197027290358, 1.421144398672323117, 1.414461289772464658, 1.407778276843371534,
    1.401094763676202559, 1.394410150925071257, 1.387723835686884621, 1.381035211072741964,
    1.374343665770030531, 1.367648583594317957, 1.360949343030101844, 1.354245316759430606,
    1.347535871177359290, 1.340820365893152122, 1.334098153216083604, 1.327368577624624679,
    1.320630975217730096, 1.313884673146868964, 1.307128989027353860, 1.300363230327433728,
    1.293586693733517645, 1.286798664489786415, 1.279998415710333237, 1.273185207661843732,
    1.266358287014688333, 1.259516886060144225, 1.252660221891297887, 1.245787495544997903,
    1.238897891102027415, 1.231990574742445110, 1.225064693752808020, 1.218119375481726552,
    1.211153726239911244, 1.204166830140560140, 1.197157747875585931, 1.190125515422801650,
    1.183069142678760732, 1.175987612011489825, 1.168879876726833800, 1.161744859441574240,
    1.154581450355851802, 1.147388505416733873, 1.140164844363995789, 1.132909248648336975,
    1.125620459211294389, 1.118297174115062909, 1.110938046009249502, 1.103541679420268151,
    1.096106627847603487, 1.088631390649514197, 1.081114409698889389, 1.073554065787871714,
    1.065948674757506653, 1.058296483326006454, 1.050595664586207123, 1.042844313139370538,
    1.035040439828605274, 1.027181966030751292, 1.019266717460529215, 1.011292417434978441,
    1.003256679539591412, 0.995156999629943084, 0.986990747093846266, 0.978755155288937750,
    0.970447311058864615, 0.962064143217605250, 0.953602409875572654, 0.945058684462571130,
    0.936429340280896860, 0.927710533396234771, 0.918898183643734989, 0.909987953490768997,
    0.900975224455174528, 0.891855070726792376, 0.882622229578910122, 0.873271068082494550,
    0.863795545546826915, 0.854189171001560554, 0.844444954902423661, 0.834555354079518752,
    0.824512208745288633, 0.814306670128064347, 0.803929116982664893, 0.793369058833152785,
    0.782615023299588763, 0.771654424216739354, 0.760473406422083165, 0.749056662009581653,
    0.737387211425838629, 0.725446140901303549, 0.713212285182022732, 0.700661841097584448,
    0.687767892786257717, 0.674499822827436479, 0.660822574234205984, 0.646695714884388928,
    0.632072236375024632, 0.616896989996235545, 0.601104617743940417, 0.584616766093722262,
    0.567338257040473026, 0.549151702313026790, 0.529909720646495108, 0.509423329585933393,
    0.487443966121754335, 0.463634336771763245, 0.437518402186662658, 0.408389134588000746,
    0.375121332850465727, 0.335737519180459465, 0.286174591747260509, 0.215241895913273806,
    0.000000000000000000
};

const std::array<double, 257> kZigguratF = {
    0.000477467764586655, 0.001260285930498598, 0.002609072746106363, 0.004037972593371872,
    0.005522403299264754, 0.007050875471392110, 0.008616582769422917, 0.010214971439731100,
    0.011842757857943104, 0.013497450601780807, 0.015177088307982072, 0.016880083152595839,
    0.018605121275783350, 0.020351096230109354, 0.022117062707379922, 0.023902203305873237,
    0.025705804008632656, 0.027527235669693315, 0.029365939758230111, 0.031221417192023690,
    0.033093219458688698, 0.034980941461833073, 0.036884215688691151, 0.038802707404656918,
    0.040736110656078753, 0.042684144916619378, 0.044646552251446536, 0.046623094902089664,
    0.048613553216035145, 0.050617723861121788, 0.052635418276973649, 0.054666461325077916,
    0.056710690106399467, 0.058767952921137984, 0.060838108349751806, 0.062921024437977854,
    0.065016577971470438, 0.067124653828023989, 0.069245144397250269, 0.071377949059141965,
    0.073522973714240991, 0.075680130359194964, 0.077849336702372207, 0.080030515814947509,
    0.082223595813495684, 0.084428509570654661, 0.086645194450867782, 0.088873592068594229,
    0.091113648066700734, 0.093365311913026619, 0.095628536713353335, 0.097903279039215627,
    0.100189498769172020, 0.102487158942306270, 0.104796225622867056, 0.107116667775072880,
    0.109448457147210021, 0.111791568164245583, 0.114145977828255210, 0.116511665626037014,
    0.118888613443345698, 0.121276805485235437, 0.123676228202051403, 0.126086870220650349,
    0.128508722280473636, 0.130941777174128166, 0.133386029692162844, 0.135841476571757352,
    0.138308116449064322, 0.140785949814968309, 0.143274978974047118, 0.145775208006537926,
    0.148286642733128721, 0.150809290682410169, 0.153343161060837674, 0.155888264725064563,
    0.158444614156520225, 0.161012223438117663, 0.163591108232982951, 0.166181285765110071,
    0.168782774801850333, 0.171395595638155623, 0.174019770082499359, 0.176655321444406654,
    0.179302274523530397, 0.181960655600216487, 0.184630492427504539, 0.187311814224516926,
    0.190004651671193070, 0.192709036904328807, 0.195425003514885592, 0.198152586546538112,
    0.200891822495431333, 0.203642749311121501, 0x1.a6b7e0b1996dfp-3, 0.209179834621935651,
    0.211966076307852941, 0.214764175252008499, 0.217574176725178370, 0.220396127481011589,
    0.223230075764789593, 0.226076071323264877, 0.228934165415577484, 0.231804410825248525,
    0.234686861873252689, 0.237581574432173676, 0.240488605941449107, 0.243408015423711988,
    0.246339863502238771, 0.249284212419516704, 0.252241126056943765, 0.255210669955677150,
    0.258192911338648023, 0.261187919133763713, 0.264195763998317568, 0.267216518344631837,
    0.270250256366959984, 0.273297054069675804, 0.276356989296781264, 0.279430141762765316,
    0.282516593084849388, 0.285616426816658109, 0.288729728483353931, 0.291856585618280984,
    0.294997087801162572, 0.298151326697901342, 0.301319396102034120, 0.304501391977896274,
    0.307697412505553769, 0.310907558127563710, 0.314131931597630143, 0.317370638031222396,
    0.320623784958230129, 0.323891482377732021, 0.327173842814958593, 0.330470981380537099,
    0.333783015832108509, 0.337110066638412809, 0.340452257045945450, 0.343809713148291340,
    0.347182563958251478, 0.350570941482881204, 0.353974980801569250, 0.357394820147290515,
    0.360830600991175754, 0.364282468130549597, 0.367750569780596226, 0.371235057669821344,
    0.374736087139491414, 0.378253817247238111, 0.381788410875031348, 0.385340034841733958,
    0.388908860020464597, 0.392495061461010764, 0.396098818517547080, 0.399720314981931668,
    0.403359739222868885, 0.407017284331247953, 0.410693148271983222, 0.414387534042706784,
    0.418100649839684591, 0.421832709231353298, 0.425583931339900579, 0.429354541031341519,
    0.433144769114574058, 0.436954852549929273, 0.440785034667769915, 0.444635565397727750,
    0.448506701509214067, 0.452398706863882505, 0.456311852680773566, 0.460246417814923481,
    0.464202689050278838, 0.468180961407822172, 0.472181538469883255, 0.476204732721683788,
    0.480250865911249714, 0.484320269428911598, 0.488413284707712059, 0.492530263646148658,
    0.496671569054796314, 0.500837575128482149, 0.505028667945828791, 0.509245245998136142,
    0.513487720749743026, 0.517756517232200619, 0.522052074674794864, 0.526374847174186700,
    0.530725304406193921, 0.535103932383019565, 0.539511234259544614, 0.543947731192649941,
    0.548413963257921133, 0.552910490428519918, 0.557437893621486324, 0.561996775817277916,
    0.566587763258951771, 0.571211506738074970, 0.575868682975210544, 0.580559996103683473,
    0.585286179266300333, 0.590047996335791969, 0.594846243770991268, 0.599681752622167719,
    0.604555390700549533, 0.609468064928895381, 0.614420723892076803, 0.619414360609039205,
    0.624450015550274240, 0.629528779928128279, 0.634651799290960050, 0.639820277456438991,
    0.645035480824251883, 0.650298743114294586, 0.655611470583224665, 0.660975147780241357,
    0.666391343912380640, 0.671861719900766374, 0.677388036222513090, 0.682972161648791376,
    0.688616083008527058, 0.694321916130032579, 0.700091918140490099, 0.705928501336797409,
    0.711834248882358467, 0.717811932634901395, 0.723864533472881599, 0.729995264565802437,
    0.736207598131266683, 0.742505296344636245, 0.748892447223726720, 0.755373506511754500,
    0.761953346841546475, 0.768637315803334831, 0.775431304986138326, 0.782341832659861902,
    0.789376143571198563, 0.796542330428254619, 0.803849483176389490, 0.811307874318219935,
    0.818929191609414797, 0.826726833952094231, 0.834716292992930375, 0.842915653118441077,
    0.851346258465123684, 0.860033621203008636, 0.869008688043793165, 0.878309655816146839,
    0.887984660763399880, 0.898095921906304051, 0.908726440060562912, 0.919991505048360247,
    0.932060075968990209, 0.945198953453078028, 0.959879091812415930, 0.977101701282731328,
    1.000000000000000000
};

}  // namespace detail

namespace detail {

// Produces the same deviates and final stream as n normal_f32 calls, but generates pcg32 words in
// lanes and runs the common test block-wise.
void fill_normal_f32(vmath::Isa isa, RandomStream& s, float* out, size_t n) {
  constexpr size_t kBlock = 512;  // 64-bit draws per block
  // Fixture streams and short requests use the scalar sampler. Below 64 outputs the block setup
  // would outweigh the gain.
  if (s.mode == StreamMode::fixture || n < 64) {
    for (size_t j = 0; j < n; ++j) out[j] = normal_f32(s);
    return;
  }
  // Draws are generated a block ahead of their use: `block_start` is the stream
  // at the block's first draw, `gen` after its last. The common path is known
  // for every draw of the block; a rejected draw continues in order with the
  // draws that follow it (refilling as needed), and the stream finally moves to
  // just after the last draw used.
  uint64_t bits[kBlock];
  // Two 32-bit outputs make each 64-bit draw, so the word buffer is twice the draw buffer.
  uint32_t words[2 * kBlock];
  float x[kBlock];
  uint8_t accept[kBlock];
  // gen runs ahead of the draws actually used. s is only written at the end, repositioned from
  // block_start, so unused draws of the last block leave no trace.
  RandomStream gen = s, block_start = s;
  size_t i = 0, len = 0, j = 0;
  const auto refill = [&] {
    block_start = gen;
    // Fills only as many draws as outputs still needed, capped at 512 and never below 16. A
    // rejection needing extra draws near the end still gets a small block rather than one draw.
    len = std::min(kBlock, std::max<size_t>(n - j, 16));
    pcg_fill(isa, gen, words, 2 * len);
    // On a little-endian target, word 2k lands in the low half of bits[k], matching next_u64,
    // which puts the first pcg32 output low.
    std::memcpy(bits, words, len * sizeof(uint64_t));  // next_u64: low half first
    ziggurat_common(isa, bits, x, accept, len);
    i = 0;
  };
  // Draws for the rare path come from the same buffer in order and refill it when empty. A refill
  // also resets block_start, x and accept for the draws that follow.
  const auto next64 = [&] {
    if (i == len) refill();
    return bits[i++];
  };
  static_assert(std::endian::native == std::endian::little);
  // Each pass copies the accepted prefix of the current block. It then handles at most one
  // rejected draw, and the loop restarts, because a refill may have replaced the buffers.
  while (j < n) {
    if (i == len) refill();
    // run never exceeds what is left of the block, nor the outputs still owed.
    const size_t run = std::min(len - i, n - j);
    // Runs of eight accepted draws (eight bytes of 1) are copied as a group.
    size_t k = 0;
    for (; k + 8 <= run; k += 8) {
      uint64_t flags;
      std::memcpy(&flags, accept + i + k, sizeof flags);
      // accept holds only bytes 0 or 1, so eight accepted draws read as exactly
      // 0x0101010101010101. Any 0 byte ends the grouped copy, and the byte loop below finds where.
      if (flags != 0x0101010101010101ULL) break;
      std::memcpy(out + j + k, x + i + k, 8 * sizeof(float));
    }
    // Finishes the accepted prefix one draw at a time, either after a failed group or for the
    // fewer than eight left in the run.
    while (k < run && accept[i + k]) {
      out[j + k] = x[i + k];
      ++k;
    }
    i += k;
    j += k;
    // k < run means the draw at i failed the common test. It is consumed here, and its layer and u
    // are recomputed from its bits.
    if (k < run) {
      const uint64_t b = bits[i++];
      const auto layer = static_cast<unsigned>(b & 0xff);
      const double u = std::bit_cast<double>((b >> 12) | 0x4000000000000000ULL) - 3.0;
      // x is recomputed in double because the wedge test needs the unrounded value; the x buffer
      // holds only its f32 rounding.
      out[j++] = rejected(next64, layer, u, u * kZigguratX[layer]);
    }
  }
  // i counts the draws used from the latest block, each two pcg32 steps. Example: n = 100, a
  // single block of 100 draws and no rejection gives i = 100, so s moves 200 steps from where it
  // began.
  s = advanced(block_start, 2 * i);
}

}  // namespace detail

}  // namespace brontide
