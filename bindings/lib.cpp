// The Python module _brontide, written directly on the CPython and NumPy C APIs.
//
// Sections, in file order:
//   1. errors      -- the internal-error class, C++ exceptions to Python, notes
//   2. binding     -- keyword/positional argument binding with fixed messages
//   3. conversions -- real, integer, sequence, instance and array arguments
//   4. objects     -- the nine classes' instance layout and type objects
//   5. classes     -- the constructors, properties and Simulator.run_stations
//   6. module      -- execution step and entry points
//
// Every call into the core runs inside a C++ try block: brontide::InternalError
// and any other std::exception become the internal-error class, std::bad_alloc
// becomes MemoryError. Python errors are only ever set while the GIL is held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <array>
#include <chrono>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "batch.hpp"
#include "core.hpp"
#include "input.hpp"
#include "messages.hpp"
#include "sim.hpp"

namespace {

// ============================================================================
// 1. errors
// ============================================================================

// A strong reference released when it goes out of scope.
class OwnedRef {
 public:
  explicit OwnedRef(PyObject* p) : p_(p) {}
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  ~OwnedRef() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_;
};

// The class raised for a broken internal invariant. It derives from
// BaseException only, so `except Exception` does not swallow it, and it is not
// an attribute of the module. Created on first use, kept for the process.
PyObject* internal_error_class() {
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc("_brontide.InternalError",
                                    "A broken internal invariant of _brontide; the argument is its message.",
                                    PyExc_BaseException, nullptr);
  }
  return cls;
}

void raise_internal_error(const char* message) {
  PyObject* cls = internal_error_class();
  if (cls == nullptr) return;  // the failure to create it is already set
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace");
  if (text == nullptr) return;
  // A single argument: the message.
  PyObject* args = PyTuple_Pack(1, text);
  Py_DECREF(text);
  if (args == nullptr) return;
  PyErr_SetObject(cls, args);
  Py_DECREF(args);
}

// Sets the Python error matching the exception being handled. Call only from a
// catch block, with the GIL held.
void raise_current_exception() noexcept {
  try {
    throw;
  } catch (const brontide::InternalError& e) {
    raise_internal_error(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    raise_internal_error("unknown C++ exception");
  }
}

void raise_exception_ptr(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    raise_current_exception();
  }
}

// Adds the note "while processing '{argument}'" to the exception being raised.
// The exception itself is left unchanged if the note cannot be added.
void add_argument_note(const char* argument) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  if (PyObject* note = PyUnicode_FromFormat("while processing '%s'", argument)) {
    PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
    Py_DECREF(note);
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  if (value != nullptr) {
    if (PyObject* note = PyUnicode_FromFormat("while processing '%s'", argument)) {
      PyObject* r = PyObject_CallMethod(value, "add_note", "O", note);
      if (r == nullptr) PyErr_Clear();
      Py_XDECREF(r);
      Py_DECREF(note);
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, traceback);
#endif
}

void raise_value_error(const std::string& message) { PyErr_SetString(PyExc_ValueError, message.c_str()); }

// The name Python shows for an object's class in conversion messages.
// Called only while no error is pending.
std::string type_name(PyObject* object) {
  std::string name;
  if (const OwnedRef qualname{PyType_GetQualName(Py_TYPE(object))}) {
    if (const char* s = PyUnicode_AsUTF8(qualname.get())) name = s;
  }
  if (name.empty()) {
    PyErr_Clear();
    name = Py_TYPE(object)->tp_name;
  }
  return name;
}

void raise_not_instance(PyObject* object, const char* expected) {
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_name(object).c_str(), expected);
  }
}

// ============================================================================
// 2. binding
// ============================================================================

// A callable's parameters: all keyword-only, or all positional-or-keyword. All
// are required and there are no catch-all parameters.
struct Signature {
  const char* display;  // "SiteParameters.__new__()"
  std::span<const char* const> names;
  bool positional;  // positional-or-keyword rather than keyword-only
};

constexpr std::size_t kMaxParameters = 14;

