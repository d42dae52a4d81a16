/*
 * Binds a call's positional and keyword arguments to a Signature's parameter names and raises the
 * interpreter-style TypeErrors for too many positionals, an unknown keyword, a repeated value and
 * missing parameters. BoundArguments::bind fills values_ in parameter order: positionals first,
 * then keywords. Missing names are reported only after every keyword has been placed. Signature
 * also builds the display name these messages use and the text signature read from docstrings.
 * add_argument_note runs after a conversion of a bound value has already set an exception, and
 * attaches a note naming that argument.
 */
#include "arguments.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "errors.hpp"
#include "messages.hpp"

namespace brontide::py {

bool Signature::is_constructor() const { return std::strcmp(method, "__new__") == 0; }

std::string Signature::display() const { return std::string(owner) + "." + method + "()"; }

// A constructor is named by its class and takes no $self. A keyword-only signature gets a bare *
// before the names. For example, owner "SlipModel", method "__new__", names {segments} and
// positional false give "SlipModel(*, segments)".
std::string Signature::text_signature() const {
  std::string out = is_constructor() ? owner : method;
  out += '(';
  std::string_view separator;
  // The separator starts empty, so the first item has no leading comma and every later item is
  // preceded by ", ".
  const auto append = [&](std::string_view item) {
    out += separator;
    out += item;
    separator = ", ";
  };
  if (!is_constructor()) append("$self");
  if (!positional) append("*");
  for (const char* name : names) append(name);
  out += ')';
  return out;
}

namespace {

// The keyword as the interpreter's own message shows it: str(key), with lone
// surrogates carried through to the message.
bool set_unexpected_keyword(const Signature& signature, PyObject* key) {
  const OwnedRef text{PyObject_Str(key)};
  if (!text) return false;
  // surrogatepass writes lone surrogates as their three-byte form instead of failing, and
  // message_text decodes them back the same way.
  const OwnedRef bytes{PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass")};
  if (!bytes) return false;
  const std::string_view keyword(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  set_error(PyExc_TypeError, messages::unexpected_keyword(signature.display(), keyword));
  // Returns false on every path, so bind can return its result directly.
  return false;
}

}  // namespace

bool BoundArguments::bind(PyObject* args, PyObject* kwargs) {
  const std::size_t count = signature_.names.size();
  // A keyword-only signature accepts no positional arguments, so any positional argument is one
  // too many.
  const Py_ssize_t accepted = signature_.positional ? static_cast<Py_ssize_t>(count) : 0;
  const Py_ssize_t given = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  // Checked before any value is stored, so no reference has been taken when this error is raised.
  // For example, two positional names called with three arguments gives accepted 2 and given 3.
  if (given > accepted) {
    set_error(PyExc_TypeError, messages::too_many_positional(signature_.display(), static_cast<uint64_t>(accepted),
                                                             static_cast<uint64_t>(given)));
    return false;
  }
  // Each stored value gets its own reference, which the destructor releases, including after a
  // failed bind.
  for (Py_ssize_t i = 0; i < given; ++i) {
    PyObject* v = PyTuple_GET_ITEM(args, i);
    Py_INCREF(v);
    values_[static_cast<std::size_t>(i)] = v;
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // count serves as the not-found marker. A key that is not a str never matches and stays at
      // count.
      std::size_t index = count;
      if (PyUnicode_Check(key)) {
        for (std::size_t j = 0; j < count; ++j) {
          if (PyUnicode_CompareWithASCIIString(key, signature_.names[j]) == 0) {
            index = j;
            break;
          }
        }
      }
      if (index == count) return set_unexpected_keyword(signature_, key);
      // A slot is already filled when a positional argument supplied it. For example, names {a, b}
      // called as f(1, a=2) gives the multiple-values error for a.
      if (values_[index] != nullptr) {
        set_error(PyExc_TypeError, messages::multiple_values(signature_.display(), signature_.names[index]));
        return false;
      }
      Py_INCREF(value);
      values_[index] = value;
    }
  }
  std::array<std::string_view, kMaxParameters> missing{};
  std::size_t n_missing = 0;
  // Missing names are collected in parameter order, so one error lists all of them.
  for (std::size_t j = 0; j < count; ++j) {
    if (values_[j] == nullptr) missing[n_missing++] = signature_.names[j];
  }
  if (n_missing != 0) {
    set_error(PyExc_TypeError,
              messages::missing_arguments(signature_.display(), std::span(missing.data(), n_missing),
                                          signature_.positional));
    return false;
  }
  return true;
}

void add_argument_note(const char* argument) noexcept {
  // The text is made before the exception is taken out of the thread state.
  std::string text;
  // Building the message may throw bad_alloc. Returning then leaves the pending exception without
  // a note.
  try {
    text = messages::while_processing(argument);
  } catch (const std::bad_alloc&) {
    return;
  }
#if PY_VERSION_HEX >= 0x030C0000
  // The exception is taken out of the thread state so that add_note runs with no error pending.
  // PyErr_SetRaisedException below puts it back and takes over this reference.
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  if (PyObject* note = message_text(text)) {
    PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
    // A failure of add_note or of message_text clears only its own error. The original exception
    // is restored unchanged.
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
  // Normalizing makes value an exception instance. The traceback is attached to it before the
  // triple is restored.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  if (value != nullptr) {
    if (PyObject* note = message_text(text)) {
      PyObject* r = PyObject_CallMethod(value, "add_note", "O", note);
      if (r == nullptr) PyErr_Clear();
      Py_XDECREF(r);
      Py_DECREF(note);
    } else {
      PyErr_Clear();
    }
  }
  // PyErr_Restore takes over the three references obtained from PyErr_Fetch.
  PyErr_Restore(type, value, traceback);
#endif
}

}  // namespace brontide::py
