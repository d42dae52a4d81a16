// The Python module brontide._measures, written directly on the CPython and
// NumPy C APIs: thin entry points over the kernels in src/measures.
//
// The package layer (brontide.measures) shapes, converts and checks every
// input; this module still checks what it relies on (array types, shapes,
// finite positive steps and periods) so a direct call cannot read out of
// bounds. Every entry point: parse -> check arrays with the GIL held ->
// allocate the output -> release the GIL around the C++ call only -> carry a
// C++ exception out and raise it once the GIL is back.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "oscillator.hpp"
#include "pool.hpp"
#include "series.hpp"
#include "spectra.hpp"

namespace {

namespace bm = brontide::measures;

// ---------------------------------------------------------------------------
// arrays
// ---------------------------------------------------------------------------

// Sets a Python error with a printf-formatted message (PyErr_Format has no
// floating-point conversions).
__attribute__((format(printf, 2, 3))) void set_error(PyObject* type, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  PyErr_SetString(type, buffer);
}

// A float64, C-contiguous, aligned array of `ndim` dimensions in the machine's
// byte order, or a TypeError naming the argument. (PyArray_TYPE is NPY_DOUBLE
// for '>f8' too; read as native doubles its bytes are other numbers.)
bool check_f64(PyObject* obj, int ndim, const char* name) {
  if (!PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be a numpy.ndarray, not %.200s", name, Py_TYPE(obj)->tp_name);
    return false;
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_TYPE(arr) != NPY_DOUBLE || PyArray_NDIM(arr) != ndim ||
      !PyArray_CHKFLAGS(arr, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)) {
    set_error(PyExc_TypeError, "%s must be a C-contiguous float64 array of %d dimension(s)", name, ndim);
    return false;
  }
  if (!PyArray_ISNOTSWAPPED(arr)) {
    set_error(PyExc_TypeError,
              "%s must be a C-contiguous float64 array of %d dimension(s) in the machine's byte order, got a "
              "byte-swapped one (convert it with numpy.ascontiguousarray(x, dtype=numpy.float64))",
              name, ndim);
    return false;
  }
  return true;
}

std::span<const double> flat(PyObject* obj) {
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  return {static_cast<const double*>(PyArray_DATA(arr)), static_cast<std::size_t>(PyArray_SIZE(arr))};
}

std::span<const float> flat_f32(PyObject* obj) {
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  return {static_cast<const float*>(PyArray_DATA(arr)), static_cast<std::size_t>(PyArray_SIZE(arr))};
}

// check_f64 for float32 arrays.
bool check_f32(PyObject* obj, int ndim, const char* name) {
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_TYPE(arr) != NPY_FLOAT || PyArray_NDIM(arr) != ndim ||
      !PyArray_CHKFLAGS(arr, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED) || !PyArray_ISNOTSWAPPED(arr)) {
    set_error(PyExc_TypeError, "%s must be a C-contiguous float32 array of %d dimension(s) in the machine's byte order",
              name, ndim);
    return false;
  }
  return true;
}

npy_intp dim(PyObject* obj, int i) { return PyArray_DIM(reinterpret_cast<PyArrayObject*>(obj), i); }

PyObject* new_f64(std::initializer_list<npy_intp> shape) {
  std::vector<npy_intp> dims(shape);
  return PyArray_ZEROS(static_cast<int>(dims.size()), dims.data(), NPY_DOUBLE, 0);
}

std::span<double> flat_out(PyObject* obj) {
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  return {static_cast<double*>(PyArray_DATA(arr)), static_cast<std::size_t>(PyArray_SIZE(arr))};
}

bool check_positive(double value, const char* name) {
  if (!(std::isfinite(value) && value > 0.0)) {
    set_error(PyExc_ValueError, "%s must be finite and positive, got %g", name, value);
    return false;
  }
  return true;
}

bool check_all_positive(PyObject* obj, const char* name) {
  const auto values = flat(obj);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!(std::isfinite(values[i]) && values[i] > 0.0)) {
      set_error(PyExc_ValueError, "%s[%zu] must be finite and positive, got %g", name, i, values[i]);
      return false;
    }
  }
  return true;
}

bool check_damping(double zeta) {
  if (!(zeta >= 0.0 && zeta < 1.0)) {
    set_error(PyExc_ValueError, "damping must be in [0, 1), got %g", zeta);
    return false;
  }
  return true;
}

bool check_threads(int threads) {
  if (threads < 1) {
    set_error(PyExc_ValueError, "threads must be at least 1, got %d", threads);
    return false;
  }
  return true;
}