std::string quoted_list(std::span<const char* const> names) {
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// The bound arguments of one call, in parameter order. Holds a strong reference
// to each so that Python code run by a later conversion cannot free an earlier one.
class BoundArguments {
 public:
  explicit BoundArguments(const Signature& signature) : signature_(signature) {}
  BoundArguments(const BoundArguments&) = delete;
  BoundArguments& operator=(const BoundArguments&) = delete;
  ~BoundArguments() {
    for (PyObject* v : values_) Py_XDECREF(v);
  }

  // Binds args and kwargs; on failure sets the binding TypeError.
  bool bind(PyObject* args, PyObject* kwargs);

  PyObject* operator[](std::size_t i) const { return values_[i]; }
  const char* name(std::size_t i) const { return signature_.names[i]; }

 private:
  const Signature& signature_;
  std::array<PyObject*, kMaxParameters> values_{};
};

bool BoundArguments::bind(PyObject* args, PyObject* kwargs) {
  const std::size_t count = signature_.names.size();
  const Py_ssize_t accepted = signature_.positional ? static_cast<Py_ssize_t>(count) : 0;
  const Py_ssize_t given = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (given > accepted) {
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", signature_.display, accepted,
                 given, given == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < given; ++i) {
    PyObject* v = PyTuple_GET_ITEM(args, i);
    Py_INCREF(v);
    values_[static_cast<std::size_t>(i)] = v;
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::size_t index = count;
      if (PyUnicode_Check(key)) {
        for (std::size_t j = 0; j < count; ++j) {
          if (PyUnicode_CompareWithASCIIString(key, signature_.names[j]) == 0) {
            index = j;
            break;
          }
        }
      }
      if (index == count) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", signature_.display, key);
        return false;
      }
      if (values_[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", signature_.display,
                     signature_.names[index]);
        return false;
      }
      Py_INCREF(value);
      values_[index] = value;
    }
  }
  std::array<const char*, kMaxParameters> missing{};
  std::size_t n_missing = 0;
  for (std::size_t j = 0; j < count; ++j) {
    if (values_[j] == nullptr) missing[n_missing++] = signature_.names[j];
  }
  if (n_missing != 0) {
    const std::string list = quoted_list(std::span<const char* const>(missing.data(), n_missing));
    PyErr_Format(PyExc_TypeError, "%s missing %zu required %s argument%s: %s", signature_.display, n_missing,
                 signature_.positional ? "positional" : "keyword", n_missing == 1 ? "" : "s", list.c_str());
    return false;
  }
  return true;
}

// ============================================================================
// 3. conversions
// ============================================================================
// Each conversion reports failure with its own exception; the *_arg wrappers
// add the note naming the argument.

// Round to nearest single precision; magnitudes beyond the single-precision
// range become infinities. A double above FLT_MAX is handled explicitly: values
// below the midpoint between FLT_MAX and 2^128 round down to FLT_MAX, the
// midpoint itself and above round (to even) to infinity.
float round_to_f32(double x) {
  if (std::isfinite(x) && std::fabs(x) > static_cast<double>(FLT_MAX)) {
    constexpr double kMidpoint = 0x1.ffffffp+127;  // FLT_MAX + half an ulp
    const float magnitude = std::fabs(x) < kMidpoint ? FLT_MAX : std::numeric_limits<float>::infinity();
    return std::signbit(x) ? -magnitude : magnitude;
  }
  return static_cast<float>(x);
}

bool to_f64(PyObject* object, double& out) {
  const double v = PyFloat_AsDouble(object);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_f32(PyObject* object, float& out) {
  double v;
  if (!to_f64(object, v)) return false;
  out = round_to_f32(v);
  return true;
}

bool to_i32(PyObject* object, int32_t& out) {
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "integer out of range for a signed 32-bit integer");
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

// Iterates a sequence (but not a str), calling item(object) -> bool per item.
template <class ItemFn>
bool for_each_in_sequence(PyObject* object, ItemFn&& item) {
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a 'str' cannot be extracted as a sequence of items");
    return false;
  }
  if (!PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'Sequence'", type_name(object).c_str());
    return false;
  }
  // item() may throw (a failed allocation); the references are released either way.
  const OwnedRef iterator{PyObject_GetIter(object)};
  if (!iterator) return false;
  while (const OwnedRef v{PyIter_Next(iterator.get())}) {
    if (!item(v.get())) return false;
  }
  return !PyErr_Occurred();
}

bool to_i32_list(PyObject* object, std::vector<int32_t>& out) {
  std::vector<int32_t> values;
  if (!for_each_in_sequence(object, [&](PyObject* v) {
        int32_t x;
        if (!to_i32(v, x)) return false;
        values.push_back(x);
        return true;
      }))
    return false;
  out = std::move(values);
  return true;
}

