// The slip-model and velocity-model classes: FaultSegment, SlipModel and
// VelocityModel1D. Their checks and the Moho truncation live in the core
// (input.hpp); here the arrays are converted and read in place.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "objects.hpp"

namespace brontide::py {

namespace {

// ---------------------------------------------------------------- FaultSegment

constexpr const char* kFaultSegmentNames[] = {"longitude_deg",
                                              "latitude_deg",
                                              "strike_deg",
                                              "dip_deg",
                                              "rake_deg",
                                              "top_depth_km",
                                              "subfault_length_km",
                                              "subfault_width_km",
                                              "hypocentre_along_strike_km",
                                              "hypocentre_down_dip_km",
                                              "slip",
                                              "rise_time_s",
                                              "rupture_time_s",
                                              "stress_drop_bars"};
constexpr Signature kFaultSegmentSignature{"FaultSegment", "__new__", kFaultSegmentNames, false};
static_assert(std::size(kFaultSegmentNames) == kMaxParameters, "the longest parameter list sets kMaxParameters");

PyObject* FaultSegment_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kFaultSegmentSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    brontide::SegmentScalars s{};
    float* scalars[] = {&s.longitude_deg,      &s.latitude_deg,      &s.strike_deg,
                        &s.dip_deg,            &s.rake_deg,          &s.top_depth_km,
                        &s.subfault_length_km, &s.subfault_width_km, &s.hypocentre_along_strike_km,
                        &s.hypocentre_down_dip_km};
    std::size_t i = 0;
    for (; i < std::size(scalars); ++i) {
      if (!noted(to_f32(a[i], *scalars[i]), a.name(i))) return nullptr;
    }
    std::array<PyArrayObject*, 4> grids{};
    for (std::size_t g = 0; g < grids.size(); ++g, ++i) {
      grids[g] = to_array(a[i], 2, NPY_FLOAT32);
      if (!noted(grids[g] != nullptr, a.name(i))) return nullptr;
    }
    brontide::Expected<brontide::SegmentGeometry> segment = brontide::build_segment(
        s, grid_view(grids[0]), grid_view(grids[1]), grid_view(grids[2]), grid_view(grids[3]));
    if (!segment) {
      set_error(PyExc_ValueError, segment.error());
      return nullptr;
    }
    return new_instance<kFaultSegment>(type, std::move(segment).value());
  });
}

// ---------------------------------------------------------------- SlipModel

constexpr const char* kSlipModelNames[] = {"segments"};
constexpr Signature kSlipModelSignature{"SlipModel", "__new__", kSlipModelNames, true};

PyObject* SlipModel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kSlipModelSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    std::vector<brontide::SegmentGeometry> segments;
    const bool converted = for_each_in_sequence(a[0], [&](PyObject* item) {
      const auto* segment = to_instance<kFaultSegment>(item);
      if (segment == nullptr) return false;
      segments.push_back(*segment);
      return true;
    });
    if (!noted(converted, a.name(0))) return nullptr;
    brontide::Expected<brontide::SlipModelData> model = brontide::build_slip_model(std::move(segments));
    if (!model) {
      set_error(PyExc_ValueError, model.error());
      return nullptr;
    }
    return new_instance<kSlipModel>(type, std::move(model).value());
  });
}

PyObject* SlipModel_subfault_count(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(value_of<kSlipModel>(self).subfault_count);
}

PyGetSetDef SlipModel_properties[] = {
    {"subfault_count", SlipModel_subfault_count, nullptr, "Total subfaults across all segments", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------- VelocityModel1D

constexpr const char* kVelocityModelNames[] = {"thickness_km",     "vp_km_s",          "vsh_km_s",    "density_g_cm3",
                                               "quality_factor_p", "quality_factor_s", "vs_moho_km_s"};
constexpr Signature kVelocityModelSignature{"VelocityModel1D", "__new__", kVelocityModelNames, false};

using LayerList = held_t<kVelocityModel1D>;

PyObject* VelocityModel1D_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kVelocityModelSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    constexpr int kTypes[6] = {NPY_FLOAT32, NPY_FLOAT64, NPY_FLOAT64, NPY_FLOAT64, NPY_FLOAT32, NPY_FLOAT32};
    std::array<PyArrayObject*, 6> arrays{};
    for (std::size_t i = 0; i < arrays.size(); ++i) {
      arrays[i] = to_array(a[i], 1, kTypes[i]);
      if (!noted(arrays[i] != nullptr, a.name(i))) return nullptr;
    }
    double vs_moho = 0;
    if (!noted(to_f64(a[6], vs_moho), a.name(6))) return nullptr;
    // Data pointers are taken only now: the conversion above may have run Python code.
    std::array<uint64_t, 6> lengths{};
    for (std::size_t i = 0; i < arrays.size(); ++i) {
      if (!is_contiguous_run(arrays[i])) return nullptr;
      lengths[i] = static_cast<uint64_t>(PyArray_DIM(arrays[i], 0));
    }
    for (uint64_t n : lengths) {
      if (n != lengths[0]) {
        set_error(PyExc_ValueError, messages::layer_lengths_differ(lengths));
        return nullptr;
      }
    }
    const auto* thickness = static_cast<const float*>(PyArray_DATA(arrays[0]));
    const auto* vp = static_cast<const double*>(PyArray_DATA(arrays[1]));
    const auto* vs = static_cast<const double*>(PyArray_DATA(arrays[2]));
    const auto* density = static_cast<const double*>(PyArray_DATA(arrays[3]));
    const auto* qp = static_cast<const float*>(PyArray_DATA(arrays[4]));
    const auto* qs = static_cast<const float*>(PyArray_DATA(arrays[5]));
    LayerList layers(lengths[0]);
    for (uint64_t i = 0; i < lengths[0]; ++i) {
      layers[i] = brontide::Layer{vp[i], vs[i], density[i], 0.0f, thickness[i], qp[i], qs[i]};
    }
    brontide::Expected<LayerList> truncated = brontide::truncate_at_moho(layers, vs_moho);
    if (!truncated) {
      set_error(PyExc_ValueError, truncated.error());
      return nullptr;
    }
    return new_instance<kVelocityModel1D>(type, std::move(truncated).value());
  });
}

PyObject* VelocityModel1D_layer_count(PyObject* self, void*) {
  return PyLong_FromSize_t(value_of<kVelocityModel1D>(self).size());
}

PyGetSetDef VelocityModel1D_properties[] = {
    {"layer_count", VelocityModel1D_layer_count, nullptr, "Layers remaining after Moho truncation.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------- the rows

const ClassDescription kClasses[] = {
    {kFaultSegment, kFaultSegmentSignature,
     "One fault segment: geometry plus the four subfault grids.\n\nGrids are `(down_dip, along_strike)` for "
     "`slip`/`rise`/`trup`/`stress_drop_bars` and the\nrow order the `.stoch` format itself uses.",
     FaultSegment_new, storage_of<kFaultSegment>()},
    {kSlipModel, kSlipModelSignature, "A whole slip model: one or more [`PyFaultSegment`].", SlipModel_new,
     storage_of<kSlipModel>(), SlipModel_properties},
    {kVelocityModel1D, kVelocityModelSignature, "The 1-D velocity model, already truncated at the Moho.",
     VelocityModel1D_new, storage_of<kVelocityModel1D>(), VelocityModel1D_properties},
};

}  // namespace

std::span<const ClassDescription> model_classes() { return kClasses; }

}  // namespace brontide::py
