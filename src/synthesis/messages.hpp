// Every message a user of the module can read, and the number formatting they
// share. One function per message; its arguments are the values that vary, and
// it returns the finished text (UTF-8). Which exception carries a message is the
// caller's business: the core returns these texts as the error of an Expected,
// the binding raises them as TypeError, ValueError or OverflowError.
//
// The texts are part of the module's interface: callers and tests match them
// verbatim, so a change of wording here is an interface change.
//
// Numbers are written by format_number: the shortest decimal that reads back to
// the same value at the value's own precision (float or double), in positional
// notation without an exponent, integral values without a fractional part.
// Shapes are "(rows, cols)", lists of lengths "[a, b, c]".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brontide {

// ---------------------------------------------------------------- number formatting

// 2.0 -> "2", 0.1f -> "0.1", 1e-7f -> "0.0000001", -0.0 -> "-0", NaN (either
// sign) -> "NaN", infinities -> "inf" and "-inf".
std::string format_number(float x);
std::string format_number(double x);
// "[3, 3, 2, 3, 3, 3]"; "[]" for none.
std::string format_lengths(std::span<const uint64_t> lengths);
// "(3, 4)"
std::string format_shape(uint64_t rows, uint64_t cols);

namespace messages {

// ---------------------------------------------------------------- argument binding
// `callable` is the display name of the constructor or method, "SiteParameters.__new__()".

// "{callable} takes {accepted} positional arguments but {given} was given" ("were" unless given is 1).
std::string too_many_positional(std::string_view callable, uint64_t accepted, uint64_t given);
// "{callable} got an unexpected keyword argument '{keyword}'"
std::string unexpected_keyword(std::string_view callable, std::string_view keyword);
// "{callable} got multiple values for argument '{parameter}'"
std::string multiple_values(std::string_view callable, std::string_view parameter);
// "{callable} missing 1 required keyword argument: 'a'", "... 2 required keyword
// arguments: 'a' and 'b'", "... 3 ...: 'a', 'b', and 'c'"; "positional" for
// positional-or-keyword parameters.
std::string missing_arguments(std::string_view callable, std::span<const std::string_view> missing,
                              bool positional);
// The note added to a conversion's exception: "while processing '{argument}'".
std::string while_processing(std::string_view argument);

// ---------------------------------------------------------------- conversions

// "'{type_name}' object is not an instance of '{expected}'"
std::string not_an_instance(std::string_view type_name, std::string_view expected);
// "'None' is not an instance of '{expected}'"
std::string none_is_not_an_instance(std::string_view expected);
// A str offered where a sequence of items is expected.
std::string str_is_not_a_sequence();
// An integer outside the signed 32-bit range.
std::string out_of_int32_range();
// An array that cannot be read in place as one run of elements.
std::string array_not_contiguous();

// ---------------------------------------------------------------- configuration

// "path_duration_model {code} is not one of 0, 1, 2, 11, 12"
std::string unknown_path_duration_model(int32_t code);

// ---------------------------------------------------------------- slip model

// "slip (r, c), rise_time_s (r, c), rupture_time_s (r, c) and stress_drop_bars (r, c)
// must have the same shape -- they describe the same subfaults"
struct GridShape {
  uint64_t rows, cols;
};
std::string grid_shapes_differ(GridShape slip, GridShape rise_time_s, GridShape rupture_time_s,
                               GridShape stress_drop_bars);
// "stress_drop_bars must be positive and finite everywhere; got {value}"
std::string stress_drop_not_positive(float value);
std::string empty_grid();
std::string no_segments();
// "segment {segment} has {field} = {value} km, but segment 0 has {first} km; ..."
std::string dicing_differs(uint64_t segment, std::string_view field, float value, float first);
// A slip model whose every subfault moment is at most 0.001.
std::string no_active_subfault();

// ---------------------------------------------------------------- crust

std::string no_layers();
// "the first layer already reaches vs_moho = {vs_moho} km/s, so there is no model above the Moho to simulate"
std::string first_layer_reaches_moho(double vs_moho);
// The six per-layer arrays of a velocity model differ in length.
std::string layer_lengths_differ(std::span<const uint64_t> lengths);

// ---------------------------------------------------------------- station batches

// The five per-station arrays of a batch differ in length.
std::string station_lengths_differ(std::span<const uint64_t> lengths);
// A batch whose output cannot be represented as one array (an internal error).
std::string output_too_large(uint64_t n_station, uint64_t n_time);

// ---------------------------------------------------------------- module

// The module's `__all__` is there but is not a list.
std::string all_is_not_a_list();
// A C++ exception of no known kind reached the module's boundary (an internal error).
std::string unknown_exception();

}  // namespace messages
}  // namespace brontide
