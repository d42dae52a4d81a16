// The configuration classes: SourceParameters, PathParameters, SiteParameters,
// RecordParameters and their aggregate HfConfig. They convert and store their
// values, check only the path-duration code, and expose nothing back.
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

#include "objects.hpp"

namespace brontide::py {

namespace {

constexpr const char* kSourceParametersNames[] = {"corner_frequency_constant", "corner_frequency_alpha",
                                                  "rupture_velocity_fraction", "rupture_velocity_shallow",
                                                  "rupture_velocity_deep",     "rupture_velocity_sigma"};
constexpr Signature kSourceParametersSignature{"SourceParameters", "__new__", kSourceParametersNames, false};

PyObject* SourceParameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kSourceParametersSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    brontide::SourceParameters v{};
    float* fields[] = {&v.corner_frequency_constant, &v.corner_frequency_alpha, &v.rupture_velocity_fraction,
                       &v.rupture_velocity_shallow,  &v.rupture_velocity_deep,  &v.rupture_velocity_sigma};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      if (!noted(to_f32(a[i], *fields[i]), a.name(i))) return nullptr;
    }
    return new_instance<kSourceParameters>(type, std::move(v));
  });
}

constexpr const char* kPathParametersNames[] = {"rayset", "path_duration_model"};
constexpr Signature kPathParametersSignature{"PathParameters", "__new__", kPathParametersNames, false};

PyObject* PathParameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kPathParametersSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    brontide::PathParameters v;
    int32_t code = 0;
    if (!noted(to_i32_list(a[0], v.rayset), a.name(0))) return nullptr;
    if (!noted(to_i32(a[1], code), a.name(1))) return nullptr;
    const std::optional<brontide::PathDurationModel> model = brontide::path_duration_model_from_code(code);
    if (!model) {
      set_error(PyExc_ValueError, messages::unknown_path_duration_model(code));
      return nullptr;
    }
    v.path_duration_model = *model;
    return new_instance<kPathParameters>(type, std::move(v));
  });
}

constexpr const char* kSiteParametersNames[] = {"fmax_hz"};
constexpr Signature kSiteParametersSignature{"SiteParameters", "__new__", kSiteParametersNames, false};

PyObject* SiteParameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kSiteParametersSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    brontide::SiteParameters v{};
    if (!noted(to_f32(a[0], v.fmax_hz), a.name(0))) return nullptr;
    return new_instance<kSiteParameters>(type, std::move(v));
  });
}

constexpr const char* kRecordParametersNames[] = {"duration_s", "dt"};
constexpr Signature kRecordParametersSignature{"RecordParameters", "__new__", kRecordParametersNames, false};

PyObject* RecordParameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kRecordParametersSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    brontide::RecordParameters v{};
    if (!noted(to_f32(a[0], v.duration_s), a.name(0))) return nullptr;
    if (!noted(to_f32(a[1], v.dt), a.name(1))) return nullptr;
    return new_instance<kRecordParameters>(type, std::move(v));
  });
}

constexpr const char* kHfConfigNames[] = {"source", "path", "site", "record"};
constexpr Signature kHfConfigSignature{"HfConfig", "__new__", kHfConfigNames, false};

PyObject* HfConfig_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kHfConfigSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    brontide::HfConfig v{};
    const auto* source = to_instance<kSourceParameters>(a[0]);
    if (!noted(source != nullptr, a.name(0))) return nullptr;
    v.source = *source;
    const auto* path = to_instance<kPathParameters>(a[1]);
    if (!noted(path != nullptr, a.name(1))) return nullptr;
    v.path = *path;
    const auto* site = to_instance<kSiteParameters>(a[2]);
    if (!noted(site != nullptr, a.name(2))) return nullptr;
    v.site = *site;
    const auto* record = to_instance<kRecordParameters>(a[3]);
    if (!noted(record != nullptr, a.name(3))) return nullptr;
    v.record = *record;
    return new_instance<kHfConfig>(type, std::move(v));
  });
}

const ClassDescription kClasses[] = {
    {kSourceParameters, kSourceParametersSignature,
     "The earthquake source: how strong the high-frequency radiation is, and how fast the\nrupture travels.",
     SourceParameters_new, storage_of<kSourceParameters>()},
    {kPathParameters, kPathParametersSignature,
     "The path from source to site shared by every station: which rays, and how duration grows\nwith distance.",
     PathParameters_new, storage_of<kPathParameters>()},
    {kSiteParameters, kSiteParametersSignature,
     "The near-surface parameters shared by every station.\n\nQuarter-wavelength site amplification is always "
     "applied and is not a field here.",
     SiteParameters_new, storage_of<kSiteParameters>()},
    {kRecordParameters, kRecordParametersSignature, "The shape of the record to produce.", RecordParameters_new,
     storage_of<kRecordParameters>()},
    {kHfConfig, kHfConfigSignature,
     "Everything needed to simulate, with nothing about where the inputs came from.", HfConfig_new,
     storage_of<kHfConfig>()},
};

}  // namespace

std::span<const ClassDescription> parameter_classes() { return kClasses; }

}  // namespace brontide::py