// Runs fn with the GIL released; a C++ exception becomes a Python error once
// the GIL is back. Returns false when an error is set.
template <class Fn>
bool run_released(Fn fn) {
  enum class Failure { none, memory, other } failure = Failure::none;
  std::string message;
  Py_BEGIN_ALLOW_THREADS
  try {
    fn();
  } catch (const std::bad_alloc&) {
    failure = Failure::memory;
  } catch (const std::exception& e) {
    failure = Failure::other;
    message = e.what();
  } catch (...) {
    failure = Failure::other;
    message = "unknown C++ exception";
  }
  Py_END_ALLOW_THREADS
  if (failure == Failure::memory) {
    PyErr_NoMemory();
    return false;
  }
  if (failure == Failure::other) {
    set_error(PyExc_RuntimeError, "brontide._measures: %s", message.c_str());
    return false;
  }
  return true;
}

// Returns `out` on success, releases it and returns nullptr on failure.
PyObject* finish(PyObject* out, bool ok) {
  if (!ok) {
    Py_XDECREF(out);
    return nullptr;
  }
  return out;
}

// ---------------------------------------------------------------------------
// entry points
// ---------------------------------------------------------------------------

PyObject* py_psa(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"acc", "dt", "periods", "damping", "threads", nullptr};
  PyObject *acc, *periods;
  double dt, zeta;
  int threads;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OdOdi:psa", const_cast<char**>(kw), &acc, &dt, &periods, &zeta,
                                   &threads))
    return nullptr;
  if (!check_f64(acc, 2, "acc") || !check_f64(periods, 1, "periods") || !check_positive(dt, "dt") ||
      !check_all_positive(periods, "periods") || !check_damping(zeta) || !check_threads(threads))
    return nullptr;
  const npy_intp n = dim(acc, 0), nt = dim(acc, 1), np_ = dim(periods, 0);
  PyObject* out = new_f64({n, np_});
  if (out == nullptr) return nullptr;
  const auto a = flat(acc);
  const auto t = flat(periods);
  const auto o = flat_out(out);
  const auto len = static_cast<std::size_t>(nt), width = static_cast<std::size_t>(np_);
  const bool ok = run_released([&] {
    bm::parallel_for(
        static_cast<std::size_t>(n), static_cast<std::size_t>(threads), [&] { return bm::SpectraScratch(len); },
        [&](std::size_t r, bm::SpectraScratch& scratch) {
          bm::psa_band_limited(a.subspan(r * len, len), dt, t, zeta, scratch, o.subspan(r * width, width));
        });
  });
  return finish(out, ok);
}

