// Error translation at the module's boundary.
//
// Every call into the core runs inside `guarded`: brontide::InternalError and
// any other std::exception become the internal-error class, std::bad_alloc
// becomes MemoryError. Python errors are only ever set while the GIL is held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <string_view>

namespace brontide::py {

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

// A Python str of a UTF-8 message, taken whole (embedded NULs, and lone
// surrogates written the way surrogatepass writes them, survive); bytes that
// are not UTF-8 become U+FFFD. Null with an exception set on failure.
PyObject* message_text(std::string_view message);

// Sets an exception of class `type` whose message is `message`.
void set_error(PyObject* type, std::string_view message);

// Sets the internal-error class, a class derived from BaseException only (so
// `except Exception` does not swallow it) whose single argument is the message.
// It is not an attribute of the module; it is created on first use and kept for
// the process.
void raise_internal_error(std::string_view message);

// Sets the Python error matching the exception being handled. Call only from a
// catch block, with the GIL held.
void raise_current_exception() noexcept;

// The same for an exception carried out of a section that ran without the GIL.
void raise_exception_ptr(const std::exception_ptr& failure) noexcept;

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

}  // namespace brontide::py
