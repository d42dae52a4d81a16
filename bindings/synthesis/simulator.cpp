// Simulator: construction (the station-independent preparation, in the core)
// and run_stations, the batch call and its lock choreography.
//
// run_stations raises every user error with the GIL held, releases the GIL only
// around the allocation of the output and the core's batch call, carries a C++
// failure out and raises it once the GIL is back, and hands the output to NumPy
// without a copy.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <utility>

#include "batch.hpp"
#include "core.hpp"
#include "objects.hpp"

namespace brontide::py {

namespace {

constexpr const char* kSimulatorNames[] = {"config", "slip_model", "velocity_model"};
constexpr Signature kSimulatorSignature{"Simulator", "__new__", kSimulatorNames, true};

PyObject* Simulator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kSimulatorSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    const auto* config = to_instance<kHfConfig>(a[0]);
    if (!noted(config != nullptr, a.name(0))) return nullptr;
    const auto* slip_model = to_instance<kSlipModel>(a[1]);
    if (!noted(slip_model != nullptr, a.name(1))) return nullptr;
    const auto* layers = to_instance<kVelocityModel1D>(a[2]);
    if (!noted(layers != nullptr, a.name(2))) return nullptr;
    brontide::Expected<brontide::SimulationState> state =
        brontide::prepare_simulation(*config, *slip_model, std::span<const brontide::Layer>(*layers));
    if (!state) {
      set_error(PyExc_ValueError, state.error());
      return nullptr;
    }
    return new_instance<kSimulator>(type, std::move(state).value());
  });
}

// Throws the internal error when the output of a batch cannot be a NumPy array:
// every extent, and the byte size counted over the non-empty extents (as NumPy
// counts it), must fit npy_intp. Returns the number of values.
uint64_t checked_output_size(uint64_t n_station, uint64_t n_time) {
  constexpr uint64_t kMaxIntp = static_cast<uint64_t>(NPY_MAX_INTP);
  uint64_t bytes = sizeof(float);
  for (uint64_t extent : {uint64_t{3}, n_station, n_time}) {
    if (extent > kMaxIntp || (extent != 0 && (__builtin_mul_overflow(bytes, extent, &bytes) || bytes > kMaxIntp))) {
      brontide::internal_error(messages::output_too_large(n_station, n_time));
    }
  }
  return 3 * n_station * n_time;  // cannot overflow: bounded by bytes above
}

// Looks for interrupts between the stations of a batch that runs with the GIL
// released. At most every kInterval it takes the GIL back for a moment and lets
// the interpreter run pending signal handlers; a handler that raises (Ctrl-C
// raises KeyboardInterrupt) stops the batch with its exception set. Signal
// handlers run only in the main thread, so other threads never poll.
class InterruptPoll {
 public:
  static constexpr std::chrono::milliseconds kInterval{200};

  explicit InterruptPoll(PyThreadState* released) : released_(released) {}

  static bool keep_going(void* self) noexcept { return static_cast<InterruptPoll*>(self)->check(); }
  PyThreadState* thread_state() const { return released_; }

 private:
  bool check() noexcept {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return true;
    next_ = now + kInterval;
    PyEval_RestoreThread(released_);
    const bool ok = PyErr_CheckSignals() == 0;
    released_ = PyEval_SaveThread();
    return ok;
  }

  PyThreadState* released_;
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + kInterval;
};

// Whether the calling thread is the interpreter's main thread (GIL held).
// Returns -1 with an exception set when the threading module cannot tell.
int on_main_thread() {
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading == nullptr) return -1;
  PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
  PyObject* current = main != nullptr ? PyObject_CallMethod(threading, "current_thread", nullptr) : nullptr;
  const int result = current == nullptr ? -1 : current == main;
  Py_XDECREF(current);
  Py_XDECREF(main);
  Py_DECREF(threading);
  return result;
}

constexpr const char kRecordsCapsule[] = "_brontide.station_records";

void free_records(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, kRecordsCapsule)); }

constexpr const char* kRunStationsNames[] = {"latitude_deg", "longitude_deg", "station_seed", "kappa_s",
                                             "q_frequency_exponent"};
constexpr Signature kRunStationsSignature{"Simulator", "run_stations", kRunStationsNames, false};