PyObject* py_rotd(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"a",       "b",       "dt",           "periods", "percentiles", "angles",
                             "damping", "threads", "band_limited", nullptr};
  PyObject *acc_a, *acc_b, *periods, *percentiles, *angles;
  double dt, zeta;
  int threads;
  int band_limited = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOdOOOdi|p:rotd", const_cast<char**>(kw), &acc_a, &acc_b, &dt,
                                   &periods, &percentiles, &angles, &zeta, &threads, &band_limited))
    return nullptr;
  // a and b: both float64, or both float32 (single-precision records go to the
  // resampling's single-precision transforms as they are, no float64 copy).
  const bool single = PyArray_Check(acc_a) && PyArray_Check(acc_b) &&
                      PyArray_TYPE(reinterpret_cast<PyArrayObject*>(acc_a)) == NPY_FLOAT &&
                      PyArray_TYPE(reinterpret_cast<PyArrayObject*>(acc_b)) == NPY_FLOAT;
  const auto check_records = [&](PyObject* obj, const char* name) {
    return single ? check_f32(obj, 2, name) : check_f64(obj, 2, name);
  };
  if (!check_records(acc_a, "a") || !check_records(acc_b, "b") || !check_f64(periods, 1, "periods") ||
      !check_f64(percentiles, 1, "percentiles") || !check_f64(angles, 1, "angles") || !check_positive(dt, "dt") ||
      !check_all_positive(periods, "periods") || !check_damping(zeta) || !check_threads(threads))
    return nullptr;
  if (dim(acc_a, 0) != dim(acc_b, 0) || dim(acc_a, 1) != dim(acc_b, 1)) {
    set_error(PyExc_ValueError, "a and b must have the same shape, got (%zd, %zd) and (%zd, %zd)", dim(acc_a, 0),
                 dim(acc_a, 1), dim(acc_b, 0), dim(acc_b, 1));
    return nullptr;
  }
  if (dim(angles, 0) < 1) {
    PyErr_SetString(PyExc_ValueError, "angles must hold at least one angle");
    return nullptr;
  }
  for (const double q : flat(percentiles)) {
    if (!(q >= 0.0 && q <= 100.0)) {
      set_error(PyExc_ValueError, "percentiles must be in [0, 100], got %g", q);
      return nullptr;
    }
  }
  for (const double th : flat(angles)) {
    if (!std::isfinite(th)) {
      set_error(PyExc_ValueError, "angles must be finite, got %g", th);
      return nullptr;
    }
  }
  const npy_intp n = dim(acc_a, 0), nt = dim(acc_a, 1), np_ = dim(periods, 0), nq = dim(percentiles, 0);
  PyObject* out = new_f64({n, nq, np_});
  if (out == nullptr) return nullptr;
  const auto t = flat(periods), q = flat(percentiles), th = flat(angles);
  const auto o = flat_out(out);
  const auto len = static_cast<std::size_t>(nt), width = static_cast<std::size_t>(nq * np_);
  const auto run = [&](auto a, auto b) {
    return run_released([&] {
      bm::parallel_for(
          static_cast<std::size_t>(n), static_cast<std::size_t>(threads), [&] { return bm::SpectraScratch(len); },
          [&](std::size_t r, bm::SpectraScratch& scratch) {
            bm::rotd_band_limited(a.subspan(r * len, len), b.subspan(r * len, len), dt, t, q, th, zeta, scratch,
                                  o.subspan(r * width, width));
          });
    });
  };
  if (!band_limited) {
    // The record as it is: the exact recursion for acceleration linear between samples, at every period.
    if (single) {
      PyErr_SetString(PyExc_TypeError, "rotd without band limiting takes float64 records");
      Py_DECREF(out);
      return nullptr;
    }
    const auto a = flat(acc_a), b = flat(acc_b);
    const bool ok = run_released([&] {
      bm::parallel_for(
          static_cast<std::size_t>(n), static_cast<std::size_t>(threads), [] { return bm::RotdScratch(); },
          [&](std::size_t r, bm::RotdScratch& scratch) {
            bm::rotd_record(a.subspan(r * len, len), b.subspan(r * len, len), dt, t, q, th, zeta, scratch,
                            o.subspan(r * width, width));
          });
    });
    return finish(out, ok);
  }
  const bool ok = single ? run(flat_f32(acc_a), flat_f32(acc_b)) : run(flat(acc_a), flat(acc_b));
  return finish(out, ok);
}

PyObject* py_peaks(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"acc", "dt", "threads", nullptr};
  PyObject* acc;
  double dt;
  int threads;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Odi:peaks", const_cast<char**>(kw), &acc, &dt, &threads))
    return nullptr;
  if (!check_f64(acc, 2, "acc") || !check_positive(dt, "dt") || !check_threads(threads)) return nullptr;
  const npy_intp n = dim(acc, 0), nt = dim(acc, 1);
  PyObject* out = new_f64({n, 2});
  if (out == nullptr) return nullptr;
  const auto a = flat(acc);
  const auto o = flat_out(out);
  const auto len = static_cast<std::size_t>(nt);
  const bool ok = run_released([&] {
    bm::parallel_for(
        static_cast<std::size_t>(n), static_cast<std::size_t>(threads), [] { return 0; },
        [&](std::size_t r, int&) {
          o[2 * r] = bm::peak_abs(a.subspan(r * len, len));
          o[2 * r + 1] = bm::peak_velocity(a.subspan(r * len, len), dt);
        });
  });
  return finish(out, ok);
}

PyObject* py_husid(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"acc", "dt", "fractions", "threads", nullptr};
  PyObject *acc, *fractions;
  double dt;
  int threads;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OdOi:husid", const_cast<char**>(kw), &acc, &dt, &fractions,
                                   &threads))
    return nullptr;
  if (!check_f64(acc, 2, "acc") || !check_f64(fractions, 1, "fractions") || !check_positive(dt, "dt") ||
      !check_threads(threads))
    return nullptr;
  for (const double f : flat(fractions)) {
    if (!(f >= 0.0 && f <= 1.0)) {
      set_error(PyExc_ValueError, "fractions must be in [0, 1], got %g", f);
      return nullptr;
    }
  }
  const npy_intp n = dim(acc, 0), nt = dim(acc, 1), nf = dim(fractions, 0);
  PyObject* out = new_f64({n, nf + 1});
  if (out == nullptr) return nullptr;
  const auto a = flat(acc), f = flat(fractions);
  const auto o = flat_out(out);
  const auto len = static_cast<std::size_t>(nt), width = static_cast<std::size_t>(nf + 1);
  const bool ok = run_released([&] {
    bm::parallel_for(
        static_cast<std::size_t>(n), static_cast<std::size_t>(threads), [] { return 0; },
        [&](std::size_t r, int&) { bm::husid(a.subspan(r * len, len), dt, f, o.subspan(r * width, width)); });
  });
  return finish(out, ok);
}

