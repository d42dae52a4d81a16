/*
 * Converts Python arguments into the core's values. Numbers go through the interpreter's float and
 * __index__ protocols and are range-checked. Sequences are converted item by item into a temporary
 * vector that replaces the output only on success. NumPy arrays are checked for dimension count,
 * dtype and layout before they are read in place. On failure each function sets a Python exception
 * and returns false or null without writing its output. raise_not_instance supplies the shared
 * wrong-class TypeError.
 */
#include "conversions.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

namespace brontide::py {

// A double above FLT_MAX is handled explicitly (the plain conversion is
// undefined there): values below the midpoint between FLT_MAX and 2^128 round
// down to FLT_MAX, the midpoint itself and above round (to even) to infinity.
float round_to_f32(double x) {
  // Infinities and NaN fail isfinite and take the plain cast, which is defined for them. For
  // example, x = 2^128 is at or above kMidpoint and becomes infinity.
  if (std::isfinite(x) && std::fabs(x) > static_cast<double>(FLT_MAX)) {
    constexpr double kMidpoint = 0x1.ffffffp+127;  // FLT_MAX + half an ulp
    const float magnitude = std::fabs(x) < kMidpoint ? FLT_MAX : std::numeric_limits<float>::infinity();
    return std::signbit(x) ? -magnitude : magnitude;
  }
  return static_cast<float>(x);
}

bool to_f64(PyObject* object, double& out) {
  const double v = PyFloat_AsDouble(object);
  // -1.0 is also a valid result, so it counts as an error only when an exception is pending.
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
  // PyNumber_Index accepts ints and objects with __index__, and rejects floats with a TypeError.
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) return false;
  int overflow = 0;
  // Overflow beyond long long is flagged rather than raised, so it gets the same OverflowError as
  // a value outside int32. For example, 2**31 converts here but exceeds INT32_MAX.
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
    set_error(PyExc_OverflowError, messages::out_of_int32_range());
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

std::string type_name(PyObject* object) {
  std::string name;
  // The qualified name is used when available. If it cannot be obtained or is empty, the pending
  // error is cleared and tp_name is used instead.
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
    set_error(PyExc_TypeError, messages::none_is_not_an_instance(expected));
  } else {
    set_error(PyExc_TypeError, messages::not_an_instance(type_name(object), expected));
  }
}

bool to_i32_list(PyObject* object, std::vector<int32_t>& out) {
  std::vector<int32_t> values;
  if (!for_each_in_sequence(object, [&](PyObject* v) {
        int32_t x;
        // Stops at the first item that fails; its exception is already set.
        if (!to_i32(v, x)) return false;
        values.push_back(x);
        return true;
      }))
    return false;
  // Assigned only after every item has converted, so out is unchanged on failure.
  out = std::move(values);
  return true;
}

PyArrayObject* to_array(PyObject* object, int ndim, int typenum) {
  // Subclasses pass PyArray_Check. A wrong dimension count or a non-equivalent dtype falls through
  // to the same 'ndarray' TypeError as a non-array.
  if (PyArray_Check(object)) {
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) == ndim) {
      // PyArray_DescrFromType returns a new reference, released right after the comparison.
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

bool is_contiguous_run(PyArrayObject* array) {
  // An empty array has no elements to read, so its layout is not checked.
  if (PyArray_SIZE(array) == 0) return true;
  if (PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array)) return true;
  set_error(PyExc_TypeError, messages::array_not_contiguous());
  return false;
}

// Keeps the byte strides exactly as NumPy reports them, so indexing works for any layout. The
// array must be two-dimensional, and the data stays owned by the array.
brontide::GridView grid_view(PyArrayObject* array) {
  brontide::GridView g;
  g.data = PyArray_BYTES(array);
  g.rows = static_cast<uint64_t>(PyArray_DIM(array, 0));
  g.cols = static_cast<uint64_t>(PyArray_DIM(array, 1));
  g.row_stride = static_cast<int64_t>(PyArray_STRIDE(array, 0));
  g.col_stride = static_cast<int64_t>(PyArray_STRIDE(array, 1));
  return g;
}

}  // namespace brontide::py