PyObject* Simulator_run_stations(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArguments a(kRunStationsSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    constexpr int kTypes[5] = {NPY_FLOAT32, NPY_FLOAT32, NPY_UINT64, NPY_FLOAT32, NPY_FLOAT32};
    std::array<PyArrayObject*, 5> arrays{};
    for (std::size_t i = 0; i < arrays.size(); ++i) {
      arrays[i] = to_array(a[i], 1, kTypes[i]);
      if (!noted(arrays[i] != nullptr, a.name(i))) return nullptr;
    }
    std::array<uint64_t, 5> lengths{};
    for (std::size_t i = 0; i < arrays.size(); ++i) {
      if (!is_contiguous_run(arrays[i])) return nullptr;
      lengths[i] = static_cast<uint64_t>(PyArray_DIM(arrays[i], 0));
    }
    // Every array must describe the same stations: with shorter arrays the
    // stations past their end would come back as silent all-zero rows.
    for (uint64_t n : lengths) {
      if (n != lengths[0]) {
        set_error(PyExc_ValueError, messages::station_lengths_differ(lengths));
        return nullptr;
      }
    }
    const uint64_t n_station = lengths[0];
    auto floats = [&](std::size_t i) {
      return std::span<const float>(static_cast<const float*>(PyArray_DATA(arrays[i])), n_station);
    };
    const std::span<const uint64_t> seeds(static_cast<const uint64_t*>(PyArray_DATA(arrays[2])), n_station);
    const brontide::StationRequests requests{floats(0), floats(1), seeds, floats(3), floats(4)};
    const brontide::SimulationState& state = value_of<kSimulator>(self);
    // Read once, here, with the GIL held: nothing below touches the environment,
    // which other Python threads may change while the batch runs.
    const brontide::StreamMode mode = brontide::environment_stream_mode();
    const int main_thread = on_main_thread();
    if (main_thread < 0) return nullptr;

    float* out = nullptr;
    brontide::BatchStatus status = brontide::BatchStatus::completed;
    std::exception_ptr failure;
    InterruptPoll poll(PyEval_SaveThread());
    try {
      const uint64_t n_values = checked_output_size(n_station, state.n_time);
      // At least one element, so that the buffer exists even for an empty result.
      out = static_cast<float*>(std::calloc(n_values != 0 ? n_values : 1, sizeof(float)));
      if (out == nullptr) throw std::bad_alloc();
      brontide::BatchControl control;
      if (main_thread != 0) {
        control.poll = &InterruptPoll::keep_going;
        control.poll_context = &poll;
      }
      status = brontide::simulate_stations(state, requests, mode, std::span<float>(out, n_values), control);
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(poll.thread_state());
    if (failure || status != brontide::BatchStatus::completed) {
      std::free(out);
      if (failure) raise_exception_ptr(failure);
      return nullptr;  // a signal handler raised: its exception is set
    }

    // The array owns the buffer through its base object; no copy is made.
    PyObject* capsule = PyCapsule_New(out, kRecordsCapsule, free_records);
    if (capsule == nullptr) {
      std::free(out);
      return nullptr;
    }
    npy_intp dims[3] = {3, static_cast<npy_intp>(n_station), static_cast<npy_intp>(state.n_time)};
    PyObject* array = PyArray_SimpleNewFromData(3, dims, NPY_FLOAT32, out);
    if (array == nullptr) {
      Py_DECREF(capsule);
      return nullptr;
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {  // steals capsule
      Py_DECREF(array);
      return nullptr;
    }
    return array;
  });
}

constexpr MethodDescription kSimulatorMethods[] = {
    {kRunStationsSignature, Simulator_run_stations,
     "Simulate a batch of stations.\n\nReturns acceleration in cm/s^2, shaped `(3, n_station, n_time)` with "
     "components\nordered 090/000/vertical."},
};

const ClassDescription kClasses[] = {
    {kSimulator, kSimulatorSignature,
     "A configured simulation, ready to run stations against.\n\nBuilt once per source; the station-independent "
     "work \u2014 the air layer, the slip-model\nnormalisation, the moment scaling \u2014 happens here rather than per "
     "station.\n\n# Threads, not processes\n\n`run_stations` releases the GIL and takes `&self`, so one of these can "
     "be shared across a\n**dask thread pool**. It is deliberately not picklable: `dask.distributed` would need to\n"
     "send it between processes, and a silent re-normalisation on the far side is a worse\nfailure than a loud one "
     "here.",
     Simulator_new, storage_of<kSimulator>(), nullptr, kSimulatorMethods},
};

}  // namespace

std::span<const ClassDescription> simulator_classes() { return kClasses; }

}  // namespace brontide::py
