// Notation: L and W are a segment's subfault length and width (km), dl the one
// subfault size of the run, k = pi/180 as a single-precision constant, raw a
// subfault's moment / 1e20 (dyne*cm), n_active the number of raw moments above
// 0.001.
#include "input.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace brontide {

namespace {


// Rewrites the shortest scientific form ("1.25e-07", "-3e+02") in positional
// notation without a fractional part for integral values.
template <class Real>
std::string format_positional(Real x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";

  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  require(res.ec == std::errc(), "format_number: to_chars failed");
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  const size_t e_pos = sci.find('e');
  require(e_pos != std::string_view::npos, "format_number: no exponent");
  std::string_view mantissa = sci.substr(0, e_pos);
  const std::string_view exponent = sci.substr(e_pos + 1);

  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char ch : mantissa) {
    if (ch != '.') digits.push_back(ch);
  }
  int exp10 = 0;
  {
    std::string_view e = exponent;
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    const auto er = std::from_chars(e.data(), e.data() + e.size(), exp10);
    require(er.ec == std::errc(), "format_number: bad exponent");
  }

  // The value is 0.d1 d2 ... dn * 10^(exp10 + 1): the decimal point sits after
  // `point` digits.
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

bool positive_and_finite(float x) { return x > 0.0f && std::isfinite(x); }

}  // namespace

// ---------------------------------------------------------------- messages

std::string format_number(float x) { return format_positional(x); }
std::string format_number(double x) { return format_positional(x); }

std::string format_lengths(std::span<const uint64_t> lengths) {
  std::string out = "[";
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(lengths[i]);
  }
  out += "]";
  return out;
}

std::string format_shape(uint64_t rows, uint64_t cols) {
  std::string out = "(";
  out += std::to_string(rows);
  out += ", ";
  out += std::to_string(cols);
  out += ")";
  return out;
}

// ---------------------------------------------------------------- slip model

Expected<SegmentGeometry> build_segment(const SegmentScalars& scalars, const GridView& slip,
                                        const GridView& rise_time_s, const GridView& rupture_time_s,
                                        const GridView& stress_drop_bars) {
  const auto same_shape = [&](const GridView& g) { return g.rows == slip.rows && g.cols == slip.cols; };
  if (!same_shape(rise_time_s) || !same_shape(rupture_time_s) || !same_shape(stress_drop_bars)) {
    return Expected<SegmentGeometry>::failure(
        "slip " + format_shape(slip.rows, slip.cols) + ", rise_time_s " +
        format_shape(rise_time_s.rows, rise_time_s.cols) + ", rupture_time_s " +
        format_shape(rupture_time_s.rows, rupture_time_s.cols) + " and stress_drop_bars " +
        format_shape(stress_drop_bars.rows, stress_drop_bars.cols) +
        " must have the same shape -- they describe the same subfaults");
  }
  const uint64_t rows = slip.rows;
  const uint64_t cols = slip.cols;
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) {
      const float value = stress_drop_bars.at(r, c);
      if (!positive_and_finite(value)) {
        return Expected<SegmentGeometry>::failure("stress_drop_bars must be positive and finite everywhere; got " +
                                                  format_number(value));
      }
    }
  }
  if (rows == 0 || cols == 0) {
    return Expected<SegmentGeometry>::failure("a segment needs at least one subfault; got an empty grid");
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
  if (segments.empty()) return Expected<SlipModelData>::failure("a slip model needs at least one segment");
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
  if (layers.empty()) return Result::failure("velocity model has no layers");
  // A NaN on either side compares false: the Moho is not reached.
  const auto reaches_moho = [vs_moho](const Layer& l) { return l.vs >= vs_moho; };
  if (reaches_moho(layers[0])) {
    return Result::failure("the first layer already reaches vs_moho = " + format_number(vs_moho) +
                           " km/s, so there is no model above the Moho to simulate");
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
  const auto message = [](size_t i, const char* field, float vi, float v0) {
    return "segment " + std::to_string(i) + " has " + field + " = " + format_number(vi) + " km, but segment 0 has " +
           format_number(v0) +
           " km; every segment must be diced the same way because the subfault size is one quantity for the whole "
           "run";
  };
  for (size_t i = 1; i < segments.size(); ++i) {
    const SegmentGeometry& s = segments[i];
    // IEEE inequality: a NaN size always differs.
    if (s.scalars.subfault_length_km != s0.scalars.subfault_length_km) {
      return message(i, "subfault_length_km", s.scalars.subfault_length_km, s0.scalars.subfault_length_km);
    }
    if (s.scalars.subfault_width_km != s0.scalars.subfault_width_km) {
      return message(i, "subfault_width_km", s.scalars.subfault_width_km, s0.scalars.subfault_width_km);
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
