// Object boxing and the class table.
//
// Every class of the module is a Box holding one core value by value. Each
// class is described once, by a ClassDescription row in its group's
// registration file (parameters.cpp, models.cpp, simulator.cpp); the type object
// is made from that row the first time it is needed and kept for the process.
//
// Properties common to all classes: base `object`, not subclassable, no
// __dict__, no weak references, the class itself immutable, the type named
// "builtins.{name}", the raw docstring "{text signature}\n--\n\n{description}".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "conversions.hpp"
#include "input.hpp"
#include "sim.hpp"

namespace brontide::py {

// In registration order, which is also the order of the module's __all__.
enum ClassId : int {
  kFaultSegment,
  kSlipModel,
  kVelocityModel1D,
  kSourceParameters,
  kPathParameters,
  kSiteParameters,
  kRecordParameters,
  kHfConfig,
  kSimulator,
  kClassCount
};

// The core value each class holds.
template <ClassId>
struct Held;
template <> struct Held<kFaultSegment> { using type = brontide::SegmentGeometry; };
template <> struct Held<kSlipModel> { using type = brontide::SlipModelData; };
template <> struct Held<kVelocityModel1D> { using type = std::vector<brontide::Layer>; };
template <> struct Held<kSourceParameters> { using type = brontide::SourceParameters; };
template <> struct Held<kPathParameters> { using type = brontide::PathParameters; };
template <> struct Held<kSiteParameters> { using type = brontide::SiteParameters; };
template <> struct Held<kRecordParameters> { using type = brontide::RecordParameters; };
template <> struct Held<kHfConfig> { using type = brontide::HfConfig; };
template <> struct Held<kSimulator> { using type = brontide::SimulationState; };
template <ClassId id>
using held_t = typename Held<id>::type;

template <class T>
struct Box {
  PyObject_HEAD
  T value;
};

template <ClassId id>
held_t<id>& value_of(PyObject* self) {
  return reinterpret_cast<Box<held_t<id>>*>(self)->value;
}

// Allocates an instance of `type` holding `value`; the value is moved in only
// once the object exists, so a failed allocation leaves nothing to destroy.
template <ClassId id>
PyObject* new_instance(PyTypeObject* type, held_t<id>&& value) {
  using T = held_t<id>;
  static_assert(std::is_nothrow_move_constructible_v<T>);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<Box<T>*>(self)->value) T(std::move(value));
  return self;
}

template <ClassId id>
void dealloc(PyObject* self) {
  using T = held_t<id>;
  PyTypeObject* type = Py_TYPE(self);
  value_of<id>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// How an instance is laid out and destroyed.
struct Storage {
  int basic_size;
  destructor destroy;
};

template <ClassId id>
constexpr Storage storage_of() {
  return Storage{static_cast<int>(sizeof(Box<held_t<id>>)), dealloc<id>};
}

struct MethodDescription {
  const Signature& signature;  // its name and parameters
  PyCFunctionWithKeywords function;
  const char* description;  // the docstring after the signature line
};

struct ClassDescription {
  ClassId id;
  const Signature& constructor;  // the class name and the constructor's parameters
  const char* description;       // the docstring after the signature line
  newfunc construct;
  Storage storage;
  PyGetSetDef* properties = nullptr;  // null-terminated, or none
  std::span<const MethodDescription> methods = {};
};

// The rows of each registration file.
std::span<const ClassDescription> model_classes();      // FaultSegment, SlipModel, VelocityModel1D
std::span<const ClassDescription> parameter_classes();  // SourceParameters ... HfConfig
std::span<const ClassDescription> simulator_classes();  // Simulator

// The row describing class `id`.
const ClassDescription& describe(ClassId id);

// The class's type object, made on first use (the GIL serialises the making);
// null with an exception set when it cannot be made.
PyTypeObject* class_type(ClassId id) noexcept;

// Instance conversion: a borrowed pointer to the contents of an instance of
// class `id`, or null with the instance TypeError set.
template <ClassId id>
const held_t<id>* to_instance(PyObject* object) {
  PyTypeObject* type = class_type(id);
  if (type == nullptr) return nullptr;
  if (Py_IS_TYPE(object, type)) return &value_of<id>(object);
  raise_not_instance(object, describe(id).constructor.owner);
  return nullptr;
}

}  // namespace brontide::py