// An ndarray (or subclass) with `ndim` dimensions and a dtype equivalent to
// `typenum` in native byte order; else the 'ndarray' TypeError.
PyArrayObject* to_array(PyObject* object, int ndim, int typenum) {
  if (PyArray_Check(object)) {
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) == ndim) {
      PyArray_Descr* wanted = PyArray_DescrFromType(typenum);
      if (wanted == nullptr) return nullptr;
      const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), wanted);
      Py_DECREF(wanted);
      if (equivalent) return array;
    }
  }
  raise_not_instance(object, "ndarray");
  return nullptr;
}

// A one-dimensional array's data as a contiguous, aligned run of elements.
bool is_contiguous_run(PyArrayObject* array) {
  if (PyArray_SIZE(array) == 0) return true;
  if (PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array)) return true;
  PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
  return false;
}

bool noted(bool ok, const char* argument) {
  if (!ok) add_argument_note(argument);
  return ok;
}

// ============================================================================
// 4. objects
// ============================================================================

template <class T>
struct Box {
  PyObject_HEAD
  T value;
};

template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<Box<T>*>(self)->value;
}

// Allocates an instance of `type` holding `value`; the value is moved in only
// once the object exists, so a failed allocation leaves nothing to destroy.
template <class T>
PyObject* new_instance(PyTypeObject* type, T&& value) {
  static_assert(std::is_nothrow_move_constructible_v<std::remove_cvref_t<T>>);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<Box<std::remove_cvref_t<T>>*>(self)->value) std::remove_cvref_t<T>(std::move(value));
  return self;
}

template <class T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  value_of<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// Runs the body of a constructor or method; a C++ exception escaping it
// becomes the matching Python exception.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

enum ClassId : int {
  kFaultSegment,
  kSlipModel,
  kVelocityModel1D,
  kSourceParameters,
  kPathParameters,
  kSiteParameters,
  kRecordParameters,
  kHfConfig,
  kSimulator,
  kClassCount
};

PyTypeObject* class_type(ClassId id);

// Instance conversion: a borrowed pointer to the contents of an instance of
// class `id`, or the instance TypeError.
template <class T>
const T* to_instance(PyObject* object, ClassId id, const char* class_name) {
  PyTypeObject* type = class_type(id);
  if (type == nullptr) return nullptr;
  if (Py_IS_TYPE(object, type)) return &value_of<T>(object);
  raise_not_instance(object, class_name);
  return nullptr;
}

// ============================================================================
// 5. classes
// ============================================================================

// ---------------------------------------------------------------- configuration

constexpr const char* kSourceParametersNames[] = {"corner_frequency_constant", "corner_frequency_alpha",
                                                  "rupture_velocity_fraction", "rupture_velocity_shallow",
                                                  "rupture_velocity_deep",     "rupture_velocity_sigma"};
constexpr Signature kSourceParametersSignature{"SourceParameters.__new__()", kSourceParametersNames, false};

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
    return new_instance(type, std::move(v));
  });
}

constexpr const char* kPathParametersNames[] = {"rayset", "path_duration_model"};
constexpr Signature kPathParametersSignature{"PathParameters.__new__()", kPathParametersNames, false};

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
      PyErr_Format(PyExc_ValueError, "path_duration_model %d is not one of 0, 1, 2, 11, 12", static_cast<int>(code));
      return nullptr;
    }
    v.path_duration_model = *model;
    return new_instance(type, std::move(v));
  });
}

constexpr const char* kSiteParametersNames[] = {"fmax_hz"};
constexpr Signature kSiteParametersSignature{"SiteParameters.__new__()", kSiteParametersNames, false};

PyObject* SiteParameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kSiteParametersSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    brontide::SiteParameters v{};
    if (!noted(to_f32(a[0], v.fmax_hz), a.name(0))) return nullptr;
    return new_instance(type, std::move(v));
  });
}

constexpr const char* kRecordParametersNames[] = {"duration_s", "dt"};
constexpr Signature kRecordParametersSignature{"RecordParameters.__new__()", kRecordParametersNames, false};

PyObject* RecordParameters_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kRecordParametersSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    brontide::RecordParameters v{};
    if (!noted(to_f32(a[0], v.duration_s), a.name(0))) return nullptr;
    if (!noted(to_f32(a[1], v.dt), a.name(1))) return nullptr;
    return new_instance(type, std::move(v));
  });
}

constexpr const char* kHfConfigNames[] = {"source", "path", "site", "record"};
constexpr Signature kHfConfigSignature{"HfConfig.__new__()", kHfConfigNames, false};

