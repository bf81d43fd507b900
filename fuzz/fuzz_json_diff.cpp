// The JSON reader against two other parsers on the same bytes. All three must accept or refuse
// alike, except where the grammar leaves the choice to each reader: a number that no double or
// 64-bit integer holds, and nesting past kavo's depth limit. An accepted text must give the same
// value in all three (members in key order, a later duplicate replacing the earlier one, numbers
// compared by value). What kavo writes, kavo and simdjson read back as the same value.
//
// The other parsers are simdjson and Boost.JSON, each with its depth limit raised far past
// kavo's. They are linked into this target only, never into kavo. Like them, json::parse takes
// only JSON's four white-space bytes around the value; the readers that allow any Unicode white
// space there trim it before they parse.
#include <simdjson.h>

#include <bit>
#include <boost/json.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_check.h"
#include "json_reader.h"
#include "json_value.h"
#include "json_writer.h"

namespace {

// The target's own steps give libFuzzer no coverage to chase: only the readers' code should.
#define KAVO_NOT_COVERED __attribute__((no_sanitize("coverage")))

using kavo::fuzz::check;
using kavo::json::Array;
using kavo::json::Object;
using kavo::json::Value;

// Far deeper than any input libFuzzer makes can nest.
constexpr std::size_t kOtherDepth = std::size_t{1} << 20;

// A number with a double that holds a whole number a 64-bit integer holds too made that
// integer, so that "1.0", "1e0" and "1" are one value, and so are "-0" and "0".
KAVO_NOT_COVERED Value by_value(const Value& number) {
  if (!number.is_double()) return number;
  double d = number.as_double();
  if (d == 0) return Value(std::uint64_t{0});
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d != std::floor(d) || d < -kTwo63 || d >= 2 * kTwo63) return number;
  if (d < 0) return Value(static_cast<std::int64_t>(d));
  return Value(static_cast<std::uint64_t>(d));
}

// How far apart two doubles of the same sign are, in units in the last place.
KAVO_NOT_COVERED std::uint64_t ulps_apart(double a, double b) {
  if (std::signbit(a) != std::signbit(b)) return std::numeric_limits<std::uint64_t>::max();
  auto x = std::bit_cast<std::uint64_t>(a);
  auto y = std::bit_cast<std::uint64_t>(b);
  return x > y ? x - y : y - x;
}

KAVO_NOT_COVERED double as_double(const Value& number) {
  if (number.is_int()) return static_cast<double>(number.as_int());
  if (number.is_uint()) return static_cast<double>(number.as_uint());
  return number.as_double();
}

// The same value, numbers by value; a number may be max_ulps away from the other as a double.
KAVO_NOT_COVERED bool same_value(const Value& a, const Value& b, std::uint64_t max_ulps) {
  if (a.is_number() && b.is_number()) {
    if (by_value(a) == by_value(b)) return true;
    return max_ulps > 0 && ulps_apart(as_double(a), as_double(b)) <= max_ulps;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::kArray: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_value(x[i], y[i], max_ulps)) return false;
      }
      return true;
    }
    case Value::Type::kObject: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !same_value(i->second, j->second, max_ulps)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// simdjson's value walked into kavo's shape.
KAVO_NOT_COVERED Value from_simdjson(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      Array out;
      simdjson::dom::array items = e.get_array().value_unsafe();
      for (simdjson::dom::element item : items) out.push_back(from_simdjson(item));
      return Value(std::move(out));
    }
    case simdjson::dom::element_type::OBJECT: {
      Object out;
      simdjson::dom::object members = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair member : members) {
        out.insert_or_assign(std::string(member.key), from_simdjson(member.value));
      }
      return Value(std::move(out));
    }
    case simdjson::dom::element_type::INT64:
      return Value(e.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return Value(e.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      return Value(e.get_double().value_unsafe());
    case simdjson::dom::element_type::STRING:
      return Value(std::string(e.get_string().value_unsafe()));
    case simdjson::dom::element_type::BOOL:
      return Value(e.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE:
      return Value();
  }
  return Value();
}

// Boost.JSON 1.81 has limits of its own on numbers: it refuses an exponent beyond 32 bits
// ("exponent overflow"), reads a large exponent on zero as NaN, and reads numbers close to the
// largest double as infinity. An input that meets one of them is left to simdjson.
struct BoostNumberLimit {};

// Boost.JSON's value walked into kavo's shape.
KAVO_NOT_COVERED Value from_boost(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::array: {
      Array out;
      out.reserve(v.get_array().size());
      for (const boost::json::value& item : v.get_array()) out.push_back(from_boost(item));
      return Value(std::move(out));
    }
    case boost::json::kind::object: {
      Object out;
      for (const boost::json::key_value_pair& member : v.get_object()) {
        out.insert_or_assign(std::string(member.key()), from_boost(member.value()));
      }
      return Value(std::move(out));
    }
    case boost::json::kind::int64:
      return Value(v.get_int64());
    case boost::json::kind::uint64:
      return Value(v.get_uint64());
    case boost::json::kind::double_:
      if (!std::isfinite(v.get_double())) throw BoostNumberLimit{};
      return Value(v.get_double());
    case boost::json::kind::string:
      return Value(std::string_view(v.get_string()));
    case boost::json::kind::bool_:
      return Value(v.get_bool());
    case boost::json::kind::null:
      return Value();
  }
  return Value();
}

