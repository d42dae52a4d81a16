/*
 * Builds the text of every user-visible message from the values that vary. format_positional turns
 * the shortest round-trip scientific form from std::to_chars into positional digits.
 * format_number, format_lengths and format_shape supply the formatted values, and the message
 * functions join them with fixed phrases through concat. quoted_list renders the name list for
 * missing_arguments. Unexpected to_chars or from_chars results are passed to require instead of
 * being formatted.
 */
#include "messages.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <system_error>

#include "core.hpp"

namespace brontide {

namespace {

// Rewrites the shortest scientific form ("1.25e-07", "-3e+02") in positional
// notation without a fractional part for integral values.
template <class Real>
std::string format_positional(Real x) {
  // NaN and infinities are handled before to_chars, so a NaN of either sign reads "NaN".
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";

  char buf[64];
  // Without a precision, to_chars gives the shortest form that reads back to the same value in
  // Real's own type, so float and double each get their own shortest digits. A buffer that was too
  // small would show up as a non-zero ec.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  require(res.ec == std::errc(), "format_number: to_chars failed");
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  const size_t e_pos = sci.find('e');
  require(e_pos != std::string_view::npos, "format_number: no exponent");
  std::string_view mantissa = sci.substr(0, e_pos);
  const std::string_view exponent = sci.substr(e_pos + 1);

  std::string out;
  // The sign goes to out first, so digits holds only mantissa digits; -0.0 prints as "-0e+00" and
  // so becomes "-0".
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char ch : mantissa) {
    if (ch != '.') digits.push_back(ch);
  }
  int exp10 = 0;
  {
    std::string_view e = exponent;
    // std::from_chars does not accept a leading '+', so it is stripped; a leading '-' is parsed as
    // part of the int.
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    const auto er = std::from_chars(e.data(), e.data() + e.size(), exp10);
    require(er.ec == std::errc(), "format_number: bad exponent");
  }

  // The value is 0.d1 d2 ... dn * 10^(exp10 + 1): the decimal point sits after
  // `point` digits.
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;
  // For example, "1.25e-07" gives digits "125", exp10 -7 and point -6. The result is "0.", then
  // six zeros, then "125": "0.000000125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Joins the parts in order. Views of std::to_string temporaries built in a caller's argument list
// stay valid, because those temporaries live until the end of that full expression.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

}  // namespace

// ---------------------------------------------------------------- number formatting

std::string format_number(float x) { return format_positional(x); }
std::string format_number(double x) { return format_positional(x); }

// Entries are separated by ", ", so an empty span yields "[]".
std::string format_lengths(std::span<const uint64_t> lengths) {
  std::string out = "[";
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(lengths[i]);
  }
  out += "]";
  return out;
}

std::string format_shape(uint64_t rows, uint64_t cols) {
  return concat({"(", std::to_string(rows), ", ", std::to_string(cols), ")"});
}