PyObject* HfConfig_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kHfConfigSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    brontide::HfConfig v{};
    const auto* source = to_instance<brontide::SourceParameters>(a[0], kSourceParameters, "SourceParameters");
    if (!noted(source != nullptr, a.name(0))) return nullptr;
    v.source = *source;
    const auto* path = to_instance<brontide::PathParameters>(a[1], kPathParameters, "PathParameters");
    if (!noted(path != nullptr, a.name(1))) return nullptr;
    v.path = *path;
    const auto* site = to_instance<brontide::SiteParameters>(a[2], kSiteParameters, "SiteParameters");
    if (!noted(site != nullptr, a.name(2))) return nullptr;
    v.site = *site;
    const auto* record = to_instance<brontide::RecordParameters>(a[3], kRecordParameters, "RecordParameters");
    if (!noted(record != nullptr, a.name(3))) return nullptr;
    v.record = *record;
    return new_instance(type, std::move(v));
  });
}

// ---------------------------------------------------------------- slip model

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
constexpr Signature kFaultSegmentSignature{"FaultSegment.__new__()", kFaultSegmentNames, false};
static_assert(std::size(kFaultSegmentNames) == kMaxParameters, "the longest parameter list sets kMaxParameters");

// A grid is read in place by index, whatever its memory layout.
brontide::GridView grid_view(PyArrayObject* array) {
  brontide::GridView g;
  g.data = PyArray_BYTES(array);
  g.rows = static_cast<uint64_t>(PyArray_DIM(array, 0));
  g.cols = static_cast<uint64_t>(PyArray_DIM(array, 1));
  g.row_stride = static_cast<int64_t>(PyArray_STRIDE(array, 0));
  g.col_stride = static_cast<int64_t>(PyArray_STRIDE(array, 1));
  return g;
}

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
      raise_value_error(segment.error());
      return nullptr;
    }
    return new_instance(type, std::move(segment).value());
  });
}

constexpr const char* kSlipModelNames[] = {"segments"};
constexpr Signature kSlipModelSignature{"SlipModel.__new__()", kSlipModelNames, true};

PyObject* SlipModel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kSlipModelSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    std::vector<brontide::SegmentGeometry> segments;
    const bool converted = for_each_in_sequence(a[0], [&](PyObject* item) {
      const auto* segment = to_instance<brontide::SegmentGeometry>(item, kFaultSegment, "FaultSegment");
      if (segment == nullptr) return false;
      segments.push_back(*segment);
      return true;
    });
    if (!noted(converted, a.name(0))) return nullptr;
    brontide::Expected<brontide::SlipModelData> model = brontide::build_slip_model(std::move(segments));
    if (!model) {
      raise_value_error(model.error());
      return nullptr;
    }
    return new_instance(type, std::move(model).value());
  });
}

PyObject* SlipModel_subfault_count(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(value_of<brontide::SlipModelData>(self).subfault_count);
}

PyGetSetDef SlipModel_getset[] = {
    {"subfault_count", SlipModel_subfault_count, nullptr, "Total subfaults across all segments", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------- velocity model

constexpr const char* kVelocityModelNames[] = {"thickness_km",     "vp_km_s",          "vsh_km_s",    "density_g_cm3",
                                               "quality_factor_p", "quality_factor_s", "vs_moho_km_s"};
constexpr Signature kVelocityModelSignature{"VelocityModel1D.__new__()", kVelocityModelNames, false};

using LayerList = std::vector<brontide::Layer>;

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
        raise_value_error(
            "every layer property must have one entry per layer. Got lengths " + brontide::format_lengths(lengths) +
            " for (thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, quality_factor_s)");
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
      raise_value_error(truncated.error());
      return nullptr;
    }
    return new_instance(type, std::move(truncated).value());
  });
}

PyObject* VelocityModel1D_layer_count(PyObject* self, void*) {
  return PyLong_FromSize_t(value_of<LayerList>(self).size());
}

