// Notation: L and W are a segment's subfault length and width (km), dl the one
// subfault size of the run, k = pi/180 as a single-precision constant, raw a
// subfault's moment / 1e20 (dyne*cm), n_active the number of raw moments above
// 0.001.
#include "input.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "messages.hpp"

namespace brontide {

namespace {

bool positive_and_finite(float x) { return x > 0.0f && std::isfinite(x); }

}  // namespace

// ---------------------------------------------------------------- slip model

Expected<SegmentGeometry> build_segment(const SegmentScalars& scalars, const GridView& slip,
                                        const GridView& rise_time_s, const GridView& rupture_time_s,
                                        const GridView& stress_drop_bars) {
  const auto same_shape = [&](const GridView& g) { return g.rows == slip.rows && g.cols == slip.cols; };
  if (!same_shape(rise_time_s) || !same_shape(rupture_time_s) || !same_shape(stress_drop_bars)) {
    return Expected<SegmentGeometry>::failure(
        messages::grid_shapes_differ({slip.rows, slip.cols}, {rise_time_s.rows, rise_time_s.cols},
                                     {rupture_time_s.rows, rupture_time_s.cols},
                                     {stress_drop_bars.rows, stress_drop_bars.cols}));
  }
  const uint64_t rows = slip.rows;
  const uint64_t cols = slip.cols;
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) {
      const float value = stress_drop_bars.at(r, c);
      if (!positive_and_finite(value)) {
        return Expected<SegmentGeometry>::failure(messages::stress_drop_not_positive(value));
      }
    }
  }
  if (rows == 0 || cols == 0) {
    return Expected<SegmentGeometry>::failure(messages::empty_grid());
  }

  SegmentGeometry seg;
  seg.n_down = rows;
  seg.n_along = cols;
  seg.subfaults.reserve(rows * cols);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) {
      seg.subfaults.push_back(
          Subfault{slip.at(r, c), rise_time_s.at(r, c), rupture_time_s.at(r, c), stress_drop_bars.at(r, c)});
    }
  }
  seg.scalars = scalars;
  seg.half_length = static_cast<float>(cols) * 0.5f * scalars.subfault_length_km;
  return seg;
}

Expected<SlipModelData> build_slip_model(std::vector<SegmentGeometry> segments) {
  if (segments.empty()) return Expected<SlipModelData>::failure(messages::no_segments());
  SlipModelData model;
  model.subfault_count = 0;
  model.max_hypocentre_depth_km = 0.0f;
  for (const SegmentGeometry& seg : segments) {
    require(seg.subfaults.size() == seg.n_along * seg.n_down, "segment grid size does not match its subfaults");
    model.subfault_count += seg.n_along * seg.n_down;
    const SegmentScalars& sc = seg.scalars;
    const float depth = sc.top_depth_km + std::sin(sc.dip_deg * kDegToRad) * sc.hypocentre_down_dip_km;
    // A NaN candidate compares false and leaves the running value unchanged.
    if (depth > model.max_hypocentre_depth_km) model.max_hypocentre_depth_km = depth;
  }
  model.segments = std::move(segments);
  return model;
}

// ---------------------------------------------------------------- crust

Expected<std::vector<Layer>> truncate_at_moho(std::span<const Layer> layers, double vs_moho) {
  using Result = Expected<std::vector<Layer>>;
  if (layers.empty()) return Result::failure(messages::no_layers());
  // A NaN on either side compares false: the Moho is not reached.
  const auto reaches_moho = [vs_moho](const Layer& l) { return l.vs >= vs_moho; };
  if (reaches_moho(layers[0])) {
    return Result::failure(messages::first_layer_reaches_moho(vs_moho));
  }
  std::vector<Layer> kept;
  kept.reserve(layers.size());
  Layer first = layers[0];
  first.depth_bottom = first.thickness;
  kept.push_back(first);
  for (size_t i = 1; i < layers.size(); ++i) {
    Layer layer = layers[i];
    const float d = kept.back().depth_bottom;
    if (reaches_moho(layer)) {
      // The half-space: its depth_bottom is the depth of its top.
      layer.depth_bottom = d;
      layer.thickness = 0.0f;
      kept.push_back(layer);
      return kept;
    }
    layer.depth_bottom = d + layer.thickness;
    kept.push_back(layer);
  }
  kept.back().thickness = 0.0f;
  return kept;
}

