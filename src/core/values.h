#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_io.h"

// Small rules for JSON values read from stored files and server answers,
// shared by every module so that each one treats loose input the same way.
namespace core::values {

// Truthiness: null, false, 0, 0.0, "" and empty arrays/objects are false;
// every other value is true.
bool truthy(const Json& value);

// Whole-number conversion as an order field expects it: integers as they are,
// finite floats truncated toward zero, booleans as 0/1, text that is an
// optionally signed run of decimal digits (surrounding white space allowed).
// Anything else (null, "5.0", "", arrays, NaN, out of range) is nullopt.
std::optional<std::int64_t> to_int(const Json& value);

// to_int with a fallback for absent or unconvertible values.
std::int64_t to_int_or(const Json& value, std::int64_t fallback);

// Number conversion: integers and floats as they are, numeric text parsed in
// full; anything else nullopt.
std::optional<double> to_double(const Json& value);

// Equality that keeps types apart: 5 and 5.0 are equal, 5 and "5" are not,
// true and 1 are not.
bool same_value(const Json& a, const Json& b);

// The text of a value: strings as they are, null as "", numbers and booleans
// in their JSON spelling, arrays and objects in compact JSON.
std::string to_text(const Json& value);

// Member lookup that never throws: a missing member or a non-object gives null.
const Json& member(const Json& object, const char* key);

} // namespace core::values