PyGetSetDef VelocityModel1D_getset[] = {
    {"layer_count", VelocityModel1D_layer_count, nullptr, "Layers remaining after Moho truncation.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------- Simulator

constexpr const char* kSimulatorNames[] = {"config", "slip_model", "velocity_model"};
constexpr Signature kSimulatorSignature{"Simulator.__new__()", kSimulatorNames, true};

PyObject* Simulator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kSimulatorSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    const auto* config = to_instance<brontide::HfConfig>(a[0], kHfConfig, "HfConfig");
    if (!noted(config != nullptr, a.name(0))) return nullptr;
    const auto* slip_model = to_instance<brontide::SlipModelData>(a[1], kSlipModel, "SlipModel");
    if (!noted(slip_model != nullptr, a.name(1))) return nullptr;
    const auto* layers = to_instance<LayerList>(a[2], kVelocityModel1D, "VelocityModel1D");
    if (!noted(layers != nullptr, a.name(2))) return nullptr;
    brontide::Expected<brontide::SimulationState> state =
        brontide::prepare_simulation(*config, *slip_model, std::span<const brontide::Layer>(*layers));
    if (!state) {
      raise_value_error(state.error());
      return nullptr;
    }
    return new_instance(type, std::move(state).value());
  });
}

// Throws the internal error when the output of a batch cannot be a NumPy array:
// every extent, and the byte size counted over the non-empty extents (as NumPy
// counts it), must fit npy_intp. Returns the number of values.
uint64_t checked_output_size(uint64_t n_station, uint64_t n_time) {
  constexpr uint64_t kMaxIntp = static_cast<uint64_t>(NPY_MAX_INTP);
  uint64_t bytes = sizeof(float);
  for (uint64_t extent : {uint64_t{3}, n_station, n_time}) {
    if (extent > kMaxIntp || (extent != 0 && (__builtin_mul_overflow(bytes, extent, &bytes) || bytes > kMaxIntp))) {
      brontide::internal_error("the output of " + std::to_string(n_station) + " stations of " +
                               std::to_string(n_time) + " samples is too large to represent");
    }
  }
  return 3 * n_station * n_time;  // cannot overflow: bounded by bytes above
}

// Looks for interrupts between the stations of a batch that runs with the GIL
// released. At most every kInterval it takes the GIL back for a moment and lets
// the interpreter run pending signal handlers; a handler that raises (Ctrl-C
// raises KeyboardInterrupt) stops the batch with its exception set. Signal
// handlers run only in the main thread, so other threads never poll.
class InterruptPoll {
 public:
  static constexpr std::chrono::milliseconds kInterval{200};

  explicit InterruptPoll(PyThreadState* released) : released_(released) {}

  static bool keep_going(void* self) noexcept { return static_cast<InterruptPoll*>(self)->check(); }
  PyThreadState* thread_state() const { return released_; }

 private:
  bool check() noexcept {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return true;
    next_ = now + kInterval;
    PyEval_RestoreThread(released_);
    const bool ok = PyErr_CheckSignals() == 0;
    released_ = PyEval_SaveThread();
    return ok;
  }

  PyThreadState* released_;
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + kInterval;
};

// Whether the calling thread is the interpreter's main thread (GIL held).
// Returns -1 with an exception set when the threading module cannot tell.
int on_main_thread() {
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading == nullptr) return -1;
  PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
  PyObject* current = main != nullptr ? PyObject_CallMethod(threading, "current_thread", nullptr) : nullptr;
  const int result = current == nullptr ? -1 : current == main;
  Py_XDECREF(current);
  Py_XDECREF(main);
  Py_DECREF(threading);
  return result;
}

constexpr const char kRecordsCapsule[] = "_brontide.station_records";

void free_records(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, kRecordsCapsule)); }

constexpr const char* kRunStationsNames[] = {"latitude_deg", "longitude_deg", "station_seed", "kappa_s",
                                             "q_frequency_exponent"};
constexpr Signature kRunStationsSignature{"Simulator.run_stations()", kRunStationsNames, false};

