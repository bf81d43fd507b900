#include "json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"

namespace kavo::json {

namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of eight bytes is a quote, a backslash or a control character: the bytes that end
// a run of plain string text. Each test is exact as a yes or no (a borrow can only spill past a
// byte that already answers yes).
bool has_special_byte(std::uint64_t w) {
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kEveryByte) & ~v & kHighBits; };
  const std::uint64_t below_space = (w - kEveryByte * 0x20) & ~w & kHighBits;
  return (has_zero_byte(w ^ (kEveryByte * '"')) | has_zero_byte(w ^ (kEveryByte * '\\')) |
          below_space) != 0;
}

std::uint64_t eight_bytes_at(std::string_view s, std::size_t i) {
  std::uint64_t w;
  std::memcpy(&w, s.data() + i, sizeof w);
  return w;
}

// The double that digits × 10^(exponent - length + 1) reads as.
double read_back(const ShortestDigits& decimal) {
  char text[48];
  std::memcpy(text, decimal.digits, static_cast<std::size_t>(decimal.length));
  std::snprintf(text + decimal.length, sizeof text - static_cast<std::size_t>(decimal.length),
                "e%d", decimal.exponent - decimal.length + 1);
  return std::strtod(text, nullptr);
}

// The next decimal of the same length above (step_up) or below (step_down): 9.99e4 steps up to
// 1.00e5, and 1.00e5 down to 9.99e4.
void step_up(ShortestDigits& decimal) {
  int i = decimal.length - 1;
  for (; i >= 0 && decimal.digits[i] == '9'; --i) decimal.digits[i] = '0';
  if (i >= 0) {
    ++decimal.digits[i];
  } else {
    decimal.digits[0] = '1';
    ++decimal.exponent;
  }
}

void step_down(ShortestDigits& decimal) {
  int i = decimal.length - 1;
  for (; decimal.digits[i] == '0'; --i) decimal.digits[i] = '9';  // the first digit is not 0
  --decimal.digits[i];
  if (i == 0 && decimal.digits[0] == '0') {
    if (decimal.length == 1) {
      decimal.digits[0] = '9';
    } else {
      std::memmove(decimal.digits, decimal.digits + 1,
                   static_cast<std::size_t>(decimal.length - 1));
      decimal.digits[decimal.length - 1] = '9';
    }
    --decimal.exponent;
  }
}

// The scaled path below works on 128-bit integers, which both compilers kavo is built with have.
__extension__ typedef unsigned __int128 Uint128;

// 10^n as mantissa × 2^exponent, the mantissa in [2^127, 2^128), truncated: below 10^n by at
// most 2^-128 of it for each step from 10^0 to 10^n, and exactly 10^n up to 10^55.
struct PowerOfTen {
  Uint128 mantissa;
  int exponent;
};

// The powers shortest_digits_by_scaling scales by: 10^-291 to 10^325, with room on either side.
constexpr int kLeastPower = -300;
constexpr int kMostPower = 330;

constexpr std::array<PowerOfTen, kMostPower - kLeastPower + 1> powers_of_ten() {
  std::array<PowerOfTen, kMostPower - kLeastPower + 1> powers{};
  const Uint128 one = Uint128{1} << 127;
  powers[-kLeastPower] = {one, -127};
  PowerOfTen p = powers[-kLeastPower];
  for (int n = 1; n <= kMostPower; ++n) {
    // Times ten: the product has 131 or 132 bits, of which the top 128 are kept.
    const Uint128 low = Uint128{static_cast<std::uint64_t>(p.mantissa)} * 10;
    const Uint128 high = Uint128{static_cast<std::uint64_t>(p.mantissa >> 64)} * 10 + (low >> 64);
    const int drop = high >> 67 != 0 ? 4 : 3;
    p.mantissa = (high << (64 - drop)) | (static_cast<std::uint64_t>(low) >> drop);
    p.exponent += drop;
    powers[n - kLeastPower] = p;
  }
  p = powers[-kLeastPower];
  for (int n = -1; n >= kLeastPower; --n) {
    // A tenth: the mantissa times 8 or 16, whichever stays within 128 bits, over ten.
    const int grow = p.mantissa < (one / 4) * 5 ? 4 : 3;
    p.mantissa = ((p.mantissa / 10) << grow) + ((p.mantissa % 10) << grow) / 10;
    p.exponent -= grow;
    powers[n - kLeastPower] = p;
  }
  return powers;
}
constexpr auto kPowersOfTen = powers_of_ten();

// The powers of ten below 2^64.
constexpr std::array<std::uint64_t, 20> small_powers_of_ten() {
  std::array<std::uint64_t, 20> powers{1};
  for (std::size_t n = 1; n < powers.size(); ++n) powers[n] = powers[n - 1] * 10;
  return powers;
}
constexpr auto kSmallPowersOfTen = small_powers_of_ten();

// Up to here the powers of ten in kPowersOfTen are exact: 5^n has fewer than 128 bits.
constexpr int kMostExactPower = 54;

// A value in units of a power of ten with 64 bits of fraction: exactly, or short of the exact
// value by a few hundred units of its last bit at most (the truncated power of ten, then the
// truncated product).
struct Scaled {
  Uint128 fixed;
  bool exact;

