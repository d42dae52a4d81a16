// The NumPy C API as every file of the binding sees it: one table of function
// pointers for the whole module, filled by the module's execution step
// (module.cpp defines BRONTIDE_IMPORTS_NUMPY and calls PyArray_ImportNumPyAPI).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL brontide_ARRAY_API
#ifndef BRONTIDE_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
