// Conversions of Python arguments to the core's values: reals, 32-bit integers,
// sequences, NumPy arrays, and the TypeError for an object of the wrong class.
// Each conversion reports failure with its own exception and returns false (or
// null); the caller adds the note naming the argument (arguments.hpp).
#pragma once

#include "numpy_api.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "errors.hpp"
#include "input.hpp"
#include "messages.hpp"

namespace brontide::py {

// Round to nearest single precision; magnitudes beyond the single-precision
// range become infinities.
float round_to_f32(double x);

// Real to f64 / f32: anything the interpreter's float conversion accepts.
bool to_f64(PyObject* object, double& out);
bool to_f32(PyObject* object, float& out);
// Anything with __index__, within the signed 32-bit range (else OverflowError).
bool to_i32(PyObject* object, int32_t& out);

// The name Python shows for an object's class in conversion messages.
// Called only while no error is pending.
std::string type_name(PyObject* object);

// The TypeError "'{type}' object is not an instance of '{expected}'" (or the
// form for None).
void raise_not_instance(PyObject* object, const char* expected);

// Iterates a sequence (but not a str), calling item(object) -> bool per item.
template <class ItemFn>
bool for_each_in_sequence(PyObject* object, ItemFn&& item) {
  if (PyUnicode_Check(object)) {
    set_error(PyExc_TypeError, messages::str_is_not_a_sequence());
    return false;
  }
  if (!PySequence_Check(object)) {
    set_error(PyExc_TypeError, messages::not_an_instance(type_name(object), "Sequence"));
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

bool to_i32_list(PyObject* object, std::vector<int32_t>& out);

// An ndarray (or subclass) with `ndim` dimensions and a dtype equivalent to
// `typenum` in native byte order; else the 'ndarray' TypeError. Borrowed.
PyArrayObject* to_array(PyObject* object, int ndim, int typenum);

// A one-dimensional array's data as a contiguous, aligned run of elements;
// else the TypeError for arrays that cannot be read in place.
bool is_contiguous_run(PyArrayObject* array);

// A two-dimensional float32 array read in place by index, whatever its memory layout.
brontide::GridView grid_view(PyArrayObject* array);

}  // namespace brontide::py