  std::uint64_t whole() const { return static_cast<std::uint64_t>(fixed >> 64); }
  std::uint64_t fraction() const { return static_cast<std::uint64_t>(fixed); }
};

// floor(w × p / 2^shift) for a power of ten p, or nothing when it needs more than 128 bits.
std::optional<Scaled> multiply_shift(std::uint64_t w, const PowerOfTen& p, int n, int shift) {
  const Uint128 low = Uint128{w} * static_cast<std::uint64_t>(p.mantissa);
  const Uint128 high = Uint128{w} * static_cast<std::uint64_t>(p.mantissa >> 64) + (low >> 64);
  const bool exact_power = n >= 0 && n <= kMostExactPower;
  if (shift >= 128 || shift <= 0) return std::nullopt;
  if (shift >= 64) {
    const Uint128 lost_mask = (Uint128{1} << (shift - 64)) - 1;
    const bool exact =
        exact_power && static_cast<std::uint64_t>(low) == 0 && (high & lost_mask) == 0;
    return Scaled{high >> (shift - 64), exact};
  }
  if (high >> (64 + shift) != 0) return std::nullopt;
  const std::uint64_t low_bits = static_cast<std::uint64_t>(low);
  const bool exact = exact_power && (low_bits & ((std::uint64_t{1} << shift) - 1)) == 0;
  return Scaled{(high << (64 - shift)) | (low_bits >> shift), exact};
}

// How close an inexact fraction may come to a whole number, or to a half where that decides,
// before the error could be on the other side: then the caller takes the exact path.
constexpr std::uint64_t kSlack = std::uint64_t{1} << 16;

bool near_whole(std::uint64_t fraction) { return fraction < kSlack || fraction > ~kSlack; }

}  // namespace

ShortestDigits shortest_digits_by_rounding(double d) {
  // The decimals of each length closest to d are the one printf rounds to and its neighbour on
  // the other side of d. The rounded one is the nearer, but next to a power of two the interval
  // that reads back to d is twice as wide above d as below it, so the farther one may read back
  // when the nearer does not.
  for (int length = 1;; ++length) {
    char printed[48];
    std::snprintf(printed, sizeof printed, "%.*e", length - 1, d);
    ShortestDigits candidate{};
    const char* p = printed;
    for (; *p != 'e'; ++p) {
      if (*p >= '0' && *p <= '9') candidate.digits[candidate.length++] = *p;
    }
    candidate.exponent = std::atoi(p + 1);
    const double rounded = read_back(candidate);
    // Seventeen digits always read back.
    if (rounded == d || length == 17) return candidate;
    if (rounded < d) {
      step_up(candidate);
    } else {
      step_down(candidate);
    }
    if (read_back(candidate) == d) return candidate;
  }
}

std::optional<ShortestDigits> shortest_digits_by_scaling(double d) {
  // d is m × 2^e, and what reads back as d lies between the midpoints to its neighbours: in
  // quarters of 2^e, lower to upper around 4m (next to a power of two the gap below is half the
  // gap above).
  const auto bits = std::bit_cast<std::uint64_t>(d);
  const auto biased = static_cast<int>(bits >> 52);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t m = biased == 0 ? fraction : fraction | std::uint64_t{1} << 52;
  const int e = biased == 0 ? -1074 : biased - 1075;
  const std::uint64_t lower = fraction == 0 && biased > 1 ? 4 * m - 1 : 4 * m - 2;
  const std::uint64_t upper = 4 * m + 2;

  // In units of 10^q, with 10^q about a hundredth of 2^e, the interval is 7 to 100 units
  // wide: whole numbers of units lie within it, and each has 20 digits or fewer. Up to 2^63,
  // units of 10^0 at most, where the bounds are exact, so that a whole one counts as it should
  // rather than sending the double to the slow path.
  const std::int64_t e_log10_2 = std::int64_t{e} * 1292913986;  // e log10 2, times 2^32
  int q = static_cast<int>(e_log10_2 >> 32) - 1;
  if (e <= 10 && q > 0) q = 0;
  if (-q < kLeastPower || -q > kMostPower) return std::nullopt;
  const PowerOfTen& scale = kPowersOfTen[static_cast<std::size_t>(-q - kLeastPower)];
  const int shift = -(e - 2 + scale.exponent + 64);
  const std::optional<Scaled> low = multiply_shift(lower, scale, -q, shift);
  const std::optional<Scaled> high = multiply_shift(upper, scale, -q, shift);
  const std::optional<Scaled> value = multiply_shift(4 * m, scale, -q, shift);
  if (!low || !high || !value) return std::nullopt;

  // The whole numbers of units within: a bound that is one counts when m is even (ties read
  // back to the even neighbour).
  const bool bounds_count = m % 2 == 0;
  std::uint64_t first = low->whole() + 1;
  if (low->exact && low->fraction() == 0 && bounds_count) first = low->whole();
  if (!low->exact && near_whole(low->fraction())) return std::nullopt;
  std::uint64_t last = high->whole();
  if (high->exact && high->fraction() == 0 && !bounds_count) --last;
  if (!high->exact && near_whole(high->fraction())) return std::nullopt;
  if (first > last) return std::nullopt;
  // The fewest digits: as many tens of units as still leave one within.
  int removed = 0;
  while ((first + 9) / 10 <= last / 10) {
    first = (first + 9) / 10;
    last /= 10;
    ++removed;
  }
  std::uint64_t chosen = first;
  if (first != last) {
    // Of those, the nearest to d, and of two as near the even one, as the library does.
    const Uint128 scaled = value->fixed / kSmallPowersOfTen[static_cast<std::size_t>(removed)];
    const auto part = static_cast<std::uint64_t>(scaled);
    const auto below = static_cast<std::uint64_t>(scaled >> 64);
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
    bool up = part > kHalf;
    if (value->exact &&
        scaled * kSmallPowersOfTen[static_cast<std::size_t>(removed)] == value->fixed) {
      if (part == kHalf) up = below % 2 == 1;
    } else if (part > kHalf - kSlack && part < kHalf + kSlack) {
      return std::nullopt;
    }
    chosen = std::clamp(below + (up ? 1 : 0), first, last);
  }

  ShortestDigits result{};
  char reversed[20];
  int length = 0;
  for (; chosen != 0; chosen /= 10) reversed[length++] = static_cast<char>('0' + chosen % 10);
  if (length == 0 || length > 17) return std::nullopt;
  for (int i = 0; i < length; ++i) result.digits[i] = reversed[length - 1 - i];
  result.length = length;
  result.exponent = q + removed + length - 1;
  return result;
}