PyObject* Simulator_run_stations(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kRunStationsSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    constexpr int kTypes[5] = {NPY_FLOAT32, NPY_FLOAT32, NPY_UINT64, NPY_FLOAT32, NPY_FLOAT32};
    std::array<PyArrayObject*, 5> arrays{};
    for (std::size_t i = 0; i < arrays.size(); ++i) {
      arrays[i] = to_array(a[i], 1, kTypes[i]);
      if (!noted(arrays[i] != nullptr, a.name(i))) return nullptr;
    }
    std::array<uint64_t, 5> lengths{};
    for (std::size_t i = 0; i < arrays.size(); ++i) {
      if (!is_contiguous_run(arrays[i])) return nullptr;
      lengths[i] = static_cast<uint64_t>(PyArray_DIM(arrays[i], 0));
    }
    // Every array must describe the same stations: with shorter arrays the
    // stations past their end would come back as silent all-zero rows.
    for (uint64_t n : lengths) {
      if (n != lengths[0]) {
        raise_value_error(
            "latitude_deg, longitude_deg, station_seed, kappa_s and q_frequency_exponent must have one entry per "
            "station; got lengths " +
            brontide::format_lengths(lengths));
        return nullptr;
      }
    }
    const uint64_t n_station = lengths[0];
    auto floats = [&](std::size_t i) {
      return std::span<const float>(static_cast<const float*>(PyArray_DATA(arrays[i])), n_station);
    };
    const std::span<const uint64_t> seeds(static_cast<const uint64_t*>(PyArray_DATA(arrays[2])), n_station);
    const brontide::StationRequests requests{floats(0), floats(1), seeds, floats(3), floats(4)};
    const brontide::SimulationState& state = value_of<brontide::SimulationState>(self);
    // Read once, here, with the GIL held: nothing below touches the environment,
    // which other Python threads may change while the batch runs.
    const brontide::StreamMode mode = brontide::environment_stream_mode();
    const int main_thread = on_main_thread();
    if (main_thread < 0) return nullptr;

    float* out = nullptr;
    brontide::BatchStatus status = brontide::BatchStatus::completed;
    std::exception_ptr failure;
    InterruptPoll poll(PyEval_SaveThread());
    try {
      const uint64_t n_values = checked_output_size(n_station, state.n_time);
      // At least one element, so that the buffer exists even for an empty result.
      out = static_cast<float*>(std::calloc(n_values != 0 ? n_values : 1, sizeof(float)));
      if (out == nullptr) throw std::bad_alloc();
      brontide::BatchControl control;
      if (main_thread != 0) {
        control.poll = &InterruptPoll::keep_going;
        control.poll_context = &poll;
      }
      status = brontide::simulate_stations(state, requests, mode, std::span<float>(out, n_values), control);
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(poll.thread_state());
    if (failure || status != brontide::BatchStatus::completed) {
      std::free(out);
      if (failure) raise_exception_ptr(failure);
      return nullptr;  // a signal handler raised: its exception is set
    }

    // The array owns the buffer through its base object; no copy is made.
    PyObject* capsule = PyCapsule_New(out, kRecordsCapsule, free_records);
    if (capsule == nullptr) {
      std::free(out);
      return nullptr;
    }
    npy_intp dims[3] = {3, static_cast<npy_intp>(n_station), static_cast<npy_intp>(state.n_time)};
    PyObject* array = PyArray_SimpleNewFromData(3, dims, NPY_FLOAT32, out);
    if (array == nullptr) {
      Py_DECREF(capsule);
      return nullptr;
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {  // steals capsule
      Py_DECREF(array);
      return nullptr;
    }
    return array;
  });
}

PyMethodDef Simulator_methods[] = {
    {"run_stations", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Simulator_run_stations)),
     METH_VARARGS | METH_KEYWORDS,
     "run_stations($self, *, latitude_deg, longitude_deg, station_seed, kappa_s, q_frequency_exponent)\n--\n\n"
     "Simulate a batch of stations.\n\nReturns acceleration in cm/s^2, shaped `(3, n_station, n_time)` with "
     "components\nordered 090/000/vertical."},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------- type objects

// Raw class docstrings: signature line, "--", blank line, description.
constexpr const char kFaultSegmentDoc[] =
    "FaultSegment(*, longitude_deg, latitude_deg, strike_deg, dip_deg, rake_deg, top_depth_km, "
    "subfault_length_km, subfault_width_km, hypocentre_along_strike_km, hypocentre_down_dip_km, slip, "
    "rise_time_s, rupture_time_s, stress_drop_bars)\n--\n\nOne fault segment: geometry plus the four subfault "
    "grids.\n\nGrids are `(down_dip, along_strike)` for `slip`/`rise`/`trup`/`stress_drop_bars` and the\nrow order "
    "the `.stoch` format itself uses.";
constexpr const char kSlipModelDoc[] =
    "SlipModel(segments)\n--\n\nA whole slip model: one or more [`PyFaultSegment`].";
constexpr const char kVelocityModel1DDoc[] =
    "VelocityModel1D(*, thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, quality_factor_s, "
    "vs_moho_km_s)\n--\n\nThe 1-D velocity model, already truncated at the Moho.";
constexpr const char kSourceParametersDoc[] =
    "SourceParameters(*, corner_frequency_constant, corner_frequency_alpha, rupture_velocity_fraction, "
    "rupture_velocity_shallow, rupture_velocity_deep, rupture_velocity_sigma)\n--\n\nThe earthquake source: how "
    "strong the high-frequency radiation is, and how fast the\nrupture travels.";