PyObject* py_konno_ohmachi(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"frequencies", "amplitudes", "centres", "bandwidth", "threads", nullptr};
  PyObject *freqs, *amps, *centres;
  double bandwidth;
  int threads;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOdi:konno_ohmachi", const_cast<char**>(kw), &freqs, &amps,
                                   &centres, &bandwidth, &threads))
    return nullptr;
  if (!check_f64(freqs, 1, "frequencies") || !check_f64(amps, 2, "amplitudes") || !check_f64(centres, 1, "centres") ||
      !check_all_positive(centres, "centres") || !check_positive(bandwidth, "bandwidth") || !check_threads(threads))
    return nullptr;
  if (dim(amps, 1) != dim(freqs, 0)) {
    set_error(PyExc_ValueError, "amplitudes must have one column per frequency (%zd), got %zd", dim(freqs, 0),
                 dim(amps, 1));
    return nullptr;
  }
  const npy_intp n = dim(amps, 0), nf = dim(freqs, 0), nc = dim(centres, 0);
  PyObject* out = new_f64({n, nc});
  if (out == nullptr) return nullptr;
  const auto f = flat(freqs), a = flat(amps), c = flat(centres);
  const auto o = flat_out(out);
  const auto len = static_cast<std::size_t>(nf), width = static_cast<std::size_t>(nc);
  const bool ok = run_released([&] {
    const std::vector<double> weights = bm::konno_ohmachi_weights(f, c, bandwidth);
    bm::parallel_for(
        static_cast<std::size_t>(n), static_cast<std::size_t>(threads), [] { return 0; },
        [&](std::size_t r, int&) { bm::smooth_record(weights, a.subspan(r * len, len), o.subspan(r * width, width)); });
  });
  return finish(out, ok);
}

PyMethodDef methods[] = {
    {"psa", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_psa)), METH_VARARGS | METH_KEYWORDS,
     "psa(acc, dt, periods, damping, threads) -> (n, n_periods) float64\n\n"
     "Pseudo-spectral acceleration of each row of acc (exact recursion for piecewise-linear excitation, on the\n"
     "record resampled in the frequency domain where a period spans fewer than ten samples)."},
    {"rotd", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_rotd)), METH_VARARGS | METH_KEYWORDS,
     "rotd(a, b, dt, periods, percentiles, angles, damping, threads) -> (n, n_percentiles, n_periods) float64\n\n"
     "a and b: both float64 or both float32.\n"
     "Percentiles over rotation angles (radians) of the peak rotated oscillator response of row pairs of a, b\n"
     "(records prepared as for psa; with band_limited=False, float64 records taken as linear between samples\n"
     "at every period, without resampling)."},
    {"peaks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_peaks)), METH_VARARGS | METH_KEYWORDS,
     "peaks(acc, dt, threads) -> (n, 2) float64\n\nmax |a| and max |v| (trapezoid-rule velocity) of each row."},
    {"husid", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_husid)), METH_VARARGS | METH_KEYWORDS,
     "husid(acc, dt, fractions, threads) -> (n, 1 + n_fractions) float64\n\n"
     "Integral of a^2 dt, then the times at which its running sum reaches each fraction of the total."},
    {"konno_ohmachi", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_konno_ohmachi)),
     METH_VARARGS | METH_KEYWORDS,
     "konno_ohmachi(frequencies, amplitudes, centres, bandwidth, threads) -> (n, n_centres) float64\n\n"
     "Konno-Ohmachi smoothing of each row of amplitudes at the centre frequencies."},
    {nullptr, nullptr, 0, nullptr}};

int module_exec(PyObject*) {
  if (PyArray_ImportNumPyAPI() < 0) return -1;
  // FFTW's planner lock is installed now, while no thread of this process can
  // be planning a transform through this module or the synthesis module.
  bm::make_planner_thread_safe();
  return 0;
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
                                   {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
                                   {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "brontide._measures",
                          "Intensity-measure kernels of brontide; use brontide.measures.",
                          0,
                          methods,
                          module_slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__measures(void) { return PyModuleDef_Init(&module_def); }