std::vector<Layer> insert_air_layer(std::vector<Layer> layers) {
  if (layers.empty()) return layers;
  const Layer& top = layers.front();
  // Strict comparisons: a NaN depth or vp inserts nothing. The depth is compared
  // in single precision, the velocity in double, so a first layer exactly
  // 0.001 km thick or with vp exactly 0.01 km/s gets no air layer.
  if (!(top.depth_bottom > 0.001f && top.vp > 0.01)) return layers;
  Layer air;
  air.vp = static_cast<double>(0.001f);
  air.vs = static_cast<double>(0.0005f);
  air.density = static_cast<double>(0.001f);
  air.depth_bottom = 0.0001f;
  air.thickness = 0.0001f;
  air.qp = top.qp;
  air.qs = top.qs;
  // The other layers keep their bottom depths: the air layer overlaps the top
  // 0.0001 km of the first real layer.
  layers.insert(layers.begin(), air);
  return layers;
}

std::vector<PreparedLayer> widen_layers(std::span<const Layer> layers) {
  std::vector<PreparedLayer> out;
  out.reserve(layers.size());
  for (const Layer& l : layers) {
    out.push_back(PreparedLayer{static_cast<double>(l.depth_bottom), static_cast<double>(l.thickness), l.vp, l.vs,
                                l.density, l.qp, l.qs});
  }
  return out;
}

float vs_max(std::span<const PreparedLayer> layers) {
  float best = -std::numeric_limits<float>::max();
  for (const PreparedLayer& l : layers) {
    const float v = static_cast<float>(l.vs);
    if (v > best) best = v;  // NaN never wins
  }
  return best;
}

uint64_t source_layer(float depth_km, std::span<const Layer> layers) {
  require(!layers.empty(), "source_layer on an empty layer list");
  for (uint64_t i = 0; i < layers.size(); ++i) {
    if (layers[i].depth_bottom >= depth_km) return i;
  }
  return layers.size() - 1;
}

uint64_t source_layer(float depth_km, std::span<const PreparedLayer> layers) {
  require(!layers.empty(), "source_layer on an empty layer list");
  const double depth = static_cast<double>(depth_km);
  for (uint64_t i = 0; i < layers.size(); ++i) {
    if (layers[i].depth_bottom >= depth) return i;
  }
  return layers.size() - 1;
}

// ---------------------------------------------------------------- slip-model preparation

std::optional<std::string> check_dicing(std::span<const SegmentGeometry> segments) {
  if (segments.empty()) return std::nullopt;
  const SegmentGeometry& s0 = segments[0];
  for (size_t i = 1; i < segments.size(); ++i) {
    const SegmentGeometry& s = segments[i];
    // IEEE inequality: a NaN size always differs.
    if (s.scalars.subfault_length_km != s0.scalars.subfault_length_km) {
      return messages::dicing_differs(i, "subfault_length_km", s.scalars.subfault_length_km, s0.scalars.subfault_length_km);
    }
    if (s.scalars.subfault_width_km != s0.scalars.subfault_width_km) {
      return messages::dicing_differs(i, "subfault_width_km", s.scalars.subfault_width_km, s0.scalars.subfault_width_km);
    }
  }
  return std::nullopt;
}

float subfault_size(std::span<const SegmentGeometry> segments) {
  float sum = -0.0f;
  for (const SegmentGeometry& s : segments) {
    sum += std::sqrt(s.scalars.subfault_length_km * s.scalars.subfault_width_km);
  }
  return sum / static_cast<float>(segments.size());
}

