// The user's slip model and crust as the core holds them, the checks made when
// they are built, and the station-independent preparation of both: Moho
// truncation and the air layer, the dicing check, moment weights and scaling,
// segment mechanisms and taper depths.
//
// Units: km, km/s, g/cm^3, s; slip in cm; moment in dyne*cm; angles in degrees
// at the interface and radians inside.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core.hpp"

namespace brontide {

// ---------------------------------------------------------------- slip model

struct Subfault {
  float slip;  // cm
  float rise_time_s;
  float rupture_time_s;
  float stress_drop_bars;
};

// The ten scalars of a FaultSegment, in constructor order.
struct SegmentScalars {
  float longitude_deg;
  float latitude_deg;
  float strike_deg;
  float dip_deg;
  float rake_deg;
  float top_depth_km;
  float subfault_length_km;
  float subfault_width_km;
  float hypocentre_along_strike_km;
  float hypocentre_down_dip_km;
};

struct SegmentGeometry {
  std::vector<Subfault> subfaults;  // row-major: k = row * n_along + column
  uint64_t n_along = 0;             // columns, along strike
  uint64_t n_down = 0;              // rows, down dip
  SegmentScalars scalars{};         // as given
  float half_length = 0;            // (f32)n_along * 0.5 * L
};

// A read-only strided view of a two-dimensional float32 grid (strides in bytes),
// indexed (down_dip row, along_strike column).
struct GridView {
  const char* data = nullptr;
  uint64_t rows = 0, cols = 0;
  int64_t row_stride = 0, col_stride = 0;
  float at(uint64_t r, uint64_t c) const {
    float v;
    __builtin_memcpy(&v, data + static_cast<int64_t>(r) * row_stride + static_cast<int64_t>(c) * col_stride,
                     sizeof v);
    return v;
  }
};

// Shape check, stress check, empty check (in that order, with their messages),
// then the row-major subfault list and half_length.
Expected<SegmentGeometry> build_segment(const SegmentScalars& scalars, const GridView& slip,
                                        const GridView& rise_time_s, const GridView& rupture_time_s,
                                        const GridView& stress_drop_bars);

struct SlipModelData {
  std::vector<SegmentGeometry> segments;
  uint64_t subfault_count = 0;
  float max_hypocentre_depth_km = 0;
};

// "a slip model needs at least one segment" for an empty list.
Expected<SlipModelData> build_slip_model(std::vector<SegmentGeometry> segments);

// ---------------------------------------------------------------- crust

struct Layer {
  double vp;            // km/s
  double vs;            // km/s
  double density;       // g/cm^3
  float depth_bottom;   // km below the surface
  float thickness;      // km; 0 for the last layer
  float qp;
  float qs;
};

struct PreparedLayer {
  double depth_bottom;
  double thickness;
  double vp;
  double vs;
  double density;
  float qp;
  float qs;
};

// Keeps the layers above the first whose vs reaches vs_moho (that one becomes the
// half-space), with running bottom depths. Errors: "velocity model has no layers",
// "the first layer already reaches vs_moho = {vm} km/s, so there is no model above
// the Moho to simulate".
Expected<std::vector<Layer>> truncate_at_moho(std::span<const Layer> layers, double vs_moho);

// Puts the thin, slow air layer in front when the first layer is thicker than
// 0.001 km and faster than 0.01 km/s.
std::vector<Layer> insert_air_layer(std::vector<Layer> layers);

std::vector<PreparedLayer> widen_layers(std::span<const Layer> layers);

// Largest vs (as f32), NaN ignored, starting from the most negative finite f32.
float vs_max(std::span<const PreparedLayer> layers);

// First layer whose depth_bottom >= depth, else the last (also for NaN).
// Single-precision comparison on Layer, double on PreparedLayer.
uint64_t source_layer(float depth_km, std::span<const Layer> layers);
uint64_t source_layer(float depth_km, std::span<const PreparedLayer> layers);

// ---------------------------------------------------------------- slip-model preparation

struct SubfaultScaling {
  float subevent_moment;  // stress_drop * dl^3 * 1e21, dyne*cm
  float moment_ratio;     // M0 / (sqrt(n_active) * subevent_moment)
};

struct SegmentMechanism {
  float strike_rad;
  float dip_rad;
  float rake_rad;
  float fc_coef;
};

// Nothing, or "segment {i} has {field} = {v_i} km, but segment 0 has {v_0} km; ..."
std::optional<std::string> check_dicing(std::span<const SegmentGeometry> segments);

// Mean over segments of sqrtf(L * W), the sum starting from -0.0.
float subfault_size(std::span<const SegmentGeometry> segments);

struct MomentWeights {
  std::vector<std::vector<float>> weights;  // per segment, per subfault
  float raw_sum = 0;                        // sum of all raw moments
  uint64_t n_active = 0;                    // raw values > 0.001
};
// layers: the list with the air layer.
MomentWeights moment_weights(std::span<const SegmentGeometry> segments, std::span<const Layer> layers);

std::vector<std::vector<SubfaultScaling>> moment_scaling(std::span<const SegmentGeometry> segments, float dl,
                                                         float raw_sum, uint64_t n_active);

float dip_factor(float dip_deg);
float rake_factor(float rake_deg);
SegmentMechanism segment_mechanism(const SegmentGeometry& segment, float corner_frequency_constant,
                                   float corner_frequency_alpha);

struct TaperDepths {
  float top_km;
  float bottom_km;
};
TaperDepths deep_taper_depths(float max_hypocentre_depth_km);

}  // namespace brontide
