// The Python module _brontide, written directly on the CPython and NumPy C APIs:
// the execution step and the entry points. The classes are described in the
// registration files (parameters.cpp, models.cpp, simulator.cpp) and made in
// objects.cpp; see errors.hpp for how failures reach Python.
#define BRONTIDE_IMPORTS_NUMPY
#include "numpy_api.hpp"

#include "errors.hpp"
#include "fft.hpp"
#include "messages.hpp"
#include "objects.hpp"
#include "vmath.hpp"

namespace {

using namespace brontide::py;

// Binds the classes in registration order and appends their names to
// __all__ (created if the module has none).
int register_classes(PyObject* module) {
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
    const char* name = describe(static_cast<ClassId>(id)).constructor.owner;  // made above: cannot fail
    if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
    PyObject* text = PyUnicode_FromString(name);
    if (text == nullptr) return -1;
    const int appended = PyList_Check(all) ? PyList_Append(all, text) : -1;
    Py_DECREF(text);
    if (appended < 0) {
      if (!PyErr_Occurred()) set_error(PyExc_TypeError, brontide::messages::all_is_not_a_list());
      return -1;
    }
  }
  return 0;
}

// _transform_plans: which transform plans this process's records are made with
// (brontide::transform_plan_identity); records agree bit for bit only under
// one identity, so it belongs in anything that identifies a set of records.
// Private (the public names are the classes), and not in __all__.
int add_transform_plans(PyObject* module) {
  const std::string identity = brontide::transform_plan_identity();
  PyObject* text = PyUnicode_FromStringAndSize(identity.data(), static_cast<Py_ssize_t>(identity.size()));
  if (text == nullptr) return -1;
  const int added = PyModule_AddObjectRef(module, "_transform_plans", text);
  Py_DECREF(text);
  return added;
}

// _vector_path: the vector maths this process takes on this CPU (avx512, avx2,
// sse or portable; see vmath.hpp), chosen once at load; avx512 and avx2 give the
// same bits. Private, not in __all__.
int add_vector_path(PyObject* module) {
  return PyModule_AddStringConstant(module, "_vector_path", brontide::vmath::isa_name(brontide::vmath::active_isa()));
}

int module_exec(PyObject* module) noexcept {
  try {
    if (register_classes(module) < 0) return -1;
    if (add_transform_plans(module) < 0) return -1;
    return add_vector_path(module);
  } catch (...) {
    raise_current_exception();
    return -1;
  }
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