namespace messages {

// ---------------------------------------------------------------- argument binding

std::string too_many_positional(std::string_view callable, uint64_t accepted, uint64_t given) {
  // The singular "was" is used only when given is exactly 1; both 0 and 2 read "were".
  return concat({callable, " takes ", std::to_string(accepted), " positional arguments but ", std::to_string(given),
                 given == 1 ? " was given" : " were given"});
}

std::string unexpected_keyword(std::string_view callable, std::string_view keyword) {
  return concat({callable, " got an unexpected keyword argument '", keyword, "'"});
}

std::string multiple_values(std::string_view callable, std::string_view parameter) {
  return concat({callable, " got multiple values for argument '", parameter, "'"});
}

std::string missing_arguments(std::string_view callable, std::span<const std::string_view> missing,
                              bool positional) {
  // The printed count is missing.size(), and "argument" is singular only for exactly one name.
  return concat({callable, " missing ", std::to_string(missing.size()), " required ",
                 positional ? "positional" : "keyword", missing.size() == 1 ? " argument: " : " arguments: ",
                 quoted_list(missing)});
}

std::string while_processing(std::string_view argument) { return concat({"while processing '", argument, "'"}); }

// ---------------------------------------------------------------- conversions

std::string not_an_instance(std::string_view type_name, std::string_view expected) {
  return concat({"'", type_name, "' object is not an instance of '", expected, "'"});
}

std::string none_is_not_an_instance(std::string_view expected) {
  return concat({"'None' is not an instance of '", expected, "'"});
}

std::string str_is_not_a_sequence() { return "a 'str' cannot be extracted as a sequence of items"; }

std::string out_of_int32_range() { return "integer out of range for a signed 32-bit integer"; }

std::string array_not_contiguous() { return "The given array is not contiguous or is misaligned."; }

// ---------------------------------------------------------------- configuration

std::string unknown_path_duration_model(int32_t code) {
  // The list of accepted codes is literal text here, independent of the PathDurationModel
  // enumerators.
  return concat({"path_duration_model ", std::to_string(code), " is not one of 0, 1, 2, 11, 12"});
}

// ---------------------------------------------------------------- slip model

std::string grid_shapes_differ(GridShape slip, GridShape rise_time_s, GridShape rupture_time_s,
                               GridShape stress_drop_bars) {
  return concat({"slip ", format_shape(slip.rows, slip.cols), ", rise_time_s ",
                 format_shape(rise_time_s.rows, rise_time_s.cols), ", rupture_time_s ",
                 format_shape(rupture_time_s.rows, rupture_time_s.cols), " and stress_drop_bars ",
                 format_shape(stress_drop_bars.rows, stress_drop_bars.cols),
                 " must have the same shape -- they describe the same subfaults"});
}

std::string stress_drop_not_positive(float value) {
  return "stress_drop_bars must be positive and finite everywhere; got " + format_number(value);
}

std::string empty_grid() { return "a segment needs at least one subfault; got an empty grid"; }

std::string no_segments() { return "a slip model needs at least one segment"; }

// Both value and first go through the float overload, so each is written with float's shortest
// digits.
std::string dicing_differs(uint64_t segment, std::string_view field, float value, float first) {
  return concat({"segment ", std::to_string(segment), " has ", field, " = ", format_number(value),
                 " km, but segment 0 has ", format_number(first),
                 " km; every segment must be diced the same way because the subfault size is one quantity for the "
                 "whole run"});
}

std::string no_active_subfault() {
  return "the slip model has no active subfault: every subfault moment is at most 0.001, so nothing would radiate";
}

// ---------------------------------------------------------------- crust

std::string no_layers() { return "velocity model has no layers"; }

// vs_moho goes through the double overload of format_number.
std::string first_layer_reaches_moho(double vs_moho) {
  return "the first layer already reaches vs_moho = " + format_number(vs_moho) +
         " km/s, so there is no model above the Moho to simulate";
}

// The lengths appear in the order the caller passes them, and the text pairs them with the six
// property names in the order listed.
std::string layer_lengths_differ(std::span<const uint64_t> lengths) {
  return "every layer property must have one entry per layer. Got lengths " + format_lengths(lengths) +
         " for (thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, quality_factor_s)";
}

// ---------------------------------------------------------------- station batches

std::string station_lengths_differ(std::span<const uint64_t> lengths) {
  // As with the layers, the text reads the lengths in the caller's order against the five station
  // names.
  return "latitude_deg, longitude_deg, station_seed, kappa_s and q_frequency_exponent must have one entry per "
         "station; got lengths " +
         format_lengths(lengths);
}

std::string output_too_large(uint64_t n_station, uint64_t n_time) {
  return concat({"the output of ", std::to_string(n_station), " stations of ", std::to_string(n_time),
                 " samples is too large to represent"});
}

// ---------------------------------------------------------------- module

std::string all_is_not_a_list() { return "_brontide.__all__ is not a list"; }

std::string unknown_exception() { return "unknown C++ exception"; }

}  // namespace messages
}  // namespace brontide
