// The compact and pretty JSON writers, and a writer of one object member by member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_value.h"

namespace kavo::json {

// Compact form: no white space outside strings, members in key order.
std::string write_compact(const Value& value);
void write_compact(const Value& value, std::string& out);
// Pretty form: two spaces per level, one member or element per line, no final line feed.
std::string write_pretty(const Value& value);
// A string as a JSON string literal, escaped as the compact form escapes it.
void write_string(std::string_view s, std::string& out);
// A double in the shortest form that reads back the same ("1.5", "100.0", "1e16", "1.5e-7").
void write_double(double d, std::string& out);

// The shortest decimal digits that read back to a positive finite double, and the power of ten
// of the first digit: 1.5e-7 is {"15", 2, -7}; of several, the nearest to the double. Where the
// C++ library gives them (std::to_chars), it does. Elsewhere shortest_digits_by_scaling finds
// the same digits with 128-bit integers, and says nothing in the rare case that its precision
// cannot decide (a bound or a tie within 2^-48 of a unit); shortest_digits_by_rounding then
// finds them with printf and strtod, exactly but a hundred times more slowly. All three are here
// so that tests can hold each against the library.
struct ShortestDigits {
  char digits[17];
  int length;
  int exponent;
};
ShortestDigits shortest_digits(double d);
std::optional<ShortestDigits> shortest_digits_by_scaling(double d);
ShortestDigits shortest_digits_by_rounding(double d);

// Writes one object in the compact form straight into out, member by member, with no tree of
// values in between: a request body of a few known members costs one string. The members must
// come in ascending key order, as the compact form writes them.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void string(std::string_view key, std::string_view text);
  void number(std::string_view key, std::uint64_t number);
  void value(std::string_view key, const Value& value);
  // Closes the object; nothing more may be written through this writer.
  void end() { out_.push_back('}'); }

 private:
  void key(std::string_view key);

  std::string& out_;
  std::string_view last_key_;
  bool first_ = true;
};

}  // namespace kavo::json