// The value simdjson reads, or nullopt when it refuses. Unless walk is set an accepted text
// reads as null: when kavo refuses, only acceptance is compared.
std::optional<Value> parse_simdjson(std::string_view text, bool walk) {
  static simdjson::dom::parser* parser = [] {
    auto* p = new simdjson::dom::parser;
    // ensure_capacity keeps this depth when a longer input needs more room.
    check(p->allocate(simdjson::SIMDJSON_PADDING, kOtherDepth) == simdjson::SUCCESS,
          "simdjson parser could not be set up");
    return p;
  }();
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (parser->parse(padded).get(root) != simdjson::SUCCESS) return std::nullopt;
  return walk ? from_simdjson(root) : Value();
}

// As parse_simdjson; throws BoostNumberLimit where Boost.JSON's own number limits decide.
std::optional<Value> parse_boost(std::string_view text, bool walk) {
  boost::json::parse_options options;
  options.max_depth = kOtherDepth;
  boost::json::error_code error;
  boost::json::value v =
      boost::json::parse(boost::json::string_view(text.data(), text.size()), error, {}, options);
  if (error == boost::json::error::exponent_overflow) throw BoostNumberLimit{};
  if (error) return std::nullopt;
  return walk ? from_boost(v) : Value();
}

// Whether, outside strings, the text has a number that neither a double nor a 64-bit integer
// holds: an integer below -2^63 or above 2^64 - 1, or a number too large for a double.
KAVO_NOT_COVERED bool has_number_beyond_range(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i;
    bool integer = true;
    while (end < text.size() &&
           std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
      if (std::string_view(".eE+").find(text[end]) != std::string_view::npos) integer = false;
      ++end;
    }
    std::string token(text.substr(i, end - i));
    i = end - 1;
    if (integer) {
      bool negative = token.front() == '-';
      std::string digits = token.substr(negative ? 1 : 0);
      if (digits.find('-') != std::string::npos) continue;  // not a number
      digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
      std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
      if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
        return true;
      }
    } else if (std::isinf(std::strtod(token.c_str(), nullptr))) {
      return true;
    }
  }
  return false;
}

std::string compact(const Value& v) { return kavo::json::write_compact(v); }

// The other parser's verdict on the text against kavo's. parse(text, walk) is that parser.
// choice_is_free() tells whether acceptance is kavo's own choice for this text.
template <typename Parse, typename ChoiceIsFree>
void compare(std::string_view name, std::string_view text, const kavo::Result<Value>& ours,
             Parse parse, ChoiceIsFree choice_is_free, std::uint64_t max_ulps) {
  std::optional<Value> theirs = parse(text, ours.ok());
  if (!ours) {
    if (theirs && !choice_is_free()) {
      kavo::fuzz::fail_check("kavo refuses what the other parser accepts",
                             std::string(name) + " reads " + compact(*parse(text, true)) +
                                 "\n  kavo: " + ours.message());
    }
    return;
  }
  if (!theirs) {
    check(choice_is_free(), "kavo accepts what the other parser refuses",
          std::string(name) + " refuses; kavo reads " + compact(*ours));
    return;
  }
  check(same_value(*ours, *theirs, max_ulps), "the other parser reads another value",
        "kavo: " + compact(*ours) + "\n  " + std::string(name) + ": " + compact(*theirs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kavo::Result<Value> ours = kavo::json::parse(input);

  // Past kavo's depth limit, or with a number beyond the range of a double or a 64-bit integer,
  // whether the text is accepted is kavo's own choice; the value still has to agree.
  auto choice_is_free = [&] {
    return (!ours && ours.message().starts_with("recursion limit exceeded")) ||
           has_number_beyond_range(input);
  };
  compare("simdjson", input, ours, parse_simdjson, choice_is_free, 0);
  // Boost.JSON 1.81 converts a decimal to a double only to within a few units in the last place
  // (exact conversion came in a later version); simdjson's conversions are exact.
  try {
    compare("Boost.JSON", input, ours, parse_boost, choice_is_free, 4);
  } catch (const BoostNumberLimit&) {
  }
  if (!ours) return 0;

  // kavo's own forms read back as the same value, in kavo and in simdjson.
  std::string written = compact(*ours);
  auto again = kavo::json::parse(written);
  check(again.ok() && *again == *ours, "compact form does not read back the same", written);
  std::string pretty = kavo::json::write_pretty(*ours);
  auto again_pretty = kavo::json::parse(pretty);
  check(again_pretty.ok() && *again_pretty == *ours, "pretty form does not read back the same",
        pretty);
  std::optional<Value> theirs = parse_simdjson(written, true);
  check(theirs && same_value(*ours, *theirs, 0),
        "simdjson reads kavo's compact form as another value", written);
  return 0;
}
