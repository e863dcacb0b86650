// A strict JSON scanner that hands back values as their exact source text, so a
// member can be passed on byte for byte, or tested literally ("port is exactly 0").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::rawjson {

enum class Kind { Object, Array, String, Number, True, False, Null };

struct Member {
  std::string name;      // decoded member name
  std::string_view raw;  // exact text of the value, no surrounding white space
};

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 1000;

// Checks that `text` is exactly one JSON value, white space around it allowed.
// Messages follow the usual decoder wording ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value").
Error Validate(std::string_view text);

// Kind of a valid value's text (leading white space allowed).
Kind KindOf(std::string_view raw);
const char* KindName(Kind k);  // "object", "array", "string", "number", "bool", "null"

// The members of an object in source order (duplicates kept as they appear).
// Errors: invalid JSON, or a value that is not an object (null included).
Result<std::vector<Member>> ScanObject(std::string_view text);

// The elements of an array in order. Errors: invalid JSON, or not an array.
Result<std::vector<std::string_view>> ScanArray(std::string_view text);

// The decoded text of a JSON string value. Errors: not a valid string.
Result<std::string> DecodeString(std::string_view raw);

// A JSON string literal for `s` (quotes, minimal escapes, UTF-8 kept as is).
std::string EncodeString(std::string_view s);

// Finds the last member named `name` (the decoder's rule for duplicates).
const Member* Find(const std::vector<Member>& members, std::string_view name);

}  // namespace orv::rawjson
