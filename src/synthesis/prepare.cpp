/*
 * Turns a configuration, a slip model and a truncated layer stack into the SimulationState read by
 * the synthesis. prepare_simulation returns the message text as an Expected failure for segments
 * diced differently or a model with no active subfault. Otherwise it builds the path-duration
 * table, inserts the air layer, and derives subfault size, tapers and moment weights. It then
 * flattens the per-segment arrays into contiguous vectors indexed by subfault_offset, and
 * segment_subfaults later reads one segment's slice back out of them.
 */
#include "prepare.hpp"

#include "messages.hpp"

#include <cmath>

namespace brontide {

namespace {

struct DurationPoint {
  float distance_km;
  float duration_s;
};

// Piecewise-linear table through the points; the last knot keeps the slope of
// the segment before it, so the function continues in a straight line.
std::vector<PathDurationKnot> table_through(std::span<const DurationPoint> points) {
  std::vector<PathDurationKnot> knots;
  knots.reserve(points.size());
  // Each knot takes the slope toward the next point. For kPathDuration11 the first knot gets (2.4
  // - 0) / (7 - 0) ≈ 0.343 s/km.
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const float slope = (points[i + 1].duration_s - points[i].duration_s) /
                        (points[i + 1].distance_km - points[i].distance_km);
    knots.push_back(PathDurationKnot{points[i].distance_km, points[i].duration_s, slope});
  }
  // Fewer than two points leave knots empty, and this check runs before knots.back() is read.
  require(!knots.empty(), "path-duration table needs two points");
  // For kPathDuration11 the knot at 270 km repeats the previous slope, (34.2 - 17.4) / (270 - 175)
  // ≈ 0.177 s/km.
  knots.push_back(PathDurationKnot{points.back().distance_km, points.back().duration_s, knots.back().slope_s_per_km});
  return knots;
}

constexpr DurationPoint kPathDuration11[] = {{0.0f, 0.0f},   {7.0f, 2.4f},    {45.0f, 8.4f},
                                             {125.0f, 10.9f}, {175.0f, 17.4f}, {270.0f, 34.2f}};
// Between 50 and 125 km the duration stays at 25.1 s, so the knot at 50 km gets slope 0.
constexpr DurationPoint kPathDuration12[] = {{0.0f, 0.0f},    {15.0f, 2.6f},   {35.0f, 17.5f},  {50.0f, 25.1f},
                                             {125.0f, 25.1f}, {200.0f, 28.5f}, {392.0f, 46.0f}, {600.0f, 69.1f}};

// The frequencies are in increasing order; prepare_simulation stores their natural logs in the
// state.
constexpr std::array<float, kSiteKnotCount> kSiteKnotFrequenciesHz = {
    0.01f, 0.02f, 0.03f, 0.05f, 0.07f, 0.1f, 0.2f, 0.3f, 0.5f, 0.7f,
    1.0f,  2.0f,  3.0f,  5.0f,  7.0f,  10.0f, 20.0f, 30.0f, 50.0f, 70.0f};

// Lays the per-segment weights and scalings out one segment after another.
void flatten_subfaults(const std::vector<std::vector<float>>& weights,
                       const std::vector<std::vector<SubfaultScaling>>& scaling, SimulationState& st) {
  require(weights.size() == st.segments.size() && scaling.size() == st.segments.size(),
          "per-segment arrays do not match the segment list");
  // The offsets start as [0] and gain the running total after each segment, so segment s spans
  // [offset[s], offset[s+1]). Segments of 6 and 4 subfaults give [0, 6, 10].
  st.subfault_offset.assign(1, 0);
  for (size_t s = 0; s < st.segments.size(); ++s) {
    require(scaling[s].size() == weights[s].size(), "per-segment arrays do not match the subfault grid");
    // The three vectors are appended to while the offsets count from 0, so they need to be empty
    // on entry, as in a freshly built SimulationState.
    st.moment_weights.insert(st.moment_weights.end(), weights[s].begin(), weights[s].end());
    for (const SubfaultScaling& sc : scaling[s]) {
      st.subevent_moment.push_back(sc.subevent_moment);
      st.moment_ratio.push_back(sc.moment_ratio);
    }
    st.subfault_offset.push_back(st.moment_weights.size());
  }
}

}  // namespace

