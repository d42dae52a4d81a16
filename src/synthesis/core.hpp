// Small pieces every module of the core shares: the internal-error exception,
// the result-or-message type for operations that reject user input, and the
// saturating float-to-integer conversions.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace brontide {

// A broken internal invariant (index out of range, arithmetic overflow, a
// violated precondition). Never caused by input that the constructors accepted,
// except in the few documented cases. The binding turns it into the Python
// internal-error class.
class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void internal_error(const std::string& message) { throw InternalError(message); }

inline void require(bool condition, const char* what) {
  if (!condition) internal_error(what);
}

// Either a value or the message of a rejected input.
template <class T>
class Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  static Expected failure(std::string message) {
    Expected e;
    e.error_ = std::move(message);
    return e;
  }
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & {
    require(ok(), "Expected::value on an error");
    return *value_;
  }
  const T& value() const& {
    require(ok(), "Expected::value on an error");
    return *value_;
  }
  T&& value() && {
    require(ok(), "Expected::value on an error");
    return std::move(*value_);
  }
  const std::string& error() const { return error_; }

 private:
  Expected() = default;
  std::optional<T> value_;
  std::string error_;
};

// Single-precision constants of the angle arithmetic.
inline constexpr float kPi = 3.1415927f;
inline constexpr float kHalfPi = 1.5707964f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kDegToRad = 0.017453292f;  // pi / 180

// Row-major index of the subfault at 1-based (i along strike, j down dip) of an
// n_along x n_down grid; outside the grid is an internal error, checked before
// the index is formed (i = 0 or j = 0 wrap and fail too).
inline uint64_t grid_index(uint64_t i, uint64_t j, uint64_t n_along, uint64_t n_down) {
  if (!(i - 1 < n_along && j - 1 < n_down)) {
    internal_error("subfault (" + std::to_string(i) + "," + std::to_string(j) + ") is outside the " +
                   std::to_string(n_along) + "x" + std::to_string(n_down) + " grid");
  }
  return (j - 1) * n_along + (i - 1);
}

// Float-to-integer conversions truncate toward zero and saturate at the target
// range; NaN converts to 0.
template <class Int, class Real>
inline Int saturating_cast(Real x) {
  static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Real>);
  if (std::isnan(x)) return 0;
  // The bounds as Real: for 64-bit targets max()+1 is a power of two and exact.
  constexpr Real lo = static_cast<Real>(std::numeric_limits<Int>::min());
  constexpr Real hi_excl = static_cast<Real>(std::numeric_limits<Int>::max() / 2 + 1) * Real(2);
  if (x <= lo) return std::numeric_limits<Int>::min();
  if (x >= hi_excl) return std::numeric_limits<Int>::max();
  return static_cast<Int>(x);
}

inline int32_t to_i32_sat(float x) { return saturating_cast<int32_t>(x); }
inline uint64_t to_u64_sat(float x) { return saturating_cast<uint64_t>(x); }

// Signed 32-bit sample arithmetic: overflow is an internal error.
inline int32_t checked_add(int32_t a, int32_t b) {
  int32_t r;
  if (__builtin_add_overflow(a, b, &r)) internal_error("sample index overflow");
  return r;
}
inline int32_t checked_sub(int32_t a, int32_t b) {
  int32_t r;
  if (__builtin_sub_overflow(a, b, &r)) internal_error("sample index overflow");
  return r;
}

}  // namespace brontide