constexpr const char kPathParametersDoc[] =
    "PathParameters(*, rayset, path_duration_model)\n--\n\nThe path from source to site shared by every station: "
    "which rays, and how duration grows\nwith distance.";
constexpr const char kSiteParametersDoc[] =
    "SiteParameters(*, fmax_hz)\n--\n\nThe near-surface parameters shared by every station.\n\nQuarter-wavelength "
    "site amplification is always applied and is not a field here.";
constexpr const char kRecordParametersDoc[] =
    "RecordParameters(*, duration_s, dt)\n--\n\nThe shape of the record to produce.";
constexpr const char kHfConfigDoc[] =
    "HfConfig(*, source, path, site, record)\n--\n\nEverything needed to simulate, with nothing about where the "
    "inputs came from.";
constexpr const char kSimulatorDoc[] =
    "Simulator(config, slip_model, velocity_model)\n--\n\nA configured simulation, ready to run stations "
    "against.\n\nBuilt once per source; the station-independent work \u2014 the air layer, the slip-model\n"
    "normalisation, the moment scaling \u2014 happens here rather than per station.\n\n# Threads, not "
    "processes\n\n`run_stations` releases the GIL and takes `&self`, so one of these can be shared across a\n"
    "**dask thread pool**. It is deliberately not picklable: `dask.distributed` would need to\nsend it between "
    "processes, and a silent re-normalisation on the far side is a worse\nfailure than a loud one here.";

// Not subclassable (no BASETYPE), no __dict__, no weak references, and the
// class itself cannot be modified.
constexpr unsigned int kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

template <class T>
void* slot_fn(T* f) {
  return reinterpret_cast<void*>(f);
}

template <class T, std::size_t N>
PyType_Spec make_spec(const char* qualified_name, PyType_Slot (&slots)[N]) {
  return PyType_Spec{qualified_name, static_cast<int>(sizeof(Box<T>)), 0, kTypeFlags, slots};
}

// Argument order of the slot tables: new, dealloc, doc, then getset/methods.
PyType_Slot FaultSegment_slots[] = {{Py_tp_new, slot_fn(FaultSegment_new)},
                                    {Py_tp_dealloc, slot_fn(dealloc<brontide::SegmentGeometry>)},
                                    {Py_tp_doc, const_cast<char*>(kFaultSegmentDoc)},
                                    {0, nullptr}};
PyType_Slot SlipModel_slots[] = {{Py_tp_new, slot_fn(SlipModel_new)},
                                 {Py_tp_dealloc, slot_fn(dealloc<brontide::SlipModelData>)},
                                 {Py_tp_doc, const_cast<char*>(kSlipModelDoc)},
                                 {Py_tp_getset, SlipModel_getset},
                                 {0, nullptr}};
PyType_Slot VelocityModel1D_slots[] = {{Py_tp_new, slot_fn(VelocityModel1D_new)},
                                       {Py_tp_dealloc, slot_fn(dealloc<LayerList>)},
                                       {Py_tp_doc, const_cast<char*>(kVelocityModel1DDoc)},
                                       {Py_tp_getset, VelocityModel1D_getset},
                                       {0, nullptr}};
PyType_Slot SourceParameters_slots[] = {{Py_tp_new, slot_fn(SourceParameters_new)},
                                        {Py_tp_dealloc, slot_fn(dealloc<brontide::SourceParameters>)},
                                        {Py_tp_doc, const_cast<char*>(kSourceParametersDoc)},
                                        {0, nullptr}};
PyType_Slot PathParameters_slots[] = {{Py_tp_new, slot_fn(PathParameters_new)},
                                      {Py_tp_dealloc, slot_fn(dealloc<brontide::PathParameters>)},
                                      {Py_tp_doc, const_cast<char*>(kPathParametersDoc)},
                                      {0, nullptr}};
PyType_Slot SiteParameters_slots[] = {{Py_tp_new, slot_fn(SiteParameters_new)},
                                      {Py_tp_dealloc, slot_fn(dealloc<brontide::SiteParameters>)},
                                      {Py_tp_doc, const_cast<char*>(kSiteParametersDoc)},
                                      {0, nullptr}};
PyType_Slot RecordParameters_slots[] = {{Py_tp_new, slot_fn(RecordParameters_new)},
                                        {Py_tp_dealloc, slot_fn(dealloc<brontide::RecordParameters>)},
                                        {Py_tp_doc, const_cast<char*>(kRecordParametersDoc)},
                                        {0, nullptr}};