#if KAVO_PLATFORM_HAS_DOUBLE_TO_CHARS
ShortestDigits shortest_digits(double d) {
  // Shortest round-trip digits in scientific form: "d.ddde[+-]XX".
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  ShortestDigits result{};
  const char* p = buffer;
  for (; *p != 'e'; ++p) {
    if (*p != '.') result.digits[result.length++] = *p;
  }
  ++p;
  if (*p == '+') ++p;
  std::from_chars(p, r.ptr, result.exponent);
  return result;
}
#else
ShortestDigits shortest_digits(double d) {
  if (const std::optional<ShortestDigits> found = shortest_digits_by_scaling(d)) return *found;
  return shortest_digits_by_rounding(d);
}
#endif

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) {
    out += "0.0";
    return;
  }
  const ShortestDigits shortest = shortest_digits(d);
  const std::string_view digits(shortest.digits, static_cast<std::size_t>(shortest.length));
  const int length = shortest.length;
  const int point = shortest.exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
}

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain text eight bytes at a time; eight bytes with a special one among them, one by one.
    if (i + 8 <= s.size() && !has_special_byte(eight_bytes_at(s, i))) {
      i += 8;
      continue;
    }
    for (const std::size_t end = std::min(i + 8, s.size()); i < end; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(s.substr(start, i - start));
      start = i + 1;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
    }
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void ObjectWriter::key(std::string_view key) {
  assert(first_ || key > last_key_);
  if (!first_) out_.push_back(',');
  first_ = false;
  last_key_ = key;
  write_string(key, out_);
  out_.push_back(':');
}

void ObjectWriter::string(std::string_view key, std::string_view text) {
  this->key(key);
  write_string(text, out_);
}

void ObjectWriter::number(std::string_view key, std::uint64_t number) {
  this->key(key);
  char digits[20];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  out_.append(digits, written.ptr);
}

void ObjectWriter::value(std::string_view key, const Value& value) {
  this->key(key);
  write_compact(value, out_);
}

namespace {

void write_scalar(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::Type::kNull:
      out += "null";
      break;
    case Value::Type::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Type::kInt:
      out += std::to_string(v.as_int());
      break;
    case Value::Type::kUint:
      out += std::to_string(v.as_uint());
      break;
    case Value::Type::kDouble:
      write_double(v.as_double(), out);
      break;
    case Value::Type::kString:
      write_string(v.as_string(), out);
      break;
    default:
      break;
  }
}

void write_pretty(const Value& v, int indent, std::string& out) {
  auto newline = [&out](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  if (v.is_array()) {
    const Array& items = v.as_array();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out.push_back(',');
      newline(indent + 1);
      write_pretty(items[i], indent + 1, out);
    }
    newline(indent);
    out.push_back(']');
  } else if (v.is_object()) {
    const Object& members = v.as_object();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) out.push_back(',');
      first = false;
      newline(indent + 1);
      write_string(key, out);
      out += ": ";
      write_pretty(member, indent + 1, out);
    }
    newline(indent);
    out.push_back('}');
  } else {
    write_scalar(v, out);
  }
}

}  // namespace

void write_compact(const Value& v, std::string& out) {
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Value& item : v.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      write_compact(item, out);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : v.as_object()) {
      if (!first) out.push_back(',');
      first = false;
      write_string(key, out);
      out.push_back(':');
      write_compact(member, out);
    }
    out.push_back('}');
  } else {
    write_scalar(v, out);
  }
}

std::string write_compact(const Value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  write_pretty(value, 0, out);
  return out;
}

}  // namespace kavo::json
