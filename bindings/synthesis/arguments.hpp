// Argument binding: the parameter lists of the module's callables, binding of
// positional and keyword arguments with the interpreter's four TypeErrors, and
// the note that names the argument whose conversion failed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace brontide::py {

// A callable's parameters: all keyword-only, or all positional-or-keyword. All
// are required and there are no catch-all parameters.
struct Signature {
  const char* owner;   // the class: "SiteParameters"
  const char* method;  // "__new__" for a constructor, else the method's name
  std::span<const char* const> names;
  bool positional;  // positional-or-keyword rather than keyword-only

  bool is_constructor() const;
  // The name messages show: "SiteParameters.__new__()".
  std::string display() const;
  // The text signature Python reads from a docstring's first line:
  // "SiteParameters(*, fmax_hz)", "SlipModel(segments)",
  // "run_stations($self, *, latitude_deg, ...)".
  std::string text_signature() const;
};

// The longest parameter list (FaultSegment's).
constexpr std::size_t kMaxParameters = 14;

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

// Adds the note "while processing '{argument}'" to the exception being raised.
// The exception itself is left unchanged if the note cannot be added.
void add_argument_note(const char* argument) noexcept;

// A conversion's result: when it failed, its exception gets the note naming
// the argument.
inline bool noted(bool ok, const char* argument) {
  if (!ok) add_argument_note(argument);
  return ok;
}

}  // namespace brontide::py
