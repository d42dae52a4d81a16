/*
 * Turns messages and C++ exceptions into pending Python exceptions. message_text decodes with
 * surrogatepass and falls back to replace, and set_error builds on it. raise_current_exception
 * sorts the exception in flight by type. raise_exception_ptr rethrows a stored exception into that
 * same sorting.
 */
#include "errors.hpp"

#include <new>

#include "core.hpp"
#include "messages.hpp"

namespace brontide::py {

namespace {

PyObject* internal_error_class() {
  // Cached in a function-local static. If creation fails, cls stays null and the next call tries
  // again.
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc("_brontide.InternalError",
                                    "A broken internal invariant of _brontide; the argument is its message.",
                                    PyExc_BaseException, nullptr);
  }
  return cls;
}

PyObject* decode(std::string_view message, const char* errors) {
  return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), errors);
}

}  // namespace

PyObject* message_text(std::string_view message) {
  // surrogatepass fails on bytes that are not UTF-8. Its error is cleared before decoding again
  // with replace.
  if (PyObject* text = decode(message, "surrogatepass")) return text;
  PyErr_Clear();
  return decode(message, "replace");
}

void set_error(PyObject* type, std::string_view message) {
  // If decoding fails, the decoding error is left pending instead.
  if (const OwnedRef text{message_text(message)}) PyErr_SetObject(type, text.get());
}

void raise_internal_error(std::string_view message) {
  PyObject* cls = internal_error_class();
  if (cls == nullptr) return;  // the failure to create it is already set
  PyObject* text = decode(message, "replace");
  if (text == nullptr) return;
  // A single argument: the message.
  PyObject* args = PyTuple_Pack(1, text);
  Py_DECREF(text);
  if (args == nullptr) return;
  PyErr_SetObject(cls, args);
  Py_DECREF(args);
}

void raise_current_exception() noexcept {
  try {
    // Rethrowing inside try lets the handlers below sort the exception in flight, with
    // InternalError tried first.
    throw;
  } catch (const brontide::InternalError& e) {
    raise_internal_error(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    try {
      // Building this message can itself throw bad_alloc.
      raise_internal_error(messages::unknown_exception());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    }
  }
}

void raise_exception_ptr(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    raise_current_exception();
  }
}

}  // namespace brontide::py
