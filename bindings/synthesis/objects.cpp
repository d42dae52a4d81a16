#include "objects.hpp"

#include <array>
#include <string>

#include "core.hpp"
#include "errors.hpp"

namespace brontide::py {

namespace {

// Not subclassable (no BASETYPE), no __dict__, no weak references, and the
// class itself cannot be modified.
constexpr unsigned int kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// What a type object keeps pointing at once it exists: its name, its method
// table and the methods' docstrings. Never freed, like the type objects.
struct MadeClass {
  std::string qualified_name;
  std::string doc;
  std::vector<std::string> method_docs;
  std::vector<PyMethodDef> methods;
  std::vector<PyType_Slot> slots;
  PyType_Spec spec{};
  PyTypeObject* type = nullptr;
};

std::string raw_doc(const Signature& signature, const char* description) {
  return signature.text_signature() + "\n--\n\n" + description;
}

template <class F>
void* slot_fn(F* f) {
  return reinterpret_cast<void*>(f);
}

PyTypeObject* make_type(MadeClass& made, const ClassDescription& row) {
  made.qualified_name = std::string("builtins.") + row.constructor.owner;
  made.doc = raw_doc(row.constructor, row.description);
  made.method_docs.clear();
  for (const MethodDescription& m : row.methods) made.method_docs.push_back(raw_doc(m.signature, m.description));
  made.methods.clear();
  for (std::size_t i = 0; i < row.methods.size(); ++i) {
    const MethodDescription& m = row.methods[i];
    const auto function = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(m.function));
    made.methods.push_back(
        PyMethodDef{m.signature.method, function, METH_VARARGS | METH_KEYWORDS, made.method_docs[i].c_str()});
  }
  made.methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});

  made.slots = {{Py_tp_new, slot_fn(row.construct)},
                {Py_tp_dealloc, slot_fn(row.storage.destroy)},
                {Py_tp_doc, const_cast<char*>(made.doc.c_str())}};
  if (row.properties != nullptr) made.slots.push_back({Py_tp_getset, row.properties});
  if (!row.methods.empty()) made.slots.push_back({Py_tp_methods, made.methods.data()});
  made.slots.push_back({0, nullptr});
  made.spec = PyType_Spec{made.qualified_name.c_str(), row.storage.basic_size, 0, kTypeFlags, made.slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&made.spec));
}

}  // namespace

const ClassDescription& describe(ClassId id) {
  static const std::array<const ClassDescription*, kClassCount> rows = [] {
    std::array<const ClassDescription*, kClassCount> out{};
    for (std::span<const ClassDescription> group : {model_classes(), parameter_classes(), simulator_classes()}) {
      for (const ClassDescription& row : group) out[row.id] = &row;
    }
    return out;
  }();
  require(id >= 0 && id < kClassCount && rows[id] != nullptr, "a class of the module has no description");
  return *rows[id];
}

PyTypeObject* class_type(ClassId id) noexcept {
  try {
    static auto* made = new std::array<MadeClass, kClassCount>();
    MadeClass& m = (*made)[describe(id).id];
    if (m.type == nullptr) m.type = make_type(m, describe(id));
    return m.type;
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

}  // namespace brontide::py