PyType_Slot HfConfig_slots[] = {{Py_tp_new, slot_fn(HfConfig_new)},
                                {Py_tp_dealloc, slot_fn(dealloc<brontide::HfConfig>)},
                                {Py_tp_doc, const_cast<char*>(kHfConfigDoc)},
                                {0, nullptr}};
PyType_Slot Simulator_slots[] = {{Py_tp_new, slot_fn(Simulator_new)},
                                 {Py_tp_dealloc, slot_fn(dealloc<brontide::SimulationState>)},
                                 {Py_tp_doc, const_cast<char*>(kSimulatorDoc)},
                                 {Py_tp_methods, Simulator_methods},
                                 {0, nullptr}};

struct ClassInfo {
  const char* name;
  PyType_Spec spec;
};

// In registration order, which is also the order of __all__.
ClassInfo classes[kClassCount] = {
    {"FaultSegment", make_spec<brontide::SegmentGeometry>("builtins.FaultSegment", FaultSegment_slots)},
    {"SlipModel", make_spec<brontide::SlipModelData>("builtins.SlipModel", SlipModel_slots)},
    {"VelocityModel1D", make_spec<LayerList>("builtins.VelocityModel1D", VelocityModel1D_slots)},
    {"SourceParameters", make_spec<brontide::SourceParameters>("builtins.SourceParameters", SourceParameters_slots)},
    {"PathParameters", make_spec<brontide::PathParameters>("builtins.PathParameters", PathParameters_slots)},
    {"SiteParameters", make_spec<brontide::SiteParameters>("builtins.SiteParameters", SiteParameters_slots)},
    {"RecordParameters", make_spec<brontide::RecordParameters>("builtins.RecordParameters", RecordParameters_slots)},
    {"HfConfig", make_spec<brontide::HfConfig>("builtins.HfConfig", HfConfig_slots)},
    {"Simulator", make_spec<brontide::SimulationState>("builtins.Simulator", Simulator_slots)},
};

// Each type object is created once per process, the first time it is needed,
// and kept for the rest of the process (the GIL serialises the creation).
PyTypeObject* class_type(ClassId id) {
  static PyTypeObject* types[kClassCount] = {};
  if (types[id] == nullptr) {
    types[id] = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&classes[id].spec));
  }
  return types[id];
}

// ============================================================================
// 6. module
// ============================================================================

int module_exec(PyObject* module) {
  if (PyArray_ImportNumPyAPI() < 0) return -1;
  PyObject* dict = PyModule_GetDict(module);
  if (dict == nullptr) return -1;
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    PyObject* list = PyList_New(0);
    if (list == nullptr) return -1;
    const int set = PyDict_SetItemString(dict, "__all__", list);
    Py_DECREF(list);
    if (set < 0) return -1;
    all = list;  // now kept alive by the module's dict
  }
  for (int id = 0; id < kClassCount; ++id) {
    PyTypeObject* type = class_type(static_cast<ClassId>(id));
    if (type == nullptr) return -1;
    if (PyModule_AddObjectRef(module, classes[id].name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
    PyObject* name = PyUnicode_FromString(classes[id].name);
    if (name == nullptr) return -1;
    const int appended = PyList_Check(all) ? PyList_Append(all, name) : -1;
    Py_DECREF(name);
    if (appended < 0) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "_brontide.__all__ is not a list");
      return -1;
    }
  }
  return 0;
}

// The class objects are created once per process and shared, so the module
// refuses to load into a second interpreter rather than share them across
// interpreters.
PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
                                   {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
                                   {0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_brontide",   // m_name
    "",            // m_doc
    0,             // m_size: no per-module state
    nullptr,       // m_methods
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

#if PY_VERSION_HEX >= 0x030F0000
// The same module described by slots alone, for interpreters that look for the
// export hook before PyInit.
PyModuleDef_Slot export_slots[] = {{Py_mod_name, const_cast<char*>("_brontide")},
                                   {Py_mod_doc, const_cast<char*>("")},
                                   {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
                                   {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
                                   {0, nullptr}};
#endif

}  // namespace

PyMODINIT_FUNC PyInit__brontide(void) { return PyModuleDef_Init(&module_def); }

#if PY_VERSION_HEX >= 0x030F0000
PyMODEXPORT_FUNC PyModExport__brontide(void) { return export_slots; }
#endif