MomentWeights moment_weights(std::span<const SegmentGeometry> segments, std::span<const Layer> layers) {
  MomentWeights out;
  out.weights.reserve(segments.size());
  float raw_sum = 0.0f;
  for (const SegmentGeometry& seg : segments) {
    require(seg.subfaults.size() == seg.n_along * seg.n_down, "segment grid size does not match its subfaults");
    const float L = seg.scalars.subfault_length_km;
    const float W = seg.scalars.subfault_width_km;
    const float s = std::sin(seg.scalars.dip_deg * kDegToRad) * W;
    std::vector<float> raw;
    raw.reserve(seg.subfaults.size());
    for (uint64_t r = 0; r < seg.n_down; ++r) {
      const float depth = (static_cast<float>(r) + 0.5f) * s + seg.scalars.top_depth_km;
      const Layer& layer = layers[source_layer(depth, layers)];
      const float mu_area =
          static_cast<float>(layer.vs * layer.vs * layer.density * static_cast<double>(L) * static_cast<double>(W));
      for (uint64_t c = 0; c < seg.n_along; ++c) {
        const float value = seg.subfaults[r * seg.n_along + c].slip * mu_area;
        raw.push_back(value);
        raw_sum += value;
      }
    }
    out.weights.push_back(std::move(raw));
  }

  uint64_t n_active = 0;
  float active_sum = 0.0f;
  for (const auto& seg_raw : out.weights) {
    for (float value : seg_raw) {
      if (value > 0.001f) {
        ++n_active;
        active_sum += value;
      }
    }
  }
  const float factor = static_cast<float>(n_active) / active_sum;
  for (auto& seg_raw : out.weights) {
    for (float& value : seg_raw) value *= factor;
  }
  out.raw_sum = raw_sum;
  out.n_active = n_active;
  return out;
}

std::vector<std::vector<SubfaultScaling>> moment_scaling(std::span<const SegmentGeometry> segments, float dl,
                                                         float raw_sum, uint64_t n_active) {
  const float m0 = raw_sum * 1e20f;
  const float q = std::sqrt(static_cast<float>(n_active));
  std::vector<std::vector<SubfaultScaling>> out;
  out.reserve(segments.size());
  for (const SegmentGeometry& seg : segments) {
    std::vector<SubfaultScaling> scaling;
    scaling.reserve(seg.subfaults.size());
    for (const Subfault& sf : seg.subfaults) {
      const float subevent = sf.stress_drop_bars * dl * dl * dl * 1e21f;
      scaling.push_back(SubfaultScaling{subevent, m0 / (q * subevent)});
    }
    out.push_back(std::move(scaling));
  }
  return out;
}

float dip_factor(float dip_deg) {
  if (dip_deg >= 45.0f && dip_deg <= 90.0f) return 1.0f - (dip_deg - 45.0f) / 45.0f;
  if (dip_deg >= 0.0f && dip_deg < 45.0f) return 1.0f;
  return 0.0f;
}

float rake_factor(float rake_deg) {
  float r = std::fmod(rake_deg, 360.0f);
  if (r < 0.0f) r += 360.0f;
  if (r > 180.0f) r -= 360.0f;
  if (r >= 0.0f && r <= 180.0f) return 1.0f - std::fabs(r - 90.0f) / 90.0f;
  return 0.0f;
}

SegmentMechanism segment_mechanism(const SegmentGeometry& segment, float corner_frequency_constant,
                                   float corner_frequency_alpha) {
  const float d = dip_factor(segment.scalars.dip_deg);
  const float f = rake_factor(segment.scalars.rake_deg);
  const float boost = d * f * corner_frequency_alpha;
  SegmentMechanism m;
  m.strike_rad = segment.scalars.strike_deg * kDegToRad;
  m.dip_rad = segment.scalars.dip_deg * kDegToRad;
  m.rake_rad = segment.scalars.rake_deg * kDegToRad;
  m.fc_coef = corner_frequency_constant / (1.0f / (1.0f + boost));
  return m;
}

TaperDepths deep_taper_depths(float max_hypocentre_depth_km) {
  const float h = max_hypocentre_depth_km;
  if (h > 15.0f) return TaperDepths{h, h + 5.0f};
  return TaperDepths{15.0f, 20.0f};
}

}  // namespace brontide