// Returns three spans into st's vectors for segment s; they stay valid only while those vectors
// are not resized.
SegmentSubfaults segment_subfaults(const SimulationState& st, uint64_t s) {
  require(s + 1 < st.subfault_offset.size() && s < st.segments.size(), "segment index out of range");
  const uint64_t first = st.subfault_offset[s];
  // count is computed before the check below. That check rejects offsets out of order or past the
  // arrays' end, and a count other than n_along * n_down.
  const uint64_t count = st.subfault_offset[s + 1] - first;
  const SegmentGeometry& segment = st.segments[s];
  require(first <= st.subfault_offset[s + 1] && st.subfault_offset[s + 1] <= st.moment_weights.size() &&
              st.subevent_moment.size() == st.moment_weights.size() &&
              st.moment_ratio.size() == st.moment_weights.size() && count == segment.n_along * segment.n_down,
          "per-segment arrays do not match the subfault grid");
  return {{st.moment_weights.data() + first, count},
          {st.subevent_moment.data() + first, count},
          {st.moment_ratio.data() + first, count}};
}

// Codes 0, 1 and 2 give one knot at the origin with a fixed slope in s/km; codes 11 and 12 go
// through table_through.
std::vector<PathDurationKnot> path_duration_table(PathDurationModel model) {
  switch (model) {
    case PathDurationModel::code0:
      return {PathDurationKnot{0.0f, 0.0f, 0.063f}};
    case PathDurationModel::code1:
      return {PathDurationKnot{0.0f, 0.0f, 0.07f}};
    case PathDurationModel::code2:
      return {PathDurationKnot{0.0f, 0.0f, 0.1f}};
    case PathDurationModel::code11:
      return table_through(kPathDuration11);
    case PathDurationModel::code12:
      return table_through(kPathDuration12);
  }
  // This line is reached only for a model value that matches none of the cases.
  internal_error("unknown path-duration model");
}

// Partial steps are dropped: 10.1 s at dt = 0.125 s gives trunc(80.8) = 80 samples.
uint64_t record_length(float duration_s, float dt) { return to_u64_sat(std::trunc(duration_s / dt)); }

Expected<SimulationState> prepare_simulation(const HfConfig& config, const SlipModelData& slip_model,
                                             std::span<const Layer> truncated_layers) {
  using Result = Expected<SimulationState>;
  SimulationState st;

  // The logs of the fixed knot frequencies are computed once per state.
  for (size_t i = 0; i < kSiteKnotCount; ++i) st.site_knot_logs[i] = std::log(kSiteKnotFrequenciesHz[i]);
  st.site_knot_count = kSiteKnotCount;

  st.segments = slip_model.segments;
  std::vector<Layer> layers(truncated_layers.begin(), truncated_layers.end());

  // Nothing else is computed for a slip model whose segments are diced differently.
  if (auto error = check_dicing(st.segments)) return Result::failure(std::move(*error));

  st.path_duration = path_duration_table(config.path.path_duration_model);
  // The air layer is inserted before moment_weights and widen_layers run, so both see the stack
  // with it.
  layers = insert_air_layer(std::move(layers));
  // subfault_size reads the segments only after check_dicing has accepted them.
  st.dl = subfault_size(st.segments);

  const TaperDepths taper = deep_taper_depths(slip_model.max_hypocentre_depth_km);
  st.deep_taper_top_km = taper.top_km;
  st.deep_taper_bottom_km = taper.bottom_km;

  const MomentWeights weights = moment_weights(st.segments, layers);
  // Without an active subfault the normalisation is 0/0: every weight would be
  // NaN and every record NaN, so the model is rejected here instead.
  if (weights.n_active == 0) {
    return Result::failure(messages::no_active_subfault());
  }
  // By this point n_active is non-zero. The scaling for each segment is flattened in the same
  // order as its weights.
  flatten_subfaults(weights.weights, moment_scaling(st.segments, st.dl, weights.raw_sum, weights.n_active), st);

  st.n_time = record_length(config.record.duration_s, config.record.dt);

  // st.layers is the widened form of the stack including the air layer, and vs_max is taken from
  // that widened form.
  st.layers = widen_layers(layers);
  st.vs_max = vs_max(st.layers);

  st.segment_mechanisms.reserve(st.segments.size());
  for (const SegmentGeometry& seg : st.segments) {
    // One mechanism is built per segment, in segment order, from the two corner-frequency
    // settings.
    st.segment_mechanisms.push_back(segment_mechanism(seg, config.source.corner_frequency_constant,
                                                      config.source.corner_frequency_alpha));
  }

  st.rayset = config.path.rayset;
  st.fmax_hz = config.site.fmax_hz;
  st.dt = config.record.dt;
  st.rupture_velocity_fraction = config.source.rupture_velocity_fraction;
  st.rupture_velocity_shallow = config.source.rupture_velocity_shallow;
  st.rupture_velocity_deep = config.source.rupture_velocity_deep;
  st.rupture_velocity_sigma = config.source.rupture_velocity_sigma;
  // These values are fixed here rather than read from config.
  st.perturbation_count = 1000;
  st.window_epsilon = 0.2f;
  st.window_eta = 0.05f;
  st.shallow_taper_top_km = 5.0f;
  st.shallow_taper_bottom_km = 8.0f;
  return st;
}

}  // namespace brontide
