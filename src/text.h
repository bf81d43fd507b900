// Unicode text helpers: white space, trimming, counting, UTF-8 checks and lower case; and the
// few ASCII-only steps of protocol and command-line words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::text {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Removes white space from both ends. REQUIRES: s is valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Empty or only white space. REQUIRES: s is valid UTF-8.
bool is_blank(std::string_view s);

// Number of Unicode scalar values. REQUIRES: s is valid UTF-8.
std::size_t count_scalars(std::string_view s);
// The first n scalar values of s (all of s when it has fewer). REQUIRES: s is valid UTF-8.
std::string_view first_scalars(std::string_view s, std::size_t n);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
// Decodes bytes as UTF-8, replacing each maximal invalid subsequence by one U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Decodes the scalar value at s[i] and advances i past it. REQUIRES: s is valid UTF-8, i < size.
char32_t next_scalar(std::string_view s, std::size_t& i);
void append_utf8(char32_t c, std::string& out);

// Full lower case: per character (U+0130 becomes "i" followed by U+0307), and a capital sigma
// that ends a word becomes the final form (U+03C2). REQUIRES: valid UTF-8.
std::string to_lower(std::string_view s);

// Finds one text in others in time linear in both (Knuth-Morris-Pratt), however long the runs
// they share: a plain search can take time proportional to the product of the two lengths.
class Finder {
 public:
  explicit Finder(std::string_view needle);
  // Whether the needle occurs in haystack; an empty needle occurs in anything.
  bool found_in(std::string_view haystack) const;

 private:
  std::string needle_;
  // border_[k]: the length of the longest proper prefix of needle_[0..k] that also ends it.
  std::vector<std::size_t> border_;
};

// ASCII letters lower-cased, every other byte kept.
std::string ascii_lower(std::string_view s);
// Equal once ASCII letters are lower-cased on both sides.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// A span of whole seconds in words: "0 s", "45 s", "1 min 5 s", "2 h 3 s"; parts that are zero
// are left out, unless all are.
std::string duration_words(std::uint64_t seconds);

// An unsigned number in base 10 or 16: one optional "+", then at least one digit, and nothing
// else; nullopt when it does not fit T.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (value > (std::numeric_limits<T>::max() - digit) / base) return std::nullopt;
    value = static_cast<T>(value * base + digit);
  }
  return value;
}

}  // namespace kavo::text
